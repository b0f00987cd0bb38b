/*
 * Checks two pure functions' worth of camera control mapping against tables: which V4L2 control
 * stands for a property, and how values convert between the two unit systems. FindMapping gives
 * the value control, the control for its automatic mode and a Scale, and the Scale then picks the
 * conversion in ToWindowsUnits and ToV4l2Units. No video device is opened.
 */
#include <gtest/gtest.h>
#include <linux/videodev2.h>

#include <limits>

#include "platform/camera/linux/V4l2Mapping.h"

namespace bexlon::platform::camera::linuxcam {
namespace {

TEST(V4l2Mapping, PropertiesTheKitUsesMapToTheirV4l2Controls) {
  // The flag is part of the key, since both groups number from 0: property 0 is pan with it and
  // brightness without. An autoId of 0 means the property has no automatic mode.
  struct Case {
    bool cameraControl;
    std::int32_t property;
    std::uint32_t valueId;
    std::uint32_t autoId;
    Scale scale;
  };
  const Case cases[] = {
      {true, 0, V4L2_CID_PAN_ABSOLUTE, 0, Scale::ArcSeconds},
      {true, 1, V4L2_CID_TILT_ABSOLUTE, 0, Scale::ArcSeconds},
      {true, 3, V4L2_CID_ZOOM_ABSOLUTE, 0, Scale::Same},
      {true, 4, V4L2_CID_EXPOSURE_ABSOLUTE, V4L2_CID_EXPOSURE_AUTO, Scale::Exposure},
      {true, 6, V4L2_CID_FOCUS_ABSOLUTE, V4L2_CID_FOCUS_AUTO, Scale::Same},
      {false, 0, V4L2_CID_BRIGHTNESS, 0, Scale::Same},
      {false, 1, V4L2_CID_CONTRAST, 0, Scale::Same},
      {false, 2, V4L2_CID_HUE, V4L2_CID_HUE_AUTO, Scale::Same},
      {false, 3, V4L2_CID_SATURATION, 0, Scale::Same},
      {false, 4, V4L2_CID_SHARPNESS, 0, Scale::Same},
      {false, 5, V4L2_CID_GAMMA, 0, Scale::Same},
      {false, 7, V4L2_CID_WHITE_BALANCE_TEMPERATURE, V4L2_CID_AUTO_WHITE_BALANCE, Scale::Same},
      {false, 8, V4L2_CID_BACKLIGHT_COMPENSATION, 0, Scale::Same},
      {false, 9, V4L2_CID_GAIN, 0, Scale::Same},
      {false, 13, V4L2_CID_POWER_LINE_FREQUENCY, 0, Scale::Same},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.cameraControl) + "/" + std::to_string(c.property));
    const ControlMapping* mapping = FindMapping(c.cameraControl, c.property);
    ASSERT_NE(mapping, nullptr);
    EXPECT_EQ(mapping->valueId, c.valueId);
    EXPECT_EQ(mapping->autoId, c.autoId);
    EXPECT_EQ(mapping->scale, c.scale);
  }
  // Roll, iris and the colour switch have no V4L2 control.
  EXPECT_EQ(FindMapping(true, 2), nullptr);
  EXPECT_EQ(FindMapping(true, 5), nullptr);
  EXPECT_EQ(FindMapping(false, 6), nullptr);
  EXPECT_EQ(FindMapping(false, -1), nullptr);
}

TEST(V4l2Mapping, UnitsConvertBothWaysToTheNearest) {
  struct Case {
    Scale scale;
    std::int32_t v4l2;
    std::int32_t windows;
    // Wider than the input, because a large number of degrees times 3600 does not fit 32 bits.
    std::int64_t back;  // ToV4l2Units(windows)
  };
  // Exposure goes from units of 100 microseconds to the nearest power of two in seconds. 2047 is
  // 0.2047 s, log2 about -2.29, so -2, and back 0.25 s or 2500 units. One unit has log2 about
  // -13.3, so -13; 2^-13 s is 1.22 units, which rounds to 1.
  const Case cases[] = {
      {Scale::Same, -64, -64, -64},
      {Scale::ArcSeconds, 36000, 10, 36000},
      {Scale::ArcSeconds, -612000, -170, -612000},
      {Scale::ArcSeconds, 5400, 2, 7200},  // 1.5 degrees rounds away from zero
      {Scale::Exposure, 156, -6, 156},     // 15.6 ms is about 2^-6 s
      {Scale::Exposure, 10000, 0, 10000},  // one second
      {Scale::Exposure, 1, -13, 1},
      {Scale::Exposure, 0, -13, 1},  // nothing shorter than one unit
      {Scale::Exposure, 2047, -2, 2500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.v4l2));
    EXPECT_EQ(ToWindowsUnits(c.scale, c.v4l2), c.windows);
    EXPECT_EQ(ToV4l2Units(c.scale, c.windows), c.back);
  }
  // Two to such a power overflows the result, which must stop at the largest value; the opposite
  // end shrinks to 0.
  EXPECT_EQ(ToV4l2Units(Scale::Exposure, std::numeric_limits<std::int32_t>::max()),
            std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(ToV4l2Units(Scale::Exposure, std::numeric_limits<std::int32_t>::min()), 0);
}

}  // namespace
}  // namespace bexlon::platform::camera::linuxcam
