/*
 * Turns a category and file name into the 16-bit identifier used for file transfer. Three small
 * tables number the file names of the Data, Image and Wav categories, and a fourth table tells
 * which category is which. ValidateFileRequest looks up the category first, picks that category's
 * name table, finds the name there and packs both numbers into one value; a miss at either step
 * throws with a list of the accepted keys. DeviceFileIdTable holds a separate naming scheme and
 * takes no part in that lookup.
 */
#include "device/file/FileTables.h"

#include "device/command/Command.h"
#include "platform/NoDestructor.h"

namespace bexlon::device::file {

namespace {

constexpr std::int32_t kDataCategory = 0;
constexpr std::int32_t kImageCategory = 1;
constexpr std::int32_t kWavCategory = 2;
constexpr char kMixerEngine[] = "MixerEngine";
constexpr std::uint16_t kMixerEngineId = 0x000A;

// "\t\t<key>\n" for every key, in the map's (byte-wise) order.
template <typename Map>
std::string ListKeys(const Map& table) {
  std::string list;
  for (const auto& entry : table) list += "\t\t" + entry.first + "\n";
  return list;
}

}  // namespace

const std::map<std::string, std::int32_t>& FileCategoryTable() {
  static const platform::NoDestructor<std::map<std::string, std::int32_t>> table({
      {"Data", kDataCategory},
      {"Image", kImageCategory},
      {"Wav", kWavCategory},
  });
  return *table;
}

// These numbers become the high byte of the identifier, so changing one changes which file the
// device is asked for. "FwUpdate" with number 9 gives 0x0900. The number 10 of kMixerEngine never
// reaches an identifier, because ValidateFileRequest returns kMixerEngineId for that name.
const std::map<std::string, std::uint8_t>& DataFileNameTable() {
  static const platform::NoDestructor<std::map<std::string, std::uint8_t>> table({
      {"IotCredentials", 1},
      {"EC1Impulse", 2},
      {"ErrorLog", 3},
      {"Configuration", 4},
      {"MicrophoneCapture", 5},
      {"BubbleMap", 6},
      {"FTImpulse", 7},
      {"EC2Impulse", 8},
      {"FwUpdate", 9},
      {kMixerEngine, 10},
  });
  return *table;
}

// Numbers follow from the position in the lists, so a name inserted anywhere but at the very end
// shifts all that come after it. The first list takes 0 to 10, the styled screens 11 to 46 and the
// last three names 47 to 49. A name listed twice would keep its first number yet still use up a
// second one.
const std::map<std::string, std::uint8_t>& ImageFileNameTable() {
  static const platform::NoDestructor<std::map<std::string, std::uint8_t>> table([] {
    std::map<std::string, std::uint8_t> names;
    std::uint8_t number = 0;
    for (const char* name : {"ImgPowerOn", "ImgCountDown", "ImgCalibration", "ImgCalDone", "ImgConnectUsb",
                             "ImgUsbConnected", "ImgUsbConnectionFailed", "ImgConsoleUrl",
                             "ImgFirmwareUpdate", "ImgActiveZoneControl", "ImgError"}) {
      names.emplace(name, number++);
    }
    // Nine screens in four styles each, always in this style order.
    for (const char* screen : {"Ready", "LowPower", "IncomingCall", "HangUp", "InCall", "Mute", "UnMute",
                               "VolumeUp", "VolumeDown"}) {
      // The number is 11 + 4 * screen + style, both counted from 0: "DotImgMute" has screen 5 and
      // style 2 and so gets 33.
      for (const char* style : {"Classic", "ClassicTime", "Dot", "DotTime"}) {
        names.emplace(std::string(style) + "Img" + screen, number++);
      }
    }
    for (const char* name : {"ImgFont", "ImgOverTemperature", "ImgRecovery"}) names.emplace(name, number++);
    return names;
  }());
  return *table;
}

const std::map<std::string, std::uint8_t>& WavFileNameTable() {
  static const platform::NoDestructor<std::map<std::string, std::uint8_t>> table({
      {"PowerOn", 0},
      {"CountDown", 1},
      {"CalDone", 2},
      {"Usb", 3},
      {"UsbConnected", 4},
      {"UsbConnectionFailed", 5},
      {"IncomingCall", 6},
      {"HangUp", 7},
      {"Mute", 8},
      {"UnMute", 9},
      {"VolumeUp", 10},
      {"VolumeDown", 11},
      {"VolumeMaximum", 12},
      {"VolumeMinimum", 13},
  });
  return *table;
}

// The key is the name, so several names may share one identifier, as the last three "Zupkg_" names
// do. A search from identifier back to name would therefore not always have a single answer.
const std::map<std::string, std::uint16_t>& DeviceFileIdTable() {
  static const platform::NoDestructor<std::map<std::string, std::uint16_t>> table([] {
    std::map<std::string, std::uint16_t> ids;
    // Numbers the names of one group by their place in the list: "Sys_SecbootDat" is the ninth
    // name of group 0x01 and gets 0x0108. A group has room for 256 names before the low part would
    // run into the group byte.
    const auto group = [&ids](std::uint16_t high, std::initializer_list<const char*> names) {
      std::uint16_t low = 0;
      for (const char* name : names) ids.emplace(name, static_cast<std::uint16_t>(high << 8 | low++));
    };
    group(0x00, {"Boot_Secboot", "Boot_App1", "Boot_App20", "Boot_Mfg", "Boot_Recovery", "Boot_SecbootSg"});
    group(0x01, {"Sys_Chip1app0Cpy", "Sys_Chip1app1Cpy", "Sys_Chip1mfgCpy", "Sys_B3app0Cpy", "Sys_B3app1Cpy",
                 "Sys_Chip1app0Tf", "Sys_Chip1app1Tf", "Sys_Morlpkg", "Sys_SecbootDat"});
    group(0x02, {"Data_Iot", "Data_Impulse", "Data_Error", "Data_Cfgdata", "Data_Ecrecord", "Data_Debuglog",
                 "Data_Bpconfig"});
    group(0x03, {"Earcon_Pwron", "Earcon_Cntdn", "Earcon_Calibdone", "Earcon_Usbconct", "Earcon_Usbgood",
                 "Earcon_Usbfail", "Earcon_Incall", "Earcon_Hangup", "Earcon_Mute", "Earcon_Unmute",
                 "Earcon_Volup", "Earcon_Voldn", "Earcon_Volmax", "Earcon_Volmin"});
    group(0x04, {"Tmp_Secboot", "Tmp_General"});
    group(0x05, {"Zupkg_Fwpk", "Zupkg_App1pk", "Zupkg_App2pk"});
    // The device names its last three packages with one identifier.
    for (const char* name : {"Zupkg_Mfgpk", "Zupkg_Recoverypk", "Zupkg_Secbootpk"}) ids.emplace(name, 0x0503);
    group(0x06, {"Block_BlkA", "Block_BlkB", "Block_BlkC", "Block_BlkD"});
    return ids;
  }());
  return *table;
}

std::uint16_t ValidateFileRequest(const std::string& category, const std::string& fileName) {
  const auto& categories = FileCategoryTable();
  const auto foundCategory = categories.find(category);
  if (foundCategory == categories.end()) {
    throw command::UnsupportedCommandException("UnsupportedCommandException: invalid file category <" +
                                               category + ">\n\tValid category values are:\n" +
                                               ListKeys(categories));
  }
  const std::int32_t number = foundCategory->second;
  const std::map<std::string, std::uint8_t>* names = nullptr;
  // A category added to FileCategoryTable also needs a case here, otherwise its requests end in
  // the default branch and are refused.
  switch (number) {
    case kDataCategory:
      names = &DataFileNameTable();
      break;
    case kImageCategory:
      names = &ImageFileNameTable();
      break;
    case kWavCategory:
      names = &WavFileNameTable();
      break;
    default:
      throw command::UnsupportedCommandException("UnsupportedCommandException: Unsupported category. ");
  }
  const auto foundName = names->find(fileName);
  if (foundName == names->end()) {
    const std::string valid =
        "\n\tValid file name values for \"" + category + "\" category are:\n" + ListKeys(*names);
    // The Data text quotes the refused name between angle brackets; the text for the other two
    // categories gives only the list of valid names.
    if (number == kDataCategory) {
      throw command::UnsupportedCommandException("UnsupportedCommandException: invalid file name<" +
                                                 fileName + "> for this category." + valid);
    }
    throw command::UnsupportedCommandException(
        "UnsupportedCommandException: invalid file name for this category." + valid);
  }
  // Tested after the lookup, so the name is accepted only under "Data"; asking for it under "Wav"
  // has already thrown above.
  if (fileName == kMixerEngine) return kMixerEngineId;
  // Name number high, category low: "Mute" in "Wav" is 8 and 2, which gives 0x0802.
  return static_cast<std::uint16_t>(foundName->second << 8 | (number & 0xFF));
}

}  // namespace bexlon::device::file
