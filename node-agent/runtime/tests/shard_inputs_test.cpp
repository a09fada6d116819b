#include "runtime/tests/shard_run_fixture.hpp"

#include <gtest/gtest.h>

#include "runtime/shard_inputs.hpp"
#include "runtime/tests/step_result.hpp"

namespace ostrel {
namespace {

using namespace std::chrono_literals;
using namespace ostrel::testing;

// The run as a whole, its outcome and requests looked at for this step.
using ShardInputs = ShardRun;

TEST_F(ShardInputs, InputsAreFetchedInOrderWithTheirFractions) {
  ShardTask task = llm_task();
  task.inputs = {input("a.png", "AAA"), input("b.png", "BB"), input("c.bin", std::string(3000, 'c'))};
  auto outcome = run_task(task);
  ASSERT_EQ(status_of(outcome), "succeeded") << error_text(outcome);
  expect_updates(progress_.updates(),
                 {{ShardPhase::Validating, 0.0f, "校验本机能力与设施可用性"},
                  {ShardPhase::Downloading, 0.05f, "拉取 3 个输入文件"},
                  {ShardPhase::Downloading, 0.05f + 0.05f / 3, "已拉取 a.png"},
                  {ShardPhase::Downloading, 0.05f + 0.05f * 2 / 3, "已拉取 b.png"},
                  {ShardPhase::Downloading, 0.1f, "已拉取 c.bin"},
                  {ShardPhase::Executing, 0.2f, "本地 LLM 推理中"},
                  {ShardPhase::Uploading, 0.9f, "产物就绪"},
                  {ShardPhase::Done, 1.0f, "分片完成"}},
                 "three inputs");
  EXPECT_EQ(read_file_text(work_ / "a.png"), "AAA");
  EXPECT_EQ(read_file_text(work_ / "b.png"), "BB");
  EXPECT_EQ(read_file_text(work_ / "c.bin"), std::string(3000, 'c'));
  std::vector<std::string> fetched;
  for (const auto& request : files_.requests()) fetched.push_back(request.target);
  EXPECT_EQ(fetched, (std::vector<std::string>{"/files/a.png", "/files/b.png", "/files/c.bin"}));
}

// The names in the work folder, sorted.
std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  std::ranges::sort(names);
  return names;
}

TEST_F(ShardInputs, AnInputTakesItsNameOnlyOnceVerified) {
  const std::string old_content = "the verified bytes of an earlier shard";
  ASSERT_TRUE(write_file_bytes(work_ / "a.png", old_content));
  ShardTask task = llm_task();
  task.inputs = {make_input("a.png", files_.add_file("a.png", "other bytes"), sha256_hex("expected bytes"))};
  auto outcome = run_task(task);
  ASSERT_EQ(status_of(outcome), "failed");
  EXPECT_EQ(outcome.error->message, "输入文件校验和不匹配");
  EXPECT_EQ(read_file_text(work_ / "a.png"), old_content) << "a refused download never replaces the file";
  EXPECT_EQ(names_in(work_.path()), std::vector<std::string>{"a.png"}) << "and leaves nothing of its own behind";

  task.inputs = {input("a.png", "new bytes")};
  ASSERT_EQ(status_of(run_task(task)), "succeeded");
  EXPECT_EQ(read_file_text(work_ / "a.png"), "new bytes");
  EXPECT_EQ(names_in(work_.path()), (std::vector<std::string>{"a.png", "t1_shard0.txt"}));
}

// Two shards fetch inputs of one name with other bytes: the second's replace the name, yet the
// first keeps its own verified copy to send on; the run removes the copies when it ends.
TEST_F(ShardInputs, EachShardKeepsItsOwnVerifiedCopy) {
  ShardTask first = llm_task();
  first.inputs = {make_input("a.png", files_.add_file("first/a.png", "first bytes"), sha256_hex("first bytes"))};
  ShardTask second = llm_task();
  second.inputs = {make_input("a.png", files_.add_file("second/a.png", "second bytes"), sha256_hex("second bytes"))};
  ProgressSink sink = progress_.sink();
  CancelFlags stop;
  auto fetch = [&](const ShardTask& task, ShardFiles& own) {
    ShardContext shard{config_, limits_, http_, pool_, task, sink, stop, ShardClock::now()};
    return runtime_.run(fetch_inputs(shard, own));
  };
  ShardFiles first_own, second_own;
  auto first_inputs = value_of(fetch(first, first_own));
  auto second_inputs = value_of(fetch(second, second_own));

  ASSERT_EQ(first_inputs.size(), 1u);
  EXPECT_EQ(read_file_text(work_ / "a.png"), "second bytes") << "the name holds the latest verified bytes";
  EXPECT_EQ(read_file_text(first_inputs[0].file), "first bytes") << "the first shard's copy is untouched";
  EXPECT_EQ(first_inputs[0].sha256, sha256_hex("first bytes"));
  EXPECT_EQ(read_file_text(second_inputs.at(0).file), "second bytes");

  first_own.remove_all();
  second_own.remove_all();
  EXPECT_EQ(names_in(work_.path()), std::vector<std::string>{"a.png"});
}

TEST_F(ShardInputs, InputFailuresFailTheShard) {
  testing::RefusedPort refusing;
  limits_.input_download_ms = 300;
  const std::string content = "image bytes";
  struct Case {
    const char* name;
    InputPayload input;
    TaskErrorKind kind;
    std::string message;
    std::string detail;  // the whole detail, or its start when prefix is set
    bool prefix = false;
  };
  const std::string body_404(1000, 'x');
  const Case cases[] = {
      {"upper-case digest",
       make_input("u.png", files_.add_file("u.png", content), upper(sha256_hex(content))),
       TaskErrorKind::Internal, "输入文件校验和不匹配",
       "u.png: 期望 " + upper(sha256_hex(content)) + " 实际 " + sha256_hex(content)},
      {"other content",
       make_input("o.png", files_.add_file("o.png", "other"), sha256_hex(content)),
       TaskErrorKind::Internal, "输入文件校验和不匹配",
       "o.png: 期望 " + sha256_hex(content) + " 实际 " + sha256_hex("other")},
      {"404 with a long body", make_input("m.png", files_.add_missing("m.png", body_404)),
       TaskErrorKind::Internal, "内部错误", "HTTP 404: " + std::string(400, 'x')},
      {"body stalls", make_input("s.png", files_.add_stalled("s.png", std::string(4096, 's'))),
       TaskErrorKind::Internal, "内部错误", "协议错误: ", true},
      {"no answer", make_input("q.png", files_.add_silent("q.png")), TaskErrorKind::Timeout, "执行超时",
       "请求超时: ", true},
      {"refused", make_input("r.png", refusing.url() + "/r.png"), TaskErrorKind::FacilityUnreachable,
       "本地设施不可达", "连接失败: ", true},
      {"drive prefix", make_input("C:x", files_.add_file("C:x", content)), TaskErrorKind::Internal, "内部错误",
       "输入文件名不安全: \"C:x\""},
  };
  for (const auto& c : cases) {
    ShardTask task = llm_task();
    task.inputs = {c.input};
    auto downloads_before = files_.requests().size();
    auto outcome = run_task(task);
    EXPECT_EQ(status_of(outcome), "failed") << c.name;
    ASSERT_TRUE(outcome.error.has_value()) << c.name;
    EXPECT_EQ(outcome.error->kind, c.kind) << c.name;
    EXPECT_EQ(outcome.error->message, c.message) << c.name;
    const std::string detail = outcome.error->detail.value_or("<none>");
    if (c.prefix) {
      EXPECT_TRUE(detail.starts_with(c.detail)) << c.name << ": " << detail;
    } else {
      EXPECT_EQ(detail, c.detail) << c.name;
    }
    EXPECT_TRUE(outcome.artifacts.empty()) << c.name;
    if (std::string(c.name) == "drive prefix") {
      EXPECT_EQ(files_.requests().size(), downloads_before) << "a refused name is never fetched";
    }
  }
  EXPECT_TRUE(llm_.chat_requests().empty()) << "no road after a failed input";
  for (const char* name : {"u.png", "o.png", "m.png", "C:x"}) {
    EXPECT_FALSE(std::filesystem::exists(work_ / name)) << name;
  }
}

TEST_F(ShardInputs, TraversalNamesNeverLeaveTheWorkFolder) {
  testing::TempDir outer;
  config_.work_dir = outer / "work";
  ASSERT_TRUE(ensure_dir(config_.work_dir));
  ShardTask task = llm_task();
  InputPayload parent = input("x", "PARENT");
  parent.name = "../x.png";
  InputPayload redirected = input("b", "BACKSLASH");
  redirected.name = "a\\b.png";
  redirected.url = files_.add_redirect("moved", redirected.url);  // followed to the file
  task.inputs = {parent, redirected};
  auto outcome = run_task(task);
  ASSERT_EQ(status_of(outcome), "succeeded") << error_text(outcome);
  EXPECT_EQ(read_file_text(config_.work_dir / "x.png"), "PARENT");
  EXPECT_EQ(read_file_text(config_.work_dir / "b.png"), "BACKSLASH");
  std::vector<std::string> outside;
  for (const auto& entry : std::filesystem::directory_iterator(outer.path())) {
    outside.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(outside, std::vector<std::string>{"work"});
}

TEST_F(ShardInputs, AFailedInputWriteFailsTheShard) {
  ASSERT_TRUE(write_file_bytes(work_ / "not-a-folder", "x"));
  config_.work_dir = work_ / "not-a-folder";
  ShardTask task = llm_task();
  task.inputs = {input("a.png", "A")};
  auto outcome = run_task(task);
  EXPECT_EQ(status_of(outcome), "failed");
  ASSERT_TRUE(outcome.error.has_value());
  EXPECT_EQ(outcome.error->kind, TaskErrorKind::Internal);
  EXPECT_EQ(outcome.error->detail, "输入文件写入失败: " + (config_.work_dir / "a.png").string() + ": Not a directory");
  EXPECT_TRUE(llm_.chat_requests().empty());
}

}  // namespace
}  // namespace ostrel
