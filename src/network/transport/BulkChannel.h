#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "Utilities/ByteOrder.h"
#include "network/transport/Channel.h"
#include "platform/Guid.h"
#include "platform/usb/WinUsbApi.h"

namespace bexlon::network::transport {

// The maker's WinUSB interface of a USB device: one bulk OUT pipe and one
// bulk IN pipe, each transfer at most one maximum-size packet, each waiting at
// most 1000 ms (a time-out aborts the pipe).
//
// Lifetime: created by GetBulkChannelList, which runs DiscoverPipes once before
// the channel is shared; the pipe fields do not change afterwards. A channel
// that is not ready reads nothing and refuses every write.
//
// Threading: every transfer has its own completion record, so reads and writes
// may run at the same time from any threads.
class BulkChannel : public Channel {
 public:
  static constexpr std::uint32_t kTransferTimeoutMs = 1000;

  // `path`: the interface path the device file was opened from (plug_).
  BulkChannel(std::shared_ptr<platform::usb::DeviceFile> device,
              std::shared_ptr<platform::usb::WinUsbInterface> winUsb, std::wstring path);
  ~BulkChannel() override;

  // Maximum packet size of the OUT (IN) pipe; 0 when not ready.
  std::size_t GetMaxWriteSize() const override { return outMaxPacketSize_; }
  std::size_t GetMaxReadSize() const override { return inMaxPacketSize_; }

  // Finds the first interface setting with a bulk IN and a bulk OUT pipe.
  void DiscoverPipes();

  // Never null: the bytes of one IN transfer, or no bytes on time-out,
  // failure, or when not ready.
  std::shared_ptr<std::vector<std::uint8_t>> Read();
  // One OUT transfer of the whole vector; refused (false, nothing sent) when
  // not ready, empty, or longer than the OUT pipe's maximum packet size.
  bool Write(const std::shared_ptr<std::vector<std::uint8_t>>& data);

  bool IsReady() const { return ready_; }
  // The 18-byte device descriptor as read at discovery.
  const std::array<std::uint8_t, 18>& DeviceDescriptor() const { return deviceDescriptor_; }
  // idProduct of the device descriptor.
  std::uint16_t ProductId() const { return utilities::GetLe16(deviceDescriptor_.data() + 10); }
  std::uint8_t InterfaceNumber() const { return interfaceNumber_; }
  std::uint8_t AlternateSetting() const { return alternateSetting_; }
  std::uint8_t OutPipeId() const { return outPipeId_; }
  std::uint8_t InPipeId() const { return inPipeId_; }

 private:
  std::shared_ptr<platform::usb::DeviceFile> device_;
  std::shared_ptr<platform::usb::WinUsbInterface> winUsb_;
  std::shared_ptr<platform::usb::WinUsbInterface> activeInterface_;
  std::uint8_t interfaceNumber_ = 0;
  std::uint8_t alternateSetting_ = 0;
  std::uint8_t outPipeId_ = 0;
  std::uint16_t outMaxPacketSize_ = 0;
  std::uint8_t inPipeId_ = 0;
  std::uint16_t inMaxPacketSize_ = 0;
  std::array<std::uint8_t, 18> deviceDescriptor_{};
  bool ready_ = false;
};

// Zero or more bulk channels of the device with `containerId`. A device whose
// path cannot be opened or initialised is left out.
std::vector<std::shared_ptr<Channel>> GetBulkChannelList(const platform::Guid& containerId);

}  // namespace bexlon::network::transport
