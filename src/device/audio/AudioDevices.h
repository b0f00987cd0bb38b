// The process-wide audio-device cache and the look-ups that use it: the
// playback device of a device's container, whether a container holds the
// system's default playback and capture endpoints, and the match between
// the audio library's device records and the multimedia endpoints.
//
// Every look-up locks the cache's mutex, starts an audio-library context,
// fills the cache's lists from it, walks them and releases the context
// before it unlocks: the lists point into that context's memory and are
// read only inside one look-up. The context serves the platform's audio
// endpoint family: the system's backends (those of SystemOutputBackends, in
// their order), or the simulated endpoints through a custom backend that
// lists the family's devices.
//
// Lines the Parts' callers rely on go to the diagnostics sink: "no success
// refreshing miniaudio devices. status: <n>", "No endpoints found.",
// "Error!".
//
// Threading: any thread; look-ups and default tests serialise on the cache's
// mutex. Lifetime: the cache lives from its first use to process exit.
#pragma once

#include <miniaudio.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/Guid.h"
#include "platform/audio/AudioEndpoints.h"

namespace bexlon::device::audio {

// The endpoint of a device's agent: the container identifier of its USB
// device and the device's identifier (carried along, never matched).
struct Endpoint {
  platform::Guid containerId;
  std::wstring deviceId;
};

inline constexpr int kPlaybackDeviceType = 1;  // ma_device_type_playback
inline constexpr char kMediaDeviceNotFoundText[] = "Media device not found.";
// How often RefreshAudioDevices asks for the lists at most.
inline constexpr int kRefreshAttempts = 6;

struct AudioDeviceCache {
  std::mutex mutex;
  ma_device_info* playback = nullptr;
  std::uint32_t playbackCount = 0;
  ma_device_info* capture = nullptr;
  std::uint32_t captureCount = 0;
};

// The process-wide cache (made on first call).
AudioDeviceCache& AudioContextMutex();

// Starts a library context for `backend`; the caller releases it with
// ma_context_uninit.
ma_result InitAudioContext(ma_context& context, platform::audio::AudioEndpointBackend& backend);

// The endpoint identifier a device record of `context` (in the list of
// `flow`) stands for: the custom backend's identifier itself; on the
// system's ALSA and sound-server backends the endpoint `backend` maps the
// library's identifier to, ALSA's "default" device taken as the PCM device
// it opens now; empty for none.
std::wstring DeviceIdText(const ma_context& context, const ma_device_id& id, platform::audio::Flow flow,
                          platform::audio::AudioEndpointBackend& backend);

// The PCM device ALSA's "default" device of `flow` opens now, as
// ":<card>,<device>"; empty when it opens none or no card's device (a sound
// server's plugin, no sound hardware).
std::string AlsaDefaultDevice(platform::audio::Flow flow);

// The library identifier of the playback device of the endpoint's
// container. Throws device::command::UnsupportedCommandException
// ("Media device not found.") when there is none, or for another device
// type; utilities::KitError ("ErrorMediaDevice") when no library context
// can be started.
ma_device_id FindPlaybackDeviceByContainerId(
    AudioDeviceCache& cache, const Endpoint& endpoint, int deviceType,
    platform::audio::AudioEndpointBackend& backend = platform::audio::AudioEndpoints());

// Fills the cache's four list fields from `context`, asking up to
// kRefreshAttempts times; empty lists when every attempt failed.
void RefreshAudioDevices(AudioDeviceCache& cache, ma_context& context);

// True when the render (else the capture) endpoint with `endpointId`
// carries the endpoint's container identifier.
bool GetEndpointContainerId(
    const Endpoint& endpoint, const std::wstring& endpointId,
    platform::audio::AudioEndpointBackend& backend = platform::audio::AudioEndpoints());

// True only when the endpoint's container holds a default playback device
// and a default capture device. Throws utilities::KitError
// ("ErrorMediaDevice") when no library context can be started.
bool IsDefaultEndpointOfContainer(
    AudioDeviceCache& cache, const Endpoint& endpoint,
    platform::audio::AudioEndpointBackend& backend = platform::audio::AudioEndpoints());

// The library backends a stream on the machine's own audio opens with:
// every backend this build enables, in the library's order of preference,
// except the null output (which consumes frames without making a sound)
// and the custom one. Also quiets the ALSA library's own error printing,
// which would otherwise write to standard error behind the kit's back on a
// machine without a sound card; failures reach callers as library results.
std::vector<ma_backend> SystemOutputBackends();

// The playback device a stream on the machine's default output opens now:
// the backend's name and the device's name; nothing when no backend of
// SystemOutputBackends can open one. Opens the device briefly without
// starting it (no sound). Serialises on the cache's mutex.
struct SystemOutput {
  std::string backend;
  std::string name;
};
std::optional<SystemOutput> FindSystemDefaultOutput();

}  // namespace bexlon::device::audio
