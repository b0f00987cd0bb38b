// The test tone that the audio agent plays: a RIFF/WAVE image of 2116918
// bytes (integer PCM, 2 channels, 44100 frames per second, 16-bit signed
// samples, 12.0 s), synthesised by our own code.
//
// Layout (little-endian): "RIFF", the size of the rest, "WAVE"; a 16-byte
// "fmt " chunk; a 66-byte "LIST" chunk of "INFO" text tags (name and
// software); the "data" chunk from byte 110, its samples from byte 118. The
// sound: once a second, 0.6 s of a 1 kHz sine at a third of full scale on
// both channels, with 10 ms raised-cosine edges, then 0.4 s of silence.
//
// Threading: TestTone builds the image once, on its first call, under the
// language's thread-safe static initialisation; afterwards every thread
// reads the same immutable bytes. MakeToneImage is pure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace bexlon::device::audio {

inline constexpr std::uint32_t kToneSampleRate = 44100;
inline constexpr std::uint16_t kToneChannels = 2;
inline constexpr std::uint16_t kToneBitsPerSample = 16;
inline constexpr std::uint32_t kToneBytesPerFrame = 4;
inline constexpr std::uint32_t kToneFrames = 529200;  // 12.0 s
inline constexpr std::size_t kToneHeaderSize = 118;
inline constexpr std::size_t kToneDataOffset = 110;  // the "data" chunk
inline constexpr std::size_t kTestToneSize = kToneHeaderSize + std::size_t{kToneFrames} * kToneBytesPerFrame;
static_assert(kTestToneSize == 2116918, "the embedded tone's size");

// The embedded tone, built on first use and kept for the process.
std::shared_ptr<const std::vector<std::uint8_t>> TestTone();

// An image of the same layout holding the first `frames` frames of the
// tone's pattern (the embedded tone is MakeToneImage(kToneFrames)).
std::vector<std::uint8_t> MakeToneImage(std::uint32_t frames);

}  // namespace bexlon::device::audio
