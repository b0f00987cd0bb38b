#include "platform/Files.h"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>

namespace bexlon::platform {

namespace fs = std::filesystem;

namespace {

std::error_code SystemError(int code) { return std::error_code(code, std::generic_category()); }

// Why something that is not a regular file is not replaced.
std::error_code NotRegular(bool directory) {
  return std::make_error_code(directory ? std::errc::is_a_directory : std::errc::invalid_argument);
}

// The answers of an exchange that the file system, the kernel or a sandbox
// (a seccomp profile may answer EPERM) does not offer.
bool CannotExchange(int code) {
  return code == EINVAL || code == ENOSYS || code == EOPNOTSUPP || code == EPERM;
}

bool Exchange(const fs::path& first, const fs::path& second) {
  return ::renameat2(AT_FDCWD, first.c_str(), AT_FDCWD, second.c_str(), RENAME_EXCHANGE) == 0;
}

}  // namespace

bool ReplaceExistingFile(const fs::path& replacement, const fs::path& target, std::error_code& error) {
  error.clear();
  if (Exchange(replacement, target)) {
    // Only a file is replaced: whatever else stood at `target` (a directory
    // that took the file's place) goes back there instead of staying under
    // the hidden name.
    std::error_code ec;
    const fs::file_status replaced = fs::symlink_status(replacement, ec);
    if (fs::is_regular_file(replaced) || replaced.type() == fs::file_type::not_found) {
      std::error_code ignored;
      fs::remove(replacement, ignored);  // the old content
      return true;
    }
    if (!Exchange(replacement, target)) {
      error = SystemError(errno);
      return false;
    }
    error = NotRegular(fs::is_directory(replaced));
    return false;
  }
  const int code = errno;
  if (!CannotExchange(code)) {
    // ENOENT when `target` is gone: there is nothing to exchange with.
    error = SystemError(code);
    return false;
  }
  // No exchange here: check, then rename.
  const fs::file_status status = fs::symlink_status(target, error);
  if (status.type() == fs::file_type::not_found) {
    error = std::make_error_code(std::errc::no_such_file_or_directory);
    return false;
  }
  if (error) return false;
  if (!fs::is_regular_file(status)) {
    error = NotRegular(fs::is_directory(status));
    return false;
  }
  fs::rename(replacement, target, error);
  return !error;
}

}  // namespace bexlon::platform
