// The device's file operations: the guards that need only the device's own
// state, then the hand-over to the file layer's file-job queue.
#include <memory>
#include <string>
#include <utility>

#include "device/Device.h"
#include "device/command/Response.h"
#include "device/configuration/Agent.h"
#include "mock/channel/Mock.h"

namespace bexlon {

namespace PT = device::ProductType;
using device::command::MakeFailure;
using device::command::Response;
using device::command::ResponseCallback;

namespace {

constexpr char kUpdateRunningText[] =
    "A firmware update is in progress. File access will be blocked until it completes.";
constexpr char kNoConnectionText[] = "The current device has no active connection.";
constexpr char kReadBarsText[] = "Still waiting for bars to initialize.";
constexpr char kWriteBarsText[] = "Still waiting for bars to initialize. Try again later.";
constexpr char kBusyText[] = "Another file transfer is in progress. Retry later";
constexpr char kDeleteBusyText[] = "Another file transfer is in progress. Retry later.";
constexpr char kNoFileLayerText[] = "The device has no file transfer.";
// The status code of the refusals that say that the bars are still starting.
constexpr std::int16_t kBarsStartingCode = 11;
constexpr std::int64_t kFileTimeUnitsPerSecond = 10'000'000;

void Answer(const ResponseCallback& callback, std::shared_ptr<Response> response) {
  if (!callback) return;
  try {
    callback(std::move(response));
  } catch (...) {
    // A caller's callback that throws must not reach the device.
  }
}

// A refusal whose status code, when given, replaces the status name's own.
std::shared_ptr<Response> FileRefusal(const char* statusName, const char* message, std::int16_t code = 0) {
  auto response = MakeFailure(statusName, message, "");
  if (code != 0) response->statusCode = code;
  return response;
}

}  // namespace

void Device::WaitForNextDeviceStatus() { WaitForNextDeviceStatus(stop_); }

void Device::WaitForNextDeviceStatus(const device::StopToken& stop) {
  if (productType_.load() != PT::KRN160) return;
  // Only a record stored after the wait began counts: arming replaces the
  // signal that a report before it may have fulfilled.
  const auto handled = ArmDeviceStatusHandled();
  if (destroying_.load()) return;
  clock_->WaitFor(handled, kDeviceStatusWait, stop);
}

bool Device::AreBarsInitialized() {
  const std::int32_t type = productType_.load();
  if (type != PT::KRN150 && type != PT::KRN160) return true;
  const std::int32_t threshold = type == PT::KRN160 ? kKrn160BarsStartSeconds : kKrn150BarsStartSeconds;
  // Shared with the callback: an agent that gives up waiting may still call
  // it later.
  const auto counts = std::make_shared<std::atomic<bool>>(false);
  if (const auto agent = GetConfigurationAgent()) {
    agent->Invoke("up_time", [counts, threshold](std::shared_ptr<Response> r) {
      if (r && r->statusCode == device::command::kStatusSuccess && r->numberValue > threshold)
        counts->store(true);
    });
  }
  if (counts->load()) return true;
  const std::int64_t elapsed =
      (device::ToFileTimeUnits(clock_->Now()) - initializedAt_.load()) / kFileTimeUnitsPerSecond;
  return elapsed > threshold;
}

namespace {

// Hands a request that passed every guard to the file layer. The request
// holds the file-transfer flag only from its guard to here (`heldFlag`):
// the file-job queue, not the flag, keeps jobs from overlapping, so that a
// request made while another job runs waits its turn instead of being
// refused.
void Queue(Device& device, device::FileJob job, bool heldFlag) {
  device::FileTransferSupport* support = device.GetFileTransferSupport();
  if (support == nullptr) {
    if (heldFlag) device.EndFileTransfer();
    Answer(job.callback, MakeFailure("ErrorTransport", kNoFileLayerText, ""));
    return;
  }
  // Given back after the push, so that the job is queued before another
  // transfer can take the flag.
  struct GiveBack {
    Device& device;
    bool held;
    ~GiveBack() {
      if (held) device.EndFileTransfer();
    }
  } giveBack{device, heldFlag};
  support->QueueFileJob(std::move(job));
}

}  // namespace

void Device::ReadFile(const std::string& category, const std::string& fileName, ResponseCallback callback) {
  // A mock device keeps its files in its simulated state and does not
  // transfer them: its reads pass a busy flag.
  std::shared_ptr<protocol::channel::Facade> facade;
  if (fileTransferSupport_) facade = fileTransferSupport_->FindFileFacade();
  const bool mock = std::dynamic_pointer_cast<protocol::channel::Mock>(facade) != nullptr;

  if (updatingFirmware_.load())
    return Answer(callback, FileRefusal("ErrorFirmwareUpdateInProgress", kUpdateRunningText));
  if (GetConnectionCount() == 0)
    return Answer(callback, FileRefusal("ErrorNoActiveConnection", kNoConnectionText));
  if (!AreBarsInitialized())
    return Answer(callback, FileRefusal("ErrorRead", kReadBarsText, kBarsStartingCode));
  bool holdsFlag = false;
  if (!mock) {
    WaitForNextDeviceStatus();
    if (!TryBeginFileTransfer()) return Answer(callback, FileRefusal("ErrorTransfer", kBusyText));
    holdsFlag = true;
  }
  device::FileJob job;
  job.kind = device::FileJob::Kind::Read;
  job.category = category;
  job.fileName = fileName;
  job.facade = std::move(facade);
  job.callback = std::move(callback);
  Queue(*this, std::move(job), holdsFlag);
}

void Device::WriteFile(const std::string& category, const std::string& fileName, const std::string& payload,
                       ResponseCallback callback) {
  if (updatingFirmware_.load())
    return Answer(callback, FileRefusal("ErrorFirmwareUpdateInProgress", kUpdateRunningText));
  if (GetConnectionCount() == 0)
    return Answer(callback, FileRefusal("ErrorNoActiveConnection", kNoConnectionText));
  if (!AreBarsInitialized())
    return Answer(callback, FileRefusal("ErrorWrite", kWriteBarsText, kBarsStartingCode));
  WaitForNextDeviceStatus();
  if (!TryBeginFileTransfer()) return Answer(callback, FileRefusal("ErrorTransfer", kBusyText));
  device::FileJob job;
  job.kind = device::FileJob::Kind::Write;
  job.category = category;
  job.fileName = fileName;
  job.payload = payload;
  job.callback = std::move(callback);
  Queue(*this, std::move(job), true);
}

void Device::DeleteFile(const std::string& category, const std::string& fileName, ResponseCallback callback) {
  if (updatingFirmware_.load())
    return Answer(callback, FileRefusal("ErrorFirmwareUpdateInProgress", kUpdateRunningText));
  if (GetConnectionCount() == 0)
    return Answer(callback, FileRefusal("ErrorNoActiveConnection", kNoConnectionText));
  WaitForNextDeviceStatus();
  if (!TryBeginFileTransfer()) return Answer(callback, FileRefusal("ErrorDeleteFile", kDeleteBusyText));
  device::FileJob job;
  job.kind = device::FileJob::Kind::Delete;
  job.category = category;
  job.fileName = fileName;
  job.callback = std::move(callback);
  Queue(*this, std::move(job), true);
}

}  // namespace bexlon
