#include "protocol/outbound.hpp"

namespace ostrel {
namespace {

// Sets key only when the optional holds a value; absent fields leave no key.
template <class T>
void put_optional(Json& out, const char* key, const std::optional<T>& value) {
  if (value) out[key] = *value;
}

template <class T>
Json serialize_list(const std::vector<T>& items) {
  Json out = Json::array();
  for (const auto& item : items) out.push_back(item.serialize());
  return out;
}

}  // namespace

Json Host::serialize() const {
  Json out = Json::object();
  out["os"] = os;
  put_optional(out, "os_version", os_version);
  out["arch"] = arch;
  put_optional(out, "timezone", timezone);
  put_optional(out, "is_laptop", is_laptop);
  put_optional(out, "on_battery", on_battery);
  return out;
}

Json Cpu::serialize() const {
  Json out = Json::object();
  put_optional(out, "vendor", vendor);
  out["model"] = model;
  out["physical_cores"] = physical_cores;
  out["logical_cores"] = logical_cores;
  put_optional(out, "base_mhz", base_mhz);
  put_optional(out, "max_mhz", max_mhz);
  put_optional(out, "features", features);
  return out;
}

Json Memory::serialize() const {
  Json out = Json::object();
  out["total_mb"] = total_mb;
  put_optional(out, "available_mb", available_mb);
  put_optional(out, "type", type);
  put_optional(out, "speed_mts", speed_mts);
  put_optional(out, "channels", channels);
  return out;
}

Json Gpu::serialize() const {
  Json out = Json::object();
  put_optional(out, "index", index);
  out["vendor"] = vendor;
  out["model"] = model;
  out["vram_mb"] = vram_mb;
  put_optional(out, "driver", driver);
  put_optional(out, "compute_capability", compute_capability);
  put_optional(out, "backends", backends);
  put_optional(out, "pcie", pcie);
  put_optional(out, "power_limit_w", power_limit_w);
  return out;
}

Json Disk::serialize() const {
  Json out = Json::object();
  out["kind"] = kind;
  out["capacity_gb"] = capacity_gb;
  out["free_gb"] = free_gb;
  put_optional(out, "seq_read_mbps", seq_read_mbps);
  put_optional(out, "mount", mount);
  return out;
}

Json Network::serialize() const {
  Json out = Json::object();
  put_optional(out, "up_mbps", up_mbps);
  put_optional(out, "down_mbps", down_mbps);
  put_optional(out, "nat_type", nat_type);
  put_optional(out, "public_ip", public_ip);
  put_optional(out, "rtt_ms", rtt_ms);
  return out;
}

Json Hardware::serialize() const {
  Json out = Json::object();
  out["cpu"] = cpu.serialize();
  out["memory"] = memory.serialize();
  out["gpus"] = serialize_list(gpus);
  out["disks"] = serialize_list(disks);
  if (network) out["network"] = network->serialize();
  return out;
}

Json ModelRef::serialize() const {
  Json out = Json::object();
  out["name"] = name;
  out["sha256"] = sha256;
  out["bytes"] = bytes;
  put_optional(out, "kind", kind);
  return out;
}

Json Facility::serialize() const {
  Json out = Json::object();
  out["kind"] = kind;
  out["reachable"] = reachable;
  put_optional(out, "endpoint", endpoint);
  put_optional(out, "version", version);
  if (models) out["models"] = serialize_list(*models);
  put_optional(out, "custom_nodes", custom_nodes);
  put_optional(out, "notes", notes);
  return out;
}

Json Runtimes::serialize() const {
  Json out = Json::object();
  out["facilities"] = serialize_list(facilities);
  put_optional(out, "container_runtime", container_runtime);
  return out;
}

Json ActiveWindow::serialize() const { return Json{{"from", from}, {"to", to}}; }

Json Policy::serialize() const {
  Json out = Json::object();
  put_optional(out, "allow_container", allow_container);
  put_optional(out, "idle_minutes", idle_minutes);
  put_optional(out, "allowed_task_kinds", allowed_task_kinds);
  put_optional(out, "floor_price_usd_per_gpu_hour", floor_price_usd_per_gpu_hour);
  if (active_window) out["active_window"] = active_window->serialize();
  put_optional(out, "max_temp_c", max_temp_c);
  return out;
}

Policy default_policy() {
  Policy policy;
  policy.allow_container = false;
  policy.idle_minutes = 5;
  policy.allowed_task_kinds = std::vector<std::string>{"image.generate", "image.upscale", "llm.infer"};
  policy.max_temp_c = 80;
  return policy;
}

Json NodeHello::serialize() const {
  Json out = Json::object();
  out["node_id"] = node_id;
  out["agent_version"] = agent_version;
  put_optional(out, "display_name", display_name);
  put_optional(out, "account_email", account_email);
  put_optional(out, "device_fingerprint", device_fingerprint);
  out["host"] = host.serialize();
  out["hardware"] = hardware.serialize();
  out["runtimes"] = runtimes.serialize();
  out["benchmark"] = benchmark.serialize();
  out["policy"] = policy.serialize();
  return out;
}

Json Metrics::serialize() const {
  Json out = Json::object();
  out["cpu_pct"] = cpu_pct;
  put_optional(out, "gpu_pct", gpu_pct);
  put_optional(out, "vram_used_mb", vram_used_mb);
  put_optional(out, "temp_c", temp_c);
  put_optional(out, "power_w", power_w);
  put_optional(out, "net_up_mbps", net_up_mbps);
  put_optional(out, "load1", load1);
  return out;
}

NodeHeartbeat NodeHeartbeat::with_events(std::vector<Json> list) && {
  events = std::move(list);
  return std::move(*this);
}

NodeHeartbeat NodeHeartbeat::with_current_task(std::optional<std::string> task_id) && {
  current_task_id = std::move(task_id);
  return std::move(*this);
}

Json NodeHeartbeat::serialize() const {
  Json out = Json::object();
  out["node_id"] = node_id;
  out["seq"] = seq;
  out["state"] = state;
  put_optional(out, "current_task_id", current_task_id);
  put_optional(out, "seconds_since_user_input", seconds_since_user_input);
  out["metrics"] = metrics.serialize();
  if (events) out["events"] = Json(*events);
  return out;
}

Json TaskProgress::serialize() const {
  Json out = Json::object();
  out["task_id"] = task_id;
  out["attempt"] = attempt;
  out["shard_index"] = shard_index;
  out["phase"] = phase;
  out["progress"] = static_cast<double>(progress);
  put_optional(out, "message", message);
  put_optional(out, "gpu_seconds_elapsed", gpu_seconds_elapsed);
  put_optional(out, "charged_seconds_hint", charged_seconds_hint);
  put_optional(out, "eta_s", eta_s);
  return out;
}

Json TaskResult::serialize() const {
  Json out = Json::object();
  out["task_id"] = task_id;
  out["attempt"] = attempt;
  out["shard_index"] = shard_index;
  out["status"] = status;
  if (artifacts) out["artifacts"] = Json(*artifacts);
  out["gpu_seconds"] = gpu_seconds;
  put_optional(out, "error", error);
  put_optional(out, "metrics", metrics);
  put_optional(out, "reproducibility", reproducibility);
  return out;
}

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
