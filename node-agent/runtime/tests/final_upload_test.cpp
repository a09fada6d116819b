/*
 * Runs whole shards through run_task against a local file server and checks which uploads arrive
 * and how they shape the outcome. An artifact can be sent twice: at once when the road has made
 * it, and again by a final PUT if it still has no url. The file server and the progress log gather
 * entries over all cases of a test, so uploads are compared from a count taken before each run.
 */
#include "runtime/tests/shard_run_fixture.hpp"

#include <gtest/gtest.h>

namespace ostrel {
namespace {

using namespace std::chrono_literals;
using namespace ostrel::testing;

// The run as a whole, its outcome and requests looked at for this step.
using FinalUpload = ShardRun;

// The content type tells the two passes apart: the immediate one sends application/octet-stream
// with the task's method, the final one is a PUT with the artifact's own text/plain.
TEST_F(FinalUpload, UploadsImmediateThenFinal) {
  testing::RefusedPort refusing;
  files_.add_sink("/up");
  const std::string answer = "你好";
  // The refused case compares 200 of these 300 characters, so the error detail has to carry at
  // least that much of the reply body.
  const std::string refusal(300, 'r');
  struct Case {
    const char* name;
    std::string method;
    std::vector<unsigned> statuses;
    std::vector<std::pair<std::string, std::string>> sent;  // method and content type of each upload
    const char* status;
    bool keeps_url;
    std::optional<std::string> message;
    std::string detail;
    bool refused_target = false;
  };
  // Statuses are used up in order: with {500, 200} the immediate upload meets the 500 and the
  // final PUT the 200. The method is matched without regard to case, and PATCH gets no immediate
  // upload. Only a stored immediate upload leaves a url on the artifact; a stored final PUT makes
  // the run succeed without one.
  const Case cases[] = {
      {"immediate upload stored", "POST", {201}, {{"POST", "application/octet-stream"}}, "succeeded", true,
       std::nullopt, ""},
      {"immediate refused, final PUT stored", "post", {500, 200},
       {{"POST", "application/octet-stream"}, {"PUT", "text/plain"}}, "succeeded", false, std::nullopt, ""},
      {"PATCH: only the final PUT", "patch", {200}, {{"PUT", "text/plain"}}, "succeeded", false, std::nullopt, ""},
      {"final PUT refused", "PUT", {500, 403}, {{"PUT", "application/octet-stream"}, {"PUT", "text/plain"}},
       "failed", false, "产物上传被拒绝", "HTTP 403: " + std::string(200, 'r')},
      {"final PUT cannot connect", "PATCH", {}, {}, "failed", false, "产物上传失败", "连接失败: ", true},
  };
  for (const auto& c : cases) {
    files_.script_sink_statuses(c.statuses, refusal);
    auto before = files_.uploads().size();
    ShardTask task = llm_task();
    std::string base = c.refused_target ? refusing.url() : files_.url("");
    // The road fills {sha256} with the digest of the answer, which the check of the request target
    // below spells out.
    task.artifact_upload = UploadTarget{c.method, base + "/up?d={sha256}"};
    auto outcome = run_task(task);

    EXPECT_EQ(status_of(outcome), c.status) << c.name << ": " << error_text(outcome);
    ASSERT_EQ(outcome.artifacts.size(), 1u) << c.name << ": failures of the final pass keep the list";
    const Artifact& artifact = outcome.artifacts[0];
    EXPECT_EQ(artifact.url.has_value(), c.keeps_url) << c.name;
    auto uploads = files_.uploads();
    // Stops the test on a wrong count, because the loop below indexes the uploads by the expected
    // number.
    ASSERT_EQ(uploads.size() - before, c.sent.size()) << c.name;
    for (std::size_t i = 0; i < c.sent.size(); ++i) {
      const ReceivedUpload& upload = uploads[before + i];
      EXPECT_EQ(upload.method, c.sent[i].first) << c.name << " #" << i;
      EXPECT_EQ(upload.content_type, c.sent[i].second) << c.name << " #" << i;
      EXPECT_EQ(upload.target, "/up?d=" + sha256_hex(answer)) << c.name << " #" << i;
      EXPECT_EQ(upload.body, answer) << c.name << " #" << i;
    }
    if (c.message) {
      ASSERT_TRUE(outcome.error.has_value()) << c.name;
      EXPECT_EQ(outcome.error->kind, TaskErrorKind::ArtifactUploadFailed) << c.name;
      EXPECT_EQ(outcome.error->message, *c.message) << c.name;
      // Only the start is compared, since the text after "连接失败: " comes from the failed connection
      // itself.
      EXPECT_TRUE(outcome.error->detail.value_or("").starts_with(c.detail)) << c.name << ": " << error_text(outcome);
      // A failed final pass keeps the measurements of the run that came before it.
      EXPECT_TRUE(outcome.metrics.cold_start_s.has_value()) << c.name;
    }
  }
  auto messages = progress_.messages();
  // The log covers all five runs. Two of them store a final PUT: the one whose immediate upload
  // got a 500, and the first PATCH case.
  EXPECT_EQ(std::ranges::count(messages, std::string("已上传 t1_shard0.txt")), 2) << "one per stored final PUT";

  auto without_target = files_.uploads().size();
  auto outcome = run_task(llm_task());
  EXPECT_EQ(status_of(outcome), "succeeded");
  EXPECT_EQ(outcome.artifacts.at(0).url, std::nullopt);
  EXPECT_EQ(files_.uploads().size(), without_target) << "no target, no upload";
}

// Before sending, the final pass reads the file again and compares its digest with the one
// recorded for the artifact. A missing or changed file fails the task even though the answer
// itself was made.
TEST_F(FinalUpload, TheFinalPassSendsOnlyTheFileThatWasMade) {
  files_.add_sink("/up");
  const auto answer_file = work_ / "t1_shard0.txt";
  struct Case {
    const char* name;
    std::function<void()> meddle;  // what happens to the file once the road made it
    std::string message;
    std::string detail;
  };
  // Each detail begins with the full path. The second names the recorded digest first and then the
  // one found on disk, so the two can be told apart.
  const Case cases[] = {
      {"file gone", [&] { std::filesystem::remove(answer_file); }, "本地产物文件读不到",
       answer_file.string() + ": No such file or directory"},
      {"file replaced by another shard", [&] { (void)write_file_bytes(answer_file, "other shard"); },
       "本地产物文件已被改动",
       answer_file.string() + ": 期望 " + sha256_hex("你好") + " 实际 " + sha256_hex("other shard")},
  };
  for (const auto& c : cases) {
    // The road reports this message once the file is written, so the change falls between making
    // the file and the final pass.
    progress_.when("产物就绪", c.meddle);
    ShardTask task = llm_task();
    // PATCH rules out the immediate upload; with POST the unchanged file would already have been
    // sent before the final pass looked at it.
    task.artifact_upload = UploadTarget{"PATCH", files_.url("/up")};
    auto before = files_.uploads().size();
    auto outcome = run_task(task);
    EXPECT_EQ(status_of(outcome), "failed") << c.name;
    ASSERT_TRUE(outcome.error.has_value()) << c.name;
    EXPECT_EQ(outcome.error->kind, TaskErrorKind::ArtifactUploadFailed) << c.name;
    EXPECT_EQ(outcome.error->message, c.message) << c.name;
    EXPECT_EQ(outcome.error->detail, c.detail) << c.name;
    EXPECT_EQ(files_.uploads().size(), before) << c.name << ": nothing sent";
  }
}

}  // namespace
}  // namespace ostrel
