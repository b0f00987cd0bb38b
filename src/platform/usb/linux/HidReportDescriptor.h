// The capabilities of a HID interface read from its report descriptor, the
// way the HID API reports them: the usage page and usage of the first
// top-level collection, and the length of the longest input, output and
// feature report in bytes, counting the report id byte (which a report
// without ids carries as 0), as a report buffer must hold them.
//
// The descriptor is outside input (the device's word): the parser reads
// only what lies inside the bytes given, bounds its collection depth, its
// global-item stack and every size, and answers "not parsable" for anything
// malformed instead of guessing.
//
// Threading: pure function; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace bexlon::platform::usb::linuxhid {

// The largest report descriptor the kernel gives (HID_MAX_DESCRIPTOR_SIZE);
// ParseReportDescriptor refuses a longer one.
inline constexpr std::size_t kMaxReportDescriptorBytes = 4096;

struct ReportCaps {
  std::uint16_t usagePage = 0;
  std::uint16_t usage = 0;
  std::uint16_t inputReportByteLength = 0;
  std::uint16_t outputReportByteLength = 0;
  std::uint16_t featureReportByteLength = 0;
  // True when the descriptor declares report ids: every report then starts
  // with its id on the wire; otherwise the device sends reports without one.
  bool numberedReports = false;
};

// nullopt for a descriptor that is malformed or has no top-level
// application collection.
std::optional<ReportCaps> ParseReportDescriptor(const std::uint8_t* data, std::size_t length);

// Whether the descriptor declares report ids (a Report ID item with an id),
// read from its items alone, without the bounds and rules of
// ParseReportDescriptor: so it answers for every descriptor a device may
// send, also one that parser refuses (nested deeper than it goes, say). A
// device whose descriptor declares ids sends every report behind its id.
// The walk stops at an item that runs past the end.
bool DeclaresReportIds(const std::uint8_t* data, std::size_t length);

}  // namespace bexlon::platform::usb::linuxhid
