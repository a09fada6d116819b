// The HTTP client's file bodies: a successful reply's body written to a file as it arrives, and
// a request body read from a file as it goes out, both hashed on the way; and the faults of the
// local files told apart from the network's.

#include <cctype>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/digest.hpp"
#include "base/files.hpp"
#include "http/http.hpp"
#include "tests/fixtures/http_server.hpp"
#include "tests/fixtures/loopback_client.hpp"
#include "tests/fixtures/raw_tcp_server.hpp"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using testing::HttpServer;
using testing::ScriptedReply;

// Bytes of every value, so a text-only path would show; long enough to need several pieces.
std::string bytes_of_size(std::size_t size) {
  std::string bytes(size, '\0');
  // Multiplying by 131 alone would repeat every 256 bytes; adding i / 7 stretches the cycle to
  // 1792 bytes (7 * 256). No power of two is a multiple of that, so a 4096-byte piece that is
  // lost, doubled or swapped changes the content. For example, byte 0 is 0, byte 256 is 36 and
  // byte 512 is 73.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
  return bytes;
}

// The code is in the generic category. std::error_code equality compares category as well as
// number, so an expected cause built here does not equal a system-category code with the same
// number.
std::error_code system_error(std::errc e) { return std::make_error_code(e); }

// Replaces a file's content while the client may hold it open: a stream shares the file with
// other handles on every system, where write_file on Windows would not.
bool rewrite(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  // The stream buffers, so a failed write may show only when close flushes it. Closing before
  // fail() is read lets one check cover the open, the write and the flush.
  out.close();
  return !out.fail();
}

// GoogleTest builds a new fixture for each test, so server_ starts with no routes, requests or
// connections. The tests that expect an empty request list or zero connections depend on that.
// Within one test they add up over the cases, which is why loops note the count before sending.
class HttpFilesTest : public ::testing::Test, protected testing::LoopbackTest {
 protected:
  HttpResult send(HttpRequest request) { return run(http_->send(std::move(request))); }

  // Sets save_to and leaves the request body empty. The path says where a successful body would
  // go; whether it is opened at all depends on the reply's status.
  static HttpRequest get_to(std::string url, fs::path file) {
    HttpRequest request{.method = HttpMethod::GET, .url = std::move(url), .headers = {}, .body = {}};
    request.save_to = std::move(file);
    return request;
  }

  // The content type is the same for every caller, even where the prefix and suffix form a
  // multipart body: the client is expected to pass it on as given, not to derive it from the body.
  static HttpRequest with_file_body(HttpMethod method, std::string url, FileBody body) {
    HttpRequest request{.method = method, .url = std::move(url), .headers = {}, .body = {}};
    request.headers = {{"content-type", "application/octet-stream"}};
    request.file_body = std::move(body);
    // What these tests look at is the bytes, not the speed: a loaded machine, or Wine's sockets,
    // may take longer than the default limit for the megabytes some of them send.
    request.timeout_ms = UPLOAD_TIMEOUT_MS;
    return request;
  }

  // A file of these bytes in the work folder, and the body that sends it between the parts.
  FileBody file_body(const std::string& name, const std::string& bytes, std::string prefix = "",
                     std::string suffix = "") {
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and cannot be
    // used in a function that returns one. A failed write is reported, and the test goes on.
    EXPECT_TRUE(write_file(work_ / name, bytes));
    // The digest covers the file's bytes alone, not the prefix or suffix. Tests that want a
    // mismatch overwrite sha256 afterwards and leave the file as it is.
    return {
        .path = work_ / name, .prefix = std::move(prefix), .suffix = std::move(suffix), .sha256 = sha256_hex(bytes)};
  }

  HttpServer server_;
};

TEST_F(HttpFilesTest, ASuccessfulBodyGoesToTheFileWithItsDigest) {
  struct Case {
    const char* name;
    unsigned status;
    std::string body;
    std::string old_content;  // in the file before; it is replaced
  };
  // The raw bytes case gives its length, 5, because the literal begins with a NUL: built from the
  // pointer alone, the string would be empty. The last case is 8 << 20 = 8388608 bytes.
  const Case cases[] = {
      {"empty", 204, "", ""},
      {"small", 200, "hello", ""},
      {"raw bytes", 201, std::string("\0\xff\r\n\x80", 5), ""},
      {"replaces a longer file", 200, "new", "an older and much longer content"},
      {"many pieces", 200, bytes_of_size(8 << 20), ""},
  };
  for (const auto& c : cases) {
    server_.reply("GET", "/input", ScriptedReply::text(c.status, c.body, "application/octet-stream"));
    // All cases share this path, so each one after the first finds a file already there even when
    // old_content is empty. Where "new" replaces the 32-byte text, a write without truncation
    // would leave 29 old bytes behind it.
    fs::path file = work_ / "input.bin";
    if (!c.old_content.empty()) {
      ASSERT_TRUE(write_file(file, c.old_content));
    }
    auto result = send(get_to(server_.url("/input"), file));
    ASSERT_TRUE(result) << c.name << ": " << result.error().debug();
    EXPECT_EQ(result->status, c.status) << c.name;
    // A saved body is not kept in memory as well; the result carries just its digest and size.
    EXPECT_EQ(result->body, "") << c.name;
    EXPECT_EQ(result->saved_sha256, sha256_hex(c.body)) << c.name;
    EXPECT_EQ(result->saved_size, c.body.size()) << c.name;
    // Compared inside EXPECT_TRUE so that a failure does not print megabytes of binary data, as
    // EXPECT_EQ would.
    EXPECT_TRUE(read_file(file) == c.body) << c.name;
  }
}

TEST_F(HttpFilesTest, OnlyTheFinalReplyOfARedirectGoesToTheFile) {
  server_.reply("GET", "/old", ScriptedReply::redirect(302, "/new"));
  server_.reply("GET", "/new", ScriptedReply::text(200, "the input"));
  auto result = send(get_to(server_.url("/old"), work_ / "input"));
  ASSERT_TRUE(result) << result.error().debug();
  EXPECT_EQ(result->saved_sha256, sha256_hex("the input"));
  EXPECT_EQ(read_file_text(work_ / "input"), "the input");
}

TEST_F(HttpFilesTest, AnotherStatusKeepsItsBodyInMemoryAndMakesNoFile) {
  server_.reply("GET", "/gone", ScriptedReply::text(404, "no such input"));
  server_.reply("GET", "/broken", ScriptedReply::text(500, "<html>内部错误</html>", "text/html"));
  server_.reply("GET", "/moved-nowhere", ScriptedReply::redirect(302, "/gone"));
  server_.reply("GET", "/not-modified", ScriptedReply::text(304, ""));
  struct Case {
    const char* path;
    unsigned status;
    const char* body;
  };
  // The third case is a redirect that ends in a 404, so the status that counts is that of the last
  // reply. The 304 is in the 3xx range but has nowhere to lead, and comes back as an ordinary
  // result.
  const Case cases[] = {
      {"/gone", 404, "no such input"},
      {"/broken", 500, "<html>内部错误</html>"},
      {"/moved-nowhere", 404, "no such input"},
      {"/not-modified", 304, ""},
  };
  // Written once, before the loop, and expected to survive all the cases. Together with the path
  // that must not appear, it requires the client to know the status before it opens the file:
  // opening at send time would create "new" or empty "kept".
  ASSERT_TRUE(write_file(work_ / "kept", "earlier content"));
  for (const auto& c : cases) {
    auto result = send(get_to(server_.url(c.path), work_ / "new"));
    ASSERT_TRUE(result) << c.path << ": " << result.error().debug();
    EXPECT_EQ(result->status, c.status) << c.path;
    EXPECT_EQ(result->body, c.body) << c.path;
    EXPECT_EQ(result->saved_sha256, "") << c.path;
    EXPECT_EQ(result->saved_size, 0u) << c.path;
    EXPECT_FALSE(fs::exists(work_ / "new")) << c.path;

    auto over_existing = send(get_to(server_.url(c.path), work_ / "kept"));
    ASSERT_TRUE(over_existing) << c.path;
    EXPECT_EQ(read_file_text(work_ / "kept"), "earlier content") << c.path << ": an existing file is not touched";
  }
}

TEST_F(HttpFilesTest, AFileThatCannotBeWrittenIsAFileFault) {
  server_.reply("GET", "/input", ScriptedReply::text(200, "bytes"));
  server_.reply("GET", "/gone", ScriptedReply::text(404, "no such input"));
  fs::create_directory(work_ / "a-folder");
  struct Case {
    const char* name;
    fs::path path;
    std::errc cause;
  };
  const Case cases[] = {
      {"folder missing", work_ / "missing" / "input", std::errc::no_such_file_or_directory},
      {"path is a folder", work_ / "a-folder", std::errc::is_a_directory},
  };
  for (const auto& c : cases) {
    auto result = send(get_to(server_.url("/input"), c.path));
    ASSERT_FALSE(result) << c.name;
    HttpFileFault fault{.kind = HttpFileFault::Kind::Unwritable, .cause = system_error(c.cause)};
    EXPECT_EQ(result.error(), HttpError::file_fault(c.path, fault)) << c.name << ": " << result.error().debug();
    // The kind is the same as for a protocol error, so the kind does not tell a local file's
    // trouble from the network's. The error's file member does.
    EXPECT_EQ(result.error().kind, HttpError::Kind::Protocol) << c.name;
    EXPECT_EQ(result.error().text, "cannot write " + path_to_utf8(c.path) + ": " + fault.cause.message()) << c.name;

    // A reply that writes no file needs none.
    auto refused = send(get_to(server_.url("/gone"), c.path));
    ASSERT_TRUE(refused) << c.name << ": " << refused.error().debug();
    EXPECT_EQ(refused->status, 404) << c.name;
  }
}

TEST_F(HttpFilesTest, AFileBodyArrivesAsPrefixFileAndSuffix) {
  server_.route("POST", "/upload", [](const testing::RecordedRequest&) { return ScriptedReply::json(200, "{}"); });
  server_.route("PUT", "/upload", [](const testing::RecordedRequest&) { return ScriptedReply::text(201, ""); });
  struct Case {
    const char* name;
    HttpMethod method;
    std::string prefix;
    std::string bytes;
    std::string suffix;
    bool upper_case_digest = false;
  };
  const std::string head = "--b\r\nContent-Disposition: form-data; name=\"image\"; filename=\"a.png\"\r\n\r\n";
  const std::string tail = "\r\n--b--\r\n";
  // The PNG case gives its length, 9, to keep the NUL that ends it. The empty cases cover a file
  // that adds nothing between two parts and a request whose whole body is zero bytes.
  const Case cases[] = {
      {"multipart around an image", HttpMethod::POST, head, std::string("\x89PNG\r\n\x1a\n\0", 9), tail},
      {"the file alone", HttpMethod::PUT, "", "produced output", ""},
      {"an empty file between parts", HttpMethod::POST, head, "", tail},
      {"empty everything", HttpMethod::PUT, "", "", ""},
      {"many reads", HttpMethod::PUT, head, bytes_of_size(3 << 20), tail},
      {"digest in upper case", HttpMethod::PUT, "", "abc", "", true},
  };
  for (const auto& c : cases) {
    FileBody body = file_body("upload.bin", c.bytes, c.prefix, c.suffix);
    if (c.upper_case_digest) {
      // Turns the digits a to f into A to F; the request must still succeed, so the digest's
      // letter case must not matter. The cast to unsigned char is needed because toupper is
      // undefined for negative values other than EOF.
      for (char& digit : body.sha256) digit = static_cast<char>(std::toupper(static_cast<unsigned char>(digit)));
    }
    // Requests of earlier cases stay in the server's list, so the check is for exactly one more
    // than before.
    auto before = server_.requests().size();
    auto result = send(with_file_body(c.method, server_.url("/upload"), body));
    ASSERT_TRUE(result) << c.name << ": " << result.error().debug();
    auto requests = server_.requests();
    ASSERT_EQ(requests.size(), before + 1) << c.name;
    const auto& arrived = requests.back();
    std::string whole = c.prefix + c.bytes + c.suffix;
    EXPECT_EQ(arrived.method, http_method_text(c.method)) << c.name;
    EXPECT_TRUE(arrived.body == whole) << c.name << ": " << arrived.body.size() << " bytes of " << whole.size();
    // The length is the sum of prefix, file and suffix, known before sending, so the body goes out
    // with a length and not chunked. For the case with nothing in it the header must still be
    // there and say 0.
    EXPECT_EQ(arrived.header("content-length"), std::to_string(whole.size())) << c.name;
    EXPECT_EQ(arrived.header("content-type"), "application/octet-stream") << c.name;
    EXPECT_FALSE(arrived.header("transfer-encoding")) << c.name;
  }
}

// The head and what arrived of the body, as a server saw them.
struct SeenRequest {
  std::string head;
  std::string body;
};

SeenRequest split_request(const std::string& received) {
  auto end = received.find("\r\n\r\n");
  // Without a blank line the head is not finished, so everything received counts as head and the
  // body is empty.
  if (end == std::string::npos) return {received, ""};
  // The four bytes of the blank line stay with the head, so each header line in it still ends in
  // CRLF and can be searched for with its ending. "PUT /up HTTP/1.1\r\nA: b\r\n\r\nxy" gives the
  // body "xy".
  return {received.substr(0, end + 4), received.substr(end + 4)};
}

TEST_F(HttpFilesTest, AWrongDigestStopsTheRequestBeforeItIsWhole) {
  struct Case {
    const char* name;
    std::string prefix;
    std::string bytes;
    std::string suffix;
  };
  const Case cases[] = {
      {"between parts", "--b\r\n\r\n", "not the image", "\r\n--b--\r\n"},
      {"the file alone", "", "not the output", ""},
      {"many reads", "head", bytes_of_size(1 << 20), "tail"},
  };
  for (const auto& c : cases) {
    // A raw server keeps the bytes as they came, so a request that was cut short can be examined.
    // Each case has its own server, which makes entry 0 of received() that case's connection.
    testing::RawTcpServer server({.mode = testing::RawTcpAnswer::Mode::Silent});
    FileBody body = file_body("changed.bin", c.bytes, c.prefix, c.suffix);
    const std::string announced = sha256_hex("what the caller hashed");
    // The file stays as written; what is wrong is the digest the caller announces. The fault must
    // report this one as expected and the digest of the bytes read as actual.
    body.sha256 = announced;
    auto result =
        send(with_file_body(HttpMethod::PUT, "http://127.0.0.1:" + std::to_string(server.port()) + "/up", body));

    ASSERT_FALSE(result) << c.name;
    HttpFileFault fault{.kind = HttpFileFault::Kind::Changed,
                        .cause = {},
                        .expected = "sha256 " + announced,
                        .actual = "sha256 " + sha256_hex(c.bytes)};
    EXPECT_EQ(result.error(), HttpError::file_fault(body.path, fault)) << c.name << ": " << result.error().debug();
    EXPECT_EQ(result.error().text, "file changed: " + path_to_utf8(body.path) + ": expected sha256 " + announced +
                                       ", actual sha256 " + sha256_hex(c.bytes))
        << c.name;

    // The received bytes are read after the connection has closed; before that, more could still
    // arrive and the size check would prove nothing.
    ASSERT_TRUE(server.wait_for_closed(1)) << c.name;
    auto seen = split_request(server.received().at(0));
    std::string whole = c.prefix + c.bytes + c.suffix;
    // The head promises the full length, for example 7 + 13 + 9 = 29 in the first case. A server
    // that gets fewer bytes before the close can therefore tell that the body is incomplete.
    EXPECT_NE(seen.head.find("Content-Length: " + std::to_string(whole.size()) + "\r\n"), std::string::npos)
        << c.name;
    // The digest is known only after the last byte of the file is read, so some of the body must
    // be held back until then. With no suffix that has to be file bytes: of the 14 in "not the
    // output", at most 13 may arrive.
    EXPECT_LT(seen.body.size(), whole.size()) << c.name << ": the request must not be complete";
    EXPECT_EQ(seen.body, whole.substr(0, seen.body.size())) << c.name;
  }
}

TEST_F(HttpFilesTest, AnEmptyFileOfTheWrongDigestSendsNothing) {
  testing::RawTcpServer server({.mode = testing::RawTcpAnswer::Mode::Silent});
  // File and suffix are both empty, so the last byte of the prefix would complete the request. The
  // mismatch has to be found before anything is sent, not merely before the end.
  FileBody body = file_body("empty.bin", "", "prefix alone would be a whole body", "");
  body.sha256 = sha256_hex("something");
  auto result = send(with_file_body(HttpMethod::POST, "http://127.0.0.1:" + std::to_string(server.port()), body));
  ASSERT_FALSE(result);
  // Fatal, because the lines below dereference the file member.
  ASSERT_TRUE(result.error().file) << result.error().debug();
  EXPECT_EQ(result.error().file->kind, HttpFileFault::Kind::Changed);
  EXPECT_EQ(result.error().file->actual, "sha256 " + sha256_hex(""));
  EXPECT_TRUE(server.received().empty());
}

// The server's first answer is a redirect, and while it answers the file changes: libcurl reads
// the body again for the new address, and finds it changed.
TEST_F(HttpFilesTest, AFileThatChangesWhileItIsSentIsCaught) {
  const std::string original = "0123456789";
  struct Case {
    const char* name;
    std::string changed_to;
    std::string expected;
    std::string actual;
  };
  // A change of length is reported in bytes, and only a file of the same length in digests. The
  // grown file has 11 bytes, but the fault says "more than 10 bytes": it gives the limit that was
  // passed, not the new size.
  const Case cases[] = {
      {"shrank", "01234", "10 bytes", "5 bytes"},
      {"grew", "0123456789+", "10 bytes", "more than 10 bytes"},
      {"same length, other bytes", "9876543210", "sha256 " + sha256_hex(original),
       "sha256 " + sha256_hex("9876543210")},
  };
  for (const auto& c : cases) {
    // Writes the original content again, which undoes the change made by the case before.
    FileBody body = file_body("output.bin", original, "[", "]");
    // The handler holds references to this iteration's body and case, and the route stays in the
    // server after they are gone. The next iteration must register its own handler before it sends
    // to /first, as it does here.
    server_.route("PUT", "/first", [&](const testing::RecordedRequest&) {
      // The file is rewritten before the redirect is returned, so the new content is in place by
      // the time the client learns that it must send the body again.
      EXPECT_TRUE(rewrite(body.path, c.changed_to));
      return ScriptedReply::redirect(307, "/second");
    });
    server_.reply("PUT", "/second", ScriptedReply::text(200, "stored"));
    auto before = server_.requests().size();

    auto result = send(with_file_body(HttpMethod::PUT, server_.url("/first"), body));
    ASSERT_FALSE(result) << c.name;
    HttpFileFault fault{.kind = HttpFileFault::Kind::Changed, .cause = {}, .expected = c.expected, .actual = c.actual};
    EXPECT_EQ(result.error(), HttpError::file_fault(body.path, fault)) << c.name << ": " << result.error().debug();

    // The first request was whole; the second never was, once its connection is gone.
    ASSERT_TRUE(server_.wait_for_open_connections(0, std::chrono::seconds(20))) << c.name;
    auto requests = server_.requests();
    ASSERT_EQ(requests.size(), before + 1) << c.name;
    EXPECT_EQ(requests.back().target, "/first") << c.name;
    EXPECT_EQ(requests.back().body, "[" + original + "]") << c.name;
  }
}

TEST_F(HttpFilesTest, ARedirectedFileBodyArrivesWhole) {
  FileBody body = file_body("output.png", bytes_of_size(200000), "<", ">");
  std::string whole = "<" + bytes_of_size(200000) + ">";
  // A 303 commonly turns the next request into a GET. Here all five statuses must repeat the PUT
  // with its body, which means reading the file from its start a second time.
  for (unsigned status : {301u, 302u, 303u, 307u, 308u}) {
    auto from = "/put/" + std::to_string(status);
    auto to = from + "/moved";
    server_.reply("PUT", from, ScriptedReply::redirect(status, to));
    server_.reply("PUT", to, ScriptedReply::text(200, "stored"));
    auto before = server_.requests().size();
    auto stored = send(with_file_body(HttpMethod::PUT, server_.url(from), body));
    ASSERT_TRUE(stored) << status << ": " << stored.error().debug();
    EXPECT_EQ(stored->status, 200) << status;
    auto requests = server_.requests();
    ASSERT_EQ(requests.size(), before + 2) << status;
    // Checks both requests of this round, the one that was redirected and the one that followed;
    // each must carry all 200002 bytes.
    for (std::size_t i = before; i < requests.size(); ++i) {
      EXPECT_EQ(requests[i].method, "PUT") << status;
      EXPECT_TRUE(requests[i].body == whole) << status << " " << requests[i].target;
    }
    EXPECT_EQ(requests.back().target, to) << status;
  }
}

TEST_F(HttpFilesTest, AFileThatCannotBeReadIsAFileFault) {
  fs::create_directory(work_ / "a-folder");
  struct Case {
    const char* name;
    fs::path path;
    std::errc cause;
  };
  const Case cases[] = {
      {"missing", work_ / "missing.png", std::errc::no_such_file_or_directory},
      {"a folder", work_ / "a-folder", std::errc::is_a_directory},
  };
  server_.reply("POST", "/upload", ScriptedReply::json(200, "{}"));
  for (const auto& c : cases) {
    // The digest is well formed, so the request is not refused for a malformed digest and the
    // fault comes from opening or reading the path.
    FileBody body{.path = c.path, .prefix = "head", .suffix = "tail", .sha256 = sha256_hex("")};
    auto result = send(with_file_body(HttpMethod::POST, server_.url("/upload"), body));
    ASSERT_FALSE(result) << c.name;
    HttpFileFault fault{.kind = HttpFileFault::Kind::Unreadable, .cause = system_error(c.cause)};
    EXPECT_EQ(result.error(), HttpError::file_fault(c.path, fault)) << c.name << ": " << result.error().debug();
    EXPECT_EQ(result.error().text, "file unreadable: " + path_to_utf8(c.path) + ": " + fault.cause.message())
        << c.name;
  }
  // Waiting until no connection is open keeps a late request from being missed by the check below.
  // That check allows a connection to have been made, but no complete request.
  ASSERT_TRUE(server_.wait_for_open_connections(0, std::chrono::seconds(20)));
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(HttpFilesTest, AMalformedFileBodyIsRefusedUnsent) {
  FileBody body = file_body("input.png", "bytes");
  struct Case {
    const char* name;
    std::optional<std::string> bytes_too;
    std::string sha256;
  };
  // Each case breaks one rule and keeps the others: a second source for the body, 63 digits
  // instead of 64, and 64 characters outside the hexadecimal range. The file itself exists and
  // matches body.sha256.
  const Case cases[] = {
      {"a body as well", "other bytes", body.sha256},
      {"digest too short", std::nullopt, body.sha256.substr(1)},
      {"digest not hexadecimal", std::nullopt, std::string(64, 'g')},
  };
  for (const auto& c : cases) {
    auto request = with_file_body(HttpMethod::POST, server_.url("/upload"), body);
    request.body = c.bytes_too;
    request.file_body->sha256 = c.sha256;
    auto result = send(request);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().kind, HttpError::Kind::Protocol) << c.name;
    EXPECT_FALSE(result.error().file) << c.name << ": a mistake of the caller, not of the file";
  }
  // Counts connections, not requests, which is stricter: the refusal must come before the client
  // even connects.
  EXPECT_EQ(server_.connections(), 0u);
}

TEST(HttpFileFault, TextsNameThePathAndTheCause) {
  const fs::path path = path_from_utf8("/work/输入.png");
  // The expected texts take their ending from cause.message(), since the wording of a system error
  // differs between platforms.
  auto cause = system_error(std::errc::no_space_on_device);
  struct Case {
    HttpFileFault fault;
    std::string text;
  };
  const Case cases[] = {
      {{.kind = HttpFileFault::Kind::Unwritable, .cause = cause}, "cannot write /work/输入.png: " + cause.message()},
      {{.kind = HttpFileFault::Kind::Unreadable, .cause = cause},
       "file unreadable: /work/输入.png: " + cause.message()},
      {{.kind = HttpFileFault::Kind::Changed, .cause = {}, .expected = "10 bytes", .actual = "5 bytes"},
       "file changed: /work/输入.png: expected 10 bytes, actual 5 bytes"},
  };
  for (const auto& c : cases) {
    HttpError error = HttpError::file_fault(path, c.fault);
    EXPECT_EQ(error.kind, HttpError::Kind::Protocol) << c.text;
    EXPECT_EQ(error.text, c.text);
    EXPECT_EQ(error.file, c.fault) << c.text;
    EXPECT_EQ(error.message(), "协议错误: " + c.text);
  }
  // An error that has nothing to do with a file leaves the member empty, so callers can test it to
  // tell the two apart under the same kind.
  EXPECT_FALSE(HttpError::protocol("bad URL").file);
}

}  // namespace
}  // namespace ostrel
