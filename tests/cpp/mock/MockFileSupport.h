// Helpers of the mock file tests, in this process and across processes: a
// KRN160 mock document, a facade of its own on a mock file (as each
// connection to the file makes one), the names a directory holds and the
// descriptors open into it.
#pragma once

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <system_error>
#include <utility>

#include "mock/channel/File.h"

namespace bexlon::testing {

inline const nlohmann::json kKrn160 = {{"type", "krn160"},
                                       {"buildType", "release"},
                                       {"serialNumber", "MK000TEST000001"},
                                       {"state", {{"firmwareVersion", "1.2.3"}, {"speakerVolume", "10"}}}};

inline std::shared_ptr<protocol::channel::File> FacadeOn(const std::filesystem::path& path,
                                                         protocol::channel::File::Timing timing = {}) {
  return std::make_shared<protocol::channel::File>(std::make_shared<network::transport::FileChannel>(path),
                                                   std::move(timing));
}

// The descriptors of this process that name something under `dir`.
inline int DescriptorsUnder(const std::filesystem::path& dir) {
  const std::string prefix = std::filesystem::canonical(dir).string() + "/";
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::filesystem::path target = std::filesystem::read_symlink(entry.path(), ec);
    if (!ec && target.string().compare(0, prefix.size(), prefix) == 0) ++count;
  }
  return count;
}

inline std::set<std::string> Names(const std::filesystem::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    names.insert(entry.path().filename().string());
  return names;
}

}  // namespace bexlon::testing
