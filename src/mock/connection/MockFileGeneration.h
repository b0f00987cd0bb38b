// Writing a new mock device file for an application.
//
// The file holds only what identifies the mock: "type", "buildType" and
// "state" "firmwareVersion" (and for a generic UVC camera its friendly name
// and USB ids; for ZEP products the three component counts). Everything else
// comes from the product type's default status when the mock is first
// opened. Once its directory is watched, the mock-file monitor reports it as
// a connection.
//
// Threading: any thread; the id counter is atomic. Failures go to the
// diagnostics sink; how a ZEP file's counts were read goes to the trace log.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>

namespace bexlon::mock {

// Where a device manager's generated-id counter starts; the first generated
// product id is one above it.
inline constexpr std::int32_t kFirstMockPidCounter = 32;

// Why no mock device file of `productType` with `buildType` (the codes of
// GenerateMockDeviceFile) can be made, or null when one can: the one
// sentence that says which products and build it concerns, by the names
// the generator's callers give them, and why. A KRN150 or dual KRN has no
// manufacturing defaults: such a file would give the device no identity,
// so it would never be listed.
const char* MockFileRefusal(std::int32_t productType, std::int32_t buildType);

// The version text a mock device file is asked for with ("major.minor.build",
// as generateMockDeviceFile and the simulated bars take it): its first three
// "."-separated numbers, each read as std::stoi reads it (leading blanks and
// a sign taken, the first other character ends it); missing numbers are 0.
// Throws what std::stoi throws: std::invalid_argument for a part that holds
// no number ("", "abc", "1..3"), std::out_of_range for one beyond an int.
void ParseVersionText(const std::string& text, std::int32_t (&numbers)[3]);

// Writes the mock device file `path` for `productType` (ProductType codes 0
// to 7) with the version `major`.`minor`.`build` and `buildType` (0 release,
// 1 development, 2 manufacturing). A `productId` of 0 takes the next value
// of `mockPidCounter` (also when nothing is written then).
//
// Nothing is written for a product and build type that MockFileRefusal
// refuses (with the diagnostic line "failed to create mock device file
// <path>: <reason>"), and, silently, for a path without a file name, without the
// exact extension ".json", holding a NUL character (the file system would
// take the path only up to it), or naming a file that exists (never overwritten,
// also when it appears meanwhile). A missing parent directory is created,
// one level only. An unknown product type or build type is reported on the
// diagnostics sink and its member left out. True when the file was written;
// false otherwise, with the diagnostic line "failed to create mock device
// file <path>: <reason>" when the file could not be created or written (a
// half-written file is removed). Throws std::filesystem::filesystem_error when the
// parent directory can be neither queried nor created.
bool GenerateMockDeviceFile(std::int32_t productType, std::int32_t major, std::int32_t minor,
                            std::int32_t build, std::int32_t buildType, std::filesystem::path path,
                            std::int32_t productId, std::atomic<std::int32_t>& mockPidCounter);

// The component counts of a generated ZEP system from its file name: "SP"
// in it makes an audio bar (0, 1, 0), else "MP" a microphone pod (0, 0, 1),
// else a hub whose bar and pod counts are the second and third "-"-separated
// fields ("hub-3-2-a.json" gives 1, 3, 2); the counts found so far are
// kept when one is missing or unreadable. The fields, and a count that could
// not be read ("parsing component count failed: " and the reason), are trace
// lines (component Base), as is the count line of a generated ZEP file:
// nothing of it is printed.
void ParseCountTriple(std::string text, int& hub, int& bars, int& pods);

}  // namespace bexlon::mock
