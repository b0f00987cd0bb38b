// A kelmock session whose server stalls (SIGSTOP) in the middle of a
// device's IoT registration write and answers again (SIGCONT) once the write
// has failed: the session monitor lists the device again, and its
// registration reads back whole. Real waits: the client's reply waits run
// out while the server is stopped.
#include <signal.h>

#include <atomic>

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

// A server device's facade that stops the server right after the first text
// store it is armed for: the write's next store, and every exchange after it
// until the server goes on, get no reply.
class StopsServerAfterAStore : public protocol::channel::SockChannelFacade {
 public:
  StopsServerAfterAStore(std::shared_ptr<network::transport::SocketChannel> channel, pid_t server)
      : SockChannelFacade(std::move(channel)), server_(server) {}

  void Arm() { armed_ = true; }
  bool SetString(KeyPath path, const std::string& value) override {
    const bool stored = SockChannelFacade::SetString(std::move(path), value);
    if (armed_.exchange(false)) kill(server_, SIGSTOP);
    return stored;
  }

 private:
  const pid_t server_;
  std::atomic<bool> armed_{false};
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

TEST(MockSessionStall, ADeviceStalledMidWriteIsListedAgainAndReadsItsRegistrationWhole) {
  KelmockSession session;
  const sl::Guid id = session.CreateDevice("krn150", "2.5.0");
  const std::string name = sl::GuidToString(id);
  // Short waits for replies: the server is stopped for four of them.
  physical::SessionMonitorTiming timing;
  timing.poll = milliseconds(100);
  timing.retry = milliseconds(20);
  timing.client.replyWaitMs = 150;
  timing.client.deviceDataWaitMs = 150;
  timing.client.pollRetryPauseMs = 10;
  physical::SocketConnectionMonitor monitor({}, timing);
  EventRecorder events(monitor);
  std::ostringstream out;
  ASSERT_TRUE(monitor.OpenSession({"localhost", session.Port(), session.Token()}, out));
  monitor.Start();
  ASSERT_TRUE(events.WaitForCount(1));
  ASSERT_EQ(events.Events(), std::vector<std::string>{"+" + name});

  const pid_t server = static_cast<pid_t>(session.Server().pid());
  const GoesOn goesOn{server};
  StopsServerAfterAStore writer(ChannelOf(events.Connections().at(0)), server);
  const std::string old = R"({"deviceId":"old-id","accessKey":"old-key"})";
  const auto first = Serve(device::FileJob::Kind::Write, old, writer);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->statusCode, 200) << Said(*first);

  // The device id is stored, then the server stops: the key's store, the
  // putting back of both texts and the device's close get no reply.
  writer.Arm();
  EXPECT_THROW(Serve(device::FileJob::Kind::Write, R"({"deviceId":"new-id","accessKey":"new-key"})", writer),
               utilities::KitError);
  ASSERT_TRUE(events.WaitForCount(2));
  ASSERT_EQ(events.Events().back(), "-" + name);
  kill(server, SIGCONT);

  // Back within a few listings, through the monitor alone.
  ASSERT_TRUE(events.WaitForCount(3, std::chrono::seconds(3)));
  EXPECT_EQ(events.Events().back(), "+" + name);
  protocol::connection::SockConnectionFacade returned(
      std::dynamic_pointer_cast<physical::SocketMockDeviceConnection>(events.Connections().back()));
  const auto config = std::dynamic_pointer_cast<protocol::channel::Mock>(returned.channels_["config"]);
  ASSERT_TRUE(config);
  const auto read = Serve(device::FileJob::Kind::Read, "", *config);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->statusCode, 200) << Said(*read);
  EXPECT_EQ(read->stringValue, device::file::detail::IotRegistrationText("old-id", "old-key"));
  const json state = session.Document(id)["state"];
  EXPECT_EQ(state.value("deviceId", ""), "old-id");
  EXPECT_EQ(state.value("accessKey", ""), "old-key");
}

}  // namespace
}  // namespace bexlon::testing
