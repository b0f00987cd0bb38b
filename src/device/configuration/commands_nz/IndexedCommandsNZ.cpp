/*
 * Builds the commands whose names carry an index, and handles what depends on that index. Each
 * constructor turns its index into a name and the name into a table row while the base class is
 * being initialised, so a bad index throws before the command exists. After that, setters append
 * request bytes to the shared payload, and replies go to the decoders together with the stored
 * index or kind.
 */
#include "device/configuration/commands_nz/IndexedCommandsNZ.h"

#include "Utilities/BoundedTypes/value.h"
#include "Utilities/ByteOrder.h"
#include "Utilities/KitError.h"
#include "device/command/FieldBounds.h"
#include "device/configuration/commands_nz/CommandTableNZ.h"
#include "device/configuration/commands_nz/SettersNZ.h"

namespace bexlon::device::configuration {

namespace {

constexpr std::int32_t kPorts = 6;
constexpr std::size_t kZoneCoordinates = 24;
// 24 coordinates plus the 3 byte fields, so kZoneByteFields must keep exactly kZoneValues -
// kZoneCoordinates entries.
constexpr std::size_t kZoneValues = 27;
constexpr const char* kAxes[] = {"x", "y", "z"};
// The one-byte fields that end a zone definition, named as a read names them.
constexpr const char* kZoneByteFields[] = {"bitShift", "zonePriority", "numberOfVertices"};

const table::CommandRow& RowOf(const std::string& name) {
  const table::CommandRow* row = nz::FindCommandRowNZ(name);
  if (!row) throw utilities::KitError("ErrorUnknownArgument", "no command row for " + name);
  return *row;
}

// The row of a family member; an index outside the family's name table is
// refused with the table's bounds.
const table::CommandRow& MemberRow(const std::vector<std::string>& names, std::int32_t index) {
  return RowOf(table::IndexedName(names, index, utilities::kBoundedValueAssertion));
}

// Port and kind are checked separately because a bad port can still give a valid combined index:
// port 6 of kind 0 would select "poe_voltage_0".
const table::CommandRow& PoERow(std::int32_t port, std::int32_t kind) {
  if (port < 0 || port >= kPorts) {
    utilities::ThrowBoundedValueException(0, kPorts - 1, port, utilities::kBoundedValueAssertion);
  }
  if (kind < 0 || kind > 2)
    utilities::ThrowBoundedValueException(0, 2, kind, utilities::kBoundedValueAssertion);
  // The name table is grouped by kind, six ports each: port 2 of kind 1 gives 1 * 6 + 2 = 8,
  // "poe_voltage_2".
  return MemberRow(nz::PoEStatusNames(), kind * kPorts + port);
}

}  // namespace

PodGetterBase::PodGetterBase(std::int32_t index, std::vector<std::any> args, ResponseCallback callback)
    : TableCommand<Command>(std::move(args), std::move(callback), MemberRow(nz::PodNames(), index)),
      index_(index) {}

// The cast to PoEStatusKind relies on PoERow having already refused a kind outside 0..2 during
// base initialisation.
PoEStatusBase::PoEStatusBase(std::int32_t port, std::int32_t kind, std::vector<std::any> args,
                             ResponseCallback callback)
    : TableCommand<Command>(std::move(args), std::move(callback), PoERow(port, kind)),
      port_(port),
      kind_(static_cast<PoEStatusKind>(kind)) {}

void PoEStatusBase::SetValue(std::int32_t flag) {
  // Port 3 gives 3 for a zero flag and 8 otherwise; the largest bit, 1 << 5 = 32, fits the byte.
  payload_->push_back(static_cast<std::uint8_t>(flag == 0 ? port_ : 1 << port_));
}

void PoEStatusBase::ProcessResponse(std::shared_ptr<Response> response) {
  if (response) nz::DecodePoEPortStatus(*response, kind_);
}

ZoneDefinitionBase::ZoneDefinitionBase(std::int32_t index, std::vector<std::any> args,
                                       ResponseCallback callback)
    : TableCommand<Command>(std::move(args), std::move(callback),
                            MemberRow(nz::ZoneDefinitionNames(), index)),
      index_(index) {}

void ZoneDefinitionBase::SetValues(const std::vector<std::int32_t>& values) {
  if (values.size() != kZoneValues) throw command::UnsupportedCommandException(nz::kZoneDefinitionText);
  // A coordinate is read back as a signed 16-bit number and the last three
  // fields as bytes: a value that does not fit is refused, not cut.
  std::vector<std::uint8_t> record;
  // Three values make a point, so i = 7 is reported as "point2.y".
  for (std::size_t i = 0; i < kZoneCoordinates; ++i) {
    const std::string field = "point" + std::to_string(i / 3) + "." + kAxes[i % 3];
    utilities::AppendBe16(record, command::SignedWordField(values[i], field));
  }
  for (std::size_t i = kZoneCoordinates; i < kZoneValues; ++i) {
    record.push_back(command::ByteField(values[i], kZoneByteFields[i - kZoneCoordinates]));
  }
  // Appended only once every field has passed, so a refused value leaves the payload unchanged.
  payload_->insert(payload_->end(), record.begin(), record.end());
}

void ZoneDefinitionBase::SetValue(std::int32_t) {
  throw command::UnsupportedCommandException(nz::kZoneDefinitionText);
}

void ZoneDefinitionBase::ProcessResponse(std::shared_ptr<Response> response) {
  // A null response is ignored; the constructor's 0..7 check makes the narrowing of index_
  // lossless.
  if (response) nz::DecodeZoneDefinition(*response, static_cast<std::uint8_t>(index_));
}

}  // namespace bexlon::device::configuration
