/*
 * Runs a UVC facade against a simulated camera from end to end. Plug puts the camera on the bus,
 * looks its channel up by container and builds the facade on it; Request and Exchange then send a
 * camera request and parse its reply. Tests check the outcome in the parsed result, in the
 * transfers the camera recorded and in the recorded pauses.
 */
#pragma once

// A simulated maker camera on the bus with a UVC facade over its channel;
// the facade's sleeper records the pauses instead of taking them.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "../network/DiscoveryFixture.h"
#include "network/transport/UvcChannel.h"
#include "protocol/camera/Packets.h"
#include "protocol/channel/Uvc.h"

namespace bexlon::testing {

class UvcFacadeTest : public SimBusTest {
 protected:
  void SetUp() override { Plug(camsim::CameraSpec::Maker()); }

  // May be called again in a test to swap the camera: camera, channel and facade are replaced,
  // while pauses_ keeps its earlier entries. A failed ASSERT leaves only this function, so a
  // calling test body runs on with the previous channel and facade.
  void Plug(const camsim::CameraSpec& spec) {
    bus().UnplugAll();
    camera_ = std::make_shared<camsim::Camera>(spec);
    const auto container = NewContainer();
    bus().Plug(CameraSpec(container, camera_));
    auto list = network::transport::GetUvcChannelList(container);
    ASSERT_EQ(list.size(), 1u);
    channel_ = std::dynamic_pointer_cast<network::transport::UvcChannel>(list.front());
    facade_ = MakeFacade();
  }

  std::shared_ptr<protocol::channel::Uvc> MakeFacade() {
    // The sleeper captures this, so the facade must not be used after the fixture is gone. Facades
    // made here share channel_ and add to the same pauses_.
    return std::make_shared<protocol::channel::Uvc>(
        channel_, [this](std::chrono::milliseconds pause) { pauses_.push_back(pause); });
  }

  // A camera request as the camera commands build it.
  static std::shared_ptr<protocol::camera::Packet> Request(const std::string& name, char op,
                                                           std::uint8_t unit = 0, std::uint8_t selector = 0,
                                                           std::int32_t control = 0,
                                                           std::vector<std::uint8_t> payload = {},
                                                           std::uint8_t* buffer = nullptr) {
    return std::make_shared<protocol::camera::Packet>(unit, selector, control, op, buffer, name,
                                                      protocol::ValueNames{},
                                                      std::make_shared<protocol::Bytes>(std::move(payload)));
  }

  // Write then read on a "config" facade; the stored result.
  protocol::ReplyParseResult Exchange(const std::shared_ptr<protocol::camera::Packet>& request) {
    // The protocol is chosen before the write, as a new facade has none set. The checks below do
    // not stop the function, so ParseReply also runs when the read gave null.
    facade_->SetProtocol("config");
    EXPECT_TRUE(facade_->Write(request));
    auto reply = facade_->Read();
    EXPECT_TRUE(reply);
    return request->ParseReply(reply);
  }

  std::size_t SetsOf(const platform::Guid& set, std::uint32_t selector) const {
    std::size_t n = 0;
    // Only set transfers count; a read of the same selector does not.
    for (const auto& t : camera_->Transfers())
      n += (t.isSet && t.set == set && t.selector == selector) ? 1 : 0;
    return n;
  }

  std::shared_ptr<camsim::Camera> camera_;
  std::shared_ptr<network::transport::UvcChannel> channel_;
  std::shared_ptr<protocol::channel::Uvc> facade_;
  std::vector<std::chrono::milliseconds> pauses_;
};

}  // namespace bexlon::testing
