// Request layouts, reply checks and the state machine of the mock-server
// client protocol, driven with byte vectors (no socket).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "Utilities/socket_library/ClientError.h"
#include "Utilities/socket_library/ClientProtocol.h"
#include "Utilities/socket_library/MockDeviceRecord.h"
#include "Utilities/socket_library/MockGuid.h"
#include "socket_fake_server.h"

namespace sl = bexlon::utilities::socket_library;
namespace wire = sl::wire;
using bexlon::test::Concat;
using bexlon::test::DeviceRecordBytes;
using bexlon::test::InitReply;
using bexlon::test::Le32;
using bexlon::test::MakeGuid;
using bexlon::test::Reply;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Drive ClientProtocol as a plain state machine, with byte vectors in place of a socket. A Prepare
// call checks the state, fills a message and starts a new reply; ParseReply then collects pieces
// and returns 0 when the reply is complete, 1 when more bytes are needed and 3 when it is refused,
// with the reason in lastError. Accepted replies move a device client from state 0 through 1 and 2
// to 4, and closes lead back. ProtocolFixture walks that path so that a test can start where it
// needs to. The remaining tests cover the id text form, reply lengths, error names, device records
// and the constants table.
std::string Hex(const Bytes& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (const auto b : bytes) {
    // The high half comes first, giving two digits for each byte: 0x5A becomes "5a".
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Ids are compared in the byte order they travel in, not in the order of their text form, so the
// result can be pasted into an expected request.
Bytes GuidBytes(const wire::Guid& g) {
  const auto a = bexlon::platform::ToWireBytes(g);
  return Bytes(a.begin(), a.end());
}

// Two digits make one byte. Writing the bound as i + 1 < size keeps an empty string from
// underflowing and drops a last odd digit: "0a1" gives the single byte 0x0a.
Bytes FromHex(const std::string& hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// The bytes are copied into a new shared buffer, so one reply can be cut into several pieces that
// do not depend on each other.
sl::SocketMessage Piece(const Bytes& bytes) {
  sl::SocketMessage m;
  m.data = std::make_shared<sl::ByteBuffer>(bytes);
  return m;
}

// A device-client protocol moved through its states with valid replies.
class ProtocolFixture : public ::testing::Test {
 protected:
  // The reply has to echo this protocol's own client id, or it is refused. A failed ASSERT in
  // these helpers returns from the helper only; the calling test goes on, so the first reported
  // failure is the one to look at.
  void ToConnected() {
    auto m = sl::MakeSocketMessage(0, 36);
    ASSERT_EQ(protocol_.PrepareInitMessage(m), 0);
    ASSERT_EQ(protocol_.ParseReply(Piece(InitReply(protocol_.clientId(), server_))), sl::kReplyComplete);
  }
  // The reply carries state 1, the state in which the request was sent, not the state 2 it leads
  // to. Command 3 must be echoed as well.
  void ToSessionOpen() {
    ToConnected();
    auto m = sl::MakeSocketMessage(1, 44);
    ASSERT_EQ(protocol_.PrepareServerMessage(m, 3, MakeGuid(9)), 0);
    ASSERT_EQ(protocol_.ParseReply(Piece(Reply(server_, 1, 0, 3))), sl::kReplyComplete);
  }
  // Request 9 is answered by one 181-byte device record. The final state is 4 because the protocol
  // runs in mode 1; state 3 belongs to a manager's open device.
  void ToDeviceOpen() {
    ToSessionOpen();
    auto m = sl::MakeSocketMessage(2, 32);
    ASSERT_EQ(protocol_.PrepareSessionGuidMessage(m, 9, MakeGuid(5)), 0);
    ASSERT_EQ(
        protocol_.ParseReply(Piece(Reply(server_, 2, 0, 9, DeviceRecordBytes(MakeGuid(5), "krn160", 1, 2)))),
        sl::kReplyComplete);
    ASSERT_EQ(protocol_.state(), 4u);
  }

  // The init reply tells the protocol this id, and later replies must carry the same one.
  wire::Guid server_ = MakeGuid(100);
  // Mode 1 is the device client; the mode decides the magic of the requests.
  sl::ClientProtocol protocol_{1};
};

}  // namespace

TEST(SocketWireTest, GuidTravelsInWindowsMemoryLayout) {
  sl::Guid g;
  ASSERT_EQ(sl::GetMockUuidFromString("{00112233-4455-6677-8899-AABBCCDDEEFF}", g), 0);
  // The first three fields are stored little-endian and the last eight bytes in text order:
  // 00112233 becomes 33221100 and 4455 becomes 5544, while 8899 stays as it is. Formatting the id
  // again gives lower-case digits.
  EXPECT_EQ(Hex(GuidBytes(g)), "33221100554477668899aabbccddeeff");
  EXPECT_EQ(sl::GuidToString(g), "{00112233-4455-6677-8899-aabbccddeeff}");
  sl::Guid zeroFilled;
  // Small field values must keep their leading zeros: 0xa is printed as 0000000a, otherwise the
  // text would not parse again.
  ASSERT_EQ(sl::GetMockUuidFromString("{0000000a-000b-000c-0d0e-0f0000000001}", zeroFilled), 0);
  EXPECT_EQ(sl::GuidToString(zeroFilled), "{0000000a-000b-000c-0d0e-0f0000000001}");
  EXPECT_TRUE(sl::GuidEquals(g, g));
  EXPECT_FALSE(sl::GuidEquals(g, zeroFilled));
}

TEST(SocketWireTest, MockUuidParserRefusesAnythingButTheBracedForm) {
  const sl::Guid before = MakeGuid(3);
  // The last text has the right 38 characters but 39 bytes, as its accented letter takes two in
  // UTF-8. Its literal is split because a hex escape takes in every hex digit that follows it, so
  // the next 0 would become part of the escape.
  for (const std::string text :
       {"00112233-4455-6677-8899-aabbccddeeff", "{00112233-4455-6677-8899-aabbccddeeff",
        "{00112233-4455-6677-8899-aabbccddeefg}", "",
        "{\xC3\xA9"
        "0112233-4455-6677-8899-aabbccddeeff}"}) {
    // The output is refilled in each round, so a parser that writes some fields before it fails is
    // caught by the comparison below.
    sl::Guid out = before;
    EXPECT_EQ(sl::GetMockUuidFromString(text, out), static_cast<std::int32_t>(0x800401F3u)) << text;
    EXPECT_TRUE(sl::GuidEquals(out, before)) << text;
  }
}

// One walk through all states: each request is compared in full, then a valid reply opens the way
// for the next. The replies in between are therefore needed, since a request in the wrong state is
// not built.
TEST_F(ProtocolFixture, RequestsHaveTheirExactLayouts) {
  const Bytes client = GuidBytes(protocol_.clientId());
  auto init = sl::MakeSocketMessage(0, 36);
  ASSERT_EQ(protocol_.PrepareInitMessage(init), 0);
  // The layout is 4 bytes of magic, 16 of client id and 16 of server id, 36 in all. The server id
  // is still zero because only the reply brings it.
  EXPECT_EQ(Hex(*init.data), "53434d51" + Hex(client) + std::string(32, '0'));

  ASSERT_EQ(protocol_.ParseReply(Piece(InitReply(protocol_.clientId(), server_))), 0);
  auto open = sl::MakeSocketMessage(1, 44);
  sl::Guid token;
  ASSERT_EQ(sl::GetMockUuidFromString("{00112233-4455-6677-8899-aabbccddeeff}", token), 0);
  ASSERT_EQ(protocol_.PrepareServerMessage(open, 3, token), 0);
  // Magic, state, client id, command and token make 4 + 4 + 16 + 4 + 16 = 44 bytes. The state
  // field names the current state, here 1.
  EXPECT_EQ(Hex(*open.data),
            "53434d51"
            "01000000" +
                Hex(client) +
                "03000000"
                "33221100554477668899aabbccddeeff");

  ASSERT_EQ(protocol_.ParseReply(Piece(Reply(server_, 1, 0, 3))), 0);
  auto list = sl::MakeSocketMessage(2, 32);
  ASSERT_EQ(protocol_.PrepareSessionMessage(list, 1, nullptr, 0), 0);
  // The last field is the payload length, present even when there is no payload, so the shortest
  // session request has 32 bytes.
  EXPECT_EQ(Hex(*list.data),
            "53434d51"
            "02000000" +
                Hex(client) +
                "01000000"
                "00000000");

  // A list with a count of 0 is complete at 36 bytes, and the state stays 2, which the next
  // request relies on.
  ASSERT_EQ(protocol_.ParseReply(Piece(Reply(server_, 2, 0, 1, Le32(0)))), 0);
  auto openDevice = sl::MakeSocketMessage(3, 32);
  ASSERT_EQ(protocol_.PrepareSessionGuidMessage(openDevice, 9, token), 0);
  // The message was made with 32 bytes but ends with 48: the id counts as payload, hence the
  // length 0x10, and the buffer grows to hold it.
  EXPECT_EQ(Hex(*openDevice.data),
            "53434d51"
            "02000000" +
                Hex(client) +
                "09000000"
                "10000000"
                "33221100554477668899aabbccddeeff");

  // The content of the record is not examined, only its size: 181 zero bytes are enough to reach
  // state 4.
  ASSERT_EQ(protocol_.ParseReply(Piece(Reply(server_, 2, 0, 9, Bytes(181, 0)))), 0);
  auto data = sl::MakeSocketMessage(4, 32);
  const Bytes payload = {0x05, 0, 0, 0, 1, 'x'};
  ASSERT_EQ(protocol_.PrepareDeviceMessage(data, 1, payload.data(), 6), 0);
  // The six payload bytes are a device command frame with its own big-endian length of 1, inside a
  // request whose length field, 06000000, is little-endian.
  EXPECT_EQ(Hex(*data.data),
            "53434d51"
            "04000000" +
                Hex(client) +
                "01000000"
                "06000000"
                "050000000178");

  sl::ClientProtocol manager(0);
  auto managerInit = sl::MakeSocketMessage(0, 36);
  ASSERT_EQ(manager.PrepareInitMessage(managerInit), 0);
  // Only the second byte of the magic tells the modes apart: 4d for a manager, 43 for a device
  // client.
  EXPECT_EQ(Hex(Bytes(managerInit.data->begin(), managerInit.data->begin() + 4)), "534d4d51");
}

// Replies assembled byte by byte from the published layout (not with the
// library's own encoders): magic "SSMQ", server id at 4, state at 20, result
// at 24, command echo at 28, data from 32; all little-endian.
TEST_F(ProtocolFixture, RepliesAreReadAtTheirPublishedOffsets) {
  const std::string server = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";
  const std::string client = Hex(GuidBytes(protocol_.clientId()));
  auto m = sl::MakeSocketMessage(0, 36);
  ASSERT_EQ(protocol_.PrepareInitMessage(m), 0);
  // The init reply has the client id at 4 and the server id at 20. In the later replies the server
  // id is at 4, so the two forms need separate parsing.
  ASSERT_EQ(protocol_.ParseReply(Piece(FromHex("53534d51" + client + server))), sl::kReplyComplete);
  EXPECT_EQ(Hex(GuidBytes(protocol_.serverId())), server);
  EXPECT_EQ(protocol_.serverId().data1, 0x3c2d1e0fu);  // first field little-endian

  // The message is reused although it was made for another request: each Prepare call rewrites its
  // size and content.
  ASSERT_EQ(protocol_.PrepareServerMessage(m, 3, MakeGuid(1)), 0);
  ASSERT_EQ(protocol_.ParseReply(Piece(FromHex("53534d51" + server + "01000000" + "00000000" + "03000000"))),
            sl::kReplyComplete);
  ASSERT_EQ(protocol_.state(), 2u);

  struct Case {
    const char* what;
    std::string hex;
    std::int32_t result;
    std::int32_t error;
  };
  // Each row singles out one field. In the state row, swapping offsets 20 and 24 would read state
  // 2 and result 0 and accept the reply. In the echo row, 00000001 is 0x01000000 when read
  // little-endian, while a big-endian reader would see the expected 1. In the count row, one
  // record is promised and none sent, so more bytes are awaited.
  const std::vector<Case> cases = {
      {"result at 24", "53534d51" + server + "02000000" + "0e000000" + "01000000", 3, 14},
      {"state at 20", "53534d51" + server + "00000000" + "02000000" + "01000000", 3, sl::InvalidServerState},
      {"echo at 28", "53534d51" + server + "02000000" + "00000000" + "00000001", 3, sl::RepliedCmdMismatch},
      {"count at 32", "53534d51" + server + "02000000" + "00000000" + "01000000" + "01000000", 1, 0},
      {"empty list", "53534d51" + server + "02000000" + "00000000" + "01000000" + "00000000", 0, 0},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(protocol_.PrepareSessionMessage(m, 1, nullptr, 0), 0);
    EXPECT_EQ(protocol_.ParseReply(Piece(FromHex(c.hex))), c.result) << c.what;
    EXPECT_EQ(protocol_.lastError(), c.error) << c.what;
  }

  // One 181-byte record: id at 0, product text at 17, vendor id at 145 and
  // product id at 147 (16-bit little-endian).
  std::string record =
      "00112233445566778899aabbccddeeff"
      "00"
      "6b726e313630";  // "krn160"
  // The text ends at 17 + 6 = 23, so zeros fill up to 145. Two ids of two bytes lead to 149, and
  // 32 more bytes complete the 181.
  record += std::string((145 - 23) * 2, '0') + "935c" + "0300" + std::string(32 * 2, '0');
  ASSERT_EQ(record.size(), 181u * 2);
  ASSERT_EQ(protocol_.PrepareSessionMessage(m, 1, nullptr, 0), 0);
  ASSERT_EQ(protocol_.ParseReply(Piece(
                FromHex("53534d51" + server + "02000000" + "00000000" + "01000000" + "01000000" + record))),
            sl::kReplyComplete);
  sl::MockDeviceRecord parsed;
  // The first record starts at 36, after the 32-byte header and the 4-byte count.
  std::copy(protocol_.reply()->begin() + 36, protocol_.reply()->end(), parsed.bytes.begin());
  EXPECT_EQ(sl::GuidToString(parsed.DeviceId()), "{33221100-5544-7766-8899-aabbccddeeff}");
  EXPECT_EQ(parsed.ProductType(), "krn160");
  EXPECT_EQ(parsed.VendorId(), 0x5C93);
  EXPECT_EQ(parsed.ProductId(), 0x0003);
}

TEST_F(ProtocolFixture, RequestInTheWrongStateLeavesTheMessageUntouched) {
  // Five bytes is no request's size, so an unchanged size shows that the state was checked before
  // the buffer was touched.
  auto m = sl::MakeSocketMessage(0, 5);
  EXPECT_EQ(protocol_.PrepareServerMessage(m, 3, MakeGuid(1)), sl::InvalidClientState);
  EXPECT_EQ(protocol_.PrepareSessionMessage(m, 1, nullptr, 0), sl::InvalidClientState);
  EXPECT_EQ(protocol_.PrepareDeviceMessage(m, 1, nullptr, 0), sl::InvalidClientState);
  EXPECT_EQ(m.data->size(), 5u);
  sl::SocketMessage noBuffer;
  // Init is allowed in this state, so the error can only come from the message having no buffer.
  EXPECT_EQ(protocol_.PrepareInitMessage(noBuffer), sl::PrepareMsgFailed);

  ToSessionOpen();
  // In state 2 both neighbours are refused: device requests need an open device, and init is
  // accepted only in state 0.
  EXPECT_EQ(protocol_.PrepareDeviceMessage(m, 1, nullptr, 0), sl::InvalidClientState);
  EXPECT_EQ(protocol_.PrepareInitMessage(m), sl::InvalidClientState);
  EXPECT_EQ(m.data->size(), 5u);
}

TEST_F(ProtocolFixture, InitReplyChecks) {
  struct Case {
    const char* what;
    Bytes reply;
    std::int32_t result;
    std::int32_t error;
  };
  auto m = sl::MakeSocketMessage(0, 36);
  ASSERT_EQ(protocol_.PrepareInitMessage(m), 0);
  const wire::Guid client = protocol_.clientId();
  Bytes wrongMagic = InitReply(client, server_);
  wrongMagic[3] = 'X';
  Bytes shortReply = InitReply(client, server_);
  // With 35 of 36 bytes the reply is merely unfinished: the result is 1 and no error is recorded.
  shortReply.pop_back();
  const std::vector<Case> cases = {
      {"short", shortReply, 1, 0},
      {"wrong magic", wrongMagic, 3, sl::InvalidSignature},
      {"other client", InitReply(MakeGuid(7), server_), 3, sl::InvalidClientId},
      {"zero server", InitReply(client, wire::Guid{}), 3, sl::InvalidServerId},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(protocol_.PrepareInitMessage(m), 0);  // starts a new reply
    EXPECT_EQ(protocol_.ParseReply(Piece(c.reply)), c.result) << c.what;
    EXPECT_EQ(protocol_.lastError(), c.error) << c.what;
    // A refused reply leaves the protocol in state 0, so the next round can prepare another init
    // without clearing anything.
    EXPECT_EQ(protocol_.state(), 0u) << c.what;
  }
  ASSERT_EQ(protocol_.PrepareInitMessage(m), 0);
  // A message without a buffer is a failure with its own code, not a short reply to wait on.
  EXPECT_EQ(protocol_.ParseReply(sl::SocketMessage{}), 3);
  EXPECT_EQ(protocol_.lastError(), sl::NullAnswer);
}

TEST_F(ProtocolFixture, DeviceListOfThreeIsCompleteAt579Bytes) {
  ToSessionOpen();
  auto m = sl::MakeSocketMessage(2, 32);
  ASSERT_EQ(protocol_.PrepareSessionMessage(m, 1, nullptr, 0), 0);
  Bytes records;
  for (std::uint8_t i = 0; i < 3; ++i)
    records = Concat(records, DeviceRecordBytes(MakeGuid(i), "krn120", 0x5C93, i));
  const Bytes whole = Reply(server_, 2, 0, 1, Concat(Le32(3), records));
  // 32 header bytes, 4 for the count and 3 x 181 for the records make 579.
  ASSERT_EQ(whole.size(), 579u);
  // 300 bytes hold the count, one whole record (up to 217) and part of the second. Ending inside a
  // record must not confuse the total, and the last piece is a single byte to show that completion
  // comes exactly at the end.
  EXPECT_EQ(protocol_.ParseReply(Piece(Bytes(whole.begin(), whole.begin() + 300))), sl::kReplyNeedMore);
  EXPECT_EQ(protocol_.ParseReply(Piece(Bytes(whole.begin() + 300, whole.end() - 1))), sl::kReplyNeedMore);
  EXPECT_EQ(protocol_.ParseReply(Piece(Bytes(whole.end() - 1, whole.end()))), sl::kReplyComplete);
  // The reply buffer joins the pieces in order, header included, so callers index it from the
  // start of the header.
  EXPECT_EQ(*protocol_.reply(), whole);
  EXPECT_EQ(protocol_.state(), 2u);
}

TEST_F(ProtocolFixture, StateMovesOnlyOnAcceptedReplies) {
  ToDeviceOpen();
  auto m = sl::MakeSocketMessage(3, 32);
  ASSERT_EQ(protocol_.PrepareDeviceMessage(m, 1, nullptr, 0), 0);
  EXPECT_EQ(protocol_.ParseReply(Piece(Reply(server_, 4, 17, 1))), 3);
  // A nonzero server result becomes lastError unchanged, which is why server and client codes
  // share one name table.
  EXPECT_EQ(protocol_.lastError(), 17);
  EXPECT_EQ(sl::GetClientErrorName(protocol_.lastError()), "Error: DeviceIdNotFound");
  EXPECT_EQ(protocol_.state(), 4u);

  // Command 0 closes whatever the current state has open: the device here, taking 4 to 2, and the
  // session below, taking 2 to 1.
  ASSERT_EQ(protocol_.PrepareDeviceMessage(m, 0, nullptr, 0), 0);
  EXPECT_EQ(protocol_.ParseReply(Piece(Reply(server_, 4, 0, 0))), 0);
  EXPECT_EQ(protocol_.state(), 2u);

  ASSERT_EQ(protocol_.PrepareSessionMessage(m, 0, nullptr, 0), 0);
  EXPECT_EQ(protocol_.ParseReply(Piece(Reply(server_, 2, 0, 0))), 0);
  EXPECT_EQ(protocol_.state(), 1u);

  // Clearing drops both ids along with the state, so nothing of the old connection can match a
  // later reply.
  protocol_.ClearState();
  EXPECT_EQ(protocol_.state(), 0u);
  EXPECT_TRUE(wire::IsZeroGuid(protocol_.clientId()));
  EXPECT_TRUE(wire::IsZeroGuid(protocol_.serverId()));
}

// Replies in the session state (after request 9) and the device state (after
// request 1) that a check refuses; none of them moves the state.
TEST_F(ProtocolFixture, BadRepliesAreRefusedWithTheirCode) {
  struct Case {
    const char* what;
    bool deviceState;
    Bytes reply;
    std::int32_t result;
    std::int32_t error;
  };
  // Everything but the first magic byte is valid, so the refusal can come from the magic alone.
  Bytes badMagic = Reply(server_, 2, 0, 9, Bytes(181, 0));
  badMagic[0] = 'X';
  // 36 + 181 x count wraps to 8890 in 32 bits.
  const std::uint32_t wrappingCount = 23729150;
  // Short replies give 1 and contradictory ones give 3. The server-result row has no record, yet
  // is decided at once, because a refusal is its header alone. A data length of 0xFFFFFFFF is
  // refused as soon as it is read, while a length of 10 with 9 bytes present is still waiting for
  // one.
  const std::vector<Case> cases = {
      {"header short", false, Bytes(31, 0x53), 1, 0},
      {"wrong magic", false, badMagic, 3, sl::InvalidSignature},
      {"other server", false, Reply(MakeGuid(1), 2, 0, 9, Bytes(181, 0)), 3, sl::InvalidServerId},
      {"state echo", false, Reply(server_, 1, 0, 9, Bytes(181, 0)), 3, sl::InvalidServerState},
      {"server result", false, Reply(server_, 2, 14, 9), 3, 14},
      {"echo of another command", false, Reply(server_, 2, 0, 1, Le32(0)), 3, sl::RepliedCmdMismatch},
      {"record truncated", false, Reply(server_, 2, 0, 9, Bytes(180, 0)), 1, 0},
      {"device data echo of close", true, Reply(server_, 4, 0, 0), 3, sl::RepliedCmdMismatch},
      {"device data length above bound", true, Reply(server_, 4, 0, 1, Le32(0xFFFFFFFFu)), 3,
       sl::InvalidMessageBuffer},
      {"device data length beyond what arrived", true, Reply(server_, 4, 0, 1, Concat(Le32(10), Bytes(9, 1))),
       1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new protocol for each row keeps a collected reply or an error of the previous row from
    // affecting this one.
    protocol_ = sl::ClientProtocol(1);
    if (c.deviceState) {
      ToDeviceOpen();
    } else {
      ToSessionOpen();
    }
    auto m = sl::MakeSocketMessage(9, 32);
    // This is the state before the reply; finding it again afterwards shows that neither refusal
    // nor waiting moves the machine.
    const std::uint32_t expected = c.deviceState ? 4u : 2u;
    if (c.deviceState) {
      ASSERT_EQ(protocol_.PrepareDeviceMessage(m, 1, nullptr, 0), 0);
    } else {
      ASSERT_EQ(protocol_.PrepareSessionGuidMessage(m, 9, MakeGuid(5)), 0);
    }
    EXPECT_EQ(protocol_.ParseReply(Piece(c.reply)), c.result);
    EXPECT_EQ(protocol_.lastError(), c.error);
    EXPECT_EQ(protocol_.state(), expected);
  }

  protocol_ = sl::ClientProtocol(1);
  ToSessionOpen();
  auto m = sl::MakeSocketMessage(9, 32);
  ASSERT_EQ(protocol_.PrepareSessionMessage(m, 1, nullptr, 0), 0);
  // 32 + 4 + 8854 is 8890, exactly the wrapped size, so a 32-bit sum would take this reply as
  // complete. The count has to be refused instead.
  EXPECT_EQ(protocol_.ParseReply(Piece(Reply(server_, 2, 0, 1, Concat(Le32(wrappingCount), Bytes(8854, 0))))),
            3);
  EXPECT_EQ(protocol_.lastError(), sl::InvalidMessageBuffer);
}

// The whole length of a reply from its first bytes, as a client that gave
// up on a reply skips it once it comes: known from the header (and the count
// of a counted reply) alone, never from what follows it.
TEST(SocketReplyLengthTest, EveryReplyFormHasTheLengthItsHeaderGives) {
  struct Case {
    const char* what;
    bool init;
    Bytes head;
    std::int32_t result;
    std::uint64_t length;
  };
  const wire::Guid server = MakeGuid(9);
  const Bytes list = Reply(server, 2, 0, 1);
  Bytes otherMagic = list;
  otherMagic[0] = 0;
  // The meaning of a command depends on the state: 1 creates a session in state 1, lists devices
  // in 2 and carries data in 4. A created session or device adds a 16-byte id to the header,
  // giving 48, and listed sessions take 20 bytes each. Any nonzero result cuts the reply to 32
  // bytes. The largest count needs more than 32 bits, hence the 64-bit length.
  const std::vector<Case> cases = {
      {"init reply", true, {}, sl::kReplyComplete, 36},
      {"device list of two", false, Concat(list, Le32(2)), sl::kReplyComplete, 36 + 2 * 181},
      {"device list before its count", false, list, sl::kReplyNeedMore, 0},
      {"device opened", false, Reply(server, 2, 0, 9), sl::kReplyComplete, 213},
      {"device created", false, Reply(server, 2, 0, 2), sl::kReplyComplete, 48},
      {"session list of three", false, Concat(Reply(server, 1, 0, 0), Le32(3)), sl::kReplyComplete, 36 + 60},
      {"session opened", false, Reply(server, 1, 0, 3), sl::kReplyComplete, 32},
      {"device data of five bytes", false, Concat(Reply(server, 4, 0, 1), Le32(5)), sl::kReplyComplete, 41},
      {"device closed", false, Reply(server, 3, 0, 0), sl::kReplyComplete, 32},
      {"a session created", false, Reply(server, 1, 0, 1), sl::kReplyComplete, 48},
      {"a refusal is its header alone", false, Reply(server, 2, 18, 9), sl::kReplyComplete, 32},
      {"a refused session creation too", false, Reply(server, 1, 13, 1), sl::kReplyComplete, 32},
      {"a refused device list has no count", false, Reply(server, 2, 14, 1), sl::kReplyComplete, 32},
      {"the largest count, without overflow", false, Concat(list, Le32(0xFFFFFFFFu)), sl::kReplyComplete,
       36 + 181 * 0xFFFFFFFFull},
      {"part of a header", false, Bytes(list.begin(), list.begin() + 20), sl::kReplyNeedMore, 0},
      {"another magic", false, otherMagic, sl::kReplyFailed, 0},
      {"a command the state has not", false, Reply(server, 4, 0, 9), sl::kReplyFailed, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::uint64_t length = 0;
    // The init flag comes from the caller because an init reply has neither state nor command to
    // recognise it by; its length is 36 even with no bytes at hand.
    EXPECT_EQ(sl::ClientProtocol::ReplyLength(c.init, c.head.data(), c.head.size(), length), c.result);
    // The length is meaningful only with a complete result, so the 0 in the other rows is a filler
    // and is not compared.
    if (c.result == sl::kReplyComplete) {
      EXPECT_EQ(length, c.length);
    }
  }
}

TEST(SocketClientErrorTest, EveryCodeHasATruthfulText) {
  // The position in this array is the code itself, so a new name must not be inserted in the
  // middle.
  const char* names[] = {"Success",
                         "InvalidClientState",
                         "InvalidServerState",
                         "PrepareMsgFailed",
                         "SendFailed",
                         "ReceiveFailed",
                         "NullAnswer",
                         "InvalidSignature",
                         "InvalidClientId",
                         "InvalidServerId",
                         "InvalidCommand",
                         "InvalidRepliedCmd",
                         "TokenNotFound",
                         "CreateSessionFailed",
                         "InvalidSession",
                         "CreateDeviceFailed",
                         "InvalidMessageBuffer",
                         "DeviceIdNotFound",
                         "CommandFailed"};
  for (int code = 0; code <= 18; ++code)
    EXPECT_EQ(sl::GetClientErrorName(code), std::string("Error: ") + names[code]);
  EXPECT_EQ(sl::GetClientErrorName(19), "Error: RepliedCmdMismatch");
  // Codes outside the table, negative ones included, keep their number in the text.
  EXPECT_EQ(sl::GetClientErrorName(42), "Error: UnknownError 42");
  EXPECT_EQ(sl::GetClientErrorName(-1), "Error: UnknownError -1");
}

TEST(SocketDeviceRecordTest, FieldsAreReadWithinTheRecord) {
  sl::MockDeviceRecord record;
  const Bytes bytes = DeviceRecordBytes(MakeGuid(4), "generic-uvc", 0x1234, 0xBEEF);
  std::copy(bytes.begin(), bytes.end(), record.bytes.begin());
  EXPECT_TRUE(sl::GuidEquals(record.DeviceId(), MakeGuid(4)));
  EXPECT_EQ(record.ProductType(), "generic-uvc");
  // The two bytes of each id differ, so a swapped byte order would show; 0xBEEF also has its top
  // bit set, which a signed read would turn negative.
  EXPECT_EQ(record.VendorId(), 0x1234);
  EXPECT_EQ(record.ProductId(), 0xBEEF);
  // A product text without its zero byte stops at the end of its field.
  std::fill(record.bytes.begin() + 17, record.bytes.begin() + 145, 'a');
  // The field runs from 17 to 144, 128 bytes. Reading on would append the vendor id stored at 145.
  EXPECT_EQ(record.ProductType(), std::string(128, 'a'));
}

// Both ends take their numbers from one table, so a wrong number there would
// pass every exchange between our own client and server; here each one is
// held to the number the protocol gives.
TEST(SocketProtocolTable, HoldsTheProtocolsNumbers) {
  const struct {
    const char* name;
    // Constants of different types are widened to one 32-bit type, so a single loop can compare
    // the whole table.
    std::uint32_t actual, expected;
  } numbers[] = {
      {"manager mode", sl::kManagerMode, 0},
      {"device-client mode", sl::kDeviceClientMode, 1},
      {"state new", sl::kStateNew, 0},
      {"state connected", sl::kStateConnected, 1},
      {"state session open", sl::kStateSessionOpen, 2},
      {"state manager device open", sl::kStateManagerDeviceOpen, 3},
      {"state client device open", sl::kStateClientDeviceOpen, 4},
      {"list sessions", sl::kListSessions, 0},
      {"create session", sl::kCreateSession, 1},
      {"delete session", sl::kDeleteSession, 2},
      {"open session", sl::kOpenSession, 3},
      {"close session", sl::kCloseSession, 0},
      {"list devices", sl::kListDevices, 1},
      {"create device", sl::kCreateDevice, 2},
      {"create manufacturing device", sl::kCreateManufacturingDevice, 3},
      {"create device from document", sl::kCreateDeviceFromDocument, 4},
      {"delete device", sl::kDeleteDevice, 5},
      {"plug", sl::kPlugDevice, 6},
      {"unplug", sl::kUnplugDevice, 7},
      {"manager open device", sl::kManagerOpenDevice, 8},
      {"client open device", sl::kClientOpenDevice, 9},
      {"close device", sl::kCloseDevice, 0},
      {"device data", sl::kDeviceData, 1},
      {"IsDynamicProperty", sl::kIsDynamicProperty, 1},
      {"IsDefaultDynamicProperty", sl::kIsDefaultDynamicProperty, 2},
      {"GenerateDynamicValue", sl::kGenerateDynamicValue, 3},
      {"GetString", sl::kGetString, 4},
      {"GetInt32", sl::kGetInt32, 5},
      {"GetUInt64", sl::kGetUInt64, 6},
      {"Contains", sl::kContains, 7},
      {"DefaultContains", sl::kDefaultContains, 8},
      {"InputAudioStreamSubscribe", sl::kInputAudioStreamSubscribe, 9},
      {"OutputAudioStreamSubscribe", sl::kOutputAudioStreamSubscribe, 10},
      {"AudioStreamFrames", sl::kAudioStreamFrames, 11},
      {"ResetToDefault", sl::kResetToDefault, 33},
      {"ResetValueToDefault", sl::kResetValueToDefault, 34},
      {"SetString", sl::kSetString, 35},
      {"SetInt32", sl::kSetInt32, 36},
      {"SetUInt64", sl::kSetUInt64, 37},
      {"ResetMatchingToDefault", sl::kResetMatchingToDefault, 38},
      {"SetArrayItemString", sl::kSetArrayItemString, 39},
      {"Reboot", sl::kReboot, 40},
      {"AudioStreamUnsubscribe", sl::kAudioStreamUnsubscribe, 41},
      {"get-current-json", sl::kGetCurrentJson, 66},
      {"set resource", sl::kSetResource, 82},
      {"task-status", sl::kTaskStatus, 97},
      {"factory-reset", sl::kFactoryReset, 102},
  };
  // The name is printed on failure, because many entries share the same number in different
  // states.
  for (const auto& n : numbers) EXPECT_EQ(n.actual, n.expected) << n.name;

  // Each disconnect code is its connect code plus one, but the pairs are not evenly spaced: 102 is
  // factory-reset, so the third bar starts at 103. The codes must be looked up, not computed from
  // the bar index.
  const std::uint8_t connect[] = {98, 100, 103, 105, 107, 109};
  const std::uint8_t disconnect[] = {99, 101, 104, 106, 108, 110};
  for (std::size_t bar = 0; bar < sl::kBarCount; ++bar) {
    EXPECT_EQ(sl::kConnectBarCodes[bar], connect[bar]) << "bar " << bar;
    EXPECT_EQ(sl::kDisconnectBarCodes[bar], disconnect[bar]) << "bar " << bar;
  }
  EXPECT_EQ(sl::kBarCount, 6u);
  // The text is compared by content; comparing the pointers would say nothing about the characters
  // sent.
  EXPECT_STREQ(sl::kCurrentStateText, "current");
  EXPECT_STREQ(sl::kAudioStreamingBufferResource, "audio_streaming_buffer");
  EXPECT_STREQ(sl::kBubbleLocationsResource, "bubble_locations");

  // The result codes a server may send: success and the refusals 10, 12-18.
  for (std::uint32_t code = 0; code <= 20; ++code)
    EXPECT_EQ(sl::IsServerResult(code), code == 0 || code == 10 || (code >= 12 && code <= 18)) << code;
  // Commands in the resource form: the state commands 33-41 and 82.
  for (int code = 0; code <= 255; ++code) {
    // The whole byte range is tried, so a code that wrongly joins the resource form is caught too.
    // The counter is an int because an 8-bit one would wrap from 255 to 0 and never end the loop.
    const bool resource = (code >= 33 && code <= 41) || code == 82;
    EXPECT_EQ(sl::IsResourceFormCode(static_cast<std::uint8_t>(code)), resource) << code;
  }
}
