// Test fixtures of the firmware load: a recording channel facade with
// scripted replies, a sleeper that records pauses, an event log, and the
// builders of the test images (bar images with each version header, archives
// of 512-byte blocks compressed with zlib or gzip headers).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "device/firmware/LoadAgent.h"
#include "network/transport/Channel.h"
#include "protocol/Packet.h"
#include "protocol/channel/Facade.h"

namespace bexlon::testing {

namespace firmware = device::firmware;
using Bytes = std::vector<std::uint8_t>;

class FakeTransport : public network::transport::Channel {
 public:
  explicit FakeTransport(std::int32_t type) { type_ = type; }
  std::size_t GetMaxWriteSize() const override { return 64; }
  std::size_t GetMaxReadSize() const override { return 64; }
};

// One write as the facade saw it: the firmware-load frame, or a camera
// firmware packet's function and record bytes.
struct Written {
  bool camera = false;
  std::uint8_t function = 0;
  Bytes bytes;
};

// Records every write and answers reads. Firmware-load requests are answered
// with the code the check accepts (1 erase, 2 write block, 4 copy, 1 cancel
// status) unless a script says otherwise; camera reads return the scripted
// results. Thread-safe.
class RecordingFacade : public protocol::channel::Facade {
 public:
  RecordingFacade(const std::string& protocol, std::int32_t transportType);

  std::shared_ptr<protocol::Packet> Read() override;
  bool Write(std::shared_ptr<protocol::Packet> request) override;
  void SetProtocol(const std::string& protocol) override { protocol_ = protocol; }
  bool QueryRange(std::int32_t, std::int64_t*, bool, std::int64_t) override { return false; }
  void Lock() override;
  void Unlock() override;

  // Reply codes handed out before the automatic ones.
  void ScriptCodes(std::vector<std::uint8_t> codes);
  // Results of camera reads, in order; the last one repeats.
  void ScriptCameraResults(std::vector<protocol::ReplyParseResult> results);
  // Writes whose frame satisfies `refuse` are refused.
  void RefuseWhen(std::function<bool(const Written&)> refuse);
  // Called after each accepted write (from the writing thread).
  void OnWrite(std::function<void(const Written&)> hook);

  std::vector<Written> Writes() const;
  int Reads() const;
  int LockDepth() const;

 private:
  mutable std::mutex mutex_;
  std::vector<Written> writes_;
  std::deque<std::uint8_t> codes_;
  std::vector<protocol::ReplyParseResult> cameraResults_;
  std::size_t cameraRead_ = 0;
  std::function<bool(const Written&)> refuse_;
  std::function<void(const Written&)> hook_;
  Bytes lastCommand_;
  int reads_ = 0;
  int depth_ = 0;
};

// Records the pauses instead of taking them.
class Pauses {
 public:
  firmware::LoadAgent::Sleeper Sleeper();
  std::vector<std::chrono::milliseconds> Taken() const;
  std::chrono::milliseconds Total() const;

 private:
  std::shared_ptr<std::mutex> mutex_ = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<std::chrono::milliseconds>> taken_ =
      std::make_shared<std::vector<std::chrono::milliseconds>>();
};

// Every event the agent's subscribers receive.
class EventLog {
 public:
  explicit EventLog(firmware::LoadAgent& agent);
  ~EventLog();
  std::vector<firmware::LoadEvent> Events() const;
  std::vector<std::string> Phases() const;
  std::vector<std::int32_t> Progress() const;
  // Called for each event on the publishing thread.
  void OnEvent(std::function<void(const firmware::LoadEvent&)> hook);

 private:
  firmware::LoadAgent& agent_;
  std::int32_t id_ = 0;
  mutable std::mutex mutex_;
  std::vector<firmware::LoadEvent> events_;
  std::function<void(const firmware::LoadEvent&)> hook_;
};

// A load agent with a recording "fw-load" facade under the "hid" label and
// recorded pauses.
struct AgentRig {
  explicit AgentRig(std::int32_t product, std::int32_t transportType = 0);
  std::unique_ptr<firmware::LoadAgent> agent;
  std::shared_ptr<RecordingFacade> facade;
  Pauses pauses;
};

// Firmware-load frames of one kind among the writes.
std::vector<Bytes> Frames(const std::vector<Written>& writes, std::uint8_t command, std::uint8_t sub);
std::vector<Bytes> DataFrames(const std::vector<Written>& writes);

// Bar images. Every byte not set by the header is a pseudo-random function
// of its offset; byte 112 is never 1 unless the form asks for it.
enum class HeaderForm { Byte112, LongMagic, ShortMagic, Plain };
Bytes BarImage(std::size_t size, HeaderForm form, std::uint32_t major, std::uint32_t minor,
               std::uint32_t patch);
Bytes Pattern(std::size_t size, std::uint32_t seed);

// Archives of 512-byte blocks: each entry is a header block (ustar layout,
// `name` in the name field) and its content padded with zeros to whole
// blocks; two zero blocks end the archive.
struct TarEntry {
  std::string name;
  Bytes content;
};
Bytes Tar(const std::vector<TarEntry>& entries, bool endBlocks = true);
Bytes Zlib(const Bytes& data, int level = 6);
Bytes Gzip(const Bytes& data);

// Whole 512-byte blocks of `content` (zero padded).
Bytes Padded(const Bytes& content);

std::uint32_t Crc(const Bytes& bytes);

}  // namespace bexlon::testing
