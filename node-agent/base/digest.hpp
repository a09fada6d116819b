#pragma once
// SHA-256 digests through OpenSSL.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace ostrel {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(std::string_view bytes);

// Lower-case hexadecimal of any bytes.
std::string to_hex(const std::uint8_t* bytes, std::size_t size);

// The digest of bytes as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// Incremental hashing for data that arrives in pieces.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view bytes);
  Sha256Digest finish();

 private:
  struct State;
  State* state_;
};

}  // namespace ostrel
