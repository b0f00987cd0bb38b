// Recognising the buffer an application hands the load, reading its version
// and handing it to block delivery.
#include <algorithm>
#include <limits>

#include "Utilities/ByteOrder.h"
#include "Utilities/Md5.h"
#include "Utilities/logging/TraceAgent.h"
#include "device/firmware/LoadAgent.h"
#include "network/transport/ChannelType.h"
#include "protocol/channel/Facade.h"
#include "protocol/channel/Uvc.h"
#include "records/device/ProductType.h"

namespace bexlon::device::firmware {

namespace {

// The file-info record holds the name field, then four bytes of size, then the MD5 digest. Both
// offsets derive from the name field's size, so they move together if it changes.
constexpr std::size_t kFileInfoSizeOffset = kFileInfoNameSize;
constexpr std::size_t kFileInfoDigestOffset = kFileInfoNameSize + 4;

void TraceFailure(const std::string& text) {
  try {
    utilities::logging::g_traceAgent.Trace(utilities::logging::kTraceError,
                                           utilities::logging::kTraceComponentBase, nullptr,
                                           "Firmware package refused: %s", text);
  } catch (...) {
    // The refusal itself is reported by the load's result.
  }
}

}  // namespace

bool LoadAgent::IsRecognizedImage(const Bytes& image) const {
  return firmware::IsRecognizedImage(productType_, image);
}

std::string LoadAgent::ImageVersion(const Bytes& image) const { return firmware::ImageVersion(image); }

// Uses the default kInflateLimit, whereas UnpackPackage below passes the agent's own
// inflateLimit_.
InflateResult LoadAgent::Inflate(const Bytes& compressed) { return firmware::Inflate(compressed); }

// Unpacks into a local first, so on failure the four outputs keep what the caller had in them.
bool LoadAgent::UnpackPackage(const Bytes& package, Bytes& configuration, std::string& imageName,
                              Bytes& image, Bytes& checksums) const {
  PackageMembers members;
  std::string error;
  if (!firmware::UnpackPackage(package, members, error, inflateLimit_)) {
    TraceFailure(error);
    return false;
  }
  configuration = std::move(members.configuration);
  imageName = std::move(members.imageName);
  image = std::move(members.image);
  checksums = std::move(members.checksums);
  return true;
}

// Only a UVC transport uploads here, and it must answer 0 to count as success. On other transports
// nothing is sent: the result just tells whether the channel is a File channel.
bool LoadAgent::SendCameraConfiguration(const Bytes& configuration) {
  if (productType_ != ProductType::VYC70) return false;
  const auto facade = FindFacade("fw-load");
  if (!facade || !facade->transport_) return false;
  if (IsUvcTransport(*facade)) {
    auto* uvc = dynamic_cast<protocol::channel::Uvc*>(facade.get());
    return uvc != nullptr && uvc->UploadConfigArchive(configuration) == 0;
  }
  return facade->transport_->type_ == static_cast<std::int32_t>(network::transport::ChannelType::File);
}

FirmwareLoadResult LoadAgent::StartLoad(std::shared_ptr<Bytes> image, bool fullErase) {
  {
    // What a reset of this load came to, from its beginning (a KRN150 stops
    // a failed delivery by a reset).
    std::lock_guard<std::mutex> lock(stateMutex_);
    lastRestart_ = ResetResult{};
  }
  // The lock above has to be released by now: a camera load takes stateMutex_ again in
  // RecognizeAndDeliver, and a std::mutex locked twice by one thread can deadlock.
  try {
    return RecognizeAndDeliver(std::move(image), fullErase);
  } catch (const std::exception& e) {
    return {false, e.what(), false};  // nothing escapes the load thread
  }
}

FirmwareLoadResult LoadAgent::RecognizeAndDeliver(std::shared_ptr<Bytes> image, bool fullErase) {
  progress_.store(0.0);
  // A null image becomes an empty one, which both branches below refuse, so later code can
  // dereference it freely.
  if (!image) image = std::make_shared<Bytes>();
  const bool camera = productType_ == ProductType::VYC70;

  bool recognized = false;
  // For a package this is replaced by the image member in whole blocks, so size and digest cover
  // the padding: a 1000-byte image counts as 1024 bytes.
  std::shared_ptr<Bytes> delivered = image;
  Bytes configuration;
  std::string imageName;
  if (camera) {
    recognized = true;
    // A camera buffer that is no package is delivered as it stands, with an empty name and
    // configuration.
    if (IsCameraPackage(*image)) {
      auto member = std::make_shared<Bytes>();
      Bytes checksums;
      recognized = UnpackPackage(*image, configuration, imageName, *member, checksums);
      delivered = std::move(member);
    }
    if (recognized) {
      std::uint8_t digest[utilities::kMd5DigestSize] = {};
      // Md5 takes a signed 32-bit length, so a larger image is refused before the cast could wrap.
      const bool fits =
          delivered->size() <= static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());
      // An archive without an image member unpacks successfully but leaves this buffer empty; it
      // is refused here.
      recognized =
          fits && !delivered->empty() &&
          utilities::Md5(delivered->data(), static_cast<std::int32_t>(delivered->size()), digest) == 0;
      if (recognized) {
        // Clearing first keeps the tail of an earlier, longer name out of the record and supplies
        // the terminating zero.
        std::fill(fileInfo_.begin(), fileInfo_.end(), std::uint8_t{0});
        // The name field keeps its terminating zero: a longer name is cut.
        const std::size_t nameLength = std::min(imageName.size(), kFileInfoNameSize - 1);
        std::copy_n(imageName.begin(), nameLength, fileInfo_.begin());
        utilities::PutLe32(&fileInfo_[kFileInfoSizeOffset], static_cast<std::uint32_t>(delivered->size()));
        std::copy_n(digest, sizeof digest, fileInfo_.begin() + kFileInfoDigestOffset);
      }
    }
  } else {
    recognized = IsRecognizedImage(*image);
  }

  // A refusal returns before the cancel state, image size or last event is touched. The event and
  // the result carry different texts.
  if (!recognized) {
    // Built apart and published to the subscribers only; the last event
    // stays as it was.
    LoadEvent refusal;
    refusal.resetting = false;
    refusal.progress = 100;
    refusal.phase = "failure";
    refusal.message = kNotRecognizedText;
    refusal.deviceId = deviceId_;
    refusal.channelFailure = false;
    Publish(refusal);
    return {false, kCorruptPayloadText, false};
  }

  std::string versionText;
  if (camera) {
    // A member named "Q26.VT_V1.04_a" gives "1.04"; a name without a version falls back to the
    // image's header.
    versionText = PackageVersion(imageName);
    if (versionText.empty()) versionText = ImageVersion(*delivered);
  } else {
    versionText = ImageVersion(*image);
  }
  ArmCancel();
  if (camera) {
    {
      std::lock_guard<std::mutex> lock(stateMutex_);
      // A camera load cannot be cancelled, not even by a cancel that came
      // before it was recognised.
      cancelable_ = false;
      cancelRequested_ = false;
      cancelRequestedFlag_.store(false);
    }
    SendCameraConfiguration(configuration);  // a failed upload does not stop the load
    imageSize_.store(delivered->size());
    blockCount_.store(1);  // a camera's block is its whole image
  }
  // Starting from a fresh LoadEvent drops the progress and failure details of a previous load.
  UpdateAndPublish([this](LoadEvent& event) {
    event = LoadEvent{};
    event.phase = "starting";
    event.deviceId = deviceId_;
  });
  // A camera's size was set above and must survive.
  if (!camera) imageSize_.store(0);

  FirmwareLoadResult result = LoadBlocks(delivered, 0, fullErase);
  // On success the message slot carries the version text, not an error.
  if (result.ok) return {true, versionText, result.channelFailure};

  UpdateLastEvent([&](LoadEvent& event) {
    event.phase = "failure";
    event.message = result.message;
    event.channelFailure = result.channelFailure;
  });
  // A channel failure is published but the transfer is not stopped here. Otherwise both happen,
  // unless the device is already disconnected: then the last event is updated silently.
  if (result.channelFailure) {
    PublishLastEvent();
  } else if (!deviceDisconnected_.load()) {
    PublishLastEvent();
    StopTransfer();
  }
  return result;
}

// Runs a full StartLoad from the beginning. On success result.message is the version text, which
// is what ReportCriticalFailure receives, and its answer becomes the resume's result.
FirmwareLoadResult LoadAgent::ResumeLoad(std::shared_ptr<Bytes> image, bool restartAfterLoad,
                                         bool fullErase) {
  FirmwareLoadResult result = StartLoad(std::move(image), fullErase);
  if (!result.ok) return result;
  return ReportCriticalFailure(result.message, restartAfterLoad);
}

}  // namespace bexlon::device::firmware
