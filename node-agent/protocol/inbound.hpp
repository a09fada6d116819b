#pragma once
// The reading half of the hub protocol: a parsed inbound frame becomes a typed message.
// Frames come from the network, so the caller parses their text with parse_json (which bounds
// the nesting depth) and hands the value here.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/codec.hpp"
#include "base/json.hpp"
#include "protocol/outbound.hpp"
#include "protocol/task_assign.hpp"
#include "protocol/transport_error.hpp"

namespace ostrel {

// The payload of hub.ack.
struct HubAck {
  std::string node_id;
  bool accepted = false;
  std::string node_status;
  std::string server_time;
  std::optional<std::string> reason;
  std::optional<std::uint64_t> heartbeat_interval_s;
  std::optional<double> credibility;
  std::optional<Policy> policy_overrides;
  std::optional<std::vector<std::string>> next_messages;

  static const FieldTable<HubAck>& fields();
  static Decoded<HubAck> from_json(const Json& value);

  // The acknowledgement in a whole hub.ack frame: its payload (null when absent) decoded,
  // the envelope's other keys unchecked. A refusal is Protocol "hub.ack 解析失败: ...".
  static std::expected<HubAck, TransportError> from_frame(const Json& frame);

  // The heartbeat period: 5 s when the hub gives none, 0 counts as 1 s. Periods beyond what
  // the duration can hold are clamped to its maximum.
  std::chrono::seconds heartbeat_interval() const;

  bool operator==(const HubAck&) const = default;
};

// The payload of task.cancel.
struct TaskCancel {
  std::string task_id;
  std::optional<std::string> reason;
  std::optional<std::uint64_t> grace_seconds;  // read and checked, without effect

  static const FieldTable<TaskCancel>& fields();
  static Decoded<TaskCancel> from_json(const Json& value);
  bool operator==(const TaskCancel&) const = default;
};

// One decoded inbound frame. It owns everything it holds; nothing refers back to the frame.
struct Inbound {
  // Any type other than the three the node acts on, kept whole.
  struct Other {
    std::string message_type;
    Json frame;
    bool operator==(const Other&) const = default;
  };

  using Message = std::variant<HubAck, TaskAssign, TaskCancel, Other>;
  Message message;

  // Checks the type, then (for hub.ack, task.assign and task.cancel) the presence of v, id, ts
  // and payload, then decodes the payload. Every failure is TransportError::protocol.
  static std::expected<Inbound, TransportError> from_value(const Json& frame);

  bool operator==(const Inbound&) const = default;
};

}  // namespace ostrel
