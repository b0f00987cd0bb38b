// The mock-server road: a manager creates a session with mock devices on
// kelmock, and a device client (the role the device-control add-on plays)
// lists them and reads and writes their properties.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "Tours.h"
#include "Utilities/ByteOrder.h"
#include "Utilities/socket_library/DeviceCommand.h"
#include "Utilities/socket_library/MockGuid.h"
#include "Utilities/socket_library/TcpMockClient.h"
#include "mockbench/ManagerClient.h"
#include "platform/process/ChildProcess.h"

namespace bexlon::demo {
namespace {

namespace sl = utilities::socket_library;
using Bytes = std::vector<std::uint8_t>;

// A session token shortened for display; the full token is a credential.
std::string Short(const sl::wire::Guid& guid) { return sl::GuidToString(guid).substr(0, 9) + "...}"; }

// Turns a result code into a condition, 0 being success, and prints the client's own text for a
// failure. Returning a bool lets callers chain steps with || and stop at the first that fails.
bool Check(std::int32_t code, const char* what, sl::TcpMockClient& client) {
  if (code == 0) return true;
  std::printf("  %s failed: %s\n", what, client.FormatError(code).c_str());
  return false;
}

// One device command on the open device; returns the device status.
std::uint8_t Query(sl::TcpMockClient& client, std::uint8_t code, const std::string& text, Bytes& payload) {
  Bytes request, reply;
  sl::EncodeDeviceCommand(code, text, request);
  // A failed exchange is reported as a device status too, so callers have one kind of result to
  // test. The payload is then left as the caller passed it.
  if (client.SendDeviceData(request, reply) != 0) return sl::kDeviceStatusServerError;
  return sl::DecodeDeviceReply(reply, payload);
}

// Writes one text value. Its bytes go out without a terminating zero, and any data in the reply is
// dropped; only the status is returned.
std::uint8_t Store(sl::TcpMockClient& client, const std::string& path, const std::string& value) {
  Bytes request, reply, payload;
  sl::EncodeResourceCommand(sl::kSetString, path, Bytes(value.begin(), value.end()), request);
  if (client.SendDeviceData(request, reply) != 0) return sl::kDeviceStatusServerError;
  return sl::DecodeDeviceReply(reply, payload);
}

std::string Text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

}  // namespace

// Runs the whole tour and returns false at the first setup step that fails. The server object is
// declared before both clients, so on every return the clients are destroyed first and the process
// last.
bool RunMockServerTour(const std::string& kelmockPath) {
  std::printf("\n== Mock device server (kelmock)\n");
  // kelmock on a free loopback port, with an environment of PATH alone; its
  // listening line tells that it is ready. The process object stops it.
  platform::process::ChildProcess server;
  platform::process::ChildProcess::Options options;
  options.executable = kelmockPath;
  options.arguments = {std::string(platform::process::kPortPlaceholder), "127.0.0.1"};
  options.environment = {"PATH=/usr/bin:/bin"};
  const std::uint16_t portNumber =
      platform::process::StartOnFreeLoopbackPort(server, options, "listening on ", std::chrono::seconds(5));
  // Port 0 is the sign that kelmock did not start or did not print its listening line in time.
  if (portNumber == 0) {
    std::printf("  could not start %s\n", kelmockPath.c_str());
    return false;
  }
  const std::string port = std::to_string(portNumber);
  std::printf("  kelmock listening on 127.0.0.1:%s\n", port.c_str());

  mockbench::ManagerClient manager("localhost", port);
  sl::wire::Guid token;
  // The order matters: creating the session fills in the token that opening it needs, and || skips
  // the later calls once one has failed.
  if (!Check(manager.Initialize(), "manager initialise", manager) ||
      !Check(manager.CreateSession(token), "create session", manager) ||
      !Check(manager.OpenSession(token), "open session", manager)) {
    return false;
  }
  std::printf("  manager: session %s created\n", Short(token).c_str());
  for (const char* product : {"krn160", "vyc70", "ZEP_SystemHub"}) {
    sl::wire::Guid id;
    // Plug needs the id that CreateDevice fills in, so it stands second in the condition.
    if (!Check(manager.CreateDevice(product, id, false, "1.6.2"), "create device", manager) ||
        !Check(manager.Plug(id), "plug", manager)) {
      return false;
    }
    std::printf("  manager: created and plugged a %s\n", product);
  }

  // A second connection in the device client's role. The token is all it takes over from the
  // manager, and it leads to the same session and its devices.
  sl::TcpMockClient client("localhost", port, sl::kDeviceClientMode);
  std::vector<sl::MockDeviceRecord> records;
  if (!Check(client.Initialize(), "device client initialise", client) ||
      !Check(client.OpenSession(token), "open session", client) ||
      !Check(client.ListDevices(records), "list devices", client)) {
    return false;
  }
  std::printf("  device client: %zu devices in the session\n", records.size());
  for (const auto& record : records) {
    // The name is padded to 14 columns, one more than ZEP_SystemHub, the longest of the three, so
    // the ids line up.
    std::printf("    %-14s vid %04X pid %04X\n", record.ProductType().c_str(), record.VendorId(),
                record.ProductId());
  }

  sl::MockDeviceRecord opened;
  // Takes the first device listed, whichever product that is, so the lines below print the type
  // from the opened record and not a fixed name.
  if (!Check(client.OpenDevice(records.front().DeviceId(), opened), "open device", client)) return false;
  Bytes payload;
  Query(client, sl::kGetString, "state\\firmwareVersion", payload);
  std::printf("  %s: firmwareVersion = %s\n", opened.ProductType().c_str(), Text(payload).c_str());
  Query(client, sl::kGetString, "state\\speakerVolume", payload);
  std::printf("  %s: speakerVolume = %s\n", opened.ProductType().c_str(), Text(payload).c_str());
  Store(client, "state\\speakerVolume", "42");
  // The value is read again through the server, so the line printed shows what the device now
  // holds, not the text that was sent.
  Query(client, sl::kGetString, "state\\speakerVolume", payload);
  std::printf("  %s: speakerVolume set to 42, reads back %s\n", opened.ProductType().c_str(),
              Text(payload).c_str());
  // The value arrives as four big-endian bytes, and GetBe32 reads four, so the size is tested
  // first: 00 00 00 2D would print as 45. If the query fails, the tour skips this line and goes
  // on.
  if (Query(client, sl::kGenerateDynamicValue, "coreTemperature", payload) == 0 && payload.size() == 4) {
    const unsigned value = utilities::GetBe32(payload.data());
    std::printf("  %s: coreTemperature (a generated live value) = %u\n", opened.ProductType().c_str(), value);
  }
  // Teardown runs inward to outward: the client lets go of its device, then the manager closes the
  // session and deletes it by its token.
  client.CloseDevice();

  manager.CloseSession();
  manager.DeleteSession(token);
  std::printf("  manager: session deleted; stopping kelmock\n");
  return true;
}

}  // namespace bexlon::demo
