// A mock device whose document lives in memory: the back end of the
// simulated USB devices that answer through the mock logic (mock/sim), and of
// tests that run commands against a mock without a file or a server.
//
// One InMemoryMockState holds a device's document and, once first needed, its
// default status (built from the document as a mock file's default status is
// built, and kept). Several InMemoryMock facades (one per protocol) share one
// state, as the facades of a mock device file share its file. Each facade
// works like the file back end: Open copies the stored document into the
// facade's working copy, the slots act on the working copy, Close(true)
// stores it back (the last saving exchange decides), Close(false) keeps it
// out. A document that is not an object cannot be opened.
//
// Threading: the state is guarded by its own mutex, so facades of one device
// may run exchanges on different threads; a facade's working copy belongs to
// the exchange that holds the facade's exchange mutex (Mock.h).
// Lifetime: facades hold their state by shared pointer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "mock/MockDocument.h"
#include "mock/channel/Mock.h"
#include "network/transport/Channel.h"

namespace bexlon::protocol::channel {

// The transport under an in-memory mock facade: moves nothing; it only
// carries the sizes and the channel kind that commands and the QLP reply
// read (64-byte reports by default, like a HID channel).
class MemoryChannel : public network::transport::Channel {
 public:
  explicit MemoryChannel(std::int32_t type = 3, std::size_t maxSize = 64);
  std::size_t GetMaxWriteSize() const override { return maxSize_; }
  std::size_t GetMaxReadSize() const override { return maxSize_; }

 private:
  std::size_t maxSize_;
};

class InMemoryMockState {
 public:
  explicit InMemoryMockState(mock::MockDeviceFile document);

  // A copy of the stored document.
  mock::MockDeviceFile Document() const;
  void SetDocument(mock::MockDeviceFile document);

  // Simulated restarts so far (each goes ahead: the device goes away at
  // once). `onReboot` (may be empty) runs on the thread of the exchange that
  // reboots, without the state's lock.
  int Reboots() const;
  void SetRebootHandler(std::function<void()> onReboot);

  // Whether the default status could be built; its error text otherwise.
  bool DefaultStatusBuilt(std::string* error = nullptr) const;

 private:
  friend class InMemoryMock;

  // Builds the default status from `document` the first time; false when
  // the build failed (it is not tried again: the partial document stays).
  bool LoadDefaultStatusLocked(const mock::MockDeviceFile& document);

  mutable std::mutex mutex_;
  mock::MockDeviceFile document_;
  mock::MockDeviceFile defaults_;
  bool defaultsTried_ = false;
  bool defaultsOk_ = false;
  std::string defaultsError_;
  int reboots_ = 0;
  std::function<void()> onReboot_;
};

class InMemoryMock : public Mock {
 public:
  // `transport` null: a MemoryChannel of 64-byte frames.
  explicit InMemoryMock(std::shared_ptr<InMemoryMockState> state,
                        std::shared_ptr<network::transport::Channel> transport = nullptr);
  ~InMemoryMock() override;

  const std::shared_ptr<InMemoryMockState>& State() const { return state_; }

  std::string Reboot() override;
  bool Open() override;
  bool Close(bool save) override;
  bool IsDynamicProperty(const std::string& camelName) override;
  bool IsDefaultDynamicProperty(const std::string& camelName) override;
  Bytes GenerateDynamicValue(const std::string& camelName) override;
  std::string GetString(KeyPath path) override;
  std::int32_t GetInt32(KeyPath path) override;
  std::uint64_t GetUInt64(KeyPath path) override;
  std::uint8_t Contains(KeyPath path) override;
  std::uint8_t DefaultContains(KeyPath path) override;
  // No audio streams: empty answers, false, null.
  Bytes InputAudioStreamSubscribe(SharedBytes requestPayload) override;
  Bytes OutputAudioStreamSubscribe(std::uint32_t id, std::uint32_t parameter1, std::uint32_t parameter2,
                                   std::uint32_t parameter3) override;
  bool AudioStreamUnsubscribe(std::uint32_t id) override;
  SharedBytes AudioStreamFrames(std::uint32_t id) override;
  void ResetToDefault() override;
  bool ResetConfiguration() override;
  bool ResetValueToDefault(KeyPath path) override;
  bool SetString(KeyPath path, const std::string& value) override;
  bool SetInt32(KeyPath path, std::int32_t value) override;
  bool SetUInt64(KeyPath path, std::uint64_t value) override;
  bool ResetMatchingToDefault(KeyPath path, const std::string& name) override;
  bool SetArrayItemString(KeyPath path, const std::string& arrayKey, std::int32_t index, KeyPath subPath,
                          const std::string& value) override;

 private:
  std::shared_ptr<InMemoryMockState> state_;
  // The document of the current exchange (Mock's exchange mutex).
  mock::MockDeviceFile working_;
};

}  // namespace bexlon::protocol::channel
