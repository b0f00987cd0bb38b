// Device command frames inside mock-server device data, and the task status
// names.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "Utilities/socket_library/DeviceCommand.h"

namespace sl = bexlon::utilities::socket_library;
using Bytes = std::vector<std::uint8_t>;

// Pin the byte layout of device commands and replies from both ends. The encoders are compared
// with literal bytes first, then the reply decoder runs through a table of good and damaged
// replies. The last test closes the loop: frames from the client encoders go through
// DecodeDeviceCommand, and replies from AppendDeviceReply go through DecodeDeviceReply. Lengths
// are 32-bit big-endian, unlike the little-endian session protocol that carries these frames.
TEST(SocketDeviceCommandTest, EncodesTextAndResourceCommands) {
  // The marker bytes show two things: a refused empty text leaves the output alone, and a
  // successful encode replaces the old content instead of appending to it.
  Bytes out = {9, 9};
  EXPECT_FALSE(sl::EncodeDeviceCommand(5, "", out));
  EXPECT_EQ(out, (Bytes{9, 9}));
  ASSERT_TRUE(sl::EncodeDeviceCommand(5, "abc", out));
  EXPECT_EQ(out, (Bytes{0x05, 0, 0, 0, 3, 'a', 'b', 'c'}));

  ASSERT_TRUE(sl::EncodeResourceCommand(7, "ab", Bytes{1, 2, 3}, out));
  // Both lengths come before both contents: 2 and 3, then "ab", then the three data bytes. Unlike
  // the text form, this form accepts an empty name.
  EXPECT_EQ(out, (Bytes{0x07, 0, 0, 0, 2, 0, 0, 0, 3, 'a', 'b', 1, 2, 3}));
  ASSERT_TRUE(sl::EncodeResourceCommand(0x52, "", Bytes{}, out));
  EXPECT_EQ(out, (Bytes{0x52, 0, 0, 0, 0, 0, 0, 0, 0}));
  const std::string big(300, 'x');
  ASSERT_TRUE(sl::EncodeDeviceCommand(1, big, out));
  EXPECT_EQ(out.size(), 305u);
  // 300 is 0x012C, so the length bytes are 0, 0, 1, 0x2C; with the code byte that makes 5 + 300 =
  // 305 bytes.
  EXPECT_EQ((Bytes(out.begin(), out.begin() + 5)), (Bytes{1, 0, 0, 1, 0x2C}));
}

TEST(SocketDeviceCommandTest, DecodesRepliesByCodeClass) {
  struct Case {
    Bytes reply;
    std::uint8_t status;
    Bytes payload;
  };
  // Every case starts with this marker in the payload, so expecting it means the decoder left the
  // payload alone, while expecting {} means it was emptied.
  const Bytes kStale = {0xEE};
  const std::vector<Case> cases = {
      {{0x01, 0x00, 0, 0, 0, 2, 0xAA, 0xBB}, 0, {0xAA, 0xBB}},
      {{0x01, 0x00, 0, 0, 0, 2, 0xAA, 0xBB, 0xCC}, 0, {0xAA, 0xBB}},  // extra bytes ignored
      {{0x01, 0x00, 0, 0, 0, 5, 0xAA}, 133, {}},
      {{0x01, 0x86}, 134, {}},
      {{0x21, 0x00}, 0, {}},
      {{0x20, 0x00}, 131, kStale},  // invalid class: payload untouched
      {{0x40, 0x00}, 131, kStale},
      {{0x50, 0x00}, 131, kStale},
      {{0x60, 0x00}, 131, kStale},
      {{0x21}, 133, kStale},
      {{}, 133, kStale},
      {{0x81, 0x00, 0, 0, 0, 0}, 0, {}},  // high bit ignored: a data reply of length 0
      {{0x41, 0x00, 0, 0, 0, 1, 7}, 0, {7}},
      {{0x4F, 0x00, 0, 0}, 133, {}},
      {{0x51, 0x90}, 144, {}},
      {{0x7F, 0x91, 1, 2}, 145, {}},
      {{0x01, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 1}, 133, {}},  // L + 6 must not wrap
  };
  for (const auto& c : cases) {
    // In the wrap case, 0xFFFFFFFF + 6 is 5 in 32 bits, less than the 7 bytes present, so a
    // wrapped sum would pass the length check.
    Bytes payload = kStale;
    EXPECT_EQ(sl::DecodeDeviceReply(c.reply, payload), c.status) << ::testing::PrintToString(c.reply);
    EXPECT_EQ(payload, c.payload) << ::testing::PrintToString(c.reply);
  }
}

TEST(SocketDeviceCommandTest, StatusNamesCoverExactlyTheNamedValues) {
  const std::map<std::uint8_t, std::string> expected = {
      {0, "Success"},
      {1, "TaskRunning"},
      {2, "TaskCancelled"},
      {129, "InvalidProperty"},
      {130, "ServerError"},
      {131, "InvalidOp"},
      {132, "OpNotImplemented"},
      {133, "InvalidReplyBuf"},
      {134, "MockGetError"},
      {135, "MockSetError"},
      {136, "TaskAlreadyInProgressError"},
      {137, "TaskExecuteError"},
      {138, "AudioStreamSubscriptionError"},
      {144, "BarAlreadyConnectedError"},
      {145, "BarNotConnectedError"},
  };
  // Comparing whole maps fails on an additional name as well as on a missing or misspelt one.
  EXPECT_EQ(sl::DeviceStatusNames(), expected);
}

// The server's side of the framing: what the clients' encoders build it
// reads back, and what it answers the clients' decoder reads.
TEST(SocketDeviceCommandTest, ServerSideFramingAgreesWithTheClients) {
  struct Command {
    Bytes frame;
    std::uint8_t code;
    std::string name;
    Bytes data;
  };
  Bytes text, resource, empty;
  ASSERT_TRUE(sl::EncodeDeviceCommand(sl::kGetString, "state\\x", text));
  ASSERT_TRUE(sl::EncodeResourceCommand(sl::kSetString, "state\\x", Bytes{'4', '2'}, resource));
  sl::EncodeSimpleCommand(sl::kFactoryReset, nullptr, 0, empty);
  const Command commands[] = {
      {text, sl::kGetString, "state\\x", {}},
      {resource, sl::kSetString, "state\\x", {'4', '2'}},
      {empty, sl::kFactoryReset, "", {}},
  };
  for (const auto& c : commands) {
    sl::DeviceCommandView view;
    ASSERT_TRUE(sl::DecodeDeviceCommand(c.frame.data(), c.frame.size(), view));
    EXPECT_EQ(view.code, c.code);
    // Name and data are ranges with explicit sizes, since the frame has no terminators; a text
    // command yields an empty data range.
    EXPECT_EQ(std::string(view.name, view.name + view.nameSize), c.name);
    EXPECT_EQ(Bytes(view.data, view.data + view.dataSize), c.data);
    // A frame one byte short or long is not one command.
    EXPECT_FALSE(sl::DecodeDeviceCommand(c.frame.data(), c.frame.size() - 1, view));
    Bytes longer = c.frame;
    longer.push_back(0);
    EXPECT_FALSE(sl::DecodeDeviceCommand(longer.data(), longer.size(), view));
  }
  // 0x66 is 102, the factory-reset code, and a zero length still follows it.
  EXPECT_EQ(empty, (Bytes{0x66, 0, 0, 0, 0}));

  struct Reply {
    std::uint8_t code, status;
    Bytes payload, wire;
  };
  const Reply replies[] = {
      {sl::kGetString, 0, {'4', '2'}, {0x04, 0, 0, 0, 0, 2, '4', '2'}},
      {sl::kGetString, 0, {}, {0x04, 0, 0, 0, 0, 0}},  // the length even when 0
      {sl::kGetString, sl::kDeviceStatusMockGetError, {'x'}, {0x04, 134}},
      {sl::kSetString, 0, {'x'}, {0x23, 0}},  // a status reply carries no payload
      {sl::kConnectBarCodes[1], sl::kDeviceStatusTaskRunning, {}, {100, 1}},
  };
  for (const auto& r : replies) {
    Bytes out = {0xEE};  // appended after what is there
    sl::AppendDeviceReply(out, r.code, r.status, r.payload.data(), r.payload.size());
    EXPECT_EQ(Bytes(out.begin() + 1, out.end()), r.wire);
    Bytes payload;
    // The marker byte is skipped here, because the decoder expects the reply code first.
    EXPECT_EQ(sl::DecodeDeviceReply(Bytes(out.begin() + 1, out.end()), payload), r.status);
    // Only a successful GetString brings its payload back; the 'x' passed with the failed and the
    // status-only reply never reaches the wire.
    EXPECT_EQ(payload, r.status == 0 && r.code == sl::kGetString ? r.payload : Bytes{});
  }
}
