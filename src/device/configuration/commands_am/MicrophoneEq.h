// The microphone equalizer of a KRN160 or a ZEP hub.
//
// The device keeps the equalizer as a curve of 128 gain points (a point is
// the linear gain times 1024, so 1024 is 0 dB) in eight segments of sixteen
// points, each segment a property of its own ("microphone_eq_segment0" ..
// "microphone_eq_segment7", served by MicrophoneEQSegment).
//
// "microphone_eq" (MicrophoneEq) reads and writes the curve as three gains
// in dB (low, mid, high, each -12..12) with two mid-bin limits that place the
// crossovers. A write builds the curve from the gains and writes the eight
// segments in order; a read reads them and derives the gains from points 0,
// (lower + upper) / 2 and 127. Each segment is a full configuration exchange
// of its own, run on the calling (job) thread one after the other; the first
// segment that fails ends the sequence and its response is the command's.
// The segments carry the command's sequence number and the seven after it,
// counted as the configuration agent counts (Agent::NextSequence: 126, 127,
// 0, 1, ...; over QLP 254, 255, 2, 3, ...), and the agent's next request
// carries the one after those (SequencesTaken), so that no later request
// takes a segment's late reply for its own.
//
// The mid-bin limits (initially 5 and 22, always 0 < lower < upper <= 126)
// are one pair for the whole process, shared by every device: a write with
// five values replaces them for every later "microphone_eq" command. The
// pair is guarded by a mutex and always read and written as a whole, so
// equalizer commands of several devices may run at the same time. Each
// command takes the pair once: a write with five values builds its curve
// from the limits it brought, a write with three from the pair current when
// it runs, and a read derives its gains and reports the pair current when
// its segments are in.
//
// Threading and lifetime otherwise as every command (device/command/Command.h).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "device/configuration/Command.h"

namespace bexlon::device::configuration {

// One segment of the equalizer curve: sixteen points, 32 bytes on the wire.
class MicrophoneEQSegment : public Command {
 public:
  // A segment number outside 0..7 throws BoundedValueException<int> with the
  // text "BoundedValueException: Segment not in range (0 <=" n "<= 7)".
  // Validates at construction (KRN160 from 1.9.0, ZEP hub from 2.0.0).
  MicrophoneEQSegment(std::vector<std::any> args, ResponseCallback callback, std::int32_t segment);

  // Exactly sixteen values, each 256..4096, appended big-endian (32 bytes).
  void SetValues(const std::vector<std::int32_t>& values) override;
  // Refuses: a segment takes sixteen values.
  void SetValue(std::int32_t value) override;
  // Sixteen four-digit upper-case hexadecimal numbers, or an explanatory text.
  void ProcessResponse(std::shared_ptr<Response> response) override;
};

struct MidBinLimits {
  std::uint8_t lower = 5;
  std::uint8_t upper = 22;
};

class MicrophoneEq : public Command {
 public:
  static constexpr std::size_t kPoints = 128;
  static constexpr std::size_t kSegments = 8;
  static constexpr std::size_t kPointsPerSegment = 16;
  // Gains before any value is set or read.
  static constexpr std::int32_t kUnsetGain = 0x8000000;

  MicrophoneEq(std::vector<std::any> args, ResponseCallback callback);
  ~MicrophoneEq() override;

  // Runs the read or the write (see the file comment) and calls the callback
  // once.
  void Execute() override;
  // Three or five values: low, mid, high in [min_, max_] (-12..12); with
  // exactly five, values 3 and 4 become the process-wide lower and upper
  // mid-bin limits (refused, pair unchanged, unless 0 < lower < upper <= 126
  // as given).
  void SetValues(const std::vector<std::int32_t>& values) override;
  // Refuses: the equalizer takes three or five values.
  void SetValue(std::int32_t value) override;
  // One number per segment, also those a failed segment leaves unsent.
  int SequencesTaken() const override { return static_cast<int>(kSegments); }
  // Kind 14: low, mid, high and the mid-bin limits; reads no reply bytes.
  void ProcessResponse(std::shared_ptr<Response> response) override;

  // Fills the curve from the three gains and `limits`.
  void BuildCurve(const MidBinLimits& limits);
  // Handles segment `segment`'s response (success: keeps its points on a
  // read; failure: the segment's response becomes the command's).
  void OnSegmentReply(std::size_t segment, std::shared_ptr<Response> response);

  // The process-wide mid-bin limits, read or replaced as one pair.
  static MidBinLimits CurrentMidBinLimits();
  // Throws UnsupportedCommandException (pair unchanged) unless
  // 0 < lower < upper <= 126, as given; returns the pair stored.
  static MidBinLimits ReplaceMidBinLimits(std::int32_t lower, std::int32_t upper);

  std::int32_t low_ = kUnsetGain;
  std::int32_t mid_ = kUnsetGain;
  std::int32_t high_ = kUnsetGain;
  std::vector<std::uint16_t> curve_;

 private:
  // Derives the gains of a read from the curve; null on success, else the
  // failure to report (a point needed for a gain is 0).
  std::shared_ptr<Response> DeriveGains();

  std::shared_ptr<Response> response_;
  bool isWrite_ = false;
  std::array<bool, kSegments> segmentOk_{};
  std::array<std::size_t, kSegments> segmentReplyBytes_{};
  MidBinLimits reportedLimits_;
  bool hasReportedLimits_ = false;
  MidBinLimits ownLimits_;  // the limits a five-value write brought
  bool hasOwnLimits_ = false;
};

}  // namespace bexlon::device::configuration
