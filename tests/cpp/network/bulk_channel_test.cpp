/*
 * Exercises BulkChannel on simulated USB devices: how it picks its pipes, which writes it refuses,
 * how reads and writes end when nothing completes, and which devices discovery leaves out. Each
 * test plugs a device, finds its channel through the container id, and then compares what the
 * channel returns with what the bus recorded as writes and pipe aborts.
 */
#include <gtest/gtest.h>

#include "SimBusFixture.h"
#include "network/transport/BulkChannel.h"

namespace bexlon::testing {
namespace {

using network::transport::BulkChannel;
using network::transport::GetBulkChannelList;

class BulkChannelTest : public SimBusTest {
 protected:
  // Plugs a device in a container of its own, so exactly one channel is expected even when other
  // devices are present. Each call overwrites id_, so a test with two devices must save the first
  // id. Returns null when no channel was found, which callers check before use.
  std::shared_ptr<BulkChannel> PlugBulk(sim::BulkSpec bulk, std::uint16_t productId = 0x0002) {
    const auto container = NewContainer();
    auto spec = Spec(container, productId, {});
    spec.bulk = std::move(bulk);
    id_ = bus().Plug(spec);
    auto channels = GetBulkChannelList(container);
    EXPECT_EQ(channels.size(), 1u);
    return channels.empty() ? nullptr : std::dynamic_pointer_cast<BulkChannel>(channels[0]);
  }
  static std::shared_ptr<std::vector<std::uint8_t>> Bytes(std::size_t n, std::uint8_t value = 0x11) {
    return std::make_shared<std::vector<std::uint8_t>>(n, value);
  }
  sim::Bus::DeviceId id_ = 0;
};

TEST_F(BulkChannelTest, DiscoversPipesAndDescriptor) {
  auto channel = PlugBulk(sim::BulkSpec::Simple(512), 0x0001);
  ASSERT_TRUE(channel);
  EXPECT_TRUE(channel->IsReady());
  EXPECT_EQ(channel->type_, 6);
  EXPECT_EQ(channel->OutPipeId(), 0x01);
  // The top bit of a USB endpoint address marks the IN direction, so 0x81 is IN endpoint 1 and
  // 0x01 is OUT endpoint 1.
  EXPECT_EQ(channel->InPipeId(), 0x81);
  EXPECT_EQ(channel->GetMaxWriteSize(), 512u);
  EXPECT_EQ(channel->GetMaxReadSize(), 512u);
  EXPECT_EQ(channel->ProductId(), 0x0001);
}

TEST_F(BulkChannelTest, FindsPipesOnAnAssociatedInterfaceAndLaterSetting) {
  sim::BulkSpec spec;
  // Interface 0 offers just an interrupt pipe, and setting 0 of interface 1 has no IN pipe. The
  // first setting with bulk pipes both ways is setting 1 of interface 1, with 256 bytes out and
  // 128 in.
  spec.interfaces.push_back({{sim::AltSettingSpec{{{0x02, 64, platform::usb::PipeType::Interrupt}}}}});
  spec.interfaces.push_back({{sim::AltSettingSpec{{{0x03, 64}}},  // OUT only
                              sim::AltSettingSpec{{{0x04, 256}, {0x85, 128}}}}});
  auto channel = PlugBulk(spec);
  ASSERT_TRUE(channel);
  ASSERT_TRUE(channel->IsReady());
  EXPECT_EQ(channel->InterfaceNumber(), 1);
  EXPECT_EQ(channel->AlternateSetting(), 1);
  EXPECT_EQ(channel->GetMaxWriteSize(), 256u);
  EXPECT_EQ(channel->GetMaxReadSize(), 128u);
  EXPECT_TRUE(channel->Write(Bytes(256)));
  EXPECT_EQ(bus().Written(id_).at(0).function, 0x04u);
}

TEST_F(BulkChannelTest, WithoutBothDirectionsTheChannelIsNotReady) {
  sim::BulkSpec spec;
  // The IN pipe alone is usable in itself, yet the read size must also be 0: a channel with one
  // direction counts as having none.
  spec.interfaces.push_back({{sim::AltSettingSpec{{{0x81, 512}}}}});
  auto channel = PlugBulk(spec);
  ASSERT_TRUE(channel);
  EXPECT_FALSE(channel->IsReady());
  EXPECT_EQ(channel->GetMaxWriteSize(), 0u);
  EXPECT_EQ(channel->GetMaxReadSize(), 0u);
  EXPECT_TRUE(channel->Read()->empty());
  EXPECT_FALSE(channel->Write(Bytes(8)));
  EXPECT_TRUE(bus().Written(id_).empty());
}

// The bus reuses a thread's transfer record from one write to the next; a
// write made by a responder must not overwrite the frame it is answering.
TEST_F(BulkChannelTest, AResponderThatWritesKeepsItsOwnFrame) {
  auto other = PlugBulk(sim::BulkSpec::Simple(64));
  const auto otherId = id_;
  auto channel = PlugBulk(sim::BulkSpec::Simple(64));
  ASSERT_TRUE(other && channel);
  std::vector<std::vector<std::uint8_t>> seen;
  bus().SetResponder(id_, [&](const sim::Transfer& t) {
    // This write runs inside the bus's handling of the outer one, on the same thread. The frame is
    // copied only afterwards, so a shared record would show up in seen as eight bytes of 0x22.
    EXPECT_TRUE(other->Write(Bytes(8, 0x22)));
    seen.push_back(t.data);
    return std::vector<std::vector<std::uint8_t>>{};
  });
  ASSERT_TRUE(channel->Write(Bytes(16, 0x11)));
  // A shorter second frame also shows that none of the first frame's 16 bytes are left behind.
  ASSERT_TRUE(channel->Write(Bytes(4, 0x33)));
  EXPECT_EQ(seen, (std::vector<std::vector<std::uint8_t>>{std::vector<std::uint8_t>(16, 0x11),
                                                          std::vector<std::uint8_t>(4, 0x33)}));
  EXPECT_EQ(bus().Written(otherId).size(), 2u);
  EXPECT_EQ(bus().Written(otherId).at(0).data, std::vector<std::uint8_t>(8, 0x22));
}

TEST_F(BulkChannelTest, WriteLongerThanThePacketSizeIsRefusedWithoutTransfer) {
  auto channel = PlugBulk(sim::BulkSpec::Simple(64));
  ASSERT_TRUE(channel);
  EXPECT_TRUE(channel->Write(Bytes(64)));
  EXPECT_FALSE(channel->Write(Bytes(65)));
  EXPECT_FALSE(channel->Write(Bytes(0)));
  EXPECT_FALSE(channel->Write(nullptr));
  // Only the 64-byte write reached the bus; the 65-byte one was not split into 64 + 1.
  EXPECT_EQ(bus().Written(id_).size(), 1u);
}

TEST_F(BulkChannelTest, ReadReturnsExactlyTheBytesReceived) {
  auto channel = PlugBulk(sim::BulkSpec::Simple(512));
  ASSERT_TRUE(channel);
  bus().QueueReply(id_, true, 0, {0x68, 1, 2, 3, 4});
  EXPECT_EQ(*channel->Read(), (std::vector<std::uint8_t>{0x68, 1, 2, 3, 4}));
}

TEST_F(BulkChannelTest, ReadWithNothingWithinTheBoundAbortsThePipe) {
  auto channel = PlugBulk(sim::BulkSpec::Simple(512));
  ASSERT_TRUE(channel);
  const auto start = std::chrono::steady_clock::now();
  auto data = channel->Read();
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(data);
  EXPECT_TRUE(data->empty());
  // The lower bound shows that Read really waits for data instead of returning at once; the upper
  // one leaves room for a slow machine but still catches a wait that is far too long.
  EXPECT_GE(waited, std::chrono::milliseconds(900));
  EXPECT_LT(waited, std::chrono::milliseconds(3000));
  EXPECT_EQ(bus().Stats(id_).pipeAborts, 1u);
}

TEST_F(BulkChannelTest, WriteThatNeverCompletesFailsAndAbortsThePipe) {
  auto channel = PlugBulk(sim::BulkSpec::Simple(512));
  ASSERT_TRUE(channel);
  sim::FaultPlan faults;
  faults.writeTimeout = true;
  bus().SetFaults(id_, faults);
  EXPECT_FALSE(channel->Write(Bytes(16)));
  EXPECT_EQ(bus().Stats(id_).pipeAborts, 1u);
}

TEST_F(BulkChannelTest, DevicesThatCannotBeOpenedAreLeftOut) {
  const auto container = NewContainer();
  auto spec = Spec(container, 0x0002, {}, true);
  const auto id = bus().Plug(spec);
  sim::FaultPlan faults;
  faults.bulkOpenFails = true;
  bus().SetFaults(id, faults);
  EXPECT_TRUE(GetBulkChannelList(container).empty());

  // Resetting the plan first keeps the faults apart, so each empty list has a single cause.
  faults = {};
  faults.vanishOnOpen = true;
  bus().SetFaults(id, faults);
  EXPECT_TRUE(GetBulkChannelList(container).empty());
  EXPECT_FALSE(bus().IsPresent(id));

  faults = {};
  faults.containerIdUnreadable = true;
  // The first device has vanished by now, so this one, plugged with the same container id, is the
  // only candidate. With its id unreadable it cannot be matched to the container.
  const auto other = bus().Plug(spec);
  bus().SetFaults(other, faults);
  EXPECT_TRUE(GetBulkChannelList(container).empty());
}

}  // namespace
}  // namespace bexlon::testing
