// The channel facade of a simulated device.
//
// A mock facade stands where a HID, UVC or mock-server facade stands: an
// agent selects a protocol on it, writes a request packet and reads the reply
// packet. Write interprets the request against the simulated device (it
// stores written property values, restores missing ones from the product's
// default status, reboots the device at the end of a firmware load) and Read
// builds the reply a real device would give, from the device's mock document.
//
// `Mock` holds that logic and reaches the simulated state only through its
// state slots (Reboot .. SetArrayItemString), which a back end implements:
// over a mock device file, over a device of a mock-server session, or over a
// document in memory (InMemoryMock.h).
//
// Slot contract (for the back ends):
// - Read, Write and GetMockUsbSpeed call Open before any other slot and Close
//   after the last one of an exchange (through MockAutoClose); Close may be
//   called again without an Open in between (Read closes once while building
//   a configuration, QLP or camera reply and once more when it ends). A slot
//   called while the state is not open (its Open failed) acts on whatever the
//   back end holds and must not fail because of it.
// - A saving Close that answers false (the changes were not kept: a
//   read-only mock file, a file another exchange holds too long, a document
//   grown past what a mock file may hold) fails a Write: a set's change is
//   lost then, and a get whose value had to be restored from the default
//   status could not be answered by the Read that follows (it opens the
//   file anew). On a back end whose store keeps each change at once
//   (StoresOnClose answers false) a failed Open or Close still fails the
//   Write, but not as a change not saved. A Read saves only what it
//   restores for itself (dynamic-property templates), which it answers from
//   memory, so it answers anyway. A non-saving Close loses nothing; its
//   result is not looked at.
// - The slots of one facade are never called from two threads at once by this
//   class: Read, Write and GetMockUsbSpeed hold the facade's exchange mutex.
//   Facades of one device (one per protocol) are separate objects; a back end
//   whose facades share state must guard that state itself.
// - A slot reports failure through its result (false, 0, empty); a store
//   slot (SetString .. SetArrayItemString) that answers false fails the
//   write that decodes into it, so it must answer true when it kept the
//   value. A back end whose store refused to keep a change (a server that
//   refuses to store it) also calls NoteNotSaved from the slot, reset slots
//   included: that fails the Write the slot ran in, wherever this class
//   made the call, and WriteRefusal says why; a false alone (a value the
//   default status lacks, a path the document cannot hold) fails only what
//   decodes it. A slot may throw a std::exception (a malformed document); Read
//   then fails with utilities::KitError("ErrorTransport") and Write answers
//   false, and the open bracket is closed without saving. No slot may call
//   Read or Write.
// - Contains and DefaultContains answer the JsonValueKind code of the value at
//   the path (0 when absent or null); only the kind 1 (object) is compared
//   with a code, everywhere else non-zero means present.
// - Close(true) makes every change since Open permanent; Close(false) drops
//   nothing by itself (a back end that works on a copy discards it at the
//   next Open).
// - The Read that answers a Write whose change was kept opens the state
//   with OpenForReply instead of Open: the reply tells what that Write
//   saved, whatever another user of the store (another process on one mock
//   file) saved since. Write asks for it with KeepSavedForReply, right after
//   the saving Close that kept the change and before ExchangeEnded; what is
//   kept goes at the next Open, or when the exchange ends (Unlock) without
//   that Read.
//
// Threading: Lock and Unlock bracket one exchange (Lock, Write, Read...,
// Unlock) as on every facade; they do nothing here (the mock-server back end
// takes its process-wide client mutex; a mock file's Unlock lets go of what
// a Write kept for a reply that was never read). Read and Write additionally
// hold the facade's own exchange mutex for their whole duration, so the
// request kept by Write, the reply sequence number and the slots are never
// used by two threads at once; the lock order is Lock first, then the
// exchange mutex. The supported-command list is guarded by its own mutex and
// handed out as a copy. The firmware-progress counter is process-wide and
// atomic.
//
// Lifetime: created with std::make_shared by a connection facade (or a test)
// and shared with the agents; a MockAutoClose never outlives the facade it
// brackets.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "device/command/CommandDescriptor.h"
#include "mock/MockDocument.h"
#include "protocol/Packet.h"
#include "protocol/channel/Facade.h"

namespace bexlon::protocol::channel {

// What a change that a mock device's store (its mock file, or the mock
// server's document) did not keep reports: a property write, a device-file
// write.
inline constexpr char kMockFileNotSavedText[] = "The mock device file could not be saved.";

using KeyPath = mock::KeyPath;

class Mock : public Facade {
 public:
  explicit Mock(std::shared_ptr<network::transport::Channel> transport);
  ~Mock() override;

  // The reply to the request kept by the last Write, of the packet class the
  // protocol and the request call for ("config"/"quorlink" property replies,
  // "fw-load", "fw-version", "file-transfer", "audio-stream-in"), built from
  // the state that Write saved when it kept a change (OpenForReply), else
  // from the state as it is now. When the state cannot be opened: a
  // configuration packet made of 14 bytes 0x01, which every reply check
  // refuses. Throws utilities::KitError
  // ("ErrorTransport") when there is no request to answer, the protocol is
  // none of the above, the request's class does not fit the protocol, or a
  // state value cannot be encoded (a number that is not one, a version that
  // is not one); the state is then closed without saving.
  std::shared_ptr<Packet> Read() override;
  // Keeps the request for the next Read and applies it to the simulated
  // device. False when the request is not accepted: a protocol the mock does
  // not serve, no request, a state that cannot be opened, a property name the
  // device does not have, a payload too short for its property (nothing of
  // it is stored then), a malformed document, a change that cannot be saved.
  bool Write(std::shared_ptr<Packet> request) override;
  // NotSavedText() when the last Write on the calling thread was made on
  // this facade and failed because its change could not be saved; empty
  // otherwise (a later Write on the thread, kept or not, clears it).
  std::string WriteRefusal() const override;
  void SetProtocol(const std::string& protocol) override;
  bool QueryRange(std::int32_t, std::int64_t*, bool, std::int64_t) override { return false; }

  // Why the last Write on the calling thread, a reset of this facade's
  // device (the firmware-load reset), restarted nothing: Reboot's text,
  // which names what kept the device from going away. Empty otherwise: a
  // reset whose device went away for its restart (one whose loaded version
  // was not kept too), any other Write, a Write on another facade. A reset
  // that a real device's transport refuses has no such text: only a
  // simulated device tells that it did not restart.
  std::string RestartRefusal() const;

  // While one lives on a thread, the restart that a reset written on that
  // thread begins calls `begun` once, on that thread, as the device goes
  // away: before the restart's gap, which that Write may wait out (a mock
  // file's restart). Watches nest; the innermost one is told. A restart that
  // went ahead but whose device cannot come back as it was (a file made at
  // its mock file's name during the gap: the restarted file is kept aside)
  // tells it too, once the Write has waited out the gap: NotBack says why.
  class RestartWatch {
   public:
    explicit RestartWatch(std::function<void()> begun);
    ~RestartWatch();
    RestartWatch(const RestartWatch&) = delete;
    RestartWatch& operator=(const RestartWatch&) = delete;

    // Why the device of a restart this watch saw cannot come back as it
    // was; empty when it can (or no restart went ahead).
    const std::string& NotBack() const { return notBack_; }

   private:
    friend class Mock;
    std::function<void()> begun_;
    std::string notBack_;
    RestartWatch* outer_;
  };

  // --- State slots, implemented by the back ends (see the file comment) ---

  // Simulates a device restart. Empty once the device went away for it;
  // otherwise why it did not (the device stays as it was), a text that
  // names the device and what kept it. A back end calls RestartBegun as the
  // device goes away, before it waits out the restart's gap (if it does),
  // and RestartNotBack when, after the gap, its device cannot come back as
  // it was.
  virtual std::string Reboot() = 0;
  // Opens the state for one exchange; false when it cannot be reached.
  virtual bool Open() = 0;
  // Closes the state; with `save`, the changes since Open become permanent.
  virtual bool Close(bool save) = 0;
  // The document (or the default status) holds a value template for the
  // camelCase name.
  virtual bool IsDynamicProperty(const std::string& camelName) = 0;
  virtual bool IsDefaultDynamicProperty(const std::string& camelName) = 0;
  // A fresh value from the name's template, encoded as reply bytes.
  virtual Bytes GenerateDynamicValue(const std::string& camelName) = 0;
  virtual std::string GetString(KeyPath path) = 0;
  virtual std::int32_t GetInt32(KeyPath path) = 0;
  virtual std::uint64_t GetUInt64(KeyPath path) = 0;
  virtual std::uint8_t Contains(KeyPath path) = 0;
  virtual std::uint8_t DefaultContains(KeyPath path) = 0;
  virtual Bytes InputAudioStreamSubscribe(SharedBytes requestPayload) = 0;
  virtual Bytes OutputAudioStreamSubscribe(std::uint32_t id, std::uint32_t parameter1,
                                           std::uint32_t parameter2, std::uint32_t parameter3) = 0;
  virtual bool AudioStreamUnsubscribe(std::uint32_t id) = 0;
  // May be null (no frames).
  virtual SharedBytes AudioStreamFrames(std::uint32_t id) = 0;
  // The document becomes a copy of the default status (the identity check
  // of a document without one takes it up so).
  virtual void ResetToDefault() = 0;
  // A reset of the device's configuration ("reset_configuration", a VYC70's
  // "restore_defaults"): the configuration returns to the default status,
  // and who the device and its parts are stays (mock::KeepIdentity). False
  // when nothing changed: no default status for the document, or an
  // identity that could not be kept. A device of our mock server keeps them
  // in its own reset to the defaults, and refuses (NoteNotSaved) a reset it
  // cannot make.
  virtual bool ResetConfiguration() {
    ResetToDefault();
    return true;
  }
  virtual bool ResetValueToDefault(KeyPath path) = 0;
  virtual bool SetString(KeyPath path, const std::string& value) = 0;
  virtual bool SetInt32(KeyPath path, std::int32_t value) = 0;
  virtual bool SetUInt64(KeyPath path, std::uint64_t value) = 0;
  virtual bool ResetMatchingToDefault(KeyPath path, const std::string& name) = 0;
  virtual bool SetArrayItemString(KeyPath path, const std::string& arrayKey, std::int32_t index,
                                  KeyPath subPath, const std::string& value) = 0;
  // What a write whose change could not be saved reports (WriteRefusal):
  // kMockFileNotSavedText for the back ends with a store (a mock file, the
  // mock server); empty (the caller's own text) here, which a document in
  // memory keeps.
  virtual std::string NotSavedText() const { return {}; }
  // Whether the store takes an exchange's changes at its saving Close (true
  // here: a mock file, a document in memory), so that an Open or a saving
  // Close that fails loses the change: a write then fails as a change not
  // saved. A back end whose store keeps each change as its slot makes it
  // (the mock server) answers false: there an Open or Close that fails is
  // the road to the store failing, and a write fails as an exchange that
  // could not be made (no refusal text), whatever the store kept.
  virtual bool StoresOnClose() const { return true; }
  // Holds back the stores (SetString, SetInt32, SetUInt64) of the set that
  // Write is applying, from HoldStores to ReleaseStores, which sends them in
  // order when `keep` and drops them otherwise: so that a back end whose
  // store keeps each change as its slot makes it (StoresOnClose false)
  // keeps nothing of a set whose reply refuses it, as a store that saves at
  // Close keeps nothing of it by not saving. While it holds them, the slots
  // answer as the store will once it has them. Nothing here.
  virtual void HoldStores() {}
  virtual void ReleaseStores(bool keep) { (void)keep; }
  // The longest text one change may bring into the store: a payload longer
  // than that cannot be kept whatever else the document holds, so a caller
  // may refuse it as not saved before parsing or storing it. Unbounded here;
  // a mock file bounds its whole document.
  virtual std::size_t LargestStoredText() const { return std::numeric_limits<std::size_t>::max(); }
  // Called by a MockAutoClose after the Close that ends its bracket: nothing
  // of this exchange is used any more (the next one opens the state anew),
  // so a back end may let go of what it loaded for it. Does nothing here.
  virtual void ExchangeEnded() {}
  // Called by a Write whose saving Close answered true, before
  // ExchangeEnded: a back end whose Open reads its store anew keeps the
  // state just saved for the OpenForReply of the Read that answers the
  // Write, which another user of the store may have changed meanwhile.
  // Nothing here (a store read anew tells the same).
  virtual void KeepSavedForReply() {}
  // Opens the state for the Read that answers a Write whose change was kept:
  // the state KeepSavedForReply kept, which it then holds no more, while
  // the back end still holds it (no Open came in between); Open otherwise,
  // and always here.
  virtual bool OpenForReply() { return Open(); }

  // --- Shared mock logic ---

  // The reply payload of a property request, read from the state by the
  // request's name and encoded the way the name's command decodes it. May
  // be empty. Call only while the state is open. Throws std::invalid_argument
  // or std::out_of_range when a state text must be read as a number and is
  // not one (or is out of range).
  Bytes BuildReplyPayload(const Packet& request);

  // The device's supported commands, copied in by the device core; the write
  // handling accepts a name the state lacks when the list holds it.
  void SetSupportedCommands(std::vector<device::command::CommandDescriptor> commands);
  std::vector<device::command::CommandDescriptor> GetCommandDescriptors() const;

  // The firmware version that a simulated firmware load installs. The end
  // of a load (the firmware-load reset) stores it as "state"/"firmwareVersion"
  // only when it has been set: a load whose version nobody gave leaves the
  // document's version as it was.
  void SetLoadedFirmwareVersion(std::string version);
  std::optional<std::string> LoadedFirmwareVersion() const;

  // Holds the facade's exchange mutex, so that a caller that uses the state
  // slots directly (Open, GetString, SetString, Close: the device's file
  // jobs) is not interleaved with an exchange on another thread. Take it
  // after Lock, and call neither Read nor Write while holding it.
  std::unique_lock<std::mutex> HoldExchange() { return std::unique_lock<std::mutex>(exchangeMutex_); }
  // The own sequence number of the last QLP reply (0 before the first).
  std::uint8_t ReplySequence() const;

  // The process-wide count of simulated firmware-load status polls; starts
  // at 1. The setter is for tests.
  static std::int32_t FirmwareProgressCounter();
  static void SetFirmwareProgressCounterForTesting(std::int32_t value);

 protected:
  // For a back end's Reboot: its device is going away for the restart now.
  // Tells the calling thread's RestartWatch, if any.
  static void RestartBegun();
  // For a back end's Reboot whose device went away but cannot come back as
  // it was, and why (a text that names what kept it, and where the restarted
  // device is kept): tells the calling thread's RestartWatch, if any.
  static void RestartNotBack(std::string why);
  // For a slot whose back end refused to keep a change (see the file
  // comment): the Write running now on this thread, if any, fails as a
  // change that was not saved. Does nothing outside a Write. Call only from
  // a slot (under the exchange mutex).
  void NoteNotSaved();

 private:
  friend int GetMockUsbSpeed(Mock& mock);

  bool WriteProperty(const std::shared_ptr<Packet>& request);
  // Applies a property request to the open state; `guard` saves it.
  bool ApplyProperty(const Packet& request, class MockAutoClose& guard);
  bool WriteFirmwareLoad(const std::shared_ptr<Packet>& request);
  std::shared_ptr<Packet> ReadProperty(const std::shared_ptr<Packet>& request,
                                       std::shared_ptr<class MockAutoClose>& guard);
  // The reply payload of a property request that the state answers (no
  // dynamic value, no audio stream); a write the state keeps no value for
  // is answered with the bytes written.
  Bytes StateReplyPayload(const Packet& request);
  // The reply to a write that refuses it, built when the write was applied.
  struct Refusal {
    Bytes reply;
    std::string error;  // why no reply could be built, or empty
  };
  // How the reply to the write `request`, applied to the open state, will
  // refuse it (the written bytes do not come back, or no reply can be
  // built); nothing when it takes it.
  std::optional<Refusal> RefusalOf(const Packet& request);
  std::shared_ptr<Packet> ReadFirmwareLoad(const std::shared_ptr<Packet>& request);
  std::shared_ptr<Packet> ReadFirmwareVersion(std::shared_ptr<class MockAutoClose>& guard);
  std::shared_ptr<Packet> ReadFileTransfer(const std::shared_ptr<Packet>& request);

  // Held by Read, Write and GetMockUsbSpeed for their whole duration.
  std::mutex exchangeMutex_;
  std::shared_ptr<Packet> lastRequest_;  // guarded by exchangeMutex_
  std::uint8_t replySequence_ = 0;       // guarded by exchangeMutex_
  bool writing_ = false;                 // guarded by exchangeMutex_: a Write runs
  // The last Write was a property request that was accepted and lost no
  // change (a set whose change was saved, or a get, which may save nothing):
  // the Reads that answer it open the state with OpenForReply, which finds
  // what that Write's save kept for them, if it kept anything. Guarded by
  // exchangeMutex_.
  bool replyFromWrite_ = false;
  // The last Write kept nothing of a write its reply refuses: the Reads
  // that answer it give that reply. Guarded by exchangeMutex_.
  std::optional<Refusal> refusal_;

  mutable std::mutex settingsMutex_;
  std::vector<device::command::CommandDescriptor> supportedCommands_;  // guarded by settingsMutex_
  std::optional<std::string> firmwareVersion_;                         // guarded by settingsMutex_
  std::atomic<std::uint8_t> lastReplySequence_{0};
};

// The guard of one opening of a mock facade's state: Open (or, for the
// reply to a write, OpenForReply) when made, Close with the save flag when
// destroyed. Holds the facade without owning it; the facade must outlive the
// guard. When the facade is null or its Open fails, the guard holds nothing
// and closes nothing. Not thread-safe; it belongs to the exchange that made
// it. Always made with std::make_shared.
class MockAutoClose {
 public:
  enum class Opening { kAnew, kForReply };

  MockAutoClose(Mock* mock, bool save, Opening opening = Opening::kAnew);
  // Calls Close(save) and then ExchangeEnded on the facade it holds, unless
  // Finish did. A Close that throws is reported through the diagnostics sink
  // and goes no further.
  ~MockAutoClose();
  MockAutoClose(const MockAutoClose&) = delete;
  MockAutoClose& operator=(const MockAutoClose&) = delete;

  // Closes the state now (once): false when a saving Close did not keep the
  // changes (it answered false or threw; a throw is reported like in the
  // destructor). True when nothing was to be saved or nothing is held. With
  // KeepForReply, a saving Close that answered true is followed by the
  // facade's KeepSavedForReply before its ExchangeEnded.
  bool Finish();

  void SetSave(bool save) { save_ = save; }
  bool Save() const { return save_; }
  void KeepForReply(bool keep) { keepForReply_ = keep; }
  // True when Open succeeded (the guard will close the state).
  bool IsOpen() const { return mock_ != nullptr; }

 private:
  Mock* mock_;
  bool save_;
  bool keepForReply_ = false;
};

// Command name to state key ("speaker_volume" -> "speakerVolume").
using mock::SnakeToCamelCase;

// The USB speed code of the mock (["state", "usbSpeed"]: 1 low, 2 full, 3
// high, 4 super, 5 super-plus). When the state has none, "usbSpeed" and
// "usbSpeedMode" are first restored from the default status and saved.
// Takes the facade's Lock and its exchange mutex, so it never overlaps an
// exchange of an agent on the same facade. A facade whose state cannot be
// opened answers from whatever it holds. Throws what the slots throw.
int GetMockUsbSpeed(Mock& mock);

}  // namespace bexlon::protocol::channel
