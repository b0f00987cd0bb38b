/*
 * Checks the values a mock device makes up at each read. AddDynamicPropertyTemplates puts a
 * product's templates into the document under "dynamicProperties", IsDynamicProperty tells whether
 * a name is served by them, and GenerateDynamicValue runs the template and returns the payload
 * bytes. The document is also the memory between reads, since sequence positions and some
 * generated values are written to its "state", so the tests read one document repeatedly and the
 * order of reads matters. Malformed templates must give an empty payload and an error text instead
 * of an exception.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <regex>

#include "mock/DynamicProperties.h"
#include "mock/MockRandom.h"

namespace bexlon::mock {
namespace {

using nlohmann::json;
using Bytes = std::vector<uint8_t>;

// The key carries the leading "/" of a template path, while GenerateDynamicValue is given the name
// without it.
json Doc(const std::string& key, const json& tpl) { return {{"dynamicProperties", {{key, tpl}}}}; }

// Two-byte values are sign-extended: {0xFF, 0xE2} gives 0xFFE2, which is -30. Gathering the bytes
// in an unsigned value keeps the shifts free of signed overflow, and at() throws when the payload
// is too short.
int32_t BigEndian(const Bytes& b, size_t at, size_t width) {
  uint32_t v = 0;
  for (size_t i = 0; i < width; ++i) v = (v << 8) | b.at(at + i);
  if (width == 2) return static_cast<int16_t>(v);
  return static_cast<int32_t>(v);
}

// The top byte is widened to unsigned before its shift, because shifting it by 24 as an int could
// reach the sign bit. {0xFE, 0xFF, 0xFF, 0xFF} gives -2.
int32_t LittleEndian32(const Bytes& b, size_t at) {
  return static_cast<int32_t>(b.at(at) | (b.at(at + 1) << 8) | (b.at(at + 2) << 16) |
                              (static_cast<uint32_t>(b.at(at + 3)) << 24));
}

// One row per generator kind: the template, the name it is read under, the
// expected payload size and a check of every generated value.
struct KindCase {
  const char* label;
  const char* key;
  json tpl;
  const char* name;
  size_t size;
  // Gets the document as well, because a read may also store the value in "state". It is empty for
  // rows where only the size is checked.
  std::function<void(const Bytes&, const json& document)> check;
};

TEST(DynamicValueTest, EveryGeneratorKindStaysInItsRangeAndFormat) {
  // Nine bytes as two-digit lower-case hex: eight followed by ", " and a last one without it.
  const std::regex poeText("(0x[0-9a-f]{2}, ){8}0x[0-9a-f]{2}");
  // The width follows the name, not the generator: "randomRange" from 64 to 72 gives four bytes
  // for "coreTemperature" but one for "roomTemperature". Whether the value is stored differs by
  // name too, and the checks pin both.
  const KindCase cases[] = {
      {"randomBoolean", "/flag", json::array({"randomBoolean"}), "flag", 1,
       [](const Bytes& b, const json&) { EXPECT_LE(b[0], 1); }},
      {"randomRange two bytes", "/rt60", json::array({"randomRange", 0, 100}), "rt60", 2,
       [](const Bytes& b, const json& d) {
         const int32_t v = BigEndian(b, 0, 2);
         EXPECT_GE(v, 0);
         EXPECT_LE(v, 100);
         EXPECT_EQ(d["state"]["rt60"], v);
       }},
      {"randomRange signed", "/echoAttenuationLevel", json::array({"randomRange", -30, 70}),
       "echoAttenuationLevel", 2,
       [](const Bytes& b, const json&) {
         const int32_t v = BigEndian(b, 0, 2);
         EXPECT_GE(v, -30);
         EXPECT_LE(v, 70);
       }},
      {"randomRange four bytes", "/coreTemperature", json::array({"randomRange", 64, 72}), "coreTemperature",
       4,
       [](const Bytes& b, const json& d) {
         const int32_t v = BigEndian(b, 0, 4);
         EXPECT_GE(v, 64);
         EXPECT_LE(v, 72);
         EXPECT_EQ(d["state"]["coreTemperature"], v);
       }},
      {"randomRange one byte", "/roomTemperature", json::array({"randomRange", 64, 72}), "roomTemperature", 1,
       [](const Bytes& b, const json& d) {
         EXPECT_GE(b[0], 64);
         EXPECT_LE(b[0], 72);
         // The one-byte temperature leaves no trace: not even an empty "state" may be created by
         // the read.
         EXPECT_FALSE(d.contains("state"));
       }},
      {"unsignedRandomRange plain", "/ambientLightSensor", json::array({"unsignedRandomRange", 40, 100}),
       "ambientLightSensor", 4,
       [](const Bytes& b, const json&) {
         const int32_t v = BigEndian(b, 0, 4);
         EXPECT_GE(v, 40);
         EXPECT_LE(v, 100);
       }},
      {"randomByte", "/ampVoltage", json::array({"randomByte", 10, 100}), "ampVoltage", 1,
       [](const Bytes& b, const json&) {
         EXPECT_GE(b[0], 10);
         EXPECT_LE(b[0], 100);
       }},
      {"randomBytes", "/poeCurrent0", json::array({"randomBytes", 3, 5, 6}), "poeCurrent0", 3,
       [](const Bytes& b, const json&) {
         for (uint8_t v : b) {
           EXPECT_GE(v, 5);
           EXPECT_LE(v, 6);
         }
       }},
      {"randomBytes status text", "/poe0Status", json::array({"randomBytes", 9, 0, 255}), "poe0Status", 9,
       [&poeText](const Bytes& b, const json& d) {
         const std::string text = d["state"]["poe0Status"];
         EXPECT_TRUE(std::regex_match(text, poeText)) << text;
         // Room for "0x", two digits and the closing null, so the first byte of the payload can be
         // compared with the start of the stored text.
         char first[5];
         std::snprintf(first, sizeof first, "0x%02x", b[0]);
         EXPECT_EQ(text.substr(0, 4), first);
       }},
      {"byteSequence", "/auxInDetect", json::array({"byteSequence", 2, 1, 6}), "auxInDetect", 1,
       [](const Bytes& b, const json&) { EXPECT_TRUE(b[0] == 0 || b[0] == 1 || b[0] == 6); }},
      {"wordSequence", "/testEmmc", json::array({"wordSequence", 3, 1, 32768, 4096}), "testEmmc", 2, nullptr},
      {"dwordSequence", "/counter", json::array({"dwordSequence", 1, -2}), "counter", 4, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Seeding in each row keeps its values independent of the rows before it, so adding or moving
    // a row does not change the others.
    SeedMockRandomEngineForTesting(2024);
    json doc = Doc(c.key, c.tpl);
    // One document serves all 200 reads, so whatever a read leaves in "state" must not disturb the
    // next. For the byte sequence this means that most reads happen after its end, where 0 is
    // allowed.
    for (int i = 0; i < 200; ++i) {
      std::string error;
      const Bytes bytes = GenerateDynamicValue(c.name, doc, &error);
      ASSERT_EQ(error, "");
      // These must be ASSERTs: the checks index the payload directly, so a wrong size has to stop
      // the test before they run.
      ASSERT_EQ(bytes.size(), c.size);
      if (c.check) c.check(bytes, doc);
    }
  }
}

TEST(DynamicValueTest, SequencesAdvanceStopAndCycle) {
  struct Case {
    const char* name;
    json tpl;
    json startIndex;  // null: none stored
    std::vector<Bytes> reads;
    std::vector<int> indexes;
  };
  // "state" holds the index of the next element. The list [2, 1, 6] means two elements: from 0 the
  // reads give 1 and then 6, the index goes 1 and then -1, and later reads give 0. A start stored
  // as a text or a float counts as ended. "voiceAmpRmsLevel" cycles instead: after its third
  // element the index returns to 0, and an unusable start begins again at the first element. So 25
  // is not taken modulo 3, which would give 8 rather than 7.
  const Case cases[] = {
      {"auxInDetect", json::array({"byteSequence", 2, 1, 6}), 0, {{1}, {6}, {0}, {0}}, {1, -1, -1, -1}},
      {"auxInDetect", json::array({"byteSequence", 2, 1, 6}), "0", {{0}, {0}}, {-1, -1}},
      {"auxInDetect", json::array({"byteSequence", 2, 1, 6}), 1.0, {{0}}, {-1}},
      {"testEmmc",
       json::array({"wordSequence", 3, 1, 32768, 4096}),
       0,
       {{0, 1}, {0x80, 0}, {0x10, 0}},
       {1, 2, -1}},
      {"counter",
       json::array({"dwordSequence", 2, 0x01020304, -1}),
       0,
       {{1, 2, 3, 4}, {0xFF, 0xFF, 0xFF, 0xFF}},
       {1, -1}},
      {"voiceAmpRmsLevel",
       json::array({"byteSequence", 3, 7, 8, 9}),
       nullptr,
       {{7}, {8}, {9}, {7}},
       {1, 2, 0, 1}},
      {"voiceAmpRmsLevel", json::array({"byteSequence", 3, 7, 8, 9}), 25, {{7}, {8}}, {1, 2}},
      {"voiceAmpRmsLevel", json::array({"byteSequence", 3, 7, 8, 9}), 2.5, {{7}, {8}}, {1, 2}},
      {"voiceAmpRmsLevel", json::array({"byteSequence", 3, 7, 8, 9}), -1, {{7}}, {1}},
      {"voiceAmpRmsLevel", json::array({"byteSequence", 3, 7, 8, 9}), "2", {{7}}, {1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " from " + c.startIndex.dump());
    json doc = Doc("/" + std::string(c.name), c.tpl);
    // A null start must leave "state" out altogether, as indexing it here would create the member.
    if (!c.startIndex.is_null()) doc["state"][c.name] = c.startIndex;
    for (size_t i = 0; i < c.reads.size(); ++i) {
      // This read advances the sequence, so the index compared below it is the one for the
      // following read.
      EXPECT_EQ(GenerateDynamicValue(c.name, doc), c.reads[i]) << "read " << i;
      EXPECT_EQ(doc["state"][c.name], c.indexes[i]) << "read " << i;
    }
  }
}

TEST(DynamicValueTest, BuiltInVoiceLevelCyclesThroughTwenty) {
  json doc = {{"buildType", "release"}};
  ASSERT_TRUE(AddDynamicPropertyTemplates("krn160", doc));
  // The second round shows the wrap: the read after 20 must give 1 again with no 0 between them.
  for (int round = 0; round < 2; ++round) {
    for (uint8_t expected = 1; expected <= 20; ++expected) {
      // The braces make a payload of one byte; parentheses would make `expected` bytes of zero.
      EXPECT_EQ(GenerateDynamicValue("voiceAmpRmsLevel", doc), Bytes{expected});
    }
  }
}

TEST(DynamicValueTest, NameWithoutTemplateStillGetsItsEncoding) {
  json doc = {{"dynamicProperties", json::object()}};
  // The extra parentheses keep the preprocessor from splitting the macro's arguments at the comma
  // inside the braces.
  EXPECT_EQ(GenerateDynamicValue("rt60", doc), (Bytes{0, 0}));
  EXPECT_EQ(doc["state"]["rt60"], 0);
  json bare = json::object();
  // Here even "dynamicProperties" is absent. The status name returns no bytes but still stores the
  // text "0", which shows that payload and stored value are encoded separately.
  EXPECT_EQ(GenerateDynamicValue("poe1Status", bare), Bytes{});
  EXPECT_EQ(bare["state"]["poe1Status"], "0");
  EXPECT_EQ(GenerateDynamicValue("unknownName", bare), Bytes{});

  // A boolean leaves the working value at 0, which the name encoding appends.
  json boolean = Doc("/rt60", json::array({"randomBoolean"}));
  const Bytes bytes = GenerateDynamicValue("rt60", boolean);
  // One byte comes from the boolean generator and two from the encoding of "rt60", so a generator
  // that does not fit its name lengthens the payload instead of failing.
  ASSERT_EQ(bytes.size(), 3u);
  EXPECT_EQ(bytes[1], 0);
  EXPECT_EQ(bytes[2], 0);
}

TEST(DynamicValueTest, LocationPartsComeFromTemplatesOrFixedState) {
  SeedMockRandomEngineForTesting(5);
  json doc = {{"buildType", "development"}};
  ASSERT_TRUE(AddDynamicPropertyTemplates("krn150", doc));
  for (int i = 0; i < 100; ++i) {
    const Bytes b = GenerateDynamicValue("locationInformation", doc);
    // Four little-endian 32-bit parts make 16 bytes. The first three are checked against their
    // ranges here, and the last one, "power" at offset 12, is checked below with a fixed value.
    ASSERT_EQ(b.size(), 16u);
    EXPECT_GE(LittleEndian32(b, 0), -4500);
    EXPECT_LE(LittleEndian32(b, 0), 4500);
    EXPECT_GE(LittleEndian32(b, 4), 0);
    EXPECT_LE(LittleEndian32(b, 4), 9000);
    EXPECT_GE(LittleEndian32(b, 8), 0);
    EXPECT_LE(LittleEndian32(b, 8), 1000);
  }
  // Fixed parts in "state" win over the templates and may be numbers or decimal texts. Reading
  // must leave them as they were, or the next read would no longer find the values set by the
  // user.
  doc["state"]["locationInformation"] = {{"x", 5}, {"power", "-2"}};
  const Bytes fixed = GenerateDynamicValue("locationInformation", doc);
  EXPECT_EQ(Bytes(fixed.begin(), fixed.begin() + 4), (Bytes{5, 0, 0, 0}));
  EXPECT_EQ(LittleEndian32(fixed, 12), -2);
  EXPECT_EQ(doc["state"]["locationInformation"], json({{"x", 5}, {"power", "-2"}}));
}

TEST(DynamicValueTest, ExtendedLocationFlagsNeedExactlyOne) {
  json zep = {{"buildType", "release"}};
  ASSERT_TRUE(AddDynamicPropertyTemplates("ZEP_SystemHub", zep));
  json krn = {{"buildType", "release"}};
  ASSERT_TRUE(AddDynamicPropertyTemplates("krn190", krn));
  for (int i = 0; i < 50; ++i) {
    const Bytes z = GenerateDynamicValue("locationInfoext", zep);
    // The flags sit in the last byte, at offset 21. The mask 0xE4 covers bits 2, 5, 6 and 7, which
    // the ZEP templates must leave clear.
    ASSERT_EQ(z.size(), 22u);
    EXPECT_EQ(z[20], 0);
    EXPECT_EQ(z[21] & 0x10, 0) << "no voice-activity template on a ZEP system";
    EXPECT_EQ(z[21] & 0xE4, 0);
    const Bytes k = GenerateDynamicValue("locationInfoext", krn);
    EXPECT_EQ(k[21] & 0x10, 0x10) << "\"/locationInfoext/d\" is always 1";
  }
  // A flag is set when its value is one, as a number or as a text. "bp_noise" is 2 and stays
  // clear, and the other four give 0x10 + 0x08 + 0x04 + 0x01 = 0x1D.
  zep["state"]["locationInfoext"] = {
      {"bp_voice_activity_detected", 1}, {"bp_noise", 2}, {"bp_far_end", "1"}, {"bp_speaker", 1},
      {"bp_voice_amp_signal", 1},        {"x", -1}};
  const Bytes z = GenerateDynamicValue("locationInfoext", zep);
  EXPECT_EQ(z[21], 0x1D);
  // -1 as a 32-bit part is four bytes of 0xFF, so the signed value is carried over in full.
  EXPECT_EQ((Bytes(z.begin(), z.begin() + 4)), (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
}

TEST(DynamicValueTest, MatchingRules) {
  json doc = {{"buildType", "manufacturing"}};
  ASSERT_TRUE(AddDynamicPropertyTemplates("krn160", doc));
  EXPECT_TRUE(IsDynamicProperty("testEmmcChip1", doc));
  EXPECT_TRUE(IsDynamicProperty("testEmmc", doc));
  // A longer name with the same beginning is no match: with only "/testEmmcChip1" present,
  // "testEmmc" is not dynamic and reads as no bytes.
  json chipOnly = Doc("/testEmmcChip1", json::array({"wordSequence", 1, 5}));
  EXPECT_FALSE(IsDynamicProperty("testEmmc", chipOnly));
  EXPECT_EQ(GenerateDynamicValue("testEmmc", chipOnly), Bytes{});

  json rel = {{"buildType", "release"}};
  ASSERT_TRUE(AddDynamicPropertyTemplates("krn120", rel));
  EXPECT_TRUE(IsDynamicProperty("rt60", rel));
  EXPECT_TRUE(IsDynamicProperty("locationInformation", rel));
  EXPECT_FALSE(IsDynamicProperty("locationInfoext", rel));
  EXPECT_FALSE(IsDynamicProperty("speakerVolume", rel));
  // A document with no templates, or with an array in their place, answers false here without an
  // error. Only GenerateDynamicValue reports the wrong type.
  EXPECT_FALSE(IsDynamicProperty("rt60", json::object()));
  EXPECT_FALSE(IsDynamicProperty("rt60", json{{"dynamicProperties", json::array({"/rt60"})}}));
}

TEST(DynamicTemplateSetTest, SetsFollowProductAndBuildType) {
  struct Case {
    const char* type;
    const char* build;
    size_t count;  // 0: "dynamicProperties" left as it was
  };
  // The counts are exact, so adding or removing a template in a set needs its row changed too. The
  // alias "morlind-2-1" gets no templates: the sets go by the resolved product name.
  const Case cases[] = {
      {"krn120", "release", 12},
      {"krn120", "manufacturing", 2},
      {"krn150", "development", 8},
      {"dual-krn", "manufacturing", 8},
      {"krn160", "release", 27},
      {"krn190", "manufacturing", 13},
      {"ZEP_SystemHub", "release", 17},
      {"ZEP_SystemHub", "manufacturing", 40},
      {"ZEP_AudioBar", "manufacturing", 47},
      {"ZEP_MicPod", "manufacturing", 47},
      {"vyc70", "release", 0},
      {"generic-uvc", "release", 0},
      {"morlind-2-1", "release", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.build);
    // The foreign "/mine" entry tells replacing from merging: a product with a set of its own must
    // drop it, and one without must leave it.
    json doc = {{"buildType", c.build}, {"dynamicProperties", {{"/mine", json::array({"randomBoolean"})}}}};
    std::string error;
    ASSERT_TRUE(AddDynamicPropertyTemplates(c.type, doc, &error)) << error;
    if (c.count == 0) {
      EXPECT_EQ(doc["dynamicProperties"].size(), 1u);
    } else {
      EXPECT_EQ(doc["dynamicProperties"].size(), c.count);
      EXPECT_FALSE(doc["dynamicProperties"].contains("/mine"));
    }
  }
  json noBuild = json::object();
  std::string error;
  // Even a product without templates needs a build type in the document, so a missing one is
  // reported rather than passed over.
  EXPECT_FALSE(AddDynamicPropertyTemplates("vyc70", noBuild, &error));
  EXPECT_NE(error.find("type must be string, but is null"), std::string::npos) << error;
}

// Templates from hand-edited files: each fault is a clear error, bounded in
// time and memory; the document is not grown by the fault.
TEST(DynamicValueBadInputTest, MalformedTemplatesGiveClearErrors) {
  struct Case {
    const char* label;
    json document;
    const char* name;
    const char* message;
  };
  // The number rows mark the edges: 4294967296.0 is one above the largest unsigned 32-bit value
  // and -2147483649.0 one below the smallest signed one. In the sequence row the index 1500000000
  // lies below the claimed count of 2000000000, so it is not treated as ended, and the lookup
  // finds null past the single element. An empty template gives the message for null because its
  // missing generator name is read as null.
  const Case cases[] = {
      {"templates not an object",
       {{"dynamicProperties", json::array({1})}},
       "rt60",
       "type must be object, but is array"},
      {"null template", Doc("/rt60", nullptr), "rt60", "type must be string, but is null"},
      {"number template", Doc("/rt60", 5), "rt60", "type must be array, but is number"},
      {"empty template", Doc("/rt60", json::array()), "rt60", "type must be string, but is null"},
      {"generator not a text", Doc("/rt60", json::array({7, 1, 2})), "rt60",
       "type must be string, but is number"},
      {"range without high end", Doc("/rt60", json::array({"randomRange", 0})), "rt60",
       "type must be number, but is null"},
      {"range bound as text", Doc("/rt60", json::array({"randomRange", "a", 5})), "rt60",
       "type must be number, but is string"},
      {"huge float bound", Doc("/rt60", json::array({"randomRange", 1e300, 5})), "rt60",
       "number out of range"},
      {"float bound just past 32 bits", Doc("/rt60", json::array({"randomRange", 0, 4294967296.0})), "rt60",
       "number out of range"},
      {"float bound below the signed range", Doc("/rt60", json::array({"randomRange", -2147483649.0, 0})),
       "rt60", "number out of range"},
      {"byte count far too large", Doc("/poe0Status", json::array({"randomBytes", 2000000000, 0, 255})),
       "poe0Status", "above the limit of 4096"},
      {"sequence shorter than its count",
       {{"dynamicProperties", {{"/auxInDetect", json::array({"byteSequence", 2000000000, 1})}}},
        {"state", {{"auxInDetect", 1500000000}}}},
       "auxInDetect",
       "type must be number, but is null"},
      {"state not an object",
       {{"dynamicProperties", {{"/auxInDetect", json::array({"byteSequence", 2, 1, 6})}}}, {"state", "x"}},
       "auxInDetect",
       "\"state\": type must be object, but is string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    json doc = c.document;
    // Taken before the read, so a lookup that inserts missing elements into the template would
    // show up in the comparison at the end.
    const json templatesBefore = doc["dynamicProperties"];
    std::string error;
    const auto start = std::chrono::steady_clock::now();
    // Nothing generated before the fault may be returned: the payload is empty whatever the error
    // was.
    EXPECT_EQ(GenerateDynamicValue(c.name, doc, &error), Bytes{});
    // Bounded work, with room for a busy machine: an unbounded count would
    // take minutes.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
    EXPECT_EQ(doc["dynamicProperties"], templatesBefore);
  }
}

TEST(DynamicValueBadInputTest, OddButReadableTemplatesFallBackQuietly) {
  SeedMockRandomEngineForTesting(11);
  struct Case {
    const char* label;
    json tpl;
    const char* name;
    Bytes expected;  // checked when `exact`
    bool exact;
  };
  // Bounds are cut to whole numbers, so 7.9 and 7.2 both become 7 and the result is fixed.
  // 4294967295.0 is still accepted and has the same 32 bits as -1, which leaves a range of one
  // value whose two low bytes are 0xFF. The boolean bounds are usable but random, so that row
  // checks only that no error is given.
  const Case cases[] = {
      {"cycling count zero", json::array({"byteSequence", 0}), "voiceAmpRmsLevel", {0}, true},
      {"cycling count negative", json::array({"byteSequence", -3, 1}), "voiceAmpRmsLevel", {0}, true},
      {"negative byte count", json::array({"randomBytes", -5, 0, 255}), "poeCurrent1", {}, true},
      {"unknown generator", json::array({"gaussian", 1, 2}), "flag", {}, true},
      {"boolean bounds", json::array({"randomRange", false, true}), "rt60", {}, false},
      {"fractional bounds truncate", json::array({"randomRange", 7.9, 7.2}), "rt60", {0, 7}, true},
      {"float bound at the unsigned top",
       json::array({"randomRange", 4294967295.0, -1}),
       "rt60",
       {0xFF, 0xFF},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    json doc = Doc("/" + std::string(c.name), c.tpl);
    std::string error;
    // Repeated on the same document, because the first read may store an index that the next one
    // must accept just as quietly.
    for (int i = 0; i < 3; ++i) {
      const Bytes bytes = GenerateDynamicValue(c.name, doc, &error);
      EXPECT_EQ(error, "");
      if (c.exact) {
        EXPECT_EQ(bytes, c.expected);
      }
    }
  }
  json cycling = Doc("/voiceAmpRmsLevel", json::array({"byteSequence", 0}));
  GenerateDynamicValue("voiceAmpRmsLevel", cycling);
  // The stored -1 is no valid position, but a cycling name starts over from it, so the document
  // stays readable once the template is given elements.
  EXPECT_EQ(cycling["state"]["voiceAmpRmsLevel"], -1);

  // A range given high end first is drawn over the same closed range.
  json reversed = Doc("/rt60", json::array({"randomRange", 100, 0}));
  for (int i = 0; i < 200; ++i) {
    const Bytes b = GenerateDynamicValue("rt60", reversed);
    // A wrong size ends the test here, before BigEndian would throw from at() on a short payload.
    ASSERT_EQ(b.size(), 2u);
    const int32_t v = BigEndian(b, 0, 2);
    ASSERT_GE(v, 0);
    ASSERT_LE(v, 100);
  }
}

}  // namespace
}  // namespace bexlon::mock
