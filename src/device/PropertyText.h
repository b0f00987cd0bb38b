// How a property written as text becomes the values its command takes.
// Plain functions of the text: any thread.
#pragma once

#include <string>
#include <vector>

namespace bexlon::device {

// The values of a new address written as text: the hexadecimal numbers
// between runs of the separators , ; : . | or, when the text has no
// separator, its pairs of hexadecimal digits. A token without a leading
// hexadecimal digit ends the list (what came before it is kept). Throws
// std::out_of_range for a number beyond the signed 32-bit range.
std::vector<int> AddressTextToValues(const std::string& text);

// Every byte of the text as one value, 0 to 255: the bytes a command that
// takes bytes sends as they are (a byte from 0x80 up is not made a negative
// number, which a byte field refuses).
std::vector<int> TextBytesToValues(const std::string& text);

}  // namespace bexlon::device
