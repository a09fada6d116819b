#pragma once
// Per-user data protection: a secret (the login token) sealed so that the file holding it does not
// disclose it on its own; only this user, through the key kept for them, opens it again.
//
// The protected form is one line of ASCII, no line end:
//
//   "ostrel-sealed:v1:" base64url( nonce[12] || ciphertext || tag[16] )
//
// AES-256-GCM with a fresh random 96-bit nonce per seal; base64url is RFC 4648's URL alphabet
// without padding; the tag also covers the text "ostrel-sealed:v1" as associated data, so the
// version before the payload cannot be swapped. The version names the scheme and its key: a text
// sealed under another version is refused, never misread. No JSON text starts with the prefix,
// so a reader tells the protected form from a plain JSON file by its first bytes.
//
// On Linux the 256-bit key is created once, at random, and kept in the Secret Service (the desktop
// keyring) when one answers on the session bus, else in a file only the user can read
// (app_folder(UserFolder::config)/"protection.key"). The Secret Service is asked only when a
// session bus is named in DBUS_SESSION_BUS_ADDRESS, so no bus is ever launched for it.

#include <array>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::desktop {

inline constexpr std::string_view kProtectedPrefix = "ostrel-sealed:";
inline constexpr std::string_view kSealedV1Prefix = "ostrel-sealed:v1:";

// Whether the bytes are meant as a protected form (of any version), judged by the prefix alone.
inline bool is_protected(std::string_view bytes) { return bytes.starts_with(kProtectedPrefix); }

// Seals the secret under the user's key, creating the key the first time. The error is the
// system's text: why no key could be found or kept, or why sealing failed.
std::expected<std::string, std::string> protect(std::string_view secret);

// Opens a protected form with the user's key. Never creates a key. Fails for anything that is not
// a well-formed protected form sealed under a key of this user, tampered or cut texts included.
std::expected<std::string, std::string> unprotect(std::string_view sealed);

// The sealing itself, under a key the caller holds: what protect and unprotect use once they
// have the key.
class SealKey {
 public:
  static constexpr std::size_t kSize = 32;

  // A new key from the system's random source.
  static std::expected<SealKey, std::string> generate();
  // The key's text form, base64url without padding (43 characters), for keyrings and key files;
  // anything that is not exactly such a text is nothing.
  static std::optional<SealKey> from_text(std::string_view text);
  std::string text() const;

  const std::array<unsigned char, kSize>& bytes() const { return bytes_; }

  SealKey(const SealKey&) = default;
  SealKey& operator=(const SealKey&) = default;
  ~SealKey();  // the key does not outlive its holder in memory

 private:
  SealKey() = default;
  std::array<unsigned char, kSize> bytes_{};
};

// "ostrel-sealed:v1:…" of the secret under the key.
std::expected<std::string, std::string> seal_v1(const SealKey& key, std::string_view secret);

// The secret back; fails when the text is not a v1 form or was not sealed under this key.
std::expected<std::string, std::string> open_v1(const SealKey& key, std::string_view sealed);

}  // namespace ostrel::desktop
