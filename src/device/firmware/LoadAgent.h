// The firmware load agent of one device: recognises an image (or unpacks a
// camera package), delivers it block by block over the device's "fw-load"
// channel facade, copies the delivered blocks to primary memory, resets the
// device, and installs a delivered package with the package-update commands
// over the device's configuration agent. Progress and failures are published
// as LoadEvent records; every step returns a FirmwareLoadResult.
//
// Channels: the device binds its facades under the labels "uvc", "hid-qlp",
// "hid", "udp-qlp", "udp", "mock-qlp", "mock", "spi-qlp", "spi"
// (Invoker::AddChannel); the agent finds them by protocol text, "fw-load"
// for delivery, copy, cancel and reset, "quorlink" for the install. A missing
// facade or a product without block sizes ends the step with a failure
// result; no exception leaves a load step.
//
// Threading: the load steps (StartLoad, ResumeLoad, ReportCriticalFailure,
// InstallPackage, StopTransfer, Reset) run on the caller's thread, one load
// at a time per agent (the device guarantees it); the Invoker's job queue is
// not used. Events are published on that thread, to `eventCallback_` when it
// is set, else to the subscribers. RequestCancel, IsCancelable,
// IsCancelRequested, ArmCancel, SetDeviceDisconnected, the progress
// accessors, SetResetHook, SetEventCallback and SetSleeper may be called
// from any thread at any time: the cancel flags are guarded by one mutex and
// also kept in atomics that the delivery loops read between packets and
// blocks; the last event, the hooks and the sleeper by another.
//
// Lifetime: owned by its device and destroyed with it, never while one of
// its steps runs. Subscribers must unsubscribe before it is destroyed or let
// their Subscription handles become inert with it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Utilities/event/Publisher.h"
#include "device/command/Invoker.h"
#include "device/firmware/ImageFormats.h"
#include "records/device/firmware/LoadEvent.h"

namespace bexlon::protocol {
class Packet;
struct ReplyParseResult;
namespace firmware_load {
class CommandPacket;
}
}  // namespace bexlon::protocol

namespace bexlon::device::configuration {
class Agent;
}

namespace bexlon::device::firmware {

inline constexpr std::size_t kFileInfoSize = 165;
inline constexpr std::size_t kFileInfoNameSize = 128;
inline constexpr std::uint16_t kBlockAddressBase = 132;
inline constexpr std::uint64_t kBarBlockSize = 65536;
inline constexpr std::uint32_t kBarPacketPayloadSize = 56;
inline constexpr std::uint32_t kCameraPacketPayloadSize = 3072;

// Failure texts shared with the device.
inline constexpr const char kNotRecognizedText[] = "The provided binary file was not recognized.";
inline constexpr const char kCorruptPayloadText[] = "firmware payload is corrupt";
inline constexpr const char kCanceledText[] = "Firmware update canceled by external actor.";
inline constexpr const char kDisconnectedText[] = "Device disconnected during update.";
inline constexpr const char kCriticalSectionText[] =
    "FIRMWARE UPDATE FAILED IN CRITICAL SECTION. DO NOT UNPLUG YOUR DEVICE. REATTEMPT THE UPDATE. IF THIS "
    "FAILURE OCCURS ON SUCCESSIVE UPDATES CONTACT SUPPORT. ";
inline constexpr const char kUnsupportedChannelText[] = "Unsupported - Not available on this channel.";
// The most status reads of one package install's poll, one a second: a
// hub still below its last state after about an hour is not followed
// further.
inline constexpr int kMaxZupkgPolls = 3600;
inline constexpr const char kZupkgTooLongText[] =
    "The package install did not finish within 3600 status reads.";

// What a reset came to (LoadAgent::Reset).
struct ResetResult {
  enum class Outcome {
    // Sent: the device is to go away and come back. A real device's reset
    // counts as sent whatever its write or the reset hook answered, and so
    // does one the agent cannot send (no reset for its type, no "fw-load"
    // facade): a real device may restart by itself.
    kSent,
    // The agent has no way to restart the simulated product (no reset for
    // its type): nothing was sent, and nothing restarts it.
    kNoRestart,
    // A simulated device did not restart (its mock file could not be set
    // aside, say): the device is as it was.
    kRefused,
    // A simulated device went away for its restart but cannot come back as
    // it was: a file was made at its mock file's name during the gap, and
    // the restarted file is kept aside. Told once the restart's gap is over.
    kNotBack,
  };
  Outcome outcome = Outcome::kSent;
  // Why it did not go ahead (kNoRestart, kRefused), or why the device does
  // not come back (kNotBack).
  std::string reason;
};

// The reason of a reset of a simulated product the agent has no reset for.
inline constexpr const char kNoRestartText[] =
    "The device cannot be restarted: the firmware load agent has no way to restart this product.";

class LoadAgent : public utilities::event::Publisher<LoadEvent>, public protocol::Invoker {
 public:
  using Sleeper = std::function<void(std::chrono::milliseconds)>;
  using ResetHook = std::function<bool()>;
  using EventCallback = std::function<void(LoadEvent&)>;

  LoadAgent(std::int32_t productType, std::wstring deviceId);
  ~LoadAgent() override;

  // --- Image recognition -------------------------------------------------
  // Recognises the image (unpacking a camera package), announces "starting"
  // and delivers its blocks. Success carries the image's version text.
  FirmwareLoadResult StartLoad(std::shared_ptr<Bytes> image, bool fullErase);
  // StartLoad, then on success ReportCriticalFailure with its version text.
  FirmwareLoadResult ResumeLoad(std::shared_ptr<Bytes> image, bool restartAfterLoad, bool fullErase);
  // Longer than 256 bytes and, for a KRN160, the magic 0xBF098AC1 first.
  bool IsRecognizedImage(const Bytes& image) const;
  std::string ImageVersion(const Bytes& image) const;
  // Camera only: uploads the configuration member over a UVC facade (true
  // when the upload succeeds), true at once over a mock file channel, false
  // otherwise.
  bool SendCameraConfiguration(const Bytes& configuration);
  // The package's members (see ImageFormats.h).
  static InflateResult Inflate(const Bytes& compressed);
  bool UnpackPackage(const Bytes& package, Bytes& configuration, std::string& imageName, Bytes& image,
                     Bytes& checksums) const;

  // --- Block delivery ------------------------------------------------------
  // Delivers the first `limit` bytes (0: all) block by block.
  FirmwareLoadResult LoadBlocks(const std::shared_ptr<Bytes>& image, std::uint64_t limit, bool fullErase);
  FirmwareLoadResult EraseBlock(std::uint16_t blockAddress, std::uint16_t eraseCount);
  FirmwareLoadResult WriteBlock(std::uint16_t blockAddress);
  FirmwareLoadResult WriteDataPacket(std::uint16_t packetIndex, const std::uint8_t* payload,
                                     std::size_t length);
  FirmwareLoadResult SendFileInfo();
  FirmwareLoadResult CopyBlocksToPrimary(std::uint64_t blockCount);
  // The final step of the block road: copy to primary memory, reset when
  // asked, report a failure of that critical step.
  FirmwareLoadResult ReportCriticalFailure(const std::string& versionText, bool restartAfterLoad);
  FirmwareLoadResult Cancel();
  // Publishes "resetting" with `progress`, waits 1 s and restarts the
  // device (the reset hook, the reset packet or the camera's reset).
  // `begun` (may be empty) is called once on this thread as a simulated
  // device goes away for its restart, which may be before Reset returns (a
  // mock file's restart returns only after its gap). See ResetResult for
  // what the result tells.
  ResetResult Reset(std::int32_t progress, const std::function<void()>& begun = {});
  // What the last restart of the load (or resume) under way or last ended
  // came to: the reset after the copy to primary memory (or a camera's at
  // the copy's end), or the reset that stops a KRN150's failed delivery;
  // kSent when it made none.
  ResetResult LastRestart() const;
  // Asks the device to abandon a transfer: cancel for KRN120 and KRN160,
  // reset for KRN150, nothing for the others.
  void StopTransfer();

  // --- Package install -----------------------------------------------------
  FirmwareLoadResult InstallPackage(configuration::Agent& configurationAgent, std::uint16_t crc16,
                                    bool restartAfterLoad);
  // Starts the install and follows it to its last state, at most
  // kMaxZupkgPolls status reads. A cancel (RequestCancel, which the install
  // otherwise leaves alone) or the device's disconnection ends the poll at
  // its next read: the hub is no longer followed (nothing is sent to stop
  // it).
  FirmwareLoadResult PollZupkgStatus(configuration::Agent& configurationAgent, std::uint16_t crc16);
  bool PowerReset(configuration::Agent& configurationAgent);

  // --- Cancel flags ----------------------------------------------------------
  // Sets the cancel request when a cancel may still take effect; during a
  // package install's status poll, ends the poll instead.
  void RequestCancel();
  bool IsCancelable() const;
  bool IsCancelRequested() const;
  // Clears the cancel request and makes the load cancelable; a cancel of
  // the running load's own (SetLoadCancel) that came before stays.
  void ArmCancel();
  // The running load's own cancel (empty: none): once requested, it holds
  // for the rest of the load, also across the re-arming at image
  // recognition, wherever the load can be cancelled.
  void SetLoadCancel(utilities::StopToken cancel);

  // --- Events and device-owned state ---------------------------------------
  // Delivers the last event to `eventCallback_` when set, else to the
  // subscribers.
  void PublishLastEvent();
  LoadEvent LastEvent() const;
  void SetLastEventProgress(std::int32_t progress);
  std::int32_t LastEventProgress() const;
  double Progress() const { return progress_.load(); }
  void SetProgress(double progress) { progress_.store(progress); }
  bool IsDeviceDisconnected() const { return deviceDisconnected_.load(); }
  void SetDeviceDisconnected(bool disconnected) { deviceDisconnected_.store(disconnected); }
  std::uint64_t ImageSize() const { return imageSize_.load(); }
  void SetImageSize(std::uint64_t size) { imageSize_.store(size); }
  std::uint64_t BlockCount() const { return blockCount_.load(); }
  void SetBlockCount(std::uint64_t count) { blockCount_.store(count); }
  std::uint64_t CurrentBlock() const { return currentBlock_.load(); }
  // Three values the device keeps with a load; the agent does not read them.
  void SetLoadPlan(std::uint64_t imageSize, std::uint64_t first, std::uint64_t second);
  // Called by Reset instead of the reset packet when set (its result is
  // ignored: the reset counts as sent). Empty removes it.
  void SetResetHook(ResetHook hook);
  // Receives every event but the refusal of an unrecognised image instead of
  // the subscribers. Empty removes it.
  void SetEventCallback(EventCallback callback);
  // Every pause of the agent goes through it; empty restores the default,
  // the configuration layer's process-wide sleeper.
  void SetSleeper(Sleeper sleeper);
  // The 165-byte camera file-information record of the last camera load.
  std::vector<std::uint8_t> FileInfo() const;

  // Block and packet sizes for this product type; KitError
  // ("ErrorUnsupportedCommand") for a product without them, KitError
  // ("ErrorTransport") when the camera's payload needs a facade that is
  // missing.
  std::uint64_t BlockSize() const;
  std::uint32_t PacketPayloadSize();
  // True when a facade speaking "quorlink" is bound.
  bool HasQuorlinkChannel();
  // For tests and fuzzing: a smaller inflate limit.
  void SetInflateLimitForTesting(std::size_t limit) { inflateLimit_ = limit; }

 private:
  // The bodies of the public steps, which turn any exception into a failed
  // result.
  FirmwareLoadResult RecognizeAndDeliver(std::shared_ptr<Bytes> image, bool fullErase);
  FirmwareLoadResult CopyAndRestart(const std::string& versionText, bool restartAfterLoad);
  FirmwareLoadResult Install(configuration::Agent& configurationAgent, std::uint16_t crc16,
                             bool restartAfterLoad);
  // Reset's body: what the restart came to, which Reset keeps.
  ResetResult Restart(std::int32_t progress, const std::function<void()>& begun);
  // The facade bound for `protocol`, or null.
  std::shared_ptr<protocol::channel::Facade> FindFacade(const std::string& protocol);
  void Sleep(std::chrono::milliseconds duration);
  // Changes the last event under its lock, then publishes a copy.
  void UpdateAndPublish(const std::function<void(LoadEvent&)>& change);
  void UpdateLastEvent(const std::function<void(LoadEvent&)>& change);
  void Deliver(LoadEvent event);
  // Reads and checks replies to `request`, at most 1 + `retries` reads.
  protocol::ReplyParseResult PollReply(protocol::channel::Facade& facade, const protocol::Packet& request,
                                       int retries);
  protocol::ReplyParseResult ReadAndCheck(protocol::channel::Facade& facade, const protocol::Packet& request);
  bool StopRequested() const { return cancelRequestedFlag_.load() || deviceDisconnected_.load(); }
  bool IsMockTransport(const protocol::channel::Facade& facade) const;
  bool IsUvcTransport(const protocol::channel::Facade& facade) const;
  void StoreMockFirmwareVersion(const std::shared_ptr<protocol::channel::Facade>& facade,
                                const std::string& versionText);
  FirmwareLoadResult DeliverBlocks(const std::shared_ptr<Bytes>& image, std::uint64_t length, bool fullErase,
                                   protocol::channel::Facade& facade, std::uint64_t blockSize,
                                   std::uint32_t packetSize);
  // Writes one data packet. With `reuse`, the packet is built into the one
  // `*reuse` holds when nothing else holds it (or its frame) any more, and
  // `*reuse` keeps the packet for the next call: a delivery allocates no
  // packet per frame unless the facade keeps what it writes.
  FirmwareLoadResult WriteData(protocol::channel::Facade& facade, std::uint16_t packetIndex,
                               const std::uint8_t* payload, std::size_t length,
                               std::shared_ptr<protocol::firmware_load::CommandPacket>* reuse = nullptr);
  FirmwareLoadResult RunCommand(configuration::Agent& agent, const std::string& name,
                                const std::vector<int>& values, std::shared_ptr<command::Response>* response);

  const std::int32_t productType_;
  const std::wstring deviceId_;

  mutable std::mutex stateMutex_;
  bool cancelRequested_ = false;     // guarded by stateMutex_
  bool cancelable_ = false;          // guarded by stateMutex_
  utilities::StopToken loadCancel_;  // guarded by stateMutex_
  bool polling_ = false;             // guarded by stateMutex_: a status poll runs
  ResetResult lastRestart_;          // guarded by stateMutex_
  // A cancel came during the status poll; written under stateMutex_.
  std::atomic<bool> pollCanceled_{false};
  // Copies of the two flags, written under stateMutex_, read by the
  // delivery loops without it.
  std::atomic<bool> cancelRequestedFlag_{false};
  std::atomic<bool> deviceDisconnected_{false};

  std::atomic<double> progress_{0.0};
  double cameraStep_ = 0.0;
  double deliveryShare_ = 0.0;
  std::atomic<std::uint64_t> imageSize_{0};
  std::atomic<std::uint64_t> blockCount_{0};
  std::atomic<std::uint64_t> currentBlock_{0};
  std::uint64_t loadPlan_[3] = {0, 0, 0};
  std::vector<std::uint8_t> fileInfo_;
  std::size_t inflateLimit_ = kInflateLimit;

  mutable std::mutex eventMutex_;
  LoadEvent lastEvent_;          // guarded by eventMutex_
  ResetHook resetHook_;          // guarded by eventMutex_
  EventCallback eventCallback_;  // guarded by eventMutex_
  Sleeper sleeper_;              // guarded by eventMutex_
};

}  // namespace bexlon::device::firmware
