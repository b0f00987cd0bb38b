// Splits the byte stream of one connection into mock-server requests.
//
// Pure: bytes in, requests out, no I/O and no clock. One parser per
// connection, used by one thread at a time.
//
// Framing: every message starts with a request magic ("SCMQ" or "SMMQ"). The
// little-endian word at bytes 4..7 is the client's protocol state: 1 gives the
// 44-byte server-level form, 2..4 the 32-byte header followed by the payload
// length at bytes 28..31; any other value means an initialisation message of
// 36 bytes (magic, client id, 16 zero bytes). A stream that breaks these rules
// cannot be resynchronised: the parser reports it and the connection closes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mockserver/Wire.h"

namespace bexlon::mockserver {

enum class MessageForm { Init, Server, Framed };

struct Request {
  MessageForm form = MessageForm::Init;
  std::uint32_t magic = 0;
  std::uint32_t state = 0;  // 0 for an init
  Id clientId;
  std::uint32_t command = 0;
  Id argument;    // the server-level form's GUID argument
  Bytes payload;  // the framed form's payload
};

enum class ParseStatus {
  NeedMore,  // no complete message yet
  Message,   // `out` holds the next request
  Refuse,    // answer `out.state`/`out.command` with result 16, then close
  Drop,      // close without a reply
};

class RequestParser {
 public:
  explicit RequestParser(std::uint32_t maxPayload) : maxPayload_(maxPayload) {}

  // Adds received bytes. Invalidates LastMessage().
  void Append(const std::uint8_t* data, std::size_t size);

  // Takes the next complete message off the buffer. After Refuse or Drop the
  // parser stays failed and returns Drop.
  ParseStatus Next(Request& out);

  // The exact bytes of the message most recently returned by Next.
  const std::uint8_t* LastMessage() const { return buffer_.data() + lastStart_; }
  std::size_t LastMessageSize() const { return lastSize_; }

  // Bytes received but not yet part of a complete message.
  std::size_t Pending() const { return buffer_.size() - offset_; }

 private:
  std::uint32_t maxPayload_;
  Bytes buffer_;
  std::size_t offset_ = 0;
  std::size_t lastStart_ = 0;
  std::size_t lastSize_ = 0;
  bool failed_ = false;
};

}  // namespace bexlon::mockserver
