// How the camera-control and video-processing properties (their Windows
// numbers and units) are served by V4L2 controls.
//
// Each property the kit uses maps to one V4L2 value control and, where the
// camera offers automatic operation, one V4L2 control that switches it (the
// property's "auto" flag). Values keep their Windows units: pan and tilt in
// degrees (V4L2 and UVC count arc seconds), exposure as the base-2
// logarithm of seconds (V4L2 and UVC count 100 microseconds); every other
// property has the same units on both sides. Roll and the colour switch
// have no V4L2 control: a camera never offers them here.
//
// Pure functions; any thread.
#pragma once

#include <cstdint>

namespace bexlon::platform::camera::linuxcam {

enum class Scale {
  Same,
  // V4L2 arc seconds, Windows degrees.
  ArcSeconds,
  // V4L2 units of 100 microseconds, Windows log2 seconds.
  Exposure,
};

enum class AutoKind {
  None,
  // A boolean control: 1 automatic, 0 manual.
  Boolean,
  // The exposure menu (automatic, manual, shutter or aperture priority).
  ExposureMenu,
};

struct ControlMapping {
  std::uint32_t valueId = 0;
  std::uint32_t autoId = 0;  // 0 when the property has no automatic mode
  AutoKind autoKind = AutoKind::None;
  Scale scale = Scale::Same;
};

// The mapping of a camera-control (`cameraControl` true) or
// video-processing property; null when V4L2 has none.
const ControlMapping* FindMapping(bool cameraControl, std::int32_t property);

// A V4L2 value in the property's Windows units (rounded to the nearest).
std::int32_t ToWindowsUnits(Scale scale, std::int32_t value);
// A Windows value in V4L2 units (rounded to the nearest).
std::int64_t ToV4l2Units(Scale scale, std::int32_t value);

}  // namespace bexlon::platform::camera::linuxcam
