// A behaviour of the kernel's sockets that a loopback connection does not
// show on cue, put in where this program calls the C library: the test
// programs of this folder define `send`, `poll` and `eventfd`, which pass
// every call on to the real one (the next definition, found with
// dlsym(RTLD_NEXT)) unless a test has asked for the behaviour below. The
// kit's library defines none.
//
// - SendRoomGoneOnce: poll reported room in a socket's send buffer, but the
//   send that follows finds none (a system short of socket memory) and
//   fails with EAGAIN.
// - ReadWaitsEndOnCue (through `poll`): a wait for bytes to read ends when
//   they come, or on the test's cue as if its time were up, so that a test
//   ends a client's wait where its fake server has stopped sending, however
//   slow the machine, and gives the client a bound no machine misses.
// - PollsFail (through `poll`): every wait for bytes to read fails (ENOMEM:
//   a system short of memory).
// - NoEventDescriptors (through `eventfd`): no event descriptor can be made
//   (EMFILE: a process out of descriptors).
//
// Threading: each object is made, read and destroyed by one test thread,
// and only that thread's calls are changed; every other thread's pass on.
// ReadWaitsEndOnCue::Cue may be called from any thread while the object
// lives.
#pragma once

namespace bexlon::test {

// While alive, the first send of the thread that made it which must not
// block (MSG_DONTWAIT) fails with EAGAIN and sends nothing; the thread's
// later sends go through.
class SendRoomGoneOnce {
 public:
  SendRoomGoneOnce();
  ~SendRoomGoneOnce();
  SendRoomGoneOnce(const SendRoomGoneOnce&) = delete;
  SendRoomGoneOnce& operator=(const SendRoomGoneOnce&) = delete;

  // Whether a send failed with EAGAIN, and whether one came after it.
  bool Failed() const;
  bool Retried() const;
  // The time from the failed send to the next one (-1 before both).
  long long MsBeforeRetry() const;
};

// While alive, a wait of the thread that made it for one socket to become
// readable (poll with POLLIN, a bound other than 0) ends as it would when
// the socket becomes readable, fails or reaches its bound; and, with nothing
// to read, on a cue, as if its bound were reached.
class ReadWaitsEndOnCue {
 public:
  ReadWaitsEndOnCue();
  ~ReadWaitsEndOnCue();
  ReadWaitsEndOnCue(const ReadWaitsEndOnCue&) = delete;
  ReadWaitsEndOnCue& operator=(const ReadWaitsEndOnCue&) = delete;

  // One wait that finds nothing to read, the one under way or the next,
  // ends. Bytes sent before the cue are read first when they have arrived:
  // a fake server sends them, waits until they were taken in
  // (FakeMockServer::WaitUntilDelivered), then gives the cue.
  void Cue();
};

// While alive, every poll for reading of the thread that made it fails with
// ENOMEM.
class PollsFail {
 public:
  PollsFail();
  ~PollsFail();
  PollsFail(const PollsFail&) = delete;
  PollsFail& operator=(const PollsFail&) = delete;
};

// While alive, every eventfd of the thread that made it fails with EMFILE.
class NoEventDescriptors {
 public:
  NoEventDescriptors();
  ~NoEventDescriptors();
  NoEventDescriptors(const NoEventDescriptors&) = delete;
  NoEventDescriptors& operator=(const NoEventDescriptors&) = delete;
};

}  // namespace bexlon::test
