/*
 * Answers from the firmware description the command already holds, by passing a ready-made
 * response through the decoder to the callback.
 */
#include "device/configuration/commands_am/FwBuildType.h"

#include "device/configuration/ReplyDecoders.h"

namespace bexlon::device::configuration {

FwBuildType::FwBuildType(std::vector<std::any> args, ResponseCallback callback)
    : CommandEx(std::move(args), std::move(callback)) {
  name_ = "fw_build_type";
  readable_ = true;
}

void FwBuildType::Execute() {
  std::shared_ptr<Response> response;
  // Without a description there is no build type to decode, so the callback gets
  // ErrorUnknownArgument instead of a success.
  if (firmware_) {
    response = command::MakeResponse("Success");
    ProcessResponse(response);
  } else {
    response = command::MakeResponse("ErrorUnknownArgument");
    response->message = "ErrorUnknownArgument";
    response->details = "fw_build_type needs the device's firmware description";
  }
  if (callback_) callback_(response);
}

void FwBuildType::ProcessResponse(std::shared_ptr<Response> response) {
  if (response && firmware_) DecodeFwBuildType(*response, *firmware_);
}

}  // namespace bexlon::device::configuration
