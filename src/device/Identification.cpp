// Product type, build type and firmware version of a device.
//
// The queries walk each connection facade's channel map in key order
// ("config" < "fw-version" < "quorlink"), so a device that has several of
// these channels answers from the first one that settles the question.
#include <algorithm>
#include <exception>
#include <string>

#include "Utilities/ByteOrder.h"
#include "Utilities/KitError.h"
#include "Utilities/logging/TraceAgent.h"
#include "device/Device.h"
#include "device/configuration/Agent.h"
#include "network/physical/ConnectionType.h"
#include "network/transport/ChannelType.h"
#include "network/transport/SpiChannel.h"
#include "protocol/camera/Packets.h"
#include "protocol/channel/Uvc.h"
#include "protocol/configuration/Packet.h"
#include "protocol/firmware_version/Packet.h"

namespace bexlon {

namespace PT = device::ProductType;
namespace BT = device::firmware::BuildType;
using network::physical::ConnectionType;
using network::transport::ChannelType;
using protocol::channel::Facade;
using utilities::logging::g_traceAgent;

namespace {

constexpr std::int32_t kMakerVendor = 0x5C93;

// A facade without a connection yields -1 instead of being dereferenced. IsKind and the label
// choice in ReadFirmwareVersion both build on this value.
std::int32_t KindOf(const protocol::connection::Facade& facade) {
  return facade.connection_ ? facade.connection_->type_ : -1;
}

std::int32_t TransportType(const Facade& facade) { return facade.transport_ ? facade.transport_->type_ : -1; }

bool IsKind(const protocol::connection::Facade& facade, ConnectionType kind) {
  return KindOf(facade) == static_cast<std::int32_t>(kind);
}

// Selects `protocol` on a facade that is not already set to it (a facade
// shared with a running agent is then left untouched).
void SelectProtocol(Facade& facade, const std::string& protocol) {
  // The comparison comes first because SetProtocol would otherwise run again on each query, also
  // on a facade that an agent is using.
  if (facade.protocol_ != protocol) facade.SetProtocol(protocol);
}

// Product types whose version reply is laid out major, minor, patch (4 bytes,
// most significant first), with the build byte at 7.
bool HasPlainVersionLayout(std::int32_t productType) {
  return productType == PT::KRN120 || productType == PT::KRN160 || productType == PT::ZEPSystemHub ||
         productType == PT::ZEPAudioBar || productType == PT::ZEPMicPod;
}

// The version bytes of a "fw-version" reply. A HID feature report keeps its
// report id in front of the data; the plain layout starts after it.
std::vector<std::uint8_t> VersionData(const Facade& facade, std::int32_t productType,
                                      std::vector<std::uint8_t> bytes) {
  // Dropping the report id gives each transport the same offsets: in a nine-byte HID reply the
  // build byte sits at 8, and after the erase at 7. An empty reply stays empty and is caught by
  // the callers' size checks.
  if (HasPlainVersionLayout(productType) &&
      TransportType(facade) == static_cast<std::int32_t>(ChannelType::Hid) && !bytes.empty()) {
    bytes.erase(bytes.begin());
  }
  return bytes;
}

// The build type of a version reply's build byte; false leaves it unknown.
bool BuildFromByte(std::uint8_t value, std::int32_t& buildType, bool sixIsRelease) {
  // Writes buildType only when it returns true. Callers pass in the type found so far, so an
  // unlisted byte such as 2 leaves that type standing.
  switch (value) {
    case 0:
      buildType = BT::Release;
      return true;
    case 1:
      buildType = BT::Development;
      return true;
    case 3:
      buildType = BT::Manufacturing;
      return true;
    // BuildTypeFromVersionChannel takes 6 as release; the version readings pass false, so there a
    // 6 keeps the type found before.
    case 6:
      if (!sixIsRelease) return false;
      buildType = BT::Release;
      return true;
    default:
      return false;
  }
}

// For a short reply the identification can go on without: the caller keeps what it had.
// ThrowShortReply is for those that end it.
void TraceShortReply(const char* what, std::size_t size, std::size_t needed) {
  g_traceAgent.Trace(utilities::logging::kTraceWarning, utilities::logging::kTraceComponentBase, nullptr,
                     "Identification: %s reply of %zu bytes, %zu needed", what, size, needed);
}

// When ReadFirmware is the caller's caller, it catches this error and returns the fallback record,
// with this text in the trace.
[[noreturn]] void ThrowShortReply(const char* what, std::size_t size, std::size_t needed) {
  throw utilities::KitError("ErrorOutOfRange", std::string("the ") + what + " reply holds " +
                                                   std::to_string(size) + " bytes, " +
                                                   std::to_string(needed) + " needed");
}

std::string MockFileName(const protocol::connection::File& file) {
  return file.fileConnection_ ? file.fileConnection_->FilePath().string() : std::string();
}

std::shared_ptr<device::command::Response> InvokeRead(device::configuration::Agent& agent,
                                                      const std::string& name) {
  std::shared_ptr<device::command::Response> response;
  // The callback stores into a local variable by reference, so the agent must call it before
  // Invoke returns. A null result means that no response came, and both users test for it.
  agent.Invoke(name, [&response](std::shared_ptr<device::command::Response> r) { response = std::move(r); });
  return response;
}

}  // namespace

namespace device {

std::shared_ptr<protocol::Packet> MakeFirmwareVersionPacket(
    std::shared_ptr<std::vector<std::uint8_t>> bytes) {
  return std::make_shared<protocol::firmware_version::Packet>(std::move(bytes));
}

}  // namespace device

// ---------------------------------------------------------------- finders

std::shared_ptr<protocol::connection::Usb> Device::FindUsbConnection() const {
  // A facade must pass both the kind test and the cast; the first that does is the answer, and
  // null means there is none. The file, SPI and UDP finders work the same way.
  for (const auto& facade : GetConnections()) {
    if (!IsKind(*facade, ConnectionType::Usb)) continue;
    if (auto usb = std::dynamic_pointer_cast<protocol::connection::Usb>(facade)) return usb;
  }
  return nullptr;
}

std::shared_ptr<protocol::connection::SPI> Device::FindSpiConnection() const {
  for (const auto& facade : GetConnections()) {
    if (!IsKind(*facade, ConnectionType::Spi)) continue;
    if (auto spi = std::dynamic_pointer_cast<protocol::connection::SPI>(facade)) return spi;
  }
  return nullptr;
}

std::shared_ptr<protocol::connection::File> Device::FindFileConnection() const {
  for (const auto& facade : GetConnections()) {
    if (!IsKind(*facade, ConnectionType::File)) continue;
    if (auto file = std::dynamic_pointer_cast<protocol::connection::File>(facade)) return file;
  }
  return nullptr;
}

std::shared_ptr<protocol::connection::SockConnectionFacade> Device::FindSocketConnection() const {
  for (const auto& facade : GetConnections()) {
    // Here the cast alone decides, with no test of the connection's kind.
    if (auto socket = std::dynamic_pointer_cast<protocol::connection::SockConnectionFacade>(facade))
      return socket;
  }
  return nullptr;
}

std::shared_ptr<protocol::connection::UDPSockConnectionFacade> Device::FindUdpConnection() const {
  for (const auto& facade : GetConnections()) {
    if (!IsKind(*facade, ConnectionType::Udp)) continue;
    if (auto udp = std::dynamic_pointer_cast<protocol::connection::UDPSockConnectionFacade>(facade))
      return udp;
  }
  return nullptr;
}

// ---------------------------------------------------------------- product type

void Device::DetermineProductType() { productType_.store(ReadProductType()); }

// The first kind of connection found decides, in the order USB, file, socket, UDP, SPI; with none
// of them the type is Unrecognized. The result is only returned, not stored, so that
// IdentifyFromWholeMockDocument can still reject it.
std::int32_t Device::ReadProductType() const {
  std::int32_t type = PT::Unrecognized;
  if (const auto usb = FindUsbConnection()) {
    const auto& connection = usb->usbConnection_;
    // Another maker's device, or a USB facade without connection data, becomes GenericUvc, and
    // ReadFirmware then sends it no query.
    if (!connection || connection->vendorId != kMakerVendor) {
      type = PT::GenericUvc;
    } else {
      switch (connection->productId) {
        case 0x0001:
          type = PT::KRN150;
          break;
        // Both ids name the same product. The one with 0x8000 added is what DetermineBuildType
        // takes as a manufacturing build, so a new pair must be entered there too.
        case 0x0002:
        case 0x8002:
          type = PT::KRN120;
          break;
        case 0x0003:
        case 0x8003:
          type = PT::KRN160;
          break;
        case 0x0004:
        case 0x8004:
          type = PT::ZEPSystemHub;
          break;
        case 0x0011:
          type = PT::VYC70;
          break;
        // An unknown product of this maker is kept apart from GenericUvc: ReadFirmware still
        // queries it, and DetermineBuildType may ask its "config" channel.
        default:
          type = PT::Unrecognized;
          break;
      }
    }
  } else if (const auto file = FindFileConnection()) {
    type = file->GetProductType();
  } else if (const auto socket = FindSocketConnection()) {
    type = socket->GetProductType();
  } else if (const auto udp = FindUdpConnection()) {
    type = udp->GetProductType();
  } else if (const auto spi = FindSpiConnection()) {
    type = spi->GetProductType();
  }
  return type;
}

// ---------------------------------------------------------------- mock files

std::optional<protocol::connection::File::DocumentVersion> Device::AwaitWholeMockDocument(
    const protocol::connection::File& file, int& readings) {
  using Reading = protocol::connection::File::Reading;
  // Reads at least once, even with `readings` at 0. The caller's count is used up across calls:
  // with 3 left, a file that stays unfinished gets three readings with two pauses between them,
  // and the count ends at 0.
  for (;;) {
    protocol::connection::File::DocumentVersion version;
    const Reading found = file.ReadWhole(version);
    if (readings > 0) --readings;
    if (found == Reading::Whole) return version;
    // Waiting is only for an unfinished file; an unreadable one ends the loop at once and without
    // the warning.
    if (found == Reading::Unreadable || readings == 0 || stop_.StopRequested()) {
      if (found == Reading::Unfinished) {
        g_traceAgent.Trace(utilities::logging::kTraceWarning, utilities::logging::kTraceComponentBase,
                           nullptr, "Mock file %s does not read whole", MockFileName(file));
      }
      return std::nullopt;
    }
    // A stop cuts the pause short. The loop then reads once more, so a file that has become whole
    // by then is still accepted.
    clock_->Sleep(kWholeDocumentPause, stop_);
  }
}

std::optional<protocol::connection::File::DocumentVersion> Device::IdentifyFromWholeMockDocument(
    const protocol::connection::File& file, std::optional<protocol::connection::File::DocumentVersion> read) {
  // Both readings go into locals until the version check below has passed. ReadFirmware gets the
  // type as an argument because productType_ may still hold the previous one.
  const std::int32_t type = ReadProductType();
  auto firmware = ReadFirmware(type);
  // The file as it is after the identity was read: the same version as the
  // whole one before means that every reading in between was of that
  // document.
  protocol::connection::File::DocumentVersion after;
  // Needs a whole reading before, a version that can be read now, and the two being equal. A file
  // that went from one whole document to another in between fails the test, since type and
  // firmware may come from different ones.
  const bool whole = read && file.VersionNow(after) && after == *read;
  // A device without a firmware record takes what was read even if it was not whole, so that it
  // has an identity at all.
  if (whole || !GetFirmware()) {
    productType_.store(type);
    std::lock_guard<std::mutex> lock(identityMutex_);
    firmware_ = std::move(firmware);
  } else {
    // Read from part of a file, or from several versions of it: a device
    // identified before keeps what a whole document told then.
    g_traceAgent.Trace(utilities::logging::kTraceWarning, utilities::logging::kTraceComponentBase, nullptr,
                       "Mock file %s was not read whole: the device keeps its identity", MockFileName(file));
  }
  // An empty result tells ReadMockDeviceAgain that the identity rests on no known version; its
  // comparisons then cannot match, and the next whole document is read.
  return whole ? read : std::nullopt;
}

void Device::ReadMockDeviceAgain(const protocol::connection::File& file,
                                 std::optional<protocol::connection::File::DocumentVersion> read,
                                 bool components, int& readings) {
  // Counts from 2 because the identification that produced `read` was the first: a limit of 3
  // would allow two more rounds here. A file that keeps changing therefore cannot hold the loop
  // forever.
  for (int reading = 2; reading <= kMockDeviceReadings && !stop_.StopRequested(); ++reading) {
    // A file still at the version the device was read from is not read
    // again (a mock file may hold up to 16 MiB).
    protocol::connection::File::DocumentVersion unchanged;
    if (read && file.VersionNow(unchanged) && unchanged == *read) return;
    const auto now = AwaitWholeMockDocument(file, readings);
    // Unchanged: every reading was of that one whole document. Gone or not
    // whole: there is nothing better to read the device from.
    if (!now || now == read) return;
    g_traceAgent.Trace(utilities::logging::kTraceWarning, utilities::logging::kTraceComponentBase, nullptr,
                       "Mock file %s changed while its device was read: reading it again",
                       MockFileName(file));
    // The new identity must be in place before the agents, components and commands are made again
    // from it. If the file changes during these steps, the version check of the next round
    // notices, as `read` now holds the version used here.
    read = IdentifyFromWholeMockDocument(file, now);
    CreateAgents();
    if (components) RefreshComponents();
    LoadSupportedCommands();
  }
}

// ---------------------------------------------------------------- firmware

std::shared_ptr<device::firmware::Firmware> Device::FallbackFirmware(std::int32_t productType,
                                                                     const std::string& reason) {
  // The record keeps the product type, marks the build Unknown and leaves the version numbers at
  // their defaults, so a failed identification still yields a record rather than null.
  g_traceAgent.Trace(utilities::logging::kTraceError, utilities::logging::kTraceComponentBase, nullptr,
                     "Identification failed: %s", reason);
  auto record = std::make_shared<device::firmware::Firmware>();
  record->productType = productType;
  record->buildType = BT::Unknown;
  return record;
}

void Device::IdentifyFirmware() {
  // The exchanges with the device run before the lock is taken, so readers of the identity wait
  // only for the pointer to be replaced, not for the device.
  auto record = ReadFirmware(productType_.load());
  std::lock_guard<std::mutex> lock(identityMutex_);
  firmware_ = std::move(record);
}

std::shared_ptr<device::firmware::Firmware> Device::ReadFirmware(std::int32_t productType) {
  auto record = std::make_shared<device::firmware::Firmware>();
  record->productType = productType;
  record->buildType = BT::Release;
  // A GenericUvc device is sent nothing: its record stays at the default version numbers and
  // counts as release.
  if (record->productType != PT::GenericUvc) {
    try {
      // The build type has to come first, because the version reading receives it by reference and
      // may replace it. A KRN150 whose version channel reports major 100, for example, ends as
      // Development whatever was found here.
      std::int32_t buildType = DetermineBuildType(record->productType);
      const device::FirmwareVersion version = ReadFirmwareVersion(productType, buildType);
      record->major = version.major;
      record->minor = version.minor;
      record->patch = version.patch;
      record->buildType = buildType;
    } catch (const std::exception& e) {
      // An error discards the build type found so far as well, so the caller gets either the full
      // result or the fallback, not a mixture.
      return FallbackFirmware(productType, e.what());
    }
  }
  return record;
}

// Goes from sources that need no exchange to those that do: the USB product id, then what a mock
// or UDP connection states, then the camera rule, and last the channels. The first that settles it
// returns.
std::int32_t Device::DetermineBuildType(std::int32_t productType) {
  if (const auto usb = FindUsbConnection()) {
    const auto& connection = usb->usbConnection_;
    if (connection && (connection->productId == 0x8002 || connection->productId == 0x8003 ||
                       connection->productId == 0x8004)) {
      return BT::Manufacturing;
    }
  }
  // A mock knows its build type (a camera's is always release).
  if (const auto file = FindFileConnection()) {
    return file->GetProductType() == PT::VYC70 ? BT::Release : file->GetBuildType();
  }
  if (const auto socket = FindSocketConnection()) {
    return socket->GetProductType() == PT::VYC70 ? BT::Release : socket->GetBuildType();
  }
  if (const auto udp = FindUdpConnection()) {
    return udp->GetProductType() == PT::VYC70 ? BT::Release : udp->GetBuildType();
  }
  if (productType == PT::VYC70) return BT::Release;

  std::int32_t result = BT::Unknown;
  // For these types the "config" channel, first in key order, ends the walk. The others pass over
  // it and go on to "fw-version" and "quorlink".
  const bool askConfiguration = productType == PT::KRN120 || productType == PT::KRN150 ||
                                productType == PT::GenericUvc || productType == PT::Unrecognized;
  for (const auto& connection : GetConnections()) {
    for (const auto& [key, facade] : connection->GetChannels()) {
      if (!facade) continue;
      if (key == "config" && askConfiguration) {
        // The walk can end here because the call leaves Release or Manufacturing in `result` even
        // when the request fails.
        BuildTypeFromConfiguration(facade, result);
        return result;
      }
      if (key == "fw-version") {
        // Only a KRN160 ends the walk here. For other types the value is provisional, and a
        // "quorlink" channel that follows may replace it.
        if (BuildTypeFromVersionChannel(facade, productType, result)) return result;
      } else if (key == "quorlink") {
        if (IsKind(*connection, ConnectionType::Usb)) {
          BuildTypeFromDiscovery(facade, "hid-qlp", productType, result);
        } else if (IsKind(*connection, ConnectionType::Spi)) {
          BuildTypeFromDiscovery(facade, "spi-qlp", productType, result);
        }
      }
    }
  }
  return result;
}

// The configuration firmware-version request of a manufacturing build: a
// device that answers it runs manufacturing firmware.
bool Device::BuildTypeFromConfiguration(const std::shared_ptr<Facade>& facade, std::int32_t& result) {
  // Release is the answer unless the device proves otherwise: a failed parse or an exception
  // leaves it standing.
  result = BT::Release;
  try {
    SelectProtocol(*facade, "config");
    auto request = std::make_shared<protocol::configuration::Packet>(
        1, 0, 1, 4, 4, 1, nullptr, "firmware_version", protocol::ValueNames{});
    // Held over the write, both pauses and the read, so that nobody else who takes this lock can
    // place an exchange between request and reply.
    protocol::channel::FacadeLock lock(*facade);
    facade->Write(request);
    clock_->Sleep(kBuildQueryPause, stop_);
    const auto reply = facade->Read();
    clock_->Sleep(kBuildQueryPause, stop_);
    if (request->ParseReply(reply).success) result = BT::Manufacturing;
  } catch (const std::exception& e) {
    g_traceAgent.Trace(utilities::logging::kTraceWarning, utilities::logging::kTraceComponentBase, nullptr,
                       "Identification: build-type request failed: %s", std::string(e.what()));
  }
  return true;
}

// Byte 7 of the firmware-version reply. True when the walk ends here.
bool Device::BuildTypeFromVersionChannel(const std::shared_ptr<Facade>& facade, std::int32_t productType,
                                         std::int32_t& result) {
  try {
    SelectProtocol(*facade, "fw-version");
    const auto request = device::MakeFirmwareVersionPacket(std::make_shared<Bytes>());
    protocol::ReplyParseResult parsed;
    {
      // One lock covers write and read, which keeps the reply matched to this request; it is
      // released before the bytes are examined.
      protocol::channel::FacadeLock lock(*facade);
      facade->Write(request);
      parsed = request->ParseReply(facade->Read());
    }
    const Bytes data = VersionData(*facade, productType, std::move(parsed.data));
    if (productType == PT::KRN150 || HasPlainVersionLayout(productType)) {
      // The build byte is at index 7, so eight bytes are the least that will do. A shorter reply
      // is traced and `result` keeps its earlier value.
      if (data.size() < 8) {
        TraceShortReply("build-type", data.size(), 8);
      } else if (productType == PT::KRN150) {
        // A KRN150 sends a letter here, not a number: 'R' is release and every other value, 0
        // included, is development.
        result = data[7] == 'R' ? BT::Release : BT::Development;
      } else {
        BuildFromByte(data[7], result, true);
      }
    }
  } catch (const std::exception& e) {
    g_traceAgent.Trace(utilities::logging::kTraceWarning, utilities::logging::kTraceComponentBase, nullptr,
                       "Identification: build-type read failed: %s", std::string(e.what()));
  }
  // Holds for a KRN160 even when the reading failed. `result` may then still be Unknown, and the
  // build byte read in VersionFromChannel can fill it in.
  return productType == PT::KRN160;
}

void Device::BuildTypeFromDiscovery(const std::shared_ptr<Facade>& facade, const std::string& label,
                                    std::int32_t productType, std::int32_t& result) {
  // A temporary agent asks this one question and is gone on return. Its firmware record carries
  // the product type but no build type, since that is what is being asked for.
  device::configuration::Agent agent(productType);
  agent.StopWith(stop_);
  SelectProtocol(*facade, "quorlink");
  agent.AddChannel(label, facade);
  auto firmware = std::make_shared<device::firmware::Firmware>();
  firmware->productType = productType;
  agent.SetFirmware(firmware);
  const auto response = InvokeRead(agent, "qlp_discover");
  // Without a successful response `result` keeps what an earlier channel gave.
  if (!response || response->statusCode != device::command::kStatusSuccess) return;
  // Looks for the marker anywhere in the text, "-Release" first; a text with neither marker leaves
  // `result` as it was.
  if (response->stringValue.find("-Release") != std::string::npos) {
    result = BT::Release;
  } else if (response->stringValue.find("-Manufacturing") != std::string::npos) {
    result = BT::Manufacturing;
  }
}

device::FirmwareVersion Device::ReadFirmwareVersion(std::int32_t& buildType) {
  return ReadFirmwareVersion(productType_.load(), buildType);
}

device::FirmwareVersion Device::ReadFirmwareVersion(std::int32_t productType, std::int32_t& buildType) {
  for (const auto& connection : GetConnections()) {
    for (const auto& [key, facade] : connection->GetChannels()) {
      if (!facade) continue;
      if (key == "fw-version") {
        device::FirmwareVersion version;
        if (TransportType(*facade) == network::transport::SPIChannel::kChannelType) {
          // The outcome is not looked at: after failed attempts the version goes back as 0.0.0,
          // and no later channel is asked.
          VersionFromSpi(facade, buildType, version);
          return version;
        }
        // False moves on to the next channel, such as "quorlink"; an exception leaves the whole
        // walk.
        if (VersionFromChannel(facade, productType, buildType, version)) return version;
      } else if (key == "quorlink") {
        std::string label;
        // The label follows the kind of connection. Mock and UDP connections need one here
        // although DetermineBuildType answers for them before its own walk. A kind not listed ends
        // the walk with an empty version.
        switch (static_cast<ConnectionType>(KindOf(*connection))) {
          case ConnectionType::Usb:
            label = "hid-qlp";
            break;
          case ConnectionType::Spi:
            label = "spi-qlp";
            break;
          case ConnectionType::File:
          case ConnectionType::Socket:
            label = "mock-qlp";
            break;
          case ConnectionType::Udp:
            label = "udp-qlp";
            break;
          default:
            return {};
        }
        // The first "quorlink" channel is final, whether it gives a version or not.
        return VersionFromQuorlink(facade, label, productType, buildType);
      }
    }
  }
  return {};
}

// Up to five exchanges; a reply too short for its eight bytes counts as a
// failed one. 0.0.0 when none succeeds.
bool Device::VersionFromSpi(const std::shared_ptr<Facade>& facade, std::int32_t& buildType,
                            device::FirmwareVersion& version) {
  SelectProtocol(*facade, "fw-version");
  const auto request = device::MakeFirmwareVersionPacket(std::make_shared<Bytes>());
  // Taken once for all attempts, so the retries are not mixed with exchanges of another holder of
  // the lock.
  protocol::channel::FacadeLock lock(*facade);
  for (int attempt = 0; attempt < kSpiVersionAttempts; ++attempt) {
    protocol::ReplyParseResult parsed;
    try {
      facade->Write(request);
      parsed = request->ParseReply(facade->Read());
    } catch (const std::exception& e) {
      g_traceAgent.Trace(utilities::logging::kTraceWarning, utilities::logging::kTraceComponentBase, nullptr,
                         "Identification: SPI version read failed: %s", std::string(e.what()));
      continue;
    }
    if (!parsed.success) continue;
    const Bytes& d = parsed.data;
    if (d.size() < 8) {
      TraceShortReply("SPI version", d.size(), 8);
      continue;
    }
    version.major = d[0];
    version.minor = d[1];
    // Bytes 2 to 5 are one number, most significant byte first: 00 00 01 02 gives 256 + 2 = 258.
    // Byte 6 is not used.
    version.patch = static_cast<std::int32_t>(utilities::GetBe32(d.data() + 2));
    // With false, a build byte of 6 or an unlisted one keeps the type that DetermineBuildType
    // found; the version counts as read all the same.
    BuildFromByte(d[7], buildType, false);
    return true;
  }
  return false;
}

// One direct read of the channel. True when it gave the version.
bool Device::VersionFromChannel(const std::shared_ptr<Facade>& facade, std::int32_t productType,
                                std::int32_t& buildType, device::FirmwareVersion& version) {
  // A camera on UVC first has its information blocks 42 to 47 read into the facade's deviceInfo_,
  // each at the offset and with the room that InformationArea gives. One block that fails ends the
  // identification with an error, so no version is made from a partly filled area.
  if (productType == PT::VYC70 && TransportType(*facade) == static_cast<std::int32_t>(ChannelType::Uvc)) {
    auto uvc = std::dynamic_pointer_cast<protocol::channel::Uvc>(facade);
    if (!uvc) throw utilities::KitError("ErrorTransport", "the camera's version channel is not a UVC facade");
    for (std::uint8_t block = 42; block <= 47; ++block) {
      std::size_t offset = 0;
      std::size_t capacity = 0;
      protocol::channel::Uvc::InformationArea(block, offset, capacity);
      if (uvc->ReadBuffer(block, uvc->deviceInfo_.data() + offset, capacity) != 0) {
        throw utilities::KitError("ErrorRead",
                                  "camera information block " + std::to_string(block) + " cannot be read");
      }
    }
  }
  SelectProtocol(*facade, "fw-version");
  std::shared_ptr<protocol::Packet> reply;
  {
    protocol::channel::FacadeLock lock(*facade);
    // The class of the packet that comes back, not the product type, chooses between the two ways
    // of decoding below. A null reply matches neither and gives false.
    reply = facade->Read();
  }
  if (const auto packet = std::dynamic_pointer_cast<protocol::firmware_version::Packet>(reply)) {
    const Bytes raw = packet->bytes ? *packet->bytes : Bytes{};
    if (HasPlainVersionLayout(productType)) {
      const Bytes d = VersionData(*facade, productType, raw);
      const std::int32_t transport = TransportType(*facade);
      const bool mock = transport == static_cast<std::int32_t>(ChannelType::File) ||
                        transport == static_cast<std::int32_t>(ChannelType::Socket);
      // Only a KRN160 on a real transport takes its build type from byte 7 and so needs eight
      // bytes. For a mock, or another plain-layout product, the patch ends at byte 5 and six are
      // enough.
      const bool readsBuild = productType == PT::KRN160 && !mock;
      const std::size_t needed = readsBuild ? 8 : 6;
      if (d.size() < needed) ThrowShortReply("firmware-version", d.size(), needed);
      version.major = d[0];
      version.minor = d[1];
      version.patch = static_cast<std::int32_t>(utilities::GetBe32(d.data() + 2));
      // A byte of 0, 1 or 3 replaces the type found earlier. With 6, DetermineBuildType has
      // already read release from the same channel, and that stays.
      if (readsBuild) BuildFromByte(d[7], buildType, false);
      return true;
    }
    // The KRN150 has its own layout, with bytes 0 and 3 not used: 01 02 07 00 09 reads as 2.7.9.
    // The build type follows from the major number, 99 still being release and 100 development.
    if (productType == PT::KRN150) {
      if (raw.size() < 5) ThrowShortReply("firmware-version", raw.size(), 5);
      version.major = raw[1];
      version.minor = raw[2];
      version.patch = raw[4];
      buildType = version.major > 99 ? BT::Development : BT::Release;
      return true;
    }
    // A version packet for a product type without a known layout is not interpreted; the caller
    // goes on to its next channel.
    return false;
  }
  if (const auto camera = std::dynamic_pointer_cast<protocol::camera::Packet>(reply)) {
    const Bytes& d = camera->reply_.data;
    // A camera's patch is a single byte, unlike the four of the plain layout, so three bytes make
    // the whole version.
    if (d.size() < 3) ThrowShortReply("camera version", d.size(), 3);
    version.major = d[0];
    version.minor = d[1];
    version.patch = d[2];
    buildType = BT::Release;
    return true;
  }
  return false;
}

// Takes the build type by value: it is passed to the agent as part of the firmware record, and the
// caller's value stays as it was.
device::FirmwareVersion Device::VersionFromQuorlink(const std::shared_ptr<Facade>& facade,
                                                    const std::string& label, std::int32_t productType,
                                                    std::int32_t buildType) {
  device::configuration::Agent agent(productType);
  agent.StopWith(stop_);
  SelectProtocol(*facade, "quorlink");
  agent.AddChannel(label, facade);
  auto firmware = std::make_shared<device::firmware::Firmware>();
  firmware->productType = productType;
  firmware->buildType = buildType;
  agent.SetFirmware(firmware);
  const auto response = InvokeRead(agent, "firmware_version");
  device::FirmwareVersion version;
  // Failure gives 0.0.0 rather than an exception, so ReadFirmware keeps the build type it has
  // already found instead of falling back.
  if (!response || response->statusCode != device::command::kStatusSuccess) return version;
  const Bytes& payload = response->payload;
  // The version starts at byte 4 and the four patch bytes end at index 9, hence ten. A payload of
  // nine would cut the patch and is refused.
  if (payload.size() < 10) {
    TraceShortReply("quorlink firmware-version", payload.size(), 10);
    return version;
  }
  version.major = payload[4];
  version.minor = payload[5];
  version.patch = static_cast<std::int32_t>(utilities::GetBe32(payload.data() + 6));
  return version;
}

}  // namespace bexlon
