#include "mockbench/Files.h"

#include <filesystem>
#include <fstream>
#include <system_error>

namespace bexlon::mockbench {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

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
  // The parser reports each value with its depth; a value nested too deep
  // ends the parse before anything deeper is built.
  const Json::parser_callback_t bound = [](int depth, Json::parse_event_t, Json&) {
    if (depth >= static_cast<int>(kMaxJsonDepth))
      throw Json::parse_error::create(
          101, 0, "nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels", nullptr);
    return true;
  };
  return Json::parse(data, data + size, bound, true, false);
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
