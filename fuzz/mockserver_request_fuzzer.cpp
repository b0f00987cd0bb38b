// Fuzzes the request parser and the dispatch of one connection.
//
// Each input runs against a fresh server on which a manager (client id of
// sixteen 0x11 bytes) has already initialised, created and opened session
// 00000001-..., created a krn160 device 00000002-..., plugged and opened it:
// ids are a counter, so inputs can name them. The first input byte picks the
// size of the pieces the rest arrives in; byte values 0xF0.. of that size
// byte also advance the clock between pieces, so bar tasks and reboots end.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "mockserver/MockServer.h"

namespace {

using bexlon::mockserver::Bytes;
using bexlon::mockserver::Id;
using bexlon::mockserver::MockServer;
namespace wire = bexlon::mockserver::wire;

Bytes Framed(std::uint32_t state, const Id& client, std::uint32_t command, const Bytes& payload) {
  Bytes out;
  wire::EncodeRequest({{wire::kManagerRequestMagic, state, client, command}, 0}, payload.data(),
                      static_cast<std::uint32_t>(payload.size()), out);
  return out;
}

Bytes IdBytes(const Id& id) {
  const auto b = bexlon::platform::ToWireBytes(id);
  return Bytes(b.begin(), b.end());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::uint32_t counter = 0;
  bexlon::mockserver::ServerOptions options;
  options.maxPayload = 1 << 20;
  // Small enough that large announced messages are refused and skipped.
  options.bufferBudget = 192 * 1024;
  // And that large documents and values fill the store.
  options.storeBudget = 512 * 1024;
  options.maxSessions = 8;
  options.maxDevicesPerSession = 8;
  options.maxContexts = 8;
  options.newId = [&counter]() {
    Id id;
    id.data1 = ++counter;
    return id;
  };
  Id serverId;
  serverId.data1 = 0xABCDEF01;
  MockServer server(options, serverId);
  MockServer::ConnectionId connection = 0;
  if (!server.Open(connection, 1000)) return 0;

  Id client;
  client.data1 = 0x11111111;
  client.data2 = client.data3 = 0x1111;
  client.data4.fill(0x11);
  Id token, device;
  token.data1 = 1;
  device.data1 = 2;
  Bytes prefix;
  Bytes part;
  wire::EncodeInit({wire::kManagerRequestMagic, client, {}}, part);
  prefix.insert(prefix.end(), part.begin(), part.end());
  wire::EncodeServerRequest({{wire::kManagerRequestMagic, 1, client, 1}, {}}, part);
  prefix.insert(prefix.end(), part.begin(), part.end());
  wire::EncodeServerRequest({{wire::kManagerRequestMagic, 1, client, 3}, token}, part);
  prefix.insert(prefix.end(), part.begin(), part.end());
  const std::string product = "krn160\\1.2.3";
  Bytes text(product.begin(), product.end());
  text.push_back(0);
  for (const Bytes& r : {Framed(2, client, 2, text), Framed(2, client, 6, IdBytes(device)),
                         Framed(2, client, 8, IdBytes(device))})
    prefix.insert(prefix.end(), r.begin(), r.end());

  std::int64_t now = 1000;
  Bytes out;
  if (!server.Receive(connection, prefix.data(), prefix.size(), now, out)) return 0;
  if (size == 0) return 0;

  const std::size_t piece = (data[0] & 0x0F) + 1;
  const bool advanceClock = data[0] >= 0xF0;
  for (std::size_t at = 1; at < size; at += piece) {
    out.clear();
    const std::size_t n = std::min(piece, size - at);
    if (!server.Receive(connection, data + at, n, now, out)) break;
    if (advanceClock) now += 250;
  }
  server.Expired(now + 60000);
  server.Close(connection);
  return 0;
}
