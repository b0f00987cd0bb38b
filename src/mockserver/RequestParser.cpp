/*
 * Collects received bytes in one buffer and cuts requests off its front by moving offset_ past
 * them. Consumed bytes stay in place until Compact erases them, which is why a framed payload can
 * point into the buffer. IncompleteSize looks at the header at offset_ without consuming it, and
 * reserving or skipping acts on its answer. Nothing clears failed_ once it is set.
 */
#include "mockserver/RequestParser.h"

#include <algorithm>

namespace bexlon::mockserver {

namespace {

// A buffer that held a large message is given back once that much is no
// longer needed; below this it is kept for the next messages.
constexpr std::size_t kKeptCapacity = 128 * 1024;

}  // namespace

void RequestParser::Append(const std::uint8_t* data, std::size_t size) {
  if (failed_) return;
  // With skip_ at 100 and a chunk of 150 bytes, 100 are dropped and the last 50 are buffered as
  // the start of the next message.
  if (skip_ > 0) {
    const std::size_t dropped = static_cast<std::size_t>(std::min<std::uint64_t>(skip_, size));
    skip_ -= dropped;
    data += dropped;
    size -= dropped;
  }
  Compact();
  if (size != 0) buffer_.insert(buffer_.end(), data, data + size);
}

void RequestParser::Compact() {
  if (offset_ > 0) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(offset_));
    offset_ = 0;
    lastStart_ = 0;
    lastSize_ = 0;
  }
  // The IncompleteSize test keeps the room made by ReserveIncomplete: Append compacts on every
  // chunk and would otherwise shrink that buffer while the large message is still arriving.
  if (buffer_.capacity() > kKeptCapacity && buffer_.size() <= kKeptCapacity / 2 &&
      IncompleteSize() <= kKeptCapacity) {
    Bytes smaller;
    smaller.reserve(kKeptCapacity / 2);
    smaller.assign(buffer_.begin(), buffer_.end());
    buffer_.swap(smaller);
  }
}

std::size_t RequestParser::IncompleteSize() const {
  if (failed_) return 0;
  const std::size_t available = buffer_.size() - offset_;
  if (available < wire::kHeaderSize) return 0;
  const std::uint8_t* p = buffer_.data() + offset_;
  const std::uint32_t magic = utilities::GetLe32(p);
  if (magic != wire::kClientRequestMagic && magic != wire::kManagerRequestMagic) return 0;
  const std::uint32_t state = utilities::GetLe32(p + 4);
  if (state < protocol::kStateSessionOpen || state > protocol::kStateClientDeviceOpen) return 0;
  const std::uint32_t length = utilities::GetLe32(p + 28);
  // An oversized payload counts as nothing to reserve or skip, so that Next is the one to refuse
  // it.
  if (length > maxPayload_) return 0;
  const std::size_t size = wire::kHeaderSize + length;
  return available < size ? size : 0;
}

void RequestParser::ReserveIncomplete() {
  const std::size_t size = IncompleteSize();
  if (size == 0) return;
  // Consumed bytes go first, so the message starts at the front and a capacity of size is enough
  // for all of it.
  Compact();
  buffer_.reserve(size);
}

void RequestParser::SkipIncomplete() {
  const std::size_t size = IncompleteSize();
  if (size == 0) return;
  const std::size_t available = buffer_.size() - offset_;
  // A 132-byte message with 40 bytes buffered leaves 92 to drop on arrival.
  skip_ = size - available;
  buffer_.resize(offset_);
  Compact();
}

ParseStatus RequestParser::Next(Request& out) {
  if (failed_) return ParseStatus::Drop;
  const std::size_t available = buffer_.size() - offset_;
  const std::uint8_t* p = buffer_.data() + offset_;
  if (available < 4) return ParseStatus::NeedMore;
  const std::uint32_t magic = utilities::GetLe32(p);
  if (magic != wire::kClientRequestMagic && magic != wire::kManagerRequestMagic) {
    failed_ = true;
    return ParseStatus::Drop;
  }
  if (available < 8) return ParseStatus::NeedMore;
  const std::uint32_t state = utilities::GetLe32(p + 4);

  std::size_t size = 0;
  // In an init these four bytes are the start of the client id, not a state.
  if (state < protocol::kStateConnected || state > protocol::kStateClientDeviceOpen) {
    if (available < wire::kInitMessageSize) return ParseStatus::NeedMore;
    for (std::size_t i = 20; i < wire::kInitMessageSize; ++i) {
      if (p[i] != 0) {  // not an init: the stream is lost
        failed_ = true;
        return ParseStatus::Drop;
      }
    }
    wire::InitMessage init;
    wire::DecodeInit(p, available, init);
    out = Request{};
    out.form = MessageForm::Init;
    out.magic = init.magic;
    out.clientId = init.clientId;
    size = wire::kInitMessageSize;
  } else if (state == protocol::kStateConnected) {
    if (available < wire::kServerRequestSize) return ParseStatus::NeedMore;
    wire::ServerRequest server;
    wire::DecodeServerRequest(p, available, server);
    out = Request{};
    out.form = MessageForm::Server;
    static_cast<wire::RequestStart&>(out) = server;
    out.argument = server.argument;
    size = wire::kServerRequestSize;
  } else {
    if (available < wire::kHeaderSize) return ParseStatus::NeedMore;
    wire::RequestHeader header;
    wire::DecodeRequestHeader(p, available, header);
    const std::uint32_t length = header.payloadLength;
    // Filled before the length checks, because a refusal is answered from these fields.
    out = Request{};
    out.form = MessageForm::Framed;
    static_cast<wire::RequestStart&>(out) = header;
    if (length > maxPayload_) {
      failed_ = true;
      return ParseStatus::Refuse;
    }
    // The header is known to be in, so this subtraction cannot wrap.
    if (available - wire::kHeaderSize < length) return ParseStatus::NeedMore;
    out.payload = ByteView{p + wire::kHeaderSize, length};
    size = wire::kHeaderSize + length;
  }
  lastStart_ = offset_;
  lastSize_ = size;
  offset_ += size;
  return ParseStatus::Message;
}

}  // namespace bexlon::mockserver
