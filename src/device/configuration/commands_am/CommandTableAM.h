// The data of the configuration commands A-M: one row per registered name,
// with the products, builds and firmware versions on which the property
// exists, its wire identity per product (and build) case, its access, bounds,
// value names, decoder and setters.
//
// A row is turned into a command by TableCommand (TableCommand.h); the
// commands with behaviour of their own (register banks, equalizer, build
// type) have classes of their own and no row here.
//
// The table is built once, on first use, and is read-only afterwards: any
// thread may read it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "device/command/Command.h"

namespace bexlon::device::configuration::am {

using ValueNames = std::map<std::uint8_t, std::string>;
using command::VersionRange;

// A header byte that the constructor leaves unset is sent as 0.
inline constexpr int kUnset = -1;
// The destination of a case that gives none equals its category.
inline constexpr int kSameAsCategory = -2;

// The intermediate base a row's command derives from.
enum class Base { Plain, Ex, GetOnly, FirmwareVersion };

// The reply decoder of a row (ReplyDecoders.h); Default is the base's.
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

// Which setter the registered factory hands the requested values to.
enum class FactorySetter { SetValue, SetValues, None, SetLongValue };

// Own single-value setters.
enum class ValueSetter {
  Default,
  AppendLowByte,        // ActiveBootImage: no writable or bounds check
  RefuseAudioClockVco,  // AudioClockVco
  RefuseSingleValue,    // AudioLoopback, LEDLevel
  AppendInt32LE,        // AudioStreamFrames, AudioStreamUnsubscribe
  RefuseBoardSerial,    // BoardSerialNumber
  DevAdminReset,
  DisplayBrightness,
};

// Own vector setters.
enum class ValuesSetter {
  Default,
  AudioClockVco,
  AudioLoopback,
  BoardSerialNumber,
  ComponentInfo,
  InputAudioStreamSubscribe,
  LedLevel,
  SixBytes,  // MacAddress
};

// Own text setters.
enum class TextSetter { Default, BoardSerialNumber, MacAddressText };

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
};

// Every row, in table order.
const std::vector<CommandRow>& CommandRowsAM();
// The row of `name`, or null.
const CommandRow* FindCommandRowAM(const std::string& name);

// Name tables of the indexed families.
const std::vector<std::string>& BarAddressNames();
const std::vector<std::string>& ComponentInfoNames();
const std::vector<std::string>& CalibratedComponentInfoNames();
const std::vector<std::string>& IdentifyZepSoundModuleNames();
const std::vector<std::string>& HwRegisterNames();

// The entry of `table` at `index`; an index outside the table throws
// BoundedValueException<int> with the table's bounds (0 and size - 1).
const std::string& IndexedName(const std::vector<std::string>& table, std::int32_t index);

}  // namespace bexlon::device::configuration::am
