// The 43 camera commands: one row of constants per registry name (access,
// products, minimum firmware, build types, extension unit and selector,
// property number, bounds, initial-value setter, value names, reply decoder)
// and the few classes that decode or set their value in their own way.
//
// A row is applied by TableCommand's constructor, in this order: name,
// access, fixed bounds, supported products, firmware and builds, the
// identifiers, then for a command bound to a standard property the presence
// test (CheckControlSupported) and the facade's range query (the camera's
// range, else the row's fallback bounds), the value names, and last the
// firmware check (Validate). A refusal is an exception from the
// constructor: UnsupportedCommandException or, from the setters,
// BoundedValueException<int>.
//
// The rows are static data, read-only after their first use (any thread).
// The commands follow device/camera/Command.h for threading and lifetime.
#pragma once

#include <any>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "device/camera/Command.h"
#include "records/device/camera/SerialNumberRecord.h"

namespace bexlon::device::camera {

using ValueNames = std::map<std::uint8_t, std::string>;

// How the factory applies the first requested value.
enum class Setter {
  Long,      // SetLongValue: 8 bytes, least significant first
  Byte,      // SetValue: one byte; a value name's key passes outside the bounds
  Preset,    // PresetCommand::SetValue: the value minus one
  Tracking,  // TrackingCommand::SetValues: the 8-byte tracking record
  None,      // nothing: a write carries no payload
};

enum class Decoder {
  Default,        // first reply byte
  PropertyValue,  // a property's value: first byte, or the camera's 8-byte value
  Value64,        // 64-bit little-endian number
  Value16,        // 16-bit little-endian number
  Text,           // serial-number text
};

// How a row uses its property number.
enum class PropertyUse {
  None,       // no property; controlId_ stays as the row gives it
  Checked,    // presence test and range query at construction
  Unchecked,  // the number is set, nothing is asked
};

struct CommandRow {
  const char* name;
  bool readable;
  bool writable;
  bool genericUvc;  // offered on generic UVC cameras as well as the VYC70
  command::VersionRange firmware;
  bool releaseOnly;  // refused on development builds too
  std::uint8_t category;
  std::uint8_t function;
  std::int32_t controlId;
  PropertyUse property;
  bool isCameraControl;  // camera-control property, else video processing
  std::int64_t min;      // fixed bounds, or the fallback of a checked property
  std::int64_t max;
  std::int64_t step;
  Setter setter;
  int trackingElement;  // the byte of the tracking record this command owns
  bool signedReply;
  bool readRefused;  // a read is refused by the factory
  ValueNames names;
  Decoder decoder;
};

// The rows in the order in which the registry filler lists them.
const std::vector<CommandRow>& CameraCommandRows();
// The row of `name`, or null.
const CommandRow* FindCameraCommandRow(const std::string& name);

class TableCommand : public Command {
 public:
  TableCommand(std::vector<std::any> args, const ResponseCallback& callback, const CommandRow& row);

  void ProcessResponse(std::shared_ptr<Response> response) override;

  const CommandRow& Row() const { return row_; }

 protected:
  // `data` (owned by `dataOwner`) becomes the buffer the facade may fill.
  TableCommand(std::vector<std::any> args, const ResponseCallback& callback, const CommandRow& row,
               std::shared_ptr<void> dataOwner, std::uint8_t* data);

 private:
  const CommandRow& row_;
};

// exposure_compensation_value, pan_value, roll_value, tilt_value,
// zoom_value: a 64-bit number, little-endian; -1 for an empty reply; a
// shorter reply gives the number its bytes form.
class Value64Command : public TableCommand {
 public:
  using TableCommand::TableCommand;
  void ProcessResponse(std::shared_ptr<Response> response) override;
};

// white_balance_value: bytes 0 and 1 as an unsigned little-endian number;
// -1 for an empty reply; no value name.
class WhiteBalanceValue : public TableCommand {
 public:
  using TableCommand::TableCommand;
  void ProcessResponse(std::shared_ptr<Response> response) override;
};

// camera_serial_number: the text of the reply payload, or of the 64-byte
// serial-number record that the facade fills when the payload is empty,
// without trailing white space and NULs.
class SerialNumber : public TableCommand {
 public:
  SerialNumber(std::vector<std::any> args, const ResponseCallback& callback, const CommandRow& row);
  ~SerialNumber() override;

  void ProcessResponse(std::shared_ptr<Response> response) override;

  std::shared_ptr<uvc_xu_upgrade_usb_sn_t> serialRecord_;

 private:
  SerialNumber(std::shared_ptr<uvc_xu_upgrade_usb_sn_t> record, std::vector<std::any> args,
               const ResponseCallback& callback, const CommandRow& row);
};

// go_to_preset, write_preset: the value must lie in the bounds (no writable
// check, no value names); the payload byte is the value minus one, modulo
// 256 (0 becomes 0xFF).
class PresetCommand : public TableCommand {
 public:
  using TableCommand::TableCommand;
  void SetValue(std::int32_t value) override;
};

// tracking_area, tracking_mode, tracking_retain_seconds: exactly 8 values,
// of which the command's own element must lie in its bounds; the payload is
// the low byte of each.
class TrackingCommand : public TableCommand {
 public:
  using TableCommand::TableCommand;
  void SetValues(const std::vector<std::int32_t>& values) override;
};

// The factory of every name: builds the command of `row` (of the class its
// decoder and setter call for) and applies the requested value with the
// row's setter; two or more values throw UnsupportedCommandException
// (command::kMultipleValuesText), as does a read of a command whose row
// refuses reads.
std::unique_ptr<Command> CreateCameraCommand(const CommandRow& row, std::vector<std::any> args,
                                             const ResponseCallback& callback);

}  // namespace bexlon::device::camera
