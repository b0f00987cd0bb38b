// The device's audio-frame read: chunks of at most 65535 frames, the bytes
// of each delivered chunk appended, and the frames of a failed or
// unanswered chunk counted as not delivered, without waiting without end.
#include <gtest/gtest.h>

#include "AudioTestSupport.h"
#include "device/audio/DeviceAudio.h"

namespace bexlon::testing {
namespace {

TEST(DeviceStreamFrames, ReadsInChunksUntilOneIsNotDelivered) {
  struct Case {
    const char* name;
    std::uint32_t frames;
    int failAt;          // the chunk (from 0) that fails, -1 for none
    bool failBySilence;  // the failing chunk gets no answer at all
    std::vector<int> chunks;
    std::uint64_t notDelivered;
  };
  const Case cases[] = {
      {"one chunk", 100, -1, false, {100}, 0},
      {"two chunks", 70000, -1, false, {65535, 4465}, 0},
      {"the second chunk fails", 70000, 1, false, {65535, 4465}, 4465},
      {"the first chunk is never answered", 70000, 0, true, {65535}, 70000},
      {"nothing asked", 0, -1, false, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost host(pt::ZEPSystemHub);
    audio::DeviceAudio audio(host);
    audio.SetClock(std::make_shared<FakeClock>());
    int chunk = 0;
    host.SetAnswerer(
        [&](const std::string& name, const std::vector<int>& values) -> std::shared_ptr<Response> {
          EXPECT_EQ(name, "audio_stream_frames");
          const int index = chunk++;
          if (index == c.failAt) return c.failBySilence ? nullptr : FakeHost::Error("ErrorRead", "");
          auto response = FakeHost::Ok(0);
          response->payload.assign(2, static_cast<std::uint8_t>(values.at(0) & 0xFF));
          return response;
        });
    std::uint64_t notDelivered = 7;
    std::vector<std::uint8_t> buffer;
    audio.ReadAudioStreamFrames(notDelivered, buffer, c.frames);
    std::vector<int> asked;
    for (const auto& request : host.Requests()) asked.push_back(request.second.at(0));
    EXPECT_EQ(asked, c.chunks);
    EXPECT_EQ(notDelivered, 7 + c.notDelivered);
    const std::size_t delivered = c.failAt < 0 ? c.chunks.size() : static_cast<std::size_t>(c.failAt);
    EXPECT_EQ(buffer.size(), 2 * delivered);
  }
}

}  // namespace
}  // namespace bexlon::testing
