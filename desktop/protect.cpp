#include "desktop/protect.hpp"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <memory>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace ostrel::desktop {
namespace {

constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
// The version text the tag covers: kSealedV1Prefix without its final colon.
constexpr std::string_view kV1Associated = kSealedV1Prefix.substr(0, kSealedV1Prefix.size() - 1);

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string base64url(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t n = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
                      static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
                      static_cast<unsigned char>(bytes[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) out.push_back(kAlphabet[(n >> shift) & 63]);
  }
  std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t n = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (rest == 2) n |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    if (rest == 2) out.push_back(kAlphabet[(n >> 6) & 63]);
  }
  return out;
}

int base64url_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// Strict: only the URL alphabet, no padding, no white space, and the unused bits of a last
// partial group zero, so every byte string has exactly one accepted text.
std::optional<std::string> from_base64url(std::string_view text) {
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    int value = base64url_value(c);
    if (value < 0) return std::nullopt;
    bits = bits << 6 | static_cast<std::uint32_t>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xFF));
    }
  }
  if ((bits & ((1u << count) - 1)) != 0) return std::nullopt;
  return out;
}

std::string openssl_error(std::string_view step) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(step) + "失败";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return std::string(step) + "失败：" + text;
}

struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

const unsigned char* bytes_of(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }
unsigned char* bytes_of(std::string& text) { return reinterpret_cast<unsigned char*>(text.data()); }

}  // namespace

SealKey::~SealKey() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

std::expected<SealKey, std::string> SealKey::generate() {
  SealKey key;
  if (RAND_bytes(key.bytes_.data(), static_cast<int>(key.bytes_.size())) != 1) {
    return std::unexpected(openssl_error("读取随机数"));
  }
  return key;
}

std::optional<SealKey> SealKey::from_text(std::string_view text) {
  auto bytes = from_base64url(text);
  if (!bytes || bytes->size() != kSize) return std::nullopt;
  SealKey key;
  std::copy(bytes->begin(), bytes->end(), key.bytes_.begin());
  OPENSSL_cleanse(bytes->data(), bytes->size());
  return key;
}

std::string SealKey::text() const {
  return base64url(std::string_view(reinterpret_cast<const char*>(bytes_.data()), bytes_.size()));
}

std::expected<std::string, std::string> seal_v1(const SealKey& key, std::string_view secret) {
  if (secret.size() > static_cast<std::size_t>(INT_MAX) - kNonceSize - kTagSize) {
    return std::unexpected("要加密的内容太长");
  }
  std::string payload(kNonceSize + secret.size() + kTagSize, '\0');
  unsigned char* nonce = bytes_of(payload);
  unsigned char* cipher_text = nonce + kNonceSize;
  unsigned char* tag = cipher_text + secret.size();
  if (RAND_bytes(nonce, static_cast<int>(kNonceSize)) != 1) return std::unexpected(openssl_error("读取随机数"));

  CipherContext context(EVP_CIPHER_CTX_new());
  int length = 0;
  if (!context || EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key.bytes().data(), nonce) != 1 ||
      EVP_EncryptUpdate(context.get(), nullptr, &length, bytes_of(kV1Associated),
                        static_cast<int>(kV1Associated.size())) != 1 ||
      EVP_EncryptUpdate(context.get(), cipher_text, &length, bytes_of(secret), static_cast<int>(secret.size())) != 1 ||
      EVP_EncryptFinal_ex(context.get(), cipher_text + length, &length) != 1 ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), tag) != 1) {
    return std::unexpected(openssl_error("加密"));
  }
  return std::string(kSealedV1Prefix) + base64url(payload);
}

std::expected<std::string, std::string> open_v1(const SealKey& key, std::string_view sealed) {
  if (!sealed.starts_with(kSealedV1Prefix)) return std::unexpected("不是本版本加密的文本");
  auto payload = from_base64url(sealed.substr(kSealedV1Prefix.size()));
  if (!payload || payload->size() < kNonceSize + kTagSize) return std::unexpected("加密的文本已损坏");

  const unsigned char* nonce = bytes_of(*payload);
  const unsigned char* cipher_text = nonce + kNonceSize;
  std::size_t secret_size = payload->size() - kNonceSize - kTagSize;
  // The library's tag setter takes a non-const pointer; it only reads.
  unsigned char tag[kTagSize];
  std::copy_n(cipher_text + secret_size, kTagSize, tag);

  std::string secret(secret_size, '\0');
  CipherContext context(EVP_CIPHER_CTX_new());
  int length = 0;
  if (!context || EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key.bytes().data(), nonce) != 1 ||
      EVP_DecryptUpdate(context.get(), nullptr, &length, bytes_of(kV1Associated),
                        static_cast<int>(kV1Associated.size())) != 1 ||
      EVP_DecryptUpdate(context.get(), bytes_of(secret), &length, cipher_text, static_cast<int>(secret_size)) != 1 ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag) != 1) {
    return std::unexpected(openssl_error("解密"));
  }
  // The tag is checked here: nothing of an unauthenticated text is given out.
  if (EVP_DecryptFinal_ex(context.get(), bytes_of(secret) + length, &length) != 1) {
    OPENSSL_cleanse(secret.data(), secret.size());
    ERR_clear_error();
    return std::unexpected("加密的文本不是用这个密钥加密的，或已被改动");
  }
  return secret;
}

}  // namespace ostrel::desktop
