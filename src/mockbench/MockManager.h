// The mock manager: the connection to a mock device server in the manager
// role, the server process it started, and the sessions and mock devices it
// manages.
//
// State: the current client (replaced by every connection set-up and shared
// with the mock devices made from it), the server address and port (text),
// the token text of the session opened last, whether a connection was made
// (the whole condition of the connection guard) and the server this manager
// spawned. Every operation blocks the calling thread for its server
// exchanges; the manager is used from one thread at a time (the JavaScript
// thread).
//
// Failures throw ScriptError with the texts the script sees (TypeErrors for
// the connection set-up and the guard, plain Errors otherwise); openSession,
// closeSession and deleteSession report some failures by a printed line and
// false. Lines go to the diagnostics sink (standard output).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "mockbench/ManagerClient.h"
#include "mockbench/Resources.h"

namespace bexlon::mockbench {

// The client timeouts of the manager role: the protocol's reply waits and
// the wait for a late reply (the client's defaults), and a connection
// attempt bounded to 1 s so that ten attempts end in time.
ManagerClient::Timeouts ManagerTimeouts();

class MockManager {
 public:
  static constexpr int kConnectAttempts = 10;

  // `timeouts` are the waits of every client the connection set-up makes:
  // the manager role's (ManagerTimeouts above) unless a test that drives a
  // server on a busy machine lengthens the reply waits.
  MockManager(std::string addonPath, std::string serverExeName,
              ManagerClient::Timeouts timeouts = ManagerTimeouts());

  const std::string& addonPath() const { return addonPath_; }
  const std::string& serverExeName() const { return serverExeName_; }
  const std::string& address() const { return address_; }
  const std::string& port() const { return port_; }
  const std::string& session() const { return session_; }
  bool connected() const { return connected_; }
  bool serverStarted() const { return serverStarted_; }
  const std::shared_ptr<ManagerClient>& client() const { return client_; }

  void SetAddress(std::string address) { address_ = std::move(address); }
  void SetPort(std::string port) { port_ = std::move(port); }

  // The connection set-up: a new client for the current address and port,
  // up to 10 connection attempts (1 s apart after the second), 1 s, then the
  // initialisation exchange. Throws the TypeErrors "Connection to server
  // failed." and "Connection initialization message failed. <error>".
  void Connect();

  // The server executable this manager starts and stops.
  std::string ServerExecutable() const;
  // Records the process that this manager's start spawned (0: none known).
  void ServerSpawned(std::uint32_t pid, const std::string& serverPath);
  // After a successful start: the connection to the started server.
  void ServerConnected() { serverStarted_ = true; }
  // Stops the server this manager spawned, if it still runs, then 2 s.
  void CleanUp();
  // Stops the first of our server processes, whoever started it.
  void KillLocalServer();

  // Throws the guard's TypeError unless a connection was made.
  void RequireConnection(const std::string& operation) const;

  // The operations below expect RequireConnection to have passed.
  std::string CreateSession();
  bool OpenSession(const std::string& token);
  bool CloseSession();
  void SaveSession(const std::string& path, bool force);
  bool DeleteSession(const std::string& token);
  std::vector<std::string> ListSessions();

  // Product form: command 3 for a manufacturing build, else 2.
  Guid CreateDevice(const std::string& product, const std::string& firmwareVersion, bool manufacturing);
  // Document form, the bytes unchanged.
  Guid CreateDeviceFromDocument(const Bytes& document);
  // A JSON configuration file: a whole device document (with "state"),
  // sent as read, or a product configuration.
  Guid CreateDeviceFromFile(const std::string& path);
  // `id` when the session lists it; throws otherwise.
  Guid GetDevice(const Guid& id);
  std::vector<std::string> ListDevices();
  void DeleteDevice(const Guid& id);

 private:
  std::string addonPath_;
  std::string serverExeName_;
  std::string address_ = "localhost";
  std::string port_ = "55555";
  std::string session_;
  bool connected_ = false;
  bool serverStarted_ = false;
  std::uint32_t spawnedPid_ = 0;
  std::string spawnedPath_;
  const ManagerClient::Timeouts timeouts_;
  std::shared_ptr<ManagerClient> client_;
};

}  // namespace bexlon::mockbench
