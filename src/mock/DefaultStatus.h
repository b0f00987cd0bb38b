#pragma once
// Default status documents: the factory state of each mock product type, from
// which resets to defaults copy and against which a mock tests whether a value
// has a default. A mock file facade (and the mock server, per device) builds
// one per device, once, and keeps it.
//
// Every function changes the caller's document in place and never throws: a
// malformed input document (a "type", "buildType", identity or "iotBlock" that
// is not a text, a "state" that is not an object, a count that is not a
// number) makes it return false with a clear text in `*error` (when given),
// the document left partly built. Without an error, false means that the
// maker does not serve the document's build type (the members the maker sets
// for every build type are still in place) or, for MakeDefaultDeviceStatus,
// that the product type has no maker.
//
// Random identities and values come from the thread-safe engine of
// MockRandom.h; documents are not locked: the caller owns them for the call.

#include <string>

#include "mock/MockDocument.h"

namespace bexlon::mock {

// The most audio bars and microphone pods a ZEP system with a hub is built
// with: larger counts from a mock file are clamped to these, negative ones to 0.
constexpr int kMaxZepAudioBars = 4;
constexpr int kMaxZepMicPods = 2;

// The default status of `productType` ("krn120", "krn150", "dual-krn",
// "krn160", "krn190", "vyc70", "generic-uvc", and any text containing "ZEP_"
// or "morlind" for the ZEP system) and `buildType` ("release",
// "development", "manufacturing") into `document`, which may already hold the
// identity members that must survive a reset (see BuildDefaultStatusForMockFile).
// Sets "type" and "buildType", picks the identity (the document's
// "serialNumber", else "boxAddress", else "state"/"boxAddress", else a new one)
// and runs the product type's maker. An empty `firmwareVersion` takes the
// product's default version.
bool MakeDefaultDeviceStatus(const std::string& productType, MockDeviceFile& document,
                             const std::string& buildType, const std::string& firmwareVersion,
                             std::string* error = nullptr) noexcept;

// The default status of a mock device file, built the way a mock file facade
// builds it: `defaults` is replaced by a new document holding the file's
// identity members that survive a reset (top-level "serialNumber" and
// "boxAddress"; "state" members "boxAddress", "barAddressPrimary",
// "barAddressSecondary", "iotBlock", and a generic UVC camera's "vid" and
// "pid"; the three ZEP counts) and then filled by
// MakeDefaultDeviceStatus with the file's "type" ("krn150" when absent), its
// "buildType" ("development" when absent) and "state"/"firmwareVersion" (""
// when absent or null).
bool BuildDefaultStatusForMockFile(const MockDeviceFile& mockFile, MockDeviceFile& defaults,
                                   std::string* error = nullptr) noexcept;

// Who a device and its parts are, carried from `from` (the device's
// document) into `to` (a copy of its default status that is to take its
// place): a reset of a device's configuration leaves its identity as it was.
// The default status keeps only the identity members BuildDefaultStatusForMockFile
// copies, and draws the rest anew (the hub's MAC address and board serial
// number, a ZEP system's audio bars and microphone pods, a KRN150's bars, a
// generic UVC camera's "state" "serialNumber", which "camera_serial_number"
// reads).
// Carried, each only where `from` holds it as a text that is not empty: the
// top-level "serialNumber" and "boxAddress" and the "state" members
// "serialNumber", "boardSerialNumber", "macAddress", "boxAddress",
// "barAddressPrimary" and "barAddressSecondary", of the document and of each
// ZEP component document ("ZEPAudioBar0" to "ZEPAudioBar3", "ZEPMicPod0",
// "ZEPMicPod1") that both hold; the system state's slots of those names;
// in each "hardwareComponents" entry that both hold at the same place with
// the same "model", its "serialNumber", "macAddress" and its "state"'s
// "serialNumber", "boardSerialNumber" and "macAddress"; the entries that
// only `to` holds name the identities kept (a KRN150's connection module its
// box address, each bar its port's bar address; a ZEP hub's own entry its
// serial number, each audio bar's and microphone pod's, a lone one's own
// too, the serial numbers and MAC address of its component document); and
// the "state"'s "hardwareComponents", which a serial number write fills.
// False when an allocation failed: `to` then holds part of the identity
// only, and a reset must not put it in place (it is whole or not at all).
[[nodiscard]] bool KeepIdentity(const MockDeviceFile& from, MockDeviceFile& to) noexcept;

// The makers MakeDefaultDeviceStatus dispatches to. Each expects "type" and
// "buildType" already set on the document. The generic UVC maker draws a
// new "vid" and "pid" ("0x" and four hexadecimal digits) and keeps the ones
// the document's state already holds.
bool MakeKrn120DefaultStatus(MockDeviceFile& document, const std::string& identity,
                             const std::string& firmwareVersion, std::string* error = nullptr) noexcept;
bool MakeDualKrnDefaultStatus(MockDeviceFile& document, const std::string& identity,
                              const std::string& firmwareVersion, std::string* error = nullptr) noexcept;
bool MakeKrnDefaultStatus(MockDeviceFile& document, const std::string& identity,
                          const std::string& firmwareVersion, std::string* error = nullptr) noexcept;
bool MakeVyc70DefaultStatus(MockDeviceFile& document, const std::string& identity,
                            const std::string& firmwareVersion, std::string* error = nullptr) noexcept;
bool MakeGenericUvcDefaultStatus(MockDeviceFile& document, const std::string& firmwareVersion,
                                 std::string* error = nullptr) noexcept;

// The ZEP system document, from the counts "ZEP_SystemHub_count",
// "ZEP_AudioBar_count", "ZEP_MicPod_count" already in the document.
bool MakeZepSystemDefaultStatus(MockDeviceFile& document, const std::string& serial,
                                const std::string& firmwareVersion, std::string* error = nullptr) noexcept;

// The default mixer-engine configuration of a ZEP system: one line of JSON,
// 3701 characters.
const std::string& DefaultMixerEngineText();

}  // namespace bexlon::mock
