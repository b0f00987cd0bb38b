// Helpers of the mock connection tests: a temporary directory, files, the
// trace log and the diagnostics sink captured, a recorder of monitor events,
// and a kelmock session driven in the manager role.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "../../support/DiagnosticCapture.h"
#include "../../support/WithoutAccessOverride.h"
#include "Utilities/logging/Diagnostics.h"
#include "Utilities/logging/TraceAgent.h"
#include "Utilities/socket_library/MockGuid.h"
#include "device/configuration/Agent.h"
#include "device/configuration/Sleeper.h"
#include "mock/channel/Mock.h"
#include "mock/sim/MockUsbDevice.h"
#include "mockbench/ManagerClient.h"
#include "network/physical/ConnectionMonitor.h"

namespace bexlon::testing {

namespace fs = std::filesystem;
using json = nlohmann::json;
using mock::KeyPath;
using protocol::Bytes;

// A fresh directory under the system's temporary directory, removed with
// everything in it. Its path is its real path (a temporary directory
// reached through a symbolic link followed): the mock monitor names the
// files it lists by their real paths.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "bexlon-mockconn-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data()) != nullptr ? fs::canonical(pattern) : fs::path();
  }
  ~TempDir() {
    std::error_code ec;
    // Restore permissions a test took away, so that the removal works.
    for (auto it = fs::recursive_directory_iterator(path_, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      std::error_code ignored;
      if (!it->is_symlink(ignored))
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

inline void WriteText(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

inline std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline json ReadJsonFile(const fs::path& path) { return json::parse(ReadText(path)); }

// A JSON array of `count` empty objects: small text, a large parsed form.
inline std::string DenseDocument(std::size_t count) {
  std::string text = "[";
  for (std::size_t i = 0; i < count; ++i) text += i == 0 ? "{}" : ",{}";
  return text + "]";
}

// Records the trace log for one test (the log records nothing otherwise).
class TraceCapture {
 public:
  TraceCapture() { utilities::logging::g_traceAgent.Initialize(2000, false); }
  ~TraceCapture() { utilities::logging::g_traceAgent.Initialize(0, false); }
  std::string Text() {
    std::ostringstream out;
    utilities::logging::g_traceAgent.Dump(out, 2000);
    return out.str();
  }
  bool Contains(const std::string& part) { return Text().find(part) != std::string::npos; }
};

// Added and removed events of one monitor, as "+name" and "-name".
class EventRecorder {
 public:
  explicit EventRecorder(network::physical::ConnectionMonitor& monitor) : monitor_(monitor) {
    id_ = monitor.publisher.Subscribe(
        [this](void*, const utilities::event::EventArgs<network::physical::ConnectionState>& args) {
          const auto& state = args.Payload();
          std::lock_guard<std::mutex> lock(mutex_);
          events_.push_back((state.added ? "+" : "-") + Narrow(state.connection->name_));
          connections_.push_back(state.connection);
          changed_.notify_all();
        });
  }
  ~EventRecorder() { monitor_.publisher.Unsubscribe(id_); }

  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  std::vector<std::shared_ptr<network::physical::Connection>> Connections() {
    std::lock_guard<std::mutex> lock(mutex_);
    return connections_;
  }
  // Waits until at least `count` events arrived; false after `bound`.
  bool WaitForCount(std::size_t count, std::chrono::milliseconds bound = std::chrono::seconds(5)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, bound, [&] { return events_.size() >= count; });
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.clear();
    connections_.clear();
  }
  static std::string Narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }

 private:
  network::physical::ConnectionMonitor& monitor_;
  std::int32_t id_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
  std::vector<std::shared_ptr<network::physical::Connection>> connections_;
};

// Waits (bounded, polling) until `condition` holds.
inline bool Eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds bound = std::chrono::seconds(5)) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// A configuration agent over one mock facade, set up as the device core sets
// up a mock device's agent; the agent's pauses are skipped.
class AgentOver {
 public:
  AgentOver(std::int32_t product, std::int32_t build, int major, int minor,
            const std::shared_ptr<protocol::channel::Facade>& channel,
            const std::string& protocol = "config") {
    const auto facade = std::dynamic_pointer_cast<protocol::channel::Mock>(channel);
    EXPECT_TRUE(facade);
    device::configuration::SetSleeper([](std::chrono::milliseconds) {});
    auto firmware = std::make_shared<device::firmware::Firmware>();
    firmware->productType = product;
    firmware->buildType = build;
    firmware->major = major;
    firmware->minor = minor;
    agent_ = std::make_unique<device::configuration::Agent>(product);
    agent_->SetFirmware(firmware);
    facade->SetProtocol(protocol);
    facade->SetSupportedCommands(mock::sim::CommandIdentifiers(*firmware).Descriptors());
    agent_->AddChannel(protocol == "quorlink" ? "mock-qlp" : "mock", facade);
  }
  ~AgentOver() {
    agent_.reset();
    device::configuration::SetSleeper({});
  }
  std::shared_ptr<device::command::Response> Invoke(const std::string& name,
                                                    const std::vector<int>& values = {}) {
    std::shared_ptr<device::command::Response> response;
    agent_->Invoke(name, values,
                   [&](std::shared_ptr<device::command::Response> r) { response = std::move(r); });
    return response;
  }

 private:
  std::unique_ptr<device::configuration::Agent> agent_;
};

}  // namespace bexlon::testing
