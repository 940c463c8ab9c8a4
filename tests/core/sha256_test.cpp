/*
 * Checks sha256_hex against the standard's example messages, one of them a million bytes long. It
 * then checks that the streaming Sha256 object gives the same digest however the message is split,
 * and that the hardware block compression matches the portable one when the processor supports it.
 */
#include "core/sha256.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>

namespace corvane {
namespace {

TEST(Sha256, FipsExamples) {
  const std::pair<std::string, const char*> vectors[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrs"
       "mnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& [message, digest] : vectors) EXPECT_EQ(sha256_hex(message), digest) << message.size();
}

TEST(Sha256, StreamingAndBothCompressionPathsAgree) {
  std::mt19937_64 random(20240611);
  std::string data(5000, '\0');
  for (char& c : data) c = static_cast<char>(random());
  // Sizes sit at the padding edges: 55 bytes plus the 0x80 marker and 8 length bytes fill one
  // 64-byte block exactly, while 56 needs a second block.
  for (std::size_t size : {0u, 1u, 55u, 56u, 63u, 64u, 65u, 119u, 120u, 128u, 1000u, 4999u, 5000u}) {
    const std::string message = data.substr(0, size);
    const std::string whole = sha256_hex(message);
    // Fed in random pieces, the digest is the same.
    Sha256 pieces;
    for (std::size_t at = 0; at < size;) {
      // Pieces are 0 to 149 bytes, so zero-length updates and updates spanning several blocks both
      // occur.
      const std::size_t take = std::min<std::size_t>(size - at, random() % 150);
      pieces.update(message.data() + at, take);
      at += take;
    }
    EXPECT_EQ(pieces.finish_hex(), whole) << size;
  }
  // The processor's SHA instructions, where present, compress exactly as the portable rounds.
  for (std::size_t blocks : {1u, 2u, 7u, 78u}) {
    // Both start from the same arbitrary state, not the SHA-256 initial values, since only the
    // block function is compared; 78 blocks use 4992 of the 5000 bytes.
    std::uint32_t portable[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    std::uint32_t hardware[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
    detail::sha256_compress_portable(portable, bytes, blocks);
    if (!detail::sha256_hardware_available()) continue;
    detail::sha256_compress_hardware(hardware, bytes, blocks);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(hardware[i], portable[i]) << blocks << " blocks, word " << i;
  }
}

}  // namespace
}  // namespace corvane
