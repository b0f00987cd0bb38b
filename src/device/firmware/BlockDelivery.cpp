// The conversation with the device's boot loader: erase, data packets,
// block commits, the copy to primary memory, cancel and reset; for the
// camera the file information, data records and closing status.
#include <algorithm>
#include <atomic>
#include <cmath>

#include "Utilities/ByteOrder.h"
#include "device/firmware/LoadAgent.h"
#include "mock/channel/Mock.h"
#include "protocol/camera/Packets.h"
#include "protocol/channel/Facade.h"
#include "protocol/channel/Uvc.h"
#include "protocol/firmware_load/Packets.h"
#include "records/device/ProductType.h"

namespace bexlon::device::firmware {

namespace {

using protocol::SharedBytes;

// One marker byte plus three 32-bit fields (offset, image size, piece length): 1 + 3 * 4 = 13.
// DeliverBlocks writes them at positions 0, 1, 5 and 9, so the layout and this size must change
// together.
constexpr std::size_t kCameraRecordHeaderSize = 13;
constexpr std::uint8_t kCameraFunctionData = 1;
constexpr std::uint8_t kCameraFunctionReset = 2;
constexpr std::uint8_t kCameraFunctionStatus = 3;
constexpr std::uint8_t kCameraFunctionFileInfo = 32;
constexpr int kBlockRetries = 5;
// The copy loop counts attempts from 0 and stops asking at this number, so a device that keeps
// asking for a retry gets at most 101 checks.
constexpr int kCopyRetries = 100;
// The highest progress published while the load still runs: 100 belongs to
// the load's end.
constexpr std::int32_t kRunningProgressCap = 99;

// Frames are built with room for 64 bytes: the facade puts its report byte in
// front and pads.
constexpr std::size_t kFrameRoom = 64;
// Three single bytes and two 16-bit parameters: 3 + 2 * 2 = 7.
constexpr std::size_t kCommandSize = 7;

// Writes the frame of a firmware-load command into `frame`: the command,
// its sub-command, a zero, then two 16-bit parameters, least significant
// byte first, then the `length` payload bytes.
void FillCommandFrame(protocol::Bytes& frame, std::uint8_t command, std::uint8_t sub, std::uint16_t first,
                      std::uint16_t second, const std::uint8_t* payload, std::size_t length) {
  std::uint8_t head[kCommandSize] = {command, sub, 0x00};
  // With command 1, sub-command 0, `first` 0x0102 and `second` 3, the head reads 01 00 00 02 01 03
  // 00.
  utilities::PutLe16(head + 3, first);
  utilities::PutLe16(head + 5, second);
  // Reserving before the bytes go in keeps the payload insert from reallocating; a payload of 57
  // bytes just fills the 64. A reused frame keeps its storage, because `assign` replaces the old
  // content without giving up capacity.
  frame.reserve(std::max(kFrameRoom, kCommandSize + length));
  frame.assign(head, head + kCommandSize);
  // CommandFrame's default payload is null with length 0, so the pointer is used only when there
  // are bytes to copy.
  if (length != 0) frame.insert(frame.end(), payload, payload + length);
}

// A new frame of a firmware-load command (see FillCommandFrame).
protocol::SharedBytes CommandFrame(std::uint8_t command, std::uint8_t sub, std::uint16_t first,
                                   std::uint16_t second, const std::uint8_t* payload = nullptr,
                                   std::size_t length = 0) {
  auto frame = std::make_shared<protocol::Bytes>();
  FillCommandFrame(*frame, command, sub, first, second, payload, length);
  return frame;
}

std::shared_ptr<protocol::firmware_load::CommandPacket> Command(protocol::SharedBytes frame, bool withData) {
  return std::make_shared<protocol::firmware_load::CommandPacket>(std::move(frame), withData);
}

// Serves the calls that spell out their bytes in braces. The bytes are copied into a new frame
// with the usual room, which the packet then shares.
std::shared_ptr<protocol::firmware_load::CommandPacket> Command(const protocol::Bytes& bytes, bool withData) {
  auto frame = std::make_shared<protocol::Bytes>();
  frame->reserve(kFrameRoom);
  frame->assign(bytes.begin(), bytes.end());
  return Command(std::move(frame), withData);
}

// Decides by the check's message text: the lower-case word "channel" has to occur in it. Rewording
// those messages changes the `channelFailure` flag that the callers return.
bool IsChannelFailure(const protocol::ReplyParseResult& check) {
  return check.message.find("channel") != std::string::npos;
}

// The firmware-load check keeps `success` set on a reply code it does not
// accept and asks for a retry: a check that still asks for one when the
// retries are spent is a request the device never confirmed.
bool Confirmed(const protocol::ReplyParseResult& check) { return check.success && !check.retry; }

// Folds a refused write and a throwing transport into one false, so callers have a single failure
// path and no exception leaves the delivery from here.
bool Write(protocol::channel::Facade& facade, std::shared_ptr<protocol::Packet> packet) {
  try {
    return facade.Write(std::move(packet));
  } catch (...) {
    return false;  // a transport that throws refused the write
  }
}

// Writes a reset packet. A real device's refusal of the write is not looked
// at: the device either restarts or shows that it did not by not coming
// back. A simulated device tells that it did not restart, and why
// (Mock::RestartRefusal), tells `begun` as it goes away, and tells once its
// restart's gap is over whether it cannot come back as it was
// (RestartWatch::NotBack); a write that failed for another reason (the
// loaded version not kept) restarted it.
ResetResult WriteReset(protocol::channel::Facade& facade, std::shared_ptr<protocol::Packet> packet,
                       const std::function<void()>& begun) {
  auto* const mock = dynamic_cast<protocol::channel::Mock*>(&facade);
  if (mock == nullptr) {
    Write(facade, std::move(packet));
    return {};
  }
  // The watch has to exist before the write, since the write itself is what makes the simulated
  // device go away and calls `begun`.
  const protocol::channel::Mock::RestartWatch watch(begun);
  const bool written = Write(facade, std::move(packet));
  // Looked at before `written`: a reset packet that was accepted can still end in a device that
  // does not come back as it was.
  if (!watch.NotBack().empty()) return {ResetResult::Outcome::kNotBack, watch.NotBack()};
  if (written) return {};
  std::string refusal = mock->RestartRefusal();
  if (refusal.empty()) return {};
  return {ResetResult::Outcome::kRefused, std::move(refusal)};
}

// Cuts off the fraction, then caps: 42.7 shows as 42, and both 99.9 and the disconnect mark of 100
// show as 99.
std::int32_t RunningProgress(double progress) {
  return std::min(kRunningProgressCap, static_cast<std::int32_t>(progress));
}

// Moves the load's progress to `next(current)`, held below 100 as well: 100
// is the mark the device sets when the connection is lost (the agent then
// publishes nothing more, the critical-section failure included), so the
// load's own counting never reaches it and never takes it back. Returns the
// new value.
template <typename Next>
double MoveProgress(std::atomic<double>& progress, Next next) {
  double current = progress.load();
  for (;;) {
    if (current >= 100.0) return current;
    const double value = std::min(next(current), static_cast<double>(kRunningProgressCap));
    // When another thread changed the value, or the exchange fails spuriously, `current` is
    // reloaded and `next` runs again. So `next` may be called several times and must do nothing
    // but compute. For example, 98.5 with a step of 2 gives 100.5 and is stored as 99.
    if (progress.compare_exchange_weak(current, value)) return value;
  }
}

// Holds a facade's lock until released or destroyed.
class HeldFacade {
 public:
  // Keeps a plain pointer, so the facade must outlive this object.
  explicit HeldFacade(protocol::channel::Facade& facade) : facade_(&facade) { facade_->Lock(); }
  ~HeldFacade() { Release(); }
  // A copy would unlock the same facade a second time.
  HeldFacade(const HeldFacade&) = delete;
  HeldFacade& operator=(const HeldFacade&) = delete;
  // Clearing the pointer makes a second call, or the destructor after an early release, do
  // nothing.
  void Release() {
    if (facade_ != nullptr) facade_->Unlock();
    facade_ = nullptr;
  }

 private:
  protocol::channel::Facade* facade_;
};

}  // namespace

// Sends the erase request and polls for its confirmation. The two parameters are the first block's
// address and the number of blocks. It takes no HeldFacade itself; DeliverBlocks calls it with the
// lock already held. The camera model has no erase step and reports success without touching a
// channel.
FirmwareLoadResult LoadAgent::EraseBlock(std::uint16_t blockAddress, std::uint16_t eraseCount) {
  if (productType_ == ProductType::VYC70) return {true, "", false};
  const auto facade = FindFacade("fw-load");
  if (!facade) return {false, "No firmware-load channel is bound.", false};
  auto packet = Command(CommandFrame(0x01, 0x00, blockAddress, eraseCount), false);
  if (!Write(*facade, packet)) return {false, "Failed to write erase block packet to channel.", true};
  const auto check = PollReply(*facade, *packet, kBlockRetries);
  return {Confirmed(check), "", IsChannelFailure(check)};
}

// Commits the data packets sent since the last commit to the block at `blockAddress`, so
// DeliverBlocks calls it after a block's last packet. As with the erase, the caller holds the lock
// and the camera model skips the step.
FirmwareLoadResult LoadAgent::WriteBlock(std::uint16_t blockAddress) {
  if (productType_ == ProductType::VYC70) return {true, "", false};
  const auto facade = FindFacade("fw-load");
  if (!facade) return {false, "No firmware-load channel is bound.", false};
  auto packet = Command(CommandFrame(0x01, 0x01, blockAddress, 0), true);
  if (!Write(*facade, packet)) return {false, "Failed to write erase block packet to the channel.", true};
  Sleep(std::chrono::milliseconds(20));
  const auto check = PollReply(*facade, *packet, kBlockRetries);
  const bool confirmed = Confirmed(check);
  // The channel flag goes only with an unconfirmed block, so a success never carries it.
  return {confirmed, "", !confirmed && IsChannelFailure(check)};
}

// Sends one packet on its own, looking up the channel each time and building a new frame.
// DeliverBlocks calls WriteData directly instead, with the facade it has locked and a packet to
// reuse.
FirmwareLoadResult LoadAgent::WriteDataPacket(std::uint16_t packetIndex, const std::uint8_t* payload,
                                              std::size_t length) {
  const auto facade = FindFacade("fw-load");
  if (!facade) return {false, "No firmware-load channel is bound.", false};
  return WriteData(*facade, packetIndex, payload, length);
}

FirmwareLoadResult LoadAgent::WriteData(protocol::channel::Facade& facade, std::uint16_t packetIndex,
                                        const std::uint8_t* payload, std::size_t length,
                                        std::shared_ptr<protocol::firmware_load::CommandPacket>* reuse) {
  // A packet carries at most 255 bytes, although the frame's length field has 16 bits. A null
  // payload is accepted only with length 0.
  if (length > 0xFF || (payload == nullptr && length != 0))
    return {false, "The data packet is too long.", false};
  const auto size = static_cast<std::uint16_t>(length);
  std::shared_ptr<protocol::firmware_load::CommandPacket> packet;
  // Overwriting a frame that somebody else still holds would change bytes behind their back, so
  // both the packet and its frame must have exactly one owner. Otherwise a new packet is built and
  // takes the slot for the next call.
  if (reuse != nullptr && *reuse && reuse->use_count() == 1 && (*reuse)->wire_ &&
      (*reuse)->wire_.use_count() == 1) {
    // Only this agent holds the last packet and its frame: the facade kept
    // neither, so they carry this frame too.
    packet = *reuse;
    FillCommandFrame(*packet->wire_, 0x00, 0x00, packetIndex, size, payload, length);
    // The bytes changed underneath an existing packet, so it has to take them in again, with the
    // same data flag that a new packet gets below.
    packet->Reread(true);
  } else {
    packet = Command(CommandFrame(0x00, 0x00, packetIndex, size, payload, length), true);
    if (reuse != nullptr) *reuse = packet;
  }
  // Moving the packet gives up this function's own reference. Once the write returns, the slot in
  // `reuse` is again the only owner, unless the facade kept the packet, and the next call can
  // reuse it.
  if (!Write(facade, std::move(packet))) return {false, "Failed to write data packet to channel.", true};
  return {true, "", false};
}

// Announces the file to the camera; DeliverBlocks sends it ahead of the data records. Success
// means only that the write was accepted, as no reply is read here.
FirmwareLoadResult LoadAgent::SendFileInfo() {
  const auto facade = FindFacade("fw-load");
  if (!facade) return {false, "No firmware-load channel is bound.", false};
  auto packet =
      std::make_shared<protocol::camera::FirmwarePacket>(0, kCameraFunctionFileInfo, fileInfo_.data());
  if (!Write(*facade, std::move(packet))) return {false, "Channel rejected the packet write command.", true};
  return {true, "", false};
}

FirmwareLoadResult LoadAgent::LoadBlocks(const std::shared_ptr<Bytes>& image, std::uint64_t limit,
                                         bool fullErase) {
  // Forgets a disconnect from an earlier load, which would otherwise stop this one at its first
  // block. The cancel flag is not cleared here, so a cancel that is already pending still ends the
  // delivery.
  deviceDisconnected_.store(false);
  const std::uint64_t size = image ? image->size() : 0;
  // A limit of 0, or one beyond the image, means the whole image: for 1000 bytes, limits 0 and
  // 2000 both give 1000, while 400 gives 400.
  const std::uint64_t length = (limit != 0 && limit <= size) ? limit : size;
  if (length == 0) return {false, "The image is empty.", false};
  std::uint64_t blockSize = 0;
  std::uint32_t packetSize = 0;
  try {
    packetSize = PacketPayloadSize();
    blockSize = BlockSize();
  } catch (const std::exception& e) {
    return {false, e.what(), false};
  }
  // A stored size of 0 means the load is not set up yet. When it is already set, size, block count
  // and current block stay as they are, and numbering goes on from `currentBlock_`. The count
  // rounds up: 1000 bytes in blocks of 256 make 3 full blocks and a short one, so 4.
  if (imageSize_.load() == 0) {
    imageSize_.store(size);
    blockSize = BlockSize();
    blockCount_.store(length / blockSize + (length % blockSize != 0 ? 1 : 0));
    currentBlock_.store(0);
  }
  if (blockSize == 0 || packetSize == 0) return {false, "The image cannot be cut into blocks.", false};

  UpdateAndPublish([](LoadEvent& event) { event.phase = "loading blocks"; });

  const auto facade = FindFacade("fw-load");
  if (!facade) return {false, "No firmware-load channel is bound.", false};
  return DeliverBlocks(image, length, fullErase, *facade, blockSize, packetSize);
}

// Sends the image block by block under one hold of the facade's lock. Other models get an erase
// where needed, then numbered data packets, then a commit per block; the camera gets file
// information and self-describing records without a commit. Cancel, stop and disconnect are
// checked before each block, and the first failure ends the delivery.
FirmwareLoadResult LoadAgent::DeliverBlocks(const std::shared_ptr<Bytes>& image, std::uint64_t length,
                                            bool fullErase, protocol::channel::Facade& facade,
                                            std::uint64_t blockSize, std::uint32_t packetSize) {
  const bool camera = productType_ == ProductType::VYC70;
  // At least 1, because the progress step below divides by it.
  const std::uint64_t blockCount = std::max<std::uint64_t>(blockCount_.load(), 1);
  double blockStep = 0.0;
  // `deliveryShare_` is the part of the progress bar that the delivery fills; the copy to primary
  // memory moves it further. With a share of 80 and 4 blocks, each committed block adds 20.
  switch (productType_) {
    case ProductType::KRN120:
      deliveryShare_ = 99.9;
      break;
    case ProductType::KRN150:
      deliveryShare_ = 40.0;
      break;
    case ProductType::VYC70:
      deliveryShare_ = 30.0;
      // Over UVC the packets of the whole image add up to 30: an image of 3000 bytes in packets of
      // 1000 moves by 1000 * 30 / 3000 = 10 for each packet.
      cameraStep_ = IsUvcTransport(facade) ? packetSize * 30.0 / static_cast<double>(imageSize_.load())
                                           : 92160.0 / static_cast<double>(imageSize_.load());
      break;
    default:
      deliveryShare_ = 80.0;
      break;
  }
  // Stays 0 for the camera, whose progress moves per packet by `cameraStep_`.
  if (!camera) blockStep = deliveryShare_ / static_cast<double>(blockCount);

  // The early returns below rely on the destructor to unlock.
  HeldFacade held(facade);
  std::shared_ptr<protocol::firmware_load::CommandPacket> dataPacket;
  const std::uint8_t* bytes = image->data();
  const std::uint64_t blocks = length / blockSize + (length % blockSize != 0 ? 1 : 0);
  for (std::uint64_t b = 0; b < blocks; ++b) {
    const std::uint64_t blockStart = b * blockSize;
    // The last block may be short: with 1000 bytes and blocks of 256, block 3 starts at 768 and
    // has 232 bytes.
    const std::uint64_t blockLength = std::min(blockSize, length - blockStart);
    // The device's manager going away ends the delivery as a cancel does.
    if (cancelRequestedFlag_.load() || IsStopped()) return {false, kCanceledText, false};
    if (deviceDisconnected_.load()) return {false, kDisconnectedText, false};

    const std::uint64_t current = currentBlock_.load();
    // KRN150 is erased ahead of every block; the other non-camera models once, before block 0, for
    // the whole load.
    const bool eraseNow = productType_ == ProductType::KRN150 || (!camera && current == 0);
    if (eraseNow) {
      const auto address = static_cast<std::uint16_t>(current + kBlockAddressBase);
      // KRN120 without a full erase sends a count of 0; every other case sends the load's block
      // count.
      const auto count = static_cast<std::uint16_t>(
          productType_ == ProductType::KRN120 && !fullErase ? 0 : blockCount_.load());
      FirmwareLoadResult erase = EraseBlock(address, count);
      // A stop also makes the erase fail, and is then reported as a cancel rather than as an erase
      // error.
      if (!erase.ok && IsStopped()) return {false, kCanceledText, false};
      if (!erase.ok) {
        // These two models get a second chance: cancel what the device is doing, wait, and erase
        // once more. The repeat sends the full block count, also where KRN120 first sent 0. The
        // cancel's own result is not looked at, since the second erase decides.
        if (productType_ == ProductType::KRN120 || productType_ == ProductType::KRN160) {
          Cancel();
          Sleep(std::chrono::milliseconds(100));
          erase = EraseBlock(address, static_cast<std::uint16_t>(blockCount_.load()));
        }
        if (!erase.ok) {
          return {false, "Failed to erase block " + std::to_string(count) + ". " + erase.message,
                  erase.channelFailure};
        }
      }
    }

    if (camera) {
      const FirmwareLoadResult info = SendFileInfo();
      if (!info.ok)
        return {false, "Failed to send file info to device: " + info.message, info.channelFailure};
      std::vector<std::uint8_t> record(kCameraRecordHeaderSize + packetSize, 0);
      std::uint64_t index = 0;
      for (std::uint64_t offset = 0; offset < blockLength; offset += packetSize, ++index) {
        if (cancelRequestedFlag_.load() || IsStopped()) return {false, kCanceledText, false};
        const std::uint64_t n = std::min<std::uint64_t>(packetSize, blockLength - offset);
        // The buffer is reused, so it is cleared first; otherwise a short last record would carry
        // the tail of the record before it.
        std::fill(record.begin(), record.end(), std::uint8_t{0});
        record[0] = 1;
        // For the third record of a first block, with 512-byte packets and a 1200-byte image, the
        // offset is 2 * 512 = 1024, the size 1200 and the length 176, each stored least
        // significant byte first.
        utilities::PutLe32(&record[1], static_cast<std::uint32_t>(index * packetSize));
        utilities::PutLe32(&record[5], static_cast<std::uint32_t>(imageSize_.load()));
        utilities::PutLe32(&record[9], static_cast<std::uint32_t>(n));
        std::copy_n(bytes + blockStart + offset, n, record.begin() + kCameraRecordHeaderSize);
        auto packet =
            std::make_shared<protocol::camera::FirmwarePacket>(0, kCameraFunctionData, record.data());
        if (!Write(facade, std::move(packet))) return {false, "The channel refused the packet write.", true};
        const std::int32_t before = RunningProgress(progress_.load());
        const std::int32_t after =
            RunningProgress(MoveProgress(progress_, [this](double p) { return p + cameraStep_; }));
        // Events go out only when the whole percentage grows: 10.2 to 10.7 publishes nothing, 10.7
        // to 11.2 publishes 11.
        if (after > before && !StopRequested()) {
          if (!IsUvcTransport(facade)) Sleep(std::chrono::seconds(1));
          UpdateAndPublish([after](LoadEvent& event) { event.progress = after; });
        }
      }
      // The camera has no packet numbers and no commit, so `currentBlock_` is not advanced for it.
      continue;
    }

    // Packet numbers start again at 0 in each block; the address in the commit says which block
    // they belong to.
    std::uint16_t index = 0;
    for (std::uint64_t offset = 0; offset < blockLength; offset += packetSize, ++index) {
      // Only a stop is looked at between packets. A cancel request waits for the next block, so
      // the block under way is still sent in full and committed.
      if (IsStopped()) return {false, kCanceledText, false};
      const std::uint64_t n = std::min<std::uint64_t>(packetSize, blockLength - offset);
      if (!WriteData(facade, index, bytes + blockStart + offset, static_cast<std::size_t>(n), &dataPacket)
               .ok) {
        return {false,
                "The data channel rejected packet write on block " + std::to_string(current) + " at packet " +
                    std::to_string(index) + ".",
                true};
      }
    }
    const FirmwareLoadResult written = WriteBlock(static_cast<std::uint16_t>(current + kBlockAddressBase));
    if (!written.ok && IsStopped()) return {false, kCanceledText, false};
    if (!written.ok) {
      return {false, "Failed to write block " + std::to_string(current) + ". " + written.message,
              written.channelFailure};
    }
    // Advanced only after the commit was confirmed, so after a failure it still names the block
    // that failed.
    currentBlock_.store(current + 1);
    const std::int32_t before = RunningProgress(progress_.load());
    const std::int32_t after =
        RunningProgress(MoveProgress(progress_, [blockStep](double p) { return p + blockStep; }));
    if (after > before && !StopRequested()) {
      UpdateAndPublish([after](LoadEvent& event) { event.progress = after; });
    }
  }
  // Unlocks before the camera's one-second pause, so others can use the facade meanwhile.
  held.Release();

  if (camera) {
    Sleep(std::chrono::seconds(1));
    auto status = std::make_shared<protocol::camera::FirmwarePacket>(0, kCameraFunctionStatus);
    if (!Write(facade, std::move(status))) {
      return {false,
              "Error transferring file to device. The camera did not confirm the file after " +
                  std::to_string(blocks) + " blocks written to secondary memory.",
              true};
    }
  }
  return {true, "", false};
}

// Writes the cancel, then a request for its status, and checks the one reply against the cancel
// packet. Only a refused write makes the result fail: a reply that does not confirm the cancel
// still returns ok, with the channel flag taken from its message.
FirmwareLoadResult LoadAgent::Cancel() {
  const auto facade = FindFacade("fw-load");
  if (!facade) return {false, "No firmware-load channel is bound.", false};
  auto cancel = Command({0x01, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, true);
  if (!Write(*facade, cancel)) return {false, "Failed to write cancel packet to the channel.", true};
  auto status = Command({0x01, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, true);
  if (!Write(*facade, status))
    return {false, "Failed to write request cancel status packet to the channel.", true};
  const auto check = ReadAndCheck(*facade, *cancel);
  return {true, "", IsChannelFailure(check)};
}

FirmwareLoadResult LoadAgent::CopyBlocksToPrimary(std::uint64_t blockCount) {
  // The last point at which a cancel request is honoured; the copy loop below gives up early only
  // on a stop.
  if (cancelRequestedFlag_.load()) return {false, "Firmware update canceled by external actor;", false};
  const bool camera = productType_ == ProductType::VYC70;
  double step = 0.0;
  double threshold = 0.0;
  // `step` is added after each status check, and an event is published only when the shown value
  // passes `threshold`. For KRN150 at 40 the threshold is 40.67: the first check gives 40.67,
  // shown as 40, the second 41.33, shown as 41 and published.
  switch (productType_) {
    case ProductType::KRN120:
      step = 1.0 / 6000.0;
      threshold = LastEventProgress() + step;
      break;
    case ProductType::KRN150:
      step = 2.0 / 3.0;
      threshold = LastEventProgress() + step;
      break;
    case ProductType::KRN160:
      // The copy's scale starts at 60; a delivery that already reached
      // further is not taken back.
      step = 2.0 / 3.0;
      MoveProgress(progress_, [](double p) { return std::max(p, 60.0); });
      UpdateLastEvent([](LoadEvent& event) { event.progress = std::max(event.progress, 60); });
      threshold = LastEventProgress();
      break;
    case ProductType::ZEPSystemHub:
      step = 1.0 / 3.0;
      threshold = LastEventProgress() + step;
      break;
    default:
      threshold = LastEventProgress();
      break;
  }
  UpdateLastEvent([](LoadEvent& event) {
    event.resetting = false;
    event.phase = "copying blocks to primary memory";
  });
  if (!StopRequested()) PublishLastEvent();

  const auto facade = FindFacade("fw-load");
  if (!facade) return {false, "No firmware-load channel is bound.", false};
  HeldFacade held(*facade);
  std::shared_ptr<protocol::Packet> request;
  if (camera) {
    // Nothing is written here: DeliverBlocks already sent the camera its closing status request.
    // This packet only serves to check the replies.
    request = std::make_shared<protocol::camera::FirmwarePacket>(0, kCameraFunctionStatus);
  } else {
    request = Command(CommandFrame(0x01, 0x02, 0, static_cast<std::uint16_t>(blockCount)), false);
    if (!Write(*facade, request)) return {false, "Failed to write copy memory packet to the channel.", true};
  }
  Sleep(std::chrono::milliseconds(20));

  const bool uvc = IsUvcTransport(*facade);
  const bool mock = IsMockTransport(*facade);
  for (int attempt = 0;; ++attempt) {
    protocol::ReplyParseResult check = ReadAndCheck(*facade, *request);
    if (camera && !uvc) {
      // A simulated camera reports no copy progress: the agent makes it up.
      check = protocol::ReplyParseResult{};
      check.success = true;
      // The made-up data byte rises with each attempt, and progress follows as half of it plus 31
      // when the delivery share is 30. Attempt 98 gives 49 + 31 = 80, so attempt 99 asks for no
      // retry and the loop ends.
      check.retry = progress_.load() < 80.0;
      check.data = {static_cast<std::uint8_t>(attempt & 0xFF)};
      Sleep(std::chrono::milliseconds(100));
    }
    const bool retryFollows = check.retry && attempt < kCopyRetries;
    // The device's manager going away ends the wait for the copy; the device
    // completes it on its own.
    if (retryFollows && IsStopped()) return {false, "Firmware update canceled by external actor;", false};
    if (camera && !check.data.empty()) {
      // The camera's figure counts for half, by integer division, on top of the delivery share: 75
      // gives 37 + 30 = 67. Progress is then set one above, to 68, replacing the old value, so the
      // comparison further down publishes it.
      threshold = check.data[0] / 2 + deliveryShare_;
      MoveProgress(progress_, [threshold](double) { return threshold + 1; });
      // On the last check the simulated camera is restarted from here, because CopyAndRestart does
      // not reset this model. For another camera only the event is marked as resetting.
      if (!retryFollows) {
        if (mock) {
          held.Release();  // Reset takes the facade's lock itself
          Reset(80);
        } else {
          UpdateLastEvent([](LoadEvent& event) {
            event.phase = "resetting";
            event.resetting = true;
          });
        }
      }
    }
    if (retryFollows) {
      Sleep(productType_ == ProductType::KRN160 ? std::chrono::milliseconds(2000)
                                                : std::chrono::milliseconds(check.retryDelayMs));
    }
    const std::int32_t shown =
        RunningProgress(MoveProgress(progress_, [step](double p) { return p + step; }));
    // The last event follows the count even when nothing is published, so a later event starts
    // from the right value.
    SetLastEventProgress(shown);
    if (shown > threshold && !StopRequested()) {
      threshold = shown;
      PublishLastEvent();
    }
    // Reached with a retry still asked for once the attempts are spent; Confirmed then turns that
    // into a failure.
    if (!retryFollows) return {Confirmed(check), "", IsChannelFailure(check)};
  }
}

// Runs CopyAndRestart and turns a standard exception into a failed result with the same leading
// text as a failed copy, so the caller sees one form of failure.
FirmwareLoadResult LoadAgent::ReportCriticalFailure(const std::string& versionText, bool restartAfterLoad) {
  try {
    return CopyAndRestart(versionText, restartAfterLoad);
  } catch (const std::exception& e) {
    return {false, std::string(kCriticalSectionText) + e.what(), false};
  }
}

FirmwareLoadResult LoadAgent::CopyAndRestart(const std::string& versionText, bool restartAfterLoad) {
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    // From here the load counts as not cancelable. The last restart is cleared with it, so
    // LastRestart cannot report the outcome of an earlier load.
    cancelable_ = false;
    lastRestart_ = ResetResult{};
  }
  const auto facade = FindFacade("fw-load");
  const bool mock = facade && IsMockTransport(*facade);
  // The simulated camera restarts inside the copy, so its new version must be stored before that;
  // the other simulated models get theirs after the copy, ahead of the reset below.
  if (productType_ == ProductType::VYC70 && mock) StoreMockFirmwareVersion(facade, versionText);

  const FirmwareLoadResult copy = CopyBlocksToPrimary(blockCount_.load());
  if (copy.ok) {
    if (mock) StoreMockFirmwareVersion(facade, versionText);
    const bool restartable = productType_ == ProductType::KRN120 || productType_ == ProductType::KRN150 ||
                             productType_ == ProductType::KRN160 || productType_ == ProductType::ZEPSystemHub;
    // A refused or missing restart does not fail the load: its outcome is kept in `lastRestart_`
    // and read through LastRestart.
    if (restartAfterLoad && restartable) Reset(LastEventProgress());
    ArmCancel();
    return {true, copy.message, copy.channelFailure};
  }
  const std::string text = std::string(kCriticalSectionText) + copy.message;
  UpdateLastEvent([&text](LoadEvent& event) {
    event.phase = "failure";
    event.message = text;
  });
  // At 100 the connection is already reported lost, so the failure is kept in the last event but
  // not published.
  if (progress_.load() < 100.0) PublishLastEvent();
  return {false, text, copy.channelFailure};
}

ResetResult LoadAgent::LastRestart() const {
  std::lock_guard<std::mutex> lock(stateMutex_);
  return lastRestart_;
}

ResetResult LoadAgent::Reset(std::int32_t progress, const std::function<void()>& begun) {
  ResetResult result = Restart(progress, begun);
  // Locked only after Restart has returned, as that call sleeps and may run a hook; LastRestart is
  // not blocked meanwhile and still gives the earlier outcome.
  std::lock_guard<std::mutex> lock(stateMutex_);
  lastRestart_ = result;
  return result;
}

// Publishes the resetting event, waits a second, then restarts the device in the way its model
// needs. A reset hook takes the place of the reset packet on the KRN models; models without a
// reset command get nothing sent.
ResetResult LoadAgent::Restart(std::int32_t progress, const std::function<void()>& begun) {
  UpdateAndPublish([this, progress](LoadEvent& event) {
    event.phase = "resetting";
    event.resetting = true;
    event.progress = progress;
    event.deviceId = deviceId_;
  });
  Sleep(std::chrono::seconds(1));
  const auto facade = FindFacade("fw-load");
  // A reset the agent cannot send: a simulated device (a mock file's, a
  // mock server's) restarts only when the kit restarts it, so nothing comes
  // back; a real one may restart by itself (after a USB speed change, say),
  // and its return is still waited for. Without a load channel nothing tells
  // that the device is simulated.
  const bool simulated = facade && dynamic_cast<protocol::channel::Mock*>(facade.get()) != nullptr;
  const ResetResult unsent =
      simulated ? ResetResult{ResetResult::Outcome::kNoRestart, kNoRestartText} : ResetResult{};
  switch (productType_) {
    case ProductType::KRN120:
    case ProductType::KRN150:
    case ProductType::KRN160: {
      ResetHook hook;
      {
        // The hook is copied under the lock and called after it is released, so it may run long or
        // take `eventMutex_` itself.
        std::lock_guard<std::mutex> lock(eventMutex_);
        hook = resetHook_;
      }
      if (hook) {
        try {
          hook();
        } catch (...) {
          // The hook's outcome is not used; the device reports the restart.
        }
        return {};
      }
      if (!facade) return unsent;
      HeldFacade held(*facade);
      return WriteReset(*facade, Command({0x01, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00}, false), begun);
    }
    case ProductType::VYC70:
      if (!facade) return unsent;
      if (IsUvcTransport(*facade)) {
        if (auto* uvc = dynamic_cast<protocol::channel::Uvc*>(facade.get())) uvc->SendResetCommand();
        return {};
      }
      return WriteReset(*facade, std::make_shared<protocol::camera::FirmwarePacket>(0, kCameraFunctionReset),
                        begun);
    default:
      return unsent;
  }
}

// Ends a running transfer by model: a cancel for KRN120 and KRN160, a restart for KRN150, nothing
// for the others. The results are dropped, though a restart's outcome stays readable through
// LastRestart.
void LoadAgent::StopTransfer() {
  switch (productType_) {
    case ProductType::KRN120:
    case ProductType::KRN160:
      Cancel();
      return;
    case ProductType::KRN150:
      Reset(LastEventProgress());
      return;
    default:
      return;
  }
}

}  // namespace bexlon::device::firmware
