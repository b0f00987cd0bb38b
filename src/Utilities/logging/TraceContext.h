// The context that a command attaches to the trace agent while it exists.
//
// Every entry traced while a context is installed stores its own `Clone` of
// it. A context object is immutable once installed; Print and Clone may run on
// any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>

namespace bexlon::utilities::logging {

class TraceContext {
 public:
  // `component`: 1 for a command context, 2 for a packet context, 0 for none.
  explicit TraceContext(std::int32_t component = 0, std::uint32_t flags = 0)
      : component_(component), flags_(flags) {}
  virtual ~TraceContext() = default;

  // Nothing when the component is 0; else "Ctx:Cmd" (1), "Ctx:Pkt" (2) or an
  // empty text (other numbers), then "-flags: " and the flags in decimal.
  virtual void Print(std::ostream& out) const;
  // A new heap copy with the same fields (derived classes copy their own).
  virtual std::shared_ptr<TraceContext> Clone() const;

  std::int32_t component_;
  std::uint32_t flags_;
};

}  // namespace bexlon::utilities::logging
