// The parsers of the device's own bytes: HID report descriptors (the
// capabilities the HID API reports) and the USB descriptors file (settings
// and endpoints), on well-formed input and on input that does not hold
// together.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "EmulatedUsb.h"
#include "platform/usb/linux/HidReportDescriptor.h"
#include "platform/usb/linux/UsbDescriptors.h"

namespace bexlon::testing::linuxbed {
namespace {

namespace linuxhid = platform::usb::linuxhid;
namespace linuxusb = platform::usb::linuxusb;
using Bytes = std::vector<std::uint8_t>;

std::optional<linuxhid::ReportCaps> Parse(const Bytes& d) {
  return linuxhid::ParseReportDescriptor(d.data(), d.size());
}

TEST(HidReportDescriptor, CapabilitiesOfTheBarsCollectionsAndAKeyboard) {
  const UsbDeviceSpec bar = BarUsbSpec("1-1", "SN", 0x0003, true, false);
  const UsbDeviceSpec keyboard = KeyboardUsbSpec("1-2");
  struct Row {
    const char* name;
    Bytes descriptor;
    linuxhid::ReportCaps caps;
  } rows[] = {
      // 63 data bytes plus the id byte per report.
      {"firmware", bar.interfaces[1].reportDescriptor, {0xFFA0, 1, 0, 0, 64, true}},
      {"configuration", bar.interfaces[2].reportDescriptor, {0xFFA2, 1, 0, 0, 64, true}},
      {"QLP", bar.interfaces[3].reportDescriptor, {0xFFCC, 1, 64, 64, 0, true}},
      // Report id 1, the lowest: 63 bytes of input behind it.
      {"report id 1",
       {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x85, 0x01, 0x15, 0x00, 0x26,
        0xFF, 0x00, 0x75, 0x08, 0x95, 63,   0x09, 0x01, 0x81, 0x02, 0xC0},
       {0xFF00, 1, 64, 0, 0, true}},
      // No report ids: 7 bytes of input plus the 0 that stands for the id.
      {"keyboard", keyboard.interfaces[0].reportDescriptor, {0x0001, 6, 8, 0, 0, false}},
      // A usage with its own page (4-byte usage), reports of 12 bits: 2 bytes.
      {"extended usage",
       {0x0B, 0x01, 0x00, 0x0C, 0x00, 0xA1, 0x01, 0x75, 0x0C, 0x95, 0x01, 0x81, 0x02, 0xC0},
       {0x000C, 1, 3, 0, 0, false}},
      // Push and pop restore the report size; the longest report counts.
      {"push pop",
       {0x05, 0x01, 0x09, 0x02, 0xA1, 0x01, 0x75, 0x08, 0x95, 0x02, 0xA4,
        0x75, 0x10, 0x95, 0x04, 0x81, 0x02, 0xB4, 0x81, 0x02, 0xC0},
       {0x0001, 2, 11, 0, 0, false}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto caps = Parse(row.descriptor);
    ASSERT_TRUE(caps);
    EXPECT_EQ(caps->usagePage, row.caps.usagePage);
    EXPECT_EQ(caps->usage, row.caps.usage);
    EXPECT_EQ(caps->inputReportByteLength, row.caps.inputReportByteLength);
    EXPECT_EQ(caps->outputReportByteLength, row.caps.outputReportByteLength);
    EXPECT_EQ(caps->featureReportByteLength, row.caps.featureReportByteLength);
    EXPECT_EQ(caps->numberedReports, row.caps.numberedReports);
  }
}

TEST(HidReportDescriptor, MalformedDescriptorsAreRefused) {
  struct Row {
    const char* name;
    Bytes descriptor;
  } rows[] = {
      {"empty", {}},
      {"item runs past the end", {0x05, 0x01, 0x09, 0x02, 0xA1, 0x01, 0x26, 0xFF}},
      {"no application collection", {0x05, 0x01, 0x09, 0x02, 0xA1, 0x00, 0xC0}},
      {"end without collection", {0xC0, 0x05, 0x01, 0x09, 0x02, 0xA1, 0x01, 0xC0}},
      {"pop without push", {0x05, 0x01, 0x09, 0x02, 0xA1, 0x01, 0xB4, 0xC0}},
      {"report id 0", {0x05, 0x01, 0x09, 0x02, 0xA1, 0x01, 0x85, 0x00, 0xC0}},
      {"long item past the end", {0xFE, 0x10, 0x00, 0x01}},
      // 0xFFFF bits, 0xFFFF times: far beyond any report.
      {"huge report",
       {0x05, 0x01, 0x09, 0x02, 0xA1, 0x01, 0x76, 0xFF, 0xFF, 0x96, 0xFF, 0xFF, 0x81, 0x02, 0xC0}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_FALSE(Parse(row.descriptor));
  }
  Bytes deep;
  for (int i = 0; i < 40; ++i) deep.insert(deep.end(), {0xA1, 0x01});
  EXPECT_FALSE(Parse(deep));
}

TEST(UsbDescriptors, SettingsAndEndpointsOfTheActiveConfiguration) {
  const Bytes bytes = DescriptorsOf(BarUsbSpec("1-1", "SN", 0x0003, true, true));
  const auto parsed = linuxusb::ParseDescriptors(bytes.data(), bytes.size());
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->VendorId(), 0x5C93);
  EXPECT_EQ(parsed->ProductId(), 0x0003);
  EXPECT_EQ(parsed->SerialIndex(), 3);
  const auto* configuration = parsed->Configuration(1);
  ASSERT_NE(configuration, nullptr);
  EXPECT_EQ(configuration->interfaceCount, 5);
  EXPECT_EQ(configuration->raw.size(), bytes.size() - 18);
  const auto* bulk = configuration->Setting(4, 0);
  ASSERT_NE(bulk, nullptr);
  EXPECT_EQ(bulk->interfaceClass, 0xFF);
  ASSERT_EQ(bulk->endpoints.size(), 2u);
  EXPECT_EQ(bulk->endpoints[1].address, 0x81);
  EXPECT_EQ(bulk->endpoints[1].TransferType(), 2);
  EXPECT_EQ(bulk->endpoints[1].maxPacketSize, 512);
  EXPECT_EQ(configuration->Setting(4, 1), nullptr);
}

TEST(UsbDescriptors, BytesThatDoNotHoldTogether) {
  const Bytes good = DescriptorsOf(BarUsbSpec("1-1", "SN", 0x0003, true, true));
  // A device descriptor that is short or of another type is refused.
  EXPECT_FALSE(linuxusb::ParseDescriptors(good.data(), 17));
  Bytes wrongType = good;
  wrongType[1] = 2;
  EXPECT_FALSE(linuxusb::ParseDescriptors(wrongType.data(), wrongType.size()));
  // A configuration that claims more bytes than the file has keeps what is
  // there; an inner descriptor of length 0 ends the walk without looping.
  Bytes cut(good.begin(), good.begin() + 18 + 9 + 9);
  auto parsed = linuxusb::ParseDescriptors(cut.data(), cut.size());
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->configurations.size(), 1u);
  EXPECT_EQ(parsed->configurations[0].settings.size(), 1u);
  Bytes zero = good;
  zero[18 + 9] = 0;
  parsed = linuxusb::ParseDescriptors(zero.data(), zero.size());
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->configurations[0].settings.empty());
  // A configuration header longer than the configuration it heads is
  // refused, not read past its end.
  Bytes longHeader(good.begin(), good.begin() + 18 + 9);
  longHeader[18] = 200;
  EXPECT_FALSE(linuxusb::ParseDescriptors(longHeader.data(), longHeader.size()));
}

}  // namespace
}  // namespace bexlon::testing::linuxbed
