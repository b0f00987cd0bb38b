// What the firmware load reads from the buffers an application hands it:
// raw bar images with their version headers, and camera packages (a zlib or
// gzip stream holding an archive of 512-byte blocks).
//
// Every function here is pure and bounded by the buffer it is given: nothing
// is read past its end, the inflated size has a limit, and nothing is
// written anywhere but the caller's outputs. Any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace bexlon::device::firmware {

using Bytes = std::vector<std::uint8_t>;

// The largest inflated package the load accepts.
inline constexpr std::size_t kInflateLimit = 1000000000;
inline constexpr std::size_t kArchiveBlockSize = 512;

inline constexpr std::uint32_t kMagicLongVersion = 0xBF098AC1u;
inline constexpr std::uint32_t kMagicShortVersion = 0xC39AF487u;

// Member markers of a camera package's archive.
inline constexpr const char kConfigurationMarker[] = "config.ini.tar.gz";
inline constexpr const char kImageMarker[] = "Q26.VT";
inline constexpr const char kChecksumMarker[] = "md5.txt";

// Texts of the inflate failures.
inline constexpr const char kInflateInputTooLarge[] =
    "size may use more memory than intended when decompressing";
inline constexpr const char kInflateOutputTooLarge[] =
    "size of output string will use more memory then intended when decompressing";
inline constexpr const char kInflateInitFailed[] = "inflate init failed";

// A camera package: at least 3 bytes that start with a zlib header (0x78
// and 0x01, 0x5E, 0x9C or 0xDA) or the gzip magic 0x1F 0x8B.
bool IsCameraPackage(const Bytes& buffer);

// A bar or hub image the load accepts: longer than 256 bytes and, for a
// KRN160, starting with the little-endian magic 0xBF098AC1.
bool IsRecognizedImage(std::int32_t productType, const Bytes& image);

// "major.minor.patch" from the image's version header: byte 112 equal to 1
// (bytes 113, 114, 115-118 big-endian), else the magic 0xBF098AC1 (three
// little-endian 32-bit numbers from byte 8), else the magic 0xC39AF487 (two
// little-endian 16-bit numbers from byte 8 and a 32-bit one from byte 12),
// else bytes 12, 13 and 14. A form whose fields lie past the end of the
// image is skipped; an image too short for any form gives "0.0.0".
std::string ImageVersion(const Bytes& image);

// The package version carried by an image member's name: the text after
// "Q26.VT_V" up to the next "_" (or the end); empty when the name has none.
std::string PackageVersion(const std::string& memberName);

struct InflateResult {
  bool ok = false;
  Bytes data;         // the inflated bytes (ok)
  std::string error;  // one of the texts above or zlib's own message
};

// Inflates the whole input with automatic zlib or gzip header detection.
// The limit is strict: the inflated size is counted first without keeping
// the bytes, so a stream that inflates to more than `limit` bytes is refused
// before any output is allocated; otherwise the output is allocated once, at
// its exact size. An input larger than half the limit is refused at once. A
// truncated stream gives the bytes that could be produced.
InflateResult Inflate(const Bytes& compressed, std::size_t limit = kInflateLimit);

struct PackageMembers {
  Bytes configuration;    // trailing zero bytes removed, two zero bytes added
  std::string imageName;  // the image member's archive entry name (its name field)
  Bytes image;            // whole blocks, padding included
  Bytes checksums;
};

// Inflates the package and walks its archive block by block. A member ends
// at the next recognised header; only the checksum list is kept when it is
// the last member. The image name is the name field of the image member's
// header (its first 100 bytes, up to the first NUL: a name that fills the
// field has none), directory prefix included; it only labels the image.
// False, with `error` set, when the package does not inflate or the archive
// ends in a partial block.
bool UnpackPackage(const Bytes& package, PackageMembers& members, std::string& error,
                   std::size_t limit = kInflateLimit);

}  // namespace bexlon::device::firmware
