// Bubble-location files and their byte block, case by case.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "TempDir.h"
#include "mockbench/BubbleLocations.h"

namespace {

using bexlon::mockbench::ReadBubbleLocationsFile;
using bexlon::mockbench::SerializeBubbleLocations;
using bexlon::test::TempDir;

std::string Hex(const std::vector<std::uint8_t>& bytes) {
  std::string text;
  // Room for a space, two hex digits and the terminating null; the first byte is printed without
  // the space.
  char digits[4];
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(digits, sizeof digits, i == 0 ? "%02X" : " %02X", bytes[i]);
    text += digits;
  }
  return text;
}

// One location with the given extra members, wrapped as a whole file.
std::string One(const std::string& members) {
  // No blIntervalMs is given here, so blocks built from this text show the default interval.
  return R"({"bubbleLocations":[{"x":-3,"y":0,"z":7,"bp_level_smooth":100,"bp_level_raw":250)" +
         (members.empty() ? "" : "," + members) + "}]}";
}

// The block of One(...) with the given flag bytes.
std::string OneBlock(const std::string& flags) {
  // Little-endian layout: a 2-byte interval (default 5), a 4-byte count (1), then 22 bytes per
  // location: five 4-byte integers and 2 flag bytes. So x = -3 is FD FF FF FF, level 100 is 64 00
  // 00 00 and 250 is FA 00 00 00.
  return "05 00 01 00 00 00 FD FF FF FF 00 00 00 00 07 00 00 00 64 00 00 00 FA 00 00 00 " + flags;
}

// Worked values from the table: interval 70000 - 65536 = 4464 = 0x1170, stored as 70 11. Fractions
// drop toward zero, so 2.9 gives 2 and -2.9 gives -2, while the out-of-range 1e30 gives 0. The two
// true flag keys together give 0x14. List elements that are not complete locations are skipped and
// not counted, and an empty list yields no block even when an interval is present.
TEST(BubbleLocations, FilesGiveTheirBlockOrNone) {
  const struct {
    const char* name;
    std::string json;
    std::string block;  // hex, or "" for no block
  } cases[] = {
      {"one location, no flag keys", One(""), OneBlock("00 00")},
      {"interval only, no locations", R"({"blIntervalMs":250,"bubbleLocations":[]})", ""},
      {"interval keeps its low 16 bits",
       R"({"blIntervalMs":70000,"bubbleLocations":[{"x":0,"y":0,"z":0,"bp_level_smooth":0,"bp_level_raw":0}]})",
       "70 11 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
      {"fractional interval leaves 5",
       R"({"blIntervalMs":12.5,"bubbleLocations":[{"x":0,"y":0,"z":0,"bp_level_smooth":0,"bp_level_raw":0}]})",
       "05 00 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
      {"flags win over the flag keys", One(R"("flags":7,"bp_speaker":false)"), OneBlock("07 00")},
      {"flags true", One(R"("flags":true)"), OneBlock("01 00")},
      {"fractional flags", One(R"("flags":3.9)"), OneBlock("03 00")},
      {"flag keys", One(R"("bp_speaker":true,"bp_voice_activity_detected":true,"bp_noise":false)"),
       OneBlock("14 00")},
      {"numbers convert: negative level, fractions, Boolean",
       R"({"blIntervalMs":0,"bubbleLocations":[{"x":2.9,"y":-2.9,"z":true,"bp_level_smooth":-1,"bp_level_raw":1e30}]})",
       "00 00 01 00 00 00 02 00 00 00 FE FF FF FF 01 00 00 00 FF FF FF FF 00 00 00 00 00 00"},
      {"a location without z is skipped",
       R"({"bubbleLocations":[{"x":1,"y":1,"bp_level_smooth":1,"bp_level_raw":1},5,)"
       R"({"x":-3,"y":0,"z":7,"bp_level_smooth":100,"bp_level_raw":250}]})",
       OneBlock("00 00")},
      {"root not an object", "[1,2]", ""},
      {"locations not an array", R"({"bubbleLocations":{}})", ""},
      {"not JSON", "{bad", ""},
      {"comments are not JSON", "// note\n" + One(""), ""},
      {"nesting beyond the bound", std::string(300, '[') + std::string(300, ']'), ""},
  };
  TempDir dir;
  // Each case overwrites the same b.json, so the cases must run one after another.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto block = SerializeBubbleLocations(ReadBubbleLocationsFile(dir.Write("b.json", c.json)));
    if (c.block.empty()) {
      EXPECT_EQ(block, nullptr);
    } else {
      // Fatal because the next line dereferences the block; a null here also ends the remaining
      // cases.
      ASSERT_NE(block, nullptr);
      EXPECT_EQ(Hex(*block), c.block);
    }
  }
}

// The size follows from the layout: 6 header bytes + 3 * 22 = 72.
TEST(BubbleLocations, ThreeLocationsMakeA72ByteBlock) {
  TempDir dir;
  std::string json = R"({"bubbleLocations":[)";
  for (int i = 0; i < 3; ++i)
    json += std::string(i ? "," : "") + R"({"x":1,"y":2,"z":3,"bp_level_smooth":4,"bp_level_raw":5})";
  const auto block = SerializeBubbleLocations(ReadBubbleLocationsFile(dir.Write("b.json", json + "]}")));
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(block->size(), 72u);
}

// A member of the wrong JSON type throws out of the reader, unlike malformed text or a wrong
// overall shape, which quietly give no block. Conversion is not symmetric: flags accepts true as a
// number, but bp_noise rejects 1 as a Boolean.
TEST(BubbleLocations, WrongTypesRaiseTheLibraryTypeError) {
  const struct {
    std::string json;
    const char* message;
  } cases[] = {
      {One(R"("flags":"7")"), "[json.exception.type_error.302] type must be number, but is string"},
      {One(R"("bp_noise":1)"), "[json.exception.type_error.302] type must be boolean, but is number"},
      {R"({"bubbleLocations":[{"x":null,"y":0,"z":0,"bp_level_smooth":0,"bp_level_raw":0}]})",
       "[json.exception.type_error.302] type must be number, but is null"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    try {
      ReadBubbleLocationsFile(dir.Write("b.json", c.json));
      // Reached only when the read did not throw; being non-fatal, it lets the remaining cases
      // run.
      ADD_FAILURE() << "no type error";
    } catch (const nlohmann::json::type_error& e) {
      // Compares the full text, so a change in the JSON library's wording fails here too.
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST(BubbleLocations, UnreadablePathsGiveNoBlock) {
  TempDir dir;
  // A missing file and a directory given as the path must both end in a null block, without an
  // exception.
  for (const std::string& path : {std::string(), dir.File("missing.json"), dir.path()}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(SerializeBubbleLocations(ReadBubbleLocationsFile(path)), nullptr);
  }
}

}  // namespace
