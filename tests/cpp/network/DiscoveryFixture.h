#pragma once

// Simulated devices of the maker for the discovery tests: an audio bar with
// its three vendor HID collections and a bulk interface, and the maker's
// camera with its extension units.

#include <memory>
#include <string>

#include "SimBusFixture.h"
#include "platform/camera/sim/SimCamera.h"

namespace bexlon::testing {

namespace camsim = platform::camera::sim;

inline constexpr std::uint16_t kFirmwarePage = 0xFFA0;
inline constexpr std::uint16_t kBarProduct = 0x0001;
inline constexpr std::uint16_t kCameraProduct = 0x0011;

inline sim::DeviceSpec BarSpec(const platform::Guid& container, std::wstring serial = L"BAR0001") {
  sim::DeviceSpec spec =
      Spec(container, kBarProduct, {{kFirmwarePage, 1, {}}, {kConfigPage, 1, {}}, {kQlpPage, 1, {}}}, true);
  spec.serialNumber = std::move(serial);
  return spec;
}

inline sim::DeviceSpec CameraSpec(const platform::Guid& container, std::shared_ptr<camsim::Camera> camera,
                                  std::uint16_t vendor = kVendor, std::uint16_t product = kCameraProduct) {
  sim::DeviceSpec spec;
  spec.vendorId = vendor;
  spec.productId = product;
  spec.serialNumber = L"CAM0001";
  spec.containerId = container;
  spec.camera = std::move(camera);
  return spec;
}

inline std::shared_ptr<camsim::Camera> MakerCamera() {
  return std::make_shared<camsim::Camera>(camsim::CameraSpec::Maker());
}

}  // namespace bexlon::testing
