// Device files named by a category and a file name, and the 16-bit file
// identifier that the file-transfer operations carry for them.
//
// The tables are constant, exact and case-sensitive; they are built once on
// first use (thread-safely) and never change, so every function here may be
// called from any thread without a lock.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace bexlon::device::file {

// Category text -> category number ("Data" 0, "Image" 1, "Wav" 2).
const std::map<std::string, std::int32_t>& FileCategoryTable();
// File names of each category -> name number.
const std::map<std::string, std::uint8_t>& DataFileNameTable();
const std::map<std::string, std::uint8_t>& ImageFileNameTable();
const std::map<std::string, std::uint8_t>& WavFileNameTable();
// The device's own naming of its files: name -> identifier (high byte the
// group, low byte the place in the group). No operation looks names up here.
const std::map<std::string, std::uint16_t>& DeviceFileIdTable();

// The file identifier of a category and file name: the name number in the
// high byte and the category number in the low byte; "MixerEngine" alone is
// 0x000A. A pair outside the tables throws command::UnsupportedCommandException
// whose text names what was refused and lists the accepted values (each as
// two tabs, the value and a line feed, in byte-wise order).
std::uint16_t ValidateFileRequest(const std::string& category, const std::string& fileName);

}  // namespace bexlon::device::file
