#pragma once
// The payload of task.assign: one shard of work the hub gives this node, and its nested
// records. All are read through their field tables (base/codec.hpp); a refusal anywhere inside,
// in a nested record or one list element, refuses the whole assignment.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/codec.hpp"
#include "base/json.hpp"
#include "protocol/outbound.hpp"

namespace ostrel {

struct ShardRef {
  std::uint32_t index = 0;
  std::uint32_t count = 0;

  static const FieldTable<ShardRef>& fields();
  static Decoded<ShardRef> from_json(const Json& value);
  bool operator==(const ShardRef&) const = default;
};

struct WorkflowPayload {
  std::string format;
  Json body;  // any value, null included: what it means is the executor's business
  std::optional<std::string> template_id;
  std::optional<std::string> template_version;

  static const FieldTable<WorkflowPayload>& fields();
  static Decoded<WorkflowPayload> from_json(const Json& value);
  bool operator==(const WorkflowPayload&) const = default;
};

// One input file the shard downloads and checks against its digest.
struct InputPayload {
  std::string name;
  std::string url;
  std::string sha256;
  std::optional<std::uint64_t> bytes;

  static const FieldTable<InputPayload>& fields();
  static Decoded<InputPayload> from_json(const Json& value);
  bool operator==(const InputPayload&) const = default;
};

struct RequiresPayload {
  std::optional<std::uint64_t> min_vram_mb;
  std::optional<std::vector<ModelRef>> models;
  std::optional<std::vector<std::string>> custom_nodes;
  std::optional<std::string> facility;

  static const FieldTable<RequiresPayload>& fields();
  static Decoded<RequiresPayload> from_json(const Json& value);
  bool operator==(const RequiresPayload&) const = default;
};

struct BudgetPayload {
  std::string reliability;
  double price_usd_per_gpu_hour = 0.0;
  std::optional<double> est_gpu_seconds;
  double max_gpu_seconds = 0.0;

  static const FieldTable<BudgetPayload>& fields();
  static Decoded<BudgetPayload> from_json(const Json& value);
  bool operator==(const BudgetPayload&) const = default;
};

// Where produced files go; only method and url reach the executor.
struct ArtifactUpload {
  std::string method;
  std::string url;
  std::optional<std::string> expires_at;

  static const FieldTable<ArtifactUpload>& fields();
  static Decoded<ArtifactUpload> from_json(const Json& value);
  bool operator==(const ArtifactUpload&) const = default;
};

struct HubEndpoints {
  std::optional<std::string> progress;
  std::optional<std::string> result;
  std::optional<ArtifactUpload> artifact_upload;

  static const FieldTable<HubEndpoints>& fields();
  static Decoded<HubEndpoints> from_json(const Json& value);
  bool operator==(const HubEndpoints&) const = default;
};

struct TaskAssign {
  std::string task_id;
  std::uint32_t attempt = 0;
  ShardRef shard;
  std::string task_kind;
  std::optional<std::string> region;
  std::optional<std::string> content_pool;
  WorkflowPayload workflow;
  std::optional<std::vector<InputPayload>> inputs;
  std::optional<RequiresPayload> requires_;  // the key "requires"; the word is taken in C++
  BudgetPayload budget;
  std::optional<std::uint64_t> deadline_s;
  std::string idempotency_key;
  std::optional<HubEndpoints> hub;

  static const FieldTable<TaskAssign>& fields();
  static Decoded<TaskAssign> from_json(const Json& value);
  bool operator==(const TaskAssign&) const = default;
};

}  // namespace ostrel
