// Reading and writing fixed-size integers in a given byte order.
//
// The device protocols carry big-endian numbers (configuration, file
// transfer, firmware load, block transfer, device command frames inside mock
// data), the mock-server headers and the Windows structures (hub I/O
// controls, property buffers, camera records) little-endian ones. Every layer
// that packs or unpacks such a number uses these helpers instead of its own:
// the platform layer directly, the layers above through
// Utilities/ByteOrder.h, which offers the same functions in
// `bexlon::utilities`.
//
// The Get functions read from a pointer that the caller has checked to hold
// enough bytes; the checked forms take a buffer and an offset and return
// false when the number does not fit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace bexlon::platform {

inline std::uint16_t GetBe16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>((static_cast<std::uint16_t>(p[0]) << 8) | p[1]);
}
inline std::uint32_t GetBe32(const std::uint8_t* p) {
  return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
         (static_cast<std::uint32_t>(p[2]) << 8) | static_cast<std::uint32_t>(p[3]);
}
inline std::uint64_t GetBe64(const std::uint8_t* p) {
  return (static_cast<std::uint64_t>(GetBe32(p)) << 32) | GetBe32(p + 4);
}
inline std::uint16_t GetLe16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (static_cast<std::uint16_t>(p[1]) << 8));
}
inline std::uint32_t GetLe32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline std::uint64_t GetLe64(const std::uint8_t* p) {
  return static_cast<std::uint64_t>(GetLe32(p)) | (static_cast<std::uint64_t>(GetLe32(p + 4)) << 32);
}

// Checked reads: false (and `out` untouched) when bytes [offset, offset + N)
// are not all inside `bytes`.
inline bool GetBe16(const std::vector<std::uint8_t>& bytes, std::size_t offset, std::uint16_t& out) {
  if (offset > bytes.size() || bytes.size() - offset < 2) return false;
  out = GetBe16(bytes.data() + offset);
  return true;
}
inline bool GetBe32(const std::vector<std::uint8_t>& bytes, std::size_t offset, std::uint32_t& out) {
  if (offset > bytes.size() || bytes.size() - offset < 4) return false;
  out = GetBe32(bytes.data() + offset);
  return true;
}
inline bool GetLe16(const std::vector<std::uint8_t>& bytes, std::size_t offset, std::uint16_t& out) {
  if (offset > bytes.size() || bytes.size() - offset < 2) return false;
  out = GetLe16(bytes.data() + offset);
  return true;
}
inline bool GetLe32(const std::vector<std::uint8_t>& bytes, std::size_t offset, std::uint32_t& out) {
  if (offset > bytes.size() || bytes.size() - offset < 4) return false;
  out = GetLe32(bytes.data() + offset);
  return true;
}

inline void PutBe16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
inline void PutBe32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}
inline void PutBe64(std::uint8_t* p, std::uint64_t v) {
  PutBe32(p, static_cast<std::uint32_t>(v >> 32));
  PutBe32(p + 4, static_cast<std::uint32_t>(v));
}
inline void PutLe16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void PutLe32(std::uint8_t* p, std::uint32_t v) {
  PutLe16(p, static_cast<std::uint16_t>(v));
  PutLe16(p + 2, static_cast<std::uint16_t>(v >> 16));
}

inline void PutLe64(std::uint8_t* p, std::uint64_t v) {
  PutLe32(p, static_cast<std::uint32_t>(v));
  PutLe32(p + 4, static_cast<std::uint32_t>(v >> 32));
}

inline void AppendBe16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
inline void AppendBe32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  AppendBe16(out, static_cast<std::uint16_t>(v >> 16));
  AppendBe16(out, static_cast<std::uint16_t>(v));
}
inline void AppendBe64(std::vector<std::uint8_t>& out, std::uint64_t v) {
  AppendBe32(out, static_cast<std::uint32_t>(v >> 32));
  AppendBe32(out, static_cast<std::uint32_t>(v));
}
inline void AppendLe16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
inline void AppendLe32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  AppendLe16(out, static_cast<std::uint16_t>(v));
  AppendLe16(out, static_cast<std::uint16_t>(v >> 16));
}
inline void AppendLe64(std::vector<std::uint8_t>& out, std::uint64_t v) {
  AppendLe32(out, static_cast<std::uint32_t>(v));
  AppendLe32(out, static_cast<std::uint32_t>(v >> 32));
}

}  // namespace bexlon::platform
