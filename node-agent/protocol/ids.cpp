#include "protocol/ids.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <random>

#include "base/digest.hpp"
#include "base/process.hpp"

namespace ostrel {
namespace {

std::atomic<std::uint64_t> message_id_counter{0};

constexpr std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

// SipHash with one compression and three finalisation rounds over a whole message.
std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, const std::uint8_t* data, std::size_t size) {
  std::uint64_t v0 = k0 ^ 0x736f6d6570736575ULL;
  std::uint64_t v1 = k1 ^ 0x646f72616e646f6dULL;
  std::uint64_t v2 = k0 ^ 0x6c7967656e657261ULL;
  std::uint64_t v3 = k1 ^ 0x7465646279746573ULL;
  auto round = [&] {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  };
  auto load_le = [](const std::uint8_t* p, std::size_t n) {
    std::uint64_t m = 0;
    for (std::size_t i = 0; i < n; ++i) m |= std::uint64_t{p[i]} << (8 * i);
    return m;
  };
  std::size_t whole = size - size % 8;
  for (std::size_t i = 0; i < whole; i += 8) {
    std::uint64_t m = load_le(data + i, 8);
    v3 ^= m;
    round();
    v0 ^= m;
  }
  std::uint64_t last = load_le(data + whole, size - whole) | (std::uint64_t{size & 0xFF} << 56);
  v3 ^= last;
  round();
  v0 ^= last;
  v2 ^= 0xFF;
  round();
  round();
  round();
  return v0 ^ v1 ^ v2 ^ v3;
}

std::uint64_t nanos_since_epoch() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
}

std::uint64_t compute_seed() {
  std::random_device random;
  auto draw = [&] { return (std::uint64_t{random()} << 32) | random(); };
  std::uint64_t k0 = draw();
  std::uint64_t k1 = draw();
  // The process id, then the time, each as a 16-byte little-endian integer.
  std::array<std::uint8_t, 32> message{};
  auto put = [&](std::size_t offset, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) message[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
  };
  put(0, current_process_id());
  put(16, nanos_since_epoch());
  return siphash13(k0, k1, message.data(), message.size());
}

}  // namespace

std::string base32_digits(std::uint64_t value, std::size_t width) {
  std::string out(width, '0');
  for (std::size_t i = width; i > 0; --i) {
    out[i - 1] = kBase32Alphabet[value & 31];
    value >>= 5;
  }
  return out;
}

std::string message_id_from(std::uint64_t unix_ms, std::uint64_t counter, std::uint64_t seed) {
  // Only the low 16 bits of the XOR survive the shift; the seed brings its low 56 bits, so
  // bits 48 to 55 are the OR of both.
  std::uint64_t mix = ((counter ^ seed ^ (unix_ms * 128)) << 48) | (seed & ((std::uint64_t{1} << 56) - 1));
  return base32_digits(unix_ms, 10) + base32_digits(counter % 65536, 4) + base32_digits(mix, 12);
}

std::uint64_t message_id_seed() {
  static std::once_flag once;
  static std::uint64_t seed = 0;
  std::call_once(once, [] { seed = compute_seed(); });
  return seed;
}

std::string new_message_id() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  std::uint64_t ms =
      since.count() < 0
          ? 0
          : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
  std::uint64_t counter = message_id_counter.fetch_add(1, std::memory_order_seq_cst);
  return message_id_from(ms, counter, message_id_seed());
}

std::string derive_node_id(std::string_view identity) {
  auto digest = sha256(identity);
  return "dev_" + to_hex(digest.data(), 4);
}

bool is_valid_node_id(std::string_view text) {
  auto hex_tail = [](std::string_view tail) {
    if (tail.size() != 8) return false;
    for (char c : tail) {
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
  };
  if (text.starts_with("dev_")) return text.size() == 12 && hex_tail(text.substr(4));
  if (text.starts_with("node_")) return text.size() == 13 && hex_tail(text.substr(5));
  return false;
}

}  // namespace ostrel
