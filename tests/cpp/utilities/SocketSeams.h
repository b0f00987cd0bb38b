// A behaviour of the kernel's sockets that a loopback connection does not
// show on cue, put in where this program calls the C library: the test
// programs of this folder define `send`, which passes every call on to the
// real one (the next definition, found with dlsym(RTLD_NEXT)) unless a test
// has asked for the behaviour below. The kit's library defines none.
//
// - SendRoomGoneOnce: poll reported room in a socket's send buffer, but the
//   send that follows finds none (a system short of socket memory) and
//   fails with EAGAIN.
//
// Threading: the object is made, read and destroyed by one test thread,
// and only that thread's sends are changed; every other thread's pass on.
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

}  // namespace bexlon::test
