// The mock manager: its connection set-up (attempts, pauses, refusals), the
// guard, sessions and the session file, devices from configuration files,
// and the clean-up that stops only the server it started.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <regex>
#include <thread>

#include "../mockserver/KelmockProcess.h"
#include "../utilities/socket_fake_server.h"
#include "BenchCapture.h"
#include "TempDir.h"
#include "Utilities/socket_library/MockGuid.h"
#include "mockbench/Files.h"
#include "mockbench/MockManager.h"
#include "mockbench/ScriptError.h"
#include "platform/process/Process.h"

namespace {

namespace mb = bexlon::mockbench;
namespace sl = bexlon::utilities::socket_library;
using bexlon::test::BenchCapture;
using bexlon::test::TempDir;
using Kind = mb::ScriptError::Kind;

// The text and kind of the ScriptError `run` throws.
std::pair<Kind, std::string> Thrown(const std::function<void()>& run) {
  try {
    run();
  } catch (const mb::ScriptError& e) {
    return {e.kind(), e.what()};
  }
  // The kind is kError on purpose: ErrorOf then passes its check of the kind, and the comparison
  // of the text reports that nothing was thrown.
  return {Kind::kError, "(nothing thrown)"};
}
// For the usual case, where only the text differs from call to call. Failures of the connection
// carry kTypeError and have to be checked with Thrown instead.
std::string ErrorOf(const std::function<void()>& run) {
  const auto [kind, text] = Thrown(run);
  EXPECT_EQ(kind, Kind::kError) << text;
  return text;
}

// The manager role's waits, with each reply awaited as long as the client
// ever waits for a whole one (30 s): the servers here (kelmock under a
// sanitizer, a fake server on a thread of the test) may answer later than
// the protocol's 300 ms on a busy machine, and what the tests check is the
// answers.
mb::ManagerClient::Timeouts Patient() {
  mb::ManagerClient::Timeouts timeouts = mb::ManagerTimeouts();
  // Taken from the same structure, so both waits follow the limit for a whole exchange if that
  // changes. The other waits stay those of the manager role.
  timeouts.replyWaitMs = timeouts.exchangeLimitMs;
  timeouts.deviceDataWaitMs = timeouts.exchangeLimitMs;
  return timeouts;
}

// The list of pauses expected when `count` waits of `ms` milliseconds are scaled. The product is
// rounded to the nearest whole number: if the scale were 0.25, Scaled(1, 2000) would hold a single
// 500.
std::vector<long> Scaled(std::size_t count, long ms) {
  return std::vector<long>(count,
                           static_cast<long>(std::llround(static_cast<double>(ms) * mb::PauseScale())));
}

TEST(MockManagerConnection, NothingListeningGivesUpAfterTenAttempts) {
  BenchCapture capture;
  mb::MockManager manager("", "kelmock");
  manager.SetAddress("127.0.0.1");
  // A port on which nothing listens, so every attempt is turned down and the whole series of
  // attempts runs.
  manager.SetPort(std::to_string(bexlon::testing::FreeLoopbackPort()));
  EXPECT_EQ(Thrown([&] { manager.Connect(); }),
            std::make_pair(Kind::kTypeError, std::string("Connection to server failed.")));
  EXPECT_EQ(capture.pauses(), Scaled(9, 1000)) << "the second attempt follows the first at once";
  EXPECT_FALSE(manager.connected());
  // The caller passes the name of its operation, and the message shows it in brackets. The guard
  // needs no server to answer this.
  EXPECT_EQ(
      Thrown([&] { manager.RequireConnection("ListSessions"); }),
      std::make_pair(Kind::kTypeError,
                     std::string("[ListSessions] requires that there be an active connection to a running "
                                 "Bexlon Mock Server.\n")));
}

TEST(MockManagerConnection, ARefusedInitialisationLeavesTheGuardOpen) {
  bexlon::test::FakeMockServer server;
  // The script runs beside the test, because Connect below blocks until its first message has been
  // answered.
  bexlon::test::ScriptedServer script(server, [](bexlon::test::FakeMockServer& s) {
    // Without a client there is nothing to read or answer, and the failure shows in the test's own
    // checks.
    if (!s.Accept()) return;
    // The whole request is taken in before the answer goes out. The answer has 36 bytes as well,
    // but they are no valid reply, which leads to InvalidSignature.
    s.Read(36);
    s.Write(std::vector<std::uint8_t>(36, 'X'));
    s.Read(1, 2000);  // until the client goes
  });
  BenchCapture capture;
  mb::MockManager manager("", "kelmock", Patient());
  manager.SetAddress(server.host());
  manager.SetPort(server.port());
  EXPECT_EQ(Thrown([&] { manager.Connect(); }),
            std::make_pair(Kind::kTypeError,
                           std::string("Connection initialization message failed. Error: InvalidSignature")));
  // The very first attempt reaches the server, and still one pause is recorded.
  EXPECT_EQ(capture.pauses(), Scaled(1, 1000));
  // The manager counts as connected once the server has been reached, even though the
  // initialisation was refused. The guard therefore lets the call through, and it is the client's
  // own state that stops ListSessions, this time with kError.
  EXPECT_TRUE(manager.connected());
  manager.RequireConnection("ListSessions");
  EXPECT_EQ(ErrorOf([&] { manager.ListSessions(); }), "Enumerate sessions failed. Error: InvalidClientState");
}

// A text that is no token is printed as given, but escaped and bounded: a
// 1 MiB text with NUL bytes is not copied to standard output.
TEST(MockManagerSessions, ATextThatIsNoTokenIsPrintedEscapedAndBounded) {
  using namespace std::string_literals;
  // The same text for opening and deleting, since both read the token first. The managers in this
  // test never connect, so the refusal cannot come from a server.
  const std::string prefix = "GetMockUuidFromString. -2147221005 not a proper token ";
  struct Case {
    std::string text, printed;
  };
  // The limit is 512 characters after escaping. The NUL becomes the four characters \x00, so
  // "tok", the escape and "en" take 9 and leave room for 503 times x; the rest of the 1024 * 1024
  // x is only counted. The s suffix keeps the NUL in the input, where a plain literal would end.
  const std::vector<Case> cases = {
      {"abc", "abc"},
      {"tok\0en"s + std::string(1024 * 1024, 'x'),
       "tok\\x00en" + std::string(503, 'x') + "... (" + std::to_string(1024 * 1024 - 503) + " more bytes)"},
  };
  for (const Case& c : cases) {
    BenchCapture capture;
    mb::MockManager manager("", "kelmock");
    EXPECT_FALSE(manager.OpenSession(c.text));
    EXPECT_FALSE(manager.DeleteSession(c.text));
    // The line appears twice, once for each of the two calls.
    EXPECT_EQ(capture.printed(), prefix + c.printed + "\n" + prefix + c.printed + "\n");
  }
}

// Gives each test its own kelmock, a manager connected to it, a capture and a folder. No session
// is open at the start; tests that need one open it themselves.
class MockManagerOnKelmock : public ::testing::Test {
 protected:
  void SetUp() override {
    // Stops here if the server did not start, as Connect would otherwise go through all its
    // attempts.
    ASSERT_TRUE(server_.Running());
    manager_.SetPort(server_.portText());
    manager_.Connect();
    // Connecting pauses at least once. Clearing here lets a test compare just what it caused
    // itself.
    capture_.Clear();
  }
  // The product type and build type texts of a listed device.
  std::pair<std::string, std::string> Described(const mb::Guid& id) {
    std::vector<sl::MockDeviceRecord> records;
    EXPECT_EQ(manager_.client()->ListDevices(records), 0);
    for (const auto& r : records) {
      if (r.DeviceId() != id) continue;
      // Reads up to the first zero byte, so the field has to be terminated within the record.
      auto text = [&](std::size_t at) {
        return std::string(reinterpret_cast<const char*>(r.bytes.data() + at));
      };
      return {text(17), text(49)};
    }
    // Two empty texts for an id that is not listed, which equal none of the expected pairs.
    return {};
  }

  // Declared before the manager, so it is destroyed after it and the server outlives the client.
  bexlon::testing::KelmockProcess server_;
  BenchCapture capture_;
  mb::MockManager manager_{"", "kelmock", Patient()};
  TempDir dir_;
};

TEST_F(MockManagerOnKelmock, SessionsAndTheSessionFile) {
  EXPECT_EQ(manager_.ListSessions(), std::vector<std::string>{});
  const std::string token = manager_.CreateSession();
  // The text form is in braces with lower-case hexadecimal digits, which is what makes the
  // upper-case copy below a different text for the same token.
  EXPECT_TRUE(std::regex_match(token, std::regex(R"(\{[0-9a-f]{8}(-[0-9a-f]{4}){3}-[0-9a-f]{12}\})")))
      << token;
  EXPECT_EQ(manager_.ListSessions(), std::vector<std::string>{token});

  EXPECT_FALSE(manager_.OpenSession("abc"));
  EXPECT_EQ(capture_.printed(), "GetMockUuidFromString. -2147221005 not a proper token abc\n");
  std::string upper = token;
  // The cast to unsigned char is needed because std::toupper is undefined for a negative char.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_TRUE(manager_.OpenSession(upper));
  EXPECT_EQ(manager_.session(), upper) << "kept as the caller wrote it";
  // A session can be created only while none is open. Here that is thrown, whereas OpenSession
  // reports the same state below by printing it and returning false.
  EXPECT_EQ(ErrorOf([&] { manager_.CreateSession(); }), "Create session failed. Error: InvalidClientState\n");
  capture_.Clear();
  EXPECT_FALSE(manager_.OpenSession(token));
  EXPECT_EQ(capture_.printed(), "Open session failed. Error: InvalidClientState\n");

  const std::string file = dir_.File("session.json");
  manager_.SaveSession(file, false);
  EXPECT_EQ(TempDir::Read(file), "{\n  \"address\": \"localhost\",\n  \"port\": \"" + server_.portText() +
                                     "\",\n  \"session\": \"" + upper + "\"\n}");
  // Masked to the read, write and execute bits; what has to remain is reading and writing for the
  // owner, 0600.
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write)
      << "the token is for its owner only";
  EXPECT_EQ(ErrorOf([&] { manager_.SaveSession(file, false); }), "Session config file already exists.");
  // Overwriting is allowed, so the missing folder is the only obstacle. Save does not create
  // folders.
  EXPECT_EQ(ErrorOf([&] { manager_.SaveSession(dir_.File("no/folder/s.json"), true); }),
            "Session config file could not be written: " + dir_.File("no/folder/s.json"));

  ASSERT_TRUE(manager_.CloseSession());
  EXPECT_EQ(manager_.session(), "");
  // Saving works without a session too: the file is written again with an empty token in place of
  // the old one.
  manager_.SaveSession(file, true);
  EXPECT_NE(TempDir::Read(file).find("\"session\": \"\""), std::string::npos);
  capture_.Clear();
  EXPECT_FALSE(manager_.CloseSession());
  EXPECT_EQ(capture_.printed(), "Close session failed. Error: InvalidClientState\n");

  // Three outcomes for a delete: a text that is no token returns false, an existing session
  // returns true, and a proper token the server does not know throws.
  EXPECT_FALSE(manager_.DeleteSession("{not-a-token}"));
  EXPECT_TRUE(manager_.DeleteSession(token));
  EXPECT_EQ(ErrorOf([&] { manager_.DeleteSession(token); }), "Delete session failed. Error: TokenNotFound");
  EXPECT_EQ(manager_.ListSessions(), std::vector<std::string>{});
}

TEST_F(MockManagerOnKelmock, DevicesFromConfigurationFiles) {
  ASSERT_TRUE(manager_.OpenSession(manager_.CreateSession()));
  // Stands in front of the errors met while reading the file or sending a whole document. A config
  // without a product and a product the server refuses are reported without it.
  const std::string failure = "Error trying to parse the file passed: \n";
  const std::string huge = dir_.File("huge.json");
  std::ofstream(huge).close();
  // One byte above the limit, made by setting the size, so the test need not write the content.
  std::filesystem::resize_file(huge, mb::kMaxInputFileSize + 1);
  // The files are written while the table is built, so they all exist before the first case runs.
  // A "state" in the file marks a whole document that is sent as it is; the others are read for a
  // product and its options.
  const struct {
    const char* name;
    std::string path;
    std::string type;  // of the created device, or "" when refused
    // Anything but the exact text "manufacturing" gives "development", including a missing key and
    // a capital M.
    std::string build;
    // Checked for the refused cases only. The broken JSON has 11 characters, so the parser reports
    // column 12, just behind the end.
    std::string message;
  } cases[] = {
      {"product", dir_.Write("a.json", R"({"product":"krn120"})"), "krn120", "development", ""},
      {"productType wins", dir_.Write("b.json", R"({"product":"krn120","productType":"krn150"})"), "krn150",
       "development", ""},
      {"manufacturing build",
       dir_.Write("c.json", R"({"productType":"krn160","firmwareVersion":"1.2.3",)"
                            R"("firmwareBuildType":"manufacturing"})"),
       "krn160", "manufacturing", ""},
      {"build type is case-sensitive",
       dir_.Write("d.json", R"({"productType":"krn160","firmwareBuildType":"Manufacturing"})"), "krn160",
       "development", ""},
      {"a whole document, sent as read", dir_.Write("e.json", R"({"type":"krn190","state":{}})"), "krn190",
       "development", ""},
      {"an array", dir_.Write("f.json", "[1]"), "", "",
       "Expected a config object that has 'product' or 'productType' as a key."},
      {"no product", dir_.Write("g.json", R"({"firmwareVersion":"1"})"), "", "",
       "Expected a config object that has 'product' or 'productType' as a key."},
      {"empty path", "", "", "", failure + "Invalid json file path.\n"},
      {"missing file", dir_.File("none.json"), "", "", failure + "Json file doesn't exist.\n"},
      {"a folder", dir_.path(), "", "", failure + "Json file doesn't exist.\n"},
      {"too large", huge, "", "", failure + "Json file is too large.\n"},
      {"not JSON", dir_.Write("h.json", "{\"product\":"), "", "",
       failure +
           "[json.exception.parse_error.101] parse error at line 1, column 12: syntax error while parsing "
           "value - unexpected end of input; expected '[', '{', or a literal\n"},
      {"product of the wrong type", dir_.Write("i.json", R"({"product":5})"), "", "",
       failure + "[json.exception.type_error.302] type must be string, but is number\n"},
      {"unknown product", dir_.Write("j.json", R"({"product":"nosuch"})"), "", "",
       "Create device failed. Error: CreateDeviceFailed\n"},
      {"refused document", dir_.Write("k.json", R"({"type":5,"state":{}})"), "", "",
       failure + "Create device from json failed. Error: CreateDeviceFailed\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty type marks a refusal. The product and build are looked up only for devices that
    // were really created.
    if (c.type.empty()) {
      EXPECT_EQ(ErrorOf([&] { manager_.CreateDeviceFromFile(c.path); }), c.message);
      continue;
    }
    const mb::Guid id = manager_.CreateDeviceFromFile(c.path);
    EXPECT_EQ(Described(id), std::make_pair(c.type, c.build));
  }
  // Five cases name a type, and all use one session: a refused file must not leave a device
  // behind.
  EXPECT_EQ(manager_.ListDevices().size(), 5u);
}

TEST_F(MockManagerOnKelmock, DeviceLookUpListAndDelete) {
  // The manager is connected but has no session, and both calls are refused because of the
  // client's state.
  EXPECT_EQ(ErrorOf([&] { manager_.ListDevices(); }),
            "Enumerate devices failed. Error: InvalidClientState\n");
  EXPECT_EQ(ErrorOf([&] { manager_.CreateDevice("krn120", "", false); }),
            "Create device failed. Error: InvalidClientState\n");
  ASSERT_TRUE(manager_.OpenSession(manager_.CreateSession()));
  EXPECT_EQ(manager_.ListDevices(), std::vector<std::string>{});
  const mb::Guid id = manager_.CreateDevice("krn120", "", false);
  // Needs no product name. The zero byte at the end is part of the document handed over, here and
  // in the refused one below.
  const mb::Guid doc =
      manager_.CreateDeviceFromDocument({'{', '"', 's', 't', 'a', 't', 'e', '"', ':', '{', '}', '}', 0});
  // The order of creation is expected, not just the same set of ids.
  EXPECT_EQ(manager_.ListDevices(), (std::vector<std::string>{sl::GuidToString(id), sl::GuidToString(doc)}));
  EXPECT_EQ(manager_.GetDevice(id), id);
  EXPECT_EQ(ErrorOf([&] { manager_.GetDevice(mb::Guid{}); }),
            "Unable to find that device id in the current session");
  // The second delete of the same id has to fail, which shows that the first one really removed
  // the device.
  manager_.DeleteDevice(id);
  EXPECT_EQ(ErrorOf([&] { manager_.DeleteDevice(id); }), "Delete device failed. Error: DeviceIdNotFound\n");
  EXPECT_EQ(ErrorOf([&] {
              manager_.CreateDeviceFromDocument({'[', ']', 0});
            }),
            "Create device from json failed. Error: CreateDeviceFailed\n");
}

// The clean-up stops the process this manager spawned, and only while it
// still runs our server executable.
class OneProcessTable : public bexlon::platform::process::ProcessTable {
 public:
  // Lists the one process under the current user while it runs, and nothing afterwards. The call
  // itself succeeds either way.
  bool List(std::vector<bexlon::platform::process::ProcessEntry>& out) override {
    out.clear();
    if (running) out.push_back({pid, "kelmock", bexlon::platform::process::CurrentUserId()});
    return true;
  }
  // Empty for another id and once the process has ended, so a comparison with the server's path
  // cannot succeed then.
  std::string ExecutablePath(std::uint32_t p) override { return running && p == pid ? executable : ""; }
  bool IsRunning(std::uint32_t p) override { return running && p == pid; }
  // Records whichever id it is asked to stop, so a wrong one would show in the list. It also marks
  // the process as ended, so a caller waiting for that sees it at the next look.
  bool Terminate(std::uint32_t p, bexlon::platform::process::Termination) override {
    terminated.push_back(p);
    running = false;
    return true;
  }
  std::uint32_t pid = 4242;
  std::string executable = "/opt/bench/kelmock";
  bool running = true;
  std::vector<std::uint32_t> terminated;
};

TEST(MockManagerCleanUp, StopsOnlyTheServerItSpawned) {
  auto table = std::make_shared<OneProcessTable>();
  // The table is shared by the whole process, hence the reset at the end of the test.
  bexlon::platform::process::SetProcessTableForTest(table);
  BenchCapture capture;
  const struct {
    const char* name;
    std::uint32_t spawned;
    // The fake process always runs /opt/bench/kelmock. A recorded path of /opt/other/kelmock does
    // not match it, so the same id 4242 must be left alone.
    std::string path;
    bool connected;
    std::vector<std::uint32_t> terminated;
    // The 100 belongs to stopping a process and the 2000 closes the clean-up. With id 77 nothing
    // is running to be stopped, but the manager was connected, so only the 2000 remains.
    std::vector<long> pauses;
  } cases[] = {
      {"never started a server", 0, "", false, {}, {}},
      {"spawned ours, then connected", 4242, "/opt/bench/kelmock", true, {4242}, {100, 2000}},
      {"spawned ours, connection failed", 4242, "/opt/bench/kelmock", false, {4242}, {100, 2000}},
      {"the id now runs another program", 4242, "/opt/other/kelmock", false, {}, {}},
      {"started, and gone since", 77, "/opt/bench/kelmock", true, {}, {2000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    *table = OneProcessTable();
    // The table was just put back to a running process, since a case before may have stopped it;
    // the recorded pauses start afresh as well.
    capture.Clear();
    mb::MockManager manager("/opt/bench", "kelmock");
    // An id of 0 means that no server was started, so the manager is not told of one and has
    // nothing to stop.
    if (c.spawned != 0) manager.ServerSpawned(c.spawned, c.path);
    if (c.connected) manager.ServerConnected();
    manager.CleanUp();
    EXPECT_EQ(table->terminated, c.terminated);
    std::vector<long> expected = c.pauses;
    // Only the last pause follows the scale; the 100 before it is expected unchanged.
    if (!expected.empty()) expected.back() = Scaled(1, 2000)[0];
    EXPECT_EQ(capture.pauses(), expected);
  }
  // Takes the fake out again, so that tests which run later in this process do not get it.
  bexlon::platform::process::SetProcessTableForTest(nullptr);
}

}  // namespace
