/*
 * Carries out the equalizer command as eight blocking segment exchanges and converts between three
 * dB gains and the 128-point curve. On a write, the setter stores the gains, Execute turns them
 * into a curve and hands each segment its slice. On a read, OnSegmentReply collects the points and
 * DeriveGains works back from three of them. The setter must have run before a write is executed,
 * since Execute refuses gains that are still unset. The mid-bin limits are the state shared
 * between commands, so they are copied out under a mutex and the copy is used from then on.
 */
#include "device/configuration/commands_am/MicrophoneEq.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <string>

#include "Utilities/BoundedTypes/value.h"
#include "Utilities/ByteOrder.h"
#include "Utilities/KitError.h"
#include "device/configuration/Agent.h"
#include "device/configuration/ReplyDecoders.h"
#include "protocol/channel/Facade.h"
#include "records/device/ProductType.h"

namespace bexlon::device::configuration {

namespace {

using command::MakeFailure;
using command::UnsupportedCommandException;

constexpr const char kSegmentSingleText[] =
    "UnsupportedCommandException: this function requires an array of 16integers as its "
    "arguments. ";
constexpr const char kSegmentValuesText[] =
    "UnsupportedCommandException: this function requires 16 integer values corresponding to "
    "their respective segment frequency bins as its arguments. ";
constexpr const char kSegmentRangeText[] = "UnsupportedCommandException: each EQ bin has a range of . ";
// Bounds of one curve point. A gain of -12 dB gives 257 and 12 dB gives 4076 after truncation, so
// both ends of the gain range fit inside them.
constexpr std::int32_t kPointMin = 256;
constexpr std::int32_t kPointMax = 4096;
// The segment number is added to this, so segments 0 to 7 use functions 0x20 to 0x27.
constexpr std::uint8_t kFirstSegmentFunction = 0x20;

constexpr const char kEqSingleText[] =
    "UnsupportedCommandException: this function requires an array of 5integers as its "
    "arguments. ";
constexpr const char kEqValuesText[] =
    "UnsupportedCommandException: this function requires 3 integer values corresponding to the "
    "desired low, medium and high frequency as its arguments. ";
constexpr const char kLimitsText[] =
    "UnsupportedCommandException: the mid bins limits values should be between 1 and 126 ";
constexpr std::uint8_t kUpperLimitMax = 126;
constexpr const char kEqName[] = "microphone_eq";
constexpr const char kEqDetails[] = "Command: microphone_eq";

// The longest a segment's exchange may take before its completion signal
// (five reads with their pauses take well under a second; the exchange runs
// on this thread and signals before it returns).
constexpr std::chrono::seconds kSegmentWait{60};

// The process-wide mid-bin limits.
std::mutex gLimitsMutex;
// Touch this only with gLimitsMutex held, and copy it as a whole. Reading the two bytes separately
// could pair one writer's lower limit with another's upper limit.
MidBinLimits gLimits;

// Crossfade weight (percent) of the signed distance d to a limit.
double Weight(int d) {
  if (d <= -3) return 0.0;
  if (d >= 3) return 100.0;
  // The table covers only the five distances the two early returns leave over, so d + 2 stays
  // within 0..4. A point exactly on a limit (d = 0) gets 50 percent.
  static constexpr double kWeights[] = {5.0, 15.0, 50.0, 85.0, 95.0};  // d = -2 .. 2
  return kWeights[d + 2];
}

// Converts dB to the curve's scale: 0 dB gives 1024, 6 dB about 2043.1 and -12 dB about 257.2.
// DeriveGains holds the inverse, so the factor 1024 has to change in both places.
double Linear(std::int32_t gainDb) { return std::pow(10.0, static_cast<double>(gainDb) / 20.0) * 1024.0; }

// Completion of one segment exchange, shared with the segment's callback so
// that a late call cannot touch a finished command.
struct SegmentSlot {
  std::mutex mutex;
  std::condition_variable signal;
  // Tells "answered with a null response" apart from "not answered yet", which the response
  // pointer alone cannot do.
  bool done = false;
  std::shared_ptr<Response> response;
};

}  // namespace

// ---- MicrophoneEQSegment ----

MicrophoneEQSegment::MicrophoneEQSegment(std::vector<std::any> args, ResponseCallback callback,
                                         std::int32_t segment)
    : Command(std::move(args), std::move(callback)) {
  readable_ = true;
  writable_ = true;
  internal_ = true;
  products_ = {ProductType::KRN160, ProductType::ZEPSystemHub};
  buildTypes_ = {firmware::BuildType::Release, firmware::BuildType::Development};
  // Checked before the number goes into the name and the function byte, so neither is ever built
  // from a segment that does not exist.
  if (segment < 0 || segment > 7) {
    throw utilities::BoundedValueException<int>(
        0, 7, segment,
        "BoundedValueException: Segment not in range (0 <=" + std::to_string(segment) + "<= 7)");
  }
  name_ = "microphone_eq_segment" + std::to_string(segment);
  functionId_ = static_cast<std::uint8_t>(kFirstSegmentFunction + segment);
  const std::int32_t product = firmware_ ? firmware_->productType : -1;
  if (product == ProductType::KRN160) {
    categoryId_ = 0x12;
    destination_ = 0x08;
    versionRanges_.push_back(command::VersionFrom(1, 9, 0));
  } else if (product == ProductType::ZEPSystemHub) {
    categoryId_ = 0x08;
    destination_ = 0x08;
    versionRanges_.push_back(command::VersionFrom(2, 0, 0));
  }
  // Runs last because the products, build types and version ranges set above have to be in place
  // when the command is checked.
  Validate();
}

void MicrophoneEQSegment::SetValues(const std::vector<std::int32_t>& values) {
  if (values.size() != MicrophoneEq::kPointsPerSegment) {
    throw UnsupportedCommandException(kSegmentValuesText);
  }
  // All values are checked before the first one is appended, so a refused list leaves the payload
  // as it was. Merging the two loops would lose that.
  for (std::int32_t v : values) {
    if (v < kPointMin || v > kPointMax) throw UnsupportedCommandException(kSegmentRangeText);
  }
  for (std::int32_t v : values) {
    // The high byte goes first: 1024 is appended as 04 00. OnSegmentReply reads points back in the
    // same order.
    utilities::AppendBe16(*payload_, static_cast<std::uint16_t>(v));
  }
}

void MicrophoneEQSegment::SetValue(std::int32_t) { throw UnsupportedCommandException(kSegmentSingleText); }

void MicrophoneEQSegment::ProcessResponse(std::shared_ptr<Response> response) {
  if (response) DecodeMicrophoneEqSegment(*response);
}

// ---- MicrophoneEq ----

MicrophoneEq::MicrophoneEq(std::vector<std::any> args, ResponseCallback callback)
    : Command(std::move(args), std::move(callback)) {
  name_ = kEqName;
  readable_ = true;
  writable_ = true;
  // SetValues and Execute both test the gains against these bounds, so they also decide which
  // gains count as unset.
  min_ = -12;
  max_ = 12;
  step_ = 0;
  products_ = {ProductType::KRN120, ProductType::KRN160, ProductType::ZEPSystemHub};
  buildTypes_ = {firmware::BuildType::Release, firmware::BuildType::Development};
  // Category, function and destination are never sent (Execute runs the
  // segment commands); they stay 0 except where the device's row names them.
  const std::int32_t product = firmware_ ? firmware_->productType : -1;
  if (product == ProductType::KRN120) {
    versionRanges_.push_back(command::NoVersion());
  } else if (product == ProductType::KRN160) {
    versionRanges_.push_back(command::VersionFrom(2, 0, 0));
  } else if (product == ProductType::ZEPSystemHub) {
    versionRanges_.push_back(command::VersionFrom(1, 0, 0));
    categoryId_ = 0x08;
    destination_ = 0x08;
    internal_ = true;
  }
  Validate();
}

MicrophoneEq::~MicrophoneEq() = default;

MidBinLimits MicrophoneEq::CurrentMidBinLimits() {
  std::lock_guard<std::mutex> lock(gLimitsMutex);
  return gLimits;
}

MidBinLimits MicrophoneEq::ReplaceMidBinLimits(std::int32_t lower, std::int32_t upper) {
  // Checked as given, so that 257 is not taken as 1.
  if (!(lower > 0 && lower < upper && upper <= kUpperLimitMax)) {
    throw UnsupportedCommandException(kLimitsText);
  }
  // The check above has limited both numbers to 1..126, so narrowing them to a byte loses nothing.
  const MidBinLimits limits{static_cast<std::uint8_t>(lower), static_cast<std::uint8_t>(upper)};
  std::lock_guard<std::mutex> lock(gLimitsMutex);
  gLimits = limits;
  return limits;
}

void MicrophoneEq::SetValues(const std::vector<std::int32_t>& values) {
  if (values.size() < 3) throw UnsupportedCommandException(kEqValuesText);
  // The three gains are checked before any is stored, so one bad gain leaves the earlier three
  // untouched.
  for (std::size_t i = 0; i < 3; ++i) {
    if (values[i] < min_ || values[i] > max_) ThrowOutOfBounds(values[i]);
  }
  low_ = values[0];
  mid_ = values[1];
  high_ = values[2];
  if (values.size() == 5) {
    // The pair is kept in the command as well as shared, because Execute may run after another
    // command has replaced the shared one.
    ownLimits_ = ReplaceMidBinLimits(values[3], values[4]);
    hasOwnLimits_ = true;
  }
}

void MicrophoneEq::SetValue(std::int32_t) { throw UnsupportedCommandException(kEqSingleText); }

void MicrophoneEq::ProcessResponse(std::shared_ptr<Response> response) {
  if (!response) return;
  // A read reports the limits its mid gain was derived with. Asking for the shared pair again
  // could return one that another device's write stored in the meantime.
  const MidBinLimits limits = hasReportedLimits_ ? reportedLimits_ : CurrentMidBinLimits();
  DecodeMicrophoneEq(*response, low_, mid_, high_, limits.lower, limits.upper);
}

void MicrophoneEq::BuildCurve(const MidBinLimits& limits) {
  curve_.assign(kPoints, 0);
  const double lowLinear = Linear(low_);
  const double midLinear = Linear(mid_);
  const double highLinear = Linear(high_);
  for (std::size_t i = 0; i < kPoints; ++i) {
    const int point = static_cast<int>(i);
    // f is the share of the low gain: 1 from three points below the lower limit downwards, 0 from
    // three points above it upwards. With a lower limit of 5, point 2 is all low, point 5 half low
    // and point 8 has none.
    const double f = Weight(static_cast<int>(limits.lower) - point) / 100.0;
    // g fades the mid gain out around the upper limit in the same way, and 1 - g fades the high
    // gain in. With an upper limit of 22, point 19 has no high gain and point 25 has only high
    // gain.
    const double g = Weight(static_cast<int>(limits.upper) - point) / 100.0;
    double value = ((1.0 - f) * midLinear) * g;
    value = value + f * lowLinear;
    value = value + (1.0 - g) * highLinear;
    // Gains inside -12..12 keep every point far inside 16 bits; the clamp
    // only keeps a direct call with other gains defined.
    value = std::min(std::max(value, 0.0), 65535.0);
    // The fraction is cut off, not rounded: 2043.1 becomes 2043. DeriveGains rounds to whole dB,
    // which makes up for the loss.
    curve_[i] = static_cast<std::uint16_t>(static_cast<std::int32_t>(value));
  }
}

void MicrophoneEq::OnSegmentReply(std::size_t segment, std::shared_ptr<Response> response) {
  // Guards the per-segment arrays and the curve, which are indexed with this number below.
  if (segment >= kSegments) return;
  if (response && response->statusCode == 200) {
    segmentOk_[segment] = true;
    // Recorded even when the length is wrong, so that DeriveGains can tell a point that never
    // arrived from one the device reported as 0.
    segmentReplyBytes_[segment] = response->payload.size();
    // A successful reply of another length still counts as a success here. Its points stay 0, and
    // DeriveGains reports the length if it needs one of them.
    if (!isWrite_ && response->payload.size() == 2 * kPointsPerSegment) {
      for (std::size_t k = 0; k < kPointsPerSegment; ++k) {
        // Point 3 of segment 2 is curve point 35 and comes from bytes 6 and 7 of that reply.
        curve_[segment * kPointsPerSegment + k] = utilities::GetBe16(response->payload.data() + 2 * k);
      }
    }
  } else if (response) {
    // segmentOk_ stays false on this path and on the next one, and that is what ends the loop in
    // Execute.
    response_ = std::move(response);
  } else {
    response_ = MakeFailure("ErrorTransport", "ErrorTransport",
                            "microphone_eq: a segment exchange ended without a response");
  }
}

std::shared_ptr<Response> MicrophoneEq::DeriveGains() {
  const MidBinLimits limits = CurrentMidBinLimits();
  // With the limits 5 and 22 these are points 0, 13 and 127, which lie in segments 0, 0 and 7. The
  // middle one sits between the two crossovers, where the mid gain dominates.
  const std::size_t points[3] = {0, (static_cast<std::size_t>(limits.lower) + limits.upper) / 2, kPoints - 1};
  std::int32_t gains[3] = {0, 0, 0};
  for (std::size_t g = 0; g < 3; ++g) {
    const std::size_t index = points[g];
    const std::size_t segment = index / kPointsPerSegment;
    const std::uint16_t point = curve_[index];
    if (point == 0) {
      // The gain of a zero point would be the logarithm of zero.
      if (segmentReplyBytes_[segment] != 2 * kPointsPerSegment) {
        return MakeFailure("ErrorInvalidLength", "ErrorInvalidLength",
                           "microphone_eq: segment " + std::to_string(segment) + " answered with " +
                               std::to_string(segmentReplyBytes_[segment]) +
                               " bytes instead of 32, so curve point " + std::to_string(index) +
                               " is unknown.");
      }
      return MakeFailure(
          "ErrorOutOfRange", "ErrorOutOfRange",
          "microphone_eq: curve point " + std::to_string(index) + " is 0, which gives no gain in dB.");
    }
    // Inverse of Linear, rounded to whole dB: a point of 2043 gives about 5.999 and so 6, and 257
    // gives about -12.007 and so -12.
    gains[g] =
        static_cast<std::int32_t>(std::round(20.0 * std::log10(static_cast<double>(point) * (1.0 / 1024.0))));
  }
  // Stored only once all three gains are known, so a failed read does not leave a mix of new and
  // old gains.
  low_ = gains[0];
  mid_ = gains[1];
  high_ = gains[2];
  reportedLimits_ = limits;
  hasReportedLimits_ = true;
  return nullptr;
}

void MicrophoneEq::Execute() {
  // Stays the result of a write whose segments all succeed. On a read it is also the object the
  // gains are decoded into.
  response_ = command::MakeResponse("Success");
  isWrite_ = !values_.empty();
  // Cleared on every run, so that results of an earlier run cannot pass for replies of this one.
  segmentOk_.fill(false);
  segmentReplyBytes_.fill(0);
  if (isWrite_) {
    // kUnsetGain lies far outside -12..12, so this one range test also catches gains that were
    // never set.
    for (std::int32_t gain : {low_, mid_, high_}) {
      if (gain < min_ || gain > max_) {
        // Values were given but never set (the setter refused them or was
        // not called): nothing sensible can be written.
        response_ = MakeFailure("ErrorUnknownArgument", "ErrorUnknownArgument",
                                "microphone_eq: the low, mid and high gains are not set");
        if (callback_) callback_(response_);
        return;
      }
    }
    // A write that brought its own limits keeps them, even when another
    // device's write has replaced the shared pair since.
    BuildCurve(hasOwnLimits_ ? ownLimits_ : CurrentMidBinLimits());
  } else {
    // Zero marks a point as not received, because DeriveGains treats 0 as unusable.
    curve_.assign(kPoints, 0);
  }

  // The segments count on from the command's number as the agent counts,
  // which moves past all of them (SequencesTaken).
  const bool quorlink = channel_ && channel_->protocol_.find("quorlink") != std::string::npos;
  // Counted in a local copy, so sequence_ keeps the command's own number and a repeated run starts
  // from it again.
  std::uint8_t nextSequence = sequence_;
  bool allOk = true;
  for (std::size_t n = 0; n < kSegments && allOk; ++n) {
    std::vector<std::int32_t> values;
    if (isWrite_) {
      // Segment 2, for example, takes points 32 to 47. On a read the list stays empty.
      values.assign(curve_.begin() + static_cast<std::ptrdiff_t>(n * kPointsPerSegment),
                    curve_.begin() + static_cast<std::ptrdiff_t>((n + 1) * kPointsPerSegment));
    }
    const std::uint8_t s = nextSequence;
    nextSequence = Agent::NextSequence(s, quorlink);

    // The order of these arguments is fixed, with the values as argument 5. The list is copied in,
    // so it can still be passed to SetValues below.
    std::vector<std::any> args{firmware_, channel_, version_, s, source_, values};
    auto slot = std::make_shared<SegmentSlot>();
    // The callback owns a share of the slot, not a reference to this frame, so a call after the
    // wait has run out still finds valid memory.
    ResponseCallback onReply = [slot](std::shared_ptr<Response> response) {
      std::lock_guard<std::mutex> lock(slot->mutex);
      slot->response = std::move(response);
      slot->done = true;
      slot->signal.notify_all();
    };
    try {
      auto segment =
          std::make_unique<MicrophoneEQSegment>(std::move(args), onReply, static_cast<std::int32_t>(n));
      // The segment is built directly and not through the registry's factory, so the step that
      // hands it its values has to be done here.
      if (!values.empty()) segment->SetValues(values);
      // The segments share this try's one wait for a late reply, and its end.
      segment->lateWait_ = lateWait_;
      segment->Execute();
      std::unique_lock<std::mutex> lock(slot->mutex);
      // The predicate is tested before waiting, so a signal given while Execute was still running
      // is not missed.
      if (!slot->signal.wait_for(lock, kSegmentWait, [&] { return slot->done; })) {
        response_ =
            MakeFailure("ErrorTransport", "ErrorTransport",
                        "microphone_eq: segment " + std::to_string(n) + " did not complete its exchange.");
        allOk = false;
        break;
      }
    } catch (const UnsupportedCommandException& e) {
      response_ = MakeFailure("ErrorUnsupportedCommand", e.what(), kEqDetails);
      allOk = false;
      break;
    } catch (const utilities::BoundedValueException<int>& e) {
      response_ = MakeFailure("ErrorUnknownArgument", e.what(), kEqDetails);
      allOk = false;
      break;
    } catch (const utilities::KitError& e) {
      response_ = MakeFailure(e.statusName(), e.what(), kEqDetails);
      allOk = false;
      // std::exception comes last because handlers are tried in order and it would also catch the
      // more specific types derived from it.
      break;
    } catch (const std::exception& e) {
      response_ = MakeFailure("ErrorTransport", e.what(), kEqDetails);
      allOk = false;
      break;
    }
    std::shared_ptr<Response> reply;
    {
      std::lock_guard<std::mutex> lock(slot->mutex);
      // Copied under the lock, since the callback writes the same pointer under it.
      reply = slot->response;
    }
    OnSegmentReply(n, reply);
    allOk = segmentOk_[n];
  }

  if (allOk && !isWrite_) {
    if (auto failure = DeriveGains()) {
      response_ = failure;
    } else {
      // Decodes the gains into the success response made at the start, not into a segment's reply.
      ProcessResponse(response_);
    }
  }
  if (callback_) callback_(response_);
}

}  // namespace bexlon::device::configuration
