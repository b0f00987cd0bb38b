/*
 * Turns a bubble-location document into the byte block sent to a mock device. Data runs one way:
 * file bytes are parsed, the parsed root becomes a BubbleLocations value, and the serializer packs
 * that value. Unusable input gives a result without entries, and the serializer answers it with
 * null, so a caller has one test for nothing to send. A value of the wrong type is different: the
 * JSON library's type error passes through every step to the caller.
 */
#include "mockbench/BubbleLocations.h"

#include <cmath>

#include "Utilities/ByteOrder.h"
#include "mockbench/Files.h"

namespace bexlon::mockbench {
namespace {

using Json = nlohmann::json;

// A number of the JSON document as an integer of type T: a Boolean is 0 or
// 1, an integer keeps its low bits, a fractional number is truncated towards
// zero and then keeps its low bits (0 when it is not finite or lies beyond
// 64 bits). Any other type raises the library's own type error.
template <typename T>
T ReadNumber(const Json& value) {
  if (value.is_number_float()) {
    const double truncated = std::trunc(value.get<double>());
    // Converting a double outside the 64-bit range is undefined behaviour, so the bound sits just
    // below 2^63 (about 9.223e18).
    if (!std::isfinite(truncated) || truncated < -9.2e18 || truncated > 9.2e18) return 0;
    // The step through the signed type keeps negative values: -1.5 becomes -1 and, as a 16-bit
    // unsigned value, 65535.
    return static_cast<T>(static_cast<std::uint64_t>(static_cast<std::int64_t>(truncated)));
  }
  // The library counts unsigned values as integers too, so this test comes first and the next one
  // meets signed values only.
  if (value.is_number_unsigned()) return static_cast<T>(value.get<std::uint64_t>());
  if (value.is_number_integer()) return static_cast<T>(static_cast<std::uint64_t>(value.get<std::int64_t>()));
  return value.get<T>();  // Booleans convert; other types raise type_error 302
}

}  // namespace

std::uint16_t ReadBubbleFlags(const Json& location) {
  if (!location.is_object()) return 0;
  // In ascending order of the key names.
  static const struct {
    const char* key;
    std::uint16_t bit;
  } kFlags[] = {{"bp_far_end", kFarEnd},
                {"bp_noise", kNoise},
                {"bp_speaker", kSpeaker},
                {"bp_voice_activity_detected", kVoiceActivityDetected},
                {"bp_voice_amp_signal", kVoiceAmpSignal}};
  std::uint16_t flags = 0;
  for (const auto& flag : kFlags) {
    const auto it = location.find(flag.key);
    // An absent key counts as false, but a present key must be a Boolean: the number 1 raises a
    // type error here. With only bp_noise and bp_speaker true the result is 2 | 4 = 6.
    if (it != location.end() && it->get<bool>()) flags = static_cast<std::uint16_t>(flags | flag.bit);
  }
  return flags;
}

BubbleLocations ReadBubbleLocations(const Json& root) {
  BubbleLocations result;
  if (!root.is_object()) return result;
  const auto interval = root.find("blIntervalMs");
  // A fractional 10.0 is not an integer to the library and leaves the default of 5. An integer is
  // cut to 16 bits: 70000 becomes 4464.
  if (interval != root.end() && interval->is_number_integer())
    result.intervalMs =
        interval->is_number_unsigned()
            ? static_cast<std::uint16_t>(interval->get<std::uint64_t>())
            : static_cast<std::uint16_t>(static_cast<std::uint64_t>(interval->get<std::int64_t>()));
  const auto list = root.find("bubbleLocations");
  if (list == root.end() || !list->is_array()) return result;
  for (const Json& element : *list) {
    if (!element.is_object()) continue;
    bool complete = true;
    // Reading a missing key from a const element is undefined, so presence is checked before the
    // reads below. A key holding null is present and raises the type error there, which ends the
    // whole read instead of skipping the element.
    for (const char* key : {"x", "y", "z", "bp_level_smooth", "bp_level_raw"})
      complete = complete && element.contains(key);
    if (!complete) continue;
    BubbleLocation location;
    location.x = ReadNumber<std::int32_t>(element["x"]);
    location.y = ReadNumber<std::int32_t>(element["y"]);
    location.z = ReadNumber<std::int32_t>(element["z"]);
    location.bp_level_smooth = ReadNumber<std::uint32_t>(element["bp_level_smooth"]);
    location.bp_level_raw = ReadNumber<std::uint32_t>(element["bp_level_raw"]);
    const auto flags = element.find("flags");
    // A "flags" key wins outright; the Boolean keys are then not looked at.
    location.flags = flags != element.end() ? ReadNumber<std::uint16_t>(*flags) : ReadBubbleFlags(element);
    result.entries.push_back(location);
  }
  result.hasEntries = !result.entries.empty();
  return result;
}

BubbleLocations ReadBubbleLocationsFile(const std::string& path) {
  std::vector<std::uint8_t> bytes;
  if (ReadWholeFile(path, bytes) != FileRead::kOk) return {};
  Json root;
  try {
    root = ParseJson(bytes.data(), bytes.size());
  } catch (const Json::parse_error&) {
    return {};
  }
  // Outside the try block, so type errors reach the caller while syntax errors have already become
  // an empty result.
  return ReadBubbleLocations(root);
}

std::shared_ptr<std::vector<std::uint8_t>> SerializeBubbleLocations(const BubbleLocations& locations) {
  if (!locations.hasEntries) return nullptr;
  auto block = std::make_shared<std::vector<std::uint8_t>>();
  // Two entries take 6 + 2 * 22 = 50 bytes. The append order below is the wire layout, and a
  // changed field must change the size constants with it.
  block->reserve(kBubbleHeaderSize + kBubbleRecordSize * locations.entries.size());
  utilities::AppendLe16(*block, locations.intervalMs);
  utilities::AppendLe32(*block, static_cast<std::uint32_t>(locations.entries.size()));
  for (const BubbleLocation& entry : locations.entries) {
    utilities::AppendLe32(*block, static_cast<std::uint32_t>(entry.x));
    utilities::AppendLe32(*block, static_cast<std::uint32_t>(entry.y));
    utilities::AppendLe32(*block, static_cast<std::uint32_t>(entry.z));
    utilities::AppendLe32(*block, entry.bp_level_smooth);
    utilities::AppendLe32(*block, entry.bp_level_raw);
    utilities::AppendLe16(*block, entry.flags);
  }
  return block;
}

}  // namespace bexlon::mockbench
