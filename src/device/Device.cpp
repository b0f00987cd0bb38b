/*
 * Keeps one device object going while its physical connections come and go, and decides whether a
 * loss is a departure, a restart or an interrupted firmware load. AddConnection and
 * OnConnectionRemoved drive a reconnect wait that goes from Pending to Returned or Expired; a
 * background grace thread or TakeRemovalReport may end it. Initialize builds the agents and
 * pollers on the identity it found, and OnReconnected closes a reset or load. Generation numbers
 * tie waiters to the wait or promise they began with. Separate mutexes guard the groups of state,
 * and facades and the old agent are let go of outside them.
 */
#include "device/Device.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "Utilities/logging/Diagnostics.h"
#include "Utilities/logging/TraceAgent.h"
#include "device/configuration/Agent.h"

namespace bexlon {

namespace PT = device::ProductType;
namespace ConnectionStatus = device::connection::ConnectionStatus;
using utilities::logging::g_traceAgent;

Device::Device(device::DeviceServices services)
    : clock_(services.clock ? std::move(services.clock) : device::GetSystemClock()),
      stop_(services.stop),
      restartNotBack_(std::move(services.restartNotBack)),
      exchangesEnd_(std::move(services.exchangesEnd)),
      lateRepliesEnd_(services.lateRepliesEnd),
      background_(services.stop) {
  readyFuture_ = ready_.get_future().share();
  reconnectFuture_ = reconnect_.get_future().share();
  const auto& support = services.support;
  // The factories receive a device whose constructor is still running: weak_from_this is empty at
  // this point, so RunInBackground would answer false if called from one.
  if (support.firmware) firmwareSupport_ = support.firmware(*this);
  if (support.fileTransfer) fileTransferSupport_ = support.fileTransfer(*this);
  if (support.audio) audioSupport_ = support.audio(*this);
}

Device::~Device() {
  // Set before anything is torn down, since the connection paths read it to keep quiet and
  // RunInBackground to refuse new tasks.
  destroying_.store(true);
  StopPollers();
  clock_->Sleep(kDestructionPause, stop_);
  // The last share of the device may be the one a background task holds, in which case this
  // destructor runs on that task's thread; Close leaves the calling thread out of its wait, so
  // this does not block on itself.
  background_.Close();
  audioSupport_.reset();
  fileTransferSupport_.reset();
  firmwareSupport_.reset();
  std::shared_ptr<device::configuration::Agent> agent;
  {
    std::lock_guard<std::mutex> lock(agentMutex_);
    // Moved out under the lock and destroyed after it, so that the agent's teardown does not run
    // with agentMutex_ held.
    agent = std::move(configurationAgent_);
  }
  agent.reset();
  std::vector<FacadePtr> facades;
  {
    std::lock_guard<std::mutex> lock(connectionsMutex_);
    facades.swap(connections_);
    connectionCount_.store(0);
  }
}

// ---------------------------------------------------------------- connections

std::ptrdiff_t Device::FindFacadeLocked(const network::physical::Connection& connection) const {
  // Connections are matched by name, not by pointer, so a new object for the same name finds the
  // old facade. The caller holds connectionsMutex_, and the index is good only until that is
  // released.
  for (std::size_t i = 0; i < connections_.size(); ++i) {
    const auto& owner = connections_[i]->connection_;
    if (owner && owner->name_ == connection.name_) return static_cast<std::ptrdiff_t>(i);
  }
  return -1;
}

Device::FacadePtr Device::MakeFacade(const ConnectionPtr& connection, const device::StopToken& restartsEnd,
                                     std::shared_ptr<const protocol::channel::ExchangesEnd> exchangesEnd) {
  using network::physical::UsbConnection;
  // The dynamic type of the connection picks the facade. A null pointer fails every cast and ends
  // at nullptr, as does a type not listed here. Only the file facade is given the stop and the
  // exchanges' end.
  if (auto usb = std::dynamic_pointer_cast<UsbConnection<platform::Guid>>(connection)) {
    return std::make_shared<protocol::connection::Usb>(usb);
  }
  if (auto file = std::dynamic_pointer_cast<network::physical::FileConnection>(connection)) {
    protocol::channel::File::Timing timing;
    timing.stop = restartsEnd;
    timing.exchangesEnd = std::move(exchangesEnd);
    return std::make_shared<protocol::connection::File>(file, std::move(timing));
  }
  if (auto socket = std::dynamic_pointer_cast<network::physical::SocketMockDeviceConnection>(connection)) {
    return std::make_shared<protocol::connection::SockConnectionFacade>(socket);
  }
  if (auto spi = std::dynamic_pointer_cast<network::physical::SPIConnection>(connection)) {
    return std::make_shared<protocol::connection::SPI>(spi);
  }
  if (auto udp = std::dynamic_pointer_cast<network::physical::UDPSocketDeviceConnection>(connection)) {
    return std::make_shared<protocol::connection::UDPSockConnectionFacade>(udp);
  }
  return nullptr;
}

Device::Attached Device::AddConnection(const ConnectionPtr& connection) {
  Attached attached;
  if (!connection) return attached;
  // The background threads' stop comes with the manager's and with this
  // device's destruction.
  FacadePtr facade = MakeFacade(connection, background_.Token(), exchangesEnd_);
  FacadePtr replaced;
  {
    // Held from the change of state to the last event, as the grace thread does too, so that a
    // Disconnected and a Connected come out in the order in which they were decided. It is taken
    // before connectionsMutex_ and reconnectMutex_, never after them.
    std::lock_guard<std::mutex> events(connectionEventsMutex_);
    std::size_t count = 0;
    {
      std::lock_guard<std::mutex> lock(connectionsMutex_);
      const std::ptrdiff_t index = FindFacadeLocked(*connection);
      if (index >= 0) {
        replaced = connections_[static_cast<std::size_t>(index)];
        connections_.erase(connections_.begin() + index);
        attached.replaced = true;
      }
      // Without a facade nothing is added, yet an entry of the same name is already gone, so the
      // count may have dropped.
      if (facade) {
        connections_.push_back(facade);
        lastConnectionName_ = connection->name_;
      }
      count = connections_.size();
      connectionCount_.store(count);
    }

    bool woken = false;
    bool disconnectUnreported = false;
    {
      std::lock_guard<std::mutex> lock(reconnectMutex_);
      if (reconnectState_ == ReconnectState::Pending) {
        // Back before the grace ran out. During a firmware load the waits
        // are not woken: they end on their own and find the device back.
        reconnectState_ = ReconnectState::Returned;
        attached.returned = true;
        woken = !updatingFirmware_.load();
        // A second set_value on one promise throws std::future_error; the flag prevents that.
        if (woken && !reconnectFulfilled_) {
          reconnect_.set_value();
          reconnectFulfilled_ = true;
        }
      } else if (reconnectState_ == ReconnectState::Expired) {
        // Back after the grace ran out: a new arrival, after a removal that
        // is reported here if nobody has reported it yet.
        attached.removalUnreported = !removalReported_;
        removalReported_ = true;
        // Its grace thread has not woken yet (the manager's removal notice
        // ended the wait): the loss is reported here, before the return.
        disconnectUnreported = !disconnectReported_;
        disconnectReported_ = true;
        reconnectState_ = ReconnectState::None;
      }
    }
    if (disconnectUnreported && !destroying_.load()) PublishConnectionEvent(ConnectionStatus::Disconnected);
    // Connected is meant for a first arrival: one connection after the push gives count 1 and
    // publishes, a second gives 2 and stays silent. A replacement can also leave the count at 1,
    // hence the check of its own. A return that woke the waits publishes nothing here.
    if (!woken && !attached.replaced && count == 1 && !IsResetting() && !IsResetReportedByStatus() &&
        !destroying_.load()) {
      PublishConnectionEvent(ConnectionStatus::Connected);
    }
  }
  replaced.reset();  // outside the locks: a facade may take time to let go
  UpdateWorkers();
  return attached;
}

void Device::OnConnectionRemoved(const ConnectionPtr& connection) {
  // What follows sorts the loss, and the order of the tests matters: first a device that is
  // expected back gets its grace, then a plain loss of the last connection is reported at once,
  // and last an interrupted firmware load is marked and reported. A name that is not in the list
  // removes nothing, but the tests still run on the current count.
  if (!connection) return;
  FacadePtr removed;
  bool empty = false;
  {
    std::lock_guard<std::mutex> lock(connectionsMutex_);
    const std::ptrdiff_t index = FindFacadeLocked(*connection);
    if (index >= 0) {
      removed = connections_[static_cast<std::size_t>(index)];
      connections_.erase(connections_.begin() + index);
    }
    empty = connections_.empty();
    connectionCount_.store(connections_.size());
  }
  removed.reset();
  UpdateWorkers();

  const std::int32_t type = productType_.load();
  if (empty) {
    // A device without a connection has nothing to poll.
    StopStatusPoller();
    StopFastStatusPoller();
  }
  const bool loading = updatingFirmware_.load();
  if (empty && type == PT::KRN150 && !IsResetting() && !loading) {
    std::lock_guard<std::mutex> lock(reconnectMutex_);
    reconnecting_.store(true);
    // Replacing a promise that was never fulfilled breaks it, which makes its futures ready. A
    // grace thread woken that way finds its generation outdated and reports nothing.
    reconnect_ = std::promise<void>();
    reconnectFuture_ = reconnect_.get_future().share();
    reconnectFulfilled_ = false;
    reconnectState_ = ReconnectState::Pending;
    removalReported_ = false;
    disconnectReported_ = false;
    // Raised under the same lock that replaces the future, so a copy of both always belongs to one
    // wait.
    ++reconnectGeneration_;
  }

  // Also true when the device came back but Initialize has not yet finished with the return;
  // losing a connection in that time starts a grace as well.
  if (reconnecting_.load() && !updatingFirmware_.load() && !IsResetting()) {
    StartDisconnectGrace();
    return;
  }
  if (empty && !IsResetting() && !IsResetReportedByStatus() && !updatingFirmware_.load() &&
      !destroying_.load()) {
    PublishConnectionEvent(ConnectionStatus::Disconnected);
    return;
  }
  if (updatingFirmware_.load() && !IsResetting() && type != PT::VYC70) {
    // The load was interrupted, whether or not other connections remain.
    bool pending = false;
    bool reportLoss = true;
    if (firmwareSupport_) {
      reportLoss = firmwareSupport_->MarkLoadInterrupted();
      pending = firmwareSupport_->IsDeliveryPending();
    }
    // Initialize reads this flag when the device is back: a load whose delivery was still pending
    // is dropped there together with its image, while one that had begun may be resumed.
    loadNotStarted_.store(pending);
    if (pending) SetFirmwareImage(nullptr);
    if (reportLoss) PublishLoadFailure(kDisconnectedDuringLoad);
    PublishConnectionEvent(ConnectionStatus::Disconnected);
  }
}

void Device::UpdateWorkers() {
  std::lock_guard<std::mutex> lock(workersMutex_);
  // The count is read inside the lock. If it were read before, a removal and a return on two
  // threads could apply their values in the wrong order and leave the workers parked with a
  // connection present.
  const bool away = GetConnectionCount() == 0;
  if (const auto agent = GetConfigurationAgent()) agent->ParkWorker(away);
  if (firmwareSupport_) firmwareSupport_->ParkWorkers(away);
  if (fileTransferSupport_) fileTransferSupport_->ParkWorkers(away);
  if (audioSupport_) audioSupport_->ParkWorkers(away);
}

void Device::StartDisconnectGrace() {
  std::shared_future<void> future;
  std::uint64_t generation = 0;
  {
    std::lock_guard<std::mutex> lock(reconnectMutex_);
    future = reconnectFuture_;
    generation = reconnectGeneration_;
  }
  // A weak pointer, so that the grace does not keep the device alive for its whole length.
  const std::weak_ptr<Device> weak = weak_from_this();
  const std::shared_ptr<device::Clock> clock = clock_;
  try {
    background_.Start([weak, future, generation, clock](const device::StopToken& stop) {
      // The result is not used: the device may return between the end of the wait and the locks
      // below, so the state read under them decides.
      clock->WaitFor(future, kDisconnectGrace, stop);
      // Declared before the lock guards and therefore released after them: if this is the last
      // share, the mutexes are unlocked before the device that contains them is destroyed.
      const std::shared_ptr<Device> device = weak.lock();
      if (!device) return;
      std::lock_guard<std::mutex> events(device->connectionEventsMutex_);
      bool report = false;
      {
        std::lock_guard<std::mutex> lock(device->reconnectMutex_);
        // Cut short because the device or its manager is going away: the
        // device is no longer expected back (no manager will bring it back),
        // but nothing is reported.
        report = device->EndReconnectWaitLocked(generation) && !stop.StopRequested() &&
                 !device->disconnectReported_ && device->GetConnectionCount() == 0 &&
                 !device->destroying_.load();
        if (report) device->disconnectReported_ = true;
      }
      if (report) device->PublishConnectionEvent(ConnectionStatus::Disconnected);
    });
  } catch (const std::system_error& e) {
    // Without the thread the device is not expected back: report it gone.
    g_traceAgent.Trace(utilities::logging::kTraceError, utilities::logging::kTraceComponentBase, nullptr,
                       "Disconnect grace thread failed: %s", std::string(e.what()));
    {
      // The same end as on the grace thread, but at once and on the caller's thread. Marking the
      // loss as reported keeps AddConnection from publishing it a second time.
      std::lock_guard<std::mutex> lock(reconnectMutex_);
      EndReconnectWaitLocked(generation);
      disconnectReported_ = true;
    }
    if (GetConnectionCount() == 0 && !destroying_.load())
      PublishConnectionEvent(ConnectionStatus::Disconnected);
  }
}

bool Device::EndReconnectWaitLocked(std::uint64_t generation) {
  // Back and gone again since: the later wait decides.
  if (generation != reconnectGeneration_) return false;
  // Pending becomes Expired and answers true; Expired answers true again, so the grace thread and
  // the removal notice may both ask in either order. Returned and None answer false. The caller
  // holds reconnectMutex_.
  if (reconnectState_ == ReconnectState::Pending) {
    reconnectState_ = ReconnectState::Expired;
    reconnecting_.store(false);
  }
  return reconnectState_ == ReconnectState::Expired;
}

bool Device::TakeRemovalReport(std::uint64_t generation) {
  std::lock_guard<std::mutex> lock(reconnectMutex_);
  // At most one caller for a generation gets true. If AddConnection saw the expired wait first, it
  // has claimed the report itself and this answers false.
  if (!EndReconnectWaitLocked(generation) || removalReported_) return false;
  removalReported_ = true;
  return true;
}

void Device::OnReconnected() {
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    resetting_ = false;
  }
  const std::int32_t type = productType_.load();
  if (type == PT::KRN150) {
    clock_->Sleep(kReturnSettle, stop_);
  } else if (type == PT::ZEPSystemHub) {
    // Reads the component list anew and reports both additions and losses, since the hub's parts
    // may have changed while it was away.
    RefreshComponentsAndReport(true, true);
    clock_->Sleep(kReturnSettle, stop_);
  }
  loadProgress_.store(100);
  // The device answers once "complete" and "reconnected" are out: the update
  // ends before them, so that a listener of either finds the device no
  // longer updating and may read it, or restart it again, at once.
  std::uint64_t readyGeneration = 0;
  {
    std::lock_guard<std::mutex> lock(readyMutex_);
    // Taken before updatingFirmware_ turns false, because from then on a listener may arm a new
    // promise. With generation 4 noted here and 5 armed by the listener, FulfilReady(4) leaves the
    // new promise alone.
    readyGeneration = readyGeneration_;
  }
  // The exchange reads and clears in one step, so of two calls only one finds the update running
  // and publishes its "complete".
  const bool loading = updatingFirmware_.exchange(false);
  if (loading) {
    device::firmware::LoadEvent event;
    event.resetting = false;
    event.progress = 100;
    event.phase = "complete";
    event.deviceId = GetDeviceId();
    PublishLoadEvent(event);
    // The load or reset that waits for the device ends after its "complete"
    // (a firmware load's last event). A load or reset that a listener began
    // meanwhile has armed its own promise, which only its device's return
    // fulfils.
    FulfilReady(readyGeneration);
  }
  PublishConnectionEvent(ConnectionStatus::Reconnected);
  if (usbSpeedResetPending_.exchange(false)) PublishStatusEvent("usb-speed-reset-finished", 0);
}

void Device::RestartNotBack(const std::string& reason) {
  if (stop_.StopRequested() || destroying_.load()) return;
  // Empty once the last share is gone. A handler that answers true has taken over the whole
  // ending; otherwise both steps below run here.
  const std::shared_ptr<Device> self = weak_from_this().lock();
  if (self && restartNotBack_ && restartNotBack_(self, reason)) return;
  // Nobody takes up what stands at its name: the device is gone.
  std::vector<ConnectionPtr> dropped;
  if (EndRestartNotBack(reason, dropped)) EndReturnWait();
}

bool Device::EndRestartNotBack(const std::string& reason, std::vector<ConnectionPtr>& dropped) {
  if (!IsResetting()) return false;
  // The list is copied out first, since OnConnectionRemoved changes connections_ and takes its
  // lock. The dropped connections are also handed back to the caller.
  for (const auto& facade : GetConnections()) {
    if (facade && facade->connection_) dropped.push_back(facade->connection_);
  }
  // While resetting, the losses publish nothing.
  for (const auto& connection : dropped) OnConnectionRemoved(connection);
  // The update is over (this also ends the "Resetting" reports).
  loadProgress_.store(100);
  // Cleared after the removals and before the failure is published, so a listener of that failure
  // finds the device no longer updating. resetting_ stays set until EndReturnWait.
  updatingFirmware_.store(false);
  if (!reason.empty()) PublishLoadFailure(reason);
  return true;
}

void Device::EndReturnWait() {
  {
    // The second step after EndRestartNotBack: clearing the flag earlier would let the removals
    // there publish events of their own. A connection that arrived between the two steps
    // suppresses the Disconnected below.
    std::lock_guard<std::mutex> lock(stateMutex_);
    resetting_ = false;
  }
  usbSpeedResetPending_.store(false);
  if (GetConnectionCount() == 0 && !destroying_.load())
    PublishConnectionEvent(ConnectionStatus::Disconnected);
}

void Device::CreateAgents() {
  CreateConfigurationAgent();
  if (firmwareSupport_) firmwareSupport_->CreateLoadAgent();
  if (fileTransferSupport_) fileTransferSupport_->CreateTransferAgent();
}

void Device::Initialize(bool cleanMediaDevnodes) {
  // The steps build on each other: product type and firmware come first because the configuration
  // agent is made from them, then the reconnect or reset is settled, then commands, audio and
  // pollers follow, and an interrupted load is dealt with last.
  initializedAt_.store(device::ToFileTimeUnits(clock_->Now()));
  // A mock device is identified only from a whole document (its file may
  // be being written).
  const auto file = FindFileConnection();
  int readings = kWholeDocumentReadings;
  std::optional<protocol::connection::File::DocumentVersion> read;
  if (file) {
    read = IdentifyFromWholeMockDocument(*file, AwaitWholeMockDocument(*file, readings));
  } else {
    DetermineProductType();
    IdentifyFirmware();
  }
  CreateAgents();

  // Remembered because reconnecting_ is cleared below, while the later start of the status poller
  // still has to know which way was taken.
  const bool wasReconnecting = reconnecting_.load();
  bool componentsRead = false;
  if (wasReconnecting) {
    if (productType_.load() == PT::KRN150) StartStatusPoller();
    clock_->Sleep(kReturnSettle, stop_);
    {
      // Cleared after the settle pause, so that RefreshComponentsAndReport, which returns at once
      // while reconnecting, stays quiet during it.
      std::lock_guard<std::mutex> lock(reconnectMutex_);
      reconnecting_.store(false);
    }
    std::lock_guard<std::mutex> lock(readyMutex_);
    RearmReadyLocked();
  } else if (!IsResetting()) {
    RefreshComponents();
    componentsRead = true;
  } else if (!updatingFirmware_.load()) {
    // Reached while resetting with no update running. A reset that belongs to an update keeps the
    // promise it has, since OnReconnected fulfils it by generation.
    std::lock_guard<std::mutex> lock(readyMutex_);
    RearmReadyLocked();
  }

  LoadSupportedCommands();
  if (file) ReadMockDeviceAgain(*file, read, componentsRead, readings);

  const std::int32_t type = productType_.load();

  // Every product type but the cameras and the unrecognised plays audio.
  const bool audioCapable = type == PT::KRN120 || type == PT::KRN150 || type == PT::KRN160 ||
                            type == PT::ZEPSystemHub || type == PT::ZEPAudioBar || type == PT::ZEPMicPod;
  if (audioCapable) CreateAudioAgent(cleanMediaDevnodes);
  // The agents made above follow whether the device has a connection now.
  UpdateWorkers();

  // A KRN150 that was reconnecting had its poller started above, before the settle pause.
  if (type == PT::KRN150 && !wasReconnecting) StartStatusPoller();
  const auto firmware = GetFirmware();
  // Firmware that is unknown or a manufacturing build gets no fast poller.
  if ((type == PT::KRN160 || type == PT::ZEPSystemHub) && firmware &&
      firmware->buildType != device::firmware::BuildType::Manufacturing) {
    StartFastStatusPoller();
  }

  if (updatingFirmware_.load() && !IsResetting()) {
    // A lost connection interrupted the load.
    if (!loadNotStarted_.load()) {
      if (type == PT::ZEPSystemHub) {
        // The hub's load is abandoned, not resumed: its image is dropped.
        if (firmwareSupport_) firmwareSupport_->StopTransfer();
        SetFirmwareImage(nullptr);
        updatingFirmware_.store(false);
      } else {
        // Resumed on a background thread, so that Initialize does not wait for the load. The image
        // is checked when the task runs, as it may have been released by then.
        RunInBackground([](const std::shared_ptr<Device>& device, const device::StopToken& stop) {
          if (device->GetFirmwareImage() && device->firmwareSupport_) {
            device->firmwareSupport_->ResumeLoad(stop);
          }
        });
      }
    } else {
      // The load had not begun when the connection was lost, so there is nothing to resume and the
      // update just ends.
      if (firmwareSupport_) firmwareSupport_->StopTransfer();
      SetFirmwareImage(nullptr);
      updatingFirmware_.store(false);
    }
    if (firmwareSupport_) firmwareSupport_->RestoreSelectedMotif();
  }
}

bool Device::IsResetting() const {
  std::lock_guard<std::mutex> lock(stateMutex_);
  return resetting_;
}

void Device::SetResetting() {
  std::lock_guard<std::mutex> lock(stateMutex_);
  resetting_ = true;
}

bool Device::IsResetReportedByStatus() const {
  // Other product types answer false without a look at the status bytes.
  if (productType_.load() != PT::KRN160) return false;
  std::lock_guard<std::mutex> lock(statusMutex_);
  // Only the upper four bits count: 0x1F leaves 0x10 and answers true, 0x0F leaves 0 and answers
  // false.
  return (lastStatus_[8] & 0xF0) != 0;
}

std::vector<std::wstring> Device::GetConnectionNames() const {
  std::vector<std::wstring> names;
  std::lock_guard<std::mutex> lock(connectionsMutex_);
  names.reserve(connections_.size());
  for (const auto& facade : connections_) {
    // A facade without a physical connection gives an empty name, so the result keeps one entry
    // per facade in the order of the list.
    names.push_back(facade->connection_ ? facade->connection_->name_ : std::wstring());
  }
  return names;
}

std::wstring Device::GetLastConnectionName() const {
  std::lock_guard<std::mutex> lock(connectionsMutex_);
  // OnConnectionRemoved does not clear this name, so it still answers after the last connection
  // has gone.
  return lastConnectionName_;
}

std::vector<Device::FacadePtr> Device::GetConnections() const {
  std::lock_guard<std::mutex> lock(connectionsMutex_);
  // A copy of the shared pointers: the caller can walk it without the lock, and a facade removed
  // meanwhile lives on until the copy is dropped.
  return connections_;
}

Device::ReconnectWait Device::GetReconnectWait() const {
  std::lock_guard<std::mutex> lock(reconnectMutex_);
  return ReconnectWait{reconnectFuture_, reconnectGeneration_};
}

// ---------------------------------------------------------------- identity

std::wstring Device::GetDeviceId() const {
  std::lock_guard<std::mutex> lock(identityMutex_);
  return deviceId_;
}

void Device::AdoptIdentity(const std::wstring& identity) {
  std::lock_guard<std::mutex> lock(identityMutex_);
  // Fills in an identity only where there is none; one that was read from the device stays.
  // SetDeviceId, by contrast, overwrites.
  if (deviceId_.empty()) deviceId_ = identity;
}

void Device::SetDeviceId(std::wstring id) {
  std::lock_guard<std::mutex> lock(identityMutex_);
  deviceId_ = std::move(id);
}

std::shared_ptr<device::firmware::Firmware> Device::GetFirmware() const {
  std::lock_guard<std::mutex> lock(identityMutex_);
  return firmware_;
}

std::shared_ptr<device::configuration::Agent> Device::GetConfigurationAgent() const {
  std::lock_guard<std::mutex> lock(agentMutex_);
  return configurationAgent_;
}

std::vector<device::ComponentInfo> Device::GetComponents() const {
  std::lock_guard<std::mutex> lock(componentsMutex_);
  return components_;
}

// ---------------------------------------------------------------- firmware state

std::shared_ptr<Device::Bytes> Device::GetFirmwareImage() const {
  std::lock_guard<std::mutex> lock(imageMutex_);
  return firmwareImage_;
}

void Device::SetFirmwareImage(std::shared_ptr<Bytes> image) {
  std::lock_guard<std::mutex> lock(imageMutex_);
  firmwareImage_ = std::move(image);
}

void Device::RearmReadyLocked() {
  // The caller holds readyMutex_. A promise that was still unfulfilled is broken by the
  // assignment, so whoever waits on its future wakes rather than hanging on a promise nobody will
  // fulfil.
  ready_ = std::promise<void>();
  readyFuture_ = ready_.get_future().share();
  readyFulfilled_ = false;
  ++readyGeneration_;
}

std::shared_future<void> Device::ArmReady() {
  std::lock_guard<std::mutex> lock(readyMutex_);
  RearmReadyLocked();
  return readyFuture_;
}

std::shared_future<void> Device::GetReadyFuture() const {
  std::lock_guard<std::mutex> lock(readyMutex_);
  return readyFuture_;
}

void Device::FulfilReady() {
  std::lock_guard<std::mutex> lock(readyMutex_);
  // Repeated calls do nothing until the promise is armed again. This form fulfils whichever
  // promise is current; the one with a generation spares a newer one.
  if (readyFulfilled_) return;
  ready_.set_value();
  readyFulfilled_ = true;
}

void Device::FulfilReady(std::uint64_t generation) {
  std::lock_guard<std::mutex> lock(readyMutex_);
  if (readyFulfilled_ || generation != readyGeneration_) return;
  ready_.set_value();
  readyFulfilled_ = true;
}

void Device::ReleaseFirmwareImage(const std::shared_ptr<Bytes>& image) {
  std::lock_guard<std::mutex> lock(imageMutex_);
  // Compares the pointers, not the bytes: a load that ends late cannot drop the image a newer load
  // has set meanwhile.
  if (firmwareImage_ == image) firmwareImage_.reset();
}

bool Device::RunInBackground(
    std::function<void(const std::shared_ptr<Device>&, const device::StopToken&)> task) {
  // The task holds a strong share, so the device outlives it. False means the device has no shared
  // owner, is being destroyed, or its threads are closed; a failure to start the thread passes on
  // as std::system_error.
  std::shared_ptr<Device> self = weak_from_this().lock();
  if (!self || destroying_.load()) return false;
  return background_.Start(
      [self = std::move(self), task = std::move(task)](const device::StopToken& stop) { task(self, stop); });
}

// ---------------------------------------------------------------- file transfer

bool Device::TryBeginFileTransfer() {
  bool expected = false;
  // Of several callers exactly one turns false into true and gets the transfer; the others get
  // false without waiting. The winner has to call EndFileTransfer, or every later attempt is
  // refused.
  return fileTransferBusy_.compare_exchange_strong(expected, true);
}

void Device::EndFileTransfer() { fileTransferBusy_.store(false); }

// ---------------------------------------------------------------- publishing

void Device::PublishConnectionEvent(std::int32_t status) {
  // GetDeviceId takes identityMutex_, which is not recursive, so this must not be called with it
  // held.
  utilities::event::Publisher<device::connection::Event>::Publish(
      device::connection::Event{GetDeviceId(), status});
}

void Device::PublishStatusEvent(const std::string& status, std::int32_t value) {
  utilities::event::Publisher<device::configuration::StatusEvent>::Publish(
      device::configuration::StatusEvent{status, value});
}

void Device::PublishLoadEvent(const device::firmware::LoadEvent& event) {
  utilities::event::Publisher<device::firmware::LoadEvent>::Publish(event);
}

void Device::PublishLoadFailure(const std::string& message) {
  device::firmware::LoadEvent event;
  event.resetting = false;
  // A failure also carries progress 100, as "complete" does, so a listener has to tell them apart
  // by the phase.
  event.progress = 100;
  event.phase = "failure";
  event.message = message;
  event.deviceId = GetDeviceId();
  PublishLoadEvent(event);
}

void Device::PublishPlaybackEvent(const device::audio::PlaybackEvent& event) {
  utilities::event::Publisher<device::audio::PlaybackEvent>::Publish(event);
}

}  // namespace bexlon
