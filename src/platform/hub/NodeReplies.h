// Reply layouts of the hub I/O controls that every hub backend writes the
// same way, whatever it reads the hub tree from.
//
// Threading: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/Types.h"

namespace bexlon::platform::hub {

// A name reply: the structure's ActualLength at `lengthOffset` (the bytes
// before it are the caller's), then the UTF-16 name with its terminator, cut
// to `outLength`. kInsufficientBuffer when not even the length and one
// character fit.
Win32Error NameReply(const std::wstring& name, std::size_t lengthOffset, std::uint8_t* out,
                     std::size_t outLength, std::size_t& returned);

// USB_NODE_INFORMATION of a hub with `ports` ports.
Win32Error NodeInformationReply(std::uint8_t ports, std::uint8_t* out, std::size_t outLength,
                                std::size_t& returned);

// USB_NODE_CONNECTION_INFORMATION_EX_V2 of port `port` with the speed
// `flags`, answering the protocols the request (`input`, checked by the
// caller to hold the whole structure) asks about. `out` holds the structure.
void ConnectionInformationV2Reply(std::uint32_t port, const std::vector<std::uint8_t>& input,
                                  std::uint32_t flags, std::uint8_t* out, std::size_t& returned);

// A descriptor reply: the request header of `input` (checked by the caller to
// hold it, as `out` to hold it too), then `data` cut to the length the
// request asks for and to `outLength`.
Win32Error DescriptorReply(const std::vector<std::uint8_t>& input, const std::vector<std::uint8_t>& data,
                           std::uint8_t* out, std::size_t outLength, std::size_t& returned);

}  // namespace bexlon::platform::hub
