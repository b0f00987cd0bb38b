#include "platform/Paths.h"

#include <system_error>

namespace bexlon::platform {

namespace fs = std::filesystem;

namespace {

// `path` without a trailing separator ("/a/b/" is "/a/b"; "/" stays).
fs::path WithoutTrailingSeparator(fs::path path) {
  if (!path.has_filename() && path.has_relative_path()) path = path.parent_path();
  return path;
}

}  // namespace

std::vector<fs::path> PathHops(const fs::path& start) {
  std::vector<fs::path> hops;
  fs::path path = start;
  std::error_code ec;
  // As many links in a row as the system itself follows. A target's ".." is
  // the system's: it is taken from the real directory of the link, which
  // may itself be reached through a link, whose parent is not the one its
  // spelling shows.
  for (int hop = 0; hop < 40; ++hop) {
    const fs::path name = path.filename();
    fs::path here = path.lexically_normal();
    if (path.empty()) {
      // Nowhere.
    } else if (name.empty() || name == "." || name == "..") {
      const fs::path real = fs::weakly_canonical(path, ec);
      if (!ec) here = real;
    } else {
      const fs::path parent = fs::weakly_canonical(path.parent_path(), ec);
      if (!ec) here = parent / name;
    }
    hops.push_back(WithoutTrailingSeparator(here));
    if (path.empty() || !fs::is_symlink(fs::symlink_status(hops.back(), ec))) break;
    const fs::path target = fs::read_symlink(hops.back(), ec);
    if (ec) break;
    path = target.is_absolute() ? target : hops.back().parent_path() / target;
  }
  return hops;
}

fs::path RealPath(const fs::path& path) { return PathHops(path).back(); }

bool LeadsToItself(const fs::path& path) {
  // Each part looked at without following it: every part before it was
  // found no link, so none of these looks follows one either. Taken as
  // spelled, not made normal first: a ".." after a link would hide it.
  fs::path prefix;
  for (const fs::path& part : path) {
    if (part.empty() || part == ".") continue;  // a trailing separator, or "here"
    prefix /= part;
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(prefix, ec);
    if (fs::is_symlink(status)) return false;
    if (ec) return true;  // gone from here on, or not to be looked at
  }
  return true;
}

}  // namespace bexlon::platform
