/*
 * Checks the placeholder replacement as a plain function, then the immediate upload against a file
 * server on the loopback. The fixture's server records each request it takes, so a test can
 * compare what was sent with the URL that came back.
 */
#include "runtime/upload.hpp"

#include <string>

#include <gtest/gtest.h>

#include "base/digest.hpp"
#include "tests/fixtures/file_server.hpp"
#include "tests/fixtures/loopback_client.hpp"

namespace ostrel {
namespace {

// The digest here is simply "abc": the function inserts whatever text it is given and does not
// check its form.
TEST(ReplaceSha256Placeholder, ReplacesEveryOccurrence) {
  struct Case {
    const char* name;
    const char* url;
    const char* expected;
  };
  const Case cases[] = {
      {"last path segment", "https://hub/a/{sha256}.png", "https://hub/a/abc.png"},
      {"two placeholders", "https://hub/{sha256}/x?d={sha256}", "https://hub/abc/x?d=abc"},
      {"none", "https://hub/a/b.png", "https://hub/a/b.png"},
      {"adjacent", "{sha256}{sha256}", "abcabc"},
      {"unclosed brace is not one", "https://hub/{sha256", "https://hub/{sha256"},
  };
  for (const auto& c : cases) EXPECT_EQ(replace_sha256_placeholder(c.url, "abc"), c.expected) << c.name;
}

class UploadArtifact : public ::testing::Test, protected testing::LoopbackTest {
 protected:
  testing::FileServer files_;
};

TEST_F(UploadArtifact, SendsWithTheTargetsMethodAsOctetStream) {
  // The length is given by hand: 8 signature bytes and 12 of text make 20.
  const std::string png("\x89PNG\r\n\x1a\n image bytes", 20);
  const std::string digest = sha256_hex(png);
  // The sink's path already holds the digest, while the target URL below still holds the
  // placeholder.
  files_.add_sink("/store/" + digest + ".png");
  struct Case {
    const char* method;
    unsigned status;
    const char* sent_as;  // nullptr: nothing is sent
    bool gives_url;
  };
  const Case cases[] = {
      {"POST", 201, "POST", true}, {"post", 200, "POST", true}, {"PUT", 204, "PUT", true},
      {"Put", 200, "PUT", true},   {"POST", 500, "POST", false}, {"PATCH", 200, nullptr, false},
  };
  const std::string url = files_.url("/store/{sha256}.png");
  for (const auto& c : cases) {
    // Recorded uploads pile up over the cases, so each case counts from what was there before it.
    auto before = files_.uploads().size();
    files_.script_sink_statuses({c.status});
    auto got = run(upload_artifact(*http_, png, digest, UploadTarget{c.method, url}));
    std::string label = std::string(c.method) + " answered " + std::to_string(c.status);
    // A 500 gives no URL although the request did go out; PATCH gives none because nothing is
    // sent.
    EXPECT_EQ(got, c.gives_url ? std::optional(files_.url("/store/" + digest + ".png")) : std::nullopt) << label;
    auto uploads = files_.uploads();
    if (c.sent_as == nullptr) {
      EXPECT_EQ(uploads.size(), before) << label;
      continue;
    }
    // Ends the test here when nothing arrived, since back() on an empty list is undefined.
    ASSERT_EQ(uploads.size(), before + 1) << label;
    EXPECT_EQ(uploads.back().method, c.sent_as) << label;
    EXPECT_EQ(uploads.back().target, "/store/" + digest + ".png") << label;
    EXPECT_EQ(uploads.back().content_type, "application/octet-stream") << label;
    EXPECT_EQ(uploads.back().body, png) << label;
  }
}

TEST_F(UploadArtifact, ConnectionFailureGivesNoUrl) {
  // The URL is taken while the server is up; after the stop, the same address has no listener.
  std::string url = files_.url("/upload");
  files_.http().stop();
  EXPECT_EQ(run(upload_artifact(*http_, "text", sha256_hex("text"), UploadTarget{"PUT", url})), std::nullopt);
}

}  // namespace
}  // namespace ostrel
