// The event records a device publishes: its connection events and its status
// events. Plain values, copied into every publication; any thread.
#pragma once

#include <cstdint>
#include <string>

namespace bexlon::device::connection {

// What happened to the device's connection.
namespace ConnectionStatus {
inline constexpr std::int32_t Connected = 0;
inline constexpr std::int32_t Disconnected = 1;
inline constexpr std::int32_t Resetting = 2;
inline constexpr std::int32_t Reconnected = 3;
}  // namespace ConnectionStatus

struct Event {
  std::wstring deviceId;
  std::int32_t status = ConnectionStatus::Connected;
};

}  // namespace bexlon::device::connection

namespace bexlon::device::configuration {

// A status name ("usb-speed-reset-finished", a device status name,
// "VamMicRMS" ...) and a number (0 where the name says it all).
struct StatusEvent {
  std::string status;
  std::int32_t value = 0;
};

}  // namespace bexlon::device::configuration
