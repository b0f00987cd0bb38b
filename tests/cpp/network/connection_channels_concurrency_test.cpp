// A connection's cached channel list read by several threads (monitors,
// device core, connection facades of many devices) while another thread
// refreshes it.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "FixedChannel.h"
#include "network/physical/Connection.h"

namespace bexlon::network::physical {
namespace {

using testing::FixedChannel;

// Every enumeration offers three new channel objects.
class ThreeChannels : public Connection {
 public:
  std::vector<std::shared_ptr<transport::Channel>> GetChannels() override {
    return {std::make_shared<FixedChannel>(), std::make_shared<FixedChannel>(),
            std::make_shared<FixedChannel>()};
  }
};

TEST(ConnectionChannels, ReadersSeeWholeListsWhileRefreshesRun) {
  auto connection = std::make_shared<ThreeChannels>();
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!stop) {
        const auto list = connection->Channels();
        if (list.size() != 0 && list.size() != 3) ++torn;
        for (const auto& channel : list) {
          if (!channel || channel->GetMaxReadSize() != 64) ++torn;
        }
        const std::size_t count = connection->GetChannelCount();
        if (count != 0 && count != 3) ++torn;
      }
    });
  }
  std::vector<std::thread> refreshers;
  for (int w = 0; w < 2; ++w) {
    refreshers.emplace_back([&] {
      for (int i = 0; i < 500; ++i) connection->RefreshChannels();
    });
  }
  for (auto& thread : refreshers) thread.join();
  stop = true;
  for (auto& thread : readers) thread.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(connection->GetChannelCount(), 3u);
}

}  // namespace
}  // namespace bexlon::network::physical
