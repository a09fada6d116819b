#pragma once
// The payload records the agent sends to the hub, and the items of a session's outbound queue.
// Each record's fields() table (base/codec.hpp) names its keys once; serialize() writes the record
// through it, and the records also read inbound decode through the same table. Objects are
// sorted maps, so keys come out in byte order at every depth, and absent optional fields leave
// no key behind.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/codec.hpp"
#include "base/json.hpp"
#include "bench/benchmark.hpp"
#include "protocol/envelope.hpp"

namespace ostrel {

struct Host {
  std::string os;
  std::optional<std::string> os_version;
  std::string arch;
  std::optional<std::string> timezone;
  std::optional<bool> is_laptop;
  std::optional<bool> on_battery;

  static const FieldTable<Host>& fields();
  Json serialize() const;
  bool operator==(const Host&) const = default;
};

struct Cpu {
  std::optional<std::string> vendor;
  std::string model;
  std::uint32_t physical_cores = 0;
  std::uint32_t logical_cores = 0;
  std::optional<std::uint32_t> base_mhz;
  std::optional<std::uint32_t> max_mhz;
  std::optional<std::vector<std::string>> features;

  static const FieldTable<Cpu>& fields();
  Json serialize() const;
  bool operator==(const Cpu&) const = default;
};

struct Memory {
  std::uint64_t total_mb = 0;
  std::optional<std::uint64_t> available_mb;
  std::optional<std::string> type;
  std::optional<std::uint64_t> speed_mts;
  std::optional<std::uint32_t> channels;

  static const FieldTable<Memory>& fields();
  Json serialize() const;
  bool operator==(const Memory&) const = default;
};

struct Gpu {
  std::optional<std::uint32_t> index;
  std::string vendor;
  std::string model;
  std::uint64_t vram_mb = 0;
  std::optional<std::string> driver;
  std::optional<std::string> compute_capability;
  std::optional<std::vector<std::string>> backends;
  std::optional<std::string> pcie;
  std::optional<double> power_limit_w;

  static const FieldTable<Gpu>& fields();
  Json serialize() const;
  bool operator==(const Gpu&) const = default;
};

struct Disk {
  std::string kind;
  double capacity_gb = 0.0;
  double free_gb = 0.0;
  std::optional<double> seq_read_mbps;
  std::optional<std::string> mount;

  static const FieldTable<Disk>& fields();
  Json serialize() const;
  bool operator==(const Disk&) const = default;
};

struct Network {
  std::optional<double> up_mbps;
  std::optional<double> down_mbps;
  std::optional<std::string> nat_type;
  std::optional<std::string> public_ip;
  std::optional<std::map<std::string, double>> rtt_ms;

  static const FieldTable<Network>& fields();
  Json serialize() const;
  bool operator==(const Network&) const = default;
};

struct Hardware {
  Cpu cpu;
  Memory memory;
  std::vector<Gpu> gpus;
  std::vector<Disk> disks;
  std::optional<Network> network;

  static const FieldTable<Hardware>& fields();
  Json serialize() const;
  bool operator==(const Hardware&) const = default;
};

// A model file; also read inbound, in an assignment's requirements.
struct ModelRef {
  std::string name;
  std::string sha256;
  std::uint64_t bytes = 0;
  std::optional<std::string> kind;

  static const FieldTable<ModelRef>& fields();
  Json serialize() const;
  static Decoded<ModelRef> from_json(const Json& value);
  bool operator==(const ModelRef&) const = default;
};

// One probed local service.
struct Facility {
  std::string kind;
  bool reachable = false;
  std::optional<std::string> endpoint;
  std::optional<std::string> version;
  std::optional<std::vector<ModelRef>> models;
  std::optional<std::vector<std::string>> custom_nodes;
  std::optional<std::string> notes;

  static const FieldTable<Facility>& fields();
  Json serialize() const;
  bool operator==(const Facility&) const = default;
};

struct Runtimes {
  std::vector<Facility> facilities;
  std::optional<std::string> container_runtime;

  static const FieldTable<Runtimes>& fields();
  Json serialize() const;
  bool operator==(const Runtimes&) const = default;
};

struct ActiveWindow {
  std::string from;
  std::string to;

  static const FieldTable<ActiveWindow>& fields();
  Json serialize() const;
  static Decoded<ActiveWindow> from_json(const Json& value);
  bool operator==(const ActiveWindow&) const = default;
};

// The node's policy; also read inbound, as the acknowledgement's overrides.
struct Policy {
  std::optional<bool> allow_container;
  std::optional<std::uint64_t> idle_minutes;
  std::optional<std::vector<std::string>> allowed_task_kinds;
  std::optional<double> floor_price_usd_per_gpu_hour;
  std::optional<ActiveWindow> active_window;
  std::optional<std::uint32_t> max_temp_c;

  static const FieldTable<Policy>& fields();
  Json serialize() const;
  // Read as the acknowledgement's overrides: every field optional, nothing defaulted.
  static Decoded<Policy> from_json(const Json& value);
  bool operator==(const Policy&) const = default;
};

// No containers, 5 idle minutes, the three task kinds, at most 80 °C.
Policy default_policy();

inline constexpr const char* AGENT_VERSION = "0.0.1";

struct NodeHello {
  std::string node_id;
  std::string agent_version = AGENT_VERSION;
  std::optional<std::string> display_name;
  std::optional<std::string> account_email;
  std::optional<std::string> device_fingerprint;
  Host host;
  Hardware hardware;
  Runtimes runtimes;
  Benchmark benchmark;
  Policy policy;

  static const FieldTable<NodeHello>& fields();
  Json serialize() const;
  bool operator==(const NodeHello&) const = default;
};

struct Metrics {
  double cpu_pct = 0.0;
  std::optional<double> gpu_pct;
  std::optional<std::uint64_t> vram_used_mb;
  std::optional<double> temp_c;
  std::optional<double> power_w;
  std::optional<double> net_up_mbps;
  std::optional<double> load1;

  static const FieldTable<Metrics>& fields();
  Json serialize() const;
  bool operator==(const Metrics&) const = default;
};

struct NodeHeartbeat {
  std::string node_id;
  std::uint64_t seq = 0;
  std::string state;
  std::optional<std::string> current_task_id;
  std::optional<std::uint64_t> seconds_since_user_input;
  Metrics metrics;
  std::optional<std::vector<Json>> events;  // an empty list is still written

  static const FieldTable<NodeHeartbeat>& fields();
  Json serialize() const;
  bool operator==(const NodeHeartbeat&) const = default;
};

struct TaskProgress {
  std::string task_id;
  std::uint32_t attempt = 0;
  std::uint32_t shard_index = 0;
  std::string phase;
  float progress = 0.0f;  // widened to double on the wire: 0.3 is written 0.30000001192092896
  std::optional<std::string> message;
  std::optional<double> gpu_seconds_elapsed;
  std::optional<double> charged_seconds_hint;
  std::optional<double> eta_s;

  static const FieldTable<TaskProgress>& fields();
  Json serialize() const;
  bool operator==(const TaskProgress&) const = default;
};

struct TaskResult {
  std::string task_id;
  std::uint32_t attempt = 0;
  std::uint32_t shard_index = 0;
  std::string status;
  std::optional<std::vector<Json>> artifacts;
  double gpu_seconds = 0.0;
  std::optional<Json> error;
  std::optional<Json> metrics;
  std::optional<Json> reproducibility;

  static const FieldTable<TaskResult>& fields();
  Json serialize() const;
  bool operator==(const TaskResult&) const = default;
};

// One item of a session's outbound queue. It owns its envelope or value; only the writer
// turns it into JSON.
class Outbound {
 public:
  using Item = std::variant<Envelope<NodeHeartbeat>, Envelope<TaskProgress>, Envelope<TaskResult>, Json>;

  static Outbound heartbeat(Envelope<NodeHeartbeat> envelope) { return Outbound(std::move(envelope)); }
  static Outbound progress(Envelope<TaskProgress> envelope) { return Outbound(std::move(envelope)); }
  static Outbound result(Envelope<TaskResult> envelope) { return Outbound(std::move(envelope)); }
  static Outbound raw(Json value) { return Outbound(std::move(value)); }

  const Item& item() const { return item_; }

  // The envelope's JSON, or a copy of the raw value.
  Json to_value() const;

 private:
  explicit Outbound(Item item) : item_(std::move(item)) {}
  Item item_;
};

}  // namespace ostrel
