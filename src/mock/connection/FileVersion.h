// The version of a mock file as its last-write time and size tell it. A file
// written anew has another version, unless the write came within the file
// system's clock granularity of the version before and kept its size: those
// who compare versions allow for that.
#pragma once

#include <cstdint>
#include <filesystem>
#include <system_error>

namespace bexlon::network::physical {

struct FileVersion {
  std::filesystem::file_time_type written{};
  std::uintmax_t size = 0;

  bool operator==(const FileVersion& other) const { return written == other.written && size == other.size; }
  bool operator!=(const FileVersion& other) const { return !(*this == other); }

  // The version of the file at `path` now. `timeError` and `sizeError` say
  // why its last-write time or its size could not be read; a size that
  // cannot be read is 0.
  static FileVersion Of(const std::filesystem::path& path, std::error_code& timeError,
                        std::error_code& sizeError) {
    FileVersion version;
    version.written = std::filesystem::last_write_time(path, timeError);
    const std::uintmax_t size = std::filesystem::file_size(path, sizeError);
    version.size = sizeError ? 0 : size;
    return version;
  }
};

}  // namespace bexlon::network::physical
