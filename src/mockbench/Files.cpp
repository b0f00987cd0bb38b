#include "mockbench/Files.h"

#include <filesystem>
#include <fstream>
#include <system_error>

namespace bexlon::mockbench {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Whether some value of the text (an array, an object, a key, a text, a
// number or a literal) lies inside kMaxJsonDepth or more arrays and objects.
// One pass that builds nothing; strings are skipped with their escapes, so
// brackets inside them do not count. Text that is not JSON is left to the
// parser, which stops at its first fault, never deeper than this pass went.
bool NestedTooDeep(const std::uint8_t* data, std::size_t size) {
  std::size_t depth = 0;
  bool inString = false;
  bool escaped = false;
  for (std::size_t i = 0; i < size; ++i) {
    const std::uint8_t c = data[i];
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case ' ':
      case '\t':
      case '\n':
      case '\r':
      case ',':
      case ':':
        continue;
      case ']':
      case '}':
        if (depth > 0) --depth;
        continue;
      default:
        break;
    }
    // The first character of a value or key.
    if (depth >= kMaxJsonDepth) return true;
    if (c == '[' || c == '{') {
      ++depth;
    } else if (c == '"') {
      inString = true;
    }
  }
  return false;
}

}  // namespace

FileRead ReadWholeFile(const std::string& path, std::vector<std::uint8_t>& out, std::uintmax_t maxSize) {
  if (path.empty()) return FileRead::kNotFound;
  std::error_code error;
  const fs::path file(path);
  const fs::file_status status = fs::status(file, error);
  if (error || !fs::is_regular_file(status)) return FileRead::kNotFound;
  const std::uintmax_t size = fs::file_size(file, error);
  if (error) return FileRead::kFailed;
  if (size > maxSize) return FileRead::kTooLarge;
  std::ifstream in(file, std::ios::binary);
  if (!in) return FileRead::kFailed;
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
  if (size > 0 && !in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size)))
    return FileRead::kFailed;
  out.insert(out.end(), bytes.begin(), bytes.end());
  return FileRead::kOk;
}

bool ReadJsonFile(std::ostream& log, const std::string& path, std::vector<std::uint8_t>& bytes) {
  if (path.empty()) {
    log << "Invalid json file path." << std::endl;
    return false;
  }
  switch (ReadWholeFile(path, bytes)) {
    case FileRead::kOk:
      return true;
    case FileRead::kTooLarge:
      log << "Json file is too large." << std::endl;
      return false;
    default:
      log << "Json file doesn't exist." << std::endl;
      return false;
  }
}

Json ParseJson(const std::uint8_t* data, std::size_t size) {
  // The nesting is checked by a pass over the text before anything is built.
  // (The parser's per-value callback could check it as it goes, but with a
  // callback the library scans the enclosing array after every object it
  // ends, which makes a long array of objects take quadratic time.)
  if (NestedTooDeep(data, size))
    throw Json::parse_error::create(
        101, 0, "nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels", nullptr);
  return Json::parse(data, data + size, nullptr, true, false);
}

bool HasNul(const std::string& path) { return path.find('\0') != std::string::npos; }

bool WriteTextFile(const std::string& path, const std::string& text, bool ownerOnly) {
  if (HasNul(path)) return false;
  const fs::path file(path);
  std::error_code error;
  const bool existed = fs::exists(file, error);
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    if (ownerOnly && !existed)
      fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, error);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.close();
    if (!out) return false;
  }
  return true;
}

}  // namespace bexlon::mockbench
