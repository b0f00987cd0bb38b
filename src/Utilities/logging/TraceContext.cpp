/*
 * Renders a context's component and flags as text, and copies it as a plain TraceContext, so
 * derived classes must override Clone.
 */
#include "Utilities/logging/TraceContext.h"

namespace bexlon::utilities::logging {

void TraceContext::Print(std::ostream& out) const {
  if (component_ == 0) return;
  if (component_ == 1) {
    out << "Ctx:Cmd";
  } else if (component_ == 2) {
    out << "Ctx:Pkt";
  }
  out << "-"
      << "flags: " << flags_;
}

std::shared_ptr<TraceContext> TraceContext::Clone() const { return std::make_shared<TraceContext>(*this); }

}  // namespace bexlon::utilities::logging
