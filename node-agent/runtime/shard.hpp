#pragma once
// What the executor is given for one shard and what it gives back: the task, the outcome with
// its produced files and reproducibility record, and the JSON forms they take in a task.result.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/time.hpp"
#include "protocol/task_assign.hpp"
#include "runtime/progress.hpp"
#include "runtime/task_error.hpp"

namespace ostrel {

// Where produced files go: method "POST" or "PUT" in any case, url possibly holding "{sha256}".
struct UploadTarget {
  std::string method;
  std::string url;

  bool operator==(const UploadTarget&) const = default;
};

// What an assignment requires of the machine. The assignment's own record keeps absent lists
// absent; here they are plain lists, empty when the hub gave none.
struct ShardRequirements {
  std::optional<std::uint64_t> min_vram_mb;
  std::vector<ModelRef> models;
  std::vector<std::string> custom_nodes;
  std::optional<std::string> facility;

  bool operator==(const ShardRequirements&) const = default;
};

// The executor's view of one assignment.
struct ShardTask {
  std::string task_id;
  std::uint32_t attempt = 0;
  std::uint32_t shard_index = 0;
  std::string task_kind;
  WorkflowPayload workflow;
  std::vector<InputPayload> inputs;
  ShardRequirements requires_;  // the assignment's "requires"; the word is taken in C++
  std::optional<double> max_gpu_seconds;
  std::optional<UploadTarget> artifact_upload;

  bool operator==(const ShardTask&) const = default;
};

enum class ShardStatus { Succeeded, Failed, Preempted, Cancelled };

// "succeeded", "failed", "preempted", "cancelled".
std::string_view shard_status_text(ShardStatus status);

// One produced file.
struct Artifact {
  std::string name;    // without any folder part
  std::string sha256;  // lower-case hex of the content
  std::optional<std::string> url;
  std::optional<std::string> mime;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::uint64_t bytes = 0;

  // The name's part after its last "/", the content's digest and length, and the size of a
  // PNG image when the content starts with a PNG header.
  static Artifact from_bytes(std::string_view name, std::string_view content, std::string mime);

  // name, sha256, bytes, then url, width, height, mime when present.
  Json to_json() const;

  bool operator==(const Artifact&) const = default;
};

struct OutcomeMetrics {
  std::optional<std::string> started_at;
  std::optional<std::string> finished_at;
  std::optional<std::uint64_t> peak_vram_mb;
  std::optional<double> cold_start_s;

  bool operator==(const OutcomeMetrics&) const = default;
};

// What identifies the work that was run.
struct Reproducibility {
  std::optional<std::int64_t> seed;
  std::vector<std::string> model_hashes;  // the sha256 of each required model, in order
  std::optional<std::string> workflow_sha256;

  bool operator==(const Reproducibility&) const = default;
};

struct ShardOutcome {
  OutcomeMetrics metrics;
  Reproducibility reproducibility;
  std::vector<Artifact> artifacts;
  std::optional<TaskError> error;
  double gpu_seconds = 0.0;
  ShardStatus status = ShardStatus::Failed;

  bool operator==(const ShardOutcome&) const = default;
};

// started_at, finished_at, peak_vram_mb, cold_start_s, each only when present.
Json outcome_metrics_json(const ShardOutcome& outcome);

// seed always (null when absent), workflow_sha256 when present, model_hashes when not empty.
Json reproducibility_json(const Reproducibility& record);

// The digest of a workflow body: SHA-256 of its compact JSON text, keys sorted.
std::string workflow_sha256(const Json& body);

// The seed of the first node, in key order, whose inputs hold an integer seed (else
// noise_seed) that fits a signed 64-bit number.
std::optional<std::int64_t> workflow_seed(const Json& body);

// Whether some node asks for a 512 × 512 image (integers, not floats).
bool is_sd15_512_workflow(const Json& body);

}  // namespace ostrel
