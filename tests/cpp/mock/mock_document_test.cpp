/*
 * Pins down how path-addressed helpers read, store and reset values in the JSON document behind a
 * mock device, along with a few text and number formatters. Reads answer with a kind or a fallback
 * value when a path leads nowhere, while stores, resets and copies report success as a bool. Most
 * tests build a small document, call one helper and compare the whole result, so an unwanted side
 * effect fails as well. Document text and device status are checked in both directions, against
 * what the JSON library or the writing helper produces.
 */
#include <gtest/gtest.h>

#include "mock/MockDocument.h"

namespace bexlon::mock {
namespace {

using nlohmann::json;

TEST(MockDocumentReadTest, ValueOfEveryKindReadsByItsRules) {
  const json doc = json::parse(R"({
    "state": {"s": "10", "i": 10, "ws": "  -7", "tail": "12abc", "word": "abc", "big": "99999999999",
              "f": 3.5, "b": true, "u": 4294967295, "neg": -1, "n": null, "o": {}, "a": [1], "hex": "0x10"}
  })");
  // One row gives the answer of all four readers for the same key, so a value that one reader
  // converts and another ignores shows up side by side.
  struct Case {
    const char* key;
    JsonValueKind kind;
    const char* text;
    int32_t int32;
    uint64_t uint64;
  };
  // The two number readers differ on text: "10" is 10 as int32 but 0 as uint64. Text is read up to
  // the first character that is no digit, so "12abc" gives 12, yet a number too large for int32
  // gives 0 instead of being cut. JSON integers keep their low bits: 4294967295 becomes -1 as
  // int32, and -1 becomes 18446744073709551615 as uint64.
  const Case cases[] = {
      {"s", JsonValueKind::String, "10", 10, 0},
      {"i", JsonValueKind::UnsignedInteger, "", 10, 10},  // parsed non-negative numbers are unsigned
      {"ws", JsonValueKind::String, "  -7", -7, 0},
      {"tail", JsonValueKind::String, "12abc", 12, 0},
      {"word", JsonValueKind::String, "abc", 0, 0},
      {"big", JsonValueKind::String, "99999999999", 0, 0},
      {"hex", JsonValueKind::String, "0x10", 0, 0},
      {"f", JsonValueKind::Float, "", 0, 0},
      {"b", JsonValueKind::Boolean, "", 0, 0},
      {"u", JsonValueKind::UnsignedInteger, "", -1, 4294967295u},
      {"neg", JsonValueKind::SignedInteger, "", -1, 18446744073709551615u},
      {"n", JsonValueKind::Null, "", 0, 0},
      {"o", JsonValueKind::Object, "", 0, 0},
      {"a", JsonValueKind::Array, "", 0, 0},
      {"missing", JsonValueKind::Null, "", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    // The result is a kind, not a bool, and Null stands both for a stored null and for a missing
    // key, so callers cannot tell these apart here.
    EXPECT_EQ(JsonPathExists({"state", c.key}, doc), c.kind);
    EXPECT_EQ(JsonGetString({"state", c.key}, doc), c.text);
    EXPECT_EQ(JsonGetInt32({"state", c.key}, doc), c.int32);
    EXPECT_EQ(JsonGetUInt64({"state", c.key}, doc), c.uint64);
  }
  // An empty path names the document itself.
  EXPECT_EQ(JsonPathExists({}, doc), JsonValueKind::Object);
}

TEST(MockDocumentReadTest, PathThroughNonObjectHasNoValue) {
  const json doc = {{"state", "x"}};
  EXPECT_EQ(JsonPathExists({"state", "speakerVolume"}, doc), JsonValueKind::Null);
  EXPECT_EQ(JsonGetString({"state", "speakerVolume"}, doc), "");
  EXPECT_EQ(JsonGetInt32({"state", "speakerVolume"}, doc), 0);
  EXPECT_EQ(JsonGetUInt64({"state", "speakerVolume"}, doc), 0u);
  // A path step is a member name only: "0" does not select the first item of an array.
  EXPECT_EQ(JsonPathExists({"state", "0"}, json{{"state", json::array({1})}}), JsonValueKind::Null);
}

TEST(MockDocumentStoreTest, StoresCreateMissingLevelsAndRefuseNonObjects) {
  json doc = json::object();
  EXPECT_TRUE(JsonSetString({"state", "zoning", "zoningMasterSwitch"}, doc, "On"));
  EXPECT_EQ(doc, json::parse(R"({"state":{"zoning":{"zoningMasterSwitch":"On"}}})"));

  EXPECT_TRUE(JsonSetUInt64({"state", "big"}, doc, 18446744073709551615u));
  // is_number_integer holds for signed and unsigned numbers alike, so these two checks settle the
  // 64 bits and not the sign kind: all bits set reads back as -1.
  EXPECT_TRUE(doc["state"]["big"].is_number_integer());
  EXPECT_EQ(doc["state"]["big"].get<int64_t>(), -1);
  // The last step of a path is replaced whatever it holds, so the zoning object and its switch
  // give way to -5. Only the levels before it must be objects.
  EXPECT_TRUE(JsonSetInt32({"state", "zoning"}, doc, -5));
  EXPECT_EQ(doc["state"]["zoning"], -5);

  // A null on the way counts as a missing level and becomes an object.
  json nullLevel = {{"state", nullptr}};
  EXPECT_TRUE(JsonSetInt32({"state", "v"}, nullLevel, 3));
  EXPECT_EQ(nullLevel, json::parse(R"({"state":{"v":3}})"));

  // A number on the way is neither missing nor an object, so the store is refused and the document
  // stays as it was.
  json number = {{"state", 7}};
  EXPECT_FALSE(JsonSetString({"state", "a", "b"}, number, "x"));
  EXPECT_EQ(number, json({{"state", 7}}));
}

TEST(MockDocumentStoreTest, ArrayItemStoreAppendsOnlyAtTheEnd) {
  json doc = json::object();
  EXPECT_TRUE(JsonSetArrayItemString({"state"}, "bars", 0, {"info", "name"}, doc, "first"));
  EXPECT_EQ(doc, json::parse(R"({"state":{"bars":[{"info":{"name":"first"}}]}})"));
  // The array holds one item, so index 1 would append, while 2 would leave a gap and is refused,
  // as is a negative index.
  EXPECT_FALSE(JsonSetArrayItemString({"state"}, "bars", 2, {"name"}, doc, "gap"));
  EXPECT_FALSE(JsonSetArrayItemString({"state"}, "bars", -1, {"name"}, doc, "negative"));
  // With an empty item path the text becomes the item itself instead of a member inside it.
  EXPECT_TRUE(JsonSetArrayItemString({"state"}, "bars", 1, {}, doc, "second"));
  EXPECT_EQ(doc["state"]["bars"][1], "second");
  EXPECT_TRUE(JsonSetArrayItemString({"state"}, "bars", 0, {"info", "name"}, doc, "renamed"));
  EXPECT_EQ(doc["state"]["bars"][0]["info"]["name"], "renamed");

  json notArray = {{"state", {{"bars", "text"}}}};
  EXPECT_FALSE(JsonSetArrayItemString({"state"}, "bars", 0, {}, notArray, "x"));
  EXPECT_FALSE(JsonSetArrayItemString({"state"}, "bars", 1, {}, notArray, "x"));
  // The braces build an object {"k":1} under "bars", so an object is refused as a list just as
  // text is.
  json object = {{"state", {{"bars", {{"k", 1}}}}}};
  EXPECT_FALSE(JsonSetArrayItemString({"state"}, "bars", 0, {}, object, "x"));
}

// A text is document text exactly when the JSON library writes it out as
// it is: every text of up to two bytes, and texts of three and four bytes
// made of the bytes where UTF-8's ranges begin and end.
TEST(MockDocumentStoreTest, DocumentTextIsWhatADocumentIsWrittenOutWith) {
  // The JSON library serves as the reference: dump() throws type_error for a string that is not
  // valid UTF-8.
  const auto writtenAsItIs = [](const std::string& text) {
    try {
      (void)json(text).dump();
      return true;
    } catch (const json::type_error&) {
      return false;
    }
  };
  // The explicit length 3 keeps the zero byte inside the text; without it the string would end
  // after "A".
  std::vector<std::string> texts{"", "ABé", std::string("A\0B", 3), "\xF0\x9F\x98\x80"};
  for (int a = 0; a < 256; ++a) {
    texts.emplace_back(1, static_cast<char>(a));
    for (int b = 0; b < 256; ++b) texts.push_back({static_cast<char>(a), static_cast<char>(b)});
  }
  // Lead bytes (and one that is none), and bytes where the ranges after
  // them begin and end.
  const unsigned char leads[] = {0x41, 0xC2, 0xDF, 0xE0, 0xE1, 0xED, 0xEF, 0xF0, 0xF1, 0xF4, 0xF5};
  // The values sit on both sides of the limits that depend on the lead byte. After 0xE0 the second
  // byte must be at least 0xA0 and after 0xED at most 0x9F; after 0xF0 it must be at least 0x90
  // and after 0xF4 at most 0x8F.
  const unsigned char after[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xFF};
  for (unsigned char a : leads) {
    for (unsigned char b : after) {
      for (unsigned char c : after) {
        texts.push_back({static_cast<char>(a), static_cast<char>(b), static_cast<char>(c)});
        for (unsigned char d : after)
          texts.push_back(
              {static_cast<char>(a), static_cast<char>(b), static_cast<char>(c), static_cast<char>(d)});
      }
    }
  }
  std::size_t valid = 0;
  for (const std::string& text : texts) {
    const bool expected = writtenAsItIs(text);
    valid += expected ? 1 : 0;
    // The failing text may be invalid UTF-8, which dump() would throw on, so the message prints it
    // as binary, a list of byte numbers.
    ASSERT_EQ(IsDocumentText(text), expected) << json(json::binary({text.begin(), text.end()})).dump();
  }
  // Both answers are given many times.
  EXPECT_GT(valid, 5000u);
  // Without both bounds the comparison could pass on one-sided input. The 128 × 128 ASCII pairs
  // alone give 16384 valid texts.
  EXPECT_GT(texts.size() - valid, 5000u);
}

TEST(MockDocumentDefaultsTest, ResetPathCopiesOneValueAndCreatesLevels) {
  const json defaults =
      json::parse(R"({"state":{"zoning":{"zoneEnableFlags":"0x00","zoningMasterSwitch":"Off"}}})");
  json target = {{"state", {{"speakerVolume", "3"}}}};
  // Only the named value is copied: "zoning" is created without its master switch, and
  // speakerVolume beside it is kept.
  EXPECT_TRUE(ResetPathToDefault({"state", "zoning", "zoneEnableFlags"}, target, defaults));
  EXPECT_EQ(target, json::parse(R"({"state":{"speakerVolume":"3","zoning":{"zoneEnableFlags":"0x00"}}})"));

  json missingTarget = json::object();
  EXPECT_FALSE(ResetPathToDefault({"state", "zoning", "nothing"}, missingTarget, defaults));
  // A false result does not mean an untouched target: the level "zoning" was created before the
  // missing default was noticed.
  EXPECT_EQ(missingTarget, json::parse(R"({"state":{"zoning":{}}})"));

  json scalarTarget = {{"state", 5}};
  EXPECT_FALSE(ResetPathToDefault({"state", "zoning"}, scalarTarget, defaults));
  EXPECT_EQ(scalarTarget, json({{"state", 5}}));

  // An empty path replaces the whole document, so "other" is gone.
  json whole = {{"other", 1}};
  EXPECT_TRUE(ResetPathToDefault({}, whole, defaults));
  EXPECT_EQ(whole, defaults);
}

TEST(MockDocumentDefaultsTest, CopyMatchingCopiesOnlyMatchingKeys) {
  const json defaults = json::parse(R"({"dynamicProperties":{
      "/locationInformation/x":["randomRange",-4500,4500], "/locationInformation/y":["randomRange",0,9000],
      "/locationInformation/z":["randomRange",0,1000], "/locationInformation/p":["unsignedRandomRange",0,4294967295],
      "/locationInfoext/x":["randomRange",-4500,4500], "/rt60":["randomRange",0,100]},
    "list":[1,2], "scalar":"x", "nothing":null})");
  json target = {{"dynamicProperties", {{"/mine", 1}}}};
  EXPECT_TRUE(CopyMatchingDefaults({"dynamicProperties"}, "locationInformation", target, defaults));
  // Four keys contain the filter text and "/mine" was there before, which makes 5;
  // "/locationInfoext/x" lacks the full text and stays out.
  EXPECT_EQ(target["dynamicProperties"].size(), 5u);
  EXPECT_TRUE(target["dynamicProperties"].contains("/locationInformation/p"));
  EXPECT_FALSE(target["dynamicProperties"].contains("/locationInfoext/x"));

  // An empty filter matches every key, and the missing level is created in the target.
  json all = json::object();
  EXPECT_TRUE(CopyMatchingDefaults({"dynamicProperties"}, "", all, defaults));
  EXPECT_EQ(all["dynamicProperties"], defaults["dynamicProperties"]);

  json other = json::object();
  EXPECT_FALSE(CopyMatchingDefaults({"list"}, "1", other, defaults));
  // Finding no match is a success that copies nothing. A list fails only once something in it
  // matches, a null default counts as empty, and a scalar or absent one fails.
  EXPECT_TRUE(CopyMatchingDefaults({"list"}, "7", other, defaults));
  EXPECT_FALSE(CopyMatchingDefaults({"scalar"}, "", other, defaults));
  EXPECT_TRUE(CopyMatchingDefaults({"nothing"}, "", other, defaults));
  EXPECT_FALSE(CopyMatchingDefaults({"absent"}, "", other, defaults));

  json badTarget = {{"dynamicProperties", 3}};
  EXPECT_FALSE(CopyMatchingDefaults({"dynamicProperties"}, "rt60", badTarget, defaults));
}

TEST(MockDocumentStatusTest, DeviceStatusListParsesAndRoundTrips) {
  struct Case {
    const char* text;
    DeviceStatusBytes bytes;
  };
  // A piece that is no number still takes its place as 0, so later bytes do not shift. Numbers
  // follow C prefixes and keep their low byte: 010 is 8, 256 is 0 and -1 is 0xFF. Missing bytes
  // are zero and pieces past the sixteenth are dropped.
  const Case cases[] = {
      {"0x01,0x20,0x20,0x00,0x00,0x00,0x00,0x00,0x00,0x00,0x03,0x00,0x00,0x20,0x00,0x00",
       {0x01, 0x20, 0x20, 0, 0, 0, 0, 0, 0, 0, 0x03, 0, 0, 0x20, 0, 0}},
      {"1, x, 3", {1, 0, 3}},
      {",5", {0, 5}},
      {"256 010", {0, 8}},
      {"1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20",
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}},
      {"-1,\t0X1f\n", {0xFF, 0x1F}},
      // A number beyond 32 bits from a hand-edited file is a piece without a number.
      {"99999999999, 7", {0, 7}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const json doc = {{"state", {{"deviceStatus", c.text}}}};
    EXPECT_EQ(ParseDeviceStatusList(doc), c.bytes);
  }
  EXPECT_EQ(ParseDeviceStatusList(json{{"state", {{"deviceStatus", 5}}}}), DeviceStatusBytes{});

  json doc = json::object();
  // Writing always gives sixteen two-digit lower-case entries, so the three bytes set here are
  // followed by thirteen "0x00".
  ASSERT_TRUE(SetDeviceStatusText(DeviceStatusBytes{0x00, 0x1F, 0xAB}, doc));
  EXPECT_EQ(doc["state"]["deviceStatus"],
            "0x00,0x1f,0xab,0x00,0x00,0x00,0x00,0x00,0x00,0x00,0x00,0x00,0x00,0x00,0x00,0x00");
  EXPECT_EQ(ParseDeviceStatusList(doc), (DeviceStatusBytes{0x00, 0x1F, 0xAB}));
  json blocked = {{"state", 1}};
  EXPECT_FALSE(SetDeviceStatusText(DeviceStatusBytes{}, blocked));
}

TEST(MockValueHelpersTest, SnakeToCamelCase) {
  // An underscore is dropped and the character after it is upper-cased, even when that is another
  // underscore. So "a__b" keeps its second underscore and a small b, while the third one in
  // "a___b" is dropped in turn and raises the b.
  const std::pair<const char*, const char*> cases[] = {
      {"speaker_volume", "speakerVolume"},
      {"clock_12mhz", "clock12mhz"},
      {"identify_bar_0", "identifyBar0"},
      {"ZEP_AudioBar_0", "ZEPAudioBar0"},
      {"zone_definition_index0", "zoneDefinitionIndex0"},
      {"trailing_", "trailing"},
      {"_leading", "Leading"},
      {"a__b", "a_b"},
      {"", ""},
      {"_", ""},
      {"a___b", "a_B"},
  };
  for (const auto& [snake, camel] : cases) EXPECT_EQ(SnakeToCamelCase(snake), camel) << snake;
}

TEST(MockValueHelpersTest, FormatNumberPaddedAndBigEndian) {
  EXPECT_EQ(FormatNumberPadded(255, 16, 6), "0000FF");
  // The width is exact: longer numbers lose their leading digits, so 0x1ABCDEF0 in six digits
  // leaves BCDEF0, and shorter ones are filled with zeros.
  EXPECT_EQ(FormatNumberPadded(0x1ABCDEF0, 16, 6), "BCDEF0");
  EXPECT_EQ(FormatNumberPadded(1765432109, 10, 8), "65432109");
  EXPECT_EQ(FormatNumberPadded(7, 10, 3), "007");
  EXPECT_EQ(FormatNumberPadded(9, 8, 3), "011");
  EXPECT_EQ(FormatNumberPadded(0xFFFFFFFFFFFFFFFFu, 16, 20), "0000FFFFFFFFFFFFFFFF");
  // Base 0 is accepted instead of failing; the digit 5 would look the same in base 8, 10 or 16.
  EXPECT_EQ(FormatNumberPadded(5, 0, 2), "05");

  // The 9 already present shows that the bytes are appended, highest first.
  std::vector<uint8_t> bytes{9};
  AppendUInt32BigEndian(0x01020304u, bytes);
  EXPECT_EQ(bytes, (std::vector<uint8_t>{9, 1, 2, 3, 4}));
}

}  // namespace
}  // namespace bexlon::mock
