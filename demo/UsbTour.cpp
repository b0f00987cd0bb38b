// The USB road without hardware: a simulated KRN160 audio bar is plugged
// onto the simulated bus; the USB monitor reports it, its connection facade
// binds every protocol to its channel, and a configuration agent reads and
// writes named properties over the real HID channel, packet, CRC and
// reply-check code.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "Tours.h"
#include "device/configuration/Agent.h"
#include "network/physical/UsbMonitor.h"
#include "platform/Guid.h"
#include "platform/Text.h"
#include "platform/usb/sim/SimulatedBus.h"
#include "protocol/configuration/Packet.h"
#include "protocol/connection/Usb.h"
#include "records/device/ProductType.h"
#include "records/device/firmware/Firmware.h"

namespace bexlon::demo {
namespace {

namespace sim = platform::usb::sim;
using network::physical::ConnectionState;
using network::physical::UsbConnection;
using network::physical::WindowsUsbConnectionMonitor;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint16_t kVendor = 0x5C93;
constexpr std::uint16_t kKrn160 = 0x0003;
constexpr std::uint8_t kConfigReport = 0x6A;

// The simulated bar's side of the configuration protocol: it keeps one
// value per (category, function), answers reads with it and stores writes.
class SimulatedBarProperties {
 public:
  // Handles one transfer in three steps: strip the report byte and parse the rest as a packet,
  // update or look up the value under its key, and frame a reply that carries that value. An empty
  // result means the bar stays silent, which happens for short transfers, other report numbers and
  // frames that the packet class rejects by throwing.
  std::vector<Bytes> Answer(const sim::Transfer& transfer) {
    if (transfer.data.size() < 2 || transfer.data[0] != kConfigReport) return {};
    // The packet starts after the report byte, so that byte is dropped here and put back in front
    // of the reply below.
    auto request = std::make_shared<protocol::Bytes>(transfer.data.begin() + 1, transfer.data.end());
    std::shared_ptr<protocol::configuration::Packet> packet;
    try {
      packet = std::make_shared<protocol::configuration::Packet>(request);
    } catch (const std::exception&) {
      return {};  // not a whole frame: a real device stays silent too
    }
    const auto key = std::make_pair(packet->categoryId_, packet->functionId_);
    std::lock_guard<std::mutex> lock(mutex_);
    // A payload marks a write and an empty one a read. Both go on to the same lookup, so a write
    // is answered with the value just stored: after a write of {1}, that reply and later reads of
    // the same key carry {1}.
    if (packet->payload_ && !packet->payload_->empty()) values_[key] = *packet->payload_;
    auto found = values_.find(key);
    // A key that was never written reads as a single zero byte, without adding an entry to the
    // map.
    const Bytes value = found != values_.end() ? found->second : Bytes{0};
    // The reply repeats the request's version, sequence, category and function, so it can be
    // matched to the request it answers.
    protocol::configuration::Packet reply(packet->version, packet->sequence, packet->destination,
                                          packet->source, packet->categoryId_, packet->functionId_, '=',
                                          std::make_shared<protocol::Bytes>(value), "", {});
    Bytes frame{kConfigReport};
    frame.insert(frame.end(), reply.wire_->begin(), reply.wire_->end());
    return {frame};
  }

 private:
  std::mutex mutex_;
  std::map<std::pair<std::uint8_t, std::uint8_t>, Bytes> values_;
};

// Waits for the monitor's first "added" event.
class AddedWaiter {
 public:
  // Keeps only the first connection added, so later arrivals do not replace the one WaitAdded
  // hands out. The fields change under the mutex that the waiting side holds while it checks them,
  // so no wake-up is lost.
  void OnEvent(const ConnectionState& state) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::printf("  monitor: connection %s %s\n", platform::WideToUtf8(state.connection->name_).c_str(),
                state.added ? "added" : "removed");
    if (state.added && !added_) added_ = state.connection;
    if (state.removed) ++removed_;
    changed_.notify_all();
  }
  std::shared_ptr<network::physical::Connection> WaitAdded() {
    std::unique_lock<std::mutex> lock(mutex_);
    // The condition is tested before sleeping, so an event that came before this call counts as
    // well. After 5 s without one, added_ is still null and the caller gets a null pointer.
    changed_.wait_for(lock, std::chrono::seconds(5), [&] { return added_ != nullptr; });
    return added_;
  }
  bool WaitRemoved() {
    std::unique_lock<std::mutex> lock(mutex_);
    // Counts removals since the waiter was created, so one that arrives before this call is seen
    // at once; a timeout returns false.
    return changed_.wait_for(lock, std::chrono::seconds(5), [&] { return removed_ > 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::shared_ptr<network::physical::Connection> added_;
  int removed_ = 0;
};

// Runs one property call and prints its outcome. The response is looked at as soon as Invoke
// returns, and a null one is reported as no response. An empty value list means a read and is
// labelled "get"; anything else is labelled "set".
void Show(device::configuration::Agent& agent, const std::string& name, std::vector<int> values = {}) {
  std::shared_ptr<device::command::Response> response;
  agent.Invoke(name, values, [&](std::shared_ptr<device::command::Response> r) { response = std::move(r); });
  if (!response) {
    std::printf("  %-22s no response\n", name.c_str());
    return;
  }
  const char* verb = values.empty() ? "get" : "set";
  if (response->statusCode == 200) {
    std::printf("  %s %-22s -> %d (%s)\n", verb, name.c_str(), response->numberValue,
                response->stringValue.c_str());
  } else {
    std::printf("  %s %-22s -> %s (%d): %s\n", verb, name.c_str(), response->statusName.c_str(),
                response->statusCode, response->message.c_str());
  }
}

}  // namespace

// Goes through the life of one device: listen, plug, connect, exchange properties, unplug. The
// order matters, since each step uses what the one before it produced. Property outcomes are
// printed by Show and do not enter the return value.
bool RunUsbTour() {
  std::printf("\n== Simulated USB bus\n");
  auto& bus = sim::Bus::Instance();

  WindowsUsbConnectionMonitor monitor({{kVendor, kKrn160}});
  AddedWaiter waiter;
  monitor.publisher.Subscribe([&](void*, const utilities::event::EventArgs<ConnectionState>& args) {
    waiter.OnEvent(args.Payload());
  });
  monitor.Start();
  // The bar is plugged only after the monitor reports that it is listening, so its arrival comes
  // as an event. The wait is bounded so that a monitor that never gets ready ends the tour instead
  // of hanging it.
  if (monitor.Listening().wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    std::printf("  the USB monitor did not start listening\n");
    return false;
  }
  std::printf("  USB monitor started (product filter %04X:%04X)\n", kVendor, kKrn160);

  auto properties = std::make_shared<SimulatedBarProperties>();
  sim::DeviceSpec bar;
  // These two ids must match the pair given to the monitor's product filter above.
  bar.vendorId = kVendor;
  bar.productId = kKrn160;
  bar.serialNumber = L"MK160A01B000042";
  platform::CreateGuid(bar.containerId);
  bar.hidCollections = {{0xFFA0, 1, {}}, {0xFFA2, 1, {}}, {0xFFCC, 1, {}}};
  bar.bulk = sim::BulkSpec::Simple(512);
  bar.speed = sim::UsbSpeed::Super;
  // The callback holds its own share of the properties, so the stored values live as long as the
  // callback does.
  const auto id = bus.Plug(bar, [properties](const sim::Transfer& t) { return properties->Answer(t); });
  std::printf("  plugged a simulated KRN160 bar (super speed port)\n");

  // The cast gives null both when the wait timed out and when the connection is of another type,
  // so one check covers both.
  auto connection = std::dynamic_pointer_cast<UsbConnection<platform::Guid>>(waiter.WaitAdded());
  if (!connection) {
    std::printf("  the monitor did not report the bar\n");
    // The bus is reached through a shared instance, so the bar is taken off it before leaving
    // early.
    bus.UnplugAll();
    return false;
  }
  std::printf("  port speed code %d (4 = super speed)\n", connection->speed);

  auto facades = std::make_shared<protocol::connection::Usb>(connection);
  std::string keys;
  for (const auto& entry : facades->GetChannels()) keys += (keys.empty() ? "" : ", ") + entry.first;
  std::printf("  channel facades: %s\n", keys.c_str());

  device::configuration::Agent agent(device::ProductType::KRN160);
  agent.SetFirmware(std::make_shared<device::firmware::Firmware>(device::firmware::Firmware{
      device::ProductType::KRN160, 1, 6, 2, device::firmware::BuildType::Release}));
  // An agent finds its facades by the protocol each one speaks.
  auto config = facades->GetChannels().at("config");
  config->SetProtocol("config");
  agent.AddChannel("hid", config);
  std::printf("  configuration agent on the \"config\" facade, firmware 1.6.2 release\n");
  // Nothing has been stored yet, so the bar answers this first read with its zero byte. The read
  // after the set shows whether the new value reached the bar.
  Show(agent, "microphone_mute");
  Show(agent, "microphone_mute", {1});
  Show(agent, "microphone_mute");
  Show(agent, "echo_reduction_level", {2});
  Show(agent, "echo_reduction_level");
  Show(agent, "echo_reduction_level", {7});
  Show(agent, "microphone_gain");
  Show(agent, "no_such_property");

  bus.Unplug(id);
  // The tour succeeds only if the monitor also reports the removal, which is why the result is
  // taken before the final cleanup.
  const bool removed = waiter.WaitRemoved();
  bus.UnplugAll();
  return removed;
}

}  // namespace bexlon::demo
