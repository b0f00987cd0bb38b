// Firmware buffers from outside: the first byte picks a product type, the
// rest is the buffer an application hands the load. Runs the pure readers
// (package detection, bar image recognition, version headers, the package's
// inflate and archive walk) and the load agent's whole recognition road for
// a camera and for a KRN160, delivering to a facade that accepts everything.
//
// Both roads inflate under a limit of 1 MiB rather than the kit's 1 GB.
// Every branch of the inflate and the archive walk lies below it (within,
// at and past the limit; archives of up to 2,048 blocks), and an inflate
// bomb costs a few milliseconds rather than the tenth of a second or more
// it costs at 16 MiB (libFuzzer's inputs are at most as large as the
// largest seed, 19 KiB, which inflates past either). The package's inflate
// is UnpackPackage's first step, with the same arguments, so it is not
// called apart.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "device/firmware/ImageFormats.h"
#include "device/firmware/LoadAgent.h"
#include "network/transport/Channel.h"
#include "protocol/camera/Packets.h"
#include "protocol/channel/Facade.h"
#include "protocol/firmware_load/Packets.h"
#include "records/device/ProductType.h"

namespace {

namespace fw = bexlon::device::firmware;
namespace pt = bexlon::device::ProductType;

constexpr std::size_t kFuzzInflateLimit = 1u << 20;

class MockFileTransport : public bexlon::network::transport::Channel {
 public:
  MockFileTransport() { type_ = 3; }
  std::size_t GetMaxWriteSize() const override { return 64; }
  std::size_t GetMaxReadSize() const override { return 64; }
};

// Accepts every write; answers every read with the code each check accepts.
class SinkFacade : public bexlon::protocol::channel::Facade {
 public:
  SinkFacade() : Facade(std::make_shared<MockFileTransport>()) { protocol_ = "fw-load"; }
  std::shared_ptr<bexlon::protocol::Packet> Read() override {
    auto bytes = std::make_shared<std::vector<std::uint8_t>>(64, 0);
    (*bytes)[0] = code_;
    return std::make_shared<bexlon::protocol::firmware_load::ReplyPacket>(bytes);
  }
  bool Write(std::shared_ptr<bexlon::protocol::Packet> request) override {
    if (request && request->wire_ && request->wire_->size() >= 2 && (*request->wire_)[0] == 1) {
      const std::uint8_t sub = (*request->wire_)[1];
      code_ = sub == 1 ? 2 : sub == 2 ? 4 : 1;
    }
    return true;
  }
  void SetProtocol(const std::string& protocol) override { protocol_ = protocol; }
  bool QueryRange(std::int32_t, std::int64_t*, bool, std::int64_t) override { return false; }

 private:
  std::uint8_t code_ = 1;
};

fw::LoadAgent& Agent(std::int32_t product) {
  static fw::LoadAgent* camera = nullptr;
  static fw::LoadAgent* bar = nullptr;
  fw::LoadAgent*& slot = product == pt::VYC70 ? camera : bar;
  if (slot == nullptr) {
    slot = new fw::LoadAgent(product, L"FUZZ");  // lives for the process
    slot->SetSleeper([](std::chrono::milliseconds) {});
    slot->SetInflateLimitForTesting(kFuzzInflateLimit);
    slot->AddChannel("mock", std::make_shared<SinkFacade>());
  }
  return *slot;
}

volatile std::size_t gSink;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::int32_t product = data[0] % 9;
  // An exact copy, so that any read past the buffer is caught.
  const fw::Bytes buffer(data + 1, data + size);
  std::size_t sum = fw::IsCameraPackage(buffer) ? 1 : 0;
  sum += fw::IsRecognizedImage(product, buffer) ? 2 : 0;
  sum += fw::ImageVersion(buffer).size();

  fw::PackageMembers members;
  std::string error;
  if (fw::UnpackPackage(buffer, members, error, kFuzzInflateLimit)) {
    sum += members.image.size() + members.configuration.size() + members.checksums.size();
    sum += fw::PackageVersion(members.imageName).size() + fw::ImageVersion(members.image).size();
  } else {
    sum += error.size();
  }

  const std::int32_t road = product % 2 == 0 ? pt::KRN160 : pt::VYC70;
  fw::LoadAgent& agent = Agent(road);
  const fw::FirmwareLoadResult result =
      agent.StartLoad(std::make_shared<fw::Bytes>(buffer), product % 3 == 0);
  sum += result.message.size() + agent.FileInfo().size();
  gSink = sum;
  return 0;
}
