#include "protocol/task_assign.hpp"

#include <array>

namespace ostrel {

Decoded<ShardRef> ShardRef::from_json(const Json& value) {
  static constexpr std::array fields{
      field<&ShardRef::index>("index"),
      field<&ShardRef::count>("count"),
  };
  return decode_record(value, "ShardRef", fields);
}

Decoded<WorkflowPayload> WorkflowPayload::from_json(const Json& value) {
  static constexpr std::array fields{
      field<&WorkflowPayload::format>("format"),
      field<&WorkflowPayload::body>("body"),
      field<&WorkflowPayload::template_id>("template_id"),
      field<&WorkflowPayload::template_version>("template_version"),
  };
  return decode_record(value, "WorkflowPayload", fields);
}

Decoded<InputPayload> InputPayload::from_json(const Json& value) {
  static constexpr std::array fields{
      field<&InputPayload::name>("name"),
      field<&InputPayload::url>("url"),
      field<&InputPayload::sha256>("sha256"),
      field<&InputPayload::bytes>("bytes"),
  };
  return decode_record(value, "InputPayload", fields);
}

Decoded<ModelRef> ModelRef::from_json(const Json& value) {
  static constexpr std::array fields{
      field<&ModelRef::name>("name"),
      field<&ModelRef::sha256>("sha256"),
      field<&ModelRef::bytes>("bytes"),
      field<&ModelRef::kind>("kind"),
  };
  return decode_record(value, "ModelRef", fields);
}

Decoded<RequiresPayload> RequiresPayload::from_json(const Json& value) {
  static constexpr std::array fields{
      field<&RequiresPayload::min_vram_mb>("min_vram_mb"),
      field<&RequiresPayload::models>("models"),
      field<&RequiresPayload::custom_nodes>("custom_nodes"),
      field<&RequiresPayload::facility>("facility"),
  };
  return decode_record(value, "RequiresPayload", fields);
}

Decoded<BudgetPayload> BudgetPayload::from_json(const Json& value) {
  static constexpr std::array fields{
      field<&BudgetPayload::reliability>("reliability"),
      field<&BudgetPayload::price_usd_per_gpu_hour>("price_usd_per_gpu_hour"),
      field<&BudgetPayload::est_gpu_seconds>("est_gpu_seconds"),
      field<&BudgetPayload::max_gpu_seconds>("max_gpu_seconds"),
  };
  return decode_record(value, "BudgetPayload", fields);
}

Decoded<ArtifactUpload> ArtifactUpload::from_json(const Json& value) {
  static constexpr std::array fields{
      field<&ArtifactUpload::method>("method"),
      field<&ArtifactUpload::url>("url"),
      field<&ArtifactUpload::expires_at>("expires_at"),
  };
  return decode_record(value, "ArtifactUpload", fields);
}

Decoded<HubEndpoints> HubEndpoints::from_json(const Json& value) {
  static constexpr std::array fields{
      field<&HubEndpoints::progress>("progress"),
      field<&HubEndpoints::result>("result"),
      field<&HubEndpoints::artifact_upload>("artifact_upload"),
  };
  return decode_record(value, "HubEndpoints", fields);
}

Decoded<TaskAssign> TaskAssign::from_json(const Json& value) {
  static constexpr std::array fields{
      field<&TaskAssign::task_id>("task_id"),
      field<&TaskAssign::attempt>("attempt"),
      field<&TaskAssign::shard>("shard"),
      field<&TaskAssign::task_kind>("task_kind"),
      field<&TaskAssign::region>("region"),
      field<&TaskAssign::content_pool>("content_pool"),
      field<&TaskAssign::workflow>("workflow"),
      field<&TaskAssign::inputs>("inputs"),
      field<&TaskAssign::requires_>("requires"),
      field<&TaskAssign::budget>("budget"),
      field<&TaskAssign::deadline_s>("deadline_s"),
      field<&TaskAssign::idempotency_key>("idempotency_key"),
      field<&TaskAssign::hub>("hub"),
  };
  return decode_record(value, "TaskAssign", fields);
}

}  // namespace ostrel
