// Arbitrary mock documents through every public document, default-status,
// template and value function. A mock document comes from a hand-edited file
// or from a mock-server client, so no content may crash, hang, grow without
// bound or reach undefined behaviour.
//
// Input layout: byte 0 picks the product type, byte 1 the build type, bytes 2
// to 5 are small numbers for indexes, widths and random ranges; the rest is
// JSON text. Nesting deeper than kMaxDepth is dropped while parsing, as a
// reader of mock files bounds it.
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "mock/DefaultStatus.h"
#include "mock/DynamicProperties.h"
#include "mock/MockDocument.h"
#include "mock/MockRandom.h"

namespace {

using bexlon::mock::KeyPath;
using nlohmann::json;

constexpr int kMaxDepth = 24;
constexpr size_t kMaxPaths = 48;

const char* const kProductTypes[] = {"krn120",       "krn150",      "dual-krn",    "krn160",
                                     "krn190",       "vyc70",       "generic-uvc", "ZEP_SystemHub",
                                     "ZEP_AudioBar", "ZEP_MicPod",  "morlind-2-1", "morlind-SP",
                                     "morlind-MP",   "morlind-9-x", "toaster",     ""};
const char* const kBuildTypes[] = {"release", "development", "manufacturing", "beta"};

// Property names the mock answers from templates, plus the location families.
const char* const kDynamicNames[] = {"rt60",
                                     "coreTemperature",
                                     "roomTemperature",
                                     "locationInformation",
                                     "locationInfoext",
                                     "locationInfoTdoa",
                                     "voiceAmpRmsLevel",
                                     "poe0Status",
                                     "poeStatus3",
                                     "testEmmc",
                                     "auxInDetect",
                                     "ambientLightSensor",
                                     "upTime",
                                     "gpioStatus"};

// Key paths found in the document (objects only, a few keys per level) plus
// the fixed ones the mock code reads.
void CollectPaths(const json& value, KeyPath& prefix, std::vector<KeyPath>& paths) {
  if (paths.size() >= kMaxPaths || !value.is_object() || prefix.size() >= 5) return;
  size_t taken = 0;
  for (auto it = value.begin(); it != value.end() && taken < 6; ++it, ++taken) {
    prefix.push_back(it.key());
    paths.push_back(prefix);
    CollectPaths(it.value(), prefix, paths);
    prefix.pop_back();
    if (paths.size() >= kMaxPaths) return;
  }
}

// Template keys of the document turned back into property names
// ("/locationInformation/x" -> "locationInformation").
void CollectDynamicNames(const json& document, std::vector<std::string>& names) {
  if (!document.is_object()) return;
  auto it = document.find("dynamicProperties");
  if (it == document.end() || !it->is_object()) return;
  size_t taken = 0;
  for (auto member = it->begin(); member != it->end() && taken < 16; ++member, ++taken) {
    std::string key = member.key();
    if (!key.empty() && key.front() == '/') key.erase(0, 1);
    const size_t slash = key.find('/');
    if (slash != std::string::npos) key.erase(slash);
    names.push_back(key);
  }
}

void Touch(const json& document) {
  // Serialising walks the whole result; invalid UTF-8 in keys or texts from the
  // input is replaced rather than thrown.
  (void)document.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 6) return 0;
  const std::string productType = kProductTypes[data[0] % std::size(kProductTypes)];
  const std::string buildType = kBuildTypes[data[1] % std::size(kBuildTypes)];
  const uint8_t small[4] = {data[2], data[3], data[4], data[5]};
  const std::string text(reinterpret_cast<const char*>(data + 6), size - 6);

  const json::parser_callback_t bound = [](int depth, json::parse_event_t, json&) {
    return depth <= kMaxDepth;
  };
  json document = json::parse(text, bound, /*allow_exceptions=*/false);
  if (document.is_discarded()) return 0;

  // --- Reads over every collected path.
  std::vector<KeyPath> paths{{}, {"state", "deviceStatus"}, {"type"}, {"state", "speakerVolume"}};
  KeyPath prefix;
  CollectPaths(document, prefix, paths);
  for (const KeyPath& path : paths) {
    (void)bexlon::mock::JsonPathExists(path, document);
    (void)bexlon::mock::JsonGetString(path, document);
    (void)bexlon::mock::JsonGetInt32(path, document);
    (void)bexlon::mock::JsonGetUInt64(path, document);
    if (!path.empty()) (void)bexlon::mock::SnakeToCamelCase(path.back());
  }

  // --- Stores, resets and copies on copies of the document.
  {
    json target = document;
    const KeyPath& path = paths[small[0] % paths.size()];
    const KeyPath& sub = paths[small[1] % paths.size()];
    (void)bexlon::mock::JsonSetString(path, target, "text");
    (void)bexlon::mock::JsonSetInt32(path, target, static_cast<int32_t>(small[2]) - 128);
    (void)bexlon::mock::JsonSetUInt64(sub, target, 0xFFFFFFFFFFFFFFFFull - small[3]);
    const std::string arrayKey = path.empty() ? std::string("bars") : path.back();
    (void)bexlon::mock::JsonSetArrayItemString(path, arrayKey, static_cast<int>(small[2] % 5) - 1, sub,
                                               target, "item");
    Touch(target);

    json empty = json::object();
    (void)bexlon::mock::ResetPathToDefault(path, empty, document);
    const std::string name = sub.empty() ? std::string() : sub.back();
    (void)bexlon::mock::CopyMatchingDefaults(sub, name, empty, document);
    (void)bexlon::mock::CopyMatchingDefaults(path, "", target, document);
    // The defaults may also be the target itself.
    (void)bexlon::mock::ResetPathToDefault(sub, target, target);
    (void)bexlon::mock::CopyMatchingDefaults(path, name, target, target);
    Touch(empty);
    Touch(target);
  }

  // --- Device status text.
  {
    json target = document;
    const bexlon::mock::DeviceStatusBytes bytes = bexlon::mock::ParseDeviceStatusList(target);
    (void)bexlon::mock::SetDeviceStatusText(bytes, target);
    (void)bexlon::mock::ParseDeviceStatusList(target);
  }

  // --- Small value helpers with bounded widths (the callers use fixed ones).
  {
    uint64_t value = 0;
    for (size_t i = 0; i < 8 && 6 + i < size; ++i) value = (value << 8) | data[6 + i];
    const int bases[] = {16, 10, 8, 2, 0, -3};
    (void)bexlon::mock::FormatNumberPadded(value, bases[small[0] % std::size(bases)], small[1] % 40);
    std::vector<uint8_t> out;
    bexlon::mock::AppendUInt32BigEndian(static_cast<uint32_t>(value), out);
    const auto lo = static_cast<int32_t>(static_cast<uint32_t>(value));
    const auto hi = static_cast<int32_t>(static_cast<uint32_t>(value >> 32));
    (void)bexlon::mock::RandomInt(lo, hi);
    (void)bexlon::mock::RandomUInt(static_cast<uint32_t>(lo), static_cast<uint32_t>(hi));
  }

  // --- Default statuses: as a mock file facade builds them, and each maker.
  {
    json defaults;
    std::string error;
    (void)bexlon::mock::BuildDefaultStatusForMockFile(document, defaults, &error);
    Touch(defaults);

    json built = document;
    (void)bexlon::mock::MakeDefaultDeviceStatus(productType, built, buildType, "", &error);
    Touch(built);

    json withType = document;
    if (withType.is_object()) {
      withType["type"] = productType;
      withType["buildType"] = buildType;
    }
    const std::string fw = small[2] % 2 == 0 ? std::string() : std::string("1.2.3");
    json krn120 = withType;
    (void)bexlon::mock::MakeKrn120DefaultStatus(krn120, "SER", fw, &error);
    json dual = withType;
    (void)bexlon::mock::MakeDualKrnDefaultStatus(dual, "AA0000000000", fw, &error);
    json krn = withType;
    (void)bexlon::mock::MakeKrnDefaultStatus(krn, "SER", fw, &error);
    json vyc = withType;
    (void)bexlon::mock::MakeVyc70DefaultStatus(vyc, "SER", fw, &error);
    json uvc = withType;
    (void)bexlon::mock::MakeGenericUvcDefaultStatus(uvc, fw, &error);
    json zep = document;  // counts as the input gives them
    (void)bexlon::mock::MakeZepSystemDefaultStatus(zep, "000000000000000", fw, &error);
    Touch(zep);
    (void)bexlon::mock::DefaultMixerEngineText();
  }

  // --- Templates and generated values.
  {
    std::vector<std::string> names(std::begin(kDynamicNames), std::end(kDynamicNames));
    CollectDynamicNames(document, names);
    json target = document;
    std::string error;
    for (const std::string& name : names) {
      (void)bexlon::mock::IsDynamicProperty(name, target);
      for (int read = 0; read < 3; ++read) (void)bexlon::mock::GenerateDynamicValue(name, target, &error);
    }
    Touch(target);

    json withTemplates = document;
    if (bexlon::mock::AddDynamicPropertyTemplates(productType, withTemplates, &error)) {
      for (const char* name : kDynamicNames) {
        (void)bexlon::mock::IsDynamicProperty(name, withTemplates);
        (void)bexlon::mock::GenerateDynamicValue(name, withTemplates, &error);
      }
    }
    Touch(withTemplates);
  }
  return 0;
}
