// Bubble locations for a mock device: read from a JSON file and turned into
// the little-endian block that the set-resource command sends as
// "bubble_locations".
//
// File: an object with "blIntervalMs" (integer, milliseconds; its low 16 bits
// are kept; 5 when absent or not an integer) and "bubbleLocations" (an array
// of objects with "x", "y", "z", "bp_level_smooth", "bp_level_raw" and either
// "flags" or the five Boolean flag keys). Numbers take a Boolean (0 or 1), an
// integer (its low bits) or a fractional number (truncated towards zero);
// another type raises the JSON library's type error 302, as does a flag key
// that is not a Boolean. Elements that lack a required key are skipped.
//
// Block: interval (u16), count N (u32), then N records of 22 bytes: x, y, z
// (i32), bp_level_smooth, bp_level_raw (u32), flags (u16).
//
// Pure functions apart from reading the file (bounded as in Files.h); any
// thread.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace bexlon::mockbench {

inline constexpr std::uint16_t kFarEnd = 1;
inline constexpr std::uint16_t kNoise = 2;
inline constexpr std::uint16_t kSpeaker = 4;
inline constexpr std::uint16_t kVoiceAmpSignal = 8;
inline constexpr std::uint16_t kVoiceActivityDetected = 16;

inline constexpr std::size_t kBubbleRecordSize = 22;
inline constexpr std::size_t kBubbleHeaderSize = 6;

struct BubbleLocation {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t z = 0;
  std::uint32_t bp_level_smooth = 0;
  std::uint32_t bp_level_raw = 0;
  std::uint16_t flags = 0;
};

struct BubbleLocations {
  std::vector<BubbleLocation> entries;
  std::uint16_t intervalMs = 5;
  bool hasEntries = false;
};

// Reads the file at `path`. An empty path, a file that cannot be read (or is
// above the size bound), text that is not JSON (or nests too deep), a root
// that is not an object and a missing or non-array "bubbleLocations" give a
// result without entries. Throws nlohmann::json::type_error for a value of
// the wrong type.
BubbleLocations ReadBubbleLocationsFile(const std::string& path);

// The same on a parsed document.
BubbleLocations ReadBubbleLocations(const nlohmann::json& root);

// The flag bits of one location from its five Boolean keys.
std::uint16_t ReadBubbleFlags(const nlohmann::json& location);

// The block, or null when `locations` has no entries.
std::shared_ptr<std::vector<std::uint8_t>> SerializeBubbleLocations(const BubbleLocations& locations);

}  // namespace bexlon::mockbench
