// The mock facade of a mock-server device against a scripted server: the
// request of every state slot as it travels, the answers it takes from the
// replies, replies that are no answer, and the process-wide client mutex.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <thread>

#include "FakeDeviceServer.h"
#include "MockConnectionSupport.h"
#include "Utilities/KitError.h"
#include "Utilities/socket_library/ClientError.h"
#include "Utilities/socket_library/MockClientMutex.h"
#include "mock/channel/SockChannelFacade.h"
#include "protocol/configuration/Packet.h"
#include "protocol/firmware_load/Packets.h"
#include "records/device/ProductType.h"

namespace bexlon::testing {
namespace {

using protocol::channel::SockChannelFacade;
using S = FakeDeviceServer;

// Every request answered with success and nothing in it.
RawFrame EmptyAnswer(const RawFrame& request) {
  return request[0] < 32 ? S::Data(request[0], {}) : S::Status(request[0], 0);
}

// The name of a command frame (code, name length, data length, name, data).
std::string FrameName(const RawFrame& frame) {
  if (frame.size() < 9 || frame[0] < 32) return {};
  const std::size_t length = utilities::GetBe32(frame.data() + 1);
  if (frame.size() < 9 + length) return {};
  return std::string(frame.begin() + 9, frame.begin() + 9 + static_cast<std::ptrdiff_t>(length));
}

bool ClientMutexFree() {
  auto& m = utilities::socket_library::MockClientMutex();
  bool free = false;
  std::thread([&] {
    free = m.try_lock();
    if (free) m.unlock();
  }).join();
  return free;
}

TEST(SockFacadeKeyPaths, KeysAreJoinedByBackslashesWithoutEmptyOnes) {
  struct Case {
    KeyPath path;
    std::string text;
  };
  for (const Case& c : std::vector<Case>{{{"state", "speakerVolume"}, "state\\speakerVolume"},
                                         {{"state", "", "usbSpeed"}, "state\\usbSpeed"},
                                         {{""}, ""},
                                         {{}, ""},
                                         {{"dynamicProperties", "/rt60"}, "dynamicProperties\\/rt60"}}) {
    EXPECT_EQ(SockChannelFacade::JoinKeyPath(c.path), c.text);
  }
  struct ItemCase {
    KeyPath path;
    std::string key;
    std::int32_t index;
    KeyPath sub;
    std::string text;
  };
  for (const ItemCase& c : std::vector<ItemCase>{{{"state"}, "A", 2, {"B"}, "state\\A[2]\\B"},
                                                 {{"state"}, "", 2, {"B"}, "state\\B"},
                                                 {{"state"}, "A", 2, {}, "state\\A[2]"},
                                                 {{"state"}, "A", -1, {"B"}, "state\\A[-1]\\B"},
                                                 {{}, "A", 2, {"B"}, "\\A[2]\\B"},
                                                 {{"state"}, "A", 0, {""}, "state\\A[0]\\"}}) {
    EXPECT_EQ(SockChannelFacade::ArrayItemPath(c.path, c.key, c.index, c.sub), c.text);
  }
}

// One slot call: the frame it must send (none when empty) and the reply the
// server gives to it.
struct SlotCase {
  const char* name;
  std::function<void(SockChannelFacade&)> call;
  RawFrame request;
  RawFrame reply;
};

TEST(SockFacadeRequests, EachSlotSendsItsRequestAndReadsItsAnswer) {
  FakeDeviceServer server([](const RawFrame&) { return RawFrame{}; });
  auto facade = std::make_shared<SockChannelFacade>(
      std::make_shared<network::transport::SocketChannel>(server.Client(), S::DeviceId()));
  const RawFrame le42 = {42, 0, 0, 0, 0xAA, 0xBB};  // six bytes: the first four count

  const std::vector<SlotCase> cases = {
      {"GetString keeps every byte",
       [](SockChannelFacade& f) {
         EXPECT_EQ(f.GetString({"state", "", "usbSpeed"}), std::string("a\0b", 3));
       },
       S::Query(4, "state\\usbSpeed"), S::Data(4, {'a', 0, 'b'})},
      {"GetString of an empty path sends nothing",
       [](SockChannelFacade& f) { EXPECT_EQ(f.GetString({""}), ""); },
       {},
       {}},
      {"GetInt32 takes the first four bytes",
       [](SockChannelFacade& f) {
         EXPECT_EQ(f.GetInt32({"state", "speakerVolume"}), 42);
       },
       S::Query(5, "state\\speakerVolume"), S::Data(5, le42)},
      {"a reply echoing the code with its high bit set answers it",
       [](SockChannelFacade& f) { EXPECT_EQ(f.Contains({"state"}), 4); }, S::Query(7, "state"),
       S::Data(7 | 0x80, {4})},
      {"GetUInt64 little-endian",
       [](SockChannelFacade& f) {
         EXPECT_EQ(f.GetUInt64({"state", "upTime"}), 0x0807060504030201ull);
       },
       S::Query(6, "state\\upTime"), S::Data(6, {1, 2, 3, 4, 5, 6, 7, 8})},
      {"Contains gives the kind", [](SockChannelFacade& f) { EXPECT_EQ(f.Contains({"state"}), 2); },
       S::Query(7, "state"), S::Data(7, {2})},
      {"DefaultContains gives the kind",
       [](SockChannelFacade& f) { EXPECT_EQ(f.DefaultContains({"state"}), 1); }, S::Query(8, "state"),
       S::Data(8, {1})},
      {"IsDynamicProperty on a non-zero byte",
       [](SockChannelFacade& f) { EXPECT_TRUE(f.IsDynamicProperty("rt60")); }, S::Query(1, "rt60"),
       S::Data(1, {2})},
      {"IsDefaultDynamicProperty on zero",
       [](SockChannelFacade& f) { EXPECT_FALSE(f.IsDefaultDynamicProperty("rt60")); }, S::Query(2, "rt60"),
       S::Data(2, {0})},
      {"GenerateDynamicValue gives the bytes",
       [](SockChannelFacade& f) {
         EXPECT_EQ(f.GenerateDynamicValue("rt60"), (Bytes{0, 7}));
       },
       S::Query(3, "rt60"), S::Data(3, {0, 7})},
      {"a refused query gives the neutral value",
       [](SockChannelFacade& f) {
         EXPECT_EQ(f.GetString({"state", "nothing"}), "");
       },
       S::Query(4, "state\\nothing"), S::Status(4, 129)},
      {"input subscription as decimal bytes",
       [](SockChannelFacade& f) {
         EXPECT_EQ(f.InputAudioStreamSubscribe(std::make_shared<Bytes>(Bytes{0, 255})), (Bytes{9}));
       },
       S::Query(9, "0 255 "), S::Data(9, {9})},
      {"input subscription without bytes sends nothing",
       [](SockChannelFacade& f) {
         EXPECT_TRUE(f.InputAudioStreamSubscribe(std::make_shared<Bytes>()).empty());
       },
       {},
       {}},
      {"output subscription with a signed third parameter",
       [](SockChannelFacade& f) {
         EXPECT_EQ(f.OutputAudioStreamSubscribe(7, 16000, 1, 0xFFFFFFFF), (Bytes{7}));
       },
       S::Query(10, "7/16000/1/-1"), S::Data(10, {7})},
      {"frames",
       [](SockChannelFacade& f) {
         EXPECT_EQ(*f.AudioStreamFrames(5), (Bytes{1, 2}));
       },
       S::Query(11, "5"), S::Data(11, {1, 2})},
      {"no frames is a null pointer",
       [](SockChannelFacade& f) { EXPECT_EQ(f.AudioStreamFrames(5), nullptr); }, S::Query(11, "5"),
       S::Data(11, {})},
      {"refused frames are a null pointer",
       [](SockChannelFacade& f) { EXPECT_EQ(f.AudioStreamFrames(6), nullptr); }, S::Query(11, "6"),
       S::Status(11, 138)},
      {"unsubscribe", [](SockChannelFacade& f) { EXPECT_TRUE(f.AudioStreamUnsubscribe(9)); },
       S::Command(41, "9"), S::Status(41, 0)},
      {"reset to default", [](SockChannelFacade& f) { f.ResetToDefault(); }, S::Command(33, ""),
       S::Status(33, 0)},
      {"reset one value, even an empty path",
       [](SockChannelFacade& f) { EXPECT_TRUE(f.ResetValueToDefault({""})); }, S::Command(34, ""),
       S::Status(34, 0)},
      {"SetString",
       [](SockChannelFacade& f) {
         EXPECT_TRUE(f.SetString({"state", "name"}, "ab"));
       },
       S::Command(35, "state\\name", {'a', 'b'}), S::Status(35, 0)},
      {"SetInt32 little-endian",
       [](SockChannelFacade& f) {
         EXPECT_TRUE(f.SetInt32({"state", "v"}, -2));
       },
       S::Command(36, "state\\v", {0xFE, 0xFF, 0xFF, 0xFF}), S::Status(36, 0)},
      {"SetUInt64 little-endian",
       [](SockChannelFacade& f) {
         EXPECT_TRUE(f.SetUInt64({"state", "v"}, 0x0102));
       },
       S::Command(37, "state\\v", {2, 1, 0, 0, 0, 0, 0, 0}), S::Status(37, 0)},
      {"a refused set is false",
       [](SockChannelFacade& f) {
         EXPECT_FALSE(f.SetString({"state", "v"}, "x"));
       },
       S::Command(35, "state\\v", {'x'}), S::Status(35, 135)},
      {"copy matching defaults",
       [](SockChannelFacade& f) { EXPECT_TRUE(f.ResetMatchingToDefault({"dynamicProperties"}, "rt")); },
       S::Command(38, "dynamicProperties", {'r', 't'}), S::Status(38, 0)},
      {"array item",
       [](SockChannelFacade& f) { EXPECT_TRUE(f.SetArrayItemString({"state"}, "A", 2, {"B"}, "v")); },
       S::Command(39, "state\\A[2]\\B", {'v'}), S::Status(39, 0)},
  };
  ASSERT_TRUE(facade->Open());
  for (const SlotCase& c : cases) {
    SCOPED_TRACE(c.name);
    server.ClearFrames();
    server.SetReplier([reply = c.reply](const RawFrame&) { return reply; });
    c.call(*facade);
    const std::vector<RawFrame> frames = server.Frames();
    if (c.request.empty()) {
      EXPECT_TRUE(frames.empty());
    } else {
      ASSERT_EQ(frames.size(), 1u);
      EXPECT_EQ(frames[0], c.request);
    }
  }
  EXPECT_TRUE(facade->Close(false));
}

TEST(SockFacadeRequests, RebootOpensSendsTheRestartAndClosesOnlyWhenTheDeviceOpens) {
  FakeDeviceServer server(EmptyAnswer);
  auto facade = std::make_shared<SockChannelFacade>(
      std::make_shared<network::transport::SocketChannel>(server.Client(), S::DeviceId()));
  int begun = 0;
  const SockChannelFacade::RestartWatch watch([&begun] { ++begun; });
  const std::string device = "Mock server device " + S::DeviceId();
  server.RefuseOpen(true);
  EXPECT_EQ(facade->Reboot(), device + " cannot restart: it cannot be reached.");
  EXPECT_TRUE(server.Frames().empty());
  server.RefuseOpen(false);
  EXPECT_EQ(facade->Reboot(), "");
  EXPECT_EQ(begun, 1);
  EXPECT_EQ(server.Frames(), std::vector<RawFrame>{S::Command(40, "")});
  EXPECT_TRUE(facade->socketChannel()->IsClosed());
  // A request the server answers with another status, or refuses with a
  // result of its own, keeps the device where it was.
  for (const std::uint8_t status : {132, 130}) {
    SCOPED_TRACE(static_cast<int>(status));
    server.SetReplier([status](const RawFrame& r) { return S::Status(r[0], status); });
    EXPECT_EQ(facade->Reboot(), device + " cannot restart: the server did not take the request (" +
                                    std::to_string(status) + ")");
    EXPECT_EQ(begun, 1);
  }
  server.SetReplier(EmptyAnswer);
  for (const std::uint32_t result : {17u, 16u}) {
    SCOPED_TRACE(result);
    server.SetResults([result](const RawFrame&) { return result; });
    EXPECT_EQ(facade->Reboot(), device + " cannot restart: request 40 was refused by the server (" +
                                    utilities::socket_library::GetClientErrorName(static_cast<int>(result)) +
                                    ")");
    EXPECT_EQ(begun, 1);
  }
  server.SetResults({});
  // One whose reply never comes may have restarted the device: it counts as
  // gone ahead, and its return is waited for.
  server.SetSilent([](const RawFrame& r) { return r[0] == 40; });
  const auto client = facade->socketChannel()->client();
  auto waits = utilities::socket_library::TcpMockClient::Timeouts{};
  waits.replyWaitMs = 5000;
  waits.deviceDataWaitMs = 100;
  waits.lateReplyWaitMs = 0;
  client->SetTimeoutsForTesting(waits);
  int begunUnanswered = 0;
  const SockChannelFacade::RestartWatch unanswered([&begunUnanswered] { ++begunUnanswered; });
  EXPECT_EQ(facade->Reboot(), "");
  EXPECT_EQ(begunUnanswered, 1);
}

// A restart request whose reply came but cannot be read (a count past any
// reply's bound: the client's own code 16, where the server's 16 refuses
// it) may have restarted the device: it counts as gone ahead.
TEST(SockFacadeRequests, ARestartWhoseReplyCannotBeReadCountsAsGoneAhead) {
  FakeDeviceServer server(EmptyAnswer);
  auto facade = std::make_shared<SockChannelFacade>(
      std::make_shared<network::transport::SocketChannel>(server.Client(), S::DeviceId()));
  server.SetUnreadable([](const RawFrame& r) { return r[0] == 40; });
  int begun = 0;
  const SockChannelFacade::RestartWatch watch([&begun] { ++begun; });
  EXPECT_EQ(facade->Reboot(), "");
  EXPECT_EQ(begun, 1);
  EXPECT_EQ(server.Frames(), std::vector<RawFrame>{S::Command(40, "")});
}

// A restart request that never reached the server (the connection was
// dropped after the device opened, and no other can be made) restarted
// nothing: it is refused, and says why.
TEST(SockFacadeRequests, ARestartWhoseRequestWasNeverSentIsRefused) {
  FakeDeviceServer server(EmptyAnswer);
  auto facade = std::make_shared<SockChannelFacade>(
      std::make_shared<network::transport::SocketChannel>(server.Client(), S::DeviceId()));
  server.DropAfterOpen(true);
  int begun = 0;
  const SockChannelFacade::RestartWatch watch([&begun] { ++begun; });
  EXPECT_EQ(facade->Reboot(),
            "Mock server device " + S::DeviceId() + " cannot restart: request 40 could not be sent (" +
                utilities::socket_library::GetClientErrorName(utilities::socket_library::SendFailed) + ")");
  EXPECT_EQ(begun, 0);
  EXPECT_TRUE(server.Frames().empty());
}

// A reply that answers nothing the facade asked: for every request.
struct BadReply {
  const char* name;
  std::function<RawFrame(const RawFrame&)> reply;
};

TEST(SockFacadeRequests, RepliesThatAreNoAnswerFailTheReadAndFreeTheClient) {
  const std::vector<BadReply> cases = {
      {"short", [](const RawFrame& r) { return RawFrame{r[0]}; }},
      {"length past the end", [](const RawFrame& r) { return RawFrame{r[0], 0, 0, 0, 0, 9, 1}; }},
      {"bytes after the frame",
       [](const RawFrame& r) {
         return r[0] < 32 ? RawFrame{r[0], 0, 0, 0, 0, 1, 3, 7} : RawFrame{r[0], 0, 7};
       }},
      {"another request's reply",
       [](const RawFrame& r) {
         return r[0] < 32 ? S::Data(static_cast<std::uint8_t>(r[0] + 1), {3})
                          : S::Status(static_cast<std::uint8_t>(r[0] + 1), 0);
       }},
      {"invalid class",
       [](const RawFrame&) {
         return RawFrame{0x20, 0};
       }},
      {"nothing", [](const RawFrame&) { return RawFrame{}; }},
  };
  DiagnosticCapture quiet;  // the failed writes are reported there
  for (const BadReply& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDeviceServer server(c.reply);
    {
      AgentOver agent(device::ProductType::KRN160, 0, 1, 3,
                      std::make_shared<SockChannelFacade>(std::make_shared<network::transport::SocketChannel>(
                          server.Client(), S::DeviceId())));
      const auto read = agent.Invoke("microphone_gain");
      ASSERT_TRUE(read);
      EXPECT_NE(read->statusCode, 200);
      const auto written = agent.Invoke("microphone_gain", {5});
      ASSERT_TRUE(written);
      EXPECT_NE(written->statusCode, 200);
      EXPECT_FALSE(server.Frames().empty());
      EXPECT_TRUE(ClientMutexFree());
    }
  }
}

TEST(SockFacadeRequests, AStateReadWithoutAnswerWhileTheReplyIsBuiltIsATransportFailure) {
  // The request is taken (the state holds the value); while the reply is
  // built, the read of the value gets a frame that is no answer.
  FakeDeviceServer server([](const RawFrame& r) {
    if (r == S::Query(4, "state\\microphoneGain")) return RawFrame{4};
    if (r == S::Query(4, "type")) return S::Data(4, {'k', 'r', 'n', '1', '6', '0'});
    if (r[0] == 1) return S::Data(1, {0});
    if (r[0] == 7) return S::Data(7, {3});
    return EmptyAnswer(r);
  });
  DiagnosticCapture quiet;
  AgentOver agent(device::ProductType::KRN160, 0, 1, 3,
                  std::make_shared<SockChannelFacade>(
                      std::make_shared<network::transport::SocketChannel>(server.Client(), S::DeviceId())));
  const auto read = agent.Invoke("microphone_gain");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->statusName, "ErrorTransport") << read->message;
  EXPECT_TRUE(ClientMutexFree());
}

TEST(SockFacadeRequests, NumberRepliesShorterThanTheirNumberAreNoAnswer) {
  struct Case {
    const char* name;
    std::function<void(SockChannelFacade&)> call;
    RawFrame reply;
  };
  const std::vector<Case> cases = {
      {"three bytes for a 32-bit number",
       [](SockChannelFacade& f) {
         f.GetInt32({"state", "v"});
       },
       S::Data(5, {1, 2, 3})},
      {"seven bytes for a 64-bit number",
       [](SockChannelFacade& f) {
         f.GetUInt64({"state", "v"});
       },
       S::Data(6, {1, 2, 3, 4, 5, 6, 7})},
      {"no byte for a kind", [](SockChannelFacade& f) { f.Contains({"state"}); }, S::Data(7, {})},
      {"no byte for a default kind", [](SockChannelFacade& f) { f.DefaultContains({"state"}); },
       S::Data(8, {})},
  };
  FakeDeviceServer server([](const RawFrame&) { return RawFrame{}; });
  auto facade = std::make_shared<SockChannelFacade>(
      std::make_shared<network::transport::SocketChannel>(server.Client(), S::DeviceId()));
  ASSERT_TRUE(facade->Open());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.SetReplier([reply = c.reply](const RawFrame&) { return reply; });
    EXPECT_THROW(c.call(*facade), utilities::KitError);
  }
  EXPECT_TRUE(facade->Close(false));
}

TEST(SockFacadeRequests, ADeviceThatDoesNotOpenFailsTheExchange) {
  FakeDeviceServer server(EmptyAnswer);
  server.RefuseOpen(true);
  AgentOver agent(device::ProductType::KRN160, 0, 1, 3,
                  std::make_shared<SockChannelFacade>(
                      std::make_shared<network::transport::SocketChannel>(server.Client(), S::DeviceId())));
  const auto read = agent.Invoke("microphone_gain");
  ASSERT_TRUE(read);
  EXPECT_NE(read->statusCode, 200);
  EXPECT_TRUE(server.Frames().empty());
  EXPECT_TRUE(ClientMutexFree());
}

// A close that fails (its reply lost to a stalled server, or refused)
// leaves the device open in the session's client, where nothing else can
// be opened. The next facade to open, of this device or a new one of it
// (as the device core makes when the device comes back), closes it first;
// the facade whose close failed then finds it closed.
TEST(SockFacadeRequests, ADeviceLeftOpenByAFailedCloseIsClosedByTheNextOpen) {
  FakeDeviceServer server([](const RawFrame& r) {
    return r == S::Query(4, "type") ? S::Data(4, {'k', 'r', 'n', '1', '5', '0'}) : EmptyAnswer(r);
  });
  const auto client = server.Client();
  const auto facadeOf = [&client] {
    return std::make_shared<SockChannelFacade>(
        std::make_shared<network::transport::SocketChannel>(client, S::DeviceId()));
  };
  const auto left = facadeOf();
  server.SetCloseResult(utilities::socket_library::DeviceIdNotFound);
  ASSERT_TRUE(left->Open());
  ASSERT_FALSE(left->Close(false));
  ASSERT_TRUE(client->DeviceOpen());
  server.SetCloseResult(0);

  const auto next = facadeOf();
  ASSERT_TRUE(next->Open());
  EXPECT_EQ(next->GetString({"type"}), "krn150");
  EXPECT_TRUE(next->Close(false));
  EXPECT_TRUE(left->Close(false));
  EXPECT_TRUE(left->socketChannel()->IsClosed());
  ASSERT_TRUE(left->Open());
  EXPECT_EQ(left->GetString({"type"}), "krn150");
  EXPECT_TRUE(left->Close(false));
  EXPECT_FALSE(client->DeviceOpen());
}

// What a set on a server device rejects with: only a store the server
// refused to keep says that nothing was saved. A device that does not open
// or close is an exchange that failed on the way, whatever the server holds
// (after a failed close it even kept the value).
TEST(SockFacadeRequests, ASetSaysItWasNotSavedOnlyWhenTheServerRefusedTheStore) {
  namespace sl = utilities::socket_library;
  const std::string notSent = "The request could not be sent to the device.";
  struct Case {
    const char* name;
    bool refuseOpen;
    std::uint32_t closeResult;  // the server's result for the device's closing
    std::uint8_t status;        // the device status of the store's reply
    std::uint32_t result;       // the server's result for the store's frame (0: it ran)
    bool storeSent;             // the store reached the server
    std::string message;        // what the set answers
  };
  const std::vector<Case> cases = {
      {"a status: a text longer than it stores per write", false, 0, 135, 0, true,
       protocol::channel::kMockFileNotSavedText},
      {"a refusal to run it: more than its store budget has left", false, 0, 0, sl::CommandFailed, true,
       protocol::channel::kMockFileNotSavedText},
      // No refusal to store: the device went away mid-exchange.
      {"a result of another kind: the device is not found", false, 0, 0, sl::DeviceIdNotFound, true, notSent},
      {"the device does not open", true, 0, 0, 0, false, notSent},
      {"the device does not close after the store", false, sl::DeviceIdNotFound, 0, 0, true, notSent},
  };
  // A KRN160 that holds the microphone gain; its stores get `storeStatus`.
  const auto krn160 = [](std::uint8_t storeStatus) {
    return [storeStatus](const RawFrame& r) {
      if (r == S::Query(4, "type")) return S::Data(4, {'k', 'r', 'n', '1', '6', '0'});
      if (r == S::Query(4, "state\\microphoneGain")) return S::Data(4, {'6'});
      if (r[0] == 1) return S::Data(1, {0});
      if (r[0] == 7) return S::Data(7, {3});
      if (r[0] == 35) return S::Status(35, storeStatus);
      return EmptyAnswer(r);
    };
  };
  const RawFrame store = S::Command(35, "state\\microphoneGain", {'5'});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDeviceServer server(krn160(c.status));
    server.SetResults([&c](const RawFrame& r) { return r[0] == 35 ? c.result : 0u; });
    server.RefuseOpen(c.refuseOpen);
    server.SetCloseResult(c.closeResult);
    DiagnosticCapture quiet;  // the refused store is reported there
    auto facade = std::make_shared<SockChannelFacade>(
        std::make_shared<network::transport::SocketChannel>(server.Client(), S::DeviceId()));
    AgentOver agent(device::ProductType::KRN160, 0, 1, 3, facade);
    const auto refused = agent.Invoke("microphone_gain", {5});
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->statusCode, 421);
    EXPECT_EQ(refused->message, c.message);
    const std::vector<RawFrame> frames = server.Frames();
    EXPECT_EQ(std::count(frames.begin(), frames.end(), store) != 0, c.storeSent);
    EXPECT_TRUE(ClientMutexFree());

    // The device goes on: a store the server keeps is a kept set.
    server.SetResults({});
    server.RefuseOpen(false);
    server.SetCloseResult(0);
    server.SetReplier(krn160(0));
    const auto kept = agent.Invoke("microphone_gain", {6});
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->statusCode, 200) << kept->message;
    EXPECT_EQ(facade->WriteRefusal(), "");
  }
}

// Changes the mock logic stores itself, not through a decoded value: the
// version a firmware load installs, a volume step, a value restored from
// the default status. One the server does not keep fails the write, which
// says so, and no store of the write after it is sent (a volume step whose
// volume is not kept leaves the device muted as it was); a restore whose
// default value is missing (a status, not a refusal to run it) keeps the
// document as it is and fails nothing.
TEST(SockFacadeRequests, AChangeTheMockStoresItselfThatTheServerDoesNotKeepFailsTheWrite) {
  namespace sl = utilities::socket_library;
  const auto configuration = [](const char* name, char op) {
    auto request = std::make_shared<protocol::configuration::Packet>(
        1, 7, 1, 4, 0x10, 0x20, std::make_shared<Bytes>(), name, protocol::ValueNames{});
    request->op_ = op;
    return std::shared_ptr<protocol::Packet>(request);
  };
  struct Case {
    const char* name;
    const char* protocol;
    std::shared_ptr<protocol::Packet> request;
    std::uint8_t refusedCode;  // the request whose frame the server does not keep
    std::uint8_t status;       // the device status of its reply
    std::uint32_t result;      // the server's result for it (0: it ran)
    // Only the frame of this name is refused (null: every one of the code),
    // and a store of `after` is never sent once it is.
    const char* refusedName = nullptr;
    const char* after = nullptr;
  };
  const std::vector<Case> cases = {
      {"the version a firmware load installs, a status", "fw-load",
       std::make_shared<protocol::firmware_load::CommandPacket>(
           std::make_shared<Bytes>(Bytes{0x01, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00}), false),
       35, 135, 0},
      {"a volume step, a status", "config", configuration("speaker_volume_up", '='), 36, 135, 0},
      {"a volume step, the store budget full", "config", configuration("speaker_volume_up", '='), 36, 0,
       sl::CommandFailed},
      {"a volume step, its volume alone not kept", "config", configuration("speaker_volume_up", '='), 36, 135,
       0, "state\\speakerVolume", "state\\speakerMute"},
      {"a value restored from the default status, the store budget full", "config",
       configuration("usb_speed", '?'), 34, 0, sl::CommandFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A KRN160 whose state holds the speaker volume alone; its default
    // status holds nothing asked for (status 135 to a restore). The frames
    // the row refuses get `status`.
    const auto refused = [&c](const RawFrame& r) {
      return r[0] == c.refusedCode && (c.refusedName == nullptr || FrameName(r) == c.refusedName);
    };
    const auto krn160 = [refused](std::uint8_t status) {
      return [refused, status](const RawFrame& r) {
        if (r == S::Query(4, "type")) return S::Data(4, {'k', 'r', 'n', '1', '6', '0'});
        if (r[0] == 5) return S::Data(5, {50, 0, 0, 0});
        if (r[0] == 1 || r[0] == 2 || r[0] == 7 || r[0] == 8) return S::Data(r[0], {0});
        if (refused(r)) return S::Status(r[0], status);
        if (r[0] == 34) return S::Status(34, 135);
        return EmptyAnswer(r);
      };
    };
    FakeDeviceServer server(krn160(c.status));
    server.SetResults([&c, refused](const RawFrame& r) { return refused(r) ? c.result : 0u; });
    auto facade = std::make_shared<SockChannelFacade>(
        std::make_shared<network::transport::SocketChannel>(server.Client(), S::DeviceId()));
    facade->SetProtocol(c.protocol);
    facade->SetLoadedFirmwareVersion("2.0.1");
    EXPECT_FALSE(facade->Write(c.request));
    EXPECT_EQ(facade->WriteRefusal(), protocol::channel::kMockFileNotSavedText);
    EXPECT_TRUE(ClientMutexFree());
    if (c.after != nullptr) {
      const std::vector<RawFrame> frames = server.Frames();
      EXPECT_EQ(std::count_if(frames.begin(), frames.end(),
                              [&c](const RawFrame& r) { return FrameName(r) == c.after; }),
                0);
    }

    // Kept, the same change is an accepted write.
    server.SetReplier(krn160(c.refusedCode == 34 ? 135 : 0));
    server.SetResults({});
    EXPECT_TRUE(facade->Write(c.request));
    EXPECT_EQ(facade->WriteRefusal(), "");
  }
}

TEST(SockFacadeRequests, AQueryTheServerRefusesToRunFailsAndNamesTheServersResult) {
  FakeDeviceServer server(EmptyAnswer);
  server.SetResults([](const RawFrame&) { return std::uint32_t{utilities::socket_library::CommandFailed}; });
  auto facade = std::make_shared<SockChannelFacade>(
      std::make_shared<network::transport::SocketChannel>(server.Client(), S::DeviceId()));
  ASSERT_TRUE(facade->Open());
  try {
    facade->GetString({"state", "v"});
    ADD_FAILURE() << "a refused query answered";
  } catch (const utilities::KitError& e) {
    EXPECT_NE(std::string(e.what()).find("request 4 was refused by the server (Error: CommandFailed)"),
              std::string::npos)
        << e.what();
  }
  // A store the server refuses to run stored nothing: false, not a lost reply.
  EXPECT_FALSE(facade->SetString({"state", "v"}, "x"));
  server.SetResults({});
  EXPECT_TRUE(facade->Close(false));
}

TEST(SockFacadeLocking, UnlockReleasesOnlyTheThreadsOwnLockAndReadTakesItWhenMissing) {
  FakeDeviceServer server(EmptyAnswer);
  auto facade = std::make_shared<SockChannelFacade>(
      std::make_shared<network::transport::SocketChannel>(server.Client(), S::DeviceId()));
  auto& client = utilities::socket_library::MockClientMutex();

  // Someone else holds the client: an Unlock without Lock leaves it held.
  client.lock();
  facade->Unlock();
  EXPECT_FALSE(ClientMutexFree());
  client.unlock();

  facade->Lock();
  EXPECT_FALSE(ClientMutexFree());
  std::thread([&] { facade->Unlock(); }).join();  // not the locker: no effect
  EXPECT_FALSE(ClientMutexFree());
  facade->Unlock();
  EXPECT_TRUE(ClientMutexFree());

  // A Write and Read outside a bracket hold the client for their duration
  // and leave it free.
  facade->SetProtocol("fw-version");
  EXPECT_TRUE(facade->Write(nullptr));
  try {
    facade->Read();  // the empty answers are no version: it fails
  } catch (const std::exception&) {
  }
  EXPECT_FALSE(server.Frames().empty());
  EXPECT_TRUE(ClientMutexFree());
}

}  // namespace
}  // namespace bexlon::testing
