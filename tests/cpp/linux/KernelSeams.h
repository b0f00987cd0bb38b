// Behaviours of the kernel and of udev that a umockdev testbed cannot show,
// put in where this program calls the C library and libudev: it defines
// `poll`, `socket`, `open`, `open64`, `openat`, `openat64` and
// `udev_monitor_receive_device`, which pass every call on to the real ones
// (the next definitions, found with dlsym(RTLD_NEXT)) unless a test has
// asked for one of these behaviours, and
// `udev_queue_get_udev_is_active` and `udev_device_get_is_initialized`,
// which answer for the testbed: no udev daemon handles its devices, so udev
// is not running and no device is initialised unless a test says otherwise.
// (libudev would read the machine's own /run/udev, which umockdev does not
// redirect.) The definitions are in the test programs only; the kit's
// library defines none of them.
//
// - OldHidrawPoll: a hidraw node polls as before Linux 5.5, never writable
//   (the testbed's nodes are plain files, always ready).
// - UdevMonitorOverflow: a udev monitor's socket overflows, as a netlink
//   socket does when uevents come faster than its reader takes them: the
//   kernel drops them and the next receive fails with ENOBUFS.
// - NoNetlink: no netlink socket can be made, as in a container whose
//   sandbox refuses them; libusb cannot start its device monitor there.
// - UdevRulesPending: udev runs and has not yet applied its rules to some
//   nodes (a busy machine).
// - KernelNodeStat: an fstat of a testbed node's open file answers as the
//   kernel's nodes do, with the node's character device and number. Without
//   it such a file stats as what umockdev makes, a plain file (its preload
//   library adjusts what a stat of the node's name gives, not what an
//   fstat of an open file gives), as on any umockdev testbed.
// - ChangeAtOpen: something happens to a node between the moment the
//   program looked it up and its open (its device swapped for another, say),
//   or to a device between a check of it and the open of a file that acts
//   on it, a window too short to hit from outside.
//
// Threading: the objects are made and destroyed by the test's thread; the
// calls they change run on any thread. One of each at a time.
#pragma once

#include <functional>
#include <string>
#include <vector>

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

// Once made, the next receive of a udev monitor by this program's own code
// (not by a library such as libusb) waits until Overflow() and then finds
// the socket overflowed: every uevent queued by then is lost and the
// receive fails with ENOBUFS. Later receives are as usual.
class UdevMonitorOverflow {
 public:
  UdevMonitorOverflow();
  // Releases a waiting receive, so that the test can end.
  ~UdevMonitorOverflow();
  UdevMonitorOverflow(const UdevMonitorOverflow&) = delete;
  UdevMonitorOverflow& operator=(const UdevMonitorOverflow&) = delete;

  // The uevents sent so far are lost.
  void Overflow();
  // True once the kernel has reported the overflow to the receiver.
  bool Reported() const;
};

// While alive, every netlink socket this process asks for (libusb's device
// monitor through libudev too) is refused with EAFNOSUPPORT; other sockets
// are made as usual.
class NoNetlink {
 public:
  NoNetlink();
  ~NoNetlink();
  NoNetlink(const NoNetlink&) = delete;
  NoNetlink& operator=(const NoNetlink&) = delete;

  // The netlink sockets refused so far.
  int Refused() const;
};

// While alive, libudev says udev is running and has initialised every
// device but those of the nodes `devNodes` ("/dev/hidraw3"), whose rules it
// has not applied yet.
class UdevRulesPending {
 public:
  explicit UdevRulesPending(std::vector<std::string> devNodes);
  ~UdevRulesPending();
  UdevRulesPending(const UdevRulesPending&) = delete;
  UdevRulesPending& operator=(const UdevRulesPending&) = delete;
};

// While alive, a file descriptor of a testbed node, opened by this
// program's own code, stats (fstat) as the node's character device with the
// number the testbed gave the node.
class KernelNodeStat {
 public:
  KernelNodeStat();
  ~KernelNodeStat();
  KernelNodeStat(const KernelNodeStat&) = delete;
  KernelNodeStat& operator=(const KernelNodeStat&) = delete;
};

// While alive, the first open of `path` by this program's own code (not by
// a library) runs `change` on the opening thread before the file is opened;
// later opens are as usual. `path` is a node ("/dev/video0") or the end of
// a path ("driver/unbind"), which matches the file however the code names
// it: by its whole path or relative to a directory it opened. `change` may
// add and remove testbed devices.
class ChangeAtOpen {
 public:
  ChangeAtOpen(std::string path, std::function<void()> change);
  ~ChangeAtOpen();
  ChangeAtOpen(const ChangeAtOpen&) = delete;
  ChangeAtOpen& operator=(const ChangeAtOpen&) = delete;

  // Whether the change has run.
  bool Ran() const;
};

}  // namespace bexlon::testing::linuxbed
