// Two payload writes on one facade from two threads: each holds the
// facade's exclusive lock for its whole exchange, so their frames never
// interleave on the transport.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "ByteCommandSupport.h"
#include "device/configuration/Sleeper.h"
#include "device/file/commands/FileCommands.h"
#include "network/transport/Channel.h"
#include "protocol/file_transfer/Packet.h"

namespace bexlon::testing {
namespace {

namespace cmd = device::command;

class HidLikeTransport : public network::transport::Channel {
 public:
  HidLikeTransport() { type_ = 0; }
  std::size_t GetMaxWriteSize() const override { return 64; }
  std::size_t GetMaxReadSize() const override { return 64; }
};

// A facade whose Lock is a real exclusive lock, as the mock facades have.
// It confirms every block at once.
class LockingFacade : public protocol::channel::Facade {
 public:
  LockingFacade() : Facade(std::make_shared<HidLikeTransport>()) { protocol_ = "file-transfer"; }
  std::shared_ptr<protocol::Packet> Read() override {
    return std::make_shared<protocol::file_transfer::Packet>(
        std::make_shared<Bytes>(Bytes{0x02, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x06}));
  }
  bool Write(std::shared_ptr<protocol::Packet> request) override {
    const auto& frame = dynamic_cast<const protocol::file_transfer::Packet&>(*request);
    std::lock_guard<std::mutex> guard(logMutex_);
    files_.push_back(frame.parameter2);
    return true;
  }
  void SetProtocol(const std::string& protocol) override { protocol_ = protocol; }
  bool QueryRange(std::int32_t, std::int64_t*, bool, std::int64_t) override { return false; }
  void Lock() override { exclusive_.lock(); }
  void Unlock() override { exclusive_.unlock(); }

  std::vector<std::uint16_t> Files() {
    std::lock_guard<std::mutex> guard(logMutex_);
    return files_;
  }

 private:
  std::mutex exclusive_;
  std::mutex logMutex_;
  std::vector<std::uint16_t> files_;  // the file id of every written frame, in order
};

TEST(ByteCommandsConcurrency, WritesOnOneFacadeDoNotInterleave) {
  device::configuration::SetSleeper([](std::chrono::milliseconds) {});
  auto facade = std::make_shared<LockingFacade>();
  const Bytes data(3 * 0x10000, 0x5A);
  const auto write = [&](std::uint16_t fileId, int& status) {
    auto command = cmd::CreateCommand(ByteRegistry(), "write_payload", FileArgs(facade, fileId, data),
                                      [&](std::shared_ptr<cmd::Response> r) { status = r->statusCode; });
    command->Execute();
  };
  int first = 0;
  int second = 0;
  std::thread a([&] { write(1, first); });
  std::thread b([&] { write(2, second); });
  a.join();
  b.join();
  device::configuration::SetSleeper({});
  EXPECT_EQ(first, 200);
  EXPECT_EQ(second, 200);
  const auto files = facade->Files();
  ASSERT_EQ(files.size(), 2 * (3 * 1171 + 3 * 2));
  std::size_t changes = 0;
  for (std::size_t i = 1; i < files.size(); ++i) changes += files[i] != files[i - 1] ? 1 : 0;
  EXPECT_EQ(changes, 1u) << "the second write starts only after the first has ended";
}

}  // namespace
}  // namespace bexlon::testing
