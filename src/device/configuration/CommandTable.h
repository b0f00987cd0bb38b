// The row form of the table-driven configuration commands: one row per
// registered name, with the products, builds and firmware versions on which
// the property exists, its wire identity per product (and build) case, its
// access, bounds, value names, decoder, setters and the rule by which its
// factory hands over the requested values.
//
// A row is turned into a command by TableCommand (commands_am/TableCommand.h).
// Decoders and setters shared by many properties are named by the enums
// below; a family's own ones are plain functions the row points to (the hooks
// at the end of CommandRow), so that each family keeps its behaviour in its
// own folder.
//
// Rows are built once, on first use, and are read-only afterwards: any thread
// may read them. Everything here is plain data or pure.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include "device/command/Command.h"
#include "records/device/ProductType.h"
#include "records/device/firmware/Firmware.h"

namespace bexlon::device::configuration {
class Command;
}

namespace bexlon::device::configuration::table {

using ValueNames = std::map<std::uint8_t, std::string>;
using command::VersionRange;

// A header byte that the constructor leaves unset is sent as 0.
inline constexpr int kUnset = -1;
// The destination of a case that gives none equals its category.
inline constexpr int kSameAsCategory = -2;

// The intermediate base a row's command derives from.
enum class Base { Plain, Ex, GetOnly, FirmwareVersion };

// The shared reply decoders of ReplyDecoders.h; Default is the base's.
enum class Decoder {
  Default,
  ByteAndSettle,
  UInt32BE,
  UInt16BE,
  Int16BE,
  CoreTemperature,
  CoreTemperatureMaximum,
  Core1Temperature,
  Core1TemperatureMaximum,
  Text,
  SerialNumberText,
  HexText,
  BoxMacAddress,
  ApiCompatVer,
  AudioClockVco,
  GpioCalibButton,
  GpioStatus,
  JtagLock,
  LedLevel,
  BubbleLocation,
  LocationInfoEx,
  LocationInfoTDoA,
  GeometryInfo,
  GeometryZepInfo,
  CalibratedSecondBarInfo,
  ComponentInfo,
  DeviceStatus,
  BlockTransferInfo,
  InputAudioStreamSubscribe,
  AudioStreamFrames,
};

// How the registered factory hands the requested values (argument 5) to the
// new command's setters. A rule that takes one value ("the value") refuses
// two or more (ApplyRequestedValues).
enum class FactorySetter {
  SetValue,         // the value, when there is one
  SetValues,        // all values, when there is one
  None,             // no setter: the values only choose the operator
  SetLongValue,     // the value as a 64-bit value, when there is one
  SetValuesAlways,  // all values, also none at all
  UpperBound,       // the command's own max instead of the value given
  UpperBoundLong,   // the same through SetLongValue
  ZepHubMute,       // the value; on a ZEP hub over a device transport, 4
  ZepHubStep1,      // the value; on a ZEP hub, 1
  ZepHubStep2,      // the value; on a ZEP hub, 2
  PortIndexAlways,  // SetValue(0), values or not
  PortMaskAlways,   // SetValue(1), values or not
};

// Shared single-value setters.
enum class ValueSetter {
  Default,
  AppendLowByte,        // ActiveBootImage: no writable or bounds check
  RefuseAudioClockVco,  // AudioClockVco
  RefuseSingleValue,    // a command that takes a vector of values
  AppendInt32LE,        // AudioStreamFrames, AudioStreamUnsubscribe
  RefuseBoardSerial,    // BoardSerialNumber
  DevAdminReset,        // one byte; on a KRN160 one of the command's value names
  DisplayBrightness,
};

// Shared vector setters.
enum class ValuesSetter {
  Default,
  AudioClockVco,
  AudioLoopback,
  BoardSerialNumber,
  ComponentInfo,
  InputAudioStreamSubscribe,
  LedLevel,
  SixBytes,  // a MAC address
};

// Shared text setters.
enum class TextSetter { Default, BoardSerialNumber, MacAddressText };

// A family's own operations. A hook that is set replaces the enum choice of
// the same operation. Setters append to the command's payload or throw
// UnsupportedCommandException / BoundedValueException<int>; decoders set the
// response's kind and value and never read past its payload; a class rule
// runs at the end of construction, before the validation.
using DecodeHook = void (*)(command::Response& response);
using ValueHook = void (*)(Command& command, std::int32_t value);
using ValuesHook = void (*)(Command& command, const std::vector<std::int32_t>& values);
using TextHook = void (*)(Command& command, const std::string& text);
using ClassRule = void (*)(Command& command);

// The wire identity and extra settings of a row for some products (and,
// where `builds` is not empty, some build types). The first case that
// matches the device's product and build type applies; a device that no case
// matches gets no version range and is refused by the validation.
struct ByteCase {
  std::vector<std::int32_t> products;
  std::vector<std::int32_t> builds;  // empty: every build type
  std::vector<VersionRange> ranges;
  int category = kUnset;
  int function = kUnset;
  int destination = kSameAsCategory;
  bool hasBounds = false;
  std::int64_t min = 0;
  std::int64_t max = 0;
  std::int64_t step = 0;
  ValueNames names;                      // added to the row's value names
  int namesAboveMinor = -1;              // >= 0: add `names` only above this minor version
  bool writable = false;                 // the case makes the command writable
  bool hidden = false;                   // the case leaves the command out of the descriptors
  std::vector<std::int32_t> buildTypes;  // not empty: replaces the row's list
  bool routing = false;                  // routing bytes from the transport

  ByteCase& Builds(std::vector<std::int32_t> b) {
    builds = std::move(b);
    return *this;
  }
  ByteCase& Bounds(std::int64_t lo, std::int64_t hi, std::int64_t s) {
    hasBounds = true;
    min = lo;
    max = hi;
    step = s;
    return *this;
  }
  ByteCase& Names(ValueNames n, int aboveMinor = -1) {
    names = std::move(n);
    namesAboveMinor = aboveMinor;
    return *this;
  }
  ByteCase& Writable() {
    writable = true;
    return *this;
  }
  ByteCase& Hidden() {
    hidden = true;
    return *this;
  }
  ByteCase& BuildTypes(std::vector<std::int32_t> b) {
    buildTypes = std::move(b);
    return *this;
  }
  ByteCase& Routing() {
    routing = true;
    return *this;
  }
};

struct CommandRow {
  std::string name;
  Base base = Base::Plain;
  bool readable = false;
  bool writable = false;
  bool hidden = false;
  bool noDelay = false;  // replies are read without the pause before each read
  std::int64_t min = 0;
  std::int64_t max = 0;
  std::int64_t step = 0;
  ValueNames names;
  std::vector<std::int32_t> products;
  std::vector<std::int32_t> builds;
  std::vector<ByteCase> cases;
  Decoder decoder = Decoder::Default;
  FactorySetter factory = FactorySetter::SetValue;
  ValueSetter valueSetter = ValueSetter::Default;
  ValuesSetter valuesSetter = ValuesSetter::Default;
  TextSetter textSetter = TextSetter::Default;
  DecodeHook decodeHook = nullptr;
  ValueHook valueHook = nullptr;
  ValuesHook valuesHook = nullptr;
  TextHook textHook = nullptr;
  ClassRule classRule = nullptr;
};

// The entry of `table` at `index`; an index outside the table throws
// BoundedValueException<int> with the table's bounds (0 and size - 1) and
// `message` (may be null) as the text's suffix.
const std::string& IndexedName(const std::vector<std::string>& table, std::int32_t index,
                               const char* message = nullptr);

// ---- Writing rows ----

inline constexpr std::int32_t K120 = ProductType::KRN120;
inline constexpr std::int32_t K150 = ProductType::KRN150;
inline constexpr std::int32_t K160 = ProductType::KRN160;
inline constexpr std::int32_t HUB = ProductType::ZEPSystemHub;
inline constexpr std::int32_t BAR = ProductType::ZEPAudioBar;
inline constexpr std::int32_t POD = ProductType::ZEPMicPod;
inline constexpr std::int32_t UNRECOGNIZED = ProductType::Unrecognized;

inline constexpr std::int32_t REL = firmware::BuildType::Release;
inline constexpr std::int32_t DEV = firmware::BuildType::Development;
inline constexpr std::int32_t MFG = firmware::BuildType::Manufacturing;

inline constexpr std::initializer_list<std::int32_t> kRelDev{REL, DEV};
inline constexpr std::initializer_list<std::int32_t> kAllBuilds{REL, DEV, MFG};
inline constexpr std::initializer_list<std::int32_t> kMfg{MFG};
inline constexpr std::initializer_list<std::int32_t> kZep{HUB, BAR, POD};

// ">= major.minor.patch".
inline VersionRange From(std::uint32_t major, std::uint32_t minor, std::uint32_t patch) {
  return command::VersionFrom(major, minor, patch);
}
// Every version.
inline VersionRange Any() { return command::AnyVersion(); }
// No version at all.
inline VersionRange None() { return command::NoVersion(); }
// ">= major.minor.patch" and "< belowMajor.belowMinor.belowPatch".
inline VersionRange Below(std::uint32_t major, std::uint32_t minor, std::uint32_t patch,
                          std::uint32_t belowMajor, std::uint32_t belowMinor, std::uint32_t belowPatch) {
  return VersionRange{major, minor, patch, belowMajor, belowMinor, belowPatch};
}

// One case: these products, these ranges, these bytes.
inline ByteCase On(std::vector<std::int32_t> products, std::vector<VersionRange> ranges, int category,
                   int function, int destination = kSameAsCategory) {
  ByteCase c;
  c.products = std::move(products);
  c.ranges = std::move(ranges);
  c.category = category;
  c.function = function;
  c.destination = destination;
  return c;
}

// Fluent construction of one row.
struct Row {
  CommandRow row;

  explicit Row(std::string name, Base base = Base::Plain) {
    row.name = std::move(name);
    row.base = base;
  }
  Row& R() {
    row.readable = true;
    return *this;
  }
  Row& W() {
    row.writable = true;
    return *this;
  }
  Row& RW() {
    row.readable = true;
    row.writable = true;
    return *this;
  }
  Row& Hidden() {
    row.hidden = true;
    return *this;
  }
  Row& NoDelay() {
    row.noDelay = true;
    return *this;
  }
  Row& Bounds(std::int64_t lo, std::int64_t hi, std::int64_t s) {
    row.min = lo;
    row.max = hi;
    row.step = s;
    return *this;
  }
  Row& Names(ValueNames n) {
    row.names = std::move(n);
    return *this;
  }
  Row& For(std::vector<std::int32_t> products, std::vector<std::int32_t> builds) {
    row.products = std::move(products);
    row.builds = std::move(builds);
    return *this;
  }
  Row& Case(ByteCase c) {
    row.cases.push_back(std::move(c));
    return *this;
  }
  Row& Decode(Decoder d) {
    row.decoder = d;
    return *this;
  }
  Row& Decode(DecodeHook d) {
    row.decodeHook = d;
    return *this;
  }
  Row& Factory(FactorySetter f) {
    row.factory = f;
    return *this;
  }
  Row& Value(ValueSetter s) {
    row.valueSetter = s;
    return *this;
  }
  Row& Value(ValueHook s) {
    row.valueHook = s;
    return *this;
  }
  Row& Values(ValuesSetter s) {
    row.valuesSetter = s;
    return *this;
  }
  Row& Values(ValuesHook s) {
    row.valuesHook = s;
    return *this;
  }
  Row& Text(TextSetter s) {
    row.textSetter = s;
    return *this;
  }
  Row& Text(TextHook s) {
    row.textHook = s;
    return *this;
  }
  Row& Rule(ClassRule r) {
    row.classRule = r;
    return *this;
  }
  operator CommandRow() const { return row; }  // NOLINT: table rows convert implicitly
};

}  // namespace bexlon::device::configuration::table
