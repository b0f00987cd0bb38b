#include <stdexcept>

#include "UvcTestSupport.h"
#include "Utilities/KitError.h"
#include "device/camera/SerialNumberRecord.h"

namespace bexlon::testing {
namespace {

using protocol::channel::Uvc;

TEST_F(UvcFacadeTest, ConstructionIdentifiesTheExtensionUnits) {
    EXPECT_EQ(facade_->chunkSize_, 3085u);
    EXPECT_EQ(facade_->chunkPayload_, 3072u);
    ASSERT_EQ(channel_->device_.nodes.size(), 4u);
    const int units[] = {16, 20, 23, 25};
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(channel_->device_.nodes[i].unit, units[i]);
    EXPECT_EQ(channel_->device_.nodes[2].property.set, camsim::kTransferSet);
    EXPECT_TRUE(facade_->protocol_.empty());
    // A second facade over the same channel reaches the same result.
    auto second = MakeFacade();
    EXPECT_EQ(channel_->device_.nodes[3].unit, 25);
    EXPECT_EQ(second->chunkSize_, 3085u);
}

TEST_F(UvcFacadeTest, NodeThatAnswersNoSetKeepsUnitZero) {
    auto spec = camsim::CameraSpec::Maker();
    spec.nodes = {camsim::NodeSpec{platform::Guid{1, 2, 3, {}}}};
    Plug(spec);
    EXPECT_EQ(channel_->device_.nodes[0].unit, 0);
    EXPECT_EQ(channel_->device_.nodes[0].property.set, platform::Guid{});
    EXPECT_EQ(facade_->chunkSize_, 0u);
    EXPECT_FALSE(facade_->ChunkUsable());
    std::uint8_t record[64] = {};
    EXPECT_EQ(facade_->ReadBuffer(39, record, sizeof record), -1);
}

TEST_F(UvcFacadeTest, TrackingAreaWriteKeepsTheOtherFields) {
    camera_->SetControl(camsim::kRegistrationSet, 5, {2, 0, 1, 7, 7, 7, 7, 7});
    const auto result = Exchange(Request("tracking_area", '=', 25, 5, 0, {3, 1, 0, 9, 9, 9, 9, 9}));
    EXPECT_TRUE(result.success);
    EXPECT_EQ(camera_->Control(camsim::kRegistrationSet, 5), (std::vector<std::uint8_t>{2, 1, 1, 9, 9, 9, 9, 9}));
}

TEST_F(UvcFacadeTest, TrackingWriteWhoseReadBackFailsSendsNothing) {
    camsim::CameraFaults faults;
    faults.failTransfer = [](const platform::Guid& set, std::uint32_t selector, bool isSet) {
        return set == camsim::kRegistrationSet && selector == 5 && !isSet;
    };
    camera_->SetFaults(faults);
    const auto result = Exchange(Request("tracking_mode", '=', 25, 5, 0, {3, 1, 0, 9, 9, 9, 9, 9}));
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.status, 255);
    EXPECT_EQ(SetsOf(camsim::kRegistrationSet, 5), 0u);
}

TEST_F(UvcFacadeTest, HomeButtonResetsZoomPanTiltAndReportsAFailedReset) {
    camera_->SetFaults({});
    EXPECT_TRUE(Exchange(Request("home_button", '=')).success);
    const auto calls = camera_->PropertyCalls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].property, 3);
    EXPECT_EQ(calls[1].property, 0);
    EXPECT_EQ(calls[2].property, 1);
    EXPECT_EQ(calls[0].value, 100);  // zoom's default

    for (std::int32_t failing : {3, 0, 1}) {
        camera_->ClearLog();
        camsim::CameraFaults faults;
        faults.failingCameraControls = {failing};
        camera_->SetFaults(faults);
        const auto result = Exchange(Request("home_button", '='));
        EXPECT_FALSE(result.success) << failing;
        EXPECT_EQ(result.status, 255);
        EXPECT_EQ(camera_->PropertyCalls().size(), 2u);  // the other two still ran
    }
}

TEST_F(UvcFacadeTest, ExtensionUnitReadsPickTheirByte) {
    std::vector<std::uint8_t> block(16);
    for (std::size_t i = 0; i < 16; ++i) block[i] = static_cast<std::uint8_t>(0x40 + i);
    camera_->SetControl(camsim::kRegistrationSet, 13, block);
    camera_->SetControl(camsim::kFeatureSetB, 3, {6});
    camera_->SetControl(camsim::kRegistrationSet, 5, {11, 12, 13, 14, 15, 16, 17, 18});
    const struct {
        const char* name;
        std::uint8_t unit, selector, expected;
    } cases[] = {{"camera_in_use", 25, 13, 0x40}, {"get_current_preset", 25, 13, 0x41},
                 {"number_of_presets", 20, 3, 6},   {"tracking_retain_seconds", 25, 5, 11},
                 {"tracking_area", 25, 5, 12},      {"tracking_mode", 25, 5, 13}};
    for (const auto& c : cases) {
        const auto result = Exchange(Request(c.name, '?', c.unit, c.selector));
        EXPECT_TRUE(result.success) << c.name;
        EXPECT_EQ(result.data, std::vector<std::uint8_t>{c.expected}) << c.name;
    }
}

TEST_F(UvcFacadeTest, ValueAndFlagsReadsAndWrites) {
    auto result = Exchange(Request("zoom_value", '?', 0, 0, 3));
    EXPECT_TRUE(result.success);
    EXPECT_EQ(result.data, (std::vector<std::uint8_t>{100, 0, 0, 0, 0, 0, 0, 0}));

    result = Exchange(Request("zoom_value", '=', 0, 0, 3, {0x2C, 0x01, 0, 0, 0, 0, 0, 0}));
    EXPECT_TRUE(result.success);
    EXPECT_EQ(camera_->CameraControlState(3).value, 300);

    result = Exchange(Request("focus_auto", '=', 0, 0, 6, {1}));
    EXPECT_TRUE(result.success);
    result = Exchange(Request("focus_auto", '?', 0, 0, 6));
    EXPECT_EQ(result.data, std::vector<std::uint8_t>{1});

    // An unnamed property is a video-processing property.
    result = Exchange(Request("saturation", '=', 0, 0, 3, {200, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_TRUE(result.success);
    result = Exchange(Request("saturation", '?', 0, 0, 3));
    EXPECT_EQ(result.data, (std::vector<std::uint8_t>{200, 0, 0, 0, 0, 0, 0, 0}));

    camsim::CameraFaults faults;
    faults.failingCameraControls = {3};
    camera_->SetFaults(faults);
    result = Exchange(Request("zoom_value", '?', 0, 0, 3));
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.status, 144);
    EXPECT_TRUE(result.statusName.empty());
    result = Exchange(Request("zoom_value", '=', 0, 0, 3, {1, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(result.status, 255);
}

TEST_F(UvcFacadeTest, ReadWithoutWriteReadsVideoProcessingPropertyZero) {
    facade_->SetProtocol("config");
    auto reply = std::dynamic_pointer_cast<protocol::camera::Packet>(facade_->Read());
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->reply_.success);
    EXPECT_EQ(reply->reply_.data, (std::vector<std::uint8_t>{128, 0, 0, 0, 0, 0, 0, 0}));
}

TEST_F(UvcFacadeTest, ShortPayloadThrowsAndKeepsThePendingRequest) {
    facade_->SetProtocol("config");
    for (const char* name : {"zoom_value", "style", "tracking_area"}) {
        auto request = Request(name, '=', 16, 13, 3, {});
        ASSERT_TRUE(facade_->Write(request));
        EXPECT_THROW(facade_->Read(), std::out_of_range) << name;
        EXPECT_EQ(facade_->pending_, request);
    }
    EXPECT_EQ(SetsOf(camsim::kFeatureSetA, 13), 0u);
}

TEST_F(UvcFacadeTest, ProtocolsOtherThanConfig) {
    facade_->SetProtocol("file-transfer");
    EXPECT_FALSE(facade_->Write(Request("zoom_value", '?')));
    EXPECT_EQ(facade_->Read(), nullptr);

    facade_->SetProtocol("fw-version");
    facade_->deviceInfo_[144] = 1;
    facade_->deviceInfo_[145] = 4;
    facade_->deviceInfo_[146] = 9;
    auto reply = std::dynamic_pointer_cast<protocol::camera::Packet>(facade_->Read());
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->reply_.success);
    EXPECT_FALSE(reply->reply_.error);
    EXPECT_EQ(reply->reply_.data, (std::vector<std::uint8_t>{1, 4, 9}));

    facade_->SetProtocol("loopback");
    try {
        facade_->Read();
        ADD_FAILURE() << "no exception";
    } catch (const utilities::KitError& e) {
        EXPECT_EQ(e.statusName(), "ErrorTransport");
    }
}

TEST_F(UvcFacadeTest, RangeAndPresence) {
    std::int64_t range[3] = {};
    EXPECT_TRUE(facade_->QueryRange(0, range, true, 0));
    EXPECT_EQ(range[0], -170);
    EXPECT_EQ(range[1], 170);
    EXPECT_EQ(range[2], 1);
    const auto before = camera_->Transfers().size();
    EXPECT_FALSE(facade_->QueryRange(0, range, true, 5));
    EXPECT_EQ(camera_->Transfers().size(), before);
    EXPECT_TRUE(facade_->HasControl(13, false));
    EXPECT_FALSE(facade_->HasControl(9, false));
}

TEST_F(UvcFacadeTest, SerialNumberFillsTheRecordAndNeverMore) {
    std::vector<std::uint8_t> serial(20);
    for (std::size_t i = 0; i < serial.size(); ++i) serial[i] = static_cast<std::uint8_t>('A' + i);
    camera_->SetBuffer(39, serial);
    struct Guarded {
        device::camera::uvc_xu_upgrade_usb_sn_t record;
        std::uint8_t guard[16];
    } target{};
    std::fill(std::begin(target.guard), std::end(target.guard), std::uint8_t{0xEE});
    auto result = Exchange(Request("camera_serial_number", '?', 23, 39, 0, {}, target.record.bytes));
    EXPECT_TRUE(result.success);
    EXPECT_TRUE(std::equal(serial.begin(), serial.end(), target.record.bytes));

    // A camera announcing more than the 64-byte record is refused.
    camera_->SetBuffer(39, std::vector<std::uint8_t>(65, 0x55));
    result = Exchange(Request("camera_serial_number", '?', 23, 39, 0, {}, target.record.bytes));
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.status, 255);
    for (std::uint8_t g : target.guard) EXPECT_EQ(g, 0xEE);

    result = Exchange(Request("camera_serial_number", '?', 23, 39, 0, {}, nullptr));
    EXPECT_EQ(result.status, 22);
}

}  // namespace
}  // namespace bexlon::testing
