#include "device/DeviceManager.h"

#include <algorithm>
#include <cwctype>
#include <exception>
#include <thread>
#include <utility>

#include "Utilities/StringConversion.h"
#include "Utilities/logging/Diagnostics.h"
#include "Utilities/logging/TraceAgent.h"
#include "device/configuration/Agent.h"
#include "network/physical/UsbMonitor.h"
#include "network/transport/ChannelType.h"
#include "network/transport/UvcChannel.h"

namespace bexlon {

namespace PT = device::ProductType;
namespace BT = device::firmware::BuildType;
using network::physical::Connection;
using network::physical::ConnectionMonitor;
using network::physical::ConnectionState;
using network::physical::ConnectionType;
using network::physical::ProductFilter;
using network::transport::ChannelType;
using utilities::logging::g_traceAgent;
using utilities::logging::WriteDiagnostic;

namespace {

bool IsTransport(const protocol::channel::Facade& facade, ChannelType type) {
  return facade.transport_ && facade.transport_->type_ == static_cast<std::int32_t>(type);
}

void SelectProtocol(protocol::channel::Facade& facade, const std::string& protocol) {
  if (facade.protocol_ != protocol) facade.SetProtocol(protocol);
}

std::wstring Upper(std::wstring text) {
  std::transform(text.begin(), text.end(), text.begin(), [](wchar_t c) { return std::towupper(c); });
  return text;
}

// Whether `device` holds a connection named as `connection`.
bool Holds(const Device& device, const network::physical::Connection& connection) {
  const auto names = device.GetConnectionNames();
  return std::find(names.begin(), names.end(), connection.name_) != names.end();
}

// Whether the device `connection` was listed on has left every plug the
// connection reaches: an enumeration now reaches none of them (the device
// was unplugged, or unplugged and plugged again, since).
bool PlugsGone(Connection& connection) {
  const std::vector<std::wstring> listed = connection.Plugs();  // sorted
  if (listed.empty()) return false;
  for (const auto& channel : connection.GetChannels()) {
    if (channel && std::binary_search(listed.begin(), listed.end(), channel->plug_)) return false;
  }
  return true;
}

// Whether `identity` tells no device from another: none was read (a
// manufacturing build without a serial number), or the serial number read
// is the fifteen zeros of a device that has none (every manufacturing ZEP
// hub, lone audio bar and lone microphone pod).
bool NamesNoDevice(const std::wstring& identity) {
  return identity.empty() || identity == L"000000000000000";
}

}  // namespace

std::vector<ProductFilter> DeviceManager::DefaultProductFilter() {
  std::vector<ProductFilter> filter;
  for (std::uint32_t product : {0x0001u, 0x0002u, 0x0003u, 0x0004u, 0x8002u, 0x8003u, 0x8004u, 0x0104u,
                                0x0204u, 0x8104u, 0x8204u, 0x0011u}) {
    filter.push_back(ProductFilter{kMakerVendorId, product});
  }
  return filter;
}

DeviceManager::DeviceManager(std::promise<void> initializePromise, bool monitorUsb, bool monitorFile,
                             bool monitorSpi, bool cleanMediaDevnodes, std::uint16_t traceMaxEntries,
                             bool traceDebugPrint)
    : DeviceManager(std::move(initializePromise),
                    MakeSettings(monitorUsb, monitorFile, monitorSpi, cleanMediaDevnodes, traceMaxEntries,
                                 traceDebugPrint)) {}

DeviceManager::Settings DeviceManager::MakeSettings(bool monitorUsb, bool monitorFile, bool monitorSpi,
                                                    bool cleanMediaDevnodes, std::uint16_t traceMaxEntries,
                                                    bool traceDebugPrint) {
  Settings settings;
  settings.monitorUsb = monitorUsb;
  settings.monitorFile = monitorFile;
  settings.monitorSpi = monitorSpi;
  settings.cleanMediaDevnodes = cleanMediaDevnodes;
  settings.traceMaxEntries = traceMaxEntries;
  settings.traceDebugPrint = traceDebugPrint;
  return settings;
}

DeviceManager::DeviceManager(std::promise<void> initializePromise, Settings settings)
    : core_(std::make_shared<Core>()),
      clock_(settings.clock ? settings.clock : device::GetSystemClock()),
      lateReplyWaitsEnd_(settings.lateReplyWaitsEnd),
      cleanMediaDevnodes_(settings.cleanMediaDevnodes),
      support_(settings.support),
      exchangesEnd_(settings.exchangesEnd),
      usbMonitorFactory_(settings.usbMonitorFactory),
      fileMonitorFactory_(settings.fileMonitorFactory),
      sessionMonitorFactory_(settings.sessionMonitorFactory),
      beforeAttach_(std::move(settings.beforeAttachForTesting)),
      beforeRemovalReport_(std::move(settings.beforeRemovalReportForTesting)),
      initializePromise_(std::move(initializePromise)),
      productFilter_(DefaultProductFilter()),
      removalNotices_(stop_.Token()) {
  g_traceAgent.Initialize(settings.traceMaxEntries, settings.traceDebugPrint);
  if (!settings.suppressMonitors) CreateMonitors(settings.monitorUsb, settings.monitorFile);
}

DeviceManager::~DeviceManager() {
  EndLateReplyWaits();
  {
    std::lock_guard<std::mutex> gate(core_->gate);
    core_->closing.store(true);
  }
  stop_.RequestStop();

  std::vector<std::unique_ptr<utilities::event::Subscription>> subscriptions;
  {
    std::lock_guard<std::mutex> lock(subscriptionsMutex_);
    subscriptions.swap(subscriptions_);
  }
  subscriptions.clear();

  std::vector<std::unique_ptr<ConnectionMonitor>> monitors;
  {
    std::lock_guard<std::mutex> lock(monitorsMutex_);
    monitors.swap(monitors_);
  }
  for (auto& monitor : monitors) monitor.reset();

  jobs_.Stop();

  auto& publisher = static_cast<utilities::event::Publisher<std::string>&>(*this);
  for (std::int32_t id = publisher.NextId(); id >= 1; --id) publisher.Unsubscribe(id);

  std::vector<std::shared_ptr<Device>> devices;
  {
    std::lock_guard<std::mutex> lock(devicesMutex_);
    devices.swap(devices_);
  }
  // Devices the application still holds stop polling with their manager.
  for (const auto& device : devices) {
    device->StopStatusPoller();
    device->StopFastStatusPoller();
  }
  devices.clear();

  removalNotices_.Close();
  try {
    initializePromise_.set_value();
  } catch (const std::future_error&) {
    // Nobody holds its future any more.
  }
}

// ---------------------------------------------------------------- monitors

void DeviceManager::CreateMonitors(bool monitorUsb, bool monitorFile) {
  // COM needs no initialisation here.
  {
    std::lock_guard<std::mutex> lock(monitorsMutex_);
    if (monitorUsb) {
      monitors_.push_back(
          usbMonitorFactory_
              ? usbMonitorFactory_(productFilter_)
              : std::make_unique<network::physical::WindowsUsbConnectionMonitor>(productFilter_));
    }
    if (monitorFile) {
      monitors_.push_back(fileMonitorFactory_ ? fileMonitorFactory_(productFilter_)
                                              : std::make_unique<network::physical::FileConnectionMonitor>(
                                                    productFilter_, std::vector<std::wstring>{}, 0));
    }
    monitors_.erase(std::remove(monitors_.begin(), monitors_.end(), nullptr), monitors_.end());
  }
  StartMonitors();
}

std::unique_ptr<utilities::event::Subscription> DeviceManager::Subscribe(ConnectionMonitor& monitor) {
  return utilities::event::Subscription::Create(monitor.publisher, this);
}

void DeviceManager::StartMonitors() {
  std::vector<std::shared_ptr<Connection>> present;
  std::vector<std::shared_ptr<device::StopSource>> handlings;
  {
    std::lock_guard<std::mutex> lock(monitorsMutex_);
    for (auto& monitor : monitors_) {
      {
        std::lock_guard<std::mutex> subscriptions(subscriptionsMutex_);
        subscriptions_.push_back(Subscribe(*monitor));
      }
      std::vector<std::shared_ptr<Connection>> found = monitor->EnumerateConnections();
      monitor->SetKnownConnections(found);
      // Listed before the monitor starts: from then on it may report one of
      // them removed, or list its name anew, before it is handled here.
      for (const auto& connection : found) handlings.push_back(ListAddition(connection));
      present.insert(present.end(), found.begin(), found.end());
      monitor->Start();
    }
  }
  for (std::size_t i = 0; i < present.size(); ++i) {
    const AdditionEnd end{*this, *present[i], *handlings[i]};
    // One connection that fails (a thread that cannot start) does not keep
    // the others from becoming devices.
    try {
      OnConnectionAdded(present[i], handlings[i]->Token());
    } catch (const std::exception& e) {
      WriteDiagnostic(std::string(e.what()) + "\n");
    }
  }
}

void DeviceManager::OnEvent(void* /*sender*/, const utilities::event::EventArgs<ConnectionState>& args) {
  const ConnectionState& state = args.Payload();
  if (!state.connection || Closing()) return;
  const std::shared_ptr<Connection> connection = state.connection;
  if (state.added) QueueAddition(connection);
  if (state.removed) {
    StopAddition(*connection);
    jobs_.Push([this, connection] { OnConnectionRemoved(connection); });
  }
}

void DeviceManager::QueueAddition(const std::shared_ptr<Connection>& connection) {
  const std::shared_ptr<device::StopSource> handling = ListAddition(connection);
  const bool queued = jobs_.Push([this, connection, handling] {
    const AdditionEnd end{*this, *connection, *handling};
    OnConnectionAdded(connection, handling->Token());
  });
  // No thread could take the job: it was dropped unrun.
  if (!queued) EndAddition(*connection, *handling);
}

std::shared_ptr<device::StopSource> DeviceManager::ListAddition(
    const std::shared_ptr<Connection>& connection) {
  auto stop = std::make_shared<device::StopSource>(stop_.Token());
  std::shared_ptr<device::StopSource> older;
  {
    std::lock_guard<std::mutex> lock(listingsMutex_);
    Listing& listing = listings_[connection->name_];
    older = std::move(listing.stop);
    listing = Listing{connection.get(), stop};
  }
  // Outside the lock: the request wakes the older handling's pauses and
  // ends its probe's exchanges.
  if (older) older->RequestStop();
  return stop;
}

void DeviceManager::EndAddition(const Connection& connection, const device::StopSource& handling) {
  std::lock_guard<std::mutex> lock(listingsMutex_);
  const auto listing = listings_.find(connection.name_);
  // A newer listing of the name (even of the same object, listed again)
  // stays.
  if (listing != listings_.end() && listing->second.stop.get() == &handling) listings_.erase(listing);
}

void DeviceManager::StopAddition(const Connection& connection) {
  std::shared_ptr<device::StopSource> stop;
  {
    std::lock_guard<std::mutex> lock(listingsMutex_);
    const auto listing = listings_.find(connection.name_);
    if (listing == listings_.end() || listing->second.connection != &connection) return;
    stop = listing->second.stop;
  }
  if (stop) stop->RequestStop();
}

// ---------------------------------------------------------------- device list

std::vector<std::shared_ptr<Device>> DeviceManager::GetDevices() {
  // Each device answers from flags of its own, without a lock: the list lock
  // is held for nothing that can wait.
  std::lock_guard<std::mutex> lock(devicesMutex_);
  const auto end = std::stable_partition(
      devices_.begin(), devices_.end(),
      [](const std::shared_ptr<Device>& d) { return d->GetConnectionCount() > 0 || d->IsReconnecting(); });
  return std::vector<std::shared_ptr<Device>>(devices_.begin(), end);
}

std::shared_ptr<Device> DeviceManager::GetDefaultDevice() {
  std::lock_guard<std::mutex> lock(devicesMutex_);
  return devices_.empty() ? nullptr : devices_.front();
}

std::vector<std::shared_ptr<Device>> DeviceManager::AllDevicesForTesting() const {
  std::lock_guard<std::mutex> lock(devicesMutex_);
  return devices_;
}

std::vector<device::ComponentInfo> DeviceManager::GetGenericUvcProducts() {
  std::vector<device::ComponentInfo> products;
  std::lock_guard<std::mutex> lock(monitorsMutex_);
  for (const auto& monitor : monitors_) {
    std::vector<device::ComponentInfo> cameras;
    std::function<bool(const ProductFilter&)> managed = [](const ProductFilter&) { return false; };
    if (auto* file = dynamic_cast<network::physical::FileConnectionMonitor*>(monitor.get())) {
      cameras = file->GetGenericUvcProducts();
      managed = [file](const ProductFilter& pair) { return file->Accepts(pair); };
    } else if (auto* usb = dynamic_cast<network::physical::BaseUsbConnectionMonitor*>(monitor.get())) {
      cameras = network::transport::GetUvcDeviceList();
      managed = [usb](const ProductFilter& pair) { return usb->Accepts(pair); };
    }
    for (auto& camera : cameras) {
      if (managed(ProductFilter{camera.first, camera.second})) continue;
      products.push_back(std::move(camera));
    }
  }
  return products;
}

namespace {

std::vector<ProductFilter> PairsOf(const std::vector<device::ComponentInfo>& products) {
  std::vector<ProductFilter> pairs;
  pairs.reserve(products.size());
  for (const auto& product : products) pairs.push_back(ProductFilter{product.first, product.second});
  return pairs;
}

}  // namespace

void DeviceManager::AddManagedUvcProduct(const device::ComponentInfo& product) {
  AddManagedUvcProducts({product});
}

void DeviceManager::RemoveManagedUvcProduct(const device::ComponentInfo& product) {
  RemoveManagedUvcProducts({product});
}

void DeviceManager::AddManagedUvcProducts(const std::vector<device::ComponentInfo>& products) {
  const std::vector<ProductFilter> pairs = PairsOf(products);
  std::lock_guard<std::mutex> lock(monitorsMutex_);
  managedUvc_.Add(pairs);
  for (auto& monitor : monitors_) monitor->AddProductFilters(pairs);
}

void DeviceManager::RemoveManagedUvcProducts(const std::vector<device::ComponentInfo>& products) {
  const std::vector<ProductFilter> pairs = PairsOf(products);
  std::lock_guard<std::mutex> lock(monitorsMutex_);
  managedUvc_.Remove(pairs);
  for (auto& monitor : monitors_) monitor->RemoveProductFilters(pairs);
}

network::physical::FileConnectionMonitor* DeviceManager::FileMonitorLocked() const {
  for (const auto& monitor : monitors_) {
    if (auto* file = dynamic_cast<network::physical::FileConnectionMonitor*>(monitor.get())) return file;
  }
  return nullptr;
}

network::physical::SocketConnectionMonitor* DeviceManager::SessionMonitorLocked() const {
  for (const auto& monitor : monitors_) {
    if (auto* session = dynamic_cast<network::physical::SocketConnectionMonitor*>(monitor.get()))
      return session;
  }
  return nullptr;
}

bool DeviceManager::AddMockDirectory(const std::string& path) {
  bool found = false;
  std::lock_guard<std::mutex> lock(monitorsMutex_);
  auto* monitor = FileMonitorLocked();
  if (monitor == nullptr) return false;
  monitor->AddMockDirectory(utilities::ToWide(path), found);
  return true;
}

bool DeviceManager::RemoveMockDirectory(const std::string& path) {
  std::lock_guard<std::mutex> lock(monitorsMutex_);
  auto* monitor = FileMonitorLocked();
  if (monitor == nullptr) return false;
  monitor->RemoveMockDirectory(utilities::ToWide(path));
  return true;
}

bool DeviceManager::AddMockServerSession(std::ostream& messages, const std::string& address,
                                         const std::string& port, const std::string& session,
                                         const std::function<bool()>& abandoned, std::string* failure) {
  std::lock_guard<std::mutex> starting(sessionMutex_);
  if (abandoned && abandoned()) return false;
  network::physical::SocketConnectionMonitor* monitor = nullptr;
  {
    std::lock_guard<std::mutex> lock(monitorsMutex_);
    monitor = SessionMonitorLocked();
    if (monitor == nullptr) {
      WriteDiagnostic("pushing a socket monitor in\n");
      // The generic UVC products managed before the session count for its
      // cameras as for the other monitors'.
      std::vector<ProductFilter> filters = productFilter_;
      for (const ProductFilter& pair : managedUvc_.Pairs()) filters.push_back(pair);
      auto made = sessionMonitorFactory_
                      ? sessionMonitorFactory_(filters)
                      : std::make_unique<network::physical::SocketConnectionMonitor>(filters);
      if (!made) return false;
      made->EndLateWaitsWith(lateReplyWaitsEnd_.Token());
      monitor = made.get();
      // Subscribed once, when it is made: a later session (after a failed
      // one) must not have its events handled twice.
      std::lock_guard<std::mutex> subscriptions(subscriptionsMutex_);
      subscriptions_.push_back(Subscribe(*monitor));
      monitors_.push_back(std::move(made));
    }
  }
  // The monitor lives until the destructor, which does not run while its
  // owner's caller is inside this call.
  if (monitor->HasSession()) {
    static constexpr const char kAlreadyOpen[] = "A mock client connection already exists.";
    messages << kAlreadyOpen << "\n";
    messages.flush();
    if (failure != nullptr) *failure = kAlreadyOpen;
    return false;
  }
  // HasSession waits for the session client's lock, which calls to a server
  // that stopped answering may hold for long: a start given up meanwhile
  // opens nothing.
  if (abandoned && abandoned()) return false;
  // Asked again at each step of the opening, up to making the client the
  // monitor's, which waits for that lock once more.
  const bool opened = monitor->OpenSession({address, port, session}, messages, failure, abandoned);
  // A start given up opens nothing: nothing listed, no monitor started.
  if (!opened && abandoned && abandoned()) return false;
  std::vector<std::shared_ptr<Connection>> present = monitor->EnumerateConnections();
  monitor->SetKnownConnections(present);
  // The session's devices are set up on the job thread, after the
  // connections already queued there: the caller does not wait for them
  // (nor for a connection being handled, such as a returning device's
  // settle). Queued before the monitor starts, which may report one of them
  // removed, or list its name anew, from then on.
  for (const auto& connection : present) QueueAddition(connection);
  monitor->Start();
  return opened;
}

void DeviceManager::EndLateReplyWaits() { lateReplyWaitsEnd_.RequestStop(); }

bool DeviceManager::WaitUntilIdleForTesting(std::chrono::milliseconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  for (;;) {
    if (jobs_.PendingCount() == 0 && !jobs_.IsBusy()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// ---------------------------------------------------------------- announcements

void DeviceManager::Announce(Core& core, utilities::event::Publisher<std::string>& publisher,
                             const std::string& text) {
  std::lock_guard<std::mutex> gate(core.gate);
  if (core.closing.load()) return;
  publisher.Publish(text);
}

// ---------------------------------------------------------------- from connection to device

DeviceManager::Candidate DeviceManager::CreateConnectionFacades(
    const std::shared_ptr<Connection>& connection) const {
  Candidate candidate;
  if (auto usb = std::dynamic_pointer_cast<network::physical::UsbConnection<platform::Guid>>(connection)) {
    candidate.facade = std::make_shared<protocol::connection::Usb>(usb);
  } else if (auto file = std::dynamic_pointer_cast<network::physical::FileConnection>(connection)) {
    candidate.facade = std::make_shared<protocol::connection::File>(file);
  } else if (auto socket =
                 std::dynamic_pointer_cast<network::physical::SocketMockDeviceConnection>(connection)) {
    candidate.facade = std::make_shared<protocol::connection::SockConnectionFacade>(socket);
  }
  return candidate;
}

bool DeviceManager::CheckChannelsReady(Candidate& candidate) const {
  candidate.productType = PT::Unrecognized;
  if (!candidate.facade) return false;
  const protocol::connection::ChannelMap channels = candidate.facade->GetChannels();
  if (channels.empty()) return false;

  if (const auto usb = std::dynamic_pointer_cast<protocol::connection::Usb>(candidate.facade)) {
    const auto& connection = usb->usbConnection_;
    if (!connection) return false;
    if (static_cast<std::uint32_t>(connection->vendorId) != kMakerVendorId) {
      const bool camera = std::any_of(channels.begin(), channels.end(), [](const auto& entry) {
        return entry.second && IsTransport(*entry.second, ChannelType::Uvc);
      });
      if (camera) candidate.productType = PT::GenericUvc;
      return candidate.productType != PT::Unrecognized;
    }
    std::size_t expectedHid = 0;
    switch (connection->productId) {
      case 0x0001:
        candidate.productType = PT::KRN150;
        expectedHid = 4;
        break;
      case 0x0002:
      case 0x8002:
        candidate.productType = PT::KRN120;
        expectedHid = 4;
        break;
      case 0x0003:
      case 0x8003:
        candidate.productType = PT::KRN160;
        expectedHid = 4;
        break;
      case 0x0004:
      case 0x8004:
        candidate.productType = PT::ZEPSystemHub;
        expectedHid = 1;
        break;
      case 0x0011:
        candidate.productType = PT::VYC70;
        break;
      default:
        candidate.productType = PT::Unrecognized;
        break;
    }
    std::size_t hid = 0;
    std::size_t uvc = 0;
    for (const auto& [key, facade] : channels) {
      if (!facade) continue;
      const bool firmwareOrConfig =
          key == "config" || key == "fw-load" || key == "fw-version" || key == "fw-file";
      if (IsTransport(*facade, ChannelType::Hid)) {
        if (candidate.productType == PT::ZEPSystemHub ? key == "quorlink" : firmwareOrConfig) ++hid;
      }
      if (IsTransport(*facade, ChannelType::Uvc) && firmwareOrConfig) ++uvc;
    }
    if (hid != expectedHid && !(candidate.productType == PT::VYC70 && uvc >= 1)) return false;
    return candidate.productType != PT::Unrecognized;
  }
  // A mock knows what it is.
  if (const auto file = std::dynamic_pointer_cast<protocol::connection::File>(candidate.facade)) {
    candidate.productType = file->GetProductType();
  } else if (const auto socket =
                 std::dynamic_pointer_cast<protocol::connection::SockConnectionFacade>(candidate.facade)) {
    candidate.productType = socket->GetProductType();
  }
  return candidate.productType != PT::Unrecognized;
}

std::wstring DeviceManager::ProbeDeviceIdentity(Candidate& candidate, const device::StopToken& stop) const {
  device::configuration::Agent agent(candidate.productType);
  // A device that never answers must not hold the manager's teardown, nor
  // the handling of the connection that replaced this one.
  agent.StopWith(stop);
  std::string label;
  const auto usb = std::dynamic_pointer_cast<protocol::connection::Usb>(candidate.facade);
  if (usb && usb->usbConnection_) {
    const auto& connection = *usb->usbConnection_;
    if (candidate.productType == PT::VYC70 || candidate.productType == PT::GenericUvc) {
      label = "uvc";
      candidate.buildType = BT::Release;
    } else {
      label = "hid";
      const bool manufacturing =
          (candidate.productType == PT::KRN120 &&
           (connection.productId == 0x8002 ||
            Upper(connection.serialNumber).find(L"VORDANE_MFG") != std::wstring::npos)) ||
          (candidate.productType == PT::KRN160 && connection.productId == 0x8003) ||
          (candidate.productType == PT::ZEPSystemHub && connection.productId == 0x8004);
      if (manufacturing) candidate.buildType = BT::Manufacturing;
    }
  } else {
    label = "mock";
  }
  for (const auto& [key, facade] : candidate.facade->GetChannels()) {
    if (!facade) continue;
    if (key == "config") {
      SelectProtocol(*facade, "config");
      agent.AddChannel(label, facade);
    } else if (key == "quorlink") {
      SelectProtocol(*facade, "quorlink");
      agent.AddChannel(label + "-qlp", facade);
    }
  }
  auto firmware = std::make_shared<device::firmware::Firmware>();
  firmware->productType = candidate.productType;
  firmware->major = 99;
  firmware->minor = 99;
  firmware->patch = 99;
  firmware->buildType = candidate.buildType;
  agent.SetFirmware(firmware);

  std::string property;
  switch (candidate.productType) {
    case PT::KRN120:
    case PT::KRN160:
    case PT::ZEPSystemHub:
    case PT::ZEPAudioBar:
    case PT::ZEPMicPod:
      property = "serial_number";
      break;
    case PT::KRN150:
      property = "box_address";
      break;
    case PT::VYC70:
      property = "camera_serial_number";
      break;
    case PT::GenericUvc: {
      std::shared_ptr<protocol::channel::Facade> config;
      try {
        config = agent.GetChannel("config", "");
      } catch (const std::exception&) {
        return std::wstring();
      }
      // A camera over USB is known by its USB serial text and the name of
      // its channel, without asking it; a mock camera reads its serial
      // number.
      if (usb && usb->usbConnection_ && !IsTransport(*config, ChannelType::File)) {
        const std::wstring channelName = config->transport_ ? config->transport_->name_ : std::wstring();
        return usb->usbConnection_->serialNumber + L"(" + channelName + L")";
      }
      property = "camera_serial_number";
      break;
    }
    default:
      return std::wstring();  // no property names an unrecognised device
  }
  std::shared_ptr<device::command::Response> response;
  agent.Invoke(property,
               [&response](std::shared_ptr<device::command::Response> r) { response = std::move(r); });
  if (!response || response->statusCode != device::command::kStatusSuccess) return std::wstring();
  return utilities::ToWide(response->stringValue);
}

void DeviceManager::GiveBackFileConnection(const std::shared_ptr<Connection>& connection) {
  if (!std::dynamic_pointer_cast<network::physical::FileConnection>(connection)) return;
  std::lock_guard<std::mutex> lock(monitorsMutex_);
  if (auto* monitor = FileMonitorLocked()) monitor->ListAgainOnceRewritten(connection);
}

bool DeviceManager::IsIdentityProbed(const Candidate& candidate, const std::wstring& identity) {
  if (candidate.productType == PT::ZEPSystemHub) return true;
  return !identity.empty() || candidate.buildType == BT::Manufacturing;
}

void DeviceManager::OnConnectionAdded(const std::shared_ptr<Connection>& connection,
                                      const device::StopToken& handling) {
  std::lock_guard<std::mutex> handlers(handlersMutex_);
  const OwedAnnouncement owed(*this);
  // A connection that is already gone (its removal waits in the queue) or
  // that a newer one of its name replaced (the device was plugged again
  // since) is not probed: there is nothing to attach, and whatever its
  // stale nodes answer says nothing about the device.
  const auto stale = [&] { return Closing() || handling.StopRequested(); };
  if (!connection || stale()) return;
  // A mock file whose document describes no device never gets ready; its
  // monitor has named the file already.
  if (connection->DescribesNoDevice()) return;
  Candidate candidate = CreateConnectionFacades(connection);
  if (!candidate.facade) {
    g_traceAgent.Trace(utilities::logging::kTraceWarning, utilities::logging::kTraceComponentBase, nullptr,
                       "Connection of kind %d is not handled", connection->type_);
    return;
  }
  if (!CheckChannelsReady(candidate)) {
    auto wait = kFirstRefreshWait;
    bool ready = false;
    for (unsigned attempt = 1; attempt <= kRefreshAttempts && !ready; ++attempt) {
      clock_->Sleep(wait, handling);
      if (stale()) return;
      wait *= 2;
      g_traceAgent.Trace(utilities::logging::kTraceWarning, utilities::logging::kTraceComponentBase, nullptr,
                         "Refreshing channels, attempt: %u", attempt);
      connection->RefreshChannels();
      candidate = CreateConnectionFacades(connection);
      ready = CheckChannelsReady(candidate);
    }
    if (!ready) {
      if (stale()) return;
      g_traceAgent.Trace(utilities::logging::kTraceError, utilities::logging::kTraceComponentBase, nullptr,
                         "Refreshing channels failed.");
      WriteDiagnostic("unable to initialize device\n");
      DetachReplaced(connection, nullptr);
      GiveBackFileConnection(connection);
      return;
    }
  }

  std::wstring identity;
  bool probed = false;
  for (int attempt = 1; attempt <= kProbeAttempts && !probed; ++attempt) {
    if (attempt > 1) clock_->Sleep(kProbeInterval, handling);
    if (stale()) return;
    // The probe runs twice per attempt: once on a copy of the candidate to
    // tell whether the device answers, then on the candidate for the
    // identity used. A second answer that fails the test (the device stopped
    // answering in between) does not count: an identity lost that way would
    // attach the connection to the wrong device.
    Candidate copy = candidate;
    const bool answered = IsIdentityProbed(copy, ProbeDeviceIdentity(copy, handling));
    identity = ProbeDeviceIdentity(candidate, handling);
    probed = answered && IsIdentityProbed(candidate, identity);
  }
  // Replaced or removed while it was probed: its answers, or their want,
  // belong to a plug that has gone.
  if (stale()) return;
  // Taken without an identity (a manufacturing build, a hub) while its plug
  // has gone: the unplug ended the probe's reads unanswered, so the want of
  // an identity says nothing about the device, and the connection leads to
  // none. It ends here like a removed one; the monitor's walk that follows
  // the unplug reports it removed, or lists the device on its new plug.
  if (probed && identity.empty() && connection->type_ == static_cast<std::int32_t>(ConnectionType::Usb) &&
      PlugsGone(*connection)) {
    return;
  }
  if (!probed) {
    g_traceAgent.Trace(utilities::logging::kTraceError, utilities::logging::kTraceComponentBase, nullptr,
                       "Probing device id failed.");
    WriteDiagnostic("unable to probe device id\n");
    // Failed while its plug has gone (the device was unplugged, and perhaps
    // plugged again, before any walk saw it): the unplug ended the probe's
    // reads unanswered, which says nothing about the device. It keeps the
    // connection it holds of this name until the monitor's walk reports it
    // removed or lists it on its new plug.
    if (connection->type_ == static_cast<std::int32_t>(ConnectionType::Usb) && PlugsGone(*connection)) return;
    DetachReplaced(connection, nullptr);
    GiveBackFileConnection(connection);
    return;
  }

  std::shared_ptr<Device> device;
  {
    // An identity that names no device (none, or a serial number of zeros)
    // finds an earlier device of that identity and product only while that
    // device has no connection, or holds one of this name (the device
    // plugged again before its monitor saw it gone): a re-plugged device
    // gets its object back, but two such devices plugged at once must not
    // become one, nor one device become another product. Of those without
    // a connection, the one last on this name comes first; one that is
    // resetting or expected back is found only by that name, as the device
    // it waits for is its own.
    std::lock_guard<std::mutex> lock(devicesMutex_);
    if (!NamesNoDevice(identity)) {
      const auto found =
          std::find_if(devices_.begin(), devices_.end(),
                       [&](const std::shared_ptr<Device>& d) { return d->GetDeviceId() == identity; });
      if (found != devices_.end()) device = *found;
    } else {
      std::shared_ptr<Device> free;
      for (const auto& d : devices_) {
        if (d->GetDeviceId() != identity || d->GetProductType() != candidate.productType) continue;
        const bool unconnected = d->GetConnectionCount() == 0;
        if (Holds(*d, *connection) || (unconnected && d->GetLastConnectionName() == connection->name_)) {
          device = d;
          break;
        }
        const bool waiting = d->IsResetting() || d->IsResetReportedByStatus() || d->IsReconnecting();
        if (unconnected && !waiting && !free) free = d;
      }
      if (!device) device = free;
    }
  }
  DetachReplaced(connection, device.get());
  // A device plugged again before its monitor saw it gone while it loads
  // firmware, not resetting: its load was cut short as by any unplug, and
  // goes the same way (reported, then resumed or abandoned as it returns).
  if (device && device->IsUpdatingFirmware() && !device->IsResetting() &&
      !device->IsResetReportedByStatus() && Holds(*device, *connection)) {
    RemoveConnection(device, connection);
  }

  bool returning = false;
  bool replaced = false;
  if (!device) {
    device = std::make_shared<Device>(device::DeviceServices{
        clock_, stop_.Token(), support_, RestartNotBackService(), exchangesEnd_, lateReplyWaitsEnd_.Token()});
    device->AddConnection(connection);
    device->Initialize(cleanMediaDevnodes_);
    device->AdoptIdentity(identity);
    if (Closing()) return;
    std::lock_guard<std::mutex> lock(devicesMutex_);
    devices_.push_back(device);
  } else {
    const bool resetting = device->IsResetting() || device->IsResetReportedByStatus();
    if (beforeAttach_) beforeAttach_(device);
    // Whether a device expected back came back in time is decided by the
    // attachment itself, against the end of its grace: what is announced
    // follows from that decision, not from a look taken before it.
    const Device::Attached attached = device->AddConnection(connection);
    if (attached.removalUnreported) {
      // Its grace ran out just before it came back: its removal is reported
      // before its return as a new arrival.
      Announce(*core_, *this, "device-removed");
    }
    returning = resetting || attached.returned;
    replaced = attached.replaced;
    device->Initialize(cleanMediaDevnodes_);
    if (returning) device->OnReconnected();
  }

  // A connection that took the place of one of its name (its device plugged
  // again before the monitor saw it gone) brings no device to the list.
  if (!returning && !replaced) AnnounceOrOwe("device-added");
}

std::function<bool(const std::shared_ptr<Device>&, const std::string&)>
DeviceManager::RestartNotBackService() {
  const std::shared_ptr<Core> core = core_;
  // Its own share of the clock: once the gate is let go of, the manager may
  // be destroyed while the wait below runs (it ends with the device's stop).
  const std::shared_ptr<device::Clock> clock = clock_;
  const std::weak_ptr<const void> jobs = jobs_.Handle();
  return [this, core, clock, jobs](const std::shared_ptr<Device>& device, const std::string& reason) {
    const std::weak_ptr<Device> weak = device;
    const auto end = [this, weak, reason] {
      if (const auto held = weak.lock()) OnRestartNotBack(held, reason);
    };
    if (utilities::TaskQueue::OnWorkerOf(jobs)) {
      // On the job thread: a handler of one of the manager's or its
      // devices' events began this restart, and holds the manager's locks.
      // The job runs once that handler has ended; waiting for it here would
      // wait for itself. The queue lives while its own job runs.
      if (core->closing.load()) return false;
      return jobs_.Push(end);
    }
    auto done = std::make_shared<std::promise<void>>();
    const std::shared_future<void> ended = done->get_future().share();
    {
      // Under the gate: the destructor sets `closing` under it before it
      // stops the queue, so a job pushed here runs, or is dropped, while
      // this manager lives.
      std::lock_guard<std::mutex> gate(core->gate);
      if (core->closing.load()) return false;
      if (!jobs_.Push([end, done] {
            end();
            done->set_value();
          })) {
        return false;
      }
    }
    // A job dropped unrun breaks its promise, which ends the wait too.
    clock->WaitFor(ended, Device::kResetReturnWait, device->GetStopToken());
    return true;
  };
}

void DeviceManager::OnRestartNotBack(const std::shared_ptr<Device>& device, const std::string& reason) {
  std::vector<std::shared_ptr<Connection>> dropped;
  {
    std::lock_guard<std::mutex> handlers(handlersMutex_);
    if (Closing() || !device->EndRestartNotBack(reason, dropped)) return;
  }
  // What stands at each name the device held now is taken up as a new
  // listing of the name, while its monitor still lists it and no other
  // device holds it: the device's own identity brings it back, another one
  // is another device (or none).
  for (const auto& connection : dropped) {
    std::shared_ptr<Connection> listed;
    {
      std::lock_guard<std::mutex> lock(monitorsMutex_);
      for (const auto& monitor : monitors_) {
        for (const auto& known : monitor->KnownConnections()) {
          if (known->name_ == connection->name_) listed = known;
        }
      }
    }
    if (!listed || Closing()) continue;
    {
      std::lock_guard<std::mutex> lock(devicesMutex_);
      if (std::any_of(devices_.begin(), devices_.end(),
                      [&](const std::shared_ptr<Device>& d) { return Holds(*d, *listed); })) {
        continue;
      }
    }
    const std::shared_ptr<device::StopSource> handling = ListAddition(listed);
    const AdditionEnd end{*this, *listed, *handling};
    OnConnectionAdded(listed, handling->Token());
  }
  std::lock_guard<std::mutex> handlers(handlersMutex_);
  const OwedAnnouncement owed(*this);
  // Nothing brought it back: it is gone.
  if (device->GetConnectionCount() != 0 || !device->IsResetting() || Closing()) return;
  device->EndReturnWait();
  AnnounceOrOwe("device-removed");
}

void DeviceManager::OnConnectionRemoved(const std::shared_ptr<Connection>& connection) {
  std::lock_guard<std::mutex> handlers(handlersMutex_);
  const OwedAnnouncement owed(*this);
  if (!connection) return;
  std::shared_ptr<Device> device;
  {
    std::lock_guard<std::mutex> lock(devicesMutex_);
    const auto found = std::find_if(devices_.begin(), devices_.end(),
                                    [&](const std::shared_ptr<Device>& d) { return Holds(*d, *connection); });
    if (found != devices_.end()) device = *found;
  }
  if (device) RemoveConnection(device, connection);
}

void DeviceManager::DetachReplaced(const std::shared_ptr<Connection>& connection, const Device* keep) {
  std::vector<std::shared_ptr<Device>> holders;
  {
    std::lock_guard<std::mutex> lock(devicesMutex_);
    for (const auto& candidate : devices_) {
      if (candidate.get() != keep && Holds(*candidate, *connection)) holders.push_back(candidate);
    }
  }
  for (const auto& holder : holders) RemoveConnection(holder, connection);
}

void DeviceManager::RemoveConnection(const std::shared_ptr<Device>& device,
                                     const std::shared_ptr<Connection>& connection) {
  const bool busy = device->IsResetting() || device->IsResetReportedByStatus();
  const bool loading = !busy && device->IsUpdatingFirmware();
  device->OnConnectionRemoved(connection);
  const std::size_t remaining = device->GetConnectionCount();
  const bool expected = device->IsReconnecting();
  if (expected || (device->GetProductType() == PT::KRN150 && !busy && !loading)) {
    StartRemovalNotice(device);
  } else if (remaining == 0 && !busy) {
    AnnounceOrOwe("device-removed");
  }
}

void DeviceManager::AnnounceOrOwe(const char* text) {
  if (JobsIdle()) {
    owedAnnouncement_.clear();
    if (!Closing()) Announce(*core_, *this, text);
  } else {
    owedAnnouncement_ = text;
  }
}

DeviceManager::OwedAnnouncement::~OwedAnnouncement() {
  if (manager.owedAnnouncement_.empty() || !manager.JobsIdle()) return;
  const std::string text = std::move(manager.owedAnnouncement_);
  manager.owedAnnouncement_.clear();
  if (!manager.Closing()) Announce(*manager.core_, manager, text);
}

void DeviceManager::StartRemovalNotice(const std::shared_ptr<Device>& device) {
  const Device::ReconnectWait wait = device->GetReconnectWait();
  const std::weak_ptr<Device> weak = device;
  const std::shared_ptr<Core> core = core_;
  const std::shared_ptr<device::Clock> clock = clock_;
  // The publisher is reached only under the gate, which publishes nothing
  // once the destructor has set `closing`.
  utilities::event::Publisher<std::string>* publisher = this;
  const std::function<void(const std::shared_ptr<Device>&)> beforeReport = beforeRemovalReport_;
  try {
    removalNotices_.Start([wait, weak, core, clock, publisher, beforeReport](const device::StopToken& stop) {
      if (clock->WaitFor(wait.returned, kRemovalNotice, stop) || stop.StopRequested()) return;
      const auto device = weak.lock();
      if (!device) return;
      if (beforeReport) beforeReport(device);
      // The device decides, under its own lock, between this notice and a
      // connection that brings it back at the same moment: the removal is
      // reported once, by whoever comes first, and always before the
      // device's return as a new arrival (the gate orders the two).
      std::lock_guard<std::mutex> gate(core->gate);
      if (core->closing.load()) return;
      if (device->TakeRemovalReport(wait.generation)) publisher->Publish("device-removed");
    });
  } catch (const std::system_error& e) {
    g_traceAgent.Trace(utilities::logging::kTraceError, utilities::logging::kTraceComponentBase, nullptr,
                       "Removal notice thread failed: %s", std::string(e.what()));
  }
}

}  // namespace bexlon
