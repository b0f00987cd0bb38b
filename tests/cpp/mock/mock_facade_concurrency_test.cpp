// Mock facades used from several threads at once: the process-wide
// firmware-progress count, exchanges on one facade, and facades sharing one
// device state.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "MockFacadeSupport.h"
#include "device/configuration/Agent.h"
#include "device/configuration/Sleeper.h"
#include "mock/sim/MockUsbDevice.h"
#include "network/transport/HidChannel.h"
#include "platform/Guid.h"
#include "protocol/channel/Hid.h"
#include "protocol/firmware_load/Packets.h"

namespace bexlon::testing {
namespace {

using protocol::channel::GetMockUsbSpeed;
using protocol::channel::Mock;

TEST(MockFacadeConcurrency, FirmwareProgressPollsAreCountedOnceEach) {
  constexpr int kThreads = 4, kPolls = 250;
  // The count belongs to the process and not to a facade, so it is set to a known start before any
  // thread polls.
  Mock::SetFirmwareProgressCounterForTesting(1);
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&done] {
      auto mock = MakeMock(json{{"type", "krn160"}}, "fw-load");
      // Bytes 1 and 2 form the command word 0x0200, whose replies report progress from the shared
      // count.
      const Bytes frame{0x01, 0x02, 0x00, 0, 0, 0, 0};
      mock->Write(
          std::make_shared<protocol::firmware_load::CommandPacket>(std::make_shared<Bytes>(frame), false));
      for (int i = 0; i < kPolls; ++i) {
        auto reply = std::dynamic_pointer_cast<protocol::firmware_load::ReplyPacket>(mock->Read());
        // Every fifteenth count answers 3. Which thread receives it depends on scheduling, so the
        // hits are added up in one atomic: 1000 polls give 66, by integer division.
        if (reply && reply->code == 3) ++done;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(Mock::FirmwareProgressCounter(), 1 + kThreads * kPolls);
  EXPECT_EQ(done.load(), kThreads * kPolls / 15);
}

TEST(MockFacadeConcurrency, ExchangesOnOneFacadeDoNotInterleave) {
  // The start value leaves room for all steps: 1 + 3 × 20 is 61, below the limit of 100 where
  // further steps would change nothing and hide a lost one. The stored usbSpeed lets the speed
  // reader answer without restoring defaults.
  auto mock = MakeMock(json{{"type", "krn160"}, {"state", {{"speakerVolume", 1}, {"usbSpeed", 3}}}});
  constexpr int kThreads = 3, kSteps = 20;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&mock] {
      for (int i = 0; i < kSteps; ++i) {
        EXPECT_TRUE(mock->Write(ConfigRequest("speaker_volume_up")));
        mock->Read();
      }
    });
  }
  // The speed is read from the same facade while the volume steps run, so its use of the state has
  // to fit between their exchanges.
  threads.emplace_back([&mock] {
    for (int i = 0; i < kSteps; ++i) EXPECT_EQ(GetMockUsbSpeed(*mock), 3);
  });
  for (auto& t : threads) t.join();
  EXPECT_EQ(mock->State()->Document()["state"]["speakerVolume"], 1 + kThreads * kSteps);
}

TEST(MockFacadeConcurrency, FacadesOfOneDeviceShareItsState) {
  auto state = std::make_shared<InMemoryMockState>(DefaultDocument("krn160"));
  std::vector<std::thread> threads;
  // "config" appears twice so that two facades with the same protocol also compete for the state.
  for (const char* protocol : {"config", "quorlink", "fw-version", "config"}) {
    threads.emplace_back([state, protocol] {
      auto mock = std::make_shared<InMemoryMock>(state);
      mock->SetProtocol(protocol);
      for (int i = 0; i < 30; ++i) {
        mock->Write(ConfigRequest("speaker_volume", {static_cast<std::uint8_t>(i)}));
        mock->Read();
        mock->Write(ConfigRequest("microphone_gain"));
        mock->Read();
      }
    });
  }
  for (auto& t : threads) t.join();
  // The last volume written depends on scheduling, so only the document's shape can be checked.
  EXPECT_TRUE(state->Document().is_object());
}

// Agents on the configuration and the QLP collection of one simulated bar,
// each on its own job thread, write and read through the device's one mock.
TEST(MockFacadeConcurrency, SimulatedBarServesTwoAgentsAtOnce) {
  namespace cfg = device::configuration;
  // Waits return at once while this sleeper is set. It outlives the test unless cleared, hence the
  // reset in the last line.
  cfg::SetSleeper([](std::chrono::milliseconds) {});
  auto firmware = std::make_shared<device::firmware::Firmware>();
  firmware->productType = device::ProductType::KRN160;
  firmware->major = 1;
  firmware->minor = 3;
  platform::Guid container;
  // A fresh container identifier keeps the channel list below to the collections of this one bar.
  ASSERT_TRUE(platform::CreateGuid(container));
  auto bar = mock::sim::MockUsbDevice::Plug(
      mock::sim::MockUsbDevice::BarSpec(0x5C93, 0x0002, L"MOCK0002", container),
      std::make_shared<InMemoryMockState>(DefaultDocument("krn160", "release", "1.3.0")), *firmware);
  std::vector<std::unique_ptr<cfg::Agent>> agents;
  for (const auto& channel : network::transport::GetHidChannelList(container)) {
    auto hid = std::dynamic_pointer_cast<network::transport::HidChannel>(channel);
    const bool qlp = hid->UsagePage() == mock::sim::MockUsbDevice::kQuorlinkPage;
    if (!qlp && hid->UsagePage() != mock::sim::MockUsbDevice::kConfigPage) continue;
    auto facade = std::make_shared<protocol::channel::Hid>(hid);
    facade->SetProtocol(qlp ? "quorlink" : "config");
    agents.push_back(std::make_unique<cfg::Agent>(firmware->productType));
    agents.back()->SetFirmware(firmware);
    agents.back()->AddChannel(qlp ? "hid-qlp" : "hid", facade);
  }
  // The gain ranges and the final check count on exactly two agents.
  ASSERT_EQ(agents.size(), 2u);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (std::size_t a = 0; a < agents.size(); ++a) {
    // The index is captured by value because the loop changes it while the threads run; the rest
    // may be captured by reference since all threads are joined before it goes out of scope.
    threads.emplace_back([&, a] {
      for (int i = 0; i < 20; ++i) {
        // The first agent writes 0 to 8 and the second 9 to 17, so a value tells who wrote it. The
        // last step is i = 19, and 19 % 9 is 1, which leaves 1 or 10 as the final gain.
        const int gain = static_cast<int>(a) * 9 + i % 9;
        std::shared_ptr<device::command::Response> written, read;
        agents[a]->Invoke("microphone_gain", std::vector<int>{gain},
                          [&](std::shared_ptr<device::command::Response> r) { written = r; });
        agents[a]->Invoke("microphone_mute", [&](std::shared_ptr<device::command::Response> r) { read = r; });
        // Checking here relies on both callbacks having run when Invoke returns; a response that
        // never arrived counts as a failure.
        if (!written || written->statusCode != 200 || !read || read->statusCode != 200) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  const json gain = bar->State()->Document()["state"]["microphoneGain"];
  EXPECT_TRUE(gain == "1" || gain == "10") << gain;
  // The agents go first, as their channels lead to the bar, and the sleeper is cleared only after
  // both are gone.
  agents.clear();
  bar.reset();
  cfg::SetSleeper({});
}

}  // namespace
}  // namespace bexlon::testing
