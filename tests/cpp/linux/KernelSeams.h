// Behaviours of the kernel that a umockdev testbed cannot show, put in where
// this program calls the C library: it defines `poll`, which passes every
// call on to the real one (the next definition, found with
// dlsym(RTLD_NEXT)) unless a test has asked for one of these behaviours.
//
// - OldHidrawPoll: a hidraw node polls as before Linux 5.5, never writable
//   (the testbed's nodes are plain files, always ready).
//
// Threading: the objects are made and destroyed by the test's thread; the
// calls they change run on any thread. One at a time.
#pragma once

#include <string>

namespace bexlon::testing::linuxbed {

// While alive, a poll of the node `devNode` ("/dev/hidraw3") never reports
// it writable: POLLOUT is taken out of what the caller waits for, so that a
// wait for POLLOUT alone lasts its whole time-out.
class OldHidrawPoll {
 public:
  explicit OldHidrawPoll(const std::string& devNode);
  ~OldHidrawPoll();
  OldHidrawPoll(const OldHidrawPoll&) = delete;
  OldHidrawPoll& operator=(const OldHidrawPoll&) = delete;
};

}  // namespace bexlon::testing::linuxbed
