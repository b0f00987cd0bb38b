/*
 * Holds the state that the steps of a firmware load share, and the helpers they lean on for
 * cancelling, reporting, pausing, sizing and reading replies. Cancel state sits under stateMutex_,
 * and the last event, hooks and sleeper under eventMutex_; no function here takes both. An event
 * is changed under its lock, copied, and delivered after the lock is released, so a receiver may
 * call back into the agent. For replies, PollReply reads through ReadAndCheck and pauses through
 * Sleep until no retry is asked for, the retries run out or the agent is stopped.
 */
#include "device/firmware/LoadAgent.h"

#include <thread>
#include <utility>

#include "Utilities/KitError.h"
#include "device/configuration/Sleeper.h"
#include "mock/channel/Mock.h"
#include "network/transport/ChannelType.h"
#include "network/transport/SpiChannel.h"
#include "network/transport/UvcChannel.h"
#include "platform/NoDestructor.h"
#include "protocol/Packet.h"
#include "protocol/channel/Facade.h"
#include "protocol/channel/Spi.h"
#include "protocol/channel/Uvc.h"
#include "records/device/ProductType.h"

namespace bexlon::device::firmware {

namespace {

// The spellings must match the labels BindChannels composes, for example "udp" plus "-qlp".
const platform::NoDestructor<std::vector<std::string>> kLabels(std::vector<std::string>{
    "uvc", "hid-qlp", "hid", "udp-qlp", "udp", "mock-qlp", "mock", "spi-qlp", "spi"});

}  // namespace

// The parentheses around fileInfo_'s arguments matter: they make 165 zero bytes, where braces
// would make a list of two. FileInfo() thus returns a full-length record even before a camera
// load.
LoadAgent::LoadAgent(std::int32_t productType, std::wstring deviceId)
    : protocol::Invoker(productType),
      productType_(productType),
      deviceId_(std::move(deviceId)),
      fileInfo_(kFileInfoSize, 0) {
  SetProtocols(*kLabels);
}

LoadAgent::~LoadAgent() = default;

// --- Cancel flags ------------------------------------------------------------

void LoadAgent::RequestCancel() {
  std::lock_guard<std::mutex> lock(stateMutex_);
  // Does not depend on cancelable_, so a status poll can be ended even while the load itself
  // cannot be cancelled.
  if (polling_) pollCanceled_.store(true);
  // A request made outside the cancelable window is dropped, not kept for later: ArmCancel carries
  // over only what loadCancel_ says.
  if (!cancelable_) return;
  cancelRequested_ = true;
  cancelRequestedFlag_.store(true);
}

bool LoadAgent::IsCancelable() const {
  std::lock_guard<std::mutex> lock(stateMutex_);
  return cancelable_;
}

bool LoadAgent::IsCancelRequested() const {
  std::lock_guard<std::mutex> lock(stateMutex_);
  return cancelRequested_;
}

void LoadAgent::ArmCancel() {
  std::lock_guard<std::mutex> lock(stateMutex_);
  // An earlier RequestCancel is cleared here unless the load's own token was also stopped. With
  // the token stopped, both flags come out true and the load starts out cancelled.
  const bool kept = loadCancel_.StopRequested();
  cancelRequested_ = kept;
  cancelRequestedFlag_.store(kept);
  cancelable_ = true;
}

void LoadAgent::SetLoadCancel(utilities::StopToken cancel) {
  std::lock_guard<std::mutex> lock(stateMutex_);
  loadCancel_ = std::move(cancel);
}

// --- Events --------------------------------------------------------------------

void LoadAgent::Deliver(LoadEvent event) {
  EventCallback callback;
  {
    std::lock_guard<std::mutex> lock(eventMutex_);
    // Copied so that the call runs without the lock: the callback may use LastEvent or
    // SetEventCallback without deadlock. A callback replaced meanwhile can still receive this one
    // event.
    callback = eventCallback_;
  }
  if (callback) {
    // A throwing callback is only logged, so it cannot break off the load step that reported the
    // event.
    try {
      callback(event);
    } catch (const std::exception& e) {
      utilities::logging::WriteDiagnostic(std::string("couldn't make callback\n") + e.what() + "\n");
    } catch (...) {
      utilities::logging::WriteDiagnostic("couldn't make callback\nunknown exception\n");
    }
    // Subscribers are skipped whenever a callback is set, even if it threw.
    return;
  }
  Publish(event);
}

void LoadAgent::PublishLastEvent() { Deliver(LastEvent()); }

// `change` runs with eventMutex_ held, and that mutex is not recursive: it must not call
// LastEvent, the progress accessors or anything that publishes.
void LoadAgent::UpdateLastEvent(const std::function<void(LoadEvent&)>& change) {
  std::lock_guard<std::mutex> lock(eventMutex_);
  change(lastEvent_);
}

void LoadAgent::UpdateAndPublish(const std::function<void(LoadEvent&)>& change) {
  LoadEvent copy;
  {
    std::lock_guard<std::mutex> lock(eventMutex_);
    change(lastEvent_);
    // Copied under the same lock as the change, so the event delivered is exactly this change's
    // result, whatever another thread writes next. Edits a callback makes reach only the copy, not
    // lastEvent_.
    copy = lastEvent_;
  }
  Deliver(std::move(copy));
}

LoadEvent LoadAgent::LastEvent() const {
  std::lock_guard<std::mutex> lock(eventMutex_);
  return lastEvent_;
}

void LoadAgent::SetLastEventProgress(std::int32_t progress) {
  std::lock_guard<std::mutex> lock(eventMutex_);
  lastEvent_.progress = progress;
}

std::int32_t LoadAgent::LastEventProgress() const {
  std::lock_guard<std::mutex> lock(eventMutex_);
  return lastEvent_.progress;
}

void LoadAgent::SetLoadPlan(std::uint64_t imageSize, std::uint64_t first, std::uint64_t second) {
  std::lock_guard<std::mutex> lock(stateMutex_);
  loadPlan_[0] = imageSize;
  loadPlan_[1] = first;
  loadPlan_[2] = second;
}

void LoadAgent::SetResetHook(ResetHook hook) {
  std::lock_guard<std::mutex> lock(eventMutex_);
  resetHook_ = std::move(hook);
}

void LoadAgent::SetEventCallback(EventCallback callback) {
  std::lock_guard<std::mutex> lock(eventMutex_);
  eventCallback_ = std::move(callback);
}

void LoadAgent::SetSleeper(Sleeper sleeper) {
  std::lock_guard<std::mutex> lock(eventMutex_);
  sleeper_ = std::move(sleeper);
}

void LoadAgent::Sleep(std::chrono::milliseconds duration) {
  Sleeper sleeper;
  {
    std::lock_guard<std::mutex> lock(eventMutex_);
    sleeper = sleeper_;
  }
  // Needed for a custom sleeper, which receives only the duration; the default below is also
  // handed the stop token.
  if (IsStopped()) return;
  if (sleeper) {
    sleeper(duration);
  } else {
    configuration::Sleep(duration, GetStopToken());
  }
}

std::vector<std::uint8_t> LoadAgent::FileInfo() const { return fileInfo_; }

// --- Sizes and facades -------------------------------------------------------

std::shared_ptr<protocol::channel::Facade> LoadAgent::FindFacade(const std::string& protocol) {
  try {
    return GetChannel(protocol, "");
  } catch (...) {
    // Every exception ends up here, so callers need only test for null.
    return nullptr;  // no facade bound for the protocol
  }
}

bool LoadAgent::HasQuorlinkChannel() { return FindFacade("quorlink") != nullptr; }

std::uint64_t LoadAgent::BlockSize() const {
  switch (productType_) {
    case ProductType::KRN120:
    case ProductType::KRN150:
    case ProductType::KRN160:
    case ProductType::ZEPSystemHub:
      return kBarBlockSize;
    case ProductType::VYC70:
      // The camera takes its whole image as one block, so the image size must be set first; until
      // then this returns 0.
      return imageSize_.load();
    default:
      throw utilities::KitError(
          "ErrorUnsupportedCommand",
          "Firmware load has no block size for product type " + std::to_string(productType_) + ".");
  }
}

std::uint32_t LoadAgent::PacketPayloadSize() {
  switch (productType_) {
    case ProductType::KRN120:
    case ProductType::KRN150:
    case ProductType::KRN160:
    case ProductType::ZEPSystemHub:
      // A 65536-byte block is not a multiple of 56: 1170 full packets cover 65520 bytes and leave
      // 16 for a shorter last one.
      return kBarPacketPayloadSize;
    case ProductType::VYC70: {
      const auto facade = FindFacade("fw-load");
      if (!facade) throw utilities::KitError("ErrorTransport", "No firmware-load channel is bound.");
      // A facade with no transport also counts as not UVC and gets the fixed size.
      if (!IsUvcTransport(*facade)) return kCameraPacketPayloadSize;
      const auto* uvc = dynamic_cast<const protocol::channel::Uvc*>(facade.get());
      // The chunk size comes from the facade itself and is used only once ChunkUsable has
      // confirmed it.
      if (uvc == nullptr || !uvc->ChunkUsable()) {
        throw utilities::KitError("ErrorTransport", "The camera's data-chunk control cannot carry data.");
      }
      return uvc->chunkPayload_;
    }
    default:
      throw utilities::KitError(
          "ErrorUnsupportedCommand",
          "Firmware load has no packet size for product type " + std::to_string(productType_) + ".");
  }
}

bool LoadAgent::IsMockTransport(const protocol::channel::Facade& facade) const {
  if (!facade.transport_) return false;
  const auto type = facade.transport_->type_;
  return type == static_cast<std::int32_t>(network::transport::ChannelType::File) ||
         type == static_cast<std::int32_t>(network::transport::ChannelType::Socket);
}

bool LoadAgent::IsUvcTransport(const protocol::channel::Facade& facade) const {
  return facade.transport_ &&
         facade.transport_->type_ == static_cast<std::int32_t>(network::transport::ChannelType::Uvc);
}

void LoadAgent::StoreMockFirmwareVersion(const std::shared_ptr<protocol::channel::Facade>& facade,
                                         const std::string& versionText) {
  // A simulated device reports the version of its last load once it restarts.
  if (auto* mock = dynamic_cast<protocol::channel::Mock*>(facade.get()))
    mock->SetLoadedFirmwareVersion(versionText);
}

// --- Reply polling -------------------------------------------------------------

protocol::ReplyParseResult LoadAgent::ReadAndCheck(protocol::channel::Facade& facade,
                                                   const protocol::Packet& request) {
  // Over SPI the selector goes out before each read, so every retry in PollReply sends it again.
  if (facade.transport_ && facade.transport_->type_ == network::transport::SPIChannel::kChannelType) {
    if (auto* spi = dynamic_cast<protocol::channel::SPI*>(&facade)) spi->SendFirmwareLoadSelector();
  }
  std::shared_ptr<protocol::Packet> reply;
  try {
    reply = facade.Read();
  } catch (const std::exception& e) {
    // A failed read becomes an error result instead of an exception. Only Read is covered: what
    // the selector write or ParseReply throws goes on to the caller.
    protocol::ReplyParseResult failed;
    failed.error = true;
    failed.message = std::string("Reading the reply failed, probably a channel failure: ") + e.what();
    return failed;
  }
  return request.ParseReply(std::move(reply));
}

protocol::ReplyParseResult LoadAgent::PollReply(protocol::channel::Facade& facade,
                                                const protocol::Packet& request, int retries) {
  for (int attempt = 0;; ++attempt) {
    protocol::ReplyParseResult check = ReadAndCheck(facade, request);
    // With `retries` 2, attempts 0, 1 and 2 give at most three reads and two pauses. The last
    // result is returned even if it still asks for a retry, so callers must check for that. Only a
    // stop of the agent is looked at here, not a cancel request.
    if (!check.retry || attempt >= retries || IsStopped()) return check;
    // The wait is the one named by the parsed reply. If a stop comes during it, one more read is
    // made before the loop returns.
    Sleep(std::chrono::milliseconds(check.retryDelayMs));
  }
}

}  // namespace bexlon::device::firmware
