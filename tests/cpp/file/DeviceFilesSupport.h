#pragma once

// Helpers of the device-file tests: a device manager whose devices have the
// file layer, bars on the simulated bus that answer the configuration and
// QLP protocols through the mock logic and keep their files in a simulated
// file store, and a collector of answers.

#include <condition_variable>
#include <functional>

#include "../devicecore/DeviceCoreSupport.h"
#include "SimFileDevice.h"
#include "device/file/DeviceFileAccess.h"

namespace bexlon::testing {

namespace cmd = device::command;

// "name code 'message'" of a response, for one-line comparisons.
inline std::string Said(const cmd::Response& r) {
  return r.statusName + " " + std::to_string(r.statusCode) + " '" + r.message + "'";
}

// Collects the answers of file requests; each request's callback counts.
// The callbacks share the collector's state, so an answer that comes after a
// failed test has returned writes into nothing freed.
class Answers {
 public:
  cmd::ResponseCallback Callback() {
    return [state = state_](std::shared_ptr<cmd::Response> r) {
      std::lock_guard<std::mutex> lock(state->mutex);
      state->all.push_back(std::move(r));
      state->changed.notify_all();
    };
  }
  // Waits (at most `bound`) until `count` answers came.
  bool WaitFor(std::size_t count, std::chrono::milliseconds bound = std::chrono::seconds(30)) {
    std::unique_lock<std::mutex> lock(state_->mutex);
    return state_->changed.wait_for(lock, bound, [&] { return state_->all.size() >= count; });
  }
  std::vector<std::shared_ptr<cmd::Response>> All() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->all;
  }
  std::size_t Count() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->all.size();
  }
  // The answer at `index` once it came (null when it did not within `bound`).
  std::shared_ptr<cmd::Response> At(std::size_t index,
                                    std::chrono::milliseconds bound = std::chrono::seconds(30)) {
    if (!WaitFor(index + 1, bound)) return nullptr;
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->all[index];
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::shared_ptr<cmd::Response>> all;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// A gate that a responder can be made to wait at.
class Gate {
 public:
  void Close() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = false;
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // Waits (bounded) while closed; counts the waiters.
  void Pass() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (open_) return;
    ++waiting_;
    changed_.notify_all();
    changed_.wait_for(lock, std::chrono::seconds(20), [this] { return open_; });
    --waiting_;
  }
  bool WaitForWaiter(std::chrono::milliseconds bound = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, bound, [this] { return waiting_ > 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = true;
  int waiting_ = 0;
};

class DeviceFilesTest : public ManagerTest {
 protected:
  DeviceManager::Settings FileSettings() {
    auto settings = Settings();
    settings.support.fileTransfer = device::file::MakeFileTransferSupport;
    return settings;
  }
  void StartWithFiles() { StartManager(FileSettings()); }

  // Plugs a bar of `product` whose file-transfer frames reach `files`
  // (after `gate`, when given).
  std::shared_ptr<mock::sim::MockUsbDevice> PlugFileBar(const Product& product, const std::string& identity,
                                                        const std::shared_ptr<SimFileDevice>& files,
                                                        std::shared_ptr<Gate> gate = nullptr,
                                                        bool bulk = false) {
    auto spec = BarSpec(product.vendorId, product.productId, product.usbSerial, NewContainer(), true);
    if (bulk) spec.bulk = usbsim::BulkSpec::Simple(512);
    const std::int32_t productType = ProductTypeOf(product.type);
    auto device = mock::sim::MockUsbDevice::Plug(
        spec, std::make_shared<InMemoryMockState>(BarDocument(product, identity)),
        BarFirmware(productType, product.build));
    device->SetFirmwareLoader([files, gate](const usbsim::Transfer& t) {
      std::vector<Bytes> replies;
      if (t.kind == usbsim::TransferKind::BulkOut || t.data.empty() || t.data[0] != kFileTransferReport)
        return replies;
      if (gate) gate->Pass();
      for (Bytes& reply : files->AnswerFile(Bytes(t.data.begin() + 1, t.data.end()))) {
        reply.insert(reply.begin(), kFileTransferReport);
        reply.resize(64, 0);
        replies.push_back(std::move(reply));
      }
      return replies;
    });
    plugged_.push_back(device);
    return device;
  }

  std::shared_ptr<Device> Find(const std::wstring& id) {
    for (const auto& device : manager_->GetDevices()) {
      if (device->GetDeviceId() == id) return device;
    }
    ADD_FAILURE() << "no device";
    return nullptr;
  }
};

inline const Product kKrn120{"KRN120", 0x5C93, 0x0002, "krn120", "release", "1.2.3"};
inline const Product kKrn150{"KRN150", 0x5C93, 0x0001, "krn150", "release", "2.10.44"};

inline constexpr std::uint16_t kIotCredentialsId = 0x0100;
inline constexpr std::uint16_t kMixerEngineId = 0x000A;

}  // namespace bexlon::testing
