#include "platform/Files.h"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>

namespace bexlon::platform {

namespace fs = std::filesystem;

bool ReplaceExistingFile(const fs::path& replacement, const fs::path& target, std::error_code& error) {
  error.clear();
  if (::renameat2(AT_FDCWD, replacement.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) {
    std::error_code ignored;
    fs::remove(replacement, ignored);  // the old content
    return true;
  }
  const int code = errno;
  if (code != EINVAL && code != ENOSYS && code != EOPNOTSUPP) {
    // ENOENT when `target` is gone: there is nothing to exchange with.
    error = std::error_code(code, std::generic_category());
    return false;
  }
  // A file system (or kernel) without the exchange: check, then rename.
  const bool exists = fs::exists(target, error);
  if (error) return false;
  if (!exists) {
    error = std::make_error_code(std::errc::no_such_file_or_directory);
    return false;
  }
  fs::rename(replacement, target, error);
  return !error;
}

}  // namespace bexlon::platform
