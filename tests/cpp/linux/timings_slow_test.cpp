// Times of the real Linux backend on a umockdev testbed, in real time: how
// long the USB monitor takes to enumerate 1 and 16 bars (each with its hub
// walk and its HID channels opened), and how long a bar takes from its last
// uevent to the manager's "device-added", with the monitor's own 500 ms
// debounce and without it. Each test prints its numbers and records them as
// test properties; the bounds only catch something gone badly wrong.
#include <algorithm>
#include <chrono>
#include <cstdio>

#include "LinuxTestSupport.h"

namespace bexlon::testing {
namespace {

using Clock = std::chrono::steady_clock;

double Milliseconds(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

TEST(LinuxTimings, EnumeratingOneAndSixteenBars) {
  for (const int count : {1, 16}) {
    lb::Bench bench;
    // Two hubs of eight ports on the root hub, a bar on every port needed.
    bench.PlugHub(lb::HubUsbSpec("1-1", 8, "480"));
    bench.PlugHub(lb::HubUsbSpec("1-2", 8, "480"));
    for (int i = 0; i < count; ++i) {
      const std::string port = (i < 8 ? "1-1." : "1-2.") + std::to_string(i % 8 + 1);
      bench.Plug(lb::BarUsbSpec(port, "BAR" + std::to_string(i), 0x0002, false, false));
    }
    network::physical::WindowsUsbConnectionMonitor monitor({{0x5C93, 0x0002}});
    std::vector<double> runs;
    for (int run = 0; run < 5; ++run) {
      const auto start = Clock::now();
      const auto connections = monitor.EnumerateConnections();
      runs.push_back(Milliseconds(Clock::now() - start));
      ASSERT_EQ(connections.size(), static_cast<std::size_t>(count));
    }
    const double median = Median(runs);
    std::printf("enumeration of %d bar(s): median %.1f ms over 5 runs\n", count, median);
    ::testing::Test::RecordProperty("enumeration_ms_" + std::to_string(count), std::to_string(median));
    EXPECT_LT(median, 2000.0 * count);
  }
}

class LinuxArrivalTiming : public LinuxManagerTest {
 protected:
  // Plugs a KRN120 and returns the milliseconds from its last uevent (the
  // device's "bind") to the manager's "device-added".
  double PlugAndTime(int round) {
    events_->Clear();
    const std::string sysName = "1-" + std::to_string(round + 1);
    Plug(kKrn120, "SN-T" + std::to_string(round), At(sysName));
    const auto bound = Clock::now();
    EXPECT_TRUE(WaitUntil([&] { return !events_->Texts().empty(); }, 20s));
    const double elapsed = Milliseconds(Clock::now() - bound);
    EXPECT_EQ(events_->Texts(), std::vector<std::string>{"device-added"});
    return elapsed;
  }
  static Placement At(const std::string& sysName) {
    Placement where;
    where.sysName = sysName;
    return where;
  }
  const Product kKrn120{"KRN120", 0x5C93, 0x0002, "krn120", "release", "1.2.3"};
};

TEST_F(LinuxArrivalTiming, FromTheLastUeventToDeviceAdded) {
  for (const auto debounce : {network::physical::ConnectionMonitor::kDefaultDebounce, 1ms}) {
    debounce_ = debounce;
    auto settings = Settings();
    settings.clock = nullptr;  // the system clock: every wait the kit makes is real
    StartManager(std::move(settings));
    std::vector<double> runs;
    for (int round = 0; round < 3; ++round) runs.push_back(PlugAndTime(round + (debounce == 1ms ? 3 : 0)));
    const double median = Median(runs);
    std::printf("uevent to device-added with a %lld ms debounce: median %.1f ms over 3 bars\n",
                static_cast<long long>(debounce.count()), median);
    ::testing::Test::RecordProperty("arrival_ms_debounce_" + std::to_string(debounce.count()),
                                    std::to_string(median));
    EXPECT_LT(median, 5000.0);
    manager_.reset();
  }
}

}  // namespace
}  // namespace bexlon::testing
