/*
 * Queues replies whole and frees each as its last byte goes out, while one offset marks how far
 * the front one got.
 */
#include "mockserver/OutputQueue.h"

#include <algorithm>
#include <utility>

namespace bexlon::mockserver {

void OutputQueue::Push(Bytes&& reply) {
  if (reply.empty()) return;
  unsent_ += reply.size();
  held_ += reply.capacity();
  replies_.push_back(std::move(reply));
}

void OutputQueue::Consume(std::size_t count) {
  count = std::min(count, unsent_);
  unsent_ -= count;
  // With replies of 10 and 5 bytes, a count of 12 frees the first and leaves frontSent_ at 2.
  while (count > 0) {
    Bytes& front = replies_.front();
    const std::size_t left = front.size() - frontSent_;
    if (count < left) {
      frontSent_ += count;
      return;
    }
    count -= left;
    held_ -= front.capacity();
    replies_.pop_front();
    frontSent_ = 0;
  }
}

void OutputQueue::Clear() {
  replies_.clear();
  frontSent_ = 0;
  unsent_ = 0;
  held_ = 0;
}

}  // namespace bexlon::mockserver
