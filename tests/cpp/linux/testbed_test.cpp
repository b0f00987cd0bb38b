// The testbed's device nodes answer the way the kernel's do, so that the
// backend tests exercise the backends and not the harness: a hidraw node's
// feature reports and interrupt transfers reach the device's responder and
// come back, a read with nothing to read says so, and a node of an unplugged
// device fails at once. A camera node counts its opens and ioctls, and a
// device plugged in with a node of the same name as one unplugged answers
// with its own handler.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/hidraw.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "EmulatedCamera.h"
#include "EmulatedUsb.h"

namespace bexlon::testing::linuxbed {
namespace {

using namespace std::chrono_literals;

// Answers every frame with the frame itself, its second byte incremented.
usbsim::Responder Echo() {
  return [](const usbsim::Transfer& t) {
    Frame reply = t.data;
    if (reply.size() > 1) ++reply[1];
    return std::vector<Frame>{reply};
  };
}

class TestbedTest : public ::testing::Test {
 protected:
  int Open(const std::string& node) { return ::open(node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC); }
  Bench bench_;
};

TEST_F(TestbedTest, AHidrawNodeAnswersInfoDescriptorAndFeatureReportsThroughTheResponder) {
  const auto bar = bench_.Plug(BarUsbSpec("1-1", "SN1", 0x0002, true, false), Echo());
  const std::string config = bar->Nodes().interfaceNodes[2];
  const int fd = Open(config);
  ASSERT_GE(fd, 0) << config;

  hidraw_devinfo info{};
  ASSERT_EQ(::ioctl(fd, HIDIOCGRAWINFO, &info), 0);
  EXPECT_EQ(static_cast<std::uint16_t>(info.vendor), 0x5C93);
  EXPECT_EQ(static_cast<std::uint16_t>(info.product), 0x0002);
  int size = 0;
  ASSERT_EQ(::ioctl(fd, HIDIOCGRDESCSIZE, &size), 0);
  hidraw_report_descriptor descriptor{};
  descriptor.size = static_cast<__u32>(size);
  ASSERT_EQ(::ioctl(fd, HIDIOCGRDESC, &descriptor), 0);
  EXPECT_EQ(Frame(descriptor.value, descriptor.value + size), bar->Spec().interfaces[2].reportDescriptor);

  std::uint8_t report[64] = {0x6A, 7, 1, 2};
  ASSERT_EQ(::ioctl(fd, HIDIOCSFEATURE(64), report), 64);
  std::uint8_t answer[64] = {0x6A};
  ASSERT_EQ(::ioctl(fd, HIDIOCGFEATURE(64), answer), 64);
  EXPECT_EQ(answer[1], 8);
  EXPECT_EQ(answer[2], 1);
  // Nothing more held: the next feature read gives the report id and zeros.
  ASSERT_EQ(::ioctl(fd, HIDIOCGFEATURE(64), answer), 64);
  EXPECT_EQ(answer[1], 0);
  ASSERT_EQ(bar->Written().size(), 1u);
  EXPECT_EQ(bar->Written()[0].kind, usbsim::TransferKind::SetFeature);
  EXPECT_EQ(bar->Written()[0].function, 1u);
  ::close(fd);
}

TEST_F(TestbedTest, InterruptReportsRoundTripAndAnEmptyReadSaysEagain) {
  const auto bar = bench_.Plug(BarUsbSpec("1-1", "SN1", 0x0003, true, false), Echo());
  const int fd = Open(bar->Nodes().interfaceNodes[3]);
  ASSERT_GE(fd, 0);
  std::uint8_t frame[64] = {0xCC, 40};
  ASSERT_EQ(::write(fd, frame, 64), 64);
  std::uint8_t in[64] = {};
  ASSERT_EQ(::read(fd, in, 64), 64);
  EXPECT_EQ(in[0], 0xCC);
  EXPECT_EQ(in[1], 41);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(::read(fd, in, 64), -1);
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);  // does not wait for a report
  ::close(fd);
}

TEST_F(TestbedTest, AnUnplugFailsAWaitingReadAtOnceAndLaterCalls) {
  const auto bar = bench_.Plug(BarUsbSpec("1-1", "SN1", 0x0003, true, false), Echo());
  const std::string node = bar->Nodes().interfaceNodes[3];
  const int fd = Open(node);
  ASSERT_GE(fd, 0);
  bar->Disconnect();
  std::uint8_t in[64] = {};
  EXPECT_EQ(::read(fd, in, 64), -1);
  EXPECT_EQ(errno, EIO);
  std::uint8_t report[64] = {0x6A};
  EXPECT_EQ(::ioctl(fd, HIDIOCGFEATURE(64), report), -1);
  EXPECT_EQ(errno, ENODEV);
  ::close(fd);
  bench_.Unplug(*bar);
  EXPECT_LT(Open(node), 0);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(TestbedTest, ACameraNodeCountsItsOpensAndIoctlsAndANodeOfTheSameNameGetsTheNewDevicesHandler) {
  auto plug = [&](const std::string& serial) {
    return PlugCamera(bench_, CameraUsbSpec("1-1", kMakerVendorId, kVyc70ProductId, serial, "VYC70"),
                      std::make_shared<camsim::Camera>(camsim::CameraSpec::Maker()), {}, "/dev/video0",
                      "Bexlon VYC70");
  };
  const PluggedCamera first = plug("A");
  // Opens without a call are told late; SettledUse waits for them.
  for (int i = 0; i < 5; ++i) {
    const int fd = Open(first.videoNode);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  const int fd = Open(first.videoNode);
  ASSERT_GE(fd, 0);
  v4l2_capability capability{};
  EXPECT_EQ(::ioctl(fd, VIDIOC_QUERYCAP, &capability), 0);
  EXPECT_EQ(::ioctl(fd, VIDIOC_QUERYCAP, &capability), 0);
  ::close(fd);
  EXPECT_EQ(SettledUse(first.videoNode, *first.node), (NodeUse{6, 2}));

  first.node->Disconnect();
  bench_.Unplug(*first.usb);
  const PluggedCamera second = plug("B");
  EXPECT_EQ(SettledUse(second.videoNode, *second.node), (NodeUse{0, 0}));
  EXPECT_EQ(first.node->Use(), (NodeUse{7, 3}));
}

}  // namespace
}  // namespace bexlon::testing::linuxbed
