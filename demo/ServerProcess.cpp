/*
 * Asks the kernel for an unused loopback port, starts the given executable on it and polls until a
 * connection succeeds, the child exits or the deadline passes. The constructor reports the outcome
 * through its fields: a pid_ of -1 means there is no child, and ready_ is set only after a
 * successful connect. The destructor goes by pid_ alone to decide whether a child is left to stop.
 */
#include "ServerProcess.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

namespace bexlon::demo {
namespace {

int FreeLoopbackPort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = -1;
  // The zeroed port field makes bind pick any free port; getsockname reads back which one.
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  close(fd);
  return port;
}

bool Accepts(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return ok;
}

}  // namespace

ServerProcess::ServerProcess(const std::string& path) {
  const int port = FreeLoopbackPort();
  if (port <= 0) return;
  port_ = std::to_string(port);
  std::string address = "127.0.0.1";
  std::vector<char*> argv{const_cast<char*>(path.c_str()), port_.data(), address.data(), nullptr};
  std::string pathVariable = "PATH=/usr/bin:/bin";
  std::vector<char*> envp{pathVariable.data(), nullptr};
  // The server's own start-up line would interleave with the demo's output.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  const int spawned = posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    pid_ = -1;
    return;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    if (Accepts(port)) {
      ready_ = true;
      return;
    }
    int status = 0;
    // WNOHANG returns 0 while the child runs. Once it has exited, this call reaps it, so pid_ is
    // cleared to keep the destructor from signalling a number the system may reuse.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

ServerProcess::~ServerProcess() {
  // A child that missed the deadline still has its pid_ here, so it is stopped and reaped too.
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status = 0;
  waitpid(pid_, &status, 0);
}

}  // namespace bexlon::demo
