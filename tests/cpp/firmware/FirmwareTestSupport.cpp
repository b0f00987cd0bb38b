/*
 * Stands in for the device side of a firmware load and builds the images and archives that are
 * loaded. An agent under test writes its frames to a recording facade, which keeps a copy,
 * remembers the last command and answers the next read from a script or from that command. Pauses
 * are noted instead of slept, and published load events are collected in a log. The recorders
 * guard their state with a mutex and call the write and event hooks after releasing it, so a hook
 * may query the recorder that called it. Test data is computed from sizes and seeds, so each run
 * sees the same bytes.
 */
#include "FirmwareTestSupport.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <numeric>

#include "Utilities/ByteOrder.h"
#include "Utilities/Crc.h"
#include "protocol/camera/Packets.h"
#include "protocol/firmware_load/Packets.h"

namespace bexlon::testing {

RecordingFacade::RecordingFacade(const std::string& protocol, std::int32_t transportType)
    : Facade(std::make_shared<FakeTransport>(transportType)) {
  protocol_ = protocol;
}

// Copies the bytes out of the request, so the record does not depend on the packet's buffer
// afterwards. A camera packet has its bytes copied just for functions 32 and 1; for others the
// function number alone is recorded.
bool RecordingFacade::Write(std::shared_ptr<protocol::Packet> request) {
  Written written;
  if (auto* camera = dynamic_cast<protocol::camera::FirmwarePacket*>(request.get())) {
    written.camera = true;
    written.function = camera->functionId_;
    if (camera->buffer_ != nullptr && camera->functionId_ == 32) {
      written.bytes.assign(camera->buffer_, camera->buffer_ + firmware::kFileInfoSize);
    } else if (camera->buffer_ != nullptr && camera->functionId_ == 1) {
      // The payload length is a little-endian number at offset 9, followed by the payload at 13: a
      // length of 100 copies 113 bytes.
      const std::uint32_t length = utilities::GetLe32(camera->buffer_ + 9);
      written.bytes.assign(camera->buffer_, camera->buffer_ + 13 + length);
    }
  } else if (request && request->wire_) {
    written.bytes = *request->wire_;
  }
  std::function<void(const Written&)> hook;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A refused write leaves no trace: it is not recorded, does not become the last command and
    // does not run the hook. The predicate runs with the mutex held, so it must not call this
    // facade.
    if (refuse_ && refuse_(written)) return false;
    // Data frames begin with 0 and are passed over, so a read that follows them is still answered
    // for the command before them.
    if (!written.camera && !written.bytes.empty() && written.bytes[0] != 0) lastCommand_ = written.bytes;
    writes_.push_back(written);
    hook = hook_;
  }
  if (hook) hook(written);
  return true;
}

// Camera results come first, then scripted codes, then a code derived from the last command.
std::shared_ptr<protocol::Packet> RecordingFacade::Read() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++reads_;
  if (!cameraResults_.empty()) {
    auto reply = std::make_shared<protocol::camera::FirmwarePacket>();
    // The last result repeats once the list is used up: two results are read as first, second,
    // second and so on.
    reply->SetReply(cameraResults_[std::min(cameraRead_++, cameraResults_.size() - 1)]);
    return reply;
  }
  std::uint8_t code = 1;
  if (!codes_.empty()) {
    // Each scripted code serves one read; after the last one, replies are derived from the
    // commands again.
    code = codes_.front();
    codes_.pop_front();
  } else if (lastCommand_.size() >= 2 && lastCommand_[0] == 1) {
    // A command 01 01 is answered with 2 and 01 02 with 4; any other command, or none so far, gets
    // 1.
    switch (lastCommand_[1]) {
      case 0x01:
        code = 2;
        break;
      case 0x02:
        code = 4;
        break;
      default:
        code = 1;
        break;
    }
  }
  Bytes frame(64, 0);
  frame[0] = code;
  return std::make_shared<protocol::firmware_load::ReplyPacket>(std::make_shared<Bytes>(frame));
}

// Counts only and holds nobody back: the mutex is released on return, so writes and reads between
// Lock and Unlock go through. A depth of 0 at the end shows that the calls were paired.
void RecordingFacade::Lock() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++depth_;
}

void RecordingFacade::Unlock() {
  std::lock_guard<std::mutex> lock(mutex_);
  --depth_;
}

void RecordingFacade::ScriptCodes(std::vector<std::uint8_t> codes) {
  std::lock_guard<std::mutex> lock(mutex_);
  codes_.assign(codes.begin(), codes.end());
}

void RecordingFacade::ScriptCameraResults(std::vector<protocol::ReplyParseResult> results) {
  std::lock_guard<std::mutex> lock(mutex_);
  cameraResults_ = std::move(results);
  // A new list starts at its first result. An empty one sends Read back to the codes.
  cameraRead_ = 0;
}

void RecordingFacade::RefuseWhen(std::function<bool(const Written&)> refuse) {
  std::lock_guard<std::mutex> lock(mutex_);
  refuse_ = std::move(refuse);
}

void RecordingFacade::OnWrite(std::function<void(const Written&)> hook) {
  std::lock_guard<std::mutex> lock(mutex_);
  hook_ = std::move(hook);
}

std::vector<Written> RecordingFacade::Writes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return writes_;
}

int RecordingFacade::Reads() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return reads_;
}

int RecordingFacade::LockDepth() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return depth_;
}

firmware::LoadAgent::Sleeper Pauses::Sleeper() {
  auto mutex = mutex_;
  auto taken = taken_;
  // Captures the two pointers and not this, so the sleeper does not use the Pauses object itself
  // when it is called.
  return [mutex, taken](std::chrono::milliseconds pause) {
    std::lock_guard<std::mutex> lock(*mutex);
    taken->push_back(pause);
  };
}

std::vector<std::chrono::milliseconds> Pauses::Taken() const {
  std::lock_guard<std::mutex> lock(*mutex_);
  return *taken_;
}

std::chrono::milliseconds Pauses::Total() const {
  const auto taken = Taken();
  return std::accumulate(taken.begin(), taken.end(), std::chrono::milliseconds(0));
}

EventLog::EventLog(firmware::LoadAgent& agent) : agent_(agent) {
  // The handler captures this, so the destructor has to unsubscribe, and the agent must outlive
  // the log.
  id_ = agent_.Subscribe([this](void*, const utilities::event::EventArgs<firmware::LoadEvent>& args) {
    std::function<void(const firmware::LoadEvent&)> hook;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      events_.push_back(args.Payload());
      hook = hook_;
    }
    if (hook) hook(args.Payload());
  });
}

EventLog::~EventLog() { agent_.Unsubscribe(id_); }

std::vector<firmware::LoadEvent> EventLog::Events() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return events_;
}

std::vector<std::string> EventLog::Phases() const {
  std::vector<std::string> phases;
  for (const auto& e : Events()) phases.push_back(e.phase);
  return phases;
}

std::vector<std::int32_t> EventLog::Progress() const {
  std::vector<std::int32_t> progress;
  for (const auto& e : Events()) progress.push_back(e.progress);
  return progress;
}

void EventLog::OnEvent(std::function<void(const firmware::LoadEvent&)> hook) {
  std::lock_guard<std::mutex> lock(mutex_);
  hook_ = std::move(hook);
}

AgentRig::AgentRig(std::int32_t product, std::int32_t transportType)
    : agent(std::make_unique<firmware::LoadAgent>(product, L"SN-TEST")),
      facade(std::make_shared<RecordingFacade>("fw-load", transportType)) {
  agent->AddChannel(transportType == 1 ? "uvc" : "hid", facade);
  // Load delays are noted in pauses and take no real time.
  agent->SetSleeper(pauses.Sleeper());
}

std::vector<Bytes> Frames(const std::vector<Written>& writes, std::uint8_t command, std::uint8_t sub) {
  std::vector<Bytes> frames;
  for (const auto& w : writes) {
    // Camera writes have another layout, so their first bytes are not compared. The size check
    // comes before the indexing.
    if (!w.camera && w.bytes.size() >= 2 && w.bytes[0] == command && w.bytes[1] == sub)
      frames.push_back(w.bytes);
  }
  return frames;
}

std::vector<Bytes> DataFrames(const std::vector<Written>& writes) { return Frames(writes, 0x00, 0x00); }

Bytes Pattern(std::size_t size, std::uint32_t seed) {
  Bytes bytes(size);
  // A xorshift generator never leaves state 0 and would then yield only zeros; the + 1 keeps seed
  // 0 away from it.
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  return bytes;
}

// Fills the image with a pattern seeded by its size, then writes the version where the chosen form
// keeps it. The size is not checked against the form: Byte112 writes up to offset 118, so it needs
// at least 119 bytes.
Bytes BarImage(std::size_t size, HeaderForm form, std::uint32_t major, std::uint32_t minor,
               std::uint32_t patch) {
  Bytes image = Pattern(size, static_cast<std::uint32_t>(size));
  // The pattern may put a 1 at offset 112 by chance, which is the mark of the Byte112 form; the
  // other forms must not carry it.
  if (image.size() > 112 && form != HeaderForm::Byte112 && image[112] == 1) image[112] = 2;
  std::uint8_t* p = image.data();
  switch (form) {
    case HeaderForm::Byte112:
      p[112] = 1;
      p[113] = static_cast<std::uint8_t>(major);
      p[114] = static_cast<std::uint8_t>(minor);
      utilities::PutBe32(p + 115, patch);
      break;
    case HeaderForm::LongMagic:
      utilities::PutLe32(p, firmware::kMagicLongVersion);
      utilities::PutLe32(p + 8, major);
      utilities::PutLe32(p + 12, minor);
      utilities::PutLe32(p + 16, patch);
      break;
    case HeaderForm::ShortMagic:
      utilities::PutLe32(p, firmware::kMagicShortVersion);
      utilities::PutLe16(p + 8, static_cast<std::uint16_t>(major));
      utilities::PutLe16(p + 10, static_cast<std::uint16_t>(minor));
      utilities::PutLe32(p + 12, patch);
      break;
    case HeaderForm::Plain:
      if (utilities::GetLe32(p) == firmware::kMagicLongVersion ||
          utilities::GetLe32(p) == firmware::kMagicShortVersion)
        p[0] ^= 0xFF;
      p[12] = static_cast<std::uint8_t>(major);
      p[13] = static_cast<std::uint8_t>(minor);
      p[14] = static_cast<std::uint8_t>(patch);
      break;
  }
  return image;
}

Bytes Padded(const Bytes& content) {
  Bytes padded = content;
  // Rounds up to whole 512-byte blocks: 0 stays 0, 1 becomes 512 and 513 becomes 1024.
  padded.resize((content.size() + 511) / 512 * 512, 0);
  return padded;
}

Bytes Tar(const std::vector<TarEntry>& entries, bool endBlocks) {
  Bytes archive;
  for (const auto& entry : entries) {
    Bytes header(512, 0);
    std::memcpy(header.data(), entry.name.data(), std::min<std::size_t>(entry.name.size(), 512));
    auto octal = [&header](std::size_t at, std::size_t width, std::uint64_t value) {
      std::string digits(width - 1, '0');
      // Fills from the right with width - 1 digits, leaving the field's last byte as it was: a
      // size of 1000 in width 12 gives 00000001750.
      for (std::size_t i = width - 1; i-- > 0; value >>= 3) digits[i] = static_cast<char>('0' + (value & 7));
      std::memcpy(&header[at], digits.data(), digits.size());
    };
    // A name of up to 100 bytes fits the name field (one of exactly 100
    // has no terminator there); a longer one runs over the other fields.
    if (entry.name.size() <= 100) {
      octal(100, 8, 0644);
      octal(108, 8, 0);
      octal(116, 8, 0);
      octal(124, 12, entry.content.size());
      octal(136, 12, 0);
      header[156] = '0';
      std::memcpy(&header[257], "ustar", 5);
      std::memcpy(&header[263], "00", 2);
      // The checksum is taken over the header with its own field as eight spaces, so this and all
      // other fields must be set before the sum.
      std::memset(&header[148], ' ', 8);
      const unsigned sum = std::accumulate(header.begin(), header.end(), 0u);
      octal(148, 7, sum);
    }
    archive.insert(archive.end(), header.begin(), header.end());
    const Bytes body = Padded(entry.content);
    archive.insert(archive.end(), body.begin(), body.end());
  }
  // Two zero blocks mark the end of a tar archive; without them it stops right after the last
  // entry.
  if (endBlocks) archive.resize(archive.size() + 1024, 0);
  return archive;
}

Bytes Zlib(const Bytes& data, int level) {
  // The worst-case size, so compress2 cannot run out of room; it then sets size to the length
  // really used.
  uLongf size = compressBound(static_cast<uLong>(data.size()));
  Bytes out(size);
  EXPECT_EQ(compress2(out.data(), &size, data.data(), static_cast<uLong>(data.size()), level), Z_OK);
  out.resize(size);
  return out;
}

Bytes Gzip(const Bytes& data) {
  z_stream stream{};
  // Adding 16 to the window bits makes zlib write a gzip wrapper instead of its own.
  EXPECT_EQ(deflateInit2(&stream, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // deflateBound needs the initialized stream. The room must hold the whole output, because
  // deflate is called just once and has to reach Z_STREAM_END.
  Bytes out(deflateBound(&stream, static_cast<uLong>(data.size())) + 32);
  stream.next_in = const_cast<Bytef*>(data.data());
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = out.data();
  stream.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

std::uint32_t Crc(const Bytes& bytes) {
  return utilities::Crc32(0, bytes.data(), static_cast<std::int32_t>(bytes.size()));
}

}  // namespace bexlon::testing
