// The form in which a diagnostic line or an error message repeats a text that
// came from outside (a property name, a path, a session token, a port, the
// text of a parse error that quotes a JSON text): whole, but bounded and on
// one line.
//
// A plain text of at most kEchoLimit bytes comes back unchanged, so the
// messages built around it read as they always did. In any other text each
// control character (NUL included) and DEL becomes an escape ("\n", "\r",
// "\t", or "\x" and two hex digits), and what does not fit into kEchoLimit
// bytes is cut, between two UTF-8 sequences, and replaced by the marker
// "... (N more bytes)", N counting the bytes of the given text left out. A
// byte that is not part of a whole UTF-8 sequence (a lead byte whose
// continuation bytes are missing) is kept alone, as it is.
// Pure; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace bexlon::utilities {

// The most bytes an echo keeps before its cut marker.
inline constexpr std::size_t kEchoLimit = 512;

std::string EchoText(std::string_view text, std::size_t limit = kEchoLimit);

}  // namespace bexlon::utilities
