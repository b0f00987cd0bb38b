/*
 * Builds a fake USB tree out of umockdev's sysfs and /dev directories and lets test code answer
 * what programs do on the device nodes. A NodeHandler attached to a node receives each ioctl, read
 * and write as a shared NodeCall, which it may complete at once or keep and complete later. The
 * functions below the testbed turn one UsbDeviceSpec into attributes, uevent properties and binary
 * descriptors, so these views of a device agree. Devices are added from the top down: the root hub
 * first, then a device, its interfaces, and their HID or other nodes. Removal runs the other way
 * and clears what umockdev leaves behind, so that the same names can be used again.
 */
#include "Testbed.h"

#include <dirent.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <umockdev.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace bexlon::testing::linuxbed {

namespace fs = std::filesystem;

namespace {

UMockdevIoctlData* Data(void* p) { return static_cast<UMockdevIoctlData*>(p); }

// Lowercase and zero-padded without a prefix, as sysfs writes ids: Hex(0x5C93, 4) is "5c93" and
// Hex(2, 4) is "0002". `digits` is a minimum, so a longer value is not cut.
std::string Hex(unsigned value, int digits) {
  char text[16];
  std::snprintf(text, sizeof text, "%0*x", digits, value);
  return text;
}

// A NULL-terminated array of the pairs' texts, alive as long as `pairs`.
std::vector<gchar*> Flatten(const Pairs& pairs) {
  std::vector<gchar*> out;
  // Keys and values alternate, so one pair gives three entries: key, value, and the NULL that ends
  // the array.
  for (const auto& [key, value] : pairs) {
    out.push_back(const_cast<gchar*>(key.c_str()));
    out.push_back(const_cast<gchar*>(value.c_str()));
  }
  out.push_back(nullptr);
  return out;
}

// Low byte first, the order of USB descriptors: 0x0200 is appended as 00 02.
void Put16(std::vector<std::uint8_t>& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value & 0xFF));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
}

}  // namespace

// ------------------------------------------------------------------ NodeCall

NodeCall::NodeCall(Kind kind, _UMockdevIoctlClient* client)
    : kind_(kind), client_(static_cast<UMockdevIoctlClient*>(g_object_ref(client))) {}

// A call that the handler dropped without an answer is failed with EIO, since its client would
// otherwise stay blocked in the system call. This comes first because the answer still needs
// client_, whose reference is released last.
NodeCall::~NodeCall() {
  if (!Completed()) Fail(EIO);
  for (void* p : pointees_) g_object_unref(p);
  if (argument_ != nullptr) g_object_unref(argument_);
  g_object_unref(client_);
}

unsigned long NodeCall::Request() const { return umockdev_ioctl_client_get_request(client_); }

std::string NodeCall::DevNode() const {
  const gchar* node = umockdev_ioctl_client_get_devnode(client_);
  return node != nullptr ? node : "";
}

// For requests whose argument is read as a plain number: the raw bytes of the argument word are
// taken as they are and no pointer is followed. A missing argument, or one shorter than an
// unsigned long, reads as 0.
unsigned long NodeCall::ArgumentValue() const {
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client_);
  unsigned long value = 0;
  if (arg != nullptr && arg->data_len >= static_cast<gint>(sizeof value)) {
    std::copy_n(arg->data, sizeof value, reinterpret_cast<std::uint8_t*>(&value));
  }
  return value;
}

// Follows the pointer passed to the ioctl and returns the `length` bytes it points at, or null
// when they cannot be resolved. The block is kept after the first success, so that call fixes the
// length: a later call gets the same block whatever length it asks for.
std::uint8_t* NodeCall::Argument(std::size_t length) {
  if (argument_ == nullptr) {
    GError* error = nullptr;
    argument_ = umockdev_ioctl_data_resolve(umockdev_ioctl_client_get_arg(client_), 0, length, &error);
    if (error != nullptr) g_error_free(error);
  }
  return argument_ != nullptr ? Data(argument_)->data : nullptr;
}

// Follows a pointer stored `offset` bytes into the block that Argument resolved, so Argument must
// have succeeded before; otherwise the result is null. The resolved block is held in pointees_,
// which keeps the returned address valid until this NodeCall is destroyed.
std::uint8_t* NodeCall::Pointee(std::size_t offset, std::size_t length) {
  if (argument_ == nullptr) return nullptr;
  GError* error = nullptr;
  UMockdevIoctlData* child = umockdev_ioctl_data_resolve(Data(argument_), offset, length, &error);
  if (error != nullptr) g_error_free(error);
  if (child == nullptr) return nullptr;
  pointees_.push_back(child);
  return child->data;
}

// Stores the address of the block that `other` was given into the pointer variable this call's
// argument points at. It serves requests that hand back a pointer submitted by an earlier call.
// The other call must still hold its resolved argument, and false means that nothing was stored.
bool NodeCall::PointArgumentTo(NodeCall& other) {
  if (other.argument_ == nullptr) return false;
  GError* error = nullptr;
  UMockdevIoctlData* slot =
      umockdev_ioctl_data_resolve(umockdev_ioctl_client_get_arg(client_), 0, sizeof(void*), &error);
  if (error != nullptr) g_error_free(error);
  if (slot == nullptr) return false;
  pointees_.push_back(slot);
  return umockdev_ioctl_data_set_ptr(slot, 0, Data(other.argument_)) != FALSE;
}

// The bytes of a read or write lie directly in the call's argument, so unlike Argument there is no
// pointer to resolve first.
std::uint8_t* NodeCall::Buffer() { return umockdev_ioctl_client_get_arg(client_)->data; }

std::size_t NodeCall::Length() const {
  // umockdev's length is signed; a negative one would turn into a huge size_t, so it counts as 0.
  const gint length = umockdev_ioctl_client_get_arg(client_)->data_len;
  return length > 0 ? static_cast<std::size_t>(length) : 0;
}

// The first completion wins and later ones do nothing, so an answer and a cancellation may race
// from two threads. The flag is claimed under the lock, but umockdev is called after the lock is
// released, so that mutex_ is not held during foreign code.
void NodeCall::Complete(long result, int error) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (completed_) return;
    completed_ = true;
  }
  umockdev_ioctl_client_complete(client_, result, error);
}

bool NodeCall::Completed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return completed_;
}

// ------------------------------------------------------------------ Testbed

struct Testbed::Attachment {
  // The path as a client opens it, such as "/dev/hidraw0", without the testbed's root directory.
  std::string devNode;
  std::shared_ptr<NodeHandler> handler;
  // Holds one reference, which ~Testbed releases; destroying an Attachment alone does not release
  // it.
  UMockdevIoctlBase* base = nullptr;
  // Detached when its device was removed; kept alive for the clients that
  // still hold the node open.
  bool detached = false;

  // Each signal holds the handler itself (released with the signal, when
  // the base goes): umockdev's thread may still signal a client that
  // connects or vanishes after the testbed let go of the node.
  using HandlerRef = std::shared_ptr<NodeHandler>;
  void Connect(const char* signal, GCallback callback) {
    // `data` is a heap copy of the shared_ptr for this one connection, and the lambda is its
    // destroy notification. Five connected signals therefore hold five references to the handler,
    // each freed on its own.
    g_signal_connect_data(
        base, signal, callback, new HandlerRef(handler),
        [](gpointer data, GClosure*) { delete static_cast<HandlerRef*>(data); },
        static_cast<GConnectFlags>(0));
  }
  static NodeHandler& HandlerOf(gpointer data) { return **static_cast<HandlerRef*>(data); }

  // TRUE tells umockdev that the call is taken care of, so the client waits until the NodeCall is
  // completed. The handler may thus return first, provided it keeps the shared_ptr; if it neither
  // keeps nor completes it, the NodeCall's destructor answers with EIO.
  static gboolean OnCall(NodeCall::Kind kind, UMockdevIoctlClient* client, gpointer data) {
    HandlerOf(data).Handle(std::make_shared<NodeCall>(kind, client));
    return TRUE;
  }
  static gboolean OnIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer data) {
    return OnCall(NodeCall::Kind::Ioctl, client, data);
  }
  static gboolean OnRead(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer data) {
    return OnCall(NodeCall::Kind::Read, client, data);
  }
  static gboolean OnWrite(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer data) {
    return OnCall(NodeCall::Kind::Write, client, data);
  }
  static void OnConnected(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer data) {
    HandlerOf(data).Opened(client);
  }
  static void OnVanished(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer data) {
    HandlerOf(data).Closed(client);
  }
};

Testbed::Testbed() : bed_(umockdev_testbed_new()) {
  // Without the wrapper's preloaded library, file accesses would reach the machine's real /sys and
  // /dev instead of the testbed, so the construction fails at once.
  if (!umockdev_in_mock_environment()) {
    throw std::runtime_error("the Linux backend tests must run under umockdev-wrapper");
  }
}

// Nodes are detached while bed_ still exists, and bed_ itself goes last. Attachments marked
// detached, and those in replaced_, were taken off the testbed earlier and only have their base
// reference left to release.
Testbed::~Testbed() {
  for (auto& attachment : attachments_) {
    if (!attachment->detached) umockdev_testbed_detach_ioctl(bed_, attachment->devNode.c_str(), nullptr);
    g_object_unref(attachment->base);
  }
  attachments_.clear();
  for (auto& attachment : replaced_) g_object_unref(attachment->base);
  replaced_.clear();
  g_object_unref(bed_);
}

// The directory that holds the fake trees: Root() + "/dev/hidraw0" is the file behind the node
// "/dev/hidraw0". The returned copy lets the C string be freed here.
std::string Testbed::Root() const {
  gchar* root = umockdev_testbed_get_root_dir(bed_);
  std::string out = root;
  g_free(root);
  return out;
}

std::string Testbed::AddDevice(const std::string& subsystem, const std::string& name,
                               const std::string& parent, const Pairs& attributes, const Pairs& properties) {
  // A device with a number carries it in its uevent too, as the kernel's
  // do: libudev takes a device's number from there.
  Pairs withNumber = properties;
  // An attribute "dev" of "189:1" adds MAJOR=189 and MINOR=1; a value without a colon adds
  // nothing.
  for (const auto& [key, value] : attributes) {
    const std::size_t colon = value.find(':');
    if (key != "dev" || colon == std::string::npos) continue;
    withNumber.emplace_back("MAJOR", value.substr(0, colon));
    withNumber.emplace_back("MINOR", value.substr(colon + 1));
  }
  // Both arrays point into `attributes` and `withNumber`, so these must not change or go away
  // before umockdev has been called.
  std::vector<gchar*> attrs = Flatten(attributes);
  std::vector<gchar*> props = Flatten(withNumber);
  gchar* path =
      umockdev_testbed_add_devicev(bed_, subsystem.c_str(), name.c_str(),
                                   parent.empty() ? nullptr : parent.c_str(), attrs.data(), props.data());
  if (path == nullptr) throw std::runtime_error("umockdev cannot add " + name);
  std::string out = path;
  g_free(path);
  return out;
}

void Testbed::SetAttribute(const std::string& sysPath, const std::string& name, const std::string& value) {
  umockdev_testbed_set_attribute(bed_, sysPath.c_str(), name.c_str(), value.c_str());
}

void Testbed::SetBinaryAttribute(const std::string& sysPath, const std::string& name,
                                 const std::vector<std::uint8_t>& value) {
  // The size is passed along with the bytes, so the value may contain zeros, as descriptors do.
  std::vector<guint8> copy(value.begin(), value.end());
  umockdev_testbed_set_attribute_binary(bed_, sysPath.c_str(), name.c_str(), copy.data(),
                                        static_cast<gint>(copy.size()));
}

void Testbed::SetLink(const std::string& sysPath, const std::string& name, const std::string& target) {
  umockdev_testbed_set_attribute_link(bed_, sysPath.c_str(), name.c_str(), target.c_str());
}

// Routes the node's calls to `handler`, creating an empty file for the node if there is none. A
// live attachment of the same node is replaced: it is detached first and then parked in replaced_,
// which keeps its base alive for clients that opened the node before.
void Testbed::AttachNode(const std::string& devNode, std::shared_ptr<NodeHandler> handler) {
  const fs::path file = Root() + devNode;
  fs::create_directories(file.parent_path());
  if (!fs::exists(file)) std::ofstream(file.string()).close();
  for (auto it = attachments_.begin(); it != attachments_.end(); ++it) {
    // A node of a removed device is detached already (Remove).
    if ((*it)->devNode != devNode || (*it)->detached) continue;
    umockdev_testbed_detach_ioctl(bed_, devNode.c_str(), nullptr);
    replaced_.push_back(std::move(*it));
    // Erasing invalidates the iterator, so the loop has to end here. One pass is enough because a
    // node has at most one attachment that is not detached.
    attachments_.erase(it);
    break;
  }
  auto attachment = std::make_unique<Attachment>();
  attachment->devNode = devNode;
  attachment->handler = std::move(handler);
  attachment->base = umockdev_ioctl_base_new();
  // The signals are connected before the base is attached, so that the first client to open the
  // node already finds its handler.
  attachment->Connect("handle-ioctl", G_CALLBACK(&Attachment::OnIoctl));
  attachment->Connect("handle-read", G_CALLBACK(&Attachment::OnRead));
  attachment->Connect("handle-write", G_CALLBACK(&Attachment::OnWrite));
  attachment->Connect("client-connected", G_CALLBACK(&Attachment::OnConnected));
  attachment->Connect("client-vanished", G_CALLBACK(&Attachment::OnVanished));
  GError* error = nullptr;
  if (!umockdev_testbed_attach_ioctl(bed_, devNode.c_str(), attachment->base, &error)) {
    const std::string text = error != nullptr ? error->message : "unknown error";
    if (error != nullptr) g_error_free(error);
    // The attachment is not in attachments_ yet, so ~Testbed would not release this reference.
    g_object_unref(attachment->base);
    throw std::runtime_error("umockdev cannot attach " + devNode + ": " + text);
  }
  attachments_.push_back(std::move(attachment));
}

void Testbed::RemoveNodeFile(const std::string& devNode) {
  std::error_code ignored;
  // A node file that is already gone is not an error.
  fs::remove(Root() + devNode, ignored);
}

// With mode 0 an open fails with EACCES for an ordinary user; a process running as root is not
// held back by the mode.
void Testbed::DenyNode(const std::string& devNode) { ::chmod((Root() + devNode).c_str(), 0); }

namespace {

// Whether a local datagram socket of this process holds a datagram not yet
// received. The testbed's udev monitor sockets are such sockets.
bool AMonitorSocketHoldsADatagram() {
  DIR* const fds = ::opendir("/proc/self/fd");
  // If the descriptors cannot be listed the answer is "nothing pending", so Uevent goes on without
  // waiting.
  if (fds == nullptr) return false;
  bool holds = false;
  while (const dirent* entry = ::readdir(fds)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    // Skips "." and "..", which are not numbers, and the descriptor of this directory listing
    // itself.
    if (end == entry->d_name || *end != '\0' || fd == ::dirfd(fds)) continue;
    struct stat info {};
    // Another thread may close a descriptor between the listing and these calls; a failing call
    // just passes over the entry.
    if (::fstat(static_cast<int>(fd), &info) != 0 || !S_ISSOCK(info.st_mode)) continue;
    int value = 0;
    socklen_t length = sizeof value;
    if (::getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_DOMAIN, &value, &length) != 0 || value != AF_UNIX)
      continue;
    // getsockopt writes the length back, so it is set again before the second query.
    length = sizeof value;
    if (::getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_TYPE, &value, &length) != 0 || value != SOCK_DGRAM)
      continue;
    int pending = 0;
    // For a local datagram socket this is the size of the next waiting datagram, and 0 when the
    // queue is empty.
    if (::ioctl(static_cast<int>(fd), SIOCINQ, &pending) == 0 && pending > 0) {
      holds = true;
      break;
    }
  }
  ::closedir(fds);
  return holds;
}

}  // namespace

void Testbed::Uevent(const std::string& sysPath, const std::string& action) {
  // umockdev hands a uevent to every monitor socket of the process without
  // waiting, and aborts the process when one's queue is full: a local
  // datagram queue holds net.unix.max_dgram_qlen datagrams, 10 by default,
  // which a plug's burst outruns when the machine is busy and the monitor's
  // thread is not scheduled. The kernel would drop such uevents and tell the
  // monitor (ENOBUFS), which the overflow test reaches through its seam. So
  // the next uevent waits, for a while at most, until the monitors have
  // received the ones before it.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
  // A socket that nobody reads costs each uevent the full 200 ms, after which the uevent is sent
  // all the same.
  while (AMonitorSocketHoldsADatagram() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  umockdev_testbed_uevent(bed_, sysPath.c_str(), action.c_str());
}

// Works in three steps whose order matters: collect the devices from the directory tree, announce
// each removal while its uevent file can still be read, and only then delete directories, nodes
// and links.
void Testbed::Remove(const std::string& sysPath) {
  // Every device directory at and below the path (a directory with a
  // uevent file), deepest first, as the kernel reports a removal.
  const fs::path top = Root() + sysPath;
  std::vector<std::string> devices;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(top, error); !error && it != fs::end(it);
       it.increment(error)) {
    // is_directory follows links, so a link to another device's directory would otherwise be taken
    // for a device below this one.
    if (it->is_symlink()) {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_directory() && fs::exists(it->path() / "uevent")) {
      devices.push_back(it->path().string().substr(Root().size()));
    }
  }
  // A child's path extends its parent's and is therefore longer, so sorting by length puts
  // "/a/b/c" ahead of "/a/b". The order among unrelated devices does not matter.
  std::sort(devices.begin(), devices.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  // The iterator yields only what lies below `top`, so the removed device itself is added here,
  // after all its descendants.
  devices.push_back(sysPath);
  std::vector<std::string> nodes;
  for (const auto& device : devices) {
    std::ifstream uevent(Root() + device + "/uevent");
    for (std::string line; std::getline(uevent, line);) {
      if (line.rfind("DEVNAME=", 0) != 0) continue;
      const std::string name = line.substr(8);
      // Both forms of DEVNAME end up the same: "hidraw0" and "/dev/hidraw0" give "/dev/hidraw0",
      // the form attachments are stored under.
      nodes.push_back(name.rfind("/dev/", 0) == 0 ? name : "/dev/" + name);
    }
    Uevent(device, "remove");
  }
  umockdev_testbed_remove_device(bed_, sysPath.c_str());
  for (const auto& node : nodes) {
    RemoveNodeFile(node);
    // umockdev keeps the node's device number ("dev/.node/hidraw0") and its
    // handler; both go, so that a device can be added with that node again.
    std::error_code ignored;
    // Cutting the five characters of "/dev/" and replacing the slashes turns
    // "/dev/bus/usb/001/002" into "bus_usb_001_002".
    std::string info = node.substr(5);
    std::replace(info.begin(), info.end(), '/', '_');
    fs::remove(Root() + "/dev/.node/" + info, ignored);
    for (auto& attachment : attachments_) {
      if (attachment->devNode != node || attachment->detached) continue;
      umockdev_testbed_detach_ioctl(bed_, node.c_str(), nullptr);
      // The entry stays in attachments_ because its base is released only by ~Testbed; the mark
      // keeps it from being detached twice and lets AttachNode add a new one for the same node.
      attachment->detached = true;
    }
  }
  // The links that pointed at the removed devices (/sys/bus/*/devices,
  // /sys/class/*, /sys/dev/char), so that a device of the same name can come
  // back.
  for (const char* dir : {"/sys/bus", "/sys/class", "/sys/dev"}) {
    for (auto it = fs::recursive_directory_iterator(Root() + dir, error); !error && it != fs::end(it);
         it.increment(error)) {
      // exists() follows the link, so a link whose target has just been removed counts as missing
      // and is deleted.
      if (it->is_symlink() && !fs::exists(it->path())) fs::remove(it->path(), error);
    }
    error.clear();
  }
}

// ------------------------------------------------------------------ capabilities

// ------------------------------------------------------------------ USB trees

std::vector<std::uint8_t> DescriptorsOf(const UsbDeviceSpec& spec) {
  // The result is a device descriptor followed by a single configuration with all interfaces. Any
  // speed other than these three is described as USB 2.0, including one that is misspelt.
  const bool superSpeed = spec.speed == "5000" || spec.speed == "10000" || spec.speed == "20000";
  std::vector<std::uint8_t> out = {18, 1};
  Put16(out, superSpeed ? 0x0320 : 0x0200);
  // SuperSpeed gives the packet size of endpoint 0 as a power of two, 9 for 512 bytes, while USB
  // 2.0 gives it directly as 64.
  out.insert(out.end(), {spec.deviceClass, 0, 0, static_cast<std::uint8_t>(superSpeed ? 9 : 64)});
  Put16(out, spec.vendorId);
  Put16(out, spec.productId);
  Put16(out, spec.bcdDevice);
  // String index 0 means "no string", so a device without a serial number must not refer to index
  // 3.
  out.insert(out.end(), {1, 2, static_cast<std::uint8_t>(spec.serial.empty() ? 0 : 3), 1});

  // Built before the configuration header, which has to state the total length. One HID interface
  // with one endpoint takes 9 + 9 + 7 = 25 bytes, so the header says 9 + 25 = 34.
  std::vector<std::uint8_t> body;
  for (const InterfaceSpec& i : spec.interfaces) {
    for (std::size_t alt = 0; alt < i.settings.size(); ++alt) {
      const auto& setting = i.settings[alt];
      // Each alternate setting repeats the interface number with its own `alt` and endpoint count;
      // the configuration header still counts the interface once.
      body.insert(body.end(), {9, 4, i.number, static_cast<std::uint8_t>(alt),
                               static_cast<std::uint8_t>(setting.endpoints.size()), i.interfaceClass,
                               i.subClass, i.protocol, 0});
      if (i.interfaceClass == 3) {
        // The leading length of 9 includes the two bytes of the report descriptor's size appended
        // next, which must match the descriptor that AddHidNode publishes.
        body.insert(body.end(), {9, 0x21, 0x11, 0x01, 0, 1, 0x22});
        Put16(body, static_cast<std::uint16_t>(i.reportDescriptor.size()));
      }
      for (const EndpointSpec& e : setting.endpoints) {
        body.insert(body.end(), {7, 5, e.address, e.attributes});
        Put16(body, e.maxPacketSize);
        body.push_back(e.interval);
      }
    }
  }
  out.insert(out.end(), {9, 2});
  Put16(out, static_cast<std::uint16_t>(9 + body.size()));
  out.insert(out.end(), {static_cast<std::uint8_t>(spec.interfaces.size()), 1, 0, 0x80, 250});
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

namespace {

// Resolves the link under /sys/bus/usb/devices to the device's real directory and cuts off the
// root, which gives the form that AddDevice takes as parent. A device not yet added has no link,
// and the call throws.
std::string SysPathOf(Testbed& bed, const std::string& sysName) {
  const fs::path link = bed.Root() + "/sys/bus/usb/devices/" + sysName;
  std::error_code error;
  const fs::path real = fs::canonical(link, error);
  if (error) throw std::runtime_error("no USB device " + sysName + " in the testbed");
  return real.string().substr(bed.Root().size());
}

Pairs DeviceAttributes(const UsbDeviceSpec& spec) {
  // The kernel's numbering, with 128 minors per bus: bus 1 device 2 gets 1, and bus 2 device 3
  // gets 128 + 2 = 130. Bus and device numbers start at 1.
  const unsigned minor = (spec.busNumber - 1u) * 128u + spec.deviceNumber - 1u;
  Pairs attributes = {{"idVendor", Hex(spec.vendorId, 4)},
                      {"idProduct", Hex(spec.productId, 4)},
                      {"bcdDevice", Hex(spec.bcdDevice, 4)},
                      {"bDeviceClass", Hex(spec.deviceClass, 2)},
                      {"bNumConfigurations", "1"},
                      {"bConfigurationValue", spec.authorized ? "1" : ""},
                      {"authorized", spec.authorized ? "1" : "0"},
                      {"bNumInterfaces", " " + std::to_string(spec.interfaces.size())},
                      {"speed", spec.speed},
                      {"busnum", std::to_string(spec.busNumber)},
                      {"devnum", std::to_string(spec.deviceNumber)},
                      {"maxchild", std::to_string(spec.ports)},
                      {"dev", "189:" + std::to_string(minor)}};
  // An empty text leaves the attribute out altogether, as sysfs has no such file for a device
  // without that string.
  if (!spec.serial.empty()) attributes.emplace_back("serial", spec.serial);
  if (!spec.manufacturer.empty()) attributes.emplace_back("manufacturer", spec.manufacturer);
  if (!spec.product.empty()) attributes.emplace_back("product", spec.product);
  return attributes;
}

std::string UsbfsNode(std::uint8_t bus, std::uint8_t device) {
  char text[32];
  std::snprintf(text, sizeof text, "/dev/bus/usb/%03u/%03u", bus, device);
  return text;
}

// "5c93/2/100": the PRODUCT property of a device and its interfaces.
std::string ProductOf(const UsbDeviceSpec& spec) {
  char product[32];
  std::snprintf(product, sizeof product, "%x/%x/%x", spec.vendorId, spec.productId, spec.bcdDevice);
  return product;
}

void CreateNodeFile(Testbed& bed, const std::string& devNode) {
  const fs::path file = bed.Root() + devNode;
  fs::create_directories(file.parent_path());
  // An existing file is left alone, such as one that AttachNode has already made for the node.
  if (!fs::exists(file)) std::ofstream(file.string()).close();
}

}  // namespace

// Must come before any device on the bus, because AddUsbDevice looks for its parent "usb<bus>"
// here. The hub takes device number 1, so devices on the bus need higher ones. Its interface
// appears in the descriptors only; no interface directory is made.
std::string AddRootHub(Testbed& bed, std::uint8_t bus, std::uint8_t ports, const std::string& speed) {
  UsbDeviceSpec hub;
  hub.vendorId = 0x1D6B;
  hub.productId = speed == "480" ? 0x0002 : 0x0003;
  hub.deviceClass = 9;
  hub.serial = "0000:00:14.0";
  hub.manufacturer = "Linux xhci-hcd";
  hub.product = "xHCI Host Controller";
  hub.speed = speed;
  hub.busNumber = bus;
  hub.deviceNumber = 1;
  hub.sysName = "usb" + std::to_string(bus);
  hub.ports = ports;
  InterfaceSpec hubInterface;
  hubInterface.interfaceClass = 9;
  hubInterface.settings = {AltSettingSpec{{EndpointSpec{0x81, 3, 4, 12}}}};
  hub.interfaces = {hubInterface};
  const std::string devNode = UsbfsNode(bus, 1);
  Pairs properties = {{"DEVTYPE", "usb_device"}, {"DEVNAME", devNode}};
  const std::string path = bed.AddDevice("usb", hub.sysName, "", DeviceAttributes(hub), properties);
  bed.SetBinaryAttribute(path, "descriptors", DescriptorsOf(hub));
  CreateNodeFile(bed, devNode);
  return path;
}

UsbDeviceNodes AddUsbDevice(Testbed& bed, const UsbDeviceSpec& spec, int& nextHid,
                            const BeforeNode& beforeNode) {
  // "1-1.4" sits on the hub "1-1", which must have been added already; "1-1" has no dot and sits
  // on the root hub "usb1" of its bus.
  const std::size_t dot = spec.sysName.rfind('.');
  const std::string parentName =
      dot != std::string::npos ? spec.sysName.substr(0, dot) : "usb" + std::to_string(spec.busNumber);
  const std::string parent = SysPathOf(bed, parentName);

  UsbDeviceNodes nodes;
  nodes.usbfsNode = UsbfsNode(spec.busNumber, spec.deviceNumber);
  char busText[8];
  char deviceText[8];
  std::snprintf(busText, sizeof busText, "%03u", spec.busNumber);
  std::snprintf(deviceText, sizeof deviceText, "%03u", spec.deviceNumber);
  const Pairs properties = {{"DEVTYPE", "usb_device"},    {"DEVNAME", nodes.usbfsNode},
                            {"PRODUCT", ProductOf(spec)}, {"TYPE", std::to_string(spec.deviceClass) + "/0/0"},
                            {"BUSNUM", busText},          {"DEVNUM", deviceText}};
  nodes.sysPath = bed.AddDevice("usb", spec.sysName, parent, DeviceAttributes(spec), properties);
  bed.SetBinaryAttribute(nodes.sysPath, "descriptors", DescriptorsOf(spec));
  CreateNodeFile(bed, nodes.usbfsNode);
  // Sized even for an unauthorized device, so that a later AddInterfaces can fill the entries by
  // index. An interface without a node keeps an empty text.
  nodes.interfacePaths.resize(spec.interfaces.size());
  nodes.interfaceNodes.resize(spec.interfaces.size());
  // An unauthorized device shows no interfaces until AddInterfaces is called for it.
  if (spec.authorized) AddInterfaces(bed, spec, nodes, nextHid, beforeNode);
  return nodes;
}

void AddInterfaces(Testbed& bed, const UsbDeviceSpec& spec, UsbDeviceNodes& nodes, int& nextHid,
                   const BeforeNode& beforeNode) {
  // Completes a device that was added unauthorized; for one that was authorized from the start
  // these two values stay the same.
  bed.SetAttribute(nodes.sysPath, "authorized", "1");
  bed.SetAttribute(nodes.sysPath, "bConfigurationValue", "1");
  const std::string product = ProductOf(spec);
  // `index` is the position in spec.interfaces and the key to both vectors in `nodes`; the
  // interface number, which may differ, is only used for names and attributes. Each interface
  // needs at least one setting, since the first supplies the endpoint count.
  for (std::size_t index = 0; index < spec.interfaces.size(); ++index) {
    const InterfaceSpec& i = spec.interfaces[index];
    const std::string name = spec.sysName + ":1." + std::to_string(i.number);
    const Pairs attributes = {
        {"bInterfaceNumber", Hex(i.number, 2)},
        {"bAlternateSetting", " 0"},
        {"bInterfaceClass", Hex(i.interfaceClass, 2)},
        {"bInterfaceSubClass", Hex(i.subClass, 2)},
        {"bInterfaceProtocol", Hex(i.protocol, 2)},
        {"bNumEndpoints", Hex(static_cast<unsigned>(i.settings.front().endpoints.size()), 2)}};
    const Pairs interfaceProperties = {
        {"DEVTYPE", "usb_interface"},
        {"PRODUCT", product},
        {"INTERFACE", std::to_string(i.interfaceClass) + "/" + std::to_string(i.subClass) + "/" +
                          std::to_string(i.protocol)}};
    nodes.interfacePaths[index] = bed.AddDevice("usb", name, nodes.sysPath, attributes, interfaceProperties);
    if (i.interfaceClass == 3) {
      // With driverLater the interface stays without a hidraw node until AddHidNode is called for
      // its index.
      if (!i.driverLater) AddHidNode(bed, spec, index, nodes, nextHid, beforeNode);
    } else if (!i.nodeSubsystem.empty()) {
      const std::string& node = i.nodeDevName;
      // The hook runs before the node's device is added and announced, so that a handler can be in
      // place when a monitor reacts by opening the node.
      if (beforeNode) beforeNode(node, index);
      Pairs nodeProperties = {{"DEVNAME", node}};
      nodeProperties.insert(nodeProperties.end(), i.nodeProperties.begin(), i.nodeProperties.end());
      bed.AddDevice(i.nodeSubsystem, i.nodeName, nodes.interfacePaths[index], {{"dev", i.nodeDev}},
                    nodeProperties);
      CreateNodeFile(bed, node);
      nodes.interfaceNodes[index] = node;
    }
  }
}

void AddHidNode(Testbed& bed, const UsbDeviceSpec& spec, std::size_t index, UsbDeviceNodes& nodes,
                int& nextHid, const BeforeNode& beforeNode) {
  // Adds two levels below the interface, the hid device and then its hidraw child. The interface
  // must have been added, because its path is read from `nodes`; an index out of range throws.
  const InterfaceSpec& i = spec.interfaces.at(index);
  const std::string& interfacePath = nodes.interfacePaths.at(index);
  char hidName[32];
  // With nextHid at 0, a device 5C93:0002 gets "0003:5C93:0002.0001". The counter only goes up
  // here, so a device plugged in again gets a new name.
  std::snprintf(hidName, sizeof hidName, "0003:%04X:%04X.%04X", spec.vendorId, spec.productId,
                static_cast<unsigned>(nextHid + 1));
  char hidId[40];
  std::snprintf(hidId, sizeof hidId, "0003:%08X:%08X", spec.vendorId, spec.productId);
  const std::string hidPath = bed.AddDevice("hid", hidName, interfacePath, {}, {{"HID_ID", hidId}});
  bed.SetBinaryAttribute(hidPath, "report_descriptor", i.reportDescriptor);
  ++nextHid;
  int number = 0;
  // Takes the lowest free number, unlike the hid counter: with hidraw0 and hidraw2 present it
  // picks 1. symlink_status looks at the link itself, so a dangling link still counts as taken;
  // Remove deletes those, which frees the number.
  while (fs::exists(fs::symlink_status(bed.Root() + "/sys/class/hidraw/hidraw" + std::to_string(number))))
    ++number;
  const std::string node = "/dev/hidraw" + std::to_string(number);
  if (beforeNode) beforeNode(node, index);
  bed.AddDevice("hidraw", "hidraw" + std::to_string(number), hidPath,
                {{"dev", "240:" + std::to_string(number)}}, {{"DEVNAME", node}});
  CreateNodeFile(bed, node);
  nodes.interfaceNodes[index] = node;
  // Sent last, when the hidraw node and its file exist, so that a listener waiting for the driver
  // finds them.
  bed.Uevent(interfacePath, "bind");
}

}  // namespace bexlon::testing::linuxbed
