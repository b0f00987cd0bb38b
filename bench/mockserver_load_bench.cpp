// Load on kelmock: N concurrent device clients on loopback, each reading a
// document value through device data (GetString "state\firmwareVersion") as
// fast as replies come back. Side by side, in the same run, the same clients
// talk to a minimal one-thread poll() echo server that answers every framed
// request with a 32-byte header: the ceiling of loopback round trips.
// Counters: requests per second, median and 99th-percentile latency of each
// (best of three alternating one-second rounds), and kelmock's share of the
// echo ceiling.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "Utilities/ByteOrder.h"
#include "Utilities/socket_library/DeviceCommand.h"
#include "Utilities/socket_library/MockServerProtocol.h"
#include "Utilities/socket_library/SocketSystem.h"
#include "Utilities/socket_library/WireFormat.h"
#include "platform/Guid.h"
#include "platform/process/ChildProcess.h"

namespace {

namespace wire = bexlon::utilities::socket_library::wire;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

// Length of one load round. Load also divides by it to get the request rate, so changing it keeps
// the rates comparable.
constexpr auto kRunTime = std::chrono::milliseconds(1000);
constexpr int kRounds = 3;

namespace sl = bexlon::utilities::socket_library;

// A blocking loopback connection through the socket library's own calls.
int Connect(int port) {
  namespace detail = sl::detail;
  detail::ResolvedAddress address;
  bool found = false;
  std::string resolverText;
  // A zero code alone is not enough: the resolver may report no error and still have found no
  // address.
  if (detail::ResolveFirst("127.0.0.1", std::to_string(port), false, address, found, resolverText) != 0 ||
      !found)
    return -1;
  int error = 0;
  const int fd = detail::OpenSocket(address, error);
  if (fd == detail::kInvalidSocket) return -1;
  // The caller gets only -1 on failure, so the descriptor has to be closed here or it would leak.
  if (!detail::ConnectWithTimeout(fd, address, 5000, error)) {
    detail::ShutdownAndClose(fd);
    return -1;
  }
  // Each client waits for a reply before it sends again, so small frames must leave at once;
  // Nagle's algorithm could otherwise hold them back and distort the latencies.
  detail::SetNoDelay(fd);
  return fd;
}

// Sends the whole buffer, going on after partial writes from the point reached. A result of zero
// or less ends it with false, by which time part of the frame may already be on the wire.
bool SendAll(int fd, const Bytes& bytes) {
  for (std::size_t sent = 0; sent < bytes.size();) {
    int error = 0;
    const long n = sl::detail::SendSome(fd, bytes.data() + sent, bytes.size() - sent, error);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads exactly one reply. The 32-byte header comes first; no field of it is read as a length, so
// the size of the rest is worked out from the result at offset 24, the state at 20 and the command
// at 28. A command with a reply body that is not listed here would leave its bytes in the stream
// and put the next read out of step.
bool ReadReply(int fd, Bytes& reply) {
  reply.resize(32);
  for (std::size_t at = 0; at < 32;) {
    const ssize_t n = recv(fd, reply.data() + at, 32 - at, 0);
    if (n <= 0) return false;
    at += static_cast<std::size_t>(n);
  }
  const std::uint32_t command = bexlon::utilities::GetLe32(&reply[28]);
  const std::uint32_t state = bexlon::utilities::GetLe32(&reply[20]);
  std::size_t total = wire::kHeaderSize;
  // A reply with any other result is taken as a bare header. The echo server's replies are read as
  // bare headers too, because they carry command 0.
  if (bexlon::utilities::GetLe32(&reply[24]) == sl::Success) {
    if (state == sl::kStateConnected && command == sl::kCreateSession) total = wire::kIdReplySize;
    if (state == sl::kStateSessionOpen && command == sl::kCreateDevice) total = wire::kIdReplySize;
    if (state == sl::kStateSessionOpen && command == sl::kClientOpenDevice)
      total = wire::kDeviceOpenedReplySize;
    if (state == sl::kStateClientDeviceOpen && command == sl::kDeviceData) total = wire::kCountedDataOffset;
  }
  // Growing the buffer keeps the header already read; with a bare header there is nothing left and
  // the loop below does not run.
  reply.resize(total);
  for (std::size_t at = 32; at < reply.size();) {
    const ssize_t n = recv(fd, reply.data() + at, reply.size() - at, 0);
    if (n <= 0) return false;
    at += static_cast<std::size_t>(n);
    // For counted data the first target is 36 bytes, which ends with the four-byte count. Only
    // when those have all arrived does the buffer grow by the count: a count of 5 makes it 41 and
    // the loop goes on, a count of 0 ends it. Asking for no more than the current target keeps a
    // short read, say up to byte 34, from using half a count.
    if (at == 36 && total == 36) reply.resize(36 + bexlon::utilities::GetLe32(&reply[32]));
  }
  return true;
}

Bytes Init(std::uint32_t magic, const wire::Guid& client) {
  Bytes out;
  wire::EncodeInit({magic, client, {}}, out);
  return out;
}
// Requests made in the connected state, before a session is open. The argument is the session
// token where the command needs one and stays all zero for creating a session.
Bytes Server(std::uint32_t magic, const wire::Guid& client, std::uint32_t command,
             const wire::Guid& arg = {}) {
  Bytes out;
  wire::EncodeServerRequest({magic, sl::kStateConnected, client, command, arg}, out);
  return out;
}
// Requests made once a session is open, with a payload. The size is handed to the encoder along
// with the bytes; the echo server finds it again at offset 28 to tell where the frame ends.
Bytes Framed(std::uint32_t magic, std::uint32_t state, const wire::Guid& client, std::uint32_t command,
             const Bytes& payload) {
  Bytes out;
  wire::EncodeRequest({magic, state, client, command, 0}, payload.data(),
                      static_cast<std::uint32_t>(payload.size()), out);
  return out;
}
Bytes IdBytes(const wire::Guid& g) {
  const auto b = bexlon::platform::ToWireBytes(g);
  return Bytes(b.begin(), b.end());
}

// A minimal single-thread echo server in a child process of its own (as
// kelmock is): reads framed requests (32-byte header plus the payload its
// length names) and answers each with a 32-byte header.
class EchoServer {
 public:
  // The socket is already listening when the child is forked, so a client may connect as soon as
  // the constructor returns: the connection waits in the backlog until the child reaches accept.
  EchoServer() {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in the zeroed address is 0, which lets the system choose a free one; getsockname
    // then reads it back for port().
    bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    listen(listener_, 256);
    // Non-blocking, so that the accept loop in Run ends when no connection is waiting instead of
    // stalling the one thread.
    fcntl(listener_, F_SETFL, O_NONBLOCK);
    pid_ = fork();
    if (pid_ == 0) {
      Run();
      // _exit leaves the child without running the exit handlers and stdio flushes it inherited
      // from the benchmark process.
      _exit(0);
    }
  }
  ~EchoServer() {
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    close(listener_);
  }
  int port() const { return port_; }

 private:
  [[noreturn]] void Run() {
    // Bytes received but not yet answered, by descriptor. An entry exists exactly as long as its
    // connection is open, so the keys also serve as the list of sockets to poll.
    std::map<int, Bytes> inputs;
    std::vector<pollfd> fds;
    std::uint8_t buffer[65536];
    for (;;) {
      // The poll list is rebuilt on every pass, so connections can be added to or erased from
      // inputs while the loop below walks fds. The listener stands first: new descriptors are
      // accepted before any is closed in that pass, so a reused number cannot be mistaken for an
      // older entry.
      fds.clear();
      fds.push_back({listener_, POLLIN, 0});
      for (auto& [fd, in] : inputs) fds.push_back({fd, POLLIN, 0});
      if (poll(fds.data(), fds.size(), 1000) <= 0) continue;
      for (const pollfd& p : fds) {
        if (p.revents == 0) continue;
        if (p.fd == listener_) {
          for (int fd; (fd = accept(listener_, nullptr, nullptr)) >= 0;) {
            fcntl(fd, F_SETFL, O_NONBLOCK);
            const int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            // Indexing creates the empty buffer, which puts the socket into the next pass's poll
            // list.
            inputs[fd];
          }
          continue;
        }
        // One read per pass is enough, since poll reports the socket again while bytes remain.
        const ssize_t n = recv(p.fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
          close(p.fd);
          inputs.erase(p.fd);
          continue;
        }
        Bytes& in = inputs[p.fd];
        in.insert(in.end(), buffer, buffer + n);
        Bytes out;
        std::size_t at = 0;
        // Answers each complete frame in the buffer and stops at a partial one. With 100 bytes
        // held and a payload length of 40, the first frame takes 72; the remaining 28 are less
        // than a header and wait for more input.
        while (in.size() - at >= 32) {
          const std::size_t size = 32 + bexlon::utilities::GetLe32(&in[at + 28]);
          if (in.size() - at < size) break;
          out.insert(out.end(), in.begin() + static_cast<std::ptrdiff_t>(at),
                     in.begin() + static_cast<std::ptrdiff_t>(at + 32));
          std::memset(&out[out.size() - 8], 0, 8);  // result 0, command 0: a bare header
          at += size;
        }
        // The answered frames are removed in one step, which moves a partial frame to the front,
        // where the next read appends to it.
        in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(at));
        if (!out.empty()) SendAll(p.fd, out);
      }
    }
  }

  int listener_ = -1;
  int port_ = 0;
  pid_t pid_ = -1;
};

// Results of one load round, latencies in microseconds. They stay zero when no exchange succeeded.
struct Figures {
  double rps = 0, p50us = 0, p99us = 0;
};

// Runs `clients` threads for kRunTime; each does `setup` on its own socket,
// then sends `request` and reads one reply in a loop.
template <typename Setup>
Figures Load(int port, int clients, Setup setup) {
  // One list per client, sized before the threads start, so each thread appends to its own without
  // a lock. They are merged only after the joins.
  std::vector<std::vector<double>> latencies(static_cast<std::size_t>(clients));
  std::atomic<bool> go{false};
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    // The index is captured by value because the loop goes on changing i while the thread starts;
    // the rest is shared by reference and outlives the threads, which are joined below.
    threads.emplace_back([&, i] {
      const int fd = Connect(port);
      // Connecting and the handshake happen before the client reports ready, so neither counts in
      // the latencies.
      const Bytes request = setup(fd);
      ++ready;
      while (!go) std::this_thread::yield();
      const auto end = Clock::now() + kRunTime;
      Bytes reply;
      auto& mine = latencies[static_cast<std::size_t>(i)];
      // The clock is checked before a request, so the last exchange may finish slightly after the
      // window and is still counted.
      while (Clock::now() < end) {
        const auto t0 = Clock::now();
        // A failed exchange ends this client's loop, but the samples it already took stay in the
        // result.
        if (!SendAll(fd, request) || !ReadReply(fd, reply)) break;
        mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
      close(fd);
    });
  }
  while (ready < clients) std::this_thread::yield();
  // Released only when every client is set up, so that they load the server over nearly the same
  // second.
  go = true;
  for (auto& t : threads) t.join();
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  Figures f;
  if (all.empty()) return f;
  std::sort(all.begin(), all.end());
  f.rps = static_cast<double>(all.size()) / std::chrono::duration<double>(kRunTime).count();
  // Both figures index the sorted samples directly: with 1000 samples the median is element 500
  // and the 99th percentile element 990.
  f.p50us = all[all.size() / 2];
  f.p99us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  return f;
}

void BM_DeviceClientReadsVsEcho(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  bexlon::platform::process::ChildProcess server;
  bexlon::platform::process::ChildProcess::Options options;
  options.executable = BEXLON_KELMOCK_PATH;
  options.arguments = {std::string(bexlon::platform::process::kPortPlaceholder), "localhost"};
  options.environment = {"PATH=/usr/bin:/bin"};
  const int port = bexlon::platform::process::StartOnFreeLoopbackPort(server, options, "listening on ",
                                                                      std::chrono::seconds(10));
  if (port == 0) {
    state.SkipWithError("kelmock did not start");
    return;
  }
  // A manager makes a session with one plugged krn160.
  wire::Guid manager, token, device;
  bexlon::platform::CreateGuid(manager);
  const int m = Connect(port);
  Bytes reply;
  SendAll(m, Init(wire::kManagerRequestMagic, manager));
  // The reply to the opening message is read as a fixed 36 bytes, not through ReadReply, which
  // derives sizes from the state and command of later replies. MSG_WAITALL asks for the whole
  // length in one call.
  reply.resize(36);
  recv(m, reply.data(), 36, MSG_WAITALL);
  SendAll(m, Server(wire::kManagerRequestMagic, manager, sl::kCreateSession));
  ReadReply(m, reply);
  // The new id follows the header directly. It must be copied out here, since the next ReadReply
  // overwrites the buffer.
  token = wire::GetGuid(&reply[32]);
  SendAll(m, Server(wire::kManagerRequestMagic, manager, sl::kOpenSession, token));
  ReadReply(m, reply);
  const std::string product = "krn160\\1.2.3";
  Bytes text(product.begin(), product.end());
  // The product text, type and version parted by one backslash, is sent with a terminating zero
  // byte.
  text.push_back(0);
  SendAll(m, Framed(wire::kManagerRequestMagic, sl::kStateSessionOpen, manager, sl::kCreateDevice, text));
  ReadReply(m, reply);
  device = wire::GetGuid(&reply[32]);
  SendAll(m, Framed(wire::kManagerRequestMagic, sl::kStateSessionOpen, manager, sl::kPlugDevice,
                    IdBytes(device)));
  ReadReply(m, reply);

  Bytes frame;
  // Encoded once and used by both setups, so kelmock and the echo server receive device requests
  // of the same size.
  sl::EncodeDeviceCommand(sl::kGetString, "state\\firmwareVersion", frame);
  // Brings one connection to the point where it can read device data: opening message, session by
  // token, device by id. The state in each request follows that progress, so the steps cannot
  // change places. The returned frame is the one Load repeats.
  auto kelmockSetup = [&](int fd) {
    wire::Guid client;
    bexlon::platform::CreateGuid(client);
    Bytes r(36);
    SendAll(fd, Init(wire::kClientRequestMagic, client));
    recv(fd, r.data(), 36, MSG_WAITALL);
    SendAll(fd, Server(wire::kClientRequestMagic, client, sl::kOpenSession, token));
    ReadReply(fd, r);
    SendAll(fd, Framed(wire::kClientRequestMagic, sl::kStateSessionOpen, client, sl::kClientOpenDevice,
                       IdBytes(device)));
    ReadReply(fd, r);
    return Framed(wire::kClientRequestMagic, sl::kStateClientDeviceOpen, client, sl::kDeviceData, frame);
  };
  // The echo server keeps no session, so no handshake is needed; only the measured request is
  // built.
  auto echoSetup = [&](int) {
    wire::Guid client;
    bexlon::platform::CreateGuid(client);
    return Framed(wire::kClientRequestMagic, sl::kStateClientDeviceOpen, client, sl::kDeviceData, frame);
  };

  // Alternating rounds, best of each kept: the machine's other load then
  // weighs on both sides alike.
  Figures kelmock, echo;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      Figures e;
      {
        // The inner scope ends the echo child before kelmock is measured, so the two do not run
        // side by side.
        EchoServer echoServer;
        e = Load(echoServer.port(), clients, echoSetup);
      }
      const Figures k = Load(port, clients, kelmockSetup);
      // The round with the highest rate is kept whole, so its latencies belong to that rate and
      // are not the lowest of each kind.
      if (e.rps > echo.rps) echo = e;
      if (k.rps > kelmock.rps) kelmock = k;
    }
  }
  close(m);
  state.counters["kelmock_rps"] = kelmock.rps;
  state.counters["kelmock_p50_us"] = kelmock.p50us;
  state.counters["kelmock_p99_us"] = kelmock.p99us;
  state.counters["echo_rps"] = echo.rps;
  state.counters["echo_p50_us"] = echo.p50us;
  state.counters["echo_p99_us"] = echo.p99us;
  state.counters["ratio"] = echo.rps > 0 ? kelmock.rps / echo.rps : 0;
}

}  // namespace

// One iteration already holds three rounds of two one-second loads, about six seconds for each
// client count. Real time is used because the work happens in other threads and processes, which
// the main thread's CPU time would not show.
BENCHMARK(BM_DeviceClientReadsVsEcho)
    ->Arg(1)
    ->Arg(8)
    ->Arg(32)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
