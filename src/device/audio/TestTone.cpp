/*
 * Builds a WAVE image in memory: MakeToneImage writes the header fields in order, computes up to
 * one second of samples through Sample, and fills the rest with copies of that second. TestTone
 * keeps one full-length image and shares it with its callers.
 */
#include "device/audio/TestTone.h"

#include <cmath>
#include <cstring>
#include <string_view>

#include "Utilities/ByteOrder.h"
#include "platform/NoDestructor.h"

namespace bexlon::device::audio {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kFrequency = 1000.0;
constexpr double kAmplitude = 32767.0 / 3.0;
// 26460 frames; multiplying before dividing keeps the integer result exact.
constexpr std::uint32_t kBeepFrames = kToneSampleRate * 6 / 10;  // 0.6 s
constexpr std::uint32_t kEdgeFrames = kToneSampleRate / 100;     // 10 ms

// The "INFO" list: two text tags whose texts (with their terminating zero)
// have even lengths, so no tag needs a pad byte.
constexpr std::string_view kName{"Bexlon test tone, 12 s.\0", 24};
// The length is given explicitly because a view made from the bare literal would stop before the
// zero: 21 characters and the zero make 22.
constexpr std::string_view kSoftware{"Bexlon device-control\0", 22};
// 4 bytes for "INFO", 8 + 24 for the name and 8 + 22 for the software, 66 in all.
constexpr std::uint32_t kListSize = 4 + 8 + kName.size() + 8 + kSoftware.size();
static_assert(kListSize == 66, "the LIST chunk's size");

void Put4(std::vector<std::uint8_t>& out, std::string_view tag) {
  out.insert(out.end(), tag.begin(), tag.end());
}

// Writes no pad byte, so the text must have an even length to keep the next chunk aligned as RIFF
// requires.
void PutTag(std::vector<std::uint8_t>& out, std::string_view tag, std::string_view text) {
  Put4(out, tag);
  utilities::AppendLe32(out, static_cast<std::uint32_t>(text.size()));
  out.insert(out.end(), text.begin(), text.end());
}

std::int16_t Sample(std::uint32_t frame) {
  const std::uint32_t inSecond = frame % kToneSampleRate;
  if (inSecond >= kBeepFrames) return 0;
  double gain = 1.0;
  // Cannot wrap below zero, since frames past the beep have already returned.
  const std::uint32_t toEnd = kBeepFrames - 1 - inSecond;
  const std::uint32_t edge = inSecond < toEnd ? inSecond : toEnd;
  // The distance to the nearer end sets the gain, so rise and fall mirror each other. It is 0 at
  // the first and last frame, 0.25 at edge 147 (a third of 441), and 1 from edge 441 on.
  if (edge < kEdgeFrames) gain = 0.5 - 0.5 * std::cos(kPi * edge / kEdgeFrames);
  const double value = kAmplitude * gain * std::sin(2.0 * kPi * kFrequency * inSecond / kToneSampleRate);
  return static_cast<std::int16_t>(std::lround(value));
}

}  // namespace

std::vector<std::uint8_t> MakeToneImage(std::uint32_t frames) {
  const std::uint32_t dataSize = frames * kToneBytesPerFrame;
  std::vector<std::uint8_t> image;
  image.reserve(kToneHeaderSize + dataSize);
  Put4(image, "RIFF");
  // Leaves out the tag and this field itself: 118 - 8 + 2116800 = 2116910 for the full tone.
  utilities::AppendLe32(image, static_cast<std::uint32_t>(kToneHeaderSize - 8 + dataSize));
  Put4(image, "WAVE");
  Put4(image, "fmt ");
  utilities::AppendLe32(image, 16);
  utilities::AppendLe16(image, 1);  // integer PCM
  utilities::AppendLe16(image, kToneChannels);
  utilities::AppendLe32(image, kToneSampleRate);
  utilities::AppendLe32(image, kToneSampleRate * kToneBytesPerFrame);
  utilities::AppendLe16(image, static_cast<std::uint16_t>(kToneBytesPerFrame));
  utilities::AppendLe16(image, kToneBitsPerSample);
  Put4(image, "LIST");
  utilities::AppendLe32(image, kListSize);
  Put4(image, "INFO");
  PutTag(image, "INAM", kName);
  PutTag(image, "ISFT", kSoftware);
  Put4(image, "data");
  utilities::AppendLe32(image, dataSize);
  image.resize(kToneHeaderSize + dataSize);
  // One second of the pattern, then copies of it.
  const std::uint32_t patternFrames = frames < kToneSampleRate ? frames : kToneSampleRate;
  std::uint8_t* samples = image.data() + kToneHeaderSize;
  for (std::uint32_t frame = 0; frame < patternFrames; ++frame) {
    const auto value = static_cast<std::uint16_t>(Sample(frame));
    utilities::PutLe16(samples + frame * kToneBytesPerFrame, value);
    utilities::PutLe16(samples + frame * kToneBytesPerFrame + 2, value);
  }
  const std::size_t patternBytes = std::size_t{patternFrames} * kToneBytesPerFrame;
  // Copying works because Sample depends only on the position within a second. For 66150 frames,
  // 176400 bytes are computed and one copy of 88200 follows. With no frames the step is zero, but
  // the condition fails at once. Source and target never overlap, as offset is at least
  // patternBytes.
  for (std::size_t offset = patternBytes; offset < dataSize; offset += patternBytes) {
    const std::size_t count = dataSize - offset < patternBytes ? dataSize - offset : patternBytes;
    std::memcpy(samples + offset, samples, count);
  }
  return image;
}

std::shared_ptr<const std::vector<std::uint8_t>> TestTone() {
  static const platform::NoDestructor<std::shared_ptr<const std::vector<std::uint8_t>>> tone(
      std::make_shared<const std::vector<std::uint8_t>>(MakeToneImage(kToneFrames)));
  return *tone;
}

}  // namespace bexlon::device::audio
