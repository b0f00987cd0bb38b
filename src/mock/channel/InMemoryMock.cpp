/*
 * Serves a mock device's property reads, writes, resets and reboots from documents held in memory.
 * Plain reads and writes use the facade's own working copy without the state's lock, so Open must
 * come first to fill it. Whatever touches the shared document, default status, reboot count or
 * handler takes that lock. Calls that need defaults go through one lazy build and look at its
 * result only if it succeeded.
 */
#include "mock/channel/InMemoryMock.h"

#include <utility>

#include "mock/DefaultStatus.h"
#include "mock/DynamicProperties.h"

namespace bexlon::protocol::channel {

// The kind and name are inherited members, which a constructor's initializer list cannot set, so
// the body assigns them.
MemoryChannel::MemoryChannel(std::int32_t type, std::size_t maxSize) : maxSize_(maxSize) {
  type_ = type;
  name_ = L"memory";
}

// ------------------------------------------------------------------ state

InMemoryMockState::InMemoryMockState(mock::MockDeviceFile document) : document_(std::move(document)) {}

mock::MockDeviceFile InMemoryMockState::Document() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return document_;
}

// Defaults already built from an earlier document stay in use. A facade that is open keeps its old
// working copy, and its Close(true) would overwrite the document set here.
void InMemoryMockState::SetDocument(mock::MockDeviceFile document) {
  std::lock_guard<std::mutex> lock(mutex_);
  document_ = std::move(document);
}

int InMemoryMockState::Reboots() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return reboots_;
}

void InMemoryMockState::SetRebootHandler(std::function<void()> onReboot) {
  std::lock_guard<std::mutex> lock(mutex_);
  onReboot_ = std::move(onReboot);
}

// Also false, with an empty error text, while no call has needed the defaults yet. It does not
// start the build.
bool InMemoryMockState::DefaultStatusBuilt(std::string* error) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (error != nullptr) *error = defaultsError_;
  return defaultsOk_;
}

// The caller must already hold mutex_, which is not recursive. Callers pass their working copy, so
// the first exchange to need defaults decides what they are built from, unsaved changes included.
bool InMemoryMockState::LoadDefaultStatusLocked(const mock::MockDeviceFile& document) {
  if (!defaultsTried_) {
    // Set before the build, so that a build that throws also counts as tried and later calls
    // return false.
    defaultsTried_ = true;
    defaultsOk_ = mock::BuildDefaultStatusForMockFile(document, defaults_, &defaultsError_);
  }
  return defaultsOk_;
}

// ------------------------------------------------------------------ facade

InMemoryMock::InMemoryMock(std::shared_ptr<InMemoryMockState> state,
                           std::shared_ptr<network::transport::Channel> transport)
    : Mock(transport ? std::move(transport) : std::make_shared<MemoryChannel>()), state_(std::move(state)) {}

InMemoryMock::~InMemoryMock() = default;

std::string InMemoryMock::Reboot() {
  std::function<void()> handler;
  {
    std::lock_guard<std::mutex> lock(state_->mutex_);
    ++state_->reboots_;
    // Copied so that it can run after the lock is released: a handler that calls Document() or
    // Reboots() would otherwise lock the same mutex twice.
    handler = state_->onReboot_;
  }
  RestartBegun();
  if (handler) handler();
  // An empty text means the restart went ahead; WriteFirmwareLoad takes any other text as the
  // reason for a refusal.
  return {};
}

bool InMemoryMock::Open() {
  std::lock_guard<std::mutex> lock(state_->mutex_);
  if (!state_->document_.is_object()) return false;
  working_ = state_->document_;
  return true;
}

bool InMemoryMock::Close(bool save) {
  // Changes nothing, so ReadProperty may call Close(false) before its guard closes again. The
  // unsaved working copy stays until the next Open replaces it.
  if (!save) return true;
  std::lock_guard<std::mutex> lock(state_->mutex_);
  state_->document_ = working_;
  return true;
}

bool InMemoryMock::IsDynamicProperty(const std::string& camelName) {
  return mock::IsDynamicProperty(camelName, working_);
}

bool InMemoryMock::IsDefaultDynamicProperty(const std::string& camelName) {
  std::lock_guard<std::mutex> lock(state_->mutex_);
  return state_->LoadDefaultStatusLocked(working_) && mock::IsDynamicProperty(camelName, state_->defaults_);
}

Bytes InMemoryMock::GenerateDynamicValue(const std::string& camelName) {
  return mock::GenerateDynamicValue(camelName, working_);
}

std::string InMemoryMock::GetString(KeyPath path) { return mock::JsonGetString(std::move(path), working_); }

std::int32_t InMemoryMock::GetInt32(KeyPath path) { return mock::JsonGetInt32(std::move(path), working_); }

std::uint64_t InMemoryMock::GetUInt64(KeyPath path) { return mock::JsonGetUInt64(std::move(path), working_); }

// The number is more than a yes or no: 0 means absent, and Mock compares other results with
// JsonValueKind::Object.
std::uint8_t InMemoryMock::Contains(KeyPath path) {
  return static_cast<std::uint8_t>(mock::JsonPathExists(std::move(path), working_));
}

std::uint8_t InMemoryMock::DefaultContains(KeyPath path) {
  std::lock_guard<std::mutex> lock(state_->mutex_);
  // A failed build looks like a missing path, so ApplyProperty refuses a reset to an identity it
  // cannot find.
  if (!state_->LoadDefaultStatusLocked(working_)) return 0;
  return static_cast<std::uint8_t>(mock::JsonPathExists(std::move(path), state_->defaults_));
}

Bytes InMemoryMock::InputAudioStreamSubscribe(SharedBytes) { return {}; }

Bytes InMemoryMock::OutputAudioStreamSubscribe(std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {
  return {};
}

bool InMemoryMock::AudioStreamUnsubscribe(std::uint32_t) { return false; }

SharedBytes InMemoryMock::AudioStreamFrames(std::uint32_t) { return nullptr; }

// Replaces the whole working copy, identity included, unlike ResetConfiguration. Without defaults
// it leaves the copy alone and reports nothing.
void InMemoryMock::ResetToDefault() {
  std::lock_guard<std::mutex> lock(state_->mutex_);
  if (state_->LoadDefaultStatusLocked(working_)) working_ = state_->defaults_;
}

bool InMemoryMock::ResetConfiguration() {
  std::lock_guard<std::mutex> lock(state_->mutex_);
  if (!state_->LoadDefaultStatusLocked(working_)) return false;
  // The configuration returns to its defaults; who the device is stays, or
  // nothing changes.
  mock::MockDeviceFile reset = state_->defaults_;
  // Works on a separate copy because defaults_ is shared by the facades and must not take on this
  // device's identity.
  if (!mock::KeepIdentity(working_, reset)) return false;
  working_ = std::move(reset);
  return true;
}

// Changes the working copy alone, so the caller must also have its guard save, as ApplyProperty
// does with SetSave(true).
bool InMemoryMock::ResetValueToDefault(KeyPath path) {
  std::lock_guard<std::mutex> lock(state_->mutex_);
  return state_->LoadDefaultStatusLocked(working_) &&
         mock::ResetPathToDefault(std::move(path), working_, state_->defaults_);
}

bool InMemoryMock::SetString(KeyPath path, const std::string& value) {
  return mock::JsonSetString(std::move(path), working_, value);
}

// With a stored volume of 50, a volume-up step writes 51 here and GetInt32 in the same exchange
// reads 51, while Document() still gives 50 until Close(true).
bool InMemoryMock::SetInt32(KeyPath path, std::int32_t value) {
  return mock::JsonSetInt32(std::move(path), working_, value);
}

bool InMemoryMock::SetUInt64(KeyPath path, std::uint64_t value) {
  return mock::JsonSetUInt64(std::move(path), working_, value);
}

// The fallback Mock uses when the defaults know a dynamic property by name but have no entry at
// exactly "/" plus that name.
bool InMemoryMock::ResetMatchingToDefault(KeyPath path, const std::string& name) {
  std::lock_guard<std::mutex> lock(state_->mutex_);
  return state_->LoadDefaultStatusLocked(working_) &&
         mock::CopyMatchingDefaults(std::move(path), name, working_, state_->defaults_);
}

bool InMemoryMock::SetArrayItemString(KeyPath path, const std::string& arrayKey, std::int32_t index,
                                      KeyPath subPath, const std::string& value) {
  return mock::JsonSetArrayItemString(std::move(path), arrayKey, index, std::move(subPath), working_, value);
}

}  // namespace bexlon::protocol::channel
