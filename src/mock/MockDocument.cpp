/*
 * Reads and changes a simulated device's JSON document by key path. Reads go through Find, which
 * leaves the document untouched, and turn an absent or unsuitable value into zero, an empty text
 * or Null. Stores walk to their node first, creating levels on the way, and then overwrite it; a
 * store that fails part-way is not rolled back. The two functions that copy defaults walk both
 * documents in step instead. The device-status pair converts between bytes and a text member on
 * top of the same string getter and setter, and the last helpers need no document.
 */
#include "mock/MockDocument.h"

#include <cerrno>
#include <cstdlib>
#include <iomanip>
#include <limits>
#include <sstream>

#include "Utilities/ByteOrder.h"
#include "Utilities/StringConversion.h"
#include "mock/detail/DocumentChecks.h"

namespace bexlon::mock {

namespace {

using json = nlohmann::json;

// The value at `path`, or nullptr when a key is missing or a value on the way
// is not an object.
const json* Find(const KeyPath& path, const json& document) {
  const json* current = &document;
  for (const auto& key : path) {
    if (!current->is_object()) return nullptr;
    auto it = current->find(key);
    if (it == current->end()) return nullptr;
    current = &*it;
  }
  return current;
}

// Walk `path` from `document` for a store: a null level becomes an object, a
// missing key is added as an empty object. nullptr when a level on the way is
// neither an object nor null.
json* WalkForStore(const KeyPath& path, json& document) {
  json* current = &document;
  for (const auto& key : path) {
    // Runs only when another key follows, so a null at the very end of the path is returned as
    // null; JsonSetArrayItemString relies on handling that case itself.
    if (current->is_null()) *current = json::object();
    if (!current->is_object()) return nullptr;
    auto it = current->find(key);
    // The new level is an object so that the next key can be entered; after the last key the
    // caller overwrites or fills it.
    if (it == current->end()) it = current->emplace(key, json::object()).first;
    current = &*it;
  }
  return current;
}

// Walk the defaults and the target side by side; on success `target` and
// `defaults` point at the nodes of the last key.
bool WalkSideBySide(const KeyPath& path, json*& target, const json*& defaults) {
  for (const auto& key : path) {
    // The defaults are checked before the target for each key, so a key they lack is not added to
    // the target. Levels added for earlier keys remain.
    if (!defaults->is_object()) return false;
    auto dit = defaults->find(key);
    if (dit == defaults->end()) return false;
    defaults = &*dit;
    if (target->is_null()) *target = json::object();
    if (!target->is_object()) return false;
    auto tit = target->find(key);
    if (tit == target->end()) tit = target->emplace(key, json::object()).first;
    target = &*tit;
  }
  return true;
}

bool IsSpace(char c) { return detail::IsCSpace(c); }

// One piece of the device-status list read with automatic base. False when it
// holds no number or one outside the signed 32-bit range.
bool ParseAutoBaseInt32(const std::string& piece, int32_t& out) {
  if (piece.empty()) return false;
  const char* begin = piece.c_str();
  char* end = nullptr;
  // strtoll leaves errno alone on success, so a stale ERANGE from an earlier call would otherwise
  // reject a good number.
  errno = 0;
  // Base 0 reads "0x1F" as 31 and "010" as 8. Parsing stops at the first character that does not
  // fit, so "12abc" gives 12.
  long long value = std::strtoll(begin, &end, 0);
  if (end == begin || errno == ERANGE) return false;
  if (value > std::numeric_limits<int32_t>::max() || value < std::numeric_limits<int32_t>::min()) {
    return false;
  }
  out = static_cast<int32_t>(value);
  return true;
}

// Replaces whatever stands at the end of the path, a whole subtree included. The function is
// noexcept, so an allocation failure has to be caught here and reported as false; escaping, it
// would end the program.
template <typename Value>
bool StoreAt(const KeyPath& path, json& document, Value&& value) noexcept {
  try {
    json* node = WalkForStore(path, document);
    if (node == nullptr) return false;
    *node = std::forward<Value>(value);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

JsonValueKind JsonPathExists(KeyPath path, const MockDeviceFile& document) noexcept {
  const json* value = Find(path, document);
  if (value == nullptr) return JsonValueKind::Null;
  switch (value->type()) {
    case json::value_t::object:
      return JsonValueKind::Object;
    case json::value_t::array:
      return JsonValueKind::Array;
    case json::value_t::string:
      return JsonValueKind::String;
    case json::value_t::boolean:
      return JsonValueKind::Boolean;
    case json::value_t::number_integer:
      return JsonValueKind::SignedInteger;
    case json::value_t::number_unsigned:
      return JsonValueKind::UnsignedInteger;
    case json::value_t::number_float:
      return JsonValueKind::Float;
    case json::value_t::binary:
      return JsonValueKind::Binary;
    default:
      return JsonValueKind::Null;
  }
}

std::string JsonGetString(KeyPath path, const MockDeviceFile& document) noexcept {
  try {
    const json* value = Find(path, document);
    if (value == nullptr || !value->is_string()) return {};
    // Copying the text into the return value can fail to allocate, which is why this getter has a
    // try block.
    return value->get_ref<const std::string&>();
  } catch (const std::exception&) {
    return {};
  }
}

int32_t JsonGetInt32(KeyPath path, const MockDeviceFile& document) noexcept {
  const json* value = Find(path, document);
  if (value == nullptr) return 0;
  if (value->is_number_integer()) {  // signed and unsigned alike
    // Going through unsigned 64 bits keeps the low 32 bits whatever the sign: 4294967297 gives 1,
    // 3000000000 gives -1294967296 and -1 stays -1.
    uint64_t bits =
        value->is_number_unsigned() ? value->get<uint64_t>() : static_cast<uint64_t>(value->get<int64_t>());
    return static_cast<int32_t>(static_cast<uint32_t>(bits));
  }
  if (value->is_string()) {
    int32_t out = 0;
    return detail::ParseLeadingInt32(value->get_ref<const std::string&>(), out) ? out : 0;
  }
  return 0;
}

uint64_t JsonGetUInt64(KeyPath path, const MockDeviceFile& document) noexcept {
  const json* value = Find(path, document);
  if (value == nullptr) return 0;
  if (value->is_number_unsigned()) return value->get<uint64_t>();
  // is_number_integer() accepts unsigned numbers too, but those have returned above. A stored -1
  // comes back as 2^64 - 1, which undoes the signed storage of JsonSetUInt64.
  if (value->is_number_integer()) return static_cast<uint64_t>(value->get<int64_t>());
  return 0;
}

bool IsDocumentText(const std::string& text) {
  // Decoding turns each malformed sequence into U+FFFD, so only well-formed
  // text comes back as the very bytes it was.
  return utilities::ToUtf8(utilities::ToWide(text)) == text;
}

bool JsonSetString(KeyPath path, MockDeviceFile& document, const std::string& text) noexcept {
  try {
    // The JSON copy of the text is built before StoreAt is entered, outside its try block, so a
    // failure there has to be caught here.
    return StoreAt(path, document, json(text));
  } catch (const std::exception&) {
    return false;
  }
}

bool JsonSetInt32(KeyPath path, MockDeviceFile& document, int32_t value) noexcept {
  // Stored as a signed number, so JsonPathExists reports SignedInteger even for a positive value.
  return StoreAt(path, document, json(static_cast<int64_t>(value)));
}

bool JsonSetUInt64(KeyPath path, MockDeviceFile& document, uint64_t value) noexcept {
  return StoreAt(path, document, json(static_cast<int64_t>(value)));
}

// Walks to the object, finds or adds the array, then walks again from the chosen element. The
// array is added before the index is checked, so a refused index can still leave new levels and an
// empty array behind.
bool JsonSetArrayItemString(KeyPath path, const std::string& arrayKey, int index, KeyPath subPath,
                            MockDeviceFile& document, const std::string& text) noexcept {
  try {
    json* node = WalkForStore(path, document);
    if (node == nullptr) return false;
    if (node->is_null()) *node = json::object();
    if (!node->is_object()) return false;
    auto it = node->find(arrayKey);
    if (it == node->end()) it = node->emplace(arrayKey, json::array()).first;
    json& member = *it;

    // A scalar member counts as one element. Index 0 or 1 then passes the range check but is
    // refused by one of the is_array() tests below, so the scalar is not overwritten.
    size_t count = 1;
    if (member.is_null()) {
      count = 0;
    } else if (member.is_object() || member.is_array()) {
      count = member.size();
    }
    if (index < 0 || static_cast<size_t>(index) > count) return false;
    // With two elements, index 2 appends and index 3 has already been refused. A null member
    // counts as empty, so index 0 turns it into an array.
    if (static_cast<size_t>(index) == count) {
      if (member.is_null()) member = json::array();
      if (!member.is_array()) return false;
      // The new element starts as null, which the walk below turns into an object if subPath has
      // keys; with an empty subPath the text replaces it directly.
      member.push_back(nullptr);
    }
    if (!member.is_array()) return false;

    json* element = WalkForStore(subPath, member[static_cast<size_t>(index)]);
    if (element == nullptr) return false;
    *element = text;
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool ResetPathToDefault(KeyPath path, MockDeviceFile& target, const MockDeviceFile& defaults) noexcept {
  try {
    json* targetNode = &target;
    const json* defaultsNode = &defaults;
    if (!WalkSideBySide(path, targetNode, defaultsNode)) return false;
    // Both walks end on the same node when the caller passes one document as target and defaults;
    // there is nothing to copy then.
    if (targetNode == defaultsNode) return true;
    *targetNode = *defaultsNode;
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool CopyMatchingDefaults(KeyPath path, const std::string& name, MockDeviceFile& target,
                          const MockDeviceFile& defaults) noexcept {
  try {
    json* targetNode = &target;
    const json* defaultsNode = &defaults;
    if (!WalkSideBySide(path, targetNode, defaultsNode)) return false;
    if (targetNode == defaultsNode) return true;

    if (defaultsNode->is_object()) {
      // Copy first: the defaults node might live inside the target document.
      const json source = *defaultsNode;
      for (auto it = source.begin(); it != source.end(); ++it) {
        if (it.key().find(name) == std::string::npos) continue;
        // Checked only once a key matches, so a null target stays null when nothing matches, and a
        // scalar target fails only if there is something to copy into it.
        if (targetNode->is_null()) *targetNode = json::object();
        if (!targetNode->is_object()) return false;
        (*targetNode)[it.key()] = it.value();
      }
      return true;
    }
    if (defaultsNode->is_null()) return true;
    // An array's positions count as the keys "0", "1", ..., a scalar as the
    // single key "": a match on one of them cannot be copied into an object.
    if (defaultsNode->is_array()) {
      // For a three-element array, the name "2" matches a position and gives false, while "volume"
      // matches none and gives true with nothing copied.
      for (size_t i = 0; i < defaultsNode->size(); ++i) {
        if (std::to_string(i).find(name) != std::string::npos) return false;
      }
      return true;
    }
    return !name.empty();
  } catch (const std::exception&) {
    return false;
  }
}

DeviceStatusBytes ParseDeviceStatusList(const MockDeviceFile& document) noexcept {
  DeviceStatusBytes bytes{};
  try {
    const std::string text = JsonGetString({"state", "deviceStatus"}, document);
    if (text.empty()) return bytes;

    auto isSeparator = [](char c) { return c == ',' || IsSpace(c); };
    std::vector<std::string> pieces;
    size_t i = 0;
    std::string piece;
    while (i < text.size() && pieces.size() < bytes.size()) {
      if (isSeparator(text[i])) {
        // A run of separators ends one piece, so "1, ,2" gives two pieces. A run at the very start
        // ends an empty piece: ",5" leaves byte 0 at zero and puts 5 into byte 1.
        pieces.push_back(piece);
        piece.clear();
        while (i < text.size() && isSeparator(text[i])) ++i;
        continue;
      }
      piece.push_back(text[i]);
      ++i;
    }
    // The last piece has no separator after it. After a trailing separator, or once sixteen pieces
    // are collected, piece is empty and nothing is added.
    if (!piece.empty() && pieces.size() < bytes.size()) pieces.push_back(piece);

    for (size_t position = 0; position < pieces.size() && position < bytes.size(); ++position) {
      int32_t value = 0;
      // A piece that cannot be read keeps its position, so "1,x,3" gives 1, 0, 3. Larger and
      // negative numbers are cut to their low byte: 0x1FF and -1 both give 0xFF.
      if (ParseAutoBaseInt32(pieces[position], value)) {
        bytes[position] = static_cast<uint8_t>(static_cast<uint32_t>(value) & 0xFFu);
      }
    }
  } catch (const std::exception&) {
    return DeviceStatusBytes{};
  }
  return bytes;
}

bool SetDeviceStatusText(const DeviceStatusBytes& bytes, MockDeviceFile& document) noexcept {
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  try {
    // Five characters per byte cover "0x", two digits and a comma.
    text.reserve(bytes.size() * 5);
    for (size_t i = 0; i < bytes.size(); ++i) {
      if (i != 0) text.push_back(',');
      text += "0x";
      text.push_back(kHex[bytes[i] >> 4]);
      text.push_back(kHex[bytes[i] & 0x0F]);
    }
  } catch (const std::exception&) {
    return false;
  }
  return JsonSetString({"state", "deviceStatus"}, document, text);
}

std::string SnakeToCamelCase(std::string name) {
  size_t i = 0;
  while (i < name.size()) {
    if (name[i] == '_') {
      if (i + 1 < name.size()) {
        char next = name[i + 1];
        // Only ASCII a to z are changed, independent of the locale; a digit or capital is kept as
        // it is.
        if (next >= 'a' && next <= 'z') next = static_cast<char>(next - 'a' + 'A');
        name.erase(i, 2);
        name.insert(name.begin() + static_cast<std::ptrdiff_t>(i), next);
      } else {
        name.erase(i, 1);
      }
    }
    // Steps past the character just put in, so an underscore that followed another one is kept and
    // not treated as a separator itself.
    ++i;
  }
  return name;
}

std::string FormatNumberPadded(uint64_t value, int base, int width) {
  // base^width, without overflow: a modulus beyond 64 bits reduces nothing.
  if (base >= 0 && width >= 0) {
    uint64_t modulus = 1;
    bool fits = true;
    for (int i = 0; i < width && fits; ++i) {
      // Dividing first detects the overflow before it happens. For base 16 and width 16, the
      // sixteenth step finds 2^60 above the limit of 2^60 - 1, and the value is left whole.
      if (base != 0 && modulus > std::numeric_limits<uint64_t>::max() / static_cast<uint64_t>(base)) {
        fits = false;
      } else {
        modulus *= static_cast<uint64_t>(base);
      }
    }
    // Base 0 with a positive width makes the modulus 0, which must not be divided by. Width 0
    // leaves it at 1, so the output is "0".
    if (fits && modulus != 0) value %= modulus;
  }
  std::ostringstream out;
  // The width lasts only until the next formatted output; the base manipulators below do not use
  // it up, so it applies to the number.
  out << std::uppercase << std::setfill('0') << std::setw(width < 0 ? 0 : width);
  if (base == 16) {
    out << std::hex;
  } else if (base == 8) {
    out << std::oct;
  } else {
    out << std::dec;
  }
  out << value;
  return out.str();
}

void AppendUInt32BigEndian(uint32_t value, std::vector<uint8_t>& bytes) {
  utilities::AppendBe32(bytes, value);
}

}  // namespace bexlon::mock
