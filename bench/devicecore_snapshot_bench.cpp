// What the JavaScript thread asks the device core without a promise (the
// device list, the device look-up and the instant getters) while one device
// has stopped answering in the middle of a component refresh and a KRN150
// is in its grace after an unplug. Each call is timed on its own; the
// counters give the median and the 99th percentile in microseconds (goal:
// under 1000 at p99; nothing here may wait on a device).
//
// The scene runs on the simulated USB bus with a clock that never moves, so
// the KRN150 stays in its grace for the whole run. BENCH_ITERATIONS sets the
// calls per getter (default 20000).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "device/Clock.h"
#include "device/Device.h"
#include "device/DeviceManager.h"
#include "device/configuration/Sleeper.h"
#include "mock/DefaultStatus.h"
#include "mock/sim/MockUsbDevice.h"
#include "network/physical/UsbMonitor.h"
#include "platform/Guid.h"
#include "platform/usb/sim/SimulatedBus.h"

namespace {

using namespace std::chrono_literals;
namespace usbsim = bexlon::platform::usb::sim;
using bexlon::Device;
using bexlon::DeviceManager;

// Time stands still: pauses return at once, waits end only when their
// future is ready or a stop is requested.
class FrozenClock : public bexlon::device::Clock {
 public:
  std::chrono::system_clock::time_point Now() override { return now_; }
  void Sleep(std::chrono::milliseconds, const bexlon::device::StopToken&) override {}
  bool WaitFor(const std::shared_future<void>& future, std::chrono::milliseconds,
               const bexlon::device::StopToken& stop) override {
    while (!stop.StopRequested()) {
      if (future.valid() && future.wait_for(5ms) == std::future_status::ready) return true;
    }
    return false;
  }

 private:
  const std::chrono::system_clock::time_point now_ = std::chrono::system_clock::now();
};

template <typename Predicate>
bool WaitUntil(Predicate done, std::chrono::milliseconds bound = 30s) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A KRN150 over QLP (whose reads wait for a reply until they time out).
std::shared_ptr<bexlon::mock::sim::MockUsbDevice> PlugKrn150(const std::string& boxAddress,
                                                             const wchar_t* usbSerial) {
  nlohmann::json file = {{"type", "krn150"},
                         {"buildType", "release"},
                         {"boxAddress", boxAddress},
                         {"state", {{"firmwareVersion", "2.10.44"}}}};
  nlohmann::json document;
  std::string error;
  if (!bexlon::mock::BuildDefaultStatusForMockFile(file, document, &error)) std::abort();
  bexlon::platform::Guid container;
  bexlon::platform::CreateGuid(container);
  bexlon::device::firmware::Firmware firmware;
  firmware.productType = bexlon::device::ProductType::KRN150;
  firmware.major = 2;
  firmware.minor = 10;
  firmware.patch = 44;
  return bexlon::mock::sim::MockUsbDevice::Plug(
      bexlon::mock::sim::MockUsbDevice::BarSpec(0x5C93, 0x0001, usbSerial, container),
      std::make_shared<bexlon::protocol::channel::InMemoryMockState>(std::move(document)), firmware);
}

// The manager with a silent device being read and a KRN150 in its grace.
class Scene {
 public:
  Scene() {
    bexlon::device::configuration::SetSleeper([](std::chrono::milliseconds) {});
    silentBar_ = PlugKrn150("A1A1A1A1A1A1", L"SILENT");
    auto away = PlugKrn150("B2B2B2B2B2B2", L"AWAY");
    DeviceManager::Settings settings;
    settings.monitorFile = false;
    settings.clock = std::make_shared<FrozenClock>();
    settings.usbMonitorFactory = [](std::vector<bexlon::network::physical::ProductFilter> filters) {
      return std::make_unique<bexlon::network::physical::WindowsUsbConnectionMonitor>(std::move(filters),
                                                                                      1ms);
    };
    manager_ = std::make_unique<DeviceManager>(std::promise<void>(), std::move(settings));
    for (const auto& device : manager_->GetDevices()) {
      (device->GetDeviceId() == L"A1A1A1A1A1A1" ? silent_ : graced_) = device;
    }
    if (!silent_ || !graced_) std::abort();

    // The KRN150 goes away: expected back for good, since time stands still.
    away.reset();
    if (!WaitUntil([this] { return graced_->IsReconnecting(); })) std::abort();

    // The other one stops answering while its components are read, again
    // and again.
    usbsim::FaultPlan silent;
    silent.readTimeout = true;
    usbsim::Bus::Instance().SetFaults(silentBar_->Id(), silent);
    refresher_ = std::thread([this] {
      while (!stop_.load()) silent_->RefreshComponentsAndReport(true, true);
    });
    if (!WaitUntil([this] { return usbsim::Bus::Instance().Stats(silentBar_->Id()).waitingReads > 0; }))
      std::abort();
  }
  ~Scene() {
    stop_ = true;
    usbsim::Bus::Instance().SetFaults(silentBar_->Id(), {});
    refresher_.join();
    silent_.reset();
    graced_.reset();
    manager_.reset();
    silentBar_.reset();
    usbsim::Bus::Instance().UnplugAll();
    bexlon::device::configuration::SetSleeper({});
  }

  DeviceManager& Manager() { return *manager_; }
  Device& Silent() { return *silent_; }
  Device& Graced() { return *graced_; }

 private:
  std::shared_ptr<bexlon::mock::sim::MockUsbDevice> silentBar_;
  std::unique_ptr<DeviceManager> manager_;
  std::shared_ptr<Device> silent_;
  std::shared_ptr<Device> graced_;
  std::atomic<bool> stop_{false};
  std::thread refresher_;
};

Scene* g_scene = nullptr;

void SetUpScene(const benchmark::State&) { g_scene = new Scene(); }
void TearDownScene(const benchmark::State&) {
  delete g_scene;
  g_scene = nullptr;
}

std::int64_t Iterations() {
  const char* text = std::getenv("BENCH_ITERATIONS");
  const long long value = text ? std::atoll(text) : 0;
  return value > 0 ? value : 20000;
}

// Times each call of `ask` (which asks both devices, or the manager) and
// reports the median and the 99th percentile of one call.
void Measure(benchmark::State& state, const std::function<void()>& ask) {
  std::vector<double> micros;
  micros.reserve(static_cast<std::size_t>(state.max_iterations));
  for (auto _ : state) {
    const auto started = std::chrono::steady_clock::now();
    ask();
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - started).count());
  }
  std::sort(micros.begin(), micros.end());
  const auto at = [&micros](double fraction) {
    return micros[std::min(micros.size() - 1, static_cast<std::size_t>(fraction * micros.size()))];
  };
  state.counters["median_us"] = at(0.5);
  state.counters["p99_us"] = at(0.99);
  state.counters["max_us"] = micros.back();
}

// One getter of a device, asked of the silent device and of the one in its
// grace in turn.
template <typename Answer>
void MeasureBoth(benchmark::State& state, Answer (*get)(Device&)) {
  bool silent = false;
  Measure(state, [&] {
    silent = !silent;
    benchmark::DoNotOptimize(get(silent ? g_scene->Silent() : g_scene->Graced()));
  });
}

void BM_GetDevices(benchmark::State& state) {
  Measure(state, [] { benchmark::DoNotOptimize(g_scene->Manager().GetDevices()); });
}
void BM_GetDefaultDevice(benchmark::State& state) {
  Measure(state, [] { benchmark::DoNotOptimize(g_scene->Manager().GetDefaultDevice()); });
}
// getDevice(id): the list, then each listed device's identifier.
void BM_LookUpDevice(benchmark::State& state) {
  Measure(state, [] {
    std::shared_ptr<Device> found;
    for (const auto& device : g_scene->Manager().GetDevices()) {
      if (device->GetDeviceId() == L"B2B2B2B2B2B2") found = device;
    }
    benchmark::DoNotOptimize(found);
  });
}
void BM_GetDeviceId(benchmark::State& state) {
  MeasureBoth<std::wstring>(state, [](Device& d) { return d.GetDeviceId(); });
}
void BM_GetDeviceType(benchmark::State& state) {
  MeasureBoth<std::string>(state, [](Device& d) { return d.GetDeviceType(); });
}
void BM_GetFirmwareVersion(benchmark::State& state) {
  MeasureBoth<std::string>(state, [](Device& d) {
    const auto firmware = d.GetFirmware();
    return std::to_string(firmware->major) + "." + std::to_string(firmware->minor) + "." +
           std::to_string(firmware->patch);
  });
}
void BM_GetFirmwareBuildType(benchmark::State& state) {
  MeasureBoth<std::string>(state, [](Device& d) { return d.GetFirmwareBuildType(); });
}
void BM_IsConnected(benchmark::State& state) {
  MeasureBoth<bool>(state, [](Device& d) { return d.GetConnectionCount() != 0; });
}
void BM_GetCommands(benchmark::State& state) {
  MeasureBoth<std::size_t>(state, [](Device& d) { return d.GetSupportedCommands().size(); });
}
void BM_HasCommand(benchmark::State& state) {
  MeasureBoth<bool>(state, [](Device& d) { return d.HasCommand("box_address"); });
}
void BM_GetComponents(benchmark::State& state) {
  MeasureBoth<std::size_t>(state, [](Device& d) { return d.GetComponents().size(); });
}

#define BEXLON_SNAPSHOT_BENCH(name) \
  BENCHMARK(name)                   \
      ->Setup(SetUpScene)           \
      ->Teardown(TearDownScene)     \
      ->Iterations(Iterations())    \
      ->UseRealTime()               \
      ->Unit(benchmark::kMicrosecond)

BEXLON_SNAPSHOT_BENCH(BM_GetDevices);
BEXLON_SNAPSHOT_BENCH(BM_GetDefaultDevice);
BEXLON_SNAPSHOT_BENCH(BM_LookUpDevice);
BEXLON_SNAPSHOT_BENCH(BM_GetDeviceId);
BEXLON_SNAPSHOT_BENCH(BM_GetDeviceType);
BEXLON_SNAPSHOT_BENCH(BM_GetFirmwareVersion);
BEXLON_SNAPSHOT_BENCH(BM_GetFirmwareBuildType);
BEXLON_SNAPSHOT_BENCH(BM_IsConnected);
BEXLON_SNAPSHOT_BENCH(BM_GetCommands);
BEXLON_SNAPSHOT_BENCH(BM_HasCommand);
BEXLON_SNAPSHOT_BENCH(BM_GetComponents);

}  // namespace
