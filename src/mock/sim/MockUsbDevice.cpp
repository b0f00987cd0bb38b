/*
 * Turns each transfer written to a simulated bar into the reports the bar sends back. The usage
 * page of the addressed collection picks the route: configuration and QLP frames are decoded,
 * named through tables built once per firmware, and run as a write followed by a read on a mock
 * facade, whose packet bytes become the reply. Version requests get a report built from the same
 * shared state, while bulk, firmware-load and block-transfer traffic goes to responders set from
 * outside. One mutex covers the facades, another the responders, and the two are not held
 * together. The bus holds the engine only weakly.
 */
#include "mock/sim/MockUsbDevice.h"

#include <algorithm>
#include <any>
#include <optional>

#include "Utilities/ByteOrder.h"
#include "Utilities/Crc.h"
#include "device/command/CommandRegistry.h"
#include "device/configuration/Command.h"
#include "protocol/configuration/Packet.h"
#include "protocol/firmware_version/Packet.h"
#include "protocol/quor_link/Packet.h"

namespace bexlon::mock::sim {

namespace {

namespace usbsim = platform::usb::sim;
using protocol::Bytes;
using protocol::SharedBytes;

constexpr std::uint8_t kConfigReport = 0x6A;
constexpr std::size_t kHeaderSize = 5;
// The body starts after the five header bytes and the two bytes of the header CRC.
constexpr std::size_t kBodyOffset = 7;
constexpr std::uint8_t kCorruptDataSequence = 0x81;
constexpr std::uint8_t kQlpUnknownCategory = 8;
constexpr std::uint8_t kQlpNotHandled = 14;
constexpr std::size_t kMessageHeaderSize = 4;
constexpr std::uint8_t kVersionReport = 0x67;
constexpr std::size_t kReportSize = 64;

// The probe arguments with which the device core lists a device's commands:
// version 255, sequence 1, source 0 (no operation), no values.
std::vector<std::any> ProbeArguments(const device::firmware::Firmware& firmware,
                                     std::shared_ptr<protocol::channel::Facade> facade) {
  // std::any keeps the exact type of what it is given, and a cast to another type fails. Hence the
  // explicit std::uint8_t values instead of plain int literals, and a facade parameter typed as
  // the base class pointer.
  return {std::make_shared<device::firmware::Firmware>(firmware),
          std::move(facade),
          std::uint8_t{255},
          std::uint8_t{1},
          std::uint8_t{0},
          std::vector<int>{}};
}

}  // namespace

// ------------------------------------------------------------------ identifiers

CommandIdentifiers::CommandIdentifiers(const device::firmware::Firmware& firmware) {
  const device::command::CommandRegistry registry = device::command::BuildCommandRegistry();
  // The commands are only built, never run: the facade is never written.
  auto facade = std::make_shared<protocol::channel::InMemoryMock>(
      std::make_shared<protocol::channel::InMemoryMockState>(MockDeviceFile::object()));
  const std::vector<std::any> probe = ProbeArguments(firmware, facade);
  // The order of this list decides which command wins when two send the same identifiers, because
  // the first one inserted stays in the map.
  for (const auto& name : device::command::ListCommandNames(registry)) {
    std::shared_ptr<device::command::Command> command;
    try {
      command = device::command::CreateCommand(registry, name, probe, device::command::DiscardResponse);
    } catch (const std::exception&) {
      // A factory that throws for this firmware costs one name only; the loop goes on with the
      // others.
      continue;  // not a command of this firmware
    }
    // Only configuration commands carry the category, function and destination used as keys, so
    // other kinds of command are left out of both tables.
    const auto* configurationCommand = dynamic_cast<const device::configuration::Command*>(command.get());
    if (configurationCommand == nullptr || !command->supported_) continue;
    // The entry copies the name and value names, since the command object is destroyed at the end
    // of each pass.
    const Entry entry{name, command->valueNames_};
    const auto configurationKey =
        std::make_tuple(configurationCommand->categoryId_, configurationCommand->functionId_,
                        configurationCommand->destination_);
    // emplace leaves an existing entry untouched and returns false in `second`. If two names send
    // (3, 7, 1), the first stays findable and the second goes into the ambiguous set.
    if (!configuration_.emplace(configurationKey, entry).second) ambiguous_.insert(name);
    const auto quorlinkKey =
        std::make_pair(configurationCommand->categoryId_, configurationCommand->functionId_);
    // Without the destination more commands collide: (3, 7, 1) and (3, 7, 2) are two entries in
    // the configuration table but one here. The later name is then listed as ambiguous although a
    // configuration frame still finds it.
    if (!quorlink_.emplace(quorlinkKey, entry).second) ambiguous_.insert(name);
  }
  descriptors_ = device::command::BuildCommandDescriptors(registry, probe);
}

// The returned pointer refers to a map node. It stays valid as long as this object, because the
// tables are not changed after construction.
const CommandIdentifiers::Entry* CommandIdentifiers::FindConfiguration(std::uint8_t category,
                                                                       std::uint8_t function,
                                                                       std::uint8_t destination) const {
  const auto it = configuration_.find(std::make_tuple(category, function, destination));
  return it == configuration_.end() ? nullptr : &it->second;
}

const CommandIdentifiers::Entry* CommandIdentifiers::FindQuorlink(std::uint8_t category,
                                                                  std::uint8_t function) const {
  const auto it = quorlink_.find(std::make_pair(category, function));
  return it == quorlink_.end() ? nullptr : &it->second;
}

// ------------------------------------------------------------------ engine

struct MockUsbDevice::Engine {
  // The three facades share one state object, so `state` is copied into each of them and not
  // moved. A facade per protocol keeps each one's protocol setting fixed.
  Engine(std::shared_ptr<protocol::channel::InMemoryMockState> state,
         const device::firmware::Firmware& firmware, usbsim::DeviceSpec spec)
      : identifiers(firmware),
        spec(std::move(spec)),
        state(state),
        config(std::make_shared<protocol::channel::InMemoryMock>(state)),
        quorlink(std::make_shared<protocol::channel::InMemoryMock>(state)),
        version(std::make_shared<protocol::channel::InMemoryMock>(state)) {
    config->SetProtocol("config");
    quorlink->SetProtocol("quorlink");
    version->SetProtocol("fw-version");
    config->SetSupportedCommands(identifiers.Descriptors());
    quorlink->SetSupportedCommands(identifiers.Descriptors());
  }

  std::vector<Bytes> Answer(const usbsim::Transfer& transfer) {
    const bool bulk = transfer.kind == usbsim::TransferKind::BulkOut;
    // Must come before the lookup below, which indexes the collections with the transfer's
    // function number. Bulk transfers skip the check because their function is not used as an
    // index.
    if (!bulk && transfer.function >= spec.hidCollections.size()) return {};
    const std::uint16_t page = bulk ? 0 : spec.hidCollections[transfer.function].usagePage;
    const bool versionRequest = page == kFirmwarePage && transfer.kind == usbsim::TransferKind::SetFeature &&
                                !transfer.data.empty() && transfer.data[0] == kVersionReport;
    // The flags are the fifth byte, so the size test has to come first. A shorter QLP frame falls
    // through to AnswerQuorlink.
    const bool blockTransfer = page == kQuorlinkPage && transfer.data.size() > 4 &&
                               transfer.data[4] == protocol::quor_link::kFlagBlockTransfer;
    if (bulk || (page == kFirmwarePage && !versionRequest) || blockTransfer) {
      usbsim::Responder responder;
      {
        // Only the copying of the responder is locked. The call works on the copy, so a responder
        // may itself replace the loader without a deadlock, and a replacement takes effect from
        // the next transfer.
        std::lock_guard<std::mutex> lock(loaderMutex);
        responder = blockTransfer ? blockTransferResponder : firmwareLoader;
      }
      // Outside the device's lock: the responder may take its time or
      // unplug the device.
      return responder ? responder(transfer) : std::vector<Bytes>{};
    }
    // Held across the whole answer, so that another thread's request cannot slip in between a
    // facade's Write and the Read that fetches its reply.
    std::lock_guard<std::mutex> lock(mutex);
    if (page == kConfigPage) return AnswerConfiguration(transfer.data);
    if (page == kQuorlinkPage) return AnswerQuorlink(transfer.data);
    if (page == kFirmwarePage && transfer.kind == usbsim::TransferKind::SetFeature &&
        !transfer.data.empty() && transfer.data[0] == kVersionReport) {
      return {VersionReport()};
    }
    return {};
  }

  // The index of the firmware collection, or nullopt.
  std::optional<std::size_t> FirmwareCollection() const {
    for (std::size_t i = 0; i < spec.hidCollections.size(); ++i) {
      if (spec.hidCollections[i].usagePage == kFirmwarePage) return i;
    }
    return std::nullopt;
  }

  // The version feature report: the report id, then the mock's version bytes
  // as a bar lays them out. A KRN150's layout has a placeholder first byte,
  // which the report id takes, and 'R' at byte 7 on release firmware; the
  // others put their build byte (0 release, 1 development, 3 manufacturing)
  // at byte 7 of the data, after the report id.
  Bytes VersionReport() {
    // The caller must hold `mutex`, as this uses the version facade and takes no lock itself.
    // Bytes that nothing fills in stay zero.
    Bytes report(kReportSize, 0);
    report[0] = kVersionReport;
    Bytes bytes;
    try {
      if (version->Write(std::make_shared<protocol::firmware_version::Packet>(std::make_shared<Bytes>()))) {
        const auto reply = std::dynamic_pointer_cast<protocol::firmware_version::Packet>(version->Read());
        if (reply && reply->bytes) bytes = *reply->bytes;
      }
    } catch (const std::exception&) {
      return report;  // a document without a version answers zeros
    }
    const MockDeviceFile document = state->Document();
    // A missing key or a value that is not a string gives an empty text, which avoids the
    // exception the JSON library throws on a wrong type.
    const auto text = [&document](const char* key) {
      const auto it = document.find(key);
      return it != document.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    const std::string type = text("type");
    const std::string build = text("buildType");
    if (type == "krn150" || type == "dual-krn") {
      // Here positions match and bytes[0] is dropped; in the other branch everything moves up by
      // one. So bytes[3] lands at report[3] here, but at report[4] there.
      for (std::size_t i = 1; i < bytes.size() && i < kReportSize; ++i) report[i] = bytes[i];
      // Written after the copy, so it replaces whatever the document had at this position. Any
      // build type other than release, even a missing one, gives 'D'.
      report[7] = build == "release" ? 'R' : 'D';
    } else {
      std::copy_n(bytes.begin(), std::min(bytes.size(), kReportSize - 1), report.begin() + 1);
      // Stays 0xFF when the build type is missing or is none of the three names below.
      std::uint8_t buildByte = 0xFF;
      if (build == "release") buildByte = 0;
      if (build == "development") buildByte = 1;
      if (build == "manufacturing") buildByte = 3;
      report[8] = buildByte;
    }
    return report;
  }

  // A configuration report: report byte, a zero byte on product 0x0001, the
  // frame, padding.
  std::vector<Bytes> AnswerConfiguration(const Bytes& report) {
    const std::size_t skip = spec.productId == 0x0001 ? 2 : 1;
    // Guarantees at least seven frame bytes, enough for the header and its CRC. With product
    // 0x0001 the report must have 9 bytes, otherwise 8.
    if (report.size() < skip + kBodyOffset || report[0] != kConfigReport) return {};
    const Bytes frame(report.begin() + static_cast<std::ptrdiff_t>(skip), report.end());
    std::shared_ptr<protocol::configuration::Packet> request;
    try {
      request = std::make_shared<protocol::configuration::Packet>(std::make_shared<Bytes>(frame));
    } catch (const std::exception&) {
      return {};  // not even a header: nothing to answer
    }
    const auto reply = [&](std::uint8_t sequence, char op, SharedBytes payload) {
      protocol::configuration::Packet packet(request->version, sequence, request->destination,
                                             request->source, request->categoryId_, request->functionId_, op,
                                             std::move(payload), std::string(), protocol::ValueNames{});
      // The braces make a vector holding this one byte; parentheses would make 0x6A zero bytes.
      // Replies carry no zero byte after the report byte, not even on product 0x0001.
      Bytes out{kConfigReport};
      out.insert(out.end(), packet.wire_->begin(), packet.wire_->end());
      return std::vector<Bytes>{out};
    };
    // The length counts from the end of the header and so includes the two header CRC bytes. With
    // length 5, end is 10: the body is bytes 7 to 9, its CRC bytes 10 and 11, and the frame needs
    // 12 bytes.
    const std::size_t end = kHeaderSize + request->length;
    // The order of these tests matters. The length is used only once the header CRC matches; the
    // minimum of 5 keeps `end - kBodyOffset` from wrapping around, and the size test keeps the
    // body CRC from reading past the frame.
    if (utilities::Crc16(frame.data(), kHeaderSize) != request->headerCrc || request->length < 5 ||
        frame.size() < end + 2 ||
        utilities::Crc16(frame.data() + kBodyOffset, end - kBodyOffset) != request->bodyCrc) {
      return reply(kCorruptDataSequence, '=', nullptr);
    }
    const auto* entry =
        identifiers.FindConfiguration(request->categoryId_, request->functionId_, request->destination);
    if (entry == nullptr) return reply(request->sequence, 0, nullptr);
    // The frame carries identifiers only, so the name and value names are filled in from the table
    // before the facade sees the request.
    request->name_ = entry->name;
    request->valueNames_ = entry->valueNames;
    std::shared_ptr<protocol::Packet> answer;
    try {
      // A refused write leaves `answer` null, and an exception resets it to null, so both end in
      // the same op 0 reply below.
      if (config->Write(request)) answer = config->Read();
    } catch (const std::exception&) {
      answer = nullptr;
    }
    if (!answer || !answer->wire_) return reply(request->sequence, 0, nullptr);
    Bytes out{kConfigReport};
    out.insert(out.end(), answer->wire_->begin(), answer->wire_->end());
    return {out};
  }

  // A QLP report: the frame as it is, padded.
  std::vector<Bytes> AnswerQuorlink(const Bytes& report) {
    auto request = std::make_shared<protocol::quor_link::Packet>(std::make_shared<Bytes>(report));
    // A frame is answered only if it parses and holds exactly one message; otherwise the host gets
    // no reply at all, not an error message.
    if (!request->valid || request->messages.size() != 1) return {};
    const std::uint8_t* message = request->messages.front().get();
    const std::size_t length = protocol::quor_link::Packet::MessageLength(request->messages.front());
    request->categoryId_ = message[2];
    request->functionId_ = message[3];
    // In a request bit 0x40 marks a read: a first byte of 0x41 gives '?', 0x01 gives '='. In a
    // reply the same bit marks an error, as set below.
    request->op_ = (message[0] & 0x40) ? '?' : '=';
    request->payload_ =
        std::make_shared<Bytes>(message + kMessageHeaderSize, message + kMessageHeaderSize + length);

    // Builds a reply to the request's category and function whose payload is the single byte
    // `code`, in a packet given the size of the received report.
    const auto error = [&](std::uint8_t code) {
      protocol::quor_link::Packet packet(static_cast<std::uint32_t>(report.size()), request->HeaderByte(1),
                                         request->HeaderByte(2), request->HeaderByte(2), request->categoryId_,
                                         request->functionId_, std::make_shared<Bytes>(1, code),
                                         std::string(), protocol::ValueNames{}, true);
      // Mark the message as an error on a packet read back from the built
      // bytes, whose sections are views of the very bytes that are sent.
      protocol::quor_link::Packet sent(std::make_shared<Bytes>(*packet.wire_));
      *sent.messages.front() |= 0x40;
      return std::vector<Bytes>{*sent.wire_};
    };
    const auto* entry = identifiers.FindQuorlink(request->categoryId_, request->functionId_);
    if (entry == nullptr) return error(kQlpUnknownCategory);
    request->name_ = entry->name;
    request->valueNames_ = entry->valueNames;
    std::shared_ptr<protocol::Packet> answer;
    try {
      if (quorlink->Write(request)) answer = quorlink->Read();
    } catch (const std::exception&) {
      answer = nullptr;
    }
    // Reached when the identifiers are known but the facade refused the request, threw or had no
    // reply; unknown identifiers were answered above with the other code.
    if (!answer || !answer->wire_) return error(kQlpNotHandled);
    return {*answer->wire_};
  }

  // Guards the use of the three facades. It is not recursive, so code that already holds it must
  // not call InitialReports, which locks it again.
  std::mutex mutex;
  std::mutex loaderMutex;
  usbsim::Responder firmwareLoader;          // guarded by loaderMutex
  usbsim::Responder blockTransferResponder;  // guarded by loaderMutex
  const CommandIdentifiers identifiers;
  const usbsim::DeviceSpec spec;
  const std::shared_ptr<protocol::channel::InMemoryMockState> state;
  const std::shared_ptr<protocol::channel::InMemoryMock> config;
  const std::shared_ptr<protocol::channel::InMemoryMock> quorlink;
  const std::shared_ptr<protocol::channel::InMemoryMock> version;
};

// ------------------------------------------------------------------ device

usbsim::DeviceSpec MockUsbDevice::BarSpec(std::uint16_t vendorId, std::uint16_t productId,
                                          std::wstring serialNumber, const platform::Guid& containerId) {
  usbsim::DeviceSpec spec;
  spec.vendorId = vendorId;
  spec.productId = productId;
  spec.serialNumber = std::move(serialNumber);
  spec.containerId = containerId;
  // The position in this list is the function number by which a transfer addresses a collection:
  // firmware 0, configuration 1, QLP 2.
  spec.hidCollections = {{kFirmwarePage, 1, {}}, {kConfigPage, 1, {}}, {kQuorlinkPage, 1, {}}};
  return spec;
}

std::shared_ptr<MockUsbDevice> MockUsbDevice::Plug(
    usbsim::DeviceSpec spec, std::shared_ptr<protocol::channel::InMemoryMockState> state,
    const device::firmware::Firmware& firmware) {
  std::shared_ptr<MockUsbDevice> device(new MockUsbDevice());
  device->state_ = state;
  // The engine gets a copy of `spec`, because the bus takes the original by move two lines further
  // down.
  device->engine_ = std::make_shared<Engine>(std::move(state), firmware, spec);
  // A weak pointer keeps the bus's responder from holding the engine alive. While a transfer is
  // being answered, the locked pointer does keep it alive; after that, late transfers get no
  // replies.
  std::weak_ptr<Engine> engine = device->engine_;
  device->id_ = usbsim::Bus::Instance().Plug(std::move(spec), [engine](const usbsim::Transfer& transfer) {
    const auto alive = engine.lock();
    return alive ? alive->Answer(transfer) : std::vector<Bytes>{};
  });
  // Has to follow the assignment of `id_`, which names the device whose queue receives the report.
  device->QueueVersionReport();
  return device;
}

// Leaves `id_` at 0, by which the destructor knows that there is nothing to remove from the bus.
std::shared_ptr<MockUsbDevice> MockUsbDevice::Unplugged(
    usbsim::DeviceSpec spec, std::shared_ptr<protocol::channel::InMemoryMockState> state,
    const device::firmware::Firmware& firmware) {
  std::shared_ptr<MockUsbDevice> device(new MockUsbDevice());
  device->state_ = state;
  device->engine_ = std::make_shared<Engine>(std::move(state), firmware, std::move(spec));
  return device;
}

std::vector<Bytes> MockUsbDevice::Answer(const usbsim::Transfer& transfer) {
  return engine_->Answer(transfer);
}

std::vector<std::pair<std::size_t, Bytes>> MockUsbDevice::InitialReports() {
  const auto collection = engine_->FirmwareCollection();
  if (!collection) return {};
  // VersionReport expects the caller to hold this lock. It is released on return, so
  // QueueVersionReport calls the bus without it.
  std::lock_guard<std::mutex> lock(engine_->mutex);
  return {{*collection, engine_->VersionReport()}};
}

void MockUsbDevice::QueueVersionReport() {
  for (auto& [collection, report] : InitialReports()) {
    usbsim::Bus::Instance().QueueReply(id_, false, collection, std::move(report));
  }
}

MockUsbDevice::~MockUsbDevice() {
  if (id_ == 0) return;
  auto& bus = usbsim::Bus::Instance();
  bus.Unplug(id_);
  bus.SetResponder(id_, {});
}

// Needs no lock, since the tables are const from the engine's construction on. The reference is
// valid only while the engine exists.
const CommandIdentifiers& MockUsbDevice::Identifiers() const { return engine_->identifiers; }

// May be called while the device is in use: a transfer that has already copied the old loader
// finishes with it.
void MockUsbDevice::SetFirmwareLoader(platform::usb::sim::Responder loader) {
  std::lock_guard<std::mutex> lock(engine_->loaderMutex);
  engine_->firmwareLoader = std::move(loader);
}

void MockUsbDevice::SetBlockTransferResponder(platform::usb::sim::Responder files) {
  std::lock_guard<std::mutex> lock(engine_->loaderMutex);
  engine_->blockTransferResponder = std::move(files);
}

}  // namespace bexlon::mock::sim
