/*
 * Builds the JSON document of a mock device at its defaults and carries a device's identity from
 * one document into another. MakeDefault settles the identity and calls the maker for the product
 * type, which fills a copy of "state" from layered tables and code and then moves it back into the
 * document. BuildDefaultStatusForMockFile first picks the members of an existing file that the
 * defaults depend on. KeepIdentity works afterwards, on two finished documents. Makers throw on
 * malformed documents, so the public builders run them inside detail::Guarded; a false result can
 * also mean a build type without full defaults.
 */
#include "mock/DefaultStatus.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <vector>

#include "mock/DynamicProperties.h"
#include "mock/MockRandom.h"
#include "mock/detail/DocumentChecks.h"
#include "platform/NoDestructor.h"

namespace bexlon::mock {

namespace {

using json = nlohmann::json;
using detail::CopyState;
using detail::DocumentError;
using detail::FindMember;
using detail::ReadText;
using detail::ThrowTypeError;

// Stands for "no second bar": BarComponents leaves out the record of a bar with this address.
// Manufacturing builds of ZEP parts also carry it as their MAC address.
const char kNoBarAddress[] = "000000000000";
// The serial number of a hub slot with no component in it. Passed to IdentityDefaults as the
// serial, it asks for a drawn one instead.
const char kEmptySlot[] = "000000000000000";
const char kZepComponentVersion[] = "0.4.11952212";

// Puts the separator between the pieces, not after the last: "00" three times with "," gives
// "00,00,00". A count of 0 gives an empty text.
std::string Repeat(const std::string& piece, int count, const std::string& separator) {
  std::string text;
  for (int i = 0; i < count; ++i) {
    if (i != 0) text += separator;
    text += piece;
  }
  return text;
}

// Makes segment0 to segment7, each one text of sixteen values rather than a JSON array.
json MicrophoneEq() {
  json eq = json::object();
  for (int i = 0; i < 8; ++i) eq["segment" + std::to_string(i)] = Repeat("0x0400", 16, ", ");
  return eq;
}

json LedLevel() {
  return json{{"D23", "0x05, 0, 0, 0, 0"}, {"D24", "0x06, 0, 0, 0, 0"}, {"D25", "0x07, 0, 0, 0, 0"},
              {"D26", "0x04, 0, 0, 0, 0"}, {"D30", "0x00, 0, 0, 0, 0"}, {"D31", "0x01, 0, 0, 0, 0"},
              {"D32", "0x02, 0, 0, 0, 0"}, {"D33", "0x03, 0, 0, 0, 0"}};
}

// Fifty bytes as one text of 149 characters: 100 digits and 49 commas.
std::string RpiDataStorage() { return Repeat("00", 50, ","); }

// The zoning settings every bar starts with: made once (a few hundred
// members, built through nested lists) and copied into each status.
json MakeZoning() {
  json zoning = {
      {"zoningMasterSwitch", "Off"},    {"zoningControlMode", "Disable"}, {"zoneDefinitionFlags", "0x00"},
      {"zoneEnableFlags", "0x00"},      {"zoneTypeFlags", "0x00"},        {"zonePermanenceFlags", "0x00"},
      {"zoneInclusionMaxGain", "0x00"}, {"zoneExclusionMinGain", "0x00"}, {"zoneUndefinedMinGain", "0x00"}};
  // Eight zones of eight points each, so 64 points with three coordinates apiece, all at zero.
  for (int i = 0; i < 8; ++i) {
    // nlohmann::json reads a brace list as an object when each element is a pair that starts with
    // a text; that is why these lists become objects and not arrays.
    json zone = {{"bitShift", 0}, {"zonePriority", 0}, {"numberOfVertices", 0}};
    for (int j = 0; j < 8; ++j) zone["point" + std::to_string(j)] = {{"x", 0}, {"y", 0}, {"z", 0}};
    zoning["zoneDefinitionIndex" + std::to_string(i)] = zone;
  }
  return zoning;
}

// The local static is built on the first call, once even if threads race for it. Callers assign
// from the reference, which copies, so a change to one status does not reach the next.
const json& Zoning() {
  static const platform::NoDestructor<json> zoning(MakeZoning());
  return *zoning;
}

json ApiCompatVer() { return json{{"Ver", 1}, {"CompatVer", 1}}; }

const char kBarDeviceStatus[] =
    "0x01,0x20,0x20,0x00,0x00,0x00,0x00,0x00,0x00,0x00,0x01,0x00,0x00,0x20,0x00,0x00";
// Differs from kBarDeviceStatus in the byte at index 10 alone: 0x03 instead of 0x01, the values
// AudioBarBits gives for two bars and for one.
const char kKrn190DeviceStatus[] =
    "0x01,0x20,0x20,0x00,0x00,0x00,0x00,0x00,0x00,0x00,0x03,0x00,0x00,0x20,0x00,0x00";

// --- Default tables ----------------------------------------------------------
//
// A product's status is its own table for every build type, then for a live
// build (release or development) the base table of the audio bars, the group
// tables the product shares with some others, and the product's overrides on
// top (members it adds and values it changes), or for a manufacturing build
// its manufacturing tables. The members whose
// values are drawn at random or come from the document are set around the
// tables, in code.

// One member of "state" and its default value.
struct Entry {
  // Not owned: the text has to outlive the table, as the string literals used here do.
  const char* key;
  json value;
};
using Table = std::vector<Entry>;

// Overwrites members that exist and adds those that do not; members the table does not name stay.
// The last table applied therefore decides a value.
void Apply(json& state, const Table& table) {
  for (const Entry& entry : table) state[entry.key] = entry.value;
}

// The settings every audio bar starts a live build with.
const Table& LiveBarBase() {
  // The lowest layer of a live build. A value here holds unless a later table repeats the key:
  // speakerVolume "13" becomes "10" on the krn120, and speakerBassLevel "13" becomes "16" on the
  // krn160 and krn190.
  static const platform::NoDestructor<Table> table({
      {"accessKey", ""},
      {"deviceId", ""},
      {"echoReductionLevel", "Medium"},
      {"microphoneGain", "6"},
      {"microphoneMute", "false"},
      {"microphoneOpen", "Closed"},
      {"microphoneVolume", "12"},
      {"microphonicPickup", "Mono"},
      {"noiseReductionLevel", "Medium"},
      {"speakerBassLevel", "13"},
      {"speakerMute", "not_muted"},
      {"speakerOpen", "Closed"},
      {"speakerTrebleLevel", "90"},
      {"speakerVolume", "13"},
      {"stereophonicOutput", "Stereo"},
      {"voiceAmplification", "Off"},
      {"voiceAmplificationLevel", "25"},
  });
  return *table;
}

// The presentation and input-mix settings of the krn120 and the
// krn150/dual-krn.
const Table& PresentationLive() {
  // Shares no key with LiveBarBase or ArrayLive, so it adds members and its place among the groups
  // does not matter. "undefined" is a plain text here, not a JSON null.
  static const platform::NoDestructor<Table> table({
      {"maximumBubbleDistanceX", "100"},
      {"maximumBubbleDistanceY", "100"},
      {"microphoneInputLevel", "6"},
      {"microphoneInputMixLevel", "undefined"},
      {"presentationMode", "Off"},
      {"presentationModeEnabledState", "Disabled"},
      {"presenterBarId", "0"},
      {"sleepMode", "Enabled"},
      {"speakerInputMixLevel", "undefined"},
  });
  return *table;
}

// The microphone-array and auxiliary settings of the krn150/dual-krn, the
// krn160/krn190 and the ZEP system hub.
const Table& ArrayLive() {
  // Also free of keys from LiveBarBase, so a value changed here cannot be hidden by the base, just
  // by a product's overrides.
  static const platform::NoDestructor<Table> table({
      {"auxiliaryOutputState", "Microphone-out-line-level"},
      {"microphoneArrayMute", "false"},
      {"microphoneThreshold", "64"},
      {"voiceAmpMicGain", "10"},
      {"voiceAmplificationAuxIn", "Line"},
  });
  return *table;
}

// Every build's members of the krn120.
const Table& Krn120Table() {
  // usbSpeed and usbSpeedMode are JSON numbers while the other values are texts, even those made
  // of digits. Keep the type when changing a value, since a reader of the status can tell them
  // apart.
  static const platform::NoDestructor<Table> table({
      {"activeBootImage", "2"},
      {"boot02FirmwareVersion", "1.4.67187"},
      {"boot03FirmwareVersion", "1.4.73325"},
      {"bootloaderVersion", "0.9.180093"},
      {"defaultDeviceStatus", "default"},
      {"hwRevision", "1"},
      {"recoveryFirmwareVersion", "1.4.57507"},
      {"upTime", "123456"},
      {"usbSpeed", 3},
      {"usbSpeedMode", 2},
  });
  return *table;
}

// Replaces speakerBassLevel ("13" to "25") and speakerVolume ("13" to "10") from LiveBarBase; the
// other entries are members the lower tables do not have.
const Table& Krn120LiveOverrides() {
  static const platform::NoDestructor<Table> table({
      {"displayBrightness", 300},
      {"selectedMotif", "Dot"},
      {"speakerBassLevel", "25"},
      {"speakerVolume", "10"},
      {"time", "12:00:00"},
      {"xLimitLeft", "-2250"},
      {"xLimitRight", "2250"},
      {"yLimitFar", "4500"},
      {"yLimitNear", "0"},
      {"zLimitHigh", "2080"},
      {"zLimitLow", "750"},
      {"zoningFlags", "6"},
  });
  return *table;
}

const Table& Krn120Manufacturing() {
  static const platform::NoDestructor<Table> table(
      {{"lcdColour", "0"}, {"lcdControl", "0"}, {"microphoneSelect", "0"}});
  return *table;
}

// Holds upTime and usbSpeed because DualKrn applies no table for every build: it returns before
// its tables when the build is not live. echoReductionLevel goes from "Medium" to "High",
// speakerVolume from "13" to "10".
const Table& DualKrnLiveOverrides() {
  static const platform::NoDestructor<Table> table({
      {"auxiliaryInputState", "Input-line-level"},
      {"auxiliaryUsbInputMixValue", "undefined"},
      {"echoReductionLevel", "High"},
      {"speakerVolume", "10"},
      {"upTime", "123456"},
      {"usbSpeed", 3},
  });
  return *table;
}

// Every build's members of the krn160 and krn190.
const Table& KrnTable() {
  // Krn sets the box address, firmware version and serial number after this table, so they do not
  // belong in it.
  static const platform::NoDestructor<Table> table({
      {"activeBootImage", "F2"},
      {"boot02FirmwareVersion", "1.1.206439"},
      {"boot03FirmwareVersion", "1.1.206439"},
      {"bootloaderVersion", "0.9.180093"},
      {"dynamicBoostEnabled", "Disabled"},
      {"hwRevision", "30"},
      {"microphoneDuckingEnabled", "Disabled"},
      {"microphoneEq", MicrophoneEq()},
      {"recoveryFirmwareVersion", "0.10.184803"},
      {"rpiDetectStatus", "1"},
      {"rpiRunningStatus", "1"},
      {"upTime", "123456"},
      {"usbSpeed", 3},
      {"usbSpeedMode", 2},
  });
  return *table;
}

const Table& KrnLiveOverrides() {
  static const platform::NoDestructor<Table> table({
      {"identifyBarLed", 1},
      {"rpiDataStorage1", RpiDataStorage()},
      {"rpiDataStorage2", RpiDataStorage()},
      {"speakerBassLevel", "16"},
      {"tapeLoopMode", "Normal"},
  });
  return *table;
}

// The manufacturing members of the bars with a second chip (krn160, krn190,
// ZEP system hub).
const Table& ManufacturingBarBase() {
  // The members ending in Chip1 stand beside those of the every-build tables and do not replace
  // them: bootloaderVersion stays when bootloaderVersionChip1 is added.
  static const platform::NoDestructor<Table> table({
      {"bootloaderVersionChip1", "0.9.180093"},
      {"factoryRestoreSwitch", "0"},
      {"fanSpeedPercentage", "50"},
      {"fanSpeedRpm", "0"},
      {"firmwareVersionChip1", "1.1.206439"},
      {"hwRevisionChip1", "30"},
      {"ledFlags", "0"},
      {"ledLevel", LedLevel()},
      {"lowPowerMode", "0"},
      {"lowPowerModeChip1", "0"},
      {"powerResetState", "0"},
      {"primaryChipId", "0"},
      {"secondaryChipId", "1"},
      {"spiStatus", "0"},
      {"upTimeChip1", "123456"},
  });
  return *table;
}

const Table& KrnManufacturingOverrides() {
  static const platform::NoDestructor<Table> table(Table{{"clock12mhz", "30"}});
  return *table;
}

// Every build's members of the ZEP system hub.
const Table& ZepSystemTable() {
  // The value of "mixer-engine" is one text that holds JSON, not a nested object. A live build
  // later replaces hwRevision "1" with "30" and recoveryFirmwareVersion "0.0.1" with
  // "0.10.184803"; a manufacturing build keeps the values here.
  static const platform::NoDestructor<Table> table({
      {"boot02FirmwareVersion", "1.0.0"},
      {"boot03FirmwareVersion", "1.0.0"},
      {"bootloaderVersion", "0.0.1"},
      {"hwRevision", "1"},
      {"mixer-engine", DefaultMixerEngineText()},
      {"realTimeClock", 0},
      {"recoveryFirmwareVersion", "0.0.1"},
      {"rpiDetectStatus", "1"},
      {"rpiRunningStatus", "1"},
      {"upTime", "123456"},
      {"usbSpeed", 3},
      {"usbSpeedMode", 2},
  });
  return *table;
}

// Sets deviceStatus back to the fixed text on each make. ZepSystem then adds the component bits to
// it, so bits from an earlier make with more bars do not linger.
const Table& ZepSystemLiveOverrides() {
  static const platform::NoDestructor<Table> table({
      {"apiCompatVer", ApiCompatVer()},
      {"defaultDeviceStatus", "default"},
      {"deviceStatus", kBarDeviceStatus},
      {"hwRevision", "30"},
      {"microphoneEq", MicrophoneEq()},
      {"recoveryFirmwareVersion", "0.10.184803"},
      {"rpiDataStorage1", RpiDataStorage()},
      {"rpiDataStorage2", RpiDataStorage()},
      {"voiceLiftEnabled", "Disabled"},
      {"zoning", Zoning()},
  });
  return *table;
}

// audioClockVco "30" takes the place of the "0" that ZepHub put into the state, because this table
// is applied after the hub was made.
const Table& ZepSystemManufacturingOverrides() {
  static const platform::NoDestructor<Table> table({
      {"apiCompatVer", ApiCompatVer()},
      {"audioClockVco", "30"},
      {"calibrationSwitch", "0"},
      {"lcdColour", "0"},
      {"lcdControl", "0"},
      {"microphoneSelect", "0"},
      {"testAuxLoopback", "0"},
      {"testEthernetLoopback", "0"},
  });
  return *table;
}

// Applied for every build type. Number and text values are mixed: panValue, tiltValue, saturation
// and sharpnessLevel are numbers here but texts in GenericUvcTable, so entries cannot be moved
// between the two tables unchanged.
const Table& Vyc70Table() {
  static const platform::NoDestructor<Table> table({
      {"accessKey", ""},
      {"antiFlicker", "SixtyHz"},
      {"autoFrameBehaviour", "ZoomOutFully"},
      {"autoFrameControl", "Off"},
      {"autoTracking", "Off"},
      {"backlightCompensation", "Off"},
      {"blueGain", "1"},
      {"cameraBrightness", "7"},
      {"cameraInUse", "not_in_use"},
      {"colourEnabled", "On"},
      {"colourLevel", "4"},
      {"contrastLevel", "7"},
      {"dcrStrength", "2"},
      {"deviceId", ""},
      {"exposureCompensationAuto", "Off"},
      {"exposureCompensationValue", 167},
      {"flipHorizontalValue", "Normal"},
      {"flipVerticalValue", "Normal"},
      {"focusArea", "MiddleArea"},
      {"focusAuto", "Off"},
      {"focusDepth", "0"},
      {"gain", "45"},
      {"gamma", "200"},
      {"getCurrentPreset", "127"},
      {"goToPreset", 127},
      {"homeButton", 0},
      {"hue", "7"},
      {"numberOfPresets", "128"},
      {"panValue", -237600},
      {"redGain", "0"},
      {"restoreDefaults", "1"},
      {"rollValue", "0"},
      {"saturation", 130},
      {"sharpnessLevel", 2},
      {"style", "Clarity"},
      {"tiltValue", 3600},
      {"trackingArea", "Full"},
      {"trackingMode", "Mode1"},
      {"trackingRetainSeconds", "3"},
      {"usbSpeed", 4},
      {"webrtc", "On"},
      {"whiteBalanceAuto", "Off"},
      {"whiteBalanceValue", "6500"},
      {"writePreset", "127"},
      {"zoomLimit", "TwoX"},
      {"zoomValue", "0"},
  });
  return *table;
}

// Names neither the USB ids, the serial number nor the firmware version, so GenericUvc can apply
// it last without undoing them.
const Table& GenericUvcTable() {
  static const platform::NoDestructor<Table> table({
      {"cameraBrightness", "3"},
      {"contrastLevel", "10"},
      {"focusDepth", "25"},
      {"gain", "32"},
      {"gamma", "200"},
      {"hue", "7"},
      {"panValue", "0"},
      {"saturation", "100"},
      {"sharpnessLevel", "12"},
      {"tiltValue", "0"},
      {"whiteBalanceValue", "4000"},
      {"zoomValue", "1000"},
  });
  return *table;
}

// A live build's settings: the base, the groups the product belongs to, then
// the product's own overrides.
void ApplyLiveBar(json& state, std::initializer_list<const Table*> groups, const Table& overrides) {
  Apply(state, LiveBarBase());
  // The groups come as pointers because an initializer_list cannot hold references. They point at
  // local statics, so they stay valid after the call.
  for (const Table* group : groups) Apply(state, *group);
  Apply(state, overrides);
}

// Turns a null document into an empty object in place, so a caller may pass a fresh one. Arrays,
// texts and numbers are refused by a throw before a member is written.
void RequireObjectDocument(json& document) {
  if (document.is_null()) document = json::object();
  if (!document.is_object()) ThrowTypeError("mock document", "object", document);
}

// The parts every maker shares: a copy of "state", the build type and the IoT
// block text ("{}" when the state holds none).
struct Frame {
  // A working copy: the document keeps its old "state" until the maker moves this one back, so a
  // throw in between leaves that member as it was. Members of the document outside "state" are
  // written directly.
  json state;
  std::string buildType;
  std::string iotBlock;
  // For a build type other than these and "manufacturing" both flags stay false. The makers then
  // return false.
  bool live = false;           // "release" or "development"
  bool manufacturing = false;  // "manufacturing"
};

// Begins each KRN and camera maker. The document is checked first because the reads after it need
// an object, and the IoT block is read from the copied state before tables are applied.
Frame BeginFrame(json& document) {
  RequireObjectDocument(document);
  Frame frame;
  frame.state = CopyState(document);
  frame.buildType = ReadText(document, "buildType", "\"buildType\"");
  frame.iotBlock = ReadText(frame.state, "iotBlock", "\"state\"/\"iotBlock\"", "{}");
  frame.live = frame.buildType == "release" || frame.buildType == "development";
  frame.manufacturing = frame.buildType == "manufacturing";
  return frame;
}

// Turns the error text into an exception, so the makers need no error path of their own. Makers
// that hold a Frame later replace document["state"], so their changes to the state must go into
// the frame, not the document.
void AddTemplates(const std::string& productType, json& document) {
  std::string error;
  if (!AddDynamicPropertyTemplates(productType, document, &error)) throw DocumentError(error);
}

// A copy of the document's "hardwareComponents" array; empty when absent.
json CopyComponents(const json& document) {
  // Points into the document; the copy returned is what callers extend and write back, so earlier
  // records are kept in front of new ones.
  const json* components = FindMember(document, "hardwareComponents");
  if (components == nullptr) return json::array();
  if (!components->is_array()) ThrowTypeError("\"hardwareComponents\"", "array", *components);
  return *components;
}

// The bridge box and the first bar always get a record, the second bar just when it has a real
// address. The port numbers 1 and 2 matter later: AlignComponentRecords uses them to choose
// between the primary and the secondary bar address.
json BarComponents(const std::string& bridgeAddress, const std::string& primary,
                   const std::string& secondary) {
  json components = json::array();
  components.push_back({{"deviceId", 0}, {"macAddress", bridgeAddress}, {"model", "BridgeBox"}});
  components.push_back({{"deviceId", 0}, {"macAddress", primary}, {"model", "Bar"}, {"portNumber", 1}});
  if (secondary != kNoBarAddress) {
    components.push_back({{"deviceId", 0}, {"macAddress", secondary}, {"model", "Bar"}, {"portNumber", 2}});
  }
  return components;
}

// --- KRN bars and cameras ------------------------------------------------------

bool Krn120(json& document, const std::string& identity, const std::string& firmwareVersion) {
  // The reference below is to the frame's state, so moving from it at the end empties the frame;
  // nothing may read f.state after that.
  Frame f = BeginFrame(document);
  json& s = f.state;
  document["serialNumber"] = identity;
  Apply(s, Krn120Table());
  s["firmwareVersion"] = firmwareVersion.empty() ? std::string("1.4.67187") : firmwareVersion;
  // Written even when the state had none, so a finished status has this member, with "{}" as its
  // value in that case.
  s["iotBlock"] = f.iotBlock;
  s["serialNumber"] = identity;
  AddTemplates("krn120", document);

  bool result = true;
  if (f.live) {
    ApplyLiveBar(s, {&PresentationLive()}, Krn120LiveOverrides());
  } else if (f.manufacturing) {
    Apply(s, Krn120Manufacturing());
  } else {
    result = false;
  }
  // Reached for an unknown build type too: the caller then gets false along with a document that
  // holds the every-build members.
  document["state"] = std::move(s);
  return result;
}

// Makes the krn150 and the dual-krn, told apart by the document's "type". A build that is not live
// gets just defaultDeviceStatus added to its state and the result false.
bool DualKrn(json& document, const std::string& identity, const std::string& firmwareVersion) {
  Frame f = BeginFrame(document);
  json& s = f.state;
  s["defaultDeviceStatus"] = "default";
  if (!f.live) {
    document["state"] = std::move(s);
    return false;
  }
  std::string version = firmwareVersion;
  // Reached by live builds alone, so the second value is the one for "development".
  if (version.empty()) version = f.buildType == "release" ? "3.1.79" : "103.1.79";
  document["firmwareVersion"] = version;
  s["firmwareVersion"] = version;

  const std::string type = ReadText(document, "type", "\"type\"");
  // A krn150 gets the no-bar address, which also keeps a second bar out of the component records.
  const std::string secondary = type == "dual-krn" ? MakeMockBoxAddress() : std::string(kNoBarAddress);
  // For this product the identity is the box address, not a serial number; it is also the MAC
  // address in the bridge box record.
  document["boxAddress"] = identity;
  s["boxAddress"] = identity;

  // Drawn after the secondary address. Swapping the two calls would swap the addresses that a
  // given random sequence yields for a dual-krn.
  const std::string primary = MakeMockBoxAddress();
  ApplyLiveBar(s, {&PresentationLive(), &ArrayLive()}, DualKrnLiveOverrides());
  s["barAddressPrimary"] = primary;
  s["barAddressSecondary"] = secondary;
  s["iotBlock"] = f.iotBlock;
  AddTemplates(type, document);
  document["hardwareComponents"] = BarComponents(identity, primary, secondary);
  document["state"] = std::move(s);
  return true;
}

// Makes the krn160 and the krn190. The document's "type" decides between them: "krn190" gets the
// two-bar values, any other type the single-bar ones.
bool Krn(json& document, const std::string& identity, const std::string& firmwareVersion) {
  Frame f = BeginFrame(document);
  json& s = f.state;
  s["defaultDeviceStatus"] = "default";
  document["serialNumber"] = identity;

  // All three addresses are drawn before the state is looked at, so the number of draws does not
  // depend on what the document holds. An address found in the state then takes the place of the
  // drawn one.
  std::string box = MakeMockBoxAddress();
  std::string bar1 = MakeMockBoxAddress();
  std::string bar2 = MakeMockBoxAddress();
  if (FindMember(s, "boxAddress") != nullptr) box = ReadText(s, "boxAddress", "\"state\"/\"boxAddress\"");
  if (FindMember(s, "barAddressPrimary") != nullptr) {
    bar1 = ReadText(s, "barAddressPrimary", "\"state\"/\"barAddressPrimary\"");
  }
  if (FindMember(s, "barAddressSecondary") != nullptr) {
    bar2 = ReadText(s, "barAddressSecondary", "\"state\"/\"barAddressSecondary\"");
  }

  // Applied after the addresses were read and before the version and serial number are set, so the
  // values set in code stand.
  Apply(s, KrnTable());
  s["boxAddress"] = box;
  s["firmwareVersion"] = firmwareVersion.empty() ? std::string("1.1.206439") : firmwareVersion;
  s["serialNumber"] = identity;

  const std::string type = ReadText(document, "type", "\"type\"");
  const bool krn190 = type == "krn190";
  AddTemplates(type, document);

  bool result = true;
  if (f.live) {
    ApplyLiveBar(s, {&ArrayLive()}, KrnLiveOverrides());
    s["barAddressPrimary"] = bar1;
    // A krn160 gets the no-bar address even if its state named a second bar.
    s["barAddressSecondary"] = krn190 ? bar2 : std::string(kNoBarAddress);
    s["deviceStatus"] = krn190 ? kKrn190DeviceStatus : kBarDeviceStatus;
    s["iotBlock"] = f.iotBlock;

    // Limits of the room and the place of the second bar. For the krn190 that place, 3000 and
    // 10660, lies inside its limits of -9000 to 9000 and 0 to 18000; a krn160 has it at 0, 0.
    const int left = krn190 ? -9000 : -3750;
    const int right = krn190 ? 9000 : 3750;
    const int far = krn190 ? 18000 : 7500;
    const int x1 = krn190 ? 3000 : 0;
    const int y1 = krn190 ? 10660 : 0;
    // operator[] adds a null member when there is none, which the next line turns into an object.
    // A value of another type throws rather than being overwritten.
    json& geometry = s["geometryInfo"];
    if (geometry.is_null()) geometry = json::object();
    if (!geometry.is_object()) ThrowTypeError("\"state\"/\"geometryInfo\"", "object", geometry);
    geometry["x_limit_left"] = left;
    geometry["x_limit_right"] = right;
    geometry["y_limit_near"] = 0;
    geometry["y_limit_far"] = far;
    geometry["z_limit_down"] = 2079;
    geometry["z_limit_up"] = 2081;
    geometry["bar0_x"] = 0;
    geometry["bar0_y"] = 0;
    geometry["bar0_z"] = 2080;
    geometry["bar1_x"] = x1;
    geometry["bar1_y"] = y1;
    geometry["bar1_z"] = 2080;
    // The members above are set anew each time; the orientation is kept if the state already has
    // one.
    if (FindMember(geometry, "orientation_to_bar0") == nullptr) geometry["orientation_to_bar0"] = 2;
    // From here to the second bar's info, members are filled in only when absent, so a room that
    // was stored before survives a new make. No existing value is checked for its type.
    if (FindMember(s, "roomDimensionsInternal") == nullptr) {
      s["roomDimensionsInternal"] = {
          {"x_limit_left", left}, {"x_limit_right", right},  {"y_limit_near", 0}, {"y_limit_far", far},
          {"z_limit_down", 2079}, {"z_limit_up", 2081},      {"bar1_x", x1},      {"bar1_y", y1},
          {"bar1_z", 2080},       {"orientation_to_bar0", 2}};
    }
    if (FindMember(s, "calibratedSecondBarInfo") == nullptr) {
      s["calibratedSecondBarInfo"] = {{"x", x1}, {"y", y1}, {"z", 2080}, {"orientation_to_bar0", 2}};
    }
    if (FindMember(s, "userRoomDimensions") == nullptr) {
      s["userRoomDimensions"] = {{"x_limit_left", 0}, {"x_limit_right", 0}, {"y_limit_near", 0},
                                 {"y_limit_far", 0},  {"z_limit_down", 0},  {"z_limit_up", 0}};
    }
    if (FindMember(s, "secondBarInfo") == nullptr) {
      s["secondBarInfo"] = {{"x", 0}, {"y", 0}, {"z", 0}, {"orientation_to_bar0", 0}};
    }
    s["zoning"] = Zoning();
    // Takes the address from the state and not from bar2, because for a krn160 bar2 may hold a
    // drawn address that is not in use.
    document["hardwareComponents"] = BarComponents(box, bar1, s["barAddressSecondary"].get<std::string>());
  } else if (f.manufacturing) {
    Apply(s, ManufacturingBarBase());
    Apply(s, KrnManufacturingOverrides());
  } else {
    result = false;
  }
  document["state"] = std::move(s);
  return result;
}

// Fills the whole document whatever the build type; the result just tells whether the build is
// live. The version goes into the document and into its state, and both have to agree.
bool Vyc70(json& document, const std::string& identity, const std::string& firmwareVersion) {
  Frame f = BeginFrame(document);
  json& s = f.state;
  document["serialNumber"] = identity;
  const std::string version = firmwareVersion.empty() ? std::string("9.1.78") : firmwareVersion;
  s["firmwareVersion"] = version;
  document["firmwareVersion"] = version;
  Apply(s, Vyc70Table());
  s["iotBlock"] = f.iotBlock;
  s["serialNumber"] = identity;
  document["state"] = std::move(s);
  return f.live;
}

// Four hex digits, highest first, with leading zeros kept: 1234 is 0x4D2 and gives "0x04d2". The
// mask cuts each shifted value down to one digit, which keeps the index within kHex.
std::string RandomUsbId() {
  static const char kHex[] = "0123456789abcdef";
  const auto id = static_cast<uint32_t>(RandomInt(0, 65535));
  std::string text = "0x";
  for (int shift = 12; shift >= 0; shift -= 4) text.push_back(kHex[(id >> shift) & 0x0F]);
  return text;
}

// Takes no identity: the serial number is drawn anew on each call, so the USB ids are what stays
// the same for a document that holds them.
bool GenericUvc(json& document, const std::string& firmwareVersion) {
  Frame f = BeginFrame(document);
  json& s = f.state;
  // Drawn in any case; ids the document already holds are the camera's
  // identity, as a box address is a bar's, and are kept: the camera is
  // found by them (by a mock directory's monitor, as decimal text).
  for (const char* key : {"vid", "pid"}) {
    std::string drawn = RandomUsbId();
    if (FindMember(s, key) == nullptr) s[key] = std::move(drawn);
  }
  // Without a version the member is left as the state had it, possibly absent; the other makers
  // fall back on a fixed version.
  if (!firmwareVersion.empty()) s["firmwareVersion"] = firmwareVersion;
  document["friendlyName"] = "Mock camera";
  // The drawn number is followed by the friendly name in brackets, so the text ends in "(Mock
  // camera)".
  const std::string serial = MakeMockSerialNumber() + "(" + document["friendlyName"].get<std::string>() + ")";
  document["serialNumber"] = serial;
  s["serialNumber"] = serial;
  Apply(s, GenericUvcTable());
  document["state"] = std::move(s);
  return f.live;
}

// --- ZEP system ------------------------------------------------------------------

void IdentityDefaults(json& document, const std::string& serial, const std::string& firmwareVersion) {
  // Gives a hub or component its identity, in the document and in its "state" alike. A
  // manufacturing build gets the zero values, even when a serial was passed in.
  RequireObjectDocument(document);
  std::string serialNumber = kEmptySlot;
  std::string boardSerial = kEmptySlot;
  std::string macAddress = kNoBarAddress;
  if (ReadText(document, "buildType", "\"buildType\"") != "manufacturing") {
    // A serial other than kEmptySlot is taken as it is; the board serial and MAC address are drawn
    // in either case.
    serialNumber = serial == kEmptySlot ? MakeMockSerialNumber() : serial;
    boardSerial = MakeMockSerialNumber();
    macAddress = MakeMockBoxAddress();
  }
  document["serialNumber"] = serialNumber;
  document["firmwareVersion"] = firmwareVersion.empty() ? std::string(kZepComponentVersion) : firmwareVersion;
  json state = CopyState(document);
  state["serialNumber"] = serialNumber;
  state["firmwareVersion"] = document["firmwareVersion"];
  state["boardSerialNumber"] = boardSerial;
  state["macAddress"] = macAddress;
  document["state"] = std::move(state);
}

// Has to run before the components are made: it sets all six slots to kEmptySlot, and ZepComponent
// then writes the serial numbers into those in use. The other way round the serial numbers would
// be wiped.
void ZepHub(json& document, const std::string& serial, const std::string& firmwareVersion) {
  IdentityDefaults(document, serial, firmwareVersion);
  AddTemplates("ZEP_SystemHub", document);
  // Copied after IdentityDefaults has written its members into "state"; an older copy would drop
  // them when it is moved back.
  json state = CopyState(document);
  for (const char* slot :
       {"ZEPAudioBar0", "ZEPAudioBar1", "ZEPAudioBar2", "ZEPAudioBar3", "ZEPMicPod0", "ZEPMicPod1"}) {
    state[slot] = kEmptySlot;
  }
  for (const char* test : {"poeLedTest", "emacSnakeTest", "rpiGpioTest", "poeDataTest", "audioAttenuation",
                           "audioLoopback", "audioClockVco"}) {
    state[test] = "0";
  }
  state["tapeLoopMode"] = "Normal";
  for (const char* flag :
       {"identifyBar0", "identifyBar1", "identifyBar2", "identifyBar3", "identifyPod0", "identifyPod1"}) {
    state[flag] = 1;
  }
  json components = CopyComponents(document);
  // The hub's record is added before those of its components, which gives the list its order: hub,
  // audio bars, microphone pods.
  components.push_back({{"model", "ZEP_SystemHub"}, {"serialNumber", document["serialNumber"]}});
  document["hardwareComponents"] = std::move(components);
  document["state"] = std::move(state);
}

// Makes one audio bar or microphone pod. With a hub, the component gets a document of its own
// under its slot, and its serial number goes into the hub's state. Standalone, the component is
// the whole document and takes the caller's serial.
void ZepComponent(json& document, const std::string& serial, int index, bool standalone,
                  const std::string& firmwareVersion, bool audioBar) {
  const char* model = audioBar ? "ZEP_AudioBar" : "ZEP_MicPod";
  json component;
  if (standalone) {
    component = document;
  } else {
    const json* buildType = FindMember(document, "buildType");
    // A part of a system starts from these two members alone. The build type has to be passed on,
    // since it decides the identity and the boot image below.
    component = {{"type", model}, {"buildType", buildType != nullptr ? *buildType : json()}};
  }
  const std::string slot = (audioBar ? "ZEPAudioBar" : "ZEPMicPod") + std::to_string(index);

  if (standalone) {
    IdentityDefaults(component, serial, firmwareVersion);
  } else {
    // kEmptySlot has a serial number drawn for each part, so the hub's own serial is not repeated
    // in its components.
    IdentityDefaults(component, kEmptySlot, "");
    json& systemState = document["state"];
    if (systemState.is_null()) systemState = json::object();
    if (!systemState.is_object()) ThrowTypeError("\"state\"", "object", systemState);
    systemState[slot] = component["serialNumber"];
    if (audioBar) {
      // Bars take ports 1 to 4 and pods 5 and 6, so index 0 is port 1 for a bar and port 5 for a
      // pod. A standalone bar is given no port here, a standalone pod is.
      component["portNumber"] = index + 1;
      component["deviceId"] = index + 1;
    }
  }
  if (!audioBar) {
    component["portNumber"] = index + 5;
    component["deviceId"] = index + 5;
  }
  component["model"] = model;
  AddTemplates(model, component);

  // Copied after the identity was written, so the serial numbers and MAC address are there for the
  // record built below.
  json state = CopyState(component);
  state["activeBootImage"] =
      ReadText(component, "buildType", "\"buildType\"") == "manufacturing" ? "F5" : "F2";
  state["firmwareVersion"] = firmwareVersion.empty() ? std::string(kZepComponentVersion) : firmwareVersion;
  for (const char* test : {"testAccel", "testMag", "ethLoopbackMode", "captureSweep", "playSweep"})
    state[test] = "0";
  for (const char* ok : {"i2cLedState", "fpgaState", "ddr4State"}) state[ok] = "1";
  if (audioBar) state["ledLevel"] = LedLevel();
  component["state"] = state;

  // Built while component still holds its members; the move below leaves it empty. A port or
  // device id the component does not have becomes null in the record.
  json entry = {{"model", component["model"]},
                {"portNumber", component.contains("portNumber") ? component["portNumber"] : json()},
                {"deviceId", component.contains("deviceId") ? component["deviceId"] : json()},
                {"serialNumber", component["serialNumber"]},
                {"state",
                 {{"serialNumber", state["serialNumber"]},
                  {"boardSerialNumber", state["boardSerialNumber"]},
                  {"macAddress", state["macAddress"]}}}};
  if (standalone) {
    document = std::move(component);
  } else {
    document[slot] = std::move(component);
  }
  // Read after the component was stored: standalone, the document was replaced as a whole, and its
  // list is the one that came along in the copy.
  json components = CopyComponents(document);
  components.push_back(std::move(entry));
  document["hardwareComponents"] = std::move(components);
}

// A component count: 0 when absent, clamped to [0, limit].
int ReadCount(const json& document, const char* key, int limit) {
  const json* value = FindMember(document, key);
  if (value == nullptr) return 0;
  double number = 0;
  const std::string where = std::string("\"") + key + "\"";
  switch (value->type()) {
    case json::value_t::number_integer:
      number = static_cast<double>(value->get<int64_t>());
      break;
    case json::value_t::number_unsigned:
      number = static_cast<double>(value->get<uint64_t>());
      break;
    case json::value_t::number_float:
      // Cuts toward zero: 2.9 counts as 2 and -0.5 as none.
      number = std::trunc(value->get<double>());
      break;
    case json::value_t::boolean:
      number = value->get<bool>() ? 1 : 0;
      break;
    default:
      ThrowTypeError(where, "number", *value);
  }
  // Written as a negated test so that NaN gives 0 as well. The limit is compared as a double
  // before the cast, so 1e300 gives the limit instead of an undefined conversion.
  if (!(number > 0)) return 0;
  return number > limit ? limit : static_cast<int>(number);
}

// One low bit per bar, filled from the bottom: three bars give 0x07. Counts outside 1 to 4 give 0,
// which adds nothing to the status byte.
uint8_t AudioBarBits(int bars) {
  switch (bars) {
    case 1:
      return 0x01;
    case 2:
      return 0x03;
    case 3:
      return 0x07;
    case 4:
      return 0x0F;
    default:
      return 0;
  }
}

// Pods use the bits 0x10 and 0x20, above the four of the bars, so the two results can be combined
// in one byte.
uint8_t MicPodBits(int pods) {
  switch (pods) {
    case 1:
      return 0x10;
    case 2:
      return 0x30;
    default:
      return 0;
  }
}

json Geometry() {
  json g = {{"x_limit_left", -3750}, {"x_limit_right", 3750}, {"y_limit_near", 0},
            {"y_limit_far", 7500},   {"z_limit_down", 2079},  {"z_limit_up", 2081}};
  struct Row {
    const char* name;
    const char* orientationKey;  // nullptr: no orientation member
    int x, y, z, mountType, orientation, wallGross, wallFine, ceilingGross, accelerometer, magnetometer;
  };
  // The orientation key is spelled out in each row because its form varies:
  // "bar1_orientation_to_bar0" but "bar2_to_bar0_orientation". The other keys are the row's name
  // plus a fixed ending.
  static const Row kRows[] = {
      {"bar0", nullptr, 0, 0, 2080, 0, 0, 0, 0, 0, 0, 0},
      {"bar1", "bar1_orientation_to_bar0", 111, 111, 2080, 0, 2, 1, 1, 0, 1, 1},
      {"bar2", "bar2_to_bar0_orientation", 222, 222, 2080, 0, 2, 1, 1, 0, 0, 0},
      {"bar3", "bar3_to_bar0_orientation", 333, 333, 2080, 0, 3, 0, 0, 0, 0, 0},
      {"pod0", "pod0_to_bar0_orientation", 444, 444, 2080, 0, 0, 0, 0, 0, 0, 0},
      {"pod1", "pod1_to_bar0_orientation", 555, 555, 2080, 0, 0, 0, 0, 0, 0, 0},
  };
  for (const Row& r : kRows) {
    // Needs to be a std::string: adding an ending to a plain char pointer would not compile.
    const std::string c = r.name;
    g[c + "_x"] = r.x;
    g[c + "_y"] = r.y;
    g[c + "_z"] = r.z;
    g[c + "_mount_type"] = r.mountType;
    if (r.orientationKey != nullptr) g[r.orientationKey] = r.orientation;
    g[c + "_wall_mount_gross"] = r.wallGross;
    g[c + "_wall_mount_fine"] = r.wallFine;
    g[c + "_ceiling_mount_gross"] = r.ceilingGross;
    g[c + "_accelerometer"] = r.accelerometer;
    g[c + "_magnetometer"] = r.magnetometer;
  }
  return g;
}

// The place of a component that has not been set: the same measures as a Geometry row, all zero
// and without the name in front.
json ComponentPlacement() {
  json p = json::object();
  for (const char* key : {"x", "y", "z", "mount_type", "orientation_to_bar0", "wall_mount_gross",
                          "wall_mount_fine", "ceiling_mount_gross", "accelerometer", "magnetometer"}) {
    p[key] = 0;
  }
  return p;
}

// Makes the hub, then its components, then the system's own state on top, and last marks the
// components in the device status. Counts come from the document, where an absent one means none.
bool ZepSystem(json& document, const std::string& serial, const std::string& firmwareVersion) {
  RequireObjectDocument(document);
  const int hubs = ReadCount(document, "ZEP_SystemHub_count", 1);
  int bars = ReadCount(document, "ZEP_AudioBar_count", kMaxZepAudioBars);
  int pods = ReadCount(document, "ZEP_MicPod_count", kMaxZepMicPods);
  if (hubs > 0) ZepHub(document, serial, firmwareVersion);
  const bool standalone = hubs == 0;
  if (standalone) {
    // Without a hub the component takes over the whole document, so there is room for just one
    // bar.
    if (bars > 1) bars = 1;
    if (pods > 1) {
      pods = 1;
      if (bars > 0) pods = 0;
    }
  }
  // Bars come before pods so that their records keep a fixed order; CarryComponentEntries pairs
  // old and new records by position.
  for (int i = 0; i < bars; ++i) ZepComponent(document, serial, i, standalone, firmwareVersion, true);
  for (int j = 0; j < pods; ++j) ZepComponent(document, serial, j, standalone, firmwareVersion, false);

  // Taken after the hub and components were made, because they write slot serial numbers and
  // identity into document["state"]. An earlier copy would undo that when it is moved back.
  json s = CopyState(document);
  const std::string buildType = ReadText(document, "buildType", "\"buildType\"");
  const bool manufacturing = buildType == "manufacturing";
  const bool live = buildType == "release" || buildType == "development";
  s["activeBootImage"] = manufacturing ? "F5" : "F2";
  Apply(s, ZepSystemTable());
  s["iotBlock"] = ReadText(s, "iotBlock", "\"state\"/\"iotBlock\"", "{}");

  bool result = true;
  if (live) {
    ApplyLiveBar(s, {&ArrayLive()}, ZepSystemLiveOverrides());
    // The room and placement members are filled in only when absent, as in Krn, so stored values
    // are kept.
    if (FindMember(s, "geometryInfo") == nullptr) s["geometryInfo"] = Geometry();
    if (FindMember(s, "roomDimensions") == nullptr) {
      s["roomDimensions"] = {{"x_limit_left", -3750}, {"x_limit_right", 3750}, {"y_limit_near", 0},
                             {"y_limit_far", 7500},   {"z_limit_down", 2079},  {"z_limit_up", 2081}};
    }
    if (FindMember(s, "userRoomDimensions") == nullptr) {
      s["userRoomDimensions"] = {{"x_limit_left", 0}, {"x_limit_right", 0}, {"y_limit_near", 0},
                                 {"y_limit_far", 0},  {"z_limit_down", 0},  {"z_limit_up", 0}};
    }
    for (const char* info :
         {"secondBarInfo", "thirdBarInfo", "fourthBarInfo", "firstPodInfo", "secondPodInfo"}) {
      if (FindMember(s, info) == nullptr) s[info] = ComponentPlacement();
    }
  } else if (manufacturing) {
    Apply(s, ManufacturingBarBase());
    Apply(s, ZepSystemManufacturingOverrides());
  } else {
    result = false;
  }
  document["state"] = std::move(s);

  if (result) {
    // Has to follow the move above, since the status text is read from and written to the
    // document. The byte at index 10 collects the components: in a live build with two bars and
    // one pod it is 0x01 | 0x03 | 0x10 = 0x13.
    DeviceStatusBytes status = ParseDeviceStatusList(document);
    status[10] = static_cast<uint8_t>(status[10] | AudioBarBits(bars) | MicPodBits(pods));
    if (!SetDeviceStatusText(status, document))
      throw DocumentError("\"state\"/\"deviceStatus\": cannot be written");
  }
  return result;
}

// ZEP component counts from the product type when the document lacks them.
void ResolveZepCounts(const std::string& productType, json& document) {
  // The type for a system; the branches below change it for a lone bar or pod. With all three
  // counts present it stays a hub's type, whatever the product type says.
  document["type"] = "ZEP_SystemHub";
  // One absent count is enough for all three to be worked out and overwritten below, so a document
  // cannot fix just the number of bars.
  if (FindMember(document, "ZEP_SystemHub_count") != nullptr &&
      FindMember(document, "ZEP_AudioBar_count") != nullptr &&
      FindMember(document, "ZEP_MicPod_count") != nullptr) {
    return;
  }
  int32_t hubs = 0;
  int32_t bars = 0;
  int32_t pods = 0;
  // Looked for anywhere in the name, and before "MP", so a name with both is taken as an audio
  // bar.
  if (productType.find("SP") != std::string::npos) {
    document["type"] = "ZEP_AudioBar";
    bars = 1;
  } else if (productType.find("MP") != std::string::npos) {
    document["type"] = "ZEP_MicPod";
    pods = 1;
  } else {
    hubs = 1;
    std::vector<std::string> parts;
    size_t start = 0;
    // Splits the name at each dash: "ZEP_A-2-1" gives "ZEP_A", "2" and "1". A dash at the end
    // gives an empty last piece.
    for (;;) {
      const size_t dash = productType.find('-', start);
      parts.push_back(
          productType.substr(start, dash == std::string::npos ? std::string::npos : dash - start));
      if (dash == std::string::npos) break;
      start = dash + 1;
    }
    // The second piece is the number of bars, the third that of pods: "ZEP_A-2-1" gives 2 and 1.
    // Pods are read only if the bars could be. ReadCount clamps the numbers later, not this step.
    if (parts.size() > 1 && detail::ParseLeadingInt32(parts[1], bars) && parts.size() > 2) {
      detail::ParseLeadingInt32(parts[2], pods);
    }
  }
  document["ZEP_SystemHub_count"] = hubs;
  document["ZEP_AudioBar_count"] = bars;
  document["ZEP_MicPod_count"] = pods;
}

// Writes the type and build type first, as the makers read them back from the document. Then it
// finds the identity and picks the maker.
bool MakeDefault(const std::string& productType, json& document, const std::string& buildType,
                 const std::string& firmwareVersion) {
  RequireObjectDocument(document);
  document["type"] = productType;
  document["buildType"] = buildType;

  std::string identity;
  const json state = CopyState(document);
  // The first one found wins: the document's serial number, its box address, the box address in
  // its state. Just when none is there is a new one drawn, a box address for the krn150 and
  // dual-krn and a serial number for the rest.
  if (FindMember(document, "serialNumber") != nullptr) {
    identity = ReadText(document, "serialNumber", "\"serialNumber\"");
  } else if (FindMember(document, "boxAddress") != nullptr) {
    identity = ReadText(document, "boxAddress", "\"boxAddress\"");
  } else if (FindMember(state, "boxAddress") != nullptr) {
    identity = ReadText(state, "boxAddress", "\"state\"/\"boxAddress\"");
  } else if (productType == "krn150" || productType == "dual-krn") {
    identity = MakeMockBoxAddress();
  } else {
    identity = MakeMockSerialNumber();
  }

  if (productType == "krn120") return Krn120(document, identity, firmwareVersion);
  if (productType == "krn150" || productType == "dual-krn")
    return DualKrn(document, identity, firmwareVersion);
  if (productType == "krn190" || productType == "krn160") return Krn(document, identity, firmwareVersion);
  if (productType == "vyc70") return Vyc70(document, identity, firmwareVersion);
  if (productType == "generic-uvc") return GenericUvc(document, firmwareVersion);
  // Matched by a part of the name, unlike the exact names above, because these names carry
  // component counts.
  if (productType.find("ZEP_") != std::string::npos || productType.find("morlind") != std::string::npos) {
    // Must come first: ZepSystem takes an absent count as 0 and would make no components.
    ResolveZepCounts(productType, document);
    return ZepSystem(document, identity, firmwareVersion);
  }
  // An unknown product type gives false, not an exception, with "type" and "buildType" already in
  // the document.
  return false;
}

// Puts the JSON together as text, which keeps the members in this order; an nlohmann::json object
// would sort its keys. Each part after the first brings its own leading comma, so a new part has
// to start with one.
std::string BuildMixerEngineText() {
  const std::string eq = R"({"low":0,"mid":0,"high":0})";
  std::string text = "{";
  text += R"("microphoneConfiguration":{"eq":)" + eq +
          R"(,"automaticGainControlEnabled":true,"noiseSuppressionEnabled":false})";
  for (int i = 1; i <= 4; ++i) {
    text += ",\"auxIn" + std::to_string(i) + "\":";
    text +=
        R"({"channelType":0,"intendedUse":0,"channelEnabled":false,"configured":false,"auxGateLevel":-40,)"
        R"("signalLevelGain":0,"vamGateEnabled":false,"vamGateThresholdLevel":64,)"
        R"("vamGateAttackTimeMilliseconds":40,"vamGateHoldTimeMilliseconds":160,)"
        R"("vamGateCloseThresholdPercentage":100,"vamGateDecayTimeMilliseconds":160,)"
        R"("microphoneDuckingEnabled":false,"sendToUSBEnabled":false,"additionalSpeakerGainLevel":0,)"
        R"("additionalUSBGainLevel":0,"hostVolumeControlEnabled":true,"presenterModeUseEnabled":false,)"
        R"("compressorEnabled":false,"limiterEnabled":true,"fullSyncMuteMode":null})";
  }
  for (int i = 1; i <= 2; ++i) {
    text += ",\"auxOut" + std::to_string(i) + "\":";
    text += R"({"channelType":0,"channelEnabled":false,"configured":false,"signalLevelGain":0,)"
            R"("noiseSuppressionEnabled":false,"outputMix":{"zepMicEnabled":false,"usbSpeakerEnabled":false,)"
            R"("rpiInputEnabled":false,"auxIn1Enabled":false,"auxIn2Enabled":false,"auxIn3Enabled":false,)"
            R"("auxIn4Enabled":false}})";
  }
  text += R"(,"subwoofer":{"crossoverFrequencyHz":125})";
  text += R"(,"speakerEq":{"programAudioEq":)" + eq + R"(,"uccAudioEq":)" + eq + "}";
  // These names count from 1, while the slots of the system document, such as ZEPAudioBar0, count
  // from 0.
  for (const char* slot : {"audioBar1", "audioBar2", "audioBar3", "audioBar4", "micPod1", "micPod2"}) {
    text += ",\"" + std::string(slot) + "\":";
    text += R"({"signalInputType":0,"roomPlacement":0,"attenuation":0,"noiseReductionLevel":1})";
  }
  text += R"(,"nonPCVolumeLevel":25})";
  return text;
}

}  // namespace

// Builds the text on the first call and returns the same object from then on, so the reference may
// be kept.
const std::string& DefaultMixerEngineText() {
  static const platform::NoDestructor<std::string> text(BuildMixerEngineText());
  return *text;
}

// The makers write into the document as they go, so after a failure it may already hold some new
// members, such as "type".
bool MakeDefaultDeviceStatus(const std::string& productType, MockDeviceFile& document,
                             const std::string& buildType, const std::string& firmwareVersion,
                             std::string* error) noexcept {
  return detail::Guarded(error,
                         [&] { return MakeDefault(productType, document, buildType, firmwareVersion); });
}

// Makes the defaults for an existing mock file. Just the identity, the component counts and, for a
// generic camera, the USB ids are copied over; other settings of the file do not reach the result.
bool BuildDefaultStatusForMockFile(const MockDeviceFile& mockFile, MockDeviceFile& defaults,
                                   std::string* error) noexcept {
  return detail::Guarded(error, [&] {
    json built = json::object();
    for (const char* key : {"serialNumber", "boxAddress"}) {
      if (const json* v = FindMember(mockFile, key)) built[key] = *v;
    }
    const json* state = FindMember(mockFile, "state");
    for (const char* key : {"boxAddress", "barAddressPrimary", "barAddressSecondary", "iotBlock"}) {
      if (state == nullptr) break;
      // operator[] creates "state" on the first member found, so a file without such members gets
      // no empty state.
      if (const json* v = FindMember(*state, key)) built["state"][key] = *v;
    }
    for (const char* key : {"ZEP_SystemHub_count", "ZEP_AudioBar_count", "ZEP_MicPod_count"}) {
      const json* v = FindMember(mockFile, key);
      if (v == nullptr) continue;
      // Whole numbers pass unchanged, however large; ReadCount limits them when the system is
      // made.
      if (v->is_number_integer()) {
        built[key] = *v;
      } else if (v->is_number_float()) {
        const double d = std::trunc(v->get<double>());
        // The bounds are tested before the cast, because converting a double outside the int32
        // range is undefined: 3e9 becomes 2147483647, and 2.7 is cut to 2. The lowest value is
        // written as a difference since 2147483648 does not fit an int.
        built[key] = d > 2147483647.0    ? 2147483647
                     : d < -2147483648.0 ? -2147483647 - 1
                                         : static_cast<int32_t>(d);
      } else if (v->is_boolean()) {
        built[key] = v->get<bool>() ? 1 : 0;
      } else {
        ThrowTypeError(std::string("\"") + key + "\"", "number", *v);
      }
    }
    const std::string type = ReadText(mockFile, "type", "\"type\"", "krn150");
    // With the ids in the state GenericUvc keeps them instead of the drawn ones.
    if (type == "generic-uvc" && state != nullptr) {
      for (const char* key : {"vid", "pid"}) {
        if (const json* v = FindMember(*state, key)) built["state"][key] = *v;
      }
    }
    // A file that names no build type is treated as a development build, and one without a type as
    // a krn150.
    const std::string buildType = ReadText(mockFile, "buildType", "\"buildType\"", "development");
    std::string firmwareVersion;
    if (state != nullptr)
      firmwareVersion = ReadText(*state, "firmwareVersion", "\"state\"/\"firmwareVersion\"", "");
    // All reads from mockFile are over at this point, so the caller may pass the same document as
    // source and target.
    defaults = std::move(built);
    return MakeDefault(type, defaults, buildType, firmwareVersion);
  });
}

namespace {

// Has to match the slot names that ZepHub and ZepComponent build, otherwise KeepIdentity passes
// over a component.
const char* const kZepSlots[] = {"ZEPAudioBar0", "ZEPAudioBar1", "ZEPAudioBar2",
                                 "ZEPAudioBar3", "ZEPMicPod0",   "ZEPMicPod1"};

// `key` of `from` into `to` (as `toKey`, when given), where `from` holds it
// as a text that is not empty and `to` is an object.
void CarryText(const json& from, json& to, const char* key, const char* toKey = nullptr) {
  if (!from.is_object() || !to.is_object()) return;
  const auto it = from.find(key);
  if (it == from.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return;
  // Adds the member when the target has none, so an identity can appear that the defaults did not
  // have.
  to[toKey != nullptr ? toKey : key] = *it;
}

// The pointer refers into the document and is valid until that member is replaced or removed. A
// member that is absent or not an object gives null.
json* MemberObject(json& document, const char* key) {
  if (!document.is_object()) return nullptr;
  const auto it = document.find(key);
  return it != document.end() && it->is_object() ? &*it : nullptr;
}

const json* MemberObject(const json& document, const char* key) {
  if (!document.is_object()) return nullptr;
  const auto it = document.find(key);
  return it != document.end() && it->is_object() ? &*it : nullptr;
}

// The identity members of one device document (the system's or a
// component's) and of its "state".
void CarryDocumentIdentity(const json& from, json& to) {
  for (const char* key : {"serialNumber", "boxAddress"}) CarryText(from, to, key);
  const json* fromState = MemberObject(from, "state");
  json* toState = MemberObject(to, "state");
  // The members outside "state" have been carried by now, even if one side has no state.
  if (fromState == nullptr || toState == nullptr) return;
  for (const char* key : {"serialNumber", "boardSerialNumber", "macAddress", "boxAddress",
                          "barAddressPrimary", "barAddressSecondary"}) {
    CarryText(*fromState, *toState, key);
  }
}

void CarryComponentEntries(const json& from, json& to) {
  const auto fromList = from.find("hardwareComponents");
  const auto toList = to.find("hardwareComponents");
  if (fromList == from.end() || toList == to.end() || !fromList->is_array() || !toList->is_array()) return;
  // Pairs records by position, up to the end of the shorter list; records beyond it are left
  // alone.
  for (std::size_t i = 0; i < fromList->size() && i < toList->size(); ++i) {
    const json& was = (*fromList)[i];
    json& entry = (*toList)[i];
    if (!was.is_object() || !entry.is_object()) continue;
    const auto model = was.find("model");
    const auto newModel = entry.find("model");
    // A different model at the same place means the lists do not line up there. With [hub, bar,
    // pod] against [hub, bar, bar, pod], the third pair is skipped and the new pod keeps what
    // AlignComponentRecords gave it.
    if (model == was.end() || newModel == entry.end() || *model != *newModel) continue;
    for (const char* key : {"serialNumber", "macAddress"}) CarryText(was, entry, key);
    const json* wasState = MemberObject(was, "state");
    json* state = MemberObject(entry, "state");
    if (wasState == nullptr || state == nullptr) continue;
    for (const char* key : {"serialNumber", "boardSerialNumber", "macAddress"})
      CarryText(*wasState, *state, key);
  }
}

// The slot component document of a ZEP system that a record of `model` at
// `port` stands for; the document itself for a lone audio bar's or
// microphone pod's own record; null for none.
const json* ComponentOfRecord(const json& document, const json& model, const json& port) {
  for (const char* slot : kZepSlots) {
    const json* component = MemberObject(document, slot);
    if (component == nullptr) continue;
    const auto itsModel = component->find("model");
    const auto itsPort = component->find("portNumber");
    // The model alone is not enough, as several bars of one system share it; the port tells them
    // apart.
    if (itsModel != component->end() && *itsModel == model && itsPort != component->end() && *itsPort == port)
      return component;
  }
  // Compared by model alone, since a lone audio bar's document has no port number to match.
  const auto own = document.find("model");
  return own != document.end() && *own == model ? &document : nullptr;
}

// The component records name the identities the document holds: a bar's
// connection module its box address, each of its bars its port's bar
// address; a ZEP hub's record the hub's serial number, each audio bar's and
// microphone pod's record (a lone one's own too) the serial numbers and MAC
// address of its component document.
void AlignComponentRecords(json& document) {
  // The cast picks the const overload, as the state is only read here while the records change.
  const json* state = MemberObject(static_cast<const json&>(document), "state");
  const auto list = document.find("hardwareComponents");
  if (list == document.end() || !list->is_array()) return;
  for (json& entry : *list) {
    if (!entry.is_object()) continue;
    const auto model = entry.find("model");
    if (model == entry.end()) continue;
    const auto port = entry.find("portNumber");
    if (*model == "BridgeBox") {
      if (state != nullptr) CarryText(*state, entry, "boxAddress", "macAddress");
    } else if (*model == "Bar") {
      // The port is tested for presence before its value is read. A bar record with a port other
      // than 1 or 2 keeps its address.
      if (state != nullptr && port != entry.end() && (*port == 1 || *port == 2))
        CarryText(*state, entry, *port == 1 ? "barAddressPrimary" : "barAddressSecondary", "macAddress");
    } else if (*model == "ZEP_SystemHub") {
      CarryText(document, entry, "serialNumber");
    } else if (*model == "ZEP_AudioBar" || *model == "ZEP_MicPod") {
      // A record without a port is looked up with null, which no slot with a numeric port matches,
      // so just the document itself can answer for it.
      const json* component = ComponentOfRecord(document, *model, port != entry.end() ? *port : json());
      if (component == nullptr) continue;
      CarryText(*component, entry, "serialNumber");
      const json* itsState = MemberObject(*component, "state");
      json* recordState = MemberObject(entry, "state");
      if (itsState == nullptr || recordState == nullptr) continue;
      for (const char* key : {"serialNumber", "boardSerialNumber", "macAddress"})
        CarryText(*itsState, *recordState, key);
    }
  }
}

}  // namespace

// Carries the identity in three steps: the system and its slot components, then the records made
// to agree with them, then the texts of the old records. `from` stays unchanged.
bool KeepIdentity(const MockDeviceFile& from, MockDeviceFile& to) noexcept {
  try {
    // With a side that is not an object there is nothing to carry, and that counts as a success.
    if (!from.is_object() || !to.is_object()) return true;
    CarryDocumentIdentity(from, to);
    const json* fromState = MemberObject(from, "state");
    json* toState = MemberObject(to, "state");
    for (const char* slot : kZepSlots) {
      // The serial number under this name in the hub's state; the component document of the same
      // name is handled below, and each may exist without the other.
      if (fromState != nullptr && toState != nullptr) CarryText(*fromState, *toState, slot);
      const json* component = MemberObject(from, slot);
      json* reset = MemberObject(to, slot);
      if (component != nullptr && reset != nullptr) CarryDocumentIdentity(*component, *reset);
    }
    // The records the defaults drew for the device's parts name the
    // identities kept; the records the document held stay as they were.
    AlignComponentRecords(to);
    // Has to come after the alignment: where old and new records match, the old texts overwrite
    // the aligned ones. In reverse order the alignment would win.
    CarryComponentEntries(from, to);
    // The records a serial number write keeps in the state (the defaults
    // have none).
    if (fromState != nullptr && toState != nullptr) {
      // The whole list is copied, and only into a state without one, so a list already there is
      // not replaced.
      const auto records = fromState->find("hardwareComponents");
      if (records != fromState->end() && !toState->contains("hardwareComponents"))
        (*toState)["hardwareComponents"] = *records;
    }
  } catch (const std::exception&) {
    // Only an allocation can fail here: part of the identity may be
    // carried, so the caller does not reset with `to`.
    return false;
  }
  return true;
}

// Writes neither "type" nor "buildType", unlike MakeDefaultDeviceStatus. The document has to bring
// its build type, which selects the live or manufacturing tables.
bool MakeKrn120DefaultStatus(MockDeviceFile& document, const std::string& identity,
                             const std::string& firmwareVersion, std::string* error) noexcept {
  return detail::Guarded(error, [&] { return Krn120(document, identity, firmwareVersion); });
}

// The document's "type" has to be set as well: "dual-krn" is what gives it a second bar.
bool MakeDualKrnDefaultStatus(MockDeviceFile& document, const std::string& identity,
                              const std::string& firmwareVersion, std::string* error) noexcept {
  return detail::Guarded(error, [&] { return DualKrn(document, identity, firmwareVersion); });
}

// Here too "type" has to be in the document, since it selects the krn190 values.
bool MakeKrnDefaultStatus(MockDeviceFile& document, const std::string& identity,
                          const std::string& firmwareVersion, std::string* error) noexcept {
  return detail::Guarded(error, [&] { return Krn(document, identity, firmwareVersion); });
}

// The document is filled for any build type, but the result is true for a live build alone.
bool MakeVyc70DefaultStatus(MockDeviceFile& document, const std::string& identity,
                            const std::string& firmwareVersion, std::string* error) noexcept {
  return detail::Guarded(error, [&] { return Vyc70(document, identity, firmwareVersion); });
}

// Has no identity parameter because the serial number is drawn inside.
bool MakeGenericUvcDefaultStatus(MockDeviceFile& document, const std::string& firmwareVersion,
                                 std::string* error) noexcept {
  return detail::Guarded(error, [&] { return GenericUvc(document, firmwareVersion); });
}

// Reads the counts from the document and does not work them out from a product name. Without them
// no hub, bar or pod is made.
bool MakeZepSystemDefaultStatus(MockDeviceFile& document, const std::string& serial,
                                const std::string& firmwareVersion, std::string* error) noexcept {
  return detail::Guarded(error, [&] { return ZepSystem(document, serial, firmwareVersion); });
}

}  // namespace bexlon::mock
