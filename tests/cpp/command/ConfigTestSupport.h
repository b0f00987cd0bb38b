// Helpers of the configuration-command table tests: a firmware description,
// the agent's argument vector over a scripted facade, building a named
// configuration command, value-name text and hex forms, and the wire frame
// a configuration request must have.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "FakeFacade.h"
#include "device/command/CommandRegistry.h"
#include "device/configuration/Command.h"
#include "records/device/firmware/Firmware.h"

namespace bexlon::testing::config_support {

using Bytes = std::vector<std::uint8_t>;

constexpr std::int32_t kHidTransport = 0;

inline std::shared_ptr<device::firmware::Firmware> Firmware(int product, int build, int major, int minor,
                                                            int patch) {
  auto fw = std::make_shared<device::firmware::Firmware>();
  fw->productType = product;
  fw->buildType = build;
  fw->major = major;
  fw->minor = minor;
  fw->patch = patch;
  return fw;
}

// [firmware, facade, version 1, sequence 0x7F, source, values].
inline std::vector<std::any> CommandArgs(std::shared_ptr<device::firmware::Firmware> fw,
                                         std::vector<int> values = {}, std::uint8_t source = 1,
                                         std::int32_t transport = kHidTransport) {
  return {std::move(fw),
          std::shared_ptr<protocol::channel::Facade>(std::make_shared<ScriptedFacade>("config", transport)),
          std::uint8_t{1},
          std::uint8_t{0x7F},
          source,
          std::move(values)};
}

inline std::shared_ptr<device::configuration::Command> CreateConfig(
    const device::command::CommandRegistry& registry, const std::string& name, std::vector<std::any> args) {
  auto command =
      device::command::CreateCommand(registry, name, std::move(args), device::command::DiscardResponse);
  auto config = std::dynamic_pointer_cast<device::configuration::Command>(command);
  if (!config) throw std::runtime_error(name + " is not a configuration command");
  return config;
}

// "0=Low;1=Medium" -> {0: "Low", 1: "Medium"}.
inline std::map<std::uint8_t, std::string> ParseNames(const std::string& text) {
  std::map<std::uint8_t, std::string> names;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ';')) {
    const auto eq = item.find('=');
    names[static_cast<std::uint8_t>(std::stoi(item.substr(0, eq)))] = item.substr(eq + 1);
  }
  return names;
}

// "0A 0B" and "0A0B" -> bytes.
inline Bytes FromHex(const std::string& text) {
  Bytes bytes;
  std::string digits;
  for (char c : text) {
    if (c != ' ') digits.push_back(c);
  }
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
    bytes.push_back(static_cast<std::uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

// Upper-case hex, two digits per byte, no separator.
inline std::string ToHex(const Bytes& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string text;
  for (auto b : bytes) {
    text.push_back(digits[b >> 4]);
    text.push_back(digits[b & 15]);
  }
  return text;
}

// CRC-16/MODBUS, written out here so that frames are checked against the
// protocol rather than against the packet code.
inline std::uint16_t Crc16(const Bytes& data, std::size_t begin, std::size_t end) {
  std::uint16_t crc = 0xFFFF;
  for (std::size_t i = begin; i < end; ++i) {
    crc ^= data[i];
    for (int bit = 0; bit < 8; ++bit) {
      crc =
          (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001) : static_cast<std::uint16_t>(crc >> 1);
    }
  }
  return crc;
}

// The configuration frame of an agent's first exchange (version 1, sequence
// 127, source 1).
inline Bytes ConfigFrame(int dest, int cat, int func, char op, const Bytes& payload) {
  Bytes f{1, 0x7F, 1, static_cast<std::uint8_t>(dest), static_cast<std::uint8_t>(payload.size() + 5)};
  const std::uint16_t h = Crc16(f, 0, 5);
  f.push_back(static_cast<std::uint8_t>(h >> 8));
  f.push_back(static_cast<std::uint8_t>(h & 0xFF));
  f.push_back(static_cast<std::uint8_t>(cat));
  f.push_back(static_cast<std::uint8_t>(func));
  f.push_back(static_cast<std::uint8_t>(op));
  f.insert(f.end(), payload.begin(), payload.end());
  const std::uint16_t b = Crc16(f, 7, f.size());
  f.push_back(static_cast<std::uint8_t>(b >> 8));
  f.push_back(static_cast<std::uint8_t>(b & 0xFF));
  return f;
}

// The QLP frame of an agent's first exchange (version 0, sequence 2, no
// acknowledgement): one tagged message (read bit 0x40 for '?', 0x10 unless
// the op is 'M' or 'O'), then the routing section when `routed` (the HID
// transport's routing bytes 1, 1, 2, 2).
inline Bytes QlpFrame(int cat, int func, char op, const Bytes& payload, bool routed) {
  const std::size_t n = payload.size();
  const std::size_t rest = 1 + 4 + n + (routed ? 4 : 0);
  Bytes f{0xCC, 0x00, 0x02, 0x00, static_cast<std::uint8_t>(routed ? 0x05 : 0x01)};
  for (std::size_t l = rest;; l >>= 7) {  // LEB128
    f.push_back(static_cast<std::uint8_t>((l & 0x7F) | (l > 0x7F ? 0x80 : 0)));
    if (l <= 0x7F) break;
  }
  f.push_back(0x01);
  std::uint8_t first = static_cast<std::uint8_t>((n >> 8) & 0x0F);
  if (op == '?' || op == 'O') first |= 0x40;
  if (op != 'M' && op != 'O') first |= 0x10;
  f.insert(f.end(), {first, static_cast<std::uint8_t>(n & 0xFF), static_cast<std::uint8_t>(cat),
                     static_cast<std::uint8_t>(func)});
  f.insert(f.end(), payload.begin(), payload.end());
  if (routed) f.insert(f.end(), {0x92, 0x09, 0x00, 0x00});
  return f;
}

// Reads answer `reply`; writes ('=') are echoed.
inline Responder ReadAnswers(Bytes reply) {
  return [reply](const protocol::Packet* request) -> protocol::SharedBytes {
    if (request == nullptr) return std::make_shared<Bytes>(64, 0);
    const bool write = request->op_ == '=';
    return ReplyTo(*request, write && request->payload_ ? *request->payload_ : reply);
  };
}

}  // namespace bexlon::testing::config_support
