/*
 * Converts the protocol's messages between structs and bytes at fixed offsets. Encoders replace
 * the whole output vector, zero-filled to its final size, and then write the fields in place.
 * Decoders refuse null or short input before touching the output struct, and ignore bytes beyond
 * the part they read. They check size only, so judging the magic, state or ids is left to the
 * caller.
 */
#include "Utilities/socket_library/WireFormat.h"

#include <algorithm>

#include "Utilities/ByteOrder.h"

namespace bexlon::utilities::socket_library::wire {

namespace {

// The 28 bytes shared by server requests and request headers: magic at 0, state at 4, a 16-byte id
// at 8, command at 24. What follows at 28 differs: a GUID argument or a payload length.
// GetRequestStart must keep the same offsets.
void PutRequestStart(std::uint8_t* at, const RequestStart& start) {
  PutLe32(at, start.magic);
  PutLe32(at + 4, start.state);
  PutGuid(at + 8, start.clientId);
  PutLe32(at + 24, start.command);
}

void GetRequestStart(const std::uint8_t* at, RequestStart& out) {
  out.magic = GetLe32(at);
  out.state = GetLe32(at + 4);
  out.clientId = GetGuid(at + 8);
  out.command = GetLe32(at + 24);
}

}  // namespace

void PutGuid(std::uint8_t* at, const Guid& guid) {
  const auto bytes = platform::ToWireBytes(guid);
  std::copy(bytes.begin(), bytes.end(), at);
}

// Reads 16 bytes without a length check, so the caller must have checked the size.
Guid GetGuid(const std::uint8_t* at) { return platform::FromWireBytes(at); }

bool IsZeroGuid(const Guid& guid) {
  const auto bytes = platform::ToWireBytes(guid);
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

std::uint64_t CountedReplySize(std::uint32_t count, std::uint32_t recordSize) {
  // The cast widens before multiplying; in 32 bits, 4294967295 records of 2 bytes would wrap to
  // 4294967294.
  return kCountedDataOffset + static_cast<std::uint64_t>(count) * recordSize;
}

void EncodeInit(const InitMessage& message, std::vector<std::uint8_t>& out) {
  out.assign(kInitMessageSize, 0);
  PutLe32(out.data(), message.magic);
  PutGuid(out.data() + 4, message.clientId);
  PutGuid(out.data() + 20, message.serverId);
}

bool DecodeInit(const std::uint8_t* data, std::size_t size, InitMessage& out) {
  if (data == nullptr || size < kInitMessageSize) return false;
  out.magic = GetLe32(data);
  out.clientId = GetGuid(data + 4);
  out.serverId = GetGuid(data + 20);
  return true;
}

void EncodeServerRequest(const ServerRequest& request, std::vector<std::uint8_t>& out) {
  out.assign(kServerRequestSize, 0);
  PutRequestStart(out.data(), request);
  PutGuid(out.data() + 28, request.argument);
}

bool DecodeServerRequest(const std::uint8_t* data, std::size_t size, ServerRequest& out) {
  if (data == nullptr || size < kServerRequestSize) return false;
  GetRequestStart(data, out);
  out.argument = GetGuid(data + 28);
  return true;
}

void EncodeRequest(const RequestHeader& header, const std::uint8_t* payload, std::uint32_t length,
                   std::vector<std::uint8_t>& out) {
  // Clearing the length keeps the field at offset 28 equal to the bytes that follow. That field
  // comes from this parameter, and header.payloadLength is not used.
  if (payload == nullptr) length = 0;
  // Overwrites the vector before the payload is copied, so payload must not point into out.
  out.assign(kHeaderSize + length, 0);
  PutRequestStart(out.data(), header);
  PutLe32(out.data() + 28, length);
  if (length != 0) std::copy(payload, payload + length, out.data() + kHeaderSize);
}

// Succeeds once the header is there, even if the payload is still arriving; payloadLength is the
// sender's number, not a count of bytes present.
bool DecodeRequestHeader(const std::uint8_t* data, std::size_t size, RequestHeader& out) {
  if (data == nullptr || size < kHeaderSize) return false;
  GetRequestStart(data, out);
  out.payloadLength = GetLe32(data + 28);
  return true;
}

void EncodeReply(const ReplyHeader& header, const std::uint8_t* data, std::size_t size,
                 std::vector<std::uint8_t>& out) {
  // A reply header has no length field, so nothing else needs adjusting when the data is null.
  if (data == nullptr) size = 0;
  out.assign(kHeaderSize + size, 0);
  PutReplyHeader(out.data(), header);
  if (size != 0) std::copy(data, data + size, out.data() + kHeaderSize);
}

// The order differs from a request: the id comes right after the magic, which moves state to 20
// and command to 28, with the result between them.
void PutReplyHeader(std::uint8_t* at, const ReplyHeader& header) {
  PutLe32(at, header.magic);
  PutGuid(at + 4, header.serverId);
  PutLe32(at + 20, header.state);
  PutLe32(at + 24, header.result);
  PutLe32(at + 28, header.command);
}

bool DecodeReplyHeader(const std::uint8_t* data, std::size_t size, ReplyHeader& out) {
  if (data == nullptr || size < kHeaderSize) return false;
  out.magic = GetLe32(data);
  out.serverId = GetGuid(data + 4);
  out.state = GetLe32(data + 20);
  out.result = GetLe32(data + 24);
  out.command = GetLe32(data + 28);
  return true;
}

}  // namespace bexlon::utilities::socket_library::wire
