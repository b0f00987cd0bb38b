/*
 * Lets camera commands run without a camera. A write leaves its request behind, and the next read
 * returns a copy of that request carrying the scripted reply, so the answer matches what was
 * asked. Tests script the reply and ranges first, run the command, then look at the recorded
 * requests, range queries and read count. One mutex guards the script and the records, but not the
 * `onRead` hook, which has to be set before a command runs on another thread.
 */
#pragma once

// Helpers of the camera command tests: firmware descriptions, the argument
// vector the configuration agent builds, and a camera facade double that
// records the requests it is given, answers with a scripted reply record,
// reports scripted ranges and can refuse, throw or answer nothing.

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "FakeFacade.h"
#include "device/command/CommandRegistry.h"
#include "network/transport/ChannelType.h"
#include "protocol/camera/Packets.h"
#include "protocol/channel/Facade.h"
#include "records/device/firmware/Firmware.h"

namespace bexlon::testing::camera_test {

namespace cmd = device::command;

constexpr int VYC = 3, UVC = 4, KRN120 = 0, HUB = 5;
constexpr int REL = 0, DEV = 1, MFG = 2;
constexpr std::int32_t kFileTransport = static_cast<std::int32_t>(network::transport::ChannelType::File);

// With only a product given, the result is build `REL`, version 10.0.0.
inline std::shared_ptr<device::firmware::Firmware> Firmware(int product, int build = REL, int major = 10,
                                                            int minor = 0, int patch = 0) {
  auto fw = std::make_shared<device::firmware::Firmware>();
  fw->productType = product;
  fw->buildType = build;
  fw->major = major;
  fw->minor = minor;
  fw->patch = patch;
  return fw;
}

// A camera request as the facade received it.
struct SeenRequest {
  std::uint8_t category = 0;
  std::uint8_t function = 0;
  std::int32_t control = 0;
  char op = 0;
  std::string name;
  protocol::Bytes payload;
  // Kept apart from `payload`, which is empty both for a request without a payload and for one
  // whose payload has no bytes.
  bool hasBuffer = false;
  protocol::ValueNames names;
};

class CameraFacade : public protocol::channel::Facade {
 public:
  // Until a test scripts something else, reads that follow a write succeed with status 200 and no
  // data.
  explicit CameraFacade(std::int32_t transport = kFileTransport)
      : Facade(std::make_shared<FakeTransport>(transport)) {
    protocol_ = "config";
    reply_.success = true;
    reply_.status = 200;
  }

  std::shared_ptr<protocol::Packet> Read() override {
    std::shared_ptr<protocol::camera::Packet> request;
    protocol::ReplyParseResult reply;
    bool none = false;
    {
      // The state is copied and the lock released before the hook runs, so `onRead` may call the
      // scripting methods or `Seen` without deadlocking. A reply changed in the hook counts from
      // the next read on.
      std::lock_guard<std::mutex> lock(mutex_);
      ++reads_;
      request = last_;
      reply = reply_;
      none = noReply_;
    }
    // Runs even when no reply will follow, and gets null if no camera request is kept.
    if (onRead) onRead(request.get());
    if (none || !request) return nullptr;
    // The reply goes onto a copy, so the kept request stays as written and a second read without a
    // new write answers it again.
    auto packet = std::make_shared<protocol::camera::Packet>(*request);
    packet->SetReply(reply);
    return packet;
  }
  bool Write(std::shared_ptr<protocol::Packet> packet) override {
    auto request = std::dynamic_pointer_cast<protocol::camera::Packet>(packet);
    std::lock_guard<std::mutex> lock(mutex_);
    // A packet of another type makes the cast null: it clears the kept request, adds nothing to
    // `seen_`, and the next read returns null.
    last_ = request;
    if (request) {
      seen_.push_back({request->categoryId_, request->functionId_, request->controlId_, request->op_,
                       request->name_, request->payload_ ? *request->payload_ : protocol::Bytes{},
                       request->buffer_ != nullptr, request->valueNames_});
    }
    // A refused write has already been recorded and kept by now, so tests can still inspect it.
    return accept_;
  }
  void SetProtocol(const std::string& protocol) override { protocol_ = protocol; }
  bool QueryRange(std::int32_t controlId, std::int64_t* range, bool isCameraControl,
                  std::int64_t reserved) override {
    std::lock_guard<std::mutex> lock(mutex_);
    queries_.push_back({controlId, isCameraControl});
    // The flag is part of the key, so one control number can have two separate ranges. An
    // unscripted pair or a nonzero `reserved` returns false and leaves `range` untouched;
    // otherwise it needs room for minimum, maximum and step.
    const auto found = ranges_.find({controlId, isCameraControl});
    if (found == ranges_.end() || reserved != 0) return false;
    range[0] = found->second[0];
    range[1] = found->second[1];
    range[2] = found->second[2];
    return true;
  }

  // Scripting.
  void AnswerData(protocol::Bytes data) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Starts from a blank result so that no error, status name or message from an earlier script
    // survives.
    reply_ = protocol::ReplyParseResult{};
    reply_.success = true;
    reply_.status = 200;
    reply_.data = std::move(data);
  }
  void AnswerFailure(std::uint8_t status, std::string statusName = "", std::string message = "") {
    std::lock_guard<std::mutex> lock(mutex_);
    reply_ = protocol::ReplyParseResult{};
    reply_.error = true;
    reply_.status = status;
    reply_.statusName = std::move(statusName);
    reply_.message = std::move(message);
  }
  void AnswerNothing() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Nothing sets this back, so a later `AnswerData` has no effect on this facade; the same holds
    // for `RefuseWrites`.
    noReply_ = true;
  }
  void RefuseWrites() {
    std::lock_guard<std::mutex> lock(mutex_);
    accept_ = false;
  }
  void ReportRange(std::int32_t control, bool isCameraControl, std::int64_t min, std::int64_t max,
                   std::int64_t step) {
    std::lock_guard<std::mutex> lock(mutex_);
    ranges_[{control, isCameraControl}] = {min, max, step};
  }

  std::vector<SeenRequest> Seen() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }
  std::vector<std::pair<std::int32_t, bool>> Queries() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return queries_;
  }
  int Reads() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return reads_;
  }

  // Runs inside Read with the kept request (may throw).
  std::function<void(protocol::camera::Packet*)> onRead;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<protocol::camera::Packet> last_;
  protocol::ReplyParseResult reply_;
  bool noReply_ = false;
  bool accept_ = true;
  int reads_ = 0;
  std::map<std::pair<std::int32_t, bool>, std::vector<std::int64_t>> ranges_;
  std::vector<SeenRequest> seen_;
  std::vector<std::pair<std::int32_t, bool>> queries_;
};

// The argument vector of the configuration agent, with `values` when given.
inline std::vector<std::any> Args(std::shared_ptr<device::firmware::Firmware> fw,
                                  std::shared_ptr<protocol::channel::Facade> facade,
                                  const std::vector<int>* values = nullptr) {
  // `std::any` gives a value back only as its exact type, hence the explicit `std::uint8_t` and
  // the facade held as a base-class pointer.
  std::vector<std::any> args{std::move(fw), std::move(facade), std::uint8_t{1}, std::uint8_t{0x7F},
                             std::uint8_t{1}};
  // Added even without values, as an empty vector, so there are six elements either way.
  args.emplace_back(values ? *values : std::vector<int>{});
  return args;
}

inline const cmd::CommandRegistry& CameraRegistry() {
  static const cmd::CommandRegistry registry = [] {
    cmd::CommandRegistry r;
    cmd::RegisterCameraCommands(r);
    return r;
  }();
  return registry;
}

}  // namespace bexlon::testing::camera_test
