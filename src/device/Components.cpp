// The device's configuration agent and its component list.
#include <algorithm>
#include <exception>
#include <string>

#include "Utilities/StringConversion.h"
#include "Utilities/logging/TraceAgent.h"
#include "device/Device.h"
#include "device/configuration/Agent.h"
#include "network/physical/ConnectionType.h"
#include "network/transport/ChannelType.h"

namespace bexlon {

namespace PT = device::ProductType;
using device::ComponentInfo;
using network::physical::ConnectionType;
using network::transport::ChannelType;
using utilities::logging::g_traceAgent;

namespace {

constexpr const char* kNoBarAddress = "000000000000";
constexpr const char* kNoZepComponent = "000000000000000";
constexpr std::int32_t kStickyErrorMask = 31;

bool IsTransport(const protocol::channel::Facade& facade, ChannelType type) {
  return facade.transport_ && facade.transport_->type_ == static_cast<std::int32_t>(type);
}

void SelectProtocol(protocol::channel::Facade& facade, const std::string& protocol) {
  if (facade.protocol_ != protocol) facade.SetProtocol(protocol);
}

// AddChannel replaces what a label held; the first binding of a label must
// stay.
void AddChannelOnce(device::configuration::Agent& agent, const std::string& label,
                    const std::shared_ptr<protocol::channel::Facade>& facade,
                    std::vector<std::string>& bound) {
  if (std::find(bound.begin(), bound.end(), label) != bound.end()) return;
  agent.AddChannel(label, facade);
  bound.push_back(label);
}

// Binds the "config" facade under `configLabel` and the "quorlink" facade
// under `quorlinkLabel` (when it is not empty), each told its protocol.
void BindFacades(device::configuration::Agent& agent, const protocol::connection::ChannelMap& channels,
                 const std::string& configLabel, const std::string& quorlinkLabel,
                 std::vector<std::string>& bound) {
  const auto config = channels.find("config");
  if (config != channels.end() && config->second) {
    SelectProtocol(*config->second, "config");
    AddChannelOnce(agent, configLabel, config->second, bound);
  }
  const auto quorlink = channels.find("quorlink");
  if (quorlink != channels.end() && quorlink->second && !quorlinkLabel.empty()) {
    SelectProtocol(*quorlink->second, "quorlink");
    AddChannelOnce(agent, quorlinkLabel, quorlink->second, bound);
  }
}

}  // namespace

// ---------------------------------------------------------------- agent

void Device::CreateConfigurationAgent() {
  const std::int32_t productType = productType_.load();
  auto agent = std::make_shared<device::configuration::Agent>(productType);
  agent->StopWith(stop_);
  agent->EndLateRepliesWith(lateRepliesEnd_);
  agent->SetFirmware(GetFirmware());

  const std::vector<FacadePtr> connections = GetConnections();
  const auto first = [&connections](ConnectionType kind, auto matches) -> FacadePtr {
    for (const auto& facade : connections) {
      if (facade->connection_ && facade->connection_->type_ == static_cast<std::int32_t>(kind) &&
          matches(*facade)) {
        return facade;
      }
    }
    return nullptr;
  };
  std::vector<std::string> bound;
  // USB: "config" under "hid" or "uvc" by its transport, "quorlink" under
  // "hid-qlp" when it rides HID.
  if (const FacadePtr usb = first(ConnectionType::Usb, [](const protocol::connection::Facade& f) {
        return dynamic_cast<const protocol::connection::Usb*>(&f) != nullptr;
      })) {
    const auto channels = usb->GetChannels();
    for (const auto& [key, facade] : channels) {
      if (key != "config" || !facade) continue;
      SelectProtocol(*facade, "config");
      if (IsTransport(*facade, ChannelType::Hid)) AddChannelOnce(*agent, "hid", facade, bound);
      if (IsTransport(*facade, ChannelType::Uvc)) AddChannelOnce(*agent, "uvc", facade, bound);
    }
    for (const auto& [key, facade] : channels) {
      if (key != "quorlink" || !facade) continue;
      SelectProtocol(*facade, "quorlink");
      if (IsTransport(*facade, ChannelType::Hid)) AddChannelOnce(*agent, "hid-qlp", facade, bound);
    }
  }
  // Mock devices: "config" under "mock", "quorlink" under "mock-qlp".
  if (const FacadePtr file = first(ConnectionType::File, [](const protocol::connection::Facade& f) {
        return dynamic_cast<const protocol::connection::File*>(&f) != nullptr;
      })) {
    BindFacades(*agent, file->GetChannels(), "mock", "mock-qlp", bound);
  }
  if (const FacadePtr socket = first(ConnectionType::Socket, [](const protocol::connection::Facade& f) {
        return dynamic_cast<const protocol::connection::SockConnectionFacade*>(&f) != nullptr;
      })) {
    BindFacades(*agent, socket->GetChannels(), "mock", "mock-qlp", bound);
  }
  if (const FacadePtr udp = first(ConnectionType::Udp, [](const protocol::connection::Facade& f) {
        return dynamic_cast<const protocol::connection::UDPSockConnectionFacade*>(&f) != nullptr;
      })) {
    BindFacades(*agent, udp->GetChannels(), "udp", "udp-qlp", bound);
  }
  if (const FacadePtr spi = first(ConnectionType::Spi, [](const protocol::connection::Facade& f) {
        return dynamic_cast<const protocol::connection::SPI*>(&f) != nullptr;
      })) {
    BindFacades(*agent, spi->GetChannels(), "spi", "", bound);
  }

  std::shared_ptr<device::configuration::Agent> previous;
  {
    std::lock_guard<std::mutex> lock(agentMutex_);
    previous = std::move(configurationAgent_);
    configurationAgent_ = agent;
  }
  previous.reset();

  // The device clears its sticky errors when its control channel is a HID
  // quorlink channel.
  std::shared_ptr<protocol::channel::Facade> control;
  try {
    control = agent->GetChannel("quorlink", "config");
  } catch (const std::exception&) {
    return;  // no control channel: nothing to send
  }
  if (!control || control->protocol_ != "quorlink" || !IsTransport(*control, ChannelType::Hid)) return;
  for (std::int32_t index : {0, 1}) {
    agent->Invoke("sticky_errors", std::vector<int>{1, index, kStickyErrorMask},
                  [](std::shared_ptr<device::command::Response>) {});
  }
}

// ---------------------------------------------------------------- components

bool Device::ReadText(device::configuration::Agent& agent, const std::string& name, std::string& text,
                      bool* unanswered) const {
  std::shared_ptr<device::command::Response> response;
  agent.Invoke(name, [&response](std::shared_ptr<device::command::Response> r) { response = std::move(r); });
  text = response ? response->stringValue : std::string();
  if (unanswered != nullptr && (!response || response->statusName == "ErrorTransport")) *unanswered = true;
  return response && response->statusCode == device::command::kStatusSuccess;
}

void Device::RefreshComponents() {
  std::lock_guard<std::mutex> refresh(refreshMutex_);
  RefreshComponentsLocked();
}

void Device::RefreshComponentsLocked() {
  if (updatingFirmware_.load()) return;
  const std::shared_ptr<device::configuration::Agent> agent = GetConfigurationAgent();
  // The list is built aside while the device is read and replaces the old
  // one at the end: readers never wait for the reads. A device that does not
  // answer (unplugged, restarting) tells nothing about its components: a
  // refresh in which any read went unanswered keeps the components found
  // before, so that the device's leaving is not reported as its bars leaving
  // it.
  std::vector<ComponentInfo> components;
  bool unanswered = false;
  struct Publish {
    Device& device;
    std::vector<ComponentInfo>& components;
    const bool& unanswered;
    ~Publish() {
      std::lock_guard<std::mutex> lock(device.componentsMutex_);
      if (unanswered && !device.components_.empty()) return;
      device.components_.swap(components);
    }
  } publish{*this, components, unanswered};
  if (!agent) return;

  const auto identity = [&](const std::string& name, std::uint32_t type, std::uint32_t isAddress) {
    std::string text;
    // A failed or empty read keeps the identity the device had.
    if (ReadText(*agent, name, text, &unanswered) && !text.empty()) SetDeviceId(utilities::ToWide(text));
    components.push_back(ComponentInfo{type, isAddress, GetDeviceId()});
  };
  const auto barAddress = [&](const std::string& name) {
    std::string text;
    if (ReadText(*agent, name, text, &unanswered) && !text.empty() && text != kNoBarAddress) {
      components.push_back(ComponentInfo{3, 1, utilities::ToWide(text)});
    }
  };

  switch (productType_.load()) {
    case PT::KRN120:
      identity("serial_number", 0, 0);
      break;
    case PT::KRN150:
      identity("box_address", 1, 1);
      barAddress("bar_address_primary");
      barAddress("bar_address_secondary");
      break;
    case PT::KRN160:
      identity("serial_number", 2, 0);
      barAddress("bar_address_primary");
      barAddress("bar_address_secondary");
      break;
    case PT::VYC70:
      identity("camera_serial_number", 4, 0);
      break;
    case PT::GenericUvc: {
      std::shared_ptr<protocol::channel::Facade> config;
      try {
        config = agent->GetChannel("config", "");
      } catch (const std::exception&) {
        break;  // no configuration channel: nothing to read
      }
      // A mock camera, of a mock file or of a mock server's session, is the
      // camera its document says: it reads its serial number, as it is
      // identified by it.
      if (config && (IsTransport(*config, ChannelType::File) || IsTransport(*config, ChannelType::Socket))) {
        identity("camera_serial_number", 4, 0);
        break;
      }
      const auto usb = FindUsbConnection();
      if (usb && usb->usbConnection_ && config && config->transport_) {
        SetDeviceId(usb->usbConnection_->serialNumber + L"(" + config->transport_->name_ + L")");
      }
      break;
    }
    case PT::ZEPSystemHub:
      identity("serial_number", 5, 0);
      for (const char* name : {"ZEP_AudioBar_0", "ZEP_AudioBar_1", "ZEP_AudioBar_2", "ZEP_AudioBar_3",
                               "ZEP_MicPod_0", "ZEP_MicPod_1"}) {
        std::string text;
        if (ReadText(*agent, name, text, &unanswered) && !text.empty() && text != kNoBarAddress &&
            text != kNoZepComponent) {
          const std::uint32_t type = std::string(name).find("AudioBar") != std::string::npos ? 6 : 7;
          components.push_back(ComponentInfo{type, 0, utilities::ToWide(text)});
        }
      }
      break;
    case PT::ZEPAudioBar:
      identity("serial_number", 6, 0);
      break;
    case PT::ZEPMicPod:
      identity("serial_number", 7, 0);
      break;
    default:
      break;
  }
}

int Device::RefreshComponentsAndReport(bool reportAdded, bool reportRemoved) {
  if (IsReconnecting()) return 0;
  const auto named = [](std::vector<ComponentInfo> list) {
    list.erase(
        std::remove_if(list.begin(), list.end(), [](const ComponentInfo& c) { return c.text.empty(); }),
        list.end());
    return list;
  };
  const auto contains = [](const std::vector<ComponentInfo>& list, const std::wstring& id) {
    return std::any_of(list.begin(), list.end(), [&id](const ComponentInfo& c) { return c.text == id; });
  };
  // The refresh lock spans both copies, so that the report compares the
  // lists before and after this refresh and no other; it is released before
  // the events are published.
  std::vector<ComponentInfo> before;
  std::vector<ComponentInfo> after;
  {
    std::lock_guard<std::mutex> refresh(refreshMutex_);
    before = named(GetComponents());
    RefreshComponentsLocked();
    after = named(GetComponents());
  }
  int published = 0;
  if (reportAdded && !before.empty() && after.size() > before.size()) {
    for (const auto& entry : after) {
      if (contains(before, entry.text)) continue;
      utilities::event::Publisher<device::connection::Event>::Publish(
          device::connection::Event{entry.text, device::connection::ConnectionStatus::Connected});
      ++published;
    }
  }
  if (reportRemoved && !before.empty() && after.size() < before.size()) {
    for (const auto& entry : before) {
      if (contains(after, entry.text)) continue;
      utilities::event::Publisher<device::connection::Event>::Publish(
          device::connection::Event{entry.text, device::connection::ConnectionStatus::Disconnected});
      ++published;
    }
  }
  return published;
}

}  // namespace bexlon
