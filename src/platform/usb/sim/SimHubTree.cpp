// The hub tree of the simulated bus: controllers, hubs and ports answering
// the hub I/O controls with the Windows byte layouts.
#include <algorithm>
#include <cstring>
#include <map>

#include "platform/ByteOrder.h"
#include "platform/Text.h"
#include "platform/hub/NodeReplies.h"
#include "platform/usb/sim/SimulatedBus.h"

namespace bexlon::platform::usb::sim {

namespace {

const wchar_t* kHubClassSuffix = L"#{f18a0e88-c30c-11d0-8815-00a0c906bed8}";

// Controller n names its root hub by its number alone, so controller 0 gives a name starting
// USB#ROOT_HUB30#4&0&0&0. Control hands this name out and OpenNode builds it again to compare, so
// both must go through this function.
std::wstring RootHubName(std::uint32_t controller) {
  return L"USB#ROOT_HUB30#4&" + std::to_wstring(controller) + L"&0&0" + kHubClassSuffix;
}
// The hub id makes each name unique. The vendor and product numbers in the text are the ones
// ConnectionInformation reports for a hub, so change them together.
std::wstring ChildHubName(std::uint32_t hub) {
  return L"USB#VID_2109&PID_2817#5&" + std::to_wstring(hub) + L"&0&1" + kHubClassSuffix;
}

// What sits on one port. For a hub only `hub` counts and `spec` stays default; for a device `hub`
// is 0 and `spec` is a copy taken at snapshot time.
struct Occupant {
  bool isHub = false;
  Bus::HubId hub = 0;
  DeviceSpec spec;
};

}  // namespace

// An open controller or hub that stores only its number and reads the bus anew on each hub call. A
// handle therefore follows later plugs and unplugs, and a hub handle fails with
// kDeviceNotConnected once its id is gone from the tree.
class SimHubNode final : public hub::UsbNode {
 public:
  SimHubNode(Bus& bus, bool controller, std::uint32_t index)
      : bus_(bus), controller_(controller), index_(index) {}

  // Sorts a request in three stages: a controller knows only its root hub's name, node information
  // needs no input, and the remaining codes begin their input with a port number that is checked
  // before the code is looked at.
  Win32Error Control(std::uint32_t code, const std::uint8_t* in, std::size_t inLength, std::uint8_t* out,
                     std::size_t outLength, std::size_t& returned) override {
    returned = 0;
    // Buffered calls: the input is read before the output is written.
    std::vector<std::uint8_t> input(in, in + (in ? inLength : 0));
    // A controller's answer comes from its index alone, so no snapshot is taken for it.
    if (controller_) {
      if (code != hub::kIoctlGetRootHubName) return err::kInvalidParameter;
      return hub::NameReply(RootHubName(index_), 0, out, outLength, returned);
    }
    Bus::HubNode node;
    std::map<std::uint8_t, Occupant> ports;
    if (!Snapshot(node, ports)) return err::kDeviceNotConnected;
    if (code == hub::kIoctlGetNodeInformation) {
      return hub::NodeInformationReply(node.ports, out, outLength, returned);
    }
    // The port number is read from the first four input bytes, so shorter input is refused before
    // the read.
    if (input.size() < 4) return err::kInvalidParameter;
    const std::uint32_t port = GetLe32(input.data());
    // Ports count from 1. As node.ports is a byte, passing this check also means the cast below
    // loses nothing.
    if (port == 0 || port > node.ports) return err::kInvalidParameter;
    auto it = ports.find(static_cast<std::uint8_t>(port));
    const Occupant* occupant = it == ports.end() ? nullptr : &it->second;
    switch (code) {
      case hub::kIoctlGetNodeConnectionInformationEx:
        return ConnectionInformation(port, occupant, out, outLength, returned);
      case hub::kIoctlGetNodeConnectionInformationExV2: {
        if (outLength < hub::kConnectionInformationExV2Size || input.size() < 16)
          return err::kInvalidParameter;
        if (occupant && !occupant->isHub && occupant->spec.hubFaults.connectionInfoV2Fails) {
          return err::kGenFailure;
        }
        // Super gives 1 and SuperPlus gives 5, keeping the Super bit. Hubs, empty ports and slower
        // devices stay at 0.
        std::uint32_t flags = 0;
        if (occupant && !occupant->isHub) {
          if (occupant->spec.speed == UsbSpeed::Super) flags = 0x1;
          if (occupant->spec.speed == UsbSpeed::SuperPlus) flags = 0x1 | 0x4;
        }
        hub::ConnectionInformationV2Reply(port, input, flags, out, returned);
        return err::kOk;
      }
      case hub::kIoctlGetNodeConnectionName: {
        // Only a port holding another hub has a name to give; a plain device or an empty port is
        // refused.
        if (!occupant || !occupant->isHub) return err::kInvalidParameter;
        if (HubNameUnreadable(occupant->hub)) return err::kGenFailure;
        // The port number is written straight into the buffer before NameReply sees it, so the
        // room for its four bytes must be checked here.
        if (outLength < 4) return err::kInsufficientBuffer;
        PutLe32(out, port);
        return hub::NameReply(ChildHubName(occupant->hub), 4, out, outLength, returned);
      }
      case hub::kIoctlGetDescriptorFromNodeConnection:
        return Descriptor(input, occupant, out, outLength, returned);
      default:
        return err::kInvalidParameter;
    }
  }

 private:
  // Builds the port table of this hub from copies of the bus state, and returns false when the hub
  // is not in the tree. The hub copy and the device copy are taken one after the other, so a plug
  // in between may show in the second only.
  bool Snapshot(Bus::HubNode& node, std::map<std::uint8_t, Occupant>& ports) {
    std::map<Bus::HubId, Bus::HubNode> hubs;
    {
      // Held for the copy alone. PresentSpecs below takes the bus's mutex_, and
      // OpenPresentInterfaces takes sideMutex_ while holding mutex_, so keeping this lock until
      // then could deadlock.
      std::lock_guard<std::mutex> side(bus_.sideMutex_);
      hubs = bus_.hubs_;
    }
    auto self = hubs.find(index_);
    if (self == hubs.end()) return false;
    node = self->second;
    for (const auto& [id, hubNode] : hubs) {
      if (hubNode.parent == index_) ports[hubNode.parentPort] = Occupant{true, id, {}};
    }
    // Devices with a port of this hub first, then the root hub's
    // automatic placement in plug order.
    std::vector<std::pair<Bus::DeviceId, DeviceSpec>> specs = bus_.PresentSpecs();
    // Ports of the root hub that are spoken for, collected before any automatic placement. With a
    // hub on port 1 and a device fixed to port 3, devices without a port get 2, 4, 5 and so on,
    // even when plugged before the fixed one.
    std::map<std::uint8_t, bool> taken;
    if (index_ == Bus::kRootHub) {
      for (const auto& [id, hubNode] : hubs) {
        if (hubNode.parent == Bus::kRootHub) taken[hubNode.parentPort] = true;
      }
      for (const auto& entry : specs) {
        if (entry.second.port && entry.second.port->hub == Bus::kRootHub)
          taken[entry.second.port->port] = true;
      }
    }
    // Moves only forward. Marking a port as taken is what makes the search step past it for the
    // next device.
    std::uint8_t next = 1;
    for (auto& [id, spec] : specs) {
      if (spec.port) {
        if (spec.port->hub == index_) ports[spec.port->port] = Occupant{false, 0, spec};
        continue;
      }
      // Devices without a port appear under the first root hub only, so other hubs list just what
      // was assigned to them.
      if (index_ != Bus::kRootHub) continue;
      while (next <= node.ports && taken[next]) ++next;
      // With no free port left the device is missing from the tree. The loop goes on because a
      // later device may still have a fixed port here.
      if (next > node.ports) continue;
      taken[next] = true;
      // Placement is worked out afresh in each snapshot: with two such devices on ports 1 and 2,
      // unplugging the first moves the second to port 1.
      ports[next] = Occupant{false, 0, spec};
    }
    return true;
  }

  // Reads the live tree, since the snapshot holds only the parent's node. A hub that has gone
  // counts as readable.
  bool HubNameUnreadable(Bus::HubId hub) {
    std::lock_guard<std::mutex> side(bus_.sideMutex_);
    auto it = bus_.hubs_.find(hub);
    return it != bus_.hubs_.end() && it->second.nameUnreadable;
  }

  // Fills the fixed 35-byte part of the reply. An empty port still succeeds, with its index and
  // zeros elsewhere, and a zero connection status means no device in the Windows layout.
  static Win32Error ConnectionInformation(std::uint32_t port, const Occupant* occupant, std::uint8_t* out,
                                          std::size_t outLength, std::size_t& returned) {
    // Must come before the fill and the writes at fixed offsets below, which assume these 35 bytes
    // exist.
    if (outLength < 35) return err::kInsufficientBuffer;
    if (occupant && !occupant->isHub && occupant->spec.hubFaults.connectionInfoFails) return err::kGenFailure;
    std::fill_n(out, outLength, std::uint8_t{0});
    PutLe32(out + hub::conninfo::kConnectionIndex, port);
    if (occupant) {
      std::uint8_t* d = out + hub::conninfo::kDeviceDescriptor;
      const std::uint16_t vid = occupant->isHub ? 0x2109 : occupant->spec.vendorId;
      const std::uint16_t pid = occupant->isHub ? 0x2817 : occupant->spec.productId;
      // A USB device descriptor with class 9 for a hub. Bytes 8 to 11 are zero here and are
      // overwritten with the vendor and product ids, low byte first. The string indexes 1, 2 and 3
      // near the end make index 3 the serial number, which Descriptor relies on.
      const std::uint8_t fixed[18] = {18, 1, 0x10, 0x02, occupant->isHub ? std::uint8_t{9} : std::uint8_t{0},
                                      0,  0, 64,   0,    0,
                                      0,  0, 0x00, 0x01, 1,
                                      2,  3, 1};
      std::memcpy(d, fixed, sizeof fixed);
      PutLe16(d + 8, vid);
      PutLe16(d + 10, pid);
      out[hub::conninfo::kCurrentConfiguration] = 1;
      // Hubs, Super and SuperPlus devices all report high speed here; the V2 request is where the
      // faster ones show.
      std::uint8_t speed = hub::kUsbHighSpeed;
      if (!occupant->isHub && occupant->spec.speed == UsbSpeed::Low) speed = hub::kUsbLowSpeed;
      if (!occupant->isHub && occupant->spec.speed == UsbSpeed::Full) speed = hub::kUsbFullSpeed;
      out[hub::conninfo::kSpeed] = speed;
      out[hub::conninfo::kDeviceIsHub] = occupant->isHub ? 1 : 0;
      PutLe16(out + hub::conninfo::kDeviceAddress, static_cast<std::uint16_t>(port + 1));
      PutLe32(out + hub::conninfo::kConnectionStatus, hub::kDeviceConnected);
    }
    returned = 35;
    return err::kOk;
  }

  // Picks the descriptor bytes for a device and lets DescriptorReply lay them out behind the
  // request. Faults set on the device can replace the configuration or serial string, or make the
  // serial string fail.
  static Win32Error Descriptor(const std::vector<std::uint8_t>& input, const Occupant* occupant,
                               std::uint8_t* out, std::size_t outLength, std::size_t& returned) {
    if (input.size() < hub::kDescriptorRequestHeaderSize || outLength < hub::kDescriptorRequestHeaderSize) {
      return err::kInvalidParameter;
    }
    if (!occupant || occupant->isHub) return err::kGenFailure;
    // The high byte is the descriptor type and the low byte its index: 0x0303 asks for string 3,
    // the serial number.
    const std::uint16_t value = GetLe16(&input[6]);
    const std::uint8_t type = static_cast<std::uint8_t>(value >> 8);
    const std::uint8_t index = static_cast<std::uint8_t>(value & 0xFF);
    const HubFaults& faults = occupant->spec.hubFaults;
    std::vector<std::uint8_t> data;
    if (type == 2) {
      if (faults.configDescriptor) {
        data = *faults.configDescriptor;
      } else {
        // A 9-byte configuration followed by one 9-byte interface without endpoints, hence the
        // total length of 18.
        data = {9, 2, 18, 0, 1, 1, 0, 0x80, 50, 9, 4, 0, 0, 0, 0xFF, 0, 0, 0};
      }
    } else if (type == 3) {
      if (index == 0) {
        // String 0 lists the languages, here the single id 0x0409.
        data = {4, 3, 0x09, 0x04};
      } else if (index == 3) {
        if (faults.noSerialString) return err::kGenFailure;
        if (faults.stringDescriptor) {
          data = *faults.stringDescriptor;
        } else {
          data = WideToUtf16LeBytes(occupant->spec.serialNumber);
          // The length byte counts the two header bytes too and is computed before the insert:
          // serial AB is 4 bytes of UTF-16, so the header is 6, 3. It can describe at most 126
          // UTF-16 units.
          data.insert(data.begin(), {static_cast<std::uint8_t>(2 + data.size()), 3});
        }
      } else {
        data = WideToUtf16LeBytes(L"Simulated device");
        data.insert(data.begin(), {static_cast<std::uint8_t>(2 + data.size()), 3});
      }
    } else {
      return err::kGenFailure;
    }
    return hub::DescriptorReply(input, data, out, outLength, returned);
  }

  Bus& bus_;
  const bool controller_;
  const std::uint32_t index_;  // controller number or hub id
};

// Compares the path exactly, case included, with the names the tree hands out. sideMutex_ stays
// held throughout, which works because creating a node takes no lock.
std::shared_ptr<hub::UsbNode> Bus::OpenNode(const std::wstring& path, Win32Error& error) {
  std::lock_guard<std::mutex> side(sideMutex_);
  for (std::size_t c = 0; c < controllers_.size(); ++c) {
    if (path == ControllerPath(c)) {
      error = err::kOk;
      return std::make_shared<SimHubNode>(*this, true, static_cast<std::uint32_t>(c));
    }
  }
  for (const auto& [id, node] : hubs_) {
    // Parent 0 marks a root hub, which is named by its controller; other hubs are named by their
    // own id.
    const std::wstring name = node.parent == 0 ? RootHubName(node.controller) : ChildHubName(id);
    if (path == L"\\\\.\\" + name) {
      error = err::kOk;
      return std::make_shared<SimHubNode>(*this, false, id);
    }
  }
  error = err::kFileNotFound;
  return nullptr;
}

Bus::HubId Bus::AddController(std::uint8_t ports) {
  std::lock_guard<std::mutex> side(sideMutex_);
  const HubId id = nextHub_++;
  // The controller number is the list size before the push below, so it equals the position that
  // ControllerPath and RootHubName are built from.
  hubs_[id] = HubNode{0, 0, ports, static_cast<std::uint32_t>(controllers_.size()), false};
  controllers_.push_back(id);
  return id;
}

Bus::HubId Bus::AddHub(HubId parent, std::uint8_t port, std::uint8_t ports) {
  std::lock_guard<std::mutex> side(sideMutex_);
  const HubId id = nextHub_++;
  // A hub inherits its parent's controller number, or 0 when the parent is unknown. The parent and
  // port are stored unchecked, and a port above the parent's count cannot be queried, since
  // Control refuses it.
  const std::uint32_t controller = hubs_.count(parent) ? hubs_[parent].controller : 0;
  hubs_[id] = HubNode{parent, port, ports, controller, false};
  return id;
}

void Bus::SetHubNameUnreadable(HubId hub) {
  std::lock_guard<std::mutex> side(sideMutex_);
  auto it = hubs_.find(hub);
  if (it != hubs_.end()) it->second.nameUnreadable = true;
}

// Returns to a single root hub and restarts the ids, so a hub added later can get an id used
// before, and an old handle with that id then answers for the new hub. Unreadable-name marks go as
// well.
void Bus::ResetHubTree() {
  std::lock_guard<std::mutex> side(sideMutex_);
  hubs_ = {{kRootHub, HubNode{0, 0, kRootPorts, 0, false}}};
  controllers_ = {kRootHub};
  nextHub_ = kRootHub + 1;
}

}  // namespace bexlon::platform::usb::sim
