// A load delivered to a simulated device (an in-memory mock facade) hands
// the mock the image's version; the mock reports it once the load's reset
// has restarted it.
#include <gtest/gtest.h>

#include "FirmwareTestSupport.h"
#include "mock/channel/InMemoryMock.h"
#include "records/device/ProductType.h"

namespace bexlon::testing {
namespace {

namespace pt = device::ProductType;
using protocol::channel::InMemoryMock;
using protocol::channel::InMemoryMockState;

TEST(MockFirmwareVersion, TheMockReportsTheLoadedVersionAfterTheReset) {
  const std::string name = "Q26.VT_V9.1.12_release.img";
  struct Case {
    const char* name;
    std::int32_t product;
    Bytes buffer;
    bool restart;
    std::string version;   // handed to the mock
    std::string reported;  // the mock's version afterwards
    int reboots;
  } cases[] = {
      {"bar with restart", pt::KRN160, BarImage(70000, HeaderForm::LongMagic, 1, 2, 298), true, "1.2.298",
       "1.2.298", 1},
      {"bar without restart", pt::KRN160, BarImage(300, HeaderForm::LongMagic, 1, 2, 298), false, "1.2.298",
       "1.0.0", 0},
      // A camera restarts at the end of its copy, asked or not.
      {"camera", pt::VYC70, Gzip(Tar({{name, Pattern(4000, 3)}, {"md5.txt", {'x'}}})), false, "9.1.12",
       "9.1.12", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    protocol::channel::Mock::SetFirmwareProgressCounterForTesting(1);
    auto state = std::make_shared<InMemoryMockState>(
        mock::MockDeviceFile{{"type", "krn160"}, {"state", {{"firmwareVersion", "1.0.0"}}}});
    auto mock = std::make_shared<InMemoryMock>(state);
    mock->SetProtocol("fw-load");
    firmware::LoadAgent agent(c.product, L"MOCK-1");
    Pauses pauses;
    agent.SetSleeper(pauses.Sleeper());
    agent.AddChannel("mock", mock);

    const firmware::FirmwareLoadResult delivered = agent.StartLoad(std::make_shared<Bytes>(c.buffer), true);
    ASSERT_TRUE(delivered.ok) << delivered.message;
    EXPECT_EQ(delivered.message, c.version);
    const firmware::FirmwareLoadResult copied = agent.ReportCriticalFailure(delivered.message, c.restart);
    ASSERT_TRUE(copied.ok) << copied.message;
    EXPECT_EQ(mock->LoadedFirmwareVersion(), c.version);
    EXPECT_EQ(state->Document()["state"]["firmwareVersion"], c.reported);
    EXPECT_EQ(state->Reboots(), c.reboots);
  }
}

}  // namespace
}  // namespace bexlon::testing
