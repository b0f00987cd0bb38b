// The camera's transfers over extension unit 23 and its registration record
// on unit 25.
#include <algorithm>
#include <cstring>
#include <limits>

#include "Utilities/ByteOrder.h"
#include "Utilities/Crc.h"
#include "Utilities/Md5.h"
#include "protocol/channel/Uvc.h"

namespace bexlon::protocol::channel {

namespace {

using utilities::GetLe32;
using utilities::PutLe32;

// Chunk record kinds the camera sends.
constexpr std::uint8_t kChunkHeader = 1;
constexpr std::uint8_t kChunkBusy = 2;
constexpr std::uint8_t kChunkEnd = 3;
constexpr std::uint8_t kChunkFailure = 4;
// Chunk record kinds the host sends.
constexpr std::uint8_t kChunkFileInformation = 0;
// Shares its value with the camera's header kind; the direction of the transfer tells them apart.
constexpr std::uint8_t kChunkData = 1;

constexpr std::uint8_t kCommandIdle = 0;
constexpr std::uint8_t kCommandReset = 2;
constexpr std::uint8_t kCommandFirmwareInformation = 32;
constexpr std::uint8_t kCommandConfigArchive = 34;

// Values of functionId_ in a firmware-load packet, which select the step FirmwareLoadWrite
// performs. They are separate from the command bytes above, although 32 occurs in both.
constexpr std::uint8_t kFunctionFileInformation = 32;
constexpr std::uint8_t kFunctionDataChunk = 1;
constexpr std::uint8_t kFunctionStatus = 3;

// Overwrites a buffer that carried a secret before it is released.
void Wipe(std::vector<std::uint8_t>& bytes) {
  // Writing through a volatile pointer keeps the optimiser from dropping stores to memory that is
  // about to be freed.
  volatile std::uint8_t* p = bytes.data();
  for (std::size_t i = 0; i < bytes.size(); ++i) p[i] = 0;
}
void Wipe(std::string& text) {
  volatile char* p = text.data();
  for (std::size_t i = 0; i < text.size(); ++i) p[i] = 0;
}

}  // namespace

// Issues a five-byte command and confirms it in two steps: the status must read 0, then the
// command control must return the same first byte. The other four bytes of the echo are not
// compared. The order matters, since a non-zero status ends the call before the echo is read.
int Uvc::SendCommandBlock(const std::uint8_t* block) {
  if (block == nullptr) return 22;
  std::uint8_t command[5];
  std::memcpy(command, block, sizeof command);
  if (SetCur(kSelectorCommand, kUnitTransfer, command, sizeof command) != 0) return -1;
  std::uint8_t status = 0xFF;
  if (GetCur(kSelectorStatus, &status, 1) != 0 || status != 0) return -1;
  std::uint8_t echo[5] = {};
  if (GetCur(kSelectorCommand, echo, sizeof echo) != 0) return -1;
  return echo[0] == block[0] ? 0 : -1;
}

int Uvc::WriteDataChunk(const std::uint8_t* chunk) {
  if (chunk == nullptr) return 22;
  if (!ChunkUsable()) return -1;
  // The whole record is copied as it stands, header included, so the caller must already have
  // filled in kind, offset, total and length.
  std::vector<std::uint8_t> record(chunk, chunk + chunkSize_);
  return SetCur(kSelectorChunk, kUnitTransfer, record.data(), static_cast<std::uint16_t>(chunkSize_));
}

// Selects a buffer by command, takes a header chunk that announces size and checksum, then gathers
// data chunks until the announced total is reached. On failure `destination` may already be partly
// overwritten, so its content counts only when 0 is returned.
int Uvc::ReadBuffer(std::uint8_t number, std::uint8_t* destination, std::size_t capacity) {
  if (destination == nullptr) return 22;
  if (!ChunkUsable()) return -1;
  const std::uint8_t idle[5] = {kCommandIdle, 0, 0, 0, 0};
  const std::uint8_t read[5] = {number, 0, 0, 0, 0};
  // The idle command goes first, and the read command is sent only once the camera has
  // acknowledged it.
  if (SendCommandBlock(idle) != 0 || SendCommandBlock(read) != 0) return -1;

  const auto size = static_cast<std::uint16_t>(chunkSize_);
  std::vector<std::uint8_t> chunk(chunkSize_, 0);
  if (GetCur(kSelectorChunk, chunk.data(), size) != 0 || chunk[0] != kChunkHeader) return -1;
  // The header chunk carries the total length and the CRC-32 in its data.
  if (chunkPayload_ < 8 || GetLe32(&chunk[9]) < 8) return -1;
  const std::uint32_t total = GetLe32(&chunk[kChunkHeaderSize]);
  const std::uint32_t expectedCrc = GetLe32(&chunk[kChunkHeaderSize + 4]);
  // The second limit exists because the checksum routine takes a signed 32-bit length.
  if (total > capacity || total > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max()))
    return -1;

  std::uint64_t received = 0;
  std::size_t stalled = 0;
  while (received < total) {
    if (GetCur(kSelectorChunk, chunk.data(), size) != 0) return -1;
    const std::uint8_t kind = chunk[0];
    if (kind == kChunkFailure) return -1;
    // An end record leaves the loop even if fewer bytes than announced arrived; the checksum over
    // the full total then decides the result.
    if (kind == kChunkEnd) break;
    const std::uint32_t offset = GetLe32(&chunk[1]);
    const std::uint32_t chunkTotal = GetLe32(&chunk[5]);
    const std::uint32_t length = GetLe32(&chunk[9]);
    if (kind != kChunkBusy) {
      // The first check keeps the copy inside the chunk, the second inside the announced total,
      // which was already held to `capacity`. `received` is 64 bits wide, so adding a 32-bit
      // length cannot wrap.
      if (length > chunkPayload_) return -1;
      if (received + length > total) return -1;
      // Data is placed by the running count, not by the offset in the record, so the camera cannot
      // direct a write elsewhere in the buffer.
      std::copy_n(chunk.begin() + kChunkHeaderSize, length, destination + received);
      received += length;
      // The record's own offset and total mark the last piece. The sum is widened first so that a
      // large offset cannot wrap round to a match.
      if (std::uint64_t{offset} + length == chunkTotal) break;
      if (length != 0) continue;
    }
    // Busy, or a data record without data: a camera that never gets on
    // is given up after a bound.
    if (++stalled > kMaxStalledChunks) return -1;
    Sleep(kStallPause);
  }
  const std::uint32_t crc = utilities::Crc32(0, destination, static_cast<std::int32_t>(total));
  return crc == expectedCrc ? 0 : -1;
}

// Sends the 165-byte information record in as many chunks as the payload size requires: with 64
// payload bytes the pieces are 64, 64 and 37. The start command must have been accepted before,
// and `record` must hold all 165 bytes.
int Uvc::SendFileInformation(const std::uint8_t* record) {
  if (!ChunkUsable()) return -1;
  const auto size = static_cast<std::uint16_t>(chunkSize_);
  std::vector<std::uint8_t> chunk(chunkSize_, 0);
  for (std::size_t offset = 0; offset < kFileInformationSize;) {
    const std::size_t n = std::min<std::size_t>(chunkPayload_, kFileInformationSize - offset);
    // Clearing the chunk keeps bytes of the previous piece out of the unused tail, since the full
    // control size is sent each time.
    std::fill(chunk.begin(), chunk.end(), std::uint8_t{0});
    chunk[0] = kChunkFileInformation;
    PutLe32(&chunk[1], static_cast<std::uint32_t>(offset));
    PutLe32(&chunk[5], static_cast<std::uint32_t>(kFileInformationSize));
    PutLe32(&chunk[9], static_cast<std::uint32_t>(n));
    std::copy_n(record + offset, n, chunk.begin() + kChunkHeaderSize);
    if (SetCur(kSelectorChunk, kUnitTransfer, chunk.data(), size) != 0) return -1;
    std::uint8_t status = 0xFF;
    // The status is read after each information chunk, so a rejected record stops before the next
    // piece goes out.
    if (GetCur(kSelectorStatus, &status, 1) != 0 || status != 0) return -1;
    offset += n;
  }
  return 0;
}

// Sends a named file in two phases: an information record with name, size and MD5 digest, then the
// content in chunks. The name may have at most 127 characters so that a zero byte follows it in
// its 128-byte field.
int Uvc::WriteFile(std::uint8_t command, const std::string& name, const std::vector<std::uint8_t>& content) {
  if (name.size() + 1 > kFileNameSize) return -1;
  if (content.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) return -1;
  if (!ChunkUsable()) return -1;
  std::uint8_t digest[utilities::kMd5DigestSize] = {};
  // An empty vector may return a null data pointer, so the digest of empty content is given a real
  // address with length 0.
  static const std::uint8_t kNothing = 0;
  const std::uint8_t* data = content.empty() ? &kNothing : content.data();
  if (utilities::Md5(data, static_cast<std::int32_t>(content.size()), digest) != 0) return -1;

  std::vector<std::uint8_t> information(kFileInformationSize, 0);
  std::copy(name.begin(), name.end(), information.begin());
  PutLe32(&information[kFileNameSize], static_cast<std::uint32_t>(content.size()));
  // The record holds the name at 0, the size at 128 and the digest at 132; the remaining bytes
  // stay zero.
  std::copy_n(digest, sizeof digest, information.begin() + kFileNameSize + 4);

  const std::uint8_t idle[5] = {kCommandIdle, 0, 0, 0, 0};
  const std::uint8_t start[5] = {command, 0, 0, 0, 0};
  if (SendCommandBlock(idle) != 0 || SendCommandBlock(start) != 0) return -1;
  if (SendFileInformation(information.data()) != 0) return -1;
  // An empty file is complete after its information record, without a pause or a final status
  // check.
  if (content.empty()) return 0;

  const auto size = static_cast<std::uint16_t>(chunkSize_);
  std::vector<std::uint8_t> chunk(chunkSize_, 0);
  // With 1024 payload bytes, 2500 bytes of content go out as 1024, 1024 and 452 at offsets 0, 1024
  // and 2048.
  for (std::size_t offset = 0; offset < content.size();) {
    const std::size_t n = std::min<std::size_t>(chunkPayload_, content.size() - offset);
    std::fill(chunk.begin(), chunk.end(), std::uint8_t{0});
    chunk[0] = kChunkData;
    PutLe32(&chunk[1], static_cast<std::uint32_t>(offset));
    PutLe32(&chunk[5], static_cast<std::uint32_t>(content.size()));
    PutLe32(&chunk[9], static_cast<std::uint32_t>(n));
    std::copy_n(content.begin() + static_cast<std::ptrdiff_t>(offset), n, chunk.begin() + kChunkHeaderSize);
    if (SetCur(kSelectorChunk, kUnitTransfer, chunk.data(), size) != 0) return -1;
    offset += n;
  }
  // Content chunks are not acknowledged one by one; after the pause, a single status read decides
  // for all of them.
  Sleep(kSettlePause);
  std::uint8_t status = 0xFF;
  if (GetCur(kSelectorStatus, &status, 1) != 0 || status != 0) return -1;
  return 0;
}

int Uvc::UploadConfigArchive(const std::vector<std::uint8_t>& content) {
  const int result = WriteFile(kCommandConfigArchive, "/config.ini.tar.gz", content);
  // This pause follows WriteFile's own and also runs after a failure, so the call takes at least a
  // second either way.
  Sleep(kSettlePause);
  return result;
}

// Bypasses SendCommandBlock, so neither status nor echo is read back: 0 means the transfer was
// accepted, not that the reset has finished.
int Uvc::SendResetCommand() {
  std::uint8_t block[5] = {kCommandReset, 0, 0, 0, 0};
  return SetCur(kSelectorCommand, kUnitTransfer, block, sizeof block);
}

// Performs one step of a firmware load per packet; the caller supplies the order of information
// record, data chunks and status query. For the information step buffer_ must hold 165 bytes, for
// a data step a full chunk of chunkSize_ bytes.
bool Uvc::FirmwareLoadWrite(const std::shared_ptr<camera::Packet>& packet) {
  if (!packet) return false;
  switch (packet->functionId_) {
    case kFunctionFileInformation: {
      if (packet->buffer_ == nullptr) return false;
      const std::uint8_t idle[5] = {kCommandIdle, 0, 0, 0, 0};
      const std::uint8_t start[5] = {kCommandFirmwareInformation, 0, 0, 0, 0};
      return SendCommandBlock(idle) == 0 && SendCommandBlock(start) == 0 &&
             SendFileInformation(packet->buffer_) == 0;
    }
    case kFunctionDataChunk:
      return WriteDataChunk(packet->buffer_) == 0;
    case kFunctionStatus: {
      std::uint8_t status = 0xFF;
      return GetCur(kSelectorStatus, &status, 1) == 0 && status == 0;
    }
    default:
      return false;
  }
}

// Reads the upgrade status into its area of deviceInfo_ and translates it into a finished, retry
// or error reply. lastProgress_ carries the previous percentage from one poll to the next, so
// these reads depend on each other.
std::shared_ptr<Packet> Uvc::UpgradeStatusRead() {
  auto reply = std::make_shared<camera::FirmwarePacket>();
  ReplyParseResult result;
  std::uint8_t* status = &deviceInfo_[kUpgradeStatusOffset];
  if (GetCur(kSelectorUpgradeStatus, status, static_cast<std::uint16_t>(kUpgradeStatusSize)) != 0) {
    result.statusName = "Device failed to get write flash status.";
    result.success = false;
    result.error = true;
    reply->SetReply(std::move(result));
    return reply;
  }
  const std::uint8_t state = status[1];
  const std::uint32_t written = GetLe32(status + 6);
  const std::uint32_t total = GetLe32(status + 10);
  // A camera that reports more written than the total is done, not beyond.
  const double share = total == 0 ? 0.0 : std::min(100.0, written * 100.0 / total);
  // The fraction is cut off, so 935 of 1000 gives 93. The cap at 100 also keeps the value within a
  // byte.
  const auto progress = static_cast<std::uint8_t>(share);
  switch (state) {
    case 0x80:
    case 0x81:
    case 0x82: {
      result.success = false;
      result.retry = true;
      if (state == 0x82) result.message = "busy";
      result.data = {progress};
      const int delta = static_cast<int>(progress) - static_cast<int>(lastProgress_);
      lastProgress_ = progress;
      // The load counts as finished slightly before 100. A rise from 90 to 93 succeeds, because it
      // is above 92 with a step of 3, while 91 to 93 asks for another poll; from 98 on the step no
      // longer matters. Success resets the stored progress for the next load.
      if ((progress > 92 && delta > 2) || progress > 97) {
        result.success = true;
        result.retry = false;
        lastProgress_ = 0;
      } else {
        // Fast progress is polled again after 200 ms, slow or no progress after two seconds.
        result.retryDelayMs = delta > 2 ? 200 : 2000;
      }
      break;
    }
    case 0x83:
      result.statusName =
          "Received upgrade state DONE. (which is an error for some reason I don't yet understand)";
      result.success = false;
      result.error = true;
      break;
    case 0x85:
      result.message =
          "The device is resetting, but it has already started. Previous response needs to have alerted the "
          "higher ups.";
      result.success = true;
      result.data = {progress};
      break;
    default:
      result.statusName = "The device returned an upgrade error status.";
      result.success = false;
      result.error = true;
      break;
  }
  reply->SetReply(std::move(result));
  return reply;
}

std::int64_t Uvc::ReadIotRegistration(std::string& id, std::string& key) {
  std::vector<std::uint8_t> record(kRegistrationSize, 0);
  if (GetCurUnit(kSelectorRegistration, kUnitRegistration, record.data(),
                 static_cast<std::uint16_t>(kRegistrationSize)) != 0) {
    // Even a failed transfer may have left part of the key in the buffer.
    Wipe(record);
    return -1;
  }
  std::int64_t result = 0;
  if (record[0] == 0) {
    id.clear();
    key.clear();
  } else if (record[0] == 1) {
    // The text ends at the first zero byte, or at the end of the record if there is none, so the
    // search cannot run past it.
    const auto end = std::find(record.begin(), record.end(), std::uint8_t{0});
    std::string text(record.begin(), end);
    constexpr std::size_t kIdStart = 4;  // marker byte and "id:"
    if (text.size() < kIdStart) {
      result = -1;  // a record too short to hold its marker and "id:"
    } else {
      // With the marker at 0, "id:ab|key:cd" has its separator at 6: the id is the two characters
      // from 4, and the key starts at 6 + 5 = 11. The characters "id:" are skipped by length, not
      // compared. Without a separator both outputs receive the whole remainder.
      const auto separator = text.find("|key:", kIdStart);
      if (separator == std::string::npos) {
        id = text.substr(kIdStart);
        key = text.substr(kIdStart);
      } else {
        id = text.substr(kIdStart, separator - kIdStart);
        key = text.substr(separator + 5);
      }
    }
    Wipe(text);
  }
  Wipe(record);
  return result;
}

int Uvc::WriteIotRegistration(const std::string& id, const std::string& key) {
  std::string text = " id:" + id + "|key:" + key;
  // The fixed parts take nine characters, so id and key together may have 247; the last record
  // byte stays zero as terminator.
  if (text.size() > kRegistrationSize - 1) {
    Wipe(text);
    return -1;
  }
  std::vector<std::uint8_t> record(kRegistrationSize, 0);
  std::copy(text.begin(), text.end(), record.begin());
  Wipe(text);
  const int result = SetCur(kSelectorRegistration, kUnitRegistration, record.data(),
                            static_cast<std::uint16_t>(kRegistrationSize));
  // The result is held back so that the record is wiped on success and failure alike. The caller's
  // own strings are left untouched.
  Wipe(record);
  return result == 0 ? 0 : -1;
}

}  // namespace bexlon::protocol::channel
