/*
 * Builds each bound by counting exchanges and the pauses between them; the bound for a
 * configuration reset rests on that of the audio clean-up.
 */
#include "device/OperationRuns.h"

#include "device/AudioSettingsReset.h"
#include "device/Device.h"
#include "device/configuration/Agent.h"
#include "records/device/ProductType.h"

namespace bexlon::device {

namespace {

constexpr std::chrono::milliseconds kExchange = configuration::kLongestExchange;

}  // namespace

std::chrono::milliseconds PropertyReadRun() { return kExchange; }

std::chrono::milliseconds PropertyWriteRun(const std::string& name, std::int32_t productType) {
  if (name == "room_dimensions" || name == "second_bar_info") return 2 * kExchange;
  if (name == "reset_configuration") return kExchange + AudioDefaultsRun(productType, true);
  return kExchange;
}

std::chrono::milliseconds AudioDefaultsRun(std::int32_t productType, bool cleanUp) {
  // Every candidate of the product, whatever its command list keeps: the
  // longest run a reset can have.
  const std::vector<command::CommandDescriptor> everyCandidate;
  const auto defaults =
      cleanUp ? CleanUpDefaults(productType, everyCandidate) : ResetDefaults(productType, everyCandidate);
  // The pause after the last default counts too: ten defaults make ten exchanges and ten pauses.
  // The cast keeps the product signed.
  std::chrono::milliseconds run =
      static_cast<std::int64_t>(defaults.size()) * (kExchange + Device::kAudioDefaultPause);
  // This write is counted apart from the defaults, and only for a clean-up.
  if (cleanUp && productType == ProductType::KRN160) run += Device::kRoomDimensionsPause + kExchange;
  return run;
}

}  // namespace bexlon::device
