// A simulated USB device of the maker that answers through the mock logic.
//
// Plugged onto the process-wide simulated bus, it looks like a bar: a HID
// collection for the firmware protocols (usage page 0xFFA0), one for the
// configuration protocol (0xFFA2) and one for QLP (0xFFCC). Every frame the
// host writes reaches it as a real HID report: the device checks the report
// byte, parses the configuration frame (verifying both CRCs) or the QLP
// frame, recognises the property by its category, function (and, for a
// configuration frame, destination) among the commands its firmware supports,
// and hands the request to a mock facade over its in-memory document. The
// facade's reply goes back as the next input report. So the real HID
// channel, facade, packet, CRC and reply-check code runs end to end, and a
// property read answers exactly what the mock facade answers directly.
//
// What the device answers with a frame it cannot take: a configuration frame
// with a bad CRC gets an error reply whose sequence byte is 0x81 (corrupt
// data); a frame whose identifiers name no command of the device, or whose
// request the mock refuses, gets a reply with op 0 (not recognised). QLP
// requests it cannot take get an error message. Firmware-load reports are
// recorded by the bus and answered only by a firmware loader the test sets,
// and QLP block-transfer frames only by a block-transfer responder.
//
// Firmware version: the device holds its version feature report (the report
// id 0x67 and the mock document's version bytes as a bar lays them out, with
// the build byte; see VersionReport in the .cpp) ready in its firmware
// collection from the moment it is plugged, and queues it again after every
// version request written to that collection. A feature read takes the queued
// report; a read with none queued gets zeros. QueueVersionReport readies one
// more report, for a test that identifies a device again without a request.
//
// Two commands that send the same identifiers (the identify commands of a
// ZEP system, for example) are told apart by nothing on the wire: the device
// answers such frames as the first of them in name order (Ambiguous lists
// them).
//
// Threading: the responder runs on the thread that writes to the bus; the
// device serialises its requests with one mutex, so agents on several
// threads may use it. Lifetime: unplugged (and its responder released) when
// the last holder lets go of the MockUsbDevice.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "mock/MockDocument.h"
#include "mock/channel/InMemoryMock.h"
#include "platform/usb/sim/SimulatedBus.h"
#include "records/device/firmware/Firmware.h"

namespace bexlon::mock::sim {

// The commands of one firmware by the identifiers they send.
class CommandIdentifiers {
 public:
  struct Entry {
    std::string name;
    protocol::ValueNames valueNames;
  };

  // Every command of the registry that the firmware supports.
  explicit CommandIdentifiers(const device::firmware::Firmware& firmware);

  // The command of a configuration frame, or null.
  const Entry* FindConfiguration(std::uint8_t category, std::uint8_t function,
                                 std::uint8_t destination) const;
  // The command of a QLP tagged message, or null.
  const Entry* FindQuorlink(std::uint8_t category, std::uint8_t function) const;

  // Names that share their identifiers (configuration, or QLP, which has no
  // destination) with an earlier name; such frames are answered as the
  // earlier name.
  const std::set<std::string>& Ambiguous() const { return ambiguous_; }
  // The supported-command list the device core would build for the firmware.
  const std::vector<device::command::CommandDescriptor>& Descriptors() const { return descriptors_; }

 private:
  std::map<std::tuple<std::uint8_t, std::uint8_t, std::uint8_t>, Entry> configuration_;
  std::map<std::pair<std::uint8_t, std::uint8_t>, Entry> quorlink_;
  std::set<std::string> ambiguous_;
  std::vector<device::command::CommandDescriptor> descriptors_;
};

class MockUsbDevice {
 public:
  static constexpr std::uint16_t kFirmwarePage = 0xFFA0;
  static constexpr std::uint16_t kConfigPage = 0xFFA2;
  static constexpr std::uint16_t kQuorlinkPage = 0xFFCC;

  // The USB description of a bar with the three collections above (no bulk
  // function).
  static platform::usb::sim::DeviceSpec BarSpec(std::uint16_t vendorId, std::uint16_t productId,
                                                std::wstring serialNumber, const platform::Guid& containerId);

  // Plugs a device with `spec` whose state is `state`, answering as a device
  // with `firmware`. A configuration report of a device with product id
  // 0x0001 carries a zero byte after its report byte, as the HID facade
  // writes it.
  static std::shared_ptr<MockUsbDevice> Plug(platform::usb::sim::DeviceSpec spec,
                                             std::shared_ptr<protocol::channel::InMemoryMockState> state,
                                             const device::firmware::Firmware& firmware);
  // A device with the same answers that is not plugged into the simulated
  // bus: another bus (the umockdev testbeds of the Linux backend tests) hands
  // it every frame written to it with Answer and queues the replies itself,
  // after queueing its InitialReports.
  static std::shared_ptr<MockUsbDevice> Unplugged(platform::usb::sim::DeviceSpec spec,
                                                  std::shared_ptr<protocol::channel::InMemoryMockState> state,
                                                  const device::firmware::Firmware& firmware);
  ~MockUsbDevice();
  MockUsbDevice(const MockUsbDevice&) = delete;
  MockUsbDevice& operator=(const MockUsbDevice&) = delete;

  // 0 for an unplugged device.
  platform::usb::sim::Bus::DeviceId Id() const { return id_; }
  // The replies to one frame written to the device (the bus's responder).
  std::vector<std::vector<std::uint8_t>> Answer(const platform::usb::sim::Transfer& transfer);
  // The reports the device holds ready from the moment it is plugged, with
  // the HID collection of each: its version report.
  std::vector<std::pair<std::size_t, std::vector<std::uint8_t>>> InitialReports();
  // Queues the version feature report in the firmware collection.
  void QueueVersionReport();
  const std::shared_ptr<protocol::channel::InMemoryMockState>& State() const { return state_; }
  const CommandIdentifiers& Identifiers() const;
  // Answers the firmware-load frames (the firmware collection's reports
  // other than version requests, and bulk transfers) with `loader`, a boot
  // loader for example; called without the device's lock. Empty: such
  // frames are recorded and not answered.
  void SetFirmwareLoader(platform::usb::sim::Responder loader);
  // Answers the QLP collection's block-transfer frames (flags byte 0x02: the
  // device-file road of large files) with `files`, a model of the device's
  // file store for example; called without the device's lock. Empty: such
  // frames are not answered.
  void SetBlockTransferResponder(platform::usb::sim::Responder files);

 private:
  struct Engine;
  MockUsbDevice() = default;

  platform::usb::sim::Bus::DeviceId id_ = 0;
  std::shared_ptr<protocol::channel::InMemoryMockState> state_;
  std::shared_ptr<Engine> engine_;
};

}  // namespace bexlon::mock::sim
