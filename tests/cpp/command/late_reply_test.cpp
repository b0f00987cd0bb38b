// Late replies: a write that a device took, whose reply the five reads of
// its exchange missed, is not sent again while that reply may still come;
// the exchange reads on for it. Devices that answer late (by a scripted
// facade, and over the simulated USB bus with the real HID facade), one that
// answers an earlier try's request late, one that never answers, and what a
// device that answers in time or a read sees of it: nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "../network/SimBusFixture.h"
#include "FakeFacade.h"
#include "TestCommands.h"
#include "device/configuration/Agent.h"
#include "network/transport/HidChannel.h"
#include "protocol/channel/Hid.h"
#include "protocol/configuration/Packet.h"
#include "protocol/quor_link/Packet.h"

namespace bexlon::testing {
namespace {

using configuration::Agent;
using protocol::Bytes;

// The wait given to the scripted devices where it is to run out: short
// enough for a test that waits it out. Where a reply is to end it, a wait
// that a busy machine's reads fit in, however slow (kReplyEndsWait).
constexpr std::chrono::milliseconds kWait{1000};
constexpr std::chrono::milliseconds kReplyEndsWait{60000};

struct LateDevice : ::testing::Test {
  void SetUp() override {
    agent.SetFirmware(Krn160());
    agent.AddChannel("hid", device);
  }
  // One Invoke; the one response it delivered.
  std::shared_ptr<command::Response> Run(std::vector<int> values) {
    std::vector<std::shared_ptr<command::Response>> delivered;
    agent.Invoke("zz_level", values, [&](std::shared_ptr<command::Response> r) { delivered.push_back(r); });
    EXPECT_EQ(delivered.size(), 1u);
    return delivered.empty() ? command::MakeResponse("ErrorUnknown") : delivered.back();
  }

  Agent agent{device::ProductType::KRN160, LevelRegistry()};
  std::shared_ptr<HoldingFacade> device = std::make_shared<HoldingFacade>(kWait);
};

// The reply to the first request comes after `misses` reads have missed it;
// every later one at once.
std::function<int(std::size_t)> FirstLateBy(int misses) {
  return [misses](std::size_t request) { return request == 0 ? misses : 0; };
}

TEST_F(LateDevice, AWriteIsSentOnceWhenItsReplyComesAfterItsReadsAndAReadAsBefore) {
  struct Case {
    const char* what;
    std::vector<int> values;
    int misses;
    std::size_t requests;
  };
  for (const Case& c : {
           Case{"a write answered at once", {7}, 0, 1},
           Case{"a write answered at its fifth read", {7}, 4, 1},
           Case{"a write answered right after its five reads", {7}, 5, 1},
           Case{"a write answered well into the late wait", {7}, 8, 1},
           // A read changes nothing: it is sent again as it always was, and
           // the late reply to the first request is skipped by its sequence
           // number.
           Case{"a read answered right after its five reads", {}, 5, 2},
       }) {
    SCOPED_TRACE(c.what);
    device = std::make_shared<HoldingFacade>(kReplyEndsWait);
    agent.AddChannel("hid", device);
    device->SetMisses(FirstLateBy(c.misses));
    const auto response = Run(c.values);
    EXPECT_EQ(response->statusCode, 200) << response->statusName << " " << response->details;
    EXPECT_EQ(device->Requests(), c.requests);
    EXPECT_EQ(device->Held(), 0u) << "every reply was read";
    if (c.misses < 5) {
      EXPECT_EQ(device->ReadsPerRequest(), std::vector<int>{c.misses + 1}) << "no read more than before";
    }
  }
}

TEST_F(LateDevice, AReplyToAnEarlierTryIsNeverTakenForALaterOne) {
  // The first try's reply comes only once the second try's request is
  // written, which its first read finds; the second try's own reply comes
  // after four more misses, in its late wait (the first reply showed that
  // the device is not silent).
  // The first try's wait runs out; the second's ends with its reply.
  HoldingFacade* facade = device.get();
  device->SetMisses([facade](std::size_t request) {
    if (request == 0) return HoldingFacade::kAfterNextRequest;
    facade->lateReplies_.Allow(kReplyEndsWait);
    return 4;
  });
  const auto response = Run({7});
  EXPECT_EQ(response->statusCode, 200) << response->statusName << " " << response->details;
  EXPECT_EQ(device->Requests(), 2u);
  EXPECT_EQ(device->Held(), 0u) << "the second try read its own reply, not only the first try's";
  const auto reads = device->ReadsPerRequest();
  ASSERT_EQ(reads.size(), 2u);
  EXPECT_GT(reads[0], 5) << "the first try waited for its reply";
  EXPECT_EQ(reads[1], 6) << "the first try's reply, four misses, then its own";
}

TEST_F(LateDevice, ADeviceSilentThroughAWholeWaitGetsNoFurtherOneUntilItSendsSomething) {
  device->SetMisses([](std::size_t) { return HoldingFacade::kNever; });
  const auto silent = Run({7});
  EXPECT_EQ(silent->statusName, "ErrorVoidReply");
  const auto reads = device->ReadsPerRequest();
  ASSERT_EQ(reads.size(), 6u) << "six tries";
  EXPECT_GT(reads[0], 5) << "the first try waited";
  EXPECT_EQ(std::vector<int>(reads.begin() + 1, reads.end()), std::vector<int>(5, 5))
      << "the later tries read as they always did";

  // The device sends something again (a read answered at once), and the
  // next write whose reply comes late waits for it again.
  device->Forget();
  device->lateReplies_.Allow(kReplyEndsWait);
  device->SetMisses([](std::size_t request) { return request == 6 ? 0 : 5; });
  EXPECT_EQ(Run({})->statusCode, 200);
  EXPECT_EQ(Run({7})->statusCode, 200);
  EXPECT_EQ(device->Requests(), 8u) << "the write was sent once";
}

// A try waits for a late reply once, however many exchanges it makes, so
// that a try keeps its bound (Agent.h, kLongestAttempt): a microphone_eq
// write is eight segment exchanges, whose first two answer right after their
// five reads. The first segment waits for its reply; the second, in the same
// try, does not: it fails the try, and the next try writes the curve again
// (an absolute write, which the device may take twice).
TEST_F(LateDevice, ATryWaitsOnceForALateReplyHoweverManyExchangesItMakes) {
  agent.SetFirmware(Krn160(2, 1, 0));
  device->lateReplies_.Allow(kReplyEndsWait);
  device->SetMisses([](std::size_t request) { return request < 2 ? 5 : 0; });
  std::vector<std::shared_ptr<command::Response>> delivered;
  agent.Invoke("microphone_eq", std::vector<int>{3, 0, -3},
               [&](std::shared_ptr<command::Response> r) { delivered.push_back(r); });
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0]->statusCode, 200) << delivered[0]->statusName << " " << delivered[0]->details;
  const auto reads = device->ReadsPerRequest();
  ASSERT_GE(reads.size(), 2u);
  EXPECT_EQ(reads[0], 6) << "the first segment waited for its reply";
  EXPECT_EQ(reads[1], 5) << "the second segment did not wait: the try had waited once";
  EXPECT_EQ(device->Requests(), 10u) << "two segments in the first try, eight in the second";
}

// ---------------------------------------------------------------- over USB

// A QLP device's answer to each request: its payload echoed.
std::vector<Bytes> EchoQlp(const sim::Transfer& transfer) {
  protocol::quor_link::Packet request(std::make_shared<Bytes>(transfer.data));
  if (!request.valid || request.messages.size() != 1) return {};
  const std::uint8_t* message = request.messages[0].get();
  const std::size_t n = protocol::quor_link::Packet::MessageLength(request.messages[0]);
  protocol::quor_link::Packet reply(64, request.HeaderByte(1), 0, request.HeaderByte(2), message[2],
                                    message[3], std::make_shared<Bytes>(message + 4, message + 4 + n), "", {},
                                    true);
  return {*reply.wire_};
}

struct LateOverUsb : SimBusTest {
  // Plugs a device with one HID collection of `page`, answered by
  // `responder`, and returns the facade over it, told its protocol.
  std::shared_ptr<protocol::channel::Hid> Plug(std::uint16_t page, sim::Responder responder = {}) {
    const auto container = NewContainer();
    id = bus().Plug(Spec(container, 0x0003, {{page, 1, {}}}), std::move(responder));
    auto channel = std::dynamic_pointer_cast<network::transport::HidChannel>(
        network::transport::GetHidChannelList(container).at(0));
    auto facade = std::make_shared<protocol::channel::Hid>(channel);
    facade->SetProtocol(page == kQlpPage ? "quorlink" : "config");
    return facade;
  }
  sim::Bus::DeviceId id = 0;
};

// What a read that brought nothing looks like (the report id and zeros: for
// QLP a frame whose sequence is no request's) is not the device's: only a
// report it sent keeps it from counting as silent.
TEST_F(LateOverUsb, TheHidFacadeHearsTheDevicesReportsNotAnEmptyRead) {
  for (const std::uint16_t page : {kConfigPage, kQlpPage}) {
    SCOPED_TRACE(page == kQlpPage ? "interrupt reports" : "feature reports");
    const auto facade = Plug(page);
    sim::FaultPlan silent;
    silent.readTimeout = true;
    bus().SetFaults(id, silent);
    facade->Read();
    EXPECT_EQ(facade->lateReplies_.HeardCount(), 0u);
    bus().SetFaults(id, {});
    bus().QueueReply(id, false, 0,
                     Padded({page == kQlpPage ? std::uint8_t{0xCC} : std::uint8_t{0x6A}, 1}, 64));
    facade->Read();
    EXPECT_EQ(facade->lateReplies_.HeardCount(), 1u);
  }
}

// A bar whose feature report keeps its last reply until it has a new one,
// and which stopped answering: every read of a write's exchange gets the
// reply to an earlier request again. That is not the device sending
// anything: the first try waits once for the late reply, the device counts
// as silent after it, and the later tries read as before.
TEST_F(LateOverUsb, AFeatureReportThatRepeatsTheLastReplyIsNotTheDeviceAnswering) {
  const auto facade = Plug(kConfigPage);
  constexpr std::chrono::milliseconds kShortWait{300};
  facade->lateReplies_.Allow(kShortWait);
  Agent agent(device::ProductType::KRN160, LevelRegistry());
  agent.SetFirmware(Krn160());
  agent.AddChannel("hid", facade);
  // The reply to an earlier request (sequence 0; the agent's first is 127).
  bus().QueueReply(id, false, 0, Padded({0x6A, 1}, 64));
  sim::FaultPlan repeating;
  repeating.repeatLastReport = true;
  bus().SetFaults(id, repeating);

  std::shared_ptr<command::Response> response;
  agent.Invoke("zz_level", std::vector<int>{7}, [&](std::shared_ptr<command::Response> r) { response = r; });
  ASSERT_TRUE(response);
  EXPECT_EQ(response->statusName, "ErrorSequenceNumber");
  EXPECT_EQ(bus().Written(id).size(), 6u) << "six tries";
  EXPECT_EQ(facade->lateReplies_.HeardCount(), 1u) << "the earlier reply was heard once, when it came";
  EXPECT_EQ(facade->lateReplies_.Wait(), std::chrono::milliseconds(0))
      << "silent through the first try's wait";
}

// The HID facade, counting its reads after each write; `beforeRead` is told
// how many reads (this one included) followed the last write.
struct CountingHid : protocol::channel::Hid {
  using Hid::Hid;
  bool Write(std::shared_ptr<protocol::Packet> request) override {
    readsPerWrite.push_back(0);
    return Hid::Write(std::move(request));
  }
  std::shared_ptr<protocol::Packet> Read() override {
    const int sinceWrite = readsPerWrite.empty() ? 0 : ++readsPerWrite.back();
    if (beforeRead) beforeRead(sinceWrite);
    return Hid::Read();
  }
  // Written and read on the agent's job thread only, read once it is done.
  std::vector<int> readsPerWrite;
  std::function<void(int)> beforeRead;
};

// A bar that answers every request at once, or right after each try's five
// reads, with a refusal (op 0, a request it does not recognise; a QLP error
// code), or with a report the check reads past (a category or function it
// does not know and another source, with the request's own number; the
// host's own request read back; another request's number). A refusal is the device's answer: it ends the try
// at once, also in the late wait, and the call fails after the six tries with no late wait that runs its
// course. A report read past is not: the first try waits late for the answer, and as the device sent only
// such reports, the later tries do not wait again (a device that answers so cost each try a late wait, 5 s,
// 30 s a call).
TEST_F(LateOverUsb, ARefusalEndsATryAndReportsReadPastCostOneLateWaitACall) {
  enum class Reply { NotRecognised, Category, Function, Source, ReadBack, Sequence, QlpError };
  struct Case {
    const char* what;
    Reply reply;
    int heldForReads;  // each reply comes after this many reads of its try
    const char* status;
    std::vector<int> reads;  // of each try; -1: more than five, a late wait
  };
  // The replies held back, each until its try's read comes.
  struct Held {
    std::mutex mutex;
    std::vector<Bytes> replies;
  };
  const auto configReply = [](Reply kind, int heldForReads, std::shared_ptr<Held> held) {
    return [kind, heldForReads, held](const sim::Transfer& transfer) {
      const protocol::configuration::Packet request(
          std::make_shared<Bytes>(transfer.data.begin() + 1, transfer.data.end()));
      const auto bump = [](std::uint8_t byte, bool on) {
        return static_cast<std::uint8_t>(byte + (on ? 1 : 0));
      };
      const bool refusal = kind == Reply::NotRecognised;
      const protocol::configuration::Packet reply(
          request.version,
          kind == Reply::Sequence ? static_cast<std::uint8_t>(request.sequence ^ 0x40) : request.sequence,
          bump(request.destination, kind == Reply::Source), request.source,
          bump(request.categoryId_, kind == Reply::Category),
          bump(request.functionId_, kind == Reply::Function), refusal ? '\0' : '=',
          refusal ? nullptr : request.payload_, "", {});
      Bytes frame{0x6A};
      frame.insert(frame.end(), reply.wire_->begin(), reply.wire_->end());
      // The host's own request, as a feature report that still holds what
      // was last set hands it out.
      if (kind == Reply::ReadBack) frame = transfer.data;
      std::vector<Bytes> replies{Padded(frame, 64)};
      if (heldForReads == 0) return replies;
      std::lock_guard<std::mutex> lock(held->mutex);
      held->replies.swap(replies);
      return replies;
    };
  };
  // A QLP reply with the request's number whose message is an error (code 3).
  const auto qlpError = [](const sim::Transfer& transfer) {
    protocol::quor_link::Packet request(std::make_shared<Bytes>(transfer.data));
    if (!request.valid || request.messages.size() != 1) return std::vector<Bytes>{};
    const std::uint8_t* message = request.messages[0].get();
    protocol::quor_link::Packet reply(64, request.HeaderByte(1), 0, request.HeaderByte(2), message[2],
                                      message[3], std::make_shared<Bytes>(Bytes{3}), "", {}, true);
    // The message's first byte follows the five header bytes, the one-byte
    // length and the message count; 0x40 marks it an error.
    Bytes frame = *reply.wire_;
    frame[7] |= 0x40;
    return std::vector<Bytes>{frame};
  };
  const std::vector<int> once{1, 1, 1, 1, 1, 1};
  const std::vector<int> readPast{-1, 5, 5, 5, 5, 5};
  for (const Case& c : {
           Case{"a request it does not recognise", Reply::NotRecognised, 0,
                "ErrorUnrecognizedCategoryOrFunction", once},
           // Each try's refusal comes at the first read of its late wait,
           // which ends there; the call's answer is the device's, not the
           // empty reads' before it.
           Case{"a refusal right after each try's reads",
                Reply::NotRecognised,
                5,
                "ErrorUnrecognizedCategoryOrFunction",
                {6, 6, 6, 6, 6, 6}},
           Case{"a QLP error code", Reply::QlpError, 0, "ErrorDeviceError", once},
           Case{"a category it does not know", Reply::Category, 0, "ErrorUnknownCategoryId", readPast},
           Case{"a function it does not know", Reply::Function, 0, "ErrorUnknownSupportedFunction", readPast},
           Case{"a reply from another source", Reply::Source, 0, "ErrorSrcDestMismatch", readPast},
           Case{"the request read back", Reply::ReadBack, 0, "ErrorSrcDestMismatch", readPast},
           Case{"another request's number", Reply::Sequence, 0, "ErrorSequenceNumber", readPast},
       }) {
    SCOPED_TRACE(c.what);
    const bool qlp = c.reply == Reply::QlpError;
    const auto container = NewContainer();
    const auto held = std::make_shared<Held>();
    id = bus().Plug(
        Spec(container, 0x0003, {{qlp ? kQlpPage : kConfigPage, 1, {}}}),
        qlp ? sim::Responder(qlpError) : sim::Responder(configReply(c.reply, c.heldForReads, held)));
    const auto facade =
        std::make_shared<CountingHid>(std::dynamic_pointer_cast<network::transport::HidChannel>(
            network::transport::GetHidChannelList(container).at(0)));
    facade->SetProtocol(qlp ? "quorlink" : "config");
    facade->beforeRead = [this, held, after = c.heldForReads](int read) {
      std::lock_guard<std::mutex> lock(held->mutex);
      if (read != after + 1) return;
      for (Bytes& reply : held->replies) bus().QueueReply(id, false, 0, std::move(reply));
      held->replies.clear();
    };
    // A wait that a refusal is to end in the facade's own (5 s), so that the
    // refusal comes within it on any machine; one that is to run its course
    // short.
    const bool waitsOut = c.reads.front() < 0;
    if (waitsOut) facade->lateReplies_.Allow(std::chrono::milliseconds(100));
    Agent agent(device::ProductType::KRN160, LevelRegistry());
    agent.SetFirmware(Krn160());
    agent.AddChannel(qlp ? "hid-qlp" : "hid", facade);

    std::shared_ptr<command::Response> response;
    agent.Invoke("zz_level", std::vector<int>{7},
                 [&](std::shared_ptr<command::Response> r) { response = r; });
    ASSERT_TRUE(response);
    EXPECT_EQ(response->statusName, c.status) << response->details;
    std::vector<int> reads = facade->readsPerWrite;
    ASSERT_EQ(reads.size(), 6u) << "six tries";
    if (waitsOut) {
      EXPECT_GT(reads.front(), 5) << "the first try waited late for the answer";
      reads.front() = -1;
    } else {
      EXPECT_EQ(facade->lateReplies_.Wait().count(), utilities::kLateReplyWaitMs) << "never taken for silent";
    }
    EXPECT_EQ(reads, c.reads) << "no read past a refusal, and no second late wait";
    bus().Unplug(id);
  }
}

// A write to a QLP device whose replies come once a number of reads (300 ms
// each) have missed them is sent once: right after a try's five reads, and
// for a request with routing (a hub's second chip), whose check skips the
// sequence number and takes the first empty read for a reply it cannot
// parse, so that its try ends after that one read: the late wait starts
// after it all the same.
TEST_F(LateOverUsb, AWriteToAQlpDeviceThatAnswersAfterItsTrysReadsIsSentOnce) {
  struct Case {
    const char* what;
    const char* name;
    std::size_t liftAfterReads;
  };
  for (const Case& c : {
           Case{"right after the five reads", "zz_level", 5},
           Case{"with routing, right after the one read", "zz_routed", 1},
           Case{"with routing, after five reads", "zz_routed", 5},
       }) {
    SCOPED_TRACE(c.what);
    const auto facade = Plug(kQlpPage, EchoQlp);
    facade->lateReplies_.Allow(kReplyEndsWait);
    Agent agent(device::ProductType::KRN160, LevelRegistry());
    agent.SetFirmware(Krn160());
    agent.AddChannel("hid-qlp", facade);
    sim::FaultPlan late;
    late.readTimeout = true;
    late.liftAfterReads = c.liftAfterReads;
    bus().SetFaults(id, late);
    std::shared_ptr<command::Response> response;
    agent.Invoke(c.name, std::vector<int>{7}, [&](std::shared_ptr<command::Response> r) { response = r; });
    ASSERT_TRUE(response);
    EXPECT_EQ(response->statusCode, 200) << response->statusName << " " << response->details;
    EXPECT_EQ(bus().Written(id).size(), 1u);
    bus().Unplug(id);
  }
}

// A microphone_eq read of a QLP device (sequence numbers checked, category
// and function not) whose reply to the first try's second segment comes only
// as the second try writes its first segment: each segment's points are 0 dB
// but the second's, +6 dB. The first try fails at that segment. The second
// try, and the read after it, carry numbers that none of the first try's
// segments carried, so the late reply is read past by its number instead of
// being taken for the second try's first segment (which made the low and mid
// gains the second segment's +6 dB).
TEST_F(LateOverUsb, ALateReplyToASegmentIsNeverTakenForALaterRequest) {
  struct Device {
    std::size_t requests = 0;
    std::vector<Bytes> held;
  };
  auto device = std::make_shared<Device>();
  const auto facade = Plug(kQlpPage, [device](const sim::Transfer& transfer) {
    protocol::quor_link::Packet request(std::make_shared<Bytes>(transfer.data));
    if (!request.valid || request.messages.size() != 1) return std::vector<Bytes>{};
    const std::uint8_t* message = request.messages[0].get();
    const std::uint8_t function = message[3];
    Bytes payload{5};  // any other read: one byte
    if (function >= 0x20 && function < 0x28) {
      const std::uint16_t point = function == 0x21 ? 2048 : 1024;
      payload.clear();
      for (int k = 0; k < 16; ++k) {
        payload.push_back(static_cast<std::uint8_t>(point >> 8));
        payload.push_back(static_cast<std::uint8_t>(point & 0xFF));
      }
    }
    protocol::quor_link::Packet reply(64, request.HeaderByte(1), 0, request.HeaderByte(2), message[2],
                                      function, std::make_shared<Bytes>(payload), "", {}, true);
    std::vector<Bytes> replies;
    if (device->requests++ == 1) {
      device->held.push_back(*reply.wire_);
      return replies;
    }
    replies.swap(device->held);
    replies.push_back(*reply.wire_);
    return replies;
  });
  Agent agent(device::ProductType::KRN160, LevelRegistry());
  agent.SetFirmware(Krn160(2, 1, 0));
  agent.AddChannel("hid-qlp", facade);

  std::shared_ptr<command::Response> eq;
  agent.Invoke("microphone_eq", [&](std::shared_ptr<command::Response> r) { eq = r; });
  ASSERT_TRUE(eq);
  ASSERT_EQ(eq->statusCode, 200) << eq->statusName << " " << eq->details;
  EXPECT_EQ(eq->microphoneEq.low, 0) << "the first segment's points, not the second's";
  EXPECT_EQ(eq->microphoneEq.mid, 0);
  EXPECT_EQ(eq->microphoneEq.high, 0);
  std::shared_ptr<command::Response> level;
  agent.Invoke("zz_level", [&](std::shared_ptr<command::Response> r) { level = r; });
  ASSERT_TRUE(level);
  EXPECT_EQ(level->statusCode, 200) << level->statusName << " " << level->details;

  std::vector<int> sequences;
  for (const sim::Transfer& frame : bus().Written(id)) {
    sequences.push_back(protocol::quor_link::Packet(std::make_shared<Bytes>(frame.data)).HeaderByte(2));
  }
  EXPECT_EQ(sequences, (std::vector<int>{2, 3, 10, 11, 12, 13, 14, 15, 16, 17, 18}))
      << "two segments of the first try, eight of the second, then the read: each past every number "
         "the try before used";
}

}  // namespace
}  // namespace bexlon::testing
