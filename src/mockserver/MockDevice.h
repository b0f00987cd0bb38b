// One mock device kept by the server: its device document, the default status
// it resets to, presence (plugged, rebooting), bar tasks and its audio and
// bubble-location resources, and the handling of every device command that
// travels inside device data.
//
// Not synchronised: the server's one thread owns every device. Time is given
// by the caller (milliseconds of a steady clock), so timers are evaluated
// lazily and need no thread.
//
// Each device keeps an estimate of the memory it stores (its document, its
// defaults, audio and bubble records), measured when it is made and after
// every command that may have changed them, so that the server can hold the
// sum of all devices to a budget.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "Utilities/socket_library/DeviceCommand.h"
#include "mock/MockDocument.h"
#include "mockserver/Wire.h"

namespace bexlon::mockserver {

struct DeviceTimings {
  std::int64_t taskMs = 600;     // how long a bar connect or disconnect runs
  std::int64_t rebootMs = 5000;  // how long a rebooting device stays away
};

// Bounds of a document given in document form, checked before it is parsed.
struct DocumentLimits {
  std::size_t maxDepth = 256;           // nesting of arrays and objects
  std::size_t maxValues = 256u * 1024;  // values, members and elements
};

class MockDevice {
 public:
  // Product form: "product" or "product\version". Null when no maker knows the
  // product or the maker refuses the build type.
  static std::unique_ptr<MockDevice> FromProduct(const std::string& product, const std::string& version,
                                                 bool manufacturing);
  // Document form: a JSON object (trailing zero bytes allowed). Null for bad
  // JSON, a non-object, a document beyond `limits`, or a "type" or
  // "buildType" that is not a short string.
  static std::unique_ptr<MockDevice> FromDocument(ByteView document, const DocumentLimits& limits);

  Id id;
  bool plugged = false;

  // Plugged and not in the middle of a reboot.
  bool Present(std::int64_t nowMs) const { return plugged && nowMs >= hiddenUntilMs_; }

  // The 181-byte record of device lists and open replies, built from the
  // document as it stands.
  void AppendRecord(Bytes& out) const;

  // Runs one decoded device command and appends its reply frame to `out`.
  // A failure of the command is its reply's status; only std::bad_alloc is
  // thrown (with `out` as it was), so that the caller refuses the request.
  // False, with nothing of the command done (a bar task whose time is up is
  // still applied) and `out` as it was, when the command could make the
  // device store more than `room` further bytes: only commands that store
  // what the client sends or copy defaults are held to it; the small writes
  // of reads and tasks (sequence values, bubble locations, a bar's address)
  // are not.
  bool Handle(const protocol::DeviceCommandView& command, std::int64_t nowMs, const DeviceTimings& timings,
              std::size_t room, Bytes& out);

  // The estimate of the bytes the device stores, as of its last command.
  std::size_t StoredBytes() const { return stored_; }

  // Ends a running bar task as cancelled (device deletion).
  void CancelTask();

  const mock::MockDeviceFile& Document() const { return document_; }

 private:
  struct Task {
    bool active = false;
    bool connect = false;
    std::size_t slot = 0;
    std::int64_t endMs = 0;
    bool finished = false;
    std::uint8_t finalStatus = 0;
  };
  struct BubbleRecord {
    std::int32_t x, y, z;
    std::uint32_t smooth, raw;
    std::uint16_t flags;
  };

  // `reset` is the document a reset to the defaults or a factory reset puts
  // in place (ResetDocument), built by Handle.
  void Run(const protocol::DeviceCommandView& command, std::int64_t nowMs, const DeviceTimings& timings,
           mock::MockDeviceFile& reset, Bytes& out);
  void HandleQuery(std::uint8_t code, const std::string& text, std::int64_t nowMs, Bytes& out);
  std::uint8_t HandleCommand(std::uint8_t code, const std::string& name, ByteView data, std::int64_t nowMs,
                             const DeviceTimings& timings, mock::MockDeviceFile& reset);
  std::uint8_t HandleResource(const std::string& name, ByteView data, std::int64_t nowMs);
  std::uint8_t HandleBar(std::size_t slot, bool connect, std::int64_t nowMs, const DeviceTimings& timings);
  std::uint8_t TaskStatus(std::int64_t nowMs);
  void FinishTask(std::int64_t nowMs);
  void FactoryReset(std::int64_t nowMs, const DeviceTimings& timings, mock::MockDeviceFile& reset);
  // What a reset makes of the document: a copy of the defaults that keeps
  // who the device and its parts are (mock::KeepIdentity); throws
  // std::bad_alloc when that cannot be made whole.
  mock::MockDeviceFile ResetDocument() const;
  void ApplyBubble(std::int64_t nowMs, bool advance);
  Bytes AudioSubscribe(const std::string& text);
  Bytes AudioFrames(std::uint32_t id, bool& ok);
  // The most the command can add to the stored bytes; `reset` is the
  // document a reset puts in place (null for other commands).
  std::size_t GrowthBound(const protocol::DeviceCommandView& command,
                          const mock::MockDeviceFile* reset) const;
  // Sets the stored-byte estimate from what the device holds now.
  void Measure() noexcept;

  mock::MockDeviceFile document_ = mock::MockDeviceFile::object();
  mock::MockDeviceFile defaults_ = mock::MockDeviceFile::object();
  std::int64_t hiddenUntilMs_ = 0;
  Task task_;
  // Estimates: the whole device, and its document and defaults alone.
  std::size_t stored_ = 0;
  std::size_t documentBytes_ = 0;
  std::size_t defaultsBytes_ = 0;
  // Whether anything stored may have changed since the last Measure.
  bool changed_ = false;

  std::map<std::string, Bytes> audio_;
  std::size_t audioBytes_ = 0;
  std::size_t audioCursor_ = 0;
  std::map<std::uint32_t, bool> subscriptions_;
  std::uint32_t nextSubscription_ = 1;

  std::uint16_t bubbleIntervalMs_ = 0;
  std::vector<BubbleRecord> bubbles_;
  std::int64_t bubbleSetMs_ = 0;
  std::size_t bubbleIndex_ = 0;
  bool bubbleStarted_ = false;
};

}  // namespace bexlon::mockserver
