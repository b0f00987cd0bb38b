// The device's load agent: made once, bound again to the device's channel
// facades at every initialisation, its events re-published on the device;
// the "Resetting" reports while the device restarts; the soft reset of newer
// KRN160s; the KRN120's selected motif.
#include <set>
#include <utility>

#include "Utilities/logging/Diagnostics.h"
#include "device/Device.h"
#include "device/command/CommandRegistry.h"
#include "device/configuration/Agent.h"
#include "device/firmware/DeviceFirmware.h"
#include "mock/channel/Mock.h"
#include "network/transport/ChannelType.h"
#include "protocol/channel/Uvc.h"
#include "records/device/ProductType.h"

namespace bexlon::device::firmware {

namespace {

namespace ConnectionStatus = connection::ConnectionStatus;

// The connection kinds the binding tells apart, in the order of the device's
// connection list; the first facade of each kind is bound.
enum class Kind { Usb, File, Socket, Udp, Spi, Other };

Kind KindOf(const protocol::connection::Facade& facade) {
  if (dynamic_cast<const protocol::connection::Usb*>(&facade) != nullptr) return Kind::Usb;
  if (dynamic_cast<const protocol::connection::File*>(&facade) != nullptr) return Kind::File;
  if (dynamic_cast<const protocol::connection::SockConnectionFacade*>(&facade) != nullptr)
    return Kind::Socket;
  if (dynamic_cast<const protocol::connection::UDPSockConnectionFacade*>(&facade) != nullptr)
    return Kind::Udp;
  if (dynamic_cast<const protocol::connection::SPI*>(&facade) != nullptr) return Kind::Spi;
  return Kind::Other;
}

std::string VersionText(const Firmware& firmware) {
  return std::to_string(firmware.major) + "." + std::to_string(firmware.minor) + "." +
         std::to_string(firmware.patch);
}

// The camera's information buffers the load agent needs in its facade.
constexpr std::uint8_t kCameraBuffers[] = {0x2A, 0x2B, 0x2C, 0x2D, 0x2E, 0x2F};

// The phases of a load's final event.
bool IsFinalPhase(const std::string& phase) { return phase == "complete" || phase == "failure"; }

// The period of the "Resetting" reports by product type.
std::chrono::milliseconds ResetReportPeriod(std::int32_t productType) {
  if (productType == ProductType::KRN160 || productType == ProductType::VYC70 ||
      productType == ProductType::ZEPSystemHub) {
    return std::chrono::milliseconds(3000);
  }
  return std::chrono::milliseconds(1000);
}

}  // namespace

// ---------------------------------------------------------------- binding

void DeviceFirmware::CreateLoadAgent() {
  std::shared_ptr<LoadAgent> agent;
  {
    std::lock_guard<std::mutex> lock(agentMutex_);
    if (!agent_) {
      agent_ = std::make_shared<LoadAgent>(device_.GetProductType(), device_.GetDeviceId());
      // The device's manager going away ends a load's delivery and its waits.
      agent_->StopWith(device_.GetStopToken());
      const std::shared_ptr<Clock> clock = device_.GetClock();
      const StopToken stop = agent_->GetStopToken();
      agent_->SetSleeper([clock, stop](std::chrono::milliseconds duration) { clock->Sleep(duration, stop); });
      subscription_ = agent_->Subscribe([this](void*, const utilities::event::EventArgs<LoadEvent>& args) {
        OnAgentEvent(args.Payload());
      });
    }
    agent = agent_;
  }
  if (const auto firmware = device_.GetFirmware()) agent->SetFirmware(std::make_shared<Firmware>(*firmware));
  BindChannels(*agent);
}

void DeviceFirmware::ParkWorkers(bool parked) {
  if (const auto agent = Agent()) agent->ParkWorker(parked);
}

void DeviceFirmware::BindChannels(LoadAgent& agent) {
  const auto firmware = device_.GetFirmware();
  const std::int32_t productType = device_.GetProductType();
  const std::string versionText = firmware ? VersionText(*firmware) : std::string("0.0.0");
  std::string label;
  std::set<Kind> bound;

  for (const auto& connection : device_.GetConnections()) {
    if (!connection) continue;
    const Kind kind = KindOf(*connection);
    if (kind == Kind::Other || !bound.insert(kind).second) continue;
    // The connection's own label; the quorlink channel is added under its
    // "-qlp" form, the label itself stays.
    const bool mock = kind == Kind::File || kind == Kind::Socket;
    const std::string base = kind == Kind::Usb ? "hid" : mock ? "mock" : kind == Kind::Udp ? "udp" : "spi";
    label = base;
    for (const auto& [key, facade] : connection->GetChannels()) {
      if (!facade) continue;
      const bool loadKey = key == "fw-load";
      const bool quorlinkKey = key == "quorlink";
      if (!loadKey && !quorlinkKey) continue;
      if (kind == Kind::Usb) {
        if (loadKey) {
          facade->SetProtocol("fw-load");
          if (productType == ProductType::VYC70) {
            label = "uvc";
            if (auto* uvc = dynamic_cast<protocol::channel::Uvc*>(facade.get())) {
              for (const std::uint8_t number : kCameraBuffers) {
                std::size_t offset = 0, capacity = 0;
                if (!protocol::channel::Uvc::InformationArea(number, offset, capacity)) continue;
                if (uvc->ReadBuffer(number, uvc->deviceInfo_.data() + offset, capacity) != 0) {
                  // Without its information the camera cannot take a load;
                  // the binding of its other channels goes on.
                  utilities::logging::WriteDiagnostic("Reading camera buffer " + std::to_string(number) +
                                                      " for the firmware load failed.\n");
                }
              }
            }
          }
          agent.AddChannel(label, facade);
          break;
        }
        facade->SetProtocol("quorlink");
        if (facade->transport_ &&
            facade->transport_->type_ == static_cast<std::int32_t>(network::transport::ChannelType::Hid)) {
          agent.AddChannel("hid-qlp", facade);
        }
        continue;
      }
      facade->SetProtocol(loadKey ? "fw-load" : "quorlink");
      agent.AddChannel(loadKey ? base : base + "-qlp", facade);
      if (mock) {
        if (auto* mockFacade = dynamic_cast<protocol::channel::Mock*>(facade.get())) {
          mockFacade->SetLoadedFirmwareVersion(versionText);
        }
      }
      break;
    }
  }

  if (productType == ProductType::KRN160 && firmware &&
      (firmware->major > 1 || (firmware->major == 1 && firmware->minor >= 2)) && label != "mock") {
    agent.SetResetHook([this] { return SendSoftReset(); });
  }
}

// ---------------------------------------------------------------- re-publication

void DeviceFirmware::OnAgentEvent(const LoadEvent& event) {
  // Once the device has reported the loss of its connection, that report is
  // the load's last event: the agent's own failure of the same loss is not
  // passed on. A restart the agent announces is no such failure: a KRN150
  // that returns from a load abandoned in delivery is reset while the load
  // is still marked running, and that reset turns the device to resetting.
  const auto agent = Agent();
  if (!event.resetting && agent && agent->IsDeviceDisconnected() && device_.IsUpdatingFirmware()) return;
  // The agent's final event takes the load's one final event through the
  // same latch as the load thread's own and the device's report of a lost
  // connection: the first of them is passed on, the later ones are dropped
  // (a refused write reported before the device saw the unplug, then the
  // device's report; a failed copy to primary memory, then the load's
  // "Firmware load failure."). After the final event only restart
  // announcements still pass.
  const bool final = IsFinalPhase(event.phase);
  if (loadEnd_.load() != LoadEnd::Open && (final || !event.resetting)) return;
  // A final event that also announces a restart is claimed before it turns
  // the device to resetting; any other is claimed once it is sure to be
  // passed on, so that a dropped event never takes the load's end.
  if (final && event.resetting && !ClaimLoadEnd()) return;
  const bool wasResetting = device_.ExchangeResetting(event.resetting);
  if (wasResetting) return;
  if (final && !event.resetting && !ClaimLoadEnd()) return;
  if (event.resetting) {
    device_.PublishConnectionEvent(ConnectionStatus::Resetting);
    StartResetProgress();
  }
  device_.SetLoadProgress(static_cast<std::uint8_t>(event.progress & 0xFF));
  if (!event.deviceId.empty()) {
    device_.PublishLoadEvent(event);
    return;
  }
  // The agent is made at the device's first initialisation, before the
  // device has read its identifier: its events then carry none, and the
  // device's own is filled in.
  LoadEvent copy = event;
  copy.deviceId = device_.GetDeviceId();
  device_.PublishLoadEvent(copy);
}

void DeviceFirmware::StartResetProgress() {
  device_.RunInBackground([](const std::shared_ptr<Device>& device, const StopToken& stop) {
    const std::int32_t productType = device->GetProductType();
    const auto period = ResetReportPeriod(productType);
    const std::shared_future<void> ready = device->GetReadyFuture();
    while (device->GetLoadProgress() < 100 && !stop.StopRequested()) {
      if (device->GetClock()->WaitFor(ready, period, stop)) return;
      if (stop.StopRequested()) return;
      std::uint8_t progress = device->GetLoadProgress();
      if (progress >= 100) return;
      if (productType != ProductType::KRN120 && progress < 99) {
        ++progress;
        device->SetLoadProgress(progress);
      }
      LoadEvent event;
      event.resetting = true;
      event.progress = progress;
      event.phase = "Resetting";
      event.deviceId = device->GetDeviceId();
      device->PublishLoadEvent(event);
    }
  });
}

// ---------------------------------------------------------------- soft reset

bool DeviceFirmware::SendSoftReset() {
  struct Outcome {
    std::atomic<bool> accepted{true};
    std::promise<void> done;
  };
  const auto outcome = std::make_shared<Outcome>();
  const std::shared_future<void> done = outcome->done.get_future().share();
  // The write runs on a background thread of the device so that the wait
  // for it stays bounded; the value 0 is the command's "soft".
  const bool started =
      device_.RunInBackground([outcome](const std::shared_ptr<Device>& device, const StopToken&) {
        const auto agent = device->GetConfigurationAgent();
        if (!agent) {
          outcome->done.set_value();
          return;
        }
        agent->Invoke("devadmin_reset", std::vector<int>{0},
                      [outcome](std::shared_ptr<command::Response> response) {
                        if (!response || response->statusCode != 200) outcome->accepted.store(false);
                      });
        outcome->done.set_value();
      });
  if (!started) return true;
  if (!device_.GetClock()->WaitFor(done, kSoftResetWait, device_.GetStopToken())) return true;
  return outcome->accepted.load();
}

// ---------------------------------------------------------------- motif

std::shared_ptr<command::Response> DeviceFirmware::RunProperty(const std::string& name,
                                                               const std::vector<int>& values, bool guarded) {
  if (guarded && device_.IsUpdatingFirmware()) {
    return command::MakeFailure(
        "ErrorFirmwareUpdateInProgress",
        "A firmware update is in progress. Configuration properties cannot be set until it completes.", "");
  }
  const auto agent = device_.GetConfigurationAgent();
  if (!agent || device_.GetConnectionCount() == 0) {
    return command::MakeFailure("ErrorNoActiveConnection", "The current device has no active connection.",
                                "");
  }
  std::shared_ptr<command::Response> answer;
  agent->Invoke(name, values, [&answer](std::shared_ptr<command::Response> response) { answer = response; });
  if (!answer) answer = command::MakeFailure("ErrorTransport", "The command ended without a response.", "");
  return answer;
}

int DeviceFirmware::ValueOfName(const std::string& name, const std::string& valueName) {
  const auto agent = device_.GetConfigurationAgent();
  const auto firmware = device_.GetFirmware();
  if (!agent || !firmware) return -1;
  try {
    // Building the command only reads its value names; nothing is sent.
    const std::vector<std::any> probe = {std::make_shared<Firmware>(*firmware),
                                         agent->GetChannel("quorlink", "config"),
                                         std::uint8_t{255},
                                         std::uint8_t{1},
                                         std::uint8_t{0},
                                         std::vector<int>{}};
    const auto command = command::CreateCommand(agent->GetRegistry(), name, probe, command::DiscardResponse);
    for (const auto& [value, text] : command::GetValueNames(*command)) {
      if (text == valueName) return value;
    }
  } catch (const std::exception&) {
  }
  return -1;
}

namespace {

std::string ErrorLine(const command::Response& response) {
  return "\n--- Error " + std::to_string(response.statusCode) + ": " + response.statusName + "\n--- " +
         response.message + "\n";
}

}  // namespace

void DeviceFirmware::SaveSelectedMotif() {
  if (device_.GetProductType() != ProductType::KRN120) return;
  const auto read = RunProperty("selected_motif", {}, true);
  if (read->statusCode == 200 && read->payloadKind == command::PayloadKind::Number) {
    savedMotif_.store(read->numberValue);
    const std::string name = read->stringValue.empty() ? std::string() : read->stringValue + " | ";
    utilities::logging::WriteDiagnostic(name + std::to_string(read->numberValue) + "\n");
  } else if (read->statusCode == 200) {
    utilities::logging::WriteDiagnostic(read->stringValue + "\n");
  } else {
    utilities::logging::WriteDiagnostic(ErrorLine(*read));
  }
  const int classic = ValueOfName("selected_motif", "Classic");
  const auto written =
      classic >= 0
          ? RunProperty("selected_motif", {classic}, true)
          : command::MakeFailure("ErrorUnknownArgument", "\"Classic\" is not a value of selected_motif.", "");
  if (written->statusCode != 200) utilities::logging::WriteDiagnostic(ErrorLine(*written));
  device_.GetClock()->Sleep(kMotifPause, device_.GetStopToken());
}

void DeviceFirmware::RestoreSelectedMotif() {
  const std::int32_t saved = savedMotif_.load();
  if (saved < 0) return;
  // The restore runs when a returning device still has the update marked
  // (its load is being resumed or abandoned): it is not held back by it.
  const auto written = RunProperty("selected_motif", {saved}, false);
  if (written->statusCode != 200) utilities::logging::WriteDiagnostic(ErrorLine(*written));
  device_.GetClock()->Sleep(kMotifPause, device_.GetStopToken());
  savedMotif_.store(-1);
}

}  // namespace bexlon::device::firmware
