// Helpers of the mock facade tests: an in-memory mock that counts its
// brackets, request packets by name, hex texts, and default documents.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "mock/DefaultStatus.h"
#include "mock/channel/InMemoryMock.h"
#include "protocol/configuration/Packet.h"

namespace bexlon::testing {

using json = nlohmann::json;
using protocol::Bytes;
using protocol::channel::InMemoryMock;
using protocol::channel::InMemoryMockState;

// "01 2c" -> bytes.
inline Bytes FromHex(const std::string& text) {
  std::istringstream in(text);
  Bytes bytes;
  unsigned value = 0;
  while (in >> std::hex >> value) bytes.push_back(static_cast<std::uint8_t>(value));
  return bytes;
}

inline std::string ToHex(const Bytes& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (auto b : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// An in-memory mock that records its brackets and can refuse to open.
class CountingMock : public InMemoryMock {
 public:
  using InMemoryMock::InMemoryMock;
  bool Open() override {
    ++opens;
    return !failOpen && InMemoryMock::Open();
  }
  bool Close(bool save) override {
    ++closes;
    if (save) ++saves;
    return InMemoryMock::Close(save);
  }
  std::string Reboot() override {
    ++reboots;
    return InMemoryMock::Reboot();
  }
  int opens = 0, closes = 0, saves = 0, reboots = 0;
  bool failOpen = false;
};

// A mock facade over `document` with the protocol selected.
inline std::shared_ptr<CountingMock> MakeMock(json document, const std::string& protocol = "config") {
  auto mock = std::make_shared<CountingMock>(std::make_shared<InMemoryMockState>(std::move(document)));
  mock->SetProtocol(protocol);
  return mock;
}

// A configuration request for `name` (identifiers 0x10/0x20, destination 4);
// op '?' without payload, '=' with.
inline std::shared_ptr<protocol::configuration::Packet> ConfigRequest(const std::string& name,
                                                                      const Bytes& payload = {},
                                                                      protocol::ValueNames names = {}) {
  return std::make_shared<protocol::configuration::Packet>(1, 7, 1, 4, 0x10, 0x20,
                                                           std::make_shared<Bytes>(payload), name, names);
}

// The default status of a product, as a complete mock document.
inline json DefaultDocument(const std::string& type, const std::string& build = "release",
                            const std::string& version = "2.0.0") {
  json file = {{"type", type}, {"buildType", build}, {"state", {{"firmwareVersion", version}}}};
  if (type == "krn150" || type == "dual-krn") {
    file["boxAddress"] = "AA0000000001";
  } else {
    file["serialNumber"] = "MK000TEST000001";
  }
  json defaults;
  std::string error;
  EXPECT_TRUE(mock::BuildDefaultStatusForMockFile(file, defaults, &error)) << type << ": " << error;
  return defaults;
}

// Runs a test with the local time zone set to UTC.
class LocalTimeUtc : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    if (tz != nullptr) saved_ = tz;
    hadTz_ = tz != nullptr;
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void TearDown() override {
    if (hadTz_) {
      setenv("TZ", saved_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::string saved_;
  bool hadTz_ = false;
};

}  // namespace bexlon::testing
