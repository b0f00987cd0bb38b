// The bounds of the fields that a setter packs from a caller's values into a
// request: a byte, two bytes, or a range the property documents (an
// orientation 0 to 3).
//
// A value outside its field is refused, never cut to the field's width: the
// check throws BoundedValueException<int> with the text
//   "BoundedValueException: !(<min><=<value><=<max>) - <field> <what>"
// (for example "... - wall_mount_gross is one byte"), which a command's
// factory passes on and the agent answers as "ErrorUnknownArgument" (417),
// so nothing is sent. A setter checks every field before it appends any.
// Pure; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace bexlon::device::command {

// `value` within [min, max], else the refusal "<field> <what>".
void CheckField(std::int32_t value, std::int32_t min, std::int32_t max, const std::string& field,
                const char* what);

// One byte, 0 to 255 ("<field> is one byte"); returns it.
std::uint8_t ByteField(std::int32_t value, const std::string& field);

// `bytes` (1 to 4) bytes taken unsigned: 0 to 256^bytes - 1 ("<field> is two
// bytes"); four bytes take any value. Returns it as an unsigned number. (A
// field of no bytes, as a register value after a count of 0, is its
// setter's to refuse, in its own words.)
std::uint32_t UnsignedField(std::int32_t value, int bytes, const std::string& field);

// Two bytes taken signed, -32768 to 32767 ("<field> is two bytes"); returns
// its two's complement.
std::uint16_t SignedWordField(std::int32_t value, const std::string& field);

// The name of the field of a list's value at `index` that has no name of
// its own: "value <index>", counted from 0 as the caller's array is.
std::string ValueField(std::size_t index);

// Every value of `values` from `first` on is one byte, each named by
// ValueField.
void CheckByteFields(const std::vector<std::int32_t>& values, std::size_t first = 0);

// The second bar's orientation in a room record as a caller writes it: one
// of the four that a read names (0 SOUTH, 1 EAST, 2 NORTH, 3 WEST), else
// "... - bar1_to_bar0_orientation is 0 to 3".
void CheckSecondBarOrientation(std::int32_t value);

}  // namespace bexlon::device::command
