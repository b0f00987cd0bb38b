// A simulated device that keeps its files in memory and answers both file
// roads as a device would: the file-transfer protocol (frames without their
// report byte) and the QLP block transfer. It is written from the frame
// layouts, not from the host's packet code, and it checks what the host
// sends (piece order, guard value, transfer id, frame and block indices,
// data per transfer frame), collecting every departure in `violations`. A
// block transfer's data counts only once its frame is executed: a frame
// that the host leaves for the next one without an exec is a violation, and
// its data never reaches the file.
//
// Two ways to reach it: plugged onto the simulated USB bus as a KRN160 or a
// ZEP system hub (PlugSimDevice), or through an in-process facade of any
// write size (ModelFacade).
//
// Threading: every member function locks the device's mutex, so responders
// on the agent's worker and a test's checks may overlap.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Utilities/ByteOrder.h"
#include "network/transport/Channel.h"
#include "platform/Guid.h"
#include "platform/usb/sim/SimulatedBus.h"
#include "protocol/channel/Facade.h"
#include "protocol/file_transfer/Packet.h"
#include "protocol/quor_link/Packet.h"

namespace bexlon::testing {

using Bytes = std::vector<std::uint8_t>;

class SimFileDevice {
 public:
  // What the device does wrong, switched on by a test.
  struct Faults {
    // File-transfer protocol: answers nothing at all.
    bool fileSilent = false;
    // The acknowledgement byte sent for a control request (by its command
    // code) instead of the right one.
    std::map<std::uint16_t, std::uint8_t> controlStatus;
    // Block transfer: frames answered before the device falls silent.
    std::optional<std::size_t> qlpAnswersLeft;
    // Every reply acknowledges the wrong sequence number (five copies).
    bool wrongSequence = false;
    // Every reply is a negative acknowledgement.
    bool nak = false;

    static Faults Silent() {
      Faults f;
      f.fileSilent = true;
      return f;
    }
    static Faults Control(std::uint16_t code, std::uint8_t status) {
      Faults f;
      f.controlStatus[code] = status;
      return f;
    }
    static Faults QlpAnswers(std::size_t answers) {
      Faults f;
      f.qlpAnswersLeft = answers;
      return f;
    }
    static Faults WrongSequence() {
      Faults f;
      f.wrongSequence = true;
      return f;
    }
    static Faults Nak() {
      Faults f;
      f.nak = true;
      return f;
    }
  };

  void SetFaults(Faults faults) {
    std::lock_guard<std::mutex> lock(mutex_);
    faults_ = std::move(faults);
  }

  std::map<std::uint16_t, Bytes> Files() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return files_;
  }
  void PutFile(std::uint16_t id, Bytes bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    files_[id] = std::move(bytes);
  }
  std::vector<std::string> Violations() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return violations_;
  }
  // File-transfer protocol: the command code of every control request.
  std::vector<std::uint16_t> Controls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return controls_;
  }
  // Block transfer: what happened to the last transfer.
  struct BlockStats {
    std::size_t frames = 0;          // frames received, every kind
    std::size_t xfers = 0;           // transfer frames
    std::size_t largestXfer = 0;     // most data bytes in one transfer frame
    std::size_t committed = 0;       // bytes of whole blocks the device accepted
    std::size_t blocks = 0;          // blocks committed
    std::size_t executed = 0;        // frames executed, the last one included
    std::size_t aborts = 0;          // abort frames
    std::vector<std::string> steps;  // "init", "init block N", "init frame N", "exec", "exec last", "abort"
  };
  BlockStats Stats() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return stats_;
  }

  // File-transfer protocol: one request frame in, the reply frames out.
  std::vector<Bytes> AnswerFile(const Bytes& r) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (r.size() < 7 || faults_.fileSilent) return {};
    const std::uint8_t type = r[0];
    const std::uint16_t code = utilities::GetBe16(r.data() + 1);
    const std::uint16_t file = utilities::GetBe16(r.data() + 3);
    const std::uint8_t argument = r[5];
    const std::uint8_t count = r[6];
    std::vector<Bytes> replies;
    switch (type) {
      case 0:  // one piece of the current block
        if (!writing_ || file != openFile_) Violation("data frame outside an open write");
        if (argument != static_cast<std::uint8_t>(pieces_)) Violation("piece out of order");
        ++pieces_;
        block_.insert(block_.end(), r.begin() + 7,
                      r.begin() + 7 + std::min<std::size_t>(count, r.size() - 7));
        break;
      case 1:
        controls_.push_back(code);
        ack_ = Control(code, file);
        if (const auto forced = faults_.controlStatus.find(code); forced != faults_.controlStatus.end()) {
          ack_ = forced->second;
        }
        break;
      case 2:
        replies.push_back({2, 0, 0, r[3], r[4], 0, 1, ack_});
        if (sendPending_) {
          sendPending_ = false;
          const Bytes& stored = files_[openFile_];
          for (std::size_t at = 0, index = 0; at < stored.size(); at += kPiece, ++index) {
            const std::size_t n = std::min(kPiece, stored.size() - at);
            Bytes frame{
                0, 0x01, 0x00, r[3], r[4], static_cast<std::uint8_t>(index), static_cast<std::uint8_t>(n)};
            frame.insert(frame.end(), stored.begin() + static_cast<std::ptrdiff_t>(at),
                         stored.begin() + static_cast<std::ptrdiff_t>(at + n));
            replies.push_back(std::move(frame));
          }
        }
        break;
      case 3:  // transfer state: answered once per query pair
        if (code == 0x0100)
          replies.push_back({3, 0, 0, 0, 0, 0, Busy() ? std::uint8_t{0x81} : std::uint8_t{0x80}});
        break;
      default:
        Violation("unknown request kind");
    }
    return replies;
  }

  // Block transfer: one QLP frame in (possibly padded), the replies out.
  std::vector<Bytes> AnswerQlp(const Bytes& f) {
    std::lock_guard<std::mutex> lock(mutex_);
    Frame frame;
    if (!Parse(f, frame)) {
      Violation("unreadable QLP frame");
      return {};
    }
    ++stats_.frames;
    if (frame.guard != 0x5AA3) Violation("wrong guard value");
    // Sequence numbers run 2 to 255 and then start at 2 again.
    if (lastSequence_ && frame.sequence != (*lastSequence_ == 255 ? 2 : *lastSequence_ + 1)) {
      Violation("sequence number out of order");
    }
    lastSequence_ = frame.sequence;
    switch (frame.opcode) {
      case 1:
        Init(frame);
        break;
      case 0:
        Xfer(frame);
        break;
      case 2:
        Exec(frame);
        break;
      case 3:
        ++stats_.aborts;
        stats_.steps.push_back("abort");
        block_.clear();
        frame_.clear();
        open_ = false;
        break;
    }
    if (!frame.wantsReply) return {};
    if (faults_.qlpAnswersLeft) {
      if (*faults_.qlpAnswersLeft == 0) return {};
      --*faults_.qlpAnswersLeft;
    }
    const auto sequence =
        static_cast<std::uint8_t>(faults_.wrongSequence ? frame.sequence + 1 : frame.sequence);
    const auto header = static_cast<std::uint8_t>(0x80 | 0x10 | (faults_.nak ? 0x08 : 0) | frame.direction |
                                                  (frame.opcode << 1));
    Bytes reply{0xCC, 0x00, 0x40, sequence, 0x02, 0x03, header, 0x00, 0x00};
    reply.resize(64, 0);
    return std::vector<Bytes>(faults_.wrongSequence ? 5 : 1, reply);
  }

 private:
  static constexpr std::size_t kPiece = 56;
  static constexpr std::size_t kBlock = 0x40000;

  struct Frame {
    std::uint8_t sequence = 0;
    std::uint8_t direction = 0;
    std::uint8_t opcode = 0;
    bool wantsReply = false;
    std::uint16_t guard = 0;
    std::optional<std::uint16_t> transferId, blockIndex;
    std::optional<std::uint32_t> fileWord;
    std::uint16_t word7 = 0;
    Bytes data;
  };

  // A LEB128 number of at most four bytes.
  static bool Leb(const Bytes& b, std::size_t& at, std::uint32_t& value) {
    value = 0;
    for (unsigned shift = 0; shift < 28; shift += 7) {
      if (at >= b.size()) return false;
      const std::uint8_t byte = b[at++];
      value |= static_cast<std::uint32_t>(byte & 0x7F) << shift;
      if (!(byte & 0x80)) return true;
    }
    return false;
  }

  static bool Parse(const Bytes& b, Frame& out) {
    if (b.size() < 8 || b[0] != 0xCC || b[4] != 0x02) return false;
    out.sequence = b[2];
    std::size_t at = 5;
    std::uint32_t length = 0;
    if (!Leb(b, at, length) || b.size() - at < length || length < 3) return false;
    const std::uint8_t head = b[at];
    const std::uint8_t present = b[at + 1];
    at += 2;
    out.direction = head & 1;
    out.opcode = (head >> 1) & 3;
    out.wantsReply = (head & 0x08) != 0;
    std::uint32_t n = 0;
    if (!Leb(b, at, n)) return false;
    static constexpr std::size_t kWidths[8] = {2, 2, 2, 2, 4, 4, 2, 2};
    std::uint32_t fields[8] = {};
    for (std::size_t i = 0; i < 8; ++i) {
      if (!(present & (1u << i))) continue;
      if (b.size() - at < kWidths[i]) return false;
      fields[i] = kWidths[i] == 2 ? utilities::GetBe16(b.data() + at) : utilities::GetBe32(b.data() + at);
      at += kWidths[i];
    }
    if (b.size() - at < n) return false;
    out.guard = static_cast<std::uint16_t>(fields[0]);
    if (present & 0x02) out.transferId = static_cast<std::uint16_t>(fields[1]);
    if (present & 0x04) out.blockIndex = static_cast<std::uint16_t>(fields[2]);
    if (present & 0x10) out.fileWord = fields[4];
    out.word7 = static_cast<std::uint16_t>(fields[7]);
    out.data.assign(b.begin() + static_cast<std::ptrdiff_t>(at),
                    b.begin() + static_cast<std::ptrdiff_t>(at + n));
    return true;
  }

  void Violation(std::string text) {
    if (violations_.size() < 20) violations_.push_back(std::move(text));
  }

  std::uint8_t Control(std::uint16_t code, std::uint16_t file) {
    switch (code) {
      case 0x0100:
        writing_ = true;
        openFile_ = file;
        staged_.clear();
        block_.clear();
        pieces_ = 0;
        return 1;
      case 0x0200:
        if (files_.count(file) == 0) return 4;
        reading_ = true;
        openFile_ = file;
        sendPending_ = true;
        return 2;
      case 0x0400:
        staged_.insert(staged_.end(), block_.begin(), block_.end());
        block_.clear();
        pieces_ = 0;
        return 6;
      case 0x0500:
        if (writing_) files_[openFile_] = staged_;
        writing_ = reading_ = false;
        return 8;
      case 0x0700:
        return files_.erase(file) != 0 ? 14 : 15;
      case 0x0800:
        writing_ = reading_ = sendPending_ = false;
        staged_.clear();
        block_.clear();
        return 0;
      default:
        Violation("unknown control code");
        return 0;
    }
  }

  bool Busy() const { return writing_ || reading_; }

  // A whole block joins its frame, which an exec then executes.
  void Commit() {
    if (!open_ || block_.empty()) return;
    if (block_.size() > kBlock) Violation("block larger than 256 KiB");
    frame_.insert(frame_.end(), block_.begin(), block_.end());
    stats_.committed += block_.size();
    ++stats_.blocks;
    block_.clear();
  }

  void Init(const Frame& f) {
    if (f.fileWord) {  // opens the transfer
      stats_ = BlockStats{};
      ++stats_.frames;
      stats_.steps.push_back("init");
      open_ = true;
      transferId_ = f.transferId.value_or(0);
      blockFile_ = static_cast<std::uint16_t>(*f.fileWord & 0xFFFF);
      total_ = f.data.size() >= 4 ? utilities::GetLe32(f.data.data()) : 0;
      frameIndex_ = 0;
      blockIndex_ = 0;
      received_.clear();
      block_.clear();
      frame_.clear();
      return;
    }
    if (!open_ || f.transferId != transferId_) Violation("init outside the open transfer");
    Commit();
    if (f.blockIndex) {
      stats_.steps.push_back("init block " + std::to_string(*f.blockIndex));
      if (*f.blockIndex != blockIndex_ + 1) Violation("block index out of order");
      blockIndex_ = *f.blockIndex;
    } else {
      const std::uint16_t frame = f.data.size() >= 2 ? utilities::GetLe16(f.data.data()) : 0;
      stats_.steps.push_back("init frame " + std::to_string(frame));
      if (frame != frameIndex_ + 1) Violation("frame index out of order");
      if (!frame_.empty()) {
        Violation("frame " + std::to_string(frameIndex_) + " was never executed");
        frame_.clear();
      }
      frameIndex_ = frame;
      blockIndex_ = 0;
    }
  }

  void Xfer(const Frame& f) {
    if (!open_ || f.transferId != transferId_) Violation("transfer frame outside the open transfer");
    ++stats_.xfers;
    stats_.largestXfer = std::max(stats_.largestXfer, f.data.size());
    const std::size_t room = ((f.word7 >> 8) + 1u) * 8u;
    if ((f.word7 & 0xFF) != 0x05 || f.data.size() > room) Violation("more data than the frame announces");
    block_.insert(block_.end(), f.data.begin(), f.data.end());
  }

  void Exec(const Frame& f) {
    if (!open_ || f.transferId != transferId_) Violation("exec outside the open transfer");
    Commit();
    received_.insert(received_.end(), frame_.begin(), frame_.end());
    frame_.clear();
    ++stats_.executed;
    if (f.word7 == 0x0094) {
      stats_.steps.push_back("exec last");
      if (received_.size() != total_) Violation("file shorter or longer than announced");
      files_[blockFile_] = received_;
      open_ = false;
    } else {
      stats_.steps.push_back("exec");
    }
  }

  mutable std::mutex mutex_;
  Faults faults_;
  std::map<std::uint16_t, Bytes> files_;
  std::vector<std::string> violations_;
  std::vector<std::uint16_t> controls_;
  std::optional<std::uint8_t> lastSequence_;
  // File-transfer protocol.
  bool writing_ = false;
  bool reading_ = false;
  bool sendPending_ = false;
  std::uint16_t openFile_ = 0;
  Bytes staged_;
  std::size_t pieces_ = 0;
  std::uint8_t ack_ = 0;
  // Block transfer (and the current file-transfer block).
  Bytes block_;
  bool open_ = false;
  std::uint16_t transferId_ = 0;
  std::uint16_t blockFile_ = 0;
  std::uint32_t total_ = 0;
  std::uint16_t frameIndex_ = 0;
  std::uint16_t blockIndex_ = 0;
  Bytes frame_;     // blocks of the current frame, not executed yet
  Bytes received_;  // executed frames
  BlockStats stats_;
};

// A transport that only states its largest write.
class SizedTransport : public network::transport::Channel {
 public:
  explicit SizedTransport(std::size_t maxWrite) : maxWrite_(maxWrite) { type_ = 0; }
  std::size_t GetMaxWriteSize() const override { return maxWrite_; }
  std::size_t GetMaxReadSize() const override { return maxWrite_; }

 private:
  std::size_t maxWrite_;
};

// A facade in front of a SimFileDevice, without a bus: writes go to the
// device, reads hand out its replies in order (a zero frame when there is
// none: nothing came back).
class ModelFacade : public protocol::channel::Facade {
 public:
  ModelFacade(std::shared_ptr<SimFileDevice> device, const std::string& protocol, std::size_t maxWrite)
      : Facade(std::make_shared<SizedTransport>(maxWrite)), device_(std::move(device)) {
    protocol_ = protocol;
  }
  bool Write(std::shared_ptr<protocol::Packet> request) override {
    if (!request || !request->wire_) return false;
    const bool qlp = protocol_ == "quorlink";
    if (qlp && request->wire_->size() > transport_->GetMaxWriteSize()) return false;
    auto replies = qlp ? device_->AnswerQlp(*request->wire_) : device_->AnswerFile(*request->wire_);
    std::lock_guard<std::mutex> lock(mutex_);
    ++writes_;
    for (auto& reply : replies) replies_.push_back(std::move(reply));
    return true;
  }
  std::shared_ptr<protocol::Packet> Read() override {
    Bytes frame(64, 0);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!replies_.empty()) {
        frame = std::move(replies_.front());
        replies_.pop_front();
      }
    }
    auto bytes = std::make_shared<Bytes>(std::move(frame));
    if (protocol_ == "quorlink") return std::make_shared<protocol::quor_link::Packet>(bytes);
    return std::make_shared<protocol::file_transfer::Packet>(bytes);
  }
  void SetProtocol(const std::string& protocol) override { protocol_ = protocol; }
  bool QueryRange(std::int32_t, std::int64_t*, bool, std::int64_t) override { return false; }
  std::size_t Writes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return writes_;
  }

 private:
  std::shared_ptr<SimFileDevice> device_;
  mutable std::mutex mutex_;
  std::deque<Bytes> replies_;
  std::size_t writes_ = 0;
};

// The maker's USB identifiers and the vendor HID pages of the two file
// roads (the configuration page only completes a KRN160).
inline constexpr std::uint16_t kMakerVendor = 0x5C93;
inline constexpr std::uint16_t kKrn160Product = 0x0003;
inline constexpr std::uint16_t kZepHubProduct = 0x0004;
inline constexpr std::uint16_t kFileTransferPage = 0xFFA0;
inline constexpr std::uint16_t kQuorlinkPage = 0xFFCC;
inline constexpr std::uint16_t kConfigurationPage = 0xFFA2;
inline constexpr std::uint8_t kFileTransferReport = 0x6C;

// Plugs `device` onto the simulated bus with a file-transfer collection
// (index 0) and a QLP collection (index 1); a KRN160 also has its
// configuration collection.
inline platform::usb::sim::Bus::DeviceId PlugSimDevice(const std::shared_ptr<SimFileDevice>& device,
                                                       std::uint16_t product,
                                                       const platform::Guid& container) {
  namespace sim = platform::usb::sim;
  sim::DeviceSpec spec;
  spec.vendorId = kMakerVendor;
  spec.productId = product;
  spec.serialNumber = L"SN0001";
  spec.containerId = container;
  spec.hidCollections = {{kFileTransferPage, 1, {}}, {kQuorlinkPage, 1, {}}};
  if (product == kKrn160Product) spec.hidCollections.push_back({kConfigurationPage, 1, {}});
  return sim::Bus::Instance().Plug(spec, [device](const sim::Transfer& t) -> std::vector<Bytes> {
    std::vector<Bytes> replies;
    if (t.function == 0) {  // file transfer: the report byte leads every frame
      for (Bytes& reply : device->AnswerFile(Bytes(t.data.begin() + 1, t.data.end()))) {
        reply.insert(reply.begin(), kFileTransferReport);
        reply.resize(64, 0);
        replies.push_back(std::move(reply));
      }
    } else if (t.function == 1) {
      replies = device->AnswerQlp(t.data);
    }
    return replies;
  });
}

}  // namespace bexlon::testing
