// File operations the kit needs beyond the standard library's.
//
// Threading: stateless; any thread.
#pragma once

#include <filesystem>
#include <system_error>

namespace bexlon::platform {

// Puts the file `replacement` in the place of the existing regular file
// `target` in one step, for a writer that must not bring back a file that
// someone else removed meanwhile: the two names are exchanged, so a reader
// sees either the old or the new content, and the old content, now under
// `replacement`'s name, is removed. Both must be in one file system.
//
// When `target` does not exist, nothing is changed: false with `error`
// std::errc::no_such_file_or_directory, and `replacement` stays for the
// caller to remove. When something other than a regular file stands at
// `target` (a directory that took the file's place, say), it stays there
// and the call fails (std::errc::is_a_directory for a directory,
// std::errc::invalid_argument otherwise); an exchange that found it is
// undone first, so it never ends under `replacement`'s name. Any other
// failure is false with the system's error, and `replacement` stays too.
//
// A file system, kernel or sandbox that cannot exchange two names (the
// exchange answers EINVAL, ENOSYS, EOPNOTSUPP or EPERM) gets a check and a
// rename instead: two steps, so a removal between them goes unseen there.
bool ReplaceExistingFile(const std::filesystem::path& replacement, const std::filesystem::path& target,
                         std::error_code& error);

}  // namespace bexlon::platform
