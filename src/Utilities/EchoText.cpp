#include "Utilities/EchoText.h"

namespace bexlon::utilities {
namespace {

// The bytes of the UTF-8 sequence that `lead` would begin (1 for any byte
// that begins none).
std::size_t LeadLength(unsigned char lead) {
  if (lead >= 0xF0 && lead <= 0xF7) return 4;
  if (lead >= 0xE0) return lead <= 0xEF ? 3 : 1;
  if (lead >= 0xC0) return 2;
  return 1;
}

// The bytes of the sequence that begins `text` at `at`: its lead byte's
// length when that many bytes are there and each after the lead is a
// continuation byte, else 1. So a stray lead byte never takes a following
// control character (or NUL) with it, and a malformed text is still walked
// byte by byte, never past its end.
std::size_t SequenceLength(std::string_view text, std::size_t at) {
  const std::size_t length = LeadLength(static_cast<unsigned char>(text[at]));
  if (length > text.size() - at) return 1;
  for (std::size_t i = 1; i < length; ++i) {
    if ((static_cast<unsigned char>(text[at + i]) & 0xC0) != 0x80) return 1;
  }
  return length;
}

// The escape of a control character or DEL; empty for any other byte.
std::string Escape(unsigned char byte) {
  switch (byte) {
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    default:
      break;
  }
  if (byte >= 0x20 && byte != 0x7F) return {};
  static const char kHex[] = "0123456789abcdef";
  return std::string{'\\', 'x', kHex[byte >> 4], kHex[byte & 0x0F]};
}

}  // namespace

std::string EchoText(std::string_view text, std::size_t limit) {
  std::string out;
  out.reserve(text.size() < limit ? text.size() : limit);
  std::size_t at = 0;
  while (at < text.size()) {
    const auto byte = static_cast<unsigned char>(text[at]);
    std::string escaped = Escape(byte);
    const std::size_t taken = escaped.empty() ? SequenceLength(text, at) : 1;
    const std::size_t added = escaped.empty() ? taken : escaped.size();
    if (out.size() + added > limit) break;
    if (escaped.empty()) {
      out.append(text.substr(at, taken));
    } else {
      out += escaped;
    }
    at += taken;
  }
  if (at < text.size()) out += "... (" + std::to_string(text.size() - at) + " more bytes)";
  return out;
}

}  // namespace bexlon::utilities
