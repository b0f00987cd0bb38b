// The mock channel facade of a device of a mock-server session.
//
// The mock logic of `Mock` decides every answer; this facade only carries its
// state slots to the server: each slot is one numbered request on the
// device's socket channel (queries 1-11 with a text payload, commands 33-41
// with a name and data), Open and Close open and close the device on the
// server. Key paths travel as their keys joined by backslashes, empty keys
// skipped ("state\speakerVolume"); the server keeps the document, its default
// status and its dynamic values.
//
// Results: a server status other than 0 gives the slot's neutral result
// (false, 0, empty text, empty bytes, null frames), as does a query that
// cannot be framed (an empty name or path; nothing is sent). A reply that
// does not arrive or cannot be read (the exchange failed, a reply of another
// class or request, a frame shorter or longer than it announces, a number
// reply shorter than its number) is not an answer: the slot throws
// utilities::KitError("ErrorTransport"), so that the exchange fails instead
// of reporting a made-up value, and so does a request the server answers
// with a result of its own (a device it does not find, a session gone). A
// request the server refuses to run because it would store more than it
// has room for (CommandFailed: its store budget is full, or its buffers
// have no room for the message) is a refusal, not a lost reply: a command
// slot answers false (nothing was stored), a query throws and names the
// server's result.
//
// Refusals: a store the server does not keep (a status other than 0 to a
// store command: a text longer than it stores per write, a path its document
// cannot hold; or a refusal as above), and a restore from the default
// status it refuses as above (a status alone there means the default status
// lacks the value, which changes nothing), are noted (Mock::NoteNotSaved):
// the write that made them fails, and WriteRefusal then says so
// (kMockFileNotSavedText, the text every mock device's store gives for a
// change it did not keep). The server keeps each store as it is made
// (StoresOnClose answers false): a device that cannot be opened or closed
// fails the write as an exchange that could not be made, without that text
// (a configuration set says "The request could not be sent to the
// device."), since nothing was refused, and after a failed close the server
// even holds the value.
//
// Held requests: from HoldStores to ReleaseStores (a set that Write
// applies), SetString, SetInt32 and SetUInt64 are not sent but held, in
// order, and applied to a document of their own by the document rules the
// server applies them by; a query of a path that a held store is on, under
// or above is answered from that document, as the server would answer it
// once it has them, and every other query is sent. A restore of a value the
// document lacks, under an object it holds, is held too: only whether it
// is there then is asked of the default status (DefaultContains), until a
// held store replaces it. ReleaseStores sends them, in order, up to the
// first store the server does not keep, or drops them: a set whose reply
// refuses it leaves the server's document as it was. What the held
// requests cannot tell (another query of a held restore's value, another
// restore, an array item, a dynamic value, the audio streams, the location
// values that the server's bubbles rewrite, the dynamic-value templates, a
// store the held document cannot take) first sends what is held and then
// goes to the server as usual: a refused set keeps what was sent so.
//
// Threading: Lock and Unlock take and release the process-wide
// MockClientMutex, which serialises every use of every session client of
// the process (all facades of all server devices and the session monitors,
// other device managers' too); no slot takes it. Read and Write take it
// themselves for their duration when the calling thread is not inside a
// facade's Lock already, so a caller that forgets the bracket cannot share
// the client with another thread. Another user may hold the mutex for long
// (a late wait at a server that stalled, another manager's among them): Lock
// waits only until the end of the session client's user (its EndToken: the
// device manager's end, or its environment's). A bracket whose wait ended so
// sends nothing: its Open and Close answer false and its queries and
// commands throw as requests not sent, so the exchange fails as one that
// could not be made (a set's change not made). Lock order: Lock first, then
// Mock's exchange mutex. The mutex is not recursive: a thread holding it
// must not Lock again.
//
// Lifetime: made with std::make_shared by connection::SockConnectionFacade (or
// a test) over the device's socket channel, which every facade of the device
// shares.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "mock/channel/Mock.h"
#include "network/transport/SocketChannel.h"

namespace bexlon::protocol::channel {

// Request codes of the mock-server device state.
enum class MockStateRequest : std::uint8_t {
  IsDynamicProperty = 1,
  IsDefaultDynamicProperty = 2,
  GenerateDynamicValue = 3,
  GetString = 4,
  GetInt32 = 5,
  GetUInt64 = 6,
  Contains = 7,
  DefaultContains = 8,
  InputAudioStreamSubscribe = 9,
  OutputAudioStreamSubscribe = 10,
  AudioStreamFrames = 11,
  ResetToDefault = 33,
  ResetValueToDefault = 34,
  SetString = 35,
  SetInt32 = 36,
  SetUInt64 = 37,
  ResetMatchingToDefault = 38,
  SetArrayItemString = 39,
  Reboot = 40,
  AudioStreamUnsubscribe = 41,
};

class SockChannelFacade : public Mock {
 public:
  explicit SockChannelFacade(std::shared_ptr<network::transport::SocketChannel> socketChannel);
  ~SockChannelFacade() override;

  std::shared_ptr<Packet> Read() override;
  bool Write(std::shared_ptr<Packet> request) override;
  std::string NotSavedText() const override { return kMockFileNotSavedText; }
  bool StoresOnClose() const override { return false; }
  void Lock() override;
  // Releases the mutex only when this thread took it through Lock.
  void Unlock() override;

  // Opens the device, sends request 40, closes it; sends nothing when the
  // device cannot be opened. The device went away once the server took the
  // request (the server keeps it away for the restart), and it counts as
  // gone when the request was sent but no usable reply came (a server
  // stalled past the client's wait may have restarted it: its return is
  // waited for, and a trace line says so). It did not go when the device
  // cannot be opened, the request could not be sent, or the server refused
  // it (another status, or a result of its own).
  std::string Reboot() override;
  bool Open() override;
  // The save flag is not used: the server keeps every change at once.
  bool Close(bool save) override;
  bool IsDynamicProperty(const std::string& camelName) override;
  bool IsDefaultDynamicProperty(const std::string& camelName) override;
  Bytes GenerateDynamicValue(const std::string& camelName) override;
  std::string GetString(KeyPath path) override;
  std::int32_t GetInt32(KeyPath path) override;
  std::uint64_t GetUInt64(KeyPath path) override;
  std::uint8_t Contains(KeyPath path) override;
  std::uint8_t DefaultContains(KeyPath path) override;
  Bytes InputAudioStreamSubscribe(SharedBytes requestPayload) override;
  Bytes OutputAudioStreamSubscribe(std::uint32_t id, std::uint32_t parameter1, std::uint32_t parameter2,
                                   std::uint32_t parameter3) override;
  bool AudioStreamUnsubscribe(std::uint32_t id) override;
  SharedBytes AudioStreamFrames(std::uint32_t id) override;
  void ResetToDefault() override;
  bool ResetValueToDefault(KeyPath path) override;
  bool SetString(KeyPath path, const std::string& value) override;
  bool SetInt32(KeyPath path, std::int32_t value) override;
  bool SetUInt64(KeyPath path, std::uint64_t value) override;
  bool ResetMatchingToDefault(KeyPath path, const std::string& name) override;
  bool SetArrayItemString(KeyPath path, const std::string& arrayKey, std::int32_t index, KeyPath subPath,
                          const std::string& value) override;

  void HoldStores() override;
  void ReleaseStores(bool keep) override;

  // "state", "", "usbSpeed" -> "state\usbSpeed".
  static std::string JoinKeyPath(const KeyPath& path);
  // The name of request 39: path, "\" key "[" index "]" when the key is not
  // empty, "\" sub path when it has components ("state\A[2]\B").
  static std::string ArrayItemPath(const KeyPath& path, const std::string& arrayKey, std::int32_t index,
                                   const KeyPath& subPath);

  const std::shared_ptr<network::transport::SocketChannel>& socketChannel() const { return socketChannel_; }

 private:
  // A query; the reply payload on status 0, else nullopt-like false.
  bool Query(MockStateRequest code, const std::string& payload, Bytes& reply);
  // A command; true on status 0. `refused` (may be null) tells whether the
  // server refused to run it for lack of room to store (RefusedByServer).
  bool Command(MockStateRequest code, const std::string& name, const Bytes& data, bool* refused = nullptr);
  // A command that stores a value: every failure is a value not kept
  // (NoteNotSaved).
  bool Store(MockStateRequest code, const std::string& name, const Bytes& data);
  // A command that restores values from the default status: false also
  // when the default status lacks them, which keeps the document as it is;
  // only the server's refusal to run it is a change not kept (NoteNotSaved).
  bool Restore(MockStateRequest code, const std::string& name, const Bytes& data);

  // A request held back (HoldStores), as it would have been sent.
  struct HeldRequest {
    MockStateRequest code;
    std::string name;
    Bytes data;
  };
  // Where the answer to a query comes from while requests are held.
  enum class HeldAnswer {
    kServer,        // the server (what is held does not decide it, or was sent first)
    kHeldDocument,  // the held document: the path is a held store's, under it or above it
    kDefaultKind,   // the default status: the kind of the value a held restore put there
  };
  // Holds the store `code` of `name` when requests are held and the held
  // document can take it (`apply` stores it there, false when it cannot);
  // sends it otherwise, after what is held. Answers as Store.
  bool StoreOrHold(MockStateRequest code, const std::string& name, const Bytes& data,
                   const std::function<bool(KeyPath, mock::MockDeviceFile&)>& apply);
  // Sends the held requests, in order, up to the first store the server
  // does not keep (false then), and holds none any more (requests made
  // later are held again).
  bool SendHeld();
  // SendHeld before the request `code`, which what is held would change; a
  // held store the server did not keep fails that request, as it failed the
  // write it was made in when it was sent at once.
  void SendHeldBefore(MockStateRequest code);
  void DropHeld();
  // Where the query `code` of the path `name` is answered from; sends what
  // is held first when a held restore decides the answer and only the
  // server can give it.
  HeldAnswer AnswerOf(MockStateRequest code, const std::string& name);

  std::shared_ptr<network::transport::SocketChannel> socketChannel_;
  // The held requests, the paths of their stores and of their restores not
  // stored over since, and the document the held stores make (guarded by
  // Mock's exchange mutex, like every slot).
  bool holding_ = false;
  std::vector<HeldRequest> held_;
  std::vector<KeyPath> storedPaths_;
  std::vector<KeyPath> restoredPaths_;
  mock::MockDeviceFile heldDocument_;
  // The calling thread's bracket gave up its wait for MockClientMutex (see
  // Threading): its slots reach nothing.
  static bool GivenUp();

  // The thread that holds MockClientMutex through this facade's Lock.
  std::atomic<std::thread::id> holder_{};
};

}  // namespace bexlon::protocol::channel
