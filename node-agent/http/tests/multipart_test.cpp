// The multipart form of an upload: its fields, then the file between boundaries, whatever the
// file's name holds.

#include <array>
#include <string>

#include <gtest/gtest.h>

#include "http/multipart.hpp"

namespace ostrel {
namespace {

TEST(MultipartBody, FieldsThenTheFileBetweenBoundaries) {
  const std::array<MultipartField, 1> fields{MultipartField{"overwrite", "true"}};
  const std::string png("\x89PNG\0\r\n", 7);  // bytes go as they are, NUL and CRLF included
  std::string body = multipart_body("BOUND", fields, {"image", "in.png", "image/png", png});
  EXPECT_EQ(body, "--BOUND\r\n"
                  "Content-Disposition: form-data; name=\"overwrite\"\r\n\r\n"
                  "true\r\n"
                  "--BOUND\r\n"
                  "Content-Disposition: form-data; name=\"image\"; filename=\"in.png\"\r\n"
                  "Content-Type: image/png\r\n\r\n" +
                      png + "\r\n--BOUND--\r\n");
  EXPECT_EQ(multipart_content_type("BOUND"), "multipart/form-data; boundary=BOUND");
}

TEST(MultipartBody, AFileNameCannotChangeTheStructure) {
  struct Case {
    const char* file_name;
    const char* written;
  };
  const Case cases[] = {
      {"plain.png", "\"plain.png\""},
      {"a\"; name=\"overwrite.png", "\"a%22; name=%22overwrite.png\""},
      {"x\r\nContent-Type: text/html\r\n\r\n.png", "\"x%0D%0AContent-Type: text/html%0D%0A%0D%0A.png\""},
      {"猫\\b.png", "\"猫\\b.png\""},
  };
  for (const auto& c : cases) {
    std::string body = multipart_body("B", {}, {"image", c.file_name, "image/png", "data"});
    std::string expected_head = std::string("--B\r\nContent-Disposition: form-data; name=\"image\"; filename=") +
                                c.written + "\r\nContent-Type: image/png\r\n\r\ndata\r\n--B--\r\n";
    EXPECT_EQ(body, expected_head) << c.file_name;
  }
}

}  // namespace
}  // namespace ostrel
