// Takes from the calling thread, for a scope, the capabilities that let root
// open any file (CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH), so that a test
// run as root (as CI runs) meets a file's permissions as any user does.
// Threads started meanwhile inherit that. Nothing happens for a user without
// them.
//
//   fs::permissions(path, fs::perms::none);
//   WithoutAccessOverride unprivileged;
//   ... opening `path` fails with EACCES, for root too ...
#pragma once

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>

namespace bexlon::testing {

class WithoutAccessOverride {
 public:
  WithoutAccessOverride() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (syscall(SYS_capget, &header, data) != 0) return;
    const std::uint32_t mask = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);
    if ((data[0].effective & mask) == 0) return;
    saved_[0] = data[0].effective;
    saved_[1] = data[1].effective;
    data[0].effective &= ~mask;
    dropped_ = syscall(SYS_capset, &header, data) == 0;
  }
  ~WithoutAccessOverride() {
    if (!dropped_) return;
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (syscall(SYS_capget, &header, data) != 0) return;
    data[0].effective = saved_[0];
    data[1].effective = saved_[1];
    syscall(SYS_capset, &header, data);
  }
  WithoutAccessOverride(const WithoutAccessOverride&) = delete;
  WithoutAccessOverride& operator=(const WithoutAccessOverride&) = delete;

 private:
  bool dropped_ = false;
  std::uint32_t saved_[2] = {0, 0};
};

}  // namespace bexlon::testing
