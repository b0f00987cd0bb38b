// Dispatch rules of the server core, driven in-process (no sockets).
#include <gtest/gtest.h>

#include "RawRequests.h"
#include "Utilities/ByteOrder.h"
#include "mockserver/MockServer.h"

namespace {

using namespace bexlon::testing;
using bexlon::mockserver::MockServer;
using bexlon::mockserver::ServerOptions;
using Guid = bexlon::platform::Guid;

class ServerCore : public ::testing::Test {
 protected:
  struct Conn {
    MockServer::ConnectionId id = 0;
    bool open = true;
  };

  Conn Connect() {
    Conn c;
    EXPECT_TRUE(server_->Open(c.id, now_));
    return c;
  }
  RawBytes Send(Conn& c, const RawBytes& bytes) {
    RawBytes out;
    c.open = server_->Receive(c.id, bytes.data(), bytes.size(), now_, out);
    return out;
  }
  // An initialised connection with an open session.
  Conn Opened(std::uint32_t magic, const Guid& client, const Guid& token) {
    Conn c = Connect();
    EXPECT_EQ(Send(c, InitRequest(magic, client)).size(), 36u);
    EXPECT_EQ(Fields(Send(c, ServerRequest(magic, client, 3, token))).result, 0u);
    return c;
  }
  Guid CreateSession(Conn& c, const Guid& client) {
    const RawBytes reply = Send(c, ServerRequest(kManager, client, 1));
    EXPECT_EQ(reply.size(), 48u);
    return wire::GetGuid(&reply[32]);
  }
  Guid CreateDevice(Conn& c, const Guid& client, const char* product = "krn120") {
    const RawBytes reply = Send(c, FramedRequest(kManager, 2, client, 2, TextPayload(product)));
    EXPECT_EQ(reply.size(), 48u);
    return wire::GetGuid(&reply[32]);
  }

  void Make(const ServerOptions& options) { server_ = std::make_unique<MockServer>(options, serverId_); }
  void SetUp() override { Make(ServerOptions{}); }

  Guid serverId_ = NewGuid();
  std::unique_ptr<MockServer> server_;
  std::int64_t now_ = 1000;
};

TEST_F(ServerCore, RepliesEchoStateAndCommandAndCarryTheServerId) {
  const Guid manager = NewGuid();
  Conn c = Connect();
  const RawBytes init = Send(c, InitRequest(kManager, manager));
  ASSERT_EQ(init.size(), 36u);
  EXPECT_EQ(bexlon::utilities::GetLe32(init.data()), wire::kReplyMagic);
  EXPECT_EQ(wire::GetGuid(&init[4]), manager);
  EXPECT_EQ(wire::GetGuid(&init[20]), serverId_);
  const RawBytes list = Send(c, ServerRequest(kManager, manager, 0));
  ASSERT_EQ(list.size(), 36u);
  EXPECT_EQ(wire::GetGuid(&list[4]), serverId_);
  EXPECT_EQ(Fields(list).state, 1u);
  EXPECT_EQ(Fields(list).command, 0u);
  EXPECT_EQ(bexlon::utilities::GetLe32(&list[32]), 0u);
}

TEST_F(ServerCore, RolesAndStatesRefuseWhatTheyDoNotOwn) {
  const Guid manager = NewGuid(), client = NewGuid();
  Conn m = Connect();
  Send(m, InitRequest(kManager, manager));
  const Guid token = CreateSession(m, manager);
  Send(m, ServerRequest(kManager, manager, 3, token));
  const Guid device = CreateDevice(m, manager);
  Send(m, FramedRequest(kManager, 2, manager, 6, GuidPayload(device)));

  Conn d = Opened(kClient, client, token);
  struct Case {
    const char* name;
    Conn* conn;
    RawBytes request;
    std::uint32_t result;
  };
  const Case cases[] = {
      {"client lists sessions", &d, ServerRequest(kClient, client, 0), 10},
      {"client creates a device", &d, FramedRequest(kClient, 2, client, 2, TextPayload("krn120")), 10},
      {"client opens with the manager's command", &d,
       FramedRequest(kClient, 2, client, 8, GuidPayload(device)), 10},
      {"client in the manager's device state", &d, FramedRequest(kClient, 3, client, 0), 10},
      {"manager opens with the client's command", &m,
       FramedRequest(kManager, 2, manager, 9, GuidPayload(device)), 10},
      {"manager in the client's device state", &m, FramedRequest(kManager, 4, manager, 1), 10},
      {"magic of the other role", &d, FramedRequest(kManager, 2, client, 1), 10},
      {"unknown server command", &m, ServerRequest(kManager, manager, 4), 10},
      {"unknown session command", &m, FramedRequest(kManager, 2, manager, 10), 10},
      {"unknown device command", &m, FramedRequest(kManager, 3, manager, 2), 10},
      {"another client's id on a bound connection", &m, ServerRequest(kManager, client, 0), 16},
      {"device id of the wrong size", &m, FramedRequest(kManager, 2, manager, 6, {1, 2, 3}), 16},
      {"payload on list devices", &m, FramedRequest(kManager, 2, manager, 1, {1}), 16},
      {"unknown device id", &m, FramedRequest(kManager, 2, manager, 8, GuidPayload(NewGuid())), 17},
      {"product text without its zero byte", &m, FramedRequest(kManager, 2, manager, 2, {'k', 'r', 'n'}), 16},
      {"product text with a zero inside", &m, FramedRequest(kManager, 2, manager, 2, {'k', 0, 'n', 0}), 16},
      {"unknown session token", &m, ServerRequest(kManager, manager, 3, NewGuid()), 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RawBytes reply = Send(*c.conn, c.request);
    ASSERT_EQ(reply.size(), 32u) << "a refusal is the bare header";
    EXPECT_EQ(Fields(reply).result, c.result);
    EXPECT_EQ(Fields(reply).state, bexlon::utilities::GetLe32(&c.request[4]));
    EXPECT_EQ(Fields(reply).command, bexlon::utilities::GetLe32(&c.request[24]));
    EXPECT_TRUE(c.conn->open);
  }
}

TEST_F(ServerCore, RequestStateKeepsClientAndServerInStepAfterLostReplies) {
  const Guid manager = NewGuid();
  Conn m = Connect();
  Send(m, InitRequest(kManager, manager));
  const Guid token = CreateSession(m, manager);
  Send(m, ServerRequest(kManager, manager, 3, token));
  const Guid device = CreateDevice(m, manager);
  // The device was opened but the client never saw the reply: it is still in
  // state 2 and its next session request is served.
  Send(m, FramedRequest(kManager, 2, manager, 8, GuidPayload(device)));
  EXPECT_EQ(Fields(Send(m, FramedRequest(kManager, 2, manager, 1))).result, 0u);
  // The session was closed but the client missed it: still served.
  Send(m, FramedRequest(kManager, 2, manager, 0));
  EXPECT_EQ(Fields(Send(m, FramedRequest(kManager, 2, manager, 1))).result, 0u);
  // Reconnecting with the same client id continues where it left off.
  server_->Close(m.id);
  Conn again = Connect();
  const RawBytes reply = Send(again, FramedRequest(kManager, 2, manager, 1));
  EXPECT_EQ(Fields(reply).result, 0u);
  EXPECT_EQ(bexlon::utilities::GetLe32(&reply[32]), 1u);
  // A client the server never saw has no session.
  Conn stranger = Connect();
  EXPECT_EQ(Fields(Send(stranger, FramedRequest(kManager, 2, NewGuid(), 1))).result, 14u);
}

TEST_F(ServerCore, ClosingAlwaysSucceedsEvenForVanishedSessionsAndDevices) {
  const Guid manager = NewGuid(), client = NewGuid();
  Conn m = Connect();
  Send(m, InitRequest(kManager, manager));
  const Guid token = CreateSession(m, manager);
  Send(m, ServerRequest(kManager, manager, 3, token));
  const Guid device = CreateDevice(m, manager);
  Send(m, FramedRequest(kManager, 2, manager, 6, GuidPayload(device)));
  Conn d = Opened(kClient, client, token);
  ASSERT_EQ(Send(d, FramedRequest(kClient, 2, client, 9, GuidPayload(device))).size(), 213u);

  Send(m, FramedRequest(kManager, 2, manager, 5, GuidPayload(device)));  // delete the device
  EXPECT_EQ(Fields(Send(d, FramedRequest(kClient, 4, client, 1, {7, 0, 0, 0, 1, 'x'}))).result, 17u);
  EXPECT_EQ(Fields(Send(d, FramedRequest(kClient, 4, client, 0))).result, 0u);
  Send(m, FramedRequest(kManager, 2, manager, 0));
  EXPECT_EQ(Fields(Send(m, ServerRequest(kManager, manager, 2, token))).result, 0u);
  EXPECT_EQ(Fields(Send(d, FramedRequest(kClient, 2, client, 1))).result, 14u);
  EXPECT_EQ(Fields(Send(d, FramedRequest(kClient, 2, client, 0))).result, 0u);
}

TEST_F(ServerCore, DeviceFramesMustFillThePayloadExactly) {
  const Guid manager = NewGuid();
  Conn m = Connect();
  Send(m, InitRequest(kManager, manager));
  const Guid token = CreateSession(m, manager);
  Send(m, ServerRequest(kManager, manager, 3, token));
  const Guid device = CreateDevice(m, manager);
  Send(m, FramedRequest(kManager, 2, manager, 8, GuidPayload(device)));
  const RawBytes bad[] = {
      {},                           // empty
      {0x42, 0, 0, 0},              // short header
      {0x42, 0, 0, 0, 2, 'x'},      // length beyond the payload
      {0x42, 0, 0, 0, 0, 'x'},      // bytes after the frame
      {0x52, 0, 0, 0, 1, 0, 0, 0},  // resource header cut
      {0x52, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 'x'},
  };
  for (const auto& frame : bad) {
    SCOPED_TRACE(frame.size());
    EXPECT_EQ(Fields(Send(m, FramedRequest(kManager, 3, manager, 1, frame))).result, 16u);
  }
  const RawBytes reply = Send(m, FramedRequest(kManager, 3, manager, 1, {97, 0, 0, 0, 0}));
  ASSERT_EQ(reply.size(), 38u);
  EXPECT_EQ(bexlon::utilities::GetLe32(&reply[32]), 2u);
  EXPECT_EQ(reply[36], 97);
  EXPECT_EQ(reply[37], 0);
}

TEST_F(ServerCore, LimitsRefuseInsteadOfGrowing) {
  ServerOptions options;
  options.maxSessions = 2;
  options.maxDevicesPerSession = 2;
  options.maxConnections = 3;
  options.maxContexts = 2;
  options.messageDeadlineMs = 500;
  Make(options);
  const Guid manager = NewGuid();
  Conn m = Connect();
  Send(m, InitRequest(kManager, manager));
  const Guid token = CreateSession(m, manager);
  CreateSession(m, manager);
  EXPECT_EQ(Fields(Send(m, ServerRequest(kManager, manager, 1))).result, 13u);
  Send(m, ServerRequest(kManager, manager, 3, token));
  CreateDevice(m, manager);
  CreateDevice(m, manager);
  EXPECT_EQ(Fields(Send(m, FramedRequest(kManager, 2, manager, 2, TextPayload("krn120")))).result, 15u);

  // Contexts: the oldest one without a connection makes room; with none
  // free, a new client's init closes its connection.
  Conn a = Connect();
  Send(a, InitRequest(kClient, NewGuid()));
  Conn b = Connect();
  EXPECT_TRUE(Send(b, InitRequest(kClient, NewGuid())).empty());
  EXPECT_FALSE(b.open);
  server_->Close(b.id);
  server_->Close(a.id);
  Conn c = Connect();
  EXPECT_EQ(Send(c, InitRequest(kClient, NewGuid())).size(), 36u);
  EXPECT_EQ(server_->ContextCount(), 2u);

  MockServer::ConnectionId extra[2];
  EXPECT_TRUE(server_->Open(extra[0], now_));
  EXPECT_FALSE(server_->Open(extra[1], now_)) << "connection table full";

  // A message that stops half-way is found stalled after the limit.
  const RawBytes half = ServerRequest(kManager, manager, 0);
  RawBytes out;
  server_->Receive(extra[0], half.data(), 10, now_, out);
  EXPECT_TRUE(server_->Expired(now_ + 100).empty());
  EXPECT_EQ(server_->Expired(now_ + 600), std::vector<MockServer::ConnectionId>{extra[0]});
}

// A ZEP document is the product its component counts make, as its mock
// file is: a hub when it has one; without, a pod count of 1 makes a
// microphone pod (whatever the bars), else a bar count of 1 an audio bar;
// other counts make no device, and the document is refused.
TEST_F(ServerCore, AZepDocumentIsTheProductItsComponentCountsMake) {
  const Guid manager = NewGuid();
  Conn m = Connect();
  Send(m, InitRequest(kManager, manager));
  Send(m, ServerRequest(kManager, manager, 3, CreateSession(m, manager)));
  struct Case {
    int hubs, bars, pods;
    const char* product;  // null: no device
  };
  const Case cases[] = {
      {0, 0, 0, nullptr},         {0, 2, 0, nullptr},         {0, 0, 2, nullptr},
      {0, 3, 2, nullptr},         {0, 1, 0, "ZEP_AudioBar"},  {0, 1, 2, "ZEP_AudioBar"},
      {0, 0, 1, "ZEP_MicPod"},    {0, 1, 1, "ZEP_MicPod"},    {0, 2, 1, "ZEP_MicPod"},
      {1, 0, 0, "ZEP_SystemHub"}, {2, 4, 2, "ZEP_SystemHub"},
  };
  std::uint32_t listed = 0;
  for (const Case& c : cases) {
    const std::string document = "{\"type\": \"ZEP_SystemHub\", \"buildType\": \"release\", " +
                                 std::string("\"ZEP_SystemHub_count\": ") + std::to_string(c.hubs) +
                                 ", \"ZEP_AudioBar_count\": " + std::to_string(c.bars) +
                                 ", \"ZEP_MicPod_count\": " + std::to_string(c.pods) + "}";
    SCOPED_TRACE(document);
    const RawBytes reply =
        Send(m, FramedRequest(kManager, 2, manager, 4, RawBytes(document.begin(), document.end())));
    if (c.product == nullptr) {
      EXPECT_EQ(Fields(reply).result, 15u) << "CreateDeviceFailed";
      continue;
    }
    ASSERT_EQ(reply.size(), 48u);
    ++listed;
    // The device's record, the last of the list, names its product.
    const RawBytes list = Send(m, FramedRequest(kManager, 2, manager, 1));
    ASSERT_EQ(bexlon::utilities::GetLe32(&list[32]), listed);
    ASSERT_EQ(list.size(), 36 + listed * wire::kDeviceRecordSize);
    const std::uint8_t* record = &list[36 + (listed - 1) * wire::kDeviceRecordSize];
    EXPECT_EQ(wire::GetGuid(record), wire::GetGuid(&reply[32]));
    EXPECT_STREQ(reinterpret_cast<const char*>(record + 17), c.product);
  }
}

// A document whose "type" names no product (and no ZEP system) still makes
// a device: no product's defaults are made for it, and it is listed with
// its type as written, its identity and no USB ids, which a device client
// takes for no device of its own. A document that the defaults cannot be read from
// (an identity that is no text) makes none, whatever its type.
TEST_F(ServerCore, ADocumentOfATypeThatNamesNoProductStillMakesADevice) {
  const Guid manager = NewGuid();
  Conn m = Connect();
  Send(m, InitRequest(kManager, manager));
  Send(m, ServerRequest(kManager, manager, 3, CreateSession(m, manager)));
  struct Case {
    const char* document;
    const char* listedType;  // null: no device
    const char* listedId;
  };
  const Case cases[] = {
      {R"({"type": "krn999", "serialNumber": "SN999", "state": {"speakerVolume": 7}})", "krn999", "SN999"},
      {R"({"type": "krn999", "boxAddress": "A1B2C3D4E5F6"})", "krn999", "A1B2C3D4E5F6"},
      {R"({"type": "", "state": {}})", "", ""},
      {R"({"type": "krn999", "serialNumber": 5})", nullptr, nullptr},
  };
  std::uint32_t listed = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.document);
    const std::string document = c.document;
    const RawBytes reply =
        Send(m, FramedRequest(kManager, 2, manager, 4, RawBytes(document.begin(), document.end())));
    if (c.listedType == nullptr) {
      EXPECT_EQ(Fields(reply).result, 15u) << "CreateDeviceFailed";
      continue;
    }
    EXPECT_EQ(reply.size(), 48u) << "result " << Fields(reply).result;
    if (reply.size() != 48) continue;
    ++listed;
    const RawBytes list = Send(m, FramedRequest(kManager, 2, manager, 1));
    ASSERT_EQ(list.size(), 36 + listed * wire::kDeviceRecordSize);
    const std::uint8_t* record = &list[36 + (listed - 1) * wire::kDeviceRecordSize];
    EXPECT_EQ(wire::GetGuid(record), wire::GetGuid(&reply[32]));
    EXPECT_STREQ(reinterpret_cast<const char*>(record + 17), c.listedType);
    EXPECT_STREQ(reinterpret_cast<const char*>(record + 81), c.listedId);
    EXPECT_EQ(bexlon::utilities::GetLe16(record + 145), 0u) << "vendor id";
    EXPECT_EQ(bexlon::utilities::GetLe16(record + 147), 0u) << "product id";
  }
}

TEST_F(ServerCore, BarTasksEndByTheClock) {
  const Guid manager = NewGuid();
  Conn m = Connect();
  Send(m, InitRequest(kManager, manager));
  const Guid token = CreateSession(m, manager);
  Send(m, ServerRequest(kManager, manager, 3, token));
  const Guid device = CreateDevice(m, manager, "krn150");
  Send(m, FramedRequest(kManager, 2, manager, 8, GuidPayload(device)));
  auto status = [&](std::uint8_t code) {
    const RawBytes reply = Send(m, FramedRequest(kManager, 3, manager, 1, {code, 0, 0, 0, 0}));
    return reply.size() >= 38 ? reply[37] : 0xFF;
  };
  EXPECT_EQ(status(100), 1);  // krn150 has no second bar at first
  now_ += 599;
  EXPECT_EQ(status(97), 1);
  now_ += 1;
  EXPECT_EQ(status(97), 0);
  EXPECT_EQ(status(97), 0);
  EXPECT_EQ(status(100), 144);
  EXPECT_EQ(status(101), 1);
  now_ += 600;
  EXPECT_EQ(status(97), 0);
  EXPECT_EQ(status(101), 145);

  // A task whose time is up before a factory reset has connected its bar,
  // which the reset keeps as it keeps who the device's parts are.
  EXPECT_EQ(status(100), 1);
  now_ += 600;
  EXPECT_EQ(status(102), 0);
  EXPECT_EQ(status(97), 0);
  EXPECT_EQ(status(100), 144);
}

}  // namespace
