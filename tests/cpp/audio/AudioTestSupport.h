#pragma once

// Simulated bars with audio endpoints, a scripted device (AudioHost) with a
// clock that does not wait, event recorders, and captures of the
// diagnostics sink and of the trace log.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "../../support/DiagnosticCapture.h"
#include "Utilities/event/Subscription.h"
#include "Utilities/logging/Diagnostics.h"
#include "Utilities/logging/TraceAgent.h"
#include "device/audio/Agent.h"
#include "device/audio/AudioHost.h"
#include "device/audio/TestTone.h"
#include "device/command/Response.h"
#include "platform/audio/sim/SimAudio.h"
#include "platform/media/sim/SimMediaNodes.h"
#include "platform/usb/sim/SimulatedBus.h"

namespace bexlon::testing {

namespace audio = device::audio;
namespace pt = device::ProductType;
using Clock = std::chrono::steady_clock;
using device::command::MakeResponse;
using device::command::Response;
using platform::Guid;

inline Guid NewContainer() {
  Guid id;
  EXPECT_TRUE(platform::CreateGuid(id));
  return id;
}

// A bar on the simulated bus: it brings a render and a capture endpoint of
// its container. Unplugged when destroyed.
class SimBar {
 public:
  explicit SimBar(std::wstring serial = L"SN-AUDIO-1") : container_(NewContainer()) {
    platform::usb::sim::DeviceSpec spec;
    spec.vendorId = 0x5C93;
    spec.productId = 0x0101;
    spec.serialNumber = std::move(serial);
    spec.containerId = container_;
    spec.hidCollections = {{0xFFA2, 1, {}}};
    id_ = platform::usb::sim::Bus::Instance().Plug(std::move(spec));
  }
  ~SimBar() { Unplug(); }
  SimBar(const SimBar&) = delete;
  SimBar& operator=(const SimBar&) = delete;

  void Unplug() { platform::usb::sim::Bus::Instance().Unplug(id_); }
  const Guid& Container() const { return container_; }
  audio::Endpoint Endpoint() const { return {container_, L"device-id"}; }

 private:
  Guid container_;
  platform::usb::sim::Bus::DeviceId id_ = 0;
};

// A tone of `milliseconds` (a multiple of 250 ms keeps the wait formula
// exact).
inline std::shared_ptr<const std::vector<std::uint8_t>> ShortTone(std::uint32_t milliseconds) {
  return std::make_shared<const std::vector<std::uint8_t>>(
      audio::MakeToneImage(audio::kToneSampleRate * milliseconds / 1000));
}

inline std::string Describe(const audio::PlaybackEvent& e) {
  return std::to_string(e.status) + "/" + std::to_string(e.progress) + "/" + e.phase + "/" + e.message;
}

// Collects events and waits for them, bounded.
class EventList {
 public:
  void Add(const audio::PlaybackEvent& event) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(event);
    changed_.notify_all();
  }
  std::vector<audio::PlaybackEvent> Events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  // Waits until `count` events arrived; false after `bound`.
  bool WaitForCount(std::size_t count, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, bound, [&] { return events_.size() >= count; });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<audio::PlaybackEvent> events_;
};

// Subscribes to an agent's publisher.
class AgentEvents : public EventList {
 public:
  explicit AgentEvents(audio::Agent& agent) {
    agent.Subscribe([this](void*, const utilities::event::EventArgs<audio::PlaybackEvent>& args) {
      Add(args.Payload());
    });
  }
};

// A response delivered to a completion, waited for with a bound.
class ResponseSlot {
 public:
  device::command::ResponseCallback Callback() {
    return [this](std::shared_ptr<Response> response) {
      std::lock_guard<std::mutex> lock(mutex_);
      responses_.push_back(std::move(response));
      changed_.notify_all();
    };
  }
  std::shared_ptr<Response> Wait(std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!changed_.wait_for(lock, bound, [&] { return !responses_.empty(); })) return nullptr;
    return responses_.front();
  }
  std::size_t Count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return responses_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::shared_ptr<Response>> responses_;
};

// The device seen by DeviceAudio: records what is published and written,
// answers configuration requests from a script, and reports status bytes
// from a script (the n-th read gets the n-th byte, the last one repeats).
class FakeHost : public audio::AudioHost, public EventList {
 public:
  // Returns the device's answer, or null for a device that never answers.
  using Answerer = std::function<std::shared_ptr<Response>(const std::string& name, const std::vector<int>&)>;

  explicit FakeHost(std::int32_t productType) : productType_(productType) {}

  std::int32_t GetProductType() const override { return productType_; }
  void PublishPlaybackEvent(const audio::PlaybackEvent& event) override { Add(event); }
  void PublishStatusEvent(const std::string& name, std::int32_t value) override {
    std::lock_guard<std::mutex> lock(mutex_);
    statusEvents_.push_back(name + "=" + std::to_string(value));
    // The order of status events among playback events.
    timeline_.push_back("status:" + name);
  }
  void InvokeConfiguration(const std::string& name, const std::vector<int>& values,
                           device::command::ResponseCallback completion) override {
    Answerer answerer;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back({name, values});
      answerer = answerer_;
    }
    std::shared_ptr<Response> answer = answerer ? answerer(name, values) : Ok(0);
    if (answer) completion(answer);
  }
  std::uint8_t LastStatusByte() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (statusScript_.empty()) return 0;
    const std::size_t index = statusReads_ < statusScript_.size() ? statusReads_ : statusScript_.size() - 1;
    ++statusReads_;
    return statusScript_[index];
  }

  void SetAnswerer(Answerer answerer) {
    std::lock_guard<std::mutex> lock(mutex_);
    answerer_ = std::move(answerer);
  }
  void SetStatusScript(std::vector<std::uint8_t> script) {
    std::lock_guard<std::mutex> lock(mutex_);
    statusScript_ = std::move(script);
  }
  std::vector<std::pair<std::string, std::vector<int>>> Requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  std::vector<std::string> StatusEvents() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return statusEvents_;
  }

  static std::shared_ptr<Response> Ok(std::int32_t number) {
    auto response = MakeResponse("Success");
    response->numberValue = number;
    return response;
  }
  static std::shared_ptr<Response> Error(const std::string& name, const std::string& message) {
    auto response = MakeResponse(name);
    response->message = message;
    return response;
  }

 private:
  const std::int32_t productType_;
  mutable std::mutex mutex_;
  Answerer answerer_;
  std::vector<std::pair<std::string, std::vector<int>>> requests_;
  std::vector<std::string> statusEvents_;
  std::vector<std::string> timeline_;
  std::vector<std::uint8_t> statusScript_;
  mutable std::size_t statusReads_ = 0;
};

// Records pauses instead of sleeping; bounded waits end at once with the
// signal's state.
class FakeClock : public audio::AudioClock {
 public:
  void Sleep(std::chrono::milliseconds duration) override {
    std::lock_guard<std::mutex> lock(mutex_);
    sleeps_.push_back(duration);
  }
  bool WaitFor(audio::OneShot& signal, std::chrono::milliseconds bound) override {
    std::lock_guard<std::mutex> lock(mutex_);
    waits_.push_back(bound);
    return signal.IsSet();
  }
  std::vector<std::chrono::milliseconds> Sleeps() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sleeps_;
  }
  std::vector<std::chrono::milliseconds> Waits() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return waits_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::chrono::milliseconds> sleeps_;
  std::vector<std::chrono::milliseconds> waits_;
};

// Turns the trace log on for the life of the object; Lines() gives each
// entry as "<level>|<message>".
class TraceCapture {
 public:
  TraceCapture() { utilities::logging::g_traceAgent.Initialize(2000, false); }
  ~TraceCapture() { utilities::logging::g_traceAgent.Initialize(0, false); }
  std::vector<std::string> Lines() const {
    std::ostringstream out;
    utilities::logging::g_traceAgent.Dump(out, 2000);
    std::vector<std::string> lines;
    std::istringstream in(out.str());
    for (std::string line; std::getline(in, line);) {
      // "<date> <time>.<ms>(<Level>-<Component>) <message> "
      const auto open = line.find('(');
      const auto close = line.find(") ", open);
      if (open == std::string::npos || close == std::string::npos) continue;
      const std::string level = line.substr(open + 1, line.find('-', open) - open - 1);
      std::string message = line.substr(close + 2);
      while (!message.empty() && message.back() == ' ') message.pop_back();
      if (level == "Base") continue;  // the agent's start line
      lines.push_back(level + "|" + message);
    }
    return lines;
  }
};

// Resets the simulated bus, endpoints and media nodes around each test.
class AudioSimTest : public ::testing::Test {
 protected:
  void SetUp() override { Reset(); }
  void TearDown() override { Reset(); }
  static void Reset() {
    platform::usb::sim::Bus::Instance().UnplugAll();
    platform::audio::sim::AudioSystem::Instance().ResetForTest();
    platform::media::sim::MediaSystem::Instance().ResetForTest();
  }
  static platform::audio::sim::AudioSystem& Endpoints() {
    return platform::audio::sim::AudioSystem::Instance();
  }
  static platform::media::sim::MediaSystem& Nodes() { return platform::media::sim::MediaSystem::Instance(); }
};

}  // namespace bexlon::testing
