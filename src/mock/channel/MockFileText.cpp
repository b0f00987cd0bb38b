#include "mock/channel/MockFileText.h"

#include <system_error>

namespace bexlon::mock {

namespace fs = std::filesystem;

namespace {

// Deepest nesting of arrays and objects, counted outside strings; stops
// counting once `limit` is passed.
std::size_t NestingDepth(const std::string& text, std::size_t limit) {
  std::size_t depth = 0;
  std::size_t deepest = 0;
  bool inString = false;
  bool escaped = false;
  for (const char c : text) {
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
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > deepest) deepest = depth;
      if (deepest > limit) break;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

}  // namespace

bool ReadMockFileText(const network::transport::FileChannel& channel, std::string& text, std::string& error) {
  text.clear();
  const fs::path& path = channel.path();
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  if (status.type() == fs::file_type::not_found) {
    error = "no such file";
    return false;
  }
  if (ec) {
    error = ec.message();
    return false;
  }
  if (!fs::is_regular_file(status)) {
    error = "not a regular file";
    return false;
  }
  return channel.ReadJson(text, error);
}

bool ReadMockFileText(const fs::path& path, std::string& text, std::string& error) {
  return ReadMockFileText(network::transport::FileChannel(path), text, error);
}

bool ParseMockDocumentText(const std::string& text, nlohmann::json& document, std::string& error) {
  if (NestingDepth(text, kMaxMockDocumentDepth) > kMaxMockDocumentDepth) {
    error = "JSON nested deeper than " + std::to_string(kMaxMockDocumentDepth) + " levels";
    return false;
  }
  try {
    document = nlohmann::json::parse(text, nullptr, true, false);
    return true;
  } catch (const std::exception& e) {
    error = text.empty() ? "the file is empty" : e.what();
    return false;
  }
}

bool ReadMockDocument(const fs::path& path, nlohmann::json& document, std::string& error) {
  std::string text;
  return ReadMockFileText(path, text, error) && ParseMockDocumentText(text, document, error);
}

}  // namespace bexlon::mock
