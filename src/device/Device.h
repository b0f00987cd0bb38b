// One attached device: a bar, a system hub, a camera or a mock of one.
//
// A device owns one connection facade per physical connection through which
// it is reachable, its identity (product type, firmware description, device
// identifier, components), its configuration agent, the support objects of
// the upper layers (firmware update, file transfer, audio; DeviceSupport.h)
// and four publishers: connection events, status events, firmware-load
// events and playback events. The device manager creates devices, attaches and detaches their
// connections and initialises them; a device is never dropped while its
// manager lives, so a device that is plugged in again gets the same object.
//
// Identification (DetermineProductType, IdentifyFirmware) runs inside
// Initialize: the product type from the USB identifiers or the mock facade,
// the build type and the version from the device's "config", "fw-version" and
// "quorlink" channel facades through short-lived agents. A device whose
// identification fails gets the firmware description {product type, 0.0.0,
// unknown build} and a trace line.
//
// A mock device file is read afresh by every exchange, so a file that
// someone writes in place while the device is read would give each reading
// another part of it. Initialize therefore reads a mock device only from a
// whole document: it waits (less than 2 s in all) until the file parses,
// stores the identity it read only when the file still holds that same
// version afterwards, and once agents, components and supported commands
// are read it looks again: a file that changed meanwhile is read again, all
// of it, once it reads whole (the device is read three times at most).
//
// Threading:
// - AddConnection, OnConnectionRemoved, Initialize and OnReconnected run on
//   the manager's job thread (or the thread that starts the monitors); they
//   are not meant to overlap each other.
// - Everything else may be called from any thread. The connection list, the
//   identity, the firmware description, the components and the configuration
//   agent are each guarded by a mutex and handed out as copies (the agent
//   and the facades as shared pointers that stay valid while held).
// - The getters of the device's state (connection count, expected back,
//   identity, firmware, components, model text, supported commands, status
//   record, pollers) never wait on device I/O: no lock they take is held
//   while the device is asked something. A component refresh reads the
//   device under a lock of its own and then replaces the list at once, so
//   readers see the list before or after a refresh, never a wait for one.
// - Publishers call their subscribers on the publishing thread: the job
//   thread, the disconnect-grace thread, or an upper layer's thread.
// - Lock order: connectionEventsMutex_ before connectionsMutex_ and
//   reconnectMutex_; refreshMutex_ before componentsMutex_; statusMutex_
//   before stateMutex_; a poller's control mutex before pollersMutex_ (never
//   two control mutexes together); workersMutex_ before agentMutex_ (and the
//   support objects' own locks); no other two of the device's mutexes are
//   held together.
// - Worker threads: while the device has no connection, the job threads of
//   its agents (configuration, firmware load, file transfer, audio) and of
//   its file-job and audio-job queues are parked: each ends whenever it has
//   nothing to do, and work asked for meanwhile starts one again and runs as
//   it would otherwise (Invoker::ParkWorker, DeviceSupport.h). They are
//   unparked when a connection is attached and after each Initialize, so a
//   device that is plugged in again has its threads back. A device that has
//   come and gone thus keeps no thread (the microphone-level monitor that an
//   application started runs on until it is stopped; its runs leave the
//   agent alone while there is no connection).
//
// Lifetime: always held by std::shared_ptr (the grace thread holds a weak
// pointer and locks it only to end its wait and publish). The destructor
// silences connection events, stops the device's background threads
// (bounded) and releases the support objects, the agent and the facades in
// that order. The stop of its background threads (with the manager's stop,
// or at its destruction) also ends a mock file's restart still in its gap:
// the file is put back at once (channel::File).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Utilities/event/Publisher.h"
#include "device/BackgroundThreads.h"
#include "device/Clock.h"
#include "device/DeviceEvents.h"
#include "device/DeviceSupport.h"
#include "device/PeriodicTask.h"
#include "device/command/Command.h"
#include "device/command/CommandDescriptor.h"
#include "mock/connection/MockConnectionFacades.h"
#include "network/physical/Connection.h"
#include "protocol/connection/Facade.h"
#include "protocol/connection/Usb.h"
#include "records/device/ComponentInfo.h"
#include "records/device/ProductType.h"
#include "records/device/audio/PlaybackEvent.h"
#include "records/device/firmware/Firmware.h"
#include "records/device/firmware/LoadEvent.h"

namespace bexlon::protocol {
class Packet;
}
namespace bexlon::device::configuration {
class Agent;
}
namespace bexlon::device {
struct AudioSettingDefault;
}

namespace bexlon {

namespace device {

// A firmware version as identification reads it.
struct FirmwareVersion {
  std::int32_t major = 0;
  std::int32_t minor = 0;
  std::int32_t patch = 0;
};

// A firmware-version request (or a reply) over `bytes`.
std::shared_ptr<protocol::Packet> MakeFirmwareVersionPacket(std::shared_ptr<std::vector<std::uint8_t>> bytes);

}  // namespace device

class Device : public std::enable_shared_from_this<Device>,
               public utilities::event::Publisher<device::connection::Event>,
               public utilities::event::Publisher<device::configuration::StatusEvent>,
               public utilities::event::Publisher<device::firmware::LoadEvent>,
               public utilities::event::Publisher<device::audio::PlaybackEvent> {
 public:
  using ConnectionPtr = std::shared_ptr<network::physical::Connection>;
  using FacadePtr = std::shared_ptr<protocol::connection::Facade>;
  using Bytes = std::vector<std::uint8_t>;

  // How long a KRN150 that lost its last connection is expected back.
  static constexpr std::chrono::milliseconds kDisconnectGrace{5000};
  // The settle time of a returning KRN150 (and, in OnReconnected, of a ZEP
  // system hub).
  static constexpr std::chrono::milliseconds kReturnSettle{5000};
  // The pause the destructor leaves the device's threads to see it going.
  static constexpr std::chrono::milliseconds kDestructionPause{100};
  // Attempts of a direct SPI firmware-version read.
  static constexpr int kSpiVersionAttempts = 5;
  // The pauses around the configuration build-type request.
  static constexpr std::chrono::milliseconds kBuildQueryPause{50};
  // A mock device file that does not read whole when the device is to be
  // read from it is being written: it is read again after each pause. One
  // Initialize reads it this often in all while it waits (so it pauses
  // less than 2 s in all); after that, each look is one reading.
  static constexpr std::chrono::milliseconds kWholeDocumentPause{100};
  static constexpr int kWholeDocumentReadings = 20;
  // How often one Initialize reads a mock device at most: once, and again
  // while its file held another version by the end of the reading before.
  static constexpr int kMockDeviceReadings = 3;
  static constexpr const char* kDisconnectedDuringLoad = "Device was disconnected during firmware load.";

  explicit Device(device::DeviceServices services = {});
  virtual ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // ---- Connection lifecycle ------------------------------------------------

  // Runs after every AddConnection: identifies the device, builds its agents,
  // reads its components (unless it is returning), and resumes or abandons a
  // firmware load that a lost connection interrupted.
  virtual void Initialize(bool cleanMediaDevnodes);
  // What AddConnection found.
  struct Attached {
    // The device was expected back and this connection brought it back
    // before its grace ran out: OnReconnected completes the return.
    bool returned = false;
    // The device's grace had run out and nobody has reported its removal
    // yet: the caller reports it now (see TakeRemovalReport).
    bool removalUnreported = false;
    // The connection took the place of the device's connection of the same
    // name (its monitor listed it anew: the device was plugged again before
    // the monitor saw it gone, or its channels changed). The device never
    // went away: nothing is announced.
    bool replaced = false;
  };
  // Attaches one physical connection (replacing the facade of a connection of
  // the same name). Publishes connected for the first connection, unless it
  // replaced one, the device is resetting or it comes back in time (before
  // it, disconnected when the device is back after its grace ran out and its
  // grace thread has not published that yet); wakes the grace wait of a
  // device expected back.
  // Whether it came back in time is decided here, once, against the end of
  // its grace: the answer is what the caller must announce.
  Attached AddConnection(const ConnectionPtr& connection);
  // Detaches one physical connection and decides what its loss means: a
  // KRN150 is expected back for kDisconnectGrace, any other device is
  // disconnected at once (nothing while it resets), and a firmware load that
  // was running fails.
  void OnConnectionRemoved(const ConnectionPtr& connection);
  // Completes the return of a device that was resetting or expected back:
  // ends its update first (the update flag cleared, so that it answers),
  // then publishes "complete" (when an update or reset ran), fulfils the
  // "ready" promise that the update's thread waits on, and publishes
  // "reconnected".
  void OnReconnected();

  // Called on the thread of a restart that went ahead (a reset's, a firmware
  // load's) but whose simulated device cannot come back as it was: a file
  // was made at its mock file's name during the gap, and the restarted file
  // is kept aside (`reason` says so). Ends the restart at once, through the
  // manager on its job thread, where returns are handled
  // (DeviceServices::restartNotBack), and returns once that is done (called
  // on that job thread itself, from a C++ handler of an event, once it is
  // queued there: it runs when the handler has ended): unless
  // the device came back meanwhile, its update ends with a "failure" load
  // event with `reason` (with none when `reason` is empty: a load whose
  // failed delivery the restart stopped has had its last event) and its
  // connections are dropped, so that nothing of another device's file is
  // read through them; the manager then takes up
  // what stands at each connection's name as a new listing: the device's
  // own identity brings it back ("reconnected"), anything else leaves it
  // gone (EndReturnWait). Without a manager the device is gone at once.
  // Nothing while the device is going away.
  void RestartNotBack(const std::string& reason);
  // Its first part, on the manager's job thread: false when the device is
  // back already (no longer resetting); else ends its update as said above
  // and gives the connections it dropped. The device stays resetting, so
  // that its own identity's return is announced "reconnected".
  bool EndRestartNotBack(const std::string& reason, std::vector<ConnectionPtr>& dropped);
  // A device whose restart ended without its return, and that nothing
  // brought back: no longer resetting, "disconnected" while it has no
  // connection.
  void EndReturnWait();

  bool IsResetting() const;
  void SetResetting();
  // A KRN160 whose last device-status record reports a reset in progress.
  bool IsResetReportedByStatus() const;
  // The names of the physical connections behind the facades, in order.
  std::vector<std::wstring> GetConnectionNames() const;
  // The name of the connection attached last (kept once it is gone too);
  // empty before the first.
  std::wstring GetLastConnectionName() const;
  std::vector<FacadePtr> GetConnections() const;
  std::size_t GetConnectionCount() const { return connectionCount_.load(); }
  // A KRN150 that lost its last connection and is expected back (until its
  // grace runs out, or, once back, until Initialize has let it settle).
  bool IsReconnecting() const { return reconnecting_.load(); }

  // One wait for a device expected back: each loss of the last connection
  // of a KRN150 begins a new one.
  struct ReconnectWait {
    // Becomes ready when the device comes back in time.
    std::shared_future<void> returned;
    std::uint64_t generation = 0;
  };
  ReconnectWait GetReconnectWait() const;
  // Called when `generation`'s grace has run out (by the manager's removal
  // notice): ends that wait unless the device came back first, and answers
  // true once, to the first caller, when the device did not come back and
  // its removal has not been reported yet. AddConnection takes that report
  // itself when the device comes back late (Attached::removalUnreported).
  bool TakeRemovalReport(std::uint64_t generation);

  // ---- Identification ------------------------------------------------------

  // The device's first connection facade of each kind, or null.
  std::shared_ptr<protocol::connection::Usb> FindUsbConnection() const;
  std::shared_ptr<protocol::connection::SPI> FindSpiConnection() const;
  std::shared_ptr<protocol::connection::File> FindFileConnection() const;
  std::shared_ptr<protocol::connection::SockConnectionFacade> FindSocketConnection() const;
  std::shared_ptr<protocol::connection::UDPSockConnectionFacade> FindUdpConnection() const;

  void DetermineProductType();
  // Builds a new firmware description and replaces the device's.
  void IdentifyFirmware();
  // A BuildType code; asks the device where its connections do not tell.
  std::int32_t DetermineBuildType(std::int32_t productType);
  // The version the device reports; may overwrite `buildType`. Throws
  // utilities::KitError when a reply is too short for the bytes it must hold
  // or the camera's information cannot be read.
  device::FirmwareVersion ReadFirmwareVersion(std::int32_t& buildType);
  // The same for a device of `productType` (identification before the
  // device's product type is replaced).
  device::FirmwareVersion ReadFirmwareVersion(std::int32_t productType, std::int32_t& buildType);

  // ---- Identity and components ---------------------------------------------

  std::int32_t GetProductType() const { return productType_.load(); }
  std::wstring GetDeviceId() const;
  // Takes `identity` as the device identifier when the device has none yet
  // (its first component read failed: it went away while it was being
  // initialised), so that it is found again when it comes back.
  void AdoptIdentity(const std::wstring& identity);
  std::shared_ptr<device::firmware::Firmware> GetFirmware() const;
  // Rebuilds the component list and the device identifier from the device's
  // answers (nothing while a firmware update runs). A read that fails or
  // answers an empty text leaves the identifier as it was; a refresh in
  // which the device left a read unanswered (a transport failure: it is
  // gone or restarting) keeps the component list it had, when it had one.
  // Refreshes run one at a time; the new list replaces the old one when the
  // reads are done.
  void RefreshComponents();
  // A copy of the list of the last refresh; never waits for one under way.
  std::vector<device::ComponentInfo> GetComponents() const;
  // Refreshes the components (not while the device is expected back) and
  // publishes a connection event, under the component's identifier, for each
  // component that came (when the list grew) or went (when it shrank).
  // Returns the number of events published.
  int RefreshComponentsAndReport(bool reportAdded, bool reportRemoved);

  // ---- Configuration agent ---------------------------------------------------

  // Replaces the configuration agent by a new one bound to the device's
  // "config" and "quorlink" facades, and has the device clear its sticky
  // errors over a HID quorlink channel.
  void CreateConfigurationAgent();
  // The current agent (null before the first Initialize).
  std::shared_ptr<device::configuration::Agent> GetConfigurationAgent() const;

  // ---- Firmware update state (driven by the firmware layer) -----------------

  bool IsUpdatingFirmware() const { return updatingFirmware_.load(); }
  // Sets the flag; the value it had.
  bool ExchangeUpdatingFirmware(bool updating) { return updatingFirmware_.exchange(updating); }
  std::shared_ptr<Bytes> GetFirmwareImage() const;
  void SetFirmwareImage(std::shared_ptr<Bytes> image);
  // The lost connection came before the load began delivering.
  bool IsLoadNotStarted() const { return loadNotStarted_.load(); }
  std::uint8_t GetLoadProgress() const { return loadProgress_.load(); }
  void SetLoadProgress(std::uint8_t progress) { loadProgress_.store(progress); }
  // Replaces the "ready" promise by a fresh one and returns its future; an
  // unfulfilled old promise breaks (its waiters wake).
  std::shared_future<void> ArmReady();
  std::shared_future<void> GetReadyFuture() const;
  // Fulfils the current "ready" promise (once).
  void FulfilReady();
  // Drops the saved image when it is still `image` (a later load's stays).
  void ReleaseFirmwareImage(const std::shared_ptr<Bytes>& image);
  // Set after a USB speed change; OnReconnected reports its end.
  void SetUsbSpeedResetPending(bool pending) { usbSpeedResetPending_.store(pending); }
  std::int64_t GetInitializedAt() const { return initializedAt_.load(); }

  // ---- Firmware load (carried out by the firmware layer's FirmwareSupport) -----

  // Loads `image` on the calling thread and returns when the load has ended
  // (with `restartAfterLoad`, once the device is back). Progress, the end and
  // every refusal arrive as load events on the device. Without a firmware
  // layer the load is refused with a "failure" event.
  void LoadFirmware(std::shared_ptr<Bytes> image, bool restartAfterLoad, bool fullErase);
  // The same with the load's own cancel (FirmwareSupport::LoadFirmware): the
  // firmware-load object's cancel(), which may come before the load begins.
  void LoadFirmware(std::shared_ptr<Bytes> image, bool restartAfterLoad, bool fullErase,
                    const device::StopToken& cancel);
  // Cancels the firmware file transfer or block delivery that runs, if any.
  void CancelFirmwareLoad();
  // Sets the resetting flag to `resetting` under the device mutex; the
  // value it had.
  bool ExchangeResetting(bool resetting);

  // ---- Device-status reports (the KRN160's firmware file road waits for one) ----

  // Re-arms the "status handled" signal and returns its future, which
  // becomes ready at the next NotifyDeviceStatusHandled.
  std::shared_future<void> ArmDeviceStatusHandled();
  // Called after each handled device-status report.
  void NotifyDeviceStatusHandled();

  // ---- Services ----------------------------------------------------------------

  const std::shared_ptr<device::Clock>& GetClock() const { return clock_; }
  device::StopToken GetStopToken() const { return stop_; }
  device::FirmwareSupport* GetFirmwareSupport() const { return firmwareSupport_.get(); }
  device::FileTransferSupport* GetFileTransferSupport() const { return fileTransferSupport_.get(); }
  device::AudioSupport* GetAudioSupport() const { return audioSupport_.get(); }
  // Runs `task` on a background thread of the device, with the device held
  // alive for it; false when the device is being destroyed.
  bool RunInBackground(std::function<void(const std::shared_ptr<Device>&, const device::StopToken&)> task);

  // ---- Device files ------------------------------------------------------------

  // How long a KRN160's file guard waits for the device's next status
  // record before it takes the file-transfer flag.
  static constexpr std::chrono::milliseconds kDeviceStatusWait{10000};
  // Seconds of "up_time" (or since Initialize) after which the bars of a
  // KRN150, and of a KRN160, count as started.
  static constexpr std::int32_t kKrn150BarsStartSeconds = 30;
  static constexpr std::int32_t kKrn160BarsStartSeconds = 3;

  // Reads, writes and deletes the device file named by `category` and
  // `fileName` ("Data" with "IotCredentials" or "MixerEngine", say). Each
  // checks the device's guards on the calling thread, in this order: no
  // firmware update running, a connection present, the bars started (not
  // for a delete), the file-transfer flag free (not for a read from a mock
  // device). A refusal is answered at once, on the calling thread; otherwise
  // the request goes to the file layer's file-job queue (DeviceSupport.h)
  // and the answer comes from the file-job thread. `callback` is called
  // exactly once; an exception it throws is dropped. A request that passed
  // the flag guard holds the flag until its job has run, so that no other
  // transfer (the firmware file road) shares the transfer agent with it.
  void ReadFile(const std::string& category, const std::string& fileName,
                device::command::ResponseCallback callback);
  void WriteFile(const std::string& category, const std::string& fileName, const std::string& payload,
                 device::command::ResponseCallback callback);
  void DeleteFile(const std::string& category, const std::string& fileName,
                  device::command::ResponseCallback callback);
  // The device's file-transfer flag, shared by the device-file operations
  // and the firmware file road: true when it was free and is now taken.
  bool TryBeginFileTransfer();
  void EndFileTransfer();
  // On a KRN160 only: waits until the device status handling has stored its
  // next status record, at most kDeviceStatusWait on the device's clock (a
  // time-out is no error), so that the flag reflects the device's own
  // transfer-in-progress report when it is taken next. Returns at once on
  // other product types. The wait also ends when the device's manager stops.
  void WaitForNextDeviceStatus();
  // The same, ending early when `stop` is requested instead (a stop that
  // follows the device's own, say a firmware load's cancel).
  void WaitForNextDeviceStatus(const device::StopToken& stop);
  // Called by the device status handling after it stored a status record:
  // wakes WaitForNextDeviceStatus (NotifyDeviceStatusHandled under another
  // name, for the file side).
  void SignalDeviceStatusReceived() { NotifyDeviceStatusHandled(); }
  // False while a KRN150's or KRN160's bars are still starting: neither its
  // "up_time" nor the time since Initialize is above the product's
  // threshold. Blocks until the configuration agent has answered.
  bool AreBarsInitialized();

  // ---- Audio settings reset (AudioSettingsReset.cpp) --------------------------

  // The pause after each default written, and the one before the KRN160's
  // room dimensions are cleared.
  static constexpr std::chrono::milliseconds kAudioDefaultPause{100};
  static constexpr std::chrono::milliseconds kRoomDimensionsPause{2000};
  // Writes the product's default audio settings one by one (name order)
  // through the configuration agent and answers, on the calling thread, with
  // "Success" and a JSON array reporting each write ({"code", "message",
  // "name", "success", "value"}). A refused write only marks its own entry.
  // Blocks the caller for the whole list.
  void ResetAudioSettings(const device::command::ResponseCallback& completion);
  // The same with the post-configuration-reset list; a KRN160 then also has
  // its room dimensions cleared ("room_dimensions_internal", ten zeros).
  void PostConfigResetSettingsCleanUp(const device::command::ResponseCallback& completion);

  // ---- Property read and write ----------------------------------------------
  //
  // Every request ends in exactly one call of its callback: a refusal found
  // by the device (firmware update running, no connection, an unknown name or
  // a text that cannot be converted) on the calling thread before the call
  // returns; an exchange on the configuration agent's job thread. Each call
  // blocks the caller until the device has answered (the agent's own bound).
  // No lock of the device is held while a callback runs. Any thread.

  using ResponseCallback = device::command::ResponseCallback;

  // Reads a property: InvokeProperty with no values.
  void GetProperty(const std::string& name, ResponseCallback callback);
  // A read (no values) or a raw exchange with values, guarded.
  // "room_dimensions" and "second_bar_info" travel as
  // "room_dimensions_internal".
  void InvokeProperty(const std::string& name, const std::vector<int>& values, ResponseCallback callback);
  // Writes a property given as text: a value name of the command, a list of
  // hexadecimal numbers for a new address, or the text's bytes otherwise.
  void SetStringProperty(const std::string& name, const std::string& text, ResponseCallback callback);
  void SetIntProperty(const std::string& name, int value, ResponseCallback callback);
  // Writes a list of values (an empty list reads).
  void SetProperty(const std::string& name, const std::vector<int>& values, ResponseCallback callback);
  // The write road behind SetProperty, with the device-level handling of
  // "usb_speed_mode", "devadmin_reset", "reset_configuration",
  // "new_serial_number", "room_dimensions", "second_bar_info" and the
  // "identify_" names (and a check of the second bar's orientation a caller
  // writes in a room record, 0 to 3); no firmware-update guard. A mock device's
  // "devadmin_reset" is answered once its restart went ahead or was
  // refused (ResetDevice); with an empty callback nobody waits for that,
  // and the call returns once the reset has started.
  void SetPropertyInternal(const std::string& name, const std::vector<int>& values,
                           ResponseCallback callback);
  // ResetAudioSettings and PostConfigResetSettingsCleanUp: see their block
  // above (AudioSettingsReset.cpp); a successful "reset_configuration" runs
  // the clean-up.

  // ---- Supported commands --------------------------------------------------------

  // Rebuilds the list of the commands this device supports (a failed
  // rebuild keeps the old list), hands a mock facade its copy and reads the
  // context properties of restricted commands once.
  void LoadSupportedCommands();
  // A copy of the list; empty before the first load.
  std::vector<device::command::CommandDescriptor> GetSupportedCommands() const;
  // True when the list holds exactly this name.
  bool HasCommand(const std::string& name) const;

  // ---- Device information ----------------------------------------------------------

  // The model text ("krn120", "dual-krn", "krn190", "ZEP" ...).
  std::string GetDeviceType() const;
  // "release", "development", "manufacturing" or "unknown".
  std::string GetFirmwareBuildType() const;
  // A generic UVC camera's {"friendlyName","pid","vid"} as JSON text; "generic
  // uvc cameras only" for any other product, "unable to parse info" when it
  // has neither a USB nor a readable mock-file connection.
  std::string GetGenericCameraInfo() const;

  // ---- Status pollers and device status ------------------------------------------------

  // Starting a poller replaces the one that runs: the old one is stopped
  // first, and its run in progress ends, before the new one starts, so that
  // the runs (and the events) of the two never overlap. Stopping waits for
  // the run in progress. Neither may be called from a handler of this
  // device's events (a poller's run): while another thread stops the same
  // poller, that thread waits for the run and the run for that thread.
  //
  // The 15 s components poller (KRN150).
  void StartStatusPoller();
  void StopStatusPoller();
  // The 1 s device-status poller (KRN160, ZEP system hub).
  void StartFastStatusPoller();
  void StopFastStatusPoller();
  // Probes "voice_amp_rms_level" and, when it answers, starts the 200 ms
  // poller that publishes "VamMicRMS"; false when the device does not answer
  // it.
  bool StartVoiceAmpMicRmsMonitor();
  void StopVoiceAmpMicRmsMonitor();
  // Stops all three pollers (waiting for a run in progress).
  void StopPollers();
  // True while that poller exists.
  bool IsStatusPollerRunning() const;
  bool IsFastStatusPollerRunning() const;
  bool IsVoiceAmpMicRmsMonitorRunning() const;
  // One run of the status poll, and of the level poll.
  void PollDeviceStatus();
  void PollVoiceAmpMicRms();
  // Publishes the events of every status bit that changed since the last
  // record, then keeps the record and wakes WaitForDeviceStatus.
  virtual void HandleDeviceStatus(const std::uint8_t status[16]);
  // The last device-status record (zero before the first).
  std::array<std::uint8_t, 16> GetLastDeviceStatus() const;
  // Forgets that a record arrived and waits at most `bound` for the next
  // one; true when one was handled.
  bool WaitForDeviceStatus(std::chrono::milliseconds bound);

  // ---- Reset ---------------------------------------------------------------------

  // Restarts the device through its firmware support and waits (bounded,
  // kResetReturnWait) until it is back; refused while an update or another
  // reset runs. A restart that cannot go ahead (the load agent has no way
  // to restart a simulated product, a simulated device did not restart) ends the
  // reset at once: the update and resetting state are cleared and a
  // "failure" load event says why, so that the device answers again. One
  // that went ahead but whose device cannot come back as it was ends once
  // the restart's gap is over (RestartNotBack).
  // `answer` (may be empty) is called once, on this thread: "Success" as
  // soon as the restart has gone ahead (a simulated device went away, or
  // the restart was sent), else the refusal with its status and text. Runs
  // on a background thread of the device.
  void ResetDevice(const ResponseCallback& answer = {});
  static constexpr std::chrono::milliseconds kResetReturnWait{180000};
  // How long a "devadmin_reset" write to a mock device waits for its restart
  // to go ahead or be refused: the load agent's 1 s pause, then the mock
  // file's three bounded lock waits (the loaded version's save and the
  // rename aside), with room to spare.
  static constexpr std::chrono::milliseconds kResetBeginWait{60000};

  // ---- Publishing ----------------------------------------------------------------

  // Publishes {deviceId_, status}.
  void PublishConnectionEvent(std::int32_t status);
  void PublishStatusEvent(const std::string& status, std::int32_t value);
  void PublishLoadEvent(const device::firmware::LoadEvent& event);
  // Publishes the load event {phase "failure", progress 100, `message`}.
  void PublishLoadFailure(const std::string& message);
  // The audio side's events (test tone, calibration).
  void PublishPlaybackEvent(const device::audio::PlaybackEvent& event);

  // ---- Audio (done by the audio layer's AudioSupport) ----------------------
  //
  // Every request ends in exactly one call of its completion and one last
  // PlaybackEvent on the device's publisher. A device without an audio side
  // refuses tones and calibrations ("ErrorUnsupportedCommand").

  // Replaces the device's audio agent: over the USB connection's audio
  // endpoint, else one that plays on the system's default device; nothing
  // changes without a connection. Initialize calls it for the audio-capable
  // product types.
  virtual void CreateAudioAgent(bool runMediaCleanUp);
  // Reads `frameCount` audio frames ("audio_stream_frames", at most 65535 a
  // request), appending the bytes delivered to `buffer` and adding the
  // frames not delivered to `notDelivered`. Refused (nothing delivered)
  // while a firmware update runs or without a connection; each request's
  // wait is bounded.
  virtual void ReadAudioStreamFrames(std::uint64_t& notDelivered, std::vector<std::uint8_t>& buffer,
                                     std::uint32_t frameCount);
  // QueueTestTone with a completion that ignores the result.
  void PlayTestTone();
  // Queues the 12 s test tone: "complete", "canceled" or "failure" ends it.
  void QueueTestTone(device::command::ResponseCallback completion);
  // Ends the tone that is queued or plays ("canceled"); nothing otherwise.
  void CancelTestTone();
  // Queues the fast calibration: "fast-calibrate" steps about once a
  // second, then "complete" (or "failure").
  void FastCalibrate(device::command::ResponseCallback completion);
  // A test tone or a calibration is queued or running.
  bool IsAudioJobRunning() const;
  // A mock device's file flag; true with an SPI connection; else whether the
  // agent's container holds the system's default playback and capture
  // devices (false without an agent).
  bool IsDefaultAudioDevice() const;
  // Byte 12 of the last device status record: bit 7 a fast training, bit 6
  // a location calibration in progress.
  std::uint8_t GetCalibrationStatusByte() const;

 private:
  // The index of the facade that belongs to `connection` (same name), or -1.
  // Caller holds connectionsMutex_.
  std::ptrdiff_t FindFacadeLocked(const network::physical::Connection& connection) const;
  // A new connection facade for the connection's class, or null. A mock
  // file's restart ends (its file put back) at the stop of `restartsEnd`,
  // and its exchanges' waits by the deadline of `exchangesEnd` (when given).
  static FacadePtr MakeFacade(const ConnectionPtr& connection, const device::StopToken& restartsEnd,
                              std::shared_ptr<const protocol::channel::ExchangesEnd> exchangesEnd);
  void StartDisconnectGrace();
  // Parks the worker threads of the agents and job queues while the device
  // has no connection, unparks them while it has one (see the top of this
  // file). Called after every change of the connections and after
  // Initialize has made its agents; reads the connection count under
  // workersMutex_, so that the last call leaves the state that matches it.
  void UpdateWorkers();
  // Ends the grace of `generation` (run out, or its owner is going away)
  // unless the device came back first; true when the device is gone: that
  // wait ended without its return. Caller holds reconnectMutex_.
  bool EndReconnectWaitLocked(std::uint64_t generation);
  // RefreshComponents with refreshMutex_ held.
  void RefreshComponentsLocked();
  // Under `control` (the slot's own control mutex): stops the poller in
  // `slot` (waiting for its run in progress), then, when `task` is not
  // empty, starts a new one with it.
  void ReplacePoller(std::mutex& control, std::unique_ptr<device::PeriodicTask>& slot,
                     std::function<void()> task, std::uint64_t periodMs);
  // Replaces ready_ by a fresh promise and retakes readyFuture_.
  void RearmReadyLocked();
  // Fulfils ready_ only while it is the promise of `generation`
  // (readyGeneration_ when it was read): one armed since is left to its own
  // fulfilment.
  void FulfilReady(std::uint64_t generation);
  void SetDeviceId(std::wstring id);
  // One read through the configuration agent: true when it succeeded;
  // `text` receives the reply's text value (empty without one). Sets
  // `unanswered` (when given) when the device gave no answer at all (no
  // response, or a transport failure), as opposed to a refusal.
  bool ReadText(device::configuration::Agent& agent, const std::string& name, std::string& text,
                bool* unanswered = nullptr) const;
  // The product type DetermineProductType stores, and the firmware
  // description IdentifyFirmware stores for a device of `productType`,
  // read without storing them.
  std::int32_t ReadProductType() const;
  std::shared_ptr<device::firmware::Firmware> ReadFirmware(std::int32_t productType);
  // The firmware description used when identification cannot complete.
  static std::shared_ptr<device::firmware::Firmware> FallbackFirmware(std::int32_t productType,
                                                                      const std::string& reason);
  // The configuration, firmware-load and file-transfer agents, in that
  // order, each replacing the one before.
  void CreateAgents();
  // The version of the mock file once it reads whole. Each reading takes one
  // of `readings` (what is left of one Initialize's kWholeDocumentReadings);
  // a file that does not read whole is read again after kWholeDocumentPause
  // while some are left and no stop is asked for, and read once when none
  // are. Nothing when the file is gone or unreadable, or not whole by then.
  std::optional<protocol::connection::File::DocumentVersion> AwaitWholeMockDocument(
      const protocol::connection::File& file, int& readings);
  // Identifies a mock device (DetermineProductType, IdentifyFirmware) from
  // the version `read` of its file: the identity is stored when the file
  // still holds that whole version once it has been read. Else (the file
  // changed meanwhile, or `read` is nothing: it did not read whole) a device
  // identified before keeps its identity and a new one takes what was read.
  // Answers the version the identity was stored from, nothing when it was
  // not read from one whole document.
  std::optional<protocol::connection::File::DocumentVersion> IdentifyFromWholeMockDocument(
      const protocol::connection::File& file,
      std::optional<protocol::connection::File::DocumentVersion> read);
  // Once the mock device has been read (identity from the version `read`,
  // then agents, components when `components`, supported commands): while
  // its file holds another whole version (awaited with what is left of
  // `readings`), reads the device again from it, until the device has been
  // read kMockDeviceReadings times or a stop is asked for.
  void ReadMockDeviceAgain(const protocol::connection::File& file,
                           std::optional<protocol::connection::File::DocumentVersion> read, bool components,
                           int& readings);
  void WriteAudioDefaults(const std::vector<device::AudioSettingDefault>& defaults, bool roomDimensions,
                          const device::command::ResponseCallback& completion);

  // Identification steps over one connection facade's channel map.
  bool BuildTypeFromConfiguration(const std::shared_ptr<protocol::channel::Facade>& facade,
                                  std::int32_t& result);
  bool BuildTypeFromVersionChannel(const std::shared_ptr<protocol::channel::Facade>& facade,
                                   std::int32_t productType, std::int32_t& result);
  void BuildTypeFromDiscovery(const std::shared_ptr<protocol::channel::Facade>& facade,
                              const std::string& label, std::int32_t productType, std::int32_t& result);
  bool VersionFromSpi(const std::shared_ptr<protocol::channel::Facade>& facade, std::int32_t& buildType,
                      device::FirmwareVersion& version);
  bool VersionFromChannel(const std::shared_ptr<protocol::channel::Facade>& facade, std::int32_t productType,
                          std::int32_t& buildType, device::FirmwareVersion& version);
  device::FirmwareVersion VersionFromQuorlink(const std::shared_ptr<protocol::channel::Facade>& facade,
                                              const std::string& label, std::int32_t productType,
                                              std::int32_t buildType);

  const std::shared_ptr<device::Clock> clock_;
  const device::StopToken stop_;
  const std::function<bool(const std::shared_ptr<Device>&, const std::string&)> restartNotBack_;
  // The end of its mock files' exchanges, given to their facades.
  const std::shared_ptr<const protocol::channel::ExchangesEnd> exchangesEnd_;
  // The end of its configuration agent's late-reply waits, given to the agent.
  const device::StopToken lateRepliesEnd_;

  // Held while a connection is attached and while a grace that ran out
  // decides on its disconnected event, so that the connection events of a
  // device that comes back as its grace ends are published in the order of
  // what happened.
  std::mutex connectionEventsMutex_;
  mutable std::mutex connectionsMutex_;
  std::vector<FacadePtr> connections_;  // guarded by connectionsMutex_
  std::wstring lastConnectionName_;     // guarded by connectionsMutex_
  // connections_.size(), written under connectionsMutex_, read without it.
  std::atomic<std::size_t> connectionCount_{0};

  mutable std::mutex statusMutex_;
  std::array<std::uint8_t, 16> lastStatus_{};  // guarded by statusMutex_

  std::atomic<std::int32_t> productType_{device::ProductType::Unrecognized};

  mutable std::mutex identityMutex_;
  std::wstring deviceId_;                                 // guarded by identityMutex_
  std::shared_ptr<device::firmware::Firmware> firmware_;  // guarded by identityMutex_

  // Serialises component refreshes; held while the device is read.
  std::mutex refreshMutex_;
  mutable std::mutex componentsMutex_;
  std::vector<device::ComponentInfo> components_;  // guarded by componentsMutex_

  mutable std::mutex agentMutex_;
  std::shared_ptr<device::configuration::Agent> configurationAgent_;  // guarded by agentMutex_
  // Serialises UpdateWorkers.
  std::mutex workersMutex_;

  mutable std::mutex stateMutex_;
  bool resetting_ = false;  // guarded by stateMutex_

  mutable std::mutex readyMutex_;
  std::promise<void> ready_;              // guarded by readyMutex_
  std::shared_future<void> readyFuture_;  // guarded by readyMutex_
  bool readyFulfilled_ = false;           // guarded by readyMutex_
  // Counts the promises armed: each arming makes the next generation.
  std::uint64_t readyGeneration_ = 0;  // guarded by readyMutex_

  std::atomic<bool> updatingFirmware_{false};
  std::atomic<bool> loadNotStarted_{true};
  std::atomic<std::uint8_t> loadProgress_{0};
  mutable std::mutex imageMutex_;
  std::shared_ptr<Bytes> firmwareImage_;  // guarded by imageMutex_

  // Where the current wait for a device expected back stands.
  enum class ReconnectState {
    None,      // no wait, or its story has ended
    Pending,   // expected back, grace running
    Returned,  // came back in time
    Expired,   // the grace ran out first
  };
  mutable std::mutex reconnectMutex_;
  // Written under reconnectMutex_, read without it.
  std::atomic<bool> reconnecting_{false};
  std::promise<void> reconnect_;                          // guarded by reconnectMutex_
  std::shared_future<void> reconnectFuture_;              // guarded by reconnectMutex_
  bool reconnectFulfilled_ = false;                       // guarded by reconnectMutex_
  ReconnectState reconnectState_ = ReconnectState::None;  // guarded by reconnectMutex_
  // The removal of an Expired wait has been reported.
  bool removalReported_ = false;  // guarded by reconnectMutex_
  // The disconnected event of an Expired wait has been published (by the
  // grace thread, or by AddConnection when the device is back first).
  bool disconnectReported_ = false;  // guarded by reconnectMutex_
  // Counts the replacements of reconnect_: a grace wait that a later loss
  // superseded leaves the outcome to the later one.
  std::uint64_t reconnectGeneration_ = 0;  // guarded by reconnectMutex_

  std::atomic<bool> fileTransferBusy_{false};
  mutable std::mutex statusHandledMutex_;
  std::promise<void> statusHandled_;  // guarded by statusHandledMutex_
  bool statusHandledArmed_ = false;   // guarded by statusHandledMutex_

  std::atomic<bool> usbSpeedResetPending_{false};
  std::atomic<std::int64_t> initializedAt_{0};
  std::atomic<bool> destroying_{false};

  // ---- Property, command and poller state --------------------------------------

  // Delivers `response` to `callback`; an exception of the callback is
  // written to the diagnostics sink and goes no further.
  static void Deliver(const ResponseCallback& callback, std::shared_ptr<device::command::Response> response);
  // A refusal made from a status name and a message.
  static std::shared_ptr<device::command::Response> Refusal(const std::string& statusName,
                                                            const std::string& message);
  // One exchange through the agent, waited for; null without an agent.
  std::shared_ptr<device::command::Response> Exchange(const std::string& name,
                                                      const std::vector<int>& values);
  // The device's mock facade kind: true when its control facade rides a
  // mock-file or mock-server channel.
  bool IsMockControlChannel() const;

  mutable std::mutex commandsMutex_;
  std::vector<device::command::CommandDescriptor> supportedCommands_;  // guarded by commandsMutex_

  // One per poller: held while that poller is replaced or stopped, across
  // the end of its run in progress, so that its runs never overlap those of
  // the one it replaces. Each poller has its own, so that stopping one (the
  // microphone-level monitor, from the JavaScript thread) never waits for
  // the run of another. Never taken by a run.
  std::mutex statusPollerControl_;
  std::mutex fastPollerControl_;
  std::mutex rmsPollerControl_;
  mutable std::mutex pollersMutex_;
  std::unique_ptr<device::PeriodicTask> statusPoller_;      // guarded by pollersMutex_
  std::unique_ptr<device::PeriodicTask> fastStatusPoller_;  // guarded by pollersMutex_
  std::unique_ptr<device::PeriodicTask> rmsPoller_;         // guarded by pollersMutex_

  std::atomic<bool> componentRefreshPending_{true};
  std::int64_t componentRefreshInterval_ = 30;  // seconds
  // 100-ns units; a bar change before construction, so the first poll a
  // second after construction refreshes the components.
  std::atomic<std::int64_t> lastBarChange_{device::ToFileTimeUnits(clock_->Now()) -
                                           componentRefreshInterval_ * 10000000LL};

  // Declared after what their operations touch, so that they are released
  // first.
  std::unique_ptr<device::FirmwareSupport> firmwareSupport_;
  std::unique_ptr<device::FileTransferSupport> fileTransferSupport_;
  std::unique_ptr<device::AudioSupport> audioSupport_;
  device::BackgroundThreads background_;
};

}  // namespace bexlon
