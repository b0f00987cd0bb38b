// Mock facades used from several threads at once: the process-wide
// firmware-progress count, exchanges on one facade, and facades sharing one
// device state.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "MockFacadeSupport.h"
#include "protocol/firmware_load/Packets.h"

namespace bexlon::testing {
namespace {

using protocol::channel::GetMockUsbSpeed;
using protocol::channel::Mock;

TEST(MockFacadeConcurrency, FirmwareProgressPollsAreCountedOnceEach) {
  constexpr int kThreads = 4, kPolls = 250;
  Mock::SetFirmwareProgressCounterForTesting(1);
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&done] {
      auto mock = MakeMock(json{{"type", "krn160"}}, "fw-load");
      const Bytes frame{0x01, 0x02, 0x00, 0, 0, 0, 0};
      mock->Write(
          std::make_shared<protocol::firmware_load::CommandPacket>(std::make_shared<Bytes>(frame), false));
      for (int i = 0; i < kPolls; ++i) {
        auto reply = std::dynamic_pointer_cast<protocol::firmware_load::ReplyPacket>(mock->Read());
        if (reply && reply->code == 3) ++done;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(Mock::FirmwareProgressCounter(), 1 + kThreads * kPolls);
  EXPECT_EQ(done.load(), kThreads * kPolls / 15);
}

TEST(MockFacadeConcurrency, ExchangesOnOneFacadeDoNotInterleave) {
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
  threads.emplace_back([&mock] {
    for (int i = 0; i < kSteps; ++i) EXPECT_EQ(GetMockUsbSpeed(*mock), 3);
  });
  for (auto& t : threads) t.join();
  EXPECT_EQ(mock->State()->Document()["state"]["speakerVolume"], 1 + kThreads * kSteps);
}

TEST(MockFacadeConcurrency, FacadesOfOneDeviceShareItsState) {
  auto state = std::make_shared<InMemoryMockState>(DefaultDocument("krn160"));
  std::vector<std::thread> threads;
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
  EXPECT_TRUE(state->Document().is_object());
}

}  // namespace
}  // namespace bexlon::testing
