// The microphone equalizer: three gains to the 128-point curve and back,
// written and read as eight segment exchanges, with the process-wide
// mid-bin limits.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>

#include "FakeFacade.h"
#include "device/command/CommandRegistry.h"
#include "device/configuration/Agent.h"
#include "device/configuration/Sleeper.h"
#include "device/configuration/commands_am/MicrophoneEq.h"
#include "protocol/configuration/Packet.h"

namespace bexlon::testing {
namespace {

namespace cmd = device::command;
namespace cfg = device::configuration;
using Bytes = std::vector<std::uint8_t>;

constexpr std::int32_t kHidTransport = 0;
constexpr int K120 = 0, K160 = 2, HUB = 5;

std::shared_ptr<device::firmware::Firmware> Device(int product, int major, int minor) {
  auto fw = std::make_shared<device::firmware::Firmware>();
  fw->productType = product;
  fw->buildType = 0;
  fw->major = major;
  fw->minor = minor;
  return fw;
}

// A device that keeps a 128-point curve: a segment read answers its sixteen
// points (or `shortSegment` answers two bytes), a segment write is echoed
// and stored; a segment listed in `nakSegment` answers with a NAK.
struct CurveDevice {
  std::mutex mutex;
  // 1024 stands for a gain of 0, so a new device has a flat curve.
  std::vector<std::uint16_t> points = std::vector<std::uint16_t>(128, 1024);
  // -1 matches none of the segments 0 to 7, which switches this and the next setting off.
  int shortSegment = -1;
  int nakSegment = -1;

  // The lambda keeps a plain pointer to this object, so the device has to outlive the facade that
  // holds the responder. The fixture ensures that by declaring device_ before facade_, as members
  // are destroyed in reverse order.
  Responder MakeResponder() {
    return [this](const protocol::Packet* request) -> protocol::SharedBytes {
      if (request == nullptr) return std::make_shared<Bytes>(64, 0);
      std::lock_guard<std::mutex> lock(mutex);
      // Functions 0x20 to 0x27 map to segments 0 to 7; the responder relies on getting no others,
      // because the segment goes straight into the index of points.
      const int segment = request->functionId_ - 0x20;
      Bytes payload;
      if (request->op_ == '=') {
        payload = *request->payload_;
        for (int k = 0; k < 16; ++k) {
          // Points travel high byte first: 04 00 becomes 1024, and the fourth pair of segment 2
          // lands at 16 * 2 + 3 = 35.
          points[16 * segment + k] = static_cast<std::uint16_t>((payload[2 * k] << 8) | payload[2 * k + 1]);
        }
      } else if (segment == shortSegment) {
        payload = {0x04, 0x00};
      } else {
        for (int k = 0; k < 16; ++k) {
          payload.push_back(static_cast<std::uint8_t>(points[16 * segment + k] >> 8));
          payload.push_back(static_cast<std::uint8_t>(points[16 * segment + k] & 0xFF));
        }
      }
      auto reply = ReplyTo(*request, payload);
      // The reply is built as usual and then marked as refused in its second byte. A write has
      // already been stored by now, so after a NAK the curve can hold points of a segment that the
      // command reports as failed.
      if (segment == nakSegment) (*reply)[1] = 0x80;
      return reply;
    };
  }
};

struct Frame {
  std::uint8_t sequence, destination, category, function;
  char op;
  Bytes payload;
};

Frame Parse(const Bytes& wire) {
  protocol::configuration::Packet p(std::make_shared<Bytes>(wire));
  return {p.sequence, p.destination, p.categoryId_, p.functionId_, p.op_, *p.payload_};
}

std::vector<std::uint16_t> Points(const Bytes& payload) {
  std::vector<std::uint16_t> out;
  for (std::size_t i = 0; i + 1 < payload.size(); i += 2) {
    out.push_back(static_cast<std::uint16_t>((payload[i] << 8) | payload[i + 1]));
  }
  return out;
}

class MicrophoneEqTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg::SetSleeper([](std::chrono::milliseconds) {});
    // The limits belong to the process and not to a command, so they are set both before and after
    // the test. Otherwise a test that moves them would change the curves of the next one.
    cfg::MicrophoneEq::ReplaceMidBinLimits(5, 22);
    facade_ = std::make_shared<ScriptedFacade>("config", kHidTransport);
    facade_->SetResponder(device_.MakeResponder());
  }
  void TearDown() override {
    cfg::MicrophoneEq::ReplaceMidBinLimits(5, 22);
    cfg::SetSleeper({});
  }

  // Builds "microphone_eq" through the registry and runs it once, directly.
  std::shared_ptr<cmd::Response> RunDirect(std::shared_ptr<device::firmware::Firmware> fw,
                                           std::vector<int> values, std::uint8_t sequence = 10) {
    cmd::CommandRegistry registry;
    cmd::RegisterConfigurationCommandsAM(registry);
    std::shared_ptr<cmd::Response> result;
    int calls = 0;
    // The values travel as std::any, which remembers the exact type stored. That is why the facade
    // is converted to its base pointer and the small numbers are spelled as uint8_t; a
    // ScriptedFacade pointer or an int would not pass a cast to the expected type.
    std::vector<std::any> args{fw,
                               std::shared_ptr<protocol::channel::Facade>(facade_),
                               std::uint8_t{1},
                               sequence,
                               std::uint8_t{1},
                               std::move(values)};
    auto command =
        cmd::CreateCommand(registry, "microphone_eq", std::move(args), [&](std::shared_ptr<cmd::Response> r) {
          result = r;
          ++calls;
        });
    command->Execute();
    // The eight segment exchanges are internal to the command: the caller gets one response, after
    // a success or a failure.
    EXPECT_EQ(calls, 1);
    return result;
  }

  CurveDevice device_;
  std::shared_ptr<ScriptedFacade> facade_;
};

TEST_F(MicrophoneEqTest, FlatWriteSendsEightSegmentsOf1024) {
  auto response = RunDirect(Device(K160, 2, 0), {0, 0, 0});
  ASSERT_TRUE(response);
  EXPECT_EQ(response->statusName, "Success");
  EXPECT_EQ(response->payloadKind, cmd::PayloadKind::None);  // a write carries no value
  const auto writes = facade_->Writes();
  ASSERT_EQ(writes.size(), 8u);
  for (std::size_t n = 0; n < 8; ++n) {
    const Frame f = Parse(writes[n]);
    EXPECT_EQ(f.category, 0x12);
    EXPECT_EQ(f.destination, 0x08);
    EXPECT_EQ(f.function, 0x20 + n);
    EXPECT_EQ(f.op, '=');
    EXPECT_EQ(f.sequence, 10 + n);
    EXPECT_EQ(Points(f.payload), std::vector<std::uint16_t>(16, 0x0400));
  }
}

TEST_F(MicrophoneEqTest, CurveCrossfadesAroundTheLimits) {
  // A gain of g becomes 1024 * 10^(g/20), cut to a whole number: -12 gives 257 from about 257.2,
  // and 12 gives 4076 from about 4076.6.
  auto response = RunDirect(Device(HUB, 2, 0), {-12, 0, 12});
  ASSERT_EQ(response->statusName, "Success");
  const auto& p = device_.points;
  for (int i : {0, 1, 2}) EXPECT_EQ(p[i], 257) << i;
  // Point 5 is the lower limit and the middle of the crossfade: half of 257 + 1024 is 640 after
  // cutting.
  EXPECT_EQ(p[5], 640);
  for (int i = 8; i <= 19; ++i) EXPECT_EQ(p[i], 1024) << i;
  for (int i = 25; i <= 127; ++i) EXPECT_EQ(p[i], 4076) << i;
  // On the hub the segments go to category 0x08.
  EXPECT_EQ(Parse(facade_->Writes()[0]).category, 0x08);
}

TEST_F(MicrophoneEqTest, ReadDerivesTheGainsFromTheCurve) {
  for (int i = 0; i < 128; ++i) {
    device_.points[i] = i < 3 ? 257 : (i >= 25 ? 4076 : 1024);
  }
  auto response = RunDirect(Device(K160, 2, 0), {});
  ASSERT_EQ(response->statusName, "Success");
  EXPECT_EQ(response->payloadKind, cmd::PayloadKind::MicrophoneEq);
  // 20 * log10(257 / 1024) is about -12.01 and 20 * log10(4076 / 1024) about 11.999, so the gains
  // have to be rounded; cutting the second would give 11.
  EXPECT_EQ(response->microphoneEq.low, -12);
  // The mid gain is taken halfway between the limits: (5 + 22) / 2 is 13 in whole numbers.
  EXPECT_EQ(response->microphoneEq.mid, 0);  // point 13
  EXPECT_EQ(response->microphoneEq.high, 12);
  EXPECT_EQ(response->microphoneEq.lowerMidBinLimit, 5);
  EXPECT_EQ(response->microphoneEq.upperMidBinLimit, 22);
  const auto writes = facade_->Writes();
  ASSERT_EQ(writes.size(), 8u);
  for (const auto& w : writes) {
    EXPECT_EQ(Parse(w).op, '?');
    EXPECT_TRUE(Parse(w).payload.empty());
  }
}

// Shows that cutting on the way out and rounding on the way back cancel out. A gain of 7 gives
// about 2292.4, stored as 2292, which reads back as 6.998 and rounds to 7.
TEST_F(MicrophoneEqTest, GainsRoundTripThroughTheCurve) {
  for (int low = -12; low <= 12; low += 3) {
    for (int mid : {-12, -1, 0, 7, 12}) {
      for (int high : {-12, 0, 5, 12}) {
        facade_ = std::make_shared<ScriptedFacade>("config", kHidTransport);
        facade_->SetResponder(device_.MakeResponder());
        ASSERT_EQ(RunDirect(Device(K160, 2, 0), {low, mid, high})->statusName, "Success");
        auto read = RunDirect(Device(K160, 2, 0), {});
        ASSERT_EQ(read->statusName, "Success");
        EXPECT_EQ(std::make_tuple(read->microphoneEq.low, read->microphoneEq.mid, read->microphoneEq.high),
                  std::make_tuple(low, mid, high));
      }
    }
  }
}

TEST_F(MicrophoneEqTest, FiveValuesMoveTheLimitsForEveryLaterCommand) {
  ASSERT_EQ(RunDirect(Device(K160, 2, 0), {3, 0, -3, 10, 40})->statusName, "Success");
  const auto limits = cfg::MicrophoneEq::CurrentMidBinLimits();
  EXPECT_EQ(limits.lower, 10);
  EXPECT_EQ(limits.upper, 40);
  // Another device's read takes the mid gain from point 25.
  device_.points.assign(128, 1024);
  // Point 25 is (10 + 40) / 2. Its 2048 is twice 1024, about 6.02, so the mid gain rounds to 6;
  // with limits 5 and 22 the command would look at point 13 and report 0.
  device_.points[25] = 2048;
  facade_ = std::make_shared<ScriptedFacade>("config", kHidTransport);
  facade_->SetResponder(device_.MakeResponder());
  auto read = RunDirect(Device(HUB, 2, 0), {});
  EXPECT_EQ(read->microphoneEq.mid, 6);
  EXPECT_EQ(read->microphoneEq.lowerMidBinLimit, 10);
  EXPECT_EQ(read->microphoneEq.upperMidBinLimit, 40);
}

// Two devices' writes built before either runs: each curve follows the
// limits its own write brought, not the pair the other one left behind.
TEST_F(MicrophoneEqTest, AFiveValueWriteKeepsItsOwnLimits) {
  cmd::CommandRegistry registry;
  cmd::RegisterConfigurationCommandsAM(registry);
  const auto build = [&](std::vector<int> values) {
    std::vector<std::any> args{Device(K160, 2, 0), std::shared_ptr<protocol::channel::Facade>(facade_),
                               std::uint8_t{1},    std::uint8_t{10},
                               std::uint8_t{1},    std::move(values)};
    return cmd::CreateCommand(registry, "microphone_eq", std::move(args),
                              [](std::shared_ptr<cmd::Response>) {});
  };
  // Order matters: creating a command already replaces the shared pair, so by the time the first
  // one executes the shared limits are 5 and 22, and it must still use its own 10 and 40.
  auto wide = build({-12, 0, 12, 10, 40});
  auto other = build({0, 0, 0, 5, 22});  // replaces the shared pair
  wide->Execute();
  const auto& p = device_.points;
  EXPECT_EQ(p[7], 257);    // still low: the crossfade sits around point 10
  EXPECT_EQ(p[13], 1024);  // mid
  // With limits 5 and 22 this point would lie in the high band at 4076.
  EXPECT_EQ(p[37], 1024);  // still mid: the second crossfade sits around 40
  EXPECT_EQ(p[43], 4076);  // high
  other->Execute();
  EXPECT_EQ(device_.points, std::vector<std::uint16_t>(128, 1024));
}

TEST_F(MicrophoneEqTest, PointsOutsideTheSegmentRangeRefuseTheFirstSegment) {
  // Limits one apart make the two crossfades overlap, and around them the curve rises above its
  // flat level: with all gains at 12 that level is 4076, but points 5 and 6 reach 4382.
  cfg::MicrophoneEq::ReplaceMidBinLimits(5, 6);
  cmd::CommandRegistry registry;
  cmd::RegisterConfigurationCommandsAM(registry);
  std::vector<std::any> args{std::shared_ptr<device::firmware::Firmware>(Device(K160, 2, 0)),
                             std::shared_ptr<protocol::channel::Facade>(facade_),
                             std::uint8_t{1},
                             std::uint8_t{0},
                             std::uint8_t{1},
                             std::vector<int>{12, 12, 12}};
  // The cast to the concrete class gives access to BuildCurve() and curve_, so the points can be
  // checked without sending anything.
  auto command = std::dynamic_pointer_cast<cfg::MicrophoneEq>(
      cmd::CreateCommand(registry, "microphone_eq", args, cmd::DiscardResponse));
  ASSERT_TRUE(command);
  command->BuildCurve(cfg::MicrophoneEq::CurrentMidBinLimits());
  EXPECT_EQ(std::vector<std::uint16_t>(command->curve_.begin() + 4, command->curve_.begin() + 8),
            (std::vector<std::uint16_t>{4249, 4382, 4382, 4249}));

  auto response = RunDirect(Device(K160, 2, 0), {12, 12, 12});
  EXPECT_EQ(response->statusName, "ErrorUnsupportedCommand");
  EXPECT_EQ(response->message, "UnsupportedCommandException: each EQ bin has a range of . ");
  EXPECT_EQ(response->details, "Command: microphone_eq");
  // The raised points, 4 to 7, belong to segment 0, so the refusal comes before the first frame
  // and the device keeps its old curve whole.
  EXPECT_TRUE(facade_->Writes().empty());
}

TEST_F(MicrophoneEqTest, HubFirmwareWithoutSegmentsFailsAtTheFirstSegment) {
  // RunDirect() goes around the agent, so the refusal arises inside the command at its first
  // segment, yet the details name microphone_eq, the command the caller used.
  auto response = RunDirect(Device(HUB, 1, 5), {});
  EXPECT_EQ(response->statusName, "ErrorUnsupportedCommand");
  EXPECT_EQ(response->message,
            "UnsupportedCommandException: this firmware build does not support the function you "
            "are attempting to call.");
  EXPECT_EQ(response->details, "Command: microphone_eq");
  EXPECT_TRUE(facade_->Writes().empty());
}

TEST_F(MicrophoneEqTest, AFailingSegmentEndsTheSequence) {
  device_.nakSegment = 2;
  auto response = RunDirect(Device(K160, 2, 0), {1, 2, 3});
  // The error of the failing segment becomes the result of the whole command. Segments 0 and 1 are
  // already stored in the device, and no further frame rolls them back.
  EXPECT_EQ(response->statusName, "ErrorNAK");
  EXPECT_EQ(response->details, "The device did not recognize the request destination.");
  const auto writes = facade_->Writes();
  ASSERT_EQ(writes.size(), 3u);  // segments 0 and 1 written, 2 refused, 3..7 never sent
  EXPECT_EQ(Parse(writes[2]).function, 0x22);
}

TEST_F(MicrophoneEqTest, SegmentSequenceNumbersWrapAfter127) {
  // The sequence runs from 0 to 127 in this protocol, so a command started at 126 wraps in its
  // third segment.
  RunDirect(Device(K160, 2, 0), {}, 126);
  std::vector<int> sequences;
  for (const auto& w : facade_->Writes()) sequences.push_back(Parse(w).sequence);
  EXPECT_EQ(sequences, (std::vector<int>{126, 127, 0, 1, 2, 3, 4, 5}));
}

TEST_F(MicrophoneEqTest, ZeroPointsGiveAFailureNotAGain) {
  // Segment 0 holds points 0 to 15 and with them two of the three points that gains are read from,
  // 0 and 13.
  device_.shortSegment = 0;  // point 0 unknown
  auto response = RunDirect(Device(K160, 2, 0), {});
  EXPECT_EQ(response->statusName, "ErrorInvalidLength");
  EXPECT_NE(response->details.find("segment 0"), std::string::npos);

  device_.shortSegment = -1;
  device_.points.assign(128, 1024);
  // Point 127 supplies the high gain. A value of 0 has no logarithm, so it has to be reported as
  // an error and not turned into a number.
  device_.points[127] = 0;  // a device curve point of 0
  facade_ = std::make_shared<ScriptedFacade>("config", kHidTransport);
  facade_->SetResponder(device_.MakeResponder());
  response = RunDirect(Device(K160, 2, 0), {});
  EXPECT_EQ(response->statusName, "ErrorOutOfRange");
  EXPECT_NE(response->details.find("point 127"), std::string::npos);

  // A short segment that holds no gain point does not matter.
  device_.points[127] = 1024;
  // Segment 3 covers points 48 to 63, and the gains come from 0, 13 and 127.
  device_.shortSegment = 3;
  facade_ = std::make_shared<ScriptedFacade>("config", kHidTransport);
  facade_->SetResponder(device_.MakeResponder());
  response = RunDirect(Device(K160, 2, 0), {});
  EXPECT_EQ(response->statusName, "Success");
  EXPECT_EQ(response->microphoneEq.high, 0);
}

TEST_F(MicrophoneEqTest, AWriteWhoseGainsWereNeverSetSendsNothing) {
  std::shared_ptr<cmd::Response> response;
  std::vector<std::any> args{std::shared_ptr<device::firmware::Firmware>(Device(K160, 2, 0)),
                             std::shared_ptr<protocol::channel::Facade>(facade_),
                             std::uint8_t{1},
                             std::uint8_t{0},
                             std::uint8_t{1},
                             std::vector<int>{1, 2, 3}};
  // The values are in the arguments, but the gains are set by a separate step that a direct
  // construction does not take. Executing must then fail before it sends, or unset gains would
  // reach the device.
  cfg::MicrophoneEq command(args, [&](std::shared_ptr<cmd::Response> r) { response = r; });
  command.Execute();  // constructed directly: SetValues never ran
  ASSERT_TRUE(response);
  EXPECT_EQ(response->statusName, "ErrorUnknownArgument");
  EXPECT_TRUE(facade_->Writes().empty());
}

TEST_F(MicrophoneEqTest, ThroughTheAgent) {
  cfg::Agent agent(K160);
  agent.SetFirmware(Device(K160, 2, 1));
  agent.AddChannel("hid", facade_);
  std::shared_ptr<cmd::Response> response;
  agent.Invoke("microphone_eq", std::vector<int>{-6, 0, 6},
               [&](std::shared_ptr<cmd::Response> r) { response = r; });
  ASSERT_TRUE(response);
  EXPECT_EQ(response->statusCode, 200);
  EXPECT_EQ(response->message, "success");
  agent.Invoke("microphone_eq", std::vector<int>{}, [&](std::shared_ptr<cmd::Response> r) { response = r; });
  ASSERT_TRUE(response);
  EXPECT_EQ(response->statusCode, 200);
  EXPECT_EQ(
      std::make_tuple(response->microphoneEq.low, response->microphoneEq.mid, response->microphoneEq.high),
      std::make_tuple(-6, 0, 6));
  // The agent's sequence numbers start at 127; within a command the segments
  // count on from its number, and the next command goes on past them.
  std::vector<int> sequences;
  for (const auto& w : facade_->Writes()) sequences.push_back(Parse(w).sequence);
  EXPECT_EQ(sequences, (std::vector<int>{127, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}));

  // A single value and a KRN120 are refused before anything is sent.
  agent.Invoke("microphone_eq", std::vector<int>{3}, [&](std::shared_ptr<cmd::Response> r) { response = r; });
  EXPECT_EQ(response->statusName, "ErrorUnsupportedCommand");
  EXPECT_EQ(response->message,
            "UnsupportedCommandException: this function requires 3 integer values corresponding "
            "to the desired low, medium and high frequency as its arguments. ");
  cfg::Agent krn120(K120);
  // Version 9.0 is higher than in the other tests, so the refusal goes by the product and not by
  // old firmware.
  krn120.SetFirmware(Device(K120, 9, 0));
  krn120.AddChannel("hid", facade_);
  krn120.Invoke("microphone_eq", std::vector<int>{}, [&](std::shared_ptr<cmd::Response> r) { response = r; });
  EXPECT_EQ(response->statusName, "ErrorUnsupportedCommand");
  // Both agents write to facade_, so 16 frames, eight for the write and eight for the read, show
  // that neither refused command sent anything.
  EXPECT_EQ(facade_->Writes().size(), 16u);
}

// Through the agent, every segment request takes the agent's next number in
// its range, one each, also across the range's end (configuration: 127 to 0;
// QLP: 255 to 2), and so does the command after it: no number comes again
// before the range has gone round (a QLP command at 250 once sent 250, 0, 1,
// ... 6, and the one after it 4 again).
TEST_F(MicrophoneEqTest, EachSegmentTakesTheAgentsNextNumberAcrossTheEndOfItsRange) {
  struct Case {
    const char* protocol;
    const char* label;
    int first;
    int last;
  };
  for (const Case& c : {Case{"config", "hid", 0, 127}, Case{"quorlink", "hid-qlp", 2, 255}}) {
    SCOPED_TRACE(c.protocol);
    const bool quorlink = std::string(c.protocol) == "quorlink";
    auto facade = std::make_shared<ScriptedFacade>(c.protocol, kHidTransport);
    facade->SetResponder(device_.MakeResponder());
    // One agent serves all commands of a case, because the sequence has to carry on from one to
    // the next.
    cfg::Agent agent(K160);
    agent.SetFirmware(Device(K160, 2, 1));
    agent.AddChannel(c.label, facade);
    // Once round the range and over its end.
    const int commands = (c.last - c.first + 1) / 8 + 2;
    for (int i = 0; i < commands; ++i) {
      std::shared_ptr<cmd::Response> response;
      agent.Invoke("microphone_eq", std::vector<int>{},
                   [&](std::shared_ptr<cmd::Response> r) { response = r; });
      ASSERT_TRUE(response);
      ASSERT_EQ(response->statusCode, 200) << i << " " << response->statusName << " " << response->details;
    }
    std::vector<int> sent;
    for (const auto& w : facade->Writes()) sent.push_back(SequenceOf(w, quorlink));
    std::vector<int> expected;
    // The configuration agent starts on the last number, 127, so it wraps inside the first
    // command; the QLP agent starts on its first, 2.
    int number = quorlink ? c.first : c.last;  // the agent's first
    for (std::size_t i = 0; i < sent.size(); ++i) {
      expected.push_back(number);
      number = number == c.last ? c.first : number + 1;
    }
    EXPECT_EQ(sent.size(), static_cast<std::size_t>(8 * commands));
    EXPECT_EQ(sent, expected);
  }
}

}  // namespace
}  // namespace bexlon::testing
