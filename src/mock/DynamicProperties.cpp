/*
 * Gives mock devices property values that change from read to read. A constant table holds one
 * template per property; the set for a product and build type is copied from it into the document,
 * where a mock file's own templates may also stand. A read walks the templates that match the
 * property name, and their generators leave either finished bytes, one working number, or one
 * number per location letter. A last step picks the byte layout from the property name alone and
 * notes some of the values in "state". The document is the only memory between reads: sequence
 * positions live there, and a location stored there takes precedence over the drawn one.
 */
#include "mock/DynamicProperties.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <map>

#include "Utilities/ByteOrder.h"
#include "mock/MockRandom.h"
#include "mock/detail/DocumentChecks.h"
#include "platform/NoDestructor.h"

namespace bexlon::mock {

namespace {

using json = nlohmann::json;
using detail::DocumentError;
using detail::FindMember;
using detail::ThrowTypeError;

// Puts the generator name at index 0 and the numbers from index 1, the layout TemplateNumber and
// Generate read by position: "randomRange" with {64, 72} becomes ["randomRange", 64, 72]. The
// numbers are 64-bit because the upper limit 4294967295 does not fit in a signed 32-bit integer.
json MakeTemplate(const char* generator, std::initializer_list<int64_t> numbers) {
  json t = json::array({generator});
  for (int64_t n : numbers) t.push_back(n);
  return t;
}

// Every template a product type can receive, by key.
const std::map<std::string, json>& TemplateTable() {
  // A function-local static is initialised once, on the first call, even when several threads
  // arrive together. After that the table is only read, so callers need no lock for it.
  static const platform::NoDestructor<std::map<std::string, json>> table([] {
    std::map<std::string, json> t;
    auto put = [&t](std::initializer_list<const char*> keys, const json& value) {
      for (const char* key : keys) t[key] = value;
    };
    put({"/coreMaxTemperature", "/coreTemperature", "/core1MaxTemperature", "/core1Temperature",
         "/roomTemperature"},
        MakeTemplate("randomRange", {64, 72}));
    put({"/ambientLightSensor"}, MakeTemplate("randomRange", {40, 100}));
    put({"/backgroundNoiseLevel", "/rt60"}, MakeTemplate("randomRange", {0, 100}));
    put({"/echoAttenuationLevel", "/signalToNoiseRatio"}, MakeTemplate("randomRange", {-30, 70}));
    put({"/locationInformation/x", "/locationInfoext/x", "/locationInfoTdoa/x"},
        MakeTemplate("randomRange", {-4500, 4500}));
    put({"/locationInformation/y", "/locationInfoext/y", "/locationInfoTdoa/y"},
        MakeTemplate("randomRange", {0, 9000}));
    put({"/locationInformation/z", "/locationInfoext/z", "/locationInfoTdoa/z"},
        MakeTemplate("randomRange", {0, 1000}));
    // The upper limit comes back from TemplateNumber as -1, and the "unsignedRandomRange" branch
    // of Generate turns it into 4294967295 again. With plain "randomRange" the limits of "r" and
    // "s" would be read as 0 and -1.
    put({"/locationInformation/p", "/locationInfoext/r", "/locationInfoext/s", "/locationInfoTdoa/r",
         "/locationInfoTdoa/s"},
        MakeTemplate("unsignedRandomRange", {0, 4294967295LL}));
    put({"/locationInfoext/n", "/locationInfoext/f", "/locationInfoTdoa/n", "/locationInfoTdoa/f"},
        MakeTemplate("randomRange", {0, 1}));
    // Both ends are 1, so the draw has one possible value, and the flag bit for "d" is set unless
    // the stored location says otherwise.
    put({"/locationInfoext/d", "/locationInfoTdoa/d"}, MakeTemplate("randomRange", {1, 1}));
    // The first number of a sequence is the count of values, not a value: here 20, followed by the
    // values 1 to 20. RunSequence relies on the two agreeing.
    put({"/voiceAmpRmsLevel"}, MakeTemplate("byteSequence", {20, 1,  2,  3,  4,  5,  6,  7,  8,  9, 10,
                                                             11, 12, 13, 14, 15, 16, 17, 18, 19, 20}));
    put({"/gpioStatus", "/poeRunctrl"}, MakeTemplate("randomByte", {0, 1}));
    put({"/poeInterrupt"}, MakeTemplate("randomByte", {0, 255}));
    put({"/ampVoltage"}, MakeTemplate("randomByte", {10, 100}));
    put({"/auxInDetect", "/auxOutDetect"}, MakeTemplate("byteSequence", {2, 1, 6}));
    put({"/testEeprom", "/testAccel", "/testMag", "/captureSweep", "/playSweep"},
        MakeTemplate("byteSequence", {3, 1, 128, 6}));
    put({"/testEmmc", "/testEmmcChip1"}, MakeTemplate("wordSequence", {3, 1, 32768, 4096}));
    put({"/poe0Status", "/poe1Status"}, MakeTemplate("randomBytes", {9, 0, 255}));
    // The last numbers of these two loops, 5 and 6, must be at least the ones given to AddNumbered
    // below, which looks up each key it builds.
    for (int i = 0; i <= 5; ++i) {
      t["/poeStatus" + std::to_string(i)] = MakeTemplate("randomBytes", {10, 0, 255});
      t["/poeCurrent" + std::to_string(i)] = MakeTemplate("randomBytes", {3, 0, 255});
      t["/poeVoltage" + std::to_string(i)] = MakeTemplate("randomBytes", {3, 0, 255});
    }
    put({"/poeGlobalStatus"}, MakeTemplate("randomBytes", {7, 0, 255}));
    put({"/audioCodecRegister", "/poeControllerRegister", "/accelState", "/magState"},
        MakeTemplate("randomBytes", {8, 0, 255}));
    for (int i = 0; i <= 6; ++i) {
      t["/poeGigabitRegister" + std::to_string(i)] = MakeTemplate("randomBytes", {8, 0, 255});
    }
    return t;
  }());
  return *table;
}

// Copies the templates, so later edits to a document do not reach the shared table. A key without
// an entry in TemplateTable makes at() throw std::out_of_range, so a new property needs its table
// entry first.
void AddKeys(json& set, std::initializer_list<const char*> keys) {
  const auto& table = TemplateTable();
  for (const char* key : keys) set[key] = table.at(key);
}

// Each character of `letters` is one part of the location: "locationInformation" with "xyzp" adds
// four keys, from "/locationInformation/x" to "/locationInformation/p". As in AddKeys, each must
// be in the table.
void AddLocationKeys(json& set, const std::string& family, const char* letters) {
  const auto& table = TemplateTable();
  for (const char* l = letters; *l != '\0'; ++l) {
    std::string key = "/" + family + "/" + *l;
    set[key] = table.at(key);
  }
}

// `last` is included: "/poeStatus" with 5 adds six keys, "/poeStatus0" to "/poeStatus5".
void AddNumbered(json& set, const std::string& stem, int last) {
  const auto& table = TemplateTable();
  for (int i = 0; i <= last; ++i) {
    std::string key = stem + std::to_string(i);
    set[key] = table.at(key);
  }
}

bool IsLocationName(const std::string& name) { return name.find("locationInfo") != std::string::npos; }

// Element `index` of a template read as a 32-bit integer: a fraction is
// truncated, an integer keeps its low 32 bits, a boolean counts as 0 or 1. A
// floating-point number whose whole part does not fit in 32 bits (signed or
// unsigned) is refused: it has no 32-bit value to keep.
int32_t TemplateNumber(const json& tpl, size_t index, const std::string& where) {
  // Index 0 is the generator name, so numbers start at 1. A template that is too short is reported
  // as a null where a number was expected, rather than read past its end.
  if (index >= tpl.size()) ThrowTypeError(where, "number", json());
  const json& v = tpl[index];
  switch (v.type()) {
    case json::value_t::number_integer:
      // Conversion to an unsigned type is defined as modulo 2^32, which keeps the low bits:
      // 4294967295 becomes 0xFFFFFFFF and is returned as -1. Callers that want the unsigned value
      // cast it back.
      return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v.get<int64_t>())));
    case json::value_t::number_unsigned:
      return static_cast<int32_t>(static_cast<uint32_t>(v.get<uint64_t>()));
    case json::value_t::number_float: {
      const double d = std::trunc(v.get<double>());
      // The test is written as a negated "in range" so that NaN, for which both comparisons are
      // false, is refused too.
      if (!(d >= -2147483648.0 && d <= 4294967295.0)) {
        throw DocumentError(where + ": number out of range");
      }
      // The step through int64_t matters for negative numbers: converting a negative double
      // straight to an unsigned type is undefined. So -1.5, truncated to -1, gives -1.
      return static_cast<int32_t>(static_cast<uint32_t>(static_cast<int64_t>(d)));
    }
    case json::value_t::boolean:
      return v.get<bool>() ? 1 : 0;
    default:
      ThrowTypeError(where, "number", v);
  }
}

// The document's "state" object for a write, created when absent.
json& WritableState(json& document) {
  if (document.is_null()) document = json::object();
  if (!document.is_object()) ThrowTypeError("mock document", "object", document);
  // operator[] inserts a null member when "state" is absent, and the next line turns it into an
  // object. A "state" of another type is reported and left as it was, not overwritten.
  json& state = document["state"];
  if (state.is_null()) state = json::object();
  if (!state.is_object()) ThrowTypeError("\"state\"", "object", state);
  return state;
}

// Index held in "state"/name: an integer gives itself, anything else -1.
int64_t SequenceIndex(const json& state, const std::string& name) {
  auto it = state.find(name);
  if (it == state.end()) return -1;
  // Tested before is_number_integer, which is also true for unsigned numbers. A value above the
  // int64_t maximum would turn negative or meaningless if cast, so it counts as no index.
  if (it->is_number_unsigned()) {
    uint64_t v = it->get<uint64_t>();
    return v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? -1 : static_cast<int64_t>(v);
  }
  if (it->is_number_integer()) return it->get<int64_t>();
  return -1;
}

// Emits the value at the index held in "state" and stores the next index. With ["byteSequence", 2,
// 1, 6] and index 0, the reads give 1, then 6, and the index becomes -1; further reads give 0. An
// absent index also counts as -1, so such a sequence starts only once "state"/name is set to 0.
// "voiceAmpRmsLevel" alone starts by itself and wraps around.
void RunSequence(const std::string& generator, const json& tpl, const std::string& name,
                 const std::string& where, json& document, std::vector<uint8_t>& result) {
  const int32_t n = TemplateNumber(tpl, 1, where);
  json& state = WritableState(document);
  const bool cycling = name == "voiceAmpRmsLevel";
  if (cycling) {
    // The level sequence never stops: any index that cannot name an element
    // (absent, not an integer, negative, at or beyond n) restarts it at 0.
    const int64_t held = SequenceIndex(state, name);
    auto it = state.find(name);
    const bool integer = it != state.end() && it->is_number_integer();
    if (!integer || held < 0 || held >= n) state[name] = 0;
  }
  int64_t i = SequenceIndex(state, name);
  int32_t u = 0;
  if (i >= 0 && i < n) {
    // The offset 2 skips the generator name and the count. If the count promises more values than
    // the template lists, this throws before the index is advanced.
    u = TemplateNumber(tpl, static_cast<size_t>(i) + 2, where);
    ++i;
  } else {
    i = -1;
  }
  const auto bits = static_cast<uint32_t>(u);
  if (generator == "dwordSequence") {
    utilities::AppendBe32(result, bits);
  } else if (generator == "wordSequence") {
    utilities::AppendBe16(result, static_cast<uint16_t>(bits));
  } else {
    result.push_back(static_cast<uint8_t>(bits));
  }
  // A cycle count below 1 has no first element to return to: the index stays
  // at -1 instead of being taken modulo zero.
  if (cycling && n >= 1) i = i % n;
  // For the cycling sequence, index 19 of 20 emits the last value, then 20 % 20 stores 0. For the
  // others, reaching n stores -1, the mark of a finished sequence.
  state[name] = i < n ? i : -1;
}

// Links the letter that ends a template key, under which Generate files the drawn number, to the
// member name the same part has in the location object in "state".
struct LocationPart {
  char letter;
  const char* member;
};

// A member present in the stored object wins over the drawn number, so a location written to
// "state" is replied unchanged on each read. A part with neither a stored member nor a draw is 0.
int32_t LocationValue(const json& stored, const LocationPart& part,
                      const std::map<char, int32_t>& components) {
  if (stored.is_object() && stored.contains(part.member)) return JsonGetInt32({part.member}, stored);
  auto it = components.find(part.letter);
  return it == components.end() ? 0 : it->second;
}

// Turns the numbers Generate collected into reply bytes, after any bytes the generators have
// already appended. For a name not handled here the result stays as the generators left it and
// `working` is dropped, so a new "randomRange" property must be added to one of these lists or it
// replies with no bytes.
void EncodeByName(const std::string& name, int32_t working, const std::map<char, int32_t>& components,
                  json& document, std::vector<uint8_t>& result) {
  static const char* const kTwoByte[] = {"rt60", "echoAttenuationLevel", "signalToNoiseRatio",
                                         "backgroundNoiseLevel"};
  static const char* const kFourByte[] = {"ambientLightSensor", "coreTemperature",     "coreMaxTemperature",
                                          "core1Temperature",   "core1MaxTemperature", "upTime",
                                          "upTimeChip1"};
  const auto bits = static_cast<uint32_t>(working);
  for (const char* n : kTwoByte) {
    if (name == n) {
      // Keeps the low 16 bits in two's complement: -30 is sent as FF E2, while "state" receives
      // the signed number -30.
      utilities::AppendBe16(result, static_cast<uint16_t>(bits));
      WritableState(document)[name] = working;
      return;
    }
  }
  for (const char* n : kFourByte) {
    if (name == n) {
      AppendUInt32BigEndian(bits, result);
      WritableState(document)[name] = working;
      return;
    }
  }
  // One byte, and unlike the names above the value is not noted in "state".
  if (name == "roomTemperature") {
    result.push_back(static_cast<uint8_t>(bits));
    return;
  }
  // The reply bytes are already complete here; only a readable copy goes to "state". The bytes 10
  // and 255 give the text "0x0a, 0xff", and an empty result gives "0".
  if (name == "poe0Status" || name == "poe1Status") {
    static const char kHex[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < result.size(); ++i) {
      if (i != 0) text += ", ";
      text += "0x";
      text.push_back(kHex[result[i] >> 4]);
      text.push_back(kHex[result[i] & 0x0F]);
    }
    WritableState(document)[name] = text.empty() ? std::string("0") : text;
    return;
  }
  if (!IsLocationName(name)) return;

  // Stays null when there is no "state" object or no member of this name; LocationValue then falls
  // back to the drawn components.
  json stored;
  if (const json* state = FindMember(document, "state"); state != nullptr && state->is_object()) {
    if (auto it = state->find(name); it != state->end()) stored = *it;
  }
  // Five big-endian 32-bit numbers and a 16-bit flag word, 22 bytes in all. The order of the array
  // entries is the order on the wire.
  if (name == "locationInfoext") {
    static const LocationPart kWide[] = {
        {'x', "x"}, {'y', "y"}, {'z', "z"}, {'s', "bp_level_smooth"}, {'r', "bp_level_raw"}};
    for (const auto& part : kWide) {
      AppendUInt32BigEndian(static_cast<uint32_t>(LocationValue(stored, part, components)), result);
    }
    static const LocationPart kFlags[] = {{'f', "bp_far_end"},
                                          {'n', "bp_noise"},
                                          {'p', "bp_speaker"},
                                          {'a', "bp_voice_amp_signal"},
                                          {'d', "bp_voice_activity_detected"}};
    // The position in kFlags is the bit number, so reordering the entries changes the reply. Only
    // a value of exactly 1 sets a bit: "f" and "d" at 1 and the rest at 0 give 1 + 16 = 17, sent
    // as 00 11. The built-in sets have no template for "p" or "a" in this family, so with them
    // those two bits depend on the stored object.
    uint16_t flags = 0;
    for (size_t bit = 0; bit < std::size(kFlags); ++bit) {
      if (LocationValue(stored, kFlags[bit], components) == 1)
        flags = static_cast<uint16_t>(flags | (1u << bit));
    }
    utilities::AppendBe16(result, flags);
    return;
  }
  // The remaining location names get four 32-bit numbers, 16 bytes, in little-endian order, unlike
  // the layout above: an x of -4500 is sent as 6C EE FF FF.
  static const LocationPart kParts[] = {{'x', "x"}, {'y', "y"}, {'z', "z"}, {'p', "power"}};
  for (const auto& part : kParts) {
    utilities::AppendLe32(result, static_cast<uint32_t>(LocationValue(stored, part, components)));
  }
}

// Runs each matching template in key order, then encodes. Single numbers travel in `working`,
// where a later match replaces an earlier one; location parts travel in `components`; byte
// generators and sequences append to `result` directly.
std::vector<uint8_t> Generate(const std::string& name, json& document) {
  std::vector<uint8_t> result;
  int32_t working = 0;
  std::map<char, int32_t> components;
  const bool location = IsLocationName(name);

  const json* templates = FindMember(document, "dynamicProperties");
  if (templates != nullptr && !templates->is_object()) {
    ThrowTypeError("\"dynamicProperties\"", "object", *templates);
  }
  if (templates != nullptr) {
    // Members of "dynamicProperties" stay in place while "state" changes: both
    // live in the same ordered map, whose insertions move no other element.
    for (auto it = templates->begin(); it != templates->end(); ++it) {
      const std::string& key = it.key();
      // The first occurrence of the name must end the key, so "coreTemperature" matches
      // "/coreTemperature". A location name may be followed by more text, because its keys go on
      // with "/" and a letter. The start is not tied down: a name that is only the tail of several
      // keys runs them all.
      const size_t p = key.find(name);
      if (p == std::string::npos) continue;
      if (p + name.size() != key.size() && !location) continue;

      // The shape is checked only after the name has matched, so a malformed template does not
      // disturb reads of properties that do not match its key.
      const std::string where = "dynamic property \"" + key + "\"";
      const json& tpl = it.value();
      if (tpl.is_null()) ThrowTypeError(where, "string", tpl);
      if (!tpl.is_array()) ThrowTypeError(where, "array", tpl);
      if (tpl.empty()) ThrowTypeError(where, "string", json());
      if (!tpl[0].is_string()) ThrowTypeError(where, "string", tpl[0]);
      const std::string& generator = tpl[0].get_ref<const std::string&>();

      // The missing first letter lets one test cover both "randomRange" and "unsignedRandomRange",
      // whose R differs in case.
      if (generator.find("andomRange") != std::string::npos) {
        const int32_t lo = TemplateNumber(tpl, 1, where);
        const int32_t hi = TemplateNumber(tpl, 2, where);
        if (location) {
          uint32_t draw = 0;
          // A power limit above 2147483647 arrives as a negative `hi`. Reading it as unsigned even
          // under plain "randomRange" keeps a template such as ["randomRange", 0, 4294967295] from
          // becoming a range from 0 to -1.
          if (generator == "unsignedRandomRange" ||
              (key.find("locationInformation/p") != std::string::npos && hi < 0)) {
            draw = RandomUInt(static_cast<uint32_t>(lo), static_cast<uint32_t>(hi));
          } else {
            draw = static_cast<uint32_t>(RandomInt(lo, hi));
          }
          // The last character of the key names the part, so the draw for "/locationInformation/x"
          // is filed under 'x'. The cast keeps the bit pattern of unsigned draws.
          if (!key.empty()) components[key.back()] = static_cast<int32_t>(draw);
        } else {
          working = RandomInt(lo, hi);
        }
      } else if (generator == "randomBoolean") {
        result.push_back(RandomUnitReal() > 0.5 ? 1 : 0);
      } else if (generator == "randomByte") {
        working = RandomInt(TemplateNumber(tpl, 1, where), TemplateNumber(tpl, 2, where));
        result.push_back(static_cast<uint8_t>(static_cast<uint32_t>(working)));
      } else if (generator == "randomBytes") {
        const int32_t count = TemplateNumber(tpl, 1, where);
        // Checked before any draw, so a huge count in a mock file cannot swell the reply. A count
        // of 0 or less yields no bytes and its limits are not read, so they may be absent.
        if (count > kMaxRandomBytesCount) {
          throw DocumentError(where + ": count " + std::to_string(count) + " is above the limit of " +
                              std::to_string(kMaxRandomBytesCount));
        }
        if (count > 0) {
          const int32_t lo = TemplateNumber(tpl, 2, where);
          const int32_t hi = TemplateNumber(tpl, 3, where);
          for (int32_t i = 0; i < count; ++i) {
            result.push_back(static_cast<uint8_t>(static_cast<uint32_t>(RandomInt(lo, hi))));
          }
        }
      } else if (generator == "byteSequence" || generator == "wordSequence" || generator == "dwordSequence") {
        RunSequence(generator, tpl, name, where, document, result);
      }
    }
  }
  // Reached even when no template matched, with `working` still 0: "rt60" then replies 00 00 and
  // has 0 written to its "state" member. A generator name that none of the branches knows also
  // ends up here, without an error.
  EncodeByName(name, working, components, document, result);
  return result;
}

}  // namespace

// "buildType" must be in the document before the call, since it selects the set. The set is built
// in a local object first, so a failure on the way leaves the document's previous templates
// untouched.
bool AddDynamicPropertyTemplates(const std::string& productType, MockDeviceFile& document,
                                 std::string* error) noexcept {
  return detail::Guarded(error, [&] {
    const std::string buildType = detail::ReadText(document, "buildType", "\"buildType\"");
    const bool live = buildType == "release" || buildType == "development";
    json set = json::object();
    if (productType == "krn120") {
      if (live) {
        AddKeys(set,
                {"/coreMaxTemperature", "/coreTemperature", "/ambientLightSensor", "/backgroundNoiseLevel",
                 "/echoAttenuationLevel", "/roomTemperature", "/rt60", "/signalToNoiseRatio"});
        AddLocationKeys(set, "locationInformation", "xyzp");
      } else {
        AddKeys(set, {"/coreMaxTemperature", "/coreTemperature"});
      }
    } else if (productType == "krn150" || productType == "dual-krn") {
      // These two product types get the same set for every build type; `live` is not consulted.
      AddKeys(set, {"/backgroundNoiseLevel", "/echoAttenuationLevel", "/rt60", "/signalToNoiseRatio"});
      AddLocationKeys(set, "locationInformation", "xyzp");
    } else if (productType == "krn190" || productType == "krn160") {
      if (live) {
        AddKeys(set, {"/backgroundNoiseLevel", "/coreMaxTemperature", "/coreTemperature",
                      "/echoAttenuationLevel", "/rt60", "/signalToNoiseRatio", "/voiceAmpRmsLevel"});
        AddLocationKeys(set, "locationInformation", "xyzp");
        AddLocationKeys(set, "locationInfoext", "xyzrsnfd");
        AddLocationKeys(set, "locationInfoTdoa", "xyzrsnfd");
      } else {
        AddKeys(set, {"/gpioStatus", "/coreMaxTemperature", "/coreTemperature", "/core1MaxTemperature",
                      "/core1Temperature", "/auxInDetect", "/auxOutDetect", "/poeInterrupt", "/poe0Status",
                      "/poe1Status", "/testEeprom", "/testEmmc", "/testEmmcChip1"});
      }
    } else if (productType.find("ZEP_") != std::string::npos) {
      if (live) {
        AddKeys(set, {"/backgroundNoiseLevel", "/coreMaxTemperature", "/coreTemperature",
                      "/echoAttenuationLevel", "/rt60", "/signalToNoiseRatio"});
        AddLocationKeys(set, "locationInformation", "xyzp");
        // Without the "d" of the krn190 and krn160 set, bit 4 of the flag word is set here only by
        // a stored location.
        AddLocationKeys(set, "locationInfoext", "xyzrsnf");
      } else {
        AddKeys(set, {"/gpioStatus", "/coreMaxTemperature", "/coreTemperature", "/core1MaxTemperature",
                      "/core1Temperature", "/auxInDetect", "/auxOutDetect", "/poeInterrupt",
                      "/poeGlobalStatus", "/poeRunctrl", "/audioCodecRegister", "/poeControllerRegister",
                      "/testEeprom", "/testEmmc", "/testEmmcChip1"});
        AddNumbered(set, "/poeStatus", 5);
        AddNumbered(set, "/poeCurrent", 5);
        AddNumbered(set, "/poeVoltage", 5);
        AddNumbered(set, "/poeGigabitRegister", 6);
        // Exact names, unlike the substring test of the enclosing branch: other "ZEP_" types get
        // the common test set without these sensor and audio entries.
        if (productType == "ZEP_AudioBar" || productType == "ZEP_MicPod") {
          AddKeys(set, {"/accelState", "/magState", "/testAccel", "/testMag", "/ampVoltage", "/captureSweep",
                        "/playSweep"});
        }
      }
    } else {
      return true;
    }
    // Replaces the whole member instead of merging, so templates added to the document by hand are
    // lost.
    document["dynamicProperties"] = std::move(set);
    return true;
  });
}

// Follows the matching of Generate, except that a location key must have exactly one character
// after the second slash. The function is noexcept, so an exception such as a failed allocation
// while building the prefix is caught and answered with false instead of ending the program.
bool IsDynamicProperty(const std::string& name, const MockDeviceFile& document) noexcept {
  try {
    const json* templates = FindMember(document, "dynamicProperties");
    if (templates == nullptr || !templates->is_object()) return false;
    const bool locationFamily =
        name == "locationInformation" || name == "locationInfoext" || name == "locationInfoTdoa";
    const std::string familyPrefix = "/" + name + "/";
    for (auto it = templates->begin(); it != templates->end(); ++it) {
      const std::string& key = it.key();
      const size_t p = key.find(name);
      if (p != std::string::npos && p + name.size() == key.size()) return true;
      if (locationFamily && key.size() == familyPrefix.size() + 1 &&
          key.compare(0, familyPrefix.size(), familyPrefix) == 0) {
        return true;
      }
    }
  } catch (const std::exception&) {
  }
  return false;
}

// An empty result is not proof of failure: a name with neither a template nor an encoding of its
// own succeeds with no bytes. The document is worked on directly, with no copy to go back to, so a
// repeated call continues from the indexes the previous one stored.
std::vector<uint8_t> GenerateDynamicValue(const std::string& name, MockDeviceFile& document,
                                          std::string* error) noexcept {
  std::vector<uint8_t> bytes;
  const bool ok = detail::Guarded(error, [&] {
    bytes = Generate(name, document);
    return true;
  });
  if (!ok) bytes.clear();
  return bytes;
}

}  // namespace bexlon::mock
