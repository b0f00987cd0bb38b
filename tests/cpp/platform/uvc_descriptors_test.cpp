/*
 * Reads UVC extension units out of raw USB descriptor bytes put together by a builder, so no
 * camera is needed. ParseExtensionUnits walks the descriptors and returns the units of one video
 * control interface in one configuration, in the order they stand. Most checks compare unit ids
 * alone, through Ids and Parse. The later tests feed it broken, cut and headless input.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../support/UvcDescriptorBuilder.h"
#include "platform/camera/linux/UvcDescriptors.h"

namespace bexlon::platform::camera::linuxcam {
namespace {

using testing::UnitSpec;
using testing::UvcDescriptorBuilder;

const Guid kSetA{0x5D0C9E21u, 0x7B34u, 0x4A8Fu, {0x9C, 0x62, 0xE1, 0x4A, 0x70, 0xB3, 0xD5, 0xF8}};
const Guid kSetB{0x8E47A1B3u, 0x2C95u, 0x4D06u, {0xB7, 0xF1, 0x3A, 0x9C, 0x58, 0xE2, 0x04, 0x6D}};

std::vector<std::uint8_t> Ids(const std::vector<ExtensionUnit>& units) {
  std::vector<std::uint8_t> ids;
  for (const auto& unit : units) ids.push_back(unit.unitId);
  return ids;
}

// The defaults, configuration 1 and interface 0, are where the tests with a single camera
// interface put their units.
std::vector<ExtensionUnit> Parse(const std::vector<std::uint8_t>& bytes, std::uint8_t configuration = 1,
                                 std::uint8_t interface = 0) {
  return ParseExtensionUnits(bytes.data(), bytes.size(), configuration, interface);
}

TEST(UvcDescriptors, ExtensionUnitsOfTheVideoControlInterfaceInOrderWithGuidAndControls) {
  // The processing unit, subtype 0x05 with id 2, must not turn up among the results. The count of
  // controls is taken as the descriptor states it: the first unit says 27, though its bitmap FF FF
  // 7F has only 23 bits set.
  const auto bytes = UvcDescriptorBuilder()
                         .Device(0x5C93, 0x0011)
                         .Configuration(1)
                         .VideoControl(0)
                         .Raw({13, 0x24, 0x05, 2, 1, 0, 0, 2, 0x7F, 0x15, 0, 0, 0})  // processing unit
                         .Unit({16, kSetA, 27, {0xFF, 0xFF, 0x7F}})
                         .Unit({20, kSetB, 5, {0x1F}, 3})
                         .Interface(1, 0x0E, 0x02)
                         .Bytes();
  const auto units = Parse(bytes);
  ASSERT_EQ(Ids(units), (std::vector<std::uint8_t>{16, 20}));
  EXPECT_EQ(units[0].guid, kSetA);
  EXPECT_EQ(units[0].numControls, 27);
  EXPECT_EQ(units[0].controls, (std::vector<std::uint8_t>{0xFF, 0xFF, 0x7F}));
  EXPECT_EQ(units[1].guid, kSetB);
  EXPECT_EQ(units[1].controls, (std::vector<std::uint8_t>{0x1F}));
}

TEST(UvcDescriptors, OnlyTheAskedConfigurationAndInterfaceCount) {
  const auto bytes = UvcDescriptorBuilder()
                         .Device(0x046D, 0x0825)
                         .Configuration(1)
                         .VideoControl(0)
                         .Unit({3, kSetA})
                         .Configuration(2)
                         .VideoControl(2)
                         .Unit({6, kSetB})
                         .Interface(4, 0xFF, 0x00)  // a vendor interface: its units are not the camera's
                         .Unit({9, kSetA})
                         .Bytes();
  struct Case {
    const char* what;
    std::uint8_t configuration;
    std::uint8_t interface;
    std::vector<std::uint8_t> ids;
  };
  // Interface 2 exists only in configuration 2, so asking for it in configuration 1 must give
  // nothing; a match on the interface number alone would find unit 6.
  const Case cases[] = {
      {"first configuration", 1, 0, {3}},
      {"second configuration", 2, 2, {6}},
      {"interface of another configuration", 1, 2, {}},
      {"configuration that does not exist", 3, 0, {}},
      {"a vendor interface", 2, 4, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Ids(Parse(bytes, c.configuration, c.interface)), c.ids) << c.what;
  }
}

TEST(UvcDescriptors, MalformedDescriptorsEndTheWalkKeepingWhatCameBefore) {
  const auto good = UvcDescriptorBuilder().Device(1, 2).Configuration(1).VideoControl(0).Unit({4, kSetA});
  struct Case {
    const char* what;
    std::vector<std::uint8_t> tail;
    std::vector<std::uint8_t> ids;
  };
  // The first byte of each tail is the descriptor's length; at 0 the walk would never move on. The
  // fixed part of a unit, up to its pin count, is 4 + 16 + 1 + 1 = 22 bytes, so 21 is one too few.
  // Five pins would need 22 + 5 = 27 bytes of 24. With one pin the controls start at offset 24,
  // and nine of them would end at 33 in a unit of 25.
  const Case cases[] = {
      {"zero length", {0, 0x24, 0x06}, {4}},
      {"length past the end", {40, 0x24, 0x06, 7}, {4}},
      {"unit shorter than its fixed part",
       {21, 0x24, 0x06, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       {4}},
      // 22 fixed bytes with 5 pins announced but room for none.
      {"pins past the unit",
       {24, 0x24, 0x06, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 5, 0, 0},
       {4}},
      // bControlSize 9 in a unit with room for 1.
      {"controls past the unit",
       {25, 0x24, 0x06, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 9, 0},
       {4}},
  };
  for (const Case& c : cases) {
    // A copy for each case, so the tails do not pile up in one builder. The sound unit 8 after the
    // bad descriptor must be missing from the result, which shows that the walk stops there and
    // does not pick up again.
    auto builder = good;
    const auto bytes = builder.Raw(c.tail).Unit({8, kSetB}).Bytes();
    EXPECT_EQ(Ids(Parse(bytes)), c.ids) << c.what;
  }
  // A file cut inside the configuration still gives the units before the cut.
  auto cut = UvcDescriptorBuilder()
                 .Device(1, 2)
                 .Configuration(1)
                 .VideoControl(0)
                 .Unit({4, kSetA})
                 .Unit({5, kSetB})
                 .Bytes();
  // Three bytes less leave unit 5 shorter than its own length says, so it is dropped whole and not
  // returned in part.
  cut.resize(cut.size() - 3);
  EXPECT_EQ(Ids(Parse(cut)), (std::vector<std::uint8_t>{4}));
  EXPECT_TRUE(Parse({}).empty());
  // A null pointer gives an empty result even when the size claims ten bytes.
  EXPECT_TRUE(ParseExtensionUnits(nullptr, 10, 1, 0).empty());
}

TEST(UvcDescriptors, AConfigurationWithoutTheDeviceDescriptorIsReadToo) {
  auto bytes = UvcDescriptorBuilder().Device(1, 2).Configuration(1).VideoControl(0).Unit({12, kSetB}).Bytes();
  // A USB device descriptor is 18 bytes long, so the bytes now begin with the configuration.
  bytes.erase(bytes.begin(), bytes.begin() + 18);
  EXPECT_EQ(Ids(Parse(bytes)), (std::vector<std::uint8_t>{12}));
}

}  // namespace
}  // namespace bexlon::platform::camera::linuxcam
