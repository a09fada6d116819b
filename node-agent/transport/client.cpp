#include "transport/client.hpp"

#include <boost/asio/this_coro.hpp>

#include "base/text.hpp"

namespace ostrel {
namespace {

bool is_hub_ack(const Json& value) {
  if (!value.is_object()) return false;
  auto type = value.find("type");
  return type != value.end() && type->is_string() && type->get_ref<const std::string&>() == "hub.ack";
}

// What one frame means to the wait: the acknowledgement or the error that ends the wait, or
// nothing when the wait goes on.
std::optional<std::expected<HubAck, TransportError>> judge_frame(const WsFrame& frame) {
  auto text = message_text(frame);
  if (!text) return std::nullopt;
  auto value = parse_json(*text);
  if (!value) return std::unexpected(TransportError::protocol(value.error().message()));
  if (!is_hub_ack(*value)) return std::nullopt;
  return HubAck::from_frame(*value);
}

}  // namespace

asio::awaitable<std::expected<HubConnection, TransportError>> connect_hub(std::string url,
                                                                          std::string trust_roots_pem) {
  WsConnectOptions options;
  options.trust_roots_pem = std::move(trust_roots_pem);
  auto connection = co_await ws_connect(url, std::move(options));
  if (!connection) co_return std::unexpected(TransportError::connect(url + ": " + connection.error().message()));
  co_return std::move(*connection);
}

std::optional<std::string> message_text(const WsFrame& frame) {
  switch (frame.kind) {
    case WsFrame::Kind::Text: return frame.data;
    case WsFrame::Kind::Binary: return repair_utf8(frame.data);
    case WsFrame::Kind::Ping:
    case WsFrame::Kind::Pong:
    case WsFrame::Kind::Close: return std::nullopt;
  }
  return std::nullopt;
}

TransportError ack_timeout_error(std::chrono::nanoseconds ack_timeout) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(ack_timeout).count();
  return TransportError::timeout("hub.ack", static_cast<std::uint64_t>(ms));
}

asio::awaitable<std::expected<HubAck, TransportError>> wait_hub_ack(ReadHalf& frames,
                                                                    std::chrono::nanoseconds ack_timeout) {
  const auto deadline = deadline_after(std::chrono::steady_clock::now(), ack_timeout);
  for (;;) {
    auto next = co_await frames.next_until(deadline);
    if (std::holds_alternative<DeadlinePassed>(next)) co_return std::unexpected(ack_timeout_error(ack_timeout));
    if (std::holds_alternative<ChannelClosed>(next)) {
      co_return std::unexpected(TransportError::protocol("连接在收到 hub.ack 前关闭"));
    }
    auto& item = std::get<ReadItem>(next);
    if (!item) co_return std::unexpected(TransportError::connect(item.error().message()));
    if (auto decided = judge_frame(*item)) co_return std::move(*decided);
  }
}

asio::awaitable<std::expected<HubAck, TransportError>> wait_hub_ack_once(HubConnection connection,
                                                                         std::chrono::nanoseconds ack_timeout) {
  ReadHalf frames(std::move(connection), co_await asio::this_coro::executor);
  co_return co_await wait_hub_ack(frames, ack_timeout);
}

}  // namespace ostrel
