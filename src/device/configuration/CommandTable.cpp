/*
 * Looks up a table's text by a checked index and returns a reference into the caller's table, not
 * a copy.
 */
#include "device/configuration/CommandTable.h"

#include "Utilities/BoundedTypes/value.h"

namespace bexlon::device::configuration::table {

const std::string& IndexedName(const std::vector<std::string>& table, std::int32_t index,
                               const char* message) {
  // Signed, so an empty table gives -1 and every index, 0 included, is refused below.
  const auto last = static_cast<std::int32_t>(table.size()) - 1;
  if (index < 0 || index > last) {
    utilities::ThrowBoundedValueException(0, last, index, message);
  }
  return table[static_cast<std::size_t>(index)];
}

}  // namespace bexlon::device::configuration::table
