#include "device/file/DeviceFileRoads.h"

#include <nlohmann/json.hpp>
#include <vector>

#include "device/configuration/Command.h"
#include "mock/channel/File.h"
#include "mock/channel/MockFileText.h"
#include "platform/NoDestructor.h"
#include "protocol/channel/Facade.h"
#include "records/device/ProductType.h"

namespace bexlon::device::file::detail {

using command::MakeFailure;
using command::MakeResponse;
using command::Response;
using device::FileJob;
using protocol::channel::Mock;

namespace {

constexpr char kUnsupportedFileText[] = "Unsupported file category/name";
constexpr char kOldCameraText[] = "Camera firmware support for IotRegistration begins at version 9.1.12";
constexpr char kCameraReadFailedText[] = "Unable to read the iot registration data.";
constexpr char kCameraWriteFailedText[] = "Unable to write the iot registration data.";
constexpr char kMissingMembersText[] =
    "Unable to find iot registration data in payload. Add 'accessKey' and 'deviceId'.";
constexpr char kNoAnswerText[] = "The file-transfer agent gave no answer.";
// The longest identifier and key the camera's record takes together.
constexpr std::size_t kMaxRegistrationLength = 80;
const ProgressPlan kFilePlan{0, 2, 96, 0};
const ProgressPlan kDeletePlan{0, 0, 0, 0};

const platform::NoDestructor<mock::KeyPath> kIotBlockPath(mock::KeyPath{"state", "iotBlock"});
const platform::NoDestructor<mock::KeyPath> kDeviceIdPath(mock::KeyPath{"state", "deviceId"});
const platform::NoDestructor<mock::KeyPath> kAccessKeyPath(mock::KeyPath{"state", "accessKey"});
const platform::NoDestructor<mock::KeyPath> kCredentialsPath(mock::KeyPath{"credentials"});
const platform::NoDestructor<mock::KeyPath> kMixerEnginePath(mock::KeyPath{"state", "mixer-engine"});

std::shared_ptr<Response> Success(std::string value = {}) {
  auto response = MakeResponse("Success");
  response->message = "Success";
  response->stringValue = std::move(value);
  response->payloadKind = command::PayloadKind::String;
  return response;
}

std::shared_ptr<Response> UnsupportedFile(const FileJob& job) {
  return MakeFailure("ErrorUnsupportedCommand", kUnsupportedFileText,
                     FileDetails(job.category, job.fileName));
}

// The bracket of one mock request: the facade's Lock (the process-wide
// client mutex of a mock-server device), then its exchange mutex, so that no
// exchange on another thread (a firmware delivery, a property read) uses the
// state slots meanwhile.
class MockAccess {
 public:
  explicit MockAccess(Mock& mock) : lock_(mock), exchange_(mock.HoldExchange()) {}

 private:
  protocol::channel::FacadeLock lock_;
  std::unique_lock<std::mutex> exchange_;
};

// One opening of the mock's state: Save() stores the change and ends it;
// an opening that was not saved is closed without storing anything. Either
// way the exchange ends with it, so that the back end lets go of what it
// opened for it (a mock file's document and the file itself).
class OpenState {
 public:
  explicit OpenState(Mock& mock) : mock_(mock), opened_(mock_.Open()) {}
  ~OpenState() {
    if (!closed_) {
      try {
        mock_.Close(false);
      } catch (...) {
        // A state that cannot be closed keeps what it had.
      }
    }
    mock_.ExchangeEnded();
  }
  OpenState(const OpenState&) = delete;
  OpenState& operator=(const OpenState&) = delete;

  bool IsOpen() const { return opened_; }

  // Whether the change reached the device's store (a read-only mock file
  // keeps what it had).
  bool Save() {
    closed_ = true;
    try {
      return mock_.Close(true);
    } catch (...) {
      return false;
    }
  }

 private:
  Mock& mock_;
  const bool opened_;
  bool closed_ = false;
};

// Puts a text stored by a write that fails as a whole back to what it was.
// Where the store refuses even that (the mock server's store budget taken
// by others meanwhile), the text is emptied, which takes least room: a
// registration then reads as none, never as one member of the new one
// beside the other of the old. Nothing more is tried when that is refused
// too, or when the road to the store fails on the way.
void PutBack(Mock& mock, const mock::KeyPath& path, const std::string& earlier) {
  try {
    if (!mock.SetString(path, earlier) && !earlier.empty()) mock.SetString(path, std::string());
  } catch (...) {
    // The write already fails; what the store holds now is all there is.
  }
}

// Stores the texts in one opening of the mock's state: all of them or none.
// A mock file or a document in memory keeps nothing until the state is
// saved, which happens only when every text was stored. The mock server
// keeps each text at once, so when a later one is refused (or its exchange
// fails), the ones stored before it are put back to their earlier texts
// (an absent text comes back empty, which reads the same). There a device
// that does not open is not written to, and one that does not close after
// every text was stored has kept them: both are the road to the store
// failing (MockWrite::NotReached), not a refusal to store.
MockWrite WriteMockStrings(Mock& mock, const std::vector<std::pair<mock::KeyPath, std::string>>& values) {
  OpenState state(mock);
  if (!state.IsOpen() && !mock.StoresOnClose()) return MockWrite::NotReached;
  std::vector<std::string> earlier;
  if (values.size() > 1) {
    for (const auto& value : values) earlier.push_back(mock.GetString(value.first));
  }
  std::size_t stored = 0;
  const auto putBack = [&](std::size_t count) {
    if (earlier.empty()) return;
    while (count > 0) {
      --count;
      PutBack(mock, values[count].first, earlier[count]);
    }
  };
  try {
    while (stored < values.size() && mock.SetString(values[stored].first, values[stored].second)) ++stored;
  } catch (...) {
    // Whether the server stored the text whose exchange failed is not
    // known: it is put back too.
    putBack(stored + 1);
    throw;
  }
  if (stored < values.size()) {
    putBack(stored);
    return MockWrite::Refused;
  }
  if (state.Save()) return MockWrite::Kept;
  return mock.StoresOnClose() ? MockWrite::Refused : MockWrite::NotReached;
}

// The answer to a write or delete: a change the device's store (a mock
// file, the mock server's document, a document in memory) did not keep says
// so; a mock-server device that could not be opened or closed fails as any
// exchange that could not be made.
std::shared_ptr<Response> Answer(MockWrite written) {
  switch (written) {
    case MockWrite::Kept:
      return Success();
    case MockWrite::Refused:
      break;
    case MockWrite::NotReached:
      return MakeFailure("ErrorTransport", configuration::kNotSentText, "");
  }
  return MakeFailure("ErrorWrite", protocol::channel::kMockFileNotSavedText, "");
}

// The registration in a payload: both members present and texts. A payload
// that is not JSON counts as an empty document.
struct Registration {
  bool hasDeviceId = false;
  bool hasAccessKey = false;
  // A member that is there but not a text.
  bool malformed = false;
  std::string deviceId;
  std::string accessKey;
};

Registration ParseRegistration(const std::string& payload) {
  Registration out;
  nlohmann::json document;
  std::string error;
  // The payload carries the access key: a parse failure is not shown.
  if (!mock::ParseMockDocumentText(payload, document, error) || !document.is_object()) return out;
  const auto take = [&document, &out](const char* name, bool& has, std::string& text) {
    const auto member = document.find(name);
    if (member == document.end()) return;
    if (!member->is_string()) {
      out.malformed = true;
      return;
    }
    has = true;
    text = member->get<std::string>();
  };
  take("deviceId", out.hasDeviceId, out.deviceId);
  take("accessKey", out.hasAccessKey, out.accessKey);
  return out;
}

bool IsOlderThanIotSupport(const device::firmware::Firmware* firmware) {
  if (firmware == nullptr) return true;
  const std::int32_t major = firmware->major;
  const std::int32_t minor = firmware->minor;
  const std::int32_t patch = firmware->patch;
  return major < 9 || (major == 9 && minor == 0) || (major == 9 && minor == 1 && patch < 12);
}

std::shared_ptr<Response> ReadIotFromMock(Mock& mock, std::int32_t productType) {
  MockAccess access(mock);
  const std::string block = ReadMockString(mock, *kIotBlockPath);
  const std::string deviceId = ReadMockString(mock, *kDeviceIdPath);
  const std::string accessKey = ReadMockString(mock, *kAccessKeyPath);
  const std::string credentials = ReadMockString(mock, *kCredentialsPath);
  if (!deviceId.empty() && !accessKey.empty()) return Success(IotRegistrationText(deviceId, accessKey));
  if (!credentials.empty()) return Success(credentials);
  if (!block.empty()) return Success(block);
  if (productType == device::ProductType::KRN160) {
    WriteMockString(mock, *kIotBlockPath, "{}");
    return Success("{}");
  }
  // A store that cannot be saved still answers the empty registration.
  WriteMockStrings(mock, {{*kAccessKeyPath, ""}, {*kDeviceIdPath, ""}});
  return Success(IotRegistrationText("", ""));
}

std::shared_ptr<Response> WriteIotToMock(Mock& mock, const std::string& payload, std::int32_t productType) {
  if (productType == device::ProductType::KRN160) {
    MockAccess access(mock);
    return Answer(WriteMockString(mock, *kIotBlockPath, payload));
  }
  const Registration registration = ParseRegistration(payload);
  if (registration.malformed) return MakeFailure("ErrorUnknownArgument", kMissingMembersText, "");
  std::vector<std::pair<mock::KeyPath, std::string>> values;
  if (registration.hasDeviceId) values.emplace_back(*kDeviceIdPath, registration.deviceId);
  if (registration.hasAccessKey) values.emplace_back(*kAccessKeyPath, registration.accessKey);
  if (values.empty()) return Success();
  MockAccess access(mock);
  return Answer(WriteMockStrings(mock, values));
}

// Keeps the first response the agent completes an operation with.
class AnswerSlot {
 public:
  void Keep(std::shared_ptr<Response> response) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!response_) response_ = std::move(response);
  }
  std::shared_ptr<Response> Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::move(response_);
  }

 private:
  std::mutex mutex_;
  std::shared_ptr<Response> response_;
};

// The job's own result callback on the agent for as long as it runs.
class InstalledCallback {
 public:
  InstalledCallback(TransferAgent& agent, const std::shared_ptr<AnswerSlot>& slot) : agent_(agent) {
    agent_.SetResultCallback([slot](std::shared_ptr<Response> r) { slot->Keep(std::move(r)); });
    agent_.SetProgressCallback({});
  }
  ~InstalledCallback() { agent_.SetResultCallback({}); }
  InstalledCallback(const InstalledCallback&) = delete;
  InstalledCallback& operator=(const InstalledCallback&) = delete;

 private:
  TransferAgent& agent_;
};

}  // namespace

std::string FileDetails(const std::string& category, const std::string& fileName) {
  return "file category/name: " + category + " / " + fileName;
}

std::string IotRegistrationText(const std::string& deviceId, const std::string& accessKey) {
  nlohmann::ordered_json document;
  document["accessKey"] = accessKey;
  document["deviceId"] = deviceId;
  return document.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string ReadMockString(Mock& mock, const mock::KeyPath& path) {
  OpenState state(mock);
  return mock.GetString(path);
}

MockWrite WriteMockString(Mock& mock, const mock::KeyPath& path, const std::string& text) {
  return WriteMockStrings(mock, {{path, text}});
}

std::shared_ptr<Response> ServeFromMock(const FileJob& job, std::uint16_t fileId, Mock& mock,
                                        std::int32_t productType) {
  switch (job.kind) {
    case FileJob::Kind::Read:
      if (fileId == kMixerEngineId) {
        MockAccess access(mock);
        return Success(ReadMockString(mock, *kMixerEnginePath));
      }
      if (fileId == kIotCredentialsId) return ReadIotFromMock(mock, productType);
      break;
    case FileJob::Kind::Write:
      // A payload that alone is longer than the store may hold is refused
      // before it is parsed, stored and written out.
      if ((fileId == kMixerEngineId || fileId == kIotCredentialsId) &&
          job.payload.size() > mock.LargestStoredText()) {
        return Answer(MockWrite::Refused);
      }
      if (fileId == kMixerEngineId) {
        // Stored as it came: the text is not parsed.
        MockAccess access(mock);
        return Answer(WriteMockString(mock, *kMixerEnginePath, job.payload));
      }
      if (fileId == kIotCredentialsId) return WriteIotToMock(mock, job.payload, productType);
      break;
    case FileJob::Kind::Delete:
      if (fileId == kIotCredentialsId) {
        MockAccess access(mock);
        return Answer(productType == device::ProductType::KRN160
                          ? WriteMockString(mock, *kIotBlockPath, "{}")
                          : WriteMockStrings(mock, {{*kAccessKeyPath, ""}, {*kDeviceIdPath, ""}}));
      }
      break;
  }
  return UnsupportedFile(job);
}

std::shared_ptr<Response> ServeFromCamera(const FileJob& job, std::uint16_t fileId,
                                          protocol::channel::Uvc& camera,
                                          const device::firmware::Firmware* firmware) {
  if (fileId != kIotCredentialsId) return UnsupportedFile(job);
  switch (job.kind) {
    case FileJob::Kind::Read: {
      if (IsOlderThanIotSupport(firmware)) return MakeFailure("ErrorUnsupportedCommand", kOldCameraText, "");
      std::string deviceId;
      std::string accessKey;
      const bool read = camera.ReadIotRegistration(deviceId, accessKey) == 0;
      auto response = read ? Success() : MakeFailure("ErrorRead", kCameraReadFailedText, "");
      response->stringValue = IotRegistrationText(deviceId, accessKey);
      response->payloadKind = command::PayloadKind::String;
      return response;
    }
    case FileJob::Kind::Write: {
      const Registration registration = ParseRegistration(job.payload);
      if (registration.malformed || !registration.hasAccessKey || !registration.hasDeviceId) {
        return MakeFailure("ErrorUnknownArgument", kMissingMembersText, "");
      }
      const std::size_t idLength = registration.deviceId.size();
      const std::size_t keyLength = registration.accessKey.size();
      if (idLength + keyLength > kMaxRegistrationLength) {
        return MakeFailure("ErrorWrite",
                           "The iot registration data is longer than expected.\nId length expected to be 36 "
                           "and was " +
                               std::to_string(idLength) + ", Key length expected to be 44 and was " +
                               std::to_string(keyLength) + ".\n",
                           "");
      }
      if (camera.WriteIotRegistration(registration.deviceId, registration.accessKey) != 0) {
        return MakeFailure("ErrorWrite", kCameraWriteFailedText, "");
      }
      return Success(IotRegistrationText(registration.deviceId, registration.accessKey));
    }
    case FileJob::Kind::Delete:
      // The camera keeps its registration; nothing is sent.
      return Success();
  }
  return UnsupportedFile(job);
}

std::shared_ptr<Response> ServeByAgent(const FileJob& job, std::uint16_t fileId, TransferAgent& agent) {
  const auto slot = std::make_shared<AnswerSlot>();
  {
    InstalledCallback installed(agent, slot);
    switch (job.kind) {
      case FileJob::Kind::Read: {
        agent.BeginTransfer(fileId, 0, kFilePlan);
        std::vector<std::uint8_t> scratch;
        if (agent.OpenFileForRead() && agent.ReadPayload(scratch, 0)) {
          agent.CloseFile();
          agent.CompleteOperation(0);
        } else {
          // The answer is the failure; the close that follows cannot change
          // it (the agent hands over a copy).
          agent.CompleteOperation(0);
          agent.CloseFile();
        }
        break;
      }
      case FileJob::Kind::Write: {
        agent.BeginTransfer(fileId, job.payload.size(), kFilePlan);
        std::vector<std::uint8_t> bytes(job.payload.begin(), job.payload.end());
        if (agent.OpenFileForWrite() && agent.WritePayload(bytes, bytes.size())) agent.CloseFile();
        agent.CompleteOperation(0);
        break;
      }
      case FileJob::Kind::Delete:
        agent.BeginTransfer(fileId, 0, kDeletePlan);
        agent.RequestDeleteFile();
        break;
    }
  }
  auto answer = slot->Take();
  return answer ? answer : MakeFailure("ErrorTransport", kNoAnswerText, "");
}

}  // namespace bexlon::device::file::detail
