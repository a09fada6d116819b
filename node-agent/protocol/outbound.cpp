#include "protocol/outbound.hpp"

namespace ostrel {

const FieldTable<Host>& Host::fields() {
  static const FieldTable<Host> table{
      "Host",
      field<&Host::os>("os"),
      field<&Host::os_version>("os_version"),
      field<&Host::arch>("arch"),
      field<&Host::timezone>("timezone"),
      field<&Host::is_laptop>("is_laptop"),
      field<&Host::on_battery>("on_battery"),
  };
  return table;
}

Json Host::serialize() const { return encode_record(*this, fields()); }

const FieldTable<Cpu>& Cpu::fields() {
  static const FieldTable<Cpu> table{
      "Cpu",
      field<&Cpu::vendor>("vendor"),
      field<&Cpu::model>("model"),
      field<&Cpu::physical_cores>("physical_cores"),
      field<&Cpu::logical_cores>("logical_cores"),
      field<&Cpu::base_mhz>("base_mhz"),
      field<&Cpu::max_mhz>("max_mhz"),
      field<&Cpu::features>("features"),
  };
  return table;
}

Json Cpu::serialize() const { return encode_record(*this, fields()); }

const FieldTable<Memory>& Memory::fields() {
  static const FieldTable<Memory> table{
      "Memory",
      field<&Memory::total_mb>("total_mb"),
      field<&Memory::available_mb>("available_mb"),
      field<&Memory::type>("type"),
      field<&Memory::speed_mts>("speed_mts"),
      field<&Memory::channels>("channels"),
  };
  return table;
}

Json Memory::serialize() const { return encode_record(*this, fields()); }

const FieldTable<Gpu>& Gpu::fields() {
  static const FieldTable<Gpu> table{
      "Gpu",
      field<&Gpu::index>("index"),
      field<&Gpu::vendor>("vendor"),
      field<&Gpu::model>("model"),
      field<&Gpu::vram_mb>("vram_mb"),
      field<&Gpu::driver>("driver"),
      field<&Gpu::compute_capability>("compute_capability"),
      field<&Gpu::backends>("backends"),
      field<&Gpu::pcie>("pcie"),
      field<&Gpu::power_limit_w>("power_limit_w"),
  };
  return table;
}

Json Gpu::serialize() const { return encode_record(*this, fields()); }

const FieldTable<Disk>& Disk::fields() {
  static const FieldTable<Disk> table{
      "Disk",
      field<&Disk::kind>("kind"),
      field<&Disk::capacity_gb>("capacity_gb"),
      field<&Disk::free_gb>("free_gb"),
      field<&Disk::seq_read_mbps>("seq_read_mbps"),
      field<&Disk::mount>("mount"),
  };
  return table;
}

Json Disk::serialize() const { return encode_record(*this, fields()); }

const FieldTable<Network>& Network::fields() {
  static const FieldTable<Network> table{
      "Network",
      field<&Network::up_mbps>("up_mbps"),
      field<&Network::down_mbps>("down_mbps"),
      field<&Network::nat_type>("nat_type"),
      field<&Network::public_ip>("public_ip"),
      field<&Network::rtt_ms>("rtt_ms"),
  };
  return table;
}

Json Network::serialize() const { return encode_record(*this, fields()); }

const FieldTable<Hardware>& Hardware::fields() {
  static const FieldTable<Hardware> table{
      "Hardware",
      field<&Hardware::cpu>("cpu"),
      field<&Hardware::memory>("memory"),
      field<&Hardware::gpus>("gpus"),
      field<&Hardware::disks>("disks"),
      field<&Hardware::network>("network"),
  };
  return table;
}

Json Hardware::serialize() const { return encode_record(*this, fields()); }

const FieldTable<ModelRef>& ModelRef::fields() {
  static const FieldTable<ModelRef> table{
      "ModelRef",
      field<&ModelRef::name>("name"),
      field<&ModelRef::sha256>("sha256"),
      field<&ModelRef::bytes>("bytes"),
      field<&ModelRef::kind>("kind"),
  };
  return table;
}

Decoded<ModelRef> ModelRef::from_json(const Json& value) { return decode_record(value, fields()); }

Json ModelRef::serialize() const { return encode_record(*this, fields()); }

const FieldTable<Facility>& Facility::fields() {
  static const FieldTable<Facility> table{
      "Facility",
      field<&Facility::kind>("kind"),
      field<&Facility::reachable>("reachable"),
      field<&Facility::endpoint>("endpoint"),
      field<&Facility::version>("version"),
      field<&Facility::models>("models"),
      field<&Facility::custom_nodes>("custom_nodes"),
      field<&Facility::notes>("notes"),
  };
  return table;
}

Json Facility::serialize() const { return encode_record(*this, fields()); }

const FieldTable<Runtimes>& Runtimes::fields() {
  static const FieldTable<Runtimes> table{
      "Runtimes",
      field<&Runtimes::facilities>("facilities"),
      field<&Runtimes::container_runtime>("container_runtime"),
  };
  return table;
}

Json Runtimes::serialize() const { return encode_record(*this, fields()); }

const FieldTable<ActiveWindow>& ActiveWindow::fields() {
  static const FieldTable<ActiveWindow> table{
      "ActiveWindow",
      field<&ActiveWindow::from>("from"),
      field<&ActiveWindow::to>("to"),
  };
  return table;
}

Decoded<ActiveWindow> ActiveWindow::from_json(const Json& value) { return decode_record(value, fields()); }

Json ActiveWindow::serialize() const { return encode_record(*this, fields()); }

const FieldTable<Policy>& Policy::fields() {
  static const FieldTable<Policy> table{
      "Policy",
      field<&Policy::allow_container>("allow_container"),
      field<&Policy::idle_minutes>("idle_minutes"),
      field<&Policy::allowed_task_kinds>("allowed_task_kinds"),
      field<&Policy::floor_price_usd_per_gpu_hour>("floor_price_usd_per_gpu_hour"),
      field<&Policy::active_window>("active_window"),
      field<&Policy::max_temp_c>("max_temp_c"),
  };
  return table;
}

Decoded<Policy> Policy::from_json(const Json& value) { return decode_record(value, fields()); }

Json Policy::serialize() const { return encode_record(*this, fields()); }

Policy default_policy() {
  Policy policy;
  policy.allow_container = false;
  policy.idle_minutes = 5;
  policy.allowed_task_kinds = std::vector<std::string>{"image.generate", "image.upscale", "llm.infer"};
  policy.max_temp_c = 80;
  return policy;
}

const FieldTable<NodeHello>& NodeHello::fields() {
  static const FieldTable<NodeHello> table{
      "NodeHello",
      field<&NodeHello::node_id>("node_id"),
      field<&NodeHello::agent_version>("agent_version"),
      field<&NodeHello::display_name>("display_name"),
      field<&NodeHello::account_email>("account_email"),
      field<&NodeHello::device_fingerprint>("device_fingerprint"),
      field<&NodeHello::host>("host"),
      field<&NodeHello::hardware>("hardware"),
      field<&NodeHello::runtimes>("runtimes"),
      field<&NodeHello::benchmark>("benchmark"),
      field<&NodeHello::policy>("policy"),
  };
  return table;
}

Json NodeHello::serialize() const { return encode_record(*this, fields()); }

const FieldTable<Metrics>& Metrics::fields() {
  static const FieldTable<Metrics> table{
      "Metrics",
      field<&Metrics::cpu_pct>("cpu_pct"),
      field<&Metrics::gpu_pct>("gpu_pct"),
      field<&Metrics::vram_used_mb>("vram_used_mb"),
      field<&Metrics::temp_c>("temp_c"),
      field<&Metrics::power_w>("power_w"),
      field<&Metrics::net_up_mbps>("net_up_mbps"),
      field<&Metrics::load1>("load1"),
  };
  return table;
}

Json Metrics::serialize() const { return encode_record(*this, fields()); }

const FieldTable<NodeHeartbeat>& NodeHeartbeat::fields() {
  static const FieldTable<NodeHeartbeat> table{
      "NodeHeartbeat",
      field<&NodeHeartbeat::node_id>("node_id"),
      field<&NodeHeartbeat::seq>("seq"),
      field<&NodeHeartbeat::state>("state"),
      field<&NodeHeartbeat::current_task_id>("current_task_id"),
      field<&NodeHeartbeat::seconds_since_user_input>("seconds_since_user_input"),
      field<&NodeHeartbeat::metrics>("metrics"),
      field<&NodeHeartbeat::events>("events"),
  };
  return table;
}

Json NodeHeartbeat::serialize() const { return encode_record(*this, fields()); }

const FieldTable<TaskProgress>& TaskProgress::fields() {
  static const FieldTable<TaskProgress> table{
      "TaskProgress",
      field<&TaskProgress::task_id>("task_id"),
      field<&TaskProgress::attempt>("attempt"),
      field<&TaskProgress::shard_index>("shard_index"),
      field<&TaskProgress::phase>("phase"),
      field<&TaskProgress::progress>("progress"),
      field<&TaskProgress::message>("message"),
      field<&TaskProgress::gpu_seconds_elapsed>("gpu_seconds_elapsed"),
      field<&TaskProgress::charged_seconds_hint>("charged_seconds_hint"),
      field<&TaskProgress::eta_s>("eta_s"),
  };
  return table;
}

Json TaskProgress::serialize() const { return encode_record(*this, fields()); }

const FieldTable<TaskResult>& TaskResult::fields() {
  static const FieldTable<TaskResult> table{
      "TaskResult",
      field<&TaskResult::task_id>("task_id"),
      field<&TaskResult::attempt>("attempt"),
      field<&TaskResult::shard_index>("shard_index"),
      field<&TaskResult::status>("status"),
      field<&TaskResult::artifacts>("artifacts"),
      field<&TaskResult::gpu_seconds>("gpu_seconds"),
      field<&TaskResult::error>("error"),
      field<&TaskResult::metrics>("metrics"),
      field<&TaskResult::reproducibility>("reproducibility"),
  };
  return table;
}

Json TaskResult::serialize() const { return encode_record(*this, fields()); }

Json Outbound::to_value() const {
  return std::visit(
      [](const auto& held) -> Json {
        if constexpr (std::is_same_v<std::decay_t<decltype(held)>, Json>) {
          return held;
        } else {
          return held.serialize();
        }
      },
      item_);
}

}  // namespace ostrel
