// The constants of the 43 camera commands.
#include <algorithm>
#include <utility>

#include "device/camera/CameraCommands.h"
#include "platform/NoDestructor.h"
#include "platform/camera/Camera.h"

namespace bexlon::device::camera {

namespace {

// The interface half of a property's address: Row::Property stores it beside the number, and
// TableCommand passes both to the presence test and the range query. The same number with the
// other constant asks about a property of the other interface.
constexpr bool kCameraControl = true;
constexpr bool kVideoProcAmp = false;

using namespace platform::camera::camera_control;
using namespace platform::camera::video_proc_amp;

// The colour property of the video-processing interface. The colour level
// has no property of its own, and the UVC facade serves it through the
// video-processing interface by this number: property 0 would make it read
// and write the brightness.
constexpr std::int32_t kColour = kColorEnable;

// Extension units and the camera-command category.
constexpr std::uint8_t kUnitA = 0x10;
constexpr std::uint8_t kUnitB = 0x14;
constexpr std::uint8_t kUnitC = 0x19;
constexpr std::uint8_t kCameraCategory = 0x03;

// The three name tables are built when this file's statics are initialised, and BuildRows
// dereferences them, so the rows must not be asked for from another file's static initialiser,
// which may run earlier. A row that uses a table gets its own copy.
const platform::NoDestructor<ValueNames> kOffOn({{0, "Off"}, {1, "On"}});
// Serves the automatic exposure, focus and white balance rows. They are bound to the same property
// as the matching value row, so a camera range may replace their bounds of 1 to 2, for instance by
// -13 to -5; the byte setter still accepts 1 and 2 because they are keys here.
const platform::NoDestructor<ValueNames> kAutoOnOff({{1, "On"}, {2, "Off"}});
const platform::NoDestructor<ValueNames> kFlip({{0, "Normal"}, {1, "Flipped"}});

// Builds one row: read-write, VYC70 only, any firmware, release and
// development builds, no identifiers, no bounds, the byte setter and the
// default decoder unless changed.
class Row {
 public:
  // CommandRow has no default member values, so the plain fields are set here; a new field needs
  // its default in this list, or rows that do not mention it hold an indeterminate value. The name
  // pointer is kept as it is, so it must point to text that outlives the rows, such as a literal.
  Row(const char* name, const char* access) {
    row_.name = name;
    row_.readable = std::string(access).find('r') != std::string::npos;
    row_.writable = std::string(access).find('w') != std::string::npos;
    row_.genericUvc = false;
    row_.firmware = command::AnyVersion();
    row_.releaseOnly = false;
    row_.category = 0;
    row_.function = 0;
    row_.controlId = 0;
    row_.property = PropertyUse::None;
    row_.isCameraControl = false;
    // Rows that keep these zeros are read-only ones without a value range, such as
    // number_of_presets. A writable row has to call Bounds, or 0 would be its only value in range.
    row_.min = row_.max = row_.step = 0;
    row_.setter = Setter::Byte;
    row_.trackingElement = 0;
    row_.signedReply = false;
    row_.readRefused = false;
    row_.decoder = Decoder::Default;
  }
  Row& Generic() {
    row_.genericUvc = true;
    return *this;
  }
  Row& From(std::uint32_t major, std::uint32_t minor, std::uint32_t patch) {
    row_.firmware = command::VersionFrom(major, minor, patch);
    return *this;
  }
  Row& ReleaseOnly() {
    row_.releaseOnly = true;
    return *this;
  }
  // The pair is no unique key: the three tracking rows share unit 0x19 and function 0x05 and
  // differ in their record element, while gain and pan_value share 0 and 0x17 and differ in their
  // property.
  Row& Ids(std::uint8_t category, std::uint8_t function) {
    row_.category = category;
    row_.function = function;
    return *this;
  }
  // The default use makes construction depend on the camera: it must have the property, and the
  // range it reports takes the place of the row's bounds. Unchecked stores the number without
  // either question.
  Row& Property(std::int32_t id, bool isCameraControl, PropertyUse use = PropertyUse::Checked) {
    row_.controlId = id;
    row_.isCameraControl = isCameraControl;
    row_.property = use;
    return *this;
  }
  // The preset and tracking setters test min and max only, so step does not restrict their values.
  // For a checked property a successful range query overwrites all three numbers.
  Row& Bounds(std::int64_t min, std::int64_t max, std::int64_t step = 1) {
    row_.min = min;
    row_.max = max;
    row_.step = step;
    return *this;
  }
  // The element must lie in 0 to 7, since it indexes an 8-entry record. Setters other than
  // Tracking ignore it.
  Row& Set(Setter setter, int trackingElement = 0) {
    row_.setter = setter;
    row_.trackingElement = trackingElement;
    return *this;
  }
  Row& Names(ValueNames names) {
    row_.names = std::move(names);
    return *this;
  }
  // The decoder also picks the class: CreateCameraCommand tests Value64, Value16 and Text before
  // the setter, so a row that combined one of them with the Preset or Tracking setter would not
  // get that setter's class.
  Row& Decode(Decoder decoder) {
    row_.decoder = decoder;
    return *this;
  }
  // Matters where a one-byte reply can be negative: a gain of -10 is the byte 0xF6, which reads as
  // 246 without a sign.
  Row& Signed() {
    row_.signedReply = true;
    return *this;
  }
  // Takes effect in CreateCameraCommand, when a command comes without a value. The readable flag
  // is separate and stays as the access text set it.
  Row& RefuseRead() {
    row_.readRefused = true;
    return *this;
  }
  // Being implicit, it lets a chain that ends in Row& stand directly in BuildRows' list of
  // CommandRow. The result is a copy that does not depend on the temporary Row.
  operator CommandRow() const { return row_; }

 private:
  CommandRow row_;
};

// A property value too large for one byte takes Setter::Long and a wide decoder: zoom_value goes
// up to 16384 and white_balance_value up to 8000. The exposure range of -13 to -5 is decoded from
// 8 bytes, which carry its sign.
std::vector<CommandRow> BuildRows() {
  using D = Decoder;
  using S = Setter;
  // The blue and red gains share their bounds.
  constexpr std::int64_t kColourGainMin = -10;
  constexpr std::int64_t kColourGainMax = 10;
  constexpr std::int64_t kColourGainStep = 1;
  // Names must be unique, because the lookup stops at the first match. The position counts too,
  // because the registry filler lists the rows in this order.
  return {
      Row("anti_flicker", "rw")
          .Generic()
          .Ids(0, 0x01)
          .Property(kPowerLine, kVideoProcAmp)
          .Bounds(0, 2)
          .Set(S::Long)
          .Names({{0, "Off"}, {1, "FiftyHz"}, {2, "SixtyHz"}})
          .Decode(D::PropertyValue),
      Row("auto_tracking", "rw").Ids(kUnitA, 0x11).Bounds(0, 1).Names(*kOffOn),
      Row("auto_frame_behaviour", "r")
          .Ids(kUnitB, 0x01)
          .Bounds(0, 2)
          .Names({{0, "Disabled"}, {1, "RemainInPlace"}, {2, "ZoomOutFully"}}),
      Row("auto_frame_control", "rw").Ids(kUnitB, 0x02).Bounds(0, 1).Names({{0, "On"}, {1, "Off"}}),
      Row("backlight_compensation", "rw")
          .Generic()
          .Ids(0, 0x03)
          .Property(kBacklight, kVideoProcAmp)
          .Bounds(0, 1)
          .Set(S::Long)
          .Names(*kOffOn)
          .Decode(D::PropertyValue),
      Row("camera_brightness", "rw")
          .Generic()
          .Ids(0, 0x04)
          .Property(kBrightness, kVideoProcAmp)
          .Bounds(0, 14)
          .Set(S::Long)
          .Decode(D::PropertyValue),
      Row("camera_in_use", "r")
          .From(9, 1, 48)
          .Ids(kUnitC, 0x0d)
          .Bounds(0, 1)
          .Names({{0, "not_in_use"}, {1, "in_use"}}),
      Row("colour_level", "rw")
          .From(10, 0, 0)
          .Ids(0, 0x05)
          .Property(kColour, kVideoProcAmp, PropertyUse::Unchecked)
          .Bounds(0, 14)
          .Set(S::Long)
          .Decode(D::PropertyValue),
      Row("contrast_level", "rw")
          .Generic()
          .Ids(0, 0x06)
          .Property(kContrast, kVideoProcAmp)
          .Bounds(0, 14)
          .Set(S::Long)
          .Decode(D::PropertyValue),
      Row("dcr_strength", "rw").Ids(kUnitA, 0x0c).Bounds(0, 8),
      Row("exposure_compensation_auto", "rw")
          .Generic()
          .Ids(kCameraCategory, 0x0a)
          .Property(kExposure, kCameraControl)
          .Bounds(1, 2)
          .Names(*kAutoOnOff),
      Row("exposure_compensation_value", "rw")
          .Generic()
          .Ids(kCameraCategory, 0x0b)
          .Property(kExposure, kCameraControl)
          .Bounds(-13, -5)
          .Set(S::Long)
          .Decode(D::Value64),
      Row("flip_horizontal_value", "rw").Ids(kUnitA, 0x19).Bounds(0, 1).Names(*kFlip),
      Row("flip_vertical_value", "rw").Ids(kUnitA, 0x18).Bounds(0, 1).Names(*kFlip),
      Row("focus_area", "rw")
          .Ids(kUnitA, 0x04)
          .Property(kFocus, kCameraControl, PropertyUse::Unchecked)
          .Bounds(0, 3)
          .Names({{0, "UpperHalf"}, {1, "All"}, {2, "BottomHalf"}, {3, "MiddleArea"}}),
      Row("focus_auto", "rw")
          .Generic()
          .Ids(kCameraCategory, 0x08)
          .Property(kFocus, kCameraControl)
          .Bounds(1, 2)
          .Names(*kAutoOnOff),
      Row("focus_depth", "rw")
          .Generic()
          .Ids(kCameraCategory, 0x09)
          .Property(kFocus, kCameraControl)
          .Bounds(0, 101)
          .Set(S::Long)
          .Decode(D::PropertyValue),
      Row("gain", "rw")
          .Generic()
          .Ids(0, 0x17)
          .Property(kGain, kVideoProcAmp)
          .Bounds(0, 64)
          .Set(S::Long)
          .Decode(D::PropertyValue),
      Row("home_button", "w").Ids(kCameraCategory, 0).Bounds(0, 0).Set(S::None),
      Row("blue_gain", "rw")
          .Ids(kUnitA, 0x0e)
          .Bounds(kColourGainMin, kColourGainMax, kColourGainStep)
          .Signed(),
      Row("red_gain", "rw")
          .Ids(kUnitA, 0x0f)
          .Bounds(kColourGainMin, kColourGainMax, kColourGainStep)
          .Signed(),
      Row("gamma", "rw")
          .Generic()
          .Ids(0, 0x18)
          .Property(kGamma, kVideoProcAmp)
          .Bounds(159, 238)
          .Set(S::Long)
          .Decode(D::PropertyValue),
      Row("get_current_preset", "r").From(9, 1, 48).Ids(kUnitC, 0x0d),
      Row("go_to_preset", "w").Ids(kUnitB, 0x05).Bounds(0, 127).Set(S::Preset),
      Row("hue", "rw")
          .Generic()
          .Ids(0, 0x19)
          .Property(kHue, kVideoProcAmp)
          .Bounds(0, 14)
          .Set(S::Long)
          .Decode(D::PropertyValue),
      Row("number_of_presets", "r").Ids(kUnitB, 0x03),
      Row("pan_value", "rw")
          .Generic()
          .Ids(0, 0x17)
          .Property(kPan, kCameraControl)
          .Bounds(-100, 100)
          .Set(S::Long)
          .Decode(D::Value64),
      Row("restore_defaults", "w").Ids(kUnitA, 0x17).Bounds(1, 1).RefuseRead(),
      Row("roll_value", "rw")
          .Generic()
          .From(10, 0, 0)
          .Ids(0, 0x1a)
          .Property(kRoll, kCameraControl)
          .Bounds(0, 100)
          .Set(S::Long)
          .Decode(D::Value64),
      Row("saturation", "rw")
          .Generic()
          .Ids(0, 0x1b)
          .Property(kSaturation, kVideoProcAmp)
          .Bounds(60, 200, 10)
          .Set(S::Long)
          .Decode(D::PropertyValue),
      Row("sharpness_level", "rw")
          .Generic()
          .Ids(0, 0x0b)
          .Property(kSharpness, kVideoProcAmp)
          .Bounds(0, 14)
          .Set(S::Long)
          .Decode(D::PropertyValue),
      Row("camera_serial_number", "r").Generic().ReleaseOnly().Ids(0, 0x27).Set(S::Long).Decode(D::Text),
      Row("style", "rw")
          .Ids(kUnitA, 0x0d)
          .Bounds(0, 6)
          .Names({{0, "Normal"},
                  {1, "Clarity"},
                  {2, "Bright"},
                  {3, "PC"},
                  {4, "LED"},
                  {5, "Face"},
                  {6, "Default"}}),
      Row("tilt_value", "rw")
          .Generic()
          .Ids(0, 0x37)
          .Property(kTilt, kCameraControl)
          .Bounds(-100, 100)
          .Set(S::Long)
          .Decode(D::Value64),
      Row("tracking_area", "rw")
          .From(9, 1, 48)
          .Ids(kUnitC, 0x05)
          .Bounds(0, 2)
          .Set(S::Tracking, 1)
          .Names({{0, "Full"}, {1, "TopTwoThirds"}, {2, "TopHalf"}}),
      Row("tracking_mode", "rw")
          .From(9, 1, 48)
          .Ids(kUnitC, 0x05)
          .Bounds(0, 2)
          .Set(S::Tracking, 2)
          .Names({{0, "Mode1"}, {1, "Mode2"}, {2, "Default"}}),
      Row("tracking_retain_seconds", "rw").From(9, 1, 48).Ids(kUnitC, 0x05).Bounds(1, 5).Set(S::Tracking, 0),
      Row("webrtc", "rw").Ids(kUnitA, 0x1b).Bounds(0, 1).Names(*kOffOn),
      Row("white_balance_auto", "rw")
          .Generic()
          .Ids(0, 0x0a)
          .Property(kWhiteBalance, kVideoProcAmp)
          .Bounds(1, 2)
          .Names(*kAutoOnOff),
      Row("white_balance_value", "rw")
          .Generic()
          .Ids(kCameraCategory, 0x0b)
          .Property(kWhiteBalance, kVideoProcAmp)
          .Bounds(2500, 8000)
          .Set(S::Long)
          .Decode(D::Value16),
      Row("write_preset", "w").Ids(kUnitB, 0x04).Bounds(0, 127).Set(S::Preset),
      Row("zoom_limit", "rw")
          .Ids(kUnitA, 0x05)
          .Bounds(0, 4)
          .Names({{0, "OnePointFiveX"}, {1, "TwoX"}, {2, "ThreeX"}, {3, "FourX"}, {4, "EightX"}}),
      Row("zoom_value", "rw")
          .Generic()
          .Ids(0, 0x0f)
          .Property(kZoom, kCameraControl)
          .Bounds(0, 16384)
          .Set(S::Long)
          .Decode(D::Value64),
  };
}

}  // namespace

// Commands keep a reference to their row, so the vector is neither destroyed nor changed once
// built; adding rows later could move the elements and leave those references dangling.
const std::vector<CommandRow>& CameraCommandRows() {
  // A local static is initialised once, by the first caller, while other threads wait, so reading
  // the rows needs no lock.
  static const platform::NoDestructor<std::vector<CommandRow>> rows(BuildRows());
  return *rows;
}

// The match is exact and case-sensitive. The pointer refers to the static row itself, so the
// caller must not delete it, and it stays valid until the process ends.
const CommandRow* FindCameraCommandRow(const std::string& name) {
  const auto& rows = CameraCommandRows();
  const auto found =
      std::find_if(rows.begin(), rows.end(), [&](const CommandRow& row) { return name == row.name; });
  return found == rows.end() ? nullptr : &*found;
}

}  // namespace bexlon::device::camera
