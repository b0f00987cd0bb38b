// Plug and unplug storms across several simulated bars and threads: the
// manager keeps one device per identity, lists consistently while it runs
// (also while every arrival is a new device that the list grows by), and
// leaves no device, thread or connection behind, also when it is destroyed
// in the middle of the storm.
#include <random>
#include <set>

#include "../mock/MockConnectionSupport.h"
#include "DeviceCoreSupport.h"

namespace bexlon::testing {
namespace {

const std::vector<Product> kStormProducts = {
    {"KRN120", 0x5C93, 0x0002, "krn120", "release", "1.2.3"},
    {"KRN150", 0x5C93, 0x0001, "krn150", "release", "2.10.44"},
    {"KRN160", 0x5C93, 0x0003, "krn160", "release", "1.3.7"},
    {"KRN120 b", 0x5C93, 0x0002, "krn120", "release", "1.2.4"},
};
constexpr int kCyclesPerThread = 250;  // 1,000 in all

class StormTest : public ManagerTest {
 protected:
  // The monitors also record every connection they report.
  DeviceManager::Settings StormSettings() {
    auto settings = Settings();
    settings.monitorFile = true;
    const auto record = [this](network::physical::ConnectionMonitor& monitor) {
      monitor.publisher.Subscribe(
          [this](void*, const utilities::event::EventArgs<network::physical::ConnectionState>& args) {
            std::lock_guard<std::mutex> lock(seenMutex_);
            seen_.push_back(args.Payload().connection);
          });
    };
    auto makeUsb = settings.usbMonitorFactory;
    settings.usbMonitorFactory = [makeUsb, record](std::vector<network::physical::ProductFilter> filters) {
      auto monitor = makeUsb(std::move(filters));
      record(*monitor);
      return monitor;
    };
    auto makeFile = settings.fileMonitorFactory;
    settings.fileMonitorFactory = [makeFile, record](std::vector<network::physical::ProductFilter> filters) {
      auto monitor = makeFile(std::move(filters));
      record(*monitor);
      return monitor;
    };
    return settings;
  }

  // Writes and deletes a mock device file meanwhile, until `stop`.
  std::thread StartFileStorm(const std::atomic<bool>& stop) {
    EXPECT_TRUE(manager_->AddMockDirectory(dir_.path().string()));
    return std::thread([this, &stop] {
      const std::string text = json{{"type", "krn160"},
                                    {"buildType", "release"},
                                    {"serialNumber", "SN-FILE-STORM"},
                                    {"state", {{"firmwareVersion", "1.3.7"}}}}
                                   .dump();
      std::mt19937 random(99);
      while (!stop.load()) {
        WriteText(dir_ / "storm.json", text);
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
        std::error_code ignored;
        fs::remove(dir_ / "storm.json", ignored);
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
      }
    });
  }

  TempDir dir_;

  // Plugs and unplugs the bars until `cycles` each, or until `stop`.
  void RunStorm(int cycles, const std::atomic<bool>& stop) {
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < kStormProducts.size(); ++i) {
      threads.emplace_back([this, i, cycles, &stop] {
        const Product& product = kStormProducts[i];
        const std::string identity =
            i == 1 ? "A1B2C3D4E5F" + std::to_string(i) : "SN-STORM-" + std::to_string(i);
        const auto state = std::make_shared<InMemoryMockState>(BarDocument(product, identity));
        const auto container = NewContainer();
        std::mt19937 random(static_cast<unsigned>(i));
        for (int cycle = 0; cycle < cycles && !stop.load(); ++cycle) {
          auto bar = mock::sim::MockUsbDevice::Plug(
              BarSpec(product.vendorId, product.productId, L"S" + std::to_wstring(i),
                      cycle % 3 == 0 ? NewContainer() : container, i == 2),
              state, BarFirmware(ProductTypeOf(product.type), product.build));
          // Most plugs are too short to become devices; every 20th stays long
          // enough to be identified and initialised.
          const auto held = cycle % 20 == 0 ? std::chrono::microseconds(300000)
                                            : std::chrono::microseconds(random() % 3000);
          std::this_thread::sleep_for(held);
          bar.reset();  // unplugs
          std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
          ++cycles_;
        }
      });
    }
    for (auto& thread : threads) thread.join();
  }

  // A reader lists the devices and reads their identities meanwhile.
  void StartReader() {
    DeviceManager* manager = manager_.get();
    reader_ = std::thread([this, manager] {
      while (!readerStop_.load()) {
        for (const auto& device : manager->GetDevices()) {
          (void)device->GetDeviceId();
          (void)device->GetFirmware();
          (void)device->GetComponents();
        }
        std::this_thread::sleep_for(1ms);
      }
    });
  }
  void StopReader() {
    readerStop_.store(true);
    if (reader_.joinable()) reader_.join();
  }

  // Moves the hand clock on while the storm runs, so that graces end.
  void StartTicker() {
    ticker_ = std::thread([this] {
      while (!tickerStop_.load()) {
        clock_->Advance(1s);
        std::this_thread::sleep_for(2ms);
      }
    });
  }
  void StopTicker() {
    tickerStop_.store(true);
    if (ticker_.joinable()) ticker_.join();
  }

  void ExpectNothingLeft(const std::vector<std::weak_ptr<Device>>& devices, int threadsBefore) {
    for (const auto& device : devices) EXPECT_TRUE(device.expired());
    std::lock_guard<std::mutex> lock(seenMutex_);
    std::size_t alive = 0;
    for (const auto& connection : seen_) alive += connection.expired() ? 0 : 1;
    EXPECT_EQ(alive, 0u) << "of " << seen_.size() << " connections";
    EXPECT_TRUE(WaitForThreadCount(threadsBefore))
        << ThreadCount() << " threads, " << threadsBefore << " before";
  }

  // Bars unplugged in the middle of their probe are given up with a line.
  DiagnosticRecorder diagnostics_;
  std::mutex seenMutex_;
  std::vector<std::weak_ptr<network::physical::Connection>> seen_;
  std::atomic<int> cycles_{0};
  std::atomic<bool> readerStop_{false};
  std::thread reader_;
  std::atomic<bool> tickerStop_{false};
  std::thread ticker_;
};

TEST_F(StormTest, AThousandCyclesEndWithOneDevicePerIdentityAndNothingLeft) {
  const int threadsBefore = BaselineThreadCount();
  const auto started = std::chrono::steady_clock::now();
  StartManager(StormSettings());
  StartTicker();
  StartReader();
  std::atomic<bool> stop{false};
  std::atomic<bool> filesStop{false};
  std::thread files = StartFileStorm(filesStop);
  RunStorm(kCyclesPerThread, stop);
  filesStop.store(true);
  files.join();
  std::error_code ignored;
  fs::remove(dir_ / "storm.json", ignored);
  StopReader();
  EXPECT_EQ(cycles_.load(), kCyclesPerThread * static_cast<int>(kStormProducts.size()));
  // Everything is gone once the monitors have seen it and the graces ended.
  EXPECT_TRUE(Eventually(
      [&] {
        Settle();
        return clock_->Waiters() == 0 && manager_->GetDevices().empty();
      },
      60s));
  StopTicker();

  auto all = manager_->AllDevicesForTesting();
  const std::size_t made = all.size();
  std::vector<std::wstring> identities;
  for (const auto& device : all) {
    EXPECT_EQ(device->GetConnectionCount(), 0u);
    EXPECT_FALSE(device->IsReconnecting());
    // Every device knows its identity, also one that went away while it was
    // being initialised, and no identity has two devices.
    const std::wstring id = device->GetDeviceId();
    EXPECT_FALSE(id.empty());
    EXPECT_EQ(std::count(identities.begin(), identities.end(), id), 0) << utilities::ToUtf8(id);
    identities.push_back(id);
  }
  std::vector<std::weak_ptr<Device>> devices(all.begin(), all.end());
  all.clear();
  const auto teardown = std::chrono::steady_clock::now();
  manager_.reset();
  const auto teardownTime = std::chrono::steady_clock::now() - teardown;
  EXPECT_LT(teardownTime, 5s);
  ExpectNothingLeft(devices, threadsBefore);
  std::cout << "[ storm ] " << cycles_.load() << " cycles, " << made << " devices made, in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(teardown - started).count()
            << " ms, teardown " << std::chrono::duration_cast<std::chrono::milliseconds>(teardownTime).count()
            << " ms\n";
}

TEST_F(StormTest, TeardownInTheMiddleOfAStormNeitherHangsNorLeavesAnything) {
  const int threadsBefore = BaselineThreadCount();
  StartManager(StormSettings());
  StartTicker();
  StartReader();
  std::atomic<bool> stop{false};
  std::vector<std::weak_ptr<Device>> devices;
  std::thread files = StartFileStorm(stop);
  std::thread storm([&] { RunStorm(kCyclesPerThread, stop); });
  // Let the storm build up, then pull the manager out from under it.
  while (cycles_.load() < 200) std::this_thread::sleep_for(1ms);
  for (const auto& device : manager_->AllDevicesForTesting()) devices.push_back(device);
  StopReader();
  const auto teardown = std::chrono::steady_clock::now();
  manager_.reset();
  const auto teardownTime = std::chrono::steady_clock::now() - teardown;
  stop.store(true);
  storm.join();
  files.join();
  StopTicker();
  EXPECT_LT(teardownTime, 5s);
  ExpectNothingLeft(devices, threadsBefore);
  std::cout << "[ storm ] teardown during the storm "
            << std::chrono::duration_cast<std::chrono::milliseconds>(teardownTime).count() << " ms\n";
}

// Listings race new bars that arrive and leave: every bar of an identity of
// its own becomes a device added to the manager's list while the list is
// read without a pause (each read also reorders it, the devices without a
// connection last). Every listing is whole (no empty entry, no device
// twice, each a device of a plugged bar), and in the end the list holds one
// device per bar plugged, none lost. The list's lock is what keeps the two
// apart: without it, a listing reads the list as an arrival grows it into
// new memory (ThreadSanitizer reports the race; a plain build reads freed
// memory, and lists empty entries or crashes).
TEST_F(StormTest, ListingsRacingBarsThatArriveAndLeaveAreWholeAndLoseNoDevice) {
  // Each arrival takes about 170 ms (its agents' queues start with a
  // pause); on the way the list moves to larger memory four times.
  constexpr int kBars = 16;
  constexpr int kPluggedAtOnce = 3;
  const Product& product = kStormProducts[0];
  StartManager();
  std::atomic<bool> done{false};
  std::atomic<int> made{0};
  std::vector<std::shared_ptr<mock::sim::MockUsbDevice>> bars;
  std::thread plugging([&] {
    for (int i = 0; i < kBars && !done.load(); ++i) {
      const auto state =
          std::make_shared<InMemoryMockState>(BarDocument(product, "SN-LIST-" + std::to_string(i)));
      bars.push_back(mock::sim::MockUsbDevice::Plug(
          BarSpec(product.vendorId, product.productId, L"L" + std::to_wstring(i), NewContainer(), false),
          state, BarFirmware(ProductTypeOf(product.type), product.build)));
      // Its device is made before the bar leaves; the older bars leave as
      // newer ones arrive, their devices staying on the list unconnected.
      if (!WaitUntil(
              [&] { return manager_->AllDevicesForTesting().size() == static_cast<std::size_t>(i + 1); },
              30s)) {
        break;
      }
      made = i + 1;
      if (i >= kPluggedAtOnce) bars[i - kPluggedAtOnce].reset();
    }
    done = true;
  });
  // The test's own thread lists without a pause meanwhile, as an
  // application's main thread may.
  std::size_t listings = 0;
  bool whole = true;
  while (!done.load() && whole) {
    const auto listed = manager_->GetDevices();
    ++listings;
    std::set<const Device*> seen;
    for (const auto& device : listed) {
      whole = device != nullptr && seen.insert(device.get()).second &&
              utilities::ToUtf8(device->GetDeviceId()).rfind("SN-LIST-", 0) == 0;
      if (!whole) break;
    }
  }
  done = true;
  plugging.join();
  EXPECT_TRUE(whole) << "a listing with an empty entry, a device twice or a stranger, after " << listings;
  ASSERT_EQ(made.load(), kBars) << "bars that became devices in time";
  Settle();
  std::set<std::wstring> identities;
  for (const auto& device : manager_->AllDevicesForTesting()) {
    ASSERT_NE(device, nullptr);
    identities.insert(device->GetDeviceId());
  }
  EXPECT_EQ(identities.size(), static_cast<std::size_t>(kBars));
  EXPECT_EQ(manager_->AllDevicesForTesting().size(), static_cast<std::size_t>(kBars));
  EXPECT_EQ(manager_->GetDevices().size(), static_cast<std::size_t>(kPluggedAtOnce));
  std::cout << "[ storm ] " << listings << " listings while " << kBars << " bars arrived\n";
}

// Reads race a bar that leaves and comes back: its agent's thread is parked
// and unparked under them (and a new agent takes over at each return). Each
// read answers once, the bar answers after every return, and the manager's
// teardown while the bar is away and reads go on ends them and leaves no
// thread.
TEST_F(StormTest, ReadsRacingABarThatLeavesAndReturnsAllAnswer) {
  const int threadsBefore = BaselineThreadCount();
  const Product& product = kStormProducts[0];
  const auto state = std::make_shared<InMemoryMockState>(BarDocument(product, "SN-RACED"));
  PlugBar(product, state, false);
  StartManager();
  const auto device = manager_->GetDevices().at(0);
  std::atomic<bool> stop{false};
  std::atomic<int> asked{0};
  std::atomic<int> answered{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        ++asked;
        device->GetProperty("speaker_treble_level", [&answered](auto) { ++answered; });
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
  }
  for (int cycle = 0; cycle < 10; ++cycle) {
    plugged_.clear();
    Settle();
    PlugBar(product, state, false);
    Settle();
    std::shared_ptr<device::command::Response> treble;
    device->GetProperty("speaker_treble_level", [&treble](auto r) { treble = std::move(r); });
    EXPECT_TRUE(treble && treble->statusName == "Success")
        << "cycle " << cycle << ": " << (treble ? treble->message : "no answer");
  }
  plugged_.clear();
  Settle();
  manager_.reset();
  stop.store(true);
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(answered.load(), asked.load());
  // The device is still held here, and keeps no thread.
  ExpectNothingLeft({}, threadsBefore);
}

}  // namespace
}  // namespace bexlon::testing
