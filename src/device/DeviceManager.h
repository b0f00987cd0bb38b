// The root of the device-control side: runs the connection monitors, turns
// every connection they report into a Device (a new one, or the known one
// with the same identity), keeps every device it has seen for its own
// lifetime, and tells its subscribers "device-added" and "device-removed".
//
// A connection becomes a device on the manager's job thread (or, for the
// connections present when the monitors start, on the constructing thread):
// the connection facade is built, its channels are awaited (three refreshes,
// 150, 300 and 600 ms apart), the device's identity is probed over a
// short-lived configuration agent (five attempts, 300 ms apart), and the
// connection is attached to the device with that identity or to a new one.
// A mock file's connection whose channels or identity cannot be read (its
// file was written over in place since it was listed) is given back to the
// mock-file monitor, which lists it again once the file is rewritten.
// A KRN150 that goes away is reported removed only after it has stayed away
// kRemovalNotice; the others at once. A KRN150 that comes back just as its
// grace ends is either back in time (nothing is announced) or reported
// removed and then added, never one of the two alone: the device decides
// which, once, when the connection is attached. A connection that a monitor
// lists in the place of a known one of the same name (the device was plugged
// again before the monitor saw it gone) takes that one's place in its
// device, which goes on with its object and identity: nothing is announced.
// No removal ever comes for the known one, so the manager detaches it, as
// on an unplug, from a device that would otherwise keep it: one loading
// firmware (not resetting), whose load was cut short, before the new one is
// attached; one of another identity than the new one's (a generic camera
// whose serial text changed); and its device when the new one is given up.
// A connection replaced in its turn (plugged again once more) or removed
// before its handling ended is dropped there, unprobed and unannounced: its
// nodes are gone, so its failure says nothing about the device, and the
// newer connection or the removal decides what the device becomes. So is a
// USB connection taken without an identity (a manufacturing build, a hub)
// whose device has left its plugs by the end of the probe, before any walk
// saw it go: the unplug ended the probe's reads, and the walk that follows
// decides.
//
// Threading:
// - The connection handlers run one at a time (a handler mutex serialises the
//   job thread with the constructing thread); monitor events are queued on
//   the job thread in arrival order.
// - GetDevices, GetDefaultDevice, GetGenericUvcProducts and the managed-UVC
//   operations may be called from any thread. The device list and the
//   monitor list are guarded; lists are handed out as copies.
// - The list getters answer at once with the devices as they stand: they
//   wait neither for a connection still being handled (its announcement
//   tells when the list has changed) nor on any device, whatever the
//   devices are doing (a silent one, one in its grace). The session's
//   connections that AddMockServerSession finds are handled on the job
//   thread too, so that it does not wait behind a connection being
//   handled.
// - AddMockServerSession may be called from any thread; session starts run
//   one at a time. It waits for the server, and for every other exchange
//   with a mock device of the process (they share one client mutex), so the
//   add-on calls it off the JavaScript thread.
// - "device-added" and "device-removed" are published on the job thread, the
//   constructing thread, or a removal-notice thread, one at a time. A
//   subscriber may call the manager's getters but must not destroy the
//   manager from its handler.
//
// Lifetime: the destructor publishes nothing more, releases its monitor
// subscriptions and the monitors, stops its job thread (bounded), drops its
// subscribers and devices, ends its removal-notice threads (bounded) and
// fulfils the promise it was given. No thread it started touches it
// afterwards: removal notices hold only the manager's shared state, and a
// handler still running after the bounded stop is joined when the job queue
// is destroyed, before the members it uses. The destructor waits for the
// exchanges its threads and devices have in flight (each ends after the read
// it is in); it may run on any thread but the manager's own, and the add-on
// runs it on a thread of its own so that cleanUp does not wait for it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "Utilities/TaskQueue.h"
#include "Utilities/event/Publisher.h"
#include "Utilities/event/Subscriber.h"
#include "Utilities/event/Subscription.h"
#include "device/BackgroundThreads.h"
#include "device/Clock.h"
#include "device/Device.h"
#include "device/DeviceSupport.h"
#include "mock/connection/FileConnectionMonitor.h"
#include "mock/connection/SocketConnectionMonitor.h"
#include "network/physical/ConnectionMonitor.h"
#include "network/physical/ConnectionState.h"
#include "records/device/ComponentInfo.h"

namespace bexlon {

class DeviceManager : public utilities::event::Subscriber<network::physical::ConnectionState>,
                      public utilities::event::Publisher<std::string> {
 public:
  using MonitorFactory = std::function<std::unique_ptr<network::physical::ConnectionMonitor>(
      std::vector<network::physical::ProductFilter>)>;
  using FileMonitorFactory = std::function<std::unique_ptr<network::physical::FileConnectionMonitor>(
      std::vector<network::physical::ProductFilter>)>;
  using SessionMonitorFactory = std::function<std::unique_ptr<network::physical::SocketConnectionMonitor>(
      std::vector<network::physical::ProductFilter>)>;

  struct Settings {
    bool monitorUsb = true;
    bool monitorFile = true;
    // Accepted and not used: no SPI connection is ever made.
    bool monitorSpi = true;
    // Handed to every device's initialisation (its audio agent).
    bool cleanMediaDevnodes = true;
    std::uint16_t traceMaxEntries = 0;
    bool traceDebugPrint = false;
    // No monitor at all (the add-on's tests of the manager itself).
    bool suppressMonitors = false;
    // Null: the system clock.
    std::shared_ptr<device::Clock> clock;
    // What the upper layers add to every device.
    device::DeviceSupportFactories support;
    // The end of its devices' mock files' exchanges (null: only the
    // process's end).
    std::shared_ptr<const protocol::channel::ExchangesEnd> exchangesEnd;
    // Stopped as the end of what the manager serves begins (its Node.js
    // environment's): from then on its kelmock session and its devices'
    // exchanges wait for no late reply, nor for another session's use of the
    // client mutex (EndLateReplyWaits). Default: never.
    utilities::StopToken lateReplyWaitsEnd;
    // Makes the USB monitor from the product filter; null: the
    // WindowsUsbConnectionMonitor with its default debounce.
    MonitorFactory usbMonitorFactory;
    // Make the mock-file monitor (null: no directories, the default
    // timing) and the mock-server monitor (null: the default timing).
    FileMonitorFactory fileMonitorFactory;
    SessionMonitorFactory sessionMonitorFactory;
    // For tests: called on the job thread when a connection has found the
    // known device it belongs to, right before it is attached to it.
    std::function<void(const std::shared_ptr<Device>&)> beforeAttachForTesting;
    // For tests: called on a removal-notice thread whose wait has run out
    // (the device did not come back), right before it asks the device
    // whether its removal is still to be reported.
    std::function<void(const std::shared_ptr<Device>&)> beforeRemovalReportForTesting;
  };

  static constexpr std::uint32_t kMakerVendorId = 0x5C93;
  static constexpr std::chrono::milliseconds kRemovalNotice{5000};
  static constexpr std::chrono::milliseconds kFirstRefreshWait{150};
  static constexpr int kRefreshAttempts = 3;
  static constexpr int kProbeAttempts = 5;
  static constexpr std::chrono::milliseconds kProbeInterval{300};

  // The vendor and product pairs every monitor starts with.
  static std::vector<network::physical::ProductFilter> DefaultProductFilter();

  DeviceManager(std::promise<void> initializePromise, bool monitorUsb, bool monitorFile, bool monitorSpi,
                bool cleanMediaDevnodes, std::uint16_t traceMaxEntries, bool traceDebugPrint);
  DeviceManager(std::promise<void> initializePromise, Settings settings);
  ~DeviceManager() override;
  DeviceManager(const DeviceManager&) = delete;
  DeviceManager& operator=(const DeviceManager&) = delete;

  // A monitor's event (on the monitor's thread): queued on the job thread.
  void OnEvent(void* sender,
               const utilities::event::EventArgs<network::physical::ConnectionState>& args) override;

  // The devices that have a connection or are expected back, in the device
  // list's order (which this call settles: those devices first). Never
  // waits.
  std::vector<std::shared_ptr<Device>> GetDevices();
  // The first device of the list (connected or not). Never waits.
  std::shared_ptr<Device> GetDefaultDevice();
  // The UVC cameras the monitors see whose pairs are not in their filters.
  std::vector<device::ComponentInfo> GetGenericUvcProducts();
  // Adds (removes) the {vendor id, product id} of `product` to (from) every
  // monitor's filter; matching cameras then appear (vanish) as devices.
  void AddManagedUvcProduct(const device::ComponentInfo& product);
  void RemoveManagedUvcProduct(const device::ComponentInfo& product);
  // The same for a list of products, in order, with one refresh of each
  // monitor; the work is linear in the length of the list.
  void AddManagedUvcProducts(const std::vector<device::ComponentInfo>& products);
  void RemoveManagedUvcProducts(const std::vector<device::ComponentInfo>& products);

  // Hands `path` (UTF-8) to the mock-file monitor, which watches it; the
  // devices of its mock device files are set up on the job thread and
  // announced as they come. False without a mock-file monitor.
  bool AddMockDirectory(const std::string& path);
  bool RemoveMockDirectory(const std::string& path);
  // Opens the mock-server session {address, port, session token} through the
  // mock-server monitor (made on first use, printing "pushing a socket
  // monitor in") and queues its devices on the job thread.
  // A second session while one is open is refused with "A mock client
  // connection already exists." on `messages`. A start for which
  // `abandoned` (when given) says true before its session is open opens
  // nothing and lists no device: it is asked once the start may go on,
  // after the starts before it, and at each step of the opening
  // (SocketConnectionMonitor::OpenSession), the wait for the session
  // client's lock among them. True when the session opened. When it did not
  // open, `failure` (when given) gets why in one line: the line printed on
  // `messages` for it without its line end, or for a server that cannot be
  // reached, which prints nothing there, why it could not be.
  bool AddMockServerSession(std::ostream& messages, const std::string& address, const std::string& port,
                            const std::string& session, const std::function<bool()>& abandoned = {},
                            std::string* failure = nullptr);
  // The manager's end has begun (the add-on's cleanUp, before the manager
  // is handed to its teardown): the wait of its kelmock session's client for
  // a late reply ends at once, and so does that of its devices' exchanges
  // with USB devices (after the read in flight), and none begins any more,
  // and so does every wait of its session's users (its devices' exchanges,
  // its listings) for the process-wide client mutex, which another manager's
  // session may hold for a late wait: an exchange that gave up there sent
  // nothing and fails as one that could not be made. So the end waits for
  // no exchange past the protocol's wait. The destructor does it too. Any
  // thread.
  void EndLateReplyWaits();

  // For tests: waits at most `bound` until the job thread has nothing queued
  // or running; true when that happened.
  bool WaitUntilIdleForTesting(std::chrono::milliseconds bound);
  // For tests: every device ever made (connected or not).
  std::vector<std::shared_ptr<Device>> AllDevicesForTesting() const;

 private:
  // What a removal-notice thread touches; it outlives the manager if need
  // be.
  struct Core {
    // Held while an announcement is published and while `closing` is set,
    // so that nothing is published once the destructor has begun.
    std::mutex gate;
    std::atomic<bool> closing{false};
  };

  // One connection on its way to a device.
  struct Candidate {
    std::shared_ptr<protocol::connection::Facade> facade;
    std::int32_t productType = device::ProductType::Unrecognized;
    std::int32_t buildType = device::firmware::BuildType::Release;
  };

  static Settings MakeSettings(bool monitorUsb, bool monitorFile, bool monitorSpi, bool cleanMediaDevnodes,
                               std::uint16_t traceMaxEntries, bool traceDebugPrint);
  void CreateMonitors(bool monitorUsb, bool monitorFile);
  void StartMonitors();
  std::unique_ptr<utilities::event::Subscription> Subscribe(network::physical::ConnectionMonitor& monitor);
  // The first monitor of that class, or null. Caller holds monitorsMutex_.
  network::physical::FileConnectionMonitor* FileMonitorLocked() const;
  network::physical::SocketConnectionMonitor* SessionMonitorLocked() const;

  // Queues the handling of an addition on the job thread, as the newest of
  // its connection's name (see ListAddition).
  void QueueAddition(const std::shared_ptr<network::physical::Connection>& connection);
  // Records the addition of `connection` as the newest of its name and
  // returns the stop of its handling. The handling of an older one of
  // that name, queued or running, is stopped: its connection was replaced
  // before it became a device (the device was plugged again since), and the
  // newer one will be handled.
  std::shared_ptr<device::StopSource> ListAddition(
      const std::shared_ptr<network::physical::Connection>& connection);
  // Forgets the addition listed with `handling` once that handling has
  // ended (a newer one of the name stays listed).
  void EndAddition(const network::physical::Connection& connection, const device::StopSource& handling);
  // Ends the listing of an addition when its handling leaves, however it
  // leaves (a failure thrown included).
  struct AdditionEnd {
    ~AdditionEnd() { manager.EndAddition(connection, handling); }
    DeviceManager& manager;
    const network::physical::Connection& connection;
    const device::StopSource& handling;
  };
  // Stops the handling of `connection`'s addition, if it is still the newest
  // of its name: the connection is gone, and its removal is queued.
  void StopAddition(const network::physical::Connection& connection);
  // Turns `connection` into a device. Nothing is done or announced once
  // `handling` is stopped (the connection was replaced or removed meanwhile,
  // or the manager is closing): a stale connection is not probed further,
  // and its failure says nothing about the device.
  void OnConnectionAdded(const std::shared_ptr<network::physical::Connection>& connection,
                         const device::StopToken& handling);
  void OnConnectionRemoved(const std::shared_ptr<network::physical::Connection>& connection);
  // The service that the manager's devices end a restart with when their
  // device cannot come back as it was (DeviceServices::restartNotBack): it
  // runs OnRestartNotBack on the job thread and waits for it; called on the
  // job thread itself (a C++ handler of an event began the restart), it
  // queues it there without waiting.
  std::function<bool(const std::shared_ptr<Device>&, const std::string&)> RestartNotBackService();
  // On the job thread: ends that restart (Device::EndRestartNotBack), then
  // takes up what stands at each name the device held as a new listing of
  // the name (OnConnectionAdded); a device that nothing brought back is
  // gone ("device-removed").
  void OnRestartNotBack(const std::shared_ptr<Device>& device, const std::string& reason);
  // Detaches the connection of `connection`'s name from `device` (found by
  // name) and announces what follows: the device's removal, at once or
  // after a KRN150's notice. Caller holds handlersMutex_.
  void RemoveConnection(const std::shared_ptr<Device>& device,
                        const std::shared_ptr<network::physical::Connection>& connection);
  // A monitor lists `connection` in the place of a known one of its name and
  // no removal comes for that one: every device but `keep` that still holds
  // it (the connection goes to another device, or to none) has lost it, as
  // if it had been removed. Caller holds handlersMutex_.
  void DetachReplaced(const std::shared_ptr<network::physical::Connection>& connection, const Device* keep);
  Candidate CreateConnectionFacades(const std::shared_ptr<network::physical::Connection>& connection) const;
  bool CheckChannelsReady(Candidate& candidate) const;
  std::wstring ProbeDeviceIdentity(Candidate& candidate, const device::StopToken& stop) const;
  static bool IsIdentityProbed(const Candidate& candidate, const std::wstring& identity);
  // A mock file's connection that did not become a device goes back to its
  // monitor, which lists it again once the file is rewritten: the file may
  // have been written over in place after it was listed, and no other event
  // would tell when it is whole.
  void GiveBackFileConnection(const std::shared_ptr<network::physical::Connection>& connection);
  void StartRemovalNotice(const std::shared_ptr<Device>& device);

  // Publishes `text` when no further job is queued (a later job's
  // announcement covers this one), else owes it: the handler that leaves the
  // queue idle publishes what is owed, whatever it did itself, so that a
  // change is never left unannounced behind a job that changes nothing.
  // Caller holds handlersMutex_.
  void AnnounceOrOwe(const char* text);
  // Held by each connection handler: on leaving it publishes what is owed
  // once the queue is idle.
  struct OwedAnnouncement {
    explicit OwedAnnouncement(DeviceManager& owner) : manager(owner) {}
    ~OwedAnnouncement();
    OwedAnnouncement(const OwedAnnouncement&) = delete;
    OwedAnnouncement& operator=(const OwedAnnouncement&) = delete;
    DeviceManager& manager;
  };
  // Publishes `text` unless the manager is closing.
  static void Announce(Core& core, utilities::event::Publisher<std::string>& publisher,
                       const std::string& text);
  bool JobsIdle() const { return jobs_.PendingCount() == 0; }
  bool Closing() const { return core_->closing.load(); }

  const std::shared_ptr<Core> core_;
  const std::shared_ptr<device::Clock> clock_;
  device::StopSource stop_;
  // Stopped by EndLateReplyWaits, the destructor and the settings' token;
  // the session monitor's late waits, and its waits for the client mutex,
  // and its devices' agents' late waits follow it.
  device::StopSource lateReplyWaitsEnd_;
  const bool cleanMediaDevnodes_;
  const device::DeviceSupportFactories support_;
  const std::shared_ptr<const protocol::channel::ExchangesEnd> exchangesEnd_;
  const MonitorFactory usbMonitorFactory_;
  const FileMonitorFactory fileMonitorFactory_;
  const SessionMonitorFactory sessionMonitorFactory_;
  const std::function<void(const std::shared_ptr<Device>&)> beforeAttach_;
  const std::function<void(const std::shared_ptr<Device>&)> beforeRemovalReport_;
  std::promise<void> initializePromise_;

  const std::vector<network::physical::ProductFilter> productFilter_;
  mutable std::mutex monitorsMutex_;
  std::vector<std::unique_ptr<network::physical::ConnectionMonitor>> monitors_;  // guarded
  // The generic UVC products managed so far, which a monitor made later
  // (a mock-server session's) starts with. Changed with the monitors'
  // filters, under monitorsMutex_.
  network::physical::ProductFilterList managedUvc_;

  mutable std::mutex devicesMutex_;
  std::vector<std::shared_ptr<Device>> devices_;  // guarded; entries are never removed

  // Serialises the connection handlers.
  std::mutex handlersMutex_;
  // The announcement a handler left to a later one; guarded by
  // handlersMutex_.
  std::string owedAnnouncement_;
  // The newest addition listed under each connection name whose handling
  // has not ended, with the stop of that handling: a newer addition of the
  // name, or the removal of that very connection, stops it.
  struct Listing {
    const network::physical::Connection* connection = nullptr;
    std::shared_ptr<device::StopSource> stop;
  };
  std::mutex listingsMutex_;
  std::map<std::wstring, Listing> listings_;  // guarded by listingsMutex_
  device::BackgroundThreads removalNotices_;
  // Declared after everything a connection handler touches: destroyed (and
  // a still running handler joined) before those.
  utilities::TaskQueue jobs_;

  std::mutex subscriptionsMutex_;
  std::vector<std::unique_ptr<utilities::event::Subscription>> subscriptions_;  // guarded

  // Held through AddMockServerSession: one session start at a time, so that
  // a second one sees the first one's session.
  std::mutex sessionMutex_;
};

}  // namespace bexlon
