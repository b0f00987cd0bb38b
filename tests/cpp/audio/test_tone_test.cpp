// The embedded tone: its exact layout, its sound, what the audio library
// makes of it, and the playback wait computed from it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "AudioTestSupport.h"
#include "Utilities/ByteOrder.h"
#include "device/audio/AudioDevices.h"

namespace bexlon::testing {
namespace {

using utilities::GetLe16;
using utilities::GetLe32;

// The four bytes from `offset` on must lie inside the image, as the iterators are not
// range-checked; the layout test asserts the image size before it calls this.
std::string Tag(const std::vector<std::uint8_t>& image, std::size_t offset) {
  return std::string(image.begin() + static_cast<std::ptrdiff_t>(offset),
                     image.begin() + static_cast<std::ptrdiff_t>(offset + 4));
}

TEST(TestTone, HasTheLayoutOfTheEmbeddedImage) {
  const auto start = Clock::now();
  const auto tone = audio::TestTone();
  const auto built = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  ::testing::Test::RecordProperty("tone_build_ms", static_cast<int>(built.count()));
  const std::vector<std::uint8_t>& image = *tone;
  ASSERT_EQ(image.size(), 2116918u);

  struct Field {
    std::size_t offset;
    int width;  // 2 or 4 bytes, 0 for a tag
    std::uint32_t value;
    const char* tag;
  };
  // The sizes hang together: 2116910 is the 2116918-byte image less the 8 bytes of RIFF tag and
  // size, 176400 is 44100 frames of 4 bytes, and 2116800 is 529200 such frames, starting at byte
  // 118.
  const Field fields[] = {
      {0, 0, 0, "RIFF"},        {4, 4, 2116910, nullptr}, {8, 0, 0, "WAVE"},    {12, 0, 0, "fmt "},
      {16, 4, 16, nullptr},     {20, 2, 1, nullptr},      {22, 2, 2, nullptr},  {24, 4, 44100, nullptr},
      {28, 4, 176400, nullptr}, {32, 2, 4, nullptr},      {34, 2, 16, nullptr}, {36, 0, 0, "LIST"},
      {40, 4, 66, nullptr},     {44, 0, 0, "INFO"},       {110, 0, 0, "data"},  {114, 4, 2116800, nullptr},
  };
  for (const Field& f : fields) {
    SCOPED_TRACE("offset " + std::to_string(f.offset));
    if (f.tag) {
      EXPECT_EQ(Tag(image, f.offset), f.tag);
    } else if (f.width == 2) {
      EXPECT_EQ(GetLe16(image.data() + f.offset), f.value);
    } else {
      EXPECT_EQ(GetLe32(image.data() + f.offset), f.value);
    }
  }
  // The INFO list's tags fill the LIST chunk exactly.
  std::size_t offset = 48;
  // Each entry is a 4-byte tag, a 4-byte length and its data, and the step adds no padding. The
  // walk starts after "INFO" at 44 and must stop at 44 + 66 = 110; a wrong length overshoots and
  // fails the check below.
  while (offset < 110) {
    offset += 8 + GetLe32(image.data() + offset + 4);
  }
  EXPECT_EQ(offset, 110u);
  // Built once: later calls share the same bytes.
  EXPECT_EQ(audio::TestTone().get(), tone.get());
}

TEST(TestTone, SoundsOnceASecondOnBothChannels) {
  const auto tone = audio::TestTone();
  const std::uint8_t* samples = tone->data() + audio::kToneHeaderSize;
  // A frame is 4 bytes, left sample first and right sample 2 bytes later. The cast gives the
  // unsigned 16-bit value its sign back, without which negative samples would count as large
  // positive ones in the peak.
  auto left = [&](std::uint32_t frame) { return static_cast<std::int16_t>(GetLe16(samples + frame * 4)); };
  auto right = [&](std::uint32_t frame) {
    return static_cast<std::int16_t>(GetLe16(samples + frame * 4 + 2));
  };
  int peak = 0;
  for (std::uint32_t frame = 0; frame < audio::kToneFrames; ++frame) {
    ASSERT_EQ(left(frame), right(frame)) << frame;
    peak = std::max(peak, std::abs(static_cast<int>(left(frame))));
  }
  // Integer division makes the target 10922, so peaks from 10920 to 10924 pass.
  EXPECT_NEAR(peak, 32767 / 3, 2);
  for (std::uint32_t second = 0; second < 12; ++second) {
    const std::uint32_t base = second * 44100;
    EXPECT_EQ(left(base), 0) << "each beep starts from silence";
    EXPECT_NE(left(base + 22050 + 11), 0) << "the beep sounds at mid-second";
    EXPECT_EQ(left(base + 30000), 0) << "the rest of the second is silent";
  }
  // Deterministic: built again, byte for byte the same.
  EXPECT_EQ(audio::MakeToneImage(audio::kToneFrames), *tone);
}

TEST(TestTone, TheLibraryDecodesItAndThePlaybackWaitFollowsItsSize) {
  const auto tone = audio::TestTone();
  ma_decoder decoder;
  // The decoder reads straight from the tone's memory, so `tone` has to outlive it. With no
  // configuration passed it keeps the file's own format, which is what the next three checks look
  // at.
  ASSERT_EQ(ma_decoder_init_memory(tone->data(), tone->size(), nullptr, &decoder), MA_SUCCESS);
  EXPECT_EQ(decoder.outputFormat, ma_format_s16);
  EXPECT_EQ(decoder.outputChannels, 2u);
  EXPECT_EQ(decoder.outputSampleRate, 44100u);
  ma_uint64 frames = 0;
  EXPECT_EQ(ma_decoder_get_length_in_pcm_frames(&decoder, &frames), MA_SUCCESS);
  EXPECT_EQ(frames, audio::kToneFrames);
  ma_decoder_uninit(&decoder);

  struct Case {
    std::size_t size;
    std::uint32_t rate, format, channels, expected;
  };
  // For the first row 2116918 / 44100 gives 48 in whole numbers, dropping the 118 header bytes; 48
  // * 1000 / 4 bytes per frame is 12000 ms. At 48000 the same division gives 44, hence 11000.
  const Case cases[] = {
      {2116918, 44100, 2, 2, 12000},    // the embedded tone
      {118 + 44100, 44100, 2, 2, 250},  // a quarter-second clip
      {118 + 88200, 44100, 2, 2, 500},
      {2116918, 48000, 2, 2, 11000},  // the size is divided by the rate first
      {2116918, 44100, 5, 2, 4800},   // 32-bit float output
      {2116918, 0, 2, 2, 0},          // nothing to divide by
  };
  for (const Case& c : cases) {
    EXPECT_EQ(audio::Agent::PlaybackMilliseconds(c.size, c.rate, c.format, c.channels), c.expected)
        << c.size << " " << c.rate << " " << c.format;
  }
  EXPECT_EQ(ShortTone(250)->size(), 118u + 44100u);
}

}  // namespace
}  // namespace bexlon::testing
