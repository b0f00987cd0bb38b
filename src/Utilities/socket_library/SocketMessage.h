// One message buffer of the mock-server connection.
//
// A message is a plain value: its `data` is shared, so copies of a message
// share the same bytes. Not synchronised; one thread uses a message at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace bexlon::utilities::socket_library {

using ByteBuffer = std::vector<std::uint8_t>;

struct SocketMessage {
  // A number the sender picks to match replies to requests.
  std::int32_t id = 0;
  // The bytes; an empty pointer is a message without a buffer.
  std::shared_ptr<ByteBuffer> data;
};

// The historical name of the message record.
using _SocketMessage = SocketMessage;

// A message with `size` zero bytes (none for a negative size).
inline SocketMessage MakeSocketMessage(std::int32_t id, std::int32_t size) {
  SocketMessage message;
  message.id = id;
  message.data = std::make_shared<ByteBuffer>(size > 0 ? static_cast<std::size_t>(size) : 0u);
  return message;
}

}  // namespace bexlon::utilities::socket_library
