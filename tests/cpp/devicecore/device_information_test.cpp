// A device's model text, build-type text and generic camera description.
#include "DevicePropsSupport.h"

namespace bexlon::testing {
namespace {

class InformationTest : public MockFileDeviceTest {
 protected:
  // Stops the device's pollers before the test gets the device, so no poll runs beside the reads
  // being checked.
  std::shared_ptr<Device> OpenQuiet(const json& document, const std::string& file) {
    const auto device = Open(document, file);
    device->StopPollers();
    return device;
  }
};

struct ModelRow {
  const char* type;
  // Null leaves the default document as it is. Calling an empty std::function throws, so the loop
  // tests it before the call.
  std::function<void(json&)> change;
  const char* model;
};

TEST_F(InformationTest, TheModelTextFollowsTheProductAndItsNamedComponents) {
  const std::vector<ModelRow> rows = {
      {"krn120", nullptr, "krn120"},
      {"krn150", nullptr, "krn150"},
      {"dual-krn", nullptr, "dual-krn"},
      // A second bar that answers no address is no component.
      {"dual-krn", [](json& d) { d["state"]["barAddressSecondary"] = "000000000000"; }, "krn150"},
      {"krn160", nullptr, "krn160"},
      {"krn190", nullptr, "krn190"},
      {"vyc70", nullptr, "vyc70"},
      {"ZEP_SystemHub", nullptr, "ZEP"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.type) + (row.change ? " changed" : ""));
    json document = DefaultDocument(row.type);
    if (row.change) row.change(document);
    const auto device = OpenQuiet(document, std::string(row.type) + ".json");
    EXPECT_EQ(device->GetDeviceType(), row.model);
    // Lets go of the fixture's pointer before the next row opens its own document; the local
    // pointer goes as the iteration ends.
    device_.reset();
  }
  device::DeviceServices services;
  services.clock = clock_;
  // This device has no connection and was not initialized, so both getters must answer with their
  // defaults.
  const auto fresh = std::make_shared<Device>(services);
  EXPECT_EQ(fresh->GetDeviceType(), "Unrecognized device");
  EXPECT_EQ(fresh->GetFirmwareBuildType(), "unknown");
}

TEST_F(InformationTest, TheBuildTypeIsNamed) {
  for (const char* build : {"release", "development", "manufacturing"}) {
    const auto device = OpenQuiet(DefaultDocument("krn160", build), std::string(build) + ".json");
    EXPECT_EQ(device->GetFirmwareBuildType(), build);
    device_.reset();
  }
}

struct CameraRow {
  const char* what;
  json document;
  // Compared as a whole, so key order and spacing count: alphabetical keys and no blanks between
  // them.
  const char* info;
};

TEST_F(InformationTest, AGenericCameraDescribesItselfFromItsMockFile) {
  // Identifiers come out in decimal whatever their form in the document: " 1234" gives 1234
  // despite its blank, and "0x5C93" gives 5*4096 + 12*256 + 9*16 + 3 = 23699. A missing identifier
  // counts as 0, but one unreadable value ("x1", or the number 7 as the name) spoils the whole
  // description.
  const std::vector<CameraRow> rows = {
      {"vid as text, pid as a number",
       {{"type", "generic-uvc"},
        {"friendlyName", "Mock camera"},
        {"serialNumber", "UVC-1"},
        {"state", {{"vid", " 1234"}, {"pid", 16}}}},
       R"({"friendlyName":"Mock camera","pid":16,"vid":1234})"},
      {"identifiers as the hexadecimal text of generated files",
       {{"type", "generic-uvc"},
        {"friendlyName", "Mock camera"},
        {"serialNumber", "UVC-5"},
        {"state", {{"vid", "0x5C93"}, {"pid", "0x0825"}}}},
       R"({"friendlyName":"Mock camera","pid":2085,"vid":23699})"},
      {"no state",
       {{"type", "generic-uvc"}, {"friendlyName", "Cam"}, {"serialNumber", "UVC-2"}},
       R"({"friendlyName":"Cam","pid":0,"vid":0})"},
      {"an identifier that is no number",
       {{"type", "generic-uvc"},
        {"friendlyName", "Cam"},
        {"serialNumber", "UVC-3"},
        {"state", {{"vid", "x1"}}}},
       "unable to parse info"},
      {"a name that is no text",
       {{"type", "generic-uvc"}, {"friendlyName", 7}, {"serialNumber", "UVC-4"}, {"state", {{"vid", 1}}}},
       "unable to parse info"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const auto camera = OpenQuiet(row.document, "camera.json");
    // Checked first because the description depends on the product: a bar, for one, gets a refusal
    // instead.
    ASSERT_EQ(camera->GetProductType(), device::ProductType::GenericUvc);
    EXPECT_EQ(camera->GetGenericCameraInfo(), row.info);
    device_.reset();
  }

  // The same document gave a full description in the first row, so only the lost connection can
  // account for the failure text here.
  const auto camera = OpenQuiet(rows.front().document, "camera.json");
  camera->OnConnectionRemoved(connection_);
  EXPECT_EQ(camera->GetGenericCameraInfo(), "unable to parse info");
  device_.reset();
  EXPECT_EQ(OpenQuiet(DefaultDocument("krn120"), "bar.json")->GetGenericCameraInfo(),
            "generic uvc cameras only");
}

}  // namespace
}  // namespace bexlon::testing
