// Block delivery, copy to primary memory, cancel, stop and reset against a
// recording facade.
#include <gtest/gtest.h>

#include <algorithm>

#include "FirmwareTestSupport.h"
#include "Utilities/ByteOrder.h"
#include "Utilities/KitError.h"
#include "mock/channel/InMemoryMock.h"
#include "records/device/ProductType.h"

namespace bexlon::testing {
namespace {

namespace pt = device::ProductType;
using firmware::FirmwareLoadResult;
using firmware::LoadEvent;

std::shared_ptr<Bytes> Shared(Bytes bytes) { return std::make_shared<Bytes>(std::move(bytes)); }

Bytes Image(std::int32_t product, std::size_t size) {
  return BarImage(size, product == pt::KRN160 ? HeaderForm::LongMagic : HeaderForm::Plain, 1, 2, 298);
}

bool NonDecreasing(const std::vector<std::int32_t>& progress) {
  return std::is_sorted(progress.begin(), progress.end());
}

TEST(BlockDelivery, Krn160TwoBlocksPacketTraceAndCopy) {
  AgentRig rig(pt::KRN160);
  EventLog log(*rig.agent);
  const Bytes image = Image(pt::KRN160, 65537);

  const FirmwareLoadResult delivered = rig.agent->StartLoad(Shared(image), true);
  ASSERT_TRUE(delivered.ok) << delivered.message;
  EXPECT_EQ(delivered.message, "1.2.298");
  EXPECT_TRUE(rig.agent->IsCancelable());

  const auto writes = rig.facade->Writes();
  EXPECT_EQ(Frames(writes, 1, 0), (std::vector<Bytes>{{0x01, 0x00, 0x00, 0x84, 0x00, 0x02, 0x00}}));
  EXPECT_EQ(Frames(writes, 1, 1), (std::vector<Bytes>{{0x01, 0x01, 0x00, 0x84, 0x00, 0x00, 0x00},
                                                      {0x01, 0x01, 0x00, 0x85, 0x00, 0x00, 0x00}}));
  const auto data = DataFrames(writes);
  ASSERT_EQ(data.size(), 1172u);
  EXPECT_EQ(Bytes(data[1170].begin(), data[1170].begin() + 7), (Bytes{0, 0, 0, 0x92, 0x04, 16, 0}));
  EXPECT_EQ(Bytes(data[1171].begin(), data[1171].begin() + 7), (Bytes{0, 0, 0, 0, 0, 1, 0}));
  Bytes joined;
  for (const auto& frame : data) joined.insert(joined.end(), frame.begin() + 7, frame.end());
  EXPECT_EQ(joined, image);
  // Erase first, each block's packets before its commit.
  EXPECT_EQ(writes.front().bytes[0], 0x01);
  EXPECT_EQ(writes[1172].bytes, Frames(writes, 1, 1)[0]);

  EXPECT_EQ(log.Phases(),
            (std::vector<std::string>{"starting", "loading blocks", "loading blocks", "loading blocks"}));
  EXPECT_EQ(log.Progress(), (std::vector<std::int32_t>{0, 0, 40, 80}));

  const FirmwareLoadResult copied = rig.agent->ReportCriticalFailure(delivered.message, true);
  ASSERT_TRUE(copied.ok) << copied.message;
  const auto after = rig.facade->Writes();
  EXPECT_EQ(Frames(after, 1, 2), (std::vector<Bytes>{{0x01, 0x02, 0x00, 0x00, 0x00, 0x02, 0x00}}));
  EXPECT_EQ(Frames(after, 1, 3), (std::vector<Bytes>{{0x01, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00}}));
  const auto events = log.Events();
  EXPECT_EQ(events[events.size() - 2].phase, "copying blocks to primary memory");
  EXPECT_EQ(events.back().phase, "resetting");
  EXPECT_TRUE(events.back().resetting);
  EXPECT_TRUE(NonDecreasing(log.Progress()));
  EXPECT_TRUE(rig.agent->IsCancelable());  // armed again after the copy
  EXPECT_EQ(rig.facade->LockDepth(), 0);
}

// A facade that keeps every packet it writes, as a queueing transport would.
class KeepingFacade : public RecordingFacade {
 public:
  KeepingFacade() : RecordingFacade("fw-load", 0) {}
  bool Write(std::shared_ptr<protocol::Packet> request) override {
    kept_.push_back(request);
    return RecordingFacade::Write(std::move(request));
  }
  std::vector<std::shared_ptr<protocol::Packet>> kept_;
};

TEST(BlockDelivery, PacketsAFacadeKeepsStayAsWritten) {
  firmware::LoadAgent agent(pt::KRN160, L"SN-TEST");
  auto facade = std::make_shared<KeepingFacade>();
  agent.AddChannel("hid", facade);
  Pauses pauses;
  agent.SetSleeper(pauses.Sleeper());
  const Bytes image = Image(pt::KRN160, 3000);

  const FirmwareLoadResult delivered = agent.StartLoad(Shared(image), true);
  ASSERT_TRUE(delivered.ok) << delivered.message;
  const auto writes = facade->Writes();
  ASSERT_EQ(writes.size(), facade->kept_.size());
  for (std::size_t i = 0; i < writes.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(facade->kept_[i]->wire_);
    EXPECT_EQ(*facade->kept_[i]->wire_, writes[i].bytes);
    for (std::size_t j = 0; j < i; ++j) EXPECT_NE(facade->kept_[i]->wire_, facade->kept_[j]->wire_);
  }
  EXPECT_EQ(DataFrames(writes).size(), 54u);
}

TEST(BlockDelivery, EraseAddressesAndCountsByProduct) {
  struct Case {
    std::int32_t product;
    bool fullErase;
    std::vector<Bytes> erases;
  } cases[] = {
      {pt::KRN150, true, {{1, 0, 0, 0x84, 0, 3, 0}, {1, 0, 0, 0x85, 0, 3, 0}, {1, 0, 0, 0x86, 0, 3, 0}}},
      {pt::KRN120, true, {{1, 0, 0, 0x84, 0, 3, 0}}},
      {pt::KRN120, false, {{1, 0, 0, 0x84, 0, 0, 0}}},
      {pt::KRN160, false, {{1, 0, 0, 0x84, 0, 3, 0}}},
      {pt::ZEPSystemHub, true, {{1, 0, 0, 0x84, 0, 3, 0}}},
  };
  for (const auto& c : cases) {
    AgentRig rig(c.product);
    EventLog log(*rig.agent);
    ASSERT_TRUE(rig.agent->StartLoad(Shared(Image(c.product, 2 * 65536 + 300)), c.fullErase).ok);
    EXPECT_EQ(Frames(rig.facade->Writes(), 1, 0), c.erases) << "product " << c.product;
    // The block steps of each product's share of the scale.
    const std::int32_t share = c.product == pt::KRN120 ? 99 : c.product == pt::KRN150 ? 40 : 80;
    EXPECT_EQ(log.Progress().back(), share) << "product " << c.product;
  }
}

TEST(BlockDelivery, FailedEraseIsRetriedWithTheBlockCountAfterACancel) {
  AgentRig rig(pt::KRN120);
  rig.facade->ScriptCodes(std::vector<std::uint8_t>(6, 0));  // six empty replies: the first erase fails
  ASSERT_TRUE(rig.agent->StartLoad(Shared(Image(pt::KRN120, 300)), false).ok);
  const auto writes = rig.facade->Writes();
  EXPECT_EQ(Frames(writes, 1, 0), (std::vector<Bytes>{{1, 0, 0, 0x84, 0, 0, 0}, {1, 0, 0, 0x84, 0, 1, 0}}));
  EXPECT_EQ(Frames(writes, 1, 4).size(), 1u);
  EXPECT_EQ(Frames(writes, 1, 5).size(), 1u);
  const auto pauses = rig.pauses.Taken();
  EXPECT_EQ(std::count(pauses.begin(), pauses.end(), std::chrono::milliseconds(100)),
            6);  // 5 retries, then 100
}

TEST(BlockDelivery, FailuresCarryTheirTextsAndChannelFlag) {
  const auto erase = [](const Written& w) {
    return w.bytes.size() > 1 && w.bytes[0] == 1 && w.bytes[1] == 0;
  };
  const auto data5 = [](const Written& w) {
    return w.bytes.size() > 4 && w.bytes[0] == 0 && w.bytes[3] == 5;
  };
  const auto commit = [](const Written& w) {
    return w.bytes.size() > 1 && w.bytes[0] == 1 && w.bytes[1] == 1;
  };
  struct Case {
    std::int32_t product;
    std::function<bool(const Written&)> refuse;
    std::vector<std::uint8_t> codes;
    std::string message;
    bool channelFailure;
    std::size_t cancels;  // cancel packets sent after the failure
  } cases[] = {
      {pt::KRN160,
       erase,
       {},
       "Failed to erase block 1. Failed to write erase block packet to channel.",
       true,
       1},
      {pt::KRN150, {}, std::vector<std::uint8_t>(6, 0), "Failed to erase block 1. ", false, 0},
      {pt::KRN160, data5, {}, "The data channel rejected packet write on block 0 at packet 5.", true, 0},
      {pt::KRN120,
       commit,
       {},
       "Failed to write block 0. Failed to write erase block packet to the channel.",
       true,
       0},
      {pt::KRN120, {}, {1, 0, 0, 0, 0, 0, 0}, "Failed to write block 0. ", false, 1},
      // Codes the check does not accept, until the retries are spent: the
      // device never confirmed the request.
      {pt::KRN150, {}, std::vector<std::uint8_t>(6, 2), "Failed to erase block 1. ", false, 0},
      {pt::KRN120, {}, {1, 1, 1, 1, 1, 1, 1}, "Failed to write block 0. ", false, 1},
  };
  for (const auto& c : cases) {
    AgentRig rig(c.product);
    EventLog log(*rig.agent);
    if (c.refuse) rig.facade->RefuseWhen(c.refuse);
    rig.facade->ScriptCodes(c.codes);
    const FirmwareLoadResult result = rig.agent->StartLoad(Shared(Image(c.product, 300)), true);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.message, c.message);
    EXPECT_EQ(result.channelFailure, c.channelFailure) << c.message;
    const auto events = log.Events();
    ASSERT_FALSE(events.empty());
    const auto failure =
        std::find_if(events.begin(), events.end(), [](const LoadEvent& e) { return e.phase == "failure"; });
    ASSERT_NE(failure, events.end()) << c.message;
    EXPECT_EQ(failure->message, c.message);
    EXPECT_EQ(failure->channelFailure, c.channelFailure);
    EXPECT_EQ(Frames(rig.facade->Writes(), 1, 4).size(), c.cancels) << c.message;
    // A channel failure sends nothing more to the device.
    if (c.channelFailure) {
      EXPECT_EQ(events.back().phase, "failure") << c.message;
    }
    EXPECT_EQ(rig.facade->LockDepth(), 0);
  }
}

TEST(BlockDelivery, CancelBetweenBlocksStopsByProduct) {
  struct Case {
    std::int32_t product;
    std::size_t cancels;
    std::size_t resets;
    std::string lastPhase;
  } cases[] = {
      {pt::KRN120, 1, 0, "failure"},
      {pt::KRN160, 1, 0, "failure"},
      {pt::KRN150, 0, 1, "resetting"},
      {pt::ZEPSystemHub, 0, 0, "failure"},
  };
  for (const auto& c : cases) {
    AgentRig rig(c.product);
    EventLog log(*rig.agent);
    firmware::LoadAgent& agent = *rig.agent;
    log.OnEvent([&agent](const LoadEvent& e) {
      if (e.phase == "loading blocks" && e.progress > 0) agent.RequestCancel();
    });
    const FirmwareLoadResult result = agent.StartLoad(Shared(Image(c.product, 3 * 65536)), true);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.message, firmware::kCanceledText);
    EXPECT_FALSE(result.channelFailure);
    const auto writes = rig.facade->Writes();
    EXPECT_EQ(Frames(writes, 1, 1).size(), 1u) << "one block only, product " << c.product;
    EXPECT_EQ(Frames(writes, 1, 4).size(), c.cancels) << c.product;
    EXPECT_EQ(Frames(writes, 1, 3).size(), c.resets) << c.product;
    EXPECT_EQ(log.Events().back().phase, c.lastPhase) << c.product;
  }
}

TEST(BlockDelivery, DisconnectionStopsQuietly) {
  AgentRig rig(pt::KRN160);
  EventLog log(*rig.agent);
  firmware::LoadAgent& agent = *rig.agent;
  log.OnEvent([&agent](const LoadEvent& e) {
    if (e.progress > 0) agent.SetDeviceDisconnected(true);
  });
  const FirmwareLoadResult result = agent.StartLoad(Shared(Image(pt::KRN160, 2 * 65536)), true);
  EXPECT_EQ(result.message, firmware::kDisconnectedText);
  EXPECT_EQ(log.Events().back().phase, "loading blocks");  // the agent publishes no failure
  EXPECT_TRUE(Frames(rig.facade->Writes(), 1, 4).empty());
}

TEST(BlockDelivery, UnrecognisedImageAndEarlyCancel) {
  AgentRig rig(pt::KRN160);
  EventLog log(*rig.agent);
  std::vector<LoadEvent> routed;
  rig.agent->SetEventCallback([&routed](LoadEvent& e) { routed.push_back(e); });

  const FirmwareLoadResult refused = rig.agent->StartLoad(Shared(Image(pt::KRN120, 300)), true);  // no magic
  EXPECT_EQ(refused.message, firmware::kCorruptPayloadText);
  ASSERT_EQ(log.Events().size(), 1u);  // straight to the subscribers, never to the callback
  EXPECT_EQ(log.Events()[0].message, firmware::kNotRecognizedText);
  EXPECT_EQ(log.Events()[0].progress, 100);
  EXPECT_TRUE(routed.empty());
  EXPECT_TRUE(rig.facade->Writes().empty());

  // A cancel that arrives before the image is recognised is lost.
  rig.agent->ArmCancel();
  rig.agent->RequestCancel();
  const FirmwareLoadResult loaded = rig.agent->StartLoad(Shared(Image(pt::KRN160, 300)), true);
  EXPECT_TRUE(loaded.ok);
  EXPECT_EQ(log.Events().size(), 1u);  // every event of the load went to the callback
  EXPECT_EQ(routed.front().phase, "starting");
}

TEST(BlockDelivery, CopyPollsAndCriticalFailures) {
  // KRN160: busy replies are polled 2 s apart; the scale keeps rising from
  // where the delivery left it.
  {
    AgentRig rig(pt::KRN160);
    EventLog log(*rig.agent);
    ASSERT_TRUE(rig.agent->StartLoad(Shared(Image(pt::KRN160, 300)), true).ok);
    rig.facade->ScriptCodes({2, 2, 2});  // the copy answers busy three times
    const FirmwareLoadResult copied = rig.agent->ReportCriticalFailure("1.2.298", false);
    EXPECT_TRUE(copied.ok);
    const auto pauses = rig.pauses.Taken();
    EXPECT_EQ(std::count(pauses.begin(), pauses.end(), std::chrono::milliseconds(2000)), 3);
    EXPECT_TRUE(NonDecreasing(log.Progress()));
    EXPECT_EQ(log.Progress().back(), 82);
    EXPECT_TRUE(Frames(rig.facade->Writes(), 1, 3).empty());  // no restart asked
  }
  const std::string critical = firmware::kCriticalSectionText;
  struct Case {
    const char* name;
    bool refuseCopy;
    bool cancelFirst;
    std::vector<std::uint8_t> codes;
    std::string message;
    bool channelFailure;
  } cases[] = {
      {"copy refused",
       true,
       false,
       {},
       critical + "Failed to write copy memory packet to the channel.",
       true},
      {"cancelled before", false, true, {}, critical + "Firmware update canceled by external actor;", false},
      {"busy to the last poll", false, false, std::vector<std::uint8_t>(101, 2), critical, false},
  };
  for (const auto& c : cases) {
    AgentRig rig(pt::KRN150);
    EventLog log(*rig.agent);
    ASSERT_TRUE(rig.agent->StartLoad(Shared(Image(pt::KRN150, 300)), true).ok);
    rig.facade->ScriptCodes(c.codes);
    if (c.refuseCopy)
      rig.facade->RefuseWhen([](const Written& w) { return w.bytes.size() > 1 && w.bytes[1] == 2; });
    if (c.cancelFirst) rig.agent->RequestCancel();
    const FirmwareLoadResult result = rig.agent->ReportCriticalFailure("1.2.298", true);
    EXPECT_EQ(result.message, c.message) << c.name;
    EXPECT_EQ(result.channelFailure, c.channelFailure) << c.name;
    EXPECT_EQ(log.Events().back().phase, "failure") << c.name;
    EXPECT_EQ(log.Events().back().message, c.message) << c.name;
    EXPECT_FALSE(rig.agent->IsCancelable()) << c.name;
    EXPECT_TRUE(Frames(rig.facade->Writes(), 1, 3).empty()) << c.name;  // no reset
  }
}

TEST(BlockDelivery, MissingFacadeOrSizesEndAsFailures) {
  firmware::LoadAgent unbound(pt::KRN150, L"SN");
  Pauses pauses;
  unbound.SetSleeper(pauses.Sleeper());
  const FirmwareLoadResult noFacade = unbound.StartLoad(Shared(Image(pt::KRN150, 300)), true);
  EXPECT_FALSE(noFacade.ok);
  EXPECT_FALSE(noFacade.channelFailure);
  EXPECT_FALSE(unbound.ReportCriticalFailure("1.0.0", true).ok);
  EXPECT_FALSE(unbound.Cancel().ok);
  EXPECT_FALSE(unbound.HasQuorlinkChannel());

  AgentRig generic(pt::GenericUvc);
  const FirmwareLoadResult noSizes = generic.agent->StartLoad(Shared(Image(pt::GenericUvc, 300)), true);
  EXPECT_FALSE(noSizes.ok);
  EXPECT_TRUE(generic.facade->Writes().empty());
  EXPECT_THROW(generic.agent->BlockSize(), utilities::KitError);
}

// A simulated device whose restart goes ahead, or does not (`refusal`);
// with `failSave` the version its load handed it is not kept; with
// `notBack` it went ahead but does not come back as it was.
class RestartingMock : public protocol::channel::InMemoryMock {
 public:
  RestartingMock(std::string refusal, bool failSave, std::string notBack = {})
      : InMemoryMock(std::make_shared<protocol::channel::InMemoryMockState>(
            mock::MockDeviceFile{{"type", "krn160"}, {"state", {{"firmwareVersion", "1.0.0"}}}})),
        refusal_(std::move(refusal)),
        failSave_(failSave),
        notBack_(std::move(notBack)) {
    SetProtocol("fw-load");
    SetLoadedFirmwareVersion("1.2.3");
  }
  std::string Reboot() override {
    if (!refusal_.empty()) return refusal_;
    std::string answer = InMemoryMock::Reboot();
    if (!notBack_.empty()) RestartNotBack(notBack_);
    return answer;
  }
  bool Close(bool save) override { return !(save && failSave_) && InMemoryMock::Close(save); }

 private:
  const std::string refusal_;
  const bool failSave_;
  const std::string notBack_;
};

// A reset tells whether the restart went ahead: a simulated product the
// agent has no restart for and a simulated device that did not restart
// come back as such, with why; a real product the agent has no restart for
// and a bar without a load channel count as sent (a real device may
// restart by itself, and its return is waited for); a simulated device
// that restarts tells `begun` as it goes away, also when its loaded version
// was not kept (a failure of the write alone, not of the restart), and
// tells when it cannot come back as it was (also when its version was not
// kept). The agent keeps what its last restart came to, until the final
// step of a load begins (a load on the file road comes to it without a
// delivery of the agent's): one without a restart tells of none.
TEST(BlockDelivery, AResetSaysWhetherTheRestartWentAhead) {
  using Outcome = firmware::ResetResult::Outcome;
  const std::string kept = "Mock file bar.json cannot restart: an earlier restart's file is kept at x";
  const std::string taken =
      "Mock file bar.json was made again during its restart: the restarted file is kept at x";
  enum class Bound { kRecording, kNothing, kMock };
  struct Case {
    const char* name;
    std::int32_t product;
    Bound bound;
    std::string refusal;  // the mock's
    bool failSave;
    Outcome outcome;
    std::string reason;
    int begun;
    std::string notBack = {};  // the mock's
  };
  const Case cases[] = {
      {"a generic camera", pt::GenericUvc, Bound::kRecording, "", false, Outcome::kSent, "", 0},
      {"a ZEP system hub", pt::ZEPSystemHub, Bound::kRecording, "", false, Outcome::kSent, "", 0},
      {"a mock generic camera", pt::GenericUvc, Bound::kMock, "", false, Outcome::kNoRestart,
       firmware::kNoRestartText, 0},
      {"a mock ZEP system hub", pt::ZEPSystemHub, Bound::kMock, "", false, Outcome::kNoRestart,
       firmware::kNoRestartText, 0},
      {"a bar without a load channel", pt::KRN160, Bound::kNothing, "", false, Outcome::kSent, "", 0},
      {"a mock bar that restarts", pt::KRN160, Bound::kMock, "", false, Outcome::kSent, "", 1},
      {"a mock bar whose version is not kept", pt::KRN150, Bound::kMock, "", true, Outcome::kSent, "", 1},
      {"a mock bar that cannot restart", pt::KRN120, Bound::kMock, kept, false, Outcome::kRefused, kept, 0},
      {"a mock camera that cannot restart", pt::VYC70, Bound::kMock, kept, false, Outcome::kRefused, kept, 0},
      {"a mock bar whose name was taken", pt::KRN160, Bound::kMock, "", false, Outcome::kNotBack, taken, 1,
       taken},
      {"a mock camera whose name was taken, its version not kept", pt::VYC70, Bound::kMock, "", true,
       Outcome::kNotBack, taken, 1, taken},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    firmware::LoadAgent agent(c.product, L"SN-RESET");
    Pauses pauses;
    agent.SetSleeper(pauses.Sleeper());
    const auto recording = std::make_shared<RecordingFacade>("fw-load", 0);
    const auto mock = std::make_shared<RestartingMock>(c.refusal, c.failSave, c.notBack);
    if (c.bound == Bound::kRecording) agent.AddChannel("hid", recording);
    if (c.bound == Bound::kMock) agent.AddChannel("mock", mock);
    EventLog log(agent);
    int begun = 0;
    const firmware::ResetResult result = agent.Reset(7, [&begun] { ++begun; });
    EXPECT_EQ(result.outcome, c.outcome);
    EXPECT_EQ(result.reason, c.reason);
    EXPECT_EQ(agent.LastRestart().outcome, c.outcome);
    EXPECT_EQ(agent.LastRestart().reason, c.reason);
    EXPECT_EQ(begun, c.begun);
    EXPECT_EQ(mock->State()->Reboots(), c.begun);
    EXPECT_TRUE(recording->Writes().empty());
    // The restart is announced first, whatever comes of it.
    EXPECT_EQ(log.Phases(), std::vector<std::string>{"resetting"});
  }

  // A real bar's reset counts as sent whatever its write answered: the bar
  // shows by not coming back that it did not restart.
  AgentRig real(pt::KRN160);
  real.facade->RefuseWhen([](const Written&) { return true; });
  EXPECT_EQ(real.agent->Reset(0).outcome, Outcome::kSent);

  firmware::LoadAgent refused(pt::KRN120, L"SN-RESET");
  Pauses pauses;
  refused.SetSleeper(pauses.Sleeper());
  refused.AddChannel("mock", std::make_shared<RestartingMock>(kept, false));
  ASSERT_EQ(refused.Reset(7).outcome, Outcome::kRefused);
  EXPECT_TRUE(refused.ReportCriticalFailure("1.2.3", false).ok);
  EXPECT_EQ(refused.LastRestart().outcome, Outcome::kSent);
  EXPECT_EQ(refused.LastRestart().reason, "");
}

}  // namespace
}  // namespace bexlon::testing

namespace bexlon::testing {
namespace {

TEST(CameraDelivery, MockCameraRecordsProgressAndReset) {
  AgentRig rig(device::ProductType::VYC70, 3);  // a mock device file's transport
  EventLog log(*rig.agent);
  const Bytes image = Pattern(10000, 9);
  const firmware::FirmwareLoadResult delivered = rig.agent->StartLoad(std::make_shared<Bytes>(image), true);
  ASSERT_TRUE(delivered.ok) << delivered.message;
  EXPECT_FALSE(rig.agent->IsCancelable());

  const auto writes = rig.facade->Writes();
  ASSERT_EQ(writes.size(), 6u);  // file information, four records, closing status
  EXPECT_EQ(writes[0].function, 32);
  const Bytes info = rig.agent->FileInfo();
  EXPECT_EQ(writes[0].bytes, info);
  EXPECT_EQ(info[0], 0);  // a raw image has no name
  EXPECT_EQ(utilities::GetLe32(&info[128]), 10000u);
  Bytes joined;
  for (std::size_t i = 1; i <= 4; ++i) {
    const Bytes& record = writes[i].bytes;
    EXPECT_EQ(writes[i].function, 1);
    EXPECT_EQ(record[0], 1);
    EXPECT_EQ(utilities::GetLe32(&record[1]), (i - 1) * 3072);
    EXPECT_EQ(utilities::GetLe32(&record[5]), 10000u);
    joined.insert(joined.end(), record.begin() + 13, record.end());
  }
  EXPECT_EQ(joined, image);
  EXPECT_EQ(writes[5].function, 3);
  // A mock transport pauses 1 s before each progress event, and 1 s before
  // the closing status.
  EXPECT_EQ(log.Progress(), (std::vector<std::int32_t>{0, 0, 9, 18, 27, 36}));
  const auto pauses = rig.pauses.Taken();
  EXPECT_EQ(std::count(pauses.begin(), pauses.end(), std::chrono::milliseconds(1000)), 5);

  const firmware::FirmwareLoadResult copied = rig.agent->ReportCriticalFailure(delivered.message, true);
  ASSERT_TRUE(copied.ok);
  const auto after = rig.facade->Writes();
  EXPECT_EQ(after.back().function, 2);  // the reset, sent once the facade is free again
  EXPECT_EQ(rig.facade->LockDepth(), 0);
  EXPECT_EQ(log.Events().back().phase, "resetting");
  EXPECT_EQ(log.Events().back().progress, 80);
}

}  // namespace
}  // namespace bexlon::testing

namespace bexlon::testing {
namespace {

TEST(CameraDelivery, BadPackagesAreRefusedBeforeAnythingIsSent) {
  const Bytes image = Pattern(1500, 4);
  const auto package = [&image](const std::string& name, bool withChecksums = true) {
    std::vector<TarEntry> entries{{"config.ini.tar.gz", {1, 2, 3}}, {name, image}};
    if (withChecksums) entries.push_back({"md5.txt", {'x'}});
    return Tar(entries);
  };
  const std::string name = "Q26.VT_V1.0.0.img";
  Bytes partial = package(name);
  partial.resize(partial.size() - 1);
  Bytes corrupt = Gzip(package(name));
  for (std::size_t i = 30; i < 50; ++i) corrupt[i] ^= 0xA5;
  struct Case {
    const char* name;
    Bytes buffer;
  } cases[] = {
      {"gzip magic, no stream", {0x1F, 0x8B, 0x00, 0x01, 0x02}},   {"corrupt stream", corrupt},
      {"beyond the inflate limit", Zlib(Bytes(200000, 0))},        {"partial last block", Zlib(partial)},
      {"image still open at the end", Gzip(package(name, false))},
  };
  for (const auto& c : cases) {
    AgentRig rig(device::ProductType::VYC70, 3);
    rig.agent->SetInflateLimitForTesting(100000);
    EventLog log(*rig.agent);
    const firmware::FirmwareLoadResult result = rig.agent->StartLoad(std::make_shared<Bytes>(c.buffer), true);
    EXPECT_FALSE(result.ok) << c.name;
    EXPECT_EQ(result.message, firmware::kCorruptPayloadText) << c.name;
    ASSERT_EQ(log.Events().size(), 1u) << c.name;
    EXPECT_EQ(log.Events()[0].message, firmware::kNotRecognizedText) << c.name;
    EXPECT_TRUE(rig.facade->Writes().empty()) << c.name;
  }

  // Two bytes, or a first pair that is no header, is a raw camera image.
  for (const Bytes& raw : {Bytes{0x78, 0x9C}, Bytes{0x78, 0x00, 0x01, 0x02}}) {
    AgentRig rig(device::ProductType::VYC70, 3);
    EXPECT_TRUE(rig.agent->StartLoad(std::make_shared<Bytes>(raw), true).ok);
    EXPECT_EQ(rig.facade->Writes().size(), 3u);  // file information, one record, closing status
  }
}

}  // namespace
}  // namespace bexlon::testing
