// Feeds arbitrary server replies to the mock-server client's reply checks in
// every protocol state, split into arbitrary pieces, and arbitrary device
// replies to the device-reply decoder. Whatever the bytes, the checks must
// not read past the reply nor grow it without bound, and a complete reply
// must hold at least what its readers take from it.
//
// Input: byte 0 picks the state and the request (low 3 bits: init, server
// request 3, list devices, open device, device data, close device); byte 1
// is the piece size; the rest is the reply.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "Utilities/ByteOrder.h"
#include "Utilities/socket_library/ClientProtocol.h"
#include "Utilities/socket_library/DeviceCommand.h"
#include "Utilities/socket_library/WireFormat.h"

namespace sl = bexlon::utilities::socket_library;
namespace wire = sl::wire;

namespace {

sl::SocketMessage Piece(const std::uint8_t* data, std::size_t size) {
  sl::SocketMessage m;
  m.data = std::make_shared<sl::ByteBuffer>(data, data + size);
  return m;
}

void Accept(sl::ClientProtocol& p, const std::vector<std::uint8_t>& reply) {
  if (p.ParseReply(Piece(reply.data(), reply.size())) != sl::kReplyComplete) std::abort();
}

std::vector<std::uint8_t> Header(const wire::Guid& server, std::uint32_t state, std::uint32_t command,
                                 const std::vector<std::uint8_t>& data) {
  wire::ReplyHeader h;
  h.serverId = server;
  h.state = state;
  h.command = command;
  std::vector<std::uint8_t> out;
  wire::EncodeReply(h, data.data(), data.size(), out);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const int which = data[0] & 7;
  const std::size_t pieceSize = data[1] == 0 ? 1460 : data[1];
  const std::uint8_t* reply = data + 2;
  const std::size_t replySize = size - 2;

  std::vector<std::uint8_t> device(reply, reply + replySize);
  std::vector<std::uint8_t> payload;
  if (sl::DecodeDeviceReply(device, payload) == 0 && payload.size() > device.size()) std::abort();

  const bool manager = (data[0] & 8) != 0;
  sl::ClientProtocol p(manager ? 0 : 1);
  const std::uint32_t openCommand = manager ? 8 : 9;
  const std::uint32_t deviceState = manager ? 3 : 4;
  wire::Guid server;
  server.data1 = 0x12345678;
  auto m = sl::MakeSocketMessage(0, 36);
  if (p.PrepareInitMessage(m) != 0) std::abort();
  if (which != 0) {
    wire::InitMessage init{wire::kReplyMagic, p.clientId(), server};
    std::vector<std::uint8_t> bytes;
    wire::EncodeInit(init, bytes);
    Accept(p, bytes);
    if (p.PrepareServerMessage(m, 3, server) != 0) std::abort();
    if (which >= 2) {
      Accept(p, Header(server, 1, 3, {}));
      const std::uint32_t command = which == 2 ? 1 : openCommand;
      if (p.PrepareSessionGuidMessage(m, command, server) != 0) std::abort();
      if (which >= 4) {
        Accept(p, Header(server, 2, openCommand, std::vector<std::uint8_t>(wire::kDeviceRecordSize, 0)));
        const std::uint32_t deviceCommand = which == 4 ? 1 : 0;
        if (p.PrepareDeviceMessage(m, deviceCommand, nullptr, 0) != 0) std::abort();
      }
    }
  }

  std::int32_t result = sl::kReplyNeedMore;
  for (std::size_t at = 0; at < replySize && result == sl::kReplyNeedMore; at += pieceSize) {
    const std::size_t n = replySize - at < pieceSize ? replySize - at : pieceSize;
    result = p.ParseReply(Piece(reply + at, n));
  }
  if (result == sl::kReplyComplete && p.state() != 0) {
    const auto& whole = *p.reply();
    if (whole.size() < wire::kHeaderSize) std::abort();
    const std::uint32_t command = bexlon::utilities::GetLe32(whole.data() + 28);
    if ((p.state() == 2 || p.state() == deviceState) && command == 1) {
      const std::uint32_t count = bexlon::utilities::GetLe32(whole.data() + wire::kCountOffset);
      const std::uint32_t record = p.state() == 2 ? wire::kDeviceRecordSize : 1;
      if (whole.size() < wire::CountedReplySize(count, record)) std::abort();
    }
    if (p.state() == deviceState && command == openCommand && whole.size() < wire::kDeviceOpenedReplySize)
      std::abort();
  }
  return 0;
}
