/*
 * Checks the trace agent from the outside: what it stores in its ring, what it echoes to the debug
 * output, and the exact text of each line. The fixture gives each test a fresh agent and a sink
 * that gathers echoed lines, and its helpers cut the time stamps off so that the rest can be
 * compared literally. Initialize stores a start message of its own, which is why the expected
 * dumps and counts often hold one entry more than the test traced. The last two tests check the
 * name tables and the context text without the agent.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <cwchar>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "Utilities/logging/TraceAgent.h"
#include "platform/DebugOutput.h"
#include "platform/LocalTime.h"

namespace bexlon::utilities::logging {
namespace {

// Captures the debugger output for the life of the fixture.
class TraceAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::SetDebugOutputSink([this](std::string_view text) { echoed_.emplace_back(text); });
  }
  // The sink captures this fixture, so it has to be removed before the fixture is destroyed.
  void TearDown() override { platform::SetDebugOutputSink(nullptr); }

  // The default count exceeds every ring size used with this fixture, so a plain call dumps all
  // entries that pass the filter.
  std::string DumpAll(std::uint16_t count = 1000) {
    std::ostringstream out;
    agent_.Dump(out, count);
    return out.str();
  }

  // The part of a line after the date, time and milliseconds.
  static std::string AfterStamp(const std::string& line) {
    static const std::regex kStamp(R"(^\d\d/\d\d/\d\d \d\d:\d\d:\d\d\.\d\d\d)");
    std::smatch m;
    // A line without a stamp comes back as a marked text, so the caller's comparison fails and
    // shows the line.
    if (!std::regex_search(line, m, kStamp)) return "<no stamp: " + line + ">";
    return m.suffix();
  }

  static std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    // getline drops the newline, so texts expected from Lines end in a space, while those taken
    // from echoed_ still end in a space and "\n".
    for (std::string line; std::getline(in, line);) lines.push_back(AfterStamp(line));
    return lines;
  }

  TraceAgent agent_;
  std::vector<std::string> echoed_;
};

class CommandContext : public TraceContext {
 public:
  explicit CommandContext(std::string name) : TraceContext(1, 3), name_(std::move(name)) {}
  void Print(std::ostream& out) const override {
    TraceContext::Print(out);
    out << " cmd: " << name_;
  }
  // The copy has to be made as a CommandContext, since a plain TraceContext copy would lose name_
  // and the overridden Print.
  std::shared_ptr<TraceContext> Clone() const override { return std::make_shared<CommandContext>(*this); }
  std::string name_;
};

TEST(TraceAgentGlobal, IsOffAtLoad) { EXPECT_FALSE(g_traceAgent.IsEnabled()); }

TEST_F(TraceAgentTest, NoRoomStoresAndPrintsNothing) {
  agent_.Initialize(0, true);
  EXPECT_FALSE(agent_.IsEnabled());
  agent_.Trace(kTraceError, kTraceComponentBase, nullptr, "lost %u", 1u);
  EXPECT_TRUE(echoed_.empty());
  EXPECT_EQ(DumpAll(), "");
}

TEST_F(TraceAgentTest, RingKeepsTheNewestEntriesOldestFirst) {
  agent_.Initialize(3, true);
  ASSERT_TRUE(agent_.IsEnabled());
  // With the start message six entries go into three slots, so traces 3 to 5 remain. Asking for 10
  // yields those three, and asking for 2 yields the newest two, still oldest first.
  for (std::uint32_t i = 1; i <= 5; ++i) {
    agent_.Trace(kTraceInfo, kTraceComponentBase, nullptr, "trace %u", i);
  }
  EXPECT_EQ(Lines(DumpAll(10)), (std::vector<std::string>{"(Info-Base) trace 3 ", "(Info-Base) trace 4 ",
                                                          "(Info-Base) trace 5 "}));
  EXPECT_EQ(Lines(DumpAll(2)), (std::vector<std::string>{"(Info-Base) trace 4 ", "(Info-Base) trace 5 "}));
  // Every stored entry was echoed as it came, the start message first.
  ASSERT_EQ(echoed_.size(), 6u);
  EXPECT_EQ(AfterStamp(echoed_[0]),
            "(Base-Base) Initialized tracing with 3 max entries and debug_print: true \n");
  EXPECT_EQ(AfterStamp(echoed_[5]), "(Info-Base) trace 5 \n");
}

TEST_F(TraceAgentTest, PartlyFilledRingDumpsWhatItHas) {
  agent_.Initialize(10, false);
  agent_.Trace(kTraceError, kTraceComponentPkt, nullptr, "one");
  EXPECT_EQ(
      Lines(DumpAll()),
      (std::vector<std::string>{"(Base-Base) Initialized tracing with 10 max entries and debug_print: false ",
                                "(Error-Pkt) one "}));
  EXPECT_TRUE(echoed_.empty());  // debug printing off
}

TEST_F(TraceAgentTest, InitializeDiscardsStoredEntriesAndContext) {
  agent_.Initialize(4, false);
  agent_.SetContext(std::make_shared<TraceContext>(2, 1));
  agent_.Trace(kTraceInfo, kTraceComponentBase, nullptr, "old");
  // Four slots would have held both start messages, "old" and "new", so a missing "old" proves
  // that it was discarded and not just overwritten.
  agent_.Initialize(4, false);
  EXPECT_EQ(agent_.GetContext(), nullptr);
  agent_.Trace(kTraceInfo, kTraceComponentBase, nullptr, "new");
  EXPECT_EQ(
      Lines(DumpAll()),
      (std::vector<std::string>{"(Base-Base) Initialized tracing with 4 max entries and debug_print: false ",
                                "(Info-Base) new "}));
}

TEST_F(TraceAgentTest, FilterLimitsEchoAndDumpButNotStorage) {
  agent_.Initialize(10, true);
  agent_.SetFilter(kTraceWarning, nullptr);
  // The start message was echoed before the filter was set, so it is cleared away here.
  echoed_.clear();
  agent_.Trace(kTraceInfo, kTraceComponentBase, nullptr, "info");
  agent_.Trace(kTraceWarning, kTraceComponentPkt, nullptr, "warning");
  ASSERT_EQ(echoed_.size(), 1u);
  EXPECT_EQ(AfterStamp(echoed_[0]), "(Warning-Pkt) warning \n");

  // The parentheses make a list of one element, the packet component. The start message and "info"
  // belong to the base component and drop out of the dump.
  agent_.SetFilter(kTraceAll, std::make_shared<std::vector<std::int32_t>>(1, kTraceComponentPkt));
  EXPECT_EQ(Lines(DumpAll()), (std::vector<std::string>{"(Warning-Pkt) warning "}));

  agent_.SetFilter(kTraceAll, nullptr);  // every component again; "info" was stored
  EXPECT_EQ(Lines(DumpAll()).size(), 3u);
}

TEST_F(TraceAgentTest, UnnamedLevelAndComponentPrintEmptyButAreFiltered) {
  agent_.Initialize(5, false);
  agent_.Trace(42, 9, nullptr, "odd");
  EXPECT_EQ(Lines(DumpAll()).back(), "(-) odd ");
  // Level 42 lies above the limit of 41, while the start message has level 0 and passes.
  agent_.SetFilter(41, nullptr);
  EXPECT_EQ(Lines(DumpAll()).size(), 1u);  // only the start message
}

TEST_F(TraceAgentTest, PacketBytesAreCappedAt64) {
  agent_.Initialize(2, false);
  auto bytes = std::make_shared<std::vector<std::uint8_t>>(100);
  // The bytes start at a0, so the 64 that are printed run from a0 to df and the remaining 36 must
  // not appear.
  for (std::size_t i = 0; i < bytes->size(); ++i) (*bytes)[i] = static_cast<std::uint8_t>(i + 0xA0);
  agent_.Trace(kTraceInfo, kTraceComponentPkt, bytes, "tx %d", 100);
  std::string expected = "(Info-Pkt) tx 100 Buf:";
  for (int i = 0; i < 64; ++i) {
    char hex[4];
    std::snprintf(hex, sizeof hex, "%02x ", (0xA0 + i) & 0xFF);
    expected += hex;
  }
  EXPECT_EQ(Lines(DumpAll()).back(), expected);
}

TEST_F(TraceAgentTest, LineLayoutWithMillisecondsAndContext) {
  // The entry is built by hand so that its time is fixed and the whole line, stamp included, can
  // be compared.
  TraceEntry entry(kTraceInfo, kTraceComponentPkt, std::make_shared<CommandContext>("speaker_volume"));
  const std::int64_t seconds = 1700000000;
  // Time counts in units of 100 ns: 10000000 make a second and 10000 a millisecond. The extra 1234
  // units are under a millisecond and are cut off, giving ".007".
  entry.time_ = seconds * 10000000 + 7 * 10000 + 1234;  // 7 ms and a bit
  entry.message_ = "rx";
  entry.SetBuffer(std::make_shared<std::vector<std::uint8_t>>(std::vector<std::uint8_t>{0x01, 0xAB}));
  std::ostringstream out;
  TraceAgent::WriteEntry(out, entry);

  std::tm local{};
  // The expected stamp goes through the same local time conversion, so the test does not depend on
  // the machine's time zone.
  ASSERT_TRUE(platform::ToLocalTime(static_cast<std::time_t>(seconds), local));
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%m/%d/%y %H:%M:%S", &local);
  EXPECT_EQ(out.str(),
            std::string(stamp) + ".007(Info-Pkt) (Ctx:Cmd-flags: 3 cmd: speaker_volume) rx Buf:01 ab \n");
}

TEST_F(TraceAgentTest, EntriesKeepTheContextTheyWereMadeWith) {
  agent_.Initialize(5, false);
  auto context = std::make_shared<CommandContext>("mute");
  agent_.SetContext(context);
  agent_.Trace(kTraceInfo, kTraceComponentBase, nullptr, "during");
  context->name_ = "changed";  // the entry holds its own clone
  agent_.SetContext(nullptr);
  agent_.Trace(kTraceInfo, kTraceComponentBase, nullptr, "after");
  // A context that prints nothing still leaves its parentheses, "() ", whereas a null context
  // leaves no trace in the line.
  agent_.SetContext(std::make_shared<TraceContext>());  // component 0 prints nothing
  agent_.Trace(kTraceInfo, kTraceComponentBase, nullptr, "none");
  const auto lines = Lines(DumpAll());
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1], "(Info-Base) (Ctx:Cmd-flags: 3 cmd: mute) during ");
  EXPECT_EQ(lines[2], "(Info-Base) after ");
  EXPECT_EQ(lines[3], "(Info-Base) () none ");
}

TEST_F(TraceAgentTest, ArgumentsReachTheFormatterIncludingWideAndStringObjects) {
  agent_.Initialize(10, false);
  const wchar_t* path = L"\\\\?\\hid#vid_5c93&pid_0002#\u00e9";
  // Wide text is expected as UTF-8: U+00E9 becomes the bytes C3 A9, and U+20AC below becomes E2 82
  // AC.
  agent_.Trace(kTraceInfo, kTraceComponentBase, nullptr, "DevicePath: %ws", path);
  agent_.Trace(kTraceInfo, kTraceComponentBase, nullptr, "[%ls] [%-4s]", std::wstring(L"\u20ac"), "ab");
  // The view covers only "!" of "!?" and has no terminator at its end, so the formatter must
  // respect its length to print "-3!".
  agent_.Trace(kTraceInfo, kTraceComponentBase, nullptr, "%s removed %d%s", std::string("KRN120"), -3,
               std::string_view("!?").substr(0, 1));
  agent_.Trace(kTraceInfo, kTraceComponentBase, nullptr, "%u %d %d %u / %llu 100%%", 1u, -2, 3, 4u,
               18446744073709551615ull);
  const auto lines = Lines(DumpAll());
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[1], "(Info-Base) DevicePath: \\\\?\\hid#vid_5c93&pid_0002#\xC3\xA9 ");
  EXPECT_EQ(lines[2], "(Info-Base) [\xE2\x82\xAC] [ab  ] ");
  EXPECT_EQ(lines[3], "(Info-Base) KRN120 removed -3! ");
  EXPECT_EQ(lines[4], "(Info-Base) 1 -2 3 4 / 18446744073709551615 100% ");
}

TEST_F(TraceAgentTest, RejectedFormatThrowsAndStoresNothing) {
  agent_.Initialize(10, false);
  // A lone surrogate cannot be written as a multibyte character.
  EXPECT_THROW(
      {
        try {
          // The inner catch checks the message and throws again, so that EXPECT_THROW can still
          // check the type.
          agent_.Trace(kTraceInfo, kTraceComponentBase, nullptr, "%lc", static_cast<std::wint_t>(0xD800));
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "Error during formatting.");
          throw;
        }
      },
      std::runtime_error);
  // Only the start message is left, so the failed trace took no slot.
  EXPECT_EQ(Lines(DumpAll()).size(), 1u);
}

TEST(TraceNames, LevelAndComponentTexts) {
  // Numbers without a name, such as 7 or -1, must give an empty string and not null. The same
  // number can name a level but no component, as 3 does.
  const struct {
    std::int32_t number;
    const char* level;
    const char* component;
  } kCases[] = {
      {0, "Base", "Base"}, {1, "Critical", "Cmd"}, {2, "Fatal", "Pkt"}, {3, "Error", ""}, {4, "Warning", ""},
      {5, "Info", ""},     {6, "Verbose", ""},     {7, "", ""},         {100, "All", ""}, {-1, "", ""}};
  for (const auto& c : kCases) {
    EXPECT_STREQ(TraceLevelName(c.number), c.level) << c.number;
    EXPECT_STREQ(TraceComponentName(c.number), c.component) << c.number;
  }
}

TEST(TraceContextPrint, Texts) {
  const struct {
    std::int32_t component;
    std::uint32_t flags;
    const char* text;
  } kCases[] = {{0, 9, ""},
                {1, 0, "Ctx:Cmd-flags: 0"},
                {2, 4294967295u, "Ctx:Pkt-flags: 4294967295"},
                {3, 1, "-flags: 1"}};
  for (const auto& c : kCases) {
    std::ostringstream out;
    // Printing through a clone also shows that both fields are copied. Only component 0 silences
    // the text: component 3 has no name but still prints its flags.
    TraceContext(c.component, c.flags).Clone()->Print(out);
    EXPECT_EQ(out.str(), c.text);
  }
}

}  // namespace
}  // namespace bexlon::utilities::logging
