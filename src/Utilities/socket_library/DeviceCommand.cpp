#include "Utilities/socket_library/DeviceCommand.h"

#include <limits>

namespace bexlon::utilities::socket_library {

namespace {

void PutBe32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 24));
  out.push_back(static_cast<std::uint8_t>(value >> 16));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
}

std::uint32_t GetBe32(const std::uint8_t* at) {
  return (static_cast<std::uint32_t>(at[0]) << 24) | (static_cast<std::uint32_t>(at[1]) << 16) |
         (static_cast<std::uint32_t>(at[2]) << 8) | static_cast<std::uint32_t>(at[3]);
}

constexpr std::size_t kMaxFrameField = std::numeric_limits<std::uint32_t>::max();

enum class ReplyClass { kData, kStatus, kInvalid };

ReplyClass ClassOf(std::uint8_t code) {
  const std::uint8_t cls = code & 0x7F;
  if (cls == 32 || cls == 64 || cls == 80 || cls == 96) return ReplyClass::kInvalid;
  if (cls <= 31 || (cls >= 65 && cls <= 79)) return ReplyClass::kData;
  return ReplyClass::kStatus;
}

}  // namespace

const std::map<std::uint8_t, std::string>& DeviceStatusNames() {
  static const std::map<std::uint8_t, std::string> names = {
      {kDeviceStatusSuccess, "Success"},
      {kDeviceStatusTaskRunning, "TaskRunning"},
      {kDeviceStatusTaskCancelled, "TaskCancelled"},
      {kDeviceStatusInvalidProperty, "InvalidProperty"},
      {kDeviceStatusServerError, "ServerError"},
      {kDeviceStatusInvalidOp, "InvalidOp"},
      {kDeviceStatusOpNotImplemented, "OpNotImplemented"},
      {kDeviceStatusInvalidReplyBuf, "InvalidReplyBuf"},
      {kDeviceStatusMockGetError, "MockGetError"},
      {kDeviceStatusMockSetError, "MockSetError"},
      {kDeviceStatusTaskAlreadyInProgressError, "TaskAlreadyInProgressError"},
      {kDeviceStatusTaskExecuteError, "TaskExecuteError"},
      {kDeviceStatusAudioStreamSubscriptionError, "AudioStreamSubscriptionError"},
      {kDeviceStatusBarAlreadyConnectedError, "BarAlreadyConnectedError"},
      {kDeviceStatusBarNotConnectedError, "BarNotConnectedError"},
  };
  return names;
}

bool EncodeDeviceCommand(std::uint8_t code, const std::string& text, std::vector<std::uint8_t>& out) {
  if (text.empty() || text.size() > kMaxFrameField) return false;
  std::vector<std::uint8_t> frame;
  frame.reserve(5 + text.size());
  frame.push_back(code);
  PutBe32(frame, static_cast<std::uint32_t>(text.size()));
  frame.insert(frame.end(), text.begin(), text.end());
  out = std::move(frame);
  return true;
}

bool EncodeResourceCommand(std::uint8_t code, const std::string& name, const std::vector<std::uint8_t>& data,
                           std::vector<std::uint8_t>& out) {
  if (name.size() > kMaxFrameField || data.size() > kMaxFrameField) return false;
  std::vector<std::uint8_t> frame;
  frame.reserve(9 + name.size() + data.size());
  frame.push_back(code);
  PutBe32(frame, static_cast<std::uint32_t>(name.size()));
  PutBe32(frame, static_cast<std::uint32_t>(data.size()));
  frame.insert(frame.end(), name.begin(), name.end());
  frame.insert(frame.end(), data.begin(), data.end());
  out = std::move(frame);
  return true;
}

std::uint8_t DecodeDeviceReply(const std::vector<std::uint8_t>& reply, std::vector<std::uint8_t>& payload) {
  if (reply.empty()) return kDeviceStatusInvalidReplyBuf;
  const ReplyClass cls = ClassOf(reply[0]);
  if (cls == ReplyClass::kInvalid) return kDeviceStatusInvalidOp;
  if (reply.size() < 2) return kDeviceStatusInvalidReplyBuf;
  payload.clear();
  const std::uint8_t status = reply[1];
  if (cls == ReplyClass::kStatus || status != kDeviceStatusSuccess) return status;
  if (reply.size() < 6) return kDeviceStatusInvalidReplyBuf;
  const std::uint64_t length = GetBe32(reply.data() + 2);
  if (reply.size() - 6 < length) return kDeviceStatusInvalidReplyBuf;
  payload.assign(reply.begin() + 6, reply.begin() + 6 + static_cast<std::ptrdiff_t>(length));
  return kDeviceStatusSuccess;
}

}  // namespace bexlon::utilities::socket_library
