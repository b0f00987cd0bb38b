/*
 * Builds device specs with a common vendor and serial number, and gives tests a fixture around the
 * one shared simulated bus. A test makes a container id, puts it in a spec, plugs that into the
 * bus and looks the device up by the same id.
 */
#pragma once

// Plugs simulated devices for one test and unplugs everything afterwards.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "platform/Guid.h"
#include "platform/usb/sim/SimulatedBus.h"

namespace bexlon::testing {

namespace sim = platform::usb::sim;

inline constexpr std::uint16_t kVendor = 0x5C93;
inline constexpr std::uint16_t kQlpPage = 0xFFCC;
inline constexpr std::uint16_t kConfigPage = 0xFFA2;

inline platform::Guid NewContainer() {
  platform::Guid id;
  EXPECT_TRUE(platform::CreateGuid(id));
  return id;
}

inline sim::DeviceSpec Spec(const platform::Guid& container, std::uint16_t productId,
                            std::vector<sim::HidCollectionSpec> collections, bool bulk = false) {
  sim::DeviceSpec spec;
  spec.vendorId = kVendor;
  spec.productId = productId;
  spec.serialNumber = L"SN0001";
  spec.containerId = container;
  spec.hidCollections = std::move(collections);
  if (bulk) spec.bulk = sim::BulkSpec::Simple(512);
  return spec;
}

// Pads `bytes` with zeros to `size`.
inline std::vector<std::uint8_t> Padded(std::vector<std::uint8_t> bytes, std::size_t size) {
  // Taking the larger size means longer input is never cut: 3 bytes padded to 64 become 64, but 70
  // stay 70.
  bytes.resize(std::max(size, bytes.size()), 0);
  return bytes;
}

class SimBusTest : public ::testing::Test {
 protected:
  // The bus outlives each test, so a fixture overriding this must still call it.
  void TearDown() override { bus().UnplugAll(); }
  static sim::Bus& bus() { return sim::Bus::Instance(); }
};

}  // namespace bexlon::testing
