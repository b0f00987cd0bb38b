// The hub walk over a hub whose every answer comes from the input: name
// lengths, connection information, descriptor lengths and string
// descriptors are the device's word and must never be trusted.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "network/physical/HubWalk.h"

namespace {

class InputHub : public bexlon::platform::hub::UsbNode {
 public:
  InputHub(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bexlon::platform::Win32Error Control(std::uint32_t, const std::uint8_t*, std::size_t, std::uint8_t* out,
                                       std::size_t outLength, std::size_t& returned) override {
    returned = 0;
    if (pos_ >= size_) return 31;
    const std::uint8_t control = data_[pos_++];
    if (control & 0x80) return 31;  // a failing call
    // The byte count the driver reports, up to the buffer's size.
    std::size_t count = pos_ < size_ ? data_[pos_++] : 0;
    if (control & 0x40) count = outLength;
    count = std::min(count, outLength);
    const std::size_t take = std::min(count, size_ - pos_);
    std::copy_n(data_ + pos_, take, out);
    pos_ += take;
    returned = count;
    return 0;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  {
    InputHub hub(data + 1, size - 1);
    bexlon::network::physical::EnumerateHubPorts(
        hub, data[0] % 8, 0x5C93, 1, L"SN",
        [](const auto& info) {
          std::int32_t speed = 0;
          bexlon::network::physical::SpeedFromDeviceInfo(info, speed);
        },
        "");
  }
  {
    InputHub hub(data, size);
    bexlon::network::physical::GetStringDescriptor(hub, 1, 3, 0x0409);
    bexlon::network::physical::GetConfigDescriptor(hub, 1, 0);
  }
  return 0;
}
