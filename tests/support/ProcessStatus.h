// Figures of this process from /proc/self/status.
#pragma once

#include <fstream>
#include <string>

namespace bexlon::testing {

// The number in the line of /proc/self/status that begins with `field` (as
// "Threads:" or "VmRSS:"), or -1 when there is none.
inline long ProcessStatusValue(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(field.size()));
  }
  return -1;
}

// The number of threads of this process.
inline int ThreadCount() { return static_cast<int>(ProcessStatusValue("Threads:")); }

// The resident memory of this process, in KiB.
inline long ResidentKiB() { return ProcessStatusValue("VmRSS:"); }

}  // namespace bexlon::testing
