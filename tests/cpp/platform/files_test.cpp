// ReplaceExistingFile on the machine's file system: a replacement takes the
// place of a file that is there, and never makes one that is not.
#include "platform/Files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "../mockbench/TempDir.h"

namespace {

namespace fs = std::filesystem;
using bexlon::platform::ReplaceExistingFile;

std::string Slurp(const fs::path& path) { return bexlon::test::TempDir::Read(path.string()); }

TEST(ReplaceExistingFile, TakesTheFilesPlaceOnlyWhileItIsThere) {
  const bexlon::test::TempDir temp;
  const fs::path dir = temp.path();
  const fs::path target = dir / "device.json";
  const fs::path replacement = dir / ".device.json.tmp";
  std::error_code error;

  std::ofstream(target) << "old";
  std::ofstream(replacement) << "new";
  EXPECT_TRUE(ReplaceExistingFile(replacement, target, error)) << error.message();
  EXPECT_EQ(Slurp(target), "new");
  EXPECT_FALSE(fs::exists(replacement));  // the old content went with its name

  fs::remove(target);
  std::ofstream(replacement) << "newer";
  EXPECT_FALSE(ReplaceExistingFile(replacement, target, error));
  EXPECT_EQ(error, std::errc::no_such_file_or_directory);
  EXPECT_FALSE(fs::exists(target));
  EXPECT_EQ(Slurp(replacement), "newer");  // left for the caller
}

}  // namespace
