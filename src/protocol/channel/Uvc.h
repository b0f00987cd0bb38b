// The channel facade of a camera's UVC transport.
//
// It speaks the camera protocol: a camera request written to it is only
// remembered; the read that follows performs the camera-control,
// video-processing or extension-unit operations and returns a reply packet
// that already holds the outcome. It also carries the camera's transfers over
// extension unit 23 (information buffers, named files, firmware, upgrade
// status) and the registration record of unit 25.
//
// Extension units are told apart by the property set of their controls; the
// constructor has the channel identify its nodes against the four known sets
// (the nodes belong to the channel, so every facade over it reaches the same
// result).
//
// Everything the camera reports is outside input: chunk kinds and lengths,
// announced totals, status bytes and registration records are bounded and
// checked; a buffer read never writes past the capacity its caller gives,
// and a camera that keeps answering "busy" is given up after a bound.
//
// Threading: no lock of its own (Lock/Unlock do nothing). A write and the
// read after it must not be interleaved with another exchange on the same
// facade; transfers on one camera must not overlap (they share unit 23's
// controls). Facades of one camera share the channel, whose node table is
// guarded by the channel.
//
// Secrets: the registration key is never traced; the record buffers that
// carried it are wiped before they are released.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "network/transport/UvcChannel.h"
#include "protocol/camera/Packets.h"
#include "protocol/channel/Facade.h"

namespace bexlon::protocol::channel {

class Uvc : public Facade {
 public:
  // Waits for the given time; tests pass one that returns at once.
  using Sleeper = std::function<void(std::chrono::milliseconds)>;

  static constexpr std::uint8_t kUnitFeaturesA = 16;
  static constexpr std::uint8_t kUnitFeaturesB = 20;
  static constexpr std::uint8_t kUnitTransfer = 23;
  static constexpr std::uint8_t kUnitRegistration = 25;
  static constexpr std::uint8_t kSelectorStatus = 4;
  static constexpr std::uint8_t kSelectorCommand = 5;
  static constexpr std::uint8_t kSelectorChunk = 6;
  static constexpr std::uint8_t kSelectorUpgradeStatus = 7;
  static constexpr std::uint8_t kSelectorRegistration = 1;
  static constexpr std::size_t kChunkHeaderSize = 13;
  static constexpr std::size_t kMaxChunkPayload = 3072;
  static constexpr std::size_t kFileInformationSize = 165;
  static constexpr std::size_t kFileNameSize = 128;
  static constexpr std::size_t kRegistrationSize = 257;
  static constexpr std::size_t kDeviceInfoSize = 640;
  static constexpr std::size_t kUpgradeStatusOffset = 620;
  static constexpr std::size_t kUpgradeStatusSize = 14;
  // Busy or empty chunk records a buffer read takes in a row, each read
  // again at once, before it gives the camera up.
  static constexpr std::size_t kMaxStalledChunks = 1000;
  static constexpr std::chrono::milliseconds kSettlePause{1000};

  explicit Uvc(std::shared_ptr<network::transport::UvcChannel> channel, Sleeper sleeper = {});
  ~Uvc() override;

  std::shared_ptr<Packet> Read() override;
  bool Write(std::shared_ptr<Packet> packet) override;
  void SetProtocol(const std::string& protocol) override { protocol_ = protocol; }
  bool QueryRange(std::int32_t controlId, std::int64_t* range, bool isCameraControl,
                  std::int64_t reserved) override;
  void Lock() override {}
  void Unlock() override {}

  // Presence of a camera-control (true) or video-processing property.
  bool HasControl(std::int32_t controlId, bool isCameraControl);

  // Extension-unit transfers: 0 on success, -1 otherwise.
  int GetCur(std::uint8_t selector, std::uint8_t* data, std::uint16_t length);
  int GetCurUnit(std::uint8_t selector, std::uint8_t unit, std::uint8_t* data, std::uint16_t length);
  int SetCur(std::uint8_t selector, std::uint8_t unit, std::uint8_t* data, std::uint16_t length);

  // Camera transfers: 0 on success, 22 for a null pointer, -1 otherwise.
  int SendCommandBlock(const std::uint8_t* block);
  // `chunk` must hold chunkSize_ bytes.
  int WriteDataChunk(const std::uint8_t* chunk);
  // Reads information buffer `number` into `destination`, which holds
  // `capacity` bytes; a buffer the camera announces larger is refused.
  int ReadBuffer(std::uint8_t number, std::uint8_t* destination, std::size_t capacity);
  int WriteFile(std::uint8_t command, const std::string& name, const std::vector<std::uint8_t>& content);
  int UploadConfigArchive(const std::vector<std::uint8_t>& content);
  int SendResetCommand();
  // -1 when the record cannot be read or is malformed.
  std::int64_t ReadIotRegistration(std::string& id, std::string& key);
  // -1 on failure or when the text would leave no room for its terminator.
  int WriteIotRegistration(const std::string& id, const std::string& key);

  // Where information buffer `number` (42..47) lies in `deviceInfo_`;
  // false for any other number.
  static bool InformationArea(std::uint8_t number, std::size_t& offset, std::size_t& capacity);

  // True when the camera's chunk record can carry data (14..3085 bytes).
  bool ChunkUsable() const;

  std::shared_ptr<network::transport::UvcChannel> uvcChannel_;
  std::uint32_t chunkSize_ = 0;
  std::uint32_t chunkPayload_ = 0;
  std::array<std::uint8_t, kDeviceInfoSize> deviceInfo_{};
  std::shared_ptr<camera::Packet> pending_;
  std::uint8_t lastProgress_ = 0;

 private:
  std::shared_ptr<Packet> PropertyOperation();
  int WriteDispatch(const camera::Packet& request, const std::vector<std::uint8_t>& p);
  int ReadDispatch(camera::Packet& request);
  std::shared_ptr<Packet> VersionRead();
  std::shared_ptr<Packet> UpgradeStatusRead();
  bool FirmwareLoadWrite(const std::shared_ptr<camera::Packet>& packet);
  // The file-information phase of a named-file or firmware write.
  int SendFileInformation(const std::uint8_t* record);
  void Sleep(std::chrono::milliseconds duration) const;
  // One extension-unit request: 0 when the channel's transfer succeeds, -1
  // otherwise.
  int Transfer(std::uint8_t requestType, std::uint8_t requestCode, std::uint8_t selector, std::uint8_t unit,
               std::uint8_t* data, std::uint16_t length);

  Sleeper sleeper_;
};

}  // namespace bexlon::protocol::channel
