/*
 * Caches a device's channels as one list that is swapped whole under channelsMutex_. Refreshing
 * holds refreshMutex_ throughout but channelsMutex_ only for each swap, so readers are not blocked
 * while GetChannels runs.
 */
#include "network/physical/Connection.h"

#include <algorithm>
#include <utility>

namespace bexlon::network::physical {

std::size_t Connection::GetChannelCount() const {
  std::lock_guard<std::mutex> lock(channelsMutex_);
  return channels_.size();
}

std::vector<std::shared_ptr<transport::Channel>> Connection::Channels() const {
  std::lock_guard<std::mutex> lock(channelsMutex_);
  return channels_;
}

std::vector<std::wstring> Connection::Plugs() const {
  std::vector<std::wstring> plugs;
  {
    std::lock_guard<std::mutex> lock(channelsMutex_);
    plugs.reserve(channels_.size());
    // A null channel adds an empty string, so the result has one entry per cached channel.
    for (const auto& channel : channels_) plugs.push_back(channel ? channel->plug_ : std::wstring());
  }
  std::sort(plugs.begin(), plugs.end());
  return plugs;
}

void Connection::SetChannels(std::vector<std::shared_ptr<transport::Channel>> channels) {
  std::lock_guard<std::mutex> lock(channelsMutex_);
  channels_.swap(channels);
  // The old list is released here, outside the lock.
}

void Connection::RefreshChannels() {
  std::lock_guard<std::mutex> refresh(refreshMutex_);
  // Readers see an empty list from here until the last swap, and it stays empty if GetChannels
  // throws.
  SetChannels({});
  std::vector<std::shared_ptr<transport::Channel>> fresh = GetChannels();
  std::vector<std::shared_ptr<transport::Channel>> unique;
  unique.reserve(fresh.size());
  for (auto& channel : fresh) {
    // Compares pointers, not contents: A, B, A becomes A, B.
    if (std::find(unique.begin(), unique.end(), channel) != unique.end()) continue;
    unique.push_back(std::move(channel));
  }
  SetChannels(std::move(unique));
}

}  // namespace bexlon::network::physical
