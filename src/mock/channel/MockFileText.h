// Reading a mock device file from a watched directory: outside input, so
// every read is bounded and checked before its text is believed.
//
// A mock device file must be a regular file (symbolic links followed), at
// most FileChannel::kMaxDocumentBytes long, and hold strict JSON (no
// comments) nested at most kMaxMockDocumentDepth levels, whose parsed form
// fits MockDocumentMemoryBudget. Anything else gives false with a readable
// reason: no such file, a symbolic-link loop, a directory or a pipe (never
// opened, so a pipe cannot block the reader), an unreadable file, a file too
// large, an empty or half-written text, nesting too deep, a document too
// heavy in memory. The text is checked by a scan that builds nothing before
// the document is built.
//
// Pure functions over their arguments and the file system; any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "network/transport/FileChannel.h"
#include "platform/Files.h"

namespace bexlon::mock {

inline constexpr std::size_t kMaxMockDocumentDepth = 256;
// What a parsed mock document may take in memory: sixteen times its text and
// a fixed allowance. An ordinary document takes a few times its text (texts
// and numbers under descriptive keys: three to seven times; compact text of
// two-letter keys and one- or two-letter values: about fifteen) and is
// opened up to the size limit. A text packed with empty arrays or objects
// takes about thirty times its size (a 15 MiB one, 450 MB): once past the
// allowance it is refused.
inline constexpr std::size_t kMockDocumentMemoryFactor = 16;
inline constexpr std::size_t kMockDocumentMemoryAllowance = 8u * 1024u * 1024u;

// The memory budget of a document of `textSize` bytes.
std::size_t MockDocumentMemoryBudget(std::size_t textSize);

// The whole text of the channel's file, read through the channel.
bool ReadMockFileText(const network::transport::FileChannel& channel, std::string& text, std::string& error);
// The same, holding in `file` the very file read, for a save that must go
// into that file alone (FileChannel::ReplaceJson); nothing when it fails.
bool ReadMockFileText(const network::transport::FileChannel& channel, std::string& text,
                      platform::HeldFile& file, std::string& error);
// The same for the file at `path`.
bool ReadMockFileText(const std::filesystem::path& path, std::string& text, std::string& error);

// Parses `text` as a mock document (any JSON value) within the budget.
bool ParseMockDocumentText(const std::string& text, nlohmann::json& document, std::string& error);

// Both steps.
bool ReadMockDocument(const std::filesystem::path& path, nlohmann::json& document, std::string& error);

}  // namespace bexlon::mock
