/*
 * Each worker makes its device call on a pool thread in DoExecute, keeps the answer in response_,
 * and settles its promise from that answer in OnResult on the JavaScript thread. The two file
 * workers first check the product and may skip the call altogether; productRefused_ then tells
 * OnResult that there is no answer to read. Request is given two functions, one that starts the
 * call and hands on the completion callback, and one that names the device-side run the call
 * belongs to.
 */
#include "FeatureWorkers.h"

#include <utility>

#include "Binding.h"
#include "DeviceCalls.h"
#include "DeviceOperations.h"
#include "device/Device.h"
#include "device/OperationRuns.h"
#include "device/audio/DeviceAudio.h"
#include "device/file/DeviceFileAccess.h"

namespace bexlon::addon {

namespace {

constexpr const char* kMixerProductMessage = "Mixer engine is only supported for ZEP Systems.";
constexpr const char* kMixerProductDetails = "Mixer engine is only supported for  ZEP Systems.";
// Compared character for character with the device's answer, together with status 3. If the text
// on either side changes, reading a missing file rejects instead of resolving with an empty
// string.
constexpr const char* kMissingFileMessage = "Failed to open file for read.";

// The mixer-engine file exists only on the modular system's hub.
bool MixerEngineSupported(Device& device) { return DeviceTypeText(device) == "ZEP"; }

}  // namespace

ReadDeviceFileWorker::ReadDeviceFileWorker(Napi::Env env, std::shared_ptr<Device> device,
                                           std::shared_ptr<PendingRequests> pending, bool mixerEngine)
    : DevicePromiseWorker(env, std::move(device), std::move(pending)), mixerEngine_(mixerEngine) {}

void ReadDeviceFileWorker::DoExecute() {
  // Refused before any request, so response_ stays unset on this path and must not be
  // dereferenced. The registration file has no product check.
  if (mixerEngine_ && !MixerEngineSupported(TheDevice())) {
    productRefused_ = true;
    return;
  }
  const std::string name = mixerEngine_ ? kMixerFile : kIotFile;
  // The attempts follow each other without a pause and stop at the first 200: answers of 3, 3 and
  // 200 make three requests. After five failures response_ holds the fifth answer, and that is the
  // one OnResult reports. A missing file also uses up all five attempts, because only 200 ends the
  // loop early.
  for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
    response_ = Request(
        [name](Device& device, device::command::ResponseCallback done) {
          ReadDeviceFile(device, kFileCategory, name, std::move(done));
        },
        [this] { return device::file::QueuedFileRun(TheDevice()); });
    if (response_->statusCode == 200) break;
  }
}

void ReadDeviceFileWorker::OnResult(Napi::Env env) {
  // Has to come first: after a refusal response_ is empty, and the tests below dereference it.
  if (productRefused_) {
    RejectWithCode(env, kMixerProductMessage, 418, kMixerProductDetails);
    return;
  }
  if (response_->statusCode == 200) {
    // The mixer configuration is handed out as a parsed value, the registration as the text the
    // file holds.
    Resolve(mixerEngine_ ? JsonParse(env, response_->stringValue)
                         : Napi::String::New(env, response_->stringValue));
    return;
  }
  // A file that does not exist is a normal result, not an error. This holds for both files, so a
  // mixer read may resolve with an empty string where callers otherwise get parsed JSON. Status 3
  // with another message still rejects.
  if (response_->statusCode == 3 && response_->message == kMissingFileMessage) {
    Resolve(Napi::String::New(env, ""));
    return;
  }
  RejectWithCode(env,
                 mixerEngine_ ? "Failed to read mixer engine config." : "Failed to read registration info.",
                 response_->statusCode, response_->message);
}

WriteDeviceFileWorker::WriteDeviceFileWorker(Napi::Env env, std::shared_ptr<Device> device,
                                             std::shared_ptr<PendingRequests> pending, bool mixerEngine,
                                             std::string payload)
    : DevicePromiseWorker(env, std::move(device), std::move(pending)),
      mixerEngine_(mixerEngine),
      payload_(std::make_shared<const std::string>(std::move(payload))) {}

void WriteDeviceFileWorker::DoExecute() {
  if (mixerEngine_ && !MixerEngineSupported(TheDevice())) {
    productRefused_ = true;
    return;
  }
  const std::string name = mixerEngine_ ? kMixerFile : kIotFile;
  // Sent once, without the repeated attempts of a read. Capturing payload_ copies the shared
  // pointer, so the text lives as long as the call needs it.
  response_ = Request(
      [name, payload = payload_](Device& device, device::command::ResponseCallback done) {
        // The comparison is exact: "{}" deletes the file, while "{ }" with a space is written as
        // its content.
        if (payload->empty() || *payload == "{}") {
          DeleteDeviceFile(device, kFileCategory, name, std::move(done));
        } else {
          WriteDeviceFile(device, kFileCategory, name, *payload, std::move(done));
        }
      },
      [this] { return device::file::QueuedFileRun(TheDevice()); });
}

void WriteDeviceFileWorker::OnResult(Napi::Env env) {
  if (productRefused_) {
    RejectWithCode(env, kMixerProductMessage, 418, kMixerProductDetails);
    return;
  }
  if (response_->statusCode == 200) {
    // A deletion gives the same "success" as a write.
    Resolve(Napi::String::New(env, "success"));
    return;
  }
  // Both texts are the ones applications already match on (the IoT write's
  // names the mixer engine; the file and the reason are in the details).
  RejectWithCode(env, mixerEngine_ ? "Failed to set mixer cofig." : "Failed to set mixer engine config.",
                 response_->statusCode, response_->message);
}

AudioSettingsWorker::AudioSettingsWorker(Napi::Env env, std::shared_ptr<Device> device,
                                         std::shared_ptr<PendingRequests> pending, bool cleanUp)
    : DevicePromiseWorker(env, std::move(device), std::move(pending)), cleanUp_(cleanUp) {}

void AudioSettingsWorker::DoExecute() {
  // The flag is copied into the call, and the run is chosen from the same flag and the product
  // type. The two must agree, or the request would be tied to the run of the other operation.
  response_ = Request(
      [cleanUp = cleanUp_](Device& device, device::command::ResponseCallback done) {
        if (cleanUp) {
          device.PostConfigResetSettingsCleanUp(done);
        } else {
          device.ResetAudioSettings(done);
        }
      },
      [this] { return device::AudioDefaultsRun(TheDevice().GetProductType(), cleanUp_); });
}

void AudioSettingsWorker::OnResult(Napi::Env env) {
  if (response_->statusCode != 200) {
    // Rejects with the bare message text, not through RejectWithCode as the other workers do, so
    // the caller gets no status code here.
    Reject(Napi::String::New(env, response_->message));
    return;
  }
  Resolve(JsonParse(env, response_->stringValue));
}

FastCalibrateWorker::FastCalibrateWorker(Napi::Env env, std::shared_ptr<Device> device,
                                         std::shared_ptr<PendingRequests> pending)
    : DevicePromiseWorker(env, std::move(device), std::move(pending)) {}

void FastCalibrateWorker::DoExecute() {
  response_ =
      Request([](Device& device,
                 device::command::ResponseCallback done) { addon::FastCalibrate(device, std::move(done)); },
              [this] { return device::audio::CalibrationRun(TheDevice().GetProductType()); });
  // The promise settles a moment after the device's answer, also after a
  // refusal (at once once the end has begun: it no longer settles).
  PauseUnlessEnding(kSettlePause);
}

void FastCalibrateWorker::OnResult(Napi::Env env) {
  if (response_->statusCode == 200) {
    Resolve(env.Null());
    return;
  }
  RejectWithCode(env, "FastCalibrate failed.", response_->statusCode, response_->message);
}

}  // namespace bexlon::addon
