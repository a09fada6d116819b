/*
 * Checks SHA-256 against known digests, both in one call and through a hasher that is fed in
 * pieces and then finished, and checks the hex text they are compared in.
 */
#include "base/digest.hpp"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

namespace ostrel {
namespace {

// The standard's own test messages, one shorter than a block and one spanning two.
struct Vector {
  const char* message;
  const char* digest;
};
// The last message is 56 bytes. With one padding byte and the 8-byte length it needs 65, one more
// than a block holds, so it takes two.
constexpr Vector kVectors[] = {
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
};

TEST(Sha256, KnownVectors) {
  for (const auto& v : kVectors) EXPECT_EQ(sha256_hex(v.message), v.digest) << v.message;
}

TEST(Sha256, PiecesGiveTheDigestOfTheWhole) {
  for (const auto& v : kVectors) {
    std::string message = v.message;
    // The outer cuts leave the first or the last piece empty; the middle one splits 56 bytes into
    // 18 and 38.
    for (std::size_t cut : {std::size_t{0}, message.size() / 3, message.size()}) {
      Sha256 hasher;
      hasher.update(std::string_view(message).substr(0, cut));
      hasher.update(std::string_view(message).substr(cut));
      auto digest = hasher.finish();
      EXPECT_EQ(to_hex(digest.data(), digest.size()), v.digest) << v.message << " cut at " << cut;
    }
  }
}

TEST(ToHex, LowerCaseTwoDigitsPerByte) {
  const std::uint8_t bytes[] = {0x00, 0x0a, 0xf0, 0xff};
  EXPECT_EQ(to_hex(bytes, sizeof bytes), "000af0ff");
  EXPECT_EQ(to_hex(bytes, 0), "");
}

}  // namespace
}  // namespace ostrel
