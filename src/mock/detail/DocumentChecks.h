#pragma once
// Checked reads of user-edited mock documents, for the implementation files
// of src/mock only. A malformed member raises `DocumentError` with a text in
// the JSON library's words ("type must be string, but is number"), prefixed
// with where it was found; the public functions catch it and report the text.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

namespace bexlon::mock::detail {

class DocumentError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

[[noreturn]] inline void ThrowTypeError(const std::string& where, const char* expected,
                                        const nlohmann::json& value) {
  throw DocumentError(where + ": type must be " + expected + ", but is " + value.type_name());
}

// The member `key` of `object`, or nullptr when absent or null.
inline const nlohmann::json* FindMember(const nlohmann::json& object, const std::string& key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

// The text of member `key`; `fallback` when absent or null; an error for any
// other kind.
inline std::string ReadText(const nlohmann::json& object, const std::string& key, const std::string& where,
                            const char* fallback = nullptr) {
  const nlohmann::json* value = FindMember(object, key);
  if (value == nullptr) {
    if (fallback != nullptr) return fallback;
    ThrowTypeError(where, "string", nlohmann::json());
  }
  if (!value->is_string()) ThrowTypeError(where, "string", *value);
  return value->get<std::string>();
}

// A copy of the document's "state" object: an empty object when absent or
// null, an error when it is another kind.
inline nlohmann::json CopyState(const nlohmann::json& document) {
  const nlohmann::json* state = FindMember(document, "state");
  if (state == nullptr) return nlohmann::json::object();
  if (!state->is_object()) ThrowTypeError("\"state\"", "object", *state);
  return *state;
}

inline bool IsCSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// A decimal integer at the start of `text`: white space, an optional sign,
// digits; reading stops at the first other character. False when no digit
// follows or the number is outside the signed 32-bit range.
inline bool ParseLeadingInt32(const std::string& text, int32_t& out) {
  size_t i = 0;
  while (i < text.size() && IsCSpace(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  if (i >= text.size() || text[i] < '0' || text[i] > '9') return false;
  int64_t value = 0;
  constexpr int64_t kLimit = int64_t{2147483647} + 1;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    if (value > kLimit) return false;
  }
  if (negative) value = -value;
  if (value > 2147483647 || value < -kLimit) return false;
  out = static_cast<int32_t>(value);
  return true;
}

// Run `body`; any failure becomes false with its text in `*error`.
template <typename Body>
bool Guarded(std::string* error, Body&& body) noexcept {
  try {
    return body();
  } catch (const std::exception& e) {
    if (error != nullptr) {
      try {
        *error = e.what();
      } catch (...) {
      }
    }
  } catch (...) {
    if (error != nullptr) {
      try {
        *error = "unexpected failure";
      } catch (...) {
      }
    }
  }
  return false;
}

}  // namespace bexlon::mock::detail
