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
//
// Memory: the parser holds the bytes of the message in progress and of the
// ones behind it. Once a framed message's header is in, its whole size is
// known (IncompleteSize); the owner either makes room for it at once
// (ReserveIncomplete, so the buffer never grows past it) or refuses it
// (SkipIncomplete: its bytes are dropped as they arrive, the stream goes on
// after it). Compact gives back what consumed messages held.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mockserver/Wire.h"

namespace bexlon::mockserver {

enum class MessageForm { Init, Server, Framed };

// Magic, state (0 for an init), client id and command, then what the form
// adds.
struct Request : wire::RequestStart {
  MessageForm form = MessageForm::Init;
  Id argument;  // the server-level form's GUID argument
  // The framed form's payload, inside the parser's buffer: valid until the
  // parser's next Append, Compact or SkipIncomplete.
  ByteView payload;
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

  // Adds received bytes (dropping those still owed to a skipped message).
  // Invalidates LastMessage() and the payload of the last request.
  void Append(const std::uint8_t* data, std::size_t size);

  // Takes the next complete message off the buffer. After Refuse or Drop the
  // parser stays failed and returns Drop. NeedMore on a framed message whose
  // header is complete leaves that header's fields in `out` (no payload).
  ParseStatus Next(Request& out);

  // Whole size of the framed message at the front whose header is in but
  // whose payload is not yet complete; 0 otherwise.
  std::size_t IncompleteSize() const;
  // Makes room for the rest of that message in one step.
  void ReserveIncomplete();
  // Drops that message: its buffered bytes now, the rest as it arrives.
  void SkipIncomplete();
  bool Skipping() const { return skip_ > 0; }

  // Drops the bytes of the messages Next has returned and gives a large
  // buffer back when what is left is small.
  void Compact();

  // The exact bytes of the message most recently returned by Next.
  const std::uint8_t* LastMessage() const { return buffer_.data() + lastStart_; }
  std::size_t LastMessageSize() const { return lastSize_; }

  // Bytes received but not yet part of a complete message.
  std::size_t Pending() const { return buffer_.size() - offset_; }
  // Memory the buffer holds.
  std::size_t Held() const { return buffer_.capacity(); }

 private:
  std::uint32_t maxPayload_;
  Bytes buffer_;
  std::size_t offset_ = 0;
  std::size_t lastStart_ = 0;
  std::size_t lastSize_ = 0;
  std::uint64_t skip_ = 0;
  bool failed_ = false;
};

}  // namespace bexlon::mockserver
