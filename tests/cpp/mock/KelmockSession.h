// Test helper: the real kelmock binary with one open session, driven in the
// manager role (creating, plugging, deleting devices and reading their
// documents), for the suites that see a session through the device-client
// road.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "../mockserver/KelmockProcess.h"
#include "Utilities/ByteOrder.h"
#include "Utilities/socket_library/DeviceCommand.h"
#include "Utilities/socket_library/MockGuid.h"
#include "mockbench/ManagerClient.h"

namespace bexlon::testing {

class KelmockSession {
 public:
  using Guid = utilities::socket_library::Guid;

  explicit KelmockSession(std::vector<std::string> serverArgs = {"--reboot-ms", "300"})
      : server_(std::move(serverArgs)), manager_("localhost", server_.portText(), SetUpClientTimeouts()) {
    EXPECT_TRUE(server_.Running());
    EXPECT_EQ(manager_.Initialize(), 0);
    EXPECT_EQ(manager_.CreateSession(token_), 0);
    EXPECT_EQ(manager_.OpenSession(token_), 0);
  }

  std::string Port() const { return server_.portText(); }
  std::string Token() const { return utilities::socket_library::GuidToString(token_); }
  KelmockProcess& Server() { return server_; }

  // A device of `product` (product form), plugged in.
  Guid CreateDevice(const std::string& product, const std::string& version = "1.2.3") {
    Guid id;
    EXPECT_EQ(manager_.CreateDevice(product, id, false, version), 0) << product;
    EXPECT_EQ(manager_.Plug(id), 0);
    return id;
  }
  // A device whose document is `document` (document form), plugged in.
  Guid CreateDocumentDevice(const nlohmann::json& document) {
    const std::string text = document.dump();
    Guid id;
    EXPECT_EQ(manager_.CreateDevice(std::vector<std::uint8_t>(text.begin(), text.end()), id), 0);
    EXPECT_EQ(manager_.Plug(id), 0);
    return id;
  }
  int Delete(const Guid& id) { return manager_.DeleteDevice(id); }
  int Unplug(const Guid& id) { return manager_.Unplug(id); }
  int Plug(const Guid& id) { return manager_.Plug(id); }

  // A device command sent in the manager role (a reset to the default
  // status, 33; a text set, 35, of the document member `name` names, its
  // keys separated by "\\"; a factory reset, 102); its reply's status, or -1
  // when it got none.
  int Command(const Guid& id, std::uint8_t code, const std::string& name = {},
              const std::vector<std::uint8_t>& data = {}) {
    namespace sl = utilities::socket_library;
    sl::MockDeviceRecord record;
    if (manager_.OpenDevice(id, record) != 0) return -1;
    std::vector<std::uint8_t> request;
    if (sl::IsResourceFormCode(code)) {
      sl::EncodeResourceCommand(code, name, data, request);
    } else {
      sl::EncodeSimpleCommand(code, data.data(), data.size(), request);
    }
    std::vector<std::uint8_t> reply;
    const int sent = manager_.SendDeviceData(request, reply);
    manager_.CloseDevice();
    return sent != 0 || reply.size() < 2 ? -1 : reply[1];
  }

  // The device's whole document as the server keeps it (null on failure).
  nlohmann::json Document(const Guid& id) {
    utilities::socket_library::MockDeviceRecord record;
    if (manager_.OpenDevice(id, record) != 0) return nullptr;
    std::vector<std::uint8_t> request = {66};
    utilities::AppendBe32(request, 7);
    for (char c : std::string("current")) request.push_back(static_cast<std::uint8_t>(c));
    std::vector<std::uint8_t> reply;
    const int sent = manager_.SendDeviceData(request, reply);
    manager_.CloseDevice();
    if (sent != 0 || reply.size() < 6 || reply[1] != 0) return nullptr;
    return nlohmann::json::parse(reply.begin() + 6, reply.end(), nullptr, false);
  }

 private:
  KelmockProcess server_;
  mockbench::ManagerClient manager_;
  Guid token_;
};

}  // namespace bexlon::testing
