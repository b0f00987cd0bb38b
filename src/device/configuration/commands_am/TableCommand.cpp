/*
 * Turns table rows into working commands, so that most commands need data and no class of their
 * own. The constructor copies a row into the base command, lets the first case that fits the
 * device override it, and validates the result. Setters and the response decoder then switch on
 * the selectors in the row, and a hook in the row takes precedence over its selector.
 * MakeTableFactory picks the base class for a row, and the factory it returns builds the command
 * and passes the requested values on through ApplyRequestedValues. Construction has to come first,
 * because the setters depend on the bounds and value names the row supplies.
 */
#include "device/configuration/commands_am/TableCommand.h"

#include <algorithm>
#include <string>

#include "Utilities/BoundedTypes/value.h"
#include "Utilities/ByteOrder.h"
#include "Utilities/KitError.h"
#include "device/command/FieldBounds.h"
#include "device/configuration/ReplyDecoders.h"
#include "network/transport/Channel.h"
#include "network/transport/ChannelType.h"
#include "protocol/channel/Facade.h"
#include "records/device/ProductType.h"

namespace bexlon::device::configuration {

namespace {

using command::UnsupportedCommandException;

constexpr const char kAudioClockVcoSingleText[] =
    "UnsupportedCommandException: this function requires either the argument \"0\" or \"1\" "
    "plus a percentage value. ";
constexpr const char kAudioClockVcoValuesText[] =
    "UnsupportedCommandException: this function requires either \"0\" as argument or \"1\" and "
    "a percentage value. ";
constexpr const char kBoardSerialSingleText[] =
    "UnsupportedCommandException: this function requires a string of 19 characters as its "
    "argument. ";
constexpr const char kBoardSerialExactText[] =
    "UnsupportedCommandException: this function requires a string of exactly 19 characters as "
    "its argument. ";
// Applies to both forms of the serial number: the number of values in SetValues and the number of
// bytes in SetStringValue.
constexpr std::size_t kBoardSerialLength = 19;
// The text names six integers although the record takes ten values; it is
// kept word for word because callers compare refusal texts.
constexpr const char kComponentInfoText[] =
    "UnsupportedCommandException: this function requires 6 integers as its arguments. ";
constexpr std::size_t kComponentInfoValues = 10;
constexpr const char kDevAdminResetText[] =
    "UnsupportedCommandException: invalid value for this hardware type. ";
// Unsigned so that the comparison in SetValue also catches negative values.
constexpr std::uint32_t kDisplayBrightnessMax = 4000;
constexpr const char kEvenValuesText[] =
    "UnsupportedCommandException: this function requires a vector of an even number of "
    "integers.";
constexpr const char kLedLevelText[] =
    "UnsupportedCommandException: this function requires a vector of 5 (five) integers as its "
    "argument. ";
// Transport type whose audio stream subscription carries no values.
constexpr std::int32_t kTransportTypeWithoutSubscriptionValues = 5;
// The transports of mock devices (mock files and the mock server).
constexpr std::int32_t kTransportTypeFile = static_cast<std::int32_t>(network::transport::ChannelType::File);
constexpr std::int32_t kTransportTypeSocket =
    static_cast<std::int32_t>(network::transport::ChannelType::Socket);

bool Contains(const std::vector<std::int32_t>& list, std::int32_t value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// Keeps the low eight bits and checks nothing: 258 becomes 2 and -1 becomes 255. Setters that must
// refuse such values check them before calling this.
std::uint8_t LowByte(std::int32_t value) { return static_cast<std::uint8_t>(value & 0xFF); }

// The name of the component record's one-byte field at value index `i`, as
// the refusal of a value that a byte cannot hold names it; null for a 4-byte
// field.
const char* ComponentInfoByteField(std::size_t i) {
  // Four of the ten values take one byte and the other six take four, so a complete record is 28
  // bytes long.
  switch (i) {
    case 3:
      return "orientation_to_bar0";
    case 4:
      return "mount_type";
    case 6:
      return "wall_mount_gross";
    case 7:
      return "ceiling_mount_gross";
    default:
      return nullptr;
  }
}

// The fields of an LED's level, in the order of the values.
constexpr const char* kLedLevelFields[] = {"led_id", "red", "green", "blue", "brightness"};

}  // namespace

// The row is applied before Validate, which needs the device lists and version ranges it fills in.
// A device that is not supported therefore fails in the constructor, before a setter can run.
template <class Base>
TableCommand<Base>::TableCommand(std::vector<std::any> args, ResponseCallback callback,
                                 const table::CommandRow& row)
    : Base(std::move(args), std::move(callback)), row_(row) {
  ApplyRow();
  this->Validate();
}

// Works in layers, each overriding the one before: the row's general fields, then the one case
// that matches the device, then the read-only correction of op_, and last the row's own rule.
// Changing that order changes which setting wins.
template <class Base>
void TableCommand<Base>::ApplyRow() {
  this->name_ = row_.name;
  this->readable_ = row_.readable;
  this->writable_ = row_.writable;
  this->internal_ = row_.hidden;
  this->noDelay_ = row_.noDelay;
  this->min_ = row_.min;
  this->max_ = row_.max;
  this->step_ = row_.step;
  this->valueNames_ = row_.names;
  this->products_ = row_.products;
  this->buildTypes_ = row_.builds;
  // Header bytes that no case sets are sent as 0.
  this->categoryId_ = 0;
  this->functionId_ = 0;
  this->destination_ = 0;

  // The cases below are matched on product, build and minor version, so there is nothing to choose
  // from without a firmware description.
  if (!this->firmware_) {
    throw utilities::KitError("ErrorUnknownArgument",
                              "a configuration command needs the device's firmware description");
  }
  const firmware::Firmware& fw = *this->firmware_;
  // The first case that fits is the only one applied, because of the break at the end. A case for
  // particular builds must therefore stand before a general one for the same product.
  for (const am::ByteCase& c : row_.cases) {
    if (!Contains(c.products, fw.productType)) continue;
    // An empty build list means that the case holds for every build type.
    if (!c.builds.empty() && !Contains(c.builds, fw.buildType)) continue;
    this->versionRanges_.insert(this->versionRanges_.end(), c.ranges.begin(), c.ranges.end());
    if (c.category != am::kUnset) this->categoryId_ = static_cast<std::uint8_t>(c.category);
    if (c.function != am::kUnset) this->functionId_ = static_cast<std::uint8_t>(c.function);
    // Resolved after the category has been set, so the copy is this case's category, or 0 if the
    // case names none.
    if (c.destination == am::kSameAsCategory) {
      this->destination_ = this->categoryId_;
    } else if (c.destination != am::kUnset) {
      this->destination_ = static_cast<std::uint8_t>(c.destination);
    }
    // The flag is needed because 0 is a legitimate bound and could not mark one as missing.
    if (c.hasBounds) {
      this->min_ = c.min;
      this->max_ = c.max;
      this->step_ = c.step;
    }
    // A negative limit adds the names for every firmware. Otherwise the minor version must be
    // higher: with a limit of 3, minor 4 gets the names and minor 3 does not. An entry with an
    // existing number replaces its text, and other entries stay.
    if (c.namesAboveMinor < 0 || fw.minor > c.namesAboveMinor) {
      for (const auto& [value, text] : c.names) this->valueNames_[value] = text;
    }
    // A case can only switch these two flags on. A row that is writable by itself stays writable
    // for every device.
    if (c.writable) this->writable_ = true;
    if (c.hidden) this->internal_ = true;
    if (!c.buildTypes.empty()) this->buildTypes_ = c.buildTypes;
    if (c.routing) this->SetRoutingBytes();
    break;
  }
  // A get-only command sends every exchange as a read, so it is checked as
  // one: values given to it (a subscription's stream list) do not make it a
  // refused write.
  if (row_.base == am::Base::GetOnly && this->op_ != kOpNone) this->op_ = kOpRead;
  // Runs last, so the rule sees the settled bytes, bounds and names and has the final word before
  // Validate.
  if (row_.classRule) row_.classRule(*this);
}

// Adds one value to the payload in the form the row selects. A hook replaces the whole switch, so
// its row's valueSetter is then not consulted.
template <class Base>
void TableCommand<Base>::SetValue(std::int32_t value) {
  if (row_.valueHook) return row_.valueHook(*this, value);
  switch (row_.valueSetter) {
    case am::ValueSetter::Default:
      Base::SetValue(value);
      return;
    case am::ValueSetter::AppendLowByte:
      this->payload_->push_back(LowByte(value));
      return;
    case am::ValueSetter::RefuseAudioClockVco:
      throw UnsupportedCommandException(kAudioClockVcoSingleText);
    // There is no return after this call, so the case relies on the call not coming back.
    // Otherwise control would run on into the next case and append the value.
    case am::ValueSetter::RefuseSingleValue:
      Command::RefuseSingleValue();
    case am::ValueSetter::AppendInt32LE:
      this->AppendInt32LE(value);
      return;
    case am::ValueSetter::RefuseBoardSerial:
      throw UnsupportedCommandException(kBoardSerialSingleText);
    case am::ValueSetter::DevAdminReset: {
      // The kind of reset is one byte, checked whole: 258 is not sent as a
      // factory reset (2).
      const std::uint8_t kind = command::ByteField(value, command::ValueField(0));
      // Only a KRN160 limits the kind to the numbers in valueNames_. Other products accept any
      // kind that fits a byte.
      if (this->firmware_ && this->firmware_->productType == ProductType::KRN160 &&
          this->valueNames_.count(kind) == 0) {
        throw UnsupportedCommandException(kDevAdminResetText);
      }
      this->payload_->push_back(kind);
      return;
    }
    case am::ValueSetter::DisplayBrightness:
      // As an unsigned number -1 becomes 4294967295, so this one comparison refuses negative
      // values as well as those above 4000.
      if (static_cast<std::uint32_t>(value) > kDisplayBrightnessMax) {
        utilities::ThrowBoundedValueException(0, static_cast<std::int32_t>(kDisplayBrightnessMax), value,
                                              utilities::kBoundedValueAssertion);
      }
      // The high byte goes first: 4000 is appended as 0F A0.
      utilities::AppendBe16(*this->payload_, static_cast<std::uint16_t>(value));
      return;
  }
}

// Appends a list of values in the layout the row selects. The cases written out here check their
// values before they touch the payload, so a refused list leaves no partial record behind.
template <class Base>
void TableCommand<Base>::SetValues(const std::vector<std::int32_t>& values) {
  if (row_.valuesHook) return row_.valuesHook(*this, values);
  std::vector<std::uint8_t>& payload = *this->payload_;
  switch (row_.valuesSetter) {
    case am::ValuesSetter::Default:
      Base::SetValues(values);
      return;
    case am::ValuesSetter::AudioClockVco:
      if (values.empty()) return;
      // Called only for its check, which throws if the first value does not fit a byte. The result
      // is not needed.
      command::ByteField(values[0], command::ValueField(0));
      // A first value of 0 is complete by itself. Any other value needs a percentage, which is
      // tested against the bounds from the row or its case.
      if (values[0] != 0) {
        if (values.size() < 2) throw UnsupportedCommandException(kAudioClockVcoValuesText);
        if (values[1] < this->min_ || values[1] > this->max_) this->ThrowOutOfBounds(values[1]);
      }
      payload.push_back(LowByte(values[0]));
      // The list 1, 50 is sent as 01 32, while 0, 50 is sent as 00 alone.
      if (values[0] != 0) payload.push_back(LowByte(values[1]));
      return;
    case am::ValuesSetter::AudioLoopback: {
      if (values.empty()) return;
      // Values 1 and 2 are sent only with a first value other than 0.
      const std::size_t sent = values[0] != 0 && values.size() >= 3 ? 3 : 1;
      const std::vector<std::int32_t> fields(values.begin(),
                                             values.begin() + static_cast<std::ptrdiff_t>(sent));
      // Checks only the fields that are sent, so a value that is dropped cannot cause a refusal.
      command::CheckByteFields(fields);
      for (std::int32_t v : fields) payload.push_back(LowByte(v));
      return;
    }
    case am::ValuesSetter::BoardSerialNumber:
      if (values.size() != kBoardSerialLength) {
        throw UnsupportedCommandException(kBoardSerialExactText);
      }
      // Each value is the code of one character, so the bytes match what SetStringValue appends
      // for the same serial number as text.
      command::CheckByteFields(values);
      for (std::int32_t v : values) payload.push_back(LowByte(v));
      return;
    case am::ValuesSetter::ComponentInfo: {
      if (values.size() != kComponentInfoValues) {
        throw UnsupportedCommandException(kComponentInfoText);
      }
      // Collected separately because ByteField can throw halfway through. The payload receives the
      // record only when all ten values have passed.
      std::vector<std::uint8_t> record;
      for (std::size_t i = 0; i < kComponentInfoValues; ++i) {
        if (const char* field = ComponentInfoByteField(i)) {
          record.push_back(command::ByteField(values[i], field));
        } else {
          // Six of the fields are sent as four bytes, high byte first. The cast keeps the bit
          // pattern, so -1 goes out as FF FF FF FF.
          utilities::AppendBe32(record, static_cast<std::uint32_t>(values[i]));
        }
      }
      payload.insert(payload.end(), record.begin(), record.end());
      return;
    }
    case am::ValuesSetter::InputAudioStreamSubscribe: {
      const auto& transport = this->channel_ ? this->channel_->transport_ : nullptr;
      // This comes before the checks, so on such a transport even an odd number of values is
      // accepted and nothing is appended.
      if (transport && transport->type_ == kTransportTypeWithoutSubscriptionValues) return;
      // The values travel in pairs. An empty list passes this test and leaves the payload empty.
      if (values.size() % 2 != 0) throw UnsupportedCommandException(kEvenValuesText);
      command::CheckByteFields(values);
      for (std::int32_t v : values) payload.push_back(LowByte(v));
      return;
    }
    case am::ValuesSetter::LedLevel: {
      if (values.size() < 5) throw UnsupportedCommandException(kLedLevelText);
      const std::int32_t product = this->firmware_ ? this->firmware_->productType : -1;
      // -1 means that no LED limit is known for the product, and then only the byte check below
      // applies.
      std::int32_t maxLed = -1;
      if (product == ProductType::KRN160) {
        maxLed = 7;
      } else if (product == ProductType::ZEPSystemHub || product == ProductType::ZEPAudioBar ||
                 product == ProductType::ZEPMicPod) {
        maxLed = 11;
      }
      // Compared as unsigned numbers so that a negative LED number is refused too. The test on
      // maxLed has to come first, because -1 as an unsigned number would let everything through.
      if (maxLed >= 0 && static_cast<std::uint32_t>(values[0]) > static_cast<std::uint32_t>(maxLed)) {
        utilities::ThrowBoundedValueException(0, maxLed, values[0], utilities::kBoundedValueAssertion);
      }
      // Values after the fifth are checked and sent as well. They have no field name, so a refusal
      // names them by position.
      for (std::size_t i = 0; i < values.size(); ++i) {
        command::ByteField(values[i],
                           i < std::size(kLedLevelFields) ? kLedLevelFields[i] : command::ValueField(i));
      }
      for (std::int32_t v : values) payload.push_back(LowByte(v));
      return;
    }
    case am::ValuesSetter::SixBytes:
      this->SetSixByteValues(values);
      return;
  }
}

// Takes a value given as text. A hook in the row replaces the switch, as in the other setters.
template <class Base>
void TableCommand<Base>::SetStringValue(const std::string& value) {
  if (row_.textHook) return row_.textHook(*this, value);
  switch (row_.textSetter) {
    case am::TextSetter::Default:
      Base::SetStringValue(value);
      return;
    case am::TextSetter::BoardSerialNumber:
      // size() counts bytes, not characters, so a text with characters outside ASCII can be
      // refused although it looks 19 characters long.
      if (value.size() != kBoardSerialLength) {
        throw UnsupportedCommandException(kBoardSerialExactText);
      }
      this->payload_->insert(this->payload_->end(), value.begin(), value.end());
      return;
    case am::TextSetter::MacAddressText:
      this->ParseMacAddressText(value);
      return;
  }
}

// Chooses the decoder for the reply. The decoders receive the response by reference and work on
// the object the caller passed in. A null response is ignored, and a decodeHook takes the place of
// the row's decoder.
template <class Base>
void TableCommand<Base>::ProcessResponse(std::shared_ptr<Response> response) {
  if (!response) return;
  Response& r = *response;
  if (row_.decodeHook) return row_.decodeHook(r);
  const firmware::Firmware* fw = this->firmware_.get();
  switch (row_.decoder) {
    case am::Decoder::Default:
      Base::ProcessResponse(response);
      return;
    case am::Decoder::ByteAndSettle:
      // The last argument tells the decoder whether this command carried a payload, which is known
      // only after a setter has had its turn.
      DecodeByteAndSettle(r, this->valueNames_, !this->payload_->empty());
      return;
    case am::Decoder::UInt32BE:
      DecodeUInt32BE(r);
      return;
    case am::Decoder::UInt16BE:
      DecodeUInt16BE(r);
      return;
    case am::Decoder::Int16BE:
      DecodeInt16BE(r);
      return;
    case am::Decoder::CoreTemperature:
      // One decoder serves four readings, and the number selects which: 0 and 1 for the core
      // temperature and its maximum, 2 and 3 for the same pair of core 1.
      DecodeCoreTemperature(r, 0);
      return;
    case am::Decoder::CoreTemperatureMaximum:
      DecodeCoreTemperature(r, 1);
      return;
    case am::Decoder::Core1Temperature:
      DecodeCoreTemperature(r, 2);
      return;
    case am::Decoder::Core1TemperatureMaximum:
      DecodeCoreTemperature(r, 3);
      return;
    case am::Decoder::Text:
      DecodeText(r);
      return;
    case am::Decoder::SerialNumberText:
      DecodeSerialNumberText(r);
      return;
    case am::Decoder::HexText:
      DecodeHexText(r);
      return;
    case am::Decoder::BoxMacAddress:
      DecodeBoxMacAddress(r);
      return;
    case am::Decoder::ApiCompatVer:
      DecodeApiCompatVer(r);
      return;
    case am::Decoder::AudioClockVco:
      DecodeAudioClockVco(r);
      return;
    case am::Decoder::GpioCalibButton:
      DecodeGpioCalibButton(r);
      return;
    case am::Decoder::GpioStatus:
      DecodeGpioStatus(r);
      return;
    case am::Decoder::JtagLock:
      DecodeJtagLock(r);
      return;
    case am::Decoder::LedLevel:
      DecodeLedLevel(r);
      return;
    case am::Decoder::BubbleLocation:
      DecodeBubbleLocation(r);
      return;
    case am::Decoder::LocationInfoEx:
      DecodeLocationInfoEx(r, fw);
      return;
    case am::Decoder::LocationInfoTDoA:
      DecodeLocationInfoTDoA(r, fw);
      return;
    case am::Decoder::GeometryInfo:
      DecodeGeometryInfo(r);
      return;
    case am::Decoder::GeometryZepInfo:
      DecodeGeometryZepInfo(r);
      return;
    case am::Decoder::CalibratedSecondBarInfo:
      DecodeCalibratedSecondBarInfo(r);
      return;
    case am::Decoder::ComponentInfo:
      DecodeComponentInfo(r);
      return;
    case am::Decoder::DeviceStatus:
      DecodeDeviceStatus(r);
      return;
    case am::Decoder::BlockTransferInfo:
      DecodeBlockTransferInfo(r);
      return;
    case am::Decoder::InputAudioStreamSubscribe:
      DecodeInputAudioStreamSubscribe(r);
      return;
    case am::Decoder::AudioStreamFrames:
      DecodeAudioStreamFrames(r);
      return;
  }
}

// The member functions are defined in this source file, so code elsewhere can link only against
// the base classes instantiated here. A new base class needs a line of its own.
template class TableCommand<Command>;
template class TableCommand<CommandEx>;
template class TableCommand<CommandGetOnly>;
template class TableCommand<FirmwareVersionGeneric>;

namespace {

// The value a ZEP hub rule hands to SetValue instead of the caller's.
std::int32_t ZepHubValue(const command::Command& command, table::FactorySetter setter, std::int32_t given) {
  const bool hub = command.firmware_ && command.firmware_->productType == ProductType::ZEPSystemHub;
  // The ZEP hub rules apply to that product alone. Other devices get the caller's value unchanged.
  if (!hub) return given;
  switch (setter) {
    case table::FactorySetter::ZepHubMute: {
      // Mock devices (file and socket transports) take the value as given;
      // the hub itself only knows the mute toggle.
      const auto& transport = command.channel_ ? command.channel_->transport_ : nullptr;
      // Without a channel or transport the type is -1, which matches neither mock transport, so
      // the hub is sent the toggle.
      const std::int32_t type = transport ? transport->type_ : -1;
      // A request for 1 therefore reaches a real hub as 4, and a mock device as 1.
      return type == kTransportTypeFile || type == kTransportTypeSocket ? given : 4;
    }
    case table::FactorySetter::ZepHubStep1:
      // The step rules ignore the number given: a request for 7 still sends 1 here, or 2 under the
      // other rule.
      return 1;
    case table::FactorySetter::ZepHubStep2:
      return 2;
    default:
      return given;
  }
}

// The value of a rule that takes one: more are refused, as the default
// SetValues refuses them, rather than dropped without a word.
std::int32_t OneValue(const std::vector<std::int32_t>& values) {
  if (values.size() > 1) throw UnsupportedCommandException(command::kMultipleValuesText);
  // front() needs at least one element. ApplyRequestedValues makes sure of that by returning early
  // on an empty list.
  return values.front();
}

}  // namespace

// Passes the requested values to the setter that the factory rule names. The list is taken by
// value because factories pass the command's own values_, and a setter that changed that member
// would otherwise alter the list while using it.
void ApplyRequestedValues(command::Command& command, std::vector<std::int32_t> values,
                          table::FactorySetter setter) {
  using table::FactorySetter;
  // These three rules come before the test for an empty list because they call a setter even when
  // no values were requested. The port rules ignore whatever was given and use 0 or 1.
  switch (setter) {
    case FactorySetter::SetValuesAlways:
      command.SetValues(values);
      return;
    case FactorySetter::PortIndexAlways:
      command.SetValue(0);
      return;
    case FactorySetter::PortMaskAlways:
      command.SetValue(1);
      return;
    default:
      break;
  }
  // Without requested values no setter runs, so the payload stays as the constructor left it.
  if (values.empty()) return;
  switch (setter) {
    case FactorySetter::SetValue:
      command.SetValue(OneValue(values));
      return;
    case FactorySetter::SetValues:
      command.SetValues(values);
      return;
    case FactorySetter::SetLongValue:
      command.SetLongValue(OneValue(values));
      return;
    case FactorySetter::UpperBound:
      // The values given only trigger the call. What is sent is max_, which a device case may have
      // changed in ApplyRow, so this works only on a constructed command.
      command.SetValue(static_cast<std::int32_t>(command.max_));
      return;
    case FactorySetter::UpperBoundLong:
      command.SetLongValue(command.max_);
      return;
    case FactorySetter::ZepHubMute:
    case FactorySetter::ZepHubStep1:
    case FactorySetter::ZepHubStep2:
      command.SetValue(ZepHubValue(command, setter, OneValue(values)));
      return;
    case FactorySetter::None:
    // The three rules ending in Always have already returned from the first switch, so these
    // labels have no work left to do.
    case FactorySetter::SetValuesAlways:
    case FactorySetter::PortIndexAlways:
    case FactorySetter::PortMaskAlways:
      return;
  }
}

namespace {

// Builds the factory for one row and one base class. It keeps the row's address and not a copy, so
// the row must outlive every factory made from it. A temporary row would leave the factory with a
// dangling pointer.
template <class Base>
command::CommandFactory FactoryOn(const table::CommandRow& row) {
  const table::CommandRow* r = &row;
  return
      [r](std::vector<std::any> args, const ResponseCallback& callback) -> std::shared_ptr<command::Command> {
        // Held by a unique_ptr until the values are in, so a setter that throws destroys the
        // half-prepared command and the caller never receives it.
        auto command = std::make_unique<TableCommand<Base>>(std::move(args), callback, *r);
        ApplyRequestedValues(*command, command->values_, r->factory);
        return std::shared_ptr<command::Command>(std::move(command));
      };
}

}  // namespace

// The base class is a run-time field of the row but a template argument of the command, and this
// switch connects the two. A new kind of base needs a case here as well as an instantiation above.
command::CommandFactory MakeTableFactory(const table::CommandRow& row) {
  switch (row.base) {
    case table::Base::Ex:
      return FactoryOn<CommandEx>(row);
    case table::Base::GetOnly:
      return FactoryOn<CommandGetOnly>(row);
    case table::Base::FirmwareVersion:
      return FactoryOn<FirmwareVersionGeneric>(row);
    case table::Base::Plain:
      break;
  }
  return FactoryOn<Command>(row);
}

namespace {

// Turns a missing row into an exception. The constructors below call it while preparing their base
// class, so the command is not built at all when its name has no row.
const am::CommandRow& RowOf(const std::string& name) {
  const am::CommandRow* row = am::FindCommandRowAM(name);
  if (!row) throw utilities::KitError("ErrorUnknownArgument", "no command row for " + name);
  return *row;
}

}  // namespace

// The index selects a name and the name selects the row. index_ is initialised only after the base
// constructor has applied and validated that row, so a classRule must not read it.
BarAddressBase::BarAddressBase(std::int32_t index, std::vector<std::any> args, ResponseCallback callback)
    : TableCommand<Command>(std::move(args), std::move(callback),
                            RowOf(am::IndexedName(am::BarAddressNames(), index))),
      index_(index) {}

// Shares its name list with AddIndexed, so reordering the list changes the index a name gets but
// still leads it to its own row.
ComponentInfoBase::ComponentInfoBase(std::int32_t index, std::vector<std::any> args,
                                     ResponseCallback callback)
    : TableCommand<Command>(std::move(args), std::move(callback),
                            RowOf(am::IndexedName(am::ComponentInfoNames(), index))),
      index_(index) {}

CalibratedComponentInfoBase::CalibratedComponentInfoBase(std::int32_t index, std::vector<std::any> args,
                                                         ResponseCallback callback)
    : TableCommand<Command>(std::move(args), std::move(callback),
                            RowOf(am::IndexedName(am::CalibratedComponentInfoNames(), index))),
      index_(index) {}

// Nothing but the name list sets this class apart from the ones above. Differences between the
// sound modules belong in their table rows.
IdentifyZEPSoundModuleBase::IdentifyZEPSoundModuleBase(std::int32_t index, std::vector<std::any> args,
                                                       ResponseCallback callback)
    : TableCommand<Command>(std::move(args), std::move(callback),
                            RowOf(am::IndexedName(am::IdentifyZepSoundModuleNames(), index))),
      index_(index) {}

}  // namespace bexlon::device::configuration
