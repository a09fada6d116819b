#include "runtime/shard_inputs.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/text.hpp"
#include "runtime/file_names.hpp"
#include "runtime/work_dir.hpp"

namespace ostrel {
namespace {

TaskError unsafe_input_name(std::string_view name) {
  return TaskError::from_kind(TaskErrorKind::Internal).with_detail("输入文件名不安全: " + debug_quoted(name));
}

TaskError unwritable(const std::filesystem::path& shown_as, std::error_code cause) {
  return TaskError::from_kind(TaskErrorKind::Internal)
      .with_detail(fmt::format("输入文件写入失败: {}: {}", path_to_utf8(shown_as), cause.message()));
}

// The stored name points at the shard's verified copy: a second link to the same bytes, put in
// place by a rename (a copy where the file system has no links).
std::expected<void, std::error_code> store_under_name(const std::filesystem::path& own,
                                                      const std::filesystem::path& stored) {
  auto linked = work_temporary(stored.parent_path());
  std::error_code error;
  std::filesystem::create_hard_link(own, linked, error);
  if (error) std::filesystem::copy_file(own, linked, std::filesystem::copy_options::overwrite_existing, error);
  if (error) return std::unexpected(error);
  auto moved = move_file_over(linked, stored);
  if (!moved) std::filesystem::remove(linked, error);
  return moved;
}

}  // namespace

boost::asio::awaitable<std::expected<std::string, TaskError>> download_input(HttpTransport& http,
                                                                             const InputPayload& input,
                                                                             const std::filesystem::path& file,
                                                                             const std::filesystem::path& shown_as,
                                                                             std::uint64_t timeout_ms) {
  HttpRequest request;
  request.url = input.url;
  request.timeout_ms = timeout_ms;
  request.save_to = file;
  auto reply = co_await http.send(std::move(request));
  if (!reply) {
    if (const auto& fault = reply.error().file) co_return std::unexpected(unwritable(shown_as, fault->cause));
    co_return std::unexpected(TaskError::from_http_error(reply.error()));
  }
  if (!reply->is_success()) co_return std::unexpected(TaskError::from_http_status(reply->status, reply->text()));
  // Compared as given: the hub's digests are lower-case hex, like ours.
  if (!input.sha256.empty() && reply->saved_sha256 != input.sha256) {
    co_return std::unexpected(
        TaskError::create(TaskErrorKind::Internal, "输入文件校验和不匹配")
            .with_detail(fmt::format("{}: 期望 {} 实际 {}", input.name, input.sha256, reply->saved_sha256)));
  }
  co_return std::move(reply->saved_sha256);
}

void ShardFiles::remove_all() {
  for (const auto& file : files_) {
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
  }
  files_.clear();
}

boost::asio::awaitable<Step<std::vector<VerifiedInput>>> fetch_inputs(const ShardContext& shard, ShardFiles& own) {
  std::vector<VerifiedInput> fetched;
  const auto& inputs = shard.task.inputs;
  if (inputs.empty()) co_return fetched;
  shard.progress(ShardPhase::Downloading, 0.05f, fmt::format("拉取 {} 个输入文件", inputs.size()));
  std::vector<std::string> names;
  for (const auto& input : inputs) {
    auto name = safe_file_name(input.name);
    if (!name) co_return step_failed(unsafe_input_name(input.name));
    names.push_back(std::move(*name));
  }
  auto make_folder = [&folder = shard.config.work_dir] { ensure_dir(folder); };  // a failure shows in the first write
  co_await shard.pool.run(std::move(make_folder));
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    if (shard.stop.should_stop()) co_return step_stopped();
    auto stored = shard.config.work_dir / path_from_utf8(names[i]);
    // A name of its own beside the input's, so two shards fetching the same name never write one file.
    auto name_arriving = [&folder = shard.config.work_dir] { return work_temporary(folder); };
    auto arriving = co_await shard.pool.run(std::move(name_arriving));
    own.keep(arriving);  // whatever comes of the download, the run removes the file
    auto digest = co_await download_input(*shard.http, inputs[i], arriving, stored, shard.limits.input_download_ms);
    if (digest) {
      auto settle = [&digest, &arriving, &stored] {
        if (auto linked = store_under_name(arriving, stored); !linked) {
          digest = std::unexpected(unwritable(stored, linked.error()));
        }
      };
      co_await shard.pool.run(std::move(settle));
    }
    if (!digest) co_return step_failed(std::move(digest.error()));
    fetched.push_back({std::move(names[i]), std::move(*digest), std::move(arriving)});
    float fraction = std::min(1.0f, 0.05f + 0.05f * static_cast<float>(i + 1) / static_cast<float>(inputs.size()));
    shard.progress(ShardPhase::Downloading, fraction, "已拉取 " + inputs[i].name);
  }
  co_return fetched;
}

}  // namespace ostrel
