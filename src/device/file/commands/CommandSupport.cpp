/*
 * Runs a command's exchange under its facade's lock and turns the outcome, failure or exception
 * into one response for the callback. RunExchange starts from a "Success" response, which the
 * exchange edits or replaces, and FailureOf maps whatever the exchange throws. The lock's scope
 * ends before `finish` and the callback run, so neither holds the facade.
 */
#include "device/file/commands/CommandSupport.h"

#include <exception>

#include "protocol/channel/Facade.h"

namespace bexlon::device::file::detail {

using command::MakeResponse;
using command::Response;

std::shared_ptr<Response> TransportFailure(const std::string& details) {
  auto response = MakeResponse("ErrorTransport");
  response->message = "Transport error.";
  response->details = details;
  return response;
}

namespace {

std::shared_ptr<Response> FailureOf(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const utilities::KitError& e) {
    // Both transport paths share one message, "Transport error."; any other KitError keeps its own
    // status name.
    if (e.statusName() == "ErrorTransport") return TransportFailure(e.what());
    auto response = MakeResponse(e.statusName());
    response->message = e.statusName();
    response->details = e.what();
    return response;
  } catch (const std::exception& e) {
    return TransportFailure(e.what());
  } catch (...) {
    return TransportFailure("The exchange ended with an unknown failure.");
  }
}

}  // namespace

void RunExchange(command::Command& command, const std::function<void(std::shared_ptr<Response>&)>& exchange,
                 const std::function<void(Response&)>& finish) {
  std::shared_ptr<Response> response = MakeResponse("Success");
  if (!command.channel_) {
    response = TransportFailure("The command has no channel facade.");
  } else {
    try {
      protocol::channel::FacadeLock lock(*command.channel_);
      // The pointer goes by reference so that the exchange can swap in another response; if it
      // throws, FailureOf's response replaces what it had filled in.
      exchange(response);
    } catch (...) {
      response = FailureOf(std::current_exception());
    }
  }
  if (finish) finish(*response);
  if (command.callback_) command.callback_(response);
}

std::uint32_t FrameSizeOf(const command::Command& command) {
  if (!command.channel_ || !command.channel_->transport_) return 0;
  return static_cast<std::uint32_t>(command.channel_->transport_->GetMaxWriteSize());
}

}  // namespace bexlon::device::file::detail
