// The small read-only questions asked of a device: its model text, its
// firmware build type and, for cameras of other vendors, a JSON description
// with their USB identifiers and friendly name.
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "Utilities/StringConversion.h"
#include "device/Device.h"
#include "mock/channel/MockFileText.h"
#include "mock/connection/FileConnectionMonitor.h"
#include "network/physical/ConnectionType.h"
#include "network/transport/ChannelType.h"

namespace bexlon {

namespace PT = device::ProductType;
using network::physical::ConnectionType;

namespace {

constexpr const char* kCamerasOnly = "generic uvc cameras only";
constexpr const char* kUnableToParse = "unable to parse info";

struct CameraInfo {
  std::uint32_t vendorId = 0;
  std::uint32_t productId = 0;
  std::string friendlyName;  // UTF-8
};

nlohmann::json MakeCameraInfoJson(const CameraInfo& info) {
  return nlohmann::json{{"vid", info.vendorId}, {"pid", info.productId}, {"friendlyName", info.friendlyName}};
}

// The friendly name of the connection's first UVC channel; empty without
// one.
std::wstring GetUvcFriendlyName(const network::physical::Connection& connection) {
  for (const auto& channel : connection.Channels()) {
    if (channel && channel->type_ == static_cast<std::int32_t>(network::transport::ChannelType::Uvc)) {
      return channel->name_;
    }
  }
  return {};
}

// "state"/`key` of a mock camera file: a decimal text or an integer; 0 for
// anything else. Throws std::invalid_argument for a text that does not start
// with a number and std::out_of_range for one beyond 32 bits.
std::uint32_t MockIdentifier(const nlohmann::json& file, const char* key) {
  const auto state = file.find("state");
  if (state == file.end() || !state->is_object()) return 0;
  const auto value = state->find(key);
  if (value == state->end()) return 0;
  if (value->is_string()) {
    // Decimal text, or the "0x" hexadecimal text that generated mock files
    // hold; anything else throws.
    const std::string text = value->get<std::string>();
    const auto start = text.find_first_not_of(' ');
    const bool hex = start != std::string::npos && text.compare(start, 2, "0x") == 0;
    return static_cast<std::uint32_t>(std::stoul(text, nullptr, hex ? 16 : 10));
  }
  if (value->is_number_integer()) return static_cast<std::uint32_t>(value->get<std::int64_t>());
  return 0;
}

}  // namespace

std::string Device::GetDeviceType() const {
  const auto threeNamed = [this] {
    int named = 0;
    for (const auto& component : GetComponents()) {
      if (!component.text.empty()) ++named;
    }
    return named == 3;
  };
  switch (productType_.load()) {
    case PT::KRN120:
      return "krn120";
    case PT::KRN150:
      return threeNamed() ? "dual-krn" : "krn150";
    case PT::KRN160:
      return threeNamed() ? "krn190" : "krn160";
    case PT::VYC70:
      return "vyc70";
    case PT::GenericUvc:
      return "generic-uvc";
    case PT::ZEPSystemHub:
      return "ZEP";
    case PT::ZEPAudioBar:
      return "ZEP_AudioBar";
    case PT::ZEPMicPod:
      return "ZEP_MicPod";
    default:
      return "Unrecognized device";
  }
}

std::string Device::GetFirmwareBuildType() const {
  const auto firmware = GetFirmware();
  switch (firmware ? firmware->buildType : -1) {
    case device::firmware::BuildType::Release:
      return "release";
    case device::firmware::BuildType::Development:
      return "development";
    case device::firmware::BuildType::Manufacturing:
      return "manufacturing";
    default:
      return "unknown";
  }
}

std::string Device::GetGenericCameraInfo() const {
  if (productType_.load() != PT::GenericUvc) return kCamerasOnly;
  const auto connections = GetConnections();
  for (const auto& facade : connections) {
    if (!facade->connection_ ||
        facade->connection_->type_ != static_cast<std::int32_t>(ConnectionType::Usb)) {
      continue;
    }
    const auto usb = std::dynamic_pointer_cast<protocol::connection::Usb>(facade);
    if (!usb || !usb->usbConnection_) continue;
    CameraInfo info;
    info.vendorId = static_cast<std::uint32_t>(usb->usbConnection_->vendorId & 0xFFFF);
    info.productId = static_cast<std::uint32_t>(usb->usbConnection_->productId & 0xFFFF);
    info.friendlyName = utilities::ToUtf8(GetUvcFriendlyName(*usb->usbConnection_));
    return MakeCameraInfoJson(info).dump();
  }
  for (const auto& facade : connections) {
    if (!facade->connection_ ||
        facade->connection_->type_ != static_cast<std::int32_t>(ConnectionType::File)) {
      continue;
    }
    const auto file = std::dynamic_pointer_cast<protocol::connection::File>(facade);
    if (!file || !file->fileConnection_) continue;
    // A file that cannot be read as a camera description answers as if
    // there were none.
    try {
      mock::SharedMockDocument read;
      std::string error;
      if (!mock::ReadMockDocument(file->fileConnection_->FilePath(), read, error)) return kUnableToParse;
      const nlohmann::json& document = *read;
      CameraInfo info;
      info.vendorId = MockIdentifier(document, "vid");
      info.productId = MockIdentifier(document, "pid");
      info.friendlyName = document.at("friendlyName").get<std::string>();
      return MakeCameraInfoJson(info).dump();
    } catch (const std::exception&) {
      return kUnableToParse;
    }
  }
  return kUnableToParse;
}

}  // namespace bexlon
