// HubAck::from_frame: the handshake's reading of the first acknowledgement.

#include "protocol/inbound.hpp"

namespace ostrel {

std::expected<HubAck, TransportError> HubAck::from_frame(const Json& frame) {
  auto payload = frame.find("payload");
  auto ack = HubAck::from_json(payload == frame.end() ? Json(nullptr) : *payload);
  if (!ack) return std::unexpected(TransportError::protocol("hub.ack 解析失败: " + ack.error().message()));
  return std::move(*ack);
}

}  // namespace ostrel
