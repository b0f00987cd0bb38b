/*
 * Simulates a USB camera in memory, with adjustable properties, device-specific nodes, a chunked
 * transfer protocol and faults a test can switch on. MakeVideoInput hands out thin interface
 * objects that share ownership of the Camera and forward their calls to it. Property calls go
 * through FindControl to one of two tables; node requests enter NodeProperty, which passes the
 * transfer set on to TransferGet and TransferSet. There a command write comes first and decides
 * what later chunk reads return or where later chunk writes go. One mutex guards the changing
 * state: public methods take it, and the private helpers they call rely on it being held.
 */
#include "platform/camera/sim/SimCamera.h"

#include <algorithm>
#include <cstring>

#include "platform/ByteOrder.h"

namespace bexlon::platform::camera::sim {

namespace {

// CRC-32 (reflected 0xEDB88320, initial and final complement), the checksum
// the camera puts in a buffer's header chunk.
std::uint32_t Crc32(const std::vector<std::uint8_t>& data) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (std::uint8_t byte : data) {
    crc ^= byte;
    // Subtracting the low bit from 0 gives a mask of all ones or all zeros, so the polynomial is
    // applied only when a 1 is shifted out. Empty data runs no round and ends with checksum 0.
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// A topology node type that is not device-specific (a processing unit).
const Guid kNodeTypeProcessing{
    0x941C7AC0u, 0xC559u, 0x11D0u, {0x8A, 0x2B, 0x00, 0xA0, 0xC9, 0x25, 0x5A, 0xC2}};

// Serves both property interfaces: the flag fixed at construction picks the camera-control or the
// video-processing table on each call. Holding the camera by shared pointer lets this object
// outlive the video input that made it.
class SimProperties final : public CameraProperties {
 public:
  SimProperties(std::shared_ptr<Camera> camera, bool cameraControl)
      : camera_(std::move(camera)), cameraControl_(cameraControl) {}
  HResult GetRange(std::int32_t property, PropertyRange& out) override {
    return camera_->PropertyGetRange(cameraControl_, property, out);
  }
  HResult Get(std::int32_t property, std::int32_t& value, std::int32_t& flags) override {
    return camera_->PropertyGet(cameraControl_, property, value, flags);
  }
  HResult Set(std::int32_t property, std::int32_t value, std::int32_t flags) override {
    return camera_->PropertySet(cameraControl_, property, value, flags);
  }

 private:
  std::shared_ptr<Camera> camera_;
  bool cameraControl_;
};

// Bound to one node index for life; NodeProperty compares that index with the node id inside each
// request.
class SimKsControl final : public KsControl {
 public:
  SimKsControl(std::shared_ptr<Camera> camera, std::uint32_t node)
      : camera_(std::move(camera)), node_(node) {}
  HResult Property(const KsNodeProperty& property, std::uint8_t* data, std::uint32_t length,
                   std::uint32_t& returned) override {
    return camera_->NodeProperty(node_, property, data, length, returned);
  }

 private:
  std::shared_ptr<Camera> camera_;
  std::uint32_t node_;
};

// The front of one simulated camera. It keeps no camera state of its own, so several inputs of the
// same Camera see each other's changes at once.
class SimVideoInput final : public VideoInput {
 public:
  SimVideoInput(std::shared_ptr<Camera> camera, std::wstring path)
      : camera_(std::move(camera)), path_(std::move(path)) {}
  HResult ReadBagString(const std::wstring& name, std::wstring& out) override {
    if (!camera_->Present()) return hr::kFail;
    if (name == L"DevicePath") {
      out = path_;
      return hr::kOk;
    }
    // An empty name in the spec counts as a missing one and falls through to kElementNotFound.
    if (name == L"FriendlyName" && !camera_->Spec().friendlyName.empty()) {
      out = camera_->Spec().friendlyName;
      return hr::kOk;
    }
    return hr::kElementNotFound;
  }
  HResult Topology(std::uint32_t& nodeCount) override {
    if (!camera_->Present()) return hr::kFail;
    nodeCount = static_cast<std::uint32_t>(camera_->Spec().nodes.size());
    return hr::kOk;
  }
  HResult NodeType(std::uint32_t node, Guid& type) override {
    const auto& nodes = camera_->Spec().nodes;
    // Answers from the spec alone, so a node's type can still be read after the camera has gone,
    // unlike the topology and the node controls.
    if (node >= nodes.size()) return hr::kInvalidArg;
    type = nodes[node].deviceSpecific ? kNodeTypeDevSpecific : kNodeTypeProcessing;
    return hr::kOk;
  }
  HResult CreateNodeControl(std::uint32_t node, std::shared_ptr<KsControl>& out) override {
    const auto& nodes = camera_->Spec().nodes;
    // The index is tested first because the next operand uses it. A bad index is kFail here, where
    // NodeType answers kInvalidArg.
    if (node >= nodes.size() || nodes[node].controlFails || !camera_->Present()) return hr::kFail;
    out = std::make_shared<SimKsControl>(camera_, node);
    return hr::kOk;
  }
  // Null means the camera lacks the whole interface, which differs from an interface whose
  // properties are each answered with kElementNotFound.
  std::shared_ptr<CameraProperties> CameraControl() override {
    if (!camera_->Spec().offerCameraControl) return nullptr;
    return std::make_shared<SimProperties>(camera_, true);
  }
  std::shared_ptr<CameraProperties> VideoProcAmp() override {
    if (!camera_->Spec().offerVideoProcAmp) return nullptr;
    return std::make_shared<SimProperties>(camera_, false);
  }

 private:
  std::shared_ptr<Camera> camera_;
  std::wstring path_;
};

// Builds a control with step 1 that starts at its default in manual mode. The default caps of 3
// accept flag bits 1 and 2; PropertySet refuses other bits.
ControlSpec Ranged(std::int32_t min, std::int32_t max, std::int32_t def, std::int32_t caps = 3) {
  ControlSpec spec;
  spec.range = PropertyRange{min, max, 1, def, caps};
  spec.value = def;
  spec.flags = 2;  // manual
  return spec;
}

}  // namespace

CameraSpec CameraSpec::Maker() {
  CameraSpec spec;
  spec.friendlyName = L"Bexlon VYC70";
  spec.cameraControls = {{0, Ranged(-170, 170, 0)},  {1, Ranged(-30, 30, 0)}, {2, Ranged(-180, 180, 0)},
                         {3, Ranged(100, 500, 100)}, {4, Ranged(-7, 7, -4)},  {6, Ranged(0, 255, 30)}};
  spec.videoProcAmp = {{0, Ranged(0, 255, 128)}, {1, Ranged(0, 255, 128)},      {3, Ranged(0, 255, 128)},
                       {4, Ranged(0, 255, 128)}, {7, Ranged(2800, 6500, 4600)}, {13, Ranged(0, 2, 1)}};
  // A node's position is its id, so the four property sets answer at nodes 1 to 4 and reordering
  // them changes the ids callers must use. Node 0 has no set, and NodeProperty refuses requests to
  // it with kSetNotFound.
  spec.nodes = {NodeSpec{Guid{}, false, false}, NodeSpec{kFeatureSetA}, NodeSpec{kFeatureSetB},
                NodeSpec{kTransferSet}, NodeSpec{kRegistrationSet}};
  return spec;
}

CameraSpec CameraSpec::Generic() {
  CameraSpec spec;
  spec.friendlyName = L"Simulated Webcam";
  spec.cameraControls = {{0, Ranged(-36000, 36000, 0)},
                         {1, Ranged(-36000, 36000, 0)},
                         {3, Ranged(0, 10, 0)},
                         {4, Ranged(-11, -2, -6)},
                         {6, Ranged(0, 1023, 68)}};
  spec.videoProcAmp = {{0, Ranged(-64, 64, 0)},       {1, Ranged(0, 95, 32)}, {2, Ranged(-2000, 2000, 0)},
                       {3, Ranged(0, 100, 64)},       {4, Ranged(1, 7, 2)},   {5, Ranged(100, 300, 100)},
                       {7, Ranged(2800, 6500, 4600)}, {8, Ranged(0, 2, 1)},   {9, Ranged(0, 100, 0)},
                       {13, Ranged(0, 2, 1)}};
  // The only node has an empty property set, so while the camera is present its node requests end
  // in kSetNotFound.
  spec.nodes = {NodeSpec{Guid{}, true, false}};
  return spec;
}

// The tables are copied so that PropertySet changes live values while the spec keeps the starting
// ones. They are read from spec_ because the parameter has already been moved from, which requires
// spec_ to be declared before both tables.
Camera::Camera(CameraSpec spec)
    : spec_(std::move(spec)), cameraControls_(spec_.cameraControls), procAmp_(spec_.videoProcAmp) {}

// The set is part of the key, so equal selectors under different sets are separate controls.
Camera::Key Camera::MakeKey(const Guid& set, std::uint32_t selector) {
  return Key{ToWireBytes(set), selector};
}

// Touches only the flag: values, queues and logs survive, and a camera that comes back continues
// where it stopped.
void Camera::SetPresent(bool present) {
  std::lock_guard<std::mutex> lock(mutex_);
  present_ = present;
}

bool Camera::Present() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return present_;
}

// Replaces the whole fault set. A new status is not seen at once: TransferSet copies it into the
// status register at the next command or chunk write.
void Camera::SetFaults(CameraFaults faults) {
  std::lock_guard<std::mutex> lock(mutex_);
  faults_ = std::move(faults);
}

// Chunks already queued hold copies of the old content, so a new buffer shows only after the next
// read command. Numbers 0, 2, 32 and 34 cannot be read back, since TransferSet gives those
// commands other meanings.
void Camera::SetBuffer(std::uint8_t number, std::vector<std::uint8_t> content) {
  std::lock_guard<std::mutex> lock(mutex_);
  buffers_[number] = std::move(content);
}

// Replaces any script still pending. TransferGet serves these ahead of the chunks of a real buffer
// read, one per read.
void Camera::ScriptChunks(std::vector<std::vector<std::uint8_t>> chunks) {
  std::lock_guard<std::mutex> lock(mutex_);
  scripted_.assign(chunks.begin(), chunks.end());
}

// Lays out a chunk as kind in byte 0, offset from byte 1, total from 5, length from 9, then the
// payload, with zeros up to the chunk size. The payload is cut to the room left, but the length
// field is written as given. Takes no lock, so it can run while the mutex is held.
std::vector<std::uint8_t> Camera::MakeChunk(std::uint8_t kind, std::uint32_t offset, std::uint32_t total,
                                            std::uint32_t length,
                                            const std::vector<std::uint8_t>& data) const {
  std::vector<std::uint8_t> chunk(spec_.chunkSize, 0);
  // Without room for a header the chunk stays all zeros; returning here also keeps the subtraction
  // below from wrapping.
  if (chunk.size() < kChunkHeaderSize) return chunk;
  chunk[0] = kind;
  PutLe32(&chunk[1], offset);
  PutLe32(&chunk[5], total);
  PutLe32(&chunk[9], length);
  std::copy_n(data.begin(), std::min(data.size(), chunk.size() - kChunkHeaderSize),
              chunk.begin() + kChunkHeaderSize);
  return chunk;
}

// Queues one 14-byte reply with the state in byte 1, the written count from byte 6 and the total
// from byte 10. Each queued status is served once; after the last one TransferGet repeats it.
void Camera::QueueUpgradeStatus(std::uint8_t state, std::uint32_t written, std::uint32_t total) {
  std::array<std::uint8_t, 14> status{};
  status[1] = state;
  PutLe32(&status[6], written);
  PutLe32(&status[10], total);
  std::lock_guard<std::mutex> lock(mutex_);
  upgrade_.push_back(status);
}

// The number of bytes stored here is also what a size query reports for a plain control.
void Camera::SetControl(const Guid& set, std::uint32_t selector, std::vector<std::uint8_t> bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  controls_[MakeKey(set, selector)] = std::move(bytes);
}

// An unknown control and one holding no bytes both come back as an empty vector.
std::vector<std::uint8_t> Camera::Control(const Guid& set, std::uint32_t selector) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = controls_.find(MakeKey(set, selector));
  return it == controls_.end() ? std::vector<std::uint8_t>{} : it->second;
}

std::vector<XuTransfer> Camera::Transfers() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return transfers_;
}

std::vector<PropertyCall> Camera::PropertyCalls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

std::vector<ReceivedFile> Camera::Files() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return files_;
}

std::size_t Camera::Resets() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return resets_;
}

// Clears the transfer and property logs only; received files and the reset count stay.
void Camera::ClearLog() {
  std::lock_guard<std::mutex> lock(mutex_);
  transfers_.clear();
  calls_.clear();
}

ControlSpec Camera::CameraControlState(std::int32_t property) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = cameraControls_.find(property);
  return it == cameraControls_.end() ? ControlSpec{} : it->second;
}

// Requires the Camera to be owned by a shared_ptr already, because shared_from_this needs an
// existing owner.
std::shared_ptr<VideoInput> Camera::MakeVideoInput(std::wstring devicePath) {
  return std::make_shared<SimVideoInput>(shared_from_this(), std::move(devicePath));
}

// Call with the mutex held, and use the returned pointer only while it is: it points into the live
// table. An absent camera is reported first, then an injected fault, so a property listed as
// failing gives kFail even when the table does not have it.
HResult Camera::FindControl(bool cameraControl, std::int32_t property, ControlSpec*& out) {
  if (!present_) return hr::kFail;
  const auto& failing = cameraControl ? faults_.failingCameraControls : faults_.failingVideoProcAmp;
  if (failing.count(property) != 0) return hr::kFail;
  auto& table = Table(cameraControl);
  auto it = table.find(property);
  if (it == table.end()) return hr::kElementNotFound;
  out = &it->second;
  return hr::kOk;
}

HResult Camera::PropertyGetRange(bool cameraControl, std::int32_t property, PropertyRange& out) {
  std::lock_guard<std::mutex> lock(mutex_);
  ControlSpec* control = nullptr;
  const HResult found = FindControl(cameraControl, property, control);
  if (found != hr::kOk) return found;
  // Fails the range query alone; reading and setting the same property still work.
  if (!control->reportsRange) return hr::kFail;
  out = control->range;
  return hr::kOk;
}

HResult Camera::PropertyGet(bool cameraControl, std::int32_t property, std::int32_t& value,
                            std::int32_t& flags) {
  std::lock_guard<std::mutex> lock(mutex_);
  ControlSpec* control = nullptr;
  const HResult found = FindControl(cameraControl, property, control);
  if (found != hr::kOk) return found;
  value = control->value;
  flags = control->flags;
  return hr::kOk;
}

HResult Camera::PropertySet(bool cameraControl, std::int32_t property, std::int32_t value,
                            std::int32_t flags) {
  std::lock_guard<std::mutex> lock(mutex_);
  ControlSpec* control = nullptr;
  const HResult found = FindControl(cameraControl, property, control);
  if (found != hr::kOk) return found;
  const PropertyRange& range = control->range;
  if (value < range.minimum || value > range.maximum) return hr::kInvalidArg;
  // Rejects flag bits outside the capabilities: with caps 3, flags 4 leave 4 and are refused,
  // while flags 1, 2 or 3 leave 0. Refused calls change nothing and are not logged.
  if ((flags & ~range.capsFlags) != 0) return hr::kInvalidArg;
  control->value = value;
  control->flags = flags;
  calls_.push_back(PropertyCall{cameraControl, property, value, flags});
  return hr::kOk;
}

// Checks run from the general to the particular: presence and node, property set, set-support
// query, size query, injected fault, and last the transfer itself. Whatever returns before the
// transfer leaves no log entry.
HResult Camera::NodeProperty(std::uint32_t nodeIndex, const KsNodeProperty& property, std::uint8_t* data,
                             std::uint32_t length, std::uint32_t& returned) {
  returned = 0;
  std::lock_guard<std::mutex> lock(mutex_);
  if (!present_ || nodeIndex >= spec_.nodes.size()) return hr::kFail;
  const Guid& set = spec_.nodes[nodeIndex].propertySet;
  // An empty set matches nothing, even a request that carries an empty set too. The node id in the
  // request must repeat the index the control was created for.
  if (set == Guid{} || property.set != set || property.nodeId != nodeIndex) return hr::kSetNotFound;
  if ((property.flags & kKsPropertySetSupport) != 0) return hr::kOk;
  const bool isSet = (property.flags & kKsPropertySet) != 0;
  const std::uint32_t selector = property.id;

  // Size query: GET with no buffer.
  if (!isSet && (data == nullptr || length == 0)) {
    if (set == kTransferSet) {
      switch (selector) {
        case kSelectorStatus:
          returned = 1;
          break;
        case kSelectorCommand:
          returned = 5;
          break;
        case kSelectorChunk:
          returned = spec_.chunkSize;
          break;
        case kSelectorUpgradeStatus:
          returned = 14;
          break;
        default:
          return hr::kElementNotFound;
      }
    } else if (set == kRegistrationSet && selector == kSelectorRegistration) {
      returned = kRegistrationSize;
    } else {
      // A control not stored yet reports size 1. Using find here keeps a mere size query from
      // creating it.
      auto it = controls_.find(MakeKey(set, selector));
      returned = it == controls_.end() ? 1u : static_cast<std::uint32_t>(it->second.size());
    }
    return hr::kMoreData;
  }
  // Placed after the size query, so a failing control still reports its size and only real
  // transfers fail.
  if (faults_.failTransfer && faults_.failTransfer(set, selector, isSet)) return hr::kFail;

  XuTransfer logged{set, selector, isSet, {}};
  HResult result = hr::kOk;
  if (set == kTransferSet) {
    result = isSet ? TransferSet(selector, data, length) : TransferGet(selector, data, length);
  } else if (set == kRegistrationSet && selector == kSelectorRegistration) {
    auto& record = controls_[MakeKey(set, selector)];
    if (isSet) {
      // Stored at the fixed size whatever the caller sent: shorter data is padded with zeros,
      // longer data is cut.
      record.assign(kRegistrationSize, 0);
      std::copy_n(data, std::min<std::size_t>(length, kRegistrationSize), record.begin());
      // A leading space is stored as 1, so a later read differs from what was written in that
      // byte.
      if (record[0] == ' ') record[0] = 1;
    } else {
      if (record.empty()) record.assign(kRegistrationSize, 0);
      std::fill_n(data, length, std::uint8_t{0});
      std::copy_n(record.begin(), std::min<std::size_t>(length, record.size()), data);
    }
  } else {
    auto& bytes = controls_[MakeKey(set, selector)];
    if (isSet) {
      bytes.assign(data, data + length);
    } else {
      // Cleared first so that a buffer longer than the control ends in zeros: 8 bytes requested
      // from a 5-byte control give 5 bytes and 3 zeros.
      std::fill_n(data, length, std::uint8_t{0});
      std::copy_n(bytes.begin(), std::min<std::size_t>(length, bytes.size()), data);
    }
  }
  // A transfer the protocol refused is still logged, but with no data and with returned left at 0.
  // For a read, the logged bytes are those handed to the caller.
  if (result == hr::kOk) {
    returned = length;
    logged.data.assign(data, data + length);
  }
  transfers_.push_back(std::move(logged));
  return result;
}

HResult Camera::TransferGet(std::uint32_t selector, std::uint8_t* data, std::uint32_t length) {
  std::vector<std::uint8_t> reply;
  switch (selector) {
    case kSelectorStatus:
      reply = {status_};
      break;
    case kSelectorCommand:
      // Inverting every bit guarantees a wrong echo: command 5 reads back as 250.
      reply = {static_cast<std::uint8_t>(faults_.wrongEcho ? command_ ^ 0xFF : command_), 0, 0, 0, 0};
      break;
    case kSelectorChunk:
      // The busy fault wins over scripted chunks, and those over a buffer read. It consumes
      // neither queue, so both resume once the fault is lifted. With nothing queued the reply is a
      // chunk of kind 4.
      if (faults_.alwaysBusy) {
        reply = MakeChunk(2, 0, 0, 0, {});
      } else if (!scripted_.empty()) {
        reply = std::move(scripted_.front());
        scripted_.pop_front();
      } else if (!outgoing_.empty()) {
        reply = std::move(outgoing_.front());
        outgoing_.pop_front();
      } else {
        reply = MakeChunk(4, 0, 0, 0, {});
      }
      // Scripted chunks can have any length; each is padded or cut to the size the size query
      // announced.
      reply.resize(spec_.chunkSize, 0);
      break;
    case kSelectorUpgradeStatus:
      if (!upgrade_.empty()) {
        lastUpgrade_ = upgrade_.front();
        upgrade_.pop_front();
      }
      reply.assign(lastUpgrade_.begin(), lastUpgrade_.end());
      break;
    default:
      return hr::kElementNotFound;
  }
  std::fill_n(data, length, std::uint8_t{0});
  std::copy_n(reply.begin(), std::min<std::size_t>(length, reply.size()), data);
  return hr::kOk;
}

HResult Camera::TransferSet(std::uint32_t selector, const std::uint8_t* data, std::uint32_t length) {
  if (selector == kSelectorCommand) {
    if (length < 1) return hr::kInvalidArg;
    command_ = data[0];
    // Set before the switch because StartBufferRead may replace it with 1 for an unknown buffer.
    status_ = faults_.status;
    switch (command_) {
      case 0:
        outgoing_.clear();
        receiving_ = false;
        break;
      case 2:
        ++resets_;
        break;
      // Both commands begin a new file, so information and content of an unfinished one are
      // dropped. The command is kept in the file to tell the two apart later.
      case 32:
      case 34:
        receiving_ = true;
        fileCommand_ = command_;
        information_.clear();
        file_ = ReceivedFile{};
        file_.command = command_;
        break;
      default:
        // Any other command byte is taken as the number of the buffer to read.
        StartBufferRead(command_);
        break;
    }
    return hr::kOk;
  }
  if (selector == kSelectorChunk) {
    ReceiveChunk(std::vector<std::uint8_t>(data, data + length));
    status_ = faults_.status;
    return hr::kOk;
  }
  return hr::kElementNotFound;
}

// Queues the whole reply at once: a kind 1 chunk with the buffer's size and checksum, then kind 0
// chunks with the content. With room for 47 bytes a 100-byte buffer is split at offsets 0, 47 and
// 94, the last part holding 6. An empty buffer yields the header chunk alone.
void Camera::StartBufferRead(std::uint8_t number) {
  outgoing_.clear();
  auto it = buffers_.find(number);
  if (it == buffers_.end()) {
    status_ = 1;
    return;
  }
  const std::vector<std::uint8_t>& content = it->second;
  const auto total = static_cast<std::uint32_t>(content.size());
  std::vector<std::uint8_t> header(8);
  PutLe32(&header[0], total);
  PutLe32(&header[4], Crc32(content));
  outgoing_.push_back(MakeChunk(1, 0, 8, 8, header));
  const std::size_t payload = spec_.chunkSize > kChunkHeaderSize ? spec_.chunkSize - kChunkHeaderSize : 0;
  // A zero payload would never advance the offset, and the loop below would not end.
  if (payload == 0) return;
  for (std::size_t offset = 0; offset < content.size(); offset += payload) {
    const std::size_t n = std::min(payload, content.size() - offset);
    std::vector<std::uint8_t> part(content.begin() + static_cast<std::ptrdiff_t>(offset),
                                   content.begin() + static_cast<std::ptrdiff_t>(offset + n));
    outgoing_.push_back(
        MakeChunk(0, static_cast<std::uint32_t>(offset), total, static_cast<std::uint32_t>(n), part));
  }
}

// Kinds mean something else in this direction: 0 carries the file information and 1 the content,
// while in a buffer read 0 is content and 1 the header.
void Camera::ReceiveChunk(const std::vector<std::uint8_t>& chunk) {
  if (chunk.size() < kChunkHeaderSize) return;
  const std::uint8_t kind = chunk[0];
  const std::uint32_t offset = GetLe32(&chunk[1]);
  const std::uint32_t total = GetLe32(&chunk[5]);
  const std::uint32_t capacity = static_cast<std::uint32_t>(chunk.size() - kChunkHeaderSize);
  // The sender's length is capped at the bytes that really arrived, so the copies below stay
  // inside the chunk.
  const std::uint32_t length = std::min(GetLe32(&chunk[9]), capacity);
  if (kind == 0) {
    // The offset is tested before the subtraction, which therefore cannot wrap. A chunk that fails
    // leaves the collected information untouched.
    if (total != kFileInformationSize || offset > kFileInformationSize ||
        length > kFileInformationSize - offset) {
      status_ = 1;
      return;
    }
    if (information_.size() < offset + length) information_.resize(offset + length);
    std::copy_n(chunk.begin() + kChunkHeaderSize, length, information_.begin() + offset);
    // Completion is judged by a chunk reaching the end, not by counting bytes, so the final piece
    // must come last. The block holds the name in bytes 0 to 127, the size at 128 and a 16-byte
    // digest at 132, so it needs at least 148 bytes. strnlen copes with a name that fills its
    // field without a terminator.
    if (offset + length == kFileInformationSize) {
      const char* name = reinterpret_cast<const char*>(information_.data());
      file_.name.assign(name, strnlen(name, 128));
      file_.size = GetLe32(&information_[128]);
      file_.digest.assign(information_.begin() + 132, information_.begin() + 148);
      if (file_.size == 0) files_.push_back(file_);
    }
    return;
  }
  if (kind == 1) {
    // Totals above 64 MiB are refused before the resize below could allocate them.
    if (offset > total || length > total - offset || total > (64u << 20)) {
      status_ = 1;
      return;
    }
    if (file_.content.size() != total) file_.content.resize(total);
    std::copy_n(chunk.begin() + kChunkHeaderSize, length, file_.content.begin() + offset);
    // As with the information, the chunk that reaches the total closes the file, whatever gaps
    // remain; bytes not received stay zero from the resize.
    if (offset + length == total) {
      if (file_.size == 0) file_.size = total;
      files_.push_back(file_);
      receiving_ = false;
    }
  }
}

}  // namespace bexlon::platform::camera::sim
