// The audio-stream commands over the quorlink facade.
//
// "audio_read_stream" takes the next data frame the device sends and hands
// its bytes over as payload kind 13 (`sharedData`); it writes nothing.
// Arguments: [0] std::shared_ptr<firmware::Firmware>, [1] the quorlink
// std::shared_ptr<protocol::channel::Facade>, [2] uint16_t (required, not
// used), [3] int32_t (optional, not used).
//
// "audio_write_stream" sends a buffer of interleaved samples as the data of
// one block-transfer exec frame to the audio target, regrouped channel by
// channel, and reads no reply. Arguments: [0], [1] as above, [2] uint8_t
// version, [3] uint8_t sequence, [4] uint16_t (not used),
// [5] command::response::AudioStreamingInfo, [6] uint32_t header value,
// [7] std::shared_ptr<std::vector<uint8_t>> samples,
// [8] protocol::quor_link::BlockTransferOpcode.
//
// A missing or mistyped argument throws utilities::KitError
// ("ErrorUnknownArgument"); so does a write stream whose sample format is
// not 1 to 5, whose channel count is 0, or one frame of which (a sample of
// every channel) would not fit a block-transfer payload. No command is made
// then.
//
// Threading: one exchange on the calling agent's job thread, holding the
// facade's lock; one callback after the unlock.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "device/command/Command.h"
#include "protocol/quor_link/Packet.h"

namespace bexlon::device::command::response {

// What the device reported about an audio stream.
struct AudioStreamingInfo {
  std::uint32_t streamId = 0;
  std::uint32_t channelCount = 0;
  std::int32_t sampleFormat = 0;  // 1 to 4: 1 to 4 bytes per sample; 5: 4 bytes
};

}  // namespace bexlon::device::command::response

namespace bexlon::device::audio {

using command::Response;
using command::ResponseCallback;

// Bytes per sample of a sample format code; 0 for a code outside 1 to 5.
std::uint32_t BytesPerSample(std::int32_t sampleFormat);

class AudioReadStream : public command::Command {
 public:
  AudioReadStream(std::vector<std::any> args, ResponseCallback callback);
  ~AudioReadStream() override;

  void Execute() override;
  void ProcessResponse(std::shared_ptr<Response> response) override;

  std::uint16_t streamValue_ = 0;
  std::int32_t option_ = -1;
};

class AudioWriteStream : public command::Command {
 public:
  AudioWriteStream(std::vector<std::any> args, ResponseCallback callback);
  ~AudioWriteStream() override;

  void Execute() override;
  // Builds the payload: the header value (8 bytes little-endian, 8 zero
  // bytes, 4 bytes little-endian), the samples of channel 0, then of channel
  // 1, ... (an incomplete last frame is dropped), then 8 zero bytes. The
  // argument is ignored.
  void SetValue(std::int32_t value) override;
  void ProcessResponse(std::shared_ptr<Response> response) override;

  std::uint8_t version_ = 0;
  std::uint8_t sequence_ = 0;
  std::uint16_t streamValue_ = 0;
  command::response::AudioStreamingInfo streamInfo_;
  std::uint32_t headerValue_ = 0;
  std::shared_ptr<std::vector<std::uint8_t>> samples_;
  protocol::quor_link::BlockTransferOpcode blockOpcode_{};
};

}  // namespace bexlon::device::audio
