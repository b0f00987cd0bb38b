// TcpMockClient without a server, and its log stream.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "Utilities/socket_library/ClientError.h"
#include "Utilities/socket_library/SafeOstream.h"
#include "Utilities/socket_library/TcpMockClient.h"
#include "socket_fake_server.h"

namespace sl = bexlon::utilities::socket_library;

// Put the client where nothing answers: on a loopback port that was just released and on a service
// name that does not resolve. Each outcome is read from the return value and from the text in the
// stringstream given to SetLogStream before the attempt. The last test drives safe_ostream alone
// and inspects its target directly.
TEST(SocketClientTest, RefusedConnectionGivesSendFailedAndSendsNothingInTheWrongState) {
  std::string port;
  {
    bexlon::test::FakeMockServer closed;  // take a free port, then release it
    ASSERT_TRUE(closed.listening());
    // The port is copied out because the destructor at the closing brace closes the listener; from
    // then on a connect to that port is refused.
    port = closed.port();
  }
  std::ostringstream log;
  sl::TcpMockClient client("127.0.0.1", port, 1);
  client.SetLogStream(log, true);
  EXPECT_FALSE(client.IsConnected());
  std::vector<sl::MockDeviceRecord> devices;
  EXPECT_EQ(client.ListDevices(devices), sl::InvalidClientState);
  EXPECT_TRUE(log.str().empty());  // no connection attempt for a refused request
  EXPECT_EQ(client.Initialize(), sl::SendFailed);
  EXPECT_NE(log.str().find("IP address for " + port + "  IPv4: 127.0.0.1:" + port + "\n"), std::string::npos)
      << log.str();
  EXPECT_NE(log.str().find("Couldn't connect socket. Err: "), std::string::npos);
  EXPECT_NE(log.str().find("Failure to create the connect socket on:" + port + "\n"), std::string::npos);
}

TEST(SocketClientTest, UnresolvableServiceIsLoggedAndGivesNoSocket) {
  // A service name that no services table holds fails locally, without any
  // name server being asked.
  std::ostringstream log;
  sl::TcpMockClient client("127.0.0.1", "no-such-mock-service", 1);
  EXPECT_FALSE(client.IsConnected());
  client.SetLogStream(log, true);
  EXPECT_FALSE(client.Connect());
  EXPECT_NE(log.str().find("Couldn't get service info on:no-such-mock-service. Err: "), std::string::npos);
}

TEST(SocketClientTest, SafeOstreamForwardsUnlessMuted) {
  std::mutex mutex;
  std::ostringstream target;
  sl::safe_ostream muted(&mutex, &target, true);
  muted << "hidden " << 42 << std::flush;
  // Muting drops the text without putting the stream in a failed state, so callers can keep
  // writing to it unconditionally.
  EXPECT_TRUE(muted.good());
  EXPECT_TRUE(target.str().empty());
  sl::safe_ostream open(&mutex, &target, false);
  open << "shown " << 42 << "\n";
  EXPECT_EQ(target.str(), "shown 42\n");
}
