// The mock device's operations: the exact device commands, the replies they
// read, what they print and pause, and that every way out closes the device
// again; against a scripted server (odd replies, garbage, silence) and the
// real kelmock.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "../mockserver/KelmockProcess.h"
#include "BenchCapture.h"
#include "ScriptedBenchServer.h"
#include "TempDir.h"
#include "Utilities/socket_library/MockGuid.h"
#include "mockbench/MockDeviceControl.h"
#include "mockbench/ScriptError.h"

namespace {

namespace mb = bexlon::mockbench;
namespace sl = bexlon::utilities::socket_library;
using bexlon::test::BenchCapture;
using bexlon::test::DeviceAction;
using bexlon::test::ScriptedBenchServer;
using bexlon::test::TempDir;
using Bytes = std::vector<std::uint8_t>;
using Operation = std::function<void(mb::MockDeviceControl&, const TempDir&)>;

// The shortest device request: a code byte and a four-byte length of zero, for a command that
// carries no text. The longer requests below start the same way, with 0x52 or 0x42 and a length
// that is not zero.
Bytes Simple(std::uint8_t code) { return {code, 0, 0, 0, 0}; }
Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
// Takes the characters without a terminating zero, because the lengths in the expected requests do
// not count one: "current" goes with 7, "audio_streaming_buffer" with 22.
Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

// The x is negative, so the cases that send this file also cover a signed value.
const std::string kOneLocation =
    R"({"bubbleLocations":[{"x":-3,"y":0,"z":7,"bp_level_smooth":100,"bp_level_raw":250}]})";
// What SetBubbleFile must send for kOneLocation. It is 28 bytes long, the number the bubble case
// puts in front as its second length; a change to the block has to change that number too.
const Bytes kOneLocationBlock = {5, 0, 1, 0, 0,    0, 0xFD, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0,
                                 7, 0, 0, 0, 0x64, 0, 0,    0,    0xFA, 0,    0, 0, 0, 0};

// Returns the message so that a test can compare it whole. Only ScriptError is caught: an
// exception of another type leaves the helper and fails the test that called it.
std::string ScriptErrorOf(const std::function<void()>& run) {
  try {
    run();
  } catch (const mb::ScriptError& e) {
    EXPECT_EQ(e.kind(), mb::ScriptError::Kind::kError);
    return e.what();
  }
  // Matches none of the expected messages, so a call that wrongly succeeds shows up as a failed
  // comparison.
  return "(nothing thrown)";
}

// A device of a session on a scripted server. The client's set-up waits
// for each reply as long as a set-up does, so that a busy machine's late
// answer is no failure; where the script then leaves a reply unanswered
// (whole or half), the client gives up after waits of a second.
class ScriptedDevice {
 public:
  // The actions are copied into the server and read again below to choose the waits. The checks in
  // here do not stop the constructor, so after a failed set-up the test goes on and reports
  // further failures.
  explicit ScriptedDevice(std::deque<DeviceAction> actions) : server_(actions) {
    client_ = std::make_shared<mb::ManagerClient>(server_.host(), server_.port(),
                                                  bexlon::testing::SetUpClientTimeouts());
    EXPECT_EQ(client_->Initialize(), 0);
    EXPECT_EQ(client_->OpenSession(bexlon::test::MakeGuid(5)), 0);
    // Runs only after the set-up replies have arrived. Shortening the waits earlier would put the
    // session set-up itself under the one-second limit. Scripts that answer everything keep the
    // long waits.
    for (const DeviceAction& action : actions) {
      if (action.kind == DeviceAction::Kind::kSilence || action.kind == DeviceAction::Kind::kHalfReply) {
        mb::ManagerClient::Timeouts timeouts;
        timeouts.replyWaitMs = 1000;
        client_->SetTimeoutsForTesting(timeouts);
      }
    }
    device_ = std::make_unique<mb::MockDeviceControl>(client_, bexlon::test::MakeGuid(9));
  }
  mb::MockDeviceControl& device() { return *device_; }
  ScriptedBenchServer& server() { return server_; }
  // The tests expect 2 here after each operation, whether it succeeded or failed: the session is
  // still open and no device is.
  std::uint32_t clientState() const { return client_->protocol().state(); }
  // The device-data payloads the server received.
  std::vector<Bytes> deviceRequests() {
    std::vector<Bytes> out;
    // State 3 with command 1 marks a payload meant for the device. Set-up, open and close requests
    // are left out, so the tables list only the device commands.
    for (const auto& r : server_.requests())
      if (r.state == 3 && r.command == 1) out.push_back(r.payload);
    return out;
  }
  // Looks for the request that opens the device, not for payloads, so a device opened and closed
  // again without a command would be noticed too.
  bool opened() {
    for (const auto& r : server_.requests())
      if (r.state == 2 && r.command == 8) return true;
    return false;
  }

 private:
  // Declared first because the client's construction needs its host and port, and so that it is
  // destroyed last, after the device control and the client that talk to it.
  ScriptedBenchServer server_;
  std::shared_ptr<mb::ManagerClient> client_;
  std::unique_ptr<mb::MockDeviceControl> device_;
};

TEST(MockDeviceCommands, SendTheTableCommandsAndReadTheirReplies) {
  using A = DeviceAction;
  // Connect for bars 0, 1 and 2 uses 0x62, 0x64 and 0x67, while 0x66 is the factory reset. The
  // codes are not evenly spaced, so they cannot be computed from the bar number with one fixed
  // step.
  const struct {
    const char* name;
    // One reply for each device command, in order. A bar command answered with status 1 is still
    // running and is followed by 0x61 requests until another status comes.
    std::deque<DeviceAction> actions;
    Operation run;
    // Compared as a whole list, so one poll too many or too few fails the case. In the audio
    // requests the second length covers two leading bytes and the file: 5 for a file of three
    // bytes, 2 for an empty one.
    std::vector<Bytes> requests;
    // Compared to the character, with the uneven blanks around the colon and the tabs. The long
    // payload is cut at 512 characters counted after escaping: a\x00b takes 6 of them and 506
    // times p the rest, which leaves 494 of the 1000 p.
    std::string printed;
    // In milliseconds, in order. A bar command pauses once for each reply: statuses 1, 1, 0 give
    // three pauses. A task that ends as cancelled adds none, so statuses 1, 2 give just one. The
    // other commands do not pause.
    std::vector<long> pauses;
  } cases[] = {
      {"connect bar 2, done at once",
       {A::Status(0x67, 0)},
       [](auto& d, auto&) { d.ConnectBar(2); },
       {Simple(0x67)},
       "",
       {300}},
      {"disconnect bar 5, running twice",
       {A::Status(0x6E, 1), A::Status(0x61, 1), A::Status(0x61, 0)},
       [](auto& d, auto&) { d.DisconnectBar(5); },
       {Simple(0x6E), Simple(0x61), Simple(0x61)},
       "",
       {300, 300, 300}},
      {"a cancelled task ends the polling",
       {A::Status(0x62, 1), A::Status(0x61, 2)},
       [](auto& d, auto&) { d.ConnectBar(0); },
       {Simple(0x62), Simple(0x61)},
       "",
       {300}},
      {"disconnect prints a refusal",
       {A::Status(0x63, 145)},
       [](auto& d, auto&) { d.DisconnectBar(0); },
       {Simple(0x63)},
       "\tBarNotConnectedError\n",
       {300}},
      {"disconnect prints a status without a name",
       {A::Status(0x63, 77)},
       [](auto& d, auto&) { d.DisconnectBar(0); },
       {Simple(0x63)},
       "\tret_code: 77\n",
       {300}},
      {"connect prints nothing",
       {A::Status(0x64, 144)},
       [](auto& d, auto&) { d.ConnectBar(1); },
       {Simple(0x64)},
       "",
       {300}},
      {"factory reset ignores the reply",
       {A::Status(0x66, 0x85)},
       [](auto& d, auto&) { d.FactoryReset(); },
       {Simple(0x66)},
       "",
       {}},
      {"audio file",
       {A::Status(0x52, 0)},
       [](auto& d, const TempDir& dir) { d.SetAudioFile(dir.Write("a.bin", "\xAA\xBB\xCC")); },
       {Cat(Cat({0x52, 0, 0, 0, 22, 0, 0, 0, 5}, Text("audio_streaming_buffer")),
            {1, 0x30, 0xAA, 0xBB, 0xCC})},
       "\"set-audio-stream\" command reply: \n\tSuccess\n",
       {}},
      {"a reply payload is printed",
       {A::Data(0x02, "hi")},
       [](auto& d, const TempDir& dir) { d.SetAudioFile(dir.Write("a.bin", "")); },
       {Cat(Cat({0x52, 0, 0, 0, 22, 0, 0, 0, 2}, Text("audio_streaming_buffer")), {1, 0x30})},
       "\"set-audio-stream\" command reply: \n\tSuccess\n\tpayload:  hi\n",
       {}},
      {"a long binary reply payload is printed escaped and cut",
       {A::Data(0x02, std::string("a\0b", 3) + std::string(1000, 'p'))},
       [](auto& d, const TempDir& dir) { d.SetAudioFile(dir.Write("a.bin", "")); },
       {Cat(Cat({0x52, 0, 0, 0, 22, 0, 0, 0, 2}, Text("audio_streaming_buffer")), {1, 0x30})},
       "\"set-audio-stream\" command reply: \n\tSuccess\n\tpayload:  a\\x00b" + std::string(506, 'p') +
           "... (494 more bytes)\n",
       {}},
      {"bubble file, refused",
       {A::Status(0x52, 135)},
       [](auto& d, const TempDir& dir) { d.SetBubbleFile(dir.Write("b.json", kOneLocation)); },
       {Cat(Cat({0x52, 0, 0, 0, 16, 0, 0, 0, 28}, Text("bubble_locations")), kOneLocationBlock)},
       "\"set-bubble-locations\" command reply : \n \tMockSetError\n",
       {}},
      {"save",
       {A::Data(0x42, "{}")},
       [](auto& d, const TempDir& dir) { d.Save(dir.File("s.json"), false); },
       {Cat({0x42, 0, 0, 0, 7}, Text("current"))},
       "",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Created before the session is set up, so the expected text and pauses hold only if the
    // set-up adds none of its own.
    BenchCapture capture;
    TempDir dir;
    ScriptedDevice scripted(c.actions);
    c.run(scripted.device(), dir);
    EXPECT_EQ(scripted.deviceRequests(), c.requests);
    EXPECT_EQ(capture.printed(), c.printed);
    EXPECT_EQ(capture.pauses(), c.pauses);
    // Checked on the server's side, while the client's state is checked next: both ends have to
    // agree that the device is closed.
    EXPECT_TRUE(scripted.server().deviceClosedLast());
    EXPECT_EQ(scripted.clientState(), 2u);
  }
}

TEST(MockDeviceCommands, EveryFailureClosesTheDevice) {
  using A = DeviceAction;
  // Thirty-two bytes that are no valid reply. The client has to report InvalidSignature, not wait
  // for more.
  const A garbage{A::Kind::kRaw, Bytes(32, 'X')};
  // The client gives up after its one-second wait and reports ReceiveFailed.
  const A silence{A::Kind::kSilence, {}};
  // One reply for the bar command, 100 for the polls that are allowed and one to spare. If the
  // limit were off by one, the extra poll would still be answered with "running", and the message
  // would show the wrong count instead of a failed receive.
  std::deque<DeviceAction> running(102, A::Status(0x61, 1));
  const struct {
    const char* name;
    std::deque<DeviceAction> actions;
    Operation run;
    // The exact text thrown, including the doubled "Error: Error:" of a save and the two lines of
    // the file commands. Save throws a status it has no name for, 77, where DisconnectBar prints
    // the same status and returns.
    std::string message;
  } cases[] = {
      {"bar command answered with garbage",
       {garbage},
       [](auto& d, auto&) { d.ConnectBar(1); },
       "Mock \"connect-bar\" command failed. Error: InvalidSignature\n"},
      {"bar command never answered",
       {silence},
       [](auto& d, auto&) { d.DisconnectBar(1); },
       "Mock \"disconnect-bar\" command failed. Error: ReceiveFailed\n"},
      {"task status never answered",
       {A::Status(0x62, 1), silence},
       [](auto& d, auto&) { d.ConnectBar(0); },
       "Failed to send \"task-status\" command.Error: ReceiveFailed\n"},
      {"a task that never ends", running, [](auto& d, auto&) { d.ConnectBar(0); },
       "Mock \"connect-bar\" command failed. The bar task was still running after 100 task-status "
       "requests.\n"},
      {"factory reset: half a reply",
       {A{A::Kind::kHalfReply, {0x66, 0}}},
       [](auto& d, auto&) { d.FactoryReset(); },
       "Factory Reset failed. Error: ReceiveFailed\n"},
      {"save never answered",
       {silence},
       [](auto& d, auto& dir) { d.Save(dir.File("s.json"), false); },
       "Mock \"Manage get-current-json\" command failed. Error: Error: ReceiveFailed\n"},
      {"save refused",
       {A::Status(0x42, 129)},
       [](auto& d, auto& dir) { d.Save(dir.File("s.json"), false); },
       "Mock \"Manage get-current-json\" command failed. Status: InvalidProperty\n"},
      {"save: a status without a name",
       {A::Status(0x42, 77)},
       [](auto& d, auto& dir) { d.Save(dir.File("s.json"), false); },
       "\tret_code: 77\n"},
      {"save: not JSON",
       {A::Data(0x42, "{bad")},
       [](auto& d, auto& dir) { d.Save(dir.File("s.json"), false); },
       "\tFailed to parse reply JSON.\n"},
      {"save: no state",
       {A::Data(0x42, "")},
       [](auto& d, auto& dir) { d.Save(dir.File("s.json"), false); },
       "\tFailed to parse reply JSON.\n"},
      {"save: nested too deep",
       {A::Data(0x42, std::string(300, '[') + std::string(300, ']'))},
       [](auto& d, auto& dir) { d.Save(dir.File("s.json"), false); },
       "\tFailed to parse reply JSON.\n"},
      {"audio never answered",
       {silence},
       [](auto& d, const TempDir& dir) { d.SetAudioFile(dir.Write("a.bin", "x")); },
       "Set Audio File Path failed. Error: ReceiveFailed\nMock \"set-audio-stream\" command failed. Error: "
       "ReceiveFailed\n\n"},
      {"bubbles answered with garbage",
       {garbage},
       [](auto& d, const TempDir& dir) { d.SetBubbleFile(dir.Write("b.json", kOneLocation)); },
       "Set Bubble File Path failed. Error: InvalidSignature\nMock \"set-bubble-locations\" command failed. "
       "Error: InvalidSignature\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BenchCapture capture;
    TempDir dir;
    ScriptedDevice scripted(c.actions);
    // The operation throws, and the checks after it look at what it left behind: closing the
    // device must not depend on the command having succeeded.
    EXPECT_EQ(ScriptErrorOf([&] { c.run(scripted.device(), dir); }), c.message);
    EXPECT_TRUE(scripted.server().deviceClosedLast()) << "the device is closed again";
    EXPECT_EQ(scripted.clientState(), 2u) << "later commands cannot reach the device";
    // Only the save cases could create this file; for the others the check holds by itself.
    EXPECT_FALSE(std::filesystem::exists(dir.File("s.json"))) << "no file for a failed save";
  }
}

// Bar numbers outside 0 to 5 and unusable files have to be found while no device is open, so there
// is nothing to close on these ways out.
TEST(MockDeviceCommands, BadInputIsRefusedBeforeTheServerIsAsked) {
  const struct {
    const char* name;
    Operation run;
    std::string message;
  } cases[] = {
      {"bar -1", [](auto& d, auto&) { d.ConnectBar(-1); },
       "Expected a bar id number (0|1|2|3|4|5) as the first argument."},
      {"bar 6", [](auto& d, auto&) { d.DisconnectBar(6); },
       "Expected a bar id number (0|1|2|3|4|5) as the first argument."},
      {"missing audio file", [](auto& d, const TempDir& dir) { d.SetAudioFile(dir.File("none.bin")); },
       "Set Audio File Path failed. \nInvalid audio file.\n"},
      {"audio path is a folder", [](auto& d, const TempDir& dir) { d.SetAudioFile(dir.path()); },
       "Set Audio File Path failed. \nInvalid audio file.\n"},
      {"bubble value of the wrong type",
       [](auto& d, const TempDir& dir) {
         // The x is a string here. The message of the JSON library is passed on behind the
         // operation's own prefix.
         d.SetBubbleFile(dir.Write("b.json",
                                   R"({"bubbleLocations":[{"x":"1","y":0,"z":0,"bp_level_smooth":0,)"
                                   R"("bp_level_raw":0}]})"));
       },
       "Set Bubble File Path failed. \n[json.exception.type_error.302] type must be number, but is string\n"},
      {"bubble file without locations",
       [](auto& d, const TempDir& dir) { d.SetBubbleFile(dir.Write("b.json", R"({"blIntervalMs":5})")); },
       "Set Bubble File Path failed. \nInvalid bubble locations file.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // An empty script: no device command is expected, so no reply is prepared.
    ScriptedDevice scripted({});
    EXPECT_EQ(ScriptErrorOf([&] { c.run(scripted.device(), dir); }), c.message);
    EXPECT_FALSE(scripted.opened()) << "the device was not opened";
  }
}

TEST(MockDeviceCommands, SaveWritesSortedIndentedJsonAndRespectsExistingFiles) {
  TempDir dir;
  const std::string state = R"({"b":1,"a":{"c":[1,2]},"e":{},"u":"\u00e9"})";
  // Five saves follow, each of which fetches the state once; the sixth reply is a spare.
  ScriptedDevice scripted(std::deque<DeviceAction>(6, DeviceAction::Data(0x42, state)));
  const std::string path = dir.File("device.json");
  scripted.device().Save(path, false);
  const std::string expected =
      "{\n  \"a\": {\n    \"c\": [\n      1,\n      2\n    ]\n  },\n  \"b\": 1,\n  \"e\": {},\n  \"u\": "
      "\"\xC3\xA9\"\n}";
  EXPECT_EQ(TempDir::Read(path), expected);

  // Other content than a save would write, so the checks can tell a file left alone from one
  // written again.
  dir.Write("device.json", "kept");
  EXPECT_EQ(ScriptErrorOf([&] { scripted.device().Save(path, false); }),
            "Device configuration file already exists. [try -f]");
  EXPECT_EQ(TempDir::Read(path), "kept");
  scripted.device().Save(path, true);
  EXPECT_EQ(TempDir::Read(path), expected);
  // Overwriting is allowed in this call and the next, so neither can be refused because a file
  // exists: the empty path and the folder have to fail for their own reasons.
  EXPECT_EQ(ScriptErrorOf([&] { scripted.device().Save("", true); }), "Invalid json file path.\n");
  EXPECT_EQ(ScriptErrorOf([&] { scripted.device().Save(dir.path(), true); }),
            "Device configuration file could not be written: " + dir.path() + "\n");
  // Two saves wrote the file and three were refused, yet all five sent their request.
  EXPECT_EQ(scripted.deviceRequests().size(), 5u) << "the state is fetched before the path is looked at";
  EXPECT_TRUE(scripted.server().deviceClosedLast());
}

// Against the real server: plugging, the device list, a device deleted or a
// server gone, and a saved state that is the same bytes every time.
TEST(MockDeviceOnKelmock, PlugListSaveAndVanish) {
  bexlon::testing::KelmockProcess server({"--task-ms", "50"});
  ASSERT_TRUE(server.Running());
  auto client = std::make_shared<mb::ManagerClient>("localhost", server.portText(),
                                                    bexlon::testing::SetUpClientTimeouts());
  ASSERT_EQ(client->Initialize(), 0);
  mb::Guid token, id;
  // The order matters: a session is created before one is open, and a device needs an open
  // session. The checks stop the test at the first failure, since each later step builds on the
  // one before.
  ASSERT_EQ(client->CreateSession(token), 0);
  ASSERT_EQ(client->OpenSession(token), 0);
  ASSERT_EQ(client->CreateDevice("krn160", id, false, "1.2.3"), 0);
  mb::MockDeviceControl device(client, id);
  // Starts after the set-up, so that the text compared below comes from the device operations
  // alone.
  BenchCapture capture;

  const auto info = device.Info();
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->type, "krn160");
  EXPECT_EQ(info->id.size(), 15u) << info->id;
  // A new device is not plugged in, so the first Disconnect returns false, which is no error.
  // After Connect the same call returns true.
  EXPECT_FALSE(device.Disconnect());
  device.Connect();
  EXPECT_TRUE(device.Disconnect());
  EXPECT_EQ(capture.printed(), "is_connected? false\nis_connected? true\n");

  TempDir dir;
  // The same state is saved twice into different files with nothing changed in between. Any value
  // that differs from one save to the next would make the bytes differ.
  device.Save(dir.File("one.json"), false);
  device.Save(dir.File("two.json"), false);
  EXPECT_EQ(TempDir::Read(dir.File("one.json")), TempDir::Read(dir.File("two.json")));
  // The version given to CreateDevice above has travelled through the server into the saved file.
  EXPECT_EQ(nlohmann::json::parse(TempDir::Read(dir.File("one.json")))["state"]["firmwareVersion"], "1.2.3");

  // No device of this session has this id. Info answers that with an empty result, while the
  // operations that need the device throw.
  mb::MockDeviceControl other(client, bexlon::test::MakeGuid(1));
  EXPECT_FALSE(other.Info().has_value());
  EXPECT_EQ(ScriptErrorOf([&] { other.Connect(); }), "Plug (connect) failed. Error: DeviceIdNotFound\n");
  // Drops the lines of the two Disconnect calls, so that the next comparison sees only what the
  // failed opening prints.
  capture.Clear();
  EXPECT_EQ(ScriptErrorOf([&] { other.ConnectBar(0); }),
            "Mock \"connect-bar\" command failed. Error: DeviceIdNotFound\n");
  EXPECT_EQ(capture.printed(), "OpenDevice BARFFFFF\n");
  // The opening failed, so the client has to be in the state it had before, with the session still
  // usable.
  EXPECT_EQ(client->protocol().state(), 2u);

  ASSERT_EQ(client->CloseSession(), 0);
  // Without a session the list itself cannot be fetched. That throws, unlike a device merely
  // absent from a list that was fetched.
  EXPECT_EQ(ScriptErrorOf([&] { device.Info(); }),
            "Enumerate devices failed. Error: Error: InvalidClientState");
  // Closing did not delete the session: the same token opens it again, and the device is used
  // further below.
  ASSERT_EQ(client->OpenSession(token), 0);

  // The client is not told that the server is gone. It finds out when it sends, hence SendFailed
  // and not ReceiveFailed.
  server.Stop();
  EXPECT_EQ(ScriptErrorOf([&] { device.Connect(); }), "Plug (connect) failed. Error: SendFailed\n");
  EXPECT_EQ(ScriptErrorOf([&] { device.Save(dir.File("three.json"), false); }),
            "Mock \"Manage get-current-json\" command failed. Error: Error: SendFailed\n");
}

}  // namespace
