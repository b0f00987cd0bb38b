// Test helper: a mock server on a thread that answers a manager-role client
// correctly at the server and session levels (init, open session, open and
// close device, close session) and answers each device-data request with
// the next scripted action, so that a test can make the device misbehave:
// an odd device reply, a reply that is not a server reply, half a reply, or
// no reply at all. Every request is logged. The thread serves the client's
// connections one after another, as kelmock does: one that the client
// closes (after a reply it could not frame) is followed by the client's
// next, which goes on in the protocol state reached (no new init). It ends
// when the server hangs up or the destructor stops it.
#pragma once

#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../utilities/socket_fake_server.h"
#include "Utilities/ByteOrder.h"
#include "Utilities/socket_library/DeviceCommand.h"
#include "mockbench/ManagerClient.h"

namespace bexlon::test {

struct BenchRequest {
  std::uint32_t state = 0;
  std::uint32_t command = 0;
  std::vector<std::uint8_t> payload;
};

struct DeviceAction {
  enum class Kind { kReply, kRaw, kHalfReply, kSilence, kHangUp } kind = Kind::kReply;
  std::vector<std::uint8_t> bytes;  // the device reply frame (kReply, kHalfReply) or raw bytes (kRaw)

  static DeviceAction Status(std::uint8_t code, std::uint8_t status) {
    return {Kind::kReply, {code, status}};
  }
  static DeviceAction Data(std::uint8_t code, const std::string& payload) {
    DeviceAction action{Kind::kReply, {}};
    utilities::socket_library::AppendDeviceReply(
        action.bytes, code, 0, reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size());
    return action;
  }
};

class ScriptedBenchServer {
 public:
  explicit ScriptedBenchServer(std::deque<DeviceAction> actions) : actions_(std::move(actions)) {
    thread_ = std::thread([this] { Serve(); });
  }
  ~ScriptedBenchServer() {
    stop_ = true;
    thread_.join();
  }
  ScriptedBenchServer(const ScriptedBenchServer&) = delete;
  ScriptedBenchServer& operator=(const ScriptedBenchServer&) = delete;

  std::string host() const { return server_.host(); }
  std::string port() const { return server_.port(); }
  std::vector<BenchRequest> requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  // Device commands (codes) received, in order.
  std::vector<std::uint8_t> deviceCodes() {
    std::vector<std::uint8_t> codes;
    for (const auto& r : requests())
      if (r.state == 3 && r.command == 1 && !r.payload.empty()) codes.push_back(r.payload[0]);
    return codes;
  }
  // Whether the last device-level request was a close.
  bool deviceClosedLast() {
    const auto all = requests();
    for (auto it = all.rbegin(); it != all.rend(); ++it)
      if (it->state == 3) return it->command == 0;
    return true;
  }

 private:
  static constexpr int kPollMs = 100;

  std::vector<std::uint8_t> ReadSome(std::size_t n) {
    for (;;) {
      std::vector<std::uint8_t> bytes = server_.Read(n, kPollMs);
      while (!bytes.empty() && bytes.size() < n && !stop_) {
        const auto more = server_.Read(n - bytes.size(), kPollMs);
        bytes.insert(bytes.end(), more.begin(), more.end());
        if (more.empty()) break;
      }
      if (!bytes.empty() || stop_ || server_.PeerClosed()) return bytes;
    }
  }

  void Serve() {
    const wire::Guid serverId = MakeGuid(200);
    bool initialized = false;
    while (!stop_) {
      if (!server_.Accept(kPollMs)) continue;
      if (!initialized) {
        const auto init = ReadSome(wire::kInitMessageSize);
        if (init.size() != wire::kInitMessageSize) return;
        server_.Write(InitReply(wire::GetGuid(init.data() + 4), serverId));
        initialized = true;
      }
      if (!ServeConnection(serverId)) return;
    }
  }

  // False when the server ends, true when the client closed the connection.
  bool ServeConnection(const wire::Guid& serverId) {
    using utilities::GetLe32;
    while (!stop_) {
      auto head = ReadSome(8);
      if (head.size() != 8) return server_.PeerClosed();
      BenchRequest request;
      request.state = GetLe32(head.data() + 4);
      if (request.state == 1) {
        const auto rest = ReadSome(36);
        if (rest.size() != 36) return server_.PeerClosed();
        request.command = GetLe32(rest.data() + 16);
        request.payload.assign(rest.begin() + 20, rest.end());
      } else {
        const auto rest = ReadSome(24);
        if (rest.size() != 24) return server_.PeerClosed();
        request.command = GetLe32(rest.data() + 16);
        const std::uint32_t length = GetLe32(rest.data() + 20);
        if (length > 0) request.payload = ReadSome(length);
      }
      {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(request);
      }
      if (request.state == 3 && request.command == 1) {
        if (!Answer(serverId)) return false;
        continue;
      }
      std::vector<std::uint8_t> data;
      if (request.state == 2 && request.command == 8)
        data = DeviceRecordBytes(wire::GetGuid(request.payload.data()), "krn160", 0x5C93, 3);
      if (request.state == 2 && request.command == 1) data = Le32(0);
      server_.Write(Reply(serverId, request.state, 0, request.command, data));
    }
    return false;
  }

  bool Answer(const wire::Guid& serverId) {
    DeviceAction action{DeviceAction::Kind::kSilence, {}};
    if (!actions_.empty()) {
      action = actions_.front();
      actions_.pop_front();
    }
    const auto reply =
        Reply(serverId, 3, 0, 1, Concat(Le32(static_cast<std::uint32_t>(action.bytes.size())), action.bytes));
    switch (action.kind) {
      case DeviceAction::Kind::kReply:
        return server_.Write(reply);
      case DeviceAction::Kind::kRaw:
        return server_.Write(action.bytes);
      case DeviceAction::Kind::kHalfReply:
        return server_.Write(std::vector<std::uint8_t>(reply.begin(), reply.begin() + reply.size() / 2));
      case DeviceAction::Kind::kSilence:
        return true;
      case DeviceAction::Kind::kHangUp:
        server_.CloseConnection();
        return false;
    }
    return false;
  }

  FakeMockServer server_;
  std::deque<DeviceAction> actions_;
  std::mutex mutex_;
  std::vector<BenchRequest> requests_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace bexlon::test
