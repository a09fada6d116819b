#include "protocol/inbound.hpp"

#include <array>
#include <limits>
#include <string_view>

namespace ostrel {
namespace {

// The envelope keys a protocol frame must carry, in the order they are checked. Only their
// presence matters: v, id and ts are not read.
constexpr std::array<const char*, 4> kEnvelopeKeys{"v", "id", "ts", "payload"};

template <class Record>
std::expected<Inbound, TransportError> decode_payload(std::string_view type, const Json& frame) {
  for (const char* key : kEnvelopeKeys) {
    if (!frame.contains(key)) {
      return std::unexpected(TransportError::protocol("入站消息 " + std::string(type) + " 缺少 " + key));
    }
  }
  auto record = Record::from_json(frame.at("payload"));
  if (!record) {
    return std::unexpected(
        TransportError::protocol(std::string(type) + " payload 解析失败: " + record.error().message()));
  }
  return Inbound{std::move(*record)};
}

}  // namespace

const FieldTable<HubAck>& HubAck::fields() {
  static const FieldTable<HubAck> table{
      "HubAck",
      field<&HubAck::node_id>("node_id"),
      field<&HubAck::accepted>("accepted"),
      field<&HubAck::node_status>("node_status"),
      field<&HubAck::server_time>("server_time"),
      field<&HubAck::reason>("reason"),
      field<&HubAck::heartbeat_interval_s>("heartbeat_interval_s"),
      field<&HubAck::credibility>("credibility"),
      field<&HubAck::policy_overrides>("policy_overrides"),
      field<&HubAck::next_messages>("next_messages"),
  };
  return table;
}

Decoded<HubAck> HubAck::from_json(const Json& value) { return decode_record(value, fields()); }

std::chrono::seconds HubAck::heartbeat_interval() const {
  if (!heartbeat_interval_s) return std::chrono::seconds(5);
  if (*heartbeat_interval_s == 0) return std::chrono::seconds(1);
  constexpr auto kLongest = static_cast<std::uint64_t>(std::numeric_limits<std::chrono::seconds::rep>::max());
  if (*heartbeat_interval_s > kLongest) return std::chrono::seconds::max();
  return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(*heartbeat_interval_s));
}

const FieldTable<TaskCancel>& TaskCancel::fields() {
  static const FieldTable<TaskCancel> table{
      "TaskCancel",
      field<&TaskCancel::task_id>("task_id"),
      field<&TaskCancel::reason>("reason"),
      field<&TaskCancel::grace_seconds>("grace_seconds"),
  };
  return table;
}

Decoded<TaskCancel> TaskCancel::from_json(const Json& value) { return decode_record(value, fields()); }

std::expected<Inbound, TransportError> Inbound::from_value(const Json& frame) {
  const Json* type = nullptr;
  if (frame.is_object()) {
    if (auto found = frame.find("type"); found != frame.end()) type = &*found;
  }
  if (type == nullptr || !type->is_string()) return std::unexpected(TransportError::protocol("入站帧缺少 type"));

  const auto& text = type->get_ref<const std::string&>();
  if (text == "hub.ack") return decode_payload<HubAck>(text, frame);
  if (text == "task.assign") return decode_payload<TaskAssign>(text, frame);
  if (text == "task.cancel") return decode_payload<TaskCancel>(text, frame);
  return Inbound{Other{text, frame}};
}

}  // namespace ostrel
