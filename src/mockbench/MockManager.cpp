/*
 * Turns the script's requests into exchanges with the mock server over one shared client, and
 * turns result codes into exceptions, printed lines or return values. Connect must run first: it
 * builds the client, retries until the link is up and sends the initialisation, and the session
 * and device operations then use that client without checking it. The text of the opened session
 * is kept beside the address and port so that SaveSession can write the three together. The
 * spawned pid and path take a separate route: ServerSpawned records them and CleanUp reads them to
 * decide whether a process may be killed.
 */
#include "mockbench/MockManager.h"

#include <filesystem>
#include <sstream>
#include <system_error>
#include <utility>

#include "Utilities/EchoText.h"
#include "Utilities/logging/Diagnostics.h"
#include "Utilities/socket_library/MockGuid.h"
#include "mockbench/Files.h"
#include "mockbench/Pauses.h"
#include "mockbench/ScriptError.h"
#include "mockbench/ServerProcess.h"

namespace bexlon::mockbench {
namespace {

namespace sl = utilities::socket_library;
using std::chrono::milliseconds;
using utilities::logging::WriteDiagnostic;

constexpr milliseconds kConnectRetryPause{1000};
constexpr milliseconds kBeforeInitialize{1000};
constexpr milliseconds kAfterCleanUpKill{2000};

std::string ErrorName(std::int32_t code) { return sl::GetClientErrorName(code); }

// Looks at the entry itself without following a link, so a link to a missing target still counts
// as something there. The error_code form keeps a failed lookup from throwing.
bool SomethingAt(const std::string& path) {
  std::error_code error;
  return std::filesystem::exists(std::filesystem::symlink_status(path, error));
}

// The token text as a GUID; false after printing why it is not one (with
// the text as the caller gave it, bounded).
bool ParseToken(const std::string& text, Guid& token) {
  const platform::HResult result = sl::GetMockUuidFromString(text, token);
  if (result == 0) return true;
  WriteDiagnostic("GetMockUuidFromString. " + std::to_string(static_cast<std::int32_t>(result)) +
                  " not a proper token " + utilities::EchoText(text) + "\n");
  return false;
}

}  // namespace

ManagerClient::Timeouts ManagerTimeouts() {
  ManagerClient::Timeouts timeouts;
  timeouts.connectTimeoutMs = 1000;
  return timeouts;
}

MockManager::MockManager(std::string addonPath, std::string serverExeName, ManagerClient::Timeouts timeouts)
    : addonPath_(std::move(addonPath)), serverExeName_(std::move(serverExeName)), timeouts_(timeouts) {}

// Replaces client_ before the first attempt, so devices made earlier keep the client they were
// given.
void MockManager::Connect() {
  client_ = std::make_shared<ManagerClient>(address_, port_, timeouts_);
  connected_ = client_->IsConnected();
  // Building the client counts as attempt 1, so the loop starts at 1 and makes at most nine more.
  // If all ten fail, there are nine pauses: none between the first two attempts, and one after
  // each later attempt, the tenth included.
  for (int attempts = 1; !connected_ && attempts < kConnectAttempts; ++attempts) {
    connected_ = client_->Connect();
    if (!connected_) ScaledPause(kConnectRetryPause);
  }
  if (!connected_) throw ScriptError::TypeError("Connection to server failed.");
  ScaledPause(kBeforeInitialize);
  // A failure here throws but leaves connected_ true, since that flag records only that a
  // connection was made.
  const std::int32_t code = client_->Initialize();
  if (code != sl::Success)
    throw ScriptError::TypeError("Connection initialization message failed. " + ErrorName(code));
}

// Resolved again on each call, and empty when no executable is found. The kill functions treat an
// empty path as no server, so KillLocalServer then does nothing.
std::string MockManager::ServerExecutable() const {
  return ResolveServerExecutable(addonPath_, serverExeName_);
}

// CleanUp needs both values: IsOurServer answers false for a pid of 0 or an empty path. The path
// should have the resolved form ServerExecutable gives, because it is compared as text with that
// of the running process.
void MockManager::ServerSpawned(std::uint32_t pid, const std::string& serverPath) {
  spawnedPid_ = pid;
  spawnedPath_ = serverPath;
}

void MockManager::CleanUp() {
  // Only the server this manager spawned, and only while that process still
  // runs our server executable (its id may have been reused since).
  const bool ours = IsOurServer(spawnedPid_, spawnedPath_);
  // When a server was started but is no longer ours, the kill is skipped and the pause still runs.
  if (!serverStarted_ && !ours) return;
  if (ours) KillServerProcess(spawnedPid_, spawnedPath_);
  ScaledPause(kAfterCleanUpKill);
}

void MockManager::KillLocalServer() { KillMockServerProcess(ServerExecutable()); }

// client_ is null until the first Connect and the operations below dereference it unchecked, so
// this guard has to come before them. The flag changes only in Connect, so a link lost later still
// passes.
void MockManager::RequireConnection(const std::string& operation) const {
  if (connected_) return;
  throw ScriptError::TypeError(
      "[" + operation + "] requires that there be an active connection to a running Bexlon Mock Server.\n");
}

// Leaves session_ alone: session() and a saved file name the new session only after OpenSession
// has succeeded with the returned text.
std::string MockManager::CreateSession() {
  Guid token;
  const std::int32_t code = client_->CreateSession(token);
  if (code != sl::Success) throw ScriptError::Error("Create session failed. " + ErrorName(code) + "\n");
  return sl::GuidToString(token);
}

bool MockManager::OpenSession(const std::string& text) {
  Guid token;
  if (!ParseToken(text, token)) return false;
  const std::int32_t code = client_->OpenSession(token);
  if (code != sl::Success) {
    WriteDiagnostic("Open session failed. " + ErrorName(code) + "\n");
    return false;
  }
  // Keeps the caller's own spelling of the token, not the parsed GUID written back as text. On the
  // failure paths above, session_ keeps its earlier value.
  session_ = text;
  return true;
}

// session_ is cleared only on success, so after a failed close SaveSession can still write the
// token.
bool MockManager::CloseSession() {
  const std::int32_t code = client_->CloseSession();
  if (code != sl::Success) {
    WriteDiagnostic("Close session failed. " + ErrorName(code) + "\n");
    return false;
  }
  session_.clear();
  return true;
}

void MockManager::SaveSession(const std::string& path, bool force) {
  // Checked before the path reaches the file system, where a C string ends at the NUL: a path of
  // "a", NUL, "b" would be taken as "a", and another file would be tested and written.
  if (HasNul(path))
    throw ScriptError::Error("Session config file could not be written: the path holds a NUL.");
  if (!force && SomethingAt(path)) throw ScriptError::Error("Session config file already exists.");
  nlohmann::ordered_json file = nlohmann::ordered_json::object();
  file["address"] = address_;
  file["port"] = port_;
  file["session"] = session_;
  // The replace handler writes U+FFFD for bytes that are not valid UTF-8. The default handler
  // would throw the JSON library's own exception instead of a ScriptError for an address holding
  // such bytes.
  const std::string text = file.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  // The file holds the session's token: a new file is readable by its owner
  // alone.
  if (!WriteTextFile(path, text, true))
    throw ScriptError::Error("Session config file could not be written: " + utilities::EchoText(path));
}

// The two failures differ: text that does not parse prints a line and gives false, while an error
// code from the client throws.
bool MockManager::DeleteSession(const std::string& text) {
  Guid token;
  if (!ParseToken(text, token)) return false;
  const std::int32_t code = client_->DeleteSession(token);
  if (code != sl::Success) throw ScriptError::Error("Delete session failed. " + ErrorName(code));
  return true;
}

std::vector<std::string> MockManager::ListSessions() {
  std::vector<MockSessionRecord> records;
  const std::int32_t code = client_->ListSessions(records);
  if (code != sl::Success) throw ScriptError::Error("Enumerate sessions failed. " + ErrorName(code));
  std::vector<std::string> tokens;
  tokens.reserve(records.size());
  for (const auto& record : records) tokens.push_back(sl::GuidToString(record.token));
  return tokens;
}

Guid MockManager::CreateDevice(const std::string& product, const std::string& firmwareVersion,
                               bool manufacturing) {
  Guid id;
  const std::int32_t code = client_->CreateDevice(product, id, manufacturing, firmwareVersion);
  if (code != sl::Success) throw ScriptError::Error("Create device failed. " + ErrorName(code) + "\n");
  return id;
}

// Nothing is parsed here, so a malformed document is not caught before the client is called.
Guid MockManager::CreateDeviceFromDocument(const Bytes& document) {
  Guid id;
  const std::int32_t code = client_->CreateDevice(document, id);
  if (code != sl::Success)
    throw ScriptError::Error("Create device from json failed. " + ErrorName(code) + "\n");
  return id;
}

// Reads the file once and picks the form by its members: an object with "state" goes out as the
// bytes read, anything else must name a product. For example, productType "X" with firmwareVersion
// "1.2" ends as CreateDevice("X", "1.2", false).
Guid MockManager::CreateDeviceFromFile(const std::string& path) {
  const std::string failure = "Error trying to parse the file passed: \n";
  std::ostringstream log;
  Bytes bytes;
  if (!ReadJsonFile(log, path, bytes)) throw ScriptError::Error(failure + log.str());
  std::string product, version;
  bool manufacturing = false;
  // The catch below takes only the JSON library's exceptions, so a ScriptError thrown inside this
  // block passes through with its text unchanged.
  try {
    const nlohmann::json document = ParseJson(bytes.data(), bytes.size());
    if (document.is_object() && document.contains("state")) {
      Guid id;
      const std::int32_t code = client_->CreateDevice(bytes, id);
      if (code != sl::Success)
        throw ScriptError::Error(failure + "Create device from json failed. " + ErrorName(code) + "\n");
      return id;
    }
    const bool hasProduct = document.is_object() && document.contains("product");
    const bool hasProductType = document.is_object() && document.contains("productType");
    // Past this check the document is known to be an object, since both flags require one, so the
    // lookups below need no test of their own.
    if (!hasProduct && !hasProductType)
      throw ScriptError::Error("Expected a config object that has 'product' or 'productType' as a key.");
    if (hasProduct) product = document.at("product").get<std::string>();
    // Read second, so "productType" wins when both are present: product "A" with productType "B"
    // gives "B". A "product" that is not a string still throws first.
    if (hasProductType) product = document.at("productType").get<std::string>();
    if (document.contains("firmwareVersion")) version = document.at("firmwareVersion").get<std::string>();
    // The value is compared without being converted, so a number or null here simply means false,
    // whereas a firmwareVersion that is not a string throws.
    const auto build = document.find("firmwareBuildType");
    manufacturing = build != document.end() && *build == "manufacturing";
  } catch (const nlohmann::json::exception& e) {
    // Text that is not JSON, nested too deep, or a member of the wrong type.
    throw ScriptError::Error(failure + utilities::EchoText(e.what()) + "\n");
  }
  return CreateDevice(product, version, manufacturing);
}

// Asks for the device list on each call and compares ids one by one. A failed listing and an
// absent id throw different texts.
Guid MockManager::GetDevice(const Guid& id) {
  std::vector<sl::MockDeviceRecord> records;
  const std::int32_t code = client_->ListDevices(records);
  if (code != sl::Success) throw ScriptError::Error("Get device failed. " + ErrorName(code) + "\n");
  for (const auto& record : records)
    if (sl::GuidEquals(record.DeviceId(), id)) return record.DeviceId();
  throw ScriptError::Error("Unable to find that device id in the current session");
}

std::vector<std::string> MockManager::ListDevices() {
  std::vector<sl::MockDeviceRecord> records;
  const std::int32_t code = client_->ListDevices(records);
  if (code != sl::Success) throw ScriptError::Error("Enumerate devices failed. " + ErrorName(code) + "\n");
  std::vector<std::string> ids;
  ids.reserve(records.size());
  for (const auto& record : records) ids.push_back(sl::GuidToString(record.DeviceId()));
  return ids;
}

void MockManager::DeleteDevice(const Guid& id) {
  const std::int32_t code = client_->DeleteDevice(id);
  if (code != sl::Success) throw ScriptError::Error("Delete device failed. " + ErrorName(code) + "\n");
}

}  // namespace bexlon::mockbench
