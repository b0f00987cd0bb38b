// Where a file-system path leads: the symbolic links met on its way
// followed as the system follows them, to tell one directory reached by
// several spellings, and a directory from a link that took its place.
//
// The functions are stateless and may be called from any thread; each looks
// at the file system as it is at the call.
#pragma once

#include <filesystem>
#include <vector>

namespace bexlon::platform {

// The places that the absolute path `path` leads through, in order: the
// path itself, then the target of each link met at its end, each with the
// links of its directories followed; the last is its real path (canonical
// as far as it exists, also when a link's target is gone). A loop of links
// ends after as many links as the system follows; a part that cannot be
// looked at is left as it is spelled. An empty path leads nowhere but to
// itself. No place ends with a separator.
std::vector<std::filesystem::path> PathHops(const std::filesystem::path& path);

// The real path of `path`: the last of PathHops.
std::filesystem::path RealPath(const std::filesystem::path& path);

// Whether `path` leads to itself now: no symbolic link stands at it, nor at
// any directory on its way (a loop of links there included), so a file
// reached by it is the one at that very place. Parts that do not exist are
// no links. A part that cannot be looked at for another reason (a directory
// that may not be searched) is taken as no link: nothing is reached through
// it either. A relative path is looked at from the current directory, which
// is taken as it is. A ".." is the parent of the directory before it, as
// the system takes it: a link before it is on the way too.
bool LeadsToItself(const std::filesystem::path& path);

}  // namespace bexlon::platform
