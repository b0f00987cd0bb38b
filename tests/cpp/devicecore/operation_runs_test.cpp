// How long a caller waits for each property and audio-defaults operation:
// its longest legitimate run plus the answer margin, in the figures the
// README's table of promise bounds gives (whole minutes there; the pauses
// of 100 ms after each default and the KRN160's 2 s pause are added here).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "device/OperationRuns.h"
#include "records/device/ProductType.h"

namespace bexlon::testing {
namespace {

namespace pt = device::ProductType;
using namespace std::chrono_literals;
using std::chrono::milliseconds;

constexpr milliseconds kDefaultPause = 100ms;
constexpr std::int32_t kOthers[] = {pt::VYC70,       pt::GenericUvc, pt::ZEPSystemHub,
                                    pt::ZEPAudioBar, pt::ZEPMicPod,  pt::Unrecognized};

milliseconds Bound(milliseconds run) { return run + device::kAnswerMargin; }

TEST(OperationBoundsTest, EachPropertyAndAudioDefaultsOperationWaitsForItsRunAndAMinute) {
  using Run = std::function<milliseconds(std::int32_t)>;
  const auto write = [](const char* name) -> Run {
    return [name](std::int32_t product) { return device::PropertyWriteRun(name, product); };
  };
  const auto defaults = [](bool cleanUp) -> Run {
    return [cleanUp](std::int32_t product) { return device::AudioDefaultsRun(product, cleanUp); };
  };
  struct Row {
    const char* operation;
    Run run;
    // The bound on a KRN120, a KRN150, a KRN160 and every other product.
    milliseconds krn120, krn150, krn160, others;
  };
  const Row rows[] = {
      {"get", [](std::int32_t) { return device::PropertyReadRun(); }, 3min, 3min, 3min, 3min},
      {"set speaker_volume", write("speaker_volume"), 3min, 3min, 3min, 3min},
      {"setSystemUsbSpeed", write("usb_speed_mode"), 3min, 3min, 3min, 3min},
      {"set room_dimensions", write("room_dimensions"), 5min, 5min, 5min, 5min},
      {"set second_bar_info", write("second_bar_info"), 5min, 5min, 5min, 5min},
      // One exchange, then the clean-up below.
      {"set reset_configuration", write("reset_configuration"), 15min + 6 * kDefaultPause,
       23min + 10 * kDefaultPause, 29min + 12 * kDefaultPause + 2s, 13min + 5 * kDefaultPause},
      {"resetAudioSettings", defaults(false), 13min + 6 * kDefaultPause, 29min + 14 * kDefaultPause,
       31min + 15 * kDefaultPause, 11min + 5 * kDefaultPause},
      {"postConfigResetSettingsCleanUp", defaults(true), 13min + 6 * kDefaultPause,
       21min + 10 * kDefaultPause, 27min + 12 * kDefaultPause + 2s, 11min + 5 * kDefaultPause},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.operation);
    EXPECT_EQ(Bound(row.run(pt::KRN120)).count(), row.krn120.count()) << "KRN120";
    EXPECT_EQ(Bound(row.run(pt::KRN150)).count(), row.krn150.count()) << "KRN150";
    EXPECT_EQ(Bound(row.run(pt::KRN160)).count(), row.krn160.count()) << "KRN160";
    for (const std::int32_t product : kOthers)
      EXPECT_EQ(Bound(row.run(product)).count(), row.others.count()) << product;
  }
}

}  // namespace
}  // namespace bexlon::testing
