// The device manager over the simulated USB bus: every product becomes one
// identified device; unplugs shorter and longer than the grace; identities
// and announcements; what a device that answers badly ends with; the threads
// of bars that came and went; teardowns.
#include <sstream>

#include "DeviceCoreSupport.h"
#include "device/configuration/Agent.h"
#include "protocol/quor_link/Packet.h"

namespace bexlon::testing {
namespace {

struct Expected {
  std::int32_t productType;
  std::int32_t buildType;
  const char* firmware;
  std::vector<std::uint32_t> componentTypes;
  // The identity the device reports, when not the one it was given.
  const wchar_t* identity = nullptr;
};

struct BarRow {
  Product product;
  bool quorlink;
  Expected expected;
};

TEST_F(ManagerTest, EachBarBecomesOneIdentifiedDevice) {
  const std::vector<BarRow> rows = {
      {{"KRN120", 0x5C93, 0x0002, "krn120", "release", "1.2.3"},
       false,
       {PT::KRN120, BT::Release, "1.2.3", {0}}},
      // The build type comes from the product id, without asking.
      {{"KRN120 mfg id", 0x5C93, 0x8002, "krn120", "manufacturing", "1.2.70000"},
       false,
       {PT::KRN120, BT::Manufacturing, "1.2.70000", {0}}},
      // Manufacturing firmware answers the manufacturing version request.
      {{"KRN120 mfg firmware", 0x5C93, 0x0002, "krn120", "manufacturing", "1.2.3", L"Vordane_MFG-7"},
       false,
       {PT::KRN120, BT::Manufacturing, "1.2.3", {0}}},
      {{"KRN150", 0x5C93, 0x0001, "krn150", "release", "2.10.44"},
       false,
       {PT::KRN150, BT::Release, "2.10.44", {1, 3}}},
      // A major version above 99 is development firmware.
      {{"KRN150 dev", 0x5C93, 0x0001, "krn150", "development", "103.1.79"},
       false,
       {PT::KRN150, BT::Development, "103.1.79", {1, 3}}},
      {{"KRN160", 0x5C93, 0x0003, "krn160", "release", "1.3.206439"},
       true,
       {PT::KRN160, BT::Release, "1.3.206439", {2, 3}}},
      {{"KRN190", 0x5C93, 0x0003, "krn190", "development", "1.4.5"},
       true,
       {PT::KRN160, BT::Development, "1.4.5", {2, 3, 3}}},
      {{"ZEP hub", 0x5C93, 0x0004, "ZEP_SystemHub", "release", "1.10.7"},
       true,
       {PT::ZEPSystemHub, BT::Release, "1.10.7", {5, 6, 6, 7}}},
      // A manufacturing hub's document holds a blank serial number and no
      // bars or pods.
      {{"ZEP hub mfg", 0x5C93, 0x8004, "ZEP_SystemHub", "manufacturing", "1.10.8"},
       true,
       {PT::ZEPSystemHub, BT::Manufacturing, "1.10.8", {5}, L"000000000000000"}},
  };
  for (const BarRow& row : rows) {
    SCOPED_TRACE(row.product.name);
    StartManager();
    std::string identity = "SN-" + std::string(row.product.name);
    std::replace(identity.begin(), identity.end(), ' ', '-');
    if (std::string(row.product.type) == "krn150") identity = "A1B2C3D4E5F6";
    events_->Clear();
    PlugBar(row.product, identity, row.quorlink);
    Settle();
    const auto devices = manager_->GetDevices();
    ASSERT_EQ(devices.size(), 1u);
    const auto& device = devices.front();
    const auto firmware = device->GetFirmware();
    ASSERT_TRUE(firmware);
    EXPECT_EQ(device->GetProductType(), row.expected.productType);
    EXPECT_EQ(firmware->productType, row.expected.productType);
    EXPECT_EQ(firmware->buildType, row.expected.buildType);
    EXPECT_EQ(FirmwareText(*firmware), row.expected.firmware);
    EXPECT_EQ(device->GetDeviceId(), row.expected.identity ? row.expected.identity : Wide(identity));
    std::vector<std::uint32_t> types;
    for (const auto& component : device->GetComponents()) {
      EXPECT_FALSE(component.text.empty());
      types.push_back(component.first);
    }
    EXPECT_EQ(types, row.expected.componentTypes);
    EXPECT_EQ(events_->Texts(), std::vector<std::string>{"device-added"});
    plugged_.clear();  // unplugs the bar
    Settle();
    // A KRN150 stays listed while it is expected back.
    EXPECT_EQ(manager_->GetDevices().size(), row.expected.productType == PT::KRN150 ? 1u : 0u);
    manager_.reset();
  }
}

TEST_F(ManagerTest, AKrn150sBuildTypeTurnsToDevelopmentAtMajorVersion100) {
  // The major version decides, whatever else the bar says of its build.
  const struct {
    const char* version;
    const char* build;
    std::int32_t expected;
  } rows[] = {
      {"99.1.79", "development", BT::Release},
      {"100.1.79", "release", BT::Development},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.version);
    StartManager();
    PlugBar({"KRN150", 0x5C93, 0x0001, "krn150", row.build, row.version}, "A1B2C3D4E5F6", false);
    Settle();
    const auto devices = manager_->GetDevices();
    ASSERT_EQ(devices.size(), 1u);
    const auto firmware = devices.front()->GetFirmware();
    ASSERT_TRUE(firmware);
    EXPECT_EQ(FirmwareText(*firmware), row.version);
    EXPECT_EQ(firmware->buildType, row.expected);
    plugged_.clear();
    Settle();
    manager_.reset();
  }
}

TEST_F(ManagerTest, CamerasBecomeIdentifiedDevices) {
  // The maker's camera: serial number in information buffer 39, version in
  // the information blocks.
  auto maker = std::make_shared<camsim::Camera>(camsim::CameraSpec::Maker());
  std::vector<std::uint8_t> serial{'V', 'Y', 'C', '7', '0', '-', '0', '0', '4', '2'};
  serial.resize(40, 0);
  maker->SetBuffer(39, serial);
  for (std::uint8_t block = 42; block <= 47; ++block) {
    std::size_t offset = 0, capacity = 0;
    protocol::channel::Uvc::InformationArea(block, offset, capacity);
    maker->SetBuffer(block, block == 43 ? VersionBlock(9, 1, 12) : std::vector<std::uint8_t>(capacity, 0));
  }
  usbsim::DeviceSpec makerSpec;
  makerSpec.vendorId = 0x5C93;
  makerSpec.productId = 0x0011;
  makerSpec.serialNumber = L"CAM0001";
  makerSpec.containerId = NewContainer();
  makerSpec.camera = maker;

  auto generic = std::make_shared<camsim::Camera>(camsim::CameraSpec::Generic());
  usbsim::DeviceSpec genericSpec;
  genericSpec.vendorId = 0x046D;
  genericSpec.productId = 0x0825;
  genericSpec.serialNumber = L"GEN0001";
  genericSpec.containerId = NewContainer();
  genericSpec.camera = generic;

  auto& bus = usbsim::Bus::Instance();
  bus.Plug(makerSpec);
  bus.Plug(genericSpec);
  StartManager();
  // The other vendor's camera is not a device until its pair is managed.
  ASSERT_EQ(manager_->GetDevices().size(), 1u);
  const auto products = manager_->GetGenericUvcProducts();
  ASSERT_EQ(products.size(), 1u);
  EXPECT_EQ(products.front().first, 0x046Du);
  manager_->AddManagedUvcProduct(products.front());
  Settle();
  EXPECT_TRUE(manager_->GetGenericUvcProducts().empty());

  const auto devices = manager_->GetDevices();
  ASSERT_EQ(devices.size(), 2u);
  const auto& camera = devices[0];
  EXPECT_EQ(camera->GetProductType(), PT::VYC70);
  EXPECT_EQ(camera->GetDeviceId(), L"VYC70-0042");
  EXPECT_EQ(FirmwareText(*camera->GetFirmware()), "9.1.12");
  EXPECT_EQ(camera->GetFirmware()->buildType, BT::Release);

  const auto& other = devices[1];
  EXPECT_EQ(other->GetProductType(), PT::GenericUvc);
  EXPECT_EQ(FirmwareText(*other->GetFirmware()), "0.0.0");
  EXPECT_EQ(other->GetFirmware()->buildType, BT::Release);
  // Its identity is its USB serial text and the name of its channel.
  const std::wstring id = other->GetDeviceId();
  EXPECT_EQ(id.rfind(L"GEN0001(", 0), 0u) << utilities::ToUtf8(id);
  EXPECT_EQ(id.back(), L')');
  EXPECT_GT(id.size(), std::wstring(L"GEN0001()").size());

  // Removing the pair again makes the camera vanish.
  manager_->RemoveManagedUvcProduct(products.front());
  Settle();
  EXPECT_EQ(manager_->GetDevices().size(), 1u);
}

const Product kKrn150{"KRN150", 0x5C93, 0x0001, "krn150", "release", "2.10.44"};
const Product kKrn120{"KRN120", 0x5C93, 0x0002, "krn120", "release", "1.2.3"};

TEST_F(ManagerTest, Krn150BackWithinTheGraceKeepsItsDevice) {
  const auto state = std::make_shared<InMemoryMockState>(BarDocument(kKrn150, "A1B2C3D4E5F6"));
  const auto container = NewContainer();
  PlugBar(kKrn150, state, false, container);
  StartManager();
  const auto device = manager_->GetDevices().at(0);
  ConnectionRecorder connection(*device);
  events_->Clear();

  // The device's grace and the manager's removal notice wait.
  ASSERT_NO_FATAL_FAILURE(UnplugIntoGrace());
  EXPECT_TRUE(device->IsReconnecting());
  EXPECT_EQ(manager_->GetDevices().size(), 1u);  // expected back: still listed
  clock_->ClearSlept();

  PlugBar(kKrn150, state, false, container);
  Settle();
  // The returned KRN150's component poller waits on the clock from now on:
  // wait for the reconnection's last step instead of an idle clock.
  ASSERT_TRUE(WaitUntil([&] { return !connection.Statuses().empty(); }));
  const auto devices = manager_->GetDevices();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices.front(), device);
  EXPECT_FALSE(device->IsReconnecting());
  EXPECT_EQ(connection.Statuses(), std::vector<int>{device::connection::ConnectionStatus::Reconnected});
  EXPECT_TRUE(events_->Texts().empty());
  // Initialize and OnReconnected each let the returning KRN150 settle 5 s.
  const auto slept = clock_->Slept();
  EXPECT_EQ(std::count(slept.begin(), slept.end(), Device::kReturnSettle), 2);
}

TEST_F(ManagerTest, Krn150AwayLongerThanTheGraceIsRemovedOnce) {
  const auto state = std::make_shared<InMemoryMockState>(BarDocument(kKrn150, "A1B2C3D4E5F6"));
  PlugBar(kKrn150, state, false);
  StartManager();
  const auto device = manager_->GetDevices().at(0);
  ConnectionRecorder connection(*device);
  events_->Clear();

  ASSERT_NO_FATAL_FAILURE(UnplugIntoGrace());
  clock_->Advance(Device::kDisconnectGrace);
  // The manager's removal notice and the device's grace are two threads:
  // each publishes after its own wait ends, in no fixed order.
  ASSERT_TRUE(clock_->WaitForNoWaiters());
  ASSERT_TRUE(WaitUntil([&] { return !events_->Texts().empty() && !connection.Statuses().empty(); }));
  EXPECT_EQ(events_->Texts(), std::vector<std::string>{"device-removed"});
  EXPECT_EQ(connection.Statuses(), std::vector<int>{device::connection::ConnectionStatus::Disconnected});
  EXPECT_FALSE(device->IsReconnecting());
  EXPECT_TRUE(manager_->GetDevices().empty());
  EXPECT_EQ(manager_->AllDevicesForTesting().size(), 1u);

  events_->Clear();
  PlugBar(kKrn150, state, false);
  Settle();
  EXPECT_EQ(events_->Texts(), std::vector<std::string>{"device-added"});
  ASSERT_EQ(manager_->GetDevices().size(), 1u);
  EXPECT_EQ(manager_->GetDevices().front(), device);
  EXPECT_EQ(connection.Statuses(), (std::vector<int>{device::connection::ConnectionStatus::Disconnected,
                                                     device::connection::ConnectionStatus::Connected}));
}

TEST_F(ManagerTest, OtherBarsAreRemovedAtOnceAndComeBackAsTheSameDevice) {
  const auto state = std::make_shared<InMemoryMockState>(BarDocument(kKrn120, "SN120"));
  PlugBar(kKrn120, state, false);
  StartManager();
  const auto device = manager_->GetDevices().at(0);
  ConnectionRecorder connection(*device);
  events_->Clear();

  plugged_.clear();
  Settle();
  EXPECT_EQ(events_->Texts(), std::vector<std::string>{"device-removed"});
  EXPECT_EQ(clock_->Waiters(), 0);
  EXPECT_TRUE(manager_->GetDevices().empty());
  // Before any list request the default device is the first ever made.
  EXPECT_EQ(manager_->GetDefaultDevice(), device);

  PlugBar(kKrn120, state, false);
  Settle();
  EXPECT_EQ(events_->Texts(), (std::vector<std::string>{"device-removed", "device-added"}));
  EXPECT_EQ(manager_->GetDevices().at(0), device);
  EXPECT_EQ(connection.Statuses(), (std::vector<int>{device::connection::ConnectionStatus::Disconnected,
                                                     device::connection::ConnectionStatus::Connected}));
}

// Every configuration agent that sends over one of a bar's interfaces (the
// identity probes', then the device's own) takes its numbers from one count: each
// request carries the number after the one before it on that interface, so
// that none carries a number whose reply to another agent's request may
// still come. Over feature reports (a KRN120, a KRN150) and over QLP (a
// KRN160), from the plug through a property read. (Identification's
// build-type query, which is no agent's, carries a fixed number of its own,
// 0, right after the probes' answered request 0.)
TEST_F(ManagerTest, TheAgentsOfOneBarGoOnFromEachOthersNumbers) {
  struct Row {
    Product product;
    bool quorlink;
  };
  for (const Row& row :
       {Row{kKrn120, false}, Row{{"KRN150", 0x5C93, 0x0001, "krn150", "release", "2.10.44"}, false},
        Row{{"KRN160", 0x5C93, 0x0003, "krn160", "release", "1.3.206439"}, true}}) {
    SCOPED_TRACE(row.product.name);
    StartManager();
    const auto bar =
        PlugBar(row.product, row.product.productId == 0x0001 ? "A1B2C3D4E5F6" : "SN-NUMBERS", row.quorlink);
    Settle();
    const auto devices = manager_->GetDevices();
    ASSERT_EQ(devices.size(), 1u);
    std::shared_ptr<device::command::Response> treble;
    devices.front()->GetProperty("speaker_treble_level", [&treble](auto r) { treble = std::move(r); });
    ASSERT_TRUE(treble);
    EXPECT_EQ(treble->statusName, "Success");

    const usbsim::DeviceSpec spec = usbsim::Bus::Instance().PresentSpecs().front().second;
    std::map<std::size_t, std::vector<int>> numbers;  // by HID collection
    for (const usbsim::Transfer& frame : usbsim::Bus::Instance().Written(bar->Id())) {
      const std::uint16_t page = spec.hidCollections.at(frame.function).usagePage;
      if (page == mock::sim::MockUsbDevice::kConfigPage) {
        // The report byte, and on product id 0x0001 a zero byte after it.
        const std::size_t skip = row.product.productId == 0x0001 ? 2 : 1;
        const protocol::configuration::Packet request(
            std::make_shared<Bytes>(frame.data.begin() + skip, frame.data.end()));
        // The build-type query of identification carries its own number, 0.
        if (request.categoryId_ == 4 && request.functionId_ == 1 && request.sequence == 0) continue;
        numbers[frame.function].push_back(request.sequence);
      } else if (page == mock::sim::MockUsbDevice::kQuorlinkPage) {
        numbers[frame.function].push_back(
            protocol::quor_link::Packet(std::make_shared<Bytes>(frame.data)).HeaderByte(2));
      }
    }
    ASSERT_EQ(numbers.size(), 1u) << "requests on the configuration interface, or the QLP one";
    for (const auto& [collection, sent] : numbers) {
      const bool qlp =
          spec.hidCollections.at(collection).usagePage == mock::sim::MockUsbDevice::kQuorlinkPage;
      SCOPED_TRACE(qlp ? "QLP" : "configuration");
      ASSERT_GE(sent.size(), 2u);
      EXPECT_EQ(sent.front(), qlp ? 2 : 127) << "the first request's number";
      for (std::size_t n = 1; n < sent.size(); ++n) {
        EXPECT_EQ(sent[n],
                  device::configuration::Agent::NextSequence(static_cast<std::uint8_t>(sent[n - 1]), qlp))
            << "request " << n << " of " << sent.size();
      }
    }
    plugged_.clear();
    Settle();
    manager_.reset();
  }
}

// Devices are kept after they leave, but not their threads: bars with new
// serial numbers that come and go leave the thread count where it was, and
// one that comes back has its agent's thread again and answers.
TEST_F(ManagerTest, BarsThatCameAndWentKeepNoThread) {
  StartManager();
  const int before = BaselineThreadCount();
  std::shared_ptr<InMemoryMockState> first;
  for (int bar = 0; bar < 5; ++bar) {
    const auto state = std::make_shared<InMemoryMockState>(BarDocument(kKrn120, "SN-" + std::to_string(bar)));
    if (!first) first = state;
    PlugBar(kKrn120, state, false);
    Settle();
    plugged_.clear();
    Settle();
  }
  EXPECT_EQ(manager_->AllDevicesForTesting().size(), 5u);
  EXPECT_TRUE(WaitForThreadCount(before)) << ThreadCount() << " threads, " << before << " before";

  PlugBar(kKrn120, first, false);
  Settle();
  const auto devices = manager_->GetDevices();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices.front(), manager_->AllDevicesForTesting().front());
  std::shared_ptr<device::command::Response> treble;
  devices.front()->GetProperty("speaker_treble_level", [&treble](auto r) { treble = std::move(r); });
  ASSERT_TRUE(treble);
  EXPECT_EQ(treble->statusName, "Success");
  // Its configuration agent's thread, and no more.
  EXPECT_TRUE(WaitForThreadCount(before + 1)) << ThreadCount() << " threads, " << before << " before";
}

TEST_F(ManagerTest, DevicesPresentAtStartAreListedWithoutWaiting) {
  StartManager();
  auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(manager_->GetDevices().empty());
  EXPECT_EQ(manager_->GetDefaultDevice(), nullptr);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  manager_.reset();

  PlugBar(kKrn120, "SN-A", false);
  PlugBar(kKrn150, "A1B2C3D4E5F6", false);
  StartManager();
  started = std::chrono::steady_clock::now();
  EXPECT_EQ(manager_->GetDevices().size(), 2u);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

// Counts the additions a monitor reports and holds the first frame written
// to a bar until `expected` of them have come. Only the manager's job thread
// writes to the bars, so holding its first frame holds every bar.
struct AdditionsGate {
  explicit AdditionsGate(std::size_t expectedAdditions) : expected(expectedAdditions) {}
  // The first call waits (at most `bound`) and sets `released` when the
  // additions came; later calls return at once.
  void Hold(std::chrono::milliseconds bound) {
    std::unique_lock<std::mutex> lock(mutex);
    if (!held) return;
    held = false;
    released = changed.wait_for(lock, bound, [&] { return added >= expected; });
  }
  void Added() {
    std::lock_guard<std::mutex> lock(mutex);
    ++added;
    changed.notify_all();
  }

  const std::size_t expected;
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t added = 0;
  bool held = true;
  bool released = false;
};

TEST_F(ManagerTest, TwoConnectionsHandledTogetherAreAnnouncedOnce) {
  // The second connection is queued before the first one's handler ends, so
  // the first handler sees it queued and one announcement covers both. The
  // bars answer nothing until the monitor has reported both (the manager,
  // subscribed first, queues each report before the gate hears it), so this
  // holds however the two plugs fall on the monitor's walks and however late
  // a walk runs.
  StartManager();
  const auto gate = std::make_shared<AdditionsGate>(2);
  usbMonitor_->publisher.Subscribe(
      [gate](void*, const utilities::event::EventArgs<network::physical::ConnectionState>& args) {
        if (args.Payload().added) gate->Added();
      });
  for (const char* identity : {"SN-1", "SN-2"}) {
    const usbsim::DeviceSpec spec = BarSpec(0x5C93, 0x0002, Wide(identity), NewContainer(), false);
    const std::shared_ptr<mock::sim::MockUsbDevice> bar = mock::sim::MockUsbDevice::Unplugged(
        spec, std::make_shared<InMemoryMockState>(BarDocument(kKrn120, identity)),
        BarFirmware(PT::KRN120, "release"));
    // Plugged with its answers held from its first frame on.
    auto& bus = usbsim::Bus::Instance();
    const auto id = bus.Plug(spec, [gate, bar](const usbsim::Transfer& transfer) {
      gate->Hold(60s);
      return bar->Answer(transfer);
    });
    for (auto& [collection, report] : bar->InitialReports()) {
      bus.QueueReply(id, false, collection, std::move(report));
    }
  }
  Settle();
  {
    std::lock_guard<std::mutex> lock(gate->mutex);
    EXPECT_TRUE(gate->released);
    EXPECT_EQ(gate->added, 2u);
  }
  EXPECT_EQ(manager_->GetDevices().size(), 2u);
  EXPECT_EQ(events_->Texts(), std::vector<std::string>{"device-added"});
}

// Without a serial number, or with the fifteen zeros of one that is not set
// (as every manufacturing ZEP system has): two plugged at once stay apart;
// plugged in again, each gets its earlier object back, found by the plug it
// was last on, and a device of another product is a device of its own (a
// manufacturing lone audio bar's file removed and a hub's added does not
// turn the bar's object into a hub). One in a restart (resetting, its plug
// gone) waits for its own plug: another of its product plugged elsewhere
// meanwhile is a device of its own.
TEST_F(ManagerTest, ManufacturingDevicesWithoutSerialStayApartAndComeBack) {
  const Product mfg{"KRN120 mfg", 0x5C93, 0x8002, "krn120", "manufacturing", "1.2.3"};
  const Product other{"KRN160 mfg", 0x5C93, 0x8003, "krn160", "manufacturing", "1.3.0"};
  for (const char* serial : {"", "000000000000000"}) {
    SCOPED_TRACE(serial);
    const auto plug = [&](const Product& product, const platform::Guid& container) {
      json document = BarDocument(product, "X");
      document["serialNumber"] = serial;
      document["state"]["serialNumber"] = serial;
      auto plugged = PlugBar(product, std::make_shared<InMemoryMockState>(document), false, container);
      Settle();
      return plugged;
    };
    const platform::Guid containers[] = {NewContainer(), NewContainer()};
    StartManager();
    plug(mfg, containers[0]);
    ASSERT_EQ(manager_->GetDevices().size(), 1u);
    const auto first = manager_->GetDevices().front();
    plug(mfg, containers[1]);
    const auto devices = manager_->GetDevices();
    ASSERT_EQ(devices.size(), 2u);
    const auto second = devices[0] == first ? devices[1] : devices[0];
    EXPECT_NE(second.get(), first.get());
    EXPECT_EQ(first->GetDeviceId(), Wide(serial));
    EXPECT_EQ(second->GetDeviceId(), Wide(serial));

    plugged_.clear();
    Settle();
    EXPECT_TRUE(manager_->GetDevices().empty());
    plug(other, NewContainer());
    ASSERT_EQ(manager_->GetDevices().size(), 1u);
    const auto third = manager_->GetDevices().front();
    EXPECT_NE(third.get(), first.get());
    EXPECT_NE(third.get(), second.get());
    EXPECT_EQ(third->GetProductType(), PT::KRN160);
    EXPECT_EQ(first->GetProductType(), PT::KRN120);
    // The later one first.
    for (const auto& [container, earlier] :
         {std::pair{containers[1], second}, std::pair{containers[0], first}}) {
      plug(mfg, container);
      const auto listed = manager_->GetDevices();
      EXPECT_NE(std::find(listed.begin(), listed.end(), earlier), listed.end());
    }
    EXPECT_EQ(manager_->GetDevices().size(), 3u);
    EXPECT_EQ(manager_->AllDevicesForTesting().size(), 3u);

    first->SetResetting();
    plugged_.pop_back();  // containers[0], plugged last
    Settle();
    ASSERT_EQ(first->GetConnectionCount(), 0u);
    plug(mfg, NewContainer());
    EXPECT_EQ(first->GetConnectionCount(), 0u);
    EXPECT_EQ(manager_->AllDevicesForTesting().size(), 4u);
    plug(mfg, containers[0]);
    EXPECT_EQ(first->GetConnectionCount(), 1u);
    EXPECT_FALSE(first->IsResetting());
    EXPECT_EQ(manager_->AllDevicesForTesting().size(), 4u);
    manager_.reset();
    plugged_.clear();
  }
}

// A bar unplugged and plugged again on the same container id before the USB
// monitor's next walk: the walk lists it anew (its handles reach the new
// plug), and the device core puts it in the place of the connection its
// device holds. Nothing is announced and the device keeps its object, also a
// manufacturing bar without a serial number (an empty identity finds a
// device that has a connection only by that connection's name); a read
// through it reaches the new plug and is answered.
TEST_F(ManagerTest, ABarPluggedAgainBeforeTheNextWalkKeepsItsDeviceAndAnnouncesNothing) {
  const Product mfg{"KRN120 mfg", 0x5C93, 0x8002, "krn120", "manufacturing", "1.2.3"};
  json blank = BarDocument(mfg, "X");
  blank["serialNumber"] = "";
  blank["state"]["serialNumber"] = "";
  const struct {
    const char* name;
    Product product;
    json document;
    std::wstring identity;
    // A read and the answer the bar gives it (a manufacturing bar's own
    // refusal of a serial number it does not have).
    const char* property;
    const char* answer;
  } rows[] = {
      {"a bar with a serial number", kKrn120, BarDocument(kKrn120, "SN-AGAIN"), L"SN-AGAIN",
       "speaker_treble_level", "Success"},
      {"a manufacturing bar without one", mfg, blank, L"", "serial_number",
       "ErrorUnrecognizedGetSetIdentifier"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const platform::Guid container = NewContainer();
    const auto state = std::make_shared<InMemoryMockState>(row.document);
    PlugBar(row.product, state, false, container);
    StartManager();
    ASSERT_EQ(manager_->GetDevices().size(), 1u);
    const auto device = manager_->GetDevices().front();
    EXPECT_EQ(device->GetDeviceId(), row.identity);
    ConnectionRecorder connection(*device);
    events_->Clear();
    const std::weak_ptr<network::physical::Connection> before = device->GetConnections().at(0)->connection_;

    std::shared_ptr<mock::sim::MockUsbDevice> again;
    {
      // No walk runs from the unplug to the plug: the next one sees both.
      std::lock_guard<std::mutex> swapping(walks_);
      plugged_.clear();
      again = PlugBar(row.product, state, false, container);
    }
    Settle();
    EXPECT_TRUE(before.expired());
    EXPECT_TRUE(events_->Texts().empty());
    EXPECT_TRUE(connection.Statuses().empty());
    EXPECT_EQ(manager_->AllDevicesForTesting(), std::vector<std::shared_ptr<Device>>{device});
    EXPECT_EQ(manager_->GetDevices(), std::vector<std::shared_ptr<Device>>{device});
    const std::size_t written = usbsim::Bus::Instance().Written(again->Id()).size();
    std::shared_ptr<device::command::Response> read;
    device->GetProperty(row.property, [&read](auto r) { read = std::move(r); });
    ASSERT_TRUE(read);
    EXPECT_EQ(read->statusName, row.answer);
    EXPECT_GT(usbsim::Bus::Instance().Written(again->Id()).size(), written);
    manager_.reset();
    plugged_.clear();
  }
}

// A bar plugged again before the next walk that answers nothing then: its
// device is not left on the connection of the plug that left, for which no
// removal will come. It loses it as on an unplug ("disconnected",
// "device-removed") and is no longer listed.
TEST_F(ManagerTest, ABarPluggedAgainBeforeTheNextWalkThatIsNotIdentifiedIsReportedGone) {
  const platform::Guid container = NewContainer();
  const auto state = std::make_shared<InMemoryMockState>(BarDocument(kKrn120, "SN-MUTE"));
  PlugBar(kKrn120, state, false, container);
  StartManager();
  ASSERT_EQ(manager_->GetDevices().size(), 1u);
  const auto device = manager_->GetDevices().front();
  ConnectionRecorder connection(*device);
  events_->Clear();
  const std::weak_ptr<network::physical::Connection> before = device->GetConnections().at(0)->connection_;

  {
    // No walk runs from the unplug until the new plug is silent.
    std::lock_guard<std::mutex> swapping(walks_);
    plugged_.clear();
    usbsim::FaultPlan silent;
    silent.readTimeout = true;
    usbsim::Bus::Instance().SetFaults(PlugBar(kKrn120, state, false, container)->Id(), silent);
  }
  Settle();
  EXPECT_EQ(events_->Texts(), std::vector<std::string>{"device-removed"});
  EXPECT_EQ(connection.Statuses(), std::vector<int>{device::connection::ConnectionStatus::Disconnected});
  EXPECT_TRUE(manager_->GetDevices().empty());
  EXPECT_EQ(device->GetConnectionCount(), 0u);
  EXPECT_TRUE(before.expired());
}

// Holds the manager's job thread in its beforeAttach hook while a connection
// of one device waits to be attached, until opened. Shared with the hook, and
// opened at the latest by the OpenOnExit of the test's scope.
class AttachGate {
 public:
  static std::function<void(const std::shared_ptr<Device>&)> Hook(const std::shared_ptr<AttachGate>& gate) {
    return [gate](const std::shared_ptr<Device>& device) {
      if (device.get() != gate->holdFor_.load()) return;
      std::unique_lock<std::mutex> lock(gate->mutex_);
      gate->held_ = true;
      gate->changed_.notify_all();
      gate->changed_.wait(lock, [&] { return gate->open_; });
    };
  }
  void HoldFor(const Device* device) { holdFor_ = device; }
  bool WaitHeld() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, 20s, [&] { return held_; });
  }
  void Open() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      open_ = true;
    }
    changed_.notify_all();
  }
  struct OpenOnExit {
    std::shared_ptr<AttachGate> gate;
    ~OpenOnExit() { gate->Open(); }
  };

 private:
  std::atomic<const Device*> holdFor_{nullptr};
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  bool open_ = false;
};

// A bar plugged again twice before its device took the first new plug: the
// first walk lists it on the nodes of a plug that has gone by the time the
// connection is handled, the second walk lists it anew (or finds it gone).
// The stale connection is not probed ("unable to probe device id") and says
// nothing: the device goes on, quietly, on the newest plug. A bar that then
// leaves for good is still reported gone, and another bar put on its
// container id still takes its place. The test walks the bus itself, and
// holds the manager's job thread (another bar plugged again waits to be
// attached) until both walks are listed.
TEST_F(ManagerTest, ABarPluggedAgainTwiceBeforeItsHandlingKeepsItsDeviceAndAnnouncesNothing) {
  namespace Status = device::connection::ConnectionStatus;
  const struct {
    const char* name;
    // The identity of the bar plugged in twice on its container id; null:
    // it is plugged in once, then it leaves.
    const char* plugged;
    std::vector<std::string> texts;
    std::vector<int> statuses;
  } rows[] = {
      {"the same bar", "SN-TWICE", {}, {}},
      {"the same bar, then gone", nullptr, {"device-removed"}, {Status::Disconnected}},
      {"another bar", "SN-OTHER", {"device-removed", "device-added"}, {Status::Disconnected}},
  };
  debounce_ = std::chrono::hours(1);  // no walk but the test's
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    DiagnosticRecorder diagnostics;
    const platform::Guid container = NewContainer();
    const auto state = std::make_shared<InMemoryMockState>(BarDocument(kKrn120, "SN-TWICE"));
    const auto otherState =
        std::make_shared<InMemoryMockState>(BarDocument(kKrn120, row.plugged ? row.plugged : "SN-TWICE"));
    auto plug = PlugBar(kKrn120, state, false, container);
    const platform::Guid holderContainer = NewContainer();
    const auto holderState = std::make_shared<InMemoryMockState>(BarDocument(kKrn120, "SN-HOLDER"));
    auto holderPlug = PlugBar(kKrn120, holderState, false, holderContainer);

    const auto gate = std::make_shared<AttachGate>();
    const AttachGate::OpenOnExit opened{gate};
    auto settings = Settings();
    settings.beforeAttachForTesting = AttachGate::Hook(gate);
    StartManager(std::move(settings));
    ASSERT_EQ(manager_->GetDevices().size(), 2u);
    std::shared_ptr<Device> device;
    std::shared_ptr<Device> holder;
    for (const auto& d : manager_->GetDevices()) {
      (d->GetDeviceId() == L"SN-TWICE" ? device : holder) = d;
    }
    ASSERT_TRUE(device && holder);
    gate->HoldFor(holder.get());
    ConnectionRecorder connection(*device);
    events_->Clear();
    const auto walk = [&](std::vector<std::shared_ptr<network::physical::Connection>> fresh) {
      usbMonitor_->PublishRemoved(fresh);
      usbMonitor_->PublishAdded(fresh);
    };
    const auto replug = [&](const std::shared_ptr<mock::sim::MockUsbDevice>& leaving,
                            const std::shared_ptr<InMemoryMockState>& as, const platform::Guid& on) {
      plugged_.erase(std::remove(plugged_.begin(), plugged_.end(), leaving), plugged_.end());
      return PlugBar(kKrn120, as, false, on);
    };

    // The holder's new plug waits to be attached on the job thread.
    holderPlug = replug(holderPlug, holderState, holderContainer);
    walk(usbMonitor_->EnumerateConnections());
    ASSERT_TRUE(gate->WaitHeld());
    // Plugged again, seen by a walk, and gone again or plugged again before
    // the next walk.
    plug = replug(plug, otherState, container);
    const auto first = usbMonitor_->EnumerateConnections();
    std::shared_ptr<mock::sim::MockUsbDevice> last;
    if (row.plugged) {
      last = replug(plug, otherState, container);
    } else {
      plugged_.erase(std::remove(plugged_.begin(), plugged_.end(), plug), plugged_.end());
    }
    plug.reset();
    walk(first);
    walk(usbMonitor_->EnumerateConnections());
    gate->Open();
    ASSERT_TRUE(manager_->WaitUntilIdleForTesting(20s));

    EXPECT_EQ(events_->Texts(), row.texts);
    EXPECT_EQ(connection.Statuses(), row.statuses);
    EXPECT_EQ(diagnostics.Text().find("unable to probe device id"), std::string::npos) << diagnostics.Text();
    std::vector<std::wstring> listed;
    for (const auto& d : manager_->GetDevices()) listed.push_back(d->GetDeviceId());
    std::sort(listed.begin(), listed.end());
    std::vector<std::wstring> expected{L"SN-HOLDER"};
    if (row.plugged) expected.push_back(Wide(row.plugged));
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(listed, expected);
    if (row.plugged) {
      // The bar answers through its newest plug, from the device listed
      // under its identity (the same object when it is the same bar).
      const auto answering = manager_->GetDevices();
      const auto found = std::find_if(answering.begin(), answering.end(),
                                      [&](const auto& d) { return d->GetDeviceId() == Wide(row.plugged); });
      ASSERT_NE(found, answering.end());
      EXPECT_EQ(*found == device, std::string(row.plugged) == "SN-TWICE");
      const std::size_t written = usbsim::Bus::Instance().Written(last->Id()).size();
      std::shared_ptr<device::command::Response> read;
      (*found)->GetProperty("speaker_treble_level", [&read](auto r) { read = std::move(r); });
      ASSERT_TRUE(read);
      EXPECT_EQ(read->statusName, "Success");
      EXPECT_GT(usbsim::Bus::Instance().Written(last->Id()).size(), written);
    }
    manager_.reset();
    plugged_.clear();
  }
}

// A bar plugged again, listed by a walk, and plugged again before the
// handling of that listing probes it: the probe's reads go to a plug that has
// gone and fail on every attempt ("unable to probe device id"). That says
// nothing about the bar, whose device is not reported removed for it: the
// next walk lists the bar on its newest plug, where its device takes it back
// quietly (the same object, answering there), or finds it gone and reports
// it removed. The test walks the bus itself.
TEST_F(ManagerTest, AProbeFailedOnAPlugThatHasGoneLeavesTheDeviceToTheNextWalk) {
  const struct {
    const char* name;
    bool pluggedAgain;
    std::vector<std::string> texts;
  } rows[] = {
      {"plugged again", true, {}},
      {"gone for good", false, {"device-removed"}},
  };
  debounce_ = std::chrono::hours(1);  // no walk but the test's
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    DiagnosticRecorder diagnostics;
    const platform::Guid container = NewContainer();
    const auto state = std::make_shared<InMemoryMockState>(BarDocument(kKrn120, "SN-AWAY"));
    PlugBar(kKrn120, state, false, container);
    StartManager();
    ASSERT_EQ(manager_->GetDevices().size(), 1u);
    const auto device = manager_->GetDevices().front();
    events_->Clear();
    const auto walk = [&](std::vector<std::shared_ptr<network::physical::Connection>> fresh) {
      usbMonitor_->PublishRemoved(fresh);
      usbMonitor_->PublishAdded(fresh);
      ASSERT_TRUE(manager_->WaitUntilIdleForTesting(20s));
    };

    plugged_.clear();
    PlugBar(kKrn120, state, false, container);
    const auto listed = usbMonitor_->EnumerateConnections();
    plugged_.clear();
    std::shared_ptr<mock::sim::MockUsbDevice> last;
    if (row.pluggedAgain) last = PlugBar(kKrn120, state, false, container);
    ASSERT_NO_FATAL_FAILURE(walk(listed));
    ASSERT_NE(diagnostics.Text().find("unable to probe device id"), std::string::npos)
        << "the listing on the plug that has gone was not probed to the end";
    ASSERT_NO_FATAL_FAILURE(walk(usbMonitor_->EnumerateConnections()));

    EXPECT_EQ(events_->Texts(), row.texts);
    if (row.pluggedAgain) {
      EXPECT_EQ(manager_->GetDevices(), std::vector<std::shared_ptr<Device>>{device});
      const std::size_t written = usbsim::Bus::Instance().Written(last->Id()).size();
      std::shared_ptr<device::command::Response> read;
      device->GetProperty("speaker_treble_level", [&read](auto r) { read = std::move(r); });
      ASSERT_TRUE(read);
      EXPECT_EQ(read->statusName, "Success");
      EXPECT_GT(usbsim::Bus::Instance().Written(last->Id()).size(), written);
    } else {
      EXPECT_TRUE(manager_->GetDevices().empty());
      EXPECT_EQ(device->GetConnectionCount(), 0u);
    }
    manager_.reset();
    plugged_.clear();
  }
}

// Makes bar `bar` answer no read, has `monitor` list it (for tests that walk
// the bus themselves) and waits until the manager's identity probe waits on
// its reads; false when it never read.
bool ListSilentBar(network::physical::ConnectionMonitor& monitor, usbsim::Bus::DeviceId bar) {
  auto& bus = usbsim::Bus::Instance();
  usbsim::FaultPlan silent;
  silent.readTimeout = true;
  bus.SetFaults(bar, silent);
  std::vector<std::shared_ptr<network::physical::Connection>> fresh = monitor.EnumerateConnections();
  monitor.PublishAdded(fresh);
  return WaitUntil([&] { return bus.Stats(bar).waitingReads > 0; }, 20s);
}

// A connection reported gone while its identity probe still waits on the
// bar's reads (the test walks the bus itself, and unplugs the bar after the
// walk; the probe waits on its QLP reads): the probe ends with the report,
// not when its exchanges would have run out their time-outs (about 18 s
// here, while every other arrival and removal waits behind it), and the
// connection becomes no device: nothing is announced or reported. A
// manufacturing bar, taken without an identity, shows the latter: a handling
// that went on would make a device of what the ended probe gave.
TEST_F(ManagerTest, AConnectionReportedGoneWhileItsProbeWaitsEndsThereAsNoDevice) {
  const Product mfg{"KRN160 mfg", 0x5C93, 0x8003, "krn160", "manufacturing", "1.3.0"};
  debounce_ = std::chrono::hours(1);  // no walk but the test's
  DiagnosticRecorder diagnostics;
  StartManager();
  ASSERT_TRUE(ListSilentBar(*usbMonitor_, PlugBar(mfg, "SN-MFG", true)->Id()))
      << "the probe never read from the bar";

  const auto reported = std::chrono::steady_clock::now();
  std::vector<std::shared_ptr<network::physical::Connection>> none;
  usbMonitor_->PublishRemoved(none);
  ASSERT_TRUE(manager_->WaitUntilIdleForTesting(60s));
  // Well under the probe's time-outs, with room for a busy machine.
  EXPECT_LT(std::chrono::steady_clock::now() - reported, 9s);
  plugged_.clear();
  EXPECT_TRUE(events_->Texts().empty());
  EXPECT_TRUE(manager_->AllDevicesForTesting().empty());
  EXPECT_EQ(diagnostics.Text().find("unable to probe device id"), std::string::npos) << diagnostics.Text();
}

// A manufacturing bar (taken without an identity) unplugged while its
// identity probe waits on its reads, before the monitor's walk: the unplug
// ends the probe's reads unanswered, and what they gave names no device. The
// connection, whose plug has gone, becomes none. The walk lists the bar on its
// new plug, where it is probed and announced once under its serial number, or
// finds it gone, and nothing is announced. No device without an identity or a
// connection is left behind.
TEST_F(ManagerTest, AManufacturingBarUnpluggedWhileItsProbeWaitsLeavesNoDeviceOfThatPlug) {
  const Product mfg{"KRN160 mfg", 0x5C93, 0x8003, "krn160", "manufacturing", "1.3.0"};
  const struct {
    const char* name;
    bool pluggedAgain;
    std::vector<std::string> texts;
    std::vector<std::wstring> listed;
  } rows[] = {
      {"plugged again", true, {"device-added"}, {L"SN-MFG"}},
      {"gone for good", false, {}, {}},
  };
  debounce_ = std::chrono::hours(1);  // no walk but the test's
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    DiagnosticRecorder diagnostics;
    StartManager();
    const platform::Guid container = NewContainer();
    const auto state = std::make_shared<InMemoryMockState>(BarDocument(mfg, "SN-MFG"));
    ASSERT_TRUE(ListSilentBar(*usbMonitor_, PlugBar(mfg, state, true, container)->Id()))
        << "the probe never read from the bar";

    plugged_.clear();
    if (row.pluggedAgain) PlugBar(mfg, state, true, container);
    ASSERT_TRUE(manager_->WaitUntilIdleForTesting(60s));
    std::vector<std::shared_ptr<network::physical::Connection>> fresh = usbMonitor_->EnumerateConnections();
    usbMonitor_->PublishRemoved(fresh);
    usbMonitor_->PublishAdded(fresh);
    ASSERT_TRUE(manager_->WaitUntilIdleForTesting(60s));

    EXPECT_EQ(events_->Texts(), row.texts);
    std::vector<std::wstring> listed;
    for (const auto& d : manager_->AllDevicesForTesting()) listed.push_back(d->GetDeviceId());
    EXPECT_EQ(listed, row.listed);
    EXPECT_EQ(manager_->GetDevices().size(), row.listed.size());
    EXPECT_EQ(diagnostics.Text().find("unable to probe device id"), std::string::npos) << diagnostics.Text();
    manager_.reset();
    plugged_.clear();
  }
}

// A USB monitor that runs `beforeStart` when the manager starts it, after
// the manager's own first walk: a change on the bus in between reaches the
// manager as the monitor's first events, before it handles what it found.
class LateStartMonitor : public network::physical::WindowsUsbConnectionMonitor {
 public:
  LateStartMonitor(std::vector<network::physical::ProductFilter> filters, std::chrono::milliseconds debounce,
                   std::function<void(ConnectionMonitor&)> beforeStart)
      : WindowsUsbConnectionMonitor(std::move(filters), debounce), beforeStart_(std::move(beforeStart)) {}
  ~LateStartMonitor() override { Shutdown(); }
  void Start() override {
    beforeStart_(*this);
    WindowsUsbConnectionMonitor::Start();
  }

 private:
  std::function<void(ConnectionMonitor&)> beforeStart_;
};

// The bar the manager found at start is plugged again, or unplugged, before
// the manager handles it: the connection found is gone, and the monitor's
// walk has reported so. It is not probed; the bar is taken on its new plug.
TEST_F(ManagerTest, ABarThatChangesBetweenTheFirstWalkAndTheMonitorsStartIsTakenAsItIsThen) {
  for (const bool pluggedAgain : {true, false}) {
    SCOPED_TRACE(pluggedAgain ? "plugged again" : "unplugged");
    DiagnosticRecorder diagnostics;
    const platform::Guid container = NewContainer();
    const auto state = std::make_shared<InMemoryMockState>(BarDocument(kKrn120, "SN-EARLY"));
    PlugBar(kKrn120, state, false, container);
    auto settings = Settings();
    settings.usbMonitorFactory = [&](std::vector<network::physical::ProductFilter> filters) {
      auto monitor = std::make_unique<LateStartMonitor>(std::move(filters), debounce_,
                                                        [&](network::physical::ConnectionMonitor& self) {
                                                          plugged_.clear();
                                                          if (pluggedAgain)
                                                            PlugBar(kKrn120, state, false, container);
                                                          auto fresh = self.EnumerateConnections();
                                                          self.PublishRemoved(fresh);
                                                          self.PublishAdded(fresh);
                                                        });
      usbMonitor_ = monitor.get();
      return monitor;
    };
    StartManager(std::move(settings));
    Settle();

    const auto devices = manager_->GetDevices();
    EXPECT_EQ(devices.size(), pluggedAgain ? 1u : 0u);
    if (pluggedAgain && !devices.empty()) {
      EXPECT_EQ(devices.front()->GetDeviceId(), L"SN-EARLY");
      std::shared_ptr<device::command::Response> read;
      devices.front()->GetProperty("speaker_treble_level", [&read](auto r) { read = std::move(r); });
      EXPECT_TRUE(read && read->statusName == "Success");
    }
    EXPECT_EQ(diagnostics.Text().find("unable to probe device id"), std::string::npos) << diagnostics.Text();
    manager_.reset();
    plugged_.clear();
  }
}

TEST_F(ManagerTest, UnsupportedProductIsGivenUpAfterThreeRefreshes) {
  DiagnosticRecorder diagnostics;
  PlugBar({"unknown bar", 0x5C93, 0x0104, "krn120", "release", "1.0.0"}, "SN-X", false);
  StartManager();
  // The monitor's refresh as it starts may report the bar again, as
  // replaced, while its first handling runs; that ends the first handling
  // wherever it is and begins another. Wait for every one to end.
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(usbMonitor_->WaitUntilIdleForTesting(20s));
    ASSERT_TRUE(manager_->WaitUntilIdleForTesting(60s));
  }
  EXPECT_TRUE(manager_->GetDevices().empty());
  EXPECT_NE(diagnostics.Text().find("unable to initialize device\n"), std::string::npos);
  // Each handling waits 150 ms before its first refresh and twice as long
  // before each next one; the last handling refreshes three times and gives
  // up.
  const std::vector<std::chrono::milliseconds> slept = clock_->Slept();
  ASSERT_GE(slept.size(), 3u);
  for (std::size_t i = 0; i < slept.size(); ++i) {
    EXPECT_TRUE(slept[i] == 150ms || (i > 0 && slept[i] == 2 * slept[i - 1] && slept[i] <= 600ms)) << i;
  }
  EXPECT_EQ(std::vector<std::chrono::milliseconds>(slept.end() - 3, slept.end()),
            (std::vector<std::chrono::milliseconds>{150ms, 300ms, 600ms}));
  std::ostringstream trace;
  utilities::logging::g_traceAgent.Dump(trace, 500);
  EXPECT_NE(trace.str().find("Refreshing channels, attempt: 3"), std::string::npos);
  EXPECT_NE(trace.str().find("Refreshing channels failed."), std::string::npos);
}

struct BadReplies {
  const char* name;
  usbsim::FaultPlan faults;
};

TEST_F(ManagerTest, BarsThatAnswerGarbageOrNothingAreGivenUp) {
  usbsim::FaultPlan corrupt;
  corrupt.corruptReply = true;
  usbsim::FaultPlan silent;
  silent.readTimeout = true;
  usbsim::FaultPlan zeros;
  zeros.shortReply = 1;
  const std::vector<BadReplies> rows = {{"garbage", corrupt}, {"nothing", silent}, {"cut short", zeros}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    DiagnosticRecorder diagnostics;
    auto bar = PlugBar(kKrn120, "SN-BAD", false);
    usbsim::Bus::Instance().SetFaults(bar->Id(), row.faults);
    clock_->ClearSlept();
    StartManager();
    EXPECT_TRUE(manager_->GetDevices().empty());
    EXPECT_NE(diagnostics.Text().find("unable to probe device id\n"), std::string::npos);
    std::ostringstream trace;
    utilities::logging::g_traceAgent.Dump(trace, 500);
    EXPECT_NE(trace.str().find("Probing device id failed."), std::string::npos);
    // Five attempts, 300 ms apart.
    EXPECT_EQ(clock_->Slept(), std::vector<std::chrono::milliseconds>(4, DeviceManager::kProbeInterval));
    manager_.reset();
    plugged_.clear();
  }
}

// A manufacturing bar is accepted without an identity; replies that are
// cut short or garbled on its interrupt road leave its version report alone,
// a device whose reads receive nothing ends as 0.0.0; none of them hangs.
TEST_F(ManagerTest, ManufacturingBarThatAnswersBadlyGetsADefinedRecord) {
  const Product mfg{"KRN120 mfg", 0x5C93, 0x8002, "krn120", "manufacturing", "1.2.3"};
  usbsim::FaultPlan shortened;
  shortened.shortReply = 3;
  usbsim::FaultPlan silent;
  silent.readTimeout = true;
  usbsim::FaultPlan garbage;
  garbage.corruptReply = true;
  struct Row {
    BadReplies replies;
    const char* firmware;
  };
  const std::vector<Row> rows = {
      {{"cut short", shortened}, "1.2.3"}, {{"nothing", silent}, "0.0.0"}, {{"garbage", garbage}, "1.2.3"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.replies.name);
    auto bar = PlugBar(mfg, "SN-MFG", false);
    usbsim::Bus::Instance().SetFaults(bar->Id(), row.replies.faults);
    StartManager();
    const auto devices = manager_->GetDevices();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices.front()->GetDeviceId(), L"");
    const auto firmware = devices.front()->GetFirmware();
    ASSERT_TRUE(firmware);
    EXPECT_EQ(firmware->productType, PT::KRN120);
    EXPECT_EQ(firmware->buildType, BT::Manufacturing);
    EXPECT_EQ(FirmwareText(*firmware), row.firmware);
    manager_.reset();
    plugged_.clear();
  }
}

TEST_F(ManagerTest, CameraWhoseInformationCannotBeReadGetsTheFallbackRecord) {
  auto maker = std::make_shared<camsim::Camera>(camsim::CameraSpec::Maker());
  std::vector<std::uint8_t> serial{'V', 'Y', 'C', '-', '7'};
  serial.resize(40, 0);
  maker->SetBuffer(39, serial);  // no information blocks
  usbsim::DeviceSpec spec;
  spec.vendorId = 0x5C93;
  spec.productId = 0x0011;
  spec.serialNumber = L"CAM0002";
  spec.containerId = NewContainer();
  spec.camera = maker;
  usbsim::Bus::Instance().Plug(spec);
  StartManager();
  const auto devices = manager_->GetDevices();
  ASSERT_EQ(devices.size(), 1u);
  const auto firmware = devices.front()->GetFirmware();
  EXPECT_EQ(firmware->productType, PT::VYC70);
  EXPECT_EQ(FirmwareText(*firmware), "0.0.0");
  EXPECT_EQ(firmware->buildType, BT::Unknown);
  std::ostringstream trace;
  utilities::logging::g_traceAgent.Dump(trace, 500);
  EXPECT_NE(trace.str().find("Identification failed: camera information block 42 cannot be read"),
            std::string::npos)
      << trace.str();
}

TEST_F(ManagerTest, TeardownWithARemovalNoticePendingEndsAtOnce) {
  PlugBar(kKrn150, "A1B2C3D4E5F6", false);
  StartManager();
  std::weak_ptr<Device> device = manager_->GetDevices().at(0);
  events_->Clear();
  ASSERT_NO_FATAL_FAILURE(UnplugIntoGrace());
  const auto started = std::chrono::steady_clock::now();
  manager_.reset();
  // The notice waits on the test's clock, which does not move: a teardown
  // that waited for it would not end.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 9s);
  EXPECT_TRUE(device.expired());
  EXPECT_EQ(clock_->Waiters(), 0);
  EXPECT_TRUE(events_->Texts().empty());
}

// A bar whose QLP reads never bring anything keeps the manager's job thread
// in its identity probe (five attempts of two probes, each probe up to six
// exchanges of reads that each wait out the transport's time-out). Destroying
// the manager ends the probe's waits at once: the teardown takes no longer
// than the read in flight, and announces nothing.
TEST_F(ManagerTest, TeardownDuringTheIdentityProbeOfABarThatNeverAnswersEndsAtOnce) {
  const Product krn160{"KRN160", 0x5C93, 0x0003, "krn160", "release", "1.2.3"};
  debounce_ = 200ms;  // the fault is in place before the monitor looks
  StartManager();
  auto bar = PlugBar(krn160, "SN-SILENT", true);
  usbsim::FaultPlan silent;
  silent.readTimeout = true;
  usbsim::Bus::Instance().SetFaults(bar->Id(), silent);
  ASSERT_TRUE(WaitUntil([&] { return usbsim::Bus::Instance().Stats(bar->Id()).waitingReads > 0; }, 20s))
      << "the probe never read from the bar";
  const auto started = std::chrono::steady_clock::now();
  manager_.reset();
  // Half the probe's time-outs, with room for a busy machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 9s);
  EXPECT_TRUE(events_->Texts().empty());
}

// A device the application still holds outlives its manager, but its
// configuration agent stops with the manager: a read waiting on a bar that
// never answers ends at the teardown with the agent's shut-down text, and
// the bar is sent nothing more.
TEST_F(ManagerTest, TeardownEndsAReadWaitingOnASilentBarOfADeviceStillHeld) {
  const Product krn160{"KRN160", 0x5C93, 0x0003, "krn160", "release", "1.2.3"};
  auto bar = PlugBar(krn160, "SN-SILENT", true);
  StartManager();
  const auto device = manager_->GetDevices().at(0);
  auto& bus = usbsim::Bus::Instance();
  usbsim::FaultPlan silent;
  silent.readTimeout = true;
  bus.SetFaults(bar->Id(), silent);
  auto answered = std::make_shared<std::promise<std::shared_ptr<device::command::Response>>>();
  auto answer = answered->get_future();
  std::thread reader([device, answered] {
    device->GetProperty("speaker_treble_level", [answered](auto r) { answered->set_value(std::move(r)); });
  });
  ASSERT_TRUE(WaitUntil([&] { return bus.Stats(bar->Id()).waitingReads > 0; }));
  const std::size_t sent = bus.Written(bar->Id()).size();

  manager_.reset();
  const bool ended = answer.wait_for(5s) == std::future_status::ready;
  // The exchange at the bar gives up after the read in flight.
  EXPECT_TRUE(WaitUntil([&] { return bus.Stats(bar->Id()).waitingReads == 0; }, 5s));
  EXPECT_EQ(bus.Written(bar->Id()).size(), sent);
  bus.SetFaults(bar->Id(), {});  // lets a read that went on end, for the join
  reader.join();
  ASSERT_TRUE(ended) << "the read went on after the teardown";
  const auto response = answer.get();
  EXPECT_EQ(response->statusName, "ErrorTransport");
  EXPECT_EQ(response->message, "The configuration agent was shut down before the command completed.");
}

}  // namespace
}  // namespace bexlon::testing
