// Starts the kelmock mock device server as a child process on a free
// loopback port and stops it again.
#pragma once

#include <sys/types.h>

#include <string>

namespace bexlon::demo {

class ServerProcess {
 public:
  // Starts `path` listening on 127.0.0.1 with an environment that holds only
  // PATH; waits up to 5 s until it accepts connections.
  explicit ServerProcess(const std::string& path);
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  bool running() const { return pid_ > 0 && ready_; }
  const std::string& port() const { return port_; }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
  std::string port_;
};

}  // namespace bexlon::demo
