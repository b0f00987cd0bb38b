// Removal of stale media device nodes: when a bar's playback endpoint
// cannot be found, every media-class node that carries the bar's model name
// (present or not) is removed and the device tree enumerated again, so that
// the bar's audio device is installed afresh.
//
// Results: 0 every matching node removed, 1 none found, 2 removed and a
// restart asked for, 3 removal refused (access denied: administrator rights
// needed), 4 any other failure. Trace lines go to the global trace log
// (component 0, level 5, failures level 3).
//
// Threading: runs on the caller's thread and keeps no state between calls;
// each call lists the class afresh and works on sets of its own, so two
// clean-ups may run at once. Lifetime: nothing outlives a call.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/media/MediaNodes.h"

namespace bexlon::device::audio {

inline constexpr int kDevnodeRemoved = 0;
inline constexpr int kDevnodeNotFound = 1;
inline constexpr int kDevnodeRebootRequired = 2;
inline constexpr int kDevnodeAccessDenied = 3;
inline constexpr int kDevnodeRemoveFailed = 4;

struct MediaDeviceRecord {
  std::string instanceId;
  std::string name;
};

// The model name a product's media nodes carry; empty for products without.
std::string MediaSearchName(std::int32_t productType);
// "media devnode removed ok." and the other texts of the result codes.
std::string CleanUpMessage(int code);
// " - (KRN media devnode removal message: ...)" for the test-tone road.
std::string CleanUpSuffix(int code);

void CleanMediaDescriptors(std::int32_t productType);
int KRNMediaDevnodeCleanup(std::int32_t productType);
std::vector<MediaDeviceRecord> ListMediaDevices();
MediaDeviceRecord GetMediaDeviceRecord(platform::media::DeviceInfoSet& set, platform::Dword element);
std::string GetDeviceDisplayName(platform::media::DeviceInfoSet& set, platform::Dword element);
std::string GetDeviceRegistryPropertyText(platform::media::DeviceInfoSet& set, platform::Dword element,
                                          platform::Dword property);
int RemoveKRNDeviceInstances(std::int32_t productType, const std::vector<MediaDeviceRecord>& list);
int RemoveDevice(platform::media::DeviceInfoSet& set, platform::Dword element);

}  // namespace bexlon::device::audio
