/*
 * Searches the USB tree for the first device that matches a vendor id, a product id and a serial
 * number or port, and hands its raw descriptors to a callback. The walk goes from each host
 * controller to its root hub and then depth first through nested hubs, asking every node through
 * control requests whose buffers serve as both input and output. A match sets a found flag that
 * ends the loops at all levels. The matched port's buffers live only as long as the callback runs.
 * Speed decoding is a separate step, meant for the information the callback receives, because the
 * walk corrects the speed byte beforehand.
 */
#include "network/physical/HubWalk.h"

#include <algorithm>
#include <array>
#include <optional>

#include "Utilities/ByteOrder.h"
#include "Utilities/StringConversion.h"
#include "Utilities/logging/TraceAgent.h"
#include "platform/usb/UsbPlatform.h"

namespace bexlon::network::physical {

namespace hub = platform::hub;
namespace err = platform::err;
using platform::Win32Error;
using utilities::GetLe16;
using utilities::GetLe32;
using utilities::PutLe16;
using utilities::PutLe32;
using utilities::Utf16LeToWide;
using utilities::logging::g_traceAgent;
using utilities::logging::kTraceComponentBase;
using utilities::logging::kTraceError;
using utilities::logging::kTraceInfo;

namespace {

// Longest name (bytes of the name structure) a controller or hub may
// announce; real names are well below 1 KiB.
constexpr std::uint32_t kMaxNameBytes = 4096;
constexpr std::uint16_t kEnglishUs = 0x0409;
// A descriptor states its length in one byte, so no string descriptor can be longer than this.
constexpr std::size_t kStringDescriptorMax = 255;

template <typename... Args>
void Info(const char* format, Args&&... args) {
  g_traceAgent.Trace(kTraceInfo, kTraceComponentBase, nullptr, format, std::forward<Args>(args)...);
}
template <typename... Args>
void Error(const char* format, Args&&... args) {
  g_traceAgent.Trace(kTraceError, kTraceComponentBase, nullptr, format, std::forward<Args>(args)...);
}

// Reads a name structure whose ActualLength lies at `lengthOffset` and whose
// text follows it: a probe of `probeSize` bytes for the length, then the full
// read. `ioctl` and the messages name the request in the traces.
enum class NameResult { Ok, CallFailed, InvalidLength };

// `name` is written only on Ok. On CallFailed `error` holds the code of the failed request; on
// InvalidLength it is kOk, because the call itself succeeded and only its answer was unusable, so
// callers trace the two cases differently.
NameResult ReadName(hub::UsbNode& node, std::uint32_t code, std::uint32_t port, std::size_t lengthOffset,
                    std::size_t probeSize, std::wstring& name, Win32Error& error) {
  std::vector<std::uint8_t> probe(probeSize, 0);
  // A length field at offset 0 means that the structure has no port field in front of it (the root
  // hub request). Otherwise the first four bytes select the port and must be filled in before each
  // call, since the answer overwrites the buffer.
  if (lengthOffset != 0) PutLe32(probe.data(), port);
  std::size_t returned = 0;
  error = node.Control(code, probe.data(), probe.size(), probe.data(), probe.size(), returned);
  if (error != err::kOk) return NameResult::CallFailed;
  // All four bytes of the length field must have arrived; otherwise the zeros of the probe would
  // be read as a length.
  if (returned < lengthOffset + 4) return NameResult::InvalidLength;
  const std::uint32_t actual = GetLe32(&probe[lengthOffset]);
  // The structure must hold at least the length field and one character
  // beyond the probe, and stay within a sane bound.
  if (actual < probeSize + 1 || actual > kMaxNameBytes) return NameResult::InvalidLength;
  std::vector<std::uint8_t> full(actual, 0);
  if (lengthOffset != 0) PutLe32(full.data(), port);
  returned = 0;
  error = node.Control(code, full.data(), full.size(), full.data(), full.size(), returned);
  if (error != err::kOk) return NameResult::CallFailed;
  // The text size below is computed from `returned`, so a count larger than the buffer is cut back
  // to keep the conversion inside it.
  returned = std::min(returned, full.size());
  // Only bytes beyond the length field are text. With the length at offset 4 the text starts at 8,
  // so 40 returned bytes hold 32 bytes, or 16 UTF-16 units, and 8 or fewer hold none.
  if (returned <= lengthOffset + 4) return NameResult::InvalidLength;
  name = Utf16LeToWide(full.data() + lengthOffset + 4, returned - lengthOffset - 4);
  return NameResult::Ok;
}

// Number of ports from the node information, or -1.
int ReadPortCount(hub::UsbNode& node) {
  std::array<std::uint8_t, hub::kNodeInformationSize> info{};
  std::size_t returned = 0;
  const Win32Error error = node.Control(hub::kIoctlGetNodeInformation, info.data(), info.size(), info.data(),
                                        info.size(), returned);
  // The count is a single byte, so one byte past its offset is enough. A short answer is traced as
  // invalid data, since the call left no error code of its own.
  if (error != err::kOk || returned <= hub::kNodeInformationPortsOffset) {
    Error("DeviceIoControl(IOCTL_USB_GET_NODE_INFORMATION) failed: %u",
          static_cast<unsigned>(error != err::kOk ? error : err::kInvalidData));
    return -1;
  }
  return info[hub::kNodeInformationPortsOffset];
}

// Strips spaces and underscores from both ends and keeps those inside: "__AB C_ " becomes "AB C".
// For text made only of them, `first` ends up behind `last`, and the result is empty.
std::wstring Trim(const std::wstring& text) {
  const auto keep = [](wchar_t c) { return c != L' ' && c != L'_'; };
  auto first = std::find_if(text.begin(), text.end(), keep);
  auto last = std::find_if(text.rbegin(), text.rend(), keep).base();
  return first < last ? std::wstring(first, last) : std::wstring();
}

// Containment is tested both ways, so "1234" matches "SN1234" whichever side holds the longer
// text. An empty text is contained in any other, so a side that trims to nothing matches whatever
// the other side is.
bool SerialsMatch(const std::wstring& descriptorSerial, const std::wstring& wanted) {
  const std::wstring a = Trim(descriptorSerial);
  const std::wstring b = Trim(wanted);
  return a.find(b) != std::wstring::npos || b.find(a) != std::wstring::npos;
}

// Whether `text` is a port's kernel name: "1-2", "1-3.2".
bool IsPortName(const std::wstring& text) {
  std::size_t at = 0;
  // Consumes a run of digits from `at` and tells whether there was at least one, so that "1-" and
  // "1-2." are refused.
  const auto number = [&] {
    const std::size_t first = at;
    while (at < text.size() && text[at] >= L'0' && text[at] <= L'9') ++at;
    return at > first;
  };
  // The order matters: the end of the text is tested before the character is read, and `at++`
  // steps over the dash before the second number. For "1-3.2" this leaves `at` at 3, on the dot,
  // for the loop below.
  if (!number() || at == text.size() || text[at++] != L'-' || !number()) return false;
  while (at < text.size()) {
    if (text[at++] != L'.' || !number()) return false;
  }
  return true;
}

// The port that an instance id's tail carries, and the serial number in
// front of it: "VYC&1-2" (one of two devices with one serial number) gives
// 1-2 and VYC; "6&1-2&0" (a device without a usable serial number) gives
// 1-2 and no serial number. Nothing for any other id.
struct PortId {
  // Compared as it stands, without trimming, with the location the hub reports for a port.
  std::wstring port;
  // Without a value the port alone identifies the device. A value may still be an empty string, as
  // for "&1-2", and is then compared like any other serial number.
  std::optional<std::wstring> serial;
};

std::optional<PortId> PortIdOf(const std::wstring& wanted) {
  const std::wstring head = L"6&";
  const std::wstring tail = L"&0";
  // The size test keeps head and tail from overlapping and leaves at least one character between
  // them. In "6&1-2&0" the middle is the 3 characters from position 2. This form goes first,
  // because the search for the last '&' below would find only "0" and give nothing.
  if (wanted.size() > head.size() + tail.size() && wanted.compare(0, head.size(), head) == 0 &&
      wanted.compare(wanted.size() - tail.size(), tail.size(), tail) == 0) {
    std::wstring port = wanted.substr(head.size(), wanted.size() - head.size() - tail.size());
    if (IsPortName(port)) return PortId{std::move(port), std::nullopt};
  }
  // A port's name holds no '&'.
  const std::size_t at = wanted.rfind(L'&');
  // Splitting at the last '&' keeps earlier ones in the serial number: "A&B&1-2" gives port 1-2
  // and serial number "A&B".
  if (at == std::wstring::npos || !IsPortName(wanted.substr(at + 1))) return std::nullopt;
  return PortId{wanted.substr(at + 1), wanted.substr(0, at)};
}

// Whether the device on a port, with serial number `descriptorSerial` and at
// `location` (empty where the hub gives none), is the one whose instance id
// ends in `wanted`. Serial numbers are compared trimmed, and match when one
// holds the other. Where the hub gives locations, an id that carries its
// device's port names that port: the device there matches when its serial
// number is the one in front of the port (or its text after the last '/',
// where the USB monitor cut the id). Elsewhere such an id matches only a
// device whose serial number holds it whole (one whose own serial number
// looks like such an id), so that each of two devices with one serial
// number, or without one, is found at its own port.
bool PortMatches(const std::wstring& descriptorSerial, const std::wstring& location,
                 const std::wstring& wanted) {
  // Without a location, or with an id that names no port, only the loose comparison of serial
  // numbers is left.
  const std::optional<PortId> id = location.empty() ? std::nullopt : PortIdOf(wanted);
  if (!id) return SerialsMatch(descriptorSerial, wanted);
  const std::wstring serial = Trim(descriptorSerial);
  // For "VYC&1-2", a device with serial number VYC at 1-2 passes here. Its twin at 1-3 skips this
  // block and fails the last test, since "VYC" does not contain "VYC&1-2".
  if (id->port == location) {
    if (!id->serial) return true;
    const std::wstring front = Trim(*id->serial);
    const std::size_t slash = descriptorSerial.rfind(L'/');
    if (front == serial ||
        (slash != std::wstring::npos && front == Trim(descriptorSerial.substr(slash + 1)))) {
      return true;
    }
  }
  // Containment counts in one direction only here. Using SerialsMatch instead would find "VYC"
  // inside "VYC&1-2" and accept the twin at the wrong port.
  return !serial.empty() && serial.find(Trim(wanted)) != std::wstring::npos;
}

}  // namespace

// The callback runs on the calling thread before this returns. Nothing reports the outcome: no
// callback can mean that no device matched, that a request ended the walk early, or that the
// matched device's configuration descriptor could not be read.
void FindUsbDevice(int vendorId, int productId, const std::wstring serialNumber,
                   const UsbDeviceCallback& callback) {
  EnumerateHostControllers(vendorId, productId, serialNumber, callback);
}

// Failures differ in reach. A controller or root hub that cannot be opened, or a root hub without
// a port count, costs only that branch, and the loop goes on. A failed interface query or root hub
// name request ends the whole search.
void EnumerateHostControllers(int vendorId, int productId, const std::wstring& serialNumber,
                              const UsbDeviceCallback& callback) {
  auto& usb = platform::usb::Usb();
  Win32Error error = err::kOk;
  auto set = usb.Devices().OpenPresentInterfaces(hub::kHostControllerInterfaceClass, error);
  if (!set || set->DeviceAt(0) != err::kOk) return;
  bool found = false;
  for (std::uint32_t index = 0; !found; ++index) {
    // Index 0 was already checked before the loop. For later ones a failure is the normal end of
    // the list and is not traced.
    if (index > 0 && set->DeviceAt(index) != err::kOk) break;
    error = set->InterfaceAt(index);
    if (error != err::kOk) {
      Error("SetupDiEnumDeviceInterfaces failed: %u", static_cast<unsigned>(error));
      break;
    }
    std::size_t detailSize = 0;
    error = set->InterfaceDetailSize(index, detailSize);
    // A size query made without a buffer normally answers "insufficient buffer" while still
    // delivering the size, so that code counts as success here.
    if (error != err::kOk && error != err::kInsufficientBuffer) {
      Error("SetupDiGetDeviceInterfaceDetail failed: %u", static_cast<unsigned>(error));
      break;
    }
    if (detailSize == 0) {
      Error("SetupDiGetDeviceInterfaceDetail returned '0' length");
      break;
    }
    std::wstring controllerPath;
    error = set->InterfacePath(index, controllerPath);
    if (error != err::kOk) {
      Error("SetupDiGetDeviceInterfaceDetail failed: %u", static_cast<unsigned>(error));
      break;
    }
    auto controller = usb.Hubs().OpenNode(controllerPath, error);
    if (!controller) {
      Error("Failed to open host controller device: %u", static_cast<unsigned>(error));
      continue;
    }
    Info("Successfully opened host controller: %ws", controllerPath);

    std::wstring rootName;
    const NameResult named =
        ReadName(*controller, hub::kIoctlGetRootHubName, 0, 0, hub::kRootHubNameProbeSize, rootName, error);
    if (named == NameResult::CallFailed) {
      Error("DeviceIoControl(IOCTL_USB_GET_ROOT_HUB_NAME) failed: %u", static_cast<unsigned>(error));
      break;
    }
    if (named == NameResult::InvalidLength || rootName.empty()) {
      Error("DeviceIoControl(IOCTL_USB_GET_ROOT_HUB_NAME) returned invalid length");
      break;
    }
    Info("%sSuccessfully got root hub name: %ws", std::string(), rootName);
    // The hub reports a bare device name; the Win32 device prefix turns it into a path that can be
    // opened.
    const std::wstring rootPath = L"\\\\.\\" + rootName;
    auto root = usb.Hubs().OpenNode(rootPath, error);
    if (!root) {
      Error("Failed to open root hub device: %u", static_cast<unsigned>(error));
      continue;
    }
    Info("%sSuccessfully opened root hub device: %ws", std::string(), rootPath);
    const int ports = ReadPortCount(*root);
    if (ports >= 0) {
      found = EnumerateHubPorts(*root, static_cast<std::uint32_t>(ports), vendorId, productId, serialNumber,
                                callback, std::string());
    }
  }
}

// Returns true once a device has matched, which also stops the callers' loops up to the
// controllers. A failed port query or hub name request ends this hub's loop, while a child hub
// that cannot be opened is only skipped. `prefix` grows by one tab per level and affects nothing
// but the traces.
bool EnumerateHubPorts(hub::UsbNode& hubNode, std::uint32_t ports, int vendorId, int productId,
                       const std::wstring& serialNumber, const UsbDeviceCallback& callback,
                       const std::string& prefix) {
  bool found = false;
  std::array<std::uint8_t, hub::kConnectionInformationExSize> info{};
  std::array<std::uint8_t, hub::kConnectionInformationExV2Size> info2{};
  const std::string childPrefix = prefix + "\t";
  // USB hub ports are numbered from 1, so the port count itself is the last valid number.
  for (std::uint32_t port = 1; port <= ports && !found; ++port) {
    // The buffer still holds the previous port's answer, which must not show through a shorter
    // one.
    info.fill(0);
    PutLe32(&info[hub::conninfo::kConnectionIndex], port);
    std::size_t returned = 0;
    Win32Error error = hubNode.Control(hub::kIoctlGetNodeConnectionInformationEx, info.data(), info.size(),
                                       info.data(), info.size(), returned);
    // The status takes four bytes, so its last byte, at offset + 3, must have arrived. The
    // descriptor, speed and hub fields used below lie in front of it in the Windows structure and
    // are then present too.
    if (error == err::kOk && returned <= hub::conninfo::kConnectionStatus + 3) error = err::kInvalidData;
    if (error != err::kOk) {
      Error("DeviceIoControl(IOCTL_USB_GET_NODE_CONNECTION_INFORMATION) failed: %u",
            static_cast<unsigned>(error));
      break;
    }
    const std::uint32_t status = GetLe32(&info[hub::conninfo::kConnectionStatus]);
    if (info[hub::conninfo::kDeviceIsHub] != 0) {
      Info("%s  Port %u: hub", prefix, static_cast<unsigned>(port));
      std::wstring hubName;
      // Here the port number takes the first four bytes, so the length field lies at offset 4.
      const NameResult named = ReadName(hubNode, hub::kIoctlGetNodeConnectionName, port, 4,
                                        hub::kNodeConnectionNameProbeSize, hubName, error);
      if (named == NameResult::CallFailed) {
        Error("DeviceIoControl(IOCTL_USB_GET_NODE_CONNECTION_NAME) failed: %u", static_cast<unsigned>(error));
        break;
      }
      if (named == NameResult::InvalidLength || hubName.empty()) {
        Error("DeviceIoControl(IOCTL_USB_GET_NODE_CONNECTION_NAME) returned invalid length");
        break;
      }
      Info("%sSuccessfully got hub name: %ws\n", childPrefix, hubName);
      const std::wstring hubPath = L"\\\\.\\" + hubName;
      auto child = platform::usb::Usb().Hubs().OpenNode(hubPath, error);
      if (!child) {
        Error("Failed to open hub device: %u", static_cast<unsigned>(error));
        continue;
      }
      Info("%sSuccessfully opened hub device: %ws\n", childPrefix, hubPath);
      const int childPorts = ReadPortCount(*child);
      if (childPorts >= 0) {
        found = EnumerateHubPorts(*child, static_cast<std::uint32_t>(childPorts), vendorId, productId,
                                  serialNumber, callback, childPrefix);
      }
      // Also reached after a match further down: the loop condition then sees `found` and stops
      // before the next port.
      continue;
    }
    if (status != hub::kDeviceConnected) {
      Info("%s  Port %u: empty", prefix, static_cast<unsigned>(port));
      continue;
    }
    // Offsets in the standard USB device descriptor: vendor id at 8, product id at 10, index of
    // the serial number string at 16.
    const std::uint8_t* descriptor = &info[hub::conninfo::kDeviceDescriptor];
    const std::uint16_t vid = GetLe16(descriptor + 8);
    const std::uint16_t pid = GetLe16(descriptor + 10);
    const std::uint8_t serialIndex = descriptor[16];
    Info("%s  Port %u: device connected", prefix, static_cast<unsigned>(port));
    Info("%sDevice(VID: 0x%04X PID: 0x%04X) connected on port %u", childPrefix, static_cast<unsigned>(vid),
         static_cast<unsigned>(pid), static_cast<unsigned>(port));

    info2.fill(0);
    // The V2 request expects the port, the structure's own size and the protocols of interest to
    // be filled in by the caller.
    PutLe32(&info2[hub::conninfo2::kConnectionIndex], port);
    PutLe32(&info2[hub::conninfo2::kLength], static_cast<std::uint32_t>(info2.size()));
    PutLe32(&info2[hub::conninfo2::kSupportedProtocols], hub::conninfo2::kProtocolUsb300);
    returned = 0;
    error = hubNode.Control(hub::kIoctlGetNodeConnectionInformationExV2, info2.data(), info2.size(),
                            info2.data(), info2.size(), returned);
    if (error == err::kOk && returned < info2.size()) error = err::kInvalidData;
    std::uint32_t flags = 0;
    if (error != err::kOk) {
      Error("DeviceIoControl(IOCTL_USB_GET_NODE_CONNECTION_INFORMATION_EX_V2) failed: %u",
            static_cast<unsigned>(error));
      // The port still has its information; only the V2 flags are
      // unknown, and count as none.
      PutLe32(&info2[hub::conninfo2::kFlags], 0);
    } else {
      flags = GetLe32(&info2[hub::conninfo2::kFlags]);
      // The first request can report a SuperSpeed device as high speed, and only the V2 flags
      // reveal the difference. The byte is corrected in `info` itself, so that the callback and
      // SpeedFromDeviceInfo see the corrected speed too.
      if (info[hub::conninfo::kSpeed] == hub::kUsbHighSpeed &&
          (flags & (hub::conninfo2::kFlagOperatingAtSuperSpeedOrHigher |
                    hub::conninfo2::kFlagOperatingAtSuperSpeedPlusOrHigher)) != 0) {
        info[hub::conninfo::kSpeed] = hub::kUsbSuperSpeed;
      }
    }
    switch (info[hub::conninfo::kSpeed]) {
      case hub::kUsbLowSpeed:
        Info("%s\tDevice speed: Low", prefix);
        break;
      case hub::kUsbFullSpeed:
        Info("%s\tDevice speed: Full", prefix);
        break;
      case hub::kUsbHighSpeed:
        Info("%s\tDevice speed: High", prefix);
        break;
      case hub::kUsbSuperSpeed:
        Info("%s\tDevice speed: Super%s", prefix,
             std::string((flags & hub::conninfo2::kFlagOperatingAtSuperSpeedPlusOrHigher) ? "SpeedPlus"
                                                                                          : "Speed"));
        break;
      default:
        break;
    }
    // Both ids are compared as 16-bit values. This test comes before the string request, so only
    // devices of the wanted product are asked for their serial number.
    if (vid != static_cast<std::uint16_t>(vendorId) || pid != static_cast<std::uint16_t>(productId)) continue;

    const std::wstring descriptorSerial = GetStringDescriptor(hubNode, port, serialIndex, kEnglishUs);
    Info("%s\tDevice descriptor serial: \"%ws\" serial to find: \"%ws\"", prefix, descriptorSerial,
         serialNumber);
    if (!PortMatches(descriptorSerial, hubNode.PortLocation(port), serialNumber)) continue;
    Info("%s\tDevice serial match - device found.", prefix);
    // Set before the configuration is read: the device has been identified, so the walk ends even
    // when the descriptor cannot be had and the callback is left out.
    found = true;
    const std::vector<std::uint8_t> config = GetConfigDescriptor(hubNode, port, 0);
    if (!config.empty() && callback) {
      BexlonUsbDeviceInfo deviceInfo;
      // These pointers refer to local buffers, and `info` is reused for other ports. A callback
      // that needs the data later must copy it.
      deviceInfo.connectionInformation = info.data();
      deviceInfo.connectionInformationV2 = info2.data();
      deviceInfo.configurationDescriptor = config.data() + hub::kDescriptorRequestHeaderSize;
      deviceInfo.configurationLength = config.size() - hub::kDescriptorRequestHeaderSize;
      callback(deviceInfo);
    }
  }
  return found;
}

// Reads twice: first the 9-byte configuration descriptor for its total length, then the whole set
// with interfaces and endpoints. The result keeps the request header in front, which the caller
// must skip, and is empty on any failure.
std::vector<std::uint8_t> GetConfigDescriptor(hub::UsbNode& hubNode, std::uint32_t port,
                                              std::uint8_t descriptorIndex) {
  constexpr std::size_t kHeader = hub::kDescriptorRequestHeaderSize;
  // Builds a fresh request each time, because the answer is written over the same buffer. The
  // header holds the port in 4 bytes, then the 8 bytes of a USB setup packet; the descriptor
  // follows it.
  const auto request = [&](std::vector<std::uint8_t>& buffer, std::uint16_t length, std::size_t& returned) {
    buffer.assign(kHeader + length, 0);
    PutLe32(&buffer[0], port);
    buffer[4] = 0x80;  // device to host, standard, device
    buffer[5] = 6;     // GET_DESCRIPTOR
    // The high byte is the descriptor type, 2 for configuration, and the low byte the index: index
    // 0 gives 0x0200.
    PutLe16(&buffer[6], static_cast<std::uint16_t>((2u << 8) | descriptorIndex));
    PutLe16(&buffer[8], 0);
    PutLe16(&buffer[10], length);
    returned = 0;
    const Win32Error error = hubNode.Control(hub::kIoctlGetDescriptorFromNodeConnection, buffer.data(),
                                             buffer.size(), buffer.data(), buffer.size(), returned);
    if (error != err::kOk) {
      Error("DeviceIoControl(IOCTL_USB_GET_DESCRIPTOR_FROM_NODE_CONNECTION) failed: %u",
            static_cast<unsigned>(error));
      return false;
    }
    return true;
  };
  std::vector<std::uint8_t> first;
  std::size_t returned = 0;
  if (!request(first, 9, returned)) return {};
  if (returned != kHeader + 9) {
    Error("Invalid buffer length returned.");
    return {};
  }
  const std::uint16_t total = GetLe16(&first[kHeader + 2]);
  // The total includes the 9-byte descriptor itself, so a smaller value cannot be right.
  if (total <= 8) {
    Error("Invalid configuration descriptor length returned.");
    return {};
  }
  std::vector<std::uint8_t> full;
  if (!request(full, total, returned)) return {};
  // For a total of 32, exactly the header plus 32 bytes must come back. The caller derives the
  // configuration's length from the buffer's size, so a partly filled buffer must not pass.
  if (returned != kHeader + total) {
    Error("Invalid buffer length returned.");
    return {};
  }
  // The two reads are separate requests; a different total means that the second answer does not
  // describe what the first one announced.
  if (GetLe16(&full[kHeader + 2]) != total) {
    Error("Invalid configuration descriptor length returned.");
    return {};
  }
  return full;
}

// Asks once for the largest possible size and relies on the descriptor's own length byte for the
// real one. Any failure gives an empty string, which is also the result for a valid descriptor
// without text.
std::wstring GetStringDescriptor(hub::UsbNode& hubNode, std::uint32_t port, std::uint8_t stringIndex,
                                 std::uint16_t languageId) {
  constexpr std::size_t kHeader = hub::kDescriptorRequestHeaderSize;
  std::vector<std::uint8_t> buffer(kHeader + kStringDescriptorMax, 0);
  PutLe32(&buffer[0], port);
  buffer[4] = 0x80;
  buffer[5] = 6;
  // Type 3 is a string descriptor: index 3 gives 0x0303.
  PutLe16(&buffer[6], static_cast<std::uint16_t>((3u << 8) | stringIndex));
  PutLe16(&buffer[8], languageId);
  PutLe16(&buffer[10], static_cast<std::uint16_t>(kStringDescriptorMax));
  std::size_t returned = 0;
  const Win32Error error = hubNode.Control(hub::kIoctlGetDescriptorFromNodeConnection, buffer.data(),
                                           buffer.size(), buffer.data(), buffer.size(), returned);
  if (error != err::kOk) {
    Error("DeviceIoControl(IOCTL_USB_GET_DESCRIPTOR_FROM_NODE_CONNECTION) failed: %u",
          static_cast<unsigned>(error));
    return {};
  }
  // The descriptor's own length and type bytes must have arrived.
  if (returned < kHeader + 2 || returned > buffer.size()) {
    Error("Invalid buffer length returned.");
    return {};
  }
  const std::uint8_t length = buffer[kHeader];
  if (buffer[kHeader + 1] != 3) {
    Error("Invalid descriptor type returned.");
    return {};
  }
  // The count returned must agree exactly with the length byte, which includes the two bytes for
  // length and type. A length of 10 thus needs the header plus 10 bytes and leaves 8 bytes, or 4
  // UTF-16 units, of text.
  if (returned != std::size_t{length} + kHeader || length < 2) {
    Error("Invalid descriptor length returned.");
    return {};
  }
  if (length % 2 != 0) {
    Error("Odd descriptor length returned.");
    return {};
  }
  // A string descriptor carries no terminator: its length bounds the text.
  return Utf16LeToWide(&buffer[kHeader + 2], std::size_t{length} - 2);
}

// Maps the speed to 1 (low) through 5 (SuperSpeedPlus). `speed` is left untouched when a pointer
// is null or the speed byte is unknown, so the caller must give it a starting value.
void SpeedFromDeviceInfo(const BexlonUsbDeviceInfo& info, std::int32_t& speed) {
  if (info.connectionInformation == nullptr || info.connectionInformationV2 == nullptr) return;
  const std::uint32_t flags = GetLe32(info.connectionInformationV2 + hub::conninfo2::kFlags);
  switch (info.connectionInformation[hub::conninfo::kSpeed]) {
    case hub::kUsbLowSpeed:
      speed = 1;
      break;
    case hub::kUsbFullSpeed:
      speed = 2;
      break;
    case hub::kUsbHighSpeed:
      speed = 3;
      break;
    case hub::kUsbSuperSpeed:
      // If the V2 request failed, the walk has set the flags to zero, so a SuperSpeed device is
      // then reported as 4.
      speed = (flags & hub::conninfo2::kFlagOperatingAtSuperSpeedPlusOrHigher) != 0 ? 5 : 4;
      break;
    default:
      break;
  }
}

}  // namespace bexlon::network::physical
