// Hex-string helpers for the golden-frame tables: "CC 00 02" <-> bytes.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace bexlon::protocol::testing {

// Splits at white space and reads each token as one base-16 number, so blanks between bytes are
// required: "CC0002" would be a single number cut to 02. A token that is no number throws, and an
// empty text gives no bytes.
inline std::vector<uint8_t> FromHex(const std::string& text) {
  std::vector<uint8_t> out;
  std::istringstream in(text);
  std::string token;
  while (in >> token) out.push_back(static_cast<uint8_t>(std::stoul(token, nullptr, 16)));
  return out;
}

inline std::shared_ptr<std::vector<uint8_t>> SharedHex(const std::string& text) {
  return std::make_shared<std::vector<uint8_t>>(FromHex(text));
}

inline std::string ToHex(const std::vector<uint8_t>& bytes) {
  std::string out;
  // Room for a blank, two digits and the terminating null.
  char cell[4];
  for (size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(cell, sizeof cell, i == 0 ? "%02X" : " %02X", bytes[i]);
    out += cell;
  }
  return out;
}

// `bytes` padded with zeros to `size`, as a received report.
inline std::shared_ptr<std::vector<uint8_t>> Report(std::vector<uint8_t> bytes, size_t size) {
  // Input already longer than `size` keeps its length; nothing is cut.
  if (bytes.size() < size) bytes.resize(size, 0);
  return std::make_shared<std::vector<uint8_t>>(std::move(bytes));
}

}  // namespace bexlon::protocol::testing
