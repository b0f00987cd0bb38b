// What the layers above the device core add to each device: the firmware
// update (its load agent), the file transfer (its transfer agent) and the
// audio (its audio agent). The device core only creates, drives and releases
// them through these interfaces; each upper layer implements its interface
// and registers a factory in the DeviceSupportFactories that the device
// manager hands every device it makes (the add-on and the upper layers'
// tests fill them).
//
// Lifetime: a device asks each factory once, in its constructor, and owns
// what it returns; it destroys them in its destructor, audio first, then the
// file transfer, then the firmware update, before its connection facades. A
// support object may keep a reference to its device (it never outlives it)
// but must not call the device's virtual operations from its constructor.
//
// Worker threads: while the device has no connection it parks each side's
// worker threads (ParkWorkers(true)): the job queue of the side's agent and
// the side's own job queue (the file-job and audio-job queues) end their
// threads whenever they have nothing to do, and the next job starts one
// again. The device unparks them (ParkWorkers(false)) when a connection is
// attached, and tells each side again after every initialisation, which may
// make new agents. Parking cancels and refuses nothing; a job asked for
// meanwhile only waits for its thread to start.
//
// Threading: the device calls these operations on the thread that attaches,
// detaches and initialises its connections (the manager's job thread), except
// FirmwareSupport::ResumeLoad, which runs on a background thread of the
// device while the device is held alive for it, the audio requests
// (everything of AudioSupport but CreateAudioAgent), which run on the
// thread of the device method that forwards them, and the file operations
// of FileTransferSupport, which say their own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "device/Clock.h"
#include "device/command/Command.h"

namespace bexlon {
class Device;
}
namespace bexlon::device::file {
class TransferAgent;
}
namespace bexlon::protocol::channel {
class ExchangesEnd;
class Facade;
}  // namespace bexlon::protocol::channel

namespace bexlon::device {

// What a restart asked of the firmware layer came to
// (FirmwareSupport::RequestReset): sent, so that the device is to go away
// and come back, or not sent, with the status name and the text that say
// why: "ErrorUnsupportedCommand" (the load agent has no way to restart the
// simulated product; a real one's reset counts as sent, since it may
// restart by itself), "ErrorDeviceError" (a simulated device did not restart: its
// mock file could not be set aside, its mock server did not take the
// request), "ErrorTransport" (no load agent). A restart that went ahead but
// whose simulated device cannot come back as it was (a file was made at its
// mock file's name during the gap) is sent, with `notBack` set and the
// message that says so.
struct ResetRequest {
  bool sent = true;
  std::string statusName;
  std::string message;
  bool notBack = false;
};

// Why a device without a load agent is not restarted.
inline constexpr const char kNoLoadAgentText[] = "The device cannot be reset: it has no firmware load agent.";

class FirmwareSupport {
 public:
  virtual ~FirmwareSupport() = default;
  // Replaces the device's firmware load agent by a new one bound to the
  // device's channel facades and re-publishing its load events on the device.
  // Initialize calls it after the configuration agent is made.
  virtual void CreateLoadAgent() = 0;
  // True while the running load has not yet begun delivering to the device.
  virtual bool IsDeliveryPending() = 0;
  // The device lost a connection during a load: the agent stops its
  // delivery and counts its progress as complete (100). True when the device
  // is to report the lost connection as the load's final event; false when
  // the load has already published its final event (say a device-file
  // transfer or a packet write that failed first), which stays the load's
  // only one.
  virtual bool MarkLoadInterrupted() = 0;
  // Asks the device to abandon the transfer it is receiving.
  virtual void StopTransfer() = 0;
  // Continues the interrupted load from the device's saved image (after its
  // own pause). `stop` is requested when the device manager goes away.
  virtual void ResumeLoad(const StopToken& stop) = 0;
  // Writes back a KRN120's saved motif, if any.
  virtual void RestoreSelectedMotif() = 0;

  // ---- Firmware load entries of the device --------------------------------
  // Runs one firmware load of `image` on the calling thread and returns when
  // it has ended (with `restartAfterLoad`, when the device is back); the
  // outcome is the load events published on the device.
  virtual void LoadFirmware(std::shared_ptr<std::vector<std::uint8_t>> image, bool restartAfterLoad,
                            bool fullErase) = 0;
  // The same with the load's own cancel: requested at any time, before the
  // load has begun too, it cancels this load as soon as the load can be
  // cancelled (a cancel that comes too early is not lost).
  virtual void LoadFirmware(std::shared_ptr<std::vector<std::uint8_t>> image, bool restartAfterLoad,
                            bool fullErase, const StopToken& cancel) {
    (void)cancel;
    LoadFirmware(std::move(image), restartAfterLoad, fullErase);
  }
  // Cancels the device-file transfer or the block delivery that runs, if
  // any; from any thread.
  virtual void CancelLoad() = 0;
  // Restarts the device through its load agent: a "resetting" event with
  // `progress`, then the reset the product takes. `begun` (may be empty) is
  // called once, on the calling thread, as a simulated device goes away for
  // its restart, which may be before the call returns (a mock file's
  // restart returns only after its gap). A restart that cannot go ahead
  // comes back not sent, with its status and text: Device::ResetDevice then
  // ends the reset at once.
  virtual ResetRequest RequestReset(std::int32_t progress, const std::function<void()>& begun) = 0;
  // Parks (true) or unparks (false) the worker threads of this side's agent
  // and job queue (see the top of this file).
  virtual void ParkWorkers(bool parked) { (void)parked; }
};

// One device-file request that passed the device's guards.
struct FileJob {
  enum class Kind { Read, Write, Delete };
  Kind kind = Kind::Read;
  std::string category;
  std::string fileName;
  // Write only: the file's new contents.
  std::string payload;
  // Read only: the facade that served the device's files when the request
  // was made (FindFileFacade; may be null). Writes and deletes look it up
  // when they run.
  std::shared_ptr<protocol::channel::Facade> facade;
  // Receives exactly one Response.
  command::ResponseCallback callback;
};

class FileTransferSupport {
 public:
  virtual ~FileTransferSupport() = default;
  // Replaces the device's file-transfer agent by a new one bound to the
  // device's channel facades. Initialize calls it after the load agent.
  virtual void CreateTransferAgent() = 0;
  // The device's current transfer agent (null before the first
  // CreateTransferAgent); the firmware update sends a package as a device
  // file through it. Held shared so that a caller in an operation is not
  // left with a freed agent when a reconnection replaces it.
  virtual std::shared_ptr<file::TransferAgent> GetTransferAgent() const { return nullptr; }
  // The transfer agent's facade of protocol "file-transfer"; null when there
  // is no agent or no such facade. Any thread.
  virtual std::shared_ptr<protocol::channel::Facade> FindFileFacade() = 0;
  // Queues `job` on the device's file-job queue, where jobs run one at a
  // time in the order queued; a job never shares the transfer agent with
  // another job or with the firmware's device-file road, whatever the
  // device's file-transfer flag says. Any thread. The job's callback is called
  // exactly once: by the job on the file-job thread, or, for a job that
  // never runs (the device is being destroyed), with a failure on the thread
  // that drops it.
  virtual void QueueFileJob(FileJob job) = 0;
  // Parks (true) or unparks (false) the worker threads of this side's agent
  // and job queue (see the top of this file).
  virtual void ParkWorkers(bool parked) { (void)parked; }
};

// The audio side re-publishes its agent's events with
// Device::PublishPlaybackEvent and reaches the device's configuration agent
// through Device::GetConfigurationAgent. Every operation but
// CreateAudioAgent may be called from any thread; each request ends in
// exactly one call of its completion (a refusal on the caller's thread, a
// job's result on the audio-job thread).
class AudioSupport {
 public:
  virtual ~AudioSupport() = default;
  // Replaces the device's audio agent (audio-capable product types only);
  // with the flag set, stale media device nodes are removed when the
  // device's playback endpoint cannot be found.
  virtual void CreateAudioAgent(bool cleanMediaDevnodes) = 0;
  // Plays the test tone once on the device's endpoint (or the system's
  // default playback device), or refuses.
  virtual void QueueTestTone(command::ResponseCallback completion) = 0;
  // Ends the tone that is queued or plays.
  virtual void CancelTestTone() = 0;
  // Runs the device's fast calibration, or refuses.
  virtual void FastCalibrate(command::ResponseCallback completion) = 0;
  // A test tone or a calibration is queued or running.
  virtual bool IsAudioJobRunning() const = 0;
  // The agent's container holds the system's default playback and capture
  // devices (false without an agent).
  virtual bool IsDefaultAudioDevice() const = 0;
  // Reads `frameCount` audio frames from the device, appending the bytes
  // delivered to `buffer` and adding the frames not delivered to
  // `notDelivered`; bounded, on the caller's thread.
  virtual void ReadAudioStreamFrames(std::uint64_t& notDelivered, std::vector<std::uint8_t>& buffer,
                                     std::uint32_t frameCount) = 0;
  // Parks (true) or unparks (false) the worker threads of this side's agent
  // and job queue (see the top of this file).
  virtual void ParkWorkers(bool parked) { (void)parked; }
};

struct DeviceSupportFactories {
  // Each may be empty: the device then has no such agent.
  std::function<std::unique_ptr<FirmwareSupport>(Device&)> firmware;
  std::function<std::unique_ptr<FileTransferSupport>(Device&)> fileTransfer;
  std::function<std::unique_ptr<AudioSupport>(Device&)> audio;
};

// What a device receives from its manager.
struct DeviceServices {
  // Null: the system clock.
  std::shared_ptr<Clock> clock;
  // Requested when the manager is being destroyed: long pauses end early.
  StopToken stop;
  DeviceSupportFactories support;
  // Ends, on the manager's job thread, the restart of `device` that went
  // ahead but cannot bring the device back as it was (Device::RestartNotBack
  // says how), and returns once that has run (once it is queued, when
  // called on that job thread itself); false when it could not run (the
  // manager is going away). Empty: the device ends it itself.
  std::function<bool(const std::shared_ptr<Device>& device, const std::string& reason)> restartNotBack;
  // The end of its mock files' exchanges (protocol::channel::ExchangesEnd;
  // null: only the process's end).
  std::shared_ptr<const protocol::channel::ExchangesEnd> exchangesEnd;
  // Stopped as the manager's end begins: its configuration agent's exchanges
  // wait for no late reply from then on (Agent::EndLateRepliesWith).
  // Default: never.
  StopToken lateRepliesEnd;
};

}  // namespace bexlon::device
