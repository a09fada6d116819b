#pragma once
// Message ids, node ids.

#include <cstdint>
#include <string>
#include <string_view>

namespace ostrel {

// Crockford's base-32 alphabet: digit value = position, ascending in character order.
inline constexpr std::string_view kBase32Alphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

// Exactly width digits, most significant first; high digits missing are 0, bits above
// 5 * width are dropped.
std::string base32_digits(std::uint64_t value, std::size_t width);

// The 26-character id for a clock reading, a counter value and the process seed:
// 10 digits of milliseconds, 4 of the counter's low 16 bits, 12 of the mix. Pure, so that
// tests can feed it any clock.
std::string message_id_from(std::uint64_t unix_ms, std::uint64_t counter, std::uint64_t seed);

// Ids of one process sort by creation time as text and never repeat a counter value.
std::string new_message_id();

// The process's seed: SipHash-1-3 under a random key of the process id and the time.
std::uint64_t message_id_seed();

// "dev_" and the first four bytes of the SHA-256 of the identity text, in lower-case hex.
std::string derive_node_id(std::string_view identity);

// "dev_" or "node_" followed by exactly 8 digits 0-9 a-f.
bool is_valid_node_id(std::string_view text);

}  // namespace ostrel
