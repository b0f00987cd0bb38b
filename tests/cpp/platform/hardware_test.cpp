#include "platform/Hardware.h"

#include <gtest/gtest.h>

#include "platform/audio/AudioEndpoints.h"
#include "platform/audio/linux/LinuxAudioEndpoints.h"
#include "platform/audio/sim/SimAudio.h"
#include "platform/media/MediaNodes.h"
#include "platform/media/sim/SimMediaNodes.h"

namespace bexlon::platform {
namespace {

// The test programs choose the simulated bus before main; the choice holds.
TEST(Hardware, TestProgramsRunOnTheSimulatedBusAndTheChoiceHolds) {
  EXPECT_EQ(ChosenHardware(), Hardware::Simulated);
  EXPECT_TRUE(ChooseHardware(Hardware::Simulated));
  EXPECT_FALSE(ChooseHardware(Hardware::Real));
  EXPECT_EQ(ChosenHardware(), Hardware::Simulated);
}

// Audio endpoints and media nodes follow the choice: on the simulated bus a
// process finds no endpoint of the machine's own USB sound cards, and its
// devices without USB still play on the machine's audio.
TEST(Hardware, AudioAndMediaNodesOfASimulatingProcessAreTheSimulatedOnes) {
  EXPECT_EQ(&audio::AudioEndpoints(),
            static_cast<audio::AudioEndpointBackend*>(&audio::sim::AudioSystem::Instance()));
  EXPECT_EQ(&audio::AudioEndpointsFor(audio::LibraryBackend::Simulated), &audio::AudioEndpoints());
  auto& system = audio::AudioEndpointsFor(audio::LibraryBackend::System);
  EXPECT_EQ(system.Library(), audio::LibraryBackend::System);
  EXPECT_EQ(dynamic_cast<audio::LinuxAudioEndpoints*>(&system), nullptr);
  EXPECT_EQ(&media::MediaNodes(),
            static_cast<media::MediaNodeBackend*>(&media::sim::MediaSystem::Instance()));
}

}  // namespace
}  // namespace bexlon::platform
