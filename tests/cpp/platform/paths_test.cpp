// Where a path leads: PathHops follows the links met at its end, each
// taken from the real directory of the link, to the real path; a loop of
// links ends. LeadsToItself is false only where a link stands at the path
// or at a directory on its way (a loop too), never for parts that are not
// there.
#include "platform/Paths.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "../mockbench/TempDir.h"

namespace {

namespace fs = std::filesystem;
using bexlon::platform::LeadsToItself;
using bexlon::platform::PathHops;
using bexlon::platform::RealPath;

TEST(Paths, FollowLinksToTheRealPathAndTellALinkOnTheWay) {
  const bexlon::test::TempDir temp;
  const fs::path dir = fs::canonical(temp.path());
  fs::create_directories(dir / "real" / "sub");
  fs::create_directory(dir / "x");
  fs::create_directory_symlink(dir / "real", dir / "link");
  fs::create_directory_symlink("link", dir / "chain");
  fs::create_directory_symlink(dir / "nothing", dir / "dangling");
  fs::create_directory_symlink("self", dir / "self");
  fs::create_directory_symlink("b", dir / "a");
  fs::create_directory_symlink("a", dir / "b");
  // "../real" in x/inner, reached through "alias": the real x's parent.
  fs::create_directory(dir / "x" / "inner");
  fs::create_directory_symlink(dir / "x" / "inner", dir / "alias");
  fs::create_directory_symlink("../sub", dir / "x" / "inner" / "up");
  fs::create_directory(dir / "x" / "sub");

  struct Row {
    fs::path path;
    std::vector<fs::path> hops;
    bool leadsToItself;
  };
  const std::vector<Row> rows = {
      {dir / "real", {dir / "real"}, true},
      {dir / "real" / "", {dir / "real"}, true},
      {dir / "real" / "not" / "made", {dir / "real" / "not" / "made"}, true},
      {dir / "link", {dir / "link", dir / "real"}, false},
      {dir / "link" / "sub", {dir / "real" / "sub"}, false},
      {dir / "link" / "." / "sub" / "..", {dir / "real"}, false},
      {dir / "chain", {dir / "chain", dir / "link", dir / "real"}, false},
      {dir / "dangling", {dir / "dangling", dir / "nothing"}, false},
      {dir / "dangling" / "below", {dir / "dangling" / "below"}, false},
      {dir / "alias" / "up", {dir / "x" / "inner" / "up", dir / "x" / "sub"}, false},
      // ".." after a link is the link's target's parent, not what the
      // spelling shows.
      {dir / "alias" / "..", {dir / "x"}, false},
      {dir / "real" / "sub" / "..", {dir / "real"}, true},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(PathHops(row.path), row.hops) << row.path;
    EXPECT_EQ(RealPath(row.path), row.hops.back()) << row.path;
    EXPECT_EQ(LeadsToItself(row.path), row.leadsToItself) << row.path;
  }
  // A loop of links ends, and is no place of its own.
  for (const fs::path& loop : {dir / "self", dir / "a", dir / "self" / "below", dir / "a" / "below"}) {
    EXPECT_LE(PathHops(loop).size(), 40u) << loop;
    EXPECT_FALSE(LeadsToItself(loop)) << loop;
  }
  EXPECT_EQ(PathHops(fs::path()), std::vector<fs::path>{fs::path()});
}

}  // namespace
