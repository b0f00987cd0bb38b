#pragma once

// Devices on the simulated bus with their audio side: a manager whose
// devices get the audio support over the simulated endpoints, recorders of
// a device's playback and status events in one timeline, a clock whose
// calibration steps the test releases one by one, and the simulated
// products.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../devicecore/DeviceCoreSupport.h"
#include "device/audio/DeviceAudio.h"
#include "device/audio/DeviceAudioSupport.h"
#include "device/audio/TestTone.h"
#include "device/command/Response.h"
#include "platform/audio/sim/SimAudio.h"
#include "platform/media/sim/SimMediaNodes.h"

namespace bexlon::testing {

namespace audio = device::audio;

inline const Product kAudioKrn120{"KRN120", 0x5C93, 0x0002, "krn120", "release", "1.2.3"};
inline const Product kAudioKrn150{"KRN150", 0x5C93, 0x0001, "krn150", "release", "2.10.44"};
inline const Product kAudioKrn160{"KRN160", 0x5C93, 0x0003, "krn160", "release", "1.3.206439"};
inline const json kMockKrn160{{"type", "krn160"},
                              {"buildType", "release"},
                              {"serialNumber", "MF-AUDIO"},
                              {"state", {{"firmwareVersion", "1.3.5"}}}};
inline const Product kAudioZepHub{"ZEP hub", 0x5C93, 0x0004, "ZEP_SystemHub", "release", "1.10.7"};

// A tone of `milliseconds` (a multiple of 250 ms keeps the wait exact).
inline std::shared_ptr<const std::vector<std::uint8_t>> ToneOf(std::uint32_t milliseconds) {
  return std::make_shared<const std::vector<std::uint8_t>>(
      audio::MakeToneImage(audio::kToneSampleRate * milliseconds / 1000));
}

// A device's playback events ("status/progress/phase/message") and status
// events ("status:<name>") in the order they were published.
class AudioTimeline : public utilities::event::Subscriber<audio::PlaybackEvent>,
                      public utilities::event::Subscriber<device::configuration::StatusEvent> {
 public:
  explicit AudioTimeline(Device& device)
      : playback_(utilities::event::Subscription::Create<audio::PlaybackEvent>(device, this)),
        status_(utilities::event::Subscription::Create<device::configuration::StatusEvent>(device, this)) {}
  ~AudioTimeline() override {
    playback_.reset();
    status_.reset();
  }

  void OnEvent(void*, const utilities::event::EventArgs<audio::PlaybackEvent>& args) override {
    const auto& e = args.Payload();
    Add(std::to_string(e.status) + "/" + std::to_string(e.progress) + "/" + e.phase + "/" + e.message,
        e.phase != audio::kPhaseCalibrating);
  }
  void OnEvent(void*, const utilities::event::EventArgs<device::configuration::StatusEvent>& args) override {
    Add("status:" + args.Payload().status, false);
  }

  std::vector<std::string> Entries() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_;
  }
  // Waits (real time, bounded) until `count` last events (any phase but
  // "fast-calibrate") have arrived.
  bool WaitForEnds(std::size_t count, std::chrono::milliseconds bound = 10s) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, bound, [&] { return ends_ >= count; });
  }

 private:
  void Add(std::string entry, bool end) {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.push_back(std::move(entry));
    if (end) ++ends_;
    changed_.notify_all();
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> entries_;
  std::size_t ends_ = 0;
  std::unique_ptr<utilities::event::Subscription> playback_;
  std::unique_ptr<utilities::event::Subscription> status_;
};

// The responses a completion receives, waited for with a bound. The
// completions share the record, so a device that answers after the test
// has given up touches nothing freed.
class Answers {
 public:
  device::command::ResponseCallback Callback() {
    return [state = state_](std::shared_ptr<device::command::Response> response) {
      std::lock_guard<std::mutex> lock(state->mutex);
      state->responses.push_back(std::move(response));
      state->changed.notify_all();
    };
  }
  std::shared_ptr<device::command::Response> Wait(std::chrono::milliseconds bound = 10s) {
    std::unique_lock<std::mutex> lock(state_->mutex);
    if (!state_->changed.wait_for(lock, bound, [&] { return !state_->responses.empty(); })) return nullptr;
    return state_->responses.front();
  }
  std::size_t Count() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->responses.size();
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::shared_ptr<device::command::Response>> responses;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// A directory of mock device files, removed with its files.
class MockFileDir {
 public:
  MockFileDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "bexlon-audio-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~MockFileDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  MockFileDir(const MockFileDir&) = delete;
  MockFileDir& operator=(const MockFileDir&) = delete;
  const std::filesystem::path& Path() const { return path_; }
  void Write(const std::string& name, const json& document) const {
    std::ofstream(path_ / name) << document.dump(2);
  }
  void Remove(const std::string& name) const {
    std::error_code ec;
    std::filesystem::remove(path_ / name, ec);
  }

 private:
  std::filesystem::path path_;
};

// A ManualClock whose 1 s pauses (the calibration's steps), once armed,
// wait until the test releases them; other pauses return at once.
class StepClock : public ManualClock {
 public:
  void Arm() {
    std::lock_guard<std::mutex> lock(mutex_);
    armed_ = true;
  }
  void Sleep(std::chrono::milliseconds duration, const device::StopToken& stop) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!armed_ || duration != std::chrono::milliseconds(1000)) {
        ManualClock::Sleep(duration, stop);
        return;
      }
    }
    std::unique_lock<std::mutex> lock(mutex_);
    ++waiting_;
    changed_.notify_all();
    // A stop request notifies nobody: look for it every few milliseconds.
    // Bounded, so that a test that forgets a step still ends.
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!(released_ > 0 || stop.StopRequested() || open_) && std::chrono::steady_clock::now() < until) {
      changed_.wait_for(lock, 5ms);
    }
    if (released_ > 0) --released_;
    --waiting_;
  }
  // Lets one step go once it is waiting.
  bool Step(std::chrono::milliseconds bound = 10s) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!changed_.wait_for(lock, bound, [&] { return waiting_ > 0; })) return false;
    ++released_;
    changed_.notify_all();
    return changed_.wait_for(lock, bound, [&] { return released_ == 0; });
  }
  // Waits until a step waits.
  bool WaitForStep(std::chrono::milliseconds bound = 10s) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, bound, [&] { return waiting_ > 0; });
  }
  // Every step from now on goes at once.
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int waiting_ = 0;
  int released_ = 0;
  bool open_ = false;
  bool armed_ = false;
};

// A manager over the simulated bus whose devices play on the simulated
// endpoints.
class AudioDeviceTest : public ManagerTest {
 protected:
  void SetUp() override {
    ManagerTest::SetUp();
    ResetAudio();
  }
  void TearDown() override {
    ManagerTest::TearDown();
    ResetAudio();
  }
  static void ResetAudio() {
    platform::audio::sim::AudioSystem::Instance().ResetForTest();
    platform::media::sim::MediaSystem::Instance().ResetForTest();
  }

  DeviceManager::Settings AudioSettings() {
    auto settings = Settings();
    settings.support.audio = audio::MakeAudioSupportFactory(platform::audio::LibraryBackend::Simulated);
    return settings;
  }

  // The identity and the QLP collection of a simulated product.
  static std::string IdentityOf(const Product& product) {
    return std::string(product.type) == "krn150" ? "A1B2C3D4E5F6" : std::string("SN-") + product.name;
  }
  static bool QuorlinkOf(const Product& product) {
    const std::string type = product.type;
    return type == "krn160" || type == "ZEP_SystemHub";
  }
  void Plug(const Product& product, const platform::Guid& container = NewContainer()) {
    PlugBar(product, std::make_shared<InMemoryMockState>(BarDocument(product, IdentityOf(product))),
            QuorlinkOf(product), container);
  }

  // Plugs one bar, starts the manager and returns its one device.
  std::shared_ptr<Device> StartWith(const Product& product, DeviceManager::Settings settings) {
    Plug(product);
    StartManager(std::move(settings));
    Settle();
    const auto devices = manager_->GetDevices();
    EXPECT_EQ(devices.size(), 1u);
    return devices.empty() ? nullptr : devices.front();
  }

  // Starts the manager with `settings` watching a directory that holds one
  // mock device file, and returns that device.
  std::shared_ptr<Device> StartWithFile(const json& document, DeviceManager::Settings settings) {
    files_.Write("device.json", document);
    settings.monitorFile = true;
    StartManager(std::move(settings));
    EXPECT_TRUE(manager_->AddMockDirectory(files_.Path().string()));
    for (int round = 0; round < 200 && manager_->GetDevices().empty(); ++round) {
      Settle();
      std::this_thread::sleep_for(5ms);
    }
    const auto devices = manager_->GetDevices();
    EXPECT_EQ(devices.size(), 1u);
    return devices.empty() ? nullptr : devices.front();
  }

  static audio::DeviceAudioSupport& SupportOf(Device& device) {
    auto* support = dynamic_cast<audio::DeviceAudioSupport*>(device.GetAudioSupport());
    EXPECT_NE(support, nullptr);
    return *support;
  }

  MockFileDir files_;
};

}  // namespace bexlon::testing
