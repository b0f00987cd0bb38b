#pragma once

// Helpers of the property, command, status and reset tests: a device over a
// mock device file built without a manager, a log of a device's status and
// connection events in publication order, a recorder of responses, a
// firmware support whose reset the test scripts, and the texts of a
// device's load events.

#include <array>
#include <atomic>
#include <functional>
#include <string>

#include "../mock/MockConnectionSupport.h"
#include "DeviceCoreSupport.h"
#include "device/command/Response.h"
#include "mock/connection/FileConnectionMonitor.h"

namespace bexlon::testing {

using device::command::Response;

// A device's status events ("Name") and connection events ("#status") in the
// order they were published.
class EventLog : public utilities::event::Subscriber<device::configuration::StatusEvent>,
                 public utilities::event::Subscriber<device::connection::Event> {
 public:
  explicit EventLog(Device& device)
      : status_(utilities::event::Subscription::Create(
            static_cast<utilities::event::Publisher<device::configuration::StatusEvent>&>(device),
            static_cast<utilities::event::Subscriber<device::configuration::StatusEvent>*>(this))),
        connection_(utilities::event::Subscription::Create(
            static_cast<utilities::event::Publisher<device::connection::Event>&>(device),
            static_cast<utilities::event::Subscriber<device::connection::Event>*>(this))) {}
  ~EventLog() override {
    status_.reset();
    connection_.reset();
  }
  void OnEvent(void*, const utilities::event::EventArgs<device::configuration::StatusEvent>& args) override {
    Add(args.Payload().status);
  }
  void OnEvent(void*, const utilities::event::EventArgs<device::connection::Event>& args) override {
    Add("#" + std::to_string(args.Payload().status));
  }
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> taken;
    taken.swap(entries_);
    return taken;
  }
  std::size_t Count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.size();
  }

 private:
  void Add(std::string entry) {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.push_back(std::move(entry));
  }
  std::mutex mutex_;
  std::vector<std::string> entries_;
  std::unique_ptr<utilities::event::Subscription> status_;
  std::unique_ptr<utilities::event::Subscription> connection_;
};

// The responses one request delivered.
struct Answers {
  std::vector<std::shared_ptr<Response>> list;
  Device::ResponseCallback Callback() {
    return [this](std::shared_ptr<Response> r) { list.push_back(std::move(r)); };
  }
  // The one response (fails the test when there was not exactly one).
  std::shared_ptr<Response> One() const {
    EXPECT_EQ(list.size(), 1u);
    return list.empty() ? device::command::MakeResponse("ErrorUnknown") : list.back();
  }
};

// Runs `request` with a callback and returns its one response.
inline std::shared_ptr<Response> Ask(const std::function<void(Device::ResponseCallback)>& request) {
  Answers answers;
  request(answers.Callback());
  return answers.One();
}

// A firmware support whose reset counts, then does what the test says
// (by default it is sent and nothing more).
class ResettingFirmware : public device::FirmwareSupport {
 public:
  using Reset = std::function<device::ResetRequest(const std::function<void()>& begun)>;
  explicit ResettingFirmware(std::atomic<int>& resets, Reset reset = {})
      : resets_(resets), reset_(std::move(reset)) {}
  void CreateLoadAgent() override {}
  bool IsDeliveryPending() override { return false; }
  bool MarkLoadInterrupted() override { return true; }
  void StopTransfer() override {}
  void ResumeLoad(const device::StopToken&) override {}
  void RestoreSelectedMotif() override {}
  void LoadFirmware(std::shared_ptr<std::vector<std::uint8_t>>, bool, bool) override {}
  void CancelLoad() override {}
  device::ResetRequest RequestReset(std::int32_t, const std::function<void()>& begun) override {
    ++resets_;
    return reset_ ? reset_(begun) : device::ResetRequest{};
  }

 private:
  std::atomic<int>& resets_;
  const Reset reset_;
};

// "phase: message" of every load event of a device.
class LoadTexts : public utilities::event::Subscriber<device::firmware::LoadEvent> {
 public:
  explicit LoadTexts(Device& device)
      : subscription_(utilities::event::Subscription::Create(
            static_cast<utilities::event::Publisher<device::firmware::LoadEvent>&>(device), this)) {}
  void OnEvent(void*, const utilities::event::EventArgs<device::firmware::LoadEvent>& args) override {
    std::lock_guard<std::mutex> lock(mutex_);
    texts_.push_back(std::to_string(args.Payload().progress) + " " + args.Payload().phase + ": " +
                     args.Payload().message);
  }
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::move(texts_);
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> texts_;
  std::unique_ptr<utilities::event::Subscription> subscription_;
};

// A device over one mock device file, built and initialised the way the
// manager does it, on a hand-moved clock; the agents' pauses are skipped.
class MockFileDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    device::configuration::SetSleeper([](std::chrono::milliseconds) {});
  }
  void TearDown() override {
    device_.reset();
    device::configuration::SetSleeper({});
  }

  // The device of `document` written to `file`, initialised.
  std::shared_ptr<Device> Open(const json& document, const std::string& file = "device.json",
                               device::DeviceSupportFactories support = {}) {
    path_ = dir_ / file;
    WriteText(path_, document.dump(2));
    device::DeviceServices services;
    services.clock = clock_;
    services.support = std::move(support);
    device_ = std::make_shared<Device>(std::move(services));
    connection_ = std::make_shared<network::physical::FileConnection>(path_.wstring());
    device_->AddConnection(connection_);
    device_->Initialize(false);
    return device_;
  }
  json Document() const { return ReadJsonFile(path_); }
  void Rewrite(const std::function<void(json&)>& change) {
    json document = Document();
    change(document);
    WriteText(path_, document.dump(2));
  }

  TempDir dir_;
  fs::path path_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::shared_ptr<network::physical::FileConnection> connection_;
  std::shared_ptr<Device> device_;
};

// A device-status record (the 16 bytes a status read returns).
using StatusRecord = std::array<std::uint8_t, 16>;

// A record as the mock document's "deviceStatus" holds it.
inline std::string StatusText(const StatusRecord& record) {
  std::string text;
  for (std::size_t i = 0; i < record.size(); ++i) {
    if (i != 0) text += ",";
    text += std::to_string(record[i]);
  }
  return text;
}

// A krn160 over a mock device file, whose status record a test sets.
class StatusDeviceTest : public MockFileDeviceTest {
 protected:
  std::shared_ptr<Device> OpenKrn160(const StatusRecord& status = {}) {
    json document = DefaultDocument("krn160");
    document["state"]["deviceStatus"] = StatusText(status);
    return Open(document);
  }
  void SetDeviceStatus(const StatusRecord& status) {
    Rewrite([&](json& document) { document["state"]["deviceStatus"] = StatusText(status); });
  }
};

}  // namespace bexlon::testing
