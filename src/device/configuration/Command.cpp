#include "device/configuration/Command.h"

#include <chrono>
#include <cstdlib>

#include "Utilities/ByteOrder.h"
#include "Utilities/KitError.h"
#include "device/command/FieldBounds.h"
#include "device/configuration/ReplyDecoders.h"
#include "device/configuration/Sleeper.h"
#include "network/transport/ChannelType.h"
#include "protocol/channel/Facade.h"
#include "protocol/configuration/Packet.h"
#include "protocol/quor_link/Packet.h"

namespace bexlon::device::configuration {

namespace {

using command::MakeFailure;
using command::MakeResponse;
using command::UnsupportedCommandException;
using network::transport::ChannelType;

template <typename T>
T TakeValue(const std::vector<std::any>& args, std::size_t index, const char* what) {
  if (args.size() <= index) {
    throw utilities::KitError("ErrorUnknownArgument", std::string("a configuration command needs its ") +
                                                          what + " (argument " + std::to_string(index) + ")");
  }
  const T* held = std::any_cast<T>(&args[index]);
  if (held == nullptr) {
    throw utilities::KitError("ErrorUnknownArgument", "configuration command argument " +
                                                          std::to_string(index) + " is not its " + what);
  }
  return *held;
}

std::int32_t TransportType(const protocol::channel::Facade* facade) {
  if (facade == nullptr || !facade->transport_) return -1;
  return facade->transport_->type_;
}

constexpr std::int32_t kTypeHid = static_cast<std::int32_t>(ChannelType::Hid);
constexpr std::int32_t kTypeSocket = static_cast<std::int32_t>(ChannelType::Socket);
constexpr std::int32_t kTypeBulk = static_cast<std::int32_t>(ChannelType::Bulk);
constexpr std::int32_t kTypeFive = 5;

// The pause before each read of a late-reply wait: the longest pause of the
// exchange's own reads (but for the long room-dimensions write's).
constexpr std::chrono::milliseconds kLateReadPause{16};

}  // namespace

void LateWait::Wrote(std::shared_ptr<const protocol::Packet> request) {
  std::lock_guard<std::mutex> lock(call_->mutex);
  auto& written = call_->written;
  if (written.size() >= kRequestsKept) written.erase(written.begin());
  written.push_back(std::move(request));
}

void LateWait::GiveBackFor(const std::shared_ptr<protocol::Packet>& reply) {
  if (!call_->spent.load() || call_->givenBack.load() || call_->ranOut.load() >= kRunsPerCall) return;
  std::lock_guard<std::mutex> lock(call_->mutex);
  for (const auto& request : call_->written) {
    try {
      if (!request->ParseReply(reply).success) continue;
    } catch (const std::exception&) {
      continue;  // a reply that request's check cannot read is not its answer
    }
    if (!call_->givenBack.exchange(true)) call_->spent.store(false);
    return;
  }
}

void LateWait::RanOut() { call_->ranOut.fetch_add(1); }

Command::Command(std::vector<std::any> args, ResponseCallback callback)
    : command::Command(std::move(args), std::move(callback)), channelKinds_{"hid-config", "hid-quorlink"} {
  version_ = TakeValue<std::uint8_t>(args_, 2, "version byte");
  sequence_ = TakeValue<std::uint8_t>(args_, 3, "sequence byte");
  source_ = TakeValue<std::uint8_t>(args_, 4, "source byte");
  values_ = TakeValue<std::vector<std::int32_t>>(args_, 5, "value list");
  if (source_ == 0) {
    op_ = kOpNone;
  } else {
    op_ = values_.empty() ? kOpRead : kOpWrite;
  }
}

Command::~Command() = default;

void Command::SetRoutingBytes() {
  switch (TransportType(channel_.get())) {
    case kTypeHid:
      routing_ = {1, 1, 2, 2};
      break;
    case kTypeFive:
      routing_ = {2, 2, 2, 2};
      break;
    case kTypeBulk:
      routing_ = {1, 2, 2, 2};
      break;
    default:
      routing_ = {0, 0, 2, 2};
      break;
  }
}

std::shared_ptr<protocol::Packet> Command::BuildRequest(bool explicitOp) const {
  if (channel_ && channel_->protocol_ == "quorlink") {
    const auto frameSize =
        channel_->transport_ ? static_cast<std::uint32_t>(channel_->transport_->GetMaxWriteSize()) : 0u;
    return std::make_shared<protocol::quor_link::Packet>(
        frameSize, version_, sequence_, std::uint8_t{0}, categoryId_, functionId_, op_, routing_[0],
        routing_[1], routing_[2], routing_[3], payload_, name_, valueNames_, false);
  }
  if (explicitOp) {
    return std::make_shared<protocol::configuration::Packet>(version_, sequence_, source_, destination_,
                                                             categoryId_, functionId_, op_, payload_, name_,
                                                             valueNames_);
  }
  return std::make_shared<protocol::configuration::Packet>(
      version_, sequence_, source_, destination_, categoryId_, functionId_, payload_, name_, valueNames_);
}

namespace {

// Runs `build` and hands its request to Transact; a request that cannot be
// built (a payload too long for its frame) is delivered as a failure.
template <typename Build>
void BuildAndTransact(Command& command, Build build) {
  std::shared_ptr<protocol::Packet> request;
  std::shared_ptr<Response> failure;
  try {
    request = build();
  } catch (const utilities::KitError& e) {
    failure = MakeResponse(e.statusName());
    failure->message = e.statusName();
    failure->details = e.what();
  } catch (const std::exception& e) {
    failure = MakeResponse("ErrorTransport");
    failure->message = "ErrorTransport";
    failure->details = e.what();
  }
  if (failure) {
    if (command.callback_) command.callback_(failure);
    return;
  }
  command.Transact(std::move(request));
}

}  // namespace

void Command::Execute() {
  BuildAndTransact(*this, [this] { return BuildRequest(false); });
}

void CommandEx::Execute() {
  // A QLP request carries the op as constructed (a class may have fixed it);
  // a configuration request the op its values give.
  if (!channel_ || channel_->protocol_ != "quorlink") op_ = values_.empty() ? kOpRead : kOpWrite;
  BuildAndTransact(*this, [this] { return BuildRequest(true); });
}

void CommandGetOnly::Execute() {
  op_ = kOpRead;
  BuildAndTransact(*this, [this] { return BuildRequest(true); });
}

void Command::Transact(std::shared_ptr<protocol::Packet> request) {
  std::shared_ptr<Response> response = MakeResponse("Success");
  if (!channel_ || !request) {
    response = MakeFailure("ErrorTransport", kNoChannelText, "");
    if (callback_) callback_(response);
    return;
  }
  {
    protocol::channel::FacadeLock lock(*channel_);
    UpdateTraceContext([](command::TraceContextCmd& c) { c.flags_ += 100; });

    bool written = false;
    std::string writeError;
    try {
      written = channel_->Write(request);
    } catch (const std::exception& e) {
      writeError = e.what();
    } catch (...) {
      written = false;
    }
    if (!written) {
      // A facade that knows why it refused the request says so instead.
      const std::string refusal = channel_->WriteRefusal();
      response = MakeFailure("ErrorTransport", refusal.empty() ? kNotSentText : refusal, writeError);
    } else {
      utilities::LateReplies& late = channel_->lateReplies_;
      bool failureRecorded = false;
      // A read of this exchange heard a report that the check read past.
      bool heardReadPast = false;
      // A read of this exchange brought the last report heard again, and
      // the check ends the reads with it: a refusal that carries no request
      // number (a sequence byte of 0x80 and up, another protocol version).
      // The device may have refused this request so, or still hold that
      // report from before and answer this one yet: not taken for this
      // request's answer, nor for the device's silence.
      bool refusalAgain = false;
      // Every read so far missed the device's answer to this request: it
      // brought nothing, or a report the check reads past (a reply to
      // another request, or one with this request's number that another
      // category, function or source marks as not its answer, as does the
      // host's own request read back). Only a reply the check ends the
      // reads with is the answer: one it accepts, or the device's refusal.
      bool missedEach = true;
      // How a read ends the exchange's reads.
      enum class ReadEnd {
        Again,  // the check asks for another read
        Stop,   // the check asks for none, but nothing came from the device
        Over,   // the answer came, the device answered with a failure, a
                // read failed, or the agent stopped
      };
      // One read after `pause` (`readsLeft` 0: a read of the late wait).
      const auto readOnce = [&](std::chrono::milliseconds pause, bool paused, int readsLeft) -> ReadEnd {
        if (paused) Sleep(pause);
        if (StopRequested()) {
          // The agent's owner stopped it: no caller waits for this answer.
          response = MakeResponse("ErrorTransport");
          return ReadEnd::Over;
        }
        UpdateTraceContext([readsLeft](command::TraceContextCmd& c) {
          c.readsLeft = readsLeft;
          c.flags_ += 200;
        });
        protocol::ReplyParseResult result;
        const std::uint64_t heardBefore = late.HeardCount();
        const std::uint64_t againBefore = late.HeardAgainCount();
        std::shared_ptr<protocol::Packet> reply;
        try {
          reply = channel_->Read();
          if (!reply) throw utilities::KitError("ErrorTransport", "the facade returned no reply");
          result = request->ParseReply(reply);
          if (result.success) {
            response = MakeResponse("Success");
            response->payload = result.data;
            ProcessResponse(response);
            return ReadEnd::Over;
          }
        } catch (const std::exception& e) {
          // Reading, checking or decoding failed: the exchange is over.
          response = MakeFailure("ErrorTransport", std::string(kReplyUnreadText) + ": " + e.what(), e.what());
          return ReadEnd::Over;
        } catch (...) {
          response = MakeFailure("ErrorTransport", kReplyUnreadText, "");
          return ReadEnd::Over;
        }
        // Whether the device sent anything is the facade's to tell (what an
        // empty read looks like differs by transport and protocol: a
        // request with routing, whose check skips the sequence number,
        // takes an empty interrupt report for a reply it cannot parse).
        const bool heard = late.HeardCount() != heardBefore;
        const bool answers = heard && !result.retry;
        if (answers) missedEach = false;
        if (heard && result.retry) {
          heardReadPast = true;
          // The device's late answer to an earlier request of the call: it
          // answers again, a little late.
          if (lateWait_) lateWait_->GiveBackFor(reply);
        }
        if (!heard && !result.retry && late.HeardAgainCount() != againBefore) refusalAgain = true;
        // The try's first failure is its answer, but for the device's own
        // answer heard in the late wait: that one tells what became of the
        // request, where the first told only that its reads missed it.
        if (!failureRecorded || (readsLeft == 0 && answers)) {
          failureRecorded = true;
          response->statusName = result.statusName;
          response->statusCode = command::LookupStatusCode(result.statusName);
          response->message = result.statusName;
          response->details = result.message;
        }
        if (result.retry) return ReadEnd::Again;
        return heard ? ReadEnd::Over : ReadEnd::Stop;
      };

      const bool longWrite = request->name_.find("room_dimensions_internal") != std::string::npos &&
                             request->op_ == kOpWrite && TransportType(channel_.get()) != kTypeSocket;
      std::int64_t delayMs = longWrite ? 2000 : 1;
      ReadEnd end = ReadEnd::Again;
      for (int readsLeft = kReadsPerExchange; readsLeft > 0 && end == ReadEnd::Again; --readsLeft) {
        end = readOnce(std::chrono::milliseconds(delayMs), !noDelay_, readsLeft);
        if (delayMs < 1000) delayMs *= 2;
      }

      // A request that changes the device, which has it, and whose answer
      // none of the reads found, is not sent again (by the agent's next try)
      // while its answer may still come: the exchange reads on for it, on
      // the facade's late-reply wait, unless the device has been silent
      // through a whole such wait since it last sent anything. That holds
      // also where the check stopped the reads at a read that brought
      // nothing (a request with routing). A read sent again changes
      // nothing: it ends with its reads, as it always has. The try's one
      // wait (shared with the other exchanges of its command, spent for the
      // call's later tries by one that ran its course hearing only reports
      // the check read past or a refusal again, and given back once when the
      // device answers an earlier request of the call) is taken last, when
      // nothing else rules it out.
      // Nor does it wait while another exchange (the file-transfer agent's,
      // on a QLP device) uses the facade: its reads would take that
      // exchange's replies, and that exchange's reads this one's.
      const auto shared = [this] { return channel_->exchangesUnderWay_.load() > 1; };
      const std::chrono::milliseconds wait = late.Wait();
      if (end != ReadEnd::Over && missedEach && request->op_ == kOpWrite && wait.count() > 0 && lateWait_ &&
          !StopRequested() && !shared() && lateWait_->Take()) {
        const std::uint64_t heard = late.HeardCount();
        const auto until = std::chrono::steady_clock::now() + wait;
        bool ranOut = false;
        // It ends with the device's answer: reports the check reads past
        // are read past here too.
        while (end != ReadEnd::Over && missedEach) {
          if (StopRequested() || lateWait_->Ended() || shared()) break;
          if (std::chrono::steady_clock::now() >= until) {
            ranOut = true;
            break;
          }
          end = readOnce(kLateReadPause, true, 0);
        }
        if (ranOut) {
          lateWait_->RanOut();
          // A refusal read again may have been the device's answer all
          // along: a device that refuses is not silent.
          if (!refusalAgain) late.SilentThroughWait(heard);
          // This exchange heard the device send reports, none of them
          // surely its answer: a device that answers so waits late once for
          // the call, not once for each try (until it answers an earlier
          // request of the call).
          if (heardReadPast || refusalAgain) lateWait_->Spend();
        }
      }
      // Only a write's waits are ever spent, and so given back.
      if (lateWait_ && request->op_ == kOpWrite) lateWait_->Wrote(request);
    }
  }  // the facade is unlocked here, on every path
  if (callback_) callback_(response);
}

void Command::ProcessResponse(std::shared_ptr<Response> response) { DecodeByte(*response, valueNames_); }

void Command::Validate() {
  command::Command::Validate();
  if (readable_ && !writable_ && (op_ == kOpWrite || op_ == 'M')) {
    throw UnsupportedCommandException(kReadOnlyText);
  }
  if (!readable_ && writable_ && (op_ == kOpRead || op_ == 'O')) {
    throw UnsupportedCommandException(kWriteOnlyText);
  }
}

void Command::RefuseSingleValue() { throw UnsupportedCommandException(kRefuseSingleValueText); }

void Command::AppendInt32LE(std::int32_t value) {
  utilities::AppendLe32(*payload_, static_cast<std::uint32_t>(value));
}

void Command::ParseMacAddressText(const std::string& text) {
  std::vector<std::int32_t> values;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find(':', start);
    const std::string part = text.substr(start, end == std::string::npos ? end : end - start);
    // Each part is one or two hexadecimal digits and nothing else, so that
    // "1x" or "123" is refused instead of being read by its prefix or cut to
    // its low byte.
    if (part.empty() || part.size() > 2 ||
        part.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
      throw UnsupportedCommandException(kMacTextText);
    }
    values.push_back(static_cast<std::int32_t>(std::strtol(part.c_str(), nullptr, 16)));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  if (values.size() != 6) throw UnsupportedCommandException(kMacTextText);
  SetValues(values);
}

void Command::SetSixByteValues(const std::vector<std::int32_t>& values) {
  if (values.size() != 6) throw UnsupportedCommandException(kSixValuesText);
  command::CheckByteFields(values);
  for (std::int32_t v : values) payload_->push_back(static_cast<std::uint8_t>(v));
}

void FirmwareVersionGeneric::ProcessResponse(std::shared_ptr<Response> response) {
  if (firmware_) {
    DecodeFirmwareVersion(*response, *firmware_);
  } else {
    DecodeText(*response);
  }
}

void SerialNumberGeneric::ProcessResponse(std::shared_ptr<Response> response) {
  DecodeSerialNumberText(*response);
}

void ZoneLimits::ProcessResponse(std::shared_ptr<Response> response) { DecodeInt16BE(*response); }

}  // namespace bexlon::device::configuration
