// The documents kept for the mock files read: a document a save kept stands
// for its text exactly as a parse of that text would, and what is kept stays
// within its bound, the least recently read going first.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>

#include "MockConnectionSupport.h"
#include "mock/channel/MockFileText.h"

namespace bexlon::testing {
namespace {

// Whether the two documents hold the same values of the same kinds
// (nlohmann's == takes 42 and 42u, or -0.0 and 0.0, for equal).
bool SameKinds(const json& a, const json& b) {
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      const auto other = b.find(it.key());
      if (other == b.end() || !SameKinds(it.value(), *other)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!SameKinds(a[i], b[i])) return false;
    }
    return true;
  }
  return a.dump() == b.dump();
}

// A document a save kept is read back as a parse of its text would give
// it, and only where such a parse takes the text: one nested deeper, or
// heavier in memory, than a parse takes is not kept, and the next reading
// refuses its text.
TEST(MockFileText, ADocumentASaveKeepsIsTheOneAParseOfItsTextGives) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double infinity = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    json document;
    bool kept;             // the next reading takes it (else it parses the text)
    bool compact = false;  // written without indentation
  };
  json deep = json::array();
  for (std::size_t depth = 1; depth < mock::kMaxMockDocumentDepth + 44; ++depth) deep = json::array({deep});
  // Empty objects, three bytes of compact text each, take 96 bytes each as
  // a parse counts them: more than sixteen times their text and the 8 MiB
  // allowance.
  json heavy = json::array();
  for (int i = 0; i < 300000; ++i) heavy.push_back(json::object());
  const Case cases[] = {
      {"numbers set as signed integers",
       {{"state", {{"a", std::int64_t{42}}, {"b", std::int64_t{0}}}}},
       true},
      {"a negative number and fractions",
       {{"a", std::int64_t{-7}}, {"b", 2.5}, {"c", 1.0}, {"d", -0.0}},
       true},
      {"numbers in arrays within arrays",
       {{"a", json::array({std::int64_t{3}, json::array({std::int64_t{4}})})}},
       true},
      {"numbers that are not finite", {{"a", nan}, {"b", json::array({infinity, -infinity})}}, true},
      {"binary values", {{"a", json::binary({1, 2, 3})}, {"b", "text"}}, false},
      {"nested deeper than a parse takes", {{"a", deep}}, false},
      {"heavier in memory than a parse takes", {{"a", heavy}}, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path path = dir / "bar.json";
    const std::string text = c.compact ? c.document.dump() : c.document.dump(2);
    WriteText(path, text);
    json parsed;
    std::string refusal;
    const bool parses = mock::ParseMockDocumentText(text, parsed, refusal);
    const auto saved = std::make_shared<json>(c.document);
    mock::KeepSavedMockDocument(path, text, saved);
    mock::SharedMockDocument read;
    std::string error;
    ASSERT_EQ(mock::ReadMockDocument(path, read, error), parses) << error;
    if (!parses) {
      EXPECT_EQ(error, refusal);
      continue;
    }
    EXPECT_EQ(read == saved, c.kept);
    EXPECT_TRUE(SameKinds(*read, json::parse(text))) << read->dump();
  }
}

// Arrays of 2 MiB of text, a million numbers, which take about 34 MiB each
// as counted: two are more than the bound, so reading the second lets go of
// the first.
TEST(MockFileText, WhatIsKeptStaysWithinItsBoundTheLeastRecentlyReadGoingFirst) {
  TempDir dir;
  std::string text = "[";
  while (text.size() < mock::kMockDocumentCacheBytes / 32) text += "0,";
  text.back() = ']';
  const fs::path first = dir / "first.json";
  const fs::path second = dir / "second.json";
  WriteText(first, text);
  WriteText(second, text);
  const auto read = [](const fs::path& path) {
    mock::SharedMockDocument document;
    std::string error;
    EXPECT_TRUE(mock::ReadMockDocument(path, document, error)) << error;
    return document;
  };
  const mock::SharedMockDocument kept = read(first);
  EXPECT_EQ(read(first), kept) << "read again, the document kept";
  EXPECT_NE(read(second), kept);
  EXPECT_NE(read(first), kept) << "the first was let go of as the second was kept";
}

}  // namespace
}  // namespace bexlon::testing
