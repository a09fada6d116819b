#include "base/trust_roots.hpp"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace ostrel {
namespace {

std::size_t count_occurrences(std::string_view text, std::string_view needle) {
  std::size_t count = 0;
  for (auto at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) {
    ++count;
  }
  return count;
}

TEST(TrustRoots, EveryBlockIsARootCertificateAuthority) {
  std::string_view pem = builtin_trust_roots_pem();
  ASSERT_EQ(count_occurrences(pem, "-----BEGIN CERTIFICATE-----"), builtin_trust_roots_count());
  // The public roots number well over a hundred; a handful would mean a wrong source folder.
  EXPECT_GT(builtin_trust_roots_count(), 100u);

  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                &BIO_free);
  ASSERT_TRUE(bio);
  std::size_t parsed = 0;
  while (X509* raw = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    std::unique_ptr<X509, decltype(&X509_free)> cert(raw, &X509_free);
    ++parsed;
    char name[256] = {};
    X509_NAME_oneline(X509_get_subject_name(cert.get()), name, sizeof name);
    EXPECT_EQ(X509_check_ca(cert.get()), 1) << name << " is not a certificate authority";
    EXPECT_EQ(X509_check_issued(cert.get(), cert.get()), X509_V_OK) << name << " is not self-issued";
  }
  EXPECT_EQ(parsed, builtin_trust_roots_count());
  EXPECT_TRUE(pem.ends_with("-----END CERTIFICATE-----\n"));
}

}  // namespace
}  // namespace ostrel
