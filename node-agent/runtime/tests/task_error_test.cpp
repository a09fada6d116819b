/*
 * Pins how failures become task errors, from four starting points: a bare kind, free error text,
 * an HTTP status with its body, and a transport error. The first test fixes the code, retry flag
 * and standard message of the listed kinds, and later tests build on those by comparing kinds and
 * messages. Text and status are classified by functions of their own, and the TaskError builders
 * add the message and detail. The last test fixes the compact JSON those fields are written as.
 */
#include "runtime/task_error.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "http/http.hpp"

namespace ostrel {
namespace {

using Kind = TaskErrorKind;

// An error made from a kind alone takes its message from the kind and has no detail, so detail
// stays free for what a particular failure adds.
TEST(TaskErrorKind, CodesFlagsAndStandardMessages) {
  struct Case {
    Kind kind;
    const char* code;
    bool retryable;
    const char* message;
  };
  // The codes and flags also show up in the JSON checked further down, so a change to a row here
  // changes what is written out. The failures that stay with this machine, such as a missing
  // model, a missing node, a wrong driver or a full disk, are the ones not retryable.
  const Case cases[] = {
      {Kind::Oom, "oom", true, "显存不足，采样阶段被中止"},
      {Kind::MissingModel, "missing_model", false, "本机缺少任务所需模型文件"},
      {Kind::MissingCustomNode, "missing_custom_node", false, "本机 ComfyUI 缺少任务所需自定义节点"},
      {Kind::FacilityUnreachable, "facility_unreachable", true, "本地设施不可达"},
      {Kind::DriverMismatch, "driver_mismatch", false, "驱动/后端与任务要求不匹配"},
      {Kind::DiskFull, "disk_full", false, "磁盘空间不足"},
      {Kind::Timeout, "timeout", true, "执行超时"},
      {Kind::ArtifactUploadFailed, "artifact_upload_failed", true, "产物上传失败"},
      {Kind::PreemptedByHost, "preempted_by_host", true, "宿主抢占，分片中止"},
      {Kind::Internal, "internal", true, "内部错误"},
  };
  for (const auto& c : cases) {
    auto error = TaskError::from_kind(c.kind);
    EXPECT_EQ(error.code(), c.code);
    EXPECT_EQ(error.retryable(), c.retryable) << c.code;
    EXPECT_EQ(error.message, c.message) << c.code;
    EXPECT_FALSE(error.detail.has_value()) << c.code;
  }
}

// Several texts fit more than one kind, and the order of the patterns settles it. "Connection
// refused and then timed out" is FacilityUnreachable although "request timed out" alone is
// Timeout, and "DriverVersion too old, timeout" is DriverMismatch.
TEST(ClassifyErrorText, FirstPatternInTableOrderWins) {
  struct Case {
    const char* text;
    std::optional<Kind> kind;
  };
  // Patterns match anywhere in the text, even inside a word: "zoom" and "bloom filter" both
  // contain "oom" and give Oom. Upper and lower case count as equal for ASCII letters. Text that
  // fits no pattern, the empty one included, gives no kind rather than Internal.
  const Case cases[] = {
      {"CUDA out of memory. Tried to allocate 2.00 GiB", Kind::Oom},
      {"MPS backend out of memory", Kind::Oom},
      {"insufficient memory for tensor", Kind::Oom},
      {"failed to reallocate buffer", Kind::Oom},
      {"zoom", Kind::Oom},
      {"bloom filter", Kind::Oom},
      {"OSError: No space left on device", Kind::DiskFull},
      {"Disk Full", Kind::DiskFull},
      {"Value Not In List: ckpt_name: 'x.safetensors'", Kind::MissingModel},
      {"ckpt_name", Kind::MissingModel},
      {"loading checkpoints", Kind::MissingModel},
      {"No such file or directory", Kind::MissingModel},
      {"model.safetensors", Kind::MissingModel},
      {"cannot import name 'x'", Kind::MissingCustomNode},
      {"Node class not found", Kind::MissingCustomNode},
      {"missing node type Foo", Kind::MissingCustomNode},
      {"custom node failed", Kind::MissingCustomNode},
      {"Connection refused and then timed out", Kind::FacilityUnreachable},
      {"connection reset by peer", Kind::FacilityUnreachable},
      {"connect error", Kind::FacilityUnreachable},
      {"facility unreachable", Kind::FacilityUnreachable},
      {"no CUDA-capable device is detected", Kind::DriverMismatch},
      {"Metal device not found", Kind::DriverMismatch},
      {"DriverVersion too old, timeout", Kind::DriverMismatch},
      {"request timed out", Kind::Timeout},
      {"TIMEOUT", Kind::Timeout},
      {"ÖBOOM", Kind::Oom},                // the ASCII letters beside Ö are lowered
      {"DRİVER", std::nullopt},             // İ is not ASCII, so nothing reads "driver"
      {"显存 OUT OF MEMORY", Kind::Oom},
      {"", std::nullopt},
      {"everything is fine", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_error_text(c.text), c.kind) << c.text;
}

// A status with a fixed meaning wins over whatever the body says: 504 with "out of memory" is
// still Timeout, and 429 with a CUDA memory text is Internal.
TEST(KindForStatus, StatusDecidesBeforeTheBody) {
  struct Case {
    std::uint16_t status;
    const char* body;
    Kind kind;
  };
  // For 500 and 400 the body's text decides, so "NO SPACE LEFT ON DEVICE" under 500 gives
  // DiskFull. When neither status nor body says anything, as with 404 and "not here", the kind
  // falls back to Internal.
  const Case cases[] = {
      {408, "", Kind::Timeout},
      {504, "out of memory", Kind::Timeout},
      {415, "", Kind::DriverMismatch},
      {501, "", Kind::DriverMismatch},
      {429, "CUDA out of memory", Kind::Internal},
      {502, "", Kind::FacilityUnreachable},
      {503, "", Kind::FacilityUnreachable},
      {507, "", Kind::DiskFull},
      {404, "not here", Kind::Internal},
      {500, "OSError: NO SPACE LEFT ON DEVICE", Kind::DiskFull},
      {400, "value not in list", Kind::MissingModel},
  };
  for (const auto& c : cases) EXPECT_EQ(kind_for_status(c.status, c.body), c.kind) << c.status << " " << c.body;
}

// The limit is 400 characters of the body, and the "HTTP 500: " prefix comes on top of it.
TEST(TaskErrorFromHttpStatus, QuotesTheBodyUpToItsCharacterLimit) {
  struct Case {
    const char* name;
    std::string body;
    std::string quoted;
  };
  const std::string long_ascii(1000, 'x');
  std::string chinese;
  // Each of these characters takes three bytes in UTF-8, so the body is 450 characters or 1350
  // bytes. The expected quote is 400 characters or 1200 bytes; a cut at 400 bytes would end inside
  // a character, after 133 whole ones.
  for (int i = 0; i < 450; ++i) chinese += "错";
  std::string chinese_400;
  for (int i = 0; i < 400; ++i) chinese_400 += "错";
  const Case cases[] = {
      {"empty body", "", ""},
      {"short body", "bad gateway", "bad gateway"},
      {"exactly the limit", std::string(400, 'y'), std::string(400, 'y')},
      {"long body", long_ascii, std::string(400, 'x')},
      {"cut by characters, not bytes", chinese, chinese_400},
  };
  for (const auto& c : cases) {
    auto error = TaskError::from_http_status(500, c.body);
    // An empty body still leaves the prefix with its trailing space, "HTTP 500: ".
    EXPECT_EQ(error.detail, "HTTP 500: " + c.quoted) << c.name;
    EXPECT_EQ(error.kind, Kind::Internal) << c.name;
    EXPECT_EQ(error.message, "内部错误") << c.name;
  }
  // The kind follows the status here while the detail keeps the same shape.
  auto unreachable = TaskError::from_http_status(503, "down");
  EXPECT_EQ(unreachable.kind, Kind::FacilityUnreachable);
  EXPECT_EQ(unreachable.detail, "HTTP 503: down");
}

// The message stays the standard one of the kind; the transport's own words go to the detail only,
// behind the prefix that its display text gives each variant.
TEST(TaskErrorFromHttpError, EachVariantHasItsKindAndTheDisplayTextAsDetail) {
  struct Case {
    HttpError error;
    Kind kind;
    std::string detail;
  };
  const Case cases[] = {
      {HttpError::connect("Connection refused"), Kind::FacilityUnreachable, "连接失败: Connection refused"},
      {HttpError::timeout("Connection timed out"), Kind::Timeout, "请求超时: Connection timed out"},
      {HttpError::protocol("bad URL"), Kind::Internal, "协议错误: bad URL"},
  };
  for (const auto& c : cases) {
    auto error = TaskError::from_http_error(c.error);
    EXPECT_EQ(error.kind, c.kind) << c.detail;
    EXPECT_EQ(error.message, task_error_standard_message(c.kind)) << c.detail;
    EXPECT_EQ(error.detail, c.detail);
  }
}

// The keys come out in alphabetical order, which puts detail between code and message. Without a
// detail the key is left out, not written as null.
TEST(TaskErrorJson, KeysInOrderAndDetailOnlyWhenPresent) {
  EXPECT_EQ(to_compact(TaskError::from_kind(Kind::DiskFull).to_json()),
            R"({"code":"disk_full","message":"磁盘空间不足","retryable":false})");

  // A message of its own replaces the standard text, while code and retryable still come from the
  // kind.
  auto own = TaskError::create(Kind::Timeout, "ComfyUI 执行超过 21600 秒");
  EXPECT_EQ(to_compact(own.to_json()),
            R"({"code":"timeout","message":"ComfyUI 执行超过 21600 秒","retryable":true})");

  // A second detail replaces the first instead of being joined to it. The error is moved from
  // here, so it must not be read afterwards.
  auto replaced = std::move(own).with_detail("first").with_detail("second");
  EXPECT_EQ(to_compact(replaced.to_json()),
            R"({"code":"timeout","detail":"second","message":"ComfyUI 执行超过 21600 秒","retryable":true})");
}

}  // namespace
}  // namespace ostrel
