// Byte layouts of the mock-server protocol, as pure functions.
//
// Every number on the wire is a 32-bit unsigned little-endian integer (read
// and written with Utilities/ByteOrder.h); a GUID travels as its 16 bytes in
// the Windows memory layout. The protocol's numbers are in
// MockServerProtocol.h. Both ends of the
// protocol (this client and a mock server) build and read messages with these
// functions; none of them touches a socket. Decoders never read past `size`.
// Pure and stateless; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/Guid.h"

namespace bexlon::utilities::socket_library::wire {

using Guid = platform::Guid;

inline constexpr std::uint32_t kClientRequestMagic = 0x514D4353;   // "SCMQ", device-client role
inline constexpr std::uint32_t kManagerRequestMagic = 0x514D4D53;  // "SMMQ", manager role
inline constexpr std::uint32_t kReplyMagic = 0x514D5353;           // "SSMQ", every reply

inline constexpr std::size_t kInitMessageSize = 36;    // init request and init reply
inline constexpr std::size_t kServerRequestSize = 44;  // state-1 request
inline constexpr std::size_t kHeaderSize = 32;         // session/device request header and reply header
inline constexpr std::size_t kCountOffset = 32;        // count or length in a reply
inline constexpr std::size_t kCountedDataOffset = 36;  // records or data after the count
inline constexpr std::size_t kIdReplySize = 48;        // header and one GUID
inline constexpr std::size_t kDeviceRecordSize = 181;
inline constexpr std::size_t kDeviceOpenedReplySize = kHeaderSize + kDeviceRecordSize;  // 213
inline constexpr std::size_t kSessionRecordSize = 20;
inline constexpr std::size_t kGuidSize = 16;

// Largest whole reply the client accepts. Counts and lengths that would need
// more are refused before anything is allocated or read.
inline constexpr std::uint64_t kMaxReplySize = 64ull * 1024 * 1024;

void PutGuid(std::uint8_t* at, const Guid& guid);
Guid GetGuid(const std::uint8_t* at);
bool IsZeroGuid(const Guid& guid);

// Size of a reply of a 36-byte counted header followed by `count` records
// of `recordSize` bytes (or `count` bytes when recordSize is 1); 64-bit, so
// it never wraps.
std::uint64_t CountedReplySize(std::uint32_t count, std::uint32_t recordSize);

// Init request (magic, client id, 16 zero bytes) and init reply (reply
// magic, client id echoed, server id): the same 36-byte layout.
struct InitMessage {
  std::uint32_t magic = 0;
  Guid clientId;
  Guid serverId;
};
void EncodeInit(const InitMessage& message, std::vector<std::uint8_t>& out);
// False when fewer than 36 bytes are given.
bool DecodeInit(const std::uint8_t* data, std::size_t size, InitMessage& out);

// The fields every request but the init begins with (bytes 0..27): magic,
// state, client id, command.
struct RequestStart {
  std::uint32_t magic = 0;
  std::uint32_t state = 0;
  Guid clientId;
  std::uint32_t command = 0;
};

// State-1 request (44 bytes).
struct ServerRequest : RequestStart {
  Guid argument;
};
void EncodeServerRequest(const ServerRequest& request, std::vector<std::uint8_t>& out);
bool DecodeServerRequest(const std::uint8_t* data, std::size_t size, ServerRequest& out);

// Session (state 2) and device (states 3, 4) request header; the payload
// follows at offset 32.
struct RequestHeader : RequestStart {
  std::uint32_t payloadLength = 0;
};
// Writes the header with `payloadLength` = `length`, then the payload.
void EncodeRequest(const RequestHeader& header, const std::uint8_t* payload, std::uint32_t length,
                   std::vector<std::uint8_t>& out);
bool DecodeRequestHeader(const std::uint8_t* data, std::size_t size, RequestHeader& out);

// Header of every reply but the init reply; the reply data follows at 32.
struct ReplyHeader {
  std::uint32_t magic = kReplyMagic;
  Guid serverId;
  std::uint32_t state = 0;
  std::uint32_t result = 0;
  std::uint32_t command = 0;
};
void EncodeReply(const ReplyHeader& header, const std::uint8_t* data, std::size_t size,
                 std::vector<std::uint8_t>& out);
// Writes the 32-byte header alone at `at` (a server fills in the header of a
// reply whose data it has already appended).
void PutReplyHeader(std::uint8_t* at, const ReplyHeader& header);
bool DecodeReplyHeader(const std::uint8_t* data, std::size_t size, ReplyHeader& out);

}  // namespace bexlon::utilities::socket_library::wire
