/*
 * Finds the audio library's device records that belong to a device known by its container
 * identifier. A look-up constructs a Lookup, which locks the cache and starts a context through
 * InitAudioContext, then fills the lists with RefreshAudioDevices and walks them. For a record,
 * DeviceIdText yields an endpoint identifier, and GetEndpointContainerId asks the endpoint family
 * whether that endpoint carries the wanted container. The list pointers hold only while the Lookup
 * lives, so results are copied out by value. With a simulated family the same path runs over
 * SimEnumerate, which reaches the family through the context's user data.
 */
#include "device/audio/AudioDevices.h"

#include <dlfcn.h>

#include <cstdarg>
#include <cstring>
#include <memory>
#include <vector>

#include "Utilities/KitError.h"
#include "Utilities/StringConversion.h"
#include "Utilities/logging/Diagnostics.h"
#include "device/command/Command.h"

namespace bexlon::device::audio {

namespace {

using platform::audio::AudioEndpointBackend;
using platform::audio::Flow;
using platform::audio::LibraryBackend;
using platform::audio::LibraryDevice;
using utilities::logging::WriteDiagnostic;

// Valid only for a context made on the custom route of InitAudioContext, which stores the
// backend's address there. The system route passes no configuration, so its contexts carry no
// backend.
AudioEndpointBackend& BackendOf(ma_context* context) {
  return *static_cast<AudioEndpointBackend*>(context->pUserData);
}

ma_device_info ToDeviceInfo(const LibraryDevice& device) {
  ma_device_info info;
  // The zeroed record, together with copying at most size - 1 characters, keeps both strings
  // terminated. A longer identifier is cut, and DeviceIdText then returns the cut text.
  std::memset(&info, 0, sizeof(info));
  const std::string id = utilities::ToUtf8(device.id);
  std::strncpy(info.id.custom.s, id.c_str(), sizeof(info.id.custom.s) - 1);
  std::strncpy(info.name, device.name.c_str(), sizeof(info.name) - 1);
  info.isDefault = device.isDefault ? MA_TRUE : MA_FALSE;
  return info;
}

// The custom backend over the family's device lists. It only lists
// devices; no stream is ever opened on it.
ma_result SimContextInit(ma_context*, const ma_context_config*, ma_backend_callbacks*) { return MA_SUCCESS; }
// Nothing to release: the context only borrows the endpoint family through its user data.
ma_result SimContextUninit(ma_context*) { return MA_SUCCESS; }

ma_result SimEnumerate(ma_context* context, ma_enum_devices_callback_proc callback, void* userData) {
  std::vector<LibraryDevice> playback;
  std::vector<LibraryDevice> capture;
  const int result = BackendOf(context).ListLibraryDevices(playback, capture);
  // The family's own result code goes to the library unchanged, so a nonzero one counts as a
  // failed attempt in RefreshAudioDevices.
  if (result != 0) return static_cast<ma_result>(result);
  // Once the callback asks to stop, the flag stays false, so stopping among the playback devices
  // skips the capture devices too.
  bool more = true;
  for (const auto& device : playback) {
    if (!more) break;
    ma_device_info info = ToDeviceInfo(device);
    more = callback(context, ma_device_type_playback, &info, userData) == MA_TRUE;
  }
  for (const auto& device : capture) {
    if (!more) break;
    ma_device_info info = ToDeviceInfo(device);
    more = callback(context, ma_device_type_capture, &info, userData) == MA_TRUE;
  }
  return MA_SUCCESS;
}

// libasound's error handler type and a handler that drops the text.
using AlsaErrorHandler = void (*)(const char* file, int line, const char* function, int error,
                                  const char* format, ...);
void DropAlsaError(const char*, int, const char*, int, const char*, ...) {}

// Keeps libasound loaded (the library opens the same instance) with its
// error printing off, and returns its handle. Once per process; null when
// libasound is absent.
void* QuietAlsa() {
  // The static's initialiser runs once even when several threads arrive together, and the handle
  // is never closed, so the installed handler stays in force.
  static void* const alsa = [] {
    void* handle = dlopen("libasound.so.2", RTLD_NOW | RTLD_GLOBAL);
    if (handle == nullptr) return handle;
    using SetHandler = int (*)(AlsaErrorHandler);
    // Without this symbol the handle is still returned; only the error printing stays on.
    if (auto set = reinterpret_cast<SetHandler>(dlsym(handle, "snd_lib_error_set_handler")))
      set(&DropAlsaError);
    return handle;
  }();
  return alsa;
}

// Fills the callback slot of the device FindSystemDefaultOutput opens but never starts.
void IgnoreFrames(ma_device*, void*, const void*, ma_uint32) {}

// Whether a device record of the context's `flow` list is an endpoint of the
// endpoint's container. A record that stands for no endpoint (on the
// system's backends: "default" on a sound server, "pulse", a card not on
// USB) is passed over without asking the endpoints: it cannot match, and a
// machine without USB sound cards would otherwise print "No endpoints
// found." twice for each of them in every look-up.
bool IsRecordOfContainer(const ma_context& context, const ma_device_info& record, Flow flow,
                         const Endpoint& endpoint, AudioEndpointBackend& backend) {
  const std::wstring id = DeviceIdText(context, record.id, flow, backend);
  return !id.empty() && GetEndpointContainerId(endpoint, id, backend);
}

// Releases the context, empties the lists that pointed into it and unlocks
// the cache on every road out of a look-up, in that order.
class Lookup {
 public:
  // The lock is taken before the context starts. If the start fails, the exception leaves the
  // constructor, so the destructor does not run and the unstarted context is not released, while
  // the lock member still unlocks the mutex.
  Lookup(AudioDeviceCache& cache, AudioEndpointBackend& backend) : cache_(cache), lock_(cache.mutex) {
    const ma_result result = InitAudioContext(context_, backend);
    if (result != MA_SUCCESS) {
      throw utilities::KitError("ErrorMediaDevice", "The audio library could not be started (result " +
                                                        std::to_string(static_cast<int>(result)) + ").");
    }
  }
  // The body runs before the members are destroyed, so the lists are emptied while the mutex is
  // still held and no other thread can see pointers into the released context.
  ~Lookup() {
    ma_context_uninit(&context_);
    cache_.playback = nullptr;
    cache_.playbackCount = 0;
    cache_.capture = nullptr;
    cache_.captureCount = 0;
  }
  Lookup(const Lookup&) = delete;
  Lookup& operator=(const Lookup&) = delete;

  ma_context& Context() { return context_; }

 private:
  AudioDeviceCache& cache_;
  std::lock_guard<std::mutex> lock_;
  ma_context context_;
};

}  // namespace

AudioDeviceCache& AudioContextMutex() {
  // Initialised safely on the first call from any thread. Callers get the whole cache, and must
  // take its mutex themselves or through Lookup.
  static AudioDeviceCache cache;
  return cache;
}

ma_result InitAudioContext(ma_context& context, AudioEndpointBackend& backend) {
  if (backend.Library() == LibraryBackend::System) {
    // The backends a stream then opens on, in the same order, so that a
    // device found here is the one the stream opens.
    const std::vector<ma_backend> backends = SystemOutputBackends();
    // An empty vector may hand over a null pointer, which the library reads as its default backend
    // list, and that includes the null output.
    if (backends.empty()) return MA_NO_BACKEND;
    return ma_context_init(backends.data(), static_cast<ma_uint32>(backends.size()), nullptr, &context);
  }
  ma_context_config config = ma_context_config_init();
  // Only the address is kept, so the backend must outlive the context.
  config.pUserData = &backend;
  config.custom.onContextInit = SimContextInit;
  config.custom.onContextUninit = SimContextUninit;
  config.custom.onContextEnumerateDevices = SimEnumerate;
  const ma_backend backends[] = {ma_backend_custom};
  return ma_context_init(backends, 1, &config, &context);
}

std::wstring DeviceIdText(const ma_context& context, const ma_device_id& id, Flow flow,
                          AudioEndpointBackend& backend) {
  // The library's fixed-size identifier arrays are read with a bound, so one filled to its last
  // byte is not read past its end.
  auto text = [](const char* chars, std::size_t size) { return std::string(chars, strnlen(chars, size)); };
  switch (context.backend) {
    case ma_backend_custom:
      return utilities::ToWide(text(id.custom.s, sizeof(id.custom.s)));
    case ma_backend_alsa: {
      std::string name = text(id.alsa, sizeof(id.alsa));
      // "default" names no particular card, so it is first resolved to the PCM device behind it,
      // for example ":1,0". An empty answer means no endpoint, and the backend is not asked.
      if (name == "default") name = AlsaDefaultDevice(flow);
      if (name.empty()) return std::wstring();
      return backend.EndpointIdOf(platform::audio::SystemApi::Alsa, flow, name);
    }
    case ma_backend_pulseaudio:
      return backend.EndpointIdOf(platform::audio::SystemApi::PulseAudio, flow,
                                  text(id.pulse, sizeof(id.pulse)));
    default:
      // Records of other library backends map to no endpoint and therefore never match a
      // container.
      return std::wstring();
  }
}

std::string AlsaDefaultDevice(Flow flow) {
  // libasound's PCM calls, as the library loads them.
  using PcmOpen = int (*)(void**, const char*, int, int);
  using PcmClose = int (*)(void*);
  using InfoMalloc = int (*)(void**);
  using InfoFree = void (*)(void*);
  using PcmInfo = int (*)(void*, void*);
  using InfoNumber = int (*)(const void*);
  using InfoUnsigned = unsigned (*)(const void*);
  // Opening without blocking makes a busy device fail at once instead of holding up the look-up,
  // which has the cache locked; the result is then empty.
  constexpr int kNonBlocking = 1;  // SND_PCM_NONBLOCK
  void* alsa = QuietAlsa();
  if (alsa == nullptr) return std::string();
  const auto open = reinterpret_cast<PcmOpen>(dlsym(alsa, "snd_pcm_open"));
  const auto close = reinterpret_cast<PcmClose>(dlsym(alsa, "snd_pcm_close"));
  const auto infoMalloc = reinterpret_cast<InfoMalloc>(dlsym(alsa, "snd_pcm_info_malloc"));
  const auto infoFree = reinterpret_cast<InfoFree>(dlsym(alsa, "snd_pcm_info_free"));
  const auto info = reinterpret_cast<PcmInfo>(dlsym(alsa, "snd_pcm_info"));
  const auto card = reinterpret_cast<InfoNumber>(dlsym(alsa, "snd_pcm_info_get_card"));
  const auto device = reinterpret_cast<InfoUnsigned>(dlsym(alsa, "snd_pcm_info_get_device"));
  // All seven functions are needed; if one is missing, the default counts as unresolved before
  // anything is opened.
  if (!open || !close || !infoMalloc || !infoFree || !info || !card || !device) return std::string();
  void* pcm = nullptr;
  // SND_PCM_STREAM_PLAYBACK 0, SND_PCM_STREAM_CAPTURE 1.
  if (open(&pcm, "default", flow == Flow::Render ? 0 : 1, kNonBlocking) != 0 || pcm == nullptr) {
    return std::string();
  }
  std::string found;
  void* details = nullptr;
  if (infoMalloc(&details) == 0 && details != nullptr) {
    // A negative card number means the PCM belongs to no sound card, as with a sound server's
    // plugin. Card 1 with device 0 gives ":1,0".
    if (info(pcm, details) == 0 && card(details) >= 0) {
      found = ":" + std::to_string(card(details)) + "," + std::to_string(device(details));
    }
    infoFree(details);
  }
  // Reached whether or not the details could be read, so the opened device is released on both
  // roads.
  close(pcm);
  return found;
}

// Takes no lock itself: the caller must hold the cache's mutex, as a Lookup does. Attempts follow
// each other without a pause, and each starts from empty lists.
void RefreshAudioDevices(AudioDeviceCache& cache, ma_context& context) {
  ma_result result = MA_ERROR;
  for (int attempt = 0; attempt < kRefreshAttempts; ++attempt) {
    cache.playback = nullptr;
    cache.playbackCount = 0;
    cache.capture = nullptr;
    cache.captureCount = 0;
    ma_uint32 playbackCount = 0;
    ma_uint32 captureCount = 0;
    result = ma_context_get_devices(&context, &cache.playback, &playbackCount, &cache.capture, &captureCount);
    if (result == MA_SUCCESS) {
      // Counts are stored only on success, so after a failed attempt they stay 0 and loops over
      // the lists do nothing.
      cache.playbackCount = playbackCount;
      cache.captureCount = captureCount;
      return;
    }
  }
  cache.playback = nullptr;
  cache.capture = nullptr;
  if (result != MA_ERROR) {
    WriteDiagnostic("no success refreshing miniaudio devices. status: " +
                    std::to_string(static_cast<int>(result)) + "\n");
  }
}

std::vector<ma_backend> SystemOutputBackends() {
  QuietAlsa();
  ma_backend enabled[MA_BACKEND_COUNT];
  size_t count = 0;
  std::vector<ma_backend> backends;
  // The array has room for every backend the library knows. A failure gives an empty list, which
  // callers treat as having no output at all.
  if (ma_get_enabled_backends(enabled, MA_BACKEND_COUNT, &count) != MA_SUCCESS) return backends;
  for (size_t i = 0; i < count; ++i) {
    if (enabled[i] != ma_backend_null && enabled[i] != ma_backend_custom) backends.push_back(enabled[i]);
  }
  return backends;
}

std::optional<SystemOutput> FindSystemDefaultOutput() {
  const std::vector<ma_backend> backends = SystemOutputBackends();
  if (backends.empty()) return std::nullopt;
  // The mutex is not recursive, so calling this from inside a Lookup on the same cache would
  // deadlock.
  std::lock_guard<std::mutex> lock(AudioContextMutex().mutex);
  ma_device_config config = ma_device_config_init(ma_device_type_playback);
  config.dataCallback = &IgnoreFrames;
  ma_device device;
  // Passing a backend list makes the device create and own its context, which ma_device_uninit
  // releases with it. The names are therefore copied before that call.
  if (ma_device_init_ex(backends.data(), static_cast<ma_uint32>(backends.size()), nullptr, &config,
                        &device) != MA_SUCCESS) {
    return std::nullopt;
  }
  SystemOutput output;
  output.backend = ma_get_backend_name(device.pContext->backend);
  output.name.assign(device.playback.name, strnlen(device.playback.name, sizeof(device.playback.name)));
  ma_device_uninit(&device);
  return output;
}

bool GetEndpointContainerId(const Endpoint& endpoint, const std::wstring& endpointId,
                            AudioEndpointBackend& backend) {
  // Render endpoints are asked first, and capture endpoints only when none of those matched. An
  // empty list is reported but does not end the search, whereas a failed call ends it with false.
  for (const Flow flow : {Flow::Render, Flow::Capture}) {
    std::vector<std::shared_ptr<platform::audio::Endpoint>> endpoints;
    if (platform::Failed(backend.EnumerateActiveEndpoints(flow, endpoints))) {
      WriteDiagnostic("Error!\n");
      return false;
    }
    if (endpoints.empty()) WriteDiagnostic("No endpoints found.\n");
    for (const auto& candidate : endpoints) {
      std::wstring id;
      if (platform::Failed(candidate->GetId(id))) {
        WriteDiagnostic("Error!\n");
        return false;
      }
      if (id != endpointId) continue;
      platform::Guid container;
      if (platform::Failed(candidate->GetContainerId(container))) {
        WriteDiagnostic("Error!\n");
        return false;
      }
      // An equal identifier with a different container does not decide the answer; the search goes
      // on.
      if (container == endpoint.containerId) return true;
    }
  }
  return false;
}

ma_device_id FindPlaybackDeviceByContainerId(AudioDeviceCache& cache, const Endpoint& endpoint,
                                             int deviceType, AudioEndpointBackend& backend) {
  ma_device_id result;
  std::memset(&result, 0, sizeof(result));
  Lookup lookup(cache, backend);
  RefreshAudioDevices(cache, lookup.Context());
  if (deviceType == kPlaybackDeviceType) {
    for (std::uint32_t i = 0; i < cache.playbackCount; ++i) {
      if (IsRecordOfContainer(lookup.Context(), cache.playback[i], Flow::Render, endpoint, backend)) {
        // Copied by value, since the record's memory goes when the Lookup is destroyed on return.
        result = cache.playback[i].id;
        return result;
      }
    }
  }
  // Also reached for a device type other than playback, and when every refresh failed and left the
  // list empty. The Lookup still cleans up as the exception passes.
  throw command::UnsupportedCommandException(kMediaDeviceNotFoundText);
}

bool IsDefaultEndpointOfContainer(AudioDeviceCache& cache, const Endpoint& endpoint,
                                  AudioEndpointBackend& backend) {
  Lookup lookup(cache, backend);
  RefreshAudioDevices(cache, lookup.Context());
  bool playbackDefault = false;
  bool captureDefault = false;
  // The loop does not stop at the first match because a container may have several records: with
  // default flags 0 and 1 the playback side still counts as default.
  for (std::uint32_t i = 0; i < cache.playbackCount; ++i) {
    if (IsRecordOfContainer(lookup.Context(), cache.playback[i], Flow::Render, endpoint, backend)) {
      playbackDefault = playbackDefault || cache.playback[i].isDefault;
    }
  }
  for (std::uint32_t i = 0; i < cache.captureCount; ++i) {
    if (IsRecordOfContainer(lookup.Context(), cache.capture[i], Flow::Capture, endpoint, backend)) {
      captureDefault = captureDefault || cache.capture[i].isDefault;
    }
  }
  // Both sides are required: a container holding the default playback device but not the default
  // capture device gives false, as do empty lists.
  return playbackDefault && captureDefault;
}

}  // namespace bexlon::device::audio
