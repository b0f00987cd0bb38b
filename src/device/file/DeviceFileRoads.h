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

// What became of a write of texts of the mock's state.
enum class MockWrite {
  Kept,
  // The store did not keep it: a mock file that could not be saved, a text
  // the mock server refused to store.
  Refused,
  // A mock-server device that could not be opened or closed; the server
  // may hold the texts stored before that.
  NotReached,
};

// One bracketed read or write of a text of the mock's state: Open, the
// slot, Close (saving only for the write). The read does not look at the
// result of Open; the write sends nothing to a mock-server device that does
// not open.
std::string ReadMockString(protocol::channel::Mock& mock, const mock::KeyPath& path);
MockWrite WriteMockString(protocol::channel::Mock& mock, const mock::KeyPath& path, const std::string& text);

// A write or delete whose change the mock's store did not keep answers
// "ErrorWrite" with kMockFileNotSavedText; one whose mock-server device could
// not be opened or closed answers "ErrorTransport" with "The request could
// not be sent to the device.".
std::shared_ptr<command::Response> ServeFromMock(const device::FileJob& job, std::uint16_t fileId,
                                                 protocol::channel::Mock& mock, std::int32_t productType);
// `firmware` may be null (no version known: the camera counts as too old).
std::shared_ptr<command::Response> ServeFromCamera(const device::FileJob& job, std::uint16_t fileId,
                                                   protocol::channel::Uvc& camera,
                                                   const device::firmware::Firmware* firmware);
std::shared_ptr<command::Response> ServeByAgent(const device::FileJob& job, std::uint16_t fileId,
                                                TransferAgent& agent);

}  // namespace bexlon::device::file::detail
