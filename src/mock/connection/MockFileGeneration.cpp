/*
 * Builds the JSON text that describes a new mock device and writes it to a path where nothing
 * stands yet. GenerateMockDeviceFile turns down unsuitable products and paths first, then fills
 * the document in memory, so the file system sees one write of finished text. For a hub the
 * component counts are read from the file name by ParseCountTriple, whose problems end up in the
 * trace and do not stop the file. The one state shared between calls is the caller's id counter.
 */
#include "mock/connection/MockFileGeneration.h"

#include <iomanip>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "Utilities/EchoText.h"
#include "Utilities/logging/Diagnostics.h"
#include "Utilities/logging/TraceAgent.h"
#include "platform/Files.h"
#include "records/device/ProductType.h"

namespace bexlon::mock {

namespace fs = std::filesystem;
namespace ProductType = device::ProductType;
using json = nlohmann::json;
using utilities::logging::WriteDiagnostic;

namespace {

constexpr const char* kMakerVendorIdText = "23699";
// Must stay the code for which GenerateMockDeviceFile writes "manufacturing", because
// MockFileRefusal compares the same argument with it.
constexpr std::int32_t kManufacturingBuild = 2;

std::string VersionText(std::int32_t major, std::int32_t minor, std::int32_t build) {
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(build);
}

// How the component counts were read from a file name: a trace line (off
// unless tracing is configured), not printed output. An application that
// generates a ZEP file gets nothing on its standard output or diagnostics
// sink for it; only failures to write the file are diagnostics.
void TraceCounts(std::int32_t level, const std::string& text) { utilities::logging::TraceText(level, text); }

void PrintComponentLine(const std::string& fileName, int bars, int pods) {
  // The name in double quotes, a quote and a backslash in it escaped as
  // std::quoted does, then echoed (control characters escaped, bounded):
  // each character escaped once.
  std::ostringstream quoted;
  quoted << std::quoted(fileName);
  // Drops the outer quotes that std::quoted added; the line below puts its own around the echoed
  // text, so a"b.json is traced as "a\"b.json".
  const std::string inner = quoted.str().substr(1, quoted.str().size() - 2);
  std::ostringstream line;
  line << '"' << utilities::EchoText(inner) << "\": " << bars << " AudioBars, " << pods << " MicPods.";
  TraceCounts(utilities::logging::kTraceInfo, line.str());
}

// A count field read like std::stoi; false with the reason otherwise.
bool ReadCountField(const std::string& field, int& value, std::string& error) {
  // std::out_of_range derives from std::exception, so its handler has to come first to give its
  // own reason. When std::stoi throws, nothing is assigned and the value keeps what the caller put
  // there.
  try {
    value = std::stoi(field);
    return true;
  } catch (const std::out_of_range&) {
    error = "stoi argument out of range";
  } catch (const std::exception&) {
    error = "invalid stoi argument";
  }
  return false;
}

}  // namespace

void ParseVersionText(const std::string& text, std::int32_t (&numbers)[3]) {
  std::size_t start = 0;
  for (int i = 0; i < 3; ++i) {
    numbers[i] = 0;
    // Reached once the text has run out: for "4.7" the second pass finds no dot and sets start to
    // 4, past the size of 3, so the third number stays 0. A trailing dot, as in "4.", leaves start
    // equal to the size instead, and the empty part makes std::stoi throw.
    if (start > text.size()) continue;
    const std::size_t dot = text.find('.', start);
    const std::string part = text.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    numbers[i] = std::stoi(part);
    start = dot == std::string::npos ? text.size() + 1 : dot + 1;
  }
}

void ParseCountTriple(std::string text, int& hub, int& bars, int& pods) {
  hub = 0;
  bars = 0;
  pods = 0;
  // The search is case-sensitive and covers the whole name, so "SP" anywhere decides, even when
  // "MP" is there too.
  if (text.find("SP") != std::string::npos) {
    bars = 1;
    return;
  }
  if (text.find("MP") != std::string::npos) {
    pods = 1;
    return;
  }
  hub = 1;
  std::vector<std::string> fields;
  // A field is stored only when a dash follows it. "hub-3-2-a.json" gives "hub", "3" and "2",
  // whereas "hub-3-2.json" gives just "hub" and "3", so the pod count stays 0.
  for (std::size_t start = 0, dash = text.find('-'); dash != std::string::npos;
       start = dash + 1, dash = text.find('-', start)) {
    fields.push_back(text.substr(start, dash - start));
    TraceCounts(utilities::logging::kTraceInfo, fields.back());
  }
  std::string error;
  // The pod count is tried only after the bar count was read: "hub-x-2-a.json" ends as 1, 0, 0.
  if (fields.size() < 2) {
    error = "no bar count in the name";
  } else if (ReadCountField(fields[1], bars, error)) {
    if (fields.size() < 3) {
      error = "no pod count in the name";
    } else {
      ReadCountField(fields[2], pods, error);
    }
  }
  if (!error.empty())
    TraceCounts(utilities::logging::kTraceWarning, "parsing component count failed: " + error);
}

const char* MockFileRefusal(std::int32_t productType, std::int32_t buildType) {
  if (productType == ProductType::KRN150 && buildType == kManufacturingBuild)
    return "'krn150' and 'dual-krn' have no 'manufacturing' mock file: the kit has no manufacturing defaults "
           "for these products, so such a device would have no box address and could never be listed";
  // The result is null or a string literal, so callers never free it.
  return nullptr;
}

bool GenerateMockDeviceFile(std::int32_t productType, std::int32_t major, std::int32_t minor,
                            std::int32_t build, std::int32_t buildType, fs::path path, std::int32_t productId,
                            std::atomic<std::int32_t>& mockPidCounter) {
  // Increment and read are one atomic step, so concurrent callers get different ids. The counter
  // moves for every product type given a zero id, though only the generic UVC branch writes the
  // id.
  if (productId == 0) productId = ++mockPidCounter;
  if (const char* refusal = MockFileRefusal(productType, buildType)) {
    WriteDiagnostic("failed to create mock device file " + utilities::EchoText(path.string()) + ": " +
                    refusal + "\n");
    return false;
  }
  const fs::path fileName = path.filename();
  // A name that is just ".json" is turned down as well, since std::filesystem sees it as a stem
  // without an extension.
  if (fileName.empty() || fileName.extension() != ".json") return false;
  // "n\0ul.json" would create the file "n".
  if (path.native().find('\0') != fs::path::string_type::npos) return false;

  fs::path parent = path.parent_path();
  // A bare "hub.json" has an empty parent, which cannot be queried or created as a directory; the
  // current directory stands in for it.
  if (parent.empty()) parent = ".";
  std::error_code ec;
  const fs::file_status status = fs::status(parent, ec);
  // Tested before the error code, because a missing directory may set that code too and would
  // otherwise throw.
  if (status.type() == fs::file_type::not_found) {
    // One level only: a missing grandparent is the caller's error.
    if (!fs::create_directory(parent)) return false;
  } else if (ec) {
    throw fs::filesystem_error("cannot query the mock directory", parent, ec);
  }
  // symlink_status does not follow links, so a dangling link also counts as something standing
  // there.
  if (fs::exists(fs::symlink_status(path, ec))) return false;

  const std::string stem = path.stem().string();
  json document = json::object();
  const std::string version = VersionText(major, minor, build);
  if (productType == ProductType::GenericUvc) {
    document["type"] = "generic-uvc";
    document["buildType"] = "release";
    // Takes the stem up to its first dash: "cam-1.json" gives "cam", and a stem without a dash is
    // used whole.
    document["friendlyName"] = stem.substr(0, stem.find('-'));
    document["state"]["firmwareVersion"] = "0.0.0";
    document["state"]["vid"] = kMakerVendorIdText;
    document["state"]["pid"] = std::to_string(productId);
  } else {
    int hub = 0, bars = 0, pods = 0;
    switch (productType) {
      case ProductType::KRN120:
        document["type"] = "krn120";
        break;
      case ProductType::KRN150:
        // Both products share one code, so the file name alone tells them apart.
        document["type"] = stem.find("dual") != std::string::npos ? "dual-krn" : "krn150";
        break;
      case ProductType::KRN160:
        document["type"] = stem.find("krn160") != std::string::npos ? "krn160" : "krn190";
        break;
      case ProductType::VYC70:
        document["type"] = "vyc70";
        break;
      case ProductType::ZEPSystemHub:
        document["type"] = "ZEP_SystemHub";
        ParseCountTriple(fileName.string(), hub, bars, pods);
        break;
      case ProductType::ZEPAudioBar:
        document["type"] = "ZEP_AudioBar";
        bars = 1;
        break;
      case ProductType::ZEPMicPod:
        document["type"] = "ZEP_MicPod";
        pods = 1;
        break;
      default:
        WriteDiagnostic("failed to create mock device: unrecognized product type\n");
        break;
    }
    // Relies on the ZEP codes being consecutive from hub to microphone pod.
    if (productType >= ProductType::ZEPSystemHub && productType <= ProductType::ZEPMicPod) {
      PrintComponentLine(fileName.string(), bars, pods);
      document["ZEP_SystemHub_count"] = hub;
      document["ZEP_AudioBar_count"] = bars;
      document["ZEP_MicPod_count"] = pods;
    }
    switch (buildType) {
      case 0:
        document["buildType"] = "release";
        break;
      case 1:
        document["buildType"] = "development";
        break;
      case 2:
        document["buildType"] = "manufacturing";
        break;
      default:
        WriteDiagnostic("failed to create mock device: unrecognized firmware build type\n");
        break;
    }
    document["state"]["firmwareVersion"] = version;
  }

  // Made only where nothing stands, and removed again unless written whole.
  const std::string text = document.dump(2, ' ', false, json::error_handler_t::replace);
  platform::FileVersion made;
  std::error_code writeError;
  if (platform::WriteNewFile(path, text.data(), text.size(), platform::kAnyNewFile, made, writeError))
    return true;
  // Something appeared at the path after the earlier check; this ends as silently as that check
  // does.
  if (writeError != std::errc::file_exists) {
    WriteDiagnostic("failed to create mock device file " + utilities::EchoText(path.string()) + ": " +
                    writeError.message() + "\n");
  }
  return false;
}

}  // namespace bexlon::mock
