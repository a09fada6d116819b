/*
 * Tests the road that sends a chat request to an LLM server and turns the reply into a text
 * artifact. The first tests check the reply parser and the speed calculation alone; the LlmRoad
 * tests run the whole step against a local fake server. There the file name is checked first, then
 * the request is sent, the reply parsed, the answer written to the work folder, progress reported
 * and the file offered to an upload target. Tests steer a run by changing config_ or task_ before
 * calling road().
 */
#include "runtime/llm.hpp"

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/digest.hpp"
#include "base/files.hpp"
#include "runtime/tests/progress_log.hpp"
#include "runtime/tests/step_result.hpp"
#include "runtime/work_dir.hpp"
#include "tests/fixtures/fake_llm.hpp"
#include "tests/fixtures/file_server.hpp"
#include "tests/fixtures/loopback_client.hpp"

namespace ostrel {
namespace {

using namespace std::chrono_literals;
using testing::ChatAnswer;
using testing::FakeLlm;
using testing::ScriptedReply;

// The text must be valid JSON: value() throws otherwise. Replies that are not JSON are covered by
// the road's own tests.
std::expected<ChatReply, TaskError> parse(const char* text) { return parse_chat_reply(parse_json(text).value()); }

TEST(ParseChatReply, ReadsTheFirstChoiceAndTheUsage) {
  // The second choice has no message and does no harm, because only the first is read.
  auto full = parse(R"({"model":"m1","choices":[{"message":{"content":"答"},"finish_reason":"stop"},{"x":1}],
                        "usage":{"prompt_tokens":3,"completion_tokens":7}})");
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(*full, (ChatReply{"答", "m1", 3, 7, "stop"}));

  // Members of another type count as absent.
  auto odd = parse(R"({"model":5,"choices":[{"message":{"content":""},"finish_reason":1}],
                       "usage":{"prompt_tokens":-1,"completion_tokens":2.5}})");
  ASSERT_TRUE(odd.has_value());
  // An empty answer is still an answer. Token counts have to be whole and not negative, so -1 and
  // 2.5 are treated as not given.
  EXPECT_EQ(*odd, (ChatReply{"", std::nullopt, std::nullopt, std::nullopt, std::nullopt}));
}

TEST(ParseChatReply, ErrorsInTheirOrder) {
  struct Case {
    const char* name;
    const char* reply;
    TaskErrorKind kind;
    const char* detail;
  };
  // An error member is looked at first and fails the reply even when it is null and a usable
  // choice stands beside it. Next comes a choices array with at least one entry, then string
  // content in the first. The detail is the member written out as JSON, hence the quotes around a
  // plain string; its text also decides the kind, as the out-of-memory case shows.
  const Case cases[] = {
      {"error null", R"({"error":null,"choices":[{"message":{"content":"x"}}]})", TaskErrorKind::Internal, "null"},
      {"error string keeps its quotes", R"({"error":"bad request"})", TaskErrorKind::Internal, R"("bad request")"},
      {"error object classified", R"({"error":{"message":"CUDA out of memory. Tried to allocate 2 GiB"}})",
       TaskErrorKind::Oom, R"({"message":"CUDA out of memory. Tried to allocate 2 GiB"})"},
      {"empty choices", R"({"choices":[]})", TaskErrorKind::Internal, "响应里没有 choices"},
      {"no choices", R"({"id":"x"})", TaskErrorKind::Internal, "响应里没有 choices"},
      {"choices not an array", R"({"choices":{"message":{"content":"x"}}})", TaskErrorKind::Internal,
       "响应里没有 choices"},
      {"reply is an array", R"([{"message":{"content":"x"}}])", TaskErrorKind::Internal, "响应里没有 choices"},
      {"numeric content", R"({"choices":[{"message":{"content":5}}]})", TaskErrorKind::Internal,
       "choices[0].message.content 缺失"},
      {"no message", R"({"choices":[{"text":"x"}]})", TaskErrorKind::Internal, "choices[0].message.content 缺失"},
  };
  for (const auto& c : cases) {
    auto got = parse(c.reply);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().kind, c.kind) << c.name;
    EXPECT_EQ(got.error().message, task_error_standard_message(c.kind)) << c.name;
    EXPECT_EQ(got.error().detail, c.detail) << c.name;
  }
}

TEST(LlmSpeedSample, NeedsCountedTokensAndAMeasurableTime) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> tokens;
    double seconds;
    std::optional<double> rate;
  };
  // The rate is tokens divided by seconds: 120 / 4.0 = 30. The limit of 0.05 s itself still
  // counts, 0.04 s does not. A missing or zero token count gives no sample, so it can't drag the
  // recorded speed down.
  const Case cases[] = {
      {"120 tokens in 4 s", 120, 4.0, 30.0},
      {"at the threshold", 10, 0.05, 200.0},
      {"too quick", 10, 0.04, std::nullopt},
      {"no usage", std::nullopt, 4.0, std::nullopt},
      {"zero tokens", 0, 4.0, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(llm_speed_sample(c.tokens, c.seconds), c.rate) << c.name;
}

class LlmRoad : public ::testing::Test, protected testing::LoopbackTest {
 protected:
  LlmRoad() {
    config_.llm_url = llm_.base_url() + "/";  // the road drops the trailing "/"
    config_.work_dir = work_.path();
    config_.state = StateFolder(state_.path());
    task_.task_id = "t1";
    task_.shard_index = 3;
    task_.workflow.format = "openai_chat";
    task_.workflow.body = Json{{"model", "llama3"}, {"messages", Json::array({{{"role", "user"}, {"content", "hi"}}})},
                               {"stream", true}};
  }

  // The road's artifacts, or the error it failed with: the LLM road never stops early.
  std::expected<std::vector<Artifact>, TaskError> road() {
    auto ended = run(run_llm_chat(shard_));
    if (ended) return std::move(*ended);
    return std::unexpected(testing::failure_of(ended).error);
  }

  FakeLlm llm_;
  ExecutorConfig config_;
  ShardLimits limits_;
  ShardTask task_;
  CancelFlags flags_;
  testing::ProgressLog progress_;
  ProgressSink sink_ = progress_.sink();
  // Sees later changes to config_ and task_, which the tests use to alter a run after
  // construction. It is built from the members above and so has to stay below them.
  ShardContext shard_{config_, limits_, http_, pool_, task_, sink_, flags_, ShardClock::now()};
};

TEST_F(LlmRoad, SendsTheBodyUnstreamedAndKeepsTheAnswer) {
  // Leaving out the token count also keeps the speed history from being written, as the last check
  // shows.
  llm_.answer_chat(ChatAnswer{.content = "你好，世界", .completion_tokens = std::nullopt});
  auto artifacts = road();
  ASSERT_TRUE(artifacts.has_value()) << artifacts.error().detail.value_or("");

  auto chats = llm_.chat_requests();
  ASSERT_EQ(chats.size(), 1u);
  Json sent = parse_json(chats[0].body).value();
  Json expected = task_.workflow.body;
  // The task asks for streaming, but the road reads one complete JSON reply, so it overrides this
  // member and leaves the others alone.
  expected["stream"] = false;
  EXPECT_EQ(sent, expected);
  EXPECT_EQ(chats[0].header("content-type"), "application/json");

  ASSERT_EQ(artifacts->size(), 1u);
  const Artifact& answer = artifacts->front();
  EXPECT_EQ(answer.name, "t1_shard3.txt");
  EXPECT_EQ(answer.sha256, sha256_hex("你好，世界"));
  // Counts bytes, not characters: five characters of three UTF-8 bytes each make 15.
  EXPECT_EQ(answer.bytes, std::string("你好，世界").size());
  EXPECT_EQ(answer.mime, "text/plain");
  EXPECT_EQ(answer.width, std::nullopt);
  EXPECT_EQ(answer.url, std::nullopt);
  EXPECT_EQ(read_file_text(work_ / "t1_shard3.txt"), "你好，世界");
  auto updates = progress_.updates();
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].phase, ShardPhase::Uploading);
  EXPECT_FLOAT_EQ(updates[0].progress, 0.9f);
  EXPECT_EQ(updates[0].message, "产物就绪");
  EXPECT_FALSE(std::filesystem::exists(config_.state.llm_history_file())) << "no usage, no sample";
}

// An array has no member to hold "stream", so nothing is added to it.
TEST_F(LlmRoad, AnArrayBodyIsSentUnchanged) {
  task_.workflow.body = Json::array({1, "two"});
  ASSERT_TRUE(road().has_value());
  EXPECT_EQ(llm_.chat_requests().at(0).body, R"([1,"two"])");
}

TEST_F(LlmRoad, OffersTheAnswerToTheUploadTarget) {
  testing::FileServer sink;
  sink.add_sink("/up");
  task_.artifact_upload = UploadTarget{"POST", sink.url("/up?d={sha256}")};
  struct Case {
    unsigned status;
    bool keeps_url;
  };
  // A refused upload does not fail the road. The artifact comes back without a url, which leaves
  // it to the final pass of the run.
  for (const Case c : {Case{201, true}, Case{500, false}}) {
    sink.script_sink_statuses({c.status});
    auto artifacts = road();
    ASSERT_TRUE(artifacts.has_value()) << c.status;
    const Artifact& answer = artifacts->front();
    EXPECT_EQ(answer.url, c.keeps_url ? std::optional(sink.url("/up?d=" + answer.sha256)) : std::nullopt) << c.status;
    // The server keeps the uploads of both rounds, so the newest one belongs to this case.
    auto upload = sink.uploads().back();
    EXPECT_EQ(upload.method, "POST") << c.status;
    EXPECT_EQ(upload.content_type, "application/octet-stream") << c.status;
    EXPECT_EQ(upload.body, "你好") << c.status;
  }
}

TEST_F(LlmRoad, RecordsTheSpeedOfARequestThatTookLongEnough) {
  // The reply head waits 100 ms, so the request takes at least 0.05 s.
  llm_.answer_chat(ChatAnswer{.completion_tokens = 12, .delay = 100ms});
  ASSERT_TRUE(road().has_value());
  auto rates = parse_json(read_file_text(config_.state.llm_history_file()).value()).value();
  ASSERT_EQ(rates.size(), 1u);
  EXPECT_GT(rates[0].get<double>(), 0.0);
  // With 12 tokens and at least 0.1 s of waiting, the rate can't exceed 12 / 0.1 = 120.
  EXPECT_LE(rates[0].get<double>(), 120.0);

  config_.record_samples = false;
  ASSERT_TRUE(road().has_value());
  // The earlier sample is still in the file, so a size of 1 means that this run added none.
  EXPECT_EQ(parse_json(read_file_text(config_.state.llm_history_file()).value()).value().size(), 1u)
      << "samples turned off";

  config_.record_samples = true;
  llm_.answer_chat(ChatAnswer{.completion_tokens = 0, .delay = 100ms});
  ASSERT_TRUE(road().has_value());
  EXPECT_EQ(parse_json(read_file_text(config_.state.llm_history_file()).value()).value().size(), 1u) << "zero tokens";
}

TEST_F(LlmRoad, FailuresOfTheRequestEndTheRoadWithNothingWritten) {
  struct Case {
    const char* name;
    ScriptedReply reply;
    TaskErrorKind kind;
    std::string detail;
  };
  // A status of 200 is not enough, the body has to parse as JSON too. For other statuses the
  // detail is the status and the body, and that text can turn the kind into Oom.
  const Case cases[] = {
      {"200 not JSON", ScriptedReply::text(200, "<html>ok</html>", "text/html"), TaskErrorKind::Internal,
       "chat 响应不是 JSON"},
      {"429", ScriptedReply::text(429, "slow down"), TaskErrorKind::Internal, "HTTP 429: slow down"},
      {"500 out of memory", ScriptedReply::text(500, "CUDA out of memory"), TaskErrorKind::Oom,
       "HTTP 500: CUDA out of memory"},
      {"error member", ScriptedReply::json(200, R"({"error":{"message":"model not found"}})"), TaskErrorKind::Internal,
       R"({"message":"model not found"})"},
  };
  for (const auto& c : cases) {
    llm_.reply_chat(c.reply);
    auto got = road();
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().kind, c.kind) << c.name;
    EXPECT_EQ(got.error().detail, c.detail) << c.name;
  }
  // The file is written and progress reported only after a reply was parsed without error, so four
  // failed runs leave neither behind.
  EXPECT_FALSE(std::filesystem::exists(work_ / "t1_shard3.txt"));
  EXPECT_TRUE(progress_.updates().empty());

  testing::RefusedPort refusing;
  config_.llm_url = refusing.url();
  auto refused = road();
  ASSERT_FALSE(refused.has_value());
  // A server that can't be reached gets a kind of its own, apart from one that answers with an
  // error.
  EXPECT_EQ(refused.error().kind, TaskErrorKind::FacilityUnreachable);
  EXPECT_TRUE(refused.error().detail->starts_with("连接失败: ")) << *refused.error().detail;
}

TEST_F(LlmRoad, TheAnswerFileStaysInTheWorkFolder) {
  // The name is built from the task id and then cut to its last component:
  // "../../escape_shard0.txt" becomes "escape_shard0.txt".
  task_.task_id = "../../escape";
  task_.shard_index = 0;
  auto artifacts = road();
  ASSERT_TRUE(artifacts.has_value());
  EXPECT_EQ(artifacts->front().name, "escape_shard0.txt");
  EXPECT_TRUE(std::filesystem::exists(work_ / "escape_shard0.txt"));
  // Two levels above the work folder is where the file would land if the id were used as a path.
  EXPECT_FALSE(std::filesystem::exists(work_.path().parent_path().parent_path() / "escape_shard0.txt"));

  // "C:evil_shard0.txt" has no separator to cut at and starts with a drive prefix, so it is
  // refused rather than shortened.
  task_.task_id = "C:evil";
  auto refused = road();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, TaskErrorKind::Internal);
  EXPECT_EQ(refused.error().detail, "产物文件名不安全: C:evil_shard0.txt");
  // The one request is from the first run. The name is checked before the server is asked, so no
  // answer is computed that could not be stored.
  EXPECT_EQ(llm_.chat_requests().size(), 1u) << "a refused name sends no request";
}

}  // namespace
}  // namespace ostrel
