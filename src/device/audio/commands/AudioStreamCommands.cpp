/*
 * Implements the commands that read and write audio stream data over a device's channel, and
 * registers their makers. A write command is prepared in two steps: the constructor takes the
 * arguments, then SetValue regroups the samples into the payload. Execute later sends that payload
 * as one block-transfer packet and reads no answer. The read command sends nothing; it takes the
 * next packet from the channel and turns it into a response. Both run their exchange through
 * RunExchange, whose response they adjust or replace.
 */
#include "device/audio/commands/AudioStreamCommands.h"

#include <chrono>

#include "Utilities/ByteOrder.h"
#include "device/command/CommandRegistry.h"
#include "device/file/commands/BlockTransferTargets.h"
#include "device/file/commands/CommandSupport.h"
#include "platform/NoDestructor.h"
#include "protocol/channel/Facade.h"

namespace bexlon::device::audio {

using command::MakeResponse;
using file::detail::TakeArgument;
using file::detail::TraceVerbose;
using protocol::quor_link::BlockTransferOpcode;

namespace {

constexpr std::size_t kZeroRun = 8;
// The payload's bytes around the samples: the header value (8 bytes), a zero
// run, the header value again (4 bytes), and the closing zero run.
constexpr std::uint64_t kPayloadFrame = kZeroRun + kZeroRun + 4 + kZeroRun;
// The most sample bytes one frame of the stream (one sample of every
// channel) may take: what a block-transfer payload can carry beside its own
// header and trailer.
constexpr std::uint64_t kMaxFrameBytes = protocol::quor_link::kMaxLengthField - kPayloadFrame;

}  // namespace

// For formats 1 to 4 the number is also the size in bytes; format 5 takes 4 bytes as well. Zero
// marks an unknown format, which SetValue turns into an error.
std::uint32_t BytesPerSample(std::int32_t sampleFormat) {
  switch (sampleFormat) {
    case 1:
    case 2:
    case 3:
    case 4:
      return static_cast<std::uint32_t>(sampleFormat);
    case 5:
      return 4;
    default:
      return 0;
  }
}

AudioReadStream::AudioReadStream(std::vector<std::any> args, ResponseCallback callback)
    : command::Command(std::move(args), std::move(callback)) {
  constexpr const char kName[] = "audio_read_stream";
  name_ = kName;
  streamValue_ = TakeArgument<std::uint16_t>(args_, 2, kName, "stream value (uint16_t)");
  // The option may be left out; option_ then keeps its initial value.
  if (args_.size() > 3) option_ = TakeArgument<std::int32_t>(args_, 3, kName, "option (int32_t)");
}

AudioReadStream::~AudioReadStream() = default;

// Left empty because Execute fills in the response itself.
void AudioReadStream::ProcessResponse(std::shared_ptr<Response>) {}

void AudioReadStream::Execute() {
  file::detail::RunExchange(*this, [this](std::shared_ptr<Response>& response) {
    TraceVerbose("AudioReadStream ==>");
    const auto start = std::chrono::steady_clock::now();
    const std::shared_ptr<protocol::Packet> reply = channel_->Read();
    const auto spent =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    TraceVerbose("  channel_->Read. Time spent: %u ms", static_cast<unsigned>(spent.count()));
    const auto frame = std::dynamic_pointer_cast<protocol::quor_link::Packet>(reply);
    // The cast gives null both for a missing reply and for a packet of another type, so both end
    // as a read error.
    if (!frame) {
      response = MakeResponse("ErrorRead");
      return;
    }
    const protocol::ReplyParseResult result = frame->ParseDataReply();
    if (result.status == command::kStatusSuccess) {
      // The response handed in by RunExchange is kept on success; the status name goes into its
      // message and the parsed payload is attached.
      response->message = result.statusName;
      response->payloadKind = command::PayloadKind::SharedData;
      response->sharedData = result.payload;
      return;
    }
    // Starts from a general read error, then overwrites name and code with the status found in the
    // reply, so the caller sees the specific cause.
    response = MakeResponse("ErrorRead");
    response->statusName = result.statusName;
    response->statusCode = command::LookupStatusCode(result.statusName);
  });
}

AudioWriteStream::AudioWriteStream(std::vector<std::any> args, ResponseCallback callback)
    : command::Command(std::move(args), std::move(callback)) {
  constexpr const char kName[] = "audio_write_stream";
  name_ = kName;
  if (args_.size() < 5) {
    throw utilities::KitError("ErrorUnknownArgument", "audio_write_stream needs its nine arguments");
  }
  version_ = TakeArgument<std::uint8_t>(args_, 2, kName, "protocol version (uint8_t)");
  sequence_ = TakeArgument<std::uint8_t>(args_, 3, kName, "sequence number (uint8_t)");
  streamValue_ = TakeArgument<std::uint16_t>(args_, 4, kName, "stream value (uint16_t)");
  streamInfo_ = TakeArgument<command::response::AudioStreamingInfo>(args_, 5, kName, "stream information");
  headerValue_ = TakeArgument<std::uint32_t>(args_, 6, kName, "header value (uint32_t)");
  samples_ = TakeArgument<std::shared_ptr<std::vector<std::uint8_t>>>(args_, 7, kName, "samples");
  blockOpcode_ = TakeArgument<BlockTransferOpcode>(args_, 8, kName, "block-transfer opcode");
}

AudioWriteStream::~AudioWriteStream() = default;

void AudioWriteStream::ProcessResponse(std::shared_ptr<Response>) {}

// Ignores its argument and builds the payload from the members set by the constructor. It appends
// to payload_, so it must run exactly once, before Execute; a second call would add a second body
// behind the first.
void AudioWriteStream::SetValue(std::int32_t) {
  const std::uint64_t bytesPerSample = BytesPerSample(streamInfo_.sampleFormat);
  const std::uint64_t channels = streamInfo_.channelCount;
  // Has to come before the division below, where a size of zero per frame would be the divisor.
  if (bytesPerSample == 0 || channels == 0) {
    throw utilities::KitError(
        "ErrorUnknownArgument",
        "audio_write_stream: sample format " + std::to_string(streamInfo_.sampleFormat) + " with " +
            std::to_string(channels) + " channel(s) is not a stream (formats 1 to 5, at least one channel)");
  }
  const std::uint64_t frameBytes = channels * bytesPerSample;
  // Limits a single frame of the stream, not the total length of the samples.
  if (frameBytes > kMaxFrameBytes) {
    throw utilities::KitError("ErrorUnknownArgument", "audio_write_stream: " + std::to_string(channels) +
                                                          " channel(s) of " + std::to_string(bytesPerSample) +
                                                          " byte(s) do not fit one payload (at most " +
                                                          std::to_string(kMaxFrameBytes) +
                                                          " bytes per frame)");
  }
  // An empty vector for the reference to bind to when no samples were given; the payload then
  // holds only its 28 framing bytes.
  static const platform::NoDestructor<std::vector<std::uint8_t>> kNoSamples;
  const std::vector<std::uint8_t>& samples = samples_ ? *samples_ : *kNoSamples;
  // Whole frames only: with 2 channels of 2 bytes, 10 bytes of samples give 2 frames and the last
  // 2 bytes are left out.
  const std::uint64_t frames = samples.size() / frameBytes;

  std::vector<std::uint8_t>& out = *payload_;
  out.reserve(out.size() + 2 * kZeroRun + 4 + frames * frameBytes + kZeroRun);
  // The 32-bit value is widened to 8 bytes, low byte first, so its last four bytes are zero;
  // further down it is written again in 4 bytes.
  utilities::AppendLe64(out, headerValue_);
  out.insert(out.end(), kZeroRun, 0);
  utilities::AppendLe32(out, headerValue_);
  // Without one whole frame there is nothing to regroup: the channel loop
  // is skipped, so its cost never exceeds the samples' size.
  for (std::uint64_t c = 0; frames != 0 && c < channels; ++c) {
    for (std::uint64_t f = 0; f < frames; ++f) {
      // Turns interleaved samples into one run per channel. With 2 channels of 2 bytes and 2
      // frames, the source offsets are read in the order 0, 4, 2, 6: first all of channel 0, then
      // all of channel 1.
      const auto begin = samples.begin() + static_cast<std::ptrdiff_t>((f * channels + c) * bytesPerSample);
      out.insert(out.end(), begin, begin + static_cast<std::ptrdiff_t>(bytesPerSample));
    }
  }
  out.insert(out.end(), kZeroRun, 0);
}

void AudioWriteStream::Execute() {
  file::detail::RunExchange(*this, [this](std::shared_ptr<Response>& response) {
    TraceVerbose("AudioWriteStream:");
    const std::uint16_t guard = file::BlockTransferGuardValue(file::kAudioStreamTarget);
    // Counts the whole payload, with the header values and zero runs, not just the samples.
    const auto length = static_cast<std::uint32_t>(payload_->size());
    // The caller's opcode travels as a separate field, while the packet's own opcode is always
    // Execute. Guard, length and opcode are passed by address, and as locals of this lambda they
    // stay valid until the write has returned.
    const auto opcode = static_cast<std::uint16_t>(blockOpcode_);
    const auto frame = std::make_shared<protocol::quor_link::Packet>(
        file::detail::FrameSizeOf(*this), version_, sequence_, std::uint8_t{0}, BlockTransferOpcode::Execute,
        file::kAudioStreamTarget, std::uint8_t{0}, false, &guard, nullptr, nullptr, nullptr, nullptr, &length,
        &opcode, nullptr, payload_, name_, false, false);
    // Only a failed write replaces the response; otherwise the one from RunExchange stands, as no
    // reply is awaited.
    if (!channel_->Write(frame)) response = MakeResponse("ErrorWrite");
  });
}

}  // namespace bexlon::device::audio

namespace bexlon::device::command {

void RegisterAudioStreamCommands(CommandRegistry& registry) {
  CommandRegistry family;
  family.emplace(
      "audio_read_stream",
      [](std::vector<std::any> args, const ResponseCallback& callback) -> std::shared_ptr<Command> {
        return std::make_unique<audio::AudioReadStream>(std::move(args), callback);
      });
  family.emplace(
      "audio_write_stream",
      [](std::vector<std::any> args, const ResponseCallback& callback) -> std::shared_ptr<Command> {
        auto command = std::make_unique<audio::AudioWriteStream>(std::move(args), callback);
        // Building the payload here means that an unusable format or channel count throws while
        // the command is being made, before anything is sent.
        command->SetValue(0);
        return command;
      });
  // The family is collected in a registry of its own first, so the shared one is touched only by
  // this single merge.
  MergeCommandMap(registry, std::move(family));
}

}  // namespace bexlon::device::command
