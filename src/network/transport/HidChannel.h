#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "network/transport/Channel.h"
#include "platform/Guid.h"
#include "platform/usb/HidApi.h"

namespace bexlon::network::transport {

// One opened HID interface of a USB device. It moves one 64-byte report at a
// time: interrupt reports on the vendor usage page 0xFFCC (the QLP
// protocol), feature reports on every other usage page.
//
// Threading: any thread may call Read and Write. Reads are serialised among
// themselves and so are writes (the handle allows one transfer per direction
// at a time); a read and a write may overlap. An interrupt transfer waits at
// most 300 ms, so a caller waits at most that long behind another one.
//
// Lifetime: owns the device handle and closes it when destroyed. After the
// device is unplugged every transfer fails at once.
class HidChannel : public Channel {
 public:
  static constexpr std::uint16_t kInterruptUsagePage = 0xFFCC;
  static constexpr std::uint32_t kInterruptTimeoutMs = 300;
  static constexpr std::size_t kReportSize = 64;

  // `path`: the interface path the device was opened from (plug_).
  HidChannel(std::shared_ptr<platform::usb::HidDevice> device, std::uint32_t vendorId,
             std::uint32_t productId, std::uint16_t usagePage, std::uint16_t usage, std::wstring path);
  ~HidChannel() override = default;

  std::size_t GetMaxWriteSize() const override { return kReportSize; }
  std::size_t GetMaxReadSize() const override { return kReportSize; }

  // Always a new vector of exactly 64 bytes whose byte 0 is `reportId`. A
  // failed or timed-out read, or a report that carries another report id,
  // yields the report id followed by 63 zero bytes; the caller recognises
  // an unusable reply by its content.
  std::shared_ptr<std::vector<std::uint8_t>> Read(std::uint8_t reportId);

  // Sends the first 64 bytes of `report` (a shorter report is padded with
  // zero bytes). True when the transfer succeeded.
  bool Write(std::shared_ptr<std::vector<std::uint8_t>> report);

  std::uint32_t VendorId() const { return vendorId_; }
  std::uint32_t ProductId() const { return productId_; }
  std::uint16_t UsagePage() const { return usagePage_; }
  std::uint16_t Usage() const { return usage_; }

 private:
  bool IsInterrupt() const { return usagePage_ == kInterruptUsagePage; }

  std::shared_ptr<platform::usb::HidDevice> device_;
  const std::uint32_t vendorId_;
  const std::uint32_t productId_;
  const std::uint16_t usagePage_;
  const std::uint16_t usage_;
  std::mutex readMutex_;
  std::mutex writeMutex_;
};

// The HID channels of the device with `containerId`, in the order of the HID
// interface enumeration. An interface that cannot be opened or queried ends
// the listing; the channels found before it are returned.
std::vector<std::shared_ptr<Channel>> GetHidChannelList(const platform::Guid& containerId);

}  // namespace bexlon::network::transport
