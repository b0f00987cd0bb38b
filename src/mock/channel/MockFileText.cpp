#include "mock/channel/MockFileText.h"

#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "Utilities/EchoText.h"
#include "platform/NoDestructor.h"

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
  std::size_t bytes() const { return bytes_; }
  const std::string& parseError() const { return parseError_; }

  // Brings `document` to the form a parse of its text gives (a number that
  // is not negative is unsigned; one that is not finite is null, as the
  // text writes it) and counts what it takes as the parse's estimate would.
  // False, with `document` partly brought, for a binary or discarded value,
  // which its text does not write as it is.
  static bool ToParsedForm(nlohmann::json& document, std::size_t& bytes) {
    using Type = nlohmann::json::value_t;
    bytes = 0;
    // A value still to bring, and whether it is an object member's.
    std::vector<std::pair<nlohmann::json*, bool>> pending{{&document, false}};
    while (!pending.empty()) {
      const auto [value, member] = pending.back();
      pending.pop_back();
      const std::size_t slot = member ? 0 : kSlot;
      switch (value->type()) {
        case Type::object:
          bytes += slot + kObject;
          for (auto it = value->begin(); it != value->end(); ++it) {
            bytes += kMember + Text(it.key().size()) - kText;
            pending.emplace_back(&it.value(), true);
          }
          break;
        case Type::array:
          bytes += slot + kArray;
          for (nlohmann::json& item : *value) pending.emplace_back(&item, false);
          break;
        case Type::string:
          bytes += slot + Text(value->get_ref<const std::string&>().size());
          break;
        case Type::number_integer:
          if (const auto number = value->get<std::int64_t>(); number >= 0) {
            *value = static_cast<std::uint64_t>(number);
          }
          bytes += slot;
          break;
        case Type::number_float:
          if (!std::isfinite(value->get<double>())) *value = nullptr;
          bytes += slot;
          break;
        case Type::binary:
        case Type::discarded:
          return false;
        default:
          bytes += slot;
          break;
      }
    }
    return true;
  }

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

// Parses `text` as ParseMockDocumentText does; `bytes` is the estimate of
// what the document takes.
bool ParseText(const std::string& text, nlohmann::json& document, std::string& error, std::size_t& bytes) {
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
    bytes = estimate.bytes();
    return true;
  } catch (const std::exception& e) {
    error = utilities::EchoText(e.what());
    return false;
  }
}

// The documents kept, one for each path, with the texts they were parsed
// from (see the header).
class DocumentCache {
 public:
  // Made once and never destroyed: readers on other threads may outlive the
  // statics of the program's end.
  static DocumentCache& Instance() {
    static platform::NoDestructor<DocumentCache> cache;
    return *cache;
  }

  // The key of the file at `path`: one spelling of it.
  static std::string KeyOf(const fs::path& path) {
    std::error_code ec;
    const fs::path absolute = fs::absolute(path, ec);
    return (ec ? path : absolute).lexically_normal().string();
  }

  // The document kept for `key` when it was parsed from `text`; null
  // otherwise.
  SharedMockDocument Find(const std::string& key, const std::string& text) {
    std::shared_ptr<const Entry> entry;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      const auto it = entries_.find(key);
      if (it == entries_.end()) return nullptr;
      it->second.used = ++clock_;
      entry = it->second.entry;
    }
    return entry->text == text ? entry->document : nullptr;
  }

  // Keeps `document` as the one of `text` for `key`, in place of what was
  // kept for it, and lets go of the least recently used documents while all
  // of them take more than kMockDocumentCacheBytes. One that takes more than
  // that by itself is not kept, nor is a null one: nothing is kept for
  // `key` then.
  void Keep(const std::string& key, std::string text, SharedMockDocument document,
            std::size_t documentBytes) {
    const std::size_t bytes = text.size() + documentBytes;
    std::shared_ptr<const Entry> entry;
    if (document && bytes <= kMockDocumentCacheBytes) {
      entry = std::make_shared<const Entry>(Entry{std::move(text), std::move(document), bytes});
    }
    // Let go of after the mutex: a large document takes a while to free.
    std::vector<std::shared_ptr<const Entry>> gone;
    std::lock_guard<std::mutex> lock(mutex_);
    if (const auto it = entries_.find(key); it != entries_.end()) {
      bytes_ -= it->second.entry->bytes;
      gone.push_back(std::move(it->second.entry));
      entries_.erase(it);
    }
    if (!entry) return;
    bytes_ += bytes;
    entries_.emplace(key, Kept{std::move(entry), ++clock_});
    while (bytes_ > kMockDocumentCacheBytes) {
      auto oldest = entries_.begin();
      for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->second.used < oldest->second.used) oldest = it;
      }
      bytes_ -= oldest->second.entry->bytes;
      gone.push_back(std::move(oldest->second.entry));
      entries_.erase(oldest);
    }
  }

 private:
  struct Entry {
    std::string text;
    SharedMockDocument document;
    std::size_t bytes;  // the text's and the document's
  };
  struct Kept {
    std::shared_ptr<const Entry> entry;
    std::uint64_t used;  // when it was last looked up or kept
  };

  friend class platform::NoDestructor<DocumentCache>;
  DocumentCache() = default;

  std::mutex mutex_;
  std::map<std::string, Kept> entries_;  // guarded by mutex_
  std::size_t bytes_ = 0;                // guarded by mutex_
  std::uint64_t clock_ = 0;              // guarded by mutex_
};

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
  std::size_t bytes = 0;
  return ParseText(text, document, error, bytes);
}

bool MockDocumentOfText(const fs::path& path, std::string text, SharedMockDocument& document,
                        std::string& error) {
  DocumentCache& cache = DocumentCache::Instance();
  const std::string key = DocumentCache::KeyOf(path);
  if (SharedMockDocument kept = cache.Find(key, text)) {
    document = std::move(kept);
    return true;
  }
  auto parsed = std::make_shared<nlohmann::json>();
  std::size_t bytes = 0;
  if (!ParseText(text, *parsed, error, bytes)) return false;
  document = parsed;
  cache.Keep(key, std::move(text), std::move(parsed), bytes);
  return true;
}

bool ReadMockDocument(const fs::path& path, SharedMockDocument& document, std::string& error) {
  std::string text;
  return ReadMockFileText(path, text, error) && MockDocumentOfText(path, std::move(text), document, error);
}

bool ReadMockDocument(const network::transport::FileChannel& channel, platform::HeldFile& file,
                      SharedMockDocument& document, std::string& error) {
  std::string text;
  if (!ReadMockFileText(channel, text, file, error)) return false;
  if (MockDocumentOfText(channel.path(), std::move(text), document, error)) return true;
  file.Release();
  return false;
}

void KeepSavedMockDocument(const fs::path& path, std::string text, std::shared_ptr<nlohmann::json> document) {
  DocumentCache& cache = DocumentCache::Instance();
  std::size_t bytes = 0;
  // Held to what a parse of the text checks: a text that a parse refuses
  // (nested too deep, too heavy in memory) is refused at its next reading
  // too, in this process as in any other.
  if (!document || NestingDepth(text, kMaxMockDocumentDepth) > kMaxMockDocumentDepth ||
      !MemoryEstimate::ToParsedForm(*document, bytes) || bytes > MockDocumentMemoryBudget(text.size())) {
    // Nothing kept for the path: its text is parsed when it is next read.
    ForgetMockDocument(path);
    return;
  }
  cache.Keep(DocumentCache::KeyOf(path), std::move(text), std::move(document), bytes);
}

void ForgetMockDocument(const fs::path& path) {
  DocumentCache::Instance().Keep(DocumentCache::KeyOf(path), std::string(), nullptr, 0);
}

}  // namespace bexlon::mock
