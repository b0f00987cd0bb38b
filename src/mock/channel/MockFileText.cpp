#include "mock/channel/MockFileText.h"

#include <string>
#include <system_error>
#include <vector>

#include "Utilities/EchoText.h"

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

// Estimates what the parsed document takes in memory, without building it:
// a slot per value in an array (with the slack a growing array keeps), a
// tree node per object member (its key and value included), and the heap
// parts of texts, arrays and objects. Stops the parse once the estimate
// passes `budget`.
class MemoryEstimate : public nlohmann::json::json_sax_t {
 public:
  explicit MemoryEstimate(std::size_t budget) : budget_(budget) {}

  bool null() override { return Add(Slot()); }
  bool boolean(bool) override { return Add(Slot()); }
  bool number_integer(number_integer_t) override { return Add(Slot()); }
  bool number_unsigned(number_unsigned_t) override { return Add(Slot()); }
  bool number_float(number_float_t, const string_t&) override { return Add(Slot()); }
  bool string(string_t& text) override { return Add(Slot() + Text(text.size())); }
  bool binary(binary_t& bytes) override { return Add(Slot() + kHeap + bytes.size()); }
  bool start_object(std::size_t) override { return Open(true, kObject); }
  bool key(string_t& text) override { return Add(kMember + Text(text.size()) - kText); }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override { return Open(false, kArray); }
  bool end_array() override { return Close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception& e) override {
    parseError_ = e.what();
    return false;
  }

  bool overBudget() const { return bytes_ > budget_; }
  const std::string& parseError() const { return parseError_; }

 private:
  // One value in an array, with the slack of the array's growth.
  static constexpr std::size_t kSlot = 32;
  // One heap block's bookkeeping.
  static constexpr std::size_t kHeap = 16;
  // A text object, and its characters when they do not fit inside it.
  static constexpr std::size_t kText = 32 + kHeap;
  static constexpr std::size_t kObject = 48 + kHeap;
  static constexpr std::size_t kArray = 24 + kHeap;
  // A tree node of an object member: its key text and its value's slot.
  static constexpr std::size_t kMember = 80 + kHeap;

  static std::size_t Text(std::size_t length) { return kText + (length > 15 ? length + 1 + kHeap : 0); }

  // The slot of a value that starts now: none for an object member's value,
  // whose slot is in its member node.
  std::size_t Slot() const { return !inObject_.empty() && inObject_.back() ? 0 : kSlot; }
  bool Open(bool object, std::size_t bytes) {
    const bool within = Add(Slot() + bytes);
    inObject_.push_back(object);
    return within;
  }
  bool Close() {
    if (!inObject_.empty()) inObject_.pop_back();
    return true;
  }

  bool Add(std::size_t bytes) {
    bytes_ += bytes;
    return bytes_ <= budget_;
  }

  std::size_t budget_;
  std::size_t bytes_ = 0;
  // Per open container, outermost first: an object (else an array). As deep
  // as the text's nesting, which is checked before.
  std::vector<bool> inObject_;
  std::string parseError_;
};

std::string MebibyteText(std::size_t bytes) {
  return std::to_string((bytes + (1u << 20) - 1) >> 20) + " MiB";
}

}  // namespace

std::size_t MockDocumentMemoryBudget(std::size_t textSize) {
  return kMockDocumentMemoryFactor * textSize + kMockDocumentMemoryAllowance;
}

bool ReadMockFileText(const network::transport::FileChannel& channel, std::string& text, std::string& error) {
  platform::HeldFile file;
  return ReadMockFileText(channel, text, file, error);
}

bool ReadMockFileText(const network::transport::FileChannel& channel, std::string& text,
                      platform::HeldFile& file, std::string& error) {
  text.clear();
  file.Release();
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
  return channel.ReadJson(text, file, error);
}

bool ReadMockFileText(const fs::path& path, std::string& text, std::string& error) {
  return ReadMockFileText(network::transport::FileChannel(path), text, error);
}

bool ParseMockDocumentText(const std::string& text, nlohmann::json& document, std::string& error) {
  if (NestingDepth(text, kMaxMockDocumentDepth) > kMaxMockDocumentDepth) {
    error = "JSON nested deeper than " + std::to_string(kMaxMockDocumentDepth) + " levels";
    return false;
  }
  if (text.empty()) {
    error = "the file is empty";
    return false;
  }
  // Checked first without building anything: a malformed text, or one whose
  // many small values would take far more memory than its size, is refused
  // at the cost of a scan.
  const std::size_t budget = MockDocumentMemoryBudget(text.size());
  MemoryEstimate estimate(budget);
  try {
    if (!nlohmann::json::sax_parse(text, &estimate, nlohmann::json::input_format_t::json, true, false)) {
      if (estimate.overBudget()) {
        error = "the document would take more than " + MebibyteText(budget) + " in memory, too much for " +
                std::to_string(text.size()) + " bytes of text";
      } else {
        // A parse error quotes the text it stopped in, which may be long.
        error = estimate.parseError().empty() ? "the text is no JSON document"
                                              : utilities::EchoText(estimate.parseError());
      }
      return false;
    }
    document = nlohmann::json::parse(text, nullptr, true, false);
    return true;
  } catch (const std::exception& e) {
    error = utilities::EchoText(e.what());
    return false;
  }
}

bool ReadMockDocument(const fs::path& path, nlohmann::json& document, std::string& error) {
  std::string text;
  return ReadMockFileText(path, text, error) && ParseMockDocumentText(text, document, error);
}

}  // namespace bexlon::mock
