/*
 * Maps named camera settings, version queries and firmware-load packets onto a UVC channel. For
 * configuration, Write stores the packet in pending_ and Read performs the operation, so the two
 * must come as a pair; firmware-load packets are instead sent during Write. A setting's name
 * decides its route: extension-unit control, camera control, or video-processing property for
 * names no list matches. The constructor measures the chunk control, and the resulting chunkSize_
 * and chunkPayload_ govern the block transfers. Dispatch results are integers, with 0 for success,
 * which PropertyOperation converts into a reply.
 */
#include "protocol/channel/Uvc.h"

#include <algorithm>
#include <stdexcept>
#include <thread>

#include "Utilities/ByteOrder.h"
#include "Utilities/KitError.h"
#include "platform/NoDestructor.h"
#include "records/device/camera/SerialNumberRecord.h"

namespace bexlon::protocol::channel {

using network::transport::ExtensionUnitRequest;
using network::transport::UvcChannel;

namespace {

// The camera's extension units by the property set of their controls, in
// ascending unit order.
const platform::NoDestructor<std::vector<network::transport::ExtensionUnitIdentity>> kUnits({
    {Uvc::kUnitFeaturesA, {0x5D0C9E21u, 0x7B34u, 0x4A8Fu, {0x9C, 0x62, 0xE1, 0x4A, 0x70, 0xB3, 0xD5, 0xF8}}},
    {Uvc::kUnitFeaturesB, {0x8E47A1B3u, 0x2C95u, 0x4D06u, {0xB7, 0xF1, 0x3A, 0x9C, 0x58, 0xE2, 0x04, 0x6D}}},
    {Uvc::kUnitTransfer, {0xC2F5836Au, 0x0E17u, 0x4B9Du, {0xA4, 0xC8, 0x76, 0xD1, 0xB0, 0x3E, 0x92, 0xF5}}},
    {Uvc::kUnitRegistration,
     {0x3A96D4E7u, 0x5F28u, 0x4C1Bu, {0x8E, 0x0D, 0x9B, 0x27, 0xC6, 0xF1, 0xA8, 0x43}}},
});

bool Contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

bool OneOf(const std::string& name, std::initializer_list<const char*> names) {
  return std::any_of(names.begin(), names.end(), [&](const char* n) { return name == n; });
}

// Guards payload access: a payload shorter than `bytes` throws before anything is sent, while a
// longer one passes and its surplus is left to the caller. The argument itself is returned, so the
// check can sit inside an expression.
const std::vector<std::uint8_t>& Need(const std::vector<std::uint8_t>& p, std::size_t bytes) {
  if (p.size() < bytes) throw std::out_of_range(kInvalidVectorSubscript);
  return p;
}

std::int64_t Le64(const std::vector<std::uint8_t>& p) {
  return static_cast<std::int64_t>(utilities::GetLe64(Need(p, 8).data()));
}

// Puts the value ahead of bytes already collected, low byte first: 300 becomes 2C 01 followed by
// six zeros.
void InsertLe64Front(protocol::Bytes& bytes, std::int64_t value) {
  std::uint8_t le[8];
  utilities::PutLe64(le, static_cast<std::uint64_t>(value));
  bytes.insert(bytes.begin(), le, le + 8);
}

// Settings that travel as 64-bit camera-control values. Both dispatchers use this list, so a name
// added here changes its route for reads and writes together; a name left out falls through to
// video processing.
const char* const kValueNames[] = {"pan_value",   "roll_value", "exposure_compensation_value",
                                   "focus_depth", "tilt_value", "zoom_value"};

bool IsValueName(const std::string& name) {
  return std::any_of(std::begin(kValueNames), std::end(kValueNames),
                     [&](const char* n) { return name == n; });
}

// Index of the tracking block byte a tracking name addresses, or -1.
int TrackingIndex(const std::string& name) {
  if (name == "tracking_retain_seconds") return 0;
  if (name == "tracking_area") return 1;
  if (name == "tracking_mode") return 2;
  return -1;
}

}  // namespace

// The base class is initialised before the members, so it copies the channel pointer before
// udpChannel-style moving empties the parameter. With a null channel the constructor stops early
// and both chunk sizes stay 0, which makes ChunkUsable refuse block transfers.
Uvc::Uvc(std::shared_ptr<UvcChannel> channel, Sleeper sleeper)
    : Facade(channel), uvcChannel_(std::move(channel)), sleeper_(std::move(sleeper)) {
  if (!uvcChannel_) return;
  uvcChannel_->IdentifyExtensionUnits(*kUnits);
  ExtensionUnitRequest request;
  request.requestType = network::transport::kRequestTypeGet;
  request.request = network::transport::kRequestGetCur;
  // Selector and unit each sit in the high byte of their field: selector 6 gives 0x0600 and unit
  // 23 gives 0x1700.
  request.value = static_cast<std::uint16_t>(kSelectorChunk << 8);
  request.index = static_cast<std::uint16_t>(kUnitTransfer << 8);
  const int size = uvcChannel_->GetExtensionUnitControlSize(request);
  // A failed or empty size query counts as 0. The payload is what remains behind the 13-byte
  // header, so a control of 1037 bytes carries 1024; the comparison keeps the unsigned subtraction
  // from wrapping for small sizes.
  chunkSize_ = size > 0 ? static_cast<std::uint32_t>(size) : 0;
  chunkPayload_ =
      chunkSize_ > kChunkHeaderSize ? chunkSize_ - static_cast<std::uint32_t>(kChunkHeaderSize) : 0;
}

Uvc::~Uvc() {
  pending_.reset();
  uvcChannel_.reset();
}

// Callers test this before they allocate or loop. The lower bound guarantees at least one payload
// byte, so chunk loops advance; the upper bound keeps chunkSize_ within the 16-bit length of a
// transfer.
bool Uvc::ChunkUsable() const {
  return chunkSize_ > kChunkHeaderSize && chunkSize_ <= kChunkHeaderSize + kMaxChunkPayload;
}

void Uvc::Sleep(std::chrono::milliseconds duration) const {
  if (sleeper_) {
    sleeper_(duration);
  } else {
    std::this_thread::sleep_for(duration);
  }
}

// `range` must have room for three values. The channel's fourth output is declined with a null
// pointer.
bool Uvc::QueryRange(std::int32_t controlId, std::int64_t* range, bool isCameraControl,
                     std::int64_t reserved) {
  if (!uvcChannel_ || range == nullptr) return false;
  return isCameraControl ? uvcChannel_->GetCameraControlRange(controlId, &range[0], &range[1], &range[2],
                                                              nullptr, reserved)
                         : uvcChannel_->GetVideoProcAmpRange(controlId, &range[0], &range[1], &range[2],
                                                             nullptr, reserved);
}

bool Uvc::HasControl(std::int32_t controlId, bool isCameraControl) {
  if (!uvcChannel_) return false;
  return isCameraControl ? uvcChannel_->HasCameraControl(controlId) : uvcChannel_->HasVideoProcAmp(controlId);
}

int Uvc::GetCur(std::uint8_t selector, std::uint8_t* data, std::uint16_t length) {
  return GetCurUnit(selector, kUnitTransfer, data, length);
}

int Uvc::GetCurUnit(std::uint8_t selector, std::uint8_t unit, std::uint8_t* data, std::uint16_t length) {
  return Transfer(network::transport::kRequestTypeGet, network::transport::kRequestGetCur, selector, unit,
                  data, length);
}

int Uvc::SetCur(std::uint8_t selector, std::uint8_t unit, std::uint8_t* data, std::uint16_t length) {
  return Transfer(network::transport::kRequestTypeSet, network::transport::kRequestSetCur, selector, unit,
                  data, length);
}

// The common path of GetCurUnit and SetCur. `data` is passed on without a copy, so it must hold
// `length` bytes until the call returns; a get fills it and a set sends it.
int Uvc::Transfer(std::uint8_t requestType, std::uint8_t requestCode, std::uint8_t selector,
                  std::uint8_t unit, std::uint8_t* data, std::uint16_t length) {
  if (!uvcChannel_) return -1;
  ExtensionUnitRequest request;
  request.requestType = requestType;
  request.request = requestCode;
  request.value = static_cast<std::uint16_t>(selector << 8);
  request.index = static_cast<std::uint16_t>(unit << 8);
  request.length = length;
  request.data = data;
  return uvcChannel_->TransferExtensionUnit(request) ? 0 : -1;
}

bool Uvc::Write(std::shared_ptr<Packet> packet) {
  // The stored packet is replaced on each write, whatever the protocol. A packet of another type
  // casts to null, which also drops the previous request.
  pending_ = std::dynamic_pointer_cast<camera::Packet>(packet);
  // True here means remembered, not applied: the camera has not been contacted yet, and the
  // outcome appears in the reply of the following Read.
  if (Contains(protocol_, "config")) return true;
  if (Contains(protocol_, "fw-load")) return FirmwareLoadWrite(pending_);
  return false;
}

// The first matching substring wins, so the order matters for a protocol name that contains more
// than one of them. File transfer has no reply and yields a null pointer, which callers must tell
// apart from the exception for an unknown protocol.
std::shared_ptr<Packet> Uvc::Read() {
  if (Contains(protocol_, "config")) return PropertyOperation();
  if (Contains(protocol_, "file-transfer")) return nullptr;
  if (Contains(protocol_, "fw-version")) return VersionRead();
  if (Contains(protocol_, "fw-load")) return UpgradeStatusRead();
  throw utilities::KitError("ErrorTransport",
                            "The camera facade does not speak protocol \"" + protocol_ + "\".");
}

std::shared_ptr<Packet> Uvc::PropertyOperation() {
  std::shared_ptr<camera::Packet> request = pending_ ? pending_ : std::make_shared<camera::Packet>();
  // The buffer is created before the request is copied, so request and reply refer to the same
  // collected bytes.
  if (!request->replyData_) request->replyData_ = std::make_shared<protocol::Bytes>();
  auto reply = std::make_shared<camera::Packet>(*request);
  static const platform::NoDestructor<std::vector<std::uint8_t>> kEmpty;
  const std::vector<std::uint8_t>& p = request->payload_ ? *request->payload_ : *kEmpty;
  // An op_ of '=' writes; any other value reads. Without a pending request a default-constructed
  // packet goes through the same path.
  const int rc = request->op_ == '=' ? WriteDispatch(*request, p) : ReadDispatch(*request);
  pending_ = request;
  ReplyParseResult result;
  result.success = rc == 0;
  if (result.success) {
    result.data = *request->replyData_;
  } else {
    // The status keeps the low byte of the code: -1 becomes 255, and 400 (0x190) becomes 144.
    result.status = static_cast<std::uint8_t>(rc & 0xFF);
  }
  reply->SetReply(std::move(result));
  return reply;
}

// Applies one setting and returns 0 or -1. The name tests run in order and the last line takes
// what none of them matched, so a new single-byte setting must be listed or it would be sent as a
// 64-bit video-processing value. Payloads that are too short throw from Need instead of returning
// -1.
int Uvc::WriteDispatch(const camera::Packet& request, const std::vector<std::uint8_t>& p) {
  const std::string& name = request.name_;
  const std::uint8_t unit = request.categoryId_;
  const std::uint8_t selector = request.functionId_;
  const std::int32_t c = request.controlId_;
  if (IsValueName(name)) {
    return uvcChannel_->SetCameraControl(c, Le64(p), 0) ? 0 : -1;
  }
  if (OneOf(name, {"auto_frame_control", "flip_horizontal_value", "flip_vertical_value", "auto_tracking",
                   "camera_in_use", "dcr_strength", "focus_area", "go_to_preset", "blue_gain", "red_gain",
                   "restore_defaults", "style", "webrtc", "write_preset", "zoom_limit"})) {
    // Copied to a local because SetCur takes a mutable pointer; further payload bytes are ignored.
    std::uint8_t byte = Need(p, 1)[0];
    return SetCur(selector, unit, &byte, 1);
  }
  const int tracking = TrackingIndex(name);
  if (tracking >= 0) {
    std::vector<std::uint8_t> block = Need(p, 8);
    std::uint8_t current[8] = {};
    // Without the camera's current block the other two fields would be
    // overwritten with zeros: send nothing.
    if (GetCurUnit(selector, unit, current, sizeof current) != 0) return -1;
    // The three tracking settings share one block, so a write is read, merge, write back. For
    // "tracking_area" (index 1), byte 1 comes from the payload, bytes 0 and 2 from the camera, and
    // bytes 3 to 7 from the payload. The caller must therefore place the new value at its own
    // index.
    for (int j = 0; j < 3; ++j) {
      if (j != tracking) block[static_cast<std::size_t>(j)] = current[j];
    }
    block.resize(8);
    return SetCur(selector, unit, block.data(), 8);
  }
  if (name == "white_balance_auto") {
    return uvcChannel_->SetVideoProcAmpFlags(c, Need(p, 1)[0]) ? 0 : -1;
  }
  if (OneOf(name, {"exposure_compensation_auto", "focus_auto"})) {
    return uvcChannel_->SetCameraControlFlags(c, Need(p, 1)[0]) ? 0 : -1;
  }
  if (name == "home_button") {
    // All three resets run; any failure is reported.
    const bool zoom = uvcChannel_->ResetCameraControl(3);
    const bool pan = uvcChannel_->ResetCameraControl(0);
    const bool tilt = uvcChannel_->ResetCameraControl(1);
    // The results are held in variables first because chaining the calls with && would skip the
    // later resets after a failure.
    return zoom && pan && tilt ? 0 : -1;
  }
  return uvcChannel_->SetVideoProcAmp(c, Le64(p), 0) ? 0 : -1;
}

// Appends the value read to the request's reply buffer. A refused transfer returns 400; the serial
// number instead returns ReadBuffer's own code.
int Uvc::ReadDispatch(camera::Packet& request) {
  const std::string& name = request.name_;
  const std::uint8_t unit = request.categoryId_;
  const std::uint8_t selector = request.functionId_;
  const std::int32_t c = request.controlId_;
  protocol::Bytes& collected = *request.replyData_;
  if (OneOf(name, {"auto_tracking", "auto_frame_behaviour", "auto_frame_control", "dcr_strength", "blue_gain",
                   "red_gain", "get_current_preset", "camera_in_use", "focus_area", "flip_horizontal_value",
                   "flip_vertical_value", "number_of_presets", "tracking_mode", "tracking_area",
                   "tracking_retain_seconds", "style", "webrtc", "zoom_limit"})) {
    std::uint8_t block[16] = {};
    std::uint16_t length = 1;
    std::size_t datum = 0;
    // The transfer length depends on the control, but one byte of the block is collected: byte 0
    // of 16 for "camera_in_use", byte 1 of 16 for "get_current_preset", the tracking index within
    // 8, and otherwise the single byte.
    if (name == "camera_in_use" || name == "get_current_preset") {
      length = 16;
      datum = name == "camera_in_use" ? 0 : 1;
    } else if (TrackingIndex(name) >= 0) {
      length = 8;
      datum = static_cast<std::size_t>(TrackingIndex(name));
    }
    if (GetCurUnit(selector, unit, block, length) != 0) return 400;
    collected.push_back(block[datum]);
    return 0;
  }
  std::int64_t value = 0;
  std::int64_t flags = 0;
  if (name == "white_balance_auto") {
    if (!uvcChannel_->GetVideoProcAmp(c, &value, &flags)) return 400;
    // The automatic modes are reported through the flags, so the value that arrives with them is
    // discarded.
    collected.push_back(static_cast<std::uint8_t>(flags & 0xFF));
    return 0;
  }
  if (OneOf(name, {"exposure_compensation_auto", "focus_auto"})) {
    if (!uvcChannel_->GetCameraControl(c, &value, &flags)) return 400;
    collected.push_back(static_cast<std::uint8_t>(flags & 0xFF));
    return 0;
  }
  if (name == "camera_serial_number") {
    // The selector serves as the information-buffer number here. The data goes straight into the
    // caller's buffer_, which must hold a whole serial-number record, and nothing is added to the
    // reply bytes.
    return ReadBuffer(selector, request.buffer_, sizeof(device::camera::uvc_xu_upgrade_usb_sn_t));
  }
  const bool ok = IsValueName(name) ? uvcChannel_->GetCameraControl(c, &value, &flags)
                                    : uvcChannel_->GetVideoProcAmp(c, &value, &flags);
  if (!ok) return 400;
  InsertLe64Front(collected, value);
  return 0;
}

// Answers from deviceInfo_ without contacting the camera, so the information must have been loaded
// beforehand; until then the three bytes are zero. They lie in the area of buffer 43, which starts
// at 48, at positions 96 to 98.
std::shared_ptr<Packet> Uvc::VersionRead() {
  auto reply = std::make_shared<camera::Packet>();
  ReplyParseResult result;
  result.success = true;
  result.error = false;
  result.data = {deviceInfo_[144], deviceInfo_[145], deviceInfo_[146]};
  reply->SetReply(std::move(result));
  return reply;
}

bool Uvc::InformationArea(std::uint8_t number, std::size_t& offset, std::size_t& capacity) {
  // Buffers 42..47 and where each starts; each area ends where the next
  // begins, the last one at the upgrade status.
  static const std::size_t kStarts[] = {3, 48, 159, 168, 381, 449, kUpgradeStatusOffset};
  if (number < 42 || number > 47) return false;
  // The table has one more entry than there are buffers, so i + 1 stays in range even for the
  // last. Buffer 43 gives offset 48 and capacity 159 - 48 = 111; buffer 47 gives 449 and 620 - 449
  // = 171.
  const std::size_t i = number - 42u;
  offset = kStarts[i];
  capacity = kStarts[i + 1] - kStarts[i];
  return true;
}

}  // namespace bexlon::protocol::channel
