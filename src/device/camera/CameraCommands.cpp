/*
 * Turns a table row into a working camera command, and later the camera's reply into a number, a
 * name or text. CreateCameraCommand picks the class from the row's decoder and setter; the
 * constructor copies the row into the Command fields, asks the camera about a checked property and
 * validates. Only then does the factory apply the requested value. ProcessResponse writes its
 * result into the response it is given. A command keeps a reference to its row, which must outlive
 * it.
 */
#include "device/camera/CameraCommands.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include "Utilities/BoundedTypes/value.h"
#include "Utilities/ByteOrder.h"
#include "protocol/channel/Facade.h"
#include "records/device/ProductType.h"
#include "records/device/firmware/Firmware.h"

namespace bexlon::device::camera {

namespace {

using command::PayloadKind;

// The UVC facade answers a standard property with its value as 8 bytes,
// least significant first.
constexpr std::size_t kPropertyValueBytes = 8;

// The little-endian number of the first `width` bytes of `bytes` (fewer when
// the payload is shorter; missing high bytes count as zero).
std::uint64_t LittleEndian(const std::vector<std::uint8_t>& bytes, std::size_t width) {
  // The bytes 0x34 0x12 with width 2 give 0x1234. Nothing is sign-extended: a lone 0xFF gives 255,
  // while eight of them give -1 once cast to a signed number.
  std::uint8_t buffer[8] = {};
  // An empty vector may have a null data(), which memcpy must not receive even for zero bytes.
  if (bytes.empty()) return 0;
  std::memcpy(buffer, bytes.data(), std::min({bytes.size(), width, sizeof buffer}));
  return utilities::GetLe64(buffer);
}

bool IsWhiteSpaceOrNul(char c) {
  return c == '\0' || c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

TableCommand::TableCommand(std::vector<std::any> args, const ResponseCallback& callback,
                           const CommandRow& row)
    : TableCommand(std::move(args), callback, row, nullptr, nullptr) {}

TableCommand::TableCommand(std::vector<std::any> args, const ResponseCallback& callback,
                           const CommandRow& row, std::shared_ptr<void> dataOwner, std::uint8_t* data)
    : Command(std::move(args), callback), row_(row) {
  name_ = row.name;
  readable_ = row.readable;
  writable_ = row.writable;
  min_ = row.min;
  max_ = row.max;
  step_ = row.step;
  signedReply_ = row.signedReply;

  products_ = {ProductType::VYC70};
  if (row.genericUvc) products_.push_back(ProductType::GenericUvc);
  versionRanges_ = {row.firmware};
  buildTypes_ = {firmware::BuildType::Release};
  if (!row.releaseOnly) buildTypes_.push_back(firmware::BuildType::Development);

  categoryId_ = row.category;
  functionId_ = row.function;
  controlId_ = row.controlId;
  // The facade may write through this raw pointer, so its owner is held for as long as the command
  // lives.
  data_ = data;
  dataOwner_ = std::move(dataOwner);

  if (row.property == PropertyUse::Checked) {
    // A camera without the property refuses the command before the firmware
    // check; a camera that reports no range leaves the fallback bounds.
    CheckControlSupported(row.isCameraControl);
    std::int64_t range[3] = {0, 0, 0};
    // Without a channel or an answer the row's numbers stay: saturation then keeps 60, 200 and
    // step 10.
    if (channel_ && channel_->QueryRange(controlId_, range, row.isCameraControl, 0)) {
      min_ = range[0];
      max_ = range[1];
      step_ = range[2];
    }
  }
  valueNames_ = row.names;
  // Has to follow the assignments above, which supply the products, firmware range and build types
  // it judges.
  Validate();
}

void TableCommand::ProcessResponse(std::shared_ptr<Response> response) {
  // A reply under 8 bytes does not hold the full property value, so the base class decodes it.
  if (row_.decoder != Decoder::PropertyValue || response->payload.size() < kPropertyValueBytes) {
    Command::ProcessResponse(std::move(response));
    return;
  }
  // The camera's own value: a camera range may reach past one byte or below
  // zero, which the first byte alone would misread.
  const auto value = static_cast<std::int64_t>(LittleEndian(response->payload, kPropertyValueBytes));
  response->payloadKind = PayloadKind::Number;
  // Clamping turns 3000000000 into 2147483647, where a plain cast would give a negative number.
  response->numberValue = static_cast<std::int32_t>(std::clamp<std::int64_t>(
      value, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
  // Name keys are one byte: without this test 256 would be cut to 0 and get the name that belongs
  // to 0.
  if (value >= 0 && value <= 0xFF) {
    const auto named = valueNames_.find(static_cast<std::uint8_t>(value));
    if (named != valueNames_.end()) response->stringValue = named->second;
  }
}

// The base decoding is skipped, so no value name is looked up. The byte 0xF3 followed by seven
// 0xFF gives -13. An empty reply and a real -1 give the same number.
void Value64Command::ProcessResponse(std::shared_ptr<Response> response) {
  response->payloadKind = PayloadKind::Number64;
  response->number64Value =
      response->payload.empty() ? -1 : static_cast<std::int64_t>(LittleEndian(response->payload, 8));
}

void WhiteBalanceValue::ProcessResponse(std::shared_ptr<Response> response) {
  response->payloadKind = PayloadKind::Number;
  // The bytes 0x64 0x19 give 6500. Two bytes at most are read, so the result cannot exceed 65535.
  response->numberValue =
      response->payload.empty() ? -1 : static_cast<std::int32_t>(LittleEndian(response->payload, 2));
}

// The record is made in this delegating step because the base constructor needs its address and
// runs before the member serialRecord_ exists.
SerialNumber::SerialNumber(std::vector<std::any> args, const ResponseCallback& callback,
                           const CommandRow& row)
    : SerialNumber(std::make_shared<uvc_xu_upgrade_usb_sn_t>(), std::move(args), callback, row) {}

// The base is initialised before the member, so the record is shared with it and its bytes are
// addressed before the move empties the parameter.
SerialNumber::SerialNumber(std::shared_ptr<uvc_xu_upgrade_usb_sn_t> record, std::vector<std::any> args,
                           const ResponseCallback& callback, const CommandRow& row)
    : TableCommand(std::move(args), callback, row, record, record->bytes), serialRecord_(std::move(record)) {}

SerialNumber::~SerialNumber() { serialRecord_.reset(); }

void SerialNumber::ProcessResponse(std::shared_ptr<Response> response) {
  response->payloadKind = PayloadKind::String;
  std::string text;
  if (!response->payload.empty()) {
    text.assign(response->payload.begin(), response->payload.end());
  } else {
    // Takes the whole array, NULs included, and leaves the shortening to the loop below; a record
    // of NULs alone ends as an empty string.
    text.assign(std::begin(serialRecord_->bytes), std::end(serialRecord_->bytes));
  }
  while (!text.empty() && IsWhiteSpaceOrNul(text.back())) text.pop_back();
  response->stringValue = std::move(text);
}

void PresetCommand::SetValue(std::int32_t value) {
  // Tested before the cast to one byte, which would turn an out-of-range 257 into payload byte 0,
  // the byte of preset 1.
  if (value < min_ || value > max_) ThrowOutOfBounds(value);
  payload_->push_back(static_cast<std::uint8_t>(value - 1));
}

void TrackingCommand::SetValues(const std::vector<std::int32_t>& values) {
  constexpr std::size_t kRecordSize = 8;
  if (values.size() != kRecordSize) throw command::UnsupportedCommandException(kTrackingVectorText);
  const std::int32_t own = values[static_cast<std::size_t>(Row().trackingElement)];
  // The other seven elements are not tested. Nothing has been appended yet, so a refused value
  // leaves the payload as it was.
  utilities::BoundedValue(static_cast<std::int32_t>(min_), static_cast<std::int32_t>(max_)).Check(own);
  for (const std::int32_t value : values) payload_->push_back(static_cast<std::uint8_t>(value));
}

std::unique_ptr<Command> CreateCameraCommand(const CommandRow& row, std::vector<std::any> args,
                                             const ResponseCallback& callback) {
  std::unique_ptr<TableCommand> command;
  if (row.decoder == Decoder::Value64) {
    command = std::make_unique<Value64Command>(std::move(args), callback, row);
  } else if (row.decoder == Decoder::Value16) {
    command = std::make_unique<WhiteBalanceValue>(std::move(args), callback, row);
  } else if (row.decoder == Decoder::Text) {
    command = std::make_unique<SerialNumber>(std::move(args), callback, row);
  } else if (row.setter == Setter::Preset) {
    command = std::make_unique<PresetCommand>(std::move(args), callback, row);
  } else if (row.setter == Setter::Tracking) {
    command = std::make_unique<TrackingCommand>(std::move(args), callback, row);
  } else {
    command = std::make_unique<TableCommand>(std::move(args), callback, row);
  }

  if (command->values_.empty()) {
    if (row.readRefused) throw command::UnsupportedCommandException(kRestoreDefaultsNotGettableText);
    return command;
  }
  // Every camera property takes one value: more are refused rather than
  // dropped.
  if (row.setter != Setter::None && command->values_.size() > 1) {
    throw command::UnsupportedCommandException(command::kMultipleValuesText);
  }
  const std::int32_t value = command->values_.front();
  switch (row.setter) {
    case Setter::Long:
      command->SetLongValue(value);
      break;
    case Setter::Byte:
    case Setter::Preset:
      // The call is virtual: a preset row reaches PresetCommand::SetValue here, with its own
      // bounds test and minus-one encoding.
      command->SetValue(value);
      break;
    case Setter::Tracking: {
      // tracking_area owns element 1, so a requested 2 becomes the record 0 2 0 0 0 0 0 0.
      std::vector<std::int32_t> record(8, 0);
      record[static_cast<std::size_t>(row.trackingElement)] = value;
      command->SetValues(record);
      break;
    }
    case Setter::None:
      break;
  }
  return command;
}

}  // namespace bexlon::device::camera
