#pragma once

// SHA-256 (FIPS 180-4), for verifying model files against their manifest. Blocks are compressed
// with the processor's SHA instructions where it has them (x86-64 SHA extensions), else by the
// portable rounds; both give the same digest.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace corvane {

class Sha256 {
 public:
  Sha256();

  // Adds bytes to the message.
  void update(const void* data, std::size_t size);
  void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }

  // Compresses one 64-byte block into the state (no buffering, no length bookkeeping).
  void transform(const unsigned char* block);

  // Pads the message (0x80, zeros, the 64-bit big-endian bit length) and returns the digest as
  // 64 lowercase hexadecimal characters. The object is spent afterwards.
  std::string finish_hex();

 private:
  std::array<std::uint32_t, 8> state_;
  std::array<unsigned char, 64> buffer_{};
  std::size_t buffered_ = 0;
  std::uint64_t length_ = 0;  // message bytes so far
};

// The digest of a whole byte range as 64 lowercase hexadecimal characters.
std::string sha256_hex(const void* data, std::size_t size);
inline std::string sha256_hex(std::string_view bytes) {
  return sha256_hex(bytes.data(), bytes.size());
}

namespace detail {

// Compresses `count` consecutive 64-byte blocks into `state`: the portable rounds, the
// SHA-extension rounds (only where sha256_hardware_available()), and the choice Sha256 makes.
void sha256_compress_portable(std::uint32_t* state, const unsigned char* blocks, std::size_t count);
void sha256_compress_hardware(std::uint32_t* state, const unsigned char* blocks, std::size_t count);
bool sha256_hardware_available();

}  // namespace detail
}  // namespace corvane
