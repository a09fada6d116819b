#include "desktop/protect.hpp"

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

namespace ostrel::desktop {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kBase64Url = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

SealKey new_key() {
  auto key = SealKey::generate();
  EXPECT_TRUE(key) << key.error();
  return *key;
}

TEST(SealKeyText, IsUnpaddedBase64UrlOfTheKey) {
  const std::string zeros(43, 'A');
  const std::string ones = std::string(42, '_') + "8";  // 256 one bits, two zero bits of filling
  auto zero_key = SealKey::from_text(zeros);
  auto ones_key = SealKey::from_text(ones);
  ASSERT_TRUE(zero_key && ones_key);
  EXPECT_TRUE(std::ranges::all_of(zero_key->bytes(), [](unsigned char b) { return b == 0x00; }));
  EXPECT_TRUE(std::ranges::all_of(ones_key->bytes(), [](unsigned char b) { return b == 0xFF; }));
  EXPECT_EQ(ones_key->text(), ones);

  auto key = new_key();
  auto again = SealKey::from_text(key.text());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->bytes(), key.bytes());
  EXPECT_NE(new_key().bytes(), key.bytes());
}

TEST(SealKeyText, AnythingButExactlyAKeyTextIsNoKey) {
  const std::string good(43, 'A');
  const std::string cases[] = {
      "",
      good.substr(1),            // 31 and a half bytes
      good + "A",                // 44 characters: 33 bytes
      good.substr(0, 40),        // 30 bytes
      good.substr(0, 42) + "B",  // filling bits not zero
      good.substr(0, 42) + "+",  // the other base64 alphabet
      good.substr(0, 42) + "/",
      good.substr(0, 42) + "=",  // padding
      good + "=",
      good.substr(0, 42) + " ",
      good + "\n",
  };
  for (const auto& text : cases) EXPECT_FALSE(SealKey::from_text(text)) << '"' << text << '"';
}

TEST(SealV1, RoundTripsAnySecretWithoutShowingIt) {
  const auto key = new_key();
  const std::string secrets[] = {
      "",
      "t",
      "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJvd25lciJ9.c2lnbmF0dXJl",
      "令牌 \"quoted\" \\ back",
      std::string("nul\0inside", 10),
      std::string(5000, 'x'),
  };
  for (const auto& secret : secrets) {
    auto sealed = seal_v1(key, secret);
    ASSERT_TRUE(sealed) << sealed.error();
    ASSERT_TRUE(sealed->starts_with(kSealedV1Prefix));
    EXPECT_TRUE(is_protected(*sealed));
    auto payload = std::string_view(*sealed).substr(kSealedV1Prefix.size());
    EXPECT_EQ(payload.find_first_not_of(kBase64Url), std::string_view::npos) << "one line of the URL alphabet";
    if (secret.size() > 3) {
      EXPECT_EQ(sealed->find(secret), std::string::npos);
    }
    EXPECT_EQ(open_v1(key, *sealed), secret);
  }
}

TEST(SealV1, EverySealHasItsOwnNonce) {
  const auto key = new_key();
  auto first = seal_v1(key, "same secret");
  auto second = seal_v1(key, "same secret");
  ASSERT_TRUE(first && second);
  // The first 16 payload characters are 12 bytes: exactly the nonce.
  EXPECT_NE(first->substr(kSealedV1Prefix.size(), 16), second->substr(kSealedV1Prefix.size(), 16));
}

TEST(SealV1, RefusesEveryTextItDidNotSealUnderTheKey) {
  const auto key = new_key();
  auto sealed_or = seal_v1(key, "the owner's token");
  ASSERT_TRUE(sealed_or);
  const std::string sealed = *sealed_or;

  // Every single character of the payload changed: the tag, the nonce or the text no longer agree
  // (or, in the last character, the filling bits are no longer zero).
  for (std::size_t i = kSealedV1Prefix.size(); i < sealed.size(); ++i) {
    std::string changed = sealed;
    changed[i] = changed[i] == 'A' ? 'B' : 'A';
    EXPECT_FALSE(open_v1(key, changed)) << "character " << i;
  }

  const std::string payload = sealed.substr(kSealedV1Prefix.size());
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"empty", ""},
      {"the prefix alone", std::string(kSealedV1Prefix)},
      {"shorter than nonce and tag", std::string(kSealedV1Prefix) + payload.substr(0, 36)},
      {"last character cut", sealed.substr(0, sealed.size() - 1)},
      {"last group cut", sealed.substr(0, sealed.size() - 4)},
      {"a character more", sealed + "A"},
      {"a line end", sealed + "\n"},
      {"padding", sealed + "="},
      {"another version", "ostrel-sealed:v2:" + payload},
      {"no version", "ostrel-sealed:" + payload},
      {"a plain file", R"({"token":"the owner's token"})"},
  };
  for (const auto& c : cases) EXPECT_FALSE(open_v1(key, c.text)) << c.name;

  EXPECT_FALSE(open_v1(new_key(), sealed)) << "another key";
  EXPECT_EQ(open_v1(key, sealed), "the owner's token") << "the original still opens";
}

TEST(ProtectedForm, IsToldFromPlainJsonByItsPrefix) {
  EXPECT_TRUE(is_protected("ostrel-sealed:v1:AAAA"));
  EXPECT_TRUE(is_protected("ostrel-sealed:v7:"));
  for (const char* plain : {R"({"token":"t"})", R"(  {"token":"ostrel-sealed:v1:"})", "", "ostrel-seal"}) {
    EXPECT_FALSE(is_protected(plain)) << plain;
  }
}

}  // namespace
}  // namespace ostrel::desktop
