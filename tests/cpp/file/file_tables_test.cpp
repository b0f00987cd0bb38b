// Device file names: every category and name of the tables with its file
// identifier, written out here by hand, and the exact refusal texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "device/command/Command.h"
#include "device/file/FileTables.h"

namespace bexlon::testing {
namespace {

using device::file::ValidateFileRequest;

// Checks how a category and a file name become a device file identifier, against tables written
// out by hand. The accepted pairs are looked up one by one, and the table sizes then show that no
// further names exist. Refused pairs go through Refusal, which turns either outcome into a string,
// so the complete text can be compared, including the list of valid names at its end. A last test
// covers a separate table of device-internal names. There is no shared state, and the tests can
// run in any order.
struct Accepted {
  const char* category;
  const char* name;
  // For example ImgFont is name number 0x2F in category 1: 0x2F * 0x100 + 1 = 0x2F01. Numbering
  // starts at 0 for Image and Wav but at 1 for Data, so the first names are 0x0001, 0x0002 and
  // 0x0100. The low byte of MixerEngine's identifier is 10, which is no category, so a category
  // cannot be read back from it.
  std::uint16_t id;
};

// Low byte the category (Data 0, Image 1, Wav 2), high byte the name number;
// MixerEngine alone is 0x000A.
const std::vector<Accepted> kAccepted = {
    {"Data", "IotCredentials", 0x0100},
    {"Data", "EC1Impulse", 0x0200},
    {"Data", "ErrorLog", 0x0300},
    {"Data", "Configuration", 0x0400},
    {"Data", "MicrophoneCapture", 0x0500},
    {"Data", "BubbleMap", 0x0600},
    {"Data", "FTImpulse", 0x0700},
    {"Data", "EC2Impulse", 0x0800},
    {"Data", "FwUpdate", 0x0900},
    {"Data", "MixerEngine", 0x000A},
    {"Image", "ImgPowerOn", 0x0001},
    {"Image", "ImgCountDown", 0x0101},
    {"Image", "ImgCalibration", 0x0201},
    {"Image", "ImgCalDone", 0x0301},
    {"Image", "ImgConnectUsb", 0x0401},
    {"Image", "ImgUsbConnected", 0x0501},
    {"Image", "ImgUsbConnectionFailed", 0x0601},
    {"Image", "ImgConsoleUrl", 0x0701},
    {"Image", "ImgFirmwareUpdate", 0x0801},
    {"Image", "ImgActiveZoneControl", 0x0901},
    {"Image", "ImgError", 0x0A01},
    {"Image", "ClassicImgReady", 0x0B01},
    {"Image", "ClassicTimeImgReady", 0x0C01},
    {"Image", "DotImgReady", 0x0D01},
    {"Image", "DotTimeImgReady", 0x0E01},
    {"Image", "ClassicImgLowPower", 0x0F01},
    {"Image", "ClassicTimeImgLowPower", 0x1001},
    {"Image", "DotImgLowPower", 0x1101},
    {"Image", "DotTimeImgLowPower", 0x1201},
    {"Image", "ClassicImgIncomingCall", 0x1301},
    {"Image", "ClassicTimeImgIncomingCall", 0x1401},
    {"Image", "DotImgIncomingCall", 0x1501},
    {"Image", "DotTimeImgIncomingCall", 0x1601},
    {"Image", "ClassicImgHangUp", 0x1701},
    {"Image", "ClassicTimeImgHangUp", 0x1801},
    {"Image", "DotImgHangUp", 0x1901},
    {"Image", "DotTimeImgHangUp", 0x1A01},
    {"Image", "ClassicImgInCall", 0x1B01},
    {"Image", "ClassicTimeImgInCall", 0x1C01},
    {"Image", "DotImgInCall", 0x1D01},
    {"Image", "DotTimeImgInCall", 0x1E01},
    {"Image", "ClassicImgMute", 0x1F01},
    {"Image", "ClassicTimeImgMute", 0x2001},
    {"Image", "DotImgMute", 0x2101},
    {"Image", "DotTimeImgMute", 0x2201},
    {"Image", "ClassicImgUnMute", 0x2301},
    {"Image", "ClassicTimeImgUnMute", 0x2401},
    {"Image", "DotImgUnMute", 0x2501},
    {"Image", "DotTimeImgUnMute", 0x2601},
    {"Image", "ClassicImgVolumeUp", 0x2701},
    {"Image", "ClassicTimeImgVolumeUp", 0x2801},
    {"Image", "DotImgVolumeUp", 0x2901},
    {"Image", "DotTimeImgVolumeUp", 0x2A01},
    {"Image", "ClassicImgVolumeDown", 0x2B01},
    {"Image", "ClassicTimeImgVolumeDown", 0x2C01},
    {"Image", "DotImgVolumeDown", 0x2D01},
    {"Image", "DotTimeImgVolumeDown", 0x2E01},
    {"Image", "ImgFont", 0x2F01},
    {"Image", "ImgOverTemperature", 0x3001},
    {"Image", "ImgRecovery", 0x3101},
    {"Wav", "PowerOn", 0x0002},
    {"Wav", "CountDown", 0x0102},
    {"Wav", "CalDone", 0x0202},
    {"Wav", "Usb", 0x0302},
    {"Wav", "UsbConnected", 0x0402},
    {"Wav", "UsbConnectionFailed", 0x0502},
    {"Wav", "IncomingCall", 0x0602},
    {"Wav", "HangUp", 0x0702},
    {"Wav", "Mute", 0x0802},
    {"Wav", "UnMute", 0x0902},
    {"Wav", "VolumeUp", 0x0A02},
    {"Wav", "VolumeDown", 0x0B02},
    {"Wav", "VolumeMaximum", 0x0C02},
    {"Wav", "VolumeMinimum", 0x0D02},
};

// The lists of the refusal texts, in byte-wise order.
const std::string kCategoryList = "\t\tData\n\t\tImage\n\t\tWav\n";
// Sorted by name and not by identifier: IotCredentials has the lowest Data identifier but comes
// eighth here. A name added to a table has to be added to kAccepted, to the list of its category
// and to the size check as well.
const std::string kDataList =
    "\t\tBubbleMap\n\t\tConfiguration\n\t\tEC1Impulse\n\t\tEC2Impulse\n\t\tErrorLog\n\t\tFTImpulse\n"
    "\t\tFwUpdate\n\t\tIotCredentials\n\t\tMicrophoneCapture\n\t\tMixerEngine\n";
// A name that is the beginning of another comes first, so Usb stands before UsbConnected, which in
// turn precedes UsbConnectionFailed because 'e' is below 'i'.
const std::string kWavList =
    "\t\tCalDone\n\t\tCountDown\n\t\tHangUp\n\t\tIncomingCall\n\t\tMute\n\t\tPowerOn\n\t\tUnMute\n\t\tUsb\n"
    "\t\tUsbConnected\n\t\tUsbConnectionFailed\n\t\tVolumeDown\n\t\tVolumeMaximum\n\t\tVolumeMinimum\n"
    "\t\tVolumeUp\n";
// Upper-case letters sort below lower-case ones, so InCall stands before IncomingCall: they first
// differ at 'C' (0x43) against 'c' (0x63).
const std::string kImageList =
    "\t\tClassicImgHangUp\n\t\tClassicImgInCall\n\t\tClassicImgIncomingCall\n\t\tClassicImgLowPower\n"
    "\t\tClassicImgMute\n\t\tClassicImgReady\n\t\tClassicImgUnMute\n\t\tClassicImgVolumeDown\n"
    "\t\tClassicImgVolumeUp\n\t\tClassicTimeImgHangUp\n\t\tClassicTimeImgInCall\n"
    "\t\tClassicTimeImgIncomingCall\n\t\tClassicTimeImgLowPower\n\t\tClassicTimeImgMute\n"
    "\t\tClassicTimeImgReady\n\t\tClassicTimeImgUnMute\n\t\tClassicTimeImgVolumeDown\n"
    "\t\tClassicTimeImgVolumeUp\n\t\tDotImgHangUp\n\t\tDotImgInCall\n\t\tDotImgIncomingCall\n"
    "\t\tDotImgLowPower\n\t\tDotImgMute\n\t\tDotImgReady\n\t\tDotImgUnMute\n\t\tDotImgVolumeDown\n"
    "\t\tDotImgVolumeUp\n\t\tDotTimeImgHangUp\n\t\tDotTimeImgInCall\n\t\tDotTimeImgIncomingCall\n"
    "\t\tDotTimeImgLowPower\n\t\tDotTimeImgMute\n\t\tDotTimeImgReady\n\t\tDotTimeImgUnMute\n"
    "\t\tDotTimeImgVolumeDown\n\t\tDotTimeImgVolumeUp\n\t\tImgActiveZoneControl\n\t\tImgCalDone\n"
    "\t\tImgCalibration\n\t\tImgConnectUsb\n\t\tImgConsoleUrl\n\t\tImgCountDown\n\t\tImgError\n"
    "\t\tImgFirmwareUpdate\n\t\tImgFont\n\t\tImgOverTemperature\n\t\tImgPowerOn\n\t\tImgRecovery\n"
    "\t\tImgUsbConnected\n\t\tImgUsbConnectionFailed\n";

// Makes refusal and acceptance comparable as text. Other exception types are not caught here and
// fail the calling test.
std::string Refusal(const std::string& category, const std::string& name) {
  try {
    const std::uint16_t id = ValidateFileRequest(category, name);
    // A pair accepted by mistake then fails the comparison with a readable value, for instance
    // "accepted 256" for 0x0100, as to_string writes decimal.
    return "accepted " + std::to_string(id);
  } catch (const device::command::UnsupportedCommandException& e) {
    // The text is copied into the returned string while the exception still exists; returning the
    // bare pointer would leave it dangling.
    return e.what();
  }
}

TEST(FileTablesTest, EveryTableEntryGivesItsFileIdentifier) {
  for (const auto& c : kAccepted) {
    // A pair that is refused throws out of this loop, so the test ends at that entry and the ones
    // after it are not looked up.
    EXPECT_EQ(ValidateFileRequest(c.category, c.name), c.id) << c.category << " / " << c.name;
  }
  // The loop proves that the listed names are present; the sizes prove that the tables hold
  // nothing beyond them. Together they come to the 74 entries of kAccepted.
  EXPECT_EQ(device::file::DataFileNameTable().size(), 10u);
  EXPECT_EQ(device::file::ImageFileNameTable().size(), 50u);
  EXPECT_EQ(device::file::WavFileNameTable().size(), 14u);
}

// The category is checked first, so an unknown one is reported even with a valid name. Matching is
// exact: case counts, a trailing space is not trimmed, and a name is searched in its own category
// alone, which is why MixerEngine fails under Image.
TEST(FileTablesTest, PairsOutsideTheTablesAreRefusedWithTheirTexts) {
  const std::string kBadCategory = "UnsupportedCommandException: invalid file category <";
  // Ends inside an open quotation mark; each case supplies the category, the closing mark and the
  // list.
  const std::string kValidNames = "\n\tValid file name values for \"";
  const struct {
    const char* category;
    const char* name;
    // The Data texts repeat the refused name in angle brackets, while the Image and Wav texts
    // leave it out. The expectations keep that difference, so a common wording for the three would
    // fail here.
    std::string text;
  } cases[] = {
      {"data", "IotCredentials", kBadCategory + "data>\n\tValid category values are:\n" + kCategoryList},
      {"Data ", "IotCredentials", kBadCategory + "Data >\n\tValid category values are:\n" + kCategoryList},
      {"", "IotCredentials", kBadCategory + ">\n\tValid category values are:\n" + kCategoryList},
      {"Data", "iotcredentials",
       "UnsupportedCommandException: invalid file name<iotcredentials> for this category." + kValidNames +
           "Data\" category are:\n" + kDataList},
      {"Data", "",
       "UnsupportedCommandException: invalid file name<> for this category." + kValidNames +
           "Data\" category are:\n" + kDataList},
      {"Image", "MixerEngine",
       "UnsupportedCommandException: invalid file name for this category." + kValidNames +
           "Image\" category are:\n" + kImageList},
      {"Wav", "UsbConnectedd",
       "UnsupportedCommandException: invalid file name for this category." + kValidNames +
           "Wav\" category are:\n" + kWavList},
  };
  for (const auto& c : cases) EXPECT_EQ(Refusal(c.category, c.name), c.text) << c.category << " / " << c.name;
}

// These identifiers are laid out the other way round from those above: the high byte is the group
// and the low byte the number in it, so Earcon_Mute, number 8 of group 3, is 0x0308. The same
// value can therefore mean different files in the two schemes: 0x0100 is IotCredentials there and
// Sys_Chip1app0Cpy here.
TEST(FileTablesTest, DeviceFileIdentifiersFollowTheirGroups) {
  // Zupkg_Mfgpk, Zupkg_Recoverypk and Zupkg_Secbootpk share 0x0503, so the table cannot be turned
  // round to find a name from its identifier.
  const std::vector<std::pair<const char*, std::uint16_t>> ids = {
      {"Boot_Secboot", 0x0000},     {"Boot_App1", 0x0001},        {"Boot_App20", 0x0002},
      {"Boot_Mfg", 0x0003},         {"Boot_Recovery", 0x0004},    {"Boot_SecbootSg", 0x0005},
      {"Sys_Chip1app0Cpy", 0x0100}, {"Sys_Chip1app1Cpy", 0x0101}, {"Sys_Chip1mfgCpy", 0x0102},
      {"Sys_B3app0Cpy", 0x0103},    {"Sys_B3app1Cpy", 0x0104},    {"Sys_Chip1app0Tf", 0x0105},
      {"Sys_Chip1app1Tf", 0x0106},  {"Sys_Morlpkg", 0x0107},      {"Sys_SecbootDat", 0x0108},
      {"Data_Iot", 0x0200},         {"Data_Impulse", 0x0201},     {"Data_Error", 0x0202},
      {"Data_Cfgdata", 0x0203},     {"Data_Ecrecord", 0x0204},    {"Data_Debuglog", 0x0205},
      {"Data_Bpconfig", 0x0206},    {"Earcon_Pwron", 0x0300},     {"Earcon_Cntdn", 0x0301},
      {"Earcon_Calibdone", 0x0302}, {"Earcon_Usbconct", 0x0303},  {"Earcon_Usbgood", 0x0304},
      {"Earcon_Usbfail", 0x0305},   {"Earcon_Incall", 0x0306},    {"Earcon_Hangup", 0x0307},
      {"Earcon_Mute", 0x0308},      {"Earcon_Unmute", 0x0309},    {"Earcon_Volup", 0x030A},
      {"Earcon_Voldn", 0x030B},     {"Earcon_Volmax", 0x030C},    {"Earcon_Volmin", 0x030D},
      {"Tmp_Secboot", 0x0400},      {"Tmp_General", 0x0401},      {"Zupkg_Fwpk", 0x0500},
      {"Zupkg_App1pk", 0x0501},     {"Zupkg_App2pk", 0x0502},     {"Zupkg_Mfgpk", 0x0503},
      {"Zupkg_Recoverypk", 0x0503}, {"Zupkg_Secbootpk", 0x0503},  {"Block_BlkA", 0x0600},
      {"Block_BlkB", 0x0601},       {"Block_BlkC", 0x0602},       {"Block_BlkD", 0x0603},
  };
  const auto& table = device::file::DeviceFileIdTable();
  // Not an ASSERT, so after a size mismatch the loop still runs and can name the entry that is
  // absent.
  EXPECT_EQ(table.size(), ids.size());
  for (const auto& [name, id] : ids) {
    const auto found = table.find(name);
    // Has to stop the test, because the next line dereferences the iterator and doing that with
    // end() is undefined.
    ASSERT_NE(found, table.end()) << name;
    EXPECT_EQ(found->second, id) << name;
  }
}

}  // namespace
}  // namespace bexlon::testing
