#pragma once
// The production executor: a shard's run, the steps around the two roads. It checks that this
// machine can take the shard, fetches and verifies the inputs, hands the work to the ComfyUI or
// the LLM road, makes sure every produced file reaches the upload target, reports progress on
// the way, charges the road's time and feeds the benchmark history.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "protocol/task_assign.hpp"
#include "runtime/executor.hpp"
#include "runtime/http.hpp"
#include "runtime/shard.hpp"
#include "runtime/task_error.hpp"

namespace ostrel {

// The time limits of a shard's own steps around its road, in milliseconds; tests shorten them.
struct ShardLimits {
  std::uint64_t reachability_ms = 300;        // GET of the chosen server's status path
  std::uint64_t input_download_ms = 120000;  // each input
  std::uint64_t final_upload_ms = UPLOAD_TIMEOUT_MS;  // each PUT of the final pass

  bool operator==(const ShardLimits&) const = default;
};

// An input as fetched: the bytes whose digest was checked, and the name it is stored under.
struct VerifiedInput {
  std::string name;   // the hub's name reduced by safe_file_name
  std::string bytes;  // kept so that what is uploaded is what was hashed
};

// GETs the input's URL and checks the body against the input's sha256 (exactly: a digest in
// upper case fails), unless that is empty. Transport errors and statuses outside 2xx become
// the usual task errors. The arguments are borrowed: await the call at once.
boost::asio::awaitable<std::expected<std::string, TaskError>> download_input(HttpTransport& http,
                                                                             const InputPayload& input,
                                                                             std::uint64_t timeout_ms);

// "已超预算 600s，本分片按 700.0s 结算": the budget in its shortest decimal form, the charge
// with one decimal.
std::string budget_notice(double max_gpu_seconds, double gpu_seconds);

class ShardExecutor final : public Executor {
 public:
  ShardExecutor(ExecutorConfig config, SharedHttpTransport http, ShardLimits limits = {});

  boost::asio::awaitable<ShardOutcome> run_shard(const ShardTask& task, ProgressSink progress,
                                                 const CancelCheck& flags) const override;

  const ExecutorConfig& config() const { return config_; }

 private:
  ExecutorConfig config_;
  SharedHttpTransport http_;
  ShardLimits limits_;
};

}  // namespace ostrel
