/*
 * Builds response records, taking the numeric code from the status name so that callers of the
 * factories never supply one.
 */
#include "device/command/Response.h"

#include <utility>

namespace bexlon::device::command {

// Inside the parentheses the names mean the parameters, so the move empties the argument and not
// the member.
Response::Response(std::string statusName, int16_t statusCode)
    : statusName(std::move(statusName)), statusCode(statusCode) {}

std::shared_ptr<Response> MakeResponse(const std::string& statusName) {
  return std::make_shared<Response>(statusName, LookupStatusCode(statusName));
}

std::shared_ptr<Response> MakeFailure(const std::string& statusName, const std::string& message,
                                      const std::string& details) {
  auto response = MakeResponse(statusName);
  response->message = message;
  response->details = details;
  return response;
}

}  // namespace bexlon::device::command
