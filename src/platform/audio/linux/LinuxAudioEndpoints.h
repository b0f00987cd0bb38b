// The audio endpoints of a real Linux machine: the playback and capture PCM
// devices of the sound cards of USB devices, each carrying the container
// identifier of its USB device (platform/linux/SoundCards.h), so that a bar
// finds its own speaker and microphone.
//
// An endpoint's identifier is ALSA's stable name of its PCM device,
// "hw:CARD=<card id>,DEV=<device>". The audio library plays on the system's
// backends (a sound server, else ALSA); their device identifiers map to
// these endpoints (EndpointIdOf):
// - ALSA: ":<card>,<device>" (the library's own form), "<plugin>:<card>,
//   <device>" and "<plugin>:CARD=<card id or number>[,DEV=<device>]" name
//   that card's PCM device; other names ("default", "pulse", ...) none.
// - PulseAudio, and PipeWire through its PulseAudio interface: the sink
//   "alsa_output.<card's server name>.<profile>" stands for the card's first
//   playback device, the source "alsa_input.<server name>.<profile>" for its
//   first capture device; monitor sources stand for nothing. The server
//   name is not always unique: when two cards have the same one (two
//   devices of one model without a serial number, or with the same one),
//   the names of their sinks and sources ("<name>.<profile>.2",
//   "<name>.2.<profile>") do not tell which card each stands for, and they
//   stand for none.
//
// Threading: stateless; any thread. Lifetime: any.
#pragma once

#include <string>
#include <vector>

#include "platform/audio/AudioEndpoints.h"
#include "platform/linux/SoundCards.h"

namespace bexlon::platform::audio {

class LinuxAudioEndpoints final : public AudioEndpointBackend {
 public:
  LibraryBackend Library() const override { return LibraryBackend::System; }
  HResult EnumerateActiveEndpoints(Flow flow, std::vector<std::shared_ptr<Endpoint>>& out) override;
  // The library lists the system's devices itself: -1.
  int ListLibraryDevices(std::vector<LibraryDevice>& playback, std::vector<LibraryDevice>& capture) override;
  // The library's own backends report a vanished device themselves: null.
  std::unique_ptr<EndpointWatch> WatchEndpoint(const std::wstring& id, std::function<void()> lost) override;
  std::wstring EndpointIdOf(SystemApi api, Flow flow, const std::string& libraryId) override;
};

// The identifier of a card's PCM device.
std::wstring EndpointIdOfCard(const linuxdev::SoundCard& card, int device);

// EndpointIdOf over a given list of cards.
std::wstring MapLibraryId(const std::vector<linuxdev::SoundCard>& cards, SystemApi api, Flow flow,
                          const std::string& libraryId);

}  // namespace bexlon::platform::audio
