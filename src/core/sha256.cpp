/*
 * Computes SHA-256 digests incrementally. Sha256 buffers input until a 64-byte block is complete
 * and hands whole blocks to compress, which on first use picks the SHA-extension routine when
 * cpuid reports support and the portable routine otherwise; both update the same eight-word state
 * in place. finish_hex pads the last block, compresses it and writes the state as hex, so it must
 * come after every update.
 */
#include "core/sha256.h"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define CORVANE_SHA256_X86 1
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace corvane {
namespace detail {
namespace {

// One constant per round, indexed by round number; the hardware path also reads them four at a
// time.
constexpr std::uint32_t kRoundConstants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// n must be 1 to 31: 0 would shift x left by 32, which C++ leaves undefined.
constexpr std::uint32_t rotate_right(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

std::uint32_t load_big_endian(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

#ifdef CORVANE_SHA256_X86
// Both cpuid leaves must be supported and all three features present, because the hardware routine
// is compiled for exactly these instruction sets.
bool cpu_has_sha_extensions() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  const bool ssse3 = (c >> 9) & 1, sse41 = (c >> 19) & 1;
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
  const bool sha = (b >> 29) & 1;
  return ssse3 && sse41 && sha;
}
#endif

}  // namespace

// Each 64-byte block is read as 16 big-endian words, extended to 64, and run through 64 rounds
// whose result is added into state; count counts blocks, not bytes, and 0 leaves state untouched.
void sha256_compress_portable(std::uint32_t* state, const unsigned char* blocks, std::size_t count) {
  for (; count > 0; --count, blocks += 64) {
    std::uint32_t w[64];
    for (int t = 0; t < 16; ++t) w[t] = load_big_endian(blocks + 4 * t);
    for (int t = 16; t < 64; ++t) {
      const std::uint32_t s0 =
          rotate_right(w[t - 15], 7) ^ rotate_right(w[t - 15], 18) ^ (w[t - 15] >> 3);
      const std::uint32_t s1 =
          rotate_right(w[t - 2], 17) ^ rotate_right(w[t - 2], 19) ^ (w[t - 2] >> 10);
      w[t] = w[t - 16] + s0 + w[t - 7] + s1;
    }
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    std::uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (int t = 0; t < 64; ++t) {
      const std::uint32_t big_s1 = rotate_right(e, 6) ^ rotate_right(e, 11) ^ rotate_right(e, 25);
      const std::uint32_t choose = (e & f) ^ (~e & g);
      const std::uint32_t t1 = h + big_s1 + choose + kRoundConstants[t] + w[t];
      const std::uint32_t big_s0 = rotate_right(a, 2) ^ rotate_right(a, 13) ^ rotate_right(a, 22);
      const std::uint32_t majority = (a & b) ^ (a & c) ^ (b & c);
      const std::uint32_t t2 = big_s0 + majority;
      h = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    state[0] += a, state[1] += b, state[2] += c, state[3] += d;
    state[4] += e, state[5] += f, state[6] += g, state[7] += h;
  }
}

#ifdef CORVANE_SHA256_X86
// The SHA extensions keep the state as the register pair ABEF / CDGH and run two rounds per
// instruction; each group of four message words is extended from the four groups before it.
__attribute__((target("sha,sse4.1,ssse3"))) void sha256_compress_hardware(
    std::uint32_t* state, const unsigned char* blocks, std::size_t count) {
  const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));
  __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4));
  // Repacks the eight state words from their stored order into the register pair; the lines after
  // the loop undo this.
  const __m128i cdab = _mm_shuffle_epi32(dcba, 0xB1);
  const __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1B);
  __m128i abef = _mm_alignr_epi8(cdab, efgh, 8);
  __m128i cdgh = _mm_blend_epi16(efgh, cdab, 0xF0);

  for (; count > 0; --count, blocks += 64) {
    const __m128i abef_saved = abef;
    const __m128i cdgh_saved = cdgh;
    __m128i message[4];
#pragma GCC unroll 16
    // message is a ring of four groups: before slot group % 4 is overwritten it holds group - 4,
    // and slots (group + 1), (group + 2) and (group + 3) % 4 hold group - 3, - 2 and - 1.
    for (int group = 0; group < 16; ++group) {
      __m128i& current = message[group % 4];
      if (group < 4) {
        current = _mm_shuffle_epi8(
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks + 16 * group)), byte_swap);
      } else {
        const __m128i& previous = message[(group + 3) % 4];
        const __m128i& before_previous = message[(group + 2) % 4];
        const __m128i partial = _mm_add_epi32(_mm_sha256msg1_epu32(current, message[(group + 1) % 4]),
                                              _mm_alignr_epi8(previous, before_previous, 4));
        current = _mm_sha256msg2_epu32(partial, previous);
      }
      __m128i words = _mm_add_epi32(
          current, _mm_loadu_si128(reinterpret_cast<const __m128i*>(kRoundConstants + 4 * group)));
      // Each rnds2 uses the two low words, so the shuffle brings the upper two down for the
      // group's second pair of rounds.
      cdgh = _mm_sha256rnds2_epu32(cdgh, abef, words);
      words = _mm_shuffle_epi32(words, 0x0E);
      abef = _mm_sha256rnds2_epu32(abef, cdgh, words);
    }
    // Adds the block's input state back, as the portable path does.
    abef = _mm_add_epi32(abef, abef_saved);
    cdgh = _mm_add_epi32(cdgh, cdgh_saved);
  }

  // Back to the stored order, so callers see the same layout as from the portable routine.
  const __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
  const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
  dcba = _mm_blend_epi16(feba, dchg, 0xF0);
  hgfe = _mm_alignr_epi8(dchg, feba, 8);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), dcba);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), hgfe);
}

bool sha256_hardware_available() {
  // cpuid runs once, on the first call; later calls read the cached answer.
  static const bool available = cpu_has_sha_extensions();
  return available;
}
#else
// Keeps the name defined where the SHA instructions cannot be compiled; sha256_hardware_available
// returns false here, so compress never picks it.
void sha256_compress_hardware(std::uint32_t* state, const unsigned char* blocks, std::size_t count) {
  sha256_compress_portable(state, blocks, count);
}

bool sha256_hardware_available() { return false; }
#endif

}  // namespace detail

namespace {

void compress(std::uint32_t* state, const unsigned char* blocks, std::size_t count) {
  // Chosen once, on the first compression, and used for every later one in the process.
  static const auto chosen = detail::sha256_hardware_available() ? &detail::sha256_compress_hardware
                                                                 : &detail::sha256_compress_portable;
  chosen(state, blocks, count);
}

}  // namespace

Sha256::Sha256()
    : state_{0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab,
             0x5be0cd19} {}

void Sha256::transform(const unsigned char* block) { compress(state_.data(), block, 1); }

// Example: with 10 bytes buffered, 100 more fill the buffer with 54 and compress it, leaving 46,
// which make no whole block and are buffered. length_ counts every byte given.
void Sha256::update(const void* data, std::size_t size) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  length_ += size;
  if (buffered_ > 0) {
    const std::size_t take = std::min(size, buffer_.size() - buffered_);
    std::memcpy(buffer_.data() + buffered_, bytes, take);
    buffered_ += take, bytes += take, size -= take;
    if (buffered_ < buffer_.size()) return;
    transform(buffer_.data());
    buffered_ = 0;
  }
  // Whole blocks are compressed straight from the caller's memory.
  const std::size_t blocks = size / 64;
  if (blocks > 0) compress(state_.data(), bytes, blocks);
  bytes += blocks * 64, size -= blocks * 64;
  if (size > 0) std::memcpy(buffer_.data(), bytes, size);
  buffered_ = size;
}

// Appends a 0x80 byte, zeros, and the message length in bits, big-endian, in the last 8 bytes of
// the final block.
std::string Sha256::finish_hex() {
  const std::uint64_t bit_length = length_ * 8;
  buffer_[buffered_++] = 0x80;
  // The length needs bytes 56 to 63. Example: 60 buffered bytes become 61 with 0x80, so that block
  // is zero-filled and compressed and a second block carries only zeros and the length; 55 bytes
  // become 56 and fit.
  if (buffered_ > 56) {
    std::memset(buffer_.data() + buffered_, 0, 64 - buffered_);
    transform(buffer_.data());
    buffered_ = 0;
  }
  std::memset(buffer_.data() + buffered_, 0, 56 - buffered_);
  for (int i = 0; i < 8; ++i) buffer_[56 + i] = static_cast<unsigned char>(bit_length >> (56 - 8 * i));
  transform(buffer_.data());
  buffered_ = 0;

  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex(64, '0');
  // Each state word is written most significant nibble first, giving 64 lowercase hex digits.
  for (int word = 0; word < 8; ++word)
    for (int nibble = 0; nibble < 8; ++nibble)
      hex[8 * word + nibble] = kHex[(state_[word] >> (28 - 4 * nibble)) & 0xF];
  return hex;
}

std::string sha256_hex(const void* data, std::size_t size) {
  Sha256 hash;
  hash.update(data, size);
  return hash.finish_hex();
}

}  // namespace corvane
