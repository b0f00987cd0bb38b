// A failure of a mock-bench operation as the script sees it: the exact
// message text and whether it reaches JavaScript as a TypeError or as a plain
// Error. The mock-bench operations throw it; the Node-API binding turns it
// into the JavaScript exception of that kind.
#pragma once

#include <stdexcept>
#include <string>

namespace bexlon::mockbench {

class ScriptError : public std::runtime_error {
 public:
  enum class Kind { kError, kTypeError };

  ScriptError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}

  static ScriptError Error(const std::string& message) { return ScriptError(Kind::kError, message); }
  static ScriptError TypeError(const std::string& message) { return ScriptError(Kind::kTypeError, message); }

  Kind kind() const noexcept { return kind_; }

 private:
  Kind kind_;
};

}  // namespace bexlon::mockbench
