// The pure parts of the ComfyUI road: the model key, how ComfyUI's replies are read, and the
// boundary of the input uploads' form.

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "http/multipart.hpp"
#include "runtime/comfy.hpp"
#include "runtime/comfy_replies.hpp"
#include "tests/fixtures/json_text.hpp"

namespace ostrel {
namespace {

using testing::parse_test_json;

TEST(ModelKey, CollectsModelNamesAtAnyDepthSortedAndUnique) {
  struct Case {
    const char* name;
    const char* body;
    const char* key;
  };
  const Case cases[] = {
      {"no model member", R"({"3":{"inputs":{"seed":1}}})", ""},
      {"one checkpoint", R"({"4":{"inputs":{"ckpt_name":"sd15.safetensors"}}})", "ckpt_name=sd15.safetensors"},
      {"sorted across nodes",
       R"({"1":{"inputs":{"vae_name":"v.pt"}},"2":{"inputs":{"ckpt_name":"c.ckpt","lora_name":"l.pt"}}})",
       "ckpt_name=c.ckpt|lora_name=l.pt|vae_name=v.pt"},
      {"duplicates dropped", R"({"1":{"inputs":{"ckpt_name":"c"}},"2":{"inputs":{"ckpt_name":"c"}}})", "ckpt_name=c"},
      {"every field name, clip_name2 included",
       R"({"n":{"unet_name":"u","clip_name":"c","clip_name1":"c1","clip_name2":"c2"}})",
       "clip_name1=c1|clip_name2=c2|clip_name=c|unet_name=u"},
      {"inside arrays and outside inputs", R"([{"deep":[{"ckpt_name":"a"}]},{"ckpt_name":"b"}])",
       "ckpt_name=a|ckpt_name=b"},
      {"only string values count", R"({"1":{"ckpt_name":5,"lora_name":["x"]}})", ""},
      {"the spelling must be exact", R"({"1":{"CKPT_NAME":"a","ckpt":"b"}})", ""},
      {"a body that is not an object", R"("ckpt_name")", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(model_key(parse_test_json(c.body)), c.key) << c.name;

  EXPECT_EQ(model_key(parse_test_json(R"({"1":{"ckpt_name":"a"},"2":{"lora_name":"b"}})")),
            model_key(parse_test_json(R"({"7":{"lora_name":"b"},"8":{"ckpt_name":"a"},"9":{"ckpt_name":"a"}})")))
      << "the same models in another order, one of them twice";
}

TEST(LastModelKey, HoldsOnlyTheKeyStoredLast) {
  LastModelKey last;
  EXPECT_FALSE(last.holds("")) << "nothing is stored when the process starts";
  last.store("");
  EXPECT_TRUE(last.holds("")) << "the empty key is a key like any other";
  last.store("ckpt_name=a");
  EXPECT_TRUE(last.holds("ckpt_name=a"));
  EXPECT_FALSE(last.holds(""));
}

// What a reply turns into: the prompt id, or an error's kind and detail.
struct Expected {
  std::optional<std::string> prompt_id{};
  TaskErrorKind kind = TaskErrorKind::Internal;
  std::string detail{};
};

void expect_reply(const std::expected<std::string, TaskError>& got, const Expected& want, const char* name) {
  if (want.prompt_id) {
    ASSERT_TRUE(got.has_value()) << name << ": " << got.error().detail.value_or("");
    EXPECT_EQ(*got, *want.prompt_id) << name;
    return;
  }
  ASSERT_FALSE(got.has_value()) << name;
  EXPECT_EQ(got.error().kind, want.kind) << name;
  EXPECT_EQ(got.error().message, task_error_standard_message(want.kind)) << name;
  EXPECT_EQ(got.error().detail, want.detail) << name;
}

TEST(SubmitReply, PromptIdOrTheErrorItReports) {
  struct Case {
    const char* name;
    HttpResult reply;
    Expected expected;
  };
  const Case cases[] = {
      {"accepted", HttpResponse{200, R"({"prompt_id":"abc","number":1,"node_errors":{}})"}, {"abc"}},
      {"error null",
       HttpResponse{200, R"({"error":null,"prompt_id":"abc"})"},
       {std::nullopt, TaskErrorKind::Internal, "null"}},
      {"error text keeps its quotes",
       HttpResponse{200, R"({"error":"CUDA out of memory"})"},
       {std::nullopt, TaskErrorKind::Oom, R"("CUDA out of memory")"}},
      {"error object",
       HttpResponse{
           200, R"({"error":{"type":"prompt_outputs_failed_validation","details":"Value not in list: ckpt_name"}})"},
       {std::nullopt, TaskErrorKind::MissingModel,
        R"({"details":"Value not in list: ckpt_name","type":"prompt_outputs_failed_validation"})"}},
      {"numeric prompt id",
       HttpResponse{200, R"({"prompt_id":5})"},
       {std::nullopt, TaskErrorKind::Internal, R"(缺少 prompt_id: {"prompt_id":5})"}},
      {"not json", HttpResponse{200, "<html>"}, {std::nullopt, TaskErrorKind::Internal, "ComfyUI /prompt 返回非 JSON"}},
      {"400 naming a missing model",
       HttpResponse{400, R"({"error":"value not in list"})"},
       {std::nullopt, TaskErrorKind::MissingModel, R"(HTTP 400: {"error":"value not in list"})"}},
      {"refused connection",
       std::unexpected(HttpError::connect("Connection refused")),
       {std::nullopt, TaskErrorKind::FacilityUnreachable, "连接失败: Connection refused"}},
  };
  for (const auto& c : cases) expect_reply(read_submit_reply(c.reply), c.expected, c.name);
}

TEST(HistoryReply, ErrorsOfTheEntry) {
  struct Case {
    const char* name;
    const char* reply;
    std::optional<TaskErrorKind> kind;  // nothing: no error
    std::string detail;
  };
  const Case cases[] = {
      {"prompt not recorded yet", "{}", std::nullopt, ""},
      {"running", R"({"p":{"status":{"status_str":"success","completed":false}}})", std::nullopt, ""},
      {"another prompt's error", R"({"q":{"status":{"status_str":"error","completed":true}}})", std::nullopt, ""},
      {"error, not completed, no messages", R"({"p":{"status":{"status_str":"error","completed":false}}})",
       std::nullopt, ""},
      {"error without a completed flag", R"({"p":{"status":{"status_str":"error","completed":"yes"}}})", std::nullopt,
       ""},
      {"error, completed, no messages", R"({"p":{"status":{"status_str":"error","completed":true,"messages":[]}}})",
       TaskErrorKind::Internal, "ComfyUI 报告执行失败但未给出消息"},
      {"messages joined, each with a blank",
       R"({"p":{"status":{"status_str":"error","completed":false,)"
       R"("messages":[["execution_error",{"exception_message":"CUDA out of memory"}],"x"]}}})",
       TaskErrorKind::Oom, R"(["execution_error",{"exception_message":"CUDA out of memory"}] "x" )"},
  };
  for (const auto& c : cases) {
    auto error = history_error(parse_test_json(c.reply), "p");
    ASSERT_EQ(error.has_value(), c.kind.has_value()) << c.name;
    if (!error) continue;
    EXPECT_EQ(error->kind, *c.kind) << c.name;
    EXPECT_EQ(error->detail, c.detail) << c.name;
  }
}

TEST(HistoryReply, LongMessagesAreCutAfterFourHundredCharacters) {
  std::string chinese;
  for (int i = 0; i < 500; ++i) chinese += "错";
  Json reply = {{"p", {{"status", {{"status_str", "error"}, {"messages", Json::array({chinese})}}}}}};
  auto error = history_error(reply, "p");
  ASSERT_TRUE(error.has_value());
  // The quote that opens the compact text counts as the first character.
  std::string expected = "\"";
  for (int i = 0; i < 399; ++i) expected += "错";
  EXPECT_EQ(error->detail, expected);
}

TEST(HistoryReply, OutputsAndCompletion) {
  struct Case {
    const char* name;
    const char* reply;
    std::size_t outputs;
    bool completed;
  };
  const Case cases[] = {
      {"not recorded", "{}", 0, false},
      {"no outputs member", R"({"p":{"status":{"completed":false}}})", 0, false},
      {"completed without outputs", R"({"p":{"outputs":{},"status":{"completed":true}}})", 0, true},
      {"outputs before the completed flag", R"({"p":{"outputs":{"9":{"images":[{"filename":"a.png"}]}}}})", 1, true},
      {"outputs of another prompt", R"({"q":{"outputs":{"9":{"images":[{"filename":"a.png"}]}}}})", 0, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(history_outputs(parse_test_json(c.reply), "p").size(), c.outputs) << c.name;
    EXPECT_EQ(history_completed(parse_test_json(c.reply), "p"), c.completed) << c.name;
  }
  auto outputs = history_outputs(parse_test_json(R"({"p":{"outputs":{
      "9":{"images":[{"filename":"nine.png"}]},)"
      R"("10":{"images":[{"filename":"ten.png","subfolder":"s","type":"temp"}]}}}})"),
                                 "p");
  std::vector<ComfyOutputFile> expected{{"ten.png", "s", "temp"}, {"nine.png", "", "output"}};
  EXPECT_EQ(outputs, expected) << "node 10 comes before node 9";
}

TEST(UploadForm, EveryInputGoesOutUnderTheSameBoundary) {
  EXPECT_EQ(multipart_content_type(UPLOAD_BOUNDARY), "multipart/form-data; boundary=----ostrelboundary7f3a");
}

}  // namespace
}  // namespace ostrel
