/*
 * Computes an MD5 digest in one call and renders digests as lowercase hex. Whole 64-byte blocks
 * are hashed straight from the input; the remaining bytes are copied into a local buffer, padded
 * and hashed last. The running state passes from block to block, so blocks must be processed in
 * input order. One hex form returns a string, and the other appends that string to a terminated
 * text in a fixed buffer.
 */
#include "Utilities/Md5.h"

#include <cstring>

#include "Utilities/ByteOrder.h"

namespace bexlon::utilities {
namespace {

// The defaults are the MD5 starting values, so a message needs a fresh state; the fields are
// written to the digest in the order a, b, c, d.
struct Md5State {
  std::uint32_t a = 0x67452301;
  std::uint32_t b = 0xefcdab89;
  std::uint32_t c = 0x98badcfe;
  std::uint32_t d = 0x10325476;
};

// The shift must lie in 1 to 31, since shifting a 32-bit value by 32 is undefined; the steps use 4
// to 23.
inline std::uint32_t Rotl(std::uint32_t x, int s) { return (x << s) | (x >> (32 - s)); }

// One step overwrites only w and reads the block words from a local named m. Callers rotate the
// register arguments instead of moving values between registers, so the order of the steps
// matters.
#define BEXLON_MD5_STEP(f, w, x, y, z, k, t, s) w = x + Rotl(w + f(x, y, z) + m[k] + (t), s)

// Bitwise choice: where a bit of x is 1 the result takes y, otherwise z.
inline std::uint32_t F(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return z ^ (x & (y ^ z)); }
// The same choice with z as the selector: 1 takes x, 0 takes y.
inline std::uint32_t G(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return y ^ (z & (x ^ y)); }
inline std::uint32_t H(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return x ^ y ^ z; }
inline std::uint32_t I(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return y ^ (x | ~z); }

// Processes one 64-byte block.
void Transform(Md5State& state, const std::uint8_t* block) {
  std::uint32_t m[16];
  // MD5 defines its words as little-endian, so they are decoded explicitly rather than copied in
  // host order.
  for (int i = 0; i < 16; ++i) m[i] = GetLe32(block + 4 * i);
  std::uint32_t a = state.a, b = state.b, c = state.c, d = state.d;

  // The first round takes the words in order, 0 to 15; every four steps update each register once.
  BEXLON_MD5_STEP(F, a, b, c, d, 0, 0xd76aa478, 7);
  BEXLON_MD5_STEP(F, d, a, b, c, 1, 0xe8c7b756, 12);
  BEXLON_MD5_STEP(F, c, d, a, b, 2, 0x242070db, 17);
  BEXLON_MD5_STEP(F, b, c, d, a, 3, 0xc1bdceee, 22);
  BEXLON_MD5_STEP(F, a, b, c, d, 4, 0xf57c0faf, 7);
  BEXLON_MD5_STEP(F, d, a, b, c, 5, 0x4787c62a, 12);
  BEXLON_MD5_STEP(F, c, d, a, b, 6, 0xa8304613, 17);
  BEXLON_MD5_STEP(F, b, c, d, a, 7, 0xfd469501, 22);
  BEXLON_MD5_STEP(F, a, b, c, d, 8, 0x698098d8, 7);
  BEXLON_MD5_STEP(F, d, a, b, c, 9, 0x8b44f7af, 12);
  BEXLON_MD5_STEP(F, c, d, a, b, 10, 0xffff5bb1, 17);
  BEXLON_MD5_STEP(F, b, c, d, a, 11, 0x895cd7be, 22);
  BEXLON_MD5_STEP(F, a, b, c, d, 12, 0x6b901122, 7);
  BEXLON_MD5_STEP(F, d, a, b, c, 13, 0xfd987193, 12);
  BEXLON_MD5_STEP(F, c, d, a, b, 14, 0xa679438e, 17);
  BEXLON_MD5_STEP(F, b, c, d, a, 15, 0x49b40821, 22);

  // The word index starts at 1 and advances by 5 modulo 16: 1, 6, 11, 0.
  BEXLON_MD5_STEP(G, a, b, c, d, 1, 0xf61e2562, 5);
  BEXLON_MD5_STEP(G, d, a, b, c, 6, 0xc040b340, 9);
  BEXLON_MD5_STEP(G, c, d, a, b, 11, 0x265e5a51, 14);
  BEXLON_MD5_STEP(G, b, c, d, a, 0, 0xe9b6c7aa, 20);
  BEXLON_MD5_STEP(G, a, b, c, d, 5, 0xd62f105d, 5);
  BEXLON_MD5_STEP(G, d, a, b, c, 10, 0x02441453, 9);
  BEXLON_MD5_STEP(G, c, d, a, b, 15, 0xd8a1e681, 14);
  BEXLON_MD5_STEP(G, b, c, d, a, 4, 0xe7d3fbc8, 20);
  BEXLON_MD5_STEP(G, a, b, c, d, 9, 0x21e1cde6, 5);
  BEXLON_MD5_STEP(G, d, a, b, c, 14, 0xc33707d6, 9);
  BEXLON_MD5_STEP(G, c, d, a, b, 3, 0xf4d50d87, 14);
  BEXLON_MD5_STEP(G, b, c, d, a, 8, 0x455a14ed, 20);
  BEXLON_MD5_STEP(G, a, b, c, d, 13, 0xa9e3e905, 5);
  BEXLON_MD5_STEP(G, d, a, b, c, 2, 0xfcefa3f8, 9);
  BEXLON_MD5_STEP(G, c, d, a, b, 7, 0x676f02d9, 14);
  BEXLON_MD5_STEP(G, b, c, d, a, 12, 0x8d2a4c8a, 20);

  // Here the index starts at 5 and advances by 3 modulo 16: 5, 8, 11, 14, 1.
  BEXLON_MD5_STEP(H, a, b, c, d, 5, 0xfffa3942, 4);
  BEXLON_MD5_STEP(H, d, a, b, c, 8, 0x8771f681, 11);
  BEXLON_MD5_STEP(H, c, d, a, b, 11, 0x6d9d6122, 16);
  BEXLON_MD5_STEP(H, b, c, d, a, 14, 0xfde5380c, 23);
  BEXLON_MD5_STEP(H, a, b, c, d, 1, 0xa4beea44, 4);
  BEXLON_MD5_STEP(H, d, a, b, c, 4, 0x4bdecfa9, 11);
  BEXLON_MD5_STEP(H, c, d, a, b, 7, 0xf6bb4b60, 16);
  BEXLON_MD5_STEP(H, b, c, d, a, 10, 0xbebfbc70, 23);
  BEXLON_MD5_STEP(H, a, b, c, d, 13, 0x289b7ec6, 4);
  BEXLON_MD5_STEP(H, d, a, b, c, 0, 0xeaa127fa, 11);
  BEXLON_MD5_STEP(H, c, d, a, b, 3, 0xd4ef3085, 16);
  BEXLON_MD5_STEP(H, b, c, d, a, 6, 0x04881d05, 23);
  BEXLON_MD5_STEP(H, a, b, c, d, 9, 0xd9d4d039, 4);
  BEXLON_MD5_STEP(H, d, a, b, c, 12, 0xe6db99e5, 11);
  BEXLON_MD5_STEP(H, c, d, a, b, 15, 0x1fa27cf8, 16);
  BEXLON_MD5_STEP(H, b, c, d, a, 2, 0xc4ac5665, 23);

  // Here it starts at 0 and advances by 7 modulo 16: 0, 7, 14, 5.
  BEXLON_MD5_STEP(I, a, b, c, d, 0, 0xf4292244, 6);
  BEXLON_MD5_STEP(I, d, a, b, c, 7, 0x432aff97, 10);
  BEXLON_MD5_STEP(I, c, d, a, b, 14, 0xab9423a7, 15);
  BEXLON_MD5_STEP(I, b, c, d, a, 5, 0xfc93a039, 21);
  BEXLON_MD5_STEP(I, a, b, c, d, 12, 0x655b59c3, 6);
  BEXLON_MD5_STEP(I, d, a, b, c, 3, 0x8f0ccc92, 10);
  BEXLON_MD5_STEP(I, c, d, a, b, 10, 0xffeff47d, 15);
  BEXLON_MD5_STEP(I, b, c, d, a, 1, 0x85845dd1, 21);
  BEXLON_MD5_STEP(I, a, b, c, d, 8, 0x6fa87e4f, 6);
  BEXLON_MD5_STEP(I, d, a, b, c, 15, 0xfe2ce6e0, 10);
  BEXLON_MD5_STEP(I, c, d, a, b, 6, 0xa3014314, 15);
  BEXLON_MD5_STEP(I, b, c, d, a, 13, 0x4e0811a1, 21);
  BEXLON_MD5_STEP(I, a, b, c, d, 4, 0xf7537e82, 6);
  BEXLON_MD5_STEP(I, d, a, b, c, 11, 0xbd3af235, 10);
  BEXLON_MD5_STEP(I, c, d, a, b, 2, 0x2ad7d2bb, 15);
  BEXLON_MD5_STEP(I, b, c, d, a, 9, 0xeb86d391, 21);

  // Adding to the previous state, modulo 2^32, chains this block to the ones before it.
  state.a += a;
  state.b += b;
  state.c += c;
  state.d += d;
}

#undef BEXLON_MD5_STEP

}  // namespace

// Returns -1 without touching the digest for a null pointer, even with length 0, or a negative
// length. On success it writes 16 bytes, which the caller must provide.
std::int32_t Md5(const std::uint8_t* data, std::int32_t length, std::uint8_t* digest) {
  if (data == nullptr || digest == nullptr || length < 0) return -1;
  Md5State state;
  const std::size_t size = static_cast<std::size_t>(length);
  std::size_t offset = 0;
  for (; offset + 64 <= size; offset += 64) Transform(state, data + offset);

  // Padding: 0x80, zeros, then the bit length as 64-bit little-endian.
  std::uint8_t tail[128] = {};
  // Between 0 and 63 bytes are left, so the 0x80 marker always fits in the first block.
  const std::size_t rest = size - offset;
  if (rest != 0) std::memcpy(tail, data + offset, rest);
  tail[rest] = 0x80;
  // The marker and the length field need 9 bytes: a rest of 55 just fills one block (55 + 1 + 8 =
  // 64), while 56 needs a second.
  const std::size_t tailSize = rest < 56 ? 64 : 128;
  // Widened before multiplying, because the bit count of a large input exceeds 32 bits.
  const std::uint64_t bits = static_cast<std::uint64_t>(size) * 8;
  PutLe64(tail + tailSize - 8, bits);
  Transform(state, tail);
  if (tailSize == 128) Transform(state, tail + 64);

  PutLe32(digest, state.a);
  PutLe32(digest + 4, state.b);
  PutLe32(digest + 8, state.c);
  PutLe32(digest + 12, state.d);
  return 0;
}

// Appends to the text already in the buffer, so that must be terminated within textSize, and an
// empty buffer must start with a NUL. When it returns false the buffer is unchanged.
bool Md5ToHex(const std::uint8_t* digest, char* text, std::size_t textSize) {
  if (digest == nullptr || text == nullptr) return false;
  const void* end = std::memchr(text, '\0', textSize);
  if (end == nullptr) return false;
  const std::size_t used = static_cast<std::size_t>(static_cast<const char*>(end) - text);
  // The old terminator gets overwritten and counts as room: 32 digits and a NUL need 33 bytes, so
  // a 40-byte buffer may hold at most 7 characters beforehand.
  if (textSize - used < 2 * kMd5DigestSize + 1) return false;
  const std::string digits = Md5ToHex(digest);
  // The extra byte copies the new terminator.
  std::memcpy(text + used, digits.c_str(), digits.size() + 1);
  return true;
}

std::string Md5ToHex(const std::uint8_t* digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  if (digest == nullptr) return out;
  out.reserve(2 * kMd5DigestSize);
  for (std::size_t i = 0; i < kMd5DigestSize; ++i) {
    // The high half goes first, so byte 0x4B becomes "4b".
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0F]);
  }
  return out;
}

}  // namespace bexlon::utilities
