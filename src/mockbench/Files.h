// Files that the mock bench reads and writes at the caller's request:
// device configuration and bubble-location JSON, audio resources, session
// and device state files.
//
// Files from outside are bounded: only a regular file (not a directory, a
// FIFO or a device) of at most kMaxInputFileSize bytes is read, and JSON is
// parsed strictly (no comments) with at most kMaxJsonDepth levels of nesting,
// so that neither a huge file nor a deeply nested document can exhaust memory
// or the stack. Paths are taken as the bytes the caller gave.
//
// Pure functions apart from the file system; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <vector>

namespace bexlon::mockbench {

// The largest file read whole: what one request to the mock server may carry.
inline constexpr std::uintmax_t kMaxInputFileSize = 64ull * 1024 * 1024;
inline constexpr std::size_t kMaxJsonDepth = 256;

enum class FileRead {
  kOk,
  kNotFound,  // empty path, nothing there, or not a regular file
  kTooLarge,  // above the bound
  kFailed,    // could not be opened or read whole
};

// Appends the whole file to `out` (left as it was unless kOk).
FileRead ReadWholeFile(const std::string& path, std::vector<std::uint8_t>& out,
                       std::uintmax_t maxSize = kMaxInputFileSize);

// Reads a JSON file's bytes for the manager, appending them to `bytes`.
// False after writing one line to `log`: "Invalid json file path." for an
// empty path, "Json file doesn't exist." for a path that names no readable
// regular file, "Json file is too large." above the bound.
bool ReadJsonFile(std::ostream& log, const std::string& path, std::vector<std::uint8_t>& bytes);

// Strict parse, in time linear in `size`. Throws nlohmann::json::parse_error
// for text that is not one JSON value and for a value (or key) inside
// kMaxJsonDepth or more arrays and objects.
nlohmann::json ParseJson(const std::uint8_t* data, std::size_t size);

// Whether `path` holds a NUL character: the file system would take such a
// path only up to it ("n\0ul.json" names the file "n").
bool HasNul(const std::string& path);

// Creates or truncates `path` and writes `text`; false when the file cannot
// be opened or written whole, and for a path holding a NUL character.
// `ownerOnly` creates a new file readable and writable by its owner alone
// from the start (no one else can open it before it is written), never
// makes one any other way (also when a file there is removed while it is
// written over), and writes no file through a symbolic link to nothing.
bool WriteTextFile(const std::string& path, const std::string& text, bool ownerOnly = false);

}  // namespace bexlon::mockbench
