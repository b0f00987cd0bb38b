// One mock device of a server session, driven through the manager-role
// client: plug and unplug, bars, factory reset, its state saved to a file,
// and its audio and bubble-location resources.
//
// Every operation asks the server again; nothing of the device is cached.
// Plugging and unplugging are session-level requests; every other operation
// opens the device on the server, sends one device command, reads the reply
// and closes the device again, on every way out: a failure never leaves the
// device open for a later command to reach. A device that cannot be opened
// is not sent the command.
//
// Failures throw ScriptError (plain Errors) with the texts the script sees;
// the lines the operations print go to the diagnostics sink (standard
// output). The client is shared with the manager that made the device and
// with its other devices; it is used from one thread at a time (the
// JavaScript thread), which every call blocks for its whole exchange.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "mockbench/ManagerClient.h"
#include "mockbench/Resources.h"

namespace bexlon::mockbench {

struct MockDeviceInfo {
  std::string type;  // the record's product type text
  std::string id;    // the record's serial text
};

class MockDeviceControl {
 public:
  // Bar tasks reported as running are polled at most this often (300 ms
  // apart) before the operation gives up.
  static constexpr int kMaxTaskStatusPolls = 100;

  MockDeviceControl(std::shared_ptr<ManagerClient> client, const Guid& id);

  const std::shared_ptr<ManagerClient>& client() const { return client_; }
  const Guid& id() const { return id_; }

  // Type and serial from the session's device list; none when the session
  // does not list the device.
  std::optional<MockDeviceInfo> Info();
  // Plugs the device in.
  void Connect();
  // Unplugs a plugged device: true; false when it is not listed or not
  // plugged.
  bool Disconnect();
  // Bars 0 to 5; waits while the server reports the bar task as running.
  void ConnectBar(std::int32_t bar);
  void DisconnectBar(std::int32_t bar);
  void FactoryReset();
  // Writes the device's current state as JSON (members sorted, two-space
  // indent, no final newline). An existing path is refused unless `force`.
  void Save(const std::string& path, bool force);
  // Sends the file's bytes as the audio resource, entry "0".
  void SetAudioFile(const std::string& path);
  // Sends the bubble-location file as the "bubble_locations" resource.
  void SetBubbleFile(const std::string& path);

 private:
  class OpenDevice;

  void BarCommand(std::int32_t bar, bool connect);
  void SetResource(const Bytes& request, const std::string& method, const std::string& command,
                   const std::string& firstReplyLine);

  std::shared_ptr<ManagerClient> client_;
  Guid id_;
};

}  // namespace bexlon::mockbench
