// The camera's transfers against a camera whose every answer comes from the
// input: chunk kinds, lengths, announced totals, checksums, status bytes,
// upgrade states and registration records.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "protocol/channel/Uvc.h"

namespace {

namespace cam = bexlon::platform::camera;

const bexlon::platform::Guid kTransferSet{
    0xC2F5836Au, 0x0E17u, 0x4B9Du, {0xA4, 0xC8, 0x76, 0xD1, 0xB0, 0x3E, 0x92, 0xF5}};
const bexlon::platform::Guid kRegistrationSet{
    0x3A96D4E7u, 0x5F28u, 0x4C1Bu, {0x8E, 0x0D, 0x9B, 0x27, 0xC6, 0xF1, 0xA8, 0x43}};

// Plays one extension unit that answers for a single property set and takes its data from the
// fuzzer input. The read position is a reference shared with the other instance, so both draw from
// one stream and no byte is used twice.
class InputCamera : public cam::KsControl {
 public:
  InputCamera(const bexlon::platform::Guid& set, const std::uint8_t* data, std::size_t size,
              std::uint32_t chunkSize, std::size_t& pos)
      : set_(set), data_(data), size_(size), chunkSize_(chunkSize), pos_(pos) {}
  bexlon::platform::HResult Property(const cam::KsNodeProperty& property, std::uint8_t* data,
                                     std::uint32_t length, std::uint32_t& returned) override {
    returned = 0;
    if (property.set != set_) return bexlon::platform::hr::kSetNotFound;
    // Support queries and the size probe below succeed or report the chunk size without using up
    // input.
    if (property.flags & cam::kKsPropertySetSupport) return 0;
    if (data == nullptr || length == 0) {
      returned = chunkSize_;
      return bexlon::platform::hr::kMoreData;
    }
    // Every transfer that gets past this point uses at least one byte, so the input's length
    // bounds how many can succeed.
    if (pos_ >= size_) return bexlon::platform::hr::kFail;
    const std::uint8_t control = data_[pos_++];
    // This comes before the check for a write, so writes can fail as well as reads.
    if (control == 0xFF) return bexlon::platform::hr::kFail;
    if (property.flags & cam::kKsPropertySet) return 0;
    // A GET: a few literal bytes from the input, the rest repeats one.
    std::fill_n(data, length, control);
    // The copy is capped by the caller's buffer and by the input left. With control 0x25 (37), up
    // to 37 % 32 = 5 literal bytes replace the start of a buffer filled with 0x25.
    const std::size_t take =
        std::min<std::size_t>({length, size_ - pos_, static_cast<std::size_t>(control % 32)});
    std::copy_n(data_ + pos_, take, data);
    pos_ += take;
    returned = length;
    return 0;
  }

 private:
  bexlon::platform::Guid set_;
  const std::uint8_t* data_;
  std::size_t size_;
  std::uint32_t chunkSize_;
  std::size_t& pos_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // Mostly a sane chunk size, sometimes anything.
  const std::uint32_t chunkSize = data[0] < 200 ? 64 + data[0] : static_cast<std::uint32_t>(data[1]) * 16;
  // Starts after the two size bytes. Declared before the device and channel, it outlives the
  // cameras that refer to it.
  std::size_t pos = 2;
  bexlon::network::transport::VideoInputDevice device;
  for (const auto& set : {kTransferSet, kRegistrationSet}) {
    bexlon::network::transport::ExtensionUnitNode node;
    node.control = std::make_shared<InputCamera>(set, data, size, chunkSize, pos);
    device.nodes.push_back(node);
  }
  auto channel = std::make_shared<bexlon::network::transport::UvcChannel>(device, 0x5C93, 0x0011);
  bexlon::protocol::channel::Uvc facade(channel, [](std::chrono::milliseconds) {});

  std::vector<std::uint8_t> destination(64);
  // The calls share one stream, so their order decides which bytes each one sees, and later ones
  // may find it used up.
  facade.ReadBuffer(39, destination.data(), destination.size());
  std::string id, key;
  facade.ReadIotRegistration(id, key);
  facade.SetProtocol("fw-load");
  facade.Read();
  facade.Read();
  facade.WriteFile(34, "/config.ini.tar.gz", {1, 2, 3});
  facade.ReadBuffer(42, destination.data(), destination.size());
  return 0;
}
