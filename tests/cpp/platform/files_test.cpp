// ReplaceExistingFile on the machine's file system: a replacement takes the
// place of a file that is there, never makes one that is not and never hides
// what took its place, with the exchange of two names and without it
// (ExchangeRefusal).
#include "platform/Files.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "../mockbench/TempDir.h"
#include "ExchangeRefusal.h"

namespace {

namespace fs = std::filesystem;
using bexlon::platform::ReplaceExistingFile;
using bexlon::testing::ExchangeRefusal;

std::string Slurp(const fs::path& path) { return bexlon::test::TempDir::Read(path.string()); }

std::set<std::string> Names(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

TEST(ReplaceExistingFile, TakesOnlyTheFilesPlaceWithAndWithoutTheExchange) {
  struct Situation {
    const char* name;
    // What stands at the target when the replacement is made: nothing, the
    // file, or a directory (holding a file) that took the file's place.
    std::function<void(const fs::path& target)> make;
    bool replaced;
    std::errc error;  // when not replaced
  };
  const Situation situations[] = {
      {"the file is there", [](const fs::path& t) { std::ofstream(t) << "old"; }, true, {}},
      {"the file is gone", [](const fs::path&) {}, false, std::errc::no_such_file_or_directory},
      {"a directory took its place",
       [](const fs::path& t) {
         fs::create_directory(t);
         std::ofstream(t / "inside") << "kept";
       },
       false, std::errc::is_a_directory},
  };
  // 0: the file system exchanges the names; else what it answers instead.
  const int refusals[] = {0, EOPNOTSUPP, EPERM, EINVAL};
  for (const int refusal : refusals) {
    for (const Situation& s : situations) {
      SCOPED_TRACE(std::string(s.name) + ", refusal " + std::to_string(refusal));
      const bexlon::test::TempDir temp;
      const fs::path dir = temp.path();
      const fs::path target = dir / "device.json";
      const fs::path replacement = dir / ".device.json.tmp";
      s.make(target);
      std::ofstream(replacement) << "new";
      std::optional<ExchangeRefusal> refused;
      if (refusal != 0) refused.emplace(refusal);

      std::error_code error;
      EXPECT_EQ(ReplaceExistingFile(replacement, target, error), s.replaced) << error.message();
      if (refused) {
        EXPECT_EQ(refused->Refused(), 1);
      }
      if (s.replaced) {
        EXPECT_FALSE(error);
        EXPECT_EQ(Slurp(target), "new");
        EXPECT_EQ(Names(dir), std::set<std::string>{"device.json"});  // the old content went with its name
        continue;
      }
      EXPECT_EQ(error, s.error);
      // The replacement is left for the caller, as it was; whatever stood at
      // the target stays there, under its own name.
      EXPECT_EQ(Slurp(replacement), "new");
      if (fs::is_directory(target)) {
        EXPECT_EQ(Slurp(target / "inside"), "kept");
        EXPECT_EQ(Names(dir), (std::set<std::string>{"device.json", ".device.json.tmp"}));
      } else {
        EXPECT_EQ(Names(dir), std::set<std::string>{".device.json.tmp"});  // no file was made
      }
    }
  }
}

}  // namespace
