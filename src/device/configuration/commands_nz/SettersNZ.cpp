/*
 * Builds the request bytes of configuration commands from integers or text, and settles the
 * operator or the readable flag for some of them. A value setter appends to the command's payload_
 * without clearing it; where it makes checks of its own, they come before the first append, so a
 * refusal leaves no partial request. Separate functions that do nothing but throw cover the
 * argument forms a command does not accept. The construction rules append nothing: they derive op_
 * from the number or content of values_, or readable_ from the reported firmware.
 */
#include "device/configuration/commands_nz/SettersNZ.h"

#include <algorithm>

#include "Utilities/BoundedTypes/value.h"
#include "Utilities/ByteOrder.h"
#include "device/command/FieldBounds.h"
#include "records/device/ProductType.h"

namespace bexlon::device::configuration::nz {

namespace {

using command::ByteField;
using command::CheckByteFields;
using command::UnsignedField;
using command::UnsupportedCommandException;
using command::ValueField;
// The setters of every command; called qualified, so that a row's own
// setter can fall back on them without calling itself.
using BaseCommand = command::Command;

// An upper limit, whereas kSerialNumberLength is an exact length.
constexpr std::size_t kNewSerialNumberMax = 16;
constexpr std::size_t kSerialNumberLength = 15;
constexpr std::size_t kZoneFlagBytes = 8;

// Keeps the low eight bits whatever the input: 300 would become 44. Range checks therefore have to
// come before it.
std::uint8_t LowByte(std::int32_t value) { return static_cast<std::uint8_t>(value & 0xFF); }

// A command can be built without firmware information, so firmware_ is tested before it is
// dereferenced; the product is then -1.
std::int32_t Product(const Command& command) {
  return command.firmware_ ? command.firmware_->productType : -1;
}

bool IsZep(std::int32_t product) {
  return product == ProductType::ZEPSystemHub || product == ProductType::ZEPAudioBar ||
         product == ProductType::ZEPMicPod;
}

// `value` must lie in [min, max] compared as unsigned numbers, so that a
// negative value fails; the refusal carries the bounded-value note.
void CheckUnsigned(std::int32_t value, std::int32_t min, std::int32_t max) {
  // As an unsigned number -1 is 4294967295, which lies above a limit such as 59. The exception
  // still receives the signed value the caller gave.
  const auto v = static_cast<std::uint32_t>(value);
  if (v < static_cast<std::uint32_t>(min) || v > static_cast<std::uint32_t>(max)) {
    utilities::ThrowBoundedValueException(min, max, value, utilities::kBoundedValueAssertion);
  }
}

// `value` must lie in the command's own [min, max].
void CheckCommandBounds(const Command& command, std::int32_t value) {
  // Both ends are allowed. The limits belong to the command, so one check serves several setters.
  if (value < command.min_ || value > command.max_) {
    utilities::ThrowBoundedValueException(static_cast<std::int32_t>(command.min_),
                                          static_cast<std::int32_t>(command.max_), value, nullptr);
  }
}

// Appends each value as one byte; the caller has checked that each is one
// (CheckByteFields).
void AppendLowBytes(Command& command, const Values& values) {
  for (std::int32_t v : values) command.payload_->push_back(LowByte(v));
}

// The fields of a clock record after its two-byte year.
constexpr const char* kClockFields[] = {"month", "day", "hour", "minute", "second"};
// The highest LED number of "poe_led_test".
constexpr std::int32_t kPoELedMax = 11;

}  // namespace

std::string DataStorageText() {
  // The number comes from the constant that RpiDataStorageValues tests against, so text and check
  // stay in step.
  return "UnsupportedCommandException: this function requires a vector of " +
         std::to_string(kDataStorageBytes) + " integers as its argument. ";
}

std::string DataStorageCountText(std::size_t received) {
  // Relies on the space that ends DataStorageText to separate the two sentences.
  return DataStorageText() + "Received only " + std::to_string(received);
}

void NewSerialNumberValues(Command& command, const Values& values) {
  if (values.empty() || values.size() > kNewSerialNumberMax) {
    throw UnsupportedCommandException(kNewSerialNumberText);
  }
  CheckByteFields(values);
  AppendLowBytes(command, values);
}

void NewSerialNumberText(Command& command, const std::string& text) {
  if (text.empty() || text.size() > kNewSerialNumberMax)
    throw UnsupportedCommandException(kNewSerialNumberText);
  // The characters go out as they are, with neither a terminator nor padding.
  command.payload_->insert(command.payload_->end(), text.begin(), text.end());
}

void RefuseNewSerialNumberValue(Command&, std::int32_t) {
  throw UnsupportedCommandException(kNewSerialNumberText);
}

void ZupkgValues(Command& command, const Values& values) {
  if (values.empty()) return;
  // Checked whole, so that 259 is not taken as action 3.
  const std::uint8_t action = ByteField(values[0], ValueField(0));
  // The order of the tests decides which text the caller sees: an action without a name is
  // invalid, a named one other than 3 is not implemented, and only action 3 can be missing its
  // argument.
  if (command.valueNames_.count(action) == 0) throw UnsupportedCommandException(kInvalidActionText);
  constexpr std::uint8_t kStartParse = 3;
  if (action != kStartParse) throw UnsupportedCommandException(kNotImplementedText);
  if (values.size() < 2) throw UnsupportedCommandException(kInvalidArgumentCountText);
  // Checked before the action byte is appended. The values 3 and 258 give the bytes 03 02 01.
  const auto argument = static_cast<std::uint16_t>(UnsignedField(values[1], 2, ValueField(1)));
  command.payload_->push_back(action);
  utilities::AppendLe16(*command.payload_, argument);
}

void ZupkgStatValues(Command& command, const Values& values) {
  // Takes at most two values; std::min keeps the end iterator inside a shorter list. Further
  // values are neither checked nor sent.
  const Values sent(values.begin(),
                    values.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(values.size(), 2)));
  CheckByteFields(sent);
  AppendLowBytes(command, sent);
}

void OutputAudioStreamValues(Command& command, const Values& values) {
  if (values.size() != 4) throw UnsupportedCommandException(kFourIntegersText);
  command.payload_->push_back(ByteField(values[0], ValueField(0)));
  for (std::size_t i = 1; i < 4; ++i) {
    // The cast keeps the bit pattern, so a negative value goes out in two's complement: -2 is sent
    // as FE FF FF FF.
    utilities::AppendLe32(*command.payload_, static_cast<std::uint32_t>(values[i]));
  }
}

void PoELedTestValues(Command& command, const Values& values) {
  if (values.empty()) throw UnsupportedCommandException(kPoELedTestText);
  const std::uint8_t enable = ByteField(values[0], ValueField(0));
  // One bit per LED number. The values 1, 0, 3, 11 give the mask 1 + 8 + 2048 = 0x0809 and the
  // bytes 01 09 08. A repeated LED sets the same bit again, and the enable value alone leaves the
  // mask 0.
  std::uint32_t mask = 0;
  for (std::size_t i = 1; i < values.size(); ++i) {
    // The LEDs are 0 to 11; another number would set a bit of no LED (or
    // one of another LED, taken modulo the mask's width).
    command::CheckField(values[i], 0, kPoELedMax, ValueField(i), "is 0 to 11");
    mask |= std::uint32_t{1} << values[i];
  }
  command.payload_->push_back(enable != 0 ? 1 : 0);
  // Bit 11 is the highest that can be set, so the cast to 16 bits loses nothing.
  utilities::AppendLe16(*command.payload_, static_cast<std::uint16_t>(mask));
}

void RefusePoELedTestValue(Command&, std::int32_t) { throw UnsupportedCommandException(kPoELedTestText); }

void PowerResetValue(Command& command, std::int32_t value) {
  // Returns without an error and without appending anything.
  if (Product(command) == ProductType::ZEPSystemHub) return;
  command.BaseCommand::SetValue(value);
}

void PublishOpcodeValues(Command& command, const Values& values) {
  // Leaves op_ untouched; the operator for an empty list comes from PublishOpcodeOperator.
  if (values.empty()) return;
  const std::uint32_t token = UnsignedField(values[0], 2, ValueField(0));
  // Called only for its check. It comes before the token is appended, so that a bad state does not
  // leave half a request.
  if (values.size() >= 2) ByteField(values[1], ValueField(1));
  utilities::AppendLe16(*command.payload_, static_cast<std::uint16_t>(token));
  // The values 0x1234 and 1 give 34 12 01 as a write; the token alone gives 34 12 as a read.
  // Values after the second are ignored.
  if (values.size() >= 2) {
    command.payload_->push_back(LowByte(values[1]));
    command.op_ = kOpWrite;
  } else {
    command.op_ = kOpRead;
  }
}

void RealTimeClockValues(Command& command, const Values& values) {
  if (values.size() != 6) throw UnsupportedCommandException(kRealTimeClockText);
  const std::uint32_t year = UnsignedField(values[0], 2, "year");
  // The year is values[0], so value i has the name at i - 1.
  for (std::size_t i = 1; i < values.size(); ++i) ByteField(values[i], kClockFields[i - 1]);
  // The layout is the one DecodeRealTimeClock reads: 2024, 2, 5, 9, 3, 0 gives E8 07 02 05 09 03
  // 00.
  utilities::AppendLe16(*command.payload_, static_cast<std::uint16_t>(year));
  AppendLowBytes(command, Values(values.begin() + 1, values.end()));
}

void RoomDimensionsZepValues(Command& command, const Values& values) {
  if (values.size() != 6) throw UnsupportedCommandException(kSixIntegersText);
  // Sent in the order given, which must be the field order of DecodeRoomDimensionsZep: left,
  // right, near, far, down, up.
  for (std::int32_t v : values) utilities::AppendBe32(*command.payload_, static_cast<std::uint32_t>(v));
}

void RoomDimensionsInternalValues(Command& command, const Values& values) {
  if (values.size() != 10) throw UnsupportedCommandException(kTenIntegersText);
  // Last in the request but checked first, because a refusal after the loop would leave 36 bytes
  // in the payload.
  const std::uint8_t orientation = ByteField(values[9], "bar1_to_bar0_orientation");
  for (std::size_t i = 0; i < 9; ++i) {
    utilities::AppendBe32(*command.payload_, static_cast<std::uint32_t>(values[i]));
  }
  command.payload_->push_back(orientation);
}

void RefuseRoomDimensionsValue(Command&, std::int32_t) {
  throw UnsupportedCommandException(kIntegerArrayText);
}

void RpiDataStorageValues(Command& command, const Values& values) {
  // The count is tested before the byte ranges, so a list of the wrong length is reported by its
  // length even if it also holds a value that is out of range.
  if (values.size() != kDataStorageBytes)
    throw UnsupportedCommandException(DataStorageCountText(values.size()));
  CheckByteFields(values);
  AppendLowBytes(command, values);
}

void RefuseRpiDataStorageValue(Command&, std::int32_t) {
  throw UnsupportedCommandException(DataStorageText());
}

void RefuseRpiDataStorageText(Command&, const std::string&) {
  throw UnsupportedCommandException(DataStorageText());
}

void RpiGpioTestValues(Command& command, const Values& values) {
  // Two is a minimum: values after the second are ignored.
  if (values.size() < 2) throw UnsupportedCommandException(kGpioTestText);
  const std::uint8_t enable = ByteField(values[0], ValueField(0));
  const std::uint8_t mode = ByteField(values[1], ValueField(1));
  command.payload_->push_back(enable != 0 ? 1 : 0);
  command.payload_->push_back(mode);
}

void RefuseRpiGpioTestValue(Command&, std::int32_t) { throw UnsupportedCommandException(kGpioTestText); }

void RpiLedStateValues(Command& command, const Values& values) {
  if (values.size() < 3) throw UnsupportedCommandException(kRpiLedStateText);
  CheckUnsigned(values[0], 0, 1);
  CheckUnsigned(values[1], 0, 2);
  CheckUnsigned(values[2], 0, 4);
  // The three ranges above already lie within a byte, so this check starts at index 3. It is
  // needed because AppendLowBytes sends the whole list.
  CheckByteFields(values, 3);
  AppendLowBytes(command, values);
}

void SerialNumberValues(Command& command, const Values& values) {
  if (values.size() != kSerialNumberLength) throw UnsupportedCommandException(kSerialNumberExactText);
  CheckByteFields(values);
  AppendLowBytes(command, values);
}

void SerialNumberText(Command& command, const std::string& text) {
  if (text.size() != kSerialNumberLength) throw UnsupportedCommandException(kSerialNumberExactText);
  command.payload_->insert(command.payload_->end(), text.begin(), text.end());
}

void RefuseSerialNumberValue(Command&, std::int32_t) {
  throw UnsupportedCommandException(kSerialNumberMaxText);
}

void StickyErrorsValues(Command& command, const Values& values) {
  // A shorter list appends nothing and is not an error.
  if (values.size() < 3) return;
  ByteField(values[1], ValueField(1));
  ByteField(values[2], ValueField(2));
  // The first value is not sent; StickyErrorsOperator uses it to choose between write and read.
  // The values 1, 2, 7 make a write with the bytes 02 07.
  command.payload_->push_back(LowByte(values[1]));
  command.payload_->push_back(LowByte(values[2]));
}

void TapeLoopModeValue(Command& command, std::int32_t value) {
  CheckCommandBounds(command, value);
  command.payload_->push_back(LowByte(value));
}

void TestEepromValue(Command& command, std::int32_t value) {
  // On another product the call succeeds and the payload stays as it was.
  if (Product(command) != ProductType::KRN160) return;
  command.BaseCommand::SetValue(value);
}

void TestEmmcValue(Command& command, std::int32_t value) {
  // The upper half of the value is dropped: 0x12345678 is sent as 56 78.
  utilities::AppendBe16(*command.payload_, static_cast<std::uint16_t>(value));
}

void TimeValues(Command& command, const Values& values) {
  if (values.size() < 4) throw UnsupportedCommandException(kTimeText);
  // The format counts from 1, so 0 is refused. The values 1, 15, 30, 0 are sent as 01 0F 1E 00,
  // which DecodeTime shows as "03:30:00 PM".
  CheckUnsigned(values[0], 1, 2);
  CheckUnsigned(values[1], 0, 23);
  CheckUnsigned(values[2], 0, 59);
  CheckUnsigned(values[3], 0, 59);
  CheckByteFields(values, 4);
  AppendLowBytes(command, values);
}

void MicrophoneThresholdValue(Command& command, std::int32_t value) {
  // Checked as a full 32-bit value and sent as one, in the byte order DecodeMicrophoneThreshold
  // reads.
  CheckCommandBounds(command, value);
  utilities::AppendBe32(*command.payload_, static_cast<std::uint32_t>(value));
}

void ZoneEnableValues(Command& command, const Values& values) {
  if (values.size() < 2) throw UnsupportedCommandException(kZoneEnableText);
  CheckUnsigned(values[0], 0, 63);
  CheckUnsigned(values[1], 0, 1);
  CheckByteFields(values, 2);
  AppendLowBytes(command, values);
}

void RefuseZoneEnableValue(Command&, std::int32_t) { throw UnsupportedCommandException(kZoneEnableText); }

void ZoneFlagsValue(Command& command, std::int32_t value) {
  // The cast to uint32_t stops sign extension into the upper half: -1 is sent as four FF bytes and
  // four zero bytes.
  utilities::AppendLe64(*command.payload_, static_cast<std::uint32_t>(value));
}

void ZoneFlagsValues(Command& command, const Values& values) {
  if (values.empty() || values.size() > kZoneFlagBytes) throw UnsupportedCommandException(kUInt64Text);
  // A single value is a number and not a byte, so it skips the byte check: 300 is accepted and
  // starts with 2C 01.
  if (values.size() == 1) return ZoneFlagsValue(command, values[0]);
  CheckByteFields(values);
  // The values are the flag word's bytes, most significant first: sent
  // least significant first and padded to eight bytes.
  for (auto v = values.rbegin(); v != values.rend(); ++v) command.payload_->push_back(LowByte(*v));
  // Sized from the current length, so bytes already in the payload are kept. The values 1 and 2
  // give 02 01 and six zeros; the limit of eight values keeps the padding from going negative.
  command.payload_->resize(command.payload_->size() + kZoneFlagBytes - values.size(), 0);
}

void ZoneLimitsValue(Command& command, std::int32_t value) {
  // Must come before the narrowing below. A permitted -100 is sent as FF 9C.
  CheckCommandBounds(command, value);
  utilities::AppendBe16(*command.payload_, static_cast<std::uint16_t>(value));
}

void ZupkgStatOperator(Command& command) {
  // With no values op_ keeps what it had before.
  if (command.values_.size() >= 2) {
    command.op_ = kOpWrite;
  } else if (command.values_.size() == 1) {
    command.op_ = kOpRead;
  }
}

void PublishOpcodeOperator(Command& command) {
  const std::size_t n = command.values_.size();
  // For one value or more this agrees with what PublishOpcodeValues sets.
  command.op_ = n == 0 ? '\0' : n == 1 ? kOpRead : kOpWrite;
}

void StickyErrorsOperator(Command& command) {
  // Only the first value counts; an empty list leaves op_ alone.
  if (!command.values_.empty()) command.op_ = command.values_.front() != 0 ? kOpWrite : kOpRead;
}

void WriteOperator(Command& command) { command.op_ = kOpWrite; }

void RequestedOperator(Command& command) {
  // Tested first: with source_ at 0 the values have no influence on the operator.
  if (command.source_ == 0) {
    command.op_ = kOpNone;
  } else {
    command.op_ = command.values_.empty() ? kOpRead : kOpWrite;
  }
}

void UsbSpeedModeReadable(Command& command) {
  if (!command.firmware_) return;
  const firmware::Firmware& fw = *command.firmware_;
  const auto major = static_cast<std::uint32_t>(fw.major);
  const auto minor = static_cast<std::uint32_t>(fw.minor);
  // The minor number matters only within major 1: a KRN160 at 1.7 gains nothing here, while at 2.0
  // it becomes readable.
  const bool fromMinor = (fw.productType == ProductType::KRN120 && minor >= 7) ||
                         (fw.productType == ProductType::KRN160 && minor >= 8);
  // The rule only switches the flag on, so a command that is already readable stays so.
  if ((major == 1 && fromMinor) || major >= 2) command.readable_ = true;
}

void TestEepromWriteOnlyOnZep(Command& command) {
  // Only switches the flag off; for other products it stays as it was set earlier.
  if (IsZep(Product(command))) command.readable_ = false;
}

}  // namespace bexlon::device::configuration::nz
