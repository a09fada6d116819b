# Writes the C++ source that holds the built-in trust roots (run as cmake -P).
#   ROOTS_DIR: folder of PEM files, one root certificate per *.crt file
#   OUTPUT:    the .cpp to write
#
# Each file must be exactly one PEM certificate: anything else stops the build rather than
# letting an unexpected file slip into the trust store.

if(NOT ROOTS_DIR OR NOT OUTPUT)
  message(FATAL_ERROR "trust_roots.cmake needs -DROOTS_DIR=... and -DOUTPUT=...")
endif()

file(GLOB root_files "${ROOTS_DIR}/*.crt")
list(SORT root_files)
list(LENGTH root_files count)
if(count EQUAL 0)
  message(FATAL_ERROR "No root certificates in ${ROOTS_DIR}")
endif()

set(pem_block "^-----BEGIN CERTIFICATE-----\n[A-Za-z0-9+/=\n]+-----END CERTIFICATE-----\n$")
set(literals "")
foreach(file IN LISTS root_files)
  file(READ "${file}" pem)
  string(REPLACE "\r" "" pem "${pem}")
  string(STRIP "${pem}" pem)
  string(APPEND pem "\n")
  if(NOT pem MATCHES "${pem_block}")
    message(FATAL_ERROR "${file} is not one PEM certificate")
  endif()
  get_filename_component(name "${file}" NAME)
  # The block holds only base64 and the markers, so the raw string's delimiter cannot occur in it.
  string(APPEND literals "    // ${name}\n    R\"PEM(${pem})PEM\"\n")
endforeach()

set(source "// Generated at build time from ${ROOTS_DIR}; do not edit.
#include \"base/trust_roots.hpp\"

namespace ostrel {
namespace {

constexpr char kTrustRootsPem[] =
${literals};

}  // namespace

std::string_view builtin_trust_roots_pem() { return {kTrustRootsPem, sizeof kTrustRootsPem - 1}; }

std::size_t builtin_trust_roots_count() { return ${count}; }

}  // namespace ostrel
")

file(WRITE "${OUTPUT}" "${source}")
