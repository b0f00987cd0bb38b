/*
 * Sends requests to the facade in front of a simulated camera and judges the replies together with
 * what the camera holds and has logged. A test first prepares controls, buffers or faults, then
 * passes a request through Exchange, or through Write and Read where the protocol or the pending
 * request matters, and last compares the result with the camera's transfers and property calls.
 * The camera keeps its controls and log for the length of a test, so later steps may build on
 * earlier writes, and the log is cleared where a count must cover one step alone.
 */
#include <stdexcept>

#include "Utilities/KitError.h"
#include "UvcTestSupport.h"
#include "records/device/camera/SerialNumberRecord.h"

namespace bexlon::testing {
namespace {

using protocol::channel::Uvc;

// The payload is the chunk size less a 13-byte record header: 3085 - 3072 = 13.
TEST_F(UvcFacadeTest, ConstructionIdentifiesTheExtensionUnits) {
  EXPECT_EQ(facade_->chunkSize_, 3085u);
  EXPECT_EQ(facade_->chunkPayload_, 3072u);
  // Fatal on a mismatch, because the loop and the checks below index four nodes.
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

// Unit 0 and an all-zero set mark a node that was not identified. Without a transfer unit the
// chunk size stays 0, so a buffer read has to fail with -1 instead of working with a chunk that
// cannot even hold its header.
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

// The three tracking settings share one eight-byte control, so a write has to merge. The camera
// holds 2, 0, 1, 7... and the request carries 3, 1, 0, 9...; bytes 0 and 2 keep the camera's 2 and
// 1, while byte 1 and the tail from byte 3 on come from the request.
TEST_F(UvcFacadeTest, TrackingAreaWriteKeepsTheOtherFields) {
  camera_->SetControl(camsim::kRegistrationSet, 5, {2, 0, 1, 7, 7, 7, 7, 7});
  const auto result = Exchange(Request("tracking_area", '=', 25, 5, 0, {3, 1, 0, 9, 9, 9, 9, 9}));
  EXPECT_TRUE(result.success);
  EXPECT_EQ(camera_->Control(camsim::kRegistrationSet, 5),
            (std::vector<std::uint8_t>{2, 1, 1, 9, 9, 9, 9, 9}));
}

// The merge needs the camera's current bytes. If they cannot be read, a write would overwrite the
// neighbouring settings with the request's own values, so the facade must stop before the set.
TEST_F(UvcFacadeTest, TrackingWriteWhoseReadBackFailsSendsNothing) {
  camsim::CameraFaults faults;
  // Fails the get alone. A set would still get through and be counted, which is what makes the
  // count of 0 below meaningful.
  faults.failTransfer = [](const platform::Guid& set, std::uint32_t selector, bool isSet) {
    return set == camsim::kRegistrationSet && selector == 5 && !isSet;
  };
  camera_->SetFaults(faults);
  const auto result = Exchange(Request("tracking_mode", '=', 25, 5, 0, {3, 1, 0, 9, 9, 9, 9, 9}));
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.status, 255);
  EXPECT_EQ(SetsOf(camsim::kRegistrationSet, 5), 0u);
}

// The reset goes through properties 3, 0 and 1 in that order. A failure in one does not stop the
// others, but it turns the whole reply into a failure with status 255.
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
    // Without this the calls of the previous round would be added to the count of two. A call that
    // fails is not in the log, so three attempts with one failure leave two entries.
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

// Several names read the same control and differ only in the byte they return, so the name, not
// the selector, picks the index. The block holds 0x40 + i at index i, which lets a result tell its
// position: 0x41 can only be byte 1.
TEST_F(UvcFacadeTest, ExtensionUnitReadsPickTheirByte) {
  std::vector<std::uint8_t> block(16);
  for (std::size_t i = 0; i < 16; ++i) block[i] = static_cast<std::uint8_t>(0x40 + i);
  camera_->SetControl(camsim::kRegistrationSet, 13, block);
  camera_->SetControl(camsim::kFeatureSetB, 3, {6});
  // Eight distinct values for the shared tracking control: 11, 12 and 13 stand at indexes 0, 1 and
  // 2, the bytes expected for retain seconds, area and mode.
  camera_->SetControl(camsim::kRegistrationSet, 5, {11, 12, 13, 14, 15, 16, 17, 18});
  const struct {
    const char* name;
    std::uint8_t unit, selector, expected;
  } cases[] = {{"camera_in_use", 25, 13, 0x40}, {"get_current_preset", 25, 13, 0x41},
               {"number_of_presets", 20, 3, 6}, {"tracking_retain_seconds", 25, 5, 11},
               {"tracking_area", 25, 5, 12},    {"tracking_mode", 25, 5, 13}};
  for (const auto& c : cases) {
    const auto result = Exchange(Request(c.name, '?', c.unit, c.selector));
    EXPECT_TRUE(result.success) << c.name;
    EXPECT_EQ(result.data, std::vector<std::uint8_t>{c.expected}) << c.name;
  }
}

// Every one-byte extension-unit property, with the unit and selector the
// camera commands give it: a write sends its one byte, a read returns the one
// byte the camera holds. A name that fell through to the video-processing
// path would touch no extension unit.
TEST_F(UvcFacadeTest, OneByteExtensionUnitNames) {
  // The two flags say which directions are tried for a name. camera_in_use is only written here;
  // its read, which picks a byte from a longer block, has its own test above.
  const struct {
    const char* name;
    std::uint8_t unit, selector;
    bool writes, reads;
  } cases[] = {
      {"auto_frame_behaviour", 20, 1, false, true},
      {"auto_frame_control", 20, 2, true, true},
      {"number_of_presets", 20, 3, false, true},
      {"write_preset", 20, 4, true, false},
      {"go_to_preset", 20, 5, true, false},
      {"focus_area", 16, 4, true, true},
      {"zoom_limit", 16, 5, true, true},
      {"dcr_strength", 16, 12, true, true},
      {"style", 16, 13, true, true},
      {"blue_gain", 16, 14, true, true},
      {"red_gain", 16, 15, true, true},
      {"auto_tracking", 16, 17, true, true},
      {"restore_defaults", 16, 23, true, false},
      {"flip_vertical_value", 16, 24, true, true},
      {"flip_horizontal_value", 16, 25, true, true},
      {"webrtc", 16, 27, true, true},
      {"camera_in_use", 25, 13, true, false},
  };
  // Follows the unit order found at construction: 16 is set A, 20 is set B, and what remains in
  // the table is 25, the registration set.
  const auto setOf = [](std::uint8_t unit) {
    return unit == 16 ? camsim::kFeatureSetA : unit == 20 ? camsim::kFeatureSetB : camsim::kRegistrationSet;
  };
  for (const auto& c : cases) {
    if (c.writes) {
      // Emptied first, so that a value left by another case cannot pass for this write. The
      // request carries eight bytes, and the comparison with a single 0x5A shows that the other
      // seven are not sent.
      camera_->SetControl(setOf(c.unit), c.selector, {});
      const auto result = Exchange(Request(c.name, '=', c.unit, c.selector, 0, {0x5A, 1, 2, 3, 4, 5, 6, 7}));
      EXPECT_TRUE(result.success) << c.name;
      EXPECT_EQ(camera_->Control(setOf(c.unit), c.selector), std::vector<std::uint8_t>{0x5A}) << c.name;
    }
    if (c.reads) {
      // A value other than the 0x5A just written, so the read must fetch what the camera holds
      // now.
      camera_->SetControl(setOf(c.unit), c.selector, {0x33});
      const auto result = Exchange(Request(c.name, '?', c.unit, c.selector));
      EXPECT_TRUE(result.success) << c.name;
      EXPECT_EQ(result.data, std::vector<std::uint8_t>{0x33}) << c.name;
    }
  }
  // The log is not cleared in this test, so this covers all cases at once.
  EXPECT_TRUE(camera_->PropertyCalls().empty());
}

// The value names are camera-control properties; any other name is a
// video-processing property.
TEST_F(UvcFacadeTest, ValueNamesAreCameraControls) {
  // Control numbers overlap between the two sides: pan_value and camera_brightness both use 0,
  // exposure_compensation_value and sharpness_level both use 4. The name alone must decide which
  // side is called.
  const struct {
    const char* name;
    std::int32_t control;
    bool cameraControl;
    std::uint16_t value;
  } cases[] = {
      {"pan_value", 0, true, 5},
      {"tilt_value", 1, true, 6},
      {"roll_value", 2, true, 7},
      {"zoom_value", 3, true, 300},
      {"exposure_compensation_value", 4, true, 2},
      {"focus_depth", 6, true, 40},
      {"camera_brightness", 0, false, 10},
      {"contrast_level", 1, false, 11},
      {"sharpness_level", 4, false, 12},
      {"white_balance_value", 7, false, 3000},
  };
  for (const auto& c : cases) {
    camera_->ClearLog();
    // The value travels low byte first: 300 is 0x012C and is sent as 0x2C, 0x01.
    const std::uint8_t low = static_cast<std::uint8_t>(c.value & 0xFF);
    const std::uint8_t high = static_cast<std::uint8_t>(c.value >> 8);
    const auto result = Exchange(Request(c.name, '=', 0, 0, c.control, {low, high, 0, 0, 0, 0, 0, 0}));
    EXPECT_TRUE(result.success) << c.name;
    const auto calls = camera_->PropertyCalls();
    ASSERT_EQ(calls.size(), 1u) << c.name;
    EXPECT_EQ(calls[0].cameraControl, c.cameraControl) << c.name;
    EXPECT_EQ(calls[0].property, c.control) << c.name;
    EXPECT_EQ(calls[0].value, c.value) << c.name;
    EXPECT_EQ(calls[0].flags, 2) << c.name;  // the camera's own flags kept
  }
  // The flags names: white balance on the video-processing side, exposure
  // and focus on the camera-control side; the value stays.
  camera_->ClearLog();
  // A flags write carries one byte, which becomes the flags, and sends the value along unchanged.
  // The 3000 and the 2 expected below are left from the value cases above, so this part depends on
  // that loop having run.
  EXPECT_TRUE(Exchange(Request("white_balance_auto", '=', 0, 0, 7, {1})).success);
  EXPECT_TRUE(Exchange(Request("exposure_compensation_auto", '=', 0, 0, 4, {1})).success);
  const auto calls = camera_->PropertyCalls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_FALSE(calls[0].cameraControl);
  EXPECT_EQ(calls[0].flags, 1);
  EXPECT_EQ(calls[0].value, 3000);  // as written above
  EXPECT_TRUE(calls[1].cameraControl);
  EXPECT_EQ(calls[1].property, 4);
  EXPECT_EQ(calls[1].value, 2);
}

// Value names exchange eight bytes, low byte first, while the auto names exchange a single flags
// byte. Zoom starts at its default of 100 and is then set to 0x2C + 0x01 * 256 = 300.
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
  // Property 3 is also zoom's number, and zoom holds 300 by now. Getting 200 back shows that the
  // two sides keep separate values.
  result = Exchange(Request("saturation", '?', 0, 0, 3));
  EXPECT_EQ(result.data, (std::vector<std::uint8_t>{200, 0, 0, 0, 0, 0, 0, 0}));

  camsim::CameraFaults faults;
  faults.failingCameraControls = {3};
  camera_->SetFaults(faults);
  result = Exchange(Request("zoom_value", '?', 0, 0, 3));
  EXPECT_FALSE(result.success);
  // A failed value read reports 144 with no status name, whereas the failed write below reports
  // 255. Code that looks for one failure number would miss the other.
  EXPECT_EQ(result.status, 144);
  EXPECT_TRUE(result.statusName.empty());
  result = Exchange(Request("zoom_value", '=', 0, 0, 3, {1, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(result.status, 255);
}

// Nothing is pending here, and Read still succeeds: it falls back to a value read of property 0
// and returns 128 in the usual eight bytes.
TEST_F(UvcFacadeTest, ReadWithoutWriteReadsVideoProcessingPropertyZero) {
  facade_->SetProtocol("config");
  auto reply = std::dynamic_pointer_cast<protocol::camera::Packet>(facade_->Read());
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->reply_.success);
  EXPECT_EQ(reply->reply_.data, (std::vector<std::uint8_t>{128, 0, 0, 0, 0, 0, 0, 0}));
}

// The three names stand for three write paths: a property value, a one-byte unit control and the
// merged tracking control. Write accepts the request without looking at the payload's length; the
// missing bytes show up in Read, which throws and leaves the request pending.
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

// The protocol decides what Write and Read do. "file-transfer" refuses the write and reads null,
// "fw-version" answers from the stored device information without any request, and a name the
// facade does not know makes Read throw.
TEST_F(UvcFacadeTest, ProtocolsOtherThanConfig) {
  facade_->SetProtocol("file-transfer");
  EXPECT_FALSE(facade_->Write(Request("zoom_value", '?')));
  EXPECT_EQ(facade_->Read(), nullptr);

  facade_->SetProtocol("fw-version");
  // The version is taken from these three bytes in this order, so 1, 4, 9 must come back as the
  // reply's data.
  facade_->deviceInfo_[144] = 1;
  facade_->deviceInfo_[145] = 4;
  facade_->deviceInfo_[146] = 9;
  auto reply = std::dynamic_pointer_cast<protocol::camera::Packet>(facade_->Read());
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->reply_.success);
  EXPECT_FALSE(reply->reply_.error);
  EXPECT_EQ(reply->reply_.data, (std::vector<std::uint8_t>{1, 4, 9}));

  facade_->SetProtocol("loopback");
  // A try block instead of EXPECT_THROW, because the status name inside the exception is checked
  // too.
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
  // The refused query must not reach the camera, so the number of transfers has to be the same
  // before and after.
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
  // The guard has byte alignment and so starts right behind the record. An overrun lands in it,
  // where it can be seen, and not in unrelated memory.
  struct Guarded {
    device::camera::uvc_xu_upgrade_usb_sn_t record;
    std::uint8_t guard[16];
  } target{};
  // 0xEE differs from zero, from the letters of the serial number and from the 0x55 used below, so
  // a stray write of those shows.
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

  // The oversized buffer is still in place and would give 255. Status 22 therefore shows that the
  // null destination is refused on its own account.
  result = Exchange(Request("camera_serial_number", '?', 23, 39, 0, {}, nullptr));
  EXPECT_EQ(result.status, 22);
}

}  // namespace
}  // namespace bexlon::testing
