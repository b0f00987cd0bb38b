#pragma once

// A simulated camera on the simulated USB bus, reached through the real UVC
// channel and the real UVC facade (protocol "config"), as the configuration
// agent reaches a camera.

#include <gtest/gtest.h>

#include <memory>

#include "../network/DiscoveryFixture.h"
#include "network/transport/UvcChannel.h"
#include "protocol/channel/Uvc.h"

namespace bexlon::testing {

class CameraBusTest : public SimBusTest {
 protected:
  // Plugs a camera made from `spec` (any camera plugged before is
  // unplugged) and returns a "config" facade over its channel.
  std::shared_ptr<protocol::channel::Uvc> PlugCamera(const camsim::CameraSpec& spec,
                                                     std::uint16_t product = kCameraProduct) {
    bus().UnplugAll();
    camera_ = std::make_shared<camsim::Camera>(spec);
    const auto container = NewContainer();
    bus().Plug(CameraSpec(container, camera_, kVendor, product));
    auto list = network::transport::GetUvcChannelList(container);
    EXPECT_EQ(list.size(), 1u);
    if (list.empty()) return nullptr;
    auto channel = std::dynamic_pointer_cast<network::transport::UvcChannel>(list.front());
    auto facade = std::make_shared<protocol::channel::Uvc>(channel, [](std::chrono::milliseconds) {});
    facade->SetProtocol("config");
    return facade;
  }

  std::shared_ptr<camsim::Camera> camera_;
};

}  // namespace bexlon::testing
