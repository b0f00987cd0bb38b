/*
 * Builds the static table of command rows that FindCommandRowNZ searches by name. A row says which
 * devices, firmware versions and builds admit a command, which identifier bytes it sends there,
 * and which decoder, setters and factory rule it uses. The small helpers produce families of rows
 * that differ only in name, function byte or range, and BuildRows merges them with the rows
 * written out in full. CommandRowsNZ keeps the result for the life of the program, and the name
 * index stores pointers into it, so the list must not change once built. The three name tables at
 * the end supply the row names of the indexed families.
 */
#include "device/configuration/commands_nz/CommandTableNZ.h"

#include <unordered_map>

#include "device/configuration/commands_nz/ReplyDecodersNZ.h"
#include "device/configuration/commands_nz/SettersNZ.h"
#include "platform/NoDestructor.h"

namespace bexlon::device::configuration::nz {

namespace {

using namespace table;  // NOLINT: the row vocabulary

// Shared by the rows where 0 means off and 1 means on in exactly these words. Check the direction
// before reusing it: "sleep_mode" has 0 as "Enabled" and 1 as "Disabled", so it spells out its own
// names. BuildRows dereferences this constant, so the first call of CommandRowsNZ has to come
// after this file's namespace-scope objects are initialised.
const platform::NoDestructor<ValueNames> kDisabledEnabled({{0, "Disabled"}, {1, "Enabled"}});

// A component slot of the ZEP hub: its serial number, read only.
CommandRow PodRow(int index) {
  // The function byte is the slot index plus one, because the slots count from 1 on the wire:
  // index 0 ("ZEP_AudioBar_0") asks with 0x01 and index 5 ("ZEP_MicPod_1") with 0x06. The index is
  // used unchecked, so it must lie within PodNames, 0 to 5. Reordering that table would attach a
  // name to another slot's function byte.
  return Row(PodNames()[static_cast<std::size_t>(index)])
      .R()
      .Hidden()
      .For({HUB}, kAllBuilds)
      .Case(On({HUB}, {Any()}, 0x09, index + 1, 0x08))
      .Decode(DecodeComponentSerial);
}

// One reading of one PoE port of the ZEP hub; the request carries the
// port's selector byte (PoEStatusBase).
CommandRow PoERow(PoEStatusKind kind, int port) {
  // The number of the kind does two jobs below: it picks the block of six names in PoEStatusNames
  // and it offsets the function byte from 0x0C. The enumerators must therefore keep the order of
  // those blocks: status, voltage, current.
  const int k = static_cast<int>(kind);
  // Example: Current is the third block, so k is 2, and port 3 gives name 2 * 6 + 3 = 15,
  // "poe_current_3", with function byte 0x0C + 2 = 0x0E. The six ports of a kind share one
  // function byte, so only the selector tells them apart. Its form depends on the kind: status
  // rows use the port index rule, voltage and current rows the port mask rule. A port outside 0 to
  // 5 would take a name from the neighbouring block or run past the table.
  return Row(PoEStatusNames()[static_cast<std::size_t>(k * 6 + port)])
      .R()
      .For({HUB}, kMfg)
      .Case(On({HUB}, {Any()}, 0x05, 0x0C + k, 0x07).Routing())
      .Factory(kind == PoEStatusKind::Status ? FactorySetter::PortIndexAlways
                                             : FactorySetter::PortMaskAlways);
}

// One zone of the KRN160 (ZoneDefinitionBase decodes and sets it).
CommandRow ZoneRow(int index) {
  // Zone 0 uses function byte 0x20 and zone 7 uses 0x27, which keeps the definitions clear of the
  // flag and gain rows at 0x10 to 0x16 under the same 0x21. The name lookup is unchecked, so the
  // index must stay within 0 to 7. The factory rule passes on the whole list of requested values,
  // since a definition is more than one number.
  return Row(ZoneDefinitionNames()[static_cast<std::size_t>(index)])
      .RW()
      .Bounds(1, 1, 1)
      .For({K160}, kRelDev)
      .Case(On({K160}, {From(1, 3, 0)}, 0x21, 0x20 + index, 0x08))
      .Factory(FactorySetter::SetValues);
}

// A zone limit of the KRN120, which no firmware offers.
CommandRow ZoneLimitRow(const char* name, int function, std::int64_t min, std::int64_t max) {
  // The x, y and z limits reach 4500 and go down to -2250, which one byte cannot hold, hence the
  // signed 16-bit big-endian decoder: the bytes F7 36 read as -2250. The matching setter for a
  // single value is ZoneLimitsValue. No factory rule or vector setter is named, so those two stay
  // at the row's defaults. The device and version case still has to be present, because it carries
  // the identifiers.
  return Row(name)
      .RW()
      .Bounds(min, max, 1)
      .For({K120}, kRelDev)
      .Case(On({K120}, {None()}, 0x21, function, 0x05))
      .Decode(Decoder::Int16BE)
      .Value(ZoneLimitsValue);
}

// Builds the row of one per-zone flag set of the KRN160. The four sets differ only in name and
// function byte, 0x10 to 0x13, so a change made here reaches the definition, enable, type and
// permanence flags alike.
CommandRow ZoneFlagsRow(const char* name, int function) {
  // The decoder and both setters belong together: they have to agree on how the flags are laid out
  // in the payload, so change them as a group. The factory rule hands over the full list of
  // requested values, which means a command built through the registry enters by ZoneFlagsValues
  // even when one value is given. ZoneFlagsValue serves callers that use SetValue directly on the
  // finished command.
  return Row(name)
      .RW()
      .Bounds(1, 1, 1)
      .For({K160}, kRelDev)
      .Case(On({K160}, {From(1, 3, 0)}, 0x21, function, 0x08))
      .Decode(DecodeZoneFlags)
      .Factory(FactorySetter::SetValues)
      .Value(ZoneFlagsValue)
      .Values(ZoneFlagsValues);
}

// The zone gains are signed: read back as written. The factory hands over
// all values, so the default setter takes exactly one.
CommandRow ZoneGainRow(const char* name, int function) {
  // The range runs below zero, so the plain unsigned byte reading will not do: in a signed byte
  // -12 is 0xF4, which would otherwise show up as 244. Step 1 allows whole numbers from -12 to 12.
  // No setter is named here, so the limits in Bounds are what describes a valid gain.
  return Row(name)
      .RW()
      .Bounds(-12, 12, 1)
      .For({K160}, kRelDev)
      .Case(On({K160}, {From(1, 3, 0)}, 0x21, function, 0x08))
      .Decode(DecodeSignedByte)
      .Factory(FactorySetter::SetValues);
}

// Builds the row of one of the two storage slots, function bytes 0x43 and 0x44. Data can be
// written in one way only, as a vector of values. The entry points for a single value and for text
// are both set to refusing setters, so a caller cannot store something by a route that
// RpiDataStorageValues does not see.
CommandRow DataStorageRow(const char* name, int function) {
  // This family is built on the Ex base, unlike the zone families above. It names no Bounds, so
  // RpiDataStorageValues is where limits on the data belong. The SetValues factory rule matters
  // here: a rule that passes one value through SetValue would end in RefuseRpiDataStorageValue,
  // and no registry write could succeed.
  return Row(name, Base::Ex)
      .RW()
      .For({K160}, kRelDev)
      .Case(On({K160}, {From(0, 9, 0)}, 0x08, function, 0x08))
      .Decode(DecodeRpiDataStorage)
      .Factory(FactorySetter::SetValues)
      .Value(RefuseRpiDataStorageValue)
      .Values(RpiDataStorageValues)
      .Text(RefuseRpiDataStorageText);
}

// A manufacturing test of the KRN160's second board; a write always sends
// the command's maximum.
Row TestRow(const char* name, int function, bool withZepHub) {
  // A named builder is needed because the hub's case is added only on a condition, which one
  // chained expression cannot express. The function returns the builder type and not CommandRow,
  // so that BuildRows can go on chaining a decoder or a setter onto the result, as it does for
  // "test_emmc" with Decoder::UInt16BE and TestEmmcValue.
  Row row(name);
  // Both arms of the conditional spell out the vector type, since a bare braced list is not an
  // expression and cannot stand there. With bounds 1 to 1 the maximum that the UpperBound rule
  // sends is 1, whatever the caller asked for. The tests exist in manufacturing builds only.
  row.RW()
      .Bounds(1, 1, 1)
      .For(withZepHub ? std::vector<std::int32_t>{K160, HUB} : std::vector<std::int32_t>{K160}, kMfg)
      .Case(On({K160}, {Any()}, 0x07, function, 0x07))
      .Factory(FactorySetter::UpperBound);
  // The hub is listed as a device of the row, but its case admits no firmware version and has none
  // of the three identifiers set. The hub is thus known to the table while no request can be
  // formed for it. If a hub firmware gains the test, this case needs both a version range and real
  // identifiers.
  if (withZepHub) row.Case(On({HUB}, {None()}, kUnset, kUnset, kUnset));
  // The caller gets the builder by value, so the decoders and setters chained on afterwards change
  // that one row and leave the other tests as they are.
  return row;
}

// Assembles the rows in their final order: first the list written out below, then the component
// slots inserted behind the first six rows, then the eight zones at the end. Names must be unique
// across all three sources, because FindCommandRowNZ keeps just one row per name. A new row placed
// among the first six moves the insertion point of the slots, so the offset used there has to move
// with it.
std::vector<CommandRow> BuildRows() {
  // Settings on the row hold for the whole command, and settings on a case refine them for that
  // device, version range and build. "speaker_mute" takes 0 to 1, but its hub case widens that to
  // 0 to 4. "serial_number" is read only, but its manufacturing case for the ZEP devices is marked
  // writable. The same command may also use other identifiers per build: on the KRN120 the serial
  // number is 0x05, 0x0B in release and development builds and 0x04, 0x17 in manufacturing builds.
  // Change such cases one by one.
  std::vector<CommandRow> rows{
      // ---- identity writes, package update, stream subscription ----
      Row("new_box_address")
          .W()
          .Bounds(1, 1, 1)
          .For({K160}, kMfg)
          .Case(On({K160}, {Any()}, 0x07, 0x0D, 0x07))
          .Factory(FactorySetter::SetValues)
          .Value(ValueSetter::RefuseSingleValue)
          .Values(ValuesSetter::SixBytes)
          .Text(TextSetter::MacAddressText),
      Row("new_serial_number")
          .W()
          .Bounds(1, 1, 1)
          .For({K160}, kMfg)
          .Case(On({K160}, {Any()}, 0x07, 0x0C, 0x07))
          .Factory(FactorySetter::SetValues)
          .Value(RefuseNewSerialNumberValue)
          .Values(NewSerialNumberValues)
          .Text(NewSerialNumberText),
      Row("zupkg")
          .W()
          .Hidden()
          .Names({{0, "Validate"}, {1, "LinuxFwup"}, {2, "Decrypt"}, {3, "StartParse"}})
          .For({HUB}, kAllBuilds)
          .Case(On({HUB}, {Any()}, 0x00, 0x0A, kUnset))
          .Factory(FactorySetter::SetValues)
          .Value(ValueSetter::RefuseSingleValue)
          .Values(ZupkgValues),
      Row("zupkg_stat")
          .R()
          .Hidden()
          .For({HUB}, kAllBuilds)
          .Case(On({HUB}, {Any()}, 0x00, 0x0B, kUnset))
          .Decode(DecodeZupkgStat)
          .Factory(FactorySetter::SetValues)
          .Value(ValueSetter::RefuseSingleValue)
          .Values(ZupkgStatValues)
          .Rule(ZupkgStatOperator),
      Row("noise_reduction_level")
          .RW()
          .Bounds(0, 2, 1)
          .Names({{0, "Low"}, {1, "Medium"}, {2, "High"}})
          .For({K120, K150, K160, HUB}, kRelDev)
          .Case(On({K120}, {From(1, 0, 0)}, 0x12, 0x01, 0x05))
          .Case(On({K150}, {From(2, 0, 0)}, 0x12, 0x01, 0x02))
          .Case(On({K160}, {From(1, 2, 0)}, 0x12, 0x01, 0x08).Names({{255, "Off"}}, 2))
          .Case(On({HUB}, {From(1, 0, 0)}, 0x08, 0x01, 0x08)),
      Row("output_audio_stream_subscribe", Base::GetOnly)
          .R()
          .Hidden()
          .NoDelay()
          .For({HUB, POD, BAR}, kAllBuilds)
          .Case(On({HUB, POD, BAR}, {Any()}, 0x07, 0x18, 0x07))
          .Decode(DecodeOutputAudioStreamSubscribe)
          .Factory(FactorySetter::SetValues)
          .Values(OutputAudioStreamValues)
          .Rule(RequestedOperator),
      // ---- presentation ----
      Row("presentation_mode_enabled_state")
          .RW()
          .Bounds(0, 1, 1)
          .Names(*kDisabledEnabled)
          .For({K120, K150, K160, HUB}, kRelDev)
          .Case(On({K120}, {From(2, 7, 0)}, 0x21, 0x00, 0x05))
          .Case(On({K150}, {From(2, 0, 0)}, 0x01, 0x08, 0x02))
          .Case(On({K160}, {None()}, 0x08, 0x08, 0x08))
          .Case(On({HUB}, {From(1, 0, 0)}, 0x08, 0x00, 0x08)),
      Row("presentation_mode")
          .RW()
          .Bounds(0, 2, 1)
          .Names({{0, "Off"}, {1, "Active"}, {2, "Configuration"}})
          .For({K120, K150, K160, HUB}, kRelDev)
          .Case(On({K120}, {From(2, 7, 0)}, 0x21, 0x01, 0x05))
          .Case(On({K150}, {From(2, 0, 0)}, 0x01, 0x10, 0x02))
          .Case(On({K160}, {None()}, 0x08, 0x10, 0x08))
          .Case(On({HUB}, {From(1, 0, 0)}, 0x08, 0x00, 0x08)),
      Row("presenter_bar_id")
          .RW()
          .Bounds(0, 1, 1)
          .Names({{0, "0"}, {1, "1"}})
          .For({K150}, kRelDev)
          .Case(On({K150}, {From(2, 0, 0)}, 0x01, 0x11, 0x02)),
      // ---- PoE and power ----
      Row("poe_reset", Base::Ex)
          .W()
          .Bounds(0, 1, 1)
          .For({HUB}, kMfg)
          .Case(On({HUB}, {From(0, 3, 0)}, 0x01, 0x04, 0x07).Routing()),
      Row("poe_runctrl")
          .RW()
          .Bounds(0, 1, 1)
          .For({HUB}, kMfg)
          .Case(On({HUB}, {Any()}, 0x07, 0x08, 0x07).Routing())
          .Decode(DecodePoERunCtrl),
      PoERow(PoEStatusKind::Current, 0),
      PoERow(PoEStatusKind::Current, 1),
      PoERow(PoEStatusKind::Current, 2),
      PoERow(PoEStatusKind::Current, 3),
      PoERow(PoEStatusKind::Current, 4),
      PoERow(PoEStatusKind::Current, 5),
      Row("poe_data_test")
          .W()
          .Bounds(0, 1, 1)
          .For({HUB}, kMfg)
          .Case(On({HUB}, {Any()}, 0x07, 0x0B, 0x07).Routing()),
      Row("poe_led_test")
          .W()
          .For({HUB}, kMfg)
          .Case(On({HUB}, {From(0, 3, 0)}, 0x07, 0x09, 0x07).Routing())
          .Factory(FactorySetter::SetValues)
          .Value(RefusePoELedTestValue)
          .Values(PoELedTestValues),
      Row("poe_global_status")
          .R()
          .For({HUB}, kMfg)
          .Case(On({HUB}, {Any()}, 0x05, 0x0B, 0x07).Routing())
          .Decode(DecodePoEGlobalStatus),
      PoERow(PoEStatusKind::Status, 0),
      PoERow(PoEStatusKind::Status, 1),
      PoERow(PoEStatusKind::Status, 2),
      PoERow(PoEStatusKind::Status, 3),
      PoERow(PoEStatusKind::Status, 4),
      PoERow(PoEStatusKind::Status, 5),
      PoERow(PoEStatusKind::Voltage, 0),
      PoERow(PoEStatusKind::Voltage, 1),
      PoERow(PoEStatusKind::Voltage, 2),
      PoERow(PoEStatusKind::Voltage, 3),
      PoERow(PoEStatusKind::Voltage, 4),
      PoERow(PoEStatusKind::Voltage, 5),
      Row("poe0_status")
          .R()
          .For({K160}, kMfg)
          .Case(On({K160}, {Any()}, 0x07, 0xB0, 0x07))
          .Decode(DecodePoEChannelStatus),
      Row("poe1_status")
          .R()
          .For({K160}, kMfg)
          .Case(On({K160}, {Any()}, 0x07, 0xB1, 0x07))
          .Decode(DecodePoEChannelStatus),
      Row("poe_interrupt").R().For({K160}, kMfg).Case(On({K160}, {Any()}, 0x07, 0x24, 0x07)),
      Row("power_reset", Base::Ex)
          .W()
          .Bounds(1, 1, 1)
          .For({K160, BAR, POD, HUB}, kMfg)
          .Case(On({K160, BAR, POD}, {Any()}, 0x07, 0x23, 0x07))
          .Case(On({HUB}, {Any()}, 0x01, 0x01, 0x07))
          .Value(PowerResetValue),
      Row("power_reset_state").R().For({K160}, kMfg).Case(On({K160}, {Any()}, 0x07, 0xA3, 0x07)),
      Row("primary_chip_id").R().For({K160}, kMfg).Case(On({K160}, {Any()}, 0x07, 0x28, 0x07)),
      Row("publish_opcode")
          .RW()
          .Hidden()
          .For(kZep, kAllBuilds)
          .Case(On(kZep, {Any()}, 0x02, 0x03, 0x07).Builds(kMfg))
          .Case(On(kZep, {Any()}, 0x02, 0x03, 0x08).Builds(kRelDev))
          .Decode(DecodePublishOpcode)
          .Factory(FactorySetter::SetValuesAlways)
          .Values(PublishOpcodeValues)
          .Rule(PublishOpcodeOperator),
      // ---- clock, recovery version, room ----
      Row("real_time_clock")
          .RW()
          .For({HUB}, kAllBuilds)
          .Case(On({HUB}, {Any()}, 0x00, 0x05, 0x08).Builds(kMfg))
          .Case(On({HUB}, {Any()}, 0x00, 0x05, 0x08).Builds(kRelDev).Hidden())
          .Decode(DecodeRealTimeClock)
          .Factory(FactorySetter::SetValues)
          .Values(RealTimeClockValues),
      Row("recovery_firmware_version", Base::FirmwareVersion)
          .R()
          .For({K120, K160}, kAllBuilds)
          .Case(On({K120}, {From(1, 0, 0)}, 0x05, 0x34, 0x05).Builds(kRelDev))
          .Case(On({K120}, {Any()}, 0x04, 0x1D, 0x04).Builds(kMfg))
          .Case(On({K160}, {From(0, 9, 0)}, 0x08, 0x34, 0x08).Builds(kRelDev))
          .Case(On({K160}, {From(0, 9, 0)}, 0x07, 0x1D, 0x07).Builds(kMfg)),
      Row("reset_configuration")
          .W()
          .Bounds(1, 1, 1)
          .For({K120, K150, K160, HUB}, kRelDev)
          .Case(On({K120}, {From(1, 0, 0)}, 0x05, 0x06, 0x05))
          .Case(On({K150}, {From(2, 0, 0)}, 0x01, 0x06, 0x02))
          .Case(On({K160}, {From(0, 9, 0)}, 0x08, 0x06, 0x08))
          .Case(On({HUB}, {From(1, 0, 0)}, 0x08, 0x06, 0x08)),
      Row("room_temperature")
          .R()
          .For({K120, K160}, kRelDev)
          .Case(On({K120}, {From(1, 0, 0)}, 0x05, 0x30, 0x05))
          .Case(On({K160}, {None()}, 0x08, 0x30, 0x08)),
      // Served by the device core through "room_dimensions_internal": no
      // identifiers of its own.
      Row("room_dimensions")
          .RW()
          .For({K160}, kRelDev)
          .Case(On({K160}, {From(2, 0, 0)}, kUnset, kUnset, kUnset))
          .Factory(FactorySetter::SetValues),
      Row("room_dimensions_internal")
          .RW()
          .Hidden()
          .For({K160}, kRelDev)
          .Case(On({K160}, {From(2, 0, 0)}, 0x08, 0x17, 0x08))
          .Decode(DecodeRoomDimensionsInternal)
          .Factory(FactorySetter::SetValues)
          .Value(RefuseRoomDimensionsValue)
          .Values(RoomDimensionsInternalValues),
      // The hub defines no function byte for it; 0 is sent.
      Row("zep_room_dimensions")
          .RW()
          .Bounds(0, 1, 1)
          .For({HUB}, kRelDev)
          .Case(On({HUB}, {From(1, 0, 0)}, 0x08, kUnset, 0x08))
          .Decode(DecodeRoomDimensionsZep)
          .Factory(FactorySetter::SetValues)
          .Values(RoomDimensionsZepValues),
      // ---- second-board tests and storage ----
      Row("rpi_gpio_test")
          .W()
          .For({HUB}, kMfg)
          .Case(On({HUB}, {From(0, 3, 0)}, 0x07, 0x0F, 0x07))
          .Factory(FactorySetter::SetValues)
          .Value(RefuseRpiGpioTestValue)
          .Values(RpiGpioTestValues),
      Row("rpi_led_state")
          .W()
          .Bounds(1, 1, 1)
          .For({K160}, kRelDev)
          .Case(On({K160}, {From(0, 9, 0)}, 0x08, 0x42, 0x08))
          .Decode(DecodeRpiLedState)
          .Factory(FactorySetter::SetValues)
          .Value(ValueSetter::RefuseSingleValue)
          .Values(RpiLedStateValues),
      Row("rpi_detect_status", Base::Ex)
          .R()
          .Bounds(1, 1, 1)
          .For({K160}, kAllBuilds)
          .Case(On({K160}, {From(100, 0, 0)}, 0x08, 0x40, 0x08).Builds(kRelDev))
          .Case(On({K160}, {Any()}, 0x07, 0x40, 0x07).Builds(kMfg)),
      Row("rpi_running_status", Base::Ex)
          .W()
          .Bounds(1, 1, 1)
          .For({K160}, kAllBuilds)
          .Case(On({K160}, {From(100, 0, 0)}, 0x08, 0x41, 0x08).Builds(kRelDev))
          .Case(On({K160}, {From(0, 9, 0)}, 0x07, 0x41, 0x07).Builds(kMfg)),
      DataStorageRow("rpi_data_storage_1", 0x43),
      DataStorageRow("rpi_data_storage_2", 0x44),
      Row("rt60")
          .R()
          .For({K120, K150, K160, HUB}, kRelDev)
          .Case(On({K120}, {From(1, 3, 0)}, 0x05, 0x3A, 0x05))
          .Case(On({K150}, {From(2, 4, 0)}, 0x01, 0x3A, 0x02))
          .Case(On({K160}, {From(1, 1, 0)}, 0x08, 0x3A, 0x08))
          .Case(On({HUB}, {From(1, 0, 0)}, 0x08, 0x3A, 0x08))
          .Decode(DecodeRt60),
      Row("second_bar_info")
          .RW()
          .For({K160}, kRelDev)
          .Case(On({K160}, {From(2, 0, 0)}, kUnset, kUnset, kUnset))
          .Factory(FactorySetter::SetValues),
      Row("secondary_chip_id").R().For({K160}, kMfg).Case(On({K160}, {Any()}, 0x07, 0xA8, 0x07)),
      Row("selected_motif")
          .RW()
          .Bounds(0, 3, 1)
          .Names({{0, "Classic"}, {1, "Dot"}, {2, "ClassicWithTime"}, {3, "DotWithTime"}})
          .For({K120}, kRelDev)
          .Case(On({K120}, {From(1, 0, 0)}, 0x06, 0x01, 0x05)),
      // Every version qualifies through the first range; the second is the
      // product's own.
      Row("serial_number")
          .R()
          .For({K120, K160, HUB, POD, BAR}, kAllBuilds)
          .Case(On({K120}, {Any(), Any()}, 0x05, 0x0B, 0x05).Builds(kRelDev))
          .Case(On({K120}, {Any(), Any()}, 0x04, 0x17, 0x04).Builds(kMfg))
          .Case(On({K160}, {Any(), From(0, 10, 0)}, 0x08, 0x0B, 0x08).Builds(kRelDev))
          .Case(On({K160}, {Any(), Any()}, 0x07, 0x17, 0x07).Builds(kMfg))
          .Case(On(kZep, {Any(), From(0, 10, 0)}, 0x00, 0x02, 0x08).Builds(kRelDev))
          .Case(On(kZep, {Any(), Any()}, 0x07, 0x02, 0x07).Builds(kMfg).Writable())
          .Decode(Decoder::SerialNumberText)
          .Factory(FactorySetter::SetValues)
          .Value(RefuseSerialNumberValue)
          .Values(SerialNumberValues)
          .Text(SerialNumberText),
      Row("signal_to_noise_ratio")
          .R()
          .For({K120, K150, K160, HUB}, kRelDev)
          .Case(On({K120}, {From(1, 3, 0)}, 0x05, 0x37, 0x05))
          .Case(On({K150}, {From(2, 4, 0)}, 0x01, 0x37, 0x02))
          .Case(On({K160}, {From(1, 1, 0)}, 0x08, 0x37, 0x08))
          .Case(On({HUB}, {From(1, 0, 0)}, 0x08, 0x37, 0x08))
          .Decode(Decoder::UInt16BE),
      Row("sleep_mode")
          .RW()
          .Bounds(0, 1, 1)
          .Names({{0, "Enabled"}, {1, "Disabled"}})
          .For({K120, K150, K160}, kRelDev)
          .Case(On({K120}, {From(1, 0, 0)}, 0x05, 0x07, 0x05))
          .Case(On({K150}, {From(2, 0, 0)}, 0x01, 0x07, 0x02))
          .Case(On({K160}, {None()}, 0x08, 0x07, 0x08)),
      // ---- speaker ----
      Row("speaker_bass_level")
          .RW()
          .Bounds(0, 100, 1)
          .For({K120, K150, K160, HUB}, kRelDev)
          .Case(On({K120}, {From(1, 0, 0)}, 0x05, 0x05, 0x05))
          .Case(On({K150}, {From(2, 0, 0)}, 0x01, 0x05, 0x02))
          .Case(On({K160}, {From(0, 9, 0)}, 0x08, 0x05, 0x08))
          .Case(On({HUB}, {From(1, 0, 0)}, 0x08, 0x05, 0x08)),
      Row("speaker_connect")
          .W()
          .Bounds(0, 255, 1)
          .For({BAR, POD}, kMfg)
          .Case(On({BAR, POD}, {Any()}, 0x07, 0x1C, 0x07)),
      Row("speaker_enable")
          .W()
          .Bounds(0, 255, 1)
          .For({BAR, POD}, kMfg)
          .Case(On({BAR, POD}, {Any()}, 0x07, 0x16, 0x07)),
      Row("speaker_input_level")
          .RW()
          .Bounds(0, 100, 1)
          .For({K150}, kRelDev)
          .Case(On({K150}, {From(3, 4, 0)}, 0x02, 0x11, 0x02)),
      Row("speaker_mute")
          .RW()
          .Bounds(0, 1, 1)
          .Names({{0, "not_muted"}, {1, "muted"}})
          .For({K120, K150, K160, HUB}, kRelDev)
          .Case(On({K120}, {From(1, 4, 0)}, 0x05, 0x23, 0x05))
          .Case(On({K150}, {From(2, 4, 0)}, 0x01, 0x23, 0x02))
          .Case(On({K160}, {From(0, 9, 0)}, 0x08, 0x23, 0x08))
          .Case(On({HUB}, {Any()}, 0x08, 0x00, 0x08).Bounds(0, 4, 1))
          .Factory(FactorySetter::ZepHubMute),
      Row("speaker_open")
          .R()
          .Bounds(0, 1, 1)
          .Names({{0, "Closed"}, {1, "Open"}})
          .For({K120, K150, K160}, kRelDev)
          .Case(On({K120}, {From(1, 4, 0)}, 0x05, 0x28, 0x05))
          .Case(On({K150}, {From(2, 4, 0)}, 0x01, 0x28, 0x02))
          .Case(On({K160}, {From(0, 9, 0)}, 0x08, 0x28, 0x08)),
      Row("stereophonic_output")
          .RW()
          .Bounds(0, 1, 1)
          .Names({{0, "Mono"}, {1, "Stereo"}})
          .For({K120, K150, K160}, kRelDev)
          .Case(On({K120}, {From(1, 0, 0)}, 0x05, 0x03, 0x05))
          .Case(On({K150}, {Below(2, 0, 0, 3, 2, 46)}, 0x01, 0x03, 0x02))
          .Case(On({K160}, {Below(0, 9, 0, 1, 6, 0)}, 0x08, 0x03, 0x08)),
      Row("speaker_treble_level")
          .RW()
          .Bounds(0, 100, 1)
          .For({K120, K150, K160, HUB}, kRelDev)
          .Case(On({K120}, {From(1, 0, 0)}, 0x05, 0x04, 0x05))
          .Case(On({K150}, {From(2, 0, 0)}, 0x01, 0x04, 0x02))
          .Case(On({K160}, {From(0, 9, 0)}, 0x08, 0x04, 0x08))
          .Case(On({HUB}, {From(1, 0, 0)}, 0x08, 0x04, 0x08)),
      Row("speaker_volume_down")
          .W()
          .Bounds(1, 1, 1)
          .For({K120, K150, K160, HUB}, kRelDev)
          .Case(On({K120}, {From(1, 4, 0)}, 0x05, 0x22, 0x05))
          .Case(On({K150}, {From(2, 0, 0)}, 0x01, 0x22, 0x02))
          .Case(On({K160}, {From(0, 9, 0)}, 0x08, 0x22, 0x08))
          .Case(On({HUB}, {Any()}, 0x08, 0x00, 0x08).Bounds(1, 2, 1))
          .Decode(Decoder::ByteAndSettle)
          .Factory(FactorySetter::ZepHubStep2),
      Row("speaker_volume")
          .R()
          .For({K120, K150, K160, HUB}, kRelDev)
          .Case(On({K120}, {From(1, 4, 0)}, 0x05, 0x20, 0x05))
          .Case(On({K150}, {From(2, 4, 0)}, 0x01, 0x20, 0x02))
          .Case(On({K160}, {From(0, 9, 0)}, 0x08, 0x20, 0x08))
          .Case(On({HUB}, {Any()}, 0x01, 0x10, 0x08)),
      Row("speaker_volume_up")
          .W()
          .Bounds(1, 1, 1)
          .For({K120, K150, K160, HUB}, kRelDev)
          .Case(On({K120}, {From(1, 4, 0)}, 0x05, 0x21, 0x05))
          .Case(On({K150}, {From(2, 0, 0)}, 0x01, 0x21, 0x02))
          .Case(On({K160}, {From(0, 9, 0)}, 0x08, 0x21, 0x08))
          .Case(On({HUB}, {Any()}, 0x01, 0x00, 0x08))
          .Decode(Decoder::ByteAndSettle)
          .Factory(FactorySetter::ZepHubStep1),
      // ---- manufacturing tests, service commands, time ----
      Row("spi_status")
          .R()
          .For({K160}, kMfg)
          .Case(On({K160}, {Any()}, 0x07, 0xB3, 0x07))
          .Decode(DecodeSpiStatus)
          .Factory(FactorySetter::UpperBoundLong),
      Row("sticky_errors")
          .RW()
          .Hidden()
          .For(kZep, kAllBuilds)
          .Case(On(kZep, {Any()}, 0x05, 0x00, kUnset))
          .Decode(DecodeStickyErrors)
          .Factory(FactorySetter::SetValuesAlways)
          .Values(StickyErrorsValues)
          .Rule(StickyErrorsOperator),
      Row("tape_loop_mode")
          .RW()
          .Bounds(0, 7, 7)
          .Names({{0, "Normal"}, {7, "Snap"}})
          .For({K160, HUB}, kRelDev)
          .Case(On({K160}, {From(2, 0, 0)}, 0x08, 0x50, 0x08))
          .Case(On({HUB}, {From(1, 0, 0)}, 0x08, 0x50, 0x08))
          .Value(TapeLoopModeValue),
      Row("time")
          .RW()
          .Bounds(1, 1, 1)
          .For({K120}, kRelDev)
          .Case(On({K120}, {From(1, 0, 0)}, 0x06, 0x03, 0x05))
          .Decode(DecodeTime)
          .Factory(FactorySetter::SetValues)
          .Value(ValueSetter::RefuseSingleValue)
          .Values(TimeValues),
      TestRow("test_aux_loopback", 0xB5, true).Decode(DecodeSpiStatus),
      Row("test_eeprom")
          .RW()
          .Bounds(1, 1, 1)
          .For({K160, HUB, BAR, POD}, kMfg)
          .Case(On({K160}, {Any()}, 0x07, 0x0E, 0x07))
          .Case(On(kZep, {Any()}, 0x07, 0x00, 0x07))
          .Factory(FactorySetter::UpperBound)
          .Value(TestEepromValue)
          .Rule(TestEepromWriteOnlyOnZep),
      TestRow("test_emmc", 0x18, false).Decode(Decoder::UInt16BE).Value(TestEmmcValue),
      TestRow("test_emmc_chip1", 0x98, false).Decode(Decoder::UInt16BE).Value(TestEmmcValue),
      TestRow("test_ethernet_loopback", 0x0F, true).Decode(DecodeSpiStatus),
      Row("qlp_discover")
          .R()
          .Hidden()
          .For({HUB, POD, BAR}, kAllBuilds)
          .Case(On({HUB, POD, BAR}, {Any()}, 0x00, 0x08, kUnset))
          .Decode(DecodeQlpDiscover)
          .Factory(FactorySetter::None),
      Row("qlp_ping", Base::Ex)
          .W()
          .Hidden()
          .Bounds(1, 1, 1)
          .For(kZep, kAllBuilds)
          .Case(On(kZep, {Any()}, 0x00, 0x00, 0x07))
          .Factory(FactorySetter::None)
          .Rule(WriteOperator),
      Row("up_time")
          .R()
          .For({K120, K150, K160}, kAllBuilds)
          .Case(On({K120}, {From(1, 0, 0)}, 0x05, 0x1D, 0x05).Builds(kRelDev))
          .Case(On({K120}, {Any()}, 0x04, 0x19, 0x04).Builds(kMfg))
          .Case(On({K150}, {From(2, 5, 0)}, 0x01, 0x1D, 0x02))
          .Case(On({K160}, {Any()}, 0x08, 0x1D, 0x08).Builds(kRelDev))
          .Case(On({K160}, {Any()}, 0x07, 0x19, 0x07).Builds(kMfg))
          .Decode(Decoder::UInt32BE),
      Row("up_time_chip1")
          .R()
          .For({K160}, kMfg)
          .Case(On({K160}, {Any()}, 0x07, 0x99, 0x07))
          .Decode(Decoder::UInt32BE),
      // ---- USB ----
      Row("usb_input_level")
          .RW()
          .Bounds(0, 100, 1)
          .For({K150}, kRelDev)
          .Case(On({K150}, {From(3, 4, 0)}, 0x02, 0x13, 0x02)),
      Row("usb_speed_mode", Base::Ex)
          .W()
          .Bounds(1, 2, 1)
          .Names({{1, "full"}, {2, "high"}})
          .For({K120, K160}, kRelDev)
          .Case(On({K120}, {From(1, 5, 0)}, 0x05, 0x3C, 0x05))
          .Case(On({K160}, {From(1, 5, 0)}, 0x08, 0x3C, 0x08))
          .Rule(UsbSpeedModeReadable),
      Row("usb_reset", Base::Ex)
          .W()
          .Bounds(1, 1, 1)
          .For({K160, HUB}, kMfg)
          .Case(On({K160}, {Any()}, 0x07, 0x27, 0x07))
          .Case(On({HUB}, {Any()}, 0x01, 0x02, 0x07)),
      // ---- voice amplification ----
      Row("voice_amplification")
          .RW()
          .Bounds(0, 1, 1)
          .Names({{0, "Off"}, {1, "On"}})
          .For({K150, K160, HUB}, kRelDev)
          .Case(On({K150}, {From(2, 4, 0)}, 0x02, 0x16, 0x02))
          .Case(On({K160}, {From(1, 1, 0)}, 0x02, 0x16, 0x08))
          .Case(On({HUB}, {From(1, 0, 0)}, 0x08, 0x16, 0x08))
          .Decode(Decoder::ByteAndSettle),
      Row("voice_amplification_level")
          .RW()
          .Bounds(0, 40, 1)
          .For({K150, K160, HUB}, kRelDev)
          .Case(On({K150}, {From(2, 4, 0)}, 0x02, 0x17, 0x02))
          .Case(On({K160}, {From(1, 1, 0)}, 0x02, 0x17, 0x08))
          .Case(On({HUB}, {From(1, 0, 0)}, 0x08, 0x17, 0x08))
          .Decode(Decoder::ByteAndSettle),
      Row("voice_amplification_aux_in")
          .RW()
          .Bounds(0, 1, 1)
          .Names({{0, "Line"}, {1, "Mic"}})
          .For({K150, K160, HUB}, kRelDev)
          .Case(On({K150}, {From(2, 4, 0)}, 0x02, 0x14, 0x02))
          .Case(On({K160}, {From(1, 1, 0)}, 0x02, 0x14, 0x08))
          .Case(On({HUB}, {From(1, 0, 0)}, 0x08, 0x14, 0x08))
          .Decode(Decoder::ByteAndSettle),
      Row("microphone_ducking_enabled")
          .RW()
          .Bounds(0, 1, 1)
          .Names(*kDisabledEnabled)
          .For({K160, HUB}, kRelDev)
          .Case(On({K160}, {From(1, 9, 0)}, 0x02, 0x1D, 0x08))
          .Case(On({HUB}, {From(2, 0, 0)}, 0x08, 0x1D, 0x08))
          .Decode(Decoder::ByteAndSettle),
      Row("voice_amp_mic_gain")
          .RW()
          .Bounds(0, 40, 1)
          .For({K150, K160}, kRelDev)
          .Case(On({K150}, {None()}, 0x02, 0x18, 0x02))
          .Case(On({K160}, {From(1, 9, 0)}, 0x02, 0x18, 0x08))
          .Decode(Decoder::ByteAndSettle),
      Row("microphone_threshold")
          .RW()
          .Bounds(0, 256, 1)
          .For({K150, K160}, kRelDev)
          .Case(On({K150}, {None()}, 0x01, 0x1A, 0x02))
          .Case(On({K160}, {From(1, 9, 0)}, 0x02, 0x1A, 0x08))
          .Decode(DecodeMicrophoneThreshold)
          .Value(MicrophoneThresholdValue),
      Row("voice_amp_rms_level")
          .R()
          .Bounds(0, 255, 1)
          .For({K160}, kRelDev)
          .Case(On({K160}, {From(2, 0, 0)}, 0x02, 0x1E, 0x08)),
      Row("voice_lift_enabled")
          .RW()
          .Bounds(0, 1, 1)
          .Names(*kDisabledEnabled)
          .For({HUB}, kRelDev)
          .Case(On({HUB}, {From(1, 0, 0)}, 0x08, 0x51, 0x08)),
      // ---- bubble distances, zone limits, zoning ----
      Row("maximum_bubble_distance_x")
          .RW()
          .Bounds(0, 100, 1)
          .For({K150}, kRelDev)
          .Case(On({K150}, {From(2, 0, 0)}, 0x03, 0x10, 0x10)),
      Row("maximum_bubble_distance_y")
          .RW()
          .Bounds(0, 100, 1)
          .For({K150}, kRelDev)
          .Case(On({K150}, {From(2, 0, 0)}, 0x03, 0x11, 0x10)),
      ZoneLimitRow("x_limit_left", 0x0A, -2250, 2250),
      ZoneLimitRow("x_limit_right", 0x0B, -2250, 2250),
      ZoneLimitRow("y_limit_near", 0x0C, 0, 4500),
      ZoneLimitRow("y_limit_far", 0x0D, 0, 4500),
      ZoneLimitRow("z_limit_high", 0x0E, 750, 2080),
      ZoneLimitRow("z_limit_low", 0x0F, 750, 2080),
      ZoneLimitRow("zoning_flags", 0x08, 0, 65535),
      Row("zoning_control_mode")
          .RW()
          .Bounds(0, 2, 1)
          .Names({{0, "Disable"}, {1, "Enable"}, {2, "Config"}})
          .For({K160}, kRelDev)
          .Case(On({K160}, {From(1, 3, 0)}, 0x21, 0x00, 0x08)),
      Row("zoning_master_switch")
          .RW()
          .Bounds(0, 1, 1)
          .Names({{0, "Off"}, {1, "On"}})
          .For({K160}, kRelDev)
          .Case(On({K160}, {From(1, 3, 0)}, 0x21, 0x01, 0x08)),
      Row("zone_enable")
          .W()
          .Bounds(1, 1, 1)
          .For({K160}, kRelDev)
          .Case(On({K160}, {From(1, 3, 0)}, 0x21, 0x02, 0x08))
          .Factory(FactorySetter::SetValues)
          .Value(RefuseZoneEnableValue)
          .Values(ZoneEnableValues),
      ZoneFlagsRow("zone_definition_flags", 0x10),
      ZoneFlagsRow("zone_enable_flags", 0x11),
      ZoneFlagsRow("zone_type_flags", 0x12),
      ZoneFlagsRow("zone_permanence_flags", 0x13),
      ZoneGainRow("zone_inclusion_max_gain", 0x14),
      ZoneGainRow("zone_exclusion_min_gain", 0x15),
      ZoneGainRow("zone_undefined_min_gain", 0x16),
  };
  // The component slots follow "output_audio_stream_subscribe" and the
  // zones end the list, as the registry filler lists them.
  auto slots = rows.begin() + 6;
  // Runs backwards because each insert goes in front of the one before: slot 5 is placed at
  // position 6, then slot 4 pushes it to 7, until slot 0 stands at 6 and slot 5 at 11. An insert
  // can reallocate the vector and invalidates the old iterator, so the returned one, which points
  // at the new row, must be taken over every time.
  for (int i = 5; i >= 0; --i) slots = rows.insert(slots, PodRow(i));
  // Appending may reallocate as well, so the slot iterator must not be used from here on. The loop
  // limit has to match the length of ZoneDefinitionNames, since ZoneRow indexes it without a
  // check.
  for (int i = 0; i < 8; ++i) rows.push_back(ZoneRow(i));
  // In the finished list the first six rows keep their places, the slots fill positions 6 to 11,
  // "presentation_mode_enabled_state" has moved from 6 to 12, and the last eight rows are the
  // zones in ascending order.
  return rows;
}

}  // namespace

// Gives access to the complete list in registry order. The reference stays valid between calls,
// and callers may keep the addresses of single rows. TableCommand depends on this, as it stores a
// reference to its row and not a copy.
const std::vector<CommandRow>& CommandRowsNZ() {
  // Built on the first call. The language guarantees that concurrent first callers wait for one
  // initialisation, so no lock is needed. Later calls return the same object and do not run
  // BuildRows again.
  static const platform::NoDestructor<std::vector<CommandRow>> rows(BuildRows());
  return *rows;
}

// Looks up a row by its exact name, case included. The result points into the list of
// CommandRowsNZ, so the caller must not delete it. An unknown name is not an error here: the
// answer is a null pointer, which the caller has to check before use.
const CommandRow* FindCommandRowNZ(const std::string& name) {
  // The index is filled by a lambda that is called on the spot, so the static is complete from the
  // moment it exists and is only read afterwards. That makes concurrent lookups possible without a
  // lock.
  static const platform::NoDestructor<std::unordered_map<std::string, const CommandRow*>> index([] {
    std::unordered_map<std::string, const CommandRow*> map;
    // The loop variable must be a reference: with a copy, the stored address would point to an
    // object that dies at the end of each pass. Since emplace does not overwrite, a second row
    // with an existing name would stay in the list but could never be found here; the earlier row
    // wins.
    for (const CommandRow& row : CommandRowsNZ()) map.emplace(row.name, &row);
    return map;
  }());
  // Uses find and not operator[], which would insert an empty entry for an unknown name and so
  // modify the shared index during a lookup.
  auto it = index->find(name);
  return it == index->end() ? nullptr : it->second;
}

// Names of the hub's component slots, where the position is the slot index. PodRow turns the same
// position into the function byte, so the order is part of the protocol and not just a matter of
// display. As a local static the table is ready whenever BuildRows asks for it, however early that
// is.
const std::vector<std::string>& PodNames() {
  // The four audio bars come first, at 0 to 3, and the two microphone pods follow at 4 and 5. The
  // numbers inside the pod names start again at 0, so "ZEP_MicPod_0" is slot 4, not slot 0.
  static const platform::NoDestructor<std::vector<std::string>> names(
      std::vector<std::string>{"ZEP_AudioBar_0", "ZEP_AudioBar_1", "ZEP_AudioBar_2", "ZEP_AudioBar_3",
                               "ZEP_MicPod_0", "ZEP_MicPod_1"});
  return *names;
}

// Names of the PoE readings as one flat table of three blocks with six ports each. A name's place
// is kind * 6 + port, so the blocks must stay complete and in order; one name added or removed in
// the middle would shift every later one to a wrong port or kind.
const std::vector<std::string>& PoEStatusNames() {
  // Status fills places 0 to 5, voltage 6 to 11 and current 12 to 17. BuildRows lists the rows in
  // another order, current before status before voltage, which does no harm because PoERow
  // computes each name from kind and port and not from the position in the list.
  static const platform::NoDestructor<std::vector<std::string>> names(std::vector<std::string>{
      "poe_status_0", "poe_status_1", "poe_status_2", "poe_status_3", "poe_status_4", "poe_status_5",
      "poe_voltage_0", "poe_voltage_1", "poe_voltage_2", "poe_voltage_3", "poe_voltage_4", "poe_voltage_5",
      "poe_current_0", "poe_current_1", "poe_current_2", "poe_current_3", "poe_current_4", "poe_current_5"});
  return *names;
}

// Names of the eight zone definitions; the position is the zone index that ZoneRow adds to 0x20.
// To add a zone, extend both this table and the loop in BuildRows, and make sure the function byte
// after 0x27 is really the next zone.
const std::vector<std::string>& ZoneDefinitionNames() {
  static const platform::NoDestructor<std::vector<std::string>> names(
      std::vector<std::string>{"zone_definition_index0", "zone_definition_index1", "zone_definition_index2",
                               "zone_definition_index3", "zone_definition_index4", "zone_definition_index5",
                               "zone_definition_index6", "zone_definition_index7"});
  return *names;
}

}  // namespace bexlon::device::configuration::nz
