/*
 * Copies data between hub messages and the executor's records, with no input or output and no
 * shared state. An assignment goes in as a ShardTask; progress updates, outcomes and refusals come
 * back as messages. The task id, attempt and shard index of those messages come from the caller,
 * beside the update, outcome or error being converted.
 */
#include "runner/convert.hpp"

#include <utility>
#include <vector>

namespace ostrel {

ShardTask build_shard_input(const TaskAssign& assign) {
  ShardTask task;
  task.task_id = assign.task_id;
  task.attempt = assign.attempt;
  task.shard_index = assign.shard.index;
  task.task_kind = assign.task_kind;
  task.workflow = assign.workflow;
  task.inputs = assign.inputs.value_or(std::vector<InputPayload>{});
  // Without this block the task keeps its default requirements, so an assignment with no
  // "requires" and one with an empty "requires" give equal tasks.
  if (assign.requires_) {
    const auto& needs = *assign.requires_;
    task.requires_.min_vram_mb = needs.min_vram_mb;
    task.requires_.models = needs.models.value_or(std::vector<ModelRef>{});
    task.requires_.custom_nodes = needs.custom_nodes.value_or(std::vector<std::string>{});
    task.requires_.facility = needs.facility;
  }
  task.max_gpu_seconds = assign.budget.max_gpu_seconds;
  // Both levels are optional. With no target set, the ComfyUI road still downloads the outputs but
  // skips uploading them as it goes.
  if (assign.hub && assign.hub->artifact_upload) {
    const auto& upload = *assign.hub->artifact_upload;
    task.artifact_upload = UploadTarget{upload.method, upload.url};
  }
  return task;
}

TaskResult task_result_from_outcome(std::string task_id, std::uint32_t attempt, std::uint32_t shard_index,
                                    const ShardOutcome& outcome) {
  TaskResult result;
  result.task_id = std::move(task_id);
  result.attempt = attempt;
  result.shard_index = shard_index;
  result.status = std::string(shard_status_text(outcome.status));
  // An empty list leaves the field unset, so the key is missing from the JSON instead of appearing
  // as [].
  if (!outcome.artifacts.empty()) {
    std::vector<Json> artifacts;
    artifacts.reserve(outcome.artifacts.size());
    for (const auto& artifact : outcome.artifacts) artifacts.push_back(artifact.to_json());
    result.artifacts = std::move(artifacts);
  }
  result.gpu_seconds = outcome.gpu_seconds;
  // Goes by the error's presence, not by the status: a failed upload sends its artifacts and its
  // error together.
  if (outcome.error) result.error = outcome.error->to_json();
  result.metrics = outcome_metrics_json(outcome);
  result.reproducibility = reproducibility_json(outcome.reproducibility);
  return result;
}

TaskProgress task_progress_from_update(std::string task_id, std::uint32_t attempt, std::uint32_t shard_index,
                                       ProgressUpdate update) {
  TaskProgress message;
  message.task_id = std::move(task_id);
  message.attempt = attempt;
  message.shard_index = shard_index;
  message.phase = std::string(shard_phase_text(update.phase));
  message.progress = update.progress;
  message.message = std::move(update.message);
  message.gpu_seconds_elapsed = update.elapsed_s;
  message.charged_seconds_hint = update.elapsed_s;
  message.eta_s = update.eta_s;
  return message;
}

TaskResult refused_task_result(std::string task_id, std::uint32_t attempt, std::uint32_t shard_index,
                               const TaskError& error) {
  TaskResult refusal;
  refusal.task_id = std::move(task_id);
  refusal.attempt = attempt;
  refusal.shard_index = shard_index;
  // Spelled by the same function as a finished shard's status, so a refusal and a preempted run
  // read alike to the hub.
  refusal.status = std::string(shard_status_text(ShardStatus::Preempted));
  refusal.gpu_seconds = 0.0;
  refusal.error = error.to_json();
  return refusal;
}

}  // namespace ostrel
