#pragma once
// The root certificates that every TLS client of the agent trusts, and no others: the public
// roots compiled into the program at build time. Nothing at run time (no variable, no file)
// can add one, so the system's certificate store is never consulted.

#include <cstddef>
#include <string_view>

namespace ostrel {

// Every root as PEM text, one "-----BEGIN CERTIFICATE-----" block after the other.
std::string_view builtin_trust_roots_pem();

// How many certificates the PEM text holds.
std::size_t builtin_trust_roots_count();

}  // namespace ostrel
