// The base of every frame sent to or received from a device, and the record
// that a request's reply check returns.
//
// A request packet is built by a command, written by a channel facade (which
// may prefix `wire_` for its transport and then sets `framed_`), and asked to
// judge the facade's reply with `ParseReply`. Reply packets are built by the
// facades from received bytes and share the received vector.
//
// Threading: a packet belongs to the thread of the command that made it;
// nothing here is locked. Packets are always held through std::shared_ptr and
// live as long as their last holder (command, facade, mock device).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace bexlon::protocol {

using Bytes = std::vector<uint8_t>;
using SharedBytes = std::shared_ptr<Bytes>;
using ValueNames = std::map<uint8_t, std::string>;

// What a reply check concludes. Checks never throw for a bad reply: they
// return `success` false with a status name that begins with "Error" (or, for
// the file-transfer and firmware checks, a status byte) and say through
// `retry` whether the caller may read again after `retryDelayMs`.
struct ReplyParseResult {
  uint32_t code = 0;     // which parser: 0 config, 1 file, 2 fw-load, 3 QLP
  bool success = false;  // reply accepted; `data` and `payload` valid
  bool error = false;    // check failed
  bool retry = false;    // transient: wait `retryDelayMs`, read again
  uint8_t status = 0;    // reply status byte (200 on success)
  uint64_t retryDelayMs = 0;
  std::string statusName;     // key of the status-code table
  std::string message;        // sentence that explains a failure
  std::vector<uint8_t> data;  // bytes the reply carries for the caller
  SharedBytes payload;        // shared reply payload or block data, or null

  ReplyParseResult() = default;
  ReplyParseResult(const ReplyParseResult&) = default;
  ReplyParseResult& operator=(const ReplyParseResult&) = default;
  // A moved-from result keeps its numbers and flags; its strings and data are
  // left empty and its payload null.
  ReplyParseResult(ReplyParseResult&& other) noexcept;
  ReplyParseResult& operator=(ReplyParseResult&& other) noexcept;
};

class Packet {
 public:
  // Stores all six; `wire_` is a new empty vector.
  Packet(uint8_t categoryId, uint8_t functionId, char op, SharedBytes payload, std::string name,
         ValueNames valueNames);
  // `wire_` and `payload_` new empty vectors, no name, op 0.
  Packet(uint8_t categoryId, uint8_t functionId);
  // Category, function and op 0; for packets filled from received bytes.
  Packet();
  // As Packet(), with `wire` (shared, not copied) as the frame: for packets
  // whose frame is the vector they are built from.
  explicit Packet(SharedBytes wire);
  virtual ~Packet();

  Packet(const Packet&) = default;
  Packet& operator=(const Packet&) = delete;

  // Judges `reply` as the answer to this request.
  virtual ReplyParseResult ParseReply(std::shared_ptr<Packet> reply) const = 0;
  // True when the packet is a reply that carries nothing.
  virtual bool IsEmpty() const;

  uint8_t categoryId_ = 0;
  uint8_t functionId_ = 0;
  SharedBytes wire_;       // the frame as it travels
  char op_ = 0;            // '?' read, '=' write (QLP also 'O', 'M')
  SharedBytes payload_;    // bytes after the headers
  std::string name_;       // property or command name
  ValueNames valueNames_;  // value byte -> text, for mock answers
  bool framed_ = false;    // a facade has prefixed `wire_`
};

// The text "invalid vector subscript" that the from-bytes constructors put in
// the std::out_of_range they throw for too few header bytes.
inline constexpr const char* kInvalidVectorSubscript = "invalid vector subscript";

}  // namespace bexlon::protocol
