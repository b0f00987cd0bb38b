/*
 * Checks the default device documents of mock products by building them and comparing the result.
 * MakeDefaultDeviceStatus fills a document in place from a product type, a build type and a
 * firmware version, while BuildDefaultStatusForMockFile derives fresh defaults from the content of
 * an existing mock file. The golden tests compare whole documents with JSON fixtures after masking
 * their random parts, and the others pin single rules: ZEP counts, kept identities, surviving
 * members and error texts. The random engine is shared by the process, so the golden tests seed it
 * before each build.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>

#include "GoldenMask.h"
#include "mock/DefaultStatus.h"
#include "mock/MockRandom.h"

namespace bexlon::mock {
namespace {

using nlohmann::json;

// A missing fixture is only recorded as a failure here and the text comes back empty. A caller
// that parses it, such as Golden, then gets a parse exception from json::parse, so the first
// failure, which names the file, is the one to read.
std::string ReadFixture(const std::string& name) {
  std::ifstream in(std::string(BEXLON_TEST_FIXTURES) + "/mock/" + name);
  EXPECT_TRUE(in.good()) << name;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Fixtures are found by type and build, as in "krn120_release.json". The golden test loads one for
// each combination it tries, so a new product needs a file even for a build type that is expected
// to report false.
json Golden(const std::string& type, const std::string& build) {
  return json::parse(ReadFixture("default_status/" + type + "_" + build + ".json"));
}

json Counts(int hubs, int bars, int pods) {
  return {{"ZEP_SystemHub_count", hubs}, {"ZEP_AudioBar_count", bars}, {"ZEP_MicPod_count", pods}};
}

// The input of every golden: an empty mock file, or the counts the mock file
// generator writes for the ZEP types.
json GoldenInput(const std::string& type) {
  // The counts equal those the alias test gets from names: "morlind-2-1" on an empty document must
  // give the same system as one hub, two bars and one pod here. Changing a row means regenerating
  // that golden and checking both tests.
  if (type == "ZEP_SystemHub") return Counts(1, 2, 1);
  if (type == "ZEP_AudioBar") return Counts(0, 1, 0);
  if (type == "ZEP_MicPod") return Counts(0, 0, 1);
  return json::object();
}

// Only the actual document is masked, so the golden files must be stored already masked. The mask
// is made anew for each comparison, which keeps anything it remembers of one document from
// reaching the next.
void ExpectMatchesGolden(const json& actual, const json& golden) {
  testing::GoldenMask mask;
  const json masked = mask.Apply(actual);
  // json::diff yields a JSON patch that turns the golden into the masked document, so a failure
  // shows the changed paths instead of two whole documents.
  EXPECT_EQ(masked, golden) << "differences (golden -> actual): " << json::diff(golden, masked).dump();
}

TEST(DefaultStatusGoldenTest, EveryProductAndBuildTypeMatchesItsGolden) {
  struct Case {
    const char* type;
    bool release;
    bool development;
    bool manufacturing;
  };
  // The flags are the expected return values for release, development and manufacturing. A false
  // does not skip the comparison: krn150 for manufacturing must still leave exactly the document
  // of its golden.
  const Case cases[] = {
      {"krn120", true, true, true},       {"krn150", true, true, false},
      {"dual-krn", true, true, false},    {"krn160", true, true, true},
      {"krn190", true, true, true},       {"vyc70", true, true, false},
      {"generic-uvc", true, true, false}, {"ZEP_SystemHub", true, true, true},
      {"ZEP_AudioBar", true, true, true}, {"ZEP_MicPod", true, true, true},
  };
  for (const auto& c : cases) {
    // The first element names std::pair, which fixes the element type of the list; the braced
    // elements after it are converted to the same pair of text and bool.
    for (const auto& [build, expected] : {std::pair{"release", c.release},
                                          {"development", c.development},
                                          {"manufacturing", c.manufacturing}}) {
      SCOPED_TRACE(std::string(c.type) + " " + build);
      // A fixed seed keeps the random parts of the identities apart
      // deterministically, so that the masks never merge two of them.
      SeedMockRandomEngineForTesting(42);
      json doc = GoldenInput(c.type);
      std::string error;
      EXPECT_EQ(MakeDefaultDeviceStatus(c.type, doc, build, "", &error), expected);
      // An unsupported combination is not an error: it returns false with an empty text, and
      // callers can tell it from malformed input that way.
      EXPECT_EQ(error, "");
      ExpectMatchesGolden(doc, Golden(c.type, build));
    }
  }
}

// The document starts empty, so the counts can come only from the type name, whereas the golden
// was built from counts in the input.
TEST(DefaultStatusGoldenTest, ZepAliasesBuildTheSameSystems) {
  struct Case {
    const char* type;
    const char* golden;
    const char* resultType;
  };
  const Case cases[] = {
      {"morlind-2-1", "ZEP_SystemHub", "ZEP_SystemHub"},
      {"ZEP_SystemHub-2-1x", "ZEP_SystemHub", "ZEP_SystemHub"},
      {"morlind-SP", "ZEP_AudioBar", "ZEP_AudioBar"},
      {"morlind-MP", "ZEP_MicPod", "ZEP_MicPod"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    SeedMockRandomEngineForTesting(42);
    json doc = json::object();
    ASSERT_TRUE(MakeDefaultDeviceStatus(c.type, doc, "release", ""));
    json golden = Golden(c.golden, "release");
    // The type is checked against the table rather than the golden, since an alias must be
    // replaced by the resolved product name in the document.
    golden["type"] = c.resultType;
    ExpectMatchesGolden(doc, golden);
  }
}

// The text is pinned byte for byte, including its length, so even a change of white space or key
// order that parses to the same values fails.
TEST(DefaultStatusTest, MixerEngineTextIsExactAndParses) {
  const std::string& text = DefaultMixerEngineText();
  EXPECT_EQ(text.size(), 3701u);
  EXPECT_EQ(text, ReadFixture("mixer_engine.txt"));
  const json parsed = json::parse(text);
  EXPECT_EQ(parsed["auxIn4"]["auxGateLevel"], -40);
  EXPECT_TRUE(parsed["auxIn1"]["fullSyncMuteMode"].is_null());
  EXPECT_EQ(parsed["nonPCVolumeLevel"], 25);
}

TEST(DefaultStatusTest, ZepCountsShapeTheSystem) {
  struct Case {
    const char* type;
    json input;
    int hubs, bars, pods;  // resolved counts in the document
    size_t components;
    const char* model;  // top-level "model"; "" when absent
    const char* byte10;
  };
  // Byte 10 fits one low bit per bar and bits 4 and 5 for the pods in the rows with a hub: 3 bars
  // give 0x07, 4 bars and 2 pods 0x3f, and no bars still 0x01. One bar and one pod without a hub
  // give 0x11, but 3 bars and 2 pods without one give 0x01 and a single component. A number in the
  // name that does not fit, as in "morlind-99999999999-1", falls back to one hub alone, while the
  // unreadable "x" in "morlind-3-x" just counts as no pods.
  const Case cases[] = {
      {"ZEP_SystemHub", json::object(), 1, 0, 0, 1, "", "0x01"},
      {"ZEP_AudioBar", json::object(), 1, 0, 0, 1, "", "0x01"},
      {"ZEP_MicPod", json::object(), 1, 0, 0, 1, "", "0x01"},
      {"ZEP_SystemHub", Counts(0, 3, 2), 0, 3, 2, 1, "ZEP_AudioBar", "0x01"},
      {"ZEP_SystemHub", Counts(0, 1, 1), 0, 1, 1, 2, "ZEP_MicPod", "0x11"},
      {"ZEP_SystemHub", Counts(1, 4, 2), 1, 4, 2, 7, "", "0x3f"},
      // Counts from a hand-edited file are bounded: 4 bars and 2 pods at most.
      {"ZEP_SystemHub", Counts(1, 1000000000, 99), 1, 1000000000, 99, 7, "", "0x3f"},
      {"ZEP_SystemHub", Counts(-4, -1, -7), -4, -1, -7, 0, "", "0x01"},
      {"morlind-99999999999-1", json::object(), 1, 0, 0, 1, "", "0x01"},
      {"morlind-3-x", json::object(), 1, 3, 0, 4, "", "0x07"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.input.dump());
    json doc = c.input;
    const auto start = std::chrono::steady_clock::now();
    std::string error;
    EXPECT_TRUE(MakeDefaultDeviceStatus(c.type, doc, "release", "", &error)) << error;
    // Bounded work, with room for a busy machine: an unbounded count would
    // take minutes.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    // The document keeps the counts as they were given, even 1000000000 or -4; the bounds apply to
    // the components built from them, here 1 + 4 + 2 = 7.
    EXPECT_EQ(doc["ZEP_SystemHub_count"], c.hubs);
    EXPECT_EQ(doc["ZEP_AudioBar_count"], c.bars);
    EXPECT_EQ(doc["ZEP_MicPod_count"], c.pods);
    // The defaults passed to value() let a row state an absent member: no "hardwareComponents"
    // counts as 0, and no "model" as an empty text.
    EXPECT_EQ(doc.value("hardwareComponents", json::array()).size(), c.components);
    EXPECT_EQ(doc.value("model", std::string()), c.model);
    // Each byte of the text takes five characters, four for "0x01" and one separator, so byte 10
    // starts at 10 * 5 = 50.
    EXPECT_EQ(doc["state"]["deviceStatus"].get<std::string>().substr(50, 4), c.byte10);
  }
}

TEST(DefaultStatusTest, IdentityFromTheMockFileIsKept) {
  struct Case {
    const char* type;
    json input;
    const char* topKey;
    const char* expected;
  };
  // An identity may move on its way: krn160 takes its serial number from "boxAddress" when the
  // file has no serial, and krn150 lifts a box address out of "state" to the top level.
  const Case cases[] = {
      {"krn120", {{"serialNumber", "SER-1"}}, "serialNumber", "SER-1"},
      {"krn160", {{"boxAddress", "BOX-2"}}, "serialNumber", "BOX-2"},
      {"krn150", {{"state", {{"boxAddress", "BOX-3"}}}}, "boxAddress", "BOX-3"},
      {"vyc70", {{"serialNumber", "CAM-4"}}, "serialNumber", "CAM-4"},
      {"ZEP_SystemHub", {{"serialNumber", "HUB-5"}}, "serialNumber", "HUB-5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    json doc = c.input;
    ASSERT_TRUE(MakeDefaultDeviceStatus(c.type, doc, "release", ""));
    EXPECT_EQ(doc[c.topKey], c.expected);
  }
  // The generic camera is the exception to the rows above: an existing serial number is replaced
  // by a generated one that carries the "(Mock camera)" suffix.
  json camera = {{"serialNumber", "OLD"}};
  ASSERT_TRUE(MakeDefaultDeviceStatus("generic-uvc", camera, "release", "2.0.1"));
  EXPECT_TRUE(std::regex_match(camera["serialNumber"].get<std::string>(),
                               std::regex("MK[0-9]{3}[A-Z][0-9]{2}[A-Z][0-9]{6}\\(Mock camera\\)")));
  EXPECT_EQ(camera["state"]["firmwareVersion"], "2.0.1");

  // A generic camera is found by its ids: those of its mock file (generated
  // as decimal texts) survive a reset; a file without them gets new ones,
  // and no other product takes ids into its defaults.
  json defaults;
  const json cameraFile = {
      {"type", "generic-uvc"}, {"buildType", "release"}, {"state", {{"vid", "23699"}, {"pid", 4660}}}};
  ASSERT_TRUE(BuildDefaultStatusForMockFile(cameraFile, defaults));
  // The ids keep their JSON type as well as their value: the text stays a text and the number 4660
  // stays a number.
  EXPECT_EQ(defaults["state"]["vid"], "23699");
  EXPECT_EQ(defaults["state"]["pid"], 4660);
  ASSERT_TRUE(BuildDefaultStatusForMockFile({{"type", "generic-uvc"}, {"buildType", "release"}}, defaults));
  EXPECT_TRUE(std::regex_match(defaults["state"]["pid"].get<std::string>(), std::regex("0x[0-9a-f]{4}")));
  ASSERT_TRUE(BuildDefaultStatusForMockFile({{"type", "krn120"}, {"state", {{"vid", "1"}}}}, defaults));
  // The same `defaults` held a "vid" after the first call, so this also shows that a call replaces
  // the output document instead of merging into it.
  EXPECT_FALSE(defaults["state"].contains("vid"));
}

TEST(DefaultStatusTest, MembersCopiedFromTheMockFileSurvive) {
  for (const char* type : {"krn120", "krn150", "dual-krn", "krn160", "krn190", "vyc70", "generic-uvc"}) {
    SCOPED_TRACE(type);
    json doc = {{"state", {{"iotBlock", "abc"}}}};
    MakeDefaultDeviceStatus(type, doc, "release", "");
    EXPECT_EQ(doc["state"]["iotBlock"], "abc");
  }
  // The secondary address is used by krn190, where it must also reach the third component. krn160
  // has only two components, so a value left in its state is overwritten.
  json krn190 = {{"state", {{"barAddressSecondary", "AA0000111111"}}}};
  ASSERT_TRUE(MakeDefaultDeviceStatus("krn190", krn190, "release", ""));
  EXPECT_EQ(krn190["state"]["barAddressSecondary"], "AA0000111111");
  EXPECT_EQ(krn190["hardwareComponents"][2]["macAddress"], "AA0000111111");
  json krn160 = {{"state", {{"barAddressSecondary", "AA0000111111"}}}};
  ASSERT_TRUE(MakeDefaultDeviceStatus("krn160", krn160, "release", ""));
  EXPECT_EQ(krn160["state"]["barAddressSecondary"], "000000000000");
  EXPECT_EQ(krn160["hardwareComponents"].size(), 2u);

  json zep = Counts(1, 1, 0);
  // Of the members already in "state", "geometryInfo" is kept as it is, while "zoning" is rebuilt,
  // so a stale text there becomes an object.
  zep["state"] = {{"geometryInfo", {{"mine", 1}}}, {"zoning", "old"}};
  ASSERT_TRUE(MakeDefaultDeviceStatus("ZEP_SystemHub", zep, "release", "1.2.3"));
  EXPECT_EQ(zep["state"]["geometryInfo"], json({{"mine", 1}}));
  EXPECT_TRUE(zep["state"]["zoning"].is_object());
  EXPECT_EQ(zep["firmwareVersion"], "1.2.3");
  // The version passed in reaches the system and the state of its bar, but the top-level version
  // of the bar is a fixed one of its own.
  EXPECT_EQ(zep["ZEPAudioBar0"]["firmwareVersion"], "0.4.11952212");
  EXPECT_EQ(zep["ZEPAudioBar0"]["state"]["firmwareVersion"], "1.2.3");
}

TEST(DefaultStatusTest, UnknownProductOrBuildTypeReportsFalse) {
  json unknown = {{"serialNumber", "S"}};
  std::string error;
  EXPECT_FALSE(MakeDefaultDeviceStatus("toaster", unknown, "release", "", &error));
  EXPECT_EQ(error, "");
  // The whole document is compared: type and build type are written before the product is found
  // unknown, and nothing else is added.
  EXPECT_EQ(unknown, json({{"serialNumber", "S"}, {"type", "toaster"}, {"buildType", "release"}}));

  for (const char* type : {"krn120", "krn150", "krn160", "vyc70", "generic-uvc", "ZEP_SystemHub"}) {
    SCOPED_TRACE(type);
    json doc = json::object();
    EXPECT_FALSE(MakeDefaultDeviceStatus(type, doc, "beta", "", &error));
    EXPECT_EQ(error, "");
    EXPECT_EQ(doc["buildType"], "beta");
  }
}

TEST(DefaultStatusTest, MockFileWithoutTypeIsADevelopmentKrn150) {
  json defaults;
  const json file = {{"boxAddress", "AA1111222222"}, {"state", {{"speakerVolume", "3"}}}};
  std::string error;
  ASSERT_TRUE(BuildDefaultStatusForMockFile(file, defaults, &error)) << error;
  EXPECT_EQ(defaults["type"], "krn150");
  EXPECT_EQ(defaults["buildType"], "development");
  EXPECT_EQ(defaults["firmwareVersion"], "103.1.79");
  EXPECT_EQ(defaults["boxAddress"], "AA1111222222");
  // State is reset rather than copied: the volume "3" of the file gives way to the default "10",
  // while the box address, an identity, is kept.
  EXPECT_EQ(defaults["state"]["speakerVolume"], "10");

  // A whole count written as 1.0 is accepted as a number, and a null firmware version does not
  // count as a malformed one. The single bar then shows in "model", while "type" becomes the
  // hub's.
  const json zepFile = {{"type", "ZEP_AudioBar"},   {"buildType", "release"},
                        {"ZEP_SystemHub_count", 0}, {"ZEP_AudioBar_count", 1.0},
                        {"ZEP_MicPod_count", 0},    {"state", {{"firmwareVersion", nullptr}}}};
  ASSERT_TRUE(BuildDefaultStatusForMockFile(zepFile, defaults, &error)) << error;
  EXPECT_EQ(defaults["model"], "ZEP_AudioBar");
  EXPECT_EQ(defaults["type"], "ZEP_SystemHub");
}

// Documents from hand-edited mock files: every malformed member gives a clear
// error instead of an exception.
TEST(DefaultStatusBadInputTest, MalformedMockFilesGiveClearErrors) {
  struct Case {
    const char* label;
    json file;
    const char* message;
  };
  // The messages name the path to the bad member, with "/" between levels. Rows without a "type"
  // take the krn150 default, so they also cover its reading of the box address and the iot block.
  const Case cases[] = {
      {"type not a text", {{"type", 5}}, "\"type\": type must be string, but is number"},
      {"build type not a text",
       {{"buildType", json::array()}},
       "\"buildType\": type must be string, but is array"},
      {"serial not a text",
       {{"type", "krn120"}, {"serialNumber", true}},
       "\"serialNumber\": type must be string, but is boolean"},
      {"box address not a text", {{"boxAddress", 12}}, "\"boxAddress\": type must be string, but is number"},
      {"iot block not a text",
       {{"state", {{"iotBlock", {{"a", 1}}}}}},
       "\"state\"/\"iotBlock\": type must be string, but is object"},
      {"count not a number",
       {{"type", "ZEP_SystemHub"}, {"ZEP_AudioBar_count", "2"}},
       "\"ZEP_AudioBar_count\": type must be number, but is string"},
      {"firmware version not a text",
       {{"state", {{"firmwareVersion", 3}}}},
       "\"state\"/\"firmwareVersion\": type must be string, but is number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    json defaults;
    std::string error;
    EXPECT_FALSE(BuildDefaultStatusForMockFile(c.file, defaults, &error));
    // Only a part of the text is matched, so words around the message may change without breaking
    // the rows.
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
  }

  std::string error;
  // These faults are given to MakeDefaultDeviceStatus directly, which must report them through
  // `error` as well, including a document that is not an object at all.
  json stateText = {{"state", "x"}};
  EXPECT_FALSE(MakeDefaultDeviceStatus("krn120", stateText, "release", "", &error));
  EXPECT_NE(error.find("\"state\": type must be object, but is string"), std::string::npos) << error;
  json array = json::array({1, 2});
  EXPECT_FALSE(MakeDefaultDeviceStatus("krn120", array, "release", "", &error));
  EXPECT_NE(error.find("type must be object, but is array"), std::string::npos) << error;
  json geometry = {{"state", {{"geometryInfo", 3}}}};
  EXPECT_FALSE(MakeDefaultDeviceStatus("krn160", geometry, "release", "", &error));
  EXPECT_NE(error.find("\"state\"/\"geometryInfo\": type must be object"), std::string::npos) << error;
}

}  // namespace
}  // namespace bexlon::mock
