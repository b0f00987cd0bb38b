/*
 * Builds the vector of rows that tell, for each named command, which bytes go with which product,
 * version range and build type, and finds rows by name. BuildRows lists the rows and takes
 * families that differ in little more than name and function code from small row helpers.
 * CommandRowsAM builds the vector on first use, and FindCommandRowAM indexes it with pointers into
 * it, so the vector must not change afterwards. The name lists at the end fix the order of the
 * indexed families. Their strings must match the row names, except for the hardware registers,
 * which have no rows here.
 */
#include "device/configuration/commands_am/CommandTableAM.h"

#include <unordered_map>

#include "platform/NoDestructor.h"
#include "records/device/ProductType.h"
#include "records/device/firmware/Firmware.h"

namespace bexlon::device::configuration::am {

namespace {

using namespace table;  // NOLINT: the row vocabulary

// Rows of the ZEP hub's component information ("bar_0_info" ...): read and
// write, category and destination 0x08, no function byte.
CommandRow ComponentInfoRow(const std::string& name) {
  // Only the name tells the six components apart: bar_0_info and pod_1_info get the same case,
  // decoder and setters. A change here reaches all six at once, so a difference for one component
  // needs a parameter or a row of its own.
  return Row(name)
      .RW()
      .For({HUB}, kRelDev)
      .Case(On({HUB}, {From(1, 0, 0)}, 0x08, kUnset, 0x08))
      .Decode(Decoder::ComponentInfo)
      .Factory(FactorySetter::SetValues)
      .Values(ValuesSetter::ComponentInfo);
}

// Uses the same bytes and decoder as ComponentInfoRow, but gives read access only and names no
// values setter. In this table bar_0_info and bar_0_info_calibrated therefore differ by name and
// access alone; no byte in the row marks the calibrated one. A change to the case in one helper
// usually has to be made in the other too.
CommandRow CalibratedComponentInfoRow(const std::string& name) {
  return Row(name)
      .R()
      .For({HUB}, kRelDev)
      .Case(On({HUB}, {From(1, 0, 0)}, 0x08, kUnset, 0x08))
      .Decode(Decoder::ComponentInfo)
      .Factory(FactorySetter::SetValues);
}

// Builds the write-only rows of the identify family. Unlike the component information rows these
// carry a function code, 0x43, but it is the same for all six names, so the row's bytes do not say
// which bar or pod is meant.
CommandRow IdentifyRow(const std::string& name) {
  // The lower and upper bounds are both 1, so 1 is the one value the bounds leave for this write.
  return Row(name)
      .W()
      .Bounds(1, 1, 1)
      .For({HUB}, kRelDev)
      .Case(On({HUB}, {From(1, 0, 0)}, 0x08, 0x43, 0x08))
      .Factory(FactorySetter::SetValues);
}

// "boot02_firmware_version", "boot03_firmware_version", "bootloader_version".
CommandRow BootVersionRow(const std::string& name, int releaseFunction, int mfgFunction, bool bootloader) {
  // The bootloader flag chooses the lowest version of each case. For the K120 on kRelDev builds,
  // bootloader_version starts at 1.2.0, while boot02_firmware_version and boot03_firmware_version
  // start at 1.3.0.
  std::vector<VersionRange> k120Release{bootloader ? From(1, 2, 0) : From(1, 3, 0)};
  // On the K160 the bootloader version has no lowest version, while the two boot image versions
  // start at 0.9.0.
  std::vector<VersionRange> k160Release{bootloader ? Any() : From(0, 9, 0)};
  // Here one case can hold two ranges, so each branch has to spell out the vector type: the
  // conditional operator does not accept bare braced lists as operands. The two lines above get by
  // without it because each branch yields a single range, which the outer braces then wrap.
  std::vector<VersionRange> k160Mfg =
      bootloader ? std::vector<VersionRange>{Any()} : std::vector<VersionRange>{From(0, 9, 0), From(0, 7, 0)};
  // The category follows product and build, and the function code follows the build alone. For
  // boot02_firmware_version, called with 0x35 and 0x1E, the K120 gets 0x05 0x35 on kRelDev builds
  // and 0x04 0x1E on kMfg builds, and the K160 gets 0x08 0x35 and 0x07 0x1E. Swapping the two
  // function arguments in a call would still compile, since both are plain ints.
  return Row(name, Base::FirmwareVersion)
      .R()
      .For({K120, K160}, kAllBuilds)
      .Case(On({K120}, k120Release, 0x05, releaseFunction).Builds(kRelDev))
      .Case(On({K120}, {Any()}, 0x04, mfgFunction).Builds(kMfg))
      .Case(On({K160}, k160Release, 0x08, releaseFunction).Builds(kRelDev))
      .Case(On({K160}, k160Mfg, 0x07, mfgFunction).Builds(kMfg));
}

// "core_temperature" and "core_max_temperature".
CommandRow CoreTemperatureRow(const std::string& name, int releaseFunction, int mfgFunction, Decoder decoder,
                              bool zepManufacturingOnly) {
  // The zep case ignores both function parameters and uses category 0x07 with function 0x07. On
  // those products core_temperature and core_max_temperature therefore carry the same bytes, and
  // the decoder passed in is what makes their results differ. The core1 rows in BuildRows use the
  // same pair of bytes for the hub.
  ByteCase zep = On(kZep, {Any()}, 0x07, 0x07);
  // This is true for core_max_temperature and false for core_temperature. It narrows the zep case
  // alone: the row as a whole stays listed for kAllBuilds, and the K120 and K160 cases keep both
  // their kRelDev and their kMfg forms. It has to happen before the case is handed to the row
  // below.
  if (zepManufacturingOnly) zep.BuildTypes(kMfg);
  // For K120 and K160 both the category and the function change with the build. For example,
  // core_temperature is called with 0x1B and 0x11, which gives the K120 0x05 0x1B on kRelDev
  // builds and 0x04 0x11 on kMfg builds, and the K160 0x08 0x1B and 0x07 0x11. Only the K120
  // kRelDev case has a lowest version, 1.0.0.
  return Row(name)
      .R()
      .For({K120, K160, HUB, BAR, POD}, kAllBuilds)
      .Case(On({K120}, {From(1, 0, 0)}, 0x05, releaseFunction).Builds(kRelDev))
      .Case(On({K120}, {Any()}, 0x04, mfgFunction).Builds(kMfg))
      .Case(On({K160}, {Any()}, 0x08, releaseFunction).Builds(kRelDev))
      .Case(On({K160}, {Any()}, 0x07, mfgFunction).Builds(kMfg))
      .Case(zep)
      .Decode(decoder);
}

// Each row is one chain. For gives the products and builds of the whole command, and each Case
// gives the bytes for some of them, in the order category, function and, where written,
// destination. Settings chained to the row are shared by its cases, while those chained to On
// belong to that case: active_boot_image sets bounds of 1 to 3 on the K160's kRelDev case and 1 to
// 7 on its kMfg case. A new row needs a name not used before, because FindCommandRowAM finds only
// the first of two equal names.
std::vector<CommandRow> BuildRows() {
  // Used by the K160 and zep cases of active_boot_image; its K120 cases have no names. The numbers
  // have gaps: 4 and 6 lie inside the 1 to 7 bounds of the kMfg cases but have no name here, and
  // the kRelDev cases, bounded at 3, reach only F1 to F3.
  const ValueNames bootImageNames{{1, "F1"}, {2, "F2"}, {3, "F3"}, {5, "F5"}, {7, "F7"}};
  // Shared by microphone_array_mute and microphone_mute, so a change of these texts alters both
  // commands. Other two-state rows bring their own texts, such as Disabled and Enabled for
  // dynamic_boost_enabled.
  const ValueNames falseTrue{{0, "false"}, {1, "true"}};

  // Look-alike rows often differ in a single byte or flag, so compare neighbours before editing
  // one. bar_address_primary and bar_address_secondary differ on the K150 by destination, 0x10
  // against 0x11, but on the K160 by function, 0x01 against 0x02. firmware_version on kMfg zep
  // products and firmware_version_chip1 on the hub both use 0x00 0x01 0x07, and only Routing on
  // the latter sets the cases apart; hw_revision and hw_revision_chip1 do the same with 0x00 0x04
  // 0x07. The order of the rows is the order CommandRowsAM hands out.
  std::vector<CommandRow> rows{
      // ---- classes AccelPosition .. EepromReset ----
      Row("accel_position")
          .R()
          .For({BAR, POD}, kMfg)
          .Case(On({BAR, POD}, {Any()}, 0x07, 0x12))
          .Decode(Decoder::Text),
      Row("accel_temp")
          .R()
          .For({BAR, POD}, kMfg)
          .Case(On({BAR, POD}, {Any()}, 0x07, 0x11))
          .Decode(Decoder::Text),
      Row("active_boot_image")
          .R()
          .For({K120, K160, HUB, BAR, POD}, kAllBuilds)
          .Case(On({K120}, {From(1, 0, 0)}, 0x05, 0x32).Builds(kRelDev).Bounds(1, 3, 1))
          .Case(On({K120}, {Any()}, 0x04, 0x1B).Builds(kMfg).Bounds(1, 3, 1))
          .Case(On({K160}, {Any()}, 0x08, 0x32).Builds(kRelDev).Bounds(1, 3, 1).Names(bootImageNames))
          .Case(On({K160}, {Any()}, 0x07, 0x1B).Builds(kMfg).Bounds(1, 7, 1).Names(bootImageNames))
          .Case(On(kZep, {None()}, 0x08, 0x32).Builds(kRelDev).Bounds(1, 3, 1).Names(bootImageNames))
          .Case(On(kZep, {None()}, 0x07, 0x1B).Builds(kMfg).Bounds(1, 7, 1).Names(bootImageNames))
          .Value(ValueSetter::AppendLowByte),
      Row("ambient_light_sensor")
          .R()
          .For({K120, K160}, kRelDev)
          .Case(On({K120}, {From(1, 0, 0)}, 0x05, 0x31))
          .Case(On({K160}, {None()}, 0x08, 0x31))
          .Decode(Decoder::UInt32BE),
      Row("amp_voltage")
          .R()
          .For({BAR, POD}, kMfg)
          .Case(On({BAR, POD}, {Any()}, 0x07, 0x17))
          .Decode(Decoder::Text),
      Row("api_compat_ver")
          .R()
          .For({HUB}, kAllBuilds)
          .Case(On({HUB}, {Any()}, 0x00, 0x03, 0x07))
          .Decode(Decoder::ApiCompatVer),
      Row("audio_attenuation").RW().Bounds(0, 15, 1).For({HUB}, kMfg).Case(On({HUB}, {Any()}, 0x07, 0x0C)),
      Row("audio_clock_vco")
          .RW()
          .Bounds(0, 100, 0)
          .For({HUB}, kMfg)
          .Case(On({HUB}, {Any()}, 0x07, 0x0E))
          .Decode(Decoder::AudioClockVco)
          .Factory(FactorySetter::SetValues)
          .Value(ValueSetter::RefuseAudioClockVco)
          .Values(ValuesSetter::AudioClockVco),
      Row("audio_loopback")
          .W()
          .For({HUB}, kMfg)
          .Case(On({HUB}, {Any()}, 0x07, 0x0D))
          .Factory(FactorySetter::SetValues)
          .Value(ValueSetter::RefuseSingleValue)
          .Values(ValuesSetter::AudioLoopback),
      Row("audio_stream_frames", Base::GetOnly)
          .For({HUB, POD, BAR}, kAllBuilds)
          .Case(On({HUB, POD, BAR}, {Any()}, 0xFE, 0xFE))
          .Decode(Decoder::AudioStreamFrames)
          .Value(ValueSetter::AppendInt32LE),
      Row("audio_stream_unsubscribe")
          .Hidden()
          .For({HUB, POD, BAR}, kAllBuilds)
          .Case(On({HUB, POD, BAR}, {Any()}, 0xFF, 0xFF))
          .Value(ValueSetter::AppendInt32LE),
      Row("aux_in_detect", Base::Ex)
          .RW()
          .Bounds(1, 1, 1)
          .For({K160, HUB}, kMfg)
          .Case(On({K160}, {Any()}, 0x07, 0x26))
          .Case(On({HUB}, {None()}, 0x07, 0x26)),
      Row("aux_out_detect", Base::Ex)
          .RW()
          .Bounds(1, 1, 1)
          .For({K160, HUB}, kMfg)
          .Case(On({K160}, {Any()}, 0x07, 0x25))
          .Case(On({HUB}, {None()}, 0x07, 0x25)),
      Row("auxiliary_input_state")
          .RW()
          .Bounds(0, 1, 1)
          .Names({{0, "Input-line-level"}, {1, "Input-mic-level"}})
          .For({K150}, kRelDev)
          .Case(On({K150}, {From(2, 4, 0)}, 0x02, 0x14)),
      Row("auxiliary_output_state")
          .RW()
          .Bounds(0, 4, 1)
          .Names({{0, "Microphone-out-line-level"},
                  {1, "Mixed"},
                  {2, "Microphone-out-mic-level"},
                  {3, "Speaker-out"},
                  {4, "Speaker-reference"}})
          .For({K150, K160, HUB}, kRelDev)
          .Case(On({K150}, {From(2, 0, 0)}, 0x02, 0x10))
          .Case(On({K160}, {From(0, 9, 0)}, 0x02, 0x10, 0x08))
          .Case(On({HUB}, {From(1, 0, 0)}, 0x08, 0x10)),
      Row("background_noise_level")
          .R()
          .For({K120, K150, K160, HUB}, kRelDev)
          .Case(On({K120}, {From(1, 3, 0)}, 0x05, 0x38))
          .Case(On({K150}, {From(2, 4, 0)}, 0x01, 0x38, 0x02))
          .Case(On({K160}, {From(1, 1, 0)}, 0x08, 0x38))
          .Case(On({HUB}, {From(1, 0, 0)}, 0x08, 0x38))
          .Decode(Decoder::UInt16BE),
      Row("backlight_level")
          .RW()
          .Bounds(0, 4000, 200)
          .For({K120, UNRECOGNIZED}, {MFG, firmware::BuildType::Unknown})
          .Case(On({K120, UNRECOGNIZED}, {Any()}, 0x04, 0x05)),
      Row("bar_address_primary")
          .R()
          .For({K150, K160}, kRelDev)
          .Case(On({K150}, {From(2, 0, 0)}, 0x03, 0x01, 0x10))
          .Case(On({K160}, {From(0, 11, 196188)}, 0x03, 0x01, 0x08))
          .Decode(Decoder::HexText),
      Row("bar_address_secondary")
          .R()
          .For({K150, K160}, kRelDev)
          .Case(On({K150}, {From(2, 0, 0)}, 0x03, 0x01, 0x11))
          .Case(On({K160}, {From(0, 11, 196188)}, 0x03, 0x02, 0x08))
          .Decode(Decoder::HexText),
      Row("block_transfer_info")
          .R()
          .For(kZep, kAllBuilds)
          .Case(On(kZep, {Any()}, 0x04, 0x00, 0x07).Builds(kMfg))
          .Case(On(kZep, {Any()}, 0x04, 0x00, 0x08).Builds(kRelDev).Hidden())
          .Decode(Decoder::BlockTransferInfo),
      Row("board_serial_number")
          .R()
          .For(kZep, kMfg)
          .Case(On(kZep, {Any()}, 0x07, 0x01, 0x07).Builds(kMfg).Writable())
          .Case(On(kZep, {Any()}, kUnset, kUnset, kUnset))
          .Decode(Decoder::SerialNumberText)
          .Factory(FactorySetter::SetValues)
          .Value(ValueSetter::RefuseBoardSerial)
          .Values(ValuesSetter::BoardSerialNumber)
          .Text(TextSetter::BoardSerialNumber),
      BootVersionRow("boot02_firmware_version", 0x35, 0x1E, false),
      BootVersionRow("boot03_firmware_version", 0x36, 0x1F, false),
      BootVersionRow("bootloader_version", 0x33, 0x1C, true),
      Row("bootloader_version_chip1", Base::FirmwareVersion)
          .R()
          .For({K160}, kMfg)
          .Case(On({K160}, {Any()}, 0x07, 0x95)),
      Row("box_address")
          .R()
          .For({K150, K160}, kAllBuilds)
          .Case(On({K150}, {From(1, 0, 0)}, 0x02, 0x01, 0x02))
          .Case(On({K160}, {From(0, 9, 0)}, 0x02, 0x01, 0x08).Builds(kRelDev))
          .Case(On({K160}, {Any()}, 0x07, 0xB2, 0x07).Builds(kMfg))
          .Decode(Decoder::BoxMacAddress),
      Row("location_information")
          .R()
          .For({K120, K150, K160}, kRelDev)
          .Case(On({K120}, {None()}, 0x21, 0x02, 0x05))
          .Case(On({K150}, {From(2, 0, 0)}, 0x01, 0x09, 0x02))
          .Case(On({K160}, {From(0, 10, 0)}, 0x08, 0x09))
          .Decode(Decoder::BubbleLocation),
      CalibratedComponentInfoRow("bar_0_info_calibrated"),
      CalibratedComponentInfoRow("bar_1_info_calibrated"),
      CalibratedComponentInfoRow("bar_2_info_calibrated"),
      CalibratedComponentInfoRow("bar_3_info_calibrated"),
      CalibratedComponentInfoRow("pod_0_info_calibrated"),
      CalibratedComponentInfoRow("pod_1_info_calibrated"),
      Row("calibrated_second_bar_info")
          .R()
          .For({K160}, kRelDev)
          .Case(On({K160}, {From(2, 0, 0)}, 0x08, 0x48))
          .Decode(Decoder::CalibratedSecondBarInfo)
          .Factory(FactorySetter::SetValues),
      Row("clock_12mhz").RW().Bounds(0, 100, 1).For({K160}, kMfg).Case(On({K160}, {Any()}, 0x07, 0x22)),
      ComponentInfoRow("bar_0_info"),
      ComponentInfoRow("bar_1_info"),
      ComponentInfoRow("bar_2_info"),
      ComponentInfoRow("bar_3_info"),
      ComponentInfoRow("pod_0_info"),
      ComponentInfoRow("pod_1_info"),
      Row("dynamic_boost_enabled")
          .RW()
          .Bounds(0, 1, 1)
          .Names({{0, "Disabled"}, {1, "Enabled"}})
          .For({K160, HUB}, kRelDev)
          .Case(On({K160}, {From(1, 9, 0)}, 0x08, 0x47))
          .Case(On({HUB}, {From(2, 0, 0)}, 0x08, 0x47)),
      Row("core1_temperature")
          .R()
          .For({K160, HUB}, kMfg)
          .Case(On({K160}, {Any()}, 0x07, 0x91))
          .Case(On({HUB}, {Any()}, 0x07, 0x07))
          .Decode(Decoder::Core1Temperature),
      Row("core1_max_temperature")
          .R()
          .For({K160, HUB}, kMfg)
          .Case(On({K160}, {Any()}, 0x07, 0x92))
          .Case(On({HUB}, {Any()}, 0x07, 0x07))
          .Decode(Decoder::Core1TemperatureMaximum),
      CoreTemperatureRow("core_temperature", 0x1B, 0x11, Decoder::CoreTemperature, false),
      CoreTemperatureRow("core_max_temperature", 0x1C, 0x12, Decoder::CoreTemperatureMaximum, true),
      Row("devadmin_reset")
          .W()
          .Bounds(0, 3, 1)
          .Names({{0, "soft"}, {1, "hard"}, {2, "factory"}, {3, "config"}})
          .For({K160}, kRelDev)
          .Case(On({K160}, {From(1, 2, 0)}, 0x80, 0x02, 0x08))
          .Value(ValueSetter::DevAdminReset),
      Row("device_status")
          .R()
          .For({K160, HUB}, kRelDev)
          .Case(On({K160}, {From(0, 10, 0)}, 0x80, 0x00, 0x08))
          .Case(On({HUB}, {Any()}, 0x80, 0x00, 0x08))
          .Decode(Decoder::DeviceStatus),
      Row("display_brightness")
          .RW()
          .Bounds(0, 4000, 200)
          .For({K120}, kRelDev)
          .Case(On({K120}, {From(1, 0, 0)}, 0x06, 0x02, 0x05))
          .Decode(Decoder::UInt16BE)
          .Value(ValueSetter::DisplayBrightness),
      Row("echo_attenuation_level")
          .R()
          .For({K120, K150, K160, HUB}, kRelDev)
          .Case(On({K120}, {From(1, 3, 0)}, 0x05, 0x39))
          .Case(On({K150}, {From(2, 4, 0)}, 0x01, 0x39, 0x02))
          .Case(On({K160}, {From(1, 1, 0)}, 0x08, 0x39))
          .Case(On({HUB}, {From(1, 0, 0)}, 0x08, 0x39))
          .Decode(Decoder::Int16BE),
      Row("echo_reduction_level")
          .RW()
          .Bounds(0, 2, 1)
          .Names({{0, "Low"}, {1, "Medium"}, {2, "High"}})
          .For({K120, K150, K160, HUB}, kRelDev)
          .Case(On({K120}, {From(1, 0, 0)}, 0x12, 0x02, 0x05))
          .Case(On({K150}, {From(2, 0, 0)}, 0x12, 0x02, 0x02))
          .Case(On({K160}, {From(1, 2, 0)}, 0x12, 0x02, 0x08).Names({{255, "Off"}}, 2))
          .Case(On({HUB}, {From(1, 0, 0)}, 0x08, 0x02, 0x08)),
      Row("eeprom_reset")
          .W()
          .For({HUB}, kMfg)
          .Case(On({HUB}, {Any()}, 0x07, 0x1A))
          .Factory(FactorySetter::None),

      // ---- classes EmacSnakeTest .. MicrophoneVolume ----
      Row("emac_snake_test")
          .W()
          .Bounds(0, 1, 1)
          .For({HUB}, kMfg)
          .Case(On({HUB}, {Any()}, 0x07, 0x10).Routing()),
      Row("factory_restore_switch")
          .R()
          .For({K160, HUB}, kMfg)
          .Case(On({K160}, {Any()}, 0x07, 0x21))
          .Case(On({HUB}, {None()}, kUnset, kUnset, kUnset)),
      Row("fan_speed_percentage")
          .W()
          .Bounds(0, 100, 1)
          .For({K160}, kMfg)
          .Case(On({K160}, {Any()}, 0x07, 0x06)),
      Row("fan_speed_rpm")
          .R()
          .For({K160}, kMfg)
          .Case(On({K160}, {None()}, 0x07, 0x07))
          .Decode(Decoder::UInt32BE),
      Row("fast_calibration")
          .W()
          .Bounds(1, 1, 1)
          .For({K120, K150, K160}, kRelDev)
          .Case(On({K120}, {From(1, 0, 0)}, 0x05, 0x0A))
          .Case(On({K150}, {From(2, 0, 0)}, 0x03, 0x02, 0x10))
          .Case(On({K160}, {From(0, 9, 0)}, 0x08, 0x0A)),
      Row("firmware_version", Base::FirmwareVersion)
          .R()
          .For({K120, K150, K160, HUB, BAR, POD}, kAllBuilds)
          .Case(On({K120}, {Any()}, 0x05, 0x01).Builds(kRelDev))
          .Case(On({K120}, {Any()}, 0x04, 0x01).Builds(kMfg))
          .Case(On({K150}, {Any()}, 0x01, 0x01, 0x02))
          .Case(On({K160}, {Any()}, 0x08, 0x01).Builds(kRelDev))
          .Case(On({K160}, {Any()}, 0x07, 0x01).Builds(kMfg))
          .Case(On(kZep, {Any()}, 0x00, 0x01, 0x08).Builds(kRelDev))
          .Case(On(kZep, {Any()}, 0x00, 0x01, 0x07).Builds(kMfg)),
      Row("firmware_version_chip1", Base::FirmwareVersion)
          .R()
          .For({K160, HUB}, kMfg)
          .Case(On({K160}, {Any()}, 0x07, 0x81))
          .Case(On({HUB}, {Any()}, 0x00, 0x01, 0x07).Routing()),
      Row("geometry_info")
          .R()
          .For({K160}, kRelDev)
          .Case(On({K160}, {From(1, 1, 206439)}, 0x08, 0x18))
          .Decode(Decoder::GeometryInfo),
      Row("zep_geometry_info")
          .R()
          .For({HUB}, kRelDev)
          .Case(On({HUB}, {From(1, 0, 0)}, 0x08, kUnset, 0x08))
          .Decode(Decoder::GeometryZepInfo),
      Row("gpio_calib_button")
          .R()
          .For({HUB}, kMfg)
          .Case(On({HUB}, {Any()}, 0x07, 0x05).Routing())
          .Decode(Decoder::GpioCalibButton)
          .Factory(FactorySetter::None),
      Row("gpio_status")
          .R()
          .For({K160}, kMfg)
          .Case(On({K160}, {Any()}, 0x07, 0xB4))
          .Decode(Decoder::GpioStatus)
          .Factory(FactorySetter::SetLongValue),
      Row("hw_revision")
          .R()
          .For({K120, K160, HUB, BAR, POD}, kAllBuilds)
          .Case(On({K120}, {From(1, 0, 0)}, 0x05, 0x0D).Builds(kRelDev))
          .Case(On({K120}, {Any()}, 0x04, 0x0B).Builds(kMfg))
          .Case(On({K160}, {Any()}, 0x08, 0x0D).Builds(kRelDev))
          .Case(On({K160}, {Any()}, 0x07, 0x0B).Builds(kMfg))
          .Case(On(kZep, {Any()}, 0x00, 0x04, 0x07)),
      Row("hw_revision_chip1")
          .R()
          .For({K160, HUB}, kMfg)
          .Case(On({K160}, {Any()}, 0x07, 0x8B))
          .Case(On({HUB}, {Any()}, 0x00, 0x04, 0x07).Routing()),
      Row("identify_bar_led")
          .W()
          .Bounds(1, 1, 1)
          .For({K160}, kRelDev)
          .Case(On({K160}, {From(1, 6, 255368)}, 0x08, 0x46)),
      IdentifyRow("identify_bar_0"),
      IdentifyRow("identify_bar_1"),
      IdentifyRow("identify_bar_2"),
      IdentifyRow("identify_bar_3"),
      IdentifyRow("identify_pod_0"),
      IdentifyRow("identify_pod_1"),
      Row("input_audio_stream_subscribe", Base::GetOnly)
          .R()
          .Hidden()
          .For({HUB, POD, BAR}, kAllBuilds)
          .Case(On({HUB, POD, BAR}, {Any()}, 0x07, 0x19, 0x07))
          .Decode(Decoder::InputAudioStreamSubscribe)
          .Factory(FactorySetter::SetValues)
          .Values(ValuesSetter::InputAudioStreamSubscribe),
      Row("jtag_lock")
          .R()
          .For({BAR, POD}, kMfg)
          .Case(On({BAR, POD}, {Any()}, 0x07, 0x1B))
          .Decode(Decoder::JtagLock),
      Row("lcd_colour").RW().Bounds(0, 7, 1).For({K120}, kMfg).Case(On({K120}, {Any()}, 0x04, 0x04)),
      Row("lcd_control")
          .RW()
          .Bounds(0, 1, 1)
          .Names({{0, "Off"}, {1, "On"}})
          .For({K120}, kMfg)
          .Case(On({K120}, {Any()}, 0x04, 0x03)),
      Row("led_flags")
          .RW()
          .Bounds(0, 255, 1)
          .For({K160, BAR, POD}, kMfg)
          .Case(On({K160}, {Any(), None()}, 0x07, 0x08))
          .Case(On({BAR, POD}, {None()}, kUnset, kUnset, 0x07)),
      Row("led_level")
          .W()
          .Bounds(1, 1, 1)
          .For({K160, HUB, BAR, POD}, kMfg)
          .Case(On({K160}, {Any()}, 0x07, 0x09))
          .Case(On(kZep, {Any()}, 0x07, 0x06))
          .Decode(Decoder::LedLevel)
          .Factory(FactorySetter::SetValues)
          .Value(ValueSetter::RefuseSingleValue)
          .Values(ValuesSetter::LedLevel),
      Row("location_infoext")
          .R()
          .For({K120, K150, K160, HUB}, kRelDev)
          .Case(On({K120}, {None()}, 0x05, 0x19))
          .Case(On({K150}, {None()}, 0x01, 0x19, 0x02))
          .Case(On({K160}, {From(1, 1, 206439)}, 0x08, 0x19))
          .Case(On({HUB}, {From(1, 0, 0)}, 0x08, kUnset, 0x08))
          .Decode(Decoder::LocationInfoEx),
      Row("location_info_tdoa")
          .R()
          .For({K160}, kRelDev)
          .Case(On({K160}, {From(2, 0, 0)}, 0x08, 0x16))
          .Decode(Decoder::LocationInfoTDoA),
      Row("low_power_mode")
          .R()
          .For({K160}, kMfg)
          .Case(On({K160}, {Any()}, 0x07, 0x16))
          .Factory(FactorySetter::None),
      Row("low_power_mode_chip1").R().For({K160}, kMfg).Case(On({K160}, {Any()}, 0x07, 0x96)),
      Row("mac_address")
          .R()
          .For(kZep, kMfg)
          .Case(On(kZep, {Any()}, 0x07, 0x03, 0x07).Builds(kMfg).Writable())
          .Case(On(kZep, {Any()}, kUnset, kUnset, kUnset))
          .Decode(Decoder::HexText)
          .Factory(FactorySetter::SetValues)
          .Values(ValuesSetter::SixBytes)
          .Text(TextSetter::MacAddressText),
      Row("mag_position")
          .R()
          .For({BAR, POD}, kMfg)
          .Case(On({BAR, POD}, {Any()}, 0x07, 0x13))
          .Decode(Decoder::Text),
      Row("mic_enable").W().Bounds(0, 255, 1).For({BAR, POD}, kMfg).Case(On({BAR, POD}, {Any()}, 0x07, 0x14)),
      Row("mic_enable_all")
          .W()
          .For({BAR, POD}, kMfg)
          .Case(On({BAR, POD}, {Any()}, 0x07, 0x15))
          .Factory(FactorySetter::None),
      Row("microphone_array_mute")
          .RW()
          .Bounds(0, 1, 1)
          .Names(falseTrue)
          .For({K150, K160}, kRelDev)
          .Case(On({K150}, {From(3, 9, 0)}, 0x01, 0x1B, 0x02))
          .Case(On({K160}, {From(1, 1, 0)}, 0x02, 0x1B, 0x08))
          .Decode(Decoder::ByteAndSettle),
      Row("microphone_gain")
          .RW()
          .Bounds(0, 18, 1)
          .For({K120, K150, K160, HUB}, kRelDev)
          .Case(On({K120}, {From(1, 5, 113256)}, 0x05, 0x25))
          .Case(On({K150}, {From(2, 5, 0)}, 0x01, 0x25, 0x02))
          .Case(On({K160}, {Below(1, 3, 0, 2, 0, 0)}, 0x08, 0x25))
          .Case(On({HUB}, {From(1, 0, 0)}, 0x08, 0x25)),
      Row("microphone_input_level").R().For({K150}, kRelDev).Case(On({K150}, {From(3, 4, 0)}, 0x02, 0x12)),
      Row("microphone_mute")
          .RW()
          .Bounds(0, 1, 1)
          .Names(falseTrue)
          .For({K120, K150, K160, HUB}, kRelDev)
          .Case(On({K120}, {From(1, 4, 0)}, 0x05, 0x27))
          .Case(On({K150}, {From(2, 4, 0)}, 0x01, 0x27, 0x02))
          .Case(On({K160}, {From(0, 9, 0)}, 0x08, 0x27))
          .Case(On({HUB}, {From(1, 0, 0)}, 0x08, 0x27))
          .Decode(Decoder::ByteAndSettle),
      Row("microphonic_pickup")
          .RW()
          .Bounds(0, 1, 1)
          .Names({{0, "Mono"}, {1, "Stereo"}})
          .For({K120, K150, K160, HUB}, kRelDev)
          .Case(On({K120}, {From(1, 0, 0)}, 0x05, 0x02))
          .Case(On({K150}, {From(2, 0, 0)}, 0x01, 0x02, 0x02))
          .Case(On({K160}, {Below(0, 9, 0, 2, 0, 0)}, 0x08, 0x02))
          .Case(On({HUB}, {From(1, 0, 0)}, 0x08, 0x02)),
      Row("microphone_select").RW().Bounds(0, 9, 1).For({K120}, kMfg).Case(On({K120}, {Any()}, 0x04, 0x02)),
      Row("microphone_open")
          .R()
          .Bounds(0, 1, 1)
          .Names({{0, "Closed"}, {1, "Open"}})
          .For({K120, K150, K160}, kRelDev)
          .Case(On({K120}, {From(1, 4, 0)}, 0x05, 0x29))
          .Case(On({K150}, {From(2, 4, 0)}, 0x01, 0x29, 0x02))
          .Case(On({K160}, {From(0, 9, 0)}, 0x08, 0x29)),
      Row("microphone_volume")
          .R()
          .Bounds(0, 20, 1)
          .For({K120, K150, K160}, kRelDev)
          .Case(On({K120}, {From(1, 3, 0)}, 0x05, 0x24))
          .Case(On({K150}, {From(2, 4, 0)}, 0x01, 0x24, 0x02))
          .Case(On({K160}, {From(0, 9, 0)}, 0x08, 0x24)),
  };
  // Returning the local by name lets the vector be moved or built in place rather than copied. No
  // row's address is taken until CommandRowsAM has stored the vector for good.
  return rows;
}

}  // namespace

// The first call runs BuildRows, and later calls return the same vector. The language lets just
// one thread initialise a function-local static while others wait, so callers need no lock. If
// BuildRows throws, the static stays uninitialised and the next call tries again.
const std::vector<CommandRow>& CommandRowsAM() {
  // The wrapper keeps the vector from being destroyed at exit, so references and row pointers
  // handed out earlier stay usable while other statics are torn down.
  static const platform::NoDestructor<std::vector<CommandRow>> rows(BuildRows());
  return *rows;
}

// Looks the name up in a hash map that is filled on the first call, which also builds the row
// table if nobody has asked for it yet. The match is exact, including case: "bar_0_info" is found,
// "BAR_0_INFO" gives null. The result points into the shared table, so the caller does not own it
// and must test it for null before use.
const CommandRow* FindCommandRowAM(const std::string& name) {
  // The lambda is called on the spot, so the map is complete before the static counts as
  // initialised and no thread can see it half filled.
  static const platform::NoDestructor<std::unordered_map<std::string, const CommandRow*>> index([] {
    std::unordered_map<std::string, const CommandRow*> map;
    // The loop variable must stay a reference: the address of a copy would dangle after each pass.
    // The map holds pointers into the static vector, so adding rows to that vector later could
    // move them and break every entry. emplace keeps the first entry of a name, so a second row
    // with that name would still be listed by CommandRowsAM but could not be found here.
    for (const CommandRow& row : CommandRowsAM()) map.emplace(row.name, &row);
    return map;
  }());
  auto it = index->find(name);
  // Null is an ordinary answer, not an error. Commands with classes of their own, such as
  // fw_build_type and audio_codec_register, have no row and end here as well.
  return it == index->end() ? nullptr : it->second;
}

// The position in the list is the index of the address: 0 is the primary and 1 the secondary. Both
// strings must equal the row names in BuildRows, since a lookup by a differing name would give
// null.
const std::vector<std::string>& BarAddressNames() {
  static const platform::NoDestructor<std::vector<std::string>> names(
      std::vector<std::string>{"bar_address_primary", "bar_address_secondary"});
  return *names;
}

// The four bars come first and the two pods follow, so pods start at index 4: index 3 is
// bar_3_info, 4 is pod_0_info and 5 is pod_1_info. Inserting a name in the middle would shift the
// meaning of each later index.
const std::vector<std::string>& ComponentInfoNames() {
  static const platform::NoDestructor<std::vector<std::string>> names(std::vector<std::string>{
      "bar_0_info", "bar_1_info", "bar_2_info", "bar_3_info", "pod_0_info", "pod_1_info"});
  return *names;
}

// Keeps the order of ComponentInfoNames, so one index names the same component in both lists: 4
// gives pod_0_info there and pod_0_info_calibrated here. Change the two lists together, along with
// the rows that CalibratedComponentInfoRow makes.
const std::vector<std::string>& CalibratedComponentInfoNames() {
  static const platform::NoDestructor<std::vector<std::string>> names(
      std::vector<std::string>{"bar_0_info_calibrated", "bar_1_info_calibrated", "bar_2_info_calibrated",
                               "bar_3_info_calibrated", "pod_0_info_calibrated", "pod_1_info_calibrated"});
  return *names;
}

// Follows the same order of bars and pods as the component information lists, so index 5 is
// identify_pod_1. Each name has its row from IdentifyRow.
const std::vector<std::string>& IdentifyZepSoundModuleNames() {
  static const platform::NoDestructor<std::vector<std::string>> names(
      std::vector<std::string>{"identify_bar_0", "identify_bar_1", "identify_bar_2", "identify_bar_3",
                               "identify_pod_0", "identify_pod_1"});
  return *names;
}

// These names have no rows in this table; HwRegistersBase takes its command name from here. It
// uses the same index for its bank table and for the layout of the values, so the order must agree
// in all three places. Index 4, for example, must remain emac_direct_mmd_register, the one bank
// whose reads take three values. A name added here needs a bank and a layout at the same position.
const std::vector<std::string>& HwRegisterNames() {
  static const platform::NoDestructor<std::vector<std::string>> names(
      std::vector<std::string>{"audio_codec_register", "poe_direct_register", "emac_direct_register",
                               "emac_physical_direct_register", "emac_direct_mmd_register"});
  return *names;
}

}  // namespace bexlon::device::configuration::am
