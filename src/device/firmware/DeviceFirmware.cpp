#include "device/firmware/DeviceFirmware.h"

#include <utility>

#include "Utilities/Crc.h"
#include "device/Device.h"
#include "device/configuration/Agent.h"
#include "device/file/DeviceFileAccess.h"
#include "device/file/TransferAgent.h"
#include "network/transport/ChannelType.h"
#include "protocol/channel/Facade.h"
#include "records/device/ProductType.h"

namespace bexlon::device::firmware {

namespace {

using Milliseconds = std::chrono::milliseconds;

// The file road over the device's transfer agent. The transfer runs as work
// of the device's file-job queue, in turn with the device-file jobs and never
// beside one; the handlers are the agent's only while it runs. One sender
// serves the device's loads (one at a time).
//
// The load's own cancel flag decides whether the queued work still sends:
// it is checked once the transfer has begun (beginning clears the transfer
// agent's cancel request), so a cancel that came at any time since the load
// began (during the status wait, while the transfer was being prepared, or
// while the work waited in the queue) keeps it from sending; a later one
// reaches the running agent. The load sets its flag before it asks the
// sender to cancel.
//
// Queued work owns what it uses except the load's progress handler and the
// cancel check, which reach this DeviceFirmware: the device destroys its file
// layer (which finishes the running work and drops the rest) before its
// firmware support.
class TransferAgentSender final : public FirmwareFileSender {
 public:
  using CancelCheck = std::function<bool()>;
  TransferAgentSender(Device& device, CancelCheck loadCanceled)
      : device_(device), loadCanceled_(std::move(loadCanceled)) {}

  bool HasQuorlinkChannel() override {
    const auto agent = file::GetTransferAgent(device_);
    return agent && agent->HasQuorlinkChannel();
  }
  void SetHandlers(ProgressHandler progress, ResultHandler result) override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->progress = std::move(progress);
    state_->result = std::move(result);
  }
  void WriteLargeFile(std::uint16_t fileId, std::shared_ptr<Bytes> image) override {
    Queue({}, [fileId, image](file::TransferAgent& agent) {
      std::uint16_t id = fileId;
      agent.WriteLargeFile(id, image);
    });
  }
  void WriteFile(std::uint16_t fileCode, std::shared_ptr<Bytes> image,
                 const std::uint8_t (&progressPlan)[4]) override {
    const file::TransferAgent::ProgressPlan plan{progressPlan[0], progressPlan[1], progressPlan[2],
                                                 progressPlan[3]};
    // The transfer is begun before the cancel check: beginning clears the
    // agent's cancel request.
    Queue([fileCode, size = image ? image->size() : 0,
           plan](file::TransferAgent& agent) { agent.BeginTransfer(fileCode, size, plan); },
          [image](file::TransferAgent& agent) { agent.WriteFile(image); });
  }
  // Running work is cancelled on its agent; work not yet past its cancel
  // check sees the load's flag instead.
  void RequestCancel() override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->running != nullptr) state_->running->RequestCancel();
  }

 private:
  struct State {
    std::mutex mutex;
    ProgressHandler progress;  // guarded by mutex
    ResultHandler result;      // guarded by mutex
    // The agent of the work that runs; valid while it is set.
    file::TransferAgent* running = nullptr;  // guarded by mutex
  };
  // Reports a failure when its work was dropped without running.
  struct Unrun {
    ResultHandler result;
    bool ran = false;
    ~Unrun() {
      if (!ran && result) result(command::MakeFailure("ErrorTransport", kWorkDroppedText, ""));
    }
  };

  // Queues `prepare` then `steps` on the device's file-job queue. A cancel
  // of the load that comes before `steps` start keeps them from running.
  using Steps = std::function<void(file::TransferAgent&)>;
  void Queue(Steps prepare, Steps steps) {
    auto unrun = std::make_shared<Unrun>();
    ProgressHandler progress;
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      progress = state_->progress;
      unrun->result = state_->result;
    }
    const auto state = state_;
    file::RunWithTransferAgent(device_, [state, unrun, progress, prepare, steps,
                                         loadCanceled = loadCanceled_](file::TransferAgent& agent) {
      unrun->ran = true;
      if (prepare) prepare(agent);
      bool canceled = false;
      {
        // Under the mutex: a cancel whose flag is set after this check finds
        // the running agent.
        std::lock_guard<std::mutex> lock(state->mutex);
        canceled = loadCanceled && loadCanceled();
        if (!canceled) state->running = &agent;
      }
      if (canceled) {
        if (unrun->result) unrun->result(command::MakeFailure("ErrorTransferCanceled", kCanceledText, ""));
        return;
      }
      // On every way out, also an exception: the agent keeps none of this
      // transfer's handlers, and a cancel no longer reaches it.
      struct Running {
        State& state;
        file::TransferAgent& agent;
        ~Running() {
          agent.SetResultCallback({});
          agent.SetProgressCallback({});
          std::lock_guard<std::mutex> lock(state.mutex);
          state.running = nullptr;
        }
      } running{*state, agent};
      agent.SetProgressCallback(progress);
      agent.SetResultCallback(unrun->result);
      steps(agent);
    });
  }

  static constexpr const char* kWorkDroppedText =
      "The device was released before the firmware file was sent.";

  Device& device_;
  const CancelCheck loadCanceled_;
  const std::shared_ptr<State> state_ = std::make_shared<State>();
};

bool IsMockTransport(const protocol::channel::Facade& facade) {
  if (!facade.transport_) return false;
  const auto type = facade.transport_->type_;
  return type == static_cast<std::int32_t>(network::transport::ChannelType::File) ||
         type == static_cast<std::int32_t>(network::transport::ChannelType::Socket);
}

// The image as the load keeps it: the device's saved image.
std::uint64_t BlocksFor(const LoadAgent& agent, std::uint64_t size) {
  try {
    const std::uint64_t block = agent.BlockSize();
    return block == 0 ? 0 : (size + block - 1) / block;
  } catch (const std::exception&) {
    return 0;  // no block size for the product: delivery refuses it
  }
}

}  // namespace

DeviceFirmware::DeviceFirmware(Device& device, FileSenderLookup sender)
    : device_(device), senderLookup_(std::move(sender)) {}

DeviceFirmware::~DeviceFirmware() {
  std::shared_ptr<LoadAgent> agent;
  std::int32_t subscription = 0;
  {
    std::lock_guard<std::mutex> lock(agentMutex_);
    agent = agent_;
    subscription = subscription_;
  }
  if (agent && subscription != 0) agent->Unsubscribe(subscription);
}

std::shared_ptr<LoadAgent> DeviceFirmware::Agent() const {
  std::lock_guard<std::mutex> lock(agentMutex_);
  return agent_;
}

FirmwareLoadResult DeviceFirmware::LastLoadResult() const {
  std::lock_guard<std::mutex> lock(stateMutex_);
  return lastLoadResult_;
}

void DeviceFirmware::SetLastLoadResult(const FirmwareLoadResult& result) {
  std::lock_guard<std::mutex> lock(stateMutex_);
  lastLoadResult_ = result;
}

std::shared_ptr<FirmwareFileSender> DeviceFirmware::Sender() {
  if (senderLookup_) return senderLookup_(device_);
  if (!file::GetTransferAgent(device_)) return nullptr;
  std::lock_guard<std::mutex> lock(agentMutex_);
  if (!fileSender_) {
    fileSender_ = std::make_shared<TransferAgentSender>(device_, [this] {
      const auto agent = Agent();
      return agent && agent->IsCancelRequested();
    });
  }
  return fileSender_;
}

void DeviceFirmware::PublishOwnEvent(std::int32_t progress, const std::string& phase,
                                     const std::string& message) {
  LoadEvent event;
  event.resetting = false;
  event.progress = progress;
  event.phase = phase;
  event.message = message;
  event.deviceId = device_.GetDeviceId();
  event.channelFailure = false;
  device_.PublishLoadEvent(event);
}

bool DeviceFirmware::ClaimLoadEnd() {
  LoadEnd open = LoadEnd::Open;
  return loadEnd_.compare_exchange_strong(open, LoadEnd::ByLoad);
}

void DeviceFirmware::PublishFinalEvent(const std::string& phase, const std::string& message) {
  if (ClaimLoadEnd()) PublishOwnEvent(100, phase, message);
}

// ---------------------------------------------------------------- device hooks

bool DeviceFirmware::IsDeliveryPending() {
  // The device core keeps this as "the agent was still in its delivery stage
  // when the connection went away": such a load is abandoned, a later one
  // resumed.
  const auto agent = Agent();
  return agent ? agent->IsCancelable() : true;
}

bool DeviceFirmware::MarkLoadInterrupted() {
  if (const auto agent = Agent()) {
    agent->SetDeviceDisconnected(true);
    agent->SetProgress(100);
  }
  // A load that failed before the device saw the loss (a device-file
  // transfer, or a packet write the channel refused) has already ended with
  // its own failure.
  LoadEnd seen = LoadEnd::Open;
  if (loadEnd_.compare_exchange_strong(seen, LoadEnd::ByDevice)) return true;
  return seen == LoadEnd::ByDevice;
}

void DeviceFirmware::StopTransfer() {
  if (const auto agent = Agent()) agent->StopTransfer();
}

ResetRequest DeviceFirmware::RequestReset(std::int32_t progress, const std::function<void()>& begun) {
  const auto agent = Agent();
  if (!agent) return {false, "ErrorTransport", kNoLoadAgentText};
  // A reset is an update of its own: an earlier load's end does not hold
  // back the report of a connection lost during it.
  loadEnd_.store(LoadEnd::Open);
  ResetResult result = agent->Reset(progress, begun);
  switch (result.outcome) {
    case ResetResult::Outcome::kSent:
      break;
    case ResetResult::Outcome::kNoRestart:
      return {false, "ErrorUnsupportedCommand", std::move(result.reason)};
    case ResetResult::Outcome::kRefused:
      return {false, "ErrorDeviceError", std::move(result.reason)};
    case ResetResult::Outcome::kNotBack:
      return {true, "ErrorDeviceError", std::move(result.reason), true};
  }
  return {};
}

bool DeviceFirmware::EndWithoutRestart(LoadAgent& agent) {
  const ResetResult restart = agent.LastRestart();
  switch (restart.outcome) {
    case ResetResult::Outcome::kSent:
      return false;
    case ResetResult::Outcome::kNotBack:
      // Gone, and its name taken meanwhile: the device ends the restart.
      device_.RestartNotBack(restart.reason);
      return true;
    case ResetResult::Outcome::kNoRestart:
    case ResetResult::Outcome::kRefused:
      break;
  }
  // Nothing restarted: the device is as it was, and answers again before
  // the load's last event says why (the "Resetting" reports end with it).
  device_.SetLoadProgress(100);
  device_.ExchangeResetting(false);
  device_.ExchangeUpdatingFirmware(false);
  std::lock_guard<std::mutex> lock(loadEventMutex_);
  PublishFinalEvent("failure", restart.reason);
  return true;
}

void DeviceFirmware::EndFailedDelivery(LoadAgent& agent, const FirmwareLoadResult& result) {
  const ResetResult stop = agent.LastRestart();
  switch (stop.outcome) {
    case ResetResult::Outcome::kNotBack:
      // The reset went ahead, but the device cannot come back as it was: it
      // lets go of its file, with no second final event, and its update ends
      // there, so that no other load begins on it before.
      device_.RestartNotBack(std::string());
      return;
    case ResetResult::Outcome::kNoRestart:
    case ResetResult::Outcome::kRefused:
      // Nothing restarted: the device is as it was, not restarting.
      device_.SetLoadProgress(100);
      device_.ExchangeResetting(false);
      break;
    case ResetResult::Outcome::kSent:
      break;
  }
  if (!result.channelFailure) device_.ExchangeUpdatingFirmware(false);
}

void DeviceFirmware::CancelLoad() {
  const auto agent = Agent();
  // The load's own flag first: a device-file transfer that begins meanwhile
  // takes it over (TransferAgentSender).
  if (agent) agent->RequestCancel();
  if (auto sender = Sender()) sender->RequestCancel();
  if (!agent || !agent->IsCancelRequested()) return;
  // A cancel the load takes ends its wait for the device's status report.
  std::shared_ptr<StopSource> stop;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    stop = loadStop_;
  }
  if (stop) stop->RequestStop();
}

// ---------------------------------------------------------------- the load

void DeviceFirmware::LoadFirmware(std::shared_ptr<Bytes> image, bool restartAfterLoad, bool fullErase) {
  LoadFirmware(std::move(image), restartAfterLoad, fullErase, StopToken());
}

void DeviceFirmware::LoadFirmware(std::shared_ptr<Bytes> image, bool restartAfterLoad, bool fullErase,
                                  const StopToken& cancel) {
  SaveSelectedMotif();

  if (device_.ExchangeUpdatingFirmware(true)) {
    PublishOwnEvent(
        100, "failure",
        "Another firmware update is in progress. Cannot proceed before the previous one completes.");
    return;
  }
  // This load's own cancel, for as long as it runs: the agent applies one
  // that came before it could take effect each time it arms its cancel.
  const utilities::StopCallback onCancel(cancel, [this] { CancelLoad(); });
  struct LoadCancelScope {
    std::shared_ptr<LoadAgent> agent;
    ~LoadCancelScope() {
      if (agent) agent->SetLoadCancel(StopToken());
    }
  } loadCancel{Agent()};
  if (loadCancel.agent) loadCancel.agent->SetLoadCancel(cancel);

  loadEnd_.store(LoadEnd::Open);
  if (!image) image = std::make_shared<Bytes>();
  device_.SetFirmwareImage(image);
  SetLastLoadResult({false, std::string(), false});
  device_.SetLoadProgress(0);
  progressBase_.store(kProgressBase);
  progressSpan_.store(kProgressSpan);

  const auto agent = Agent();
  std::shared_ptr<protocol::channel::Facade> channel;
  if (agent) {
    try {
      channel = agent->GetChannel(agent->HasQuorlinkChannel() ? "quorlink" : "fw-load", "");
    } catch (const std::exception&) {
      channel.reset();
    }
  }
  if (!agent || !channel) {
    // Nothing to load through: the load ends at once.
    SetLastLoadResult({false, "The device offers no channel for a firmware load.", false});
    std::lock_guard<std::mutex> lock(loadEventMutex_);
    PublishFinalEvent("failure", "Firmware load failure.");
    device_.SetFirmwareImage(nullptr);
    device_.ExchangeUpdatingFirmware(false);
    return;
  }

  bool sendAsFile = false;
  if (const auto firmware = device_.GetFirmware()) {
    const bool hub = firmware->productType == ProductType::ZEPSystemHub;
    const bool newKrn160 = firmware->productType == ProductType::KRN160 &&
                           (firmware->major > 0 || firmware->minor > 10 || firmware->patch > 192787);
    sendAsFile = (hub || newKrn160) && !IsMockTransport(*channel);
  }
  sendAsFileFirst_.store(sendAsFile);

  agent->ArmCancel();
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    loadStop_ = std::make_shared<StopSource>(device_.GetStopToken());
  }
  if (cancel.StopRequested()) CancelLoad();
  agent->SetDeviceDisconnected(false);
  agent->SetImageSize(image->size());
  agent->SetBlockCount(BlocksFor(*agent, image->size()));
  agent->SetLoadPlan(image->size(), kProgressBase, kProgressSpan);

  FirmwareLoadResult result = StartFirmwareLoad(image, fullErase);
  // The final step (the copy to primary memory or the package install)
  // cannot be cancelled: the load's own cancel ends with the delivery, and a
  // later one is lost like any other (the agent's re-arming after the step
  // must not take it up).
  if (loadCancel.agent) loadCancel.agent->SetLoadCancel(StopToken());
  SetLastLoadResult(result);
  if (result.ok) {
    if (agent->HasQuorlinkChannel()) {
      const std::uint16_t crc = utilities::Crc16(*image);
      agent->SetEventCallback([this](LoadEvent& event) { OnInstallProgress(event); });
      const auto configuration = device_.GetConfigurationAgent();
      if (configuration) {
        result = agent->InstallPackage(*configuration, crc, restartAfterLoad);
      } else {
        result = {false, "The device has no configuration agent.", false};
      }
    } else {
      result = CompleteBlockLoad(restartAfterLoad);
    }
    SetLastLoadResult(result);
  }
  FinishFirmwareLoad(restartAfterLoad);
}

FirmwareLoadResult DeviceFirmware::StartFirmwareLoad(const std::shared_ptr<Bytes>& image, bool fullErase) {
  {
    const auto ready = device_.ArmReady();
    std::lock_guard<std::mutex> lock(stateMutex_);
    ready_ = ready;
  }
  const auto agent = Agent();
  if (sendAsFileFirst_.load()) {
    FirmwareLoadResult result = TransferFirmwareFile(image);
    if (result.ok) agent->SetLastEventProgress(80);
    return result;
  }
  FirmwareLoadResult result = agent->StartLoad(image, fullErase);
  if (result.ok) {
    std::lock_guard<std::mutex> lock(stateMutex_);
    versionText_ = result.message;
  }
  return result;
}

void DeviceFirmware::WaitForStatusReport() {
  std::shared_ptr<StopSource> stop;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    stop = loadStop_;
  }
  if (stop) {
    device_.WaitForNextDeviceStatus(stop->Token());
  } else {
    device_.WaitForNextDeviceStatus();
  }
}

bool DeviceFirmware::LoadStopped() const {
  const auto agent = Agent();
  return (agent && agent->IsCancelRequested()) || device_.GetStopToken().StopRequested();
}

FirmwareLoadResult DeviceFirmware::TransferFirmwareFile(const std::shared_ptr<Bytes>& image) {
  WaitForStatusReport();
  // A cancel that came while the status report was awaited (or the device's
  // manager going away) ends the load before anything is sent.
  if (LoadStopped()) {
    PublishFinalEvent("failure", kCanceledText);
    return {false, std::string(), false};
  }
  if (!device_.TryBeginFileTransfer()) {
    PublishFinalEvent(
        "failure", "Another file transfer is in progress. Cannot proceed before the previous one completes.");
    return {false, std::string(), false};
  }
  const auto agent = Agent();
  if (!agent->IsRecognizedImage(*image)) {
    PublishFinalEvent("failure", kNotRecognizedText);
    device_.EndFileTransfer();
    return {false, std::string(), false};
  }
  PublishOwnEvent(0, "starting", std::string());

  // The transfer's outcome, shared with the result handler.
  struct Outcome {
    std::mutex mutex;
    FirmwareLoadResult result;
    std::promise<void> done;
    bool finished = false;
  };
  const auto outcome = std::make_shared<Outcome>();
  const std::weak_ptr<LoadAgent> weakAgent = agent;
  auto onResult = [outcome, weakAgent](std::shared_ptr<command::Response> response) {
    {
      std::lock_guard<std::mutex> lock(outcome->mutex);
      if (outcome->finished) return;
      outcome->finished = true;
      if (response && response->statusCode == 200) {
        outcome->result.ok = true;
      } else if (response) {
        outcome->result.message = std::to_string(response->statusCode) + ": " + response->statusName;
      } else {
        outcome->result.message = "The transfer ended without a response.";
      }
    }
    if (const auto a = weakAgent.lock()) {
      a->SetProgress(0);
      a->SetLastEventProgress(0);
    }
    outcome->done.set_value();
  };

  const auto sender = Sender();
  if (sender) {
    sender->SetHandlers([this](std::uint8_t percent) { OnFileTransferProgress(percent); }, onResult);
    if (sender->HasQuorlinkChannel()) {
      sender->WriteLargeFile(kLargeFileId, image);
    } else {
      const std::uint8_t plan[4] = {0x00, 0x00, 0x3C, 0x28};
      sender->WriteFile(kFirmwareFileCode, image, plan);
    }
  } else {
    onResult(command::MakeFailure("ErrorTransport", "The device has no file-transfer agent.", ""));
  }

  // The transfer agent's operations complete before they return; the wait
  // only guards a sender that completes later, and ends with the device.
  const std::shared_future<void> done = outcome->done.get_future().share();
  while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    if (device_.GetStopToken().StopRequested()) {
      onResult(command::MakeFailure("ErrorTransport", "The device is going away.", ""));
      break;
    }
    device_.GetClock()->WaitFor(done, kRestartWait, device_.GetStopToken());
  }
  // The handlers belong to this transfer: later device-file operations must
  // not report through them.
  if (sender) sender->SetHandlers({}, {});

  device_.EndFileTransfer();
  // The manager's teardown ends a transfer as the application's cancel does.
  const bool canceled = LoadStopped();
  FirmwareLoadResult result;
  {
    std::lock_guard<std::mutex> lock(outcome->mutex);
    result = outcome->result;
  }
  if (!result.ok) {
    // When the device has lost its connection meanwhile, its report of the
    // loss is the load's final event and this one is dropped.
    PublishFinalEvent("failure", canceled ? kCanceledText : "Firmware file transfer failure.");
  }
  return result;
}

void DeviceFirmware::OnFileTransferProgress(std::uint8_t percent) {
  // Once the load has ended (the device reported the lost connection), the
  // transfer's late progress is not passed on: the final event stays last.
  if (loadEnd_.load() != LoadEnd::Open) return;
  std::lock_guard<std::mutex> lock(loadEventMutex_);
  PublishOwnEvent(progressBase_.load() * percent / 100, "firmware file transfer", std::string());
}

void DeviceFirmware::OnInstallProgress(LoadEvent& event) {
  const auto agent = Agent();
  if (!agent) return;
  std::lock_guard<std::mutex> lock(loadEventMutex_);
  LoadEvent copy = event;
  copy.progress = (progressSpan_.load() / 2) * event.progress / 100 + progressBase_.load();
  static_cast<utilities::event::Publisher<LoadEvent>&>(*agent).Publish(copy);
}

FirmwareLoadResult DeviceFirmware::CompleteBlockLoad(bool restartAfterLoad) {
  std::string version;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    version = versionText_;
  }
  return Agent()->ReportCriticalFailure(version, restartAfterLoad);
}

bool DeviceFirmware::WaitUntilBack(const std::shared_future<void>& ready) {
  if (!ready.valid()) return false;
  return device_.GetClock()->WaitFor(ready, kRestartWait, device_.GetStopToken());
}

void DeviceFirmware::FinishFirmwareLoad(bool restartAfterLoad) {
  const auto agent = Agent();
  // The rescaling of the install stage ends with the install.
  agent->SetEventCallback({});
  const FirmwareLoadResult result = LastLoadResult();
  std::shared_future<void> ready;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    ready = ready_;
  }

  if (agent->IsDeviceDisconnected()) {
    // The device reported the lost connection ("Device was disconnected
    // during firmware load."), which ends the load for its listeners; its
    // return abandons or resumes the load.
    return;
  }
  if (result.ok) {
    device_.SetFirmwareImage(nullptr);
    // A restart that could not go ahead, or whose device cannot come back,
    // ends the load at once: there is no return to wait for.
    if (EndWithoutRestart(*agent)) return;
    if (restartAfterLoad) {
      // Also when the device's manager stops before the device is back: the
      // load ends with its last event all the same.
      if (!WaitUntilBack(ready) && device_.IsUpdatingFirmware()) {
        // The load is over: this also ends the "Resetting" reports, which
        // run until the progress reaches 100.
        device_.SetLoadProgress(100);
        std::lock_guard<std::mutex> lock(loadEventMutex_);
        PublishFinalEvent("failure", "The device did not come back after the firmware load.");
        device_.ExchangeUpdatingFirmware(false);
      }
      return;
    }
    std::lock_guard<std::mutex> lock(loadEventMutex_);
    PublishFinalEvent("complete",
                      "Firmware payload delivered successfully. Restart the device in order to boot from the "
                      "new image.");
    device_.ExchangeUpdatingFirmware(false);
    return;
  }
  if (agent->IsCancelable()) {
    // Failed before the final step; the agent or the device has reported it.
    device_.SetFirmwareImage(nullptr);
    EndFailedDelivery(*agent, result);
    device_.GetClock()->Sleep(kFailurePause, device_.GetStopToken());
    return;
  }
  // The final step failed. When the agent reported that failure itself (the
  // critical-section failure of the copy to primary memory), its report
  // stays the load's final event and this one is dropped.
  std::lock_guard<std::mutex> lock(loadEventMutex_);
  PublishFinalEvent("failure", "Firmware load failure.");
  device_.ExchangeUpdatingFirmware(false);
}

// ---------------------------------------------------------------- resume

void DeviceFirmware::ResumeLoad(const StopToken& stop) {
  device_.GetClock()->Sleep(kResumePause, stop);
  if (stop.StopRequested()) return;
  const auto ready = device_.ArmReady();
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    ready_ = ready;
  }
  const auto agent = Agent();
  const auto image = device_.GetFirmwareImage();
  if (!agent || !image) return;
  loadEnd_.store(LoadEnd::Open);
  agent->SetDeviceDisconnected(false);
  const FirmwareLoadResult result = agent->ResumeLoad(image, true, true);
  SetLastLoadResult(result);
  if (result.ok) {
    // Ended without a restart, or by its return, which ended the update: a
    // load or reset that began since holds the flag, and a load its own
    // image.
    if (EndWithoutRestart(*agent) || WaitUntilBack(ready)) {
      device_.ReleaseFirmwareImage(image);
      return;
    }
    // A device that does not come back ends its "Resetting" reports too.
    device_.SetLoadProgress(100);
    device_.SetFirmwareImage(nullptr);
    device_.ExchangeUpdatingFirmware(false);
    return;
  }
  if (agent->IsCancelable()) {
    device_.SetFirmwareImage(nullptr);
    EndFailedDelivery(*agent, result);
  }
}

// ---------------------------------------------------------------- factory

std::function<std::unique_ptr<FirmwareSupport>(Device&)> MakeFirmwareSupportFactory(FileSenderLookup sender) {
  return [sender](Device& device) -> std::unique_ptr<FirmwareSupport> {
    return std::make_unique<DeviceFirmware>(device, sender);
  };
}

}  // namespace bexlon::device::firmware
