// The three ways a device-file job is served: from a mock device's simulated
// state, over a camera's registration record, or by the transfer agent's file
// operations. Internal to the file-transfer library (DeviceFileAccess).
//
// Each returns the request's one answer and throws only what its facade or
// agent throws; the caller turns that into a failed answer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "device/DeviceSupport.h"
#include "device/command/Response.h"
#include "device/file/TransferAgent.h"
#include "mock/channel/Mock.h"
#include "protocol/channel/Uvc.h"
#include "records/device/firmware/Firmware.h"

namespace bexlon::device::file::detail {

inline constexpr std::uint16_t kIotCredentialsId = 0x0100;
inline constexpr std::uint16_t kMixerEngineId = 0x000A;

// "file category/name: <category> / <file name>".
std::string FileDetails(const std::string& category, const std::string& fileName);

// The IoT registration result text: {"accessKey", "deviceId"} in that order,
// indented by two blanks, non-ASCII characters as they are (bytes that are
// not UTF-8 become U+FFFD).
std::string IotRegistrationText(const std::string& deviceId, const std::string& accessKey);

// One bracketed read or write of a text of the mock's state: Open, the
// slot, Close (saving only for the write). The result of Open is not looked
// at.
std::string ReadMockString(protocol::channel::Mock& mock, const mock::KeyPath& path);
bool WriteMockString(protocol::channel::Mock& mock, const mock::KeyPath& path, const std::string& text);

// A write or delete whose change the mock's store did not keep answers
// "ErrorWrite" with kMockFileNotSavedText.
std::shared_ptr<command::Response> ServeFromMock(const device::FileJob& job, std::uint16_t fileId,
                                                 protocol::channel::Mock& mock, std::int32_t productType);
// `firmware` may be null (no version known: the camera counts as too old).
std::shared_ptr<command::Response> ServeFromCamera(const device::FileJob& job, std::uint16_t fileId,
                                                   protocol::channel::Uvc& camera,
                                                   const device::firmware::Firmware* firmware);
std::shared_ptr<command::Response> ServeByAgent(const device::FileJob& job, std::uint16_t fileId,
                                                TransferAgent& agent);

}  // namespace bexlon::device::file::detail
