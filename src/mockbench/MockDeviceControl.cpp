/*
 * Runs script-level operations on one mock device, named by its id, through a ManagerClient that
 * may be shared. Querying, plugging and unplugging go out as manager requests without opening the
 * device. Bar commands, factory reset, saving and resource uploads first open it through the
 * nested OpenDevice guard, exchange command bytes, and rely on the guard to close it again, also
 * when an error is thrown. Failed exchanges become ScriptError exceptions with the client error's
 * name in the text, while device statuses are in several places only written as diagnostics.
 */
#include "mockbench/MockDeviceControl.h"

#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "Utilities/EchoText.h"
#include "Utilities/logging/Diagnostics.h"
#include "Utilities/socket_library/DeviceCommand.h"
#include "Utilities/socket_library/MockGuid.h"
#include "mockbench/BubbleLocations.h"
#include "mockbench/Files.h"
#include "mockbench/Pauses.h"
#include "mockbench/ScriptError.h"

namespace bexlon::mockbench {
namespace {

namespace sl = utilities::socket_library;
using utilities::logging::WriteDiagnostic;

constexpr std::chrono::milliseconds kTaskPause{300};
// The fields of a device record adjoin: the plugged byte at 16, the type at 17 to 80 and the
// serial from 81 (17 + 64).
constexpr std::size_t kTypeOffset = 17, kTypeSize = 64;
constexpr std::size_t kSerialOffset = 81, kSerialSize = 64;
constexpr std::size_t kPluggedOffset = 16;

std::string ErrorName(std::int32_t code) { return sl::GetClientErrorName(code); }

std::string FieldText(const sl::MockDeviceRecord& record, std::size_t offset, std::size_t size) {
  std::string text;
  // Stops at the first zero byte or at the end of the field, so a text that fills all 64 bytes
  // needs no terminator and does not run into the next field.
  for (std::size_t i = offset; i < offset + size && record.bytes[i] != 0; ++i)
    text.push_back(static_cast<char>(record.bytes[i]));
  return text;
}

// "\t<name>" for a status with a name, else "\tret_code: <n>".
std::string StatusLine(std::uint8_t status) {
  const auto& names = sl::DeviceStatusNames();
  const auto found = names.find(status);
  if (found != names.end()) return "\t" + found->second;
  return "\tret_code: " + std::to_string(status);
}

// The result points into `records` and is valid only while that vector lives unchanged; null means
// that the id is not listed.
const sl::MockDeviceRecord* FindRecord(const std::vector<sl::MockDeviceRecord>& records, const Guid& id) {
  for (const auto& record : records)
    if (sl::GuidEquals(record.DeviceId(), id)) return &record;
  return nullptr;
}

bool SomethingAt(const std::string& path) {
  std::error_code error;
  // The link itself is examined, not its target, so a symbolic link to nothing also counts as
  // something there. A status that cannot be determined counts as nothing there.
  return std::filesystem::exists(std::filesystem::symlink_status(path, error));
}

}  // namespace

// The device opened on the server for one command, closed again when the
// operation ends, whichever way it ends.
class MockDeviceControl::OpenDevice {
 public:
  // A failed open does not throw; callers must check code() before sending, which lets each word
  // its own error.
  OpenDevice(ManagerClient& client, const Guid& id) : client_(client) {
    sl::MockDeviceRecord record;
    code_ = client_.OpenDevice(id, record);
    if (code_ != sl::Success) WriteDiagnostic("OpenDevice BARFFFFF\n");
  }
  // Runs during unwinding too, which is why Close reports a failure as a diagnostic and does not
  // throw for it.
  ~OpenDevice() { Close(); }
  OpenDevice(const OpenDevice&) = delete;
  OpenDevice& operator=(const OpenDevice&) = delete;

  // The client error of the open (0 when open).
  std::int32_t code() const { return code_; }

  void Close() {
    // Does nothing after a failed open or an earlier Close, so an explicit call followed by the
    // destructor closes once.
    if (code_ != sl::Success || closed_) return;
    // Set before the request, so a close that fails is not tried a second time by the destructor.
    closed_ = true;
    if (client_.CloseDevice() != sl::Success) WriteDiagnostic("CloseDevice BARFFFFF\n");
  }

 private:
  ManagerClient& client_;
  std::int32_t code_ = 0;
  bool closed_ = false;
};

// Sends nothing: an id the server does not know shows up only in the first operation that uses it.
MockDeviceControl::MockDeviceControl(std::shared_ptr<ManagerClient> client, const Guid& id)
    : client_(std::move(client)), id_(id) {}

std::optional<MockDeviceInfo> MockDeviceControl::Info() {
  std::vector<sl::MockDeviceRecord> records;
  const std::int32_t code = client_->ListDevices(records);
  if (code != sl::Success) throw ScriptError::Error("Enumerate devices failed. Error: " + ErrorName(code));
  const sl::MockDeviceRecord* record = FindRecord(records, id_);
  // A device missing from the list is an empty result, whereas a listing that fails throws.
  if (record == nullptr) return std::nullopt;
  return MockDeviceInfo{FieldText(*record, kTypeOffset, kTypeSize),
                        FieldText(*record, kSerialOffset, kSerialSize)};
}

void MockDeviceControl::Connect() {
  // The plug request goes out without a look at the current state, unlike in Disconnect.
  const std::int32_t code = client_->Plug(id_);
  if (code != sl::Success) throw ScriptError::Error("Plug (connect) failed. " + ErrorName(code) + "\n");
}

// True only when this call unplugged the device. False covers both a device that is not listed and
// one already unplugged; errors are reserved for failed requests.
bool MockDeviceControl::Disconnect() {
  std::vector<sl::MockDeviceRecord> records;
  std::int32_t code = client_->ListDevices(records);
  if (code != sl::Success) throw ScriptError::Error("Enumerate devices failed. Error: " + ErrorName(code));
  const sl::MockDeviceRecord* record = FindRecord(records, id_);
  if (record == nullptr) return false;
  // Exactly 1 means plugged; any other value is treated as unplugged and no request is sent.
  const bool plugged = record->bytes[kPluggedOffset] == 1;
  WriteDiagnostic(std::string("is_connected? ") + (plugged ? "true" : "false") + "\n");
  if (!plugged) return false;
  code = client_->Unplug(id_);
  if (code != sl::Success) throw ScriptError::Error("Unplug (disconnect) failed. " + ErrorName(code) + "\n");
  return true;
}

void MockDeviceControl::ConnectBar(std::int32_t bar) { BarCommand(bar, true); }
void MockDeviceControl::DisconnectBar(std::int32_t bar) { BarCommand(bar, false); }

void MockDeviceControl::BarCommand(std::int32_t bar, bool connect) {
  // The bar number indexes the command-code tables below, so it is checked before that and before
  // the device is opened.
  if (bar < 0 || bar >= static_cast<std::int32_t>(sl::kBarCount))
    throw ScriptError::Error("Expected a bar id number (0|1|2|3|4|5) as the first argument.");
  const std::string failed =
      std::string("Mock \"") + (connect ? "connect-bar" : "disconnect-bar") + "\" command failed. ";
  // Stays open for the whole polling loop, since the task-status requests go to the same opened
  // device; each throw below closes it.
  OpenDevice device(*client_, id_);
  if (device.code() != sl::Success) throw ScriptError::Error(failed + ErrorName(device.code()) + "\n");

  const std::uint8_t code = connect ? sl::kConnectBarCodes[bar] : sl::kDisconnectBarCodes[bar];
  Bytes request, reply, payload;
  MakeDeviceCommand(code, {}, request);
  std::int32_t sent = client_->SendDeviceData(request, reply);
  if (sent != sl::Success) throw ScriptError::Error(failed + ErrorName(sent) + "\n");
  std::uint8_t status = sl::DecodeDeviceReply(reply, payload);
  // Only disconnect-bar writes the status of its first reply, and only when the task is not still
  // running.
  if (!connect && status != sl::kDeviceStatusTaskRunning) WriteDiagnostic(StatusLine(status) + "\n");

  // Taken even when the first reply was already final; for a running task it is the wait before
  // the first poll.
  Pause(kTaskPause);
  int polls = 0;
  while (status == sl::kDeviceStatusTaskRunning) {
    // The old count is compared, so exactly kMaxTaskStatusPolls requests are sent. With a limit of
    // 3 the passes see 0, 1 and 2, and the fourth sees 3 and throws.
    if (polls++ == kMaxTaskStatusPolls)
      throw ScriptError::Error(failed + "The bar task was still running after " +
                               std::to_string(kMaxTaskStatusPolls) + " task-status requests.\n");
    MakeDeviceCommand(sl::kTaskStatus, {}, request);
    // The buffer still holds the previous reply; it is emptied so that none of those bytes can be
    // taken for the new one.
    reply.clear();
    sent = client_->SendDeviceData(request, reply);
    if (sent != sl::Success)
      throw ScriptError::Error("Failed to send \"task-status\" command." + ErrorName(sent) + "\n");
    status = sl::DecodeDeviceReply(reply, payload);
    // A status above the running one leaves at once. A lower one also ends the loop, through its
    // condition, but after one more pause.
    if (status > sl::kDeviceStatusTaskRunning) break;
    Pause(kTaskPause);
  }
}

// The reply's status is not decoded: an error is raised only when the open or the exchange fails.
void MockDeviceControl::FactoryReset() {
  OpenDevice device(*client_, id_);
  if (device.code() != sl::Success)
    throw ScriptError::Error("Factory Reset failed. " + ErrorName(device.code()) + "\n");
  Bytes request, reply;
  MakeDeviceCommand(sl::kFactoryReset, {}, request);
  const std::int32_t sent = client_->SendDeviceData(request, reply);
  if (sent != sl::Success) throw ScriptError::Error("Factory Reset failed. " + ErrorName(sent) + "\n");
}

// Fetches the state first and looks at the path afterwards, so a bad path is reported only once
// the server has answered with a usable state. The file is not touched before the reply has been
// parsed.
void MockDeviceControl::Save(const std::string& path, bool force) {
  const std::string failed = "Mock \"Manage get-current-json\" command failed. Error: ";
  Bytes payload;
  {
    OpenDevice device(*client_, id_);
    if (device.code() != sl::Success) throw ScriptError::Error(failed + ErrorName(device.code()) + "\n");
    Bytes request, reply;
    sl::EncodeDeviceCommand(sl::kGetCurrentJson, sl::kCurrentStateText, request);
    const std::int32_t sent = client_->SendDeviceData(request, reply);
    if (sent != sl::Success) throw ScriptError::Error(failed + ErrorName(sent) + "\n");
    const std::uint8_t status = sl::DecodeDeviceReply(reply, payload);
    const auto& names = sl::DeviceStatusNames();
    const auto name = names.find(status);
    // A status without a known name is reported by number, and the guard closes the device as the
    // exception leaves the block.
    if (name == names.end()) throw ScriptError::Error("\tret_code: " + std::to_string(status) + "\n");
    // Closed before a refusal is raised; the guard's destructor then finds nothing left to do.
    device.Close();
    // A refusal carries no state: nothing can be saved, and the caller
    // learns why instead of finding no file.
    if (status != sl::kDeviceStatusSuccess)
      throw ScriptError::Error("Mock \"Manage get-current-json\" command failed. Status: " + name->second +
                               "\n");
  }
  nlohmann::json state;
  try {
    // An empty payload, malformed text and nesting that is too deep all raise the library's parse
    // error and end in the same message.
    state = ParseJson(payload.data(), payload.size());
  } catch (const nlohmann::json::exception&) {
    throw ScriptError::Error("\tFailed to parse reply JSON.\n");
  }
  if (path.empty()) throw ScriptError::Error("Invalid json file path.\n");
  // Must precede the existence check: the file system would cut the path at the NUL and look at a
  // different name.
  if (HasNul(path))
    throw ScriptError::Error("Device configuration file could not be written: the path holds a NUL.\n");
  if (!force && SomethingAt(path))
    throw ScriptError::Error("Device configuration file already exists. [try -f]");
  // The file holds the parsed value written anew, with two-space indentation and sorted keys, not
  // the server's bytes. The replace handler substitutes a replacement character for invalid UTF-8
  // where dump would otherwise throw.
  const std::string text = state.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  if (!WriteTextFile(path, text))
    throw ScriptError::Error("Device configuration file could not be written: " + utilities::EchoText(path) +
                             "\n");
}

void MockDeviceControl::SetAudioFile(const std::string& path) {
  const std::string method = "Set Audio File Path failed. ";
  // The file first: a file that cannot be read leaves the server untouched.
  const auto entry = ReadNamedResourceFile("0", path);
  if (!entry) throw ScriptError::Error(method + "\nInvalid audio file.\n");
  SetResource(MakeAudioResourceRequest(*entry), method, "set-audio-stream",
              "\"set-audio-stream\" command reply: \n");
}

void MockDeviceControl::SetBubbleFile(const std::string& path) {
  const std::string method = "Set Bubble File Path failed. ";
  std::shared_ptr<Bytes> block;
  try {
    // The block is complete before the device is opened, so a bad file causes no traffic. Syntax
    // errors have already become a null block here; type errors arrive in the catch below with the
    // library's text.
    block = SerializeBubbleLocations(ReadBubbleLocationsFile(path));
  } catch (const nlohmann::json::exception& e) {
    throw ScriptError::Error(method + "\n" + utilities::EchoText(e.what()) + "\n");
  }
  // Null covers an unreadable file, text that is not JSON and a list in which no element was
  // complete.
  if (!block) throw ScriptError::Error(method + "\nInvalid bubble locations file.\n");
  SetResource(MakeBubbleResourceRequest(*block), method, "set-bubble-locations",
              "\"set-bubble-locations\" command reply : \n ");
}

void MockDeviceControl::SetResource(const Bytes& request, const std::string& method,
                                    const std::string& command, const std::string& firstReplyLine) {
  // Builds the exception without throwing it, so that the throw stays visible at each call. The
  // error name appears twice, once after the method text and once after the command name.
  auto failure = [&](std::int32_t code) {
    const std::string name = ErrorName(code);
    return ScriptError::Error(method + name + "\n" + "Mock \"" + command + "\" command failed. " + name +
                              "\n\n");
  };
  OpenDevice device(*client_, id_);
  if (device.code() != sl::Success) throw failure(device.code());
  Bytes reply, payload;
  const std::int32_t sent = client_->SendDeviceData(request, reply);
  if (sent != sl::Success) throw failure(sent);
  const std::uint8_t status = sl::DecodeDeviceReply(reply, payload);
  // A status that refuses the resource does not throw; it appears only in this text, by name or as
  // a number.
  std::string text = firstReplyLine + StatusLine(status) + "\n";
  // The server's payload may be long and binary: the line repeats it bounded.
  if (!payload.empty()) {
    text += "\tpayload:  " + utilities::EchoText(std::string(payload.begin(), payload.end())) + "\n";
  }
  // Status and payload go out in a single call, as one diagnostic text.
  WriteDiagnostic(text);
}

}  // namespace bexlon::mockbench
