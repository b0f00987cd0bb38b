// The firmware update of one device: its load agent, bound to the device's
// channel facades at every initialisation, the re-publication of the agent's
// events on the device, and the load itself (device-file road or block road,
// package install or copy to primary memory, one 0..100 progress scale, the
// wait for the restarted device, the resume after a lost connection), the
// soft-reset hook of newer KRN160s and the KRN120's selected motif.
//
// The device core reaches it through FirmwareSupport (DeviceSupport.h);
// MakeFirmwareSupportFactory gives the factory that a device manager hands
// its devices.
//
// Threading:
// - CreateLoadAgent, MarkLoadInterrupted, IsDeliveryPending, StopTransfer,
//   RestoreSelectedMotif and ParkWorkers run on the device manager's job
//   thread. The load agent is made once; while the device has no connection
//   its job queue is parked (its thread ends; the load steps run on their
//   caller's thread and do not need it).
// - A load ends with one final event ("complete" or "failure") from the
//   device: the load thread's own, the agent's re-published ones and the
//   device's report of a lost connection (MarkLoadInterrupted) take it
//   through one atomic latch, and whichever comes first is published, the
//   others dropped; after it, of the agent's events only restart
//   announcements pass. Every later loss of the connection is still
//   reported: only a final event of the load (the load thread's or the
//   agent's) holds the device's back.
// - LoadFirmware runs on the caller's thread (the firmware-load wrapper's
//   load thread), ResumeLoad on a background thread of the device; the
//   device's update flag lets only one of them run a load at a time.
// - CancelLoad may be called from any thread at any time.
// - Agent events are re-published on the thread that runs the agent's step;
//   file-transfer progress on the thread of the transfer agent's commands.
// - The load state is guarded by stateMutex_; the load-event mutex
//   serialises the device's own stage events.
//
// Lifetime: owned by its device (which it never outlives) and destroyed
// before the device's facades; the agent and its subscription live as long
// as this object. Long pauses and waits go through the device's Clock and end
// early on the device's stop token. The reset-progress reports and the soft
// reset's write run on the device's background threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "device/DeviceSupport.h"
#include "device/command/Response.h"
#include "device/firmware/LoadAgent.h"

namespace bexlon::device::firmware {

// The device-file road of a firmware load: sends a whole package as a
// device file and reports progress and the final response. The device's
// transfer agent is the one in use; tests may give another.
class FirmwareFileSender {
 public:
  using ProgressHandler = std::function<void(std::uint8_t)>;
  using ResultHandler = std::function<void(std::shared_ptr<command::Response>)>;

  virtual ~FirmwareFileSender() = default;
  virtual bool HasQuorlinkChannel() = 0;
  // Installs (or, with empty handlers, removes) the two handlers.
  virtual void SetHandlers(ProgressHandler progress, ResultHandler result) = 0;
  // Block transfer over the quorlink channel; ends by calling the result
  // handler.
  virtual void WriteLargeFile(std::uint16_t fileId, std::shared_ptr<Bytes> image) = 0;
  // File-transfer writes of file `fileCode` with the four progress bytes;
  // ends by calling the result handler.
  virtual void WriteFile(std::uint16_t fileCode, std::shared_ptr<Bytes> image,
                         const std::uint8_t (&progressPlan)[4]) = 0;
  virtual void RequestCancel() = 0;
};

// The sender over the device's current transfer agent (null without one).
using FileSenderLookup = std::function<std::shared_ptr<FirmwareFileSender>(Device&)>;

class DeviceFirmware final : public FirmwareSupport {
 public:
  // Progress scale of the file-transfer and install stages.
  static constexpr std::uint8_t kProgressBase = 60;
  static constexpr std::uint8_t kProgressSpan = 40;
  // The pause of the resume, and the one after a load that failed early.
  static constexpr std::chrono::milliseconds kResumePause{2000};
  static constexpr std::chrono::milliseconds kFailurePause{200};
  // The soft reset's wait for its write.
  static constexpr std::chrono::milliseconds kSoftResetWait{1000};
  // How long a restarted device may take to come back before the load
  // gives up on it.
  static constexpr std::chrono::minutes kRestartWait{10};
  // The motif pauses of a KRN120.
  static constexpr std::chrono::milliseconds kMotifPause{2000};

  static constexpr std::uint16_t kLargeFileId = 0x500;
  static constexpr std::uint16_t kFirmwareFileCode = 0x900;

  // `sender` finds the file road's sender; empty: the device's transfer
  // agent (FileTransferSupport::GetTransferAgent).
  explicit DeviceFirmware(Device& device, FileSenderLookup sender = {});
  ~DeviceFirmware() override;
  DeviceFirmware(const DeviceFirmware&) = delete;
  DeviceFirmware& operator=(const DeviceFirmware&) = delete;

  // FirmwareSupport.
  void CreateLoadAgent() override;
  bool IsDeliveryPending() override;
  bool MarkLoadInterrupted() override;
  void StopTransfer() override;
  void ResumeLoad(const StopToken& stop) override;
  void RestoreSelectedMotif() override;
  void LoadFirmware(std::shared_ptr<Bytes> image, bool restartAfterLoad, bool fullErase) override;
  void LoadFirmware(std::shared_ptr<Bytes> image, bool restartAfterLoad, bool fullErase,
                    const StopToken& cancel) override;
  void CancelLoad() override;
  ResetRequest RequestReset(std::int32_t progress, const std::function<void()>& begun) override;
  void ParkWorkers(bool parked) override;

  // The load agent (null before the first CreateLoadAgent).
  std::shared_ptr<LoadAgent> Agent() const;
  // The outcome of the most recent load step.
  FirmwareLoadResult LastLoadResult() const;
  // The plan of the running (or last) load.
  bool SendsAsFileFirst() const { return sendAsFileFirst_.load(); }
  std::int32_t SavedMotif() const { return savedMotif_.load(); }

  // The soft reset installed as the agent's reset hook of newer KRN160s:
  // false only when the "devadmin_reset" write answered a failure within
  // kSoftResetWait.
  bool SendSoftReset();

 private:
  // Binding and re-publication.
  void BindChannels(LoadAgent& agent);
  void OnAgentEvent(const LoadEvent& event);
  void StartResetProgress();

  // The load's stages.
  FirmwareLoadResult StartFirmwareLoad(const std::shared_ptr<Bytes>& image, bool fullErase);
  FirmwareLoadResult TransferFirmwareFile(const std::shared_ptr<Bytes>& image);
  FirmwareLoadResult CompleteBlockLoad(bool restartAfterLoad);
  void FinishFirmwareLoad(bool restartAfterLoad);
  void OnFileTransferProgress(std::uint8_t percent);
  void OnInstallProgress(LoadEvent& event);
  // Waits for the restarted device; false when it did not come back within
  // kRestartWait (or the device is going away).
  bool WaitUntilBack(const std::shared_future<void>& ready);
  // After a final step that succeeded: when its restart could not go ahead
  // (the agent has no way to restart the simulated product, or the
  // simulated device did not restart), ends the load at once, the device
  // answering before the "failure" event that says why, as a reset's
  // refusal does; when its device went away but cannot come back as it was,
  // has the device end the restart (Device::RestartNotBack). True when the
  // load has ended so; false when the restart went ahead, or none was made.
  bool EndWithoutRestart(LoadAgent& agent);
  // After a delivery that failed (reported by the agent or the device): ends
  // the update, unless a lost channel leaves that to the device's report of
  // the loss. A KRN150 stops the failed delivery by a reset: one that could
  // not go ahead leaves the device as it was, not restarting; one whose
  // device went away but cannot come back as it was has the device end the
  // restart (Device::RestartNotBack) without another final event.
  void EndFailedDelivery(LoadAgent& agent, const FirmwareLoadResult& result);
  // Waits for the device's next status report (KRN160), ending early when
  // the load is cancelled or the device's manager stops.
  void WaitForStatusReport();
  // The running load was cancelled, or the device's manager stops.
  bool LoadStopped() const;

  // Publishes a device event {false, progress, phase, message}.
  void PublishOwnEvent(std::int32_t progress, const std::string& phase, const std::string& message);
  // Publishes the load's final event {false, 100, phase, message} unless the
  // load has already ended with one (its own, or the device's report of the
  // lost connection): a load ends with exactly one.
  void PublishFinalEvent(const std::string& phase, const std::string& message);
  // Takes the load's single final event for the load thread or the agent's
  // re-published final event; false when it is already taken.
  bool ClaimLoadEnd();
  void SetLastLoadResult(const FirmwareLoadResult& result);
  std::shared_ptr<FirmwareFileSender> Sender();

  // The KRN120's motif.
  void SaveSelectedMotif();
  // Runs one property read or write through the configuration agent and
  // waits for its response; `guarded`: refused while an update runs, as the
  // device's property access is.
  std::shared_ptr<command::Response> RunProperty(const std::string& name, const std::vector<int>& values,
                                                 bool guarded);
  // The number of a value name of the device's command `name`, or -1.
  int ValueOfName(const std::string& name, const std::string& valueName);

  Device& device_;
  FileSenderLookup senderLookup_;

  mutable std::mutex agentMutex_;
  std::shared_ptr<LoadAgent> agent_;  // guarded by agentMutex_; set once
  std::int32_t subscription_ = 0;     // guarded by agentMutex_
  // The file road's sender over the device's transfer agent, made at first
  // use; it keeps what a cancel needs across the load's calls (the agent
  // its work runs on) and checks the load agent's cancel flag.
  std::shared_ptr<FirmwareFileSender> fileSender_;  // guarded by agentMutex_

  std::mutex loadEventMutex_;

  mutable std::mutex stateMutex_;
  FirmwareLoadResult lastLoadResult_;  // guarded by stateMutex_
  std::string versionText_;            // guarded by stateMutex_
  std::shared_future<void> ready_;     // guarded by stateMutex_
  // Requested by the running load's cancel and by the device's stop: ends
  // the load's wait for a status report. A fresh one for each load.
  std::shared_ptr<StopSource> loadStop_;  // guarded by stateMutex_
  std::atomic<std::uint8_t> progressBase_{kProgressBase};
  std::atomic<std::uint8_t> progressSpan_{kProgressSpan};
  std::atomic<bool> sendAsFileFirst_{false};
  // Who took the final event of the running load (or resume). Open again
  // when a load or a resume begins.
  enum class LoadEnd : std::uint8_t { Open, ByLoad, ByDevice };
  std::atomic<LoadEnd> loadEnd_{LoadEnd::Open};
  std::atomic<std::int32_t> savedMotif_{-1};
};

// The factory a device manager hands its devices (DeviceSupportFactories).
std::function<std::unique_ptr<FirmwareSupport>(Device&)> MakeFirmwareSupportFactory(
    FileSenderLookup sender = {});

}  // namespace bexlon::device::firmware
