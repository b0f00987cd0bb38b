#include "device/camera/Command.h"

#include <chrono>
#include <utility>

#include "Utilities/KitError.h"
#include "device/configuration/Sleeper.h"
#include "network/transport/ChannelType.h"
#include "protocol/camera/Packets.h"
#include "protocol/channel/Facade.h"
#include "protocol/channel/Uvc.h"

namespace bexlon::device::camera {

namespace {

using command::MakeResponse;
using command::PayloadKind;

constexpr std::size_t kValuesArgument = 5;

// The camera request, which also holds the owner of the buffer it points
// to: the facade may keep the request after the command is gone.
class RequestPacket final : public protocol::camera::Packet {
 public:
  RequestPacket(std::uint8_t categoryId, std::uint8_t functionId, std::int32_t controlId, char op,
                std::uint8_t* buffer, std::string name, protocol::ValueNames valueNames,
                protocol::SharedBytes payload, std::shared_ptr<void> bufferOwner)
      : Packet(categoryId, functionId, controlId, op, buffer, std::move(name), std::move(valueNames),
               std::move(payload)),
        bufferOwner_(std::move(bufferOwner)) {}

 private:
  std::shared_ptr<void> bufferOwner_;
};

std::shared_ptr<Response> Failed(const std::string& statusName, const std::string& details) {
  auto response = MakeResponse(statusName);
  response->message = statusName;
  response->details = details;
  return response;
}

}  // namespace

Command::Command(std::vector<std::any> args, const ResponseCallback& callback)
    : command::Command(args, callback), channelKinds_{"ucv-config"} {
  if (args.size() > kValuesArgument) {
    if (const auto* values = std::any_cast<std::vector<int>>(&args[kValuesArgument])) {
      values_.assign(values->begin(), values->end());
    }
  }
}

Command::~Command() = default;

void Command::CheckControlSupported(bool isCameraControl) {
  if (!channel_ || !channel_->transport_ ||
      channel_->transport_->type_ != static_cast<std::int32_t>(network::transport::ChannelType::Uvc)) {
    return;
  }
  auto* uvc = dynamic_cast<protocol::channel::Uvc*>(channel_.get());
  if (uvc == nullptr || !uvc->HasControl(controlId_, isCameraControl)) {
    throw command::UnsupportedCommandException(kPropertyNotSupportedText);
  }
}

void Command::Execute() {
  std::shared_ptr<Response> response;
  try {
    response = Exchange();
  } catch (const utilities::KitError& e) {
    response = Failed(e.statusName(), e.what());
  } catch (const std::exception& e) {
    response = Failed("ErrorTransport", e.what());
  } catch (...) {
    response = Failed("ErrorTransport", "The camera exchange of " + name_ + " failed.");
  }
  if (callback_) callback_(std::move(response));
}

std::shared_ptr<Response> Command::Exchange() {
  const bool isWrite = !values_.empty();
  if (!isWrite && !readable_) {
    // Nothing would name the value that the camera answers with.
    return Failed("ErrorUnsupportedCommand", kWriteOnlyText);
  }
  if (!channel_) return Failed("ErrorTransport", "The command " + name_ + " has no channel facade.");

  auto request = std::make_shared<RequestPacket>(categoryId_, functionId_, controlId_, isWrite ? '=' : '?',
                                                 data_, name_, valueNames_, payload_, dataOwner_);
  auto response = MakeResponse("Success");
  if (!channel_->Write(request)) {
    // A facade that knows why it refused the request (a mock device file
    // that could not be saved) says so in the message, as the configuration
    // commands report it.
    const std::string refusal = channel_->WriteRefusal();
    if (!refusal.empty()) return command::MakeFailure("ErrorTransport", refusal, "");
    return Failed("ErrorTransport", "The camera facade did not take the request for " + name_ + ".");
  }
  configuration::Sleep(std::chrono::milliseconds(1));
  const std::shared_ptr<protocol::Packet> reply = channel_->Read();
  const protocol::ReplyParseResult result = request->ParseReply(reply);
  if (result.success) {
    response->payload = result.data;
    ProcessResponse(response);
    return response;
  }
  // The camera facade reports a failed operation by its status byte alone;
  // such a failure is named after the operation, and a status byte that
  // would read as success (or none at all) gives way to the name's own code.
  const std::string statusName = !result.statusName.empty() ? result.statusName
                                 : isWrite                  ? "ErrorWrite"
                                                            : "ErrorRead";
  response->statusName = statusName;
  response->statusCode = result.status != 0 && result.status != command::kStatusSuccess
                             ? static_cast<std::int16_t>(result.status)
                             : command::LookupStatusCode(statusName);
  response->message = statusName;
  response->details = !result.message.empty()
                          ? result.message
                          : "The camera did not complete the " + std::string(isWrite ? "write" : "read") +
                                " of " + name_ +
                                (reply ? " (status " + std::to_string(result.status) + ")." : ": no reply.");
  return response;
}

void Command::ProcessResponse(std::shared_ptr<Response> response) {
  response->payloadKind = PayloadKind::Number;
  if (response->payload.empty()) {
    response->numberValue = -1;
    return;
  }
  const std::uint8_t first = response->payload.front();
  response->numberValue = signedReply_ ? static_cast<std::int32_t>(static_cast<std::int8_t>(first)) : first;
  const auto named = valueNames_.find(first);
  if (named != valueNames_.end()) response->stringValue = named->second;
}

}  // namespace bexlon::device::camera
