/*
 * Turns HID interfaces into channels and moves fixed-size reports through them. GetHidChannelList
 * walks the present HID interfaces, passes over those of another container, opens the rest and
 * asks each for its ids and usage page, then hands the open device to a new HidChannel. That usage
 * page decides in both Read and Write whether the interrupt or the feature call is used. Each
 * direction has its own mutex, held for the device call; a failed transfer comes back as a zeroed
 * report or as false.
 */
#include "network/transport/HidChannel.h"

#include <algorithm>
#include <string>

#include "Utilities/logging/TraceAgent.h"
#include "platform/usb/UsbPlatform.h"

namespace bexlon::network::transport {

namespace usb = platform::usb;
using utilities::logging::g_traceAgent;
using utilities::logging::kTraceComponentBase;
using utilities::logging::kTraceError;
using utilities::logging::kTraceInfo;
using utilities::logging::kTraceWarning;

HidChannel::HidChannel(std::shared_ptr<usb::HidDevice> device, std::uint32_t vendorId,
                       std::uint32_t productId, std::uint16_t usagePage, std::uint16_t usage,
                       std::wstring path)
    : device_(std::move(device)),
      vendorId_(vendorId),
      productId_(productId),
      usagePage_(usagePage),
      usage_(usage) {
  // The name is the handle's numeric value as decimal text, "0" when there is no device.
  name_ = std::to_wstring(device_ ? device_->HandleValue() : 0);
  type_ = static_cast<std::int32_t>(ChannelType::Hid);
  plug_ = std::move(path);
}

std::shared_ptr<std::vector<std::uint8_t>> HidChannel::Read(std::uint8_t reportId) {
  // Zero-filled up front, so the early return below already has the form of a failed read: the id,
  // then zeros.
  auto report = std::make_shared<std::vector<std::uint8_t>>(kReportSize, std::uint8_t{0});
  (*report)[0] = reportId;
  if (!device_) return report;

  usb::Win32Error result = usb::err::kOk;
  {
    // Covers the device call alone; the buffer is local to this call, so checking and clearing it
    // afterwards needs no lock.
    std::lock_guard<std::mutex> lock(readMutex_);
    if (IsInterrupt()) {
      std::size_t transferred = 0;
      result = device_->ReadInterrupt(report->data(), kReportSize, kInterruptTimeoutMs, transferred);
    } else {
      result = device_->GetFeature(report->data(), kReportSize);
    }
  }
  // A failed read, or a report that answers another report id, must not
  // pass for a reply to this one.
  if (result != usb::err::kOk || (*report)[0] != reportId) {
    // Clearing the whole buffer drops partial or foreign data: a read of id 5 answered by 7, 1, 2
    // returns 5, 0, 0 and zeros to the end.
    std::fill(report->begin(), report->end(), std::uint8_t{0});
    (*report)[0] = reportId;
  }
  return report;
}

bool HidChannel::Write(std::shared_ptr<std::vector<std::uint8_t>> report) {
  // An empty report is refused because it has no byte 0 to name a report id; without this check 64
  // zero bytes would go out.
  if (!device_ || !report || report->empty()) return false;
  // The device call takes kReportSize bytes whatever the caller passed, so a full frame is built:
  // a 10-byte report gains 54 zeros, and a 70-byte one loses its last 6 bytes.
  std::vector<std::uint8_t> frame(kReportSize, std::uint8_t{0});
  std::copy_n(report->begin(), std::min(kReportSize, report->size()), frame.begin());

  std::lock_guard<std::mutex> lock(writeMutex_);
  const usb::Win32Error result = IsInterrupt()
                                     ? device_->WriteInterrupt(frame.data(), kReportSize, kInterruptTimeoutMs)
                                     : device_->SetFeature(frame.data(), kReportSize);
  return result == usb::err::kOk;
}

std::vector<std::shared_ptr<Channel>> GetHidChannelList(const platform::Guid& containerId) {
  std::vector<std::shared_ptr<Channel>> channels;
  usb::Win32Error lastError = usb::err::kOk;
  const auto& id = containerId;
  g_traceAgent.Trace(kTraceInfo, kTraceComponentBase, nullptr,
                     "GetHidChannelList (%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x) ==>",
                     static_cast<unsigned>(id.data1), static_cast<unsigned>(id.data2),
                     static_cast<unsigned>(id.data3), static_cast<unsigned>(id.data4[0]),
                     static_cast<unsigned>(id.data4[1]), static_cast<unsigned>(id.data4[2]),
                     static_cast<unsigned>(id.data4[3]), static_cast<unsigned>(id.data4[4]),
                     static_cast<unsigned>(id.data4[5]), static_cast<unsigned>(id.data4[6]),
                     static_cast<unsigned>(id.data4[7]));

  auto& platform = usb::Usb();
  std::unique_ptr<usb::DeviceInterfaceSet> set =
      platform.Devices().OpenPresentInterfaces(usb::kHidInterfaceClass, lastError);
  if (set) {
    // The number of elements is not known up front: the walk ends on kNoMoreItems, or on a break
    // once an opened device fails a query.
    for (std::uint32_t index = 0;; ++index) {
      const usb::Win32Error element = set->DeviceAt(index);
      if (element == usb::err::kOk) {
        std::vector<std::uint8_t> raw;
        if (set->ReadProperty(index, usb::DeviceProperty::ContainerId, 120, raw) == usb::err::kOk &&
            raw.size() >= platform::kGuidWireSize && platform::FromWireBytes(raw.data()) != containerId) {
          continue;
        }
      } else if (element == usb::err::kNoMoreItems) {
        // The normal end records its code too, so after a complete walk the closing trace shows
        // kNoMoreItems, not kOk.
        lastError = element;
        break;
      }
      const usb::Win32Error iface = set->InterfaceAt(index);
      if (iface != usb::err::kOk) {
        lastError = iface;
        if (iface == usb::err::kNoMoreItems) break;
        continue;  // this index has no usable interface; try the next one
      }
      std::size_t detailSize = 0;
      lastError = set->InterfaceDetailSize(index, detailSize);
      std::wstring path;
      lastError = set->InterfacePath(index, path);
      // Without a path there is nothing to open, so just this index is skipped; from the open
      // onwards a failure ends the loop instead.
      if (lastError != usb::err::kOk) continue;
      g_traceAgent.Trace(kTraceInfo, kTraceComponentBase, nullptr, "DevicePath: %ws", path);

      std::shared_ptr<usb::HidDevice> device = platform.Hid().Open(path, lastError);
      if (!device) {
        g_traceAgent.Trace(kTraceError, kTraceComponentBase, nullptr, "CreateFile failed. Err: %u",
                           static_cast<unsigned>(lastError));
        break;
      }
      std::unique_ptr<usb::HidPreparsedData> preparsed;
      lastError = device->GetPreparsedData(preparsed);
      if (lastError != usb::err::kOk || !preparsed) {
        g_traceAgent.Trace(kTraceError, kTraceComponentBase, nullptr, "HidD_GetPreparsedData failed. Err: %u",
                           static_cast<unsigned>(lastError));
        break;
      }
      usb::HidAttributes attributes;
      lastError = device->GetAttributes(attributes);
      if (lastError != usb::err::kOk) {
        g_traceAgent.Trace(kTraceError, kTraceComponentBase, nullptr, "HidD_GetAttributes failed. Err: %u",
                           static_cast<unsigned>(lastError));
        break;
      }
      usb::HidCaps caps;
      const std::uint32_t status = device->GetCaps(*preparsed, caps);
      // The parsed descriptor serves GetCaps alone, so it is released before the status check, on
      // success and failure alike.
      preparsed.reset();
      if (status != usb::kHidpStatusSuccess) {
        // Kept in lastError so that the closing trace also reports a parser failure.
        lastError = status;
        g_traceAgent.Trace(kTraceError, kTraceComponentBase, nullptr, "HidP_GetCaps failed. Err: %u",
                           static_cast<unsigned>(lastError));
        break;
      }
      // The channel takes over the device and the path; a break further up drops the local device
      // reference instead.
      channels.push_back(std::make_shared<HidChannel>(std::move(device), attributes.vendorId,
                                                      attributes.productId, caps.usagePage, caps.usage,
                                                      std::move(path)));
    }
  }

  if (channels.empty()) {
    g_traceAgent.Trace(kTraceWarning, kTraceComponentBase, nullptr, "!!! No channel found !!!");
  }
  g_traceAgent.Trace(kTraceInfo, kTraceComponentBase, nullptr,
                     "<== GetHidChannelList - channel_list size: %u  Err: %u",
                     static_cast<unsigned>(channels.size()), static_cast<unsigned>(lastError));
  return channels;
}

}  // namespace bexlon::network::transport
