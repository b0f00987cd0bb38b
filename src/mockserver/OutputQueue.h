// The replies of one connection that are waiting to be sent, in order.
//
// Each reply keeps its own buffer, so a large reply is never copied or grown
// again once queued, and sent replies are freed at once. Not synchronised:
// the server's one thread owns it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>

#include "mockserver/Wire.h"

namespace bexlon::mockserver {

class OutputQueue {
 public:
  bool empty() const { return replies_.empty(); }
  // Bytes not yet sent.
  std::size_t Unsent() const { return unsent_; }
  // Memory the queued replies hold.
  std::size_t Held() const { return held_; }

  void Push(Bytes&& reply);

  // Calls `piece(data, size)` for the unsent bytes of up to `maxPieces`
  // replies from the front, in order.
  template <typename Piece>
  void Peek(std::size_t maxPieces, Piece&& piece) const {
    std::size_t offset = frontSent_;
    for (const Bytes& reply : replies_) {
      if (maxPieces-- == 0) break;
      piece(reply.data() + offset, reply.size() - offset);
      offset = 0;
    }
  }

  // Drops the first `count` unsent bytes (they were sent).
  void Consume(std::size_t count);

  void Clear();

 private:
  std::deque<Bytes> replies_;
  std::size_t frontSent_ = 0;
  std::size_t unsent_ = 0;
  std::size_t held_ = 0;
};

}  // namespace bexlon::mockserver
