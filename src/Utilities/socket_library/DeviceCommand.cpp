/*
 * Packs and unpacks device commands and their replies: a code byte, then big-endian 32-bit lengths
 * (after a status byte in a reply), then the bytes. The code picks the layout, through
 * IsResourceFormCode for commands and ReplyFormOf for replies. The command encoders build a whole
 * frame and replace the output, while AppendDeviceReply adds to it. A command's lengths must fill
 * its frame exactly, but a reply may run on past its payload.
 */
#include "Utilities/socket_library/DeviceCommand.h"

#include <limits>
#include <utility>

#include "Utilities/ByteOrder.h"
#include "platform/NoDestructor.h"

namespace bexlon::utilities::socket_library {

namespace {

constexpr std::size_t kMaxFrameField = std::numeric_limits<std::uint32_t>::max();
constexpr std::size_t kTextHeaderSize = 5;       // code, length
constexpr std::size_t kResourceHeaderSize = 9;   // code, name length, data length
constexpr std::size_t kDataReplyHeaderSize = 6;  // code, status, length

}  // namespace

const std::map<std::uint8_t, std::string>& DeviceStatusNames() {
  static const platform::NoDestructor<std::map<std::uint8_t, std::string>> names({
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
  });
  return *names;
}

// `size` must fit in 32 bits, as it is narrowed here; EncodeDeviceCommand checks that before it
// calls. Code 7 with the payload 1, 2 gives the seven bytes 7, 0, 0, 0, 2, 1, 2.
void EncodeSimpleCommand(std::uint8_t code, const std::uint8_t* payload, std::size_t size,
                         std::vector<std::uint8_t>& out) {
  if (payload == nullptr) size = 0;
  // Built aside, so that a payload inside `out` is read before `out` changes.
  std::vector<std::uint8_t> frame;
  frame.reserve(kTextHeaderSize + size);
  frame.push_back(code);
  AppendBe32(frame, static_cast<std::uint32_t>(size));
  frame.insert(frame.end(), payload, payload + size);
  out = std::move(frame);
}

bool EncodeDeviceCommand(std::uint8_t code, const std::string& text, std::vector<std::uint8_t>& out) {
  if (text.empty() || text.size() > kMaxFrameField) return false;
  EncodeSimpleCommand(code, reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), out);
  return true;
}

bool EncodeResourceCommand(std::uint8_t code, const std::string& name, const std::vector<std::uint8_t>& data,
                           std::vector<std::uint8_t>& out) {
  if (name.size() > kMaxFrameField || data.size() > kMaxFrameField) return false;
  // Built aside because `data` may be the same vector as `out`.
  std::vector<std::uint8_t> frame;
  frame.reserve(kResourceHeaderSize + name.size() + data.size());
  frame.push_back(code);
  AppendBe32(frame, static_cast<std::uint32_t>(name.size()));
  AppendBe32(frame, static_cast<std::uint32_t>(data.size()));
  frame.insert(frame.end(), name.begin(), name.end());
  frame.insert(frame.end(), data.begin(), data.end());
  out = std::move(frame);
  return true;
}

// `payload` is left as it was for an empty reply, an invalid code or a lone code byte, and is
// emptied otherwise. It must not be the vector `reply`, which is still read after the clear.
std::uint8_t DecodeDeviceReply(const std::vector<std::uint8_t>& reply, std::vector<std::uint8_t>& payload) {
  if (reply.empty()) return kDeviceStatusInvalidReplyBuf;
  const DeviceReplyForm form = ReplyFormOf(reply[0]);
  if (form == DeviceReplyForm::kInvalid) return kDeviceStatusInvalidOp;
  if (reply.size() < 2) return kDeviceStatusInvalidReplyBuf;
  payload.clear();
  const std::uint8_t status = reply[1];
  if (form == DeviceReplyForm::kStatus || status != kDeviceStatusSuccess) return status;
  std::uint32_t length = 0;
  if (!GetBe32(reply, 2, length)) return kDeviceStatusInvalidReplyBuf;
  // The read above needs six bytes, so the subtraction cannot wrap. A reply of 10 bytes can hold a
  // length up to 4; extra bytes are ignored.
  if (reply.size() - kDataReplyHeaderSize < length) return kDeviceStatusInvalidReplyBuf;
  const auto begin = reply.begin() + static_cast<std::ptrdiff_t>(kDataReplyHeaderSize);
  payload.assign(begin, begin + static_cast<std::ptrdiff_t>(length));
  return kDeviceStatusSuccess;
}

// The view points into `frame` and copies nothing, so it must not outlive those bytes. `out` is
// written only on success.
bool DecodeDeviceCommand(const std::uint8_t* frame, std::size_t size, DeviceCommandView& out) {
  if (frame == nullptr || size == 0) return false;
  const std::uint8_t code = frame[0];
  if (IsResourceFormCode(code)) {
    if (size < kResourceHeaderSize) return false;
    const std::uint64_t n = GetBe32(frame + 1);
    const std::uint64_t m = GetBe32(frame + 5);
    // Summed in 64 bits: in 32, lengths 0xFFFFFFFF and 1 would wrap with the header to 9 and match
    // a frame of nine bytes.
    if (kResourceHeaderSize + n + m != size) return false;
    out = DeviceCommandView{code, frame + kResourceHeaderSize, static_cast<std::size_t>(n),
                            frame + kResourceHeaderSize + n, static_cast<std::size_t>(m)};
    return true;
  }
  if (size < kTextHeaderSize) return false;
  const std::uint64_t n = GetBe32(frame + 1);
  if (kTextHeaderSize + n != size) return false;
  out = DeviceCommandView{code, frame + kTextHeaderSize, static_cast<std::size_t>(n), frame + size, 0};
  return true;
}

void AppendDeviceReply(std::vector<std::uint8_t>& out, std::uint8_t code, std::uint8_t status,
                       const std::uint8_t* payload, std::size_t size) {
  out.push_back(code);
  out.push_back(status);
  // A status reply or a failed data reply ends after two bytes; a successful data reply carries
  // its length even when that is 0, as DecodeDeviceReply requires it.
  if (ReplyFormOf(code) != DeviceReplyForm::kData || status != kDeviceStatusSuccess) return;
  if (payload == nullptr) size = 0;
  AppendBe32(out, static_cast<std::uint32_t>(size));
  out.insert(out.end(), payload, payload + size);
}

}  // namespace bexlon::utilities::socket_library
