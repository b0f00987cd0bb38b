// Deliveries end to end on the simulated USB bus: bars whose boot loader
// keeps the delivered bytes (reached over the bulk channel and over the HID
// firmware collection) and a VYC70 camera that receives an unpacked package.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "FirmwareTestSupport.h"
#include "Utilities/Md5.h"
#include "network/transport/BulkChannel.h"
#include "network/transport/HidChannel.h"
#include "network/transport/UvcChannel.h"
#include "platform/Guid.h"
#include "platform/camera/sim/SimCamera.h"
#include "platform/usb/sim/SimBootLoader.h"
#include "platform/usb/sim/SimulatedBus.h"
#include "protocol/channel/Hid.h"
#include "protocol/channel/UsbBulk.h"
#include "protocol/channel/Uvc.h"
#include "records/device/ProductType.h"

namespace bexlon::testing {
namespace {

namespace pt = device::ProductType;
namespace sim = platform::usb::sim;
namespace camsim = platform::camera::sim;
using firmware::FirmwareLoadResult;

// Drives whole firmware loads through a LoadAgent against simulated devices and checks both ends:
// what the device stored and what the agent reported. A test plugs a device into the shared bus,
// finds its channel by container GUID, wraps it in a protocol facade and hands that to an agent.
// StartLoad fills the boot loader's secondary memory, or the camera's file list;
// ReportCriticalFailure, given the version StartLoad returned, then carries out the copy and the
// optional reset. The lookup needs a plugged device, so plugging comes first, and the fixture
// empties the bus after each test.
constexpr std::uint16_t kVendor = 0x5C93;

// Counts the replies read through a facade.
class CountingFacade : public protocol::channel::Facade {
 public:
  // The base is initialised before the members, so `inner` is still set when its transport is
  // read; the move then empties it, which is why the body goes through `inner_`. The protocol is
  // copied because HidFacade has already set it on the wrapped facade. `inner` must not be null.
  explicit CountingFacade(std::shared_ptr<protocol::channel::Facade> inner)
      : Facade(inner->transport_), inner_(std::move(inner)) {
    protocol_ = inner_->protocol_;
  }
  std::shared_ptr<protocol::Packet> Read() override {
    // Counted before the call is passed on, so a read that brings no packet counts too: the
    // expected totals are attempts, not answers.
    ++reads_;
    return inner_->Read();
  }
  bool Write(std::shared_ptr<protocol::Packet> request) override { return inner_->Write(std::move(request)); }
  void SetProtocol(const std::string& protocol) override {
    // Kept here as well as passed on, so that the wrapper and the facade that does the work agree
    // on the protocol.
    protocol_ = protocol;
    inner_->SetProtocol(protocol);
  }
  bool QueryRange(std::int32_t, std::int64_t*, bool, std::int64_t) override { return false; }
  int Reads() const { return reads_.load(); }

 private:
  std::shared_ptr<protocol::channel::Facade> inner_;
  // Atomic, so Reads may be called while another thread is inside Read.
  std::atomic<int> reads_{0};
};

// PlugBar sets `barId_` and Written reads it, while `pauses_` takes the waits of the agents that
// Agent makes.
class SimBusDelivery : public ::testing::Test {
 protected:
  // The bus is one instance for the whole process, so a device left on it would still be there for
  // the next test. gtest runs this after a failed ASSERT as well.
  void TearDown() override { sim::Bus::Instance().UnplugAll(); }

  // A bar with its firmware, configuration and QLP collections and a bulk
  // interface, answered by `loader`.
  platform::Guid PlugBar(std::uint16_t productId, const std::shared_ptr<sim::BootLoader>& loader) {
    sim::DeviceSpec spec;
    spec.vendorId = kVendor;
    spec.productId = productId;
    spec.serialNumber = L"BAR-FW-1";
    // A new container GUID for each bar keeps the channel lookups to that bar. EXPECT is used
    // because ASSERT cannot leave a function that returns a value.
    EXPECT_TRUE(platform::CreateGuid(spec.containerId));
    spec.hidCollections = {{0xFFA0, 1, {}}, {0xFFA2, 1, {}}, {0xFFCC, 1, {}}};
    spec.bulk = sim::BulkSpec::Simple(512);
    // A later bar replaces the id, so Written reports on the bar plugged last; the loop in the
    // KRN150 test relies on this.
    barId_ = sim::Bus::Instance().Plug(spec, loader->AsResponder());
    return spec.containerId;
  }

  std::shared_ptr<protocol::channel::Facade> BulkFacade(const platform::Guid& container) {
    auto channels = network::transport::GetBulkChannelList(container);
    EXPECT_EQ(channels.size(), 1u);
    // With an empty list at() throws, which gtest reports as a failure of the test, instead of
    // reading past the end.
    auto bulk = std::dynamic_pointer_cast<network::transport::BulkChannel>(channels.at(0));
    auto facade = std::make_shared<protocol::channel::UsbBulk>(bulk);
    facade->SetProtocol("fw-load");
    return facade;
  }

  std::shared_ptr<protocol::channel::Facade> HidFacade(const platform::Guid& container) {
    for (const auto& channel : network::transport::GetHidChannelList(container)) {
      auto hid = std::dynamic_pointer_cast<network::transport::HidChannel>(channel);
      // PlugBar gives the bar three collections, so the usage page decides which one carries the
      // load. The cast yields null for a channel of another type and has to be tested first.
      if (hid && hid->UsagePage() == 0xFFA0) {
        auto facade = std::make_shared<protocol::channel::Hid>(hid);
        facade->SetProtocol("fw-load");
        return facade;
      }
    }
    ADD_FAILURE() << "no firmware collection";
    return nullptr;
  }

  std::unique_ptr<firmware::LoadAgent> Agent(std::int32_t product, const std::string& label,
                                             std::shared_ptr<protocol::channel::Facade> facade) {
    auto agent = std::make_unique<firmware::LoadAgent>(product, L"BAR-FW-1");
    // A test that needs its own record of waits can call SetSleeper again before the load starts.
    agent->SetSleeper(pauses_.Sleeper());
    agent->AddChannel(label, std::move(facade));
    return agent;
  }

  std::vector<sim::Transfer> Written() const { return sim::Bus::Instance().Written(barId_); }

  sim::Bus::DeviceId barId_ = 0;
  Pauses pauses_;
};

// The image is 3 * 65536 + 4321 = 200929 bytes, so it takes four blocks, 132 to 135, the last one
// partly filled. One erase with a count of 4 covers them all.
TEST_F(SimBusDelivery, Krn160OverTheBulkChannel) {
  // The copy answers busy three times before it is done, which makes the four polls behind the
  // final progress value.
  auto loader = std::make_shared<sim::BootLoader>(sim::BootLoader::Options{3, std::nullopt});
  const auto container = PlugBar(0x0003, loader);
  auto agent = Agent(pt::KRN160, "hid", BulkFacade(container));
  EventLog log(*agent);
  const Bytes image = BarImage(3 * 65536 + 4321, HeaderForm::LongMagic, 2, 0, 17);

  const FirmwareLoadResult delivered = agent->StartLoad(std::make_shared<Bytes>(image), true);
  ASSERT_TRUE(delivered.ok) << delivered.message;
  EXPECT_EQ(delivered.message, "2.0.17");
  EXPECT_EQ(Crc(loader->Secondary()), Crc(image));
  EXPECT_EQ(loader->Secondary().size(), image.size());
  EXPECT_EQ(loader->OutOfOrderPackets(), 0u);
  ASSERT_EQ(loader->Erases().size(), 1u);
  EXPECT_EQ(loader->Erases()[0].address, 132);
  EXPECT_EQ(loader->Erases()[0].count, 4);
  EXPECT_EQ(loader->WrittenBlocks(), (std::vector<std::uint16_t>{132, 133, 134, 135}));

  // Called here after a successful load: it copies secondary to primary memory. The flag asks for
  // the reset that follows; the KRN150 test passes false and expects none.
  const FirmwareLoadResult copied = agent->ReportCriticalFailure(delivered.message, true);
  ASSERT_TRUE(copied.ok) << copied.message;
  EXPECT_EQ(Crc(loader->Primary()), Crc(image));
  EXPECT_EQ(loader->Resets(), 1u);

  // The frames as they travelled: report byte 0x66, padded to 64 bytes.
  const auto written = Written();
  // Erase, 1171 packets for each whole block and 78 for the last, four
  // commits, copy, reset.
  ASSERT_EQ(written.size(), 1 + 3 * 1171 + 78 + 4 + 1 + 1u);
  // The packet counts above fit 56 image bytes a packet: 65536 / 56 rounds up to 1171 and 4321 /
  // 56 to 78. With the seven other frames that makes 3513 + 78 + 7 = 3598.
  for (const auto& t : written) {
    EXPECT_EQ(t.kind, sim::TransferKind::BulkOut);
    ASSERT_EQ(t.data.size(), 64u);
    EXPECT_EQ(t.data[0], 0x66);
  }
  // Past the report byte, 0x0084 is the first block, 132, and 0x0004 the block count, high byte
  // first: the same pair the loader recorded as its erase.
  EXPECT_EQ(Bytes(written.front().data.begin() + 1, written.front().data.begin() + 8),
            (Bytes{0x01, 0x00, 0x00, 0x84, 0x00, 0x04, 0x00}));
  // The copy is the last frame but one, with address 0 and the same four blocks; the reset has to
  // come after it.
  EXPECT_EQ(Bytes(written[written.size() - 2].data.begin() + 1, written[written.size() - 2].data.begin() + 8),
            (Bytes{0x01, 0x02, 0x00, 0x00, 0x00, 0x04, 0x00}));
  EXPECT_EQ(Bytes(written.back().data.begin() + 1, written.back().data.begin() + 8),
            (Bytes{0x01, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00}));

  // One scale, rising from 0 through the delivery and the copy.
  const auto progress = log.Progress();
  EXPECT_EQ(progress.front(), 0);
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  const auto phases = log.Phases();
  EXPECT_EQ(phases.front(), "starting");
  EXPECT_NE(std::find(phases.begin(), phases.end(), "copying blocks to primary memory"), phases.end());
  EXPECT_EQ(phases.back(), "resetting");
  // 80 + 4 * 2/3 = 82.67, reported as 82.
  EXPECT_EQ(progress.back(), 82);  // 80 delivered, four copy polls of 2/3
}

TEST_F(SimBusDelivery, Krn150OverTheHidFirmwareCollectionPollsOncePerAnswer) {
  // The bar's replies are feature reports 0x68 whose second byte is the
  // reply code. A bar that answers at once is read once per erase, commit and
  // copy; a copy that reports busy twice is read three times, 1 s apart.
  struct Case {
    std::size_t copyBusyReplies;
    // 3 + 3 + 1 = 7 when the copy is done at once, 3 + 3 + 3 = 9 when it is busy twice.
    int reads;  // three erases, three commits, the copy's polls
    // The waits fall between polls, so three polls take two.
    int copyPauses;
    std::int32_t lastProgress;  // the delivery's 40, then 2/3 per copy poll
  } cases[] = {{0, 7, 0, 40}, {2, 9, 2, 41}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.copyBusyReplies);
    auto loader =
        std::make_shared<sim::BootLoader>(sim::BootLoader::Options{c.copyBusyReplies, std::uint8_t{0x68}});
    const auto container = PlugBar(0x0002, loader);
    auto facade = std::make_shared<CountingFacade>(HidFacade(container));
    Pauses pauses;
    auto agent = Agent(pt::KRN150, "hid", facade);
    // Replaces the fixture's sleeper, whose record would carry the waits of the first case into
    // the second.
    agent->SetSleeper(pauses.Sleeper());
    EventLog log(*agent);
    // 132071 bytes: two whole blocks and one of 999 bytes, hence three erases and three commits.
    const Bytes image = BarImage(2 * 65536 + 999, HeaderForm::Byte112, 3, 1, 4096);

    const FirmwareLoadResult delivered = agent->StartLoad(std::make_shared<Bytes>(image), true);
    ASSERT_TRUE(delivered.ok) << delivered.message;
    EXPECT_EQ(delivered.message, "3.1.4096");
    EXPECT_EQ(Crc(loader->Secondary()), Crc(image));
    const auto erases = loader->Erases();
    ASSERT_EQ(erases.size(), 3u);  // before every block
    for (std::size_t i = 0; i < erases.size(); ++i) {
      // The start moves through 132, 133 and 134 while the count stays at 3, the number of blocks
      // in the image.
      EXPECT_EQ(erases[i].address, 132 + i);
      EXPECT_EQ(erases[i].count, 3);
    }
    ASSERT_TRUE(agent->ReportCriticalFailure(delivered.message, false).ok);
    EXPECT_EQ(Crc(loader->Primary()), Crc(image));
    EXPECT_EQ(loader->Resets(), 0u);
    for (const auto& t : Written()) EXPECT_EQ(t.kind, sim::TransferKind::SetFeature);

    EXPECT_EQ(facade->Reads(), c.reads);
    const auto taken = pauses.Taken();
    EXPECT_EQ(std::count(taken.begin(), taken.end(), std::chrono::milliseconds(100)), 0);  // no erase retry
    EXPECT_EQ(std::count(taken.begin(), taken.end(), std::chrono::milliseconds(1000)), c.copyPauses);
    const auto progress = log.Progress();
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_EQ(progress.back(), c.lastProgress);
    // The next case plugs a bar of its own and should find the bus empty. Written has been read by
    // now.
    sim::Bus::Instance().UnplugAll();
  }
}

TEST_F(SimBusDelivery, CancelBetweenBlocksOnTheBus) {
  auto loader = std::make_shared<sim::BootLoader>();
  const auto container = PlugBar(0x0003, loader);
  auto agent = Agent(pt::KRN160, "hid", BulkFacade(container));
  EventLog log(*agent);
  firmware::LoadAgent& running = *agent;
  // The request is made from inside the agent's own event callback, while StartLoad is still
  // running. Waiting for progress above 0 skips the opening event, so that the load is under way
  // when it is cancelled.
  log.OnEvent([&running](const firmware::LoadEvent& e) {
    if (e.progress > 0) running.RequestCancel();
  });
  const FirmwareLoadResult result =
      agent->StartLoad(std::make_shared<Bytes>(BarImage(3 * 65536, HeaderForm::LongMagic, 1, 0, 0)), true);
  EXPECT_EQ(result.message, firmware::kCanceledText);
  // Of the three blocks, 132 is finished and 133 and 134 are not written. The loader is told of
  // the cancel once and no copy follows.
  EXPECT_EQ(loader->WrittenBlocks(), (std::vector<std::uint16_t>{132}));
  EXPECT_EQ(loader->Cancels(), 1u);
  EXPECT_EQ(loader->Copies(), 0u);
  EXPECT_EQ(log.Events().back().phase, "failure");
  EXPECT_EQ(log.Events().back().message, firmware::kCanceledText);
}

TEST_F(SimBusDelivery, CameraPackageToAVyc70) {
  auto camera = std::make_shared<camsim::Camera>(camsim::CameraSpec::Maker());
  sim::DeviceSpec spec;
  spec.vendorId = kVendor;
  spec.productId = 0x0011;
  spec.serialNumber = L"CAM-FW-1";
  ASSERT_TRUE(platform::CreateGuid(spec.containerId));
  spec.camera = camera;
  sim::Bus::Instance().Plug(spec);
  auto channels = network::transport::GetUvcChannelList(spec.containerId);
  ASSERT_EQ(channels.size(), 1u);
  auto uvc = std::make_shared<protocol::channel::Uvc>(
      std::dynamic_pointer_cast<network::transport::UvcChannel>(channels[0]), pauses_.Sleeper());
  uvc->SetProtocol("fw-load");
  auto agent = Agent(pt::VYC70, "uvc", uvc);
  EventLog log(*agent);

  const Bytes configuration = Pattern(700, 21);
  const Bytes image = Pattern(10000, 22);
  const std::string name = "Q26.VT_V9.1.12_release.img";
  // Three members go in but two files reach the camera: md5.txt is not sent on, so its content can
  // be a single letter.
  const Bytes package = Gzip(Tar({{"config.ini.tar.gz", configuration}, {name, image}, {"md5.txt", {'x'}}}));

  const FirmwareLoadResult delivered = agent->StartLoad(std::make_shared<Bytes>(package), true);
  ASSERT_TRUE(delivered.ok) << delivered.message;
  // The image is a mere byte pattern; the version matches the one in the image member's name.
  EXPECT_EQ(delivered.message, "9.1.12");
  EXPECT_FALSE(agent->IsCancelable());  // a camera load cannot be cancelled

  const auto files = camera->Files();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].command, 34);
  EXPECT_EQ(files[0].name, "/config.ini.tar.gz");
  Bytes expectedConfiguration = configuration;
  // Trailing zeros are dropped, whether from the pattern or from tar padding, and exactly two are
  // put back: an ending of 7 0 0 0 becomes 7 0 0.
  while (!expectedConfiguration.empty() && expectedConfiguration.back() == 0)
    expectedConfiguration.pop_back();
  expectedConfiguration.insert(expectedConfiguration.end(), {0, 0});
  EXPECT_EQ(files[0].content, expectedConfiguration);
  EXPECT_EQ(files[1].command, 32);
  EXPECT_EQ(files[1].name, name);
  // Size, content and digest are all checked against the padded member. Tar stores members in
  // 512-byte blocks, so 10000 bytes take up 20 of them, 10240 bytes.
  const Bytes member = Padded(image);
  EXPECT_EQ(files[1].size, member.size());
  EXPECT_EQ(Crc(files[1].content), Crc(member));
  std::uint8_t digest[16];
  utilities::Md5(member.data(), static_cast<std::int32_t>(member.size()), digest);
  EXPECT_EQ(files[1].digest, Bytes(digest, digest + 16));

  // The copy follows the camera's upgrade states; the camera restarts by
  // itself.
  camera->QueueUpgradeStatus(0x81, 40, 100);
  camera->QueueUpgradeStatus(0x81, 98, 100);
  // The states have to be queued before this call, which follows them until the copy is done.
  // Although a reset is asked for, the camera is sent none; the event just reports the restart.
  const FirmwareLoadResult copied = agent->ReportCriticalFailure(delivered.message, true);
  ASSERT_TRUE(copied.ok) << copied.message;
  EXPECT_EQ(camera->Resets(), 0u);
  const auto events = log.Events();
  EXPECT_EQ(events.back().phase, "resetting");
  EXPECT_TRUE(events.back().resetting);
  EXPECT_EQ(events.back().progress, 80);  // 98 / 2 + 30 + 1
}

}  // namespace
}  // namespace bexlon::testing
