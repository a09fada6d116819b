// The ComfyUI road end to end: the agent's HTTP client and progress listener against the fake
// ComfyUI, on a runtime of several threads as in the agent.

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "base/digest.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "http/multipart.hpp"
#include "runtime/comfy.hpp"
#include "runtime/comfy_progress.hpp"
#include "runtime/tests/progress_log.hpp"
#include "runtime/tests/step_result.hpp"
#include "runtime/work_dir.hpp"
#include "tests/fixtures/async_runtime.hpp"
#include "tests/fixtures/fake_comfy.hpp"
#include "tests/fixtures/file_server.hpp"
#include "tests/fixtures/http_server.hpp"
#include "tests/fixtures/loopback_client.hpp"
#include "tests/fixtures/png_image.hpp"

namespace ostrel {
namespace {

using namespace std::chrono_literals;
using testing::FakeComfyImage;
using testing::FakeComfyOutput;
using testing::FakeComfyRun;

bool contains(const std::vector<std::string>& texts, std::string_view text) {
  return std::ranges::find(texts, text) != texts.end();
}

// Matches whole lines, not prefixes. Request lines leave the query out, so "GET /view" counts a
// download whatever names it asks for, while "GET /history/prompt-1" must be given in full.
std::size_t count_of(const std::vector<std::string>& lines, std::string_view line) {
  return static_cast<std::size_t>(std::ranges::count(lines, line));
}

// Holds one road's surroundings. Tests edit config_, task_ and flags_ after shard_ has been built
// and expect the next road to see the edits, so shard_ has to go on referring to these members
// rather than to values taken at construction.
class ComfyRoad : public ::testing::Test, protected testing::LoopbackTest {
 protected:
  ComfyRoad() {
    // The trailing slash is deliberate input: the tests expect "/prompt" and "/view" with a single
    // slash, so joining the base and a path must not double it.
    config_.comfy_url = comfy_.url("/");
    config_.work_dir = work_.path() / "work";
    // Polls come fast enough to keep the tests short, while the deadline lies far beyond a normal
    // run. Tests about waiting or giving up change one of the two before they start the road.
    config_.poll_interval = 5ms;
    config_.max_wait = 60s;
    task_.task_id = "t1";
    task_.shard_index = 0;
    task_.task_kind = "image.generate";
    task_.workflow.format = "comfyui_api";
    task_.workflow.body = workflow("sd15.safetensors");
  }

  // Two bodies from here differ only in ckpt_name, so a change in the unload behaviour between two
  // roads can come only from the model, not from the seed, the steps or the shape of the graph.
  static Json workflow(const std::string& model) {
    return Json{{"4", {{"class_type", "CheckpointLoaderSimple"}, {"inputs", {{"ckpt_name", model}}}}},
                {"3", {{"class_type", "KSampler"}, {"inputs", {{"seed", 7}, {"steps", 2}}}}}};
  }

  using RoadResult = Step<std::vector<Artifact>>;

  // Blocks the test's thread until the road has ended. A test that must act in the middle of a
  // road, to raise a flag or release the history, uses start_road() instead.
  RoadResult road() { return runtime_.run(road_call()); }

  // The road runs on the runtime's own threads while the test goes on, so a test has to wait for a
  // visible sign, a request line or a progress note, before it acts on the running road. The
  // future hands its result out once.
  std::future<RoadResult> start_road() {
    return boost::asio::co_spawn(runtime_.executor(), road_call(), boost::asio::use_future);
  }

  // last_models_ is passed by name to each road of a test, which is how the second road can know
  // what the first one loaded.
  boost::asio::awaitable<RoadResult> road_call() { return run_comfy_workflow(shard_, last_models_); }

  static std::vector<Artifact> artifacts_of(const RoadResult& result) { return testing::value_of(result); }

  static TaskError error_of(const RoadResult& result) { return testing::failure_of(result).error; }

  // Asks for at least count lines, not exactly count: the road goes on polling between two looks,
  // so an exact number could be passed without being seen.
  static bool wait_requests_of(const testing::FakeComfy& comfy, std::string_view line, std::size_t count) {
    return comfy.wait_until(
        [&](const testing::FakeComfy& fake) { return count_of(fake.request_lines(), line) >= count; });
  }

  bool wait_requests(std::string_view line, std::size_t count) {
    return comfy_.wait_until(
        [&](const testing::FakeComfy& comfy) { return count_of(comfy.request_lines(), line) >= count; });
  }

  // Every file under the test's folder, relative to it.
  std::vector<std::string> files_written() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(work_.path())) {
      if (entry.is_regular_file())
        names.push_back(std::filesystem::relative(entry.path(), work_.path()).generic_string());
    }
    // Directory iteration has no promised order, so the names are sorted before a test compares
    // them with a fixed list.
    std::ranges::sort(names);
    return names;
  }

  testing::FakeComfy comfy_;
  testing::FileServer files_;
  ExecutorConfig config_;
  ShardTask task_;
  ShardLimits limits_;
  CancelFlags flags_;
  testing::ProgressLog progress_;
  // Made from progress_, so it must be declared after it; shard_ below in turn needs this sink to
  // exist.
  ProgressSink progress_sink_ = progress_.sink();
  // Members are initialised in the order they are declared, so this stays below all it is built
  // from; http_ and pool_ come from a base class and exist earlier still. The start time is taken
  // once, as the fixture is built, and serves all roads of a test.
  ShardContext shard_{config_, limits_, http_, pool_, task_, progress_sink_, flags_, ShardClock::now()};
  LastModelKey last_models_;  // the test's own, as each executor keeps its own
  testing::AsyncRuntime runtime_;  // last: stopped before what its coroutines use goes away
};

// The two images differ in size, content and folder, so a mix-up between name, bytes and
// dimensions shows in at least one check. The expected values are then followed from the download
// through the stored file to the upload.
TEST_F(ComfyRoad, RunsTheWorkflowAndHandsBackEveryOutput) {
  const std::string nine = testing::png_image(64, 48, 1);
  const std::string ten = testing::png_image(32, 32, 2);
  comfy_.set_run({.outputs = {{"9", {{.filename = "nine.png", .bytes = nine}}},
                              {"10", {{.filename = "ten.png", .subfolder = "sub", .bytes = ten}}}},
                  .pending_polls = 2});
  // A sink exists only at the path that holds the image's own digest. The upload target carries
  // {sha256} as a placeholder, so an upload arrives only if the road filled in the right digest
  // for those bytes.
  for (const auto* image : {&nine, &ten}) files_.add_sink("/store/" + sha256_hex(*image) + ".png");
  task_.artifact_upload = UploadTarget{"POST", files_.url("/store/{sha256}.png")};

  auto artifacts = artifacts_of(road());

  // Room first, then the unload (a model key no road stored yet), the prompt, three polls
  // (two while it runs), and the downloads in output order.
  EXPECT_EQ(comfy_.request_lines(),
            (std::vector<std::string>{"POST /interrupt", "POST /queue", "POST /free", "POST /prompt",
                                      "GET /history/prompt-1", "GET /history/prompt-1", "GET /history/prompt-1",
                                      "GET /view", "GET /view"}));
  auto requests = comfy_.requests();
  // Asserted rather than expected, since the lines below index up to 8: three requests to make
  // room, one prompt, three polls and two downloads make nine.
  ASSERT_EQ(requests.size(), 9u);
  EXPECT_EQ(requests[0].body, "{}");
  EXPECT_EQ(requests[1].body, R"({"clear":true})");
  EXPECT_EQ(requests[2].body, R"({"free_memory":true,"unload_models":true})");
  for (int i : {0, 1, 2, 3}) EXPECT_EQ(requests[i].header("content-type"), "application/json") << i;
  EXPECT_EQ(parse_json(requests[3].body).value(),
            (Json{{"client_id", "ostrel-t1-0"}, {"prompt", task_.workflow.body}}));
  EXPECT_EQ(requests[7].target, "/view?filename=ten.png&subfolder=sub&type=output");
  EXPECT_EQ(requests[8].target, "/view?filename=nine.png&subfolder=&type=output");

  ASSERT_EQ(artifacts.size(), 2u);
  struct Want {
    const char* name;
    const std::string& bytes;
    std::uint32_t width;
    std::uint32_t height;
  };
  // Node "10" comes before node "9" although the run lists them the other way round: the ids are
  // ordered as text, where "1" sorts before "9". The same order is expected of the artifacts and
  // of the uploads.
  const Want wants[] = {{"ten.png", ten, 32, 32}, {"nine.png", nine, 64, 48}};
  for (std::size_t i = 0; i < 2; ++i) {
    const Artifact& artifact = artifacts[i];
    const Want& want = wants[i];
    EXPECT_EQ(artifact.name, want.name);
    EXPECT_EQ(artifact.sha256, sha256_hex(want.bytes)) << want.name;
    EXPECT_EQ(artifact.bytes, want.bytes.size()) << want.name;
    EXPECT_EQ(artifact.mime, "image/png") << want.name;
    EXPECT_EQ(artifact.width, want.width) << want.name;
    EXPECT_EQ(artifact.height, want.height) << want.name;
    EXPECT_EQ(artifact.url, files_.url("/store/" + artifact.sha256 + ".png")) << want.name;
    // The file lies directly in the work folder. The subfolder "sub" of ten.png goes into the
    // download's query but is not repeated on disk.
    EXPECT_EQ(read_file_bytes(config_.work_dir / want.name).value_or(""), want.bytes) << want.name;
  }
  auto uploads = files_.uploads();
  ASSERT_EQ(uploads.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(uploads[i].method, "POST");
    EXPECT_EQ(uploads[i].content_type, "application/octet-stream");
    EXPECT_EQ(uploads[i].body, wants[i].bytes);
  }

  // Inside this test the local name hides the Step template that road results are made of, so the
  // road's result has to be unpacked above this point.
  struct Step {
    ShardPhase phase;
    float progress;
    const char* message;
  };
  // Compared in the order the updates were reported, not sorted by progress: 0.99 with the first
  // uploading message stands before 0.9 with the download message.
  const Step steps[] = {{ShardPhase::Preparing, 0.02f, "模型已变更，已卸载旧模型"},
                        {ShardPhase::Executing, 0.05f, "已提交到本地 ComfyUI 队列"},
                        {ShardPhase::Uploading, 0.99f, "产物已就绪，开始上传"},
                        {ShardPhase::Uploading, 0.9f, "下载 2 个产物"}};
  auto updates = progress_.updates();
  ASSERT_EQ(updates.size(), std::size(steps)) << "the fake's socket sends nothing in this run";
  for (std::size_t i = 0; i < updates.size(); ++i) {
    EXPECT_EQ(updates[i].message, steps[i].message);
    EXPECT_EQ(updates[i].phase, steps[i].phase) << steps[i].message;
    EXPECT_FLOAT_EQ(updates[i].progress, steps[i].progress) << steps[i].message;
  }
  // The socket is opened beside the polls, so the fake may note its target later than the road's
  // last request. Without the wait the comparison below could meet an empty list.
  EXPECT_TRUE(comfy_.wait_until([](const testing::FakeComfy& comfy) { return !comfy.ws_targets().empty(); }));
  EXPECT_EQ(comfy_.ws_targets(), std::vector<std::string>{"/ws?clientId=ostrel-t1-0"});
}

TEST_F(ComfyRoad, UnloadsModelsOnlyWhenTheModelKeyChanges) {
  comfy_.set_run({.outputs = {{"9", {{.filename = "a.png", .bytes = testing::png_image(4, 4)}}}}});
  struct Case {
    const char* name;
    Json body;
    bool unloads;
    const char* note;
  };
  // Only the last key counts, not the set of models seen so far. For a, a, b, a the total of
  // "/free" requests goes 1, 1, 2, 3: the last road unloads again because b came in between.
  const Case cases[] = {
      {"first sight of these models", workflow("a.safetensors"), true, "模型已变更，已卸载旧模型"},
      {"the same models again", workflow("a.safetensors"), false, "模型未变，跳过卸载（省一次冷加载）"},
      {"other models", workflow("b.safetensors"), true, "模型已变更，已卸载旧模型"},
      {"back to the first", workflow("a.safetensors"), true, "模型已变更，已卸载旧模型"},
  };
  std::size_t frees = 0;
  for (const auto& c : cases) {
    task_.workflow.body = c.body;
    // The progress log keeps growing over the cases, so its size before the road is the index of
    // that road's first update, the one that tells whether models were unloaded.
    auto before = progress_.updates().size();
    artifacts_of(road());
    auto lines = comfy_.request_lines();
    std::size_t now = count_of(lines, "POST /free");
    // One fake serves all four cases and its request log is cumulative, so the difference from the
    // previous total is what this road sent.
    EXPECT_EQ(now - frees, c.unloads ? 1u : 0u) << c.name;
    frees = now;
    EXPECT_EQ(progress_.updates().at(before).message, c.note) << c.name;
  }
}

TEST_F(ComfyRoad, AnExecutionErrorEndsTheRoadWithItsKind) {
  comfy_.set_run({.status = testing::comfy_error_status({"CUDA out of memory. Tried to allocate 2.00 GiB"})});
  TaskError error = error_of(road());
  EXPECT_EQ(error.kind, TaskErrorKind::Oom);
  EXPECT_EQ(error.message, "显存不足，采样阶段被中止");
  // Only the start is compared. The detail is the status message as raw JSON, and what follows
  // "CUDA out of memory." is the rest of the exception text. The kind is drawn from that text,
  // since the history reply itself arrives normally.
  EXPECT_TRUE(error.detail.value_or("").starts_with(R"(["execution_error",{"exception_message":"CUDA out of memory.)"))
      << error.detail.value_or("");
  EXPECT_EQ(count_of(comfy_.request_lines(), "GET /view"), 0u);
}

TEST_F(ComfyRoad, RepliesThatEndTheRoad) {
  struct Case {
    const char* name;
    std::string method;
    std::string path;
    testing::FakeComfyReply reply;
    TaskErrorKind kind;
    const char* detail;
  };
  // Two sorts of ending are covered. A reply with an error status gives "HTTP <status>: <body>" as
  // the detail, and the body can decide the kind, as for the missing model. A reply with status
  // 200 can still end the road: when it is not JSON, or when it reports completion with empty
  // outputs, which counts as a failure and not as an empty list of artifacts.
  const Case cases[] = {
      {"submission naming a missing model", "POST", "/prompt", {400, R"({"error":"Value not in list"})"},
       TaskErrorKind::MissingModel, R"(HTTP 400: {"error":"Value not in list"})"},
      {"history failing", "GET", "/history/prompt-1", {500, "server exploded", "text/plain"},
       TaskErrorKind::Internal, "HTTP 500: server exploded"},
      {"history that is not JSON", "GET", "/history/prompt-1", {200, "<html></html>", "text/html"},
       TaskErrorKind::Internal, "history 非 JSON"},
      {"completed without outputs", "GET", "/history/prompt-1",
       {200, R"({"prompt-1":{"outputs":{},"status":{"completed":true,"status_str":"success"}}})"},
       TaskErrorKind::Internal, "ComfyUI 报告完成但没有产出任何文件"},
  };
  for (const auto& c : cases) {
    testing::FakeComfy comfy;  // a fresh server, so the prompt is prompt-1 again
    config_.comfy_url = comfy.url();
    comfy.override_reply(c.method, c.path, c.reply);
    TaskError error = error_of(road());
    EXPECT_EQ(error.kind, c.kind) << c.name;
    EXPECT_EQ(error.detail, c.detail) << c.name;
  }
}

TEST_F(ComfyRoad, SeesCancelAndPreemptAtThePollAndSendsNothingAfter) {
  struct Case {
    const char* name;
    void (CancelFlags::*raise)() const;
  };
  const Case cases[] = {{"hub cancel", &CancelFlags::cancel}, {"host preempt", &CancelFlags::preempt}};
  for (const auto& c : cases) {
    testing::FakeComfy comfy;
    config_.comfy_url = comfy.url();
    // The flags raised for the previous case would stop this road at its start. Assigning to
    // flags_ keeps the object in place, so shard_ sees the cleared flags.
    flags_ = CancelFlags();
    comfy.hold_history();
    auto result = start_road();
    // Two polls show that the road is inside its wait loop, past the submission. With the history
    // held it cannot finish by itself, so the stop is the one way out.
    ASSERT_TRUE(comfy.wait_until([](const testing::FakeComfy& fake) {
      return count_of(fake.request_lines(), "GET /history/prompt-1") >= 2;
    })) << c.name;
    (flags_.*c.raise)();
    auto stopped = testing::stop_of(result.get());
    EXPECT_EQ(stopped.detail, "宿主抢占或 Hub 取消，分片已中止") << c.name;
    auto lines = comfy.request_lines();
    EXPECT_EQ(lines.back(), "GET /history/prompt-1") << c.name << ": nothing goes to ComfyUI when a road stops";
  }
}

// No tick is due for an hour, so only the stop's wake-up can end the wait: with the socket open
// the road waits for a note, the tick or the stop at once; with the socket closed, for the tick
// or the stop.
TEST_F(ComfyRoad, AStopBetweenTicksEndsTheWaitAtOnce) {
  struct Case {
    const char* name;
    void (CancelFlags::*raise)() const;
    bool socket_closed;
  };
  const Case cases[] = {{"hub cancel, socket open", &CancelFlags::cancel, false},
                        {"host preempt, socket open", &CancelFlags::preempt, false},
                        {"hub cancel, socket closed", &CancelFlags::cancel, true},
                        {"host preempt, socket closed", &CancelFlags::preempt, true}};
  // Must be set before the roads start. The wait for one history request below still succeeds,
  // because the first poll is sent without waiting out an interval.
  config_.poll_interval = 1h;
  for (const auto& c : cases) {
    testing::FakeComfy comfy;
    config_.comfy_url = comfy.url();
    flags_ = CancelFlags();
    comfy.set_run({.ws_close = c.socket_closed});
    comfy.hold_history();
    auto before = progress_.updates().size();
    auto result = start_road();
    ASSERT_TRUE(wait_requests_of(comfy, "GET /history/prompt-1", 1)) << c.name;
    if (c.socket_closed) {
      ASSERT_TRUE(progress_.wait_for([&](const std::vector<std::string>& seen) {
        // The search begins at this case's own updates. The third case leaves a "WS 关闭" in the
        // shared log, and a search from the beginning would let the fourth case pass it before its
        // own socket had closed, testing the wrong wait.
        return std::find(seen.begin() + static_cast<std::ptrdiff_t>(before), seen.end(), "WS 关闭") != seen.end();
      })) << c.name;
    }
    (flags_.*c.raise)();
    // A bounded wait turns a missed wake-up into a failed test; get() alone would block until the
    // hour's tick.
    ASSERT_EQ(result.wait_for(20s), std::future_status::ready) << c.name << ": the stop did not wake the wait";
    EXPECT_EQ(testing::stop_of(result.get()).detail, "宿主抢占或 Hub 取消，分片已中止") << c.name;
    EXPECT_EQ(count_of(comfy.request_lines(), "GET /history/prompt-1"), 1u) << c.name << ": no tick came";
    EXPECT_EQ(comfy.request_lines().back(), "GET /history/prompt-1") << c.name;
  }
}

TEST_F(ComfyRoad, GivesUpAtTheDeadline) {
  // With no time allowed and the history held back, the road ends at its first look at the
  // deadline. The limit is printed in the detail, hence "0s".
  config_.max_wait = 0s;
  comfy_.hold_history();
  TaskError error = error_of(road());
  EXPECT_EQ(error.kind, TaskErrorKind::Timeout);
  EXPECT_EQ(error.detail, "等待 ComfyUI 执行超过 0s");
}

TEST_F(ComfyRoad, AFailedDownloadEndsTheShardWithoutArtifacts) {
  const std::string a = testing::png_image(4, 4, 1);
  const std::string b = testing::png_image(4, 4, 2);
  // gone.png is given no bytes, and the fake answers its download with a 404. It stands last, so
  // two good downloads come before the failure.
  comfy_.set_run(
      {.outputs = {
           {"9", {{.filename = "a.png", .bytes = a}, {.filename = "b.png", .bytes = b}, {.filename = "gone.png"}}}}});
  for (const auto* image : {&a, &b}) files_.add_sink("/store/" + sha256_hex(*image));
  task_.artifact_upload = UploadTarget{"PUT", files_.url("/store/{sha256}")};

  auto failure = testing::failure_of(road());  // no artifacts: the two good images are dropped, uploaded or not
  EXPECT_EQ(failure.error.kind, TaskErrorKind::Internal);
  // "HTTP 404: " is the prefix put before a refused reply's body, and "404: Not Found" is the body
  // itself, which is why the number appears twice.
  EXPECT_EQ(failure.error.detail, "HTTP 404: 404: Not Found");
  EXPECT_TRUE(failure.charged_from_shard_start);
  // Both good images have arrived by the time the road returns its failure, so their uploads are
  // not left running behind it.
  EXPECT_EQ(files_.uploads().size(), 2u);
  EXPECT_EQ(progress_.messages().back(), "下载 3 个产物") << "no progress after the failed download";
}

TEST_F(ComfyRoad, OutputNamesNeverLeaveTheWorkFolder) {
  struct Case {
    const char* filename;
    const char* stored_as;  // nullptr: refused
  };
  // Only the part after the last slash or backslash is kept: "../../etc/y.png" becomes y.png and
  // "a\b.png" becomes b.png. A name is refused if what remains cannot serve as a plain file name:
  // "..", an empty name, one with a line break, or one with a colon as in "C:x".
  const Case cases[] = {
      {"../x.png", "x.png"}, {"a\\b.png", "b.png"}, {"../../etc/y.png", "y.png"}, {"C:x", nullptr},
      {"..", nullptr},       {"", nullptr},         {"bad\nname.png", nullptr},
  };
  for (const auto& c : cases) {
    testing::FakeComfy comfy;
    config_.comfy_url = comfy.url();
    const std::string bytes = testing::png_image(2, 2);
    comfy.set_run({.outputs = {{"9", {{.filename = c.filename, .bytes = bytes}}}}});
    auto result = road();
    if (c.stored_as == nullptr) {
      TaskError error = error_of(result);
      EXPECT_EQ(error.kind, TaskErrorKind::Internal) << c.filename;
      EXPECT_EQ(error.detail, std::string("ComfyUI 产物文件名不可用: ") + c.filename) << c.filename;
      EXPECT_EQ(count_of(comfy.request_lines(), "GET /view"), 0u) << c.filename << ": refused before any download";
      continue;
    }
    auto artifacts = artifacts_of(result);
    ASSERT_EQ(artifacts.size(), 1u) << c.filename;
    EXPECT_EQ(artifacts[0].name, c.stored_as) << c.filename;
    EXPECT_EQ(read_file_bytes(config_.work_dir / c.stored_as).value_or(""), bytes) << c.filename;
  }
  // The listing starts one level above the work folder, so a "../x.png" taken literally would show
  // up as "x.png" without "work/". All cases share the folder, and the exact list also proves that
  // refused names and temporaries left nothing behind.
  EXPECT_EQ(files_written(), (std::vector<std::string>{"work/b.png", "work/x.png", "work/y.png"}));
}

// Names from ComfyUI and task ids from the hub may hold anything a URL gives a meaning to. In
// the download's query and the socket's client id, every byte but letters, digits and "-._~"
// goes out escaped (a blank as %20, hex in upper case), so no name adds a parameter, ends the
// query or turns into another name, and the fake finds each image by the names it decodes.
TEST_F(ComfyRoad, NamesGoOutEscapedInTheDownloadAndSocketUrls) {
  struct Case {
    const char* label;
    FakeComfyImage image;
    const char* task_id;
    const char* view;    // the download's request target
    const char* socket;  // the progress socket's
  };
  // The percent row shows why "%" itself must be escaped: "%41" goes out as "%2541" and decodes
  // back to "%41", whereas sent unchanged it would decode to "A". The CJK row shows that escaping
  // works on UTF-8 bytes: "猫" becomes the three escapes %E7%8C%AB.
  const Case cases[] = {
      {"blanks", {.filename = "a b.png", .subfolder = "sub dir"}, "t 1",
       "/view?filename=a%20b.png&subfolder=sub%20dir&type=output", "/ws?clientId=ostrel-t%201-0"},
      {"hash", {.filename = "#1.png", .subfolder = "x#y"}, "t#1",
       "/view?filename=%231.png&subfolder=x%23y&type=output", "/ws?clientId=ostrel-t%231-0"},
      {"question mark", {.filename = "q.png", .subfolder = "why?", .type = "temp?"}, "t?1",
       "/view?filename=q.png&subfolder=why%3F&type=temp%3F", "/ws?clientId=ostrel-t%3F1-0"},
      {"ampersand and equals", {.filename = "a&b=c.png", .subfolder = "&type=temp"}, "t&x=1",
       "/view?filename=a%26b%3Dc.png&subfolder=%26type%3Dtemp&type=output", "/ws?clientId=ostrel-t%26x%3D1-0"},
      {"percent", {.filename = "100%.png", .subfolder = "%41"}, "t%41",
       "/view?filename=100%25.png&subfolder=%2541&type=output", "/ws?clientId=ostrel-t%2541-0"},
      {"plus", {.filename = "a+b.png", .subfolder = "+"}, "t+1",
       "/view?filename=a%2Bb.png&subfolder=%2B&type=output", "/ws?clientId=ostrel-t%2B1-0"},
      {"CJK", {.filename = "猫 1.png", .subfolder = "子目录"}, "任务",
       "/view?filename=%E7%8C%AB%201.png&subfolder=%E5%AD%90%E7%9B%AE%E5%BD%95&type=output",
       "/ws?clientId=ostrel-%E4%BB%BB%E5%8A%A1-0"},
      {"slash", {.filename = "sub/nested.png", .subfolder = "a/b"}, "t/1",
       "/view?filename=sub%2Fnested.png&subfolder=a%2Fb&type=output", "/ws?clientId=ostrel-t%2F1-0"},
      {"only unreserved, empty subfolder and type", {.filename = "AZaz09-._~.png", .type = ""}, "T-1._~",
       "/view?filename=AZaz09-._~.png&subfolder=&type=", "/ws?clientId=ostrel-T-1._~-0"},
  };
  for (const auto& c : cases) {
    testing::FakeComfy comfy;
    // Two trailing slashes this time; the targets in the table still begin with a single one.
    config_.comfy_url = comfy.url("//");
    task_.task_id = c.task_id;
    FakeComfyImage image = c.image;
    image.bytes = testing::png_image(2, 2);
    comfy.set_run({.outputs = {{"9", {image}}}});

    auto artifacts = artifacts_of(road());
    ASSERT_EQ(artifacts.size(), 1u) << c.label << ": the fake found the image by the decoded names";
    std::vector<std::string> downloads;
    for (const auto& request : comfy.requests()) {
      // path() leaves the query out and serves to pick the downloads; the target keeps it in its
      // escaped form, which is what the table compares.
      if (request.path() == "/view") downloads.push_back(request.target);
    }
    EXPECT_EQ(downloads, std::vector<std::string>{c.view}) << c.label;
    ASSERT_TRUE(comfy.wait_until([](const testing::FakeComfy& fake) { return !fake.ws_targets().empty(); }))
        << c.label;
    EXPECT_EQ(comfy.ws_targets(), std::vector<std::string>{c.socket}) << c.label;
  }
}

TEST_F(ComfyRoad, TheListenersNotesReachTheProgressAndItsFilesAreRemembered) {
  std::vector<FakeComfyOutput> outputs{{"9", {{.filename = "out.png", .bytes = testing::png_image(8, 8)}}}};
  auto messages = testing::comfy_run_messages("prompt-1", outputs, 2);
  std::vector<std::string> expected_notes;
  // The expected texts come from the parser itself, so this test checks that notes are delivered
  // and in what order, not how they are worded. value() also demands that each scripted message
  // yields a note.
  for (const auto& message : messages) expected_notes.push_back(comfy_ws_message(message).value().message);
  comfy_.set_run({.outputs = outputs, .ws_messages = messages});
  // Without the hold the polls could finish the road before the socket had delivered its messages,
  // and the wait below might never be satisfied.
  comfy_.hold_history();

  auto result = start_road();
  // Every note has gone through, and a poll after the executed note has seen its files.
  ASSERT_TRUE(progress_.wait_for([&](const std::vector<std::string>& seen) {
    return std::ranges::all_of(expected_notes, [&](const auto& note) { return contains(seen, note); }) &&
           contains(seen, "等待产物落盘");
  }));
  comfy_.release_history();
  EXPECT_EQ(artifacts_of(result.get()).size(), 1u);

  auto seen = progress_.messages();
  std::vector<std::string> in_order;
  // The log also holds the road's own updates, so only texts that belong to the listener are kept.
  // Repeats are kept too, so a note delivered twice would make the lists differ.
  std::ranges::copy_if(seen, std::back_inserter(in_order),
                       [&](const auto& text) { return contains(expected_notes, text); });
  EXPECT_EQ(in_order, expected_notes) << "notes reach the progress in the order ComfyUI sent them";
  // If the executed note were missing, find() would give the end of the list, which lies behind
  // the waiting note, and the comparison below would fail as it should.
  auto executed = std::ranges::find(seen, "产出 1 个文件");
  auto waiting = std::ranges::find(seen, "等待产物落盘");
  EXPECT_LT(executed - seen.begin(), waiting - seen.begin()) << "files are remembered only from the executed note on";
}

TEST_F(ComfyRoad, TheClosedSocketBecomesOneUpdateAndThePollsGoOn) {
  // The history is held as well, so the road is still running when the socket closes. Releasing it
  // afterwards shows that the polls alone carry the road to its artifact.
  comfy_.set_run({.outputs = {{"9", {{.filename = "out.png", .bytes = testing::png_image(8, 8)}}}}, .ws_close = true});
  comfy_.hold_history();
  auto result = start_road();
  ASSERT_TRUE(progress_.wait_for([](const std::vector<std::string>& seen) { return contains(seen, "WS 关闭"); }));
  comfy_.release_history();
  EXPECT_EQ(artifacts_of(result.get()).size(), 1u);
  auto updates = progress_.updates();
  auto closing = std::ranges::find(updates, std::string("WS 关闭"), &ProgressUpdate::message);
  ASSERT_NE(closing, updates.end());
  EXPECT_EQ(closing->phase, ShardPhase::Executing);
  EXPECT_FLOAT_EQ(closing->progress, 0.0f);
}

TEST_F(ComfyRoad, FinishesThroughThePollsWhenTheSocketNeverOpens) {
  testing::HttpServer not_a_socket;  // refuses the opening handshake with a 404
  // A configured socket address replaces the one derived from comfy_url, and no clientId is added
  // to it: the server sees plain "/ws".
  config_.comfy_ws_url = "ws://127.0.0.1:" + std::to_string(not_a_socket.port()) + "/ws";
  comfy_.set_run({.outputs = {{"9", {{.filename = "out.png", .bytes = testing::png_image(8, 8)}}}},
                  .ws_messages = {testing::comfy_message("execution_start", Json::object())}});
  EXPECT_EQ(artifacts_of(road()).size(), 1u);
  EXPECT_TRUE(comfy_.ws_targets().empty());
  EXPECT_FALSE(contains(progress_.messages(), "开始执行工作流"));
  ASSERT_TRUE(not_a_socket.wait_for_requests(1, 20s));
  EXPECT_EQ(not_a_socket.requests().at(0).target, "/ws") << "the configured URL is used as given";
}

// Three helpers build on each other: upload() takes the digest from the bytes it stores,
// upload_as_verified() lets a test claim another digest, and send() takes a path as it is, so the
// file may even be absent.
class InputUpload : public ComfyRoad {
 protected:
  // Stores the bytes as a shard's own copy of the input, a temporary beside its name, and
  // uploads them with their digest.
  std::expected<void, TaskError> upload(std::string_view name, std::string_view bytes) {
    return upload_as_verified(name, bytes, sha256_hex(bytes));
  }

  std::expected<void, TaskError> upload_as_verified(std::string_view name, std::string_view bytes,
                                                    const std::string& verified_sha256) {
    std::filesystem::create_directories(work_.path() / "inputs");
    auto file = work_temporary(work_.path() / "inputs");
    // Expected rather than asserted, because gtest's fatal assertions need a function that returns
    // void.
    EXPECT_TRUE(write_file_bytes(file, bytes));
    return send(name, file, verified_sha256);
  }

  std::expected<void, TaskError> send(std::string_view name, const std::filesystem::path& file,
                                      const std::string& sha256) {
    // The client is a temporary and the name is only a view. Both stay valid because run() returns
    // the upload's result, so the coroutine has ended before this expression does.
    return runtime_.run(upload_input_image(ServiceClient::create(comfy_.url(), http_), name, file, sha256));
  }
};

TEST_F(InputUpload, OverwritesASameNamedFileAndChecksTheStoredName) {
  const std::string image = testing::png_image(4, 4, 1);
  struct Case {
    const char* name;
    std::optional<std::string> already_there;
  };
  // The cases share one fake, so in.png exists from the first upload on; put_input() then sets
  // what the next upload has to replace. Identical content and different content must both end as
  // the new image under the same name.
  const Case cases[] = {{"new file", std::nullopt},
                        {"same content there", image},
                        {"other content there", testing::png_image(4, 4, 9)}};
  for (const auto& c : cases) {
    if (c.already_there) comfy_.put_input("in.png", *c.already_there);
    auto uploaded = upload("in.png", image);
    EXPECT_TRUE(uploaded.has_value()) << c.name << ": " << (uploaded ? "" : uploaded.error().detail.value_or(""));
    EXPECT_EQ(comfy_.input("in.png"), image) << c.name;
    // "in (1).png" is the name the fake picks when it may not overwrite, so its absence shows that
    // the overwrite field was sent and understood.
    EXPECT_FALSE(comfy_.input("in (1).png").has_value()) << c.name;
  }
  auto request = comfy_.requests().back();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path(), "/upload/image");
  EXPECT_EQ(request.header("content-type"), "multipart/form-data; boundary=----ostrelboundary7f3a");
  const std::array<MultipartField, 1> overwrite{MultipartField{"overwrite", "true"}};
  // The whole form is compared byte for byte, so the boundary, the order of the parts and the
  // image's type are all fixed by this check.
  EXPECT_EQ(request.body, multipart_body(UPLOAD_BOUNDARY, overwrite, {"image", "in.png", "image/png", image}));
}

TEST_F(InputUpload, WithoutOverwriteTheFakeStoresOtherContentUnderANewName) {
  comfy_.put_input("in.png", "old content");
  HttpRequest request;
  request.method = HttpMethod::POST;
  request.url = comfy_.url("/upload/image");
  request.headers = {{"content-type", multipart_content_type("b")}};
  // The empty field list leaves "overwrite" out, and the boundary must be the one named in the
  // content type. This pins down the fake's renaming, on which the check for "in (1).png" in the
  // overwrite test depends.
  request.body = multipart_body("b", {}, {"image", "in.png", "image/png", "new content"});
  auto reply = runtime_.run(http_->send(request));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->json().value(), (Json{{"name", "in (1).png"}, {"subfolder", ""}, {"type", "input"}}));
  EXPECT_EQ(comfy_.input("in.png"), "old content");
  EXPECT_EQ(comfy_.input("in (1).png"), "new content");
}

TEST_F(InputUpload, FailsWhenTheUploadDoesNotLandUnderItsName) {
  struct Case {
    const char* name;
    testing::FakeComfyReply reply;
    TaskErrorKind kind;
    const char* detail;
  };
  // A reply with status 200 is not enough: the name in it must be the one that was asked for,
  // since a workflow that refers to in.png would otherwise read another file. For a refused upload
  // the kind follows from the body, here "disk full".
  const Case cases[] = {
      {"stored under another name", {200, R"({"name":"in (1).png","subfolder":"","type":"input"})"},
       TaskErrorKind::Internal, "ComfyUI 把输入 in.png 存成了 in (1).png"},
      {"reply without a name", {200, "OK", "text/plain"}, TaskErrorKind::Internal,
       "ComfyUI /upload/image 未返回文件名: OK"},
      {"refused", {500, "disk full", "text/plain"}, TaskErrorKind::DiskFull, "HTTP 500: disk full"},
  };
  for (const auto& c : cases) {
    comfy_.override_reply("POST", "/upload/image", c.reply);
    auto uploaded = upload("in.png", "bytes");
    ASSERT_FALSE(uploaded.has_value()) << c.name;
    EXPECT_EQ(uploaded.error().kind, c.kind) << c.name;
    EXPECT_EQ(uploaded.error().detail, c.detail) << c.name;
  }
  // Nothing answers here, so there is no HTTP status to report and the failure gets a kind of its
  // own, apart from the refusals above.
  testing::RefusedPort closed;
  auto file = work_.path() / "in.png";
  ASSERT_TRUE(write_file_bytes(file, "bytes"));
  auto unreachable =
      runtime_.run(upload_input_image(ServiceClient::create(closed.url(), http_), "in.png", file, sha256_hex("bytes")));
  ASSERT_FALSE(unreachable.has_value());
  EXPECT_EQ(unreachable.error().kind, TaskErrorKind::FacilityUnreachable);
}

TEST_F(InputUpload, ComfyNeverStoresAFileThatIsNoLongerTheVerifiedOne) {
  const std::string verified = testing::png_image(4, 4, 1);
  const std::string swapped = testing::png_image(4, 4, 2);  // same length, other bytes
  // Claims the digest of one image while the stored copy holds the other. Since both have the same
  // length, only a digest taken over the bytes being sent can tell them apart.
  auto changed = upload_as_verified("in.png", swapped, sha256_hex(verified));
  ASSERT_FALSE(changed.has_value());
  EXPECT_EQ(changed.error().message, "输入文件已被改动");
  EXPECT_EQ(changed.error().detail, path_to_utf8(work_.path() / "inputs" / "in.png") + ": 期望 " +
                                        sha256_hex(verified) + " 实际 " + sha256_hex(swapped))
      << "the input is named, not the copy the bytes came from";
  // No file was ever written at this path, so the upload fails on opening it. The message differs
  // from that of a changed file, and the detail ends with the system's own reason.
  auto missing = send("gone.png", work_.path() / "inputs" / "gone.png", sha256_hex(verified));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "输入文件读不到");
  EXPECT_TRUE(missing.error().detail->ends_with("gone.png: No such file or directory")) << *missing.error().detail;
  EXPECT_FALSE(comfy_.input("in.png").has_value()) << "no whole form reached ComfyUI";
}

}  // namespace
}  // namespace ostrel
