/*
 * Finds the media nodes whose name matches a product and removes them through the platform's
 * device information sets. KRNMediaDevnodeCleanup first reads the class into plain records, then
 * RemoveKRNDeviceInstances opens the matching ones in a second set and passes each to
 * RemoveDevice. The result code travels back up the same path and decides whether the device tree
 * is enumerated again. The sets are released on the way, and nothing but the code and the trace
 * lines remains.
 */
#include "device/audio/MediaCleanup.h"

#include <memory>

#include "Utilities/logging/TraceAgent.h"
#include "records/device/ProductType.h"

namespace bexlon::device::audio {

namespace {

using platform::Dword;
using platform::Win32Error;
using platform::media::DeviceInfoSet;
using utilities::logging::g_traceAgent;
using utilities::logging::kTraceComponentBase;
using utilities::logging::kTraceError;
using utilities::logging::kTraceInfo;

namespace err = platform::err;
namespace media = platform::media;

// One byte more than is offered to the system, so the last byte is free for a terminating zero.
constexpr Dword kPropertyBufferSize = 1025;
constexpr Dword kInstanceIdBufferSize = 200;
constexpr int kPropertyReadAttempts = 8;

template <typename... Args>
void Info(const char* format, Args&&... args) {
  g_traceAgent.Trace(kTraceInfo, kTraceComponentBase, nullptr, format, std::forward<Args>(args)...);
}

template <typename... Args>
void Failure(const char* format, Args&&... args) {
  g_traceAgent.Trace(kTraceError, kTraceComponentBase, nullptr, format, std::forward<Args>(args)...);
}

}  // namespace

// The result is compared for exact equality with a node's display name. The empty string for other
// products matches nothing, because ListMediaDevices drops records without a name, so the clean-up
// then ends as kDevnodeNotFound.
std::string MediaSearchName(std::int32_t productType) {
  switch (productType) {
    case ProductType::KRN120:
      return "KRN120";
    case ProductType::KRN150:
      return "KRN150";
    case ProductType::KRN160:
      return "Bexlon audio";
    default:
      return std::string();
  }
}

std::string CleanUpMessage(int code) {
  switch (code) {
    case kDevnodeRemoved:
      return "media devnode removed ok.";
    case kDevnodeNotFound:
      return "media devnode not found.";
    case kDevnodeRebootRequired:
      return "media devnode removed - reboot required.";
    case kDevnodeAccessDenied:
      return "media devnode access denied - admin mode required.";
    default:
      return "media devnode remove failed.";
  }
}

// Words the same codes for appending to another message. Code 2, for example, gives " - (KRN media
// devnode removal message: reboot required.)".
std::string CleanUpSuffix(int code) {
  // Stays in place for kDevnodeRemoveFailed and for codes the switch does not know.
  const char* text = "remove failed.";
  switch (code) {
    case kDevnodeRemoved:
      text = "media devnode removed - please try playing again.";
      break;
    case kDevnodeNotFound:
      text = "media devnode not found.";
      break;
    case kDevnodeRebootRequired:
      text = "reboot required.";
      break;
    case kDevnodeAccessDenied:
      text = "access denied - admin mode required.";
      break;
    default:
      break;
  }
  return std::string(" - (KRN media devnode removal message: ") + text + ")";
}

// The result is only traced here; a caller that needs the code has to use KRNMediaDevnodeCleanup.
void CleanMediaDescriptors(std::int32_t productType) {
  Info("   CleanMediaDescriptors ==>");
  const int code = KRNMediaDevnodeCleanup(productType);
  Info("   <== CleanMediaDescriptors: %s", CleanUpMessage(code));
}

int KRNMediaDevnodeCleanup(std::int32_t productType) {
  Info("      KRNMediaDevnodeCleanup ==>");
  const std::vector<MediaDeviceRecord> list = ListMediaDevices();
  Info("         %u media devices found.", static_cast<unsigned>(list.size()));
  const int code = RemoveKRNDeviceInstances(productType, list);
  // The tree is enumerated again only when every opened node went without a restart request or a
  // failure. If the root cannot be located, the step is skipped and the code still reports the
  // removal.
  if (code == kDevnodeRemoved) {
    media::DevInst root = 0;
    auto& nodes = media::MediaNodes();
    if (nodes.LocateRootDevNode(root) == media::kCrSuccess) nodes.ReenumerateDevNode(root);
  }
  Info("      <== KRNMediaDevnodeCleanup");
  return code;
}

std::vector<MediaDeviceRecord> ListMediaDevices() {
  std::vector<MediaDeviceRecord> list;
  Win32Error error = err::kOk;
  std::unique_ptr<DeviceInfoSet> set = media::MediaNodes().GetClassDevices(media::kMediaClass, error);
  // A class that cannot be listed looks like an empty one to the caller, which leads to
  // kDevnodeNotFound.
  if (!set) return list;
  for (Dword index = 0; set->HasElement(index); ++index) {
    MediaDeviceRecord record = GetMediaDeviceRecord(*set, index);
    // The identifier is needed to open the node again in another set and the name to match it, so
    // a record lacking either is of no use. One unreadable element does not end the listing.
    if (!record.instanceId.empty() && !record.name.empty()) list.push_back(std::move(record));
  }
  return list;
}

MediaDeviceRecord GetMediaDeviceRecord(DeviceInfoSet& set, Dword element) {
  MediaDeviceRecord record;
  record.name = GetDeviceDisplayName(set, element);
  char buffer[kInstanceIdBufferSize] = {};
  // The identifier is requested only if the list detail could be read; if either call fails,
  // instanceId stays empty.
  if (set.GetListDetail() == err::kOk &&
      set.GetDeviceInstanceId(element, buffer, kInstanceIdBufferSize) == media::kCrSuccess) {
    // Ends the text even if the identifier filled the whole buffer.
    buffer[kInstanceIdBufferSize - 1] = '\0';
    record.instanceId = buffer;
  }
  return record;
}

std::string GetDeviceDisplayName(DeviceInfoSet& set, Dword element) {
  std::string name = GetDeviceRegistryPropertyText(set, element, media::kSpdrpFriendlyName);
  // The description is only a fallback: a node with a friendly name is matched by that name alone,
  // even if its description would fit.
  if (name.empty()) name = GetDeviceRegistryPropertyText(set, element, media::kSpdrpDeviceDesc);
  return name;
}

std::string GetDeviceRegistryPropertyText(DeviceInfoSet& set, Dword element, Dword property) {
  std::vector<std::uint8_t> buffer(kPropertyBufferSize, 0);
  Dword type = 0;
  Dword required = 0;
  Win32Error error =
      set.GetRegistryProperty(element, property, type, buffer.data(), kPropertyBufferSize - 1, required);
  if (error == err::kOk) {
    // Stored text need not end in a zero, so one is set in the byte the call was not offered. The
    // string then ends at the first zero found.
    buffer[kPropertyBufferSize - 1] = 0;
    return std::string(reinterpret_cast<const char*>(buffer.data()));
  }
  // A longer text: read it again into a buffer of the size the system asked
  // for, as long as it keeps asking for more (a text that grows under us a
  // few times is given up).
  for (int attempt = 0;
       attempt < kPropertyReadAttempts && error == err::kInsufficientBuffer && type == media::kRegSz;
       ++attempt) {
    // Copied because the next call may write a new value to required. If 3000 bytes are asked for,
    // the buffer gets 3001 and buffer[3000] holds the terminator.
    const Dword size = required;
    buffer.assign(std::size_t{size} + 1, 0);
    error = set.GetRegistryProperty(element, property, type, buffer.data(), size, required);
    if (error == err::kOk) {
      buffer[size] = 0;
      return std::string(reinterpret_cast<const char*>(buffer.data()));
    }
  }
  // Reached on any other error, on a type other than kRegSz, or when the attempts run out. For the
  // friendly name, this is what sends GetDeviceDisplayName on to the description.
  return std::string();
}

int RemoveKRNDeviceInstances(std::int32_t productType, const std::vector<MediaDeviceRecord>& list) {
  Info("        RemoveKRNDeviceInstances ==>");
  Win32Error error = err::kOk;
  // Starts as a set without elements that receives only matching nodes, so the removal loop can
  // take every index it finds.
  std::unique_ptr<DeviceInfoSet> set = media::MediaNodes().CreateDeviceInfoList(media::kMediaClass, error);
  if (!set) {
    Failure("          SetupDiCreateDeviceInfoListEx failed.");
    return kDevnodeRemoveFailed;
  }
  const std::string searchName = MediaSearchName(productType);
  Info("          Searching for %s media device.", searchName);
  for (const MediaDeviceRecord& record : list) {
    // A node that cannot be opened is passed over. If none could be opened, the set has no first
    // element and the result stays kDevnodeNotFound.
    if (record.name == searchName) (void)set->OpenDeviceInfo(record.instanceId);
  }
  int code = kDevnodeNotFound;
  if (set->HasElement(0)) {
    bool restart = false;
    // Stops at the first refusal or failure, leaving earlier nodes removed and later ones
    // untouched. A restart request is remembered instead: results of 0, 2 and 0 for three nodes
    // give 2. Moving up by index relies on removed elements keeping their place in the set.
    for (Dword index = 0;; ++index) {
      Info("            Found one %s media device at index: %u.", searchName, static_cast<unsigned>(index));
      code = RemoveDevice(*set, index);
      if (code == kDevnodeAccessDenied || code == kDevnodeRemoveFailed) break;
      if (code == kDevnodeRebootRequired) restart = true;
      if (!set->HasElement(index + 1)) {
        code = restart ? kDevnodeRebootRequired : kDevnodeRemoved;
        break;
      }
    }
  }
  set.reset();
  Info("        <== RemoveKRNDeviceInstances");
  return code;
}

int RemoveDevice(DeviceInfoSet& set, Dword element) {
  Info("            RemoveDevice ==>");
  char buffer[kInstanceIdBufferSize] = {};
  const Win32Error detail = set.GetListDetail();
  // When the detail call failed, the identifier is not requested and kCrFailure takes the place of
  // its result.
  const Dword instance = detail == err::kOk ? set.GetDeviceInstanceId(element, buffer, kInstanceIdBufferSize)
                                            : media::kCrFailure;
  if (detail != err::kOk || instance != media::kCrSuccess) {
    const Dword lastError = detail != err::kOk ? detail : instance;
    Failure("              SetupDiGetDeviceInfoListDetail or CM_Get_Device_ID_ExA failed. Error: %u",
            static_cast<unsigned>(lastError));
    return kDevnodeRemoveFailed;
  }
  // The remove parameters have to be set on the element before the installer is called, since they
  // tell it what to do; an error here skips the call.
  Win32Error error = set.SetRemoveParams(element);
  if (error == err::kOk) error = set.CallRemoveInstaller(element);
  if (error != err::kOk) {
    Failure("              SetupDiSetClassInstallParams or SetupDiCallClassInstaller failed. Error: %u",
            static_cast<unsigned>(error));
    // Access denied gets its own code because administrator rights can cure it; both codes stop
    // the caller's loop.
    return error == err::kAccessDenied ? kDevnodeAccessDenied : kDevnodeRemoveFailed;
  }
  Dword flags = 0;
  // Either flag counts as a restart request. If the flags cannot be read, the node is reported as
  // plainly removed.
  if (set.GetInstallFlags(element, flags) == err::kOk &&
      (flags & (media::kDiNeedRestart | media::kDiNeedReboot)) != 0) {
    return kDevnodeRebootRequired;
  }
  Info("            <== RemoveDevice");
  return kDevnodeRemoved;
}

}  // namespace bexlon::device::audio
