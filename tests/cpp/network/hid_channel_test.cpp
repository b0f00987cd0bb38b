/*
 * Checks how HID channels are listed for a container and how frames travel through them, against a
 * simulated bus instead of real hardware. A typical test plugs a described device into the bus,
 * lists the channels of its container, then writes or reads through a channel and compares the
 * outcome with what the bus recorded or was told to reply. Fault plans set on the plugged device
 * make opens, reads or writes fail at a chosen point. The later tests are driven by tables: one
 * loops over reply backlogs inside a single test, the other runs a parameterized fixture over
 * single reads.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>

#include "SimBusFixture.h"
#include "Utilities/logging/TraceAgent.h"
#include "network/transport/HidChannel.h"

namespace bexlon::testing {
namespace {

using network::transport::GetHidChannelList;
using network::transport::HidChannel;

// The cast yields null when the channel is of another type, so a test that dereferences the result
// at once relies on the listing returning HID channels.
std::shared_ptr<HidChannel> AsHid(const std::shared_ptr<network::transport::Channel>& channel) {
  return std::dynamic_pointer_cast<HidChannel>(channel);
}

class HidChannelTest : public SimBusTest {};

TEST_F(HidChannelTest, ListsEveryCollectionOfTheContainerInOrder) {
  const auto container = NewContainer();
  // Plugged first, so a listing that ignored the container would return three channels and shift
  // the indexes checked below.
  bus().Plug(Spec(NewContainer(), 0x0009, {{kConfigPage, 1, {0x6A}}}));  // another device
  bus().Plug(Spec(container, 0x0002, {{kConfigPage, 1, {0x6A}}, {kQlpPage, 1, {0xCC}}}));

  auto channels = GetHidChannelList(container);
  ASSERT_EQ(channels.size(), 2u);
  auto config = AsHid(channels[0]);
  auto qlp = AsHid(channels[1]);
  ASSERT_TRUE(config && qlp);
  EXPECT_EQ(config->UsagePage(), kConfigPage);
  EXPECT_EQ(qlp->UsagePage(), kQlpPage);
  EXPECT_EQ(config->VendorId(), kVendor);
  EXPECT_EQ(config->ProductId(), 0x0002u);
  EXPECT_EQ(config->type_, 0);
  EXPECT_EQ(config->GetMaxReadSize(), 64u);
  EXPECT_NE(config->name_, qlp->name_);
  EXPECT_FALSE(config->name_.empty());
}

TEST_F(HidChannelTest, UnknownContainerGivesEmptyList) {
  bus().Plug(Spec(NewContainer(), 0x0002, {{kConfigPage, 1, {0x6A}}}));
  EXPECT_TRUE(GetHidChannelList(NewContainer()).empty());
}

// The second device sits in a different container, yet it is listed because its container id
// cannot be read: only a container known to differ rules an element out.
TEST_F(HidChannelTest, ElementWhoseContainerCannotBeReadIsNotExcluded) {
  const auto container = NewContainer();
  bus().Plug(Spec(container, 0x0002, {{kConfigPage, 1, {0x6A}}}));
  const auto unreadable = bus().Plug(Spec(NewContainer(), 0x0003, {{kQlpPage, 1, {0xCC}}}));
  sim::FaultPlan faults;
  faults.containerIdUnreadable = true;
  bus().SetFaults(unreadable, faults);

  const auto channels = GetHidChannelList(container);
  ASSERT_EQ(channels.size(), 2u);
  EXPECT_EQ(AsHid(channels[0])->ProductId(), 0x0002u);
  EXPECT_EQ(AsHid(channels[1])->ProductId(), 0x0003u);
}

// The fault index counts from zero, so 1 hits the second of three collections. The third could
// still be opened, but the listing stops at the failure, which is why one channel is expected and
// not two.
TEST_F(HidChannelTest, OpenFailureEndsTheListingKeepingEarlierChannels) {
  const auto container = NewContainer();
  const auto id = bus().Plug(
      Spec(container, 0x0002, {{kConfigPage, 1, {0x6A}}, {kQlpPage, 1, {0xCC}}, {0xFFA0, 1, {0x66}}}));
  sim::FaultPlan faults;
  faults.hidOpenFailsAt = 1;
  bus().SetFaults(id, faults);
  auto channels = GetHidChannelList(container);
  ASSERT_EQ(channels.size(), 1u);
  EXPECT_EQ(AsHid(channels[0])->UsagePage(), kConfigPage);
}

TEST_F(HidChannelTest, InterfaceVanishingBetweenEnumerationAndOpenGivesNoChannel) {
  const auto container = NewContainer();
  const auto id = bus().Plug(Spec(container, 0x0002, {{kConfigPage, 1, {0x6A}}}));
  sim::FaultPlan faults;
  faults.vanishOnOpen = true;
  bus().SetFaults(id, faults);
  EXPECT_TRUE(GetHidChannelList(container).empty());
  // The device was present when plugged, so its absence here shows that it went away during the
  // listing and that the empty result comes from the failed open.
  EXPECT_FALSE(bus().IsPresent(id));
}

// The same Write call takes two routes: a collection on the config page sends a feature report,
// one on the QLP page an interrupt report.
TEST_F(HidChannelTest, FeatureAndInterruptTransfersFollowTheUsagePage) {
  const auto container = NewContainer();
  const auto id = bus().Plug(Spec(container, 0x0002, {{kConfigPage, 1, {0x6A}}, {kQlpPage, 1, {0xCC}}}));
  auto channels = GetHidChannelList(container);
  ASSERT_EQ(channels.size(), 2u);

  auto frame = std::make_shared<std::vector<std::uint8_t>>(Padded({0x6A, 1, 2}, 64));
  EXPECT_TRUE(AsHid(channels[0])->Write(frame));
  EXPECT_TRUE(AsHid(channels[1])->Write(std::make_shared<std::vector<std::uint8_t>>(Padded({0xCC, 9}, 64))));

  const auto written = bus().Written(id);
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[0].kind, sim::TransferKind::SetFeature);
  EXPECT_EQ(written[0].data, *frame);
  EXPECT_EQ(written[1].kind, sim::TransferKind::InterruptOut);
  // The function is the zero-based position of the collection in the spec, so 1 is the QLP
  // collection.
  EXPECT_EQ(written[1].function, 1u);
}

// An interrupt transfer waits 300 ms for the device and gives up then; a
// read still yields the report id and zeros, a write fails.
TEST_F(HidChannelTest, InterruptTransfersGiveUpAfter300Ms) {
  using Clock = std::chrono::steady_clock;
  const auto container = NewContainer();
  const auto id = bus().Plug(Spec(container, 0x0002, {{kQlpPage, 1, {0xCC}}}));
  // The temporary list dies at the end of this statement; the shared pointer keeps the channel
  // alive. Using at(0) turns an empty list into an exception, which fails the test.
  auto channel = AsHid(GetHidChannelList(container).at(0));

  auto start = Clock::now();
  auto report = channel->Read(0xCC);
  auto waited = Clock::now() - start;
  EXPECT_EQ(*report, Padded({0xCC}, 64));
  EXPECT_GE(waited, std::chrono::milliseconds(300));
  // The upper bound is loose to allow for scheduling delays while still catching a wait that never
  // gives up or runs several times over.
  EXPECT_LT(waited, std::chrono::milliseconds(1500));

  sim::FaultPlan stalled;
  stalled.writeTimeout = true;
  // Set only after the listing and the read, so the stall affects nothing but the write timed
  // next.
  bus().SetFaults(id, stalled);
  start = Clock::now();
  EXPECT_FALSE(channel->Write(std::make_shared<std::vector<std::uint8_t>>(Padded({0xCC}, 64))));
  waited = Clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(300));
  EXPECT_LT(waited, std::chrono::milliseconds(1500));
}

TEST_F(HidChannelTest, ShortWriteIsPaddedToOneReport) {
  const auto container = NewContainer();
  const auto id = bus().Plug(Spec(container, 0x0002, {{kConfigPage, 1, {0x6A}}}));
  auto channel = AsHid(GetHidChannelList(container).at(0));
  EXPECT_TRUE(
      channel->Write(std::make_shared<std::vector<std::uint8_t>>(std::vector<std::uint8_t>{0x6A, 5})));
  EXPECT_EQ(bus().Written(id).at(0).data, Padded({0x6A, 5}, 64));
  EXPECT_FALSE(channel->Write(nullptr));
  // A report id the collection does not have is refused.
  EXPECT_FALSE(channel->Write(std::make_shared<std::vector<std::uint8_t>>(Padded({0x67}, 64))));
  // The count is still one, so neither the null frame nor the one with the foreign report id
  // reached the bus.
  EXPECT_EQ(bus().Written(id).size(), 1u);
}

TEST_F(HidChannelTest, ListingTracesItsStepsAndFailures) {
  auto& agent = utilities::logging::g_traceAgent;
  agent.Initialize(64, false);
  const auto container = NewContainer();
  const auto id = bus().Plug(Spec(container, 0x0002, {{kConfigPage, 1, {0x6A}}}));
  sim::FaultPlan faults;
  // Index 0 fails the very first open, so the list ends up empty and the trace holds both the
  // failure and the closing lines.
  faults.hidOpenFailsAt = 0;
  bus().SetFaults(id, faults);
  EXPECT_TRUE(GetHidChannelList(container).empty());
  std::ostringstream out;
  // The agent is global, so its text is taken before it is initialized again with 0 for whatever
  // runs next.
  agent.Dump(out, 64);
  agent.Initialize(0, false);

  const std::string text = out.str();
  const std::string braced = platform::GuidToString(container);
  // The GUID text comes with braces while the trace prints it without them: skipping one character
  // and taking 36 keeps the 32 hex digits and 4 hyphens.
  const std::string opening = "GetHidChannelList (" + braced.substr(1, 36) + ") ==>";
  EXPECT_NE(text.find(opening), std::string::npos) << opening << "\n" << text;
  for (const char* expected :
       {"DevicePath: \\\\?\\hid#vid_5c93&pid_0002", "CreateFile failed. Err: 5", "!!! No channel found !!!",
        "<== GetHidChannelList - channel_list size: 0  Err: 5"}) {
    EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
  }
}

// A device that answers every frame written to it with one report, its
// number, while its replies are held back (readTimeout), then lifted. The
// reports it hands out after the lift are those a real device's collection
// could still hold: at most the newest 64 input reports, and for a feature
// report read during the hold only the newest. So a reply from 128 requests
// before (a request number come round again) is never among them. Outside a
// hold every queued reply is handed out in order, however many (a burst that
// one write brings).
TEST_F(HidChannelTest, RepliesHeldBackLeaveOnlyWhatTheDevicesReportsCanHold) {
  struct Case {
    const char* what;
    std::uint16_t usagePage;
    std::uint8_t reportId;
    bool held;
    bool readAfterEachWrite;  // a read (missing its reply while held) after each write
    int writes;
    std::vector<int> handedOut;  // the numbers read after the lift, in order
  };
  // Both ends are included, so range(137, 200) yields 64 numbers, the newest 64 of 200.
  const auto range = [](int first, int last) {
    std::vector<int> numbers;
    for (int n = first; n <= last; ++n) numbers.push_back(n);
    return numbers;
  };
  for (const Case& c : {
           Case{"interrupt reports, 200 held", kQlpPage, 0xCC, true, false, 200, range(137, 200)},
           Case{"feature reports, 200 held", kConfigPage, 0x6A, true, false, 200, range(137, 200)},
           Case{"feature reports read during the hold", kConfigPage, 0x6A, true, true, 200, {200}},
           Case{"interrupt reports, none held", kQlpPage, 0xCC, false, false, 100, range(1, 100)},
           Case{"feature reports, none held", kConfigPage, 0x6A, false, false, 100, range(1, 100)},
       }) {
    SCOPED_TRACE(c.what);
    const auto container = NewContainer();
    const auto id = bus().Plug(Spec(container, 0x0002, {{c.usagePage, 1, {c.reportId}}}),
                               [](const sim::Transfer& transfer) {
                                 // The reply echoes the report id and the two number bytes.
                                 // Indexing up to 2 is in bounds because the frames written below
                                 // carry three bytes.
                                 return std::vector<std::vector<std::uint8_t>>{
                                     Padded({transfer.data[0], transfer.data[1], transfer.data[2]}, 64)};
                               });
    auto channel = AsHid(GetHidChannelList(container).at(0));
    ASSERT_TRUE(channel);
    sim::FaultPlan held;
    held.readTimeout = c.held;
    bus().SetFaults(id, held);
    // Numbering starts at 1 because 0 is what an empty read looks like in the drain loop below.
    for (int n = 1; n <= c.writes; ++n) {
      // The number goes low byte first: 200 becomes 0xC8, 0x00, and the drain loop joins the bytes
      // the same way.
      const auto frame = std::vector<std::uint8_t>{c.reportId, static_cast<std::uint8_t>(n & 0xFF),
                                                   static_cast<std::uint8_t>(n >> 8)};
      ASSERT_TRUE(channel->Write(std::make_shared<std::vector<std::uint8_t>>(frame)));
      if (c.readAfterEachWrite) {
        // The reply is held back, so the read returns just the id and zeros. In the feature case,
        // these reads are what cut the backlog down to the newest report.
        EXPECT_EQ(*channel->Read(c.reportId), Padded({c.reportId}, 64));
      }
    }
    // An empty plan lifts the hold; the device stays plugged and the channel open.
    bus().SetFaults(id, {});
    std::vector<int> handedOut;
    // Ends at the first read with nothing queued, which gives zeros after the id and so n == 0.
    // For interrupt reports that last read waits out its full timeout.
    for (;;) {
      const auto report = channel->Read(c.reportId);
      const int n = (*report)[1] | (*report)[2] << 8;
      if (n == 0) break;  // nothing more queued
      handedOut.push_back(n);
    }
    EXPECT_EQ(handedOut, c.handedOut);
    // Each case plugs its own device in a new container, so the old one is removed before the next
    // begins.
    bus().Unplug(id);
  }
}

// One row of the read table: what the device has queued, which fault applies, and the report that
// Read must return regardless.
struct BadReadCase {
  const char* name;
  std::uint16_t usagePage;
  std::uint8_t reportId;
  std::vector<std::uint8_t> queued;  // empty: nothing queued
  sim::FaultPlan faults;
  std::vector<std::uint8_t> expected;  // padded to 64
};

class HidBadReadTest : public SimBusTest, public ::testing::WithParamInterface<BadReadCase> {};

TEST_P(HidBadReadTest, ReadAlwaysGivesOneReportHeadedByTheAskedId) {
  const BadReadCase& c = GetParam();
  const auto container = NewContainer();
  const auto id = bus().Plug(Spec(container, 0x0002, {{c.usagePage, 1, {c.reportId}}}));
  bus().SetFaults(id, c.faults);
  if (!c.queued.empty()) bus().QueueReply(id, false, 0, c.queued);
  auto channel = AsHid(GetHidChannelList(container).at(0));

  auto report = channel->Read(c.reportId);
  // Read must return a report even when it fails, so a null pointer stops the test here before it
  // is dereferenced.
  ASSERT_TRUE(report);
  EXPECT_EQ(*report, Padded(c.expected, 64));
}

sim::FaultPlan ReadTimeout() {
  sim::FaultPlan f;
  f.readTimeout = true;
  return f;
}
// The length counts the report id: with n = 3, a queued CC 1 2 3 is read as CC 1 2 and the rest of
// the report is zeros.
sim::FaultPlan ShortReply(std::size_t n) {
  sim::FaultPlan f;
  f.shortReply = n;
  return f;
}

// The generator at the end uses each row's name as the test name suffix, so names must be unique
// and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, HidBadReadTest,
    ::testing::Values(
        BadReadCase{"InterruptGood", kQlpPage, 0xCC, {0xCC, 1, 2, 3}, {}, {0xCC, 1, 2, 3}},
        BadReadCase{"InterruptNothingWithin300ms", kQlpPage, 0xCC, {}, {}, {0xCC}},
        BadReadCase{"InterruptTimeoutFault", kQlpPage, 0xCC, {0xCC, 7}, ReadTimeout(), {0xCC}},
        BadReadCase{
            "InterruptShortReport", kQlpPage, 0xCC, Padded({0xCC, 1, 2, 3}, 64), ShortReply(3), {0xCC, 1, 2}},
        BadReadCase{"FeatureGood", kConfigPage, 0x6A, {0x6A, 9, 8}, {}, {0x6A, 9, 8}},
        BadReadCase{"FeatureOtherReportId", kConfigPage, 0x6A, {0x67, 9, 8}, {}, {0x6A}},
        BadReadCase{"FeatureFails", kConfigPage, 0x6A, {0x6A, 9}, ReadTimeout(), {0x6A}}),
    [](const ::testing::TestParamInfo<BadReadCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace bexlon::testing
