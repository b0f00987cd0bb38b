// The audio-stream commands: the write stream's payload and frame, the
// formats it refuses, and the read stream's one data frame.
#include <gtest/gtest.h>

#include "ByteCommandSupport.h"
#include "Utilities/KitError.h"
#include "device/audio/commands/AudioStreamCommands.h"

namespace bexlon::testing {
namespace {

namespace cmd = device::command;
namespace qlp = protocol::quor_link;
using device::command::response::AudioStreamingInfo;
using Reply = ByteFacade::Reply;

// Builds the nine arguments in the order and with the exact types the write command expects, since
// each is stored in a std::any. The facade parameter has the base class type, so a ByteFacade
// pointer is converted before it is stored.
std::vector<std::any> WriteArgs(const std::shared_ptr<protocol::channel::Facade>& facade,
                                AudioStreamingInfo info, std::uint32_t header, Bytes samples) {
  return {FirmwareOf(device::ProductType::KRN160),
          facade,
          std::uint8_t{0},
          std::uint8_t{13},
          std::uint16_t{0},
          info,
          header,
          std::make_shared<Bytes>(std::move(samples)),
          qlp::BlockTransferOpcode::Execute};
}

// The regrouped samples inside the payload (between its 20-byte head and
// 8-byte tail).
Bytes Regrouped(const Bytes& payload) { return Bytes(payload.begin() + 20, payload.end() - 8); }

// The format sets the bytes per sample, and that size times the channel count is one frame. The
// expected bytes hold all samples of the first channel, then those of the second, and so on.
struct RegroupCase {
  const char* name;
  std::int32_t format;
  std::uint32_t channels;
  Bytes samples;
  Bytes regrouped;
};

TEST(AudioWriteStream, SamplesAreRegroupedChannelByChannel) {
  auto facade = std::make_shared<ByteFacade>("quorlink", 1088);
  // In the first case a frame has 2 x 2 = 4 bytes, so channel one owns 1 2 and 5 6, and channel
  // two owns 3 4 and 7 8. In the second, 7 bytes make two frames of 3 and byte 7 is dropped. The
  // last case uses the largest channel count that is accepted; three bytes do not fill one such
  // frame, so nothing remains.
  const std::vector<RegroupCase> cases = {
      {"two channels of two bytes", 2, 2, {1, 2, 3, 4, 5, 6, 7, 8}, {1, 2, 5, 6, 3, 4, 7, 8}},
      {"an incomplete last frame is dropped", 1, 3, {1, 2, 3, 4, 5, 6, 7}, {1, 4, 2, 5, 3, 6}},
      {"format 5 has four bytes per sample",
       5,
       2,
       Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9},
       {1, 2, 3, 4, 5, 6, 7, 8}},
      {"three-byte samples", 3, 1, {1, 2, 3, 4, 5, 6, 7}, {1, 2, 3, 4, 5, 6}},
      {"no samples", 4, 2, {}, {}},
      {"more channels than the samples fill", 1, (1u << 28) - 29, {1, 2, 3}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Regrouping happens while the command is built, so its payload can be inspected without
    // running it.
    auto command =
        cmd::CreateCommand(ByteRegistry(), "audio_write_stream",
                           WriteArgs(facade, {0, c.channels, c.format}, 1, c.samples), cmd::DiscardResponse);
    EXPECT_EQ(Regrouped(*command->payload_), c.regrouped);
  }
}

TEST(AudioWriteStream, SendsOneExecFrameToTheAudioTargetAndReadsNothing) {
  auto facade = std::make_shared<ByteFacade>("quorlink", 1088);
  const auto response =
      RunCommand("audio_write_stream", WriteArgs(facade, {0, 2, 2}, 258, {1, 2, 3, 4, 5, 6, 7, 8}), *facade);
  EXPECT_EQ(Outcome(*response), "Success 200 ''");
  // The payload is 20 + 8 + 8 = 36 bytes, which is the 24 00 in the frame. The sequence number 13
  // shows as 0D, and the header 258, or 0x0102, goes out low byte first as 02 01 00 00. The log
  // has no R entry: success does not depend on a reply.
  EXPECT_EQ(facade->Log(),
            (std::vector<std::string>{"L",
                                      "W CC 00 0D 00 02 2F 24 61 24 5A A1 00 00 00 24 00 02 "
                                      "02 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 02 01 00 00 "
                                      "01 02 05 06 03 04 07 08 00 00 00 00 00 00 00 00",
                                      "U"}));

  facade = std::make_shared<ByteFacade>("quorlink", 1088);
  // Refusing from write 0 on makes the very first frame fail. The new facade keeps this run apart
  // from the log checked above.
  facade->RefuseWritesFrom(0);
  EXPECT_EQ(Outcome(*RunCommand("audio_write_stream", WriteArgs(facade, {0, 1, 1}, 0, {1}), *facade)),
            "ErrorWrite 407 ''");
}

TEST(AudioWriteStream, StreamsWithoutSampleSizeOrChannelsAreRefused) {
  auto facade = std::make_shared<ByteFacade>("quorlink", 1088);
  // The last three: one frame of so many channels does not fit a payload
  // (at most 2^28 - 29 bytes per frame).
  const std::vector<AudioStreamingInfo> refused = {{0, 2, 0},
                                                   {0, 2, 6},
                                                   {0, 2, -1},
                                                   {0, 0, 2},
                                                   {0, 0xFFFFFFFFu, 1},
                                                   {0, 1u << 26, 4},
                                                   {0, (1u << 28) - 28, 1}};
  // The limit is exact: (1 << 28) - 28 channels of one byte are refused, while one channel fewer
  // is accepted in the regrouping test.
  for (const auto& info : refused) {
    SCOPED_TRACE(std::to_string(info.sampleFormat) + " " + std::to_string(info.channelCount));
    try {
      cmd::CreateCommand(ByteRegistry(), "audio_write_stream", WriteArgs(facade, info, 0, {1, 2, 3, 4}),
                         cmd::DiscardResponse);
      // Unlike FAIL, this records the failure without leaving the test, so the remaining formats
      // are still tried.
      ADD_FAILURE() << "built";
    } catch (const utilities::KitError& e) {
      EXPECT_EQ(e.statusName(), "ErrorUnknownArgument");
    }
  }
  // The refusals come from building the command, before the facade is touched.
  EXPECT_TRUE(facade->Log().empty());
  EXPECT_EQ(device::audio::BytesPerSample(5), 4u);
  // An unknown format gives size 0 instead of an exception, so callers have to check for 0 before
  // they divide by a frame size.
  EXPECT_EQ(device::audio::BytesPerSample(0), 0u);
}

TEST(AudioStreams, ArgumentVectorsOfAnotherLayoutAreRefused) {
  auto facade = std::make_shared<ByteFacade>("quorlink", 1088);
  // Six arguments in the layout of the configuration commands: the first two fit the stream
  // commands as well, but the later ones differ in type and number.
  const std::vector<std::any> configuration{FirmwareOf(device::ProductType::KRN160),
                                            std::shared_ptr<protocol::channel::Facade>(facade),
                                            std::uint8_t{1},
                                            std::uint8_t{2},
                                            std::uint8_t{1},
                                            std::vector<std::int32_t>{}};
  auto fiveOfNine = WriteArgs(facade, {0, 1, 1}, 0, {});
  // Keeps five leading arguments of the right types, so only the missing rest can cause the
  // refusal.
  fiveOfNine.resize(5);
  for (const auto& [name, args] : std::vector<std::pair<std::string, std::vector<std::any>>>{
           {"audio_read_stream", configuration},
           {"audio_write_stream", configuration},
           {"audio_write_stream", fiveOfNine},
           {"audio_read_stream", {configuration[0], configuration[1]}}}) {
    // The exception has to be a KitError. A std::bad_any_cast or an out-of-range error escaping
    // from the argument access would fail the check.
    EXPECT_THROW(cmd::CreateCommand(ByteRegistry(), name, args, cmd::DiscardResponse), utilities::KitError)
        << name;
  }
}

// Lets the packet class encode the data and returns a copy of the finished bytes, because the
// packet is gone when the function ends.
Bytes DataFrame(Bytes data) {
  qlp::Packet frame(64, 0, 0x21, 0, qlp::BlockTransferOpcode::Transfer, 1, 1, false, nullptr, nullptr,
                    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                    std::make_shared<Bytes>(std::move(data)), "", true, false);
  return *frame.wire_;
}

struct ReadCase {
  const char* name;
  Reply reply;
  std::string outcome;
};

// Each case queues one reply and checks how the command classifies it. A zero-filled frame is a
// void reply and not a missing one, while a packet of the wrong kind gives the same error as no
// reply at all.
TEST(AudioReadStream, TakesOneDataFrameAndWritesNothing) {
  const std::vector<ReadCase> cases = {
      {"a data frame", {Reply::Kind::Frame, DataFrame({5, 6, 7})}, "Success 200 'Success'"},
      {"a zero-filled frame", {Reply::Kind::Frame, Bytes(64, 0)}, "ErrorVoidReply 424 ''"},
      {"a frame without a block transfer",
       {Reply::Kind::Frame, Bytes{0xCC, 0, 1, 0, 0x00, 0}},
       "ErrorQLPInvalidBTPacket 472 ''"},
      {"a configuration packet", {Reply::Kind::Configuration, Bytes(64, 1)}, "ErrorRead 411 ''"},
      {"no reply at all", {Reply::Kind::Null, {}}, "ErrorRead 411 ''"},
      {"a failing facade", {Reply::Kind::Throw, {}}, "ErrorTransport 421 'Transport error.'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto facade = std::make_shared<ByteFacade>("quorlink", 1088);
    // The reply must be queued before the command runs, since the command sends no request that
    // could trigger it.
    facade->Queue(c.reply);
    const auto response = RunCommand("audio_read_stream",
                                     {FirmwareOf(device::ProductType::KRN160),
                                      std::shared_ptr<protocol::channel::Facade>(facade), std::uint16_t{1}},
                                     *facade);
    EXPECT_EQ(Outcome(*response), c.outcome);
    // The log is the same for all cases: one read, no write and no second try. The final U shows
    // that the facade is released even when the read throws.
    EXPECT_EQ(facade->Log(), (std::vector<std::string>{"L", "R", "U"}));
    // Only a successful read has data to compare, and it arrives as shared bytes without the
    // framing around them.
    if (response->statusCode == 200) {
      EXPECT_EQ(response->payloadKind, cmd::PayloadKind::SharedData);
      ASSERT_TRUE(response->sharedData);
      EXPECT_EQ(*response->sharedData, (Bytes{5, 6, 7}));
    }
  }
}

}  // namespace
}  // namespace bexlon::testing
