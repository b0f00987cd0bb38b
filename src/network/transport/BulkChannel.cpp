/*
 * Opens the bulk channels of one physical device and moves single packets over them. The list
 * function matches interfaces by container id, opens each path, initialises WinUSB on it and runs
 * pipe discovery before handing the channel out. Discovery picks the interface and pipe ids that
 * reads and writes then use, and sets the ready flag they both check first.
 */
#include "network/transport/BulkChannel.h"

#include <algorithm>
#include <string>

#include "platform/usb/UsbPlatform.h"

namespace bexlon::network::transport {

namespace usb = platform::usb;

BulkChannel::BulkChannel(std::shared_ptr<usb::DeviceFile> device,
                         std::shared_ptr<usb::WinUsbInterface> winUsb, std::wstring path)
    : device_(std::move(device)), winUsb_(std::move(winUsb)), activeInterface_(winUsb_) {
  // Uses the member because the parameter has been moved from. activeInterface_ can copy winUsb_
  // in the initialiser list because winUsb_ is declared before it.
  name_ = std::to_wstring(winUsb_ ? winUsb_->HandleValue() : 0);
  type_ = static_cast<std::int32_t>(ChannelType::Bulk);
  plug_ = std::move(path);
}

BulkChannel::~BulkChannel() {
  // Both interface references go before the device file that WinUSB was initialised on.
  activeInterface_.reset();
  winUsb_.reset();
  device_.reset();
}

void BulkChannel::DiscoverPipes() {
  ready_ = false;
  if (!winUsb_) return;
  std::vector<std::uint8_t> descriptor;
  winUsb_->GetDescriptor(usb::kDeviceDescriptorType, 0, 0, usb::kDeviceDescriptorLength, descriptor);
  deviceDescriptor_.fill(0);
  // The copy is bounded by both sizes, so a short answer leaves the remaining bytes zero; with no
  // answer ProductId() gives 0.
  std::copy_n(descriptor.begin(), std::min(descriptor.size(), deviceDescriptor_.size()),
              deviceDescriptor_.begin());

  std::vector<std::uint8_t> configuration;
  // Only the fixed-length head of the configuration descriptor is requested, as the interface
  // count lies within it.
  if (winUsb_->GetDescriptor(usb::kConfigurationDescriptorType, 0, 0, usb::kConfigurationDescriptorLength,
                             configuration) != usb::err::kOk ||
      configuration.size() != usb::kConfigurationDescriptorLength) {
    return;
  }
  const unsigned interfaceCount = configuration[4];  // bNumInterfaces

  for (unsigned i = 0; i < interfaceCount && !ready_; ++i) {
    std::shared_ptr<usb::WinUsbInterface> iface = winUsb_;
    if (i > 0) {
      usb::Win32Error error = usb::err::kOk;
      // Associated interfaces are numbered from 0 without counting the first one, so i = 1 asks
      // for index 0. The count comes from one byte, so the cast loses nothing.
      iface = winUsb_->GetAssociatedInterface(static_cast<std::uint8_t>(i - 1), error);
      if (!iface) continue;
    }
    for (unsigned alt = 0; alt < 256; ++alt) {
      usb::UsbInterfaceDescriptor setting;
      const usb::Win32Error result = iface->QueryInterfaceSettings(static_cast<std::uint8_t>(alt), setting);
      if (result == usb::err::kNoMoreItems) break;
      // An error on one setting skips only that setting; the end-of-items code above ends the
      // search on this interface.
      if (result != usb::err::kOk) continue;

      usb::PipeInformation in;
      usb::PipeInformation out;
      bool haveIn = false;
      bool haveOut = false;
      for (unsigned endpoint = 0; endpoint < setting.bNumEndpoints; ++endpoint) {
        usb::PipeInformation pipe;
        if (iface->QueryPipe(static_cast<std::uint8_t>(alt), static_cast<std::uint8_t>(endpoint), pipe) !=
                usb::err::kOk ||
            pipe.pipeType != usb::PipeType::Bulk) {
          continue;
        }
        // Bit 7 of an endpoint address gives the direction: 0x81 is IN, 0x02 is OUT. If a setting
        // has several bulk pipes in one direction, the last one is used.
        if (pipe.pipeId & 0x80) {
          in = pipe;
          haveIn = true;
        } else {
          out = pipe;
          haveOut = true;
        }
      }
      if (haveIn && haveOut) {
        interfaceNumber_ = setting.bInterfaceNumber;
        alternateSetting_ = setting.bAlternateSetting;
        outPipeId_ = out.pipeId;
        outMaxPacketSize_ = out.maximumPacketSize;
        inPipeId_ = in.pipeId;
        inMaxPacketSize_ = in.maximumPacketSize;
        // Keeps the chosen interface alive after the loop; for an associated interface this is the
        // reference that Read and Write rely on.
        activeInterface_ = iface;
        ready_ = true;
        break;
      }
    }
    // An associated interface without a qualifying setting is released
    // with `iface` here.
  }
}

std::shared_ptr<std::vector<std::uint8_t>> BulkChannel::Read() {
  auto data = std::make_shared<std::vector<std::uint8_t>>();
  if (!ready_ || inMaxPacketSize_ == 0 || !activeInterface_) return data;
  data->assign(inMaxPacketSize_, std::uint8_t{0});
  std::size_t transferred = 0;
  const usb::Win32Error result =
      activeInterface_->ReadPipe(inPipeId_, data->data(), data->size(), kTransferTimeoutMs, transferred);
  if (result == usb::err::kSemTimeout) activeInterface_->AbortPipe(inPipeId_);
  // A successful transfer of zero bytes looks the same to the caller as a failure: an empty
  // vector.
  if (result != usb::err::kOk || transferred == 0) {
    data->clear();
    return data;
  }
  // Cuts the packet-sized buffer to what arrived, for example from 64 bytes to 10.
  data->resize(transferred);
  return data;
}

bool BulkChannel::Write(const std::shared_ptr<std::vector<std::uint8_t>>& data) {
  if (!ready_ || !activeInterface_ || !data || data->empty() || data->size() > outMaxPacketSize_)
    return false;
  std::size_t transferred = 0;
  const usb::Win32Error result =
      activeInterface_->WritePipe(outPipeId_, data->data(), data->size(), kTransferTimeoutMs, transferred);
  if (result == usb::err::kSemTimeout) activeInterface_->AbortPipe(outPipeId_);
  // A partial transfer counts as failure even though some bytes have left.
  return result == usb::err::kOk && transferred == data->size();
}

std::vector<std::shared_ptr<Channel>> GetBulkChannelList(const platform::Guid& containerId) {
  std::vector<std::shared_ptr<Channel>> channels;
  auto& platform = usb::Usb();
  usb::Win32Error error = usb::err::kOk;
  std::unique_ptr<usb::DeviceInterfaceSet> set =
      platform.Devices().OpenPresentInterfaces(usb::kBulkInterfaceClass, error);
  if (!set) return channels;

  for (std::uint32_t index = 0; set->DeviceAt(index) == usb::err::kOk; ++index) {
    std::vector<std::uint8_t> raw;
    if (set->ReadProperty(index, usb::DeviceProperty::ContainerId, 256, raw) != usb::err::kOk ||
        raw.size() < platform::kGuidWireSize || platform::FromWireBytes(raw.data()) != containerId) {
      continue;
    }
    if (set->InterfaceAt(index) != usb::err::kOk) continue;
    std::size_t detailSize = 0;
    set->InterfaceDetailSize(index, detailSize);
    if (detailSize == 0) break;
    std::wstring path;
    if (set->InterfacePath(index, path) != usb::err::kOk) continue;

    // WinUSB needs a handle opened for overlapped I/O, so that flag must stay.
    std::shared_ptr<usb::DeviceFile> file = platform.WinUsb().OpenPath(
        path, usb::kReadControl, usb::kFileFlagOverlapped | usb::kFileAttributeNormal, error);
    if (!file) continue;
    std::shared_ptr<usb::WinUsbInterface> winUsb = platform.WinUsb().Initialize(file, error);
    // The file is released here with its last local reference, since no channel has taken it over.
    if (!winUsb) continue;
    auto channel = std::make_shared<BulkChannel>(std::move(file), std::move(winUsb), std::move(path));
    // Must run before the channel is shared, because the pipe fields are not locked. A channel
    // without both pipes is still listed, but is not ready.
    channel->DiscoverPipes();
    channels.push_back(std::move(channel));
  }
  return channels;
}

}  // namespace bexlon::network::transport
