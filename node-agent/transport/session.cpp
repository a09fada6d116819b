#include "transport/session.hpp"

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/allocator.hpp"
#include "base/json.hpp"
#include "base/log.hpp"

namespace ostrel {
namespace {

using Clock = std::chrono::steady_clock;

template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};

TransportError stream_ended(std::uint64_t last_heartbeat_seq) {
  log_fmt("会话结束（最后心跳 seq={}）", last_heartbeat_seq);
  return TransportError::protocol("连接已断开");
}

// One frame of an online session. Bad single messages are logged and skipped; only a later
// refusal ends the session, with its node status (its reason is not used).
std::optional<TransportError> dispatch(const ClientConfig& config, const WsFrame& frame, const OutboundSender& outbound,
                                       const asio::any_io_executor& executor) {
  auto text = message_text(frame);
  if (!text) return std::nullopt;
  auto value = parse_json(*text);
  if (!value) {
    log_fmt("收到无法解析的消息：{}", value.error().message());
    return std::nullopt;
  }
  auto inbound = Inbound::from_value(*value);
  if (!inbound) {
    log_fmt("入站消息不合法：{}", inbound.error().message());
    return std::nullopt;
  }
  return std::visit(
      Overloaded{
          [](HubAck& ack) -> std::optional<TransportError> {
            if (ack.accepted) return std::nullopt;
            return TransportError::rejected(ack.node_status);
          },
          [&](TaskAssign& assign) -> std::optional<TransportError> {
            asio::co_spawn(executor, run_assignment_task(std::move(assign), config.handler, outbound), asio::detached);
            return std::nullopt;
          },
          [&](TaskCancel& cancel) -> std::optional<TransportError> {
            if (auto done = config.handler->on_cancel(std::move(cancel)); !done) {
              log_fmt("取消失败：{}", done.error().message());
            }
            return std::nullopt;
          },
          [](Inbound::Other& other) -> std::optional<TransportError> {
            log_fmt("忽略未知消息类型：{}", other.message_type);
            return std::nullopt;
          },
      },
      inbound->message);
}

// Online: a heartbeat at every tick, the hub's frames as they come, until the session ends.
// The first tick is due at once; a late tick goes out as soon as it can and the next one is
// due a full period after it, so missed ticks are not made up.
asio::awaitable<TransportError> run_online(const ClientConfig& config, ReadHalf& frames, const OutboundSender& outbound,
                                           std::chrono::seconds period) {
  const auto executor = co_await asio::this_coro::executor;
  auto next_tick = Clock::now();
  std::uint64_t last_heartbeat_seq = 0;
  for (;;) {
    // A due tick goes first, so a stream of frames cannot hold the heartbeat back.
    ReadHalf::Next next = DeadlinePassed{};
    if (Clock::now() < next_tick) next = co_await frames.next_until(next_tick);

    if (std::holds_alternative<DeadlinePassed>(next)) {
      auto beat = config.heartbeat->heartbeat();
      last_heartbeat_seq = beat.payload.seq;
      // A closed queue means the writer has stopped: the connection is as good as gone.
      if (!outbound.send(Outbound::heartbeat(std::move(beat)))) co_return stream_ended(last_heartbeat_seq);
      next_tick = deadline_after(Clock::now(), period);
      continue;
    }
    if (std::holds_alternative<ChannelClosed>(next)) co_return stream_ended(last_heartbeat_seq);
    const auto& item = std::get<ReadItem>(next);
    if (!item) co_return TransportError::connect(item.error().message());
    if (auto ended = dispatch(config, *item, outbound, executor)) co_return std::move(*ended);
    // Its text and parse are gone now; what they left in the heap goes back once the agent is idle.
    if (item->data.size() >= kLargeBufferBytes) note_memory_freed();
  }
}

asio::awaitable<TransportError> connect_and_run(const ClientConfig& config) {
  auto connection = co_await connect_hub(config.hub_url, config.trust_roots_pem);
  if (!connection) co_return connection.error();
  co_return co_await run_session(config, std::move(*connection));
}

asio::awaitable<void> sleep_for(std::chrono::nanoseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline_after(Clock::now(), delay));
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace

asio::awaitable<TransportError> run_session(const ClientConfig& config, HubConnection connection) {
  const auto executor = co_await asio::this_coro::executor;
  auto [frames, write] = split_connection(std::move(connection), executor);

  // The same text on every connection, message id and time stamp included: the hello is
  // built once at start-up.
  std::string hello = to_compact(config.hello);
  if (auto sent = co_await write.write_text(std::move(hello)); !sent) {
    co_return TransportError::connect(sent.error().message());
  }
  auto ack = co_await wait_hub_ack(frames, config.ack_timeout);
  if (!ack) co_return ack.error();
  if (!ack->accepted) co_return TransportError::rejected(ack->reason.value_or(ack->node_status));

  const auto period = ack->heartbeat_interval();
  log_fmt("已上线：node_status={} 心跳间隔={}s 信誉={}", ack->node_status, period.count(),
          debug_optional_number(ack->credibility));

  auto [outbound, queued] = make_channel<Outbound>(executor);
  asio::co_spawn(executor, run_writer(std::move(queued), std::move(write)), asio::detached);
  co_return co_await run_online(config, frames, outbound, period);
}

asio::awaitable<void> session_loop(ClientConfig config) {
  std::uint32_t reconnect_count = 0;
  for (;;) {
    auto error = co_await connect_and_run(config);
    log_fmt("连接中断：{}", error.message());
    if (reconnect_count < std::numeric_limits<std::uint32_t>::max()) ++reconnect_count;
    const auto delay = config.backoff.delay(reconnect_count - 1);
    log_line(reconnect_notice(delay, reconnect_count));
    co_await sleep_for(delay);
  }
}

asio::awaitable<std::expected<HubAck, TransportError>> run_once_session(ClientConfig config) {
  auto connection = co_await connect_hub(config.hub_url, config.trust_roots_pem);
  if (!connection) co_return std::unexpected(connection.error());
  const HubConnection& link = *connection;

  std::string hello = to_compact(config.hello);
  if (auto sent = co_await link->write_text(std::move(hello)); !sent) {
    co_return std::unexpected(TransportError::connect(sent.error().message()));
  }
  auto ack = co_await wait_hub_ack_once(link, config.ack_timeout);
  if (!ack) co_return ack;
  if (!ack->accepted) {
    co_return std::unexpected(TransportError::rejected(ack->reason.value_or("node_status=" + ack->node_status)));
  }
  auto beat = config.heartbeat->heartbeat();
  std::string beat_text = to_compact(beat.serialize());
  if (auto sent = co_await link->write_text(std::move(beat_text)); !sent) {
    co_return std::unexpected(TransportError::connect(sent.error().message()));
  }
  co_await link->close();
  co_return ack;
}

asio::awaitable<void> run_writer(OutboundReceiver outbound, WriteHalf write) {
  while (auto item = co_await outbound.receive()) {
    std::string text = to_compact(item->to_value());
    if (!co_await write.write_text(std::move(text))) break;
  }
  // Let go of the queue before the closing handshake, so senders learn at once that nothing
  // is written any more.
  { OutboundReceiver stopped = std::move(outbound); }
  co_await write.close();
}

asio::awaitable<void> run_assignment_task(TaskAssign assign, std::shared_ptr<TaskHandler> handler,
                                          OutboundSender outbound) {
  auto done = co_await handler->on_assign(std::move(assign), std::move(outbound));
  if (!done) log_fmt("分片执行编排失败：{}", done.error().message());
}

}  // namespace ostrel
