#include "device/firmware/ImageFormats.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include "Utilities/ByteOrder.h"
#include "platform/NoDestructor.h"
#include "records/device/ProductType.h"

namespace bexlon::device::firmware {

namespace {

constexpr std::size_t kMinimumImageSize = 257;

bool BlockContains(const std::uint8_t* block, const char* marker) {
  const std::size_t length = std::strlen(marker);
  const auto* end = block + kArchiveBlockSize;
  return std::search(block, end, marker, marker + length) != end;
}

bool IsHeader(const std::uint8_t* block) {
  return BlockContains(block, kConfigurationMarker) || BlockContains(block, kImageMarker) ||
         BlockContains(block, kChecksumMarker);
}

// Ends the inflate stream on every way out.
class InflateStream {
 public:
  explicit InflateStream(int& rc) { rc = inflateInit2(&stream_, 15 + 32); }
  ~InflateStream() { inflateEnd(&stream_); }
  InflateStream(const InflateStream&) = delete;
  InflateStream& operator=(const InflateStream&) = delete;
  z_stream& get() { return stream_; }

 private:
  z_stream stream_{};
};

// The name field of an archive header: its first 100 bytes, up to the first
// NUL. A name that fills the whole field has no terminator.
constexpr std::size_t kNameFieldSize = 100;

// Keeps the member that a header opened, now that its data is complete.
void FinishMember(const std::uint8_t* header, Bytes& data, PackageMembers& members) {
  if (header == nullptr) return;  // blocks before the first header
  if (BlockContains(header, kConfigurationMarker)) {
    while (!data.empty() && data.back() == 0) data.pop_back();
    data.push_back(0);
    data.push_back(0);
    members.configuration = std::move(data);
  } else if (BlockContains(header, kImageMarker)) {
    // The name only labels the image (it goes into the file-info record);
    // it never names a place on the host.
    const auto* end = header + kNameFieldSize;
    members.imageName = std::string(header, std::find(header, end, std::uint8_t{0}));
    members.image = std::move(data);
  }
  data.clear();
}

}  // namespace

bool IsCameraPackage(const Bytes& buffer) {
  if (buffer.size() < 3) return false;
  const std::uint8_t first = buffer[0];
  const std::uint8_t second = buffer[1];
  if (first == 0x78) return second == 0x01 || second == 0x5E || second == 0x9C || second == 0xDA;
  return first == 0x1F && second == 0x8B;
}

bool IsRecognizedImage(std::int32_t productType, const Bytes& image) {
  if (image.size() < kMinimumImageSize) return false;
  if (productType != ProductType::KRN160) return true;
  return utilities::GetLe32(image.data()) == kMagicLongVersion;
}

std::string ImageVersion(const Bytes& image) {
  const std::uint8_t* p = image.data();
  const std::size_t size = image.size();
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t patch = 0;
  if (size >= 119 && p[112] == 1) {
    major = p[113];
    minor = p[114];
    patch = utilities::GetBe32(p + 115);
  } else if (size >= 20 && utilities::GetLe32(p) == kMagicLongVersion) {
    major = utilities::GetLe32(p + 8);
    minor = utilities::GetLe32(p + 12);
    patch = utilities::GetLe32(p + 16);
  } else if (size >= 16 && utilities::GetLe32(p) == kMagicShortVersion) {
    major = utilities::GetLe16(p + 8);
    minor = utilities::GetLe16(p + 10);
    patch = utilities::GetLe32(p + 12);
  } else if (size >= 15) {
    major = p[12];
    minor = p[13];
    patch = p[14];
  }
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

std::string PackageVersion(const std::string& memberName) {
  static const platform::NoDestructor<std::string> kPrefix(std::string(kImageMarker) + "_V");
  const auto start = memberName.find(*kPrefix);
  if (start == std::string::npos) return {};
  const auto from = start + kPrefix->size();
  const auto end = memberName.find('_', from);
  return memberName.substr(from, end == std::string::npos ? std::string::npos : end - from);
}

namespace {

// Output room of one inflate call: the largest a zlib call takes.
constexpr std::size_t kMaxCallRoom = std::numeric_limits<uInt>::max();

// Runs one inflate over `compressed`, handing each call's output room to
// `room` (which answers where and how much) and its produced bytes to
// `produced`, until a call leaves room unused or the stream ends; `produced`
// answers false to stop early. A result other than success, stream end or
// buffer error is an error with zlib's message.
template <typename Room, typename Produced>
bool RunInflate(const Bytes& compressed, Room room, Produced produced, std::string& error) {
  int rc = Z_OK;
  InflateStream holder(rc);
  if (rc != Z_OK) {
    error = kInflateInitFailed;
    return false;
  }
  z_stream& stream = holder.get();
  stream.next_in = const_cast<Bytef*>(compressed.data());
  stream.avail_in = static_cast<uInt>(compressed.size());
  for (;;) {
    std::size_t size = 0;
    stream.next_out = room(size);
    stream.avail_out = static_cast<uInt>(std::min(size, kMaxCallRoom));
    const uInt given = stream.avail_out;
    rc = inflate(&stream, Z_FINISH);
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
      error = stream.msg != nullptr ? stream.msg : zError(rc);
      return false;
    }
    if (!produced(static_cast<std::size_t>(given - stream.avail_out))) return true;
    // A call that left room unused had nothing more to give; a stream that
    // ended exactly at the end of its room is complete too.
    if (stream.avail_out != 0 || rc == Z_STREAM_END) return true;
  }
}

}  // namespace

InflateResult Inflate(const Bytes& compressed, std::size_t limit) {
  InflateResult result;
  const std::size_t size = compressed.size();
  if (size > limit || size > limit / 2 || size > std::numeric_limits<uInt>::max()) {
    result.error = kInflateInputTooLarge;
    return result;
  }
  if (size == 0) {
    int rc = Z_OK;
    InflateStream holder(rc);
    result.ok = rc == Z_OK;
    if (!result.ok) result.error = kInflateInitFailed;
    return result;
  }

  // First the inflated size, counted through a small scratch buffer and
  // stopped one byte past the limit: a package that inflates past it is
  // refused before any output is allocated.
  std::vector<std::uint8_t> scratch(64 * 1024);
  std::size_t total = 0;
  bool tooLarge = false;
  const bool counted = RunInflate(
      compressed,
      [&scratch](std::size_t& room) {
        room = scratch.size();
        return scratch.data();
      },
      [&](std::size_t bytes) {
        total += bytes;
        tooLarge = total > limit;
        return !tooLarge;
      },
      result.error);
  if (!counted) return result;
  if (tooLarge) {
    result.error = kInflateOutputTooLarge;
    return result;
  }

  // Then the bytes, into output allocated once at their exact size.
  Bytes& out = result.data;
  if (total == 0) {
    result.ok = true;
    return result;
  }
  try {
    out.resize(total);
  } catch (const std::bad_alloc&) {
    out = Bytes();
    result.error = "not enough memory to inflate the package";
    return result;
  }
  std::size_t filled = 0;
  const bool inflated = RunInflate(
      compressed,
      [&](std::size_t& room) {
        room = out.size() - filled;
        return out.data() + filled;
      },
      [&](std::size_t bytes) {
        filled += bytes;
        return filled < out.size();
      },
      result.error);
  if (!inflated) {
    out = Bytes();
    return result;
  }
  out.resize(filled);
  result.ok = true;
  return result;
}

namespace {

bool UnpackArchive(const Bytes& package, PackageMembers& members, std::string& error, std::size_t limit) {
  members = PackageMembers{};
  InflateResult inflated = Inflate(package, limit);
  if (!inflated.ok) {
    error = inflated.error;
    return false;
  }
  const Bytes& archive = inflated.data;
  if (archive.size() % kArchiveBlockSize != 0) {
    error = "The package's archive ends in a partial block.";
    return false;
  }
  bool headerExpected = true;
  const std::uint8_t* header = nullptr;
  Bytes data;
  for (std::size_t offset = 0; offset < archive.size(); offset += kArchiveBlockSize) {
    const std::uint8_t* block = archive.data() + offset;
    if (headerExpected && IsHeader(block)) {
      if (!data.empty()) FinishMember(header, data, members);
      header = block;
      data.clear();
      headerExpected = false;
      continue;
    }
    data.insert(data.end(), block, block + kArchiveBlockSize);
    if (block[kArchiveBlockSize - 1] == 0) headerExpected = true;
  }
  if (header != nullptr && BlockContains(header, kChecksumMarker)) members.checksums = std::move(data);
  return true;
}

}  // namespace

bool UnpackPackage(const Bytes& package, PackageMembers& members, std::string& error, std::size_t limit) {
  try {
    return UnpackArchive(package, members, error, limit);
  } catch (const std::exception& e) {
    // Memory for the inflated archive or its members ran out.
    members = PackageMembers{};
    error = e.what();
    return false;
  }
}

}  // namespace bexlon::device::firmware
