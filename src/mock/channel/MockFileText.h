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
// A document read from a file is kept with the text it was parsed from, one
// for each file path, and shared by every later reading of that path whose
// text is the same, byte for byte: a file read again costs its reading and a
// comparison, not a parse. The text read is always compared, whatever the
// file's version (its inode, size and times) tells: a rewrite in place that
// keeps the size, within the file system clock's tick, leaves the version as
// it was, and its new text is parsed all the same. A document a save has
// just written (KeepSavedMockDocument) is kept as the document of the text
// it wrote, where a parse of that text would take it. What is kept is
// bounded (kMockDocumentCacheBytes): texts and documents (as the parse's
// memory check counts them) of at most that much in all, the least
// recently read going first; a document larger than that by itself is not
// kept. The directory monitor lets go of the document of a file it finds
// gone (ForgetMockDocument).
//
// Threading: any thread; the kept documents are guarded by one mutex, held
// only to look one up or to keep one (never while reading, comparing or
// parsing). A SharedMockDocument is never changed once made.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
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

// The most the kept documents take in all, texts included.
inline constexpr std::size_t kMockDocumentCacheBytes = 64u * 1024u * 1024u;

// A parsed mock document, shared by the readers of the same text.
using SharedMockDocument = std::shared_ptr<const nlohmann::json>;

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

// The document of `text`, read from the file at `path`: the one kept for
// that path when it was parsed from the same text, else parsed now (as
// ParseMockDocumentText does) and kept.
bool MockDocumentOfText(const std::filesystem::path& path, std::string text, SharedMockDocument& document,
                        std::string& error);

// Both steps: the file's text read, and its document.
bool ReadMockDocument(const std::filesystem::path& path, SharedMockDocument& document, std::string& error);
// The same through the channel, holding in `file` the very file read.
bool ReadMockDocument(const network::transport::FileChannel& channel, platform::HeldFile& file,
                      SharedMockDocument& document, std::string& error);

// For a save that has just written `text`, the text of `document`, to the
// file at `path`: `document` is brought to the form a parse of `text` gives
// (a number that is not negative is unsigned, one that is not finite is
// null, as the text writes it) and kept as the document of that text. A
// document holding binary values, which no text writes as they are, is not
// kept, nor is one whose text a parse refuses (nested deeper than
// kMaxMockDocumentDepth, or heavier than MockDocumentMemoryBudget of the
// text): the next reading parses the text, and refuses it then.
void KeepSavedMockDocument(const std::filesystem::path& path, std::string text,
                           std::shared_ptr<nlohmann::json> document);

// Lets go of the document kept for the file at `path` (a file found gone).
void ForgetMockDocument(const std::filesystem::path& path);

}  // namespace bexlon::mock
