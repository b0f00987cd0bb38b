#include "platform/usb/linux/HidReportDescriptor.h"

#include <algorithm>
#include <array>
#include <map>

namespace bexlon::platform::usb::linuxhid {

namespace {

// Item tags (the byte with its size bits cleared).
constexpr std::uint8_t kInput = 0x80;
constexpr std::uint8_t kOutput = 0x90;
constexpr std::uint8_t kFeature = 0xB0;
constexpr std::uint8_t kCollection = 0xA0;
constexpr std::uint8_t kEndCollection = 0xC0;
constexpr std::uint8_t kUsagePage = 0x04;
constexpr std::uint8_t kReportSize = 0x74;
constexpr std::uint8_t kReportId = 0x84;
constexpr std::uint8_t kReportCount = 0x94;
constexpr std::uint8_t kPush = 0xA4;
constexpr std::uint8_t kPop = 0xB4;
constexpr std::uint8_t kUsage = 0x08;
constexpr std::uint8_t kLongItem = 0xFE;
constexpr std::uint8_t kApplication = 0x01;

// Bounds: real descriptors nest a handful of collections and push a few
// global states.
constexpr int kMaxDepth = 32;
constexpr std::size_t kMaxStack = 16;
// Longer reports would not fit the 16-bit lengths (with the id byte).
constexpr std::uint64_t kMaxReportBits = 8u * 65534u;

struct Globals {
  std::uint16_t usagePage = 0;
  std::uint32_t reportSize = 0;
  std::uint32_t reportCount = 0;
  std::uint8_t reportId = 0;
};

std::uint32_t Unsigned(const std::uint8_t* p, std::size_t size) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < size; ++i) value |= static_cast<std::uint32_t>(p[i]) << (8 * i);
  return value;
}

// One short item: its tag (the prefix byte with its size bits cleared), its
// data size and its data as an unsigned number.
struct Item {
  std::uint8_t tag = 0;
  std::size_t size = 0;
  std::uint32_t value = 0;
};

enum class Step { kItem, kEnd, kTruncated };

// Reads the short item at `at` into `item` and moves past it; long items
// before it are skipped, their content unread. kEnd at the end of the
// descriptor, kTruncated when an item runs past it.
Step NextItem(const std::uint8_t* data, std::size_t length, std::size_t& at, Item& item) {
  while (at < length) {
    const std::uint8_t prefix = data[at];
    if (prefix == kLongItem) {
      // Long item: data size in the next byte.
      if (length - at < 3) return Step::kTruncated;
      const std::size_t size = data[at + 1];
      if (length - at - 3 < size) return Step::kTruncated;
      at += 3 + size;
      continue;
    }
    static constexpr std::size_t kSizes[4] = {0, 1, 2, 4};
    item.size = kSizes[prefix & 0x03];
    if (length - at - 1 < item.size) return Step::kTruncated;
    item.tag = static_cast<std::uint8_t>(prefix & 0xFC);
    item.value = Unsigned(data + at + 1, item.size);
    at += 1 + item.size;
    return Step::kItem;
  }
  return Step::kEnd;
}

}  // namespace

std::optional<ReportCaps> ParseReportDescriptor(const std::uint8_t* data, std::size_t length) {
  if (data == nullptr || length == 0 || length > kMaxReportDescriptorBytes) return std::nullopt;
  Globals globals;
  std::array<Globals, kMaxStack> stack{};
  std::size_t stacked = 0;
  int depth = 0;
  // The first usage of the current main item (local; a 4-byte usage holds
  // its own page in the upper half). A flag and a value rather than an
  // optional: GCC 12 at -O2 reports the optional as maybe uninitialised.
  bool hasUsage = false;
  std::uint32_t usage = 0;
  bool topFound = false;
  ReportCaps caps;
  // Bits per report id and kind (0 input, 1 output, 2 feature).
  std::map<std::uint8_t, std::array<std::uint64_t, 3>> bits;

  std::size_t at = 0;
  Item item;
  for (Step step; (step = NextItem(data, length, at, item)) != Step::kEnd;) {
    if (step == Step::kTruncated) return std::nullopt;
    const std::uint8_t tag = item.tag;
    const std::size_t size = item.size;
    const std::uint32_t value = item.value;

    switch (tag) {
      case kUsagePage:
        globals.usagePage = static_cast<std::uint16_t>(value);
        break;
      case kReportSize:
        globals.reportSize = value;
        break;
      case kReportCount:
        globals.reportCount = value;
        break;
      case kReportId:
        // Report id 0 is reserved.
        if (value == 0 || value > 255) return std::nullopt;
        globals.reportId = static_cast<std::uint8_t>(value);
        caps.numberedReports = true;
        break;
      case kPush:
        if (stacked == kMaxStack) return std::nullopt;
        stack[stacked++] = globals;
        break;
      case kPop:
        if (stacked == 0) return std::nullopt;
        globals = stack[--stacked];
        break;
      case kUsage:
        if (!hasUsage) {
          usage = size == 4 ? value : (static_cast<std::uint32_t>(globals.usagePage) << 16) | value;
          hasUsage = true;
        }
        break;
      case kCollection:
        if (depth == kMaxDepth) return std::nullopt;
        if (depth == 0 && !topFound && value == kApplication) {
          topFound = true;
          const std::uint32_t full = hasUsage ? usage : static_cast<std::uint32_t>(globals.usagePage) << 16;
          caps.usagePage = static_cast<std::uint16_t>(full >> 16);
          caps.usage = static_cast<std::uint16_t>(full & 0xFFFF);
        }
        ++depth;
        hasUsage = false;
        break;
      case kEndCollection:
        if (depth == 0) return std::nullopt;
        --depth;
        hasUsage = false;
        break;
      case kInput:
      case kOutput:
      case kFeature: {
        const int kind = tag == kInput ? 0 : tag == kOutput ? 1 : 2;
        const std::uint64_t add = static_cast<std::uint64_t>(globals.reportSize) * globals.reportCount;
        std::uint64_t& total = bits[globals.reportId][static_cast<std::size_t>(kind)];
        if (add > kMaxReportBits || total + add > kMaxReportBits) return std::nullopt;
        total += add;
        hasUsage = false;
        break;
      }
      default:
        // Other global and local items (logical and physical ranges, units,
        // usage ranges, designators, strings, delimiters) do not change the
        // capabilities read here.
        break;
    }
  }
  if (!topFound) return std::nullopt;

  std::array<std::uint64_t, 3> longest{};
  for (const auto& entry : bits) {
    for (std::size_t kind = 0; kind < 3; ++kind) {
      // Whole bytes, plus the report id byte.
      if (entry.second[kind] > 0) longest[kind] = std::max(longest[kind], (entry.second[kind] + 7) / 8 + 1);
    }
  }
  caps.inputReportByteLength = static_cast<std::uint16_t>(longest[0]);
  caps.outputReportByteLength = static_cast<std::uint16_t>(longest[1]);
  caps.featureReportByteLength = static_cast<std::uint16_t>(longest[2]);
  return caps;
}

bool DeclaresReportIds(const std::uint8_t* data, std::size_t length) {
  if (data == nullptr) return false;
  std::size_t at = 0;
  Item item;
  while (NextItem(data, length, at, item) == Step::kItem) {
    if (item.tag == kReportId && item.value != 0) return true;
  }
  return false;
}

}  // namespace bexlon::platform::usb::linuxhid
