// A kelmock session whose server stalls (SIGSTOP) in the middle of a
// device's IoT registration write and answers again (SIGCONT) once the write
// has failed: the session monitor lists the device again, and its
// registration reads back whole, also when the server owed a long reply when
// it stopped. Real waits: the client's reply waits run out while the server
// is stopped.
#include <signal.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <thread>

#include "../mock/KelmockSession.h"
#include "../mock/MockConnectionSupport.h"
#include "DeviceFilesSupport.h"
#include "Utilities/KitError.h"
#include "device/file/DeviceFileRoads.h"
#include "mock/channel/SockChannelFacade.h"
#include "mock/connection/MockConnectionFacades.h"

namespace bexlon::testing {
namespace {

namespace physical = network::physical;
namespace sl = utilities::socket_library;
using std::chrono::milliseconds;

// A server device's facade that stops the server at the request it is
// armed for: right after the first text store (the write's next store, and
// every exchange after it until the server goes on, get no reply), or right
// before the first text read (whose reply the server sends only once it goes
// on).
class StopsServer : public protocol::channel::SockChannelFacade {
 public:
  enum class At { kNothing, kAfterAStore, kBeforeARead };

  StopsServer(std::shared_ptr<network::transport::SocketChannel> channel, pid_t server)
      : SockChannelFacade(std::move(channel)), server_(server) {}

  void Arm(At at) { at_ = at; }
  bool SetString(KeyPath path, const std::string& value) override {
    const bool stored = SockChannelFacade::SetString(std::move(path), value);
    StopIfArmedFor(At::kAfterAStore);
    return stored;
  }
  std::string GetString(KeyPath path) override {
    StopIfArmedFor(At::kBeforeARead);
    return SockChannelFacade::GetString(std::move(path));
  }

 private:
  void StopIfArmedFor(At at) {
    if (!at_.compare_exchange_strong(at, At::kNothing)) return;
    kill(server_, SIGSTOP);
    // Stopped before anything more is sent to it.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!Stopped() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(milliseconds(1));
  }
  bool Stopped() const {
    std::ifstream stat("/proc/" + std::to_string(server_) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto end = text.rfind(')');
    return end != std::string::npos && text.compare(end, 4, ") T ") == 0;
  }

  const pid_t server_;
  std::atomic<At> at_{At::kNothing};
};

// Lets a stopped server go on when the test ends, however it ends.
struct GoesOn {
  pid_t server;
  ~GoesOn() { kill(server, SIGCONT); }
};

std::shared_ptr<network::transport::SocketChannel> ChannelOf(const std::shared_ptr<physical::Connection>& c) {
  return std::dynamic_pointer_cast<network::transport::SocketChannel>(c->GetChannels().at(0));
}

std::shared_ptr<cmd::Response> Serve(device::FileJob::Kind kind, const std::string& payload,
                                     protocol::channel::Mock& mock) {
  device::FileJob job;
  job.kind = kind;
  job.category = "Data";
  job.fileName = "IotCredentials";
  job.payload = payload;
  return device::file::detail::ServeFromMock(job, device::file::detail::kIotCredentialsId, mock,
                                             device::ProductType::KRN150);
}

std::string Registration(const std::string& deviceId, const std::string& accessKey) {
  return R"({"deviceId":")" + deviceId + R"(","accessKey":")" + accessKey + R"("})";
}

// A KRN150 of a kelmock session, listed by a session monitor with short
// waits for replies and none for a late reply (the server is stopped for
// several of them: what is tested is the return after the stall, not the
// late wait, which the socket client's suites test), and a facade of its
// that stops the server when armed.
class MockSessionStall : public ::testing::Test {
 protected:
  static physical::SessionMonitorTiming Timing() {
    physical::SessionMonitorTiming timing;
    timing.poll = milliseconds(300);
    timing.retry = milliseconds(20);
    timing.client.replyWaitMs = 150;
    timing.client.deviceDataWaitMs = 150;
    timing.client.pollRetryPauseMs = 10;
    timing.client.lateReplyWaitMs = 0;
    return timing;
  }

  void SetUp() override {
    std::ostringstream out;
    ASSERT_TRUE(monitor_.OpenSession({"localhost", session_.Port(), session_.Token()}, out));
    monitor_.Start();
    ASSERT_TRUE(events_.WaitForCount(1));
    ASSERT_EQ(events_.Events(), std::vector<std::string>{"+" + name_});
    writer_ = std::make_unique<StopsServer>(ChannelOf(events_.Connections().at(0)), server_);
  }

  // The device's registration as read through the connection the monitor
  // listed last.
  std::shared_ptr<cmd::Response> ReadThroughTheLastListing() {
    protocol::connection::SockConnectionFacade returned(
        std::dynamic_pointer_cast<physical::SocketMockDeviceConnection>(events_.Connections().back()));
    const auto config = std::dynamic_pointer_cast<protocol::channel::Mock>(returned.channels_["config"]);
    if (!config) return nullptr;
    return Serve(device::FileJob::Kind::Read, "", *config);
  }

  KelmockSession session_;
  const sl::Guid id_ = session_.CreateDevice("krn150", "2.5.0");
  const std::string name_ = sl::GuidToString(id_);
  const pid_t server_ = static_cast<pid_t>(session_.Server().pid());
  const GoesOn goesOn_{server_};
  physical::SocketConnectionMonitor monitor_{{}, Timing()};
  EventRecorder events_{monitor_};
  std::unique_ptr<StopsServer> writer_;
};

TEST_F(MockSessionStall, ADeviceStalledMidWriteIsListedAgainAndReadsItsRegistrationWhole) {
  const auto first = Serve(device::FileJob::Kind::Write, Registration("old-id", "old-key"), *writer_);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->statusCode, 200) << Said(*first);

  // The device id is stored, then the server stops: the key's store, the
  // putting back of both texts and the device's close get no reply.
  writer_->Arm(StopsServer::At::kAfterAStore);
  EXPECT_THROW(Serve(device::FileJob::Kind::Write, Registration("new-id", "new-key"), *writer_),
               utilities::KitError);
  ASSERT_TRUE(events_.WaitForCount(2));
  ASSERT_EQ(events_.Events().back(), "-" + name_);
  kill(server_, SIGCONT);

  // Back within a few listings, through the monitor alone.
  ASSERT_TRUE(events_.WaitForCount(3, std::chrono::seconds(3)));
  EXPECT_EQ(events_.Events().back(), "+" + name_);
  const auto read = ReadThroughTheLastListing();
  ASSERT_TRUE(read);
  EXPECT_EQ(read->statusCode, 200) << Said(*read);
  EXPECT_EQ(read->stringValue, device::file::detail::IotRegistrationText("old-id", "old-key"));
  const json state = session_.Document(id_)["state"];
  EXPECT_EQ(state.value("deviceId", ""), "old-id");
  EXPECT_EQ(state.value("accessKey", ""), "old-key");
}

// The server stops with the write's read of the registration it replaces
// (a device id of a million characters) still to answer: it sends that long
// reply once it goes on, and the next listing after that is the device's
// return, not one of many that each find the rest of the reply first.
TEST_F(MockSessionStall, ADeviceStalledBeforeALongReplyIsListedAgainAtTheNextListing) {
  const std::string longId(1000000, 'i');
  const auto first = Serve(device::FileJob::Kind::Write, Registration(longId, "old-key"), *writer_);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->statusCode, 200) << Said(*first);

  writer_->Arm(StopsServer::At::kBeforeARead);
  EXPECT_THROW(Serve(device::FileJob::Kind::Write, Registration("new-id", "new-key"), *writer_),
               utilities::KitError);
  ASSERT_TRUE(events_.WaitForCount(2));
  ASSERT_EQ(events_.Events().back(), "-" + name_);
  kill(server_, SIGCONT);

  // One listing period and the listing itself; each further one would take
  // another 300 ms.
  ASSERT_TRUE(events_.WaitForCount(3, milliseconds(1500)));
  EXPECT_EQ(events_.Events().back(), "+" + name_);
  const auto read = ReadThroughTheLastListing();
  ASSERT_TRUE(read);
  EXPECT_EQ(read->statusCode, 200) << Said(*read);
  EXPECT_EQ(read->stringValue, device::file::detail::IotRegistrationText(longId, "old-key"));
}

}  // namespace
}  // namespace bexlon::testing
