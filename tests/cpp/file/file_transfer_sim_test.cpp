// Both file roads end to end on the simulated USB bus: a KRN160 and a ZEP
// system hub whose HID collections carry the file-transfer protocol (feature
// reports) and QLP (interrupt reports), found and bound as the device core
// binds them, over the real HID channels, facades, packets and commands.
#include <gtest/gtest.h>

#include "../network/SimBusFixture.h"
#include "AgentTestSupport.h"
#include "network/physical/UsbMonitor.h"
#include "protocol/connection/Usb.h"

namespace bexlon::testing {
namespace {

// Sends files through the full stack to a simulated USB device and reads them back, once per
// product. SetUp plugs the device into the bus, opens a connection to it and binds its two
// channels to the agent. WriteLargeFile then takes the block-transfer road over the "hid-qlp"
// channel, while BeginTransfer with WriteFile or the open, read and close steps takes the
// file-transfer road over "hid". The tests compare the agent's results with what the device stored
// and what the bus recorded.
constexpr std::uint16_t kPackage = 0x0500;
constexpr std::uint16_t kIotCredentials = 0x0100;
const TransferAgent::ProgressPlan kFilePlan{0, 2, 96, 0};

struct Product {
  const char* name;
  std::uint16_t productId;
  std::int32_t productType;
};

class FileTransferSimTest : public SimBusTest, public ::testing::WithParamInterface<Product> {
 protected:
  void SetUp() override {
    // The same container goes to the plugged device and to the connection; it is what ties the two
    // together.
    const auto container = NewContainer();
    id_ = PlugSimDevice(device_, GetParam().productId, container);
    auto connection = std::make_shared<network::physical::UsbConnection<platform::Guid>>(
        container, kMakerVendor, GetParam().productId, L"SN0001", 3);
    // Comes before the facades are built, since they are made from the connection's channels.
    connection->RefreshChannels();
    const auto facades = std::make_shared<protocol::connection::Usb>(connection);
    agent_ = std::make_unique<TransferAgent>(GetParam().productType);
    agent_->SetFirmware(FirmwareOf(GetParam().productType));
    // The device core's binding of a USB connection.
    for (const auto& [key, facade] : facades->GetChannels()) {
      // The channel key decides both the protocol and the name under which the agent finds the
      // facade; channels with other keys are left unbound.
      if (key == "fw-file") {
        facade->SetProtocol("file-transfer");
        agent_->AddChannel("hid", facade);
      } else if (key == "quorlink") {
        facade->SetProtocol("quorlink");
        agent_->AddChannel("hid-qlp", facade);
      }
    }
    agent_->SetResultCallback(results_.Callback());
  }
  void TearDown() override {
    // The agent goes first, so its worker is finished before the base class takes the simulated
    // bus down.
    agent_.reset();
    SimBusTest::TearDown();
  }

  RecordingSleeper sleeper_;
  std::shared_ptr<SimFileDevice> device_ = std::make_shared<SimFileDevice>();
  sim::Bus::DeviceId id_ = 0;
  std::unique_ptr<TransferAgent> agent_;
  Collector results_;
};

TEST_P(FileTransferSimTest, ALargeFileByBlockTransferAndASmallOneByFileTransferReadBackIdentical) {
  ASSERT_TRUE(agent_->HasQuorlinkChannel());
  const Bytes large = Pattern(3 * 1024 * 1024);
  std::vector<int> progress;
  agent_->SetProgressCallback([&](std::uint8_t p) { progress.push_back(p); });
  std::uint16_t id = kPackage;
  agent_->WriteLargeFile(id, std::make_shared<Bytes>(large));
  ASSERT_EQ(results_.Count(), 1u);
  EXPECT_EQ(Outcome(*results_.All()[0]), "Success 200 'Success'");
  EXPECT_TRUE(device_->Files()[kPackage] == large) << "the device stored what was sent";
  // 3 MiB in blocks of 256 KiB (0x40000 bytes) makes 12.
  EXPECT_EQ(device_->Stats().blocks, 12u);
  EXPECT_EQ(device_->Stats().largestXfer, 48u) << "a 64-byte report leaves 48 data bytes";
  // The streamed message is evaluated only when the check fails, so front() is not called on an
  // empty list.
  EXPECT_TRUE(device_->Violations().empty()) << device_->Violations().front();
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), 100);
  // Strictly rising: a repeated percentage fails as well as a falling one.
  for (std::size_t i = 1; i < progress.size(); ++i) ASSERT_LT(progress[i - 1], progress[i]) << i;

  const Bytes small = Pattern(1000, 42);
  // Detached so that the small file's progress is not appended to the values checked above.
  agent_->SetProgressCallback({});
  agent_->BeginTransfer(kIotCredentials, small.size(), kFilePlan);
  agent_->WriteFile(std::make_shared<Bytes>(small));
  ASSERT_EQ(results_.Count(), 2u);
  EXPECT_EQ(results_.All()[1]->statusCode, 200);

  // The read needs a BeginTransfer of its own; the size 0 leaves the length to the device.
  agent_->BeginTransfer(kIotCredentials, 0, kFilePlan);
  Bytes read;
  ASSERT_TRUE(agent_->OpenFileForRead());
  ASSERT_TRUE(agent_->ReadPayload(read, 0));
  ASSERT_TRUE(agent_->CloseFile());
  agent_->CompleteOperation(0);
  EXPECT_EQ(read, small);
  EXPECT_EQ(results_.All().at(2)->stringValue, std::string(small.begin(), small.end()));
  EXPECT_TRUE(device_->Violations().empty());
}

TEST_P(FileTransferSimTest, ACancelStopsEachRoadAtABlockBoundaryAndIsReported) {
  agent_->SetProgressCallback([&](std::uint8_t p) {
    // The 1 MiB file has four blocks. The 30 percent mark falls after the first was committed and
    // before the second was, so the abort leaves 0x40000 bytes.
    if (p >= 30) agent_->RequestCancel();
  });
  std::uint16_t id = kPackage;
  agent_->WriteLargeFile(id, std::make_shared<Bytes>(Pattern(1024 * 1024)));
  ASSERT_EQ(results_.Count(), 1u);
  EXPECT_EQ(Outcome(*results_.All()[0]), "ErrorQLPBTTransferAborted 477 'ErrorQLPBTTransferAborted'");
  const auto stats = device_->Stats();
  EXPECT_EQ(stats.aborts, 1u);
  EXPECT_EQ(stats.committed, 0x40000u) << "the first block, and nothing of the second";
  EXPECT_EQ(device_->Files().count(kPackage), 0u);

  // The file road checks the cancel after each 64 KiB block it wrote.
  agent_->SetProgressCallback([&](std::uint8_t) { agent_->RequestCancel(); });
  // The bus log still holds the frames of the aborted transfer; counting starts behind them.
  const std::size_t before = sim::Bus::Instance().Written(id_).size();
  agent_->BeginTransfer(kIotCredentials, 3 * 0x10000, kFilePlan);
  agent_->WriteFile(std::make_shared<Bytes>(Pattern(3 * 0x10000)));
  ASSERT_EQ(results_.Count(), 2u);
  EXPECT_EQ(results_.All()[1]->statusCode, 432);
  std::size_t dataFrames = 0;
  const auto written = sim::Bus::Instance().Written(id_);
  for (std::size_t i = before; i < written.size(); ++i) {
    // The conditional covers the whole && expression, so a frame adds 1 when both tests hold and 0
    // otherwise.
    dataFrames += written[i].function == 0 && written[i].data.at(1) == 0 ? 1 : 0;
  }
  // 65536 / 56 is 1170 full pieces with 16 bytes left over, which need one more frame.
  EXPECT_EQ(dataFrames, 1171u) << "one block of 56-byte pieces";
  EXPECT_EQ(device_->Files().count(kIotCredentials), 0u);
}

TEST_P(FileTransferSimTest, ADeviceThatGoesAwayMidTransferEndsItWithOneFailure) {
  agent_->SetProgressCallback([&](std::uint8_t p) {
    // Relies on 20 being reported exactly. Were that value skipped, the device would stay plugged
    // in and the status check below would fail.
    if (p == 20) sim::Bus::Instance().Unplug(id_);
  });
  std::uint16_t id = kPackage;
  agent_->WriteLargeFile(id, std::make_shared<Bytes>(Pattern(64 * 1024)));
  ASSERT_EQ(results_.Count(), 1u);
  const auto r = results_.All()[0];
  EXPECT_NE(r->statusCode, 200);
  EXPECT_EQ(r->details, "rx sticky err: 255  tx sticky err: 255");

  // The agent must stay usable after the loss: a new operation is answered with a failure of its
  // own and does not hang.
  agent_->BeginTransfer(kIotCredentials, 10, kFilePlan);
  agent_->WriteFile(std::make_shared<Bytes>(Pattern(10)));
  ASSERT_EQ(results_.Count(), 2u);
  EXPECT_NE(results_.All()[1]->statusCode, 200);
}

// The product name becomes part of the test name, so it has to be unique and made of letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(Devices, FileTransferSimTest,
                         ::testing::Values(Product{"KRN160", kKrn160Product, device::ProductType::KRN160},
                                           Product{"ZEPSystemHub", kZepHubProduct,
                                                   device::ProductType::ZEPSystemHub}),
                         [](const ::testing::TestParamInfo<Product>& info) { return info.param.name; });

}  // namespace
}  // namespace bexlon::testing
