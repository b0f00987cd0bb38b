#pragma once
// The one exception type for failures that have no device status of their
// own: a missing channel facade, a facade asked for a protocol it does not
// speak, a command built with too few or mistyped arguments, an audio context
// that cannot start. Agents, job-queue jobs and Node-API entry points catch it
// and report `statusName()` as the status of a failed response.

#include <stdexcept>
#include <string>
#include <utility>

namespace bexlon::utilities {

class KitError : public std::runtime_error {
 public:
  KitError(std::string statusName, const std::string& message)
      : std::runtime_error(message), statusName_(std::move(statusName)) {}

  // A name of the status-code table, e.g. "ErrorTransport".
  const std::string& statusName() const noexcept { return statusName_; }

 private:
  std::string statusName_;
};

}  // namespace bexlon::utilities
