// The wait for a reply that a peer has not sent within the protocol's wait
// for it, one constant for every road that has one: the mock client's
// requests to kelmock (socket_library::TcpMockClient, both roles) and the
// configuration exchanges with USB devices (device::configuration::Command).
// A request that reached its peer is not sent again while its reply may
// still come: a peer that a busy machine has not run for a while, or a
// device busy with something else, answers it once, late.
#pragma once

#include <cstdint>

namespace bexlon::utilities {

// About ten times the longest that kelmock under the sanitizers took to
// answer its first device creation on two processors shared with twelve
// busy loops (540 ms).
inline constexpr std::int32_t kLateReplyWaitMs = 5000;

}  // namespace bexlon::utilities
