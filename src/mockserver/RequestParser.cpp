#include "mockserver/RequestParser.h"

namespace bexlon::mockserver {

void RequestParser::Append(const std::uint8_t* data, std::size_t size) {
  if (failed_) return;
  if (offset_ > 0) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(offset_));
    offset_ = 0;
    lastStart_ = 0;
    lastSize_ = 0;
  }
  buffer_.insert(buffer_.end(), data, data + size);
}

ParseStatus RequestParser::Next(Request& out) {
  if (failed_) return ParseStatus::Drop;
  const std::size_t available = buffer_.size() - offset_;
  const std::uint8_t* p = buffer_.data() + offset_;
  if (available < 4) return ParseStatus::NeedMore;
  const std::uint32_t magic = wire::GetLe32(p);
  if (magic != wire::kClientRequestMagic && magic != wire::kManagerRequestMagic) {
    failed_ = true;
    return ParseStatus::Drop;
  }
  if (available < 8) return ParseStatus::NeedMore;
  const std::uint32_t state = wire::GetLe32(p + 4);

  std::size_t size = 0;
  if (state < 1 || state > 4) {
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
  } else if (state == 1) {
    if (available < wire::kServerRequestSize) return ParseStatus::NeedMore;
    wire::ServerRequest server;
    wire::DecodeServerRequest(p, available, server);
    out = Request{};
    out.form = MessageForm::Server;
    out.magic = server.magic;
    out.state = server.state;
    out.clientId = server.clientId;
    out.command = server.command;
    out.argument = server.argument;
    size = wire::kServerRequestSize;
  } else {
    if (available < wire::kHeaderSize) return ParseStatus::NeedMore;
    wire::RequestHeader header;
    wire::DecodeRequestHeader(p, available, header);
    const std::uint32_t length = header.payloadLength;
    out = Request{};
    out.form = MessageForm::Framed;
    out.magic = header.magic;
    out.state = header.state;
    out.clientId = header.clientId;
    out.command = header.command;
    if (length > maxPayload_) {
      failed_ = true;
      return ParseStatus::Refuse;
    }
    if (available - wire::kHeaderSize < length) return ParseStatus::NeedMore;
    out.payload.assign(p + wire::kHeaderSize, p + wire::kHeaderSize + length);
    size = wire::kHeaderSize + length;
  }
  lastStart_ = offset_;
  lastSize_ = size;
  offset_ += size;
  return ParseStatus::Message;
}

}  // namespace bexlon::mockserver
