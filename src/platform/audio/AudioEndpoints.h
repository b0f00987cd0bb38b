// Audio endpoints: the multimedia device API (active render and capture
// endpoints with their identifiers and the container identifier of the
// physical device they belong to) and the device lists the audio library
// works with (identifier, name, default flag).
//
// An endpoint's container identifier is the same GUID as the container
// identifier of its USB device, which is how a device finds its own speaker.
// A library device record's identifier is the same text that GetId gives for
// the endpoint it stands for.
//
// Results keep their Windows meaning (HRESULTs); library results are the
// audio library's result codes (0 success, -1 the generic error, other
// negative numbers specific failures).
//
// Threading: every member may be called from any thread. Endpoint objects
// are snapshots: they keep answering after their device left.
//
// Lifetime: the backend returned by AudioEndpoints() lives for the whole
// process. A watch handle may outlive nothing in particular: destroying it
// is always safe.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/Guid.h"
#include "platform/Text.h"
#include "platform/Types.h"

namespace bexlon::platform::audio {

enum class Flow { Render, Capture };

// One active endpoint of the multimedia device enumerator.
class Endpoint {
 public:
  virtual ~Endpoint() = default;
  // IMMDevice::GetId.
  virtual HResult GetId(std::wstring& id) = 0;
  // The endpoint's property store read for PKEY_Device_ContainerId and
  // converted to a GUID.
  virtual HResult GetContainerId(Guid& container) = 0;
};

// One device as the audio library lists it.
struct LibraryDevice {
  std::wstring id;
  std::string name;
  bool isDefault = false;
};

// Which audio-library backend serves the family.
enum class LibraryBackend {
  // The library's own default backends, with their own device lists.
  System,
  // The family lists the devices itself; streams play on the library's
  // null output, which consumes frames at the stream's rate.
  Simulated,
};

// The audio library's backends on the machine's own audio whose device
// identifiers are texts of their own (ALSA device names, sound-server sink
// and source names).
enum class SystemApi { Alsa, PulseAudio };

// Cancels its watch when destroyed; see WatchEndpoint.
class EndpointWatch {
 public:
  virtual ~EndpointWatch() = default;
};

class AudioEndpointBackend {
 public:
  virtual ~AudioEndpointBackend() = default;

  virtual LibraryBackend Library() const = 0;

  // The active endpoints of one flow, in collection order. A failure of the
  // enumerator leaves `out` empty and returns its HRESULT.
  virtual HResult EnumerateActiveEndpoints(Flow flow, std::vector<std::shared_ptr<Endpoint>>& out) = 0;

  // For LibraryBackend::Simulated: the playback and capture devices the
  // library lists, or a library result other than 0 with both lists empty.
  // A System backend returns -1 (the library lists its devices itself).
  virtual int ListLibraryDevices(std::vector<LibraryDevice>& playback,
                                 std::vector<LibraryDevice>& capture) = 0;

  // Calls `lost` once, on the thread that removes it, when the endpoint
  // with `id` leaves the system while the watch lives (its device is
  // unplugged). Destroying the handle ends the watch and waits for a call
  // of `lost` running on another thread. Returns null when the backend has
  // nothing to report (the library's own backends stop a stream whose
  // device vanishes by themselves).
  virtual std::unique_ptr<EndpointWatch> WatchEndpoint(const std::wstring& id,
                                                       std::function<void()> lost) = 0;

  // The identifier of the endpoint that a device the audio library lists on
  // one of the machine's own backends stands for: `libraryId` is the
  // library's identifier text of a device in its `flow` list. Empty when
  // the device stands for none of the family's endpoints. By default the
  // library's identifier is the endpoint's own.
  virtual std::wstring EndpointIdOf(SystemApi api, Flow flow, const std::string& libraryId) {
    (void)api;
    (void)flow;
    return Utf8ToWide(libraryId);
  }
};

// The endpoints of the process's hardware (platform/Hardware.h): the sound
// cards of the machine's USB devices (LinuxAudioEndpoints), or the
// simulated endpoints of the simulated USB bus (platform/audio/sim) in a
// process that chose it (tests, the demo).
AudioEndpointBackend& AudioEndpoints();

// The backend an embedding program chooses for its devices:
// LibraryBackend::Simulated gives the endpoints of the simulated USB bus;
// LibraryBackend::System the machine's own audio: its USB sound cards when
// the process uses the real hardware, and in a process on the simulated bus
// endpoints with no container identifiers (SystemAudioEndpoints), so that
// only devices without USB use the machine's audio there, on its default
// output. Every backend lives for the whole process.
AudioEndpointBackend& AudioEndpointsFor(LibraryBackend backend);

}  // namespace bexlon::platform::audio
