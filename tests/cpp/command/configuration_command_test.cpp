// The configuration command base: arguments and op, the exchange (Transact),
// routing bytes, access checks and the shared setters.
#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>

#include "FakeFacade.h"
#include "TestCommands.h"
#include "Utilities/KitError.h"
#include "device/configuration/Command.h"
#include "device/configuration/Sleeper.h"
#include "network/transport/ChannelType.h"
#include "protocol/quor_link/Packet.h"
#include "records/device/ProductType.h"

namespace bexlon::testing {
namespace {

using configuration::kOpNone;
using configuration::kOpRead;
using configuration::kOpWrite;
using device::command::UnsupportedCommandException;
using network::transport::ChannelType;

// These tests drive configuration commands against a ScriptedFacade, which records the frames
// written and returns scripted replies. Make builds a command whose callback collects into
// responses; Execute then runs the exchange, and the test inspects the response, the pauses, and
// the facade's writes, reads and locks. Pauses go to a replaced sleeper, so delays are recorded in
// milliseconds instead of being waited out. Tests that run several exchanges clear the collected
// responses or pauses in between where they check them again.
constexpr std::int32_t kHid = static_cast<std::int32_t>(ChannelType::Hid);
constexpr std::int32_t kSocket = static_cast<std::int32_t>(ChannelType::Socket);
constexpr std::int32_t kBulk = static_cast<std::int32_t>(ChannelType::Bulk);

// A configuration command whose fields each test sets; the protected
// helpers are opened for the tests.
template <class Base>
class Probe : public Base {
 public:
  using Base::AppendInt32LE;
  using Base::Base;
  using Base::ParseMacAddressText;
  using Base::SetSixByteValues;
  void SetValues(const std::vector<std::int32_t>& values) override { Base::SetSixByteValues(values); }
};
using PlainProbe = Probe<configuration::Command>;

// The fixture's sleeper, responses and facade are shared by the commands a test makes, so results
// pile up until cleared.
struct ConfigurationExchange : ::testing::Test {
  void SetUp() override {
    configuration::SetSleeper([this](std::chrono::milliseconds d) {
      std::lock_guard<std::mutex> lock(mutex);
      pauses.push_back(d.count());
    });
  }
  // The installed sleeper captures this fixture's address, so it has to be removed before the
  // fixture is destroyed; a later pause would otherwise write to a dead object.
  void TearDown() override { configuration::SetSleeper(nullptr); }

  // By default this gives a read of a two-valued property. Passing values makes it a write, and a
  // null `on` selects the fixture's own facade. Fields are set after construction, so a test can
  // still change them before Execute. Product, build type and version limits are not filled in;
  // tests that call Validate add them with products().
  template <class Command = PlainProbe>
  std::unique_ptr<Command> Make(std::vector<int> values = {}, std::uint8_t sequence = 0x7F,
                                std::shared_ptr<ScriptedFacade> on = nullptr) {
    auto command = std::make_unique<Command>(
        ConfigArgs(Krn160(), on ? on : facade, sequence, std::move(values)),
        [this](std::shared_ptr<command::Response> r) { responses.push_back(std::move(r)); });
    command->name_ = "microphone_mute";
    // Category and destination share the value 0x08, which is why it turns up both in the frame's
    // header and at the start of its body.
    command->categoryId_ = command->destination_ = 0x08;
    command->functionId_ = 0x27;
    command->readable_ = command->writable_ = true;
    command->max_ = 1;
    // These names supply stringValue: a reply of 1 reads as "true", 0 as "false".
    command->valueNames_ = {{0, "false"}, {1, "true"}};
    return command;
  }

  // Lets the KRN160 with build types 0 and 1 and any version through, so that Validate's outcome
  // in these tests depends on the access flags and the op.
  static void products(configuration::Command& c) {
    c.products_ = {device::ProductType::KRN160};
    c.buildTypes_ = {0, 1};
    c.versionRanges_ = {device::command::AnyVersion()};
  }

  // Expects exactly one response, so a callback that fires twice is caught. The reference points
  // into an object owned by responses and must not be used after that vector is cleared.
  const command::Response& Only() const {
    EXPECT_EQ(responses.size(), 1u);
    return *responses.back();
  }

  std::shared_ptr<ScriptedFacade> facade = std::make_shared<ScriptedFacade>("config", kHid);
  std::vector<std::shared_ptr<command::Response>> responses;
  std::mutex mutex;
  std::vector<std::int64_t> pauses;
};

// Source 0 gives no op whether or not values are present. With source 1, an empty list means a
// read and a non-empty one a write.
TEST_F(ConfigurationExchange, OpFollowsSourceAndValues) {
  struct Case {
    std::uint8_t source;
    std::vector<int> values;
    char op;
  };
  for (const Case& c :
       {Case{0, {}, kOpNone}, Case{0, {1}, kOpNone}, Case{1, {}, kOpRead}, Case{1, {1}, kOpWrite}}) {
    PlainProbe command(ConfigArgs(Krn160(), facade, 0, c.values, c.source), nullptr);
    EXPECT_EQ(command.op_, c.op) << int(c.source) << " " << c.values.size();
  }
}

TEST_F(ConfigurationExchange, MissingOrMistypedHeaderArgumentsAreRefused) {
  // std::any matches on the exact stored type, so the pointer is first converted to the base
  // Facade type. That way the lists below are refused for their missing or mistyped arguments and
  // not for the facade.
  std::shared_ptr<protocol::channel::Facade> f = facade;
  // In order: no header bytes at all, no value list, a version held as int instead of uint8_t, and
  // a plain int where the value list belongs.
  const std::vector<std::vector<std::any>> bad = {
      {Krn160(), f},
      {Krn160(), f, std::uint8_t{1}, std::uint8_t{0}, std::uint8_t{1}},
      {Krn160(), f, 1, std::uint8_t{0}, std::uint8_t{1}, std::vector<int>{}},  // int version
      {Krn160(), f, std::uint8_t{1}, std::uint8_t{0}, std::uint8_t{1}, 5},
  };
  for (const auto& args : bad) {
    try {
      PlainProbe command(args, nullptr);
      // FAIL returns from the test, so the first list wrongly accepted ends the loop.
      FAIL() << "built from " << args.size() << " arguments";
    } catch (const utilities::KitError& e) {
      EXPECT_EQ(e.statusName(), "ErrorUnknownArgument");
    }
  }
}

TEST_F(ConfigurationExchange, ReadSendsTheFrameAndDecodesTheReply) {
  facade->SetResponder(AnswerWith({1}));
  Make()->Execute();
  const auto& r = Only();
  EXPECT_EQ(r.statusCode, 200);
  EXPECT_EQ(r.numberValue, 1);
  EXPECT_EQ(r.stringValue, "true");
  EXPECT_TRUE(r.message.empty());
  ASSERT_EQ(facade->Writes().size(), 1u);
  const protocol::Bytes frame = facade->Writes()[0];
  ASSERT_GE(frame.size(), 10u);
  // Version 1, sequence 0x7F, source 1, destination 8 and length 5. The length is two header CRC
  // bytes plus category, function and op.
  EXPECT_EQ(protocol::Bytes(frame.begin(), frame.begin() + 5),
            (protocol::Bytes{0x01, 0x7F, 0x01, 0x08, 0x05}));
  // Bytes 5 and 6, the header CRC, are skipped; the body follows at 7 with its op at index 9.
  EXPECT_EQ(protocol::Bytes(frame.begin() + 7, frame.begin() + 10), (protocol::Bytes{0x08, 0x27, '?'}));
  // Even a read that succeeds at once is preceded by one pause of 1 ms.
  EXPECT_EQ(pauses, (std::vector<std::int64_t>{1}));
  EXPECT_EQ(facade->LockDepth(), 0);
}

// A zero-filled reply is worth another read. The pause doubles before each attempt, 1 + 2 + 4 + 8
// + 16 = 31 ms in all, and after the fifth read the failure is reported and the lock is released.
TEST_F(ConfigurationExchange, RetryableFailuresReadFiveTimesWithDoublingPausesAndKeepTheFirst) {
  facade->SetResponder(AnswerZeros());
  Make()->Execute();
  const auto& r = Only();
  EXPECT_EQ(r.statusName, "ErrorVoidReply");
  EXPECT_EQ(r.statusCode, 424);
  EXPECT_EQ(r.message, "ErrorVoidReply");
  EXPECT_EQ(r.details, "The device returned a zero-filled buffer.");
  EXPECT_EQ(facade->Reads(), 5);
  EXPECT_EQ(pauses, (std::vector<std::int64_t>{1, 2, 4, 8, 16}));
  EXPECT_EQ(facade->LockDepth(), 0);
}

TEST_F(ConfigurationExchange, NonRetryableFailureStopsAndSuccessAfterFailureIsClean) {
  int reads = 0;
  facade->SetResponder([&reads](const protocol::Packet* request) {
    auto bytes = ReplyTo(*request, {1});
    // Byte 1 is where a frame carries its sequence number; 0x80 there marks the reply as a NAK.
    // Only the first reply is altered, so a wrongly repeated read would succeed and the test would
    // notice.
    if (reads++ == 0) (*bytes)[1] = 0x80;  // NAK
    return bytes;
  });
  Make()->Execute();
  EXPECT_EQ(Only().statusName, "ErrorNAK");
  EXPECT_EQ(facade->Reads(), 1);

  responses.clear();
  reads = 0;
  // Two void replies and then a good one: the final response must carry no status, message or
  // details left over from the failed attempts.
  facade->SetResponder([&reads](const protocol::Packet* request) {
    return reads++ < 2 ? std::make_shared<protocol::Bytes>(64, 0) : ReplyTo(*request, {0});
  });
  Make()->Execute();
  const auto& r = Only();
  EXPECT_EQ(std::make_tuple(r.statusName, r.statusCode, r.message, r.details, r.stringValue),
            std::make_tuple(std::string("Success"), std::int16_t{200}, std::string(), std::string(),
                            std::string("false")));
}

// A void reply leads to a second read in both cases. If that one brings a NAK, the exchange stops
// but still reports the earlier ErrorVoidReply; if it throws, ErrorTransport takes its place.
TEST_F(ConfigurationExchange, TheFirstFailureIsKeptUntilAnExceptionReplacesIt) {
  struct Case {
    const char* what;
    std::vector<int> script;  // per read: 0 zero-filled (retryable), 1 NAK, 2 throws
    const char* status;
    const char* message;
    int reads;
  };
  const Case cases[] = {
      {"void then NAK", {0, 1}, "ErrorVoidReply", "ErrorVoidReply", 2},
      {"void then throw", {0, 2}, "ErrorTransport", "The device's reply could not be read: gone", 2},
  };
  for (const Case& c : cases) {
    auto f = std::make_shared<ScriptedFacade>("config", kHid);
    std::size_t read = 0;
    f->SetResponder([&](const protocol::Packet* request) -> protocol::SharedBytes {
      // The index stops at the last step, so an unexpected extra read repeats that step and is
      // reported by the Reads() check instead of throwing out_of_range from the script.
      const int step = c.script.at(std::min(read++, c.script.size() - 1));
      if (step == 2) throw std::runtime_error("gone");
      if (step == 0) return std::make_shared<protocol::Bytes>(64, 0);
      auto bytes = ReplyTo(*request, {1});
      (*bytes)[1] = 0x80;
      return bytes;
    });
    responses.clear();
    pauses.clear();
    Make({}, 0x7F, f)->Execute();
    ASSERT_EQ(responses.size(), 1u) << c.what;
    const auto& r = *responses[0];
    EXPECT_EQ(r.statusName, c.status) << c.what;
    EXPECT_EQ(r.message, c.message) << c.what;
    if (std::string(c.status) == "ErrorTransport") {
      EXPECT_EQ(r.details, "gone") << c.what;
    }
    EXPECT_EQ(f->Reads(), c.reads) << c.what;
    // The second pause is there although the second read throws, which shows that the pause comes
    // before the read.
    EXPECT_EQ(pauses, (std::vector<std::int64_t>{1, 2})) << c.what;
  }
}

// Three conditions must hold together for the long pause: this property name, a write, and a
// transport other than the socket. Each later block drops one of the last two and gets the
// doubling series back.
TEST_F(ConfigurationExchange, RoomDimensionsInternalWritePausesTwoSecondsExceptOverTheMockSocket) {
  facade->SetResponder(AnswerZeros());
  auto hid = Make({1});
  hid->name_ = "room_dimensions_internal";
  // Make sets max_ to 1, so the limit is raised to bring 7 into range.
  hid->max_ = 100;
  hid->SetValue(7);
  hid->Execute();
  // The long pause does not double: five reads with 2000 ms before each, ten seconds if they were
  // really waited out.
  EXPECT_EQ(pauses, (std::vector<std::int64_t>(5, 2000)));

  pauses.clear();
  auto socketFacade = std::make_shared<ScriptedFacade>("config", kSocket);
  socketFacade->SetResponder(AnswerZeros());
  auto socket = Make({1}, 0x7F, socketFacade);
  socket->name_ = "room_dimensions_internal";
  socket->SetValue(1);
  socket->Execute();
  EXPECT_EQ(pauses, (std::vector<std::int64_t>{1, 2, 4, 8, 16}));

  pauses.clear();
  auto read = Make();  // a read of the same property starts at 1 ms
  read->name_ = "room_dimensions_internal";
  read->Execute();
  EXPECT_EQ(pauses, (std::vector<std::int64_t>{1, 2, 4, 8, 16}));
}

// Whatever goes wrong in the transport, the caller gets one ErrorTransport response and no
// exception escapes Execute. A refused write skips reading altogether, while the other cases fail
// on their first read and are not retried.
TEST_F(ConfigurationExchange, TransportFailuresBecomeErrorTransportAndReleaseTheLock) {
  struct Case {
    const char* what;
    std::function<void(ScriptedFacade&)> arrange;
    int reads;
    // Compared as a prefix, because the text after it may come from the exception. A thrown
    // integer has no text to add, so just the fixed part is expected there.
    std::string message;  // how the failure begins: never empty
  };
  const Case cases[] = {
      {"write refused", [](ScriptedFacade& f) { f.SetWriteResult(false); }, 0, configuration::kNotSentText},
      {"read throws a standard exception",
       [](ScriptedFacade& f) {
         f.SetResponder(
             [](const protocol::Packet*) -> protocol::SharedBytes { throw std::runtime_error("gone"); });
       },
       1, std::string(configuration::kReplyUnreadText) + ": gone"},
      {"read throws an integer",
       [](ScriptedFacade& f) {
         f.SetResponder([](const protocol::Packet*) -> protocol::SharedBytes { throw 42; });
       },
       1, configuration::kReplyUnreadText},
      {"reply too short for its header",
       [](ScriptedFacade& f) {
         f.SetResponder([](const protocol::Packet*) {
           return std::make_shared<protocol::Bytes>(protocol::Bytes{1, 2, 3});
         });
       },
       1, std::string(configuration::kReplyUnreadText) + ": "},
  };
  for (const Case& c : cases) {
    auto f = std::make_shared<ScriptedFacade>("config", kHid);
    c.arrange(*f);
    responses.clear();
    Make({}, 0x7F, f)->Execute();
    ASSERT_EQ(responses.size(), 1u) << c.what;
    EXPECT_EQ(responses[0]->statusName, "ErrorTransport") << c.what;
    EXPECT_EQ(responses[0]->statusCode, 421) << c.what;
    // rfind with position 0 can match only at the start, so a result of 0 means "begins with".
    EXPECT_EQ(responses[0]->message.rfind(c.message, 0), 0u) << c.what << ": " << responses[0]->message;
    EXPECT_EQ(f->Reads(), c.reads) << c.what;
    // Depth 0 with one lock taken shows that the lock is released on the failure path as well.
    EXPECT_EQ(f->LockDepth(), 0) << c.what;
    EXPECT_EQ(f->Locks(), 1) << c.what;
  }
}

// The header keeps the length in one byte, so 300 payload bytes cannot be described. The failure
// must reach the callback as a response, with nothing written to the facade.
TEST_F(ConfigurationExchange, PayloadTooLongForTheFrameIsAFailedResponse) {
  auto command = Make({1});
  command->payload_->assign(300, 0x55);
  command->Execute();
  EXPECT_EQ(Only().statusName, "ErrorPacketSize");
  EXPECT_TRUE(facade->Writes().empty());
}

// The same command is framed by the facade's protocol name: "quorlink" yields a frame starting
// with 0xCC that still carries the command's sequence number, here 9.
TEST_F(ConfigurationExchange, QuorlinkFacadeGetsAQlpFrame) {
  auto qlp = std::make_shared<ScriptedFacade>("quorlink", kHid);
  qlp->SetResponder(AnswerWith({1}));
  Make({}, 9, qlp)->Execute();
  EXPECT_EQ(Only().numberValue, 1);
  const auto frame = qlp->Writes().at(0);
  EXPECT_EQ(frame.at(0), 0xCC);
  EXPECT_EQ(SequenceOf(frame, true), 9);
}

TEST_F(ConfigurationExchange, GetOnlyAlwaysReadsAndExRecomputesTheOp) {
  facade->SetResponder(AnswerWith({0}));
  // A value is passed on purpose: it would make the base command a write, yet this type must still
  // send '?'.
  auto getOnly = Make<Probe<configuration::CommandGetOnly>>({1});
  getOnly->Execute();
  EXPECT_EQ(getOnly->op_, kOpRead);
  EXPECT_EQ(facade->Writes().back().at(9), '?');

  auto ex = Make<Probe<configuration::CommandEx>>({1});
  // Source 0 without an op is the state in which the base command has none. Execute has to work
  // out the op again from the value and send '='.
  ex->source_ = 0;
  ex->op_ = kOpNone;
  ex->SetValue(1);
  ex->Execute();
  EXPECT_EQ(ex->op_, kOpWrite);
  EXPECT_EQ(facade->Writes().back().at(9), '=');
}

TEST_F(ConfigurationExchange, AccessChecksByOp) {
  auto readOnlyWrite = Make({1});
  readOnlyWrite->writable_ = false;
  // The product limits have to be set before Validate, here and below, so that the refusal tested
  // is the one about access.
  products(*readOnlyWrite);
  try {
    readOnlyWrite->Validate();
    FAIL();
  } catch (const UnsupportedCommandException& e) {
    EXPECT_STREQ(e.what(), "UnsupportedCommandException: this command is read only.");
  }
  auto readOnlyRead = Make();
  readOnlyRead->writable_ = false;
  products(*readOnlyRead);
  EXPECT_NO_THROW(readOnlyRead->Validate());
  auto writeOnlyRead = Make();
  writeOnlyRead->readable_ = false;
  products(*writeOnlyRead);
  try {
    writeOnlyRead->Validate();
    FAIL();
  } catch (const UnsupportedCommandException& e) {
    EXPECT_STREQ(e.what(), "UnsupportedCommandException: this command is write only.");
  }
  // The other op letters of each direction, and the access pairs that pass.
  struct Case {
    bool readable, writable;
    char op;
    const char* refusal;
  };
  // 'M' is refused like a write and 'O' like a read. A command without an op passes even when it
  // is not readable, and with both flags false neither direction is refused, so a refusal needs
  // exactly one flag to be set.
  const Case cases[] = {
      {true, false, 'M', configuration::kReadOnlyText},
      {true, false, 'O', nullptr},
      {false, true, 'O', configuration::kWriteOnlyText},
      {false, true, 'M', nullptr},
      {false, true, kOpNone, nullptr},
      {true, true, kOpWrite, nullptr},
      {true, true, kOpRead, nullptr},
      {false, false, kOpWrite, nullptr},
      {false, false, kOpRead, nullptr},
  };
  for (const Case& c : cases) {
    auto command = Make();
    command->readable_ = c.readable;
    command->writable_ = c.writable;
    // Overrides the op that the constructor derived from the empty value list.
    command->op_ = c.op;
    products(*command);
    if (c.refusal == nullptr) {
      EXPECT_NO_THROW(command->Validate()) << c.readable << c.writable << c.op;
    } else {
      try {
        command->Validate();
        FAIL() << c.readable << c.writable << c.op;
      } catch (const UnsupportedCommandException& e) {
        EXPECT_STREQ(e.what(), c.refusal);
      }
    }
  }
}

// The transport type decides the first two bytes, for example 1 and 2 for bulk or 0 and 0 for the
// socket; the last two are 2 in each case listed.
TEST_F(ConfigurationExchange, RoutingBytesByTransportType) {
  const std::pair<std::int32_t, std::array<std::uint8_t, 4>> cases[] = {
      {kHid, {1, 1, 2, 2}}, {5, {2, 2, 2, 2}}, {kBulk, {1, 2, 2, 2}}, {kSocket, {0, 0, 2, 2}}};
  for (const auto& [type, routing] : cases) {
    auto command = Make({}, 0, std::make_shared<ScriptedFacade>("quorlink", type));
    command->SetRoutingBytes();
    EXPECT_EQ(command->routing_, routing) << type;
  }
}

TEST_F(ConfigurationExchange, MacAddressTextAndSharedSetters) {
  struct Case {
    const char* text;
    bool ok;
  };
  // Exactly six groups of one or two hexadecimal digits are accepted. Too few or too many groups,
  // an empty group, a third digit and a non-hex character are each refused.
  const Case cases[] = {
      {"01:23:45:67:89:ab", true},  {"1:2:3:4:5:6", true},
      {"01:23:45:67:89", false},    {"01:23:45:67:89:ab:cd", false},
      {"01:23:45:67:89:1x", false}, {"01:23:45:67:89:123", false},
      {"01:23:45:67::ab", false},   {"", false},
  };
  for (const Case& c : cases) {
    auto command = Make({1});
    if (c.ok) {
      EXPECT_NO_THROW(command->ParseMacAddressText(c.text)) << c.text;
    } else {
      EXPECT_THROW(command->ParseMacAddressText(c.text), UnsupportedCommandException) << c.text;
      // "01:23:45:67:89:1x" has five good groups before the bad one, so an empty payload proves
      // that nothing is stored until the whole text has been checked.
      EXPECT_TRUE(command->payload_->empty()) << c.text;
    }
  }
  auto mac = Make({1});
  mac->ParseMacAddressText("01:23:45:67:89:ab");
  EXPECT_EQ(*mac->payload_, (protocol::Bytes{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB}));
  // Three values are refused, as this setter does not pad a short list.
  EXPECT_THROW(mac->SetSixByteValues({1, 2, 3}), UnsupportedCommandException);
  auto le = Make({1});
  le->AppendInt32LE(0x01020304);
  // The lowest byte goes first, so 0x01020304 becomes 04 03 02 01.
  EXPECT_EQ(*le->payload_, (protocol::Bytes{4, 3, 2, 1}));
}

}  // namespace
}  // namespace bexlon::testing
