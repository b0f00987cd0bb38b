/*
 * Translates Windows camera properties to V4L2 controls and converts values between the two unit
 * systems. A caller looks a property up with FindMapping, then hands the scale of the entry it got
 * to ToWindowsUnits for a value read from the camera, or to ToV4l2Units for one to be written. The
 * tables are constants and the functions keep no state, so calls may come in any order.
 */
#include "platform/camera/linux/V4l2Mapping.h"

#include <linux/videodev2.h>

#include <cmath>
#include <limits>

#include "platform/camera/Camera.h"

namespace bexlon::platform::camera::linuxcam {

namespace {

constexpr double kArcSecondsPerDegree = 3600.0;
constexpr double kExposureUnitsPerSecond = 10000.0;

using namespace camera_control;
using namespace video_proc_amp;

const ControlMapping kPanMapping{V4L2_CID_PAN_ABSOLUTE, 0, AutoKind::None, Scale::ArcSeconds};
const ControlMapping kTiltMapping{V4L2_CID_TILT_ABSOLUTE, 0, AutoKind::None, Scale::ArcSeconds};
const ControlMapping kZoomMapping{V4L2_CID_ZOOM_ABSOLUTE, 0, AutoKind::None, Scale::Same};
// Automatic exposure is switched through a menu control, so its value is a menu entry and not the
// 1 or 0 that focus, hue and white balance take.
const ControlMapping kExposureMapping{V4L2_CID_EXPOSURE_ABSOLUTE, V4L2_CID_EXPOSURE_AUTO,
                                      AutoKind::ExposureMenu, Scale::Exposure};
const ControlMapping kFocusMapping{V4L2_CID_FOCUS_ABSOLUTE, V4L2_CID_FOCUS_AUTO, AutoKind::Boolean,
                                   Scale::Same};

const ControlMapping kBrightnessMapping{V4L2_CID_BRIGHTNESS, 0, AutoKind::None, Scale::Same};
const ControlMapping kContrastMapping{V4L2_CID_CONTRAST, 0, AutoKind::None, Scale::Same};
const ControlMapping kHueMapping{V4L2_CID_HUE, V4L2_CID_HUE_AUTO, AutoKind::Boolean, Scale::Same};
const ControlMapping kSaturationMapping{V4L2_CID_SATURATION, 0, AutoKind::None, Scale::Same};
const ControlMapping kSharpnessMapping{V4L2_CID_SHARPNESS, 0, AutoKind::None, Scale::Same};
const ControlMapping kGammaMapping{V4L2_CID_GAMMA, 0, AutoKind::None, Scale::Same};
const ControlMapping kWhiteBalanceMapping{V4L2_CID_WHITE_BALANCE_TEMPERATURE, V4L2_CID_AUTO_WHITE_BALANCE,
                                          AutoKind::Boolean, Scale::Same};
const ControlMapping kBacklightMapping{V4L2_CID_BACKLIGHT_COMPENSATION, 0, AutoKind::None, Scale::Same};
const ControlMapping kGainMapping{V4L2_CID_GAIN, 0, AutoKind::None, Scale::Same};
const ControlMapping kPowerLineMapping{V4L2_CID_POWER_LINE_FREQUENCY, 0, AutoKind::None, Scale::Same};

// Avoids the undefined behaviour of casting a double outside the 64-bit range. The tests are
// negated so that NaN fails the first one and yields the minimum.
std::int64_t Clamp64(double value) {
  if (!(value > static_cast<double>(std::numeric_limits<std::int64_t>::min()))) {
    return std::numeric_limits<std::int64_t>::min();
  }
  // The 64-bit maximum has no exact double and becomes 2^63 here, so a value of exactly 2^63 must
  // take this branch too: the cast below could not hold it.
  if (!(value < static_cast<double>(std::numeric_limits<std::int64_t>::max()))) {
    return std::numeric_limits<std::int64_t>::max();
  }
  return static_cast<std::int64_t>(value);
}

}  // namespace

// The two sets number their properties independently, so the flag has to be settled before the
// number means anything. The result points at a constant with static lifetime; the caller does not
// free it.
const ControlMapping* FindMapping(bool cameraControl, std::int32_t property) {
  if (cameraControl) {
    switch (property) {
      case kPan:
        return &kPanMapping;
      case kTilt:
        return &kTiltMapping;
      case kZoom:
        return &kZoomMapping;
      case kExposure:
        return &kExposureMapping;
      case kFocus:
        return &kFocusMapping;
      default:
        return nullptr;
    }
  }
  switch (property) {
    case kBrightness:
      return &kBrightnessMapping;
    case kContrast:
      return &kContrastMapping;
    case kHue:
      return &kHueMapping;
    case kSaturation:
      return &kSaturationMapping;
    case kSharpness:
      return &kSharpnessMapping;
    case kGamma:
      return &kGammaMapping;
    case kWhiteBalance:
      return &kWhiteBalanceMapping;
    case kBacklight:
      return &kBacklightMapping;
    case kGain:
      return &kGainMapping;
    case kPowerLine:
      return &kPowerLineMapping;
    default:
      return nullptr;
  }
}

std::int32_t ToWindowsUnits(Scale scale, std::int32_t value) {
  switch (scale) {
    case Scale::ArcSeconds:
      // Halves round away from zero: 5400 arc seconds are 1.5 degrees and give 2, -5400 give -2.
      return static_cast<std::int32_t>(std::lround(value / kArcSecondsPerDegree));
    // 250 units are 0.025 s, whose log2 is about -5.3, giving -5. Raising values below 1 keeps the
    // logarithm finite: 0 is taken as 0.0001 s, about -13.3, giving -13.
    case Scale::Exposure:
      // The shortest time V4L2 can name (one unit) stands for anything
      // shorter.
      return static_cast<std::int32_t>(
          std::lround(std::log2(static_cast<double>(value < 1 ? 1 : value) / kExposureUnitsPerSecond)));
    case Scale::Same:
    default:
      return value;
  }
}

std::int64_t ToV4l2Units(Scale scale, std::int32_t value) {
  switch (scale) {
    case Scale::ArcSeconds:
      // Widened before multiplying: 600000 degrees would already give 2160000000, past the 32-bit
      // range.
      return static_cast<std::int64_t>(value) * static_cast<std::int64_t>(kArcSecondsPerDegree);
    case Scale::Exposure:
      // -4 gives 10000 / 16 = 625; -11 gives 4.88, rounded to 5, which ToWindowsUnits turns back
      // into -11. A large positive exponent makes ldexp infinite, and Clamp64 turns that into the
      // maximum.
      return Clamp64(std::round(std::ldexp(kExposureUnitsPerSecond, value)));
    case Scale::Same:
    default:
      return value;
  }
}

}  // namespace bexlon::platform::camera::linuxcam
