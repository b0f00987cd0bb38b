/*
 * Reads and writes the registers of five hardware banks through one class, with the bank chosen by
 * index. The constructor checks the index, copies the bank's codes into the command's fields and
 * tells a read from a write by the number of values. Execute builds the request and hands it to
 * Transact, or reports a KitError through the callback. SetValues checks the values and lays them
 * out as payload bytes, and ProcessResponse decodes the reply. The index must mean the same bank
 * in all these steps.
 */
#include "device/configuration/commands_am/HwRegistersBase.h"

#include <string>

#include "Utilities/ByteOrder.h"
#include "Utilities/KitError.h"
#include "device/command/FieldBounds.h"
#include "device/configuration/ReplyDecoders.h"
#include "device/configuration/commands_am/CommandTableAM.h"
#include "protocol/Packet.h"
#include "records/device/ProductType.h"

namespace bexlon::device::configuration {

namespace {

using command::UnsupportedCommandException;

struct Bank {
  std::uint8_t category;
  std::uint8_t function;
  std::size_t readValues;  // most values a read carries
  bool routing;
};

// Indexed by index_, so the order must match am::HwRegisterNames and the branches in SetValues.
constexpr Bank kBanks[] = {
    {0x01, 0x0A, 2, false},  // audio_codec_register
    {0x07, 0x0A, 2, true},   // poe_direct_register
    {0x01, 0x0B, 2, true},   // emac_direct_register
    {0x01, 0x0C, 2, true},   // emac_physical_direct_register
    {0x01, 0x0D, 3, true},   // emac_direct_mmd_register
};

constexpr const char kTwoThreeText[] =
    "UnsupportedCommandException: this function requires 2 (two) integer arguments for \"Get\" "
    "and 3 (three) for \"Set\". ";
constexpr const char kThreeFourText[] =
    "UnsupportedCommandException: this function requires 3 (three) integer arguments for "
    "\"Get\" and 4 (four) for \"Set\". ";

// The two texts follow the digits 0 and 1: for the first bank the message ends in "either 0 (Codec
// A) or 1 (Codec B). ".
[[noreturn]] void ThrowFirst(const char* a, const char* b) {
  throw UnsupportedCommandException(
      std::string("InvalidCommandArgument: the first argument of this command should be "
                  "either ") +
      "0" + a + "1" + b);
}

void CheckRange(const char* which, const char* what, std::int32_t value, std::int32_t low,
                std::int32_t high) {
  if (value < low || value > high) {
    throw UnsupportedCommandException(
        std::string("InvalidCommandArgument: the ") + which + " argument of this command (" + what +
        ") should be between: " + std::to_string(low) + " and " + std::to_string(high) + ". ");
  }
}

std::uint8_t Byte(std::int32_t value) { return static_cast<std::uint8_t>(value); }
std::uint16_t Word(std::int32_t value) { return static_cast<std::uint16_t>(value); }

// Refuses an index outside the name table before the command is built.
std::vector<std::any> CheckedArgs(std::int32_t index, std::vector<std::any> args) {
  // Called for its check alone; the name it returns is dropped. The check runs while the base
  // class is being initialised, so the constructor body can use index_ on kBanks without a test of
  // its own.
  am::IndexedName(am::HwRegisterNames(), index);
  return args;
}

}  // namespace

HwRegistersBase::HwRegistersBase(std::int32_t index, std::vector<std::any> args, ResponseCallback callback)
    : Command(CheckedArgs(index, std::move(args)), std::move(callback)), index_(index) {
  const Bank& bank = kBanks[index_];
  name_ = am::HwRegisterNames()[static_cast<std::size_t>(index_)];
  readable_ = true;
  writable_ = true;
  products_ = {ProductType::ZEPSystemHub};
  buildTypes_ = {firmware::BuildType::Manufacturing};
  versionRanges_ = {command::AnyVersion()};
  destination_ = 0x07;
  categoryId_ = bank.category;
  functionId_ = bank.function;
  // One value more than a read carries makes a write. For index 0, {1, 5} reads register 5 of
  // Codec B, while {1, 5, 200} leaves op_ as the base class set it. For index 4 three values are
  // still a read.
  if (!values_.empty() && values_.size() <= bank.readValues) op_ = kOpRead;
  if (bank.routing) SetRoutingBytes();
  Validate();
}

void HwRegistersBase::Execute() {
  std::shared_ptr<protocol::Packet> request;
  try {
    // Only the building is guarded: a failure here ends the command with one callback, and
    // Transact is never reached.
    request = BuildRequest(true);
  } catch (const utilities::KitError& e) {
    auto failure = command::MakeResponse(e.statusName());
    failure->message = e.statusName();
    failure->details = e.what();
    if (callback_) callback_(failure);
    return;
  }
  Transact(std::move(request));
}

// A register access needs at least a selector and a register number, so the single-value form is
// refused.
void HwRegistersBase::SetValue(std::int32_t) { RefuseSingleValue(); }

void HwRegistersBase::SetValues(const std::vector<std::int32_t>& values) {
  if (op_ == kOpNone) return;
  using command::ByteField;
  using command::UnsignedField;
  using command::ValueField;
  std::vector<std::uint8_t>& out = *payload_;
  // Each field is checked whole before anything is appended: a value its
  // field cannot hold is refused, not cut to its low bytes.
  if (index_ == 4) {
    if (values.size() < 3) throw UnsupportedCommandException(kThreeFourText);
    for (std::size_t i = 0; i < 3; ++i) ByteField(values[i], ValueField(i));
    if (values.size() > 3) UnsignedField(values[3], 2, ValueField(3));
    out.push_back(Byte(values[0]));
    out.push_back(Byte(values[1]));
    out.push_back(Byte(values[2]));
    if (values.size() > 3) utilities::AppendBe16(out, Word(values[3]));
    return;
  }
  if (values.size() < 2) throw UnsupportedCommandException(kTwoThreeText);
  switch (index_) {
    case 0:
      if (values[0] != 0 && values[0] != 1) ThrowFirst(" (Codec A) or ", " (Codec B). ");
      CheckRange("second", "Register#", values[1], 0, 109);
      if (values.size() > 2) CheckRange("third", "Register value", values[2], 0, 255);
      out.push_back(Byte(values[0]));
      out.push_back(Byte(values[1]));
      if (values.size() > 2) out.push_back(Byte(values[2]));
      return;
    case 1:
      if (values[0] != 0 && values[0] != 1) ThrowFirst(" (Sel A) or ", " (Sel B). ");
      CheckRange("second", "Register#", values[1], 0, 255);
      if (values.size() > 2) CheckRange("third", "Register value", values[2], 0, 65535);
      out.push_back(Byte(values[0]));
      out.push_back(Byte(values[1]));
      if (values.size() > 2) utilities::AppendLe16(out, Word(values[2]));
      return;
    case 2: {
      // The count is checked as given, so that 260 is not taken as 4.
      CheckRange("second", "Register#", values[1], 0, 4);
      const int count = values[1];
      UnsignedField(values[0], 2, ValueField(0));
      if (values.size() > 2) {
        // The value is sent in `count` bytes: with none, only 0 is what is
        // sent.
        if (count == 0) {
          command::CheckField(values[2], 0, 0, ValueField(2), "must be 0 when the count (value 1) is 0");
        } else {
          // With a count of 2, for example, 65535 fits and 65536 is refused.
          UnsignedField(values[2], count, ValueField(2));
        }
      }
      utilities::AppendLe16(out, Word(values[0]));
      out.push_back(static_cast<std::uint8_t>(count));
      if (values.size() > 2) {
        // The value's `count` low bytes, least significant first.
        std::uint8_t value[4];
        // All four bytes are written first and then cut to count: 0x1234 becomes 34 12 00 00, and
        // a count of 2 sends 34 12. The range check above keeps count within this array.
        utilities::PutLe32(value, static_cast<std::uint32_t>(values[2]));
        out.insert(out.end(), value, value + count);
      }
      return;
    }
    case 3:
      ByteField(values[0], ValueField(0));
      UnsignedField(values[1], 2, ValueField(1));
      if (values.size() > 2) UnsignedField(values[2], 2, ValueField(2));
      out.push_back(Byte(values[0]));
      utilities::AppendLe16(out, Word(values[1]));
      // The byte orders differ within this bank: 0x1234 goes out as 34 12 when it is the register
      // number but as 12 34 when it is the value.
      if (values.size() > 2) utilities::AppendBe16(out, Word(values[2]));
      return;
    default:
      return;
  }
}

void HwRegistersBase::ProcessResponse(std::shared_ptr<Response> response) {
  if (response) DecodeHwRegisters(*response, index_);
}

}  // namespace bexlon::device::configuration
