#include "mockbench/Files.h"

#include <filesystem>
#include <fstream>
#include <system_error>

#include "platform/Files.h"

namespace bexlon::mockbench {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Tries at a file for its owner alone while another process keeps making
// and removing one at its path.
constexpr int kOwnerOnlyAttempts = 16;

// A SAX handler that builds nothing and only counts how deep the parser is:
// the first value (an array, an object, a key, a text, a number or a
// literal) that lies inside kMaxJsonDepth arrays and objects ends the parse.
// A syntax error is raised as the plain parse raises it, so whichever of the
// two comes first in the text is the one reported.
class DepthBound {
 public:
  bool null() { return Value(); }
  bool boolean(bool /*value*/) { return Value(); }
  bool number_integer(Json::number_integer_t /*value*/) { return Value(); }
  bool number_unsigned(Json::number_unsigned_t /*value*/) { return Value(); }
  bool number_float(Json::number_float_t /*value*/, const Json::string_t& /*text*/) { return Value(); }
  bool string(Json::string_t& /*value*/) { return Value(); }
  bool binary(Json::binary_t& /*value*/) { return Value(); }
  bool key(Json::string_t& /*value*/) { return Value(); }
  bool start_object(std::size_t /*elements*/) { return Open(); }
  bool start_array(std::size_t /*elements*/) { return Open(); }
  bool end_object() { return Close(); }
  bool end_array() { return Close(); }
  template <class Exception>
  bool parse_error(std::size_t /*position*/, const std::string& /*token*/, const Exception& error) {
    throw error;
  }

 private:
  bool Value() const {
    if (depth_ >= kMaxJsonDepth)
      throw Json::parse_error::create(
          101, 0, "nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels", nullptr);
    return true;
  }
  bool Open() {
    Value();
    ++depth_;
    return true;
  }
  bool Close() {
    --depth_;
    return true;
  }

  std::size_t depth_ = 0;
};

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
  // The nesting is checked by a parse that builds nothing before the one
  // that builds the value. (The parser's per-value callback could check it
  // as it goes, but with a callback the library scans the enclosing array
  // after every object it ends, which makes a long array of objects take
  // quadratic time.)
  DepthBound bound;
  Json::sax_parse(data, data + size, &bound, nlohmann::json::input_format_t::json, true, false);
  return Json::parse(data, data + size, nullptr, true, false);
}

bool HasNul(const std::string& path) { return path.find('\0') != std::string::npos; }

bool WriteTextFile(const std::string& path, const std::string& text, bool ownerOnly) {
  if (HasNul(path)) return false;
  const fs::path file(path);
  // A new file for its owner alone is made so: no one else may open it
  // between its making and the write. A file there is written over in place
  // and keeps its permissions; one that goes between the two tries is made
  // anew the same way, never with the default permissions.
  if (ownerOnly) {
    for (int attempt = 0; attempt < kOwnerOnlyAttempts; ++attempt) {
      platform::FileVersion made;
      std::error_code error;
      if (platform::WriteNewFile(file, text.data(), text.size(), platform::kOwnerOnly, made, error))
        return true;
      if (error != std::errc::file_exists) return false;
      if (platform::WriteExistingFile(file, text.data(), text.size(), error)) return true;
      if (error != std::errc::no_such_file_or_directory) return false;
      // A link to nothing is not followed: the file it names would be made
      // for anyone to open first.
      std::error_code linkError;
      if (fs::is_symlink(fs::symlink_status(file, linkError))) return false;
    }
    return false;
  }
  // A file there is written over in place and keeps its permissions.
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.close();
  return static_cast<bool>(out);
}

}  // namespace bexlon::mockbench
