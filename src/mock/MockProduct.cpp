/*
 * Works out which product a mock device document describes. An exact name in "type" decides at
 * once; otherwise a type that names a ZEP system is resolved by its three component counts, or by
 * letters in the type when a count member is missing. Whatever matches none of these is
 * Unrecognized.
 */
#include "mock/MockProduct.h"

#include <cmath>
#include <cstdint>

#include "records/device/ProductType.h"

namespace bexlon::mock {

namespace {

namespace ProductType = device::ProductType;
using json = nlohmann::json;

bool Has(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

// A component count as the int it is read as: numbers (a fraction cut
// off) and booleans; false for any other kind.
bool ReadCount(const json& value, std::int64_t& count) {
  if (value.is_number_unsigned()) {
    const std::uint64_t v = value.get<std::uint64_t>();
    // Clamped, since a plain cast could turn a huge count into a negative number.
    count = v > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(v);
  } else if (value.is_number_integer()) {
    count = value.get<std::int64_t>();
  } else if (value.is_number_float()) {
    // The limits below lie just inside the 64-bit range, because casting a double beyond it is
    // undefined. 1.9 becomes 1 and -0.5 becomes 0.
    const double d = std::trunc(value.get<double>());
    count = std::isnan(d)  ? 0
            : d >= 9.2e18  ? INT64_MAX
            : d <= -9.2e18 ? INT64_MIN
                           : static_cast<std::int64_t>(d);
  } else if (value.is_boolean()) {
    count = value.get<bool>() ? 1 : 0;
  } else {
    return false;
  }
  return true;
}

}  // namespace

bool NamesZepSystem(const std::string& type) { return Has(type, "ZEP_") || Has(type, "morlind"); }

std::int32_t ProductTypeFromExactName(const std::string& text) {
  if (text == "krn190" || text == "krn160") return ProductType::KRN160;
  if (text == "krn150" || text == "dual-krn") return ProductType::KRN150;
  if (text == "krn120") return ProductType::KRN120;
  if (text == "vyc70") return ProductType::VYC70;
  if (text == "generic-uvc") return ProductType::GenericUvc;
  return -1;
}

std::int32_t ProductTypeOfMockDocument(const MockDeviceFile& document) noexcept {
  if (!document.is_object()) return ProductType::Unrecognized;
  const auto typeMember = document.find("type");
  if (typeMember == document.end() || !typeMember->is_string()) return ProductType::Unrecognized;
  const std::string& type = typeMember->get_ref<const std::string&>();
  const std::int32_t exact = ProductTypeFromExactName(type);
  // Zero is a real product code (krn120), so only a negative result means no match.
  if (exact >= 0) return exact;
  if (!NamesZepSystem(type)) return ProductType::Unrecognized;

  const char* const keys[] = {"ZEP_SystemHub_count", "ZEP_MicPod_count", "ZEP_AudioBar_count"};
  const bool allCounts =
      document.contains(keys[0]) && document.contains(keys[1]) && document.contains(keys[2]);
  if (!allCounts) {
    if (Has(type, "SP")) return ProductType::ZEPAudioBar;
    if (Has(type, "MP")) return ProductType::ZEPMicPod;
    return ProductType::ZEPSystemHub;
  }
  std::int64_t hubs = 0, pods = 0, bars = 0;
  // A count of another kind, such as a string, ends the search; the letters in the type are
  // consulted only when a count is absent.
  if (!ReadCount(document.at(keys[0]), hubs) || !ReadCount(document.at(keys[1]), pods) ||
      !ReadCount(document.at(keys[2]), bars)) {
    return ProductType::Unrecognized;
  }
  // The order settles mixed systems: hub, pod and bar counts of 1, 1, 0 give a hub, 0, 2, 1 an
  // audio bar, and 0, 2, 0 no product.
  if (hubs != 0) return ProductType::ZEPSystemHub;
  if (pods == 1) return ProductType::ZEPMicPod;
  if (bars == 1) return ProductType::ZEPAudioBar;
  return ProductType::Unrecognized;
}

}  // namespace bexlon::mock
