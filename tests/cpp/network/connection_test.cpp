/*
 * Checks how Connection turns what GetChannels returns into its cached list: each test sets next
 * on a scripted subclass, calls RefreshChannels, then reads the cache through GetChannelCount and
 * Channels.
 */
#include "network/physical/Connection.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "FixedChannel.h"

namespace bexlon::network::physical {
namespace {

using testing::FixedChannel;

// Returns whatever list the test scripts next.
class ScriptedConnection : public Connection {
 public:
  std::vector<std::shared_ptr<transport::Channel>> GetChannels() override { return next; }
  std::vector<std::shared_ptr<transport::Channel>> next;
};

TEST(ConnectionTest, RefreshKeepsEnumerationOrderAndDropsRepeatedObjects) {
  auto a = std::make_shared<FixedChannel>();
  auto b = std::make_shared<FixedChannel>();
  ScriptedConnection connection;
  EXPECT_EQ(connection.GetChannelCount(), 0u);

  // Five entries but two distinct objects: the first sighting of each fixes its place, so a, b, a,
  // b, a is cached as a, b.
  connection.next = {a, b, a, b, a};
  connection.RefreshChannels();
  ASSERT_EQ(connection.GetChannelCount(), 2u);
  EXPECT_EQ(connection.Channels()[0], a);
  EXPECT_EQ(connection.Channels()[1], b);
}

TEST(ConnectionTest, RefreshReplacesTheOldListAndReleasesDroppedChannels) {
  auto old = std::make_shared<FixedChannel>();
  std::weak_ptr<transport::Channel> watch = old;
  ScriptedConnection connection;
  connection.next = {old};
  connection.RefreshChannels();
  // The local pointer and the copy in next must both go, leaving the connection's cache as the
  // last owner; only then does watch show whether the cache still holds the channel.
  old.reset();
  connection.next.clear();
  ASSERT_FALSE(watch.expired());

  connection.RefreshChannels();  // the device offers nothing now
  EXPECT_EQ(connection.GetChannelCount(), 0u);
  EXPECT_TRUE(watch.expired());

  connection.next = {std::make_shared<FixedChannel>(), std::make_shared<FixedChannel>(),
                     std::make_shared<FixedChannel>()};
  connection.RefreshChannels();  // interfaces appeared later
  EXPECT_EQ(connection.GetChannelCount(), 3u);
}

}  // namespace
}  // namespace bexlon::network::physical
