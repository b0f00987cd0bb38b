// The value setters and construction rules of the configuration commands
// N-Z that are not shared with other families. The rows of CommandTableNZ
// point to them (CommandTable.h hooks).
//
// A setter appends the request bytes for the given values to the command's
// payload, or throws UnsupportedCommandException / BoundedValueException<int>
// with its fixed text (the factory then drops the half-built command).
// Setters do not check the writable flag themselves: the constructor refuses
// a write of a read-only command before any setter runs. A rule adjusts a
// command at the end of its construction, before the validation.
//
// Threading: each runs on the thread that builds the command and touches
// only that command.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "device/configuration/Command.h"

namespace bexlon::device::configuration::nz {

using Values = std::vector<std::int32_t>;

// Fixed refusal texts.
inline constexpr const char kNewSerialNumberText[] =
    "UnsupportedCommandException: this function requires a string of maximum 16 characters as its "
    "argument. ";
inline constexpr const char kInvalidActionText[] = "UnsupportedCommandException: invalid action type. ";
inline constexpr const char kInvalidArgumentCountText[] =
    "UnsupportedCommandException: invalid number of arguments. ";
inline constexpr const char kNotImplementedText[] = "UnsupportedCommandException: not implemented. ";
inline constexpr const char kFourIntegersText[] =
    "UnsupportedCommandException: this function requires a vector of four integers.";
inline constexpr const char kPoELedTestText[] =
    "UnsupportedCommandException: this function requires the enable/disable argument plus the list "
    "of Leds (0 to 11) in case of enabling.";
inline constexpr const char kRealTimeClockText[] =
    "UnsupportedCommandException: this function requires in order the values of: year, month, "
    "day, hour, minute, second.";
inline constexpr const char kSixIntegersText[] =
    "UnsupportedCommandException: this function requires 6 integers as its arguments. ";
inline constexpr const char kIntegerArrayText[] =
    "UnsupportedCommandException: this function requires an array of integers as its arguments. ";
inline constexpr const char kTenIntegersText[] =
    "UnsupportedCommandException: this function requires 10 integers as its arguments. ";
inline constexpr const char kGpioTestText[] =
    "UnsupportedCommandException: this function requires the enable/disable argument and the test "
    "mode argument.";
inline constexpr const char kRpiLedStateText[] =
    "UnsupportedCommandException: this function requires a vector of 3 (three) integers as its "
    "argument. ";
inline constexpr const char kSerialNumberMaxText[] =
    "UnsupportedCommandException: this function requires a string of maximum 15 characters as its "
    "argument. ";
inline constexpr const char kSerialNumberExactText[] =
    "UnsupportedCommandException: this function requires a string of exactly 15 characters as its "
    "argument. ";
inline constexpr const char kTimeText[] =
    "UnsupportedCommandException: this function requires a vector of 4 (four) integers as its "
    "argument. ";
inline constexpr const char kZoneEnableText[] =
    "UnsupportedCommandException: this function requires the zone index and state integers as its "
    "arguments. ";
inline constexpr const char kUInt64Text[] =
    "UnsupportedCommandException: this function requires a UINT64 as its argument. ";
inline constexpr const char kZoneDefinitionText[] =
    "UnsupportedCommandException: this function requires the x,y,z byte values for each of the "
    "zone's 8 points, plus the byte values of the 'bit shift', 'zone priority' and 'number of "
    "vertices'(27 values). ";
// The data-storage texts continue with the count of bytes.
inline constexpr std::size_t kDataStorageBytes = 50;
std::string DataStorageText();                           // "... vector of 50 integers as its argument. "
std::string DataStorageCountText(std::size_t received);  // "... Received only <n>"

// Every value these setters pack into a narrower field must fit it: a value
// outside its byte, its two bytes or its documented range is refused before
// anything is appended (device/command/FieldBounds.h: BoundedValueException
// naming the field), never cut to its low bits.

// "new_serial_number": 1 to 16 values (bytes) or a text of 1 to 16
// characters; a single value is refused.
void NewSerialNumberValues(Command& command, const Values& values);
void NewSerialNumberText(Command& command, const std::string& text);
void RefuseNewSerialNumberValue(Command& command, std::int32_t value);

// "zupkg": no values append nothing; action 3 ("StartParse", a byte) with a
// 16-bit argument (little-endian); an unnamed action, a missing argument and
// the actions 0 to 2 are refused.
void ZupkgValues(Command& command, const Values& values);
// "zupkg_stat": the first two values, when given, a byte each.
void ZupkgStatValues(Command& command, const Values& values);
// "output_audio_stream_subscribe": exactly four values: the first a byte,
// then three LE32 values (13 bytes).
void OutputAudioStreamValues(Command& command, const Values& values);
// "poe_led_test": the enable byte (any byte other than 0 is sent as 1),
// then a 16-bit LED mask (little-endian) of the further values, each an LED
// number 0 to 11.
void PoELedTestValues(Command& command, const Values& values);
void RefusePoELedTestValue(Command& command, std::int32_t value);
// "power_reset": nothing on a ZEP hub; the default setter elsewhere.
void PowerResetValue(Command& command, std::int32_t value);
// "publish_opcode": LE16 token (0 to 65535), then the state byte when given; the
// operator becomes '=' with a state and '?' without one.
void PublishOpcodeValues(Command& command, const Values& values);
// "real_time_clock": exactly six values: LE16 year, month, day, hour,
// minute, second a byte each (7 bytes); no other range is checked.
void RealTimeClockValues(Command& command, const Values& values);
// "zep_room_dimensions": exactly six values, BE32 each.
void RoomDimensionsZepValues(Command& command, const Values& values);
// "room_dimensions_internal": exactly ten values, nine BE32 and the
// orientation byte. The byte is any byte here: a room write on a device
// sends back the orientation it read from the device, whatever it is. What a
// caller gives is checked by the device core
// (command::CheckSecondBarOrientation).
void RoomDimensionsInternalValues(Command& command, const Values& values);
void RefuseRoomDimensionsValue(Command& command, std::int32_t value);
// "rpi_data_storage_1"/"_2": exactly 50 values (bytes).
void RpiDataStorageValues(Command& command, const Values& values);
void RefuseRpiDataStorageValue(Command& command, std::int32_t value);
void RefuseRpiDataStorageText(Command& command, const std::string& text);
// "rpi_gpio_test": the enable byte (any byte other than 0 is sent as 1) and
// the test-mode byte.
void RpiGpioTestValues(Command& command, const Values& values);
void RefuseRpiGpioTestValue(Command& command, std::int32_t value);
// "rpi_led_state": LED 0..1, colour 0..2, state 0..4 (checked unsigned),
// each further value a byte; every value is sent.
void RpiLedStateValues(Command& command, const Values& values);
// "serial_number": exactly 15 values (bytes) or characters.
void SerialNumberValues(Command& command, const Values& values);
void SerialNumberText(Command& command, const std::string& text);
void RefuseSerialNumberValue(Command& command, std::int32_t value);
// "sticky_errors": with three values or more, the second and third, a byte
// each.
void StickyErrorsValues(Command& command, const Values& values);
// "tape_loop_mode": any value in [min, max], named or not.
void TapeLoopModeValue(Command& command, std::int32_t value);
// "test_eeprom": the default setter on a KRN160, nothing elsewhere.
void TestEepromValue(Command& command, std::int32_t value);
// "test_emmc", "test_emmc_chip1": the low 16 bits, big-endian.
void TestEmmcValue(Command& command, std::int32_t value);
// "time": format 1..2, hour 0..23, minute 0..59, second 0..59 (checked
// unsigned), each further value a byte; every value is sent.
void TimeValues(Command& command, const Values& values);
// "microphone_threshold": a value in [min, max], BE32.
void MicrophoneThresholdValue(Command& command, std::int32_t value);
// "zone_enable": zone index 0..63 and state 0..1 (checked unsigned), each
// further value a byte; every value is sent.
void ZoneEnableValues(Command& command, const Values& values);
void RefuseZoneEnableValue(Command& command, std::int32_t value);
// Zone flags: the 64-bit flag word, little-endian in 8 bytes; one value is
// its low 32 bits, two to eight values its bytes (each 0 to 255), most
// significant first.
void ZoneFlagsValue(Command& command, std::int32_t value);
void ZoneFlagsValues(Command& command, const Values& values);
// Zone limits: a value in [min, max], BE16 (two's complement).
void ZoneLimitsValue(Command& command, std::int32_t value);

// Construction rules.
// "zupkg_stat": two values or more make the operator '=', one '?'.
void ZupkgStatOperator(Command& command);
// "publish_opcode": no values 0x00, one '?', two or more '='.
void PublishOpcodeOperator(Command& command);
// "sticky_errors": with values, '=' when the first is not 0, else '?'.
void StickyErrorsOperator(Command& command);
// "qlp_ping": always '='.
void WriteOperator(Command& command);
// "output_audio_stream_subscribe": the operator the values give (its values
// are checked as a write although it always goes out as a read).
void RequestedOperator(Command& command);
// "usb_speed_mode": also readable from KRN120 1.7, KRN160 1.8 and any
// reported major of 2 or more.
void UsbSpeedModeReadable(Command& command);
// "test_eeprom": write-only on the ZEP products.
void TestEepromWriteOnlyOnZep(Command& command);

}  // namespace bexlon::device::configuration::nz
