#include "protocol/task_assign.hpp"

namespace ostrel {

const FieldTable<ShardRef>& ShardRef::fields() {
  static const FieldTable<ShardRef> table{
      "ShardRef",
      field<&ShardRef::index>("index"),
      field<&ShardRef::count>("count"),
  };
  return table;
}

Decoded<ShardRef> ShardRef::from_json(const Json& value) { return decode_record(value, fields()); }

const FieldTable<WorkflowPayload>& WorkflowPayload::fields() {
  static const FieldTable<WorkflowPayload> table{
      "WorkflowPayload",
      field<&WorkflowPayload::format>("format"),
      field<&WorkflowPayload::body>("body"),
      field<&WorkflowPayload::template_id>("template_id"),
      field<&WorkflowPayload::template_version>("template_version"),
  };
  return table;
}

Decoded<WorkflowPayload> WorkflowPayload::from_json(const Json& value) { return decode_record(value, fields()); }

const FieldTable<InputPayload>& InputPayload::fields() {
  static const FieldTable<InputPayload> table{
      "InputPayload",
      field<&InputPayload::name>("name"),
      field<&InputPayload::url>("url"),
      field<&InputPayload::sha256>("sha256"),
      field<&InputPayload::bytes>("bytes"),
  };
  return table;
}

Decoded<InputPayload> InputPayload::from_json(const Json& value) { return decode_record(value, fields()); }

const FieldTable<RequiresPayload>& RequiresPayload::fields() {
  static const FieldTable<RequiresPayload> table{
      "RequiresPayload",
      field<&RequiresPayload::min_vram_mb>("min_vram_mb"),
      field<&RequiresPayload::models>("models"),
      field<&RequiresPayload::custom_nodes>("custom_nodes"),
      field<&RequiresPayload::facility>("facility"),
  };
  return table;
}

Decoded<RequiresPayload> RequiresPayload::from_json(const Json& value) { return decode_record(value, fields()); }

const FieldTable<BudgetPayload>& BudgetPayload::fields() {
  static const FieldTable<BudgetPayload> table{
      "BudgetPayload",
      field<&BudgetPayload::reliability>("reliability"),
      field<&BudgetPayload::price_usd_per_gpu_hour>("price_usd_per_gpu_hour"),
      field<&BudgetPayload::est_gpu_seconds>("est_gpu_seconds"),
      field<&BudgetPayload::max_gpu_seconds>("max_gpu_seconds"),
  };
  return table;
}

Decoded<BudgetPayload> BudgetPayload::from_json(const Json& value) { return decode_record(value, fields()); }

const FieldTable<ArtifactUpload>& ArtifactUpload::fields() {
  static const FieldTable<ArtifactUpload> table{
      "ArtifactUpload",
      field<&ArtifactUpload::method>("method"),
      field<&ArtifactUpload::url>("url"),
      field<&ArtifactUpload::expires_at>("expires_at"),
  };
  return table;
}

Decoded<ArtifactUpload> ArtifactUpload::from_json(const Json& value) { return decode_record(value, fields()); }

const FieldTable<HubEndpoints>& HubEndpoints::fields() {
  static const FieldTable<HubEndpoints> table{
      "HubEndpoints",
      field<&HubEndpoints::progress>("progress"),
      field<&HubEndpoints::result>("result"),
      field<&HubEndpoints::artifact_upload>("artifact_upload"),
  };
  return table;
}

Decoded<HubEndpoints> HubEndpoints::from_json(const Json& value) { return decode_record(value, fields()); }

const FieldTable<TaskAssign>& TaskAssign::fields() {
  static const FieldTable<TaskAssign> table{
      "TaskAssign",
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
  return table;
}

Decoded<TaskAssign> TaskAssign::from_json(const Json& value) { return decode_record(value, fields()); }

}  // namespace ostrel
