#include "mock/channel/Mock.h"

#include <chrono>
#include <stdexcept>
#include <thread>
#include <utility>

#include "Utilities/ByteOrder.h"
#include "Utilities/EchoText.h"
#include "Utilities/KitError.h"
#include "Utilities/logging/Diagnostics.h"
#include "mock/channel/PayloadDecoding.h"
#include "mock/detail/DocumentChecks.h"
#include "protocol/camera/Packets.h"
#include "protocol/configuration/Packet.h"
#include "protocol/file_transfer/Packet.h"
#include "protocol/firmware_load/Packets.h"
#include "protocol/firmware_version/Packet.h"
#include "protocol/quor_link/Packet.h"

namespace bexlon::protocol::channel {

namespace {

// Simulated firmware-load status polls of the whole process.
std::atomic<std::int32_t> gFirmwareProgressCounter{1};

// The facade whose last Write on this thread failed because its change
// could not be saved (Mock::WriteRefusal), or null: per thread, so that the
// writer reads its own, whatever another thread writes meanwhile; only that
// facade reports the refusal (the pointer is only compared, never followed).
thread_local const Mock* tNotSavedBy = nullptr;

// The facade whose last Write on this thread was a reset that restarted
// nothing, and why (Mock::RestartRefusal): per thread, as above.
thread_local const Mock* tRestartRefusedBy = nullptr;
thread_local std::string tRestartRefusal;

// The innermost RestartWatch of this thread, or null.
thread_local Mock::RestartWatch* tRestartWatch = nullptr;

constexpr std::uint16_t kLoadResetCommand = 0x0300;
constexpr std::uint8_t kCameraResetFunction = 2;
constexpr std::uint8_t kCameraProgressFunction = 3;
constexpr std::size_t kFailedOpenReplySize = 14;
constexpr std::uint32_t kAudioStreamFramesId = 0xFFFF;

bool Has(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

[[noreturn]] void Fail(const std::string& message) {
  throw utilities::KitError("ErrorTransport", "mock device: " + message);
}

SharedBytes Share(Bytes bytes) { return std::make_shared<Bytes>(std::move(bytes)); }

// Whether `reply` takes the write `request` as the device takes a value: a
// verified write of a value is answered with the bytes written. A write
// without a value, or an empty reply, compares nothing. The configuration
// protocol's reply check refuses any other answer; the mock's QLP replies
// refuse it themselves (QlpRefusal).
bool Acknowledges(const Packet& request, const Bytes& reply) {
  if (request.op_ != '=' || !configuration::IsVerifiedWrite(request.name_) || reply.empty()) return true;
  if (!request.payload_ || request.payload_->empty()) return true;
  return reply == *request.payload_;
}

// Whether the reply to a write of `name` is the value the device keeps for
// it, so that an empty reply means it kept none: the write is refused (the
// reply to another write that keeps no value echoes it instead). An LED of
// the LED table ("led_level": the ids past the table's eight, which the kit
// takes on a ZEP product, have no member in it), a serial number (bytes no
// document text holds are not stored).
bool RepliesWithKeptValue(const std::string& name) {
  return name == "led_level" || name == "serial_number" || name == "new_serial_number" ||
         name == "board_serial_number" || name == "new_board_serial_number";
}

// The reply that refuses a write of the value `written` (not empty) that
// the device keeps none of: one byte that is not the value written, which
// the configuration protocol's reply check takes for a value out of the
// device's range (a QLP reply to it is refused as any other that does not
// acknowledge, QlpRefusal).
Bytes RefusingReply(const Bytes& written) { return Bytes{static_cast<std::uint8_t>(written.front() ^ 0xFF)}; }

// The QLP reply to `request` that refuses its write: the error reply of a
// device that does not take the value (code 1, EINVAL).
std::shared_ptr<Packet> QlpRefusal(const quor_link::Packet& request, std::uint8_t sequence,
                                   std::uint32_t frameSize) {
  constexpr std::uint8_t kInvalidValue = 1;
  constexpr std::uint8_t kErrorFlag = 0x40;
  const quor_link::Packet built(frameSize, request.HeaderByte(1), sequence, request.HeaderByte(2),
                                request.categoryId_, request.functionId_, Share(Bytes{kInvalidValue}),
                                request.name_, request.valueNames_, true);
  auto bytes = std::make_shared<Bytes>(built.wire_->begin(), built.wire_->begin() + built.frameLength);
  (*bytes)[static_cast<std::size_t>(built.messages.front().get() - built.header.get())] |= kErrorFlag;
  return std::make_shared<quor_link::Packet>(std::move(bytes));
}

// A version part read like std::stoi (leading blanks and a sign accepted,
// trailing characters ignored); not a number: a failed read.
std::int32_t VersionPart(const std::string& version, const std::string& part) {
  std::int32_t value = 0;
  if (!mock::detail::ParseLeadingInt32(part, value)) {
    Fail("the firmware version \"" + utilities::EchoText(version) + "\" is not a version of numbers");
  }
  return value;
}

}  // namespace

// ------------------------------------------------------------------ guard

MockAutoClose::MockAutoClose(Mock* mock, bool save, Opening opening) : mock_(nullptr), save_(save) {
  if (mock == nullptr) return;
  if (opening == Opening::kForReply ? mock->OpenForReply() : mock->Open()) mock_ = mock;
}

MockAutoClose::~MockAutoClose() { Finish(); }

bool MockAutoClose::Finish() {
  if (mock_ == nullptr) return true;
  Mock* const mock = std::exchange(mock_, nullptr);
  bool kept = !save_;
  try {
    const bool closed = mock->Close(save_);
    kept = closed || !save_;
    if (save_ && closed && keepForReply_) mock->KeepSavedForReply();
  } catch (const std::exception& e) {
    utilities::logging::WriteDiagnostic(std::string("mock device: closing the state failed: ") + e.what() +
                                        "\n");
  } catch (...) {
    utilities::logging::WriteDiagnostic("mock device: closing the state failed\n");
  }
  mock->ExchangeEnded();
  return kept;
}

// ------------------------------------------------------------------ facade

Mock::Mock(std::shared_ptr<network::transport::Channel> transport) : Facade(std::move(transport)) {}

Mock::~Mock() = default;

void Mock::SetProtocol(const std::string& protocol) { protocol_ = protocol; }

void Mock::SetSupportedCommands(std::vector<device::command::CommandDescriptor> commands) {
  std::lock_guard<std::mutex> lock(settingsMutex_);
  supportedCommands_ = std::move(commands);
}

std::vector<device::command::CommandDescriptor> Mock::GetCommandDescriptors() const {
  std::lock_guard<std::mutex> lock(settingsMutex_);
  return supportedCommands_;
}

void Mock::SetLoadedFirmwareVersion(std::string version) {
  std::lock_guard<std::mutex> lock(settingsMutex_);
  firmwareVersion_ = std::move(version);
}

std::optional<std::string> Mock::LoadedFirmwareVersion() const {
  std::lock_guard<std::mutex> lock(settingsMutex_);
  return firmwareVersion_;
}

std::uint8_t Mock::ReplySequence() const { return lastReplySequence_.load(); }

std::int32_t Mock::FirmwareProgressCounter() { return gFirmwareProgressCounter.load(); }

void Mock::SetFirmwareProgressCounterForTesting(std::int32_t value) { gFirmwareProgressCounter.store(value); }

// ------------------------------------------------------------------ Write

std::string Mock::WriteRefusal() const { return tNotSavedBy == this ? NotSavedText() : std::string(); }

std::string Mock::RestartRefusal() const {
  return tRestartRefusedBy == this ? tRestartRefusal : std::string();
}

Mock::RestartWatch::RestartWatch(std::function<void()> begun)
    : begun_(std::move(begun)), outer_(tRestartWatch) {
  tRestartWatch = this;
}

Mock::RestartWatch::~RestartWatch() { tRestartWatch = outer_; }

void Mock::RestartBegun() {
  RestartWatch* const watch = tRestartWatch;
  if (watch == nullptr || !watch->begun_) return;
  // Once: a later restart on the thread is not this watch's.
  const std::function<void()> begun = std::move(watch->begun_);
  watch->begun_ = nullptr;
  begun();
}

void Mock::RestartNotBack(std::string why) {
  if (RestartWatch* const watch = tRestartWatch) watch->notBack_ = std::move(why);
}

void Mock::NoteNotSaved() {
  if (writing_) tNotSavedBy = this;
}

bool Mock::Write(std::shared_ptr<Packet> request) {
  std::lock_guard<std::mutex> exchange(exchangeMutex_);
  lastRequest_ = request;
  tNotSavedBy = nullptr;
  tRestartRefusedBy = nullptr;
  tRestartRefusal.clear();
  replyFromWrite_ = false;
  refusal_.reset();
  struct Writing {
    bool& flag;
    explicit Writing(bool& f) : flag(f) { flag = true; }
    ~Writing() { flag = false; }
  } writing(writing_);
  try {
    if (Has(protocol_, "config") || Has(protocol_, "quorlink")) return WriteProperty(request);
    if (Has(protocol_, "fw-load")) return WriteFirmwareLoad(request);
    return Has(protocol_, "fw-version") || Has(protocol_, "file-transfer");
  } catch (const std::exception& e) {
    utilities::logging::WriteDiagnostic(std::string("mock device: ") + e.what() + "\n");
  } catch (...) {
    utilities::logging::WriteDiagnostic("mock device: a request failed\n");
  }
  return false;
}

bool Mock::WriteFirmwareLoad(const std::shared_ptr<Packet>& request) {
  const auto command = std::dynamic_pointer_cast<firmware_load::CommandPacket>(request);
  const auto camera = std::dynamic_pointer_cast<camera::FirmwarePacket>(request);
  if ((command && command->parameter1 == kLoadResetCommand) ||
      (camera && camera->functionId_ == kCameraResetFunction)) {
    // The load is over: the device restarts with the firmware it received.
    const std::optional<std::string> version = LoadedFirmwareVersion();
    bool saved = true;
    {
      auto guard = std::make_shared<MockAutoClose>(this, version.has_value());
      const bool open = guard->IsOpen();
      if (open && version) SetString({"state", "firmwareVersion"}, *version);
      // A state that could not be opened (held by another exchange past the
      // lock's bound, or no mock document any more) keeps no version either,
      // nor does a store that refused it (NoteNotSaved). Where the store
      // keeps each change at once, a failed Open or Close is no refusal of
      // the store: the load's reset fails without the not-saved text.
      const bool reached = guard->Finish() && (open || !version);
      const bool kept = tNotSavedBy != this;
      if (!kept || (!reached && StoresOnClose())) tNotSavedBy = this;
      saved = reached && kept;
    }
    // The device restarts either way; a version that was not kept fails the
    // request that installed it. A restart that cannot go ahead fails it
    // too, and says why.
    std::string refusal = Reboot();
    if (!refusal.empty()) {
      tRestartRefusal = std::move(refusal);
      tRestartRefusedBy = this;
      return false;
    }
    return saved;
  }
  if (camera) std::this_thread::sleep_for(std::chrono::microseconds(1));
  return true;
}

bool Mock::WriteProperty(const std::shared_ptr<Packet>& request) {
  if (!request) return false;
  if (Has(request->name_, "audio_stream")) return true;  // Read alone serves audio-stream requests

  auto guard = std::make_shared<MockAutoClose>(this, request->op_ == '=');
  if (!guard->IsOpen()) {
    // A state that could not be opened (a file another exchange holds past
    // the bound, or one that is no mock document any more) keeps no change.
    // A store that keeps each change at once was not reached at all: that
    // is no refusal to store, and the write fails without its text.
    if (request->op_ == '=' && StoresOnClose()) tNotSavedBy = this;
    return false;
  }
  // A write whose reply will refuse it keeps nothing: a refused call leaves
  // the device as it was, however often it is tried again (the agent
  // re-issues a failed command). A store that saves at Close is not saved;
  // one that keeps each change at once (the mock server) gets the set's
  // stores only once its reply takes it, and none of a set that fails.
  const bool set = request->op_ == '=';
  struct HeldStores {
    Mock* mock;
    void Release(bool keep) { std::exchange(mock, nullptr)->ReleaseStores(keep); }
    ~HeldStores() {
      if (mock != nullptr) mock->ReleaseStores(false);
    }
  } held{set ? this : nullptr};
  if (set) HoldStores();
  const bool accepted = ApplyProperty(*request, *guard);
  if (accepted && set) {
    refusal_ = RefusalOf(*request);
    if (refusal_) guard->SetSave(false);
  }
  if (set) held.Release(accepted && !refusal_);
  // The reply is built from what this request saved: another process may
  // save the same property between this save and the Read, and a reply
  // read from its value would refuse a set that was kept.
  guard->KeepForReply(accepted);
  // A change that was not kept is no accepted request: a saving Close that
  // failed, or any store or reset of it that the back end refused
  // (NoteNotSaved), the ones made here directly too (a volume step, the
  // USB speed, a value restored from the default status). A failed Close
  // of a store that keeps each change at once fails the request too (the
  // road to the store broke), but it is no change not saved.
  const bool closed = guard->Finish();
  const bool kept = tNotSavedBy != this;
  if (!kept || (!closed && StoresOnClose())) tNotSavedBy = this;
  replyFromWrite_ = accepted && closed && kept;
  return replyFromWrite_;
}

bool Mock::ApplyProperty(const Packet& request, MockAutoClose& guard) {
  const std::string& name = request.name_;
  const bool set = request.op_ == '=';
  try {
    const std::string type = GetString({"type"});
    const bool singleOrDual = type == "krn150" || type == "dual-krn";
    const bool largeBar = type == "krn190" || type == "krn160";
    const bool modular = Has(type, "ZEP_") || Has(type, "morlind");
    const bool camera = type == "vyc70" || type == "generic-uvc";
    const Bytes empty;
    const Bytes& payload = request.payload_ ? *request.payload_ : empty;
    const ValueNames& valueNames = request.valueNames_;

    std::string key = SnakeToCamelCase(name);
    if (camera && key == "cameraSerialNumber") key = "serialNumber";
    if (key == "powerReset" || key == "usbReset" || key == "poeReset") return true;
    if (key == "resetConfiguration" || key == "restoreDefaults") {
      // A reset that changed nothing is a change not kept, as the mock
      // server refuses one: nothing is saved.
      if (!ResetConfiguration()) {
        guard.SetSave(false);
        NoteNotSaved();
        return false;
      }
      guard.SetSave(true);
      return true;
    }
    if (key == "serialNumberU" || key == "newSerialNumber") {
      key = "serialNumber";
    } else if (key == "newBoxAddress") {
      key = "boxAddress";
    } else if (key == "newMacAddress") {
      key = "macAddress";
    } else if (key == "newBoardSerialNumber") {
      key = "boardSerialNumber";
    }
    if (set && IsBarPodInfoName(name)) key = MakeBarPodInfoKey(name);
    if (Has(key, "microphoneEq")) {
      if (set) ApplyMicrophoneEqValue(*this, name, payload);
      return true;
    }
    if (key == "serialNumber" && Contains({"serialNumber"}) == 0) {
      ResetValueToDefault({"serialNumber"});
      if (Contains({"buildType"}) != 0 && GetString({"buildType"}) != "manufacturing") ResetToDefault();
      guard.SetSave(true);
    }
    if (modular && Has(name, "pod") && !Has(name, "_info")) (void)GetString({"state", key});
    if (Contains({"state", key}) == 0) {
      ResetValueToDefault({"state", key});
      guard.SetSave(true);
    }
    if (Contains({"state", key}) != 0) {
      if (set) ApplyStateValue(*this, key, name, payload, valueNames);
      return true;
    }

    // Names the state does not hold.
    if ((largeBar || modular) && Contains({"state", "zoning"}) != 0 &&
        (Contains({"state", "zoning", key}) != 0 || key == "zoneEnable")) {
      const bool configurable = GetString({"state", "zoning", "zoningControlMode"}) == "Config";
      if (set) ApplyZoningValue(*this, key, payload, valueNames, configurable);
      return true;
    }
    if (Has(name, "location") && Contains({"dynamicProperties"}) == 0) {
      ResetValueToDefault({"dynamicProperties"});
      guard.SetSave(true);
      return true;
    }
    if (IsDynamicProperty(key)) return true;
    if (key == "serialNumber" || (key == "boxAddress" && singleOrDual)) {
      if (!GetString({"state", key}).empty()) return false;
      // An identity that the defaults lack too (a KRN150 has no manufacturing
      // defaults): going back to them would give the device no identity and
      // only wipe the document, so the request fails and nothing changes.
      if (DefaultContains({"state", key}) == 0) return false;
      guard.SetSave(true);
      ResetToDefault();
      return true;
    }
    if (key == "speakerVolumeUp" || key == "speakerVolumeDown") {
      // A step starts from the volume a get would read: one the document
      // lacks (a KRN150's file keeps only what was read of it) is its
      // default.
      if (Contains({"state", "speakerVolume"}) == 0 && ResetValueToDefault({"state", "speakerVolume"}))
        guard.SetSave(true);
      const std::int32_t volume = GetInt32({"state", "speakerVolume"});
      if (key == "speakerVolumeUp" && volume < 100) SetInt32({"state", "speakerVolume"}, volume + 1);
      if (key == "speakerVolumeDown" && volume > 1) SetInt32({"state", "speakerVolume"}, volume - 1);
      SetInt32({"state", "speakerMute"}, 0);
      return true;
    }
    for (const auto& descriptor : GetCommandDescriptors()) {
      if (SnakeToCamelCase(descriptor.name) != key) continue;
      if (IsDefaultDynamicProperty(key)) {
        if (DefaultContains({"dynamicProperties", "/" + key}) != 0) {
          ResetValueToDefault({"dynamicProperties", "/" + key});
        } else {
          ResetMatchingToDefault({"dynamicProperties"}, key);
        }
      } else if (IsZoneName(key)) {
        ResetValueToDefault({"state", "zoning", key});
      } else if (key == "fastCalibration") {
        ResetValueToDefault({"state", "calibratedSecondBarInfo"});
      } else if (set && descriptor.readable && !payload.empty()) {
        // A value the device reads back, which neither the document nor
        // the default status holds yet: kept like any other, so that a set
        // that resolves is one that a get then answers.
        ApplyStateValue(*this, key, name, payload, valueNames);
      }
      guard.SetSave(true);
      return true;
    }
    if (key == "usbSpeedMode" || key == "usbSpeed") {
      const bool mode = key == "usbSpeedMode";
      if (Contains({"state", mode ? "usbSpeed" : "usbSpeedMode"}) != 0) {
        if (mode) {
          SetInt32({"state", "usbSpeedMode"}, GetInt32({"state", "usbSpeed"}) - 1);
        } else {
          SetInt32({"state", "usbSpeed"}, GetInt32({"state", "usbSpeedMode"}) + 1);
        }
      } else {
        ResetValueToDefault({"state", "usbSpeed"});
        ResetValueToDefault({"state", "usbSpeedMode"});
      }
      guard.SetSave(true);
      return true;
    }
    return false;
  } catch (const std::exception& e) {
    // A request that fails part-way is not saved.
    guard.SetSave(false);
    utilities::logging::WriteDiagnostic(std::string(e.what()) + "\n");
    return false;
  }
}

// ------------------------------------------------------------------ Read

std::shared_ptr<Packet> Mock::Read() {
  std::lock_guard<std::mutex> exchange(exchangeMutex_);
  const std::shared_ptr<Packet> request = lastRequest_;
  auto guard = std::make_shared<MockAutoClose>(
      this, false, replyFromWrite_ ? MockAutoClose::Opening::kForReply : MockAutoClose::Opening::kAnew);
  if (!guard->IsOpen()) {
    return std::make_shared<configuration::Packet>(Share(Bytes(kFailedOpenReplySize, 0x01)));
  }
  try {
    if (Has(protocol_, "config") || Has(protocol_, "quorlink")) return ReadProperty(request, guard);
    if (Has(protocol_, "fw-load")) return ReadFirmwareLoad(request);
    if (Has(protocol_, "fw-version")) return ReadFirmwareVersion(guard);
    if (Has(protocol_, "file-transfer")) return ReadFileTransfer(request);
    if (Has(protocol_, "audio-stream-in")) {
      return std::make_shared<quor_link::Packet>(AudioStreamFrames(kAudioStreamFramesId));
    }
    Fail("no reply for the protocol \"" + protocol_ + "\"");
  } catch (const utilities::KitError&) {
    if (guard) guard->SetSave(false);
    throw;
  } catch (const std::exception& e) {
    if (guard) guard->SetSave(false);
    Fail(std::string("the reply cannot be built: ") + e.what());
  }
}

std::shared_ptr<Packet> Mock::ReadProperty(const std::shared_ptr<Packet>& request,
                                           std::shared_ptr<MockAutoClose>& guard) {
  if (!request) Fail("a read without a request to answer");
  const std::string& name = request->name_;
  const std::string key = SnakeToCamelCase(name);
  const SharedBytes& requestPayload = request->payload_;
  const std::size_t requestSize = requestPayload ? requestPayload->size() : 0;

  Bytes payload;
  if (Has(name, "audio_stream")) {
    if (Has(key, "inputAudioStreamSubscribe")) {
      payload = InputAudioStreamSubscribe(requestPayload);
    } else if (Has(key, "outputAudioStreamSubscribe")) {
      if (requestSize == 16) {
        const std::uint8_t* p = requestPayload->data();
        payload = OutputAudioStreamSubscribe(utilities::GetLe32(p), utilities::GetLe32(p + 4),
                                             utilities::GetLe32(p + 8), utilities::GetLe32(p + 12));
      }
    } else if (Has(key, "audioStreamUnsubscribe")) {
      if (requestSize == 4 && AudioStreamUnsubscribe(utilities::GetLe32(requestPayload->data()))) {
        payload = *requestPayload;
      }
    } else if (Has(key, "audioStreamFrames")) {
      // The captured frames of the stream whose id the request carries.
      if (requestSize == 4) {
        const SharedBytes frames = AudioStreamFrames(utilities::GetLe32(requestPayload->data()));
        if (frames) payload = *frames;
      }
    }
  } else if (key == "voiceAmplificationAuxIn" && request->op_ != '=') {
    if (GetString({"state", "voiceAmplification"}) == "Off") {
      payload = {0x00};
    } else {
      payload = BuildReplyPayload(*request);
    }
  } else if (IsDynamicProperty(key)) {
    const bool present = Contains({"dynamicProperties", "/" + key}) != 0 ||
                         (Has(key, "locationInfo") && Contains({"dynamicProperties", "/" + key + "/x"}) != 0);
    if (!present) {
      // The template comes from the default status and is saved with the
      // state. The reading bracket closes before the saving one opens, so a
      // back end whose Open reopens its device is not closed again under it.
      guard.reset();
      guard = std::make_shared<MockAutoClose>(this, true);
      if (IsDefaultDynamicProperty(key)) {
        if (DefaultContains({"dynamicProperties", "/" + key}) != 0) {
          ResetValueToDefault({"dynamicProperties", "/" + key});
        } else {
          ResetMatchingToDefault({"dynamicProperties"}, key);
        }
      }
    }
    payload = GenerateDynamicValue(key);
  } else {
    // A write that kept nothing because its reply refuses it is answered
    // with that reply: the state as it is now would answer another way (a
    // value restored for it, or none at all, which the write's echo takes).
    if (refusal_ && !refusal_->error.empty()) {
      Fail("the reply cannot be built: " + refusal_->error);
    }
    payload = refusal_ ? refusal_->reply : StateReplyPayload(*request);
  }

  // The LED state is answered with the request's own bytes.
  const bool echo = key == "rpiLedState" && requestPayload;

  if (const auto config = std::dynamic_pointer_cast<configuration::Packet>(request)) {
    Close(false);
    if (echo) payload = *requestPayload;
    return std::make_shared<configuration::Packet>(
        config->version, config->sequence, config->destination, config->source, config->categoryId_,
        config->functionId_, Share(std::move(payload)), config->name_, config->valueNames_);
  }
  if (const auto qlp = std::dynamic_pointer_cast<quor_link::Packet>(request)) {
    Close(false);
    if (echo) payload = *requestPayload;
    ++replySequence_;
    if (replySequence_ == 0) replySequence_ = 1;
    lastReplySequence_.store(replySequence_);
    const auto frameSize = transport_ ? static_cast<std::uint32_t>(transport_->GetMaxReadSize()) : 0u;
    if (!Acknowledges(*request, payload)) return QlpRefusal(*qlp, replySequence_, frameSize);
    return std::make_shared<quor_link::Packet>(frameSize, qlp->HeaderByte(1), replySequence_,
                                               qlp->HeaderByte(2), qlp->categoryId_, qlp->functionId_,
                                               Share(std::move(payload)), qlp->name_, qlp->valueNames_, true);
  }
  if (const auto camera = std::dynamic_pointer_cast<camera::Packet>(request)) {
    auto reply = std::make_shared<camera::Packet>(camera->categoryId_, camera->functionId_, '?',
                                                  Share(payload), camera->name_, camera->valueNames_);
    ReplyParseResult record;
    record.success = true;
    record.status = 200;
    record.data = std::move(payload);
    reply->SetReply(std::move(record));
    Close(false);
    return reply;
  }
  Fail("a property request of a packet class the mock does not answer");
}

std::shared_ptr<Packet> Mock::ReadFirmwareLoad(const std::shared_ptr<Packet>& request) {
  if (const auto command = std::dynamic_pointer_cast<firmware_load::CommandPacket>(request)) {
    std::uint8_t status = 0;
    switch (command->parameter1) {
      case 0x0000:
      case 0x0500:
        status = 1;
        break;
      case 0x0100:
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        status = 2;
        break;
      case 0x0200: {
        const std::int32_t n = gFirmwareProgressCounter.fetch_add(1);
        status = n % 15 == 0 ? 3 : 0xFF;
        break;
      }
      default:
        break;
    }
    return std::make_shared<firmware_load::ReplyPacket>(Share(Bytes{status}));
  }
  const auto camera = std::dynamic_pointer_cast<camera::FirmwarePacket>(request);
  if (!camera || camera->functionId_ != kCameraProgressFunction) {
    Fail("a firmware-load request the mock does not answer");
  }
  const std::int32_t n = gFirmwareProgressCounter.fetch_add(1);
  ReplyParseResult record;
  if (n % 500 == 0) {
    record.success = true;
  } else {
    record.retry = true;
    record.retryDelayMs = 10;
    record.data = {static_cast<std::uint8_t>(((n + 1) / 5) % 256)};
  }
  camera->SetReply(std::move(record));
  return request;
}

std::shared_ptr<Packet> Mock::ReadFirmwareVersion(std::shared_ptr<MockAutoClose>& guard) {
  std::string version = GetString({"state", "firmwareVersion"});
  if (version.empty()) version = "0.0.0";
  std::string type = GetString({"type"});
  if (type != "vyc70" &&
      Contains({"dynamicProperties"}) != static_cast<std::uint8_t>(mock::JsonValueKind::Object)) {
    ResetValueToDefault({"dynamicProperties"});
    guard->SetSave(true);
    guard.reset();
    guard = std::make_shared<MockAutoClose>(this, false);
  }

  // major.minor.patch; parts the text lacks count as 0.
  std::int32_t numbers[3] = {0, 0, 0};
  std::size_t start = 0;
  for (int i = 0; i < 3 && start != std::string::npos; ++i) {
    const std::size_t end = version.find('.', start);
    numbers[i] = VersionPart(version, version.substr(start, end == std::string::npos ? end : end - start));
    start = end == std::string::npos ? end : end + 1;
  }
  const auto major = static_cast<std::uint8_t>(numbers[0]);
  const auto minor = static_cast<std::uint8_t>(numbers[1]);
  const auto patch = static_cast<std::uint32_t>(numbers[2]);

  if (type.empty()) type = "krn150";
  Bytes bytes;
  if (type == "krn190" || type == "krn160" || Has(type, "ZEP_") || type == "krn120") {
    bytes = {major, minor};
    utilities::AppendBe32(bytes, patch);
  } else if (type == "krn150" || type == "dual-krn") {
    bytes = {0x00, major, minor, 0x00, static_cast<std::uint8_t>(patch)};
  } else if (type == "vyc70" || type == "generic-uvc") {
    auto reply = std::make_shared<camera::Packet>(0, 0, '?', Share({}), std::string(), ValueNames{});
    ReplyParseResult record;
    record.success = true;
    record.status = 200;
    record.data = type == "vyc70" ? Bytes{major, minor, static_cast<std::uint8_t>(patch)} : Bytes{0, 0, 0};
    reply->SetReply(std::move(record));
    return reply;
  }
  return std::make_shared<firmware_version::Packet>(Share(std::move(bytes)));
}

std::shared_ptr<Packet> Mock::ReadFileTransfer(const std::shared_ptr<Packet>& request) {
  const auto file = std::dynamic_pointer_cast<file_transfer::Packet>(request);
  if (!file) Fail("a file-transfer request of a packet class the mock does not answer");
  // The simulated device takes every file request: a status query answers
  // that no transfer is in progress, any other request is accepted.
  if (file->command == 3) {
    Bytes frame{3, 0, 0, 0, 0, 0, 0x80};
    utilities::PutBe16(frame.data() + 1, file->parameter1);
    utilities::PutBe16(frame.data() + 3, file->parameter2);
    frame[5] = file->parameter3;
    return std::make_shared<file_transfer::Packet>(Share(std::move(frame)));
  }
  return std::make_shared<file_transfer::Packet>(Share(Bytes{0, 0x01, 0x00, 0, 0, 0, 0}));
}

Bytes Mock::StateReplyPayload(const Packet& request) {
  Bytes payload = BuildReplyPayload(request);
  // A configuration write of a command that a device's state keeps no
  // value for ("fast_calibration", for one) builds no payload. The device
  // acknowledges it as it does every write, by echoing the value; an empty
  // reply would carry the read operator, which the host takes for a
  // refusal of a write the mock has accepted. A document without a state
  // object is no device and stays refused, as does a write whose reply is
  // the value kept (RefusalOf refuses it).
  if (payload.empty() && request.op_ == '=' && request.payload_ && !request.payload_->empty() &&
      !RepliesWithKeptValue(request.name_) &&
      dynamic_cast<const configuration::Packet*>(&request) != nullptr &&
      Contains({"state"}) == static_cast<std::uint8_t>(mock::JsonValueKind::Object)) {
    payload = *request.payload_;
  }
  return payload;
}

std::optional<Mock::Refusal> Mock::RefusalOf(const Packet& request) {
  // A camera's reply carries no value to compare (its exchange succeeds
  // whatever it answers).
  if (dynamic_cast<const configuration::Packet*>(&request) == nullptr &&
      dynamic_cast<const quor_link::Packet*>(&request) == nullptr) {
    return std::nullopt;
  }
  const std::string key = SnakeToCamelCase(request.name_);
  // Answered with the request's own bytes, or by a reply built elsewhere
  // (a dynamic value, the audio streams), which a write does not set.
  if (Has(request.name_, "audio_stream") || key == "rpiLedState" || IsDynamicProperty(key))
    return std::nullopt;
  try {
    Bytes reply = StateReplyPayload(request);
    if (reply.empty() && request.op_ == '=' && RepliesWithKeptValue(request.name_) && request.payload_ &&
        !request.payload_->empty()) {
      return Refusal{RefusingReply(*request.payload_), {}};
    }
    if (Acknowledges(request, reply)) return std::nullopt;
    return Refusal{std::move(reply), {}};
  } catch (const std::exception& e) {
    return Refusal{{}, e.what()};
  }
}

// ------------------------------------------------------------------ USB speed

int GetMockUsbSpeed(Mock& mock) {
  FacadeLock facade(mock);
  std::lock_guard<std::mutex> exchange(mock.exchangeMutex_);
  auto guard = std::make_shared<MockAutoClose>(&mock, false);
  if (mock.Contains({"state", "usbSpeed"}) == 0) {
    // The reading bracket closes before the saving one opens.
    guard.reset();
    guard = std::make_shared<MockAutoClose>(&mock, true);
    mock.ResetValueToDefault({"state", "usbSpeed"});
    mock.ResetValueToDefault({"state", "usbSpeedMode"});
  }
  return mock.GetInt32({"state", "usbSpeed"});
}

}  // namespace bexlon::protocol::channel
