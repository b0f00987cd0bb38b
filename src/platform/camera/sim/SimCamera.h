// A simulated UVC camera for the simulated USB bus.
//
// The camera has camera-control and video-processing properties with ranges
// and flags, and topology nodes; a device-specific node serves one
// extension-unit property set. The maker camera's four property sets are
// served the way the camera answers them:
// - simple controls of every set keep the bytes last written (zeros before);
// - the transfer set (command block, status, chunk records, upgrade status)
//   hands out information buffers as a header chunk (total length and CRC-32)
//   followed by data chunks, receives named files (file-information record,
//   then data chunks) and reports queued upgrade states;
// - the registration set keeps the 257-byte registration record and returns
//   it with byte 0 = 1 once written.
// Tests script faults: failing transfers, a wrong echo, chunk records to hand
// out instead of the real ones, a status byte for chunk writes, failing
// property calls.
//
// Threading: every member may be called from any thread (one mutex).
// Lifetime: shared by the bus (through the device spec) and by the objects
// handed to callers; after SetPresent(false) every camera call fails.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/camera/Camera.h"

namespace bexlon::platform::camera::sim {

// The maker camera's extension-unit property sets.
inline const Guid kFeatureSetA{
    0x5D0C9E21u, 0x7B34u, 0x4A8Fu, {0x9C, 0x62, 0xE1, 0x4A, 0x70, 0xB3, 0xD5, 0xF8}};
inline const Guid kFeatureSetB{
    0x8E47A1B3u, 0x2C95u, 0x4D06u, {0xB7, 0xF1, 0x3A, 0x9C, 0x58, 0xE2, 0x04, 0x6D}};
inline const Guid kTransferSet{
    0xC2F5836Au, 0x0E17u, 0x4B9Du, {0xA4, 0xC8, 0x76, 0xD1, 0xB0, 0x3E, 0x92, 0xF5}};
inline const Guid kRegistrationSet{
    0x3A96D4E7u, 0x5F28u, 0x4C1Bu, {0x8E, 0x0D, 0x9B, 0x27, 0xC6, 0xF1, 0xA8, 0x43}};

inline constexpr std::uint32_t kSelectorStatus = 4;
inline constexpr std::uint32_t kSelectorCommand = 5;
inline constexpr std::uint32_t kSelectorChunk = 6;
inline constexpr std::uint32_t kSelectorUpgradeStatus = 7;
inline constexpr std::uint32_t kSelectorRegistration = 1;
inline constexpr std::size_t kRegistrationSize = 257;
inline constexpr std::size_t kChunkHeaderSize = 13;
inline constexpr std::size_t kFileInformationSize = 165;

struct ControlSpec {
  PropertyRange range;
  std::int32_t value = 0;
  std::int32_t flags = 0;
  // False: the property is present but its range query fails (hr::kFail),
  // as on cameras that do not report a range; writes are still checked
  // against `range`.
  bool reportsRange = true;
};

struct NodeSpec {
  Guid propertySet;  // zero: a node that serves no set
  bool deviceSpecific = true;
  bool controlFails = false;  // CreateNodeControl fails
};

struct CameraSpec {
  std::wstring friendlyName = L"Simulated Camera";
  bool imagingClass = false;  // listed in the imaging class instead of the camera class
  bool offerCameraControl = true;
  bool offerVideoProcAmp = true;
  std::map<std::int32_t, ControlSpec> cameraControls;
  std::map<std::int32_t, ControlSpec> videoProcAmp;
  std::vector<NodeSpec> nodes;  // topology order; the node id is the index
  std::uint32_t chunkSize = 3085;

  // The maker camera: the four property sets on nodes 1..4 (node 0 is a
  // processing node), pan/tilt/roll/zoom/exposure/focus and the usual
  // video-processing properties.
  static CameraSpec Maker();
  // A camera of another maker: pan, tilt, zoom, exposure and focus, the
  // usual video-processing properties with ranges wider than a byte and
  // below zero, and one device-specific node that serves none of the maker's
  // property sets.
  static CameraSpec Generic();
};

// One extension-unit transfer as the camera saw it.
struct XuTransfer {
  Guid set;
  std::uint32_t selector = 0;
  bool isSet = false;
  std::vector<std::uint8_t> data;  // bytes written (SET) or returned (GET)
};

// One camera-control or video-processing call that changed something.
struct PropertyCall {
  bool cameraControl = true;
  std::int32_t property = 0;
  std::int32_t value = 0;
  std::int32_t flags = 0;
};

struct ReceivedFile {
  std::uint8_t command = 0;
  std::string name;
  std::uint32_t size = 0;
  std::vector<std::uint8_t> digest;  // the 16 MD5 bytes the host announced
  std::vector<std::uint8_t> content;
};

struct CameraFaults {
  // A transfer of (set, selector, isSet) fails with hr::kFail.
  std::function<bool(const Guid& set, std::uint32_t selector, bool isSet)> failTransfer;
  // The command block read-back carries another command.
  bool wrongEcho = false;
  // The chunk control answers "busy" (kind 2) for ever.
  bool alwaysBusy = false;
  // Status byte reported after a command or chunk write.
  std::uint8_t status = 0;
  // Camera-control / video-processing properties whose calls fail.
  std::set<std::int32_t> failingCameraControls;
  std::set<std::int32_t> failingVideoProcAmp;
};

class Camera : public std::enable_shared_from_this<Camera> {
 public:
  explicit Camera(CameraSpec spec);

  const CameraSpec& Spec() const { return spec_; }
  void SetPresent(bool present);
  void SetFaults(CameraFaults faults);

  // Information buffer `number` for buffer reads.
  void SetBuffer(std::uint8_t number, std::vector<std::uint8_t> content);
  // Chunk records handed out by the chunk control instead of the real
  // ones, until used up (each padded or cut to the chunk size).
  void ScriptChunks(std::vector<std::vector<std::uint8_t>> chunks);
  // Builds one chunk record.
  std::vector<std::uint8_t> MakeChunk(std::uint8_t kind, std::uint32_t offset, std::uint32_t total,
                                      std::uint32_t length, const std::vector<std::uint8_t>& data) const;
  // Upgrade states handed out in order; the last one repeats.
  void QueueUpgradeStatus(std::uint8_t state, std::uint32_t written, std::uint32_t total);
  // The bytes of a simple control (zeros of `size` when never written).
  void SetControl(const Guid& set, std::uint32_t selector, std::vector<std::uint8_t> bytes);
  std::vector<std::uint8_t> Control(const Guid& set, std::uint32_t selector) const;

  std::vector<XuTransfer> Transfers() const;
  std::vector<PropertyCall> PropertyCalls() const;
  std::vector<ReceivedFile> Files() const;
  std::size_t Resets() const;
  void ClearLog();
  ControlSpec CameraControlState(std::int32_t property) const;

  // Objects handed to callers.
  std::shared_ptr<VideoInput> MakeVideoInput(std::wstring devicePath);

  // Entry points of those objects.
  HResult PropertyGetRange(bool cameraControl, std::int32_t property, PropertyRange& out);
  HResult PropertyGet(bool cameraControl, std::int32_t property, std::int32_t& value, std::int32_t& flags);
  HResult PropertySet(bool cameraControl, std::int32_t property, std::int32_t value, std::int32_t flags);
  HResult NodeProperty(std::uint32_t nodeIndex, const KsNodeProperty& property, std::uint8_t* data,
                       std::uint32_t length, std::uint32_t& returned);
  bool Present() const;

 private:
  using Key = std::pair<std::array<std::uint8_t, 16>, std::uint32_t>;
  static Key MakeKey(const Guid& set, std::uint32_t selector);
  std::map<std::int32_t, ControlSpec>& Table(bool cameraControl) {
    return cameraControl ? cameraControls_ : procAmp_;
  }
  // The control `property` of the camera-control (or video-processing) table,
  // or the failure a present, unfaulted camera gives for it. Caller holds
  // `mutex_`.
  HResult FindControl(bool cameraControl, std::int32_t property, ControlSpec*& out);
  HResult TransferGet(std::uint32_t selector, std::uint8_t* data, std::uint32_t length);
  HResult TransferSet(std::uint32_t selector, const std::uint8_t* data, std::uint32_t length);
  void StartBufferRead(std::uint8_t number);
  void ReceiveChunk(const std::vector<std::uint8_t>& chunk);

  const CameraSpec spec_;
  mutable std::mutex mutex_;
  bool present_ = true;
  CameraFaults faults_;
  std::map<std::int32_t, ControlSpec> cameraControls_;
  std::map<std::int32_t, ControlSpec> procAmp_;
  std::map<Key, std::vector<std::uint8_t>> controls_;
  std::map<std::uint8_t, std::vector<std::uint8_t>> buffers_;
  std::deque<std::vector<std::uint8_t>> scripted_;
  std::deque<std::vector<std::uint8_t>> outgoing_;
  std::deque<std::array<std::uint8_t, 14>> upgrade_;
  std::array<std::uint8_t, 14> lastUpgrade_{};
  std::uint8_t command_ = 0;
  std::uint8_t status_ = 0;
  // File receipt in progress.
  bool receiving_ = false;
  std::uint8_t fileCommand_ = 0;
  std::vector<std::uint8_t> information_;
  ReceivedFile file_;
  std::vector<XuTransfer> transfers_;
  std::vector<PropertyCall> calls_;
  std::vector<ReceivedFile> files_;
  std::size_t resets_ = 0;
};

}  // namespace bexlon::platform::camera::sim
