// generateMockDeviceFile of the device-manager wrapper: checks and
// translates the argument object, writes the mock device file at once and
// answers with a promise that settles one second later.
#include "mock/connection/MockFileGeneration.h"

#include <filesystem>
#include <stdexcept>
#include <string>

#include "Binding.h"
#include "ManagerWorkers.h"
#include "Utilities/EchoText.h"
#include "Utilities/logging/Diagnostics.h"
#include "WrappedDeviceManager.h"
#include "records/device/ProductType.h"

namespace bexlon::addon {
namespace {

namespace PT = device::ProductType;

constexpr std::chrono::milliseconds kSettleDelay{1000};

constexpr const char* kUsage =
    "GenerateMockDeviceFile requires BexlonMockDeviceArgs: \n\t{productType: "
    "{'krn120'|'krn150'|'vyc70'|'krn160'|'krn190'|'generic-uvc'}, \n\t\tfirmwareVersion: string "
    "('major.minor.build'), \n\t\tfirmwareBuildType: {'development'|'release'|'manufacturing'}, \n\t\tpath: "
    "string, (full path to the file to be created)\n\t\t[productId]: number (optionally force a product id) "
    "\n\t}";

// A defaultId of 0 makes GenerateMockDeviceFile take the id from the argument object or from the
// manager's counter.
struct Product {
  std::int32_t type;
  std::int32_t defaultId;  // 0: none
};

// Looks for an exact, case-sensitive match first and falls back on parts of the name. Two names
// may share an entry's values: "krn190" gives the KRN160 type with id 3, just as "krn160" does.
// When it returns false, product is left as it was.
bool ProductOf(const std::string& name, Product& product) {
  static const struct {
    const char* name;
    Product product;
  } kProducts[] = {
      {"krn120", {PT::KRN120, 2}},          {"krn150", {PT::KRN150, 1}}, {"dual-krn", {PT::KRN150, 1}},
      {"krn160", {PT::KRN160, 3}},          {"krn190", {PT::KRN160, 3}}, {"vyc70", {PT::VYC70, 17}},
      {"generic-uvc", {PT::GenericUvc, 0}},
  };
  for (const auto& entry : kProducts) {
    if (name == entry.name) {
      product = entry.product;
      return true;
    }
  }
  // "MP" is tested before "SP", so a name containing both counts as a microphone pod. "morlind-SP"
  // gives the audio bar, and a name with "morlind" but neither mark gives the system hub. These
  // products have no default id.
  if (name.find("morlind") == std::string::npos) return false;
  if (name.find("MP") != std::string::npos) {
    product = {PT::ZEPMicPod, 0};
  } else if (name.find("SP") != std::string::npos) {
    product = {PT::ZEPAudioBar, 0};
  } else {
    product = {PT::ZEPSystemHub, 0};
  }
  return true;
}

// Exact, lower-case names only; "Release" returns false and leaves code unchanged.
bool BuildTypeOf(const std::string& name, std::int32_t& code) {
  if (name == "release") {
    code = 0;
  } else if (name == "development") {
    code = 1;
  } else if (name == "manufacturing") {
    code = 2;
  } else {
    return false;
  }
  return true;
}

}  // namespace

Napi::Value WrappedDeviceManager::GenerateMockDeviceFile(const Napi::CallbackInfo& info) {
  const Napi::Env env = info.Env();
  // The TypeError is handed back as the return value: it is not thrown, and no promise is made. A
  // caller therefore has to tell an error object from a promise.
  const auto usage = [&env] { return Napi::TypeError::New(env, kUsage).Value(); };
  if (info.Length() < 1 || !(info[0].IsObject() || info[0].IsFunction())) return usage();
  const Napi::Object args = info[0].As<Napi::Object>();
  // Tests only that the keys are present. A key set to undefined passes, and ToString below turns
  // it into the text "undefined", which ProductOf refuses as a product name.
  for (const char* key : {"productType", "firmwareVersion", "firmwareBuildType", "path"})
    if (!args.Has(key)) return usage();

  Product product{};
  if (!ProductOf(args.Get("productType").ToString().Utf8Value(), product)) return usage();
  std::int32_t version[3] = {0, 0, 0};
  std::int32_t buildType = 0;
  std::filesystem::path path;
  // An exception from parsing the version or building the path ends in the same usage error as a
  // wrong build type; its own text goes only to the diagnostics.
  try {
    mock::ParseVersionText(args.Get("firmwareVersion").ToString().Utf8Value(), version);
    if (!BuildTypeOf(args.Get("firmwareBuildType").ToString().Utf8Value(), buildType)) return usage();
    path = std::filesystem::path(args.Get("path").ToString().Utf8Value());
  } catch (const std::exception& e) {
    utilities::logging::WriteDiagnostic(std::string(e.what()) + "\n");
    return usage();
  }

  // A product and build type that no listed mock device can come of: the
  // TypeError says which and why.
  if (const char* refusal = mock::MockFileRefusal(product.type, buildType))
    return Napi::TypeError::New(env, std::string("GenerateMockDeviceFile: ") + refusal + ".").Value();

  std::int32_t productId = product.defaultId;
  // Reached with 0 only for "generic-uvc" and the names containing "morlind"; the other products
  // bring their id from the table.
  if (productId == 0) {
    const Napi::Value pid = args.Get("pid");
    if (pid.IsNumber()) {
      // A product id is a whole number from 1 to 0xFFFF.
      const double number = pid.As<Napi::Number>().DoubleValue();
      // The range is tested in negated form so that NaN is refused too, and before the cast,
      // because converting a double that does not fit an int32 is undefined. 17.5 becomes 17 in
      // the cast, differs from the original and is refused, as are 0 and 65536.
      if (!(number >= 1 && number <= 0xFFFF) ||
          number != static_cast<double>(static_cast<std::int32_t>(number)))
        return usage();
      productId = static_cast<std::int32_t>(number);
    }
    // Else the next of this manager object's own ids (0 tells the
    // generator so): there is one before initialize and after cleanUp too.
  }

  // Stays false when the generator throws, so an exception and a plain false both lead to the
  // rejection below.
  bool written = false;
  try {
    // Runs on the calling JavaScript thread, so the file has been written, or has failed, before
    // the promise is returned. Only the settlement is delayed.
    written = mock::GenerateMockDeviceFile(product.type, version[0], version[1], version[2], buildType, path,
                                           productId, mockPidCounter_);
  } catch (const std::exception& e) {
    utilities::logging::WriteDiagnostic("failed to create mock device file " +
                                        utilities::EchoText(path.string()) + ": " +
                                        utilities::EchoText(e.what()) + "\n");
  }
  if (!written)
    return SettleWorker::Reject(env, "The mock device file was not written.",
                                utilities::EchoText(path.string()), kSettleDelay);
  return SettleWorker::ResolveNull(env, kSettleDelay);
}

}  // namespace bexlon::addon
