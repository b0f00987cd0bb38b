#include "mockserver/MockDevice.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <new>
#include <utility>

#include "mock/DefaultStatus.h"
#include "mock/DynamicProperties.h"
#include "mock/MockProduct.h"
#include "mock/MockRandom.h"
#include "records/device/ProductType.h"

namespace bexlon::mockserver {

namespace {

using mock::KeyPath;
using mock::MockDeviceFile;

using utilities::AppendLe16;
using utilities::AppendLe32;
using utilities::AppendLe64;
using utilities::GetLe16;
using utilities::GetLe32;
using utilities::GetLe64;

// Device reply status bytes.
constexpr std::uint8_t kSuccess = protocol::kDeviceStatusSuccess;
constexpr std::uint8_t kTaskRunning = protocol::kDeviceStatusTaskRunning;
constexpr std::uint8_t kTaskCancelled = protocol::kDeviceStatusTaskCancelled;
constexpr std::uint8_t kInvalidProperty = protocol::kDeviceStatusInvalidProperty;
constexpr std::uint8_t kServerError = protocol::kDeviceStatusServerError;
constexpr std::uint8_t kInvalidOp = protocol::kDeviceStatusInvalidOp;
constexpr std::uint8_t kOpNotImplemented = protocol::kDeviceStatusOpNotImplemented;
constexpr std::uint8_t kMockGetError = protocol::kDeviceStatusMockGetError;
constexpr std::uint8_t kMockSetError = protocol::kDeviceStatusMockSetError;
constexpr std::uint8_t kTaskAlreadyInProgress = protocol::kDeviceStatusTaskAlreadyInProgressError;
constexpr std::uint8_t kAudioSubscriptionError = protocol::kDeviceStatusAudioStreamSubscriptionError;
constexpr std::uint8_t kBarAlreadyConnected = protocol::kDeviceStatusBarAlreadyConnectedError;
constexpr std::uint8_t kBarNotConnected = protocol::kDeviceStatusBarNotConnectedError;

constexpr std::size_t kMaxTextField = 31;
constexpr std::size_t kMaxSerialField = 63;
constexpr std::size_t kAudioChunk = 3840;
constexpr std::size_t kMaxAudioBytes = 64u * 1024 * 1024;
constexpr std::size_t kMaxSubscriptions = 16;
constexpr std::uint32_t kAudioStreamInId = 65535;
// Key paths deeper than this, and stored texts longer than this, are refused:
// each path component may create one level of nesting, and nesting is what
// the JSON library walks recursively.
constexpr std::size_t kMaxPathComponents = 64;
constexpr std::size_t kMaxStoredText = 1u << 20;

// What stored JSON costs in memory, by the layout of the JSON library on a
// 64-bit system: every value is a 16-byte slot; strings, objects and arrays
// keep a heap block besides, and each heap block costs its allocator header.
// Texts longer than a short string's inline room take a block of their own.
constexpr std::size_t kBlockOverhead = 16;
constexpr std::size_t kValueSlot = 16;
constexpr std::size_t kInlineText = 15;
constexpr std::size_t kStringBlock = 32 + kBlockOverhead;
constexpr std::size_t kObjectBlock = 48 + kBlockOverhead;
constexpr std::size_t kMemberNode = 32 + 32 + kValueSlot + kBlockOverhead;  // tree node, key, value
constexpr std::size_t kArrayBlock = 24 + kBlockOverhead + kBlockOverhead;   // vector, its element block
// A device with its tables, beyond what is measured.
constexpr std::size_t kDeviceOverhead = 1024;
// Location members that bubble records write into the document.
constexpr std::size_t kBubbleLocationBytes = 4096;
constexpr std::size_t kSubscriptionBytes = 64;

std::size_t TextBytes(std::size_t size) { return size > kInlineText ? size + 1 + kBlockOverhead : 0; }

// The memory a value holds beyond its own slot. Recursion is bounded by the
// nesting a stored document can have (checked when it is given, and by the
// number of key path components when it is written).
std::size_t HeldBytes(const mock::MockDeviceFile& value) noexcept {
  switch (value.type()) {
    case mock::MockDeviceFile::value_t::string:
      return kStringBlock + TextBytes(value.get_ref<const std::string&>().capacity());
    case mock::MockDeviceFile::value_t::binary:
      return kStringBlock + value.get_binary().size() + kBlockOverhead;
    case mock::MockDeviceFile::value_t::object: {
      std::size_t bytes = kObjectBlock;
      for (auto it = value.begin(); it != value.end(); ++it)
        bytes += kMemberNode + TextBytes(it.key().size()) + HeldBytes(it.value());
      return bytes;
    }
    case mock::MockDeviceFile::value_t::array: {
      std::size_t bytes =
          kArrayBlock + value.get_ref<const mock::MockDeviceFile::array_t&>().capacity() * kValueSlot;
      for (const auto& element : value) bytes += HeldBytes(element);
      return bytes;
    }
    default:
      return 0;
  }
}

std::size_t DocumentBytes(const mock::MockDeviceFile& document) noexcept {
  return kValueSlot + HeldBytes(document);
}

// The most that storing a value of `valueBytes` at the key path `text` can
// add: every component may become a new object holding one member.
std::size_t PathGrowth(const std::string& text, std::size_t valueBytes) {
  const std::size_t components = 1 + static_cast<std::size_t>(std::count(text.begin(), text.end(), '\\'));
  return components * (kObjectBlock + kMemberNode) + 2 * text.size() + kValueSlot + kStringBlock + valueBytes;
}

// Thrown by the request handlers for a well-framed request the device cannot
// interpret; answered with InvalidProperty.
struct InvalidRequest {};

// Reply frame: a data reply carries its length (even 0) on success, a status
// reply only the status.
void Reply(Bytes& out, std::uint8_t code, std::uint8_t status, const Bytes& payload = {}) {
  protocol::AppendDeviceReply(out, code, status, payload.data(), payload.size());
}

// Key path text: components joined by one backslash; empty ones are dropped.
KeyPath SplitPath(const std::string& text) {
  KeyPath path;
  std::string part;
  for (char c : text) {
    if (c == '\\') {
      if (!part.empty()) path.push_back(part);
      part.clear();
    } else {
      part.push_back(c);
    }
  }
  if (!part.empty()) path.push_back(part);
  if (path.size() > kMaxPathComponents) throw InvalidRequest{};
  return path;
}

// Plain decimal, no sign, within [0, max].
bool ParseUnsigned(const std::string& text, std::uint64_t max, std::uint64_t& out) {
  if (text.empty() || text.size() > 20) return false;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (value > (max - digit) / 10) return false;
    value = value * 10 + digit;
  }
  out = value;
  return true;
}

bool ParseSigned32(const std::string& text, std::int32_t& out) {
  if (!text.empty() && text[0] == '-') {
    std::uint64_t magnitude = 0;
    if (!ParseUnsigned(text.substr(1), 2147483648ull, magnitude)) return false;
    out = static_cast<std::int32_t>(-static_cast<std::int64_t>(magnitude));
    return true;
  }
  std::uint64_t value = 0;
  if (!ParseUnsigned(text, 2147483647ull, value)) return false;
  out = static_cast<std::int32_t>(value);
  return true;
}

// Array-item path "path\key[i]\sub": the first component ending in
// "[" digits "]" (optionally negative) splits it.
bool ParseArrayItemPath(const std::string& text, KeyPath& path, std::string& key, int& index, KeyPath& sub) {
  std::vector<std::string> parts;
  std::string part;
  for (char c : text) {
    if (c == '\\') {
      parts.push_back(part);
      part.clear();
    } else {
      part.push_back(c);
    }
  }
  parts.push_back(part);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::string& p = parts[i];
    const auto open = p.find('[');
    if (open == std::string::npos || p.size() < open + 3 || p.back() != ']') continue;
    std::int32_t value = 0;
    if (!ParseSigned32(p.substr(open + 1, p.size() - open - 2), value)) continue;
    path.clear();
    sub.clear();
    for (std::size_t j = 0; j < i; ++j)
      if (!parts[j].empty()) path.push_back(parts[j]);
    for (std::size_t j = i + 1; j < parts.size(); ++j)
      if (!parts[j].empty()) sub.push_back(parts[j]);
    if (path.size() + sub.size() > kMaxPathComponents) return false;
    key = p.substr(0, open);
    index = value;
    return true;
  }
  return false;
}

std::string StringMember(const MockDeviceFile& doc, const char* key) {
  if (doc.is_object()) {
    const auto it = doc.find(key);
    if (it != doc.end() && it->is_string()) return it->get<std::string>();
  }
  return {};
}

const MockDeviceFile* StateOf(const MockDeviceFile& doc) {
  if (!doc.is_object()) return nullptr;
  const auto it = doc.find("state");
  return (it != doc.end() && it->is_object()) ? &*it : nullptr;
}

void AppendField(Bytes& out, const std::string& text, std::size_t fieldSize, std::size_t maxText) {
  const std::size_t n = std::min(text.size(), maxText);
  const std::size_t start = out.size();
  out.resize(start + fieldSize, 0);
  std::memcpy(out.data() + start, text.data(), n);
}

// "0x" hexadecimal text, decimal text or an integer; 0 when unusable.
std::uint16_t UsbIdValue(const MockDeviceFile* state, const char* key) {
  if (state == nullptr) return 0;
  const auto it = state->find(key);
  if (it == state->end()) return 0;
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    return v <= 0xFFFF ? static_cast<std::uint16_t>(v) : 0;
  }
  if (it->is_number_integer()) {
    const auto v = it->get<std::int64_t>();
    return (v >= 0 && v <= 0xFFFF) ? static_cast<std::uint16_t>(v) : 0;
  }
  if (!it->is_string()) return 0;
  std::string text = it->get<std::string>();
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text = text.substr(2);
  }
  if (text.empty() || text.size() > 8) return 0;
  std::uint32_t value = 0;
  for (char c : text) {
    int digit;
    if (c >= '0' && c <= '9')
      digit = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f')
      digit = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F')
      digit = c - 'A' + 10;
    else
      return 0;
    value = value * static_cast<std::uint32_t>(base) + static_cast<std::uint32_t>(digit);
  }
  return value <= 0xFFFF ? static_cast<std::uint16_t>(value) : 0;
}

std::uint16_t ProductIdOf(const std::string& type) {
  if (type == "krn150" || type == "dual-krn") return 0x0001;
  if (type == "krn120") return 0x0002;
  if (type == "krn160" || type == "krn190") return 0x0003;
  if (type == "ZEP_SystemHub") return 0x0004;
  if (type == "ZEP_AudioBar") return 0x0104;
  if (type == "ZEP_MicPod") return 0x0204;
  if (type == "vyc70") return 0x0011;
  return 0;
}

// The product type text a device's record names, and by which its bar
// slots and product id are chosen: a ZEP system's by its component counts, as
// a mock file's product is told (a lone audio bar's or microphone pod's
// document, once the kit has taken it up, says "ZEP_SystemHub" with a hub
// count of 0), so that one document is one product on both; any other as
// the document's "type" says.
std::string RecordType(const MockDeviceFile& document) {
  switch (mock::ProductTypeOfMockDocument(document)) {
    case device::ProductType::ZEPSystemHub:
      return "ZEP_SystemHub";
    case device::ProductType::ZEPAudioBar:
      return "ZEP_AudioBar";
    case device::ProductType::ZEPMicPod:
      return "ZEP_MicPod";
    default:
      return StringMember(document, "type");
  }
}

// Bar slots by product type: the "state" member that tells a slot's bar and
// the value of an empty slot.
struct BarSlots {
  std::vector<std::string> members;
  std::string empty;
};
BarSlots BarSlotsOf(const std::string& type) {
  if (type == "krn150" || type == "dual-krn" || type == "krn160" || type == "krn190")
    return {{"barAddressPrimary", "barAddressSecondary"}, "000000000000"};
  if (type == "ZEP_SystemHub")
    return {{"ZEPAudioBar0", "ZEPAudioBar1", "ZEPAudioBar2", "ZEPAudioBar3", "ZEPMicPod0", "ZEPMicPod1"},
            "000000000000000"};
  return {};
}
bool IsConnectedValue(const std::string& value) {
  return !value.empty() && value.find_first_not_of('0') != std::string::npos;
}

// Whether the JSON text `data` stays within `limits`: its nesting depth and
// its number of values (an upper bound: every comma and every opening bracket
// starts one). Brackets and commas inside strings are ignored. Both bound
// what the parser would build, before it runs: the library walks nesting
// recursively, and it needs memory in proportion to the values even to
// destroy a document again.
bool WithinLimits(const std::uint8_t* data, std::size_t size, const DocumentLimits& limits) {
  std::size_t depth = 0, values = 1;
  bool inString = false, escaped = false;
  for (std::size_t i = 0; i < size; ++i) {
    const char c = static_cast<char>(data[i]);
    if (inString) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        inString = false;
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limits.maxDepth || ++values > limits.maxValues) return false;
    } else if (c == ',') {
      if (++values > limits.maxValues) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

}  // namespace

std::unique_ptr<MockDevice> MockDevice::FromProduct(const std::string& product, const std::string& version,
                                                    bool manufacturing) {
  auto device = std::make_unique<MockDevice>();
  MockDeviceFile defaults = MockDeviceFile::object();
  if (!mock::MakeDefaultDeviceStatus(product, defaults, manufacturing ? "manufacturing" : "development",
                                     version))
    return nullptr;
  device->defaults_ = defaults;
  device->document_ = std::move(defaults);
  device->Measure();
  return device;
}

std::unique_ptr<MockDevice> MockDevice::FromDocument(ByteView bytes, const DocumentLimits& limits) {
  const std::uint8_t* data = bytes.data;
  std::size_t size = bytes.size;
  while (size > 0 && data[size - 1] == 0) --size;
  if (size == 0 || std::memchr(data, 0, size) != nullptr) return nullptr;
  if (!WithinLimits(data, size, limits)) return nullptr;
  MockDeviceFile document = MockDeviceFile::parse(data, data + size, nullptr, false, false);
  if (document.is_discarded() || !document.is_object()) return nullptr;
  for (const char* key : {"type", "buildType"}) {
    const auto it = document.find(key);
    if (it != document.end() &&
        (!it->is_string() || it->get_ref<const std::string&>().size() > kMaxTextField))
      return nullptr;
  }
  // A ZEP document whose component counts name no product (no hub, and not
  // one lone audio bar or microphone pod) is no device, as a mock file of
  // it is none.
  if (mock::NamesZepSystem(StringMember(document, "type")) &&
      mock::ProductTypeOfMockDocument(document) == device::ProductType::Unrecognized)
    return nullptr;
  auto device = std::make_unique<MockDevice>();
  MockDeviceFile defaults = MockDeviceFile::object();
  // A type without a maker still makes a device (hostlink ignores it); a
  // document the maker cannot read does not.
  std::string error;
  if (!mock::BuildDefaultStatusForMockFile(document, defaults, &error) && !error.empty()) return nullptr;
  device->defaults_ = std::move(defaults);
  device->document_ = std::move(document);
  device->Measure();
  return device;
}

void MockDevice::AppendRecord(Bytes& out) const {
  const std::size_t start = out.size();
  AppendId(out, id);
  out.push_back(plugged ? 1 : 0);
  const std::string type = RecordType(document_);
  std::string build = StringMember(document_, "buildType");
  if (build.empty()) build = "development";
  const MockDeviceFile* state = StateOf(document_);
  std::string serial = StringMember(document_, "serialNumber");
  if (serial.empty()) serial = StringMember(document_, "boxAddress");
  if (serial.empty() && state != nullptr) serial = StringMember(*state, "boxAddress");
  AppendField(out, type, 32, kMaxTextField);
  AppendField(out, build, 32, kMaxTextField);
  AppendField(out, serial, 64, kMaxSerialField);
  std::uint16_t vid = 0x5C93, pid = ProductIdOf(type);
  if (type == "generic-uvc") {
    vid = UsbIdValue(state, "vid");
    pid = UsbIdValue(state, "pid");
  } else if (pid == 0) {
    vid = 0;
  }
  AppendLe16(out, vid);
  AppendLe16(out, pid);
  out.resize(start + wire::kDeviceRecordSize, 0);
}

void MockDevice::CancelTask() {
  if (task_.active && !task_.finished) {
    task_.finished = true;
    task_.finalStatus = kTaskCancelled;
  }
}

void MockDevice::Measure() noexcept {
  documentBytes_ = DocumentBytes(document_);
  defaultsBytes_ = DocumentBytes(defaults_);
  stored_ = kDeviceOverhead + documentBytes_ + defaultsBytes_ + audioBytes_ +
            bubbles_.capacity() * sizeof(BubbleRecord) + (bubbles_.empty() ? 0 : kBubbleLocationBytes) +
            subscriptions_.size() * kSubscriptionBytes;
  changed_ = false;
}

std::size_t MockDevice::GrowthBound(const protocol::DeviceCommandView& command,
                                    const MockDeviceFile* reset) const {
  const std::string name(reinterpret_cast<const char*>(command.name), command.nameSize);
  const std::size_t data = command.dataSize;
  switch (command.code) {
    case protocol::kSetString:
    case protocol::kSetInt32:
    case protocol::kSetUInt64:
    case protocol::kSetArrayItemString:
      return PathGrowth(name, TextBytes(data) + kValueSlot);
    case protocol::kResetToDefault:
    case protocol::kFactoryReset: {
      // The reset document replaces the document.
      const std::size_t bytes = reset != nullptr ? DocumentBytes(*reset) : 0;
      return bytes > documentBytes_ ? bytes - documentBytes_ : 0;
    }
    case protocol::kResetValueToDefault:
    case protocol::kResetMatchingToDefault:
      // Values of the defaults go into the document.
      return PathGrowth(name, defaultsBytes_);
    case protocol::kSetResource:
      if (name == protocol::kBubbleLocationsResource)
        return (data / 22 + 1) * sizeof(BubbleRecord) * 2 + kBubbleLocationBytes;
      return data + 64;  // an audio entry: its bytes, its name and the entry's cost
    default:
      return 0;
  }
}

bool MockDevice::Handle(const protocol::DeviceCommandView& command, std::int64_t nowMs,
                        const DeviceTimings& timings, std::size_t room, Bytes& out) {
  const std::uint8_t code = command.code;
  if (protocol::ReplyFormOf(code) == protocol::DeviceReplyForm::kInvalid) {
    out.push_back(code);
    out.push_back(kOpNotImplemented);
    return true;
  }
  // Whatever the command changed is measured again, however it ends.
  struct Remeasure {
    MockDevice& device;
    ~Remeasure() {
      if (device.changed_) device.Measure();
    }
  } remeasure{*this};
  // A bar task whose time is up is applied first: a reset keeps the bar it
  // connected.
  FinishTask(nowMs);
  // A reset's document is built once: held to the room, then put in place.
  MockDeviceFile reset;
  const bool resets = code == protocol::kResetToDefault || code == protocol::kFactoryReset;
  if (resets) reset = ResetDocument();
  if (GrowthBound(command, resets ? &reset : nullptr) > room) return false;
  Run(command, nowMs, timings, reset, out);
  return true;
}

void MockDevice::Run(const protocol::DeviceCommandView& command, std::int64_t nowMs,
                     const DeviceTimings& timings, MockDeviceFile& reset, Bytes& out) {
  const std::uint8_t code = command.code;
  const std::size_t start = out.size();
  try {
    const ByteView name{command.name, command.nameSize};
    const ByteView data{command.data, command.dataSize};
    if (protocol::IsResourceFormCode(code)) {
      if (code == protocol::kSetResource) return Reply(out, code, HandleResource(name.Text(), data, nowMs));
      return Reply(out, code, HandleCommand(code, name.Text(), data, nowMs, timings, reset));
    }
    const std::string text = name.Text();
    if (code >= protocol::kIsDynamicProperty && code <= protocol::kAudioStreamFrames)
      return HandleQuery(code, text, nowMs, out);
    if (code == protocol::kGetCurrentJson) {
      if (text != protocol::kCurrentStateText) return Reply(out, code, kInvalidProperty);
      const std::string json = document_.dump(-1, ' ', false, MockDeviceFile::error_handler_t::replace);
      return protocol::AppendDeviceReply(out, code, kSuccess,
                                         reinterpret_cast<const std::uint8_t*>(json.data()), json.size());
    }
    std::size_t bar = 0;
    bool connect = false;
    if (code == protocol::kTaskStatus || code == protocol::kFactoryReset ||
        protocol::DecodeBarCode(code, bar, connect)) {
      if (!text.empty()) return Reply(out, code, kInvalidProperty);
      if (code == protocol::kTaskStatus) return Reply(out, code, TaskStatus(nowMs));
      if (code == protocol::kFactoryReset) {
        FactoryReset(nowMs, timings, reset);
        return Reply(out, code, kSuccess);
      }
      return Reply(out, code, HandleBar(bar, connect, nowMs, timings));
    }
    return Reply(out, code, kOpNotImplemented);
  } catch (const InvalidRequest&) {
    out.resize(start);
    return Reply(out, code, kInvalidProperty);
  } catch (const std::bad_alloc&) {
    // Out of memory: the caller refuses the whole request.
    out.resize(start);
    throw;
  } catch (const std::exception&) {
    out.resize(start);
    return Reply(out, code, kServerError);
  }
}

void MockDevice::HandleQuery(std::uint8_t code, const std::string& text, std::int64_t nowMs, Bytes& out) {
  switch (code) {
    case protocol::kIsDynamicProperty:
      return Reply(out, code, kSuccess,
                   {static_cast<std::uint8_t>(mock::IsDynamicProperty(text, document_))});
    case protocol::kIsDefaultDynamicProperty:
      return Reply(out, code, kSuccess,
                   {static_cast<std::uint8_t>(mock::IsDynamicProperty(text, defaults_))});
    case protocol::kGenerateDynamicValue: {
      changed_ = true;  // templates keep sequence indexes and last values in "state"
      ApplyBubble(nowMs, text.find("locationInfo") != std::string::npos);
      std::string error;
      Bytes value = mock::GenerateDynamicValue(text, document_, &error);
      if (!error.empty()) return Reply(out, code, kMockGetError);
      return Reply(out, code, kSuccess, value);
    }
    case protocol::kGetString: {
      ApplyBubble(nowMs, false);
      const std::string value = mock::JsonGetString(SplitPath(text), document_);
      return protocol::AppendDeviceReply(out, code, kSuccess,
                                         reinterpret_cast<const std::uint8_t*>(value.data()), value.size());
    }
    case protocol::kGetInt32: {
      ApplyBubble(nowMs, false);
      Bytes value;
      AppendLe32(value, static_cast<std::uint32_t>(mock::JsonGetInt32(SplitPath(text), document_)));
      return Reply(out, code, kSuccess, value);
    }
    case protocol::kGetUInt64: {
      Bytes value;
      AppendLe64(value, mock::JsonGetUInt64(SplitPath(text), document_));
      return Reply(out, code, kSuccess, value);
    }
    case protocol::kContains:
      ApplyBubble(nowMs, false);
      return Reply(out, code, kSuccess,
                   {static_cast<std::uint8_t>(mock::JsonPathExists(SplitPath(text), document_))});
    case protocol::kDefaultContains:
      return Reply(out, code, kSuccess,
                   {static_cast<std::uint8_t>(mock::JsonPathExists(SplitPath(text), defaults_))});
    case protocol::kInputAudioStreamSubscribe: {
      Bytes reply = AudioSubscribe(text);
      if (reply.empty()) return Reply(out, code, kAudioSubscriptionError);
      return Reply(out, code, kSuccess, reply);
    }
    case protocol::kOutputAudioStreamSubscribe: {
      // "id/p1/p2/p3": the id is recorded as a live subscription.
      std::vector<std::string> parts(1);
      for (char c : text) {
        if (c == '/')
          parts.emplace_back();
        else
          parts.back().push_back(c);
      }
      std::uint64_t idValue = 0, p = 0;
      std::int32_t p3 = 0;
      if (parts.size() != 4 || !ParseUnsigned(parts[0], 0xFFFFFFFFull, idValue) ||
          !ParseUnsigned(parts[1], 0xFFFFFFFFull, p) || !ParseUnsigned(parts[2], 0xFFFFFFFFull, p) ||
          !ParseSigned32(parts[3], p3))
        return Reply(out, code, kInvalidProperty);
      if (subscriptions_.size() >= kMaxSubscriptions &&
          subscriptions_.count(static_cast<std::uint32_t>(idValue)) == 0)
        return Reply(out, code, kAudioSubscriptionError);
      changed_ = true;
      subscriptions_[static_cast<std::uint32_t>(idValue)] = true;
      Bytes value;
      AppendLe32(value, static_cast<std::uint32_t>(idValue));
      return Reply(out, code, kSuccess, value);
    }
    case protocol::kAudioStreamFrames: {
      std::uint64_t idValue = 0;
      if (!ParseUnsigned(text, 0xFFFFFFFFull, idValue)) return Reply(out, code, kInvalidProperty);
      bool ok = false;
      Bytes chunk = AudioFrames(static_cast<std::uint32_t>(idValue), ok);
      if (!ok) return Reply(out, code, kAudioSubscriptionError);
      return Reply(out, code, kSuccess, chunk);
    }
    default:
      return Reply(out, code, kOpNotImplemented);
  }
}

std::uint8_t MockDevice::HandleCommand(std::uint8_t code, const std::string& name, ByteView data,
                                       std::int64_t nowMs, const DeviceTimings& timings,
                                       MockDeviceFile& reset) {
  if (data.size > kMaxStoredText) return kMockSetError;
  const std::string value = data.Text();
  // The document holds UTF-8 text alone, which is what it is written out
  // as: a store of other bytes (in its value, or in a key of its path) could
  // not be kept as it was given, so it is refused and nothing changes.
  const bool text = code == protocol::kSetString || code == protocol::kSetArrayItemString;
  const bool store = text || code == protocol::kSetInt32 || code == protocol::kSetUInt64;
  if (store && (!mock::IsDocumentText(name) || (text && !mock::IsDocumentText(value)))) return kMockSetError;
  changed_ = true;
  switch (code) {
    case protocol::kResetToDefault:
      document_ = std::move(reset);
      return kSuccess;
    case protocol::kResetValueToDefault:
      return mock::ResetPathToDefault(SplitPath(name), document_, defaults_) ? kSuccess : kMockSetError;
    case protocol::kSetString:
      return mock::JsonSetString(SplitPath(name), document_, value) ? kSuccess : kMockSetError;
    case protocol::kSetInt32: {
      if (data.size != 4) return kInvalidProperty;
      const auto v = static_cast<std::int32_t>(GetLe32(data.data));
      return mock::JsonSetInt32(SplitPath(name), document_, v) ? kSuccess : kMockSetError;
    }
    case protocol::kSetUInt64: {
      if (data.size != 8) return kInvalidProperty;
      const std::uint64_t v = GetLe64(data.data);
      return mock::JsonSetUInt64(SplitPath(name), document_, v) ? kSuccess : kMockSetError;
    }
    case protocol::kResetMatchingToDefault:
      return mock::CopyMatchingDefaults(SplitPath(name), value, document_, defaults_) ? kSuccess
                                                                                      : kMockSetError;
    case protocol::kSetArrayItemString: {
      KeyPath path, sub;
      std::string key;
      int index = 0;
      if (!ParseArrayItemPath(name, path, key, index, sub)) return kInvalidProperty;
      return mock::JsonSetArrayItemString(path, key, index, sub, document_, value) ? kSuccess : kMockSetError;
    }
    case protocol::kReboot:
      hiddenUntilMs_ = nowMs + timings.rebootMs;
      return kSuccess;
    case protocol::kAudioStreamUnsubscribe: {
      std::uint64_t idValue = 0;
      if (!ParseUnsigned(name, 0xFFFFFFFFull, idValue)) return kInvalidProperty;
      return subscriptions_.erase(static_cast<std::uint32_t>(idValue)) != 0 ? kSuccess
                                                                            : kAudioSubscriptionError;
    }
    default:
      return kOpNotImplemented;
  }
}

std::uint8_t MockDevice::HandleResource(const std::string& name, ByteView data, std::int64_t nowMs) {
  changed_ = true;
  if (name == protocol::kAudioStreamingBufferResource) {
    // Named entry: n(1) name(n) bytes.
    if (data.empty() || 1u + data[0] > data.size) return kMockSetError;
    const std::string entry(data.begin() + 1, data.begin() + 1 + data[0]);
    const std::size_t size = data.size - 1 - data[0];
    // Each entry counts its name and a fixed overhead, so empty entries
    // under ever new names are bounded too.
    const std::size_t cost = size + entry.size() + 64;
    const auto old = audio_.find(entry);
    const std::size_t oldCost = old == audio_.end() ? 0 : old->second.size() + entry.size() + 64;
    if (audioBytes_ - oldCost + cost > kMaxAudioBytes) return kMockSetError;
    Bytes stored(data.begin() + 1 + data[0], data.end());
    audio_[entry].swap(stored);
    audioBytes_ = audioBytes_ - oldCost + cost;
    if (entry == "0") audioCursor_ = 0;
    return kSuccess;
  }
  if (name == protocol::kBubbleLocationsResource) {
    // interval u16, count u32, count x 22-byte records; all little-endian.
    if (data.size < 6) return kMockSetError;
    const std::uint64_t count = GetLe32(data.data + 2);
    if (6 + 22 * count != data.size) return kMockSetError;
    bubbleIntervalMs_ = GetLe16(data.data);
    bubbles_.clear();
    for (std::uint64_t i = 0; i < count; ++i) {
      const std::uint8_t* r = data.data + 6 + 22 * i;
      bubbles_.push_back({static_cast<std::int32_t>(GetLe32(r)), static_cast<std::int32_t>(GetLe32(r + 4)),
                          static_cast<std::int32_t>(GetLe32(r + 8)), GetLe32(r + 12), GetLe32(r + 16),
                          GetLe16(r + 20)});
    }
    bubbleSetMs_ = nowMs;
    bubbleIndex_ = 0;
    bubbleStarted_ = false;
    if (bubbles_.empty()) {
      auto it = document_.find("state");
      if (it != document_.end() && it->is_object())
        for (const char* key : {"locationInformation", "locationInfoTdoa", "locationInfoext"}) it->erase(key);
    } else {
      ApplyBubble(nowMs, false);
    }
    return kSuccess;
  }
  return kInvalidProperty;
}

// Picks the current bubble record and writes it into "state" as fixed
// location components. With an interval the record follows the clock; with
// interval 0 each location read moves to the next record.
void MockDevice::ApplyBubble(std::int64_t nowMs, bool advance) {
  if (bubbles_.empty()) return;
  std::size_t k;
  if (bubbleIntervalMs_ > 0) {
    const std::int64_t elapsed = std::max<std::int64_t>(0, nowMs - bubbleSetMs_);
    k = static_cast<std::size_t>((elapsed / bubbleIntervalMs_) % static_cast<std::int64_t>(bubbles_.size()));
  } else {
    if (advance) {
      if (bubbleStarted_) bubbleIndex_ = (bubbleIndex_ + 1) % bubbles_.size();
      bubbleStarted_ = true;
    }
    k = bubbleIndex_;
  }
  const BubbleRecord& r = bubbles_[k];
  if (!document_.is_object()) return;
  changed_ = true;
  MockDeviceFile& state = document_["state"];
  if (state.is_null()) state = MockDeviceFile::object();
  if (!state.is_object()) return;
  const MockDeviceFile location = {{"x", r.x}, {"y", r.y}, {"z", r.z}, {"power", r.smooth}};
  state["locationInformation"] = location;
  state["locationInfoTdoa"] = location;
  state["locationInfoext"] = {{"x", r.x},
                              {"y", r.y},
                              {"z", r.z},
                              {"bp_level_smooth", r.smooth},
                              {"bp_level_raw", r.raw},
                              {"flags", r.flags},
                              {"bp_far_end", (r.flags & 1) ? 1 : 0},
                              {"bp_noise", (r.flags & 2) ? 1 : 0},
                              {"bp_speaker", (r.flags & 4) ? 1 : 0},
                              {"bp_voice_amp_signal", (r.flags & 8) ? 1 : 0},
                              {"bp_voice_activity_detected", (r.flags & 16) ? 1 : 0}};
}

Bytes MockDevice::AudioSubscribe(const std::string& text) {
  // The request's bytes as "d " decimal groups; each must be a byte.
  std::string group;
  for (char c : text) {
    if (c == ' ') {
      std::uint64_t v = 0;
      if (!ParseUnsigned(group, 255, v)) return {};
      group.clear();
    } else {
      group.push_back(c);
    }
  }
  if (!group.empty()) {
    std::uint64_t v = 0;
    if (!ParseUnsigned(group, 255, v)) return {};
  }
  if (subscriptions_.size() >= kMaxSubscriptions) return {};
  changed_ = true;
  const std::uint32_t id = nextSubscription_++;
  subscriptions_[id] = true;
  std::uint8_t channels = 2;
  std::uint16_t bytesPerSample = 2;
  std::uint32_t rate = 48000;
  const auto entry = audio_.find("0");
  if (entry != audio_.end()) {
    const Bytes& wav = entry->second;
    if (wav.size() >= 12 && std::memcmp(wav.data(), "RIFF", 4) == 0 &&
        std::memcmp(wav.data() + 8, "WAVE", 4) == 0) {
      for (std::size_t at = 12; at + 8 <= wav.size();) {
        const std::uint32_t size = GetLe32(&wav[at + 4]);
        if (std::memcmp(&wav[at], "fmt ", 4) == 0 && size >= 16 && at + 8 + 16 <= wav.size()) {
          channels = static_cast<std::uint8_t>(GetLe16(&wav[at + 10]));
          rate = GetLe32(&wav[at + 12]);
          bytesPerSample = static_cast<std::uint16_t>(GetLe16(&wav[at + 22]) / 8);
          break;
        }
        at += 8 + static_cast<std::size_t>(size) + (size & 1);
      }
    }
  }
  Bytes out;
  AppendLe32(out, id);
  out.push_back(channels);
  AppendLe16(out, bytesPerSample);
  AppendLe16(out, static_cast<std::uint16_t>(rate));
  return out;
}

Bytes MockDevice::AudioFrames(std::uint32_t idValue, bool& ok) {
  ok = false;
  if (idValue != kAudioStreamInId && subscriptions_.count(idValue) == 0) return {};
  const auto entry = audio_.find("0");
  if (entry == audio_.end()) return {};
  const Bytes& wav = entry->second;
  std::size_t begin = 0, end = wav.size();
  if (wav.size() >= 12 && std::memcmp(wav.data(), "RIFF", 4) == 0 &&
      std::memcmp(wav.data() + 8, "WAVE", 4) == 0) {
    for (std::size_t at = 12; at + 8 <= wav.size();) {
      const std::uint32_t size = GetLe32(&wav[at + 4]);
      if (std::memcmp(&wav[at], "data", 4) == 0) {
        begin = at + 8;
        end = begin + std::min<std::size_t>(size, wav.size() - begin);
        break;
      }
      at += 8 + static_cast<std::size_t>(size) + (size & 1);
    }
  }
  ok = true;
  if (end <= begin) return {};
  const std::size_t length = end - begin;
  if (audioCursor_ >= length) audioCursor_ = 0;
  const std::size_t n = std::min(kAudioChunk, length - audioCursor_);
  Bytes chunk(wav.begin() + static_cast<std::ptrdiff_t>(begin + audioCursor_),
              wav.begin() + static_cast<std::ptrdiff_t>(begin + audioCursor_ + n));
  audioCursor_ = (audioCursor_ + n) % length;
  return chunk;
}

std::uint8_t MockDevice::HandleBar(std::size_t slot, bool connect, std::int64_t nowMs,
                                   const DeviceTimings& timings) {
  const BarSlots slots = BarSlotsOf(RecordType(document_));
  if (slot >= slots.members.size()) return kInvalidOp;
  if (task_.active && !task_.finished) return kTaskAlreadyInProgress;
  const MockDeviceFile* state = StateOf(document_);
  const std::string value = state ? StringMember(*state, slots.members[slot].c_str()) : "";
  if (connect && IsConnectedValue(value)) return kBarAlreadyConnected;
  if (!connect && !IsConnectedValue(value)) return kBarNotConnected;
  task_ = Task{};
  task_.active = true;
  task_.connect = connect;
  task_.slot = slot;
  task_.endMs = nowMs + timings.taskMs;
  return kTaskRunning;
}

// Applies a bar task whose time is up.
void MockDevice::FinishTask(std::int64_t nowMs) {
  if (!task_.active || task_.finished || nowMs < task_.endMs) return;
  task_.finished = true;
  task_.finalStatus = kSuccess;
  const BarSlots slots = BarSlotsOf(RecordType(document_));
  if (task_.slot >= slots.members.size()) return;
  const std::string& member = slots.members[task_.slot];
  std::string value = slots.empty;
  if (task_.connect) {
    const MockDeviceFile* defaultState = StateOf(defaults_);
    value = defaultState ? StringMember(*defaultState, member.c_str()) : "";
    if (!IsConnectedValue(value))
      value = slots.empty.size() == 12 ? mock::MakeMockBoxAddress() : mock::MakeMockSerialNumber();
  }
  changed_ = true;
  mock::JsonSetString({"state", member}, document_, value);
}

std::uint8_t MockDevice::TaskStatus(std::int64_t nowMs) {
  FinishTask(nowMs);
  if (!task_.active) return kSuccess;
  if (!task_.finished) return kTaskRunning;
  const std::uint8_t status = task_.finalStatus;
  task_ = Task{};
  return status;
}

void MockDevice::FactoryReset(std::int64_t nowMs, const DeviceTimings& timings, MockDeviceFile& reset) {
  changed_ = true;
  CancelTask();
  document_ = std::move(reset);
  audio_.clear();
  audioBytes_ = 0;
  audioCursor_ = 0;
  subscriptions_.clear();
  bubbles_.clear();
  hiddenUntilMs_ = nowMs + timings.rebootMs;
}

// The configuration returns to its defaults; who the device and its parts
// are stays. Out of memory, the request is refused whole: a reset never
// puts a document in place that kept part of the identity only.
MockDeviceFile MockDevice::ResetDocument() const {
  MockDeviceFile reset = defaults_;
  if (!mock::KeepIdentity(document_, reset)) throw std::bad_alloc();
  return reset;
}

}  // namespace bexlon::mockserver
