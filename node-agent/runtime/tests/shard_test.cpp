#include "runtime/shard.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "base/digest.hpp"
#include "base/json.hpp"
#include "runtime/executor.hpp"
#include "runtime/progress.hpp"
#include "tests/fixtures/json_text.hpp"

namespace ostrel {
namespace {

using testing::parse_test_json;

// A PNG signature and IHDR chunk header for a width × height image, cut to length bytes.
std::string png_head(std::uint32_t width, std::uint32_t height, std::size_t length) {
  std::string bytes("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16);
  for (std::uint32_t n : {width, height}) {
    for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<char>((n >> shift) & 0xFF));
  }
  bytes += std::string(8, '\0');  // rest of the chunk
  bytes.resize(length);
  return bytes;
}

TEST(ArtifactFromBytes, NameDigestSizeAndPngSize) {
  struct Case {
    const char* name;
    const char* given;
    std::string content;
    const char* kept;
    std::optional<std::uint32_t> width;
    std::optional<std::uint32_t> height;
  };
  std::string not_ihdr = png_head(8, 8, 24);
  not_ihdr.replace(12, 4, "IDAT");
  const Case cases[] = {
      {"24-byte PNG header", "out/ComfyUI_0001.png", png_head(1024, 768, 24), "ComfyUI_0001.png", 1024, 768},
      {"large sizes read big-endian", "a.png", png_head(0x01020304, 0xA0B0C0D0, 32), "a.png", 0x01020304,
       0xA0B0C0D0},
      {"23 bytes are too few", "a/b/c.png", png_head(64, 64, 23), "c.png", std::nullopt, std::nullopt},
      {"another first chunk", "x.png", not_ihdr, "x.png", std::nullopt, std::nullopt},
      {"not a PNG", "answer.txt", "hello", "answer.txt", std::nullopt, std::nullopt},
      {"a backslash is no separator", "dir\\file.png", "", "dir\\file.png", std::nullopt, std::nullopt},
      {"trailing slash leaves an empty name", "dir/", "", "", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto artifact = Artifact::from_bytes(c.given, c.content, "image/png");
    EXPECT_EQ(artifact.name, c.kept) << c.name;
    EXPECT_EQ(artifact.sha256, sha256_hex(c.content)) << c.name;
    EXPECT_EQ(artifact.bytes, c.content.size()) << c.name;
    EXPECT_EQ(artifact.mime, "image/png") << c.name;
    EXPECT_FALSE(artifact.url.has_value()) << c.name;
    EXPECT_EQ(artifact.width, c.width) << c.name;
    EXPECT_EQ(artifact.height, c.height) << c.name;
  }
}

TEST(ArtifactJson, LeavesOutAbsentMembers) {
  Artifact bare{"a.txt", "ab", std::nullopt, std::nullopt, std::nullopt, std::nullopt, 3};
  EXPECT_EQ(to_compact(bare.to_json()), R"({"bytes":3,"name":"a.txt","sha256":"ab"})");
  Artifact full{"a.png", "cd", "https://u/cd", "image/png", 512, 256, 9};
  EXPECT_EQ(to_compact(full.to_json()),
            R"({"bytes":9,"height":256,"mime":"image/png","name":"a.png","sha256":"cd","url":"https://u/cd",)"
            R"("width":512})");
}

TEST(ReproducibilityJson, SeedAlwaysHashesWhenAny) {
  EXPECT_EQ(to_compact(reproducibility_json({})), R"({"seed":null})");
  EXPECT_EQ(to_compact(reproducibility_json({-7, {"h1", "h2"}, "wd"})),
            R"({"model_hashes":["h1","h2"],"seed":-7,"workflow_sha256":"wd"})");
}

TEST(WorkflowDigest, HashesTheCompactSortedText) {
  auto body = parse_test_json(R"({"b": [1, 2.0, "é\u0001\n"], "a": {"z": null, "y": 1e20}})");
  EXPECT_EQ(workflow_sha256(body), sha256_hex(R"({"a":{"y":1e20,"z":null},"b":[1,2.0,"é\u0001\n"]})"));
}

TEST(WorkflowSeed, FirstIntegerSeedInKeyOrder) {
  struct Case {
    const char* name;
    const char* body;
    std::optional<std::int64_t> seed;
  };
  const Case cases[] = {
      {"float seed falls back to noise_seed", R"({"1":{"inputs":{"seed":1.5,"noise_seed":7}}})", 7},
      {"too large a seed passes to the next node",
       R"({"1":{"inputs":{"seed":18446744073709551615}},"2":{"inputs":{"seed":42}}})", 42},
      {"key order, not text order", R"({"9":{"inputs":{"seed":9}},"10":{"inputs":{"seed":10}}})", 10},
      {"negative seed", R"({"3":{"inputs":{"seed":-5}}})", -5},
      {"largest signed seed", R"({"3":{"inputs":{"seed":9223372036854775807}}})", INT64_MAX},
      {"text seed", R"({"3":{"inputs":{"seed":"5"}}})", std::nullopt},
      {"nodes without inputs", R"({"1":{"class_type":"X"},"2":[],"3":{"inputs":[]}})", std::nullopt},
      {"not an object", "[1]", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(workflow_seed(parse_test_json(c.body)), c.seed) << c.name;
}

TEST(Sd15Workflow, NeedsIntegerWidthAndHeightOf512InOneNode) {
  struct Case {
    const char* body;
    bool is_512;
  };
  const Case cases[] = {
      {R"({"5":{"inputs":{"width":512,"height":512}}})", true},
      {R"({"1":{"inputs":{}},"5":{"inputs":{"width":512,"height":512,"batch_size":1}}})", true},
      {R"({"5":{"inputs":{"width":512.0,"height":512}}})", false},
      {R"({"5":{"inputs":{"width":512,"height":768}}})", false},
      {R"({"5":{"inputs":{"width":512}},"6":{"inputs":{"height":512}}})", false},
      {"null", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_sd15_512_workflow(parse_test_json(c.body)), c.is_512) << c.body;
}

TEST(StatusAndPhaseTexts, AsWrittenOnTheWire) {
  EXPECT_EQ(shard_status_text(ShardStatus::Succeeded), "succeeded");
  EXPECT_EQ(shard_status_text(ShardStatus::Failed), "failed");
  EXPECT_EQ(shard_status_text(ShardStatus::Preempted), "preempted");
  EXPECT_EQ(shard_status_text(ShardStatus::Cancelled), "cancelled");
  const char* phases[] = {"validating", "preparing", "downloading", "executing", "uploading", "done"};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(shard_phase_text(static_cast<ShardPhase>(i)), phases[i]);
}

TEST(ProgressUpdate, ClampsProgressAndRoundsElapsed) {
  struct Case {
    float progress;
    double elapsed;
    float sent_progress;
    double sent_elapsed;
  };
  const Case cases[] = {
      {1.3f, 0.004, 1.0f, 0.0},
      {-0.2f, 12.346, 0.0f, 12.35},
      {0.5f, 0.005, 0.5f, 0.01},
  };
  for (const auto& c : cases) {
    auto update = progress_update(ShardPhase::Executing, c.progress, "m", std::chrono::duration<double>(c.elapsed));
    EXPECT_EQ(update.progress, c.sent_progress) << c.progress;
    EXPECT_EQ(update.elapsed_s, c.sent_elapsed) << c.elapsed;
    EXPECT_FALSE(update.eta_s.has_value());
  }

  std::vector<ProgressUpdate> sent;
  emit_progress([&](ProgressUpdate u) { sent.push_back(std::move(u)); }, ShardPhase::Downloading, 2.0f, "下载输入 1/2",
                ShardClock::now());
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].phase, ShardPhase::Downloading);
  EXPECT_EQ(sent[0].progress, 1.0f);
  EXPECT_EQ(sent[0].message, "下载输入 1/2");

  auto note = StageNote::create(ShardPhase::Executing, -1.0f, "排队中");
  EXPECT_EQ(note, (StageNote{"排队中", {}, 0.0f, ShardPhase::Executing}));
}

TEST(ExecutorConfig, Defaults) {
  ExecutorConfig config;
  EXPECT_EQ(config.comfy_url, "http://127.0.0.1:8188");
  EXPECT_EQ(config.llm_url, "http://127.0.0.1:11434");
  EXPECT_EQ(config.work_dir, "/tmp/ostrel-work");
  EXPECT_FALSE(config.comfy_ws_url.has_value());
  EXPECT_EQ(config.poll_interval, std::chrono::milliseconds(500));
  EXPECT_EQ(config.max_wait, std::chrono::seconds(21600));
  EXPECT_EQ(config.vram_mb, 0u);
  EXPECT_EQ(config.min_free_disk_gb, 1.0);
  EXPECT_TRUE(config.record_samples);
  EXPECT_EQ(config.state.folder(), "/tmp/ostrel-state");
}

}  // namespace
}  // namespace ostrel
