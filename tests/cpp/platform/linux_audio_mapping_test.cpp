/*
 * Maps the identifiers an audio library gives its devices to one endpoint form,
 * hw:CARD=<id>,DEV=<n>, over a fixed list of cards, so no sound hardware is needed. Each table row
 * pairs a system API, a direction and an identifier with the endpoint MapLibraryId must return. An
 * empty endpoint means that no PCM device of a listed card stands behind the identifier.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/audio/linux/LinuxAudioEndpoints.h"
#include "platform/linux/SoundCards.h"

namespace bexlon::platform::audio {
namespace {

using linuxdev::SoundCard;

SoundCard Card(int number, std::string id, std::vector<int> playback, std::vector<int> capture,
               std::string serverName) {
  SoundCard card;
  card.number = number;
  card.id = std::move(id);
  card.playback = std::move(playback);
  card.capture = std::move(capture);
  card.serverName = std::move(serverName);
  return card;
}

// The two number lists are a card's PCM devices for playback and capture, so the webcam can only
// be captured from.
const std::vector<SoundCard> kCards = {
    Card(1, "KRN120", {0}, {0}, "usb-Bexlon_KRN120_A1B2-00"),
    Card(2, "Webcam", {}, {0}, "usb-Other_Webcam_9-02"),
    // A card whose server name extends the first card's.
    Card(3, "KRN120_1", {0, 1}, {}, "usb-Bexlon_KRN120_A1B2-00.1"),
};

struct Case {
  SystemApi api;
  Flow flow;
  const char* libraryId;
  const wchar_t* endpoint;
};

// A missing DEV means device 0, and CARD= takes a number as well as an id. For a sound server the
// longest matching card name has to win: the name ending in -00.1.pro-output-0 also begins with
// the first card's name and a dot, yet belongs to KRN120_1. The prefix must agree with the
// direction, so an alsa_output name gives nothing for capture, its monitor included.
TEST(LinuxAudioMapping, LibraryIdentifiersStandForTheirCardsPcmDevice) {
  const Case cases[] = {
      // The library's own ALSA form, plugin forms by number and by card id.
      {SystemApi::Alsa, Flow::Render, ":1,0", L"hw:CARD=KRN120,DEV=0"},
      {SystemApi::Alsa, Flow::Render, "hw:1,0", L"hw:CARD=KRN120,DEV=0"},
      {SystemApi::Alsa, Flow::Render, "plughw:CARD=KRN120,DEV=0", L"hw:CARD=KRN120,DEV=0"},
      {SystemApi::Alsa, Flow::Render, "front:CARD=KRN120", L"hw:CARD=KRN120,DEV=0"},
      {SystemApi::Alsa, Flow::Render, "hw:CARD=3,DEV=1", L"hw:CARD=KRN120_1,DEV=1"},
      {SystemApi::Alsa, Flow::Capture, ":2,0", L"hw:CARD=Webcam,DEV=0"},
      // A device the card does not have in that direction, or no card's.
      {SystemApi::Alsa, Flow::Render, ":2,0", L""},
      {SystemApi::Alsa, Flow::Render, ":1,1", L""},
      {SystemApi::Alsa, Flow::Render, ":9,0", L""},
      {SystemApi::Alsa, Flow::Render, "default", L""},
      {SystemApi::Alsa, Flow::Render, "pulse", L""},
      {SystemApi::Alsa, Flow::Render, ":1,x", L""},
      {SystemApi::Alsa, Flow::Render, "hw:CARD=KRN120,SUBDEV=0", L""},
      {SystemApi::Alsa, Flow::Render, "hw:CARD=,DEV=0", L""},
      // Sound-server sinks and sources by the card's server name.
      {SystemApi::PulseAudio, Flow::Render, "alsa_output.usb-Bexlon_KRN120_A1B2-00.analog-stereo",
       L"hw:CARD=KRN120,DEV=0"},
      {SystemApi::PulseAudio, Flow::Render, "alsa_output.usb-Bexlon_KRN120_A1B2-00.1.pro-output-0",
       L"hw:CARD=KRN120_1,DEV=0"},
      {SystemApi::PulseAudio, Flow::Capture, "alsa_input.usb-Bexlon_KRN120_A1B2-00.mono-fallback",
       L"hw:CARD=KRN120,DEV=0"},
      {SystemApi::PulseAudio, Flow::Capture, "alsa_output.usb-Bexlon_KRN120_A1B2-00.analog-stereo.monitor",
       L""},
      {SystemApi::PulseAudio, Flow::Capture, "alsa_output.usb-Bexlon_KRN120_A1B2-00.analog-stereo", L""},
      {SystemApi::PulseAudio, Flow::Render, "alsa_output.usb-Bexlon_KRN120_A1B2-00", L""},
      {SystemApi::PulseAudio, Flow::Render, "alsa_output.pci-0000_00_1f.3.analog-stereo", L""},
      {SystemApi::PulseAudio, Flow::Capture, "alsa_input.usb-Other_Webcam_9-02.analog-mono",
       L"hw:CARD=Webcam,DEV=0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MapLibraryId(kCards, c.api, c.flow, c.libraryId), c.endpoint) << c.libraryId;
  }
}

// The slash, the two bytes of the letter and the colon give four underscores in a row: nothing is
// dropped or merged, so the length in bytes stays the same.
TEST(LinuxAudioMapping, ServerNamesKeepOnlyLettersDigitsDotsDashesAndUnderscores) {
  // Byte by byte, as the sound servers do: the two bytes of "ü" give two.
  EXPECT_EQ(linuxdev::ServerValidName("usb-Bexlon KRN120/ü:x_1.2-3"), "usb-Bexlon_KRN120____x_1.2-3");
}

}  // namespace
}  // namespace bexlon::platform::audio
