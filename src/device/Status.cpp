// The device's status pollers and the events of its device-status record.
//
// HandleDeviceStatus works out what changed while it holds statusMutex_ (the
// flags it sets, the record it keeps) and publishes the events, in the order
// of the bit table, after it has released the lock, so that no subscriber
// and no factory-reset clean-up runs under it.
#include <exception>
#include <string>
#include <vector>

#include "device/Device.h"
#include "device/configuration/Agent.h"
#include "network/transport/ChannelType.h"

namespace bexlon {

namespace PT = device::ProductType;
namespace ConnectionStatus = device::connection::ConnectionStatus;
using device::command::PayloadKind;
using device::command::Response;

namespace {

// The slow poller's task also re-reads the components, so it runs every 15 seconds; the fast
// poller's task normally makes a single status exchange and can run every second.
constexpr std::uint64_t kStatusPollerPeriodMs = 15000;
constexpr std::uint64_t kFastStatusPollerPeriodMs = 1000;
constexpr std::uint64_t kRmsPollerPeriodMs = 200;
constexpr int kRmsProbeReads = 6;
constexpr auto kRmsProbePause = std::chrono::milliseconds(100);
// File time counts in units of 100 ns. The integer division by this drops the fraction: 25,000,000
// units give 2 seconds.
constexpr std::int64_t kFileTimeUnitsPerSecond = 10000000;

// What a changed bit does besides publishing its name.
enum class BitAction { None, FileTransfer, SoftReset, HardReset, FactoryReset, Bar };

// The byte is an index into the 16-byte record and the bit counts from the least significant one:
// {8, 1} is mask 0x02 of byte 8, the same bit that a first record's file transfer test reads.
struct StatusBit {
  int byte;
  int bit;
  const char* set;      // published when the bit becomes 1
  const char* cleared;  // published when it becomes 0; null: nothing
  BitAction action;
};

// The rows index the record and shift the mask unchecked, so a byte must stay below 16 and a bit
// within 0 to 7. A bit that only publishes names needs nothing but a row here.
constexpr StatusBit kStatusBits[] = {
    {8, 0, "UpdateInProgress", "UpdateFinished", BitAction::None},
    {8, 1, "TransferInProgress", "TransferFinished", BitAction::FileTransfer},
    {8, 3, "ShutdownInProgress", "ShutdownFinished", BitAction::None},
    {8, 4, "SoftResetInProgress", "SoftResetFinished", BitAction::SoftReset},
    {8, 5, "HardResetInProgress", "HardResetFinished", BitAction::HardReset},
    {8, 6, "ConfigurationResetInProgress", "ConfigurationResetFinished", BitAction::None},
    {8, 7, "FactoryResetInProgress", "FactoryResetFinished", BitAction::FactoryReset},
    {10, 0, "Bar0Connected", "Bar0Disconnected", BitAction::Bar},
    {10, 1, "Bar1Connected", "Bar1Disconnected", BitAction::Bar},
    {10, 2, "Bar2Connected", "Bar2Disconnected", BitAction::Bar},
    {10, 3, "Bar3Connected", "Bar3Disconnected", BitAction::Bar},
    {10, 4, "Bar4Connected", "Bar4Disconnected", BitAction::Bar},
    {10, 5, "Bar5Connected", "Bar5Disconnected", BitAction::Bar},
    {11, 0, "USBConnected", "USBDisconnected", BitAction::None},
    {11, 1, "SPIConnected", "SPIDisconnected", BitAction::None},
    {11, 2, "SPIControllerReset", "SPIControllerResetCleared", BitAction::None},
    {11, 7, "DebugPortConnected", "DebugPortDisconnected", BitAction::None},
    {12, 0, "ZoningEnabled", "ZoningDisabled", BitAction::None},
    {12, 1, "ZoningOn", "ZoningOff", BitAction::None},
    {12, 2, "VoiceAmplificationOn", "VoiceAmplificationOff", BitAction::None},
    {12, 6, "LocationCalibrationInProgress", "LocationCalibrationFinished", BitAction::None},
    {12, 7, "FastTrainInProgress", "FastTrainFinished", BitAction::None},
    {14, 7, "GeneralErrorLogged", nullptr, BitAction::None},
    {15, 0, "HighTemperatureErrorChip0", nullptr, BitAction::None},
    {15, 1, "HighTemperatureErrorChip1", nullptr, BitAction::None},
    {15, 2, "MicrophoneError", nullptr, BitAction::None},
    {15, 3, "TemperatureWarningRpi", nullptr, BitAction::None},
    {15, 4, "TemperatureWarningChip0", nullptr, BitAction::None},
    {15, 5, "TemperatureWarningChip1", nullptr, BitAction::None},
};

// One step of what a status record makes the device publish or run.
struct Step {
  // The kind tells which field counts: Status reads the name, Connection the number, CleanUp
  // neither.
  enum Kind { Status, Connection, CleanUp } kind;
  std::string status;
  std::int32_t connection = 0;
};

}  // namespace

// ---------------------------------------------------------------- pollers

void Device::StartStatusPoller() {
  ReplacePoller(
      statusPollerControl_, statusPoller_, [this] { RefreshComponentsAndReport(true, true); },
      kStatusPollerPeriodMs);
}

// A null task makes ReplacePoller stop after it has removed the old poller.
void Device::StopStatusPoller() { ReplacePoller(statusPollerControl_, statusPoller_, nullptr, 0); }

void Device::StartFastStatusPoller() {
  ReplacePoller(
      fastPollerControl_, fastStatusPoller_, [this] { PollDeviceStatus(); }, kFastStatusPollerPeriodMs);
}

void Device::StopFastStatusPoller() { ReplacePoller(fastPollerControl_, fastStatusPoller_, nullptr, 0); }

// Probes before it polls: the monitor starts only after one successful read. On false
// ReplacePoller is not reached, so a monitor that was already running goes on.
bool Device::StartVoiceAmpMicRmsMonitor() {
  const std::int16_t unsupported = device::command::LookupStatusCode("ErrorUnsupportedCommand");
  bool answered = false;
  for (int read = 0; read < kRmsProbeReads && !answered; ++read) {
    const auto response = Exchange("voice_amp_rms_level", {});
    if (response->statusCode == device::command::kStatusSuccess) {
      answered = true;
      break;
    }
    clock_->Sleep(kRmsProbePause, stop_);
    // An unsupported command will not start to work, so the remaining reads are skipped; another
    // failure may pass and is tried again.
    if (response->statusCode == unsupported) return false;
  }
  if (!answered) return false;
  ReplacePoller(
      rmsPollerControl_, rmsPoller_, [this] { PollVoiceAmpMicRms(); }, kRmsPollerPeriodMs);
  return true;
}

void Device::StopVoiceAmpMicRmsMonitor() { ReplacePoller(rmsPollerControl_, rmsPoller_, nullptr, 0); }

// The pollers end one after the other, each under its own control lock, and the call returns after
// the last one's run in progress has ended.
void Device::StopPollers() {
  ReplacePoller(statusPollerControl_, statusPoller_, nullptr, 0);
  ReplacePoller(fastPollerControl_, fastStatusPoller_, nullptr, 0);
  ReplacePoller(rmsPollerControl_, rmsPoller_, nullptr, 0);
}

// Two locks share the work. The slot's control lock is held throughout, so starts and stops of one
// poller follow each other; pollersMutex_ covers just the moves of the pointer. Without the
// control lock two starts could both find the slot empty, and the second assignment would destroy
// the first poller, waiting for its run, under pollersMutex_.
void Device::ReplacePoller(std::mutex& control, std::unique_ptr<device::PeriodicTask>& slot,
                           std::function<void()> task, std::uint64_t periodMs) {
  std::lock_guard<std::mutex> replacing(control);
  std::unique_ptr<device::PeriodicTask> old;
  {
    std::lock_guard<std::mutex> lock(pollersMutex_);
    // From here the slot is empty, so the getter answers false even while the old run is still
    // finishing.
    old = std::move(slot);
  }
  // Waits for the old poller's run in progress, outside pollersMutex_ (the
  // "running" getters stay free meanwhile).
  old.reset();
  if (!task) return;
  auto poller = std::make_unique<device::PeriodicTask>(std::move(task), periodMs, clock_);
  // The control lock has kept the slot empty since the move, so this assignment destroys no poller
  // under the lock.
  std::lock_guard<std::mutex> lock(pollersMutex_);
  slot = std::move(poller);
}

// Tells whether a poller is installed, not whether its task is running at this moment.
bool Device::IsStatusPollerRunning() const {
  std::lock_guard<std::mutex> lock(pollersMutex_);
  return statusPoller_ != nullptr;
}

bool Device::IsFastStatusPollerRunning() const {
  std::lock_guard<std::mutex> lock(pollersMutex_);
  return fastStatusPoller_ != nullptr;
}

bool Device::IsVoiceAmpMicRmsMonitorRunning() const {
  std::lock_guard<std::mutex> lock(pollersMutex_);
  return rmsPoller_ != nullptr;
}

// ---------------------------------------------------------------- polls

void Device::PollDeviceStatus() {
  // A restarting device is not asked, neither for its components nor for its status.
  if (IsResetting()) return;
  // A Bar change leaves a refresh pending, and each further change moves lastBarChange_ on, so the
  // refresh waits until the Bars have been quiet. Whole seconds must exceed the interval: with an
  // interval of 5, 5.9 seconds count as 5 and do nothing, 6.0 seconds refresh.
  if (componentRefreshPending_.load()) {
    const std::int64_t elapsed =
        (device::ToFileTimeUnits(clock_->Now()) - lastBarChange_.load()) / kFileTimeUnitsPerSecond;
    if (elapsed > componentRefreshInterval_) {
      RefreshComponentsAndReport(true, true);
      componentRefreshPending_.store(false);
    }
  }
  const auto response = Exchange("device_status", {});
  // A reply that is not a whole 16-byte record is no status.
  if (response->statusCode != device::command::kStatusSuccess ||
      response->payloadKind != PayloadKind::DeviceStatus ||
      response->payload.size() != response->deviceStatus.size()) {
    return;
  }
  // HandleDeviceStatus takes a bare pointer and reads 16 bytes from it, which the size check above
  // guarantees.
  HandleDeviceStatus(response->deviceStatus.data());
}

void Device::PollVoiceAmpMicRms() {
  // A device without a connection has no level to give: its agent's parked
  // thread is not woken for a read that cannot be answered. Nor has one that
  // is restarting (a mock file's name may hold another device's file then).
  if (GetConnectionCount() == 0 || IsResetting()) return;
  const auto response = Exchange("voice_amp_rms_level", {});
  // A failed read publishes nothing; the poller simply asks again at its next period.
  if (response->statusCode == device::command::kStatusSuccess)
    PublishStatusEvent("VamMicRMS", response->numberValue);
}

// ---------------------------------------------------------------- device status

void Device::HandleDeviceStatus(const std::uint8_t status[16]) {
  // Looked up before statusMutex_ is taken, so that no agent or channel call runs under that lock.
  // It stays false when there is no agent, no control channel or no transport.
  bool mockFile = false;
  if (const auto agent = GetConfigurationAgent()) {
    try {
      const auto control = agent->GetChannel("quorlink", "config");
      mockFile =
          control && control->transport_ &&
          control->transport_->type_ == static_cast<std::int32_t>(network::transport::ChannelType::File);
    } catch (const std::exception&) {
      // No control channel: only the reconnected event of a mock file needs
      // it.
    }
  }

  std::vector<Step> steps;
  {
    std::lock_guard<std::mutex> lock(statusMutex_);
    std::array<std::uint8_t, 16> record{};
    std::copy(status, status + record.size(), record.begin());
    // An all-zero lastStatus_ stands for no record yet. The record that meets it becomes the
    // baseline: it sets the file transfer flag and is stored, but publishes nothing, since there
    // is no earlier state to compare with.
    const bool first =
        std::all_of(lastStatus_.begin(), lastStatus_.end(), [](std::uint8_t b) { return b == 0; });
    if (first) {
      fileTransferBusy_.exchange((record[8] & 0x02) != 0);
    } else if (record != lastStatus_) {
      for (const auto& entry : kStatusBits) {
        const std::uint8_t before = lastStatus_[static_cast<std::size_t>(entry.byte)];
        const std::uint8_t now = record[static_cast<std::size_t>(entry.byte)];
        // Equal bytes rule out a change quickly; the masks then single out the bit. Byte 8 going
        // from 0x01 to 0x03 skips the row of bit 0, which is 1 in both, and takes the row of bit
        // 1, which publishes "TransferInProgress".
        if (before == now) continue;
        const std::uint8_t mask = static_cast<std::uint8_t>(1u << entry.bit);
        if ((before & mask) == (now & mask)) continue;
        const bool set = (now & mask) != 0;
        switch (entry.action) {
          case BitAction::FileTransfer:
            fileTransferBusy_.exchange(set);
            break;
          case BitAction::SoftReset:
          case BitAction::HardReset:
            if (set) {
              // Called with statusMutex_ held, which is not recursive, so SetResetting must not
              // take it. The connection step is queued ahead of the bit's name: subscribers hear
              // Resetting before "SoftResetInProgress".
              SetResetting();
              steps.push_back({Step::Connection, {}, ConnectionStatus::Resetting});
            }
            break;
          case BitAction::FactoryReset:
            if (set) {
              SetResetting();
            } else {
              // Queued before the name, so the clean-up is started before "FactoryResetFinished"
              // is published.
              steps.push_back({Step::CleanUp, {}, 0});
            }
            break;
          case BitAction::Bar:
            // Only noted here; PollDeviceStatus does the refresh once the interval has passed.
            componentRefreshPending_.store(true);
            lastBarChange_.store(device::ToFileTimeUnits(clock_->Now()));
            break;
          case BitAction::None:
            break;
        }
        const char* name = set ? entry.set : entry.cleared;
        // The error and warning rows have no cleared name, and a std::string must not be built
        // from a null pointer.
        if (name != nullptr) steps.push_back({Step::Status, name, 0});
        // For a mock file the end of the soft reset is itself taken as the return, and Reconnected
        // follows "SoftResetFinished".
        if (entry.action == BitAction::SoftReset && !set && mockFile) {
          steps.push_back({Step::Connection, {}, ConnectionStatus::Reconnected});
        }
      }
    }
    // Stored before the events go out, so a subscriber that calls GetLastDeviceStatus gets the
    // record that caused its event.
    if (first || record != lastStatus_) lastStatus_ = record;
  }
  // Comes before the publishing: a thread in WaitForDeviceStatus may go on while subscribers are
  // still being told.
  NotifyDeviceStatusHandled();

  for (const auto& step : steps) {
    switch (step.kind) {
      case Step::Status:
        PublishStatusEvent(step.status, 0);
        break;
      case Step::Connection:
        PublishConnectionEvent(step.connection);
        break;
      case Step::CleanUp:
        // Nobody waits for the outcome of the clean-up, so its response is dropped.
        PostConfigResetSettingsCleanUp([](std::shared_ptr<Response>) {});
        break;
    }
  }
}

// Returns a copy, all zeros until a first record has been handled.
std::array<std::uint8_t, 16> Device::GetLastDeviceStatus() const {
  std::lock_guard<std::mutex> lock(statusMutex_);
  return lastStatus_;
}

// False means that the bound passed first. Nothing here asks the device for a status, so a poller
// or another caller has to bring the record.
bool Device::WaitForDeviceStatus(std::chrono::milliseconds bound) {
  const auto handled = ArmDeviceStatusHandled();
  return handled.wait_for(bound) == std::future_status::ready;
}

}  // namespace bexlon
