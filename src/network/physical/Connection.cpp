#include "network/physical/Connection.h"

#include <algorithm>

namespace bexlon::network::physical {

void Connection::RefreshChannels() {
  channels_.clear();
  std::vector<std::shared_ptr<transport::Channel>> fresh = GetChannels();
  channels_.reserve(fresh.size());
  for (auto& channel : fresh) {
    if (std::find(channels_.begin(), channels_.end(), channel) != channels_.end()) {
      continue;
    }
    channels_.push_back(std::move(channel));
  }
}

}  // namespace bexlon::network::physical
