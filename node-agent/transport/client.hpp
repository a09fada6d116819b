#pragma once
// The node's side of the hub connection: the client's settings, opening the connection, the
// wait for the hub's acknowledgement, the text of a frame, and the two interfaces through
// which the client drives the agent.

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "base/trust_roots.hpp"
#include "protocol/envelope.hpp"
#include "protocol/inbound.hpp"
#include "protocol/outbound.hpp"
#include "protocol/task_assign.hpp"
#include "protocol/transport_error.hpp"
#include "transport/backoff.hpp"
#include "base/channel.hpp"
#include "transport/split_connection.hpp"
#include "ws/connection.hpp"

namespace ostrel {

// A session's outbound queue: every assignment holds a sender, the writer the receiver.
using OutboundSender = Sender<Outbound>;
using OutboundReceiver = Receiver<Outbound>;

// Receives assigned and cancelled work. One object serves every session from several threads
// at once, so an implementation does its own locking.
class TaskHandler {
 public:
  virtual ~TaskHandler() = default;

  // The work for one assignment, started by the session in a task of its own that nothing
  // waits for. Nothing may happen before the returned operation is awaited.
  virtual asio::awaitable<std::expected<void, TransportError>> on_assign(TaskAssign assign,
                                                                          OutboundSender outbound) = 0;

  // Called in the session's own loop, so it returns at once, without waiting on the network.
  virtual std::expected<void, TransportError> on_cancel(TaskCancel cancel) = 0;
};

// Produces each heartbeat. Called in the session's loop; shareable between threads.
class HeartbeatSource {
 public:
  virtual ~HeartbeatSource() = default;

  // A complete node.heartbeat envelope, ready to queue; the source counts seq itself.
  virtual Envelope<NodeHeartbeat> heartbeat() = 0;
};

// The hub client's settings, filled once at start-up and read-only afterwards. The defaults
// are the values the agent runs with.
struct ClientConfig {
  ClientConfig() = default;  // no aggregate, like WsConnectOptions

  std::string hub_url;
  std::string node_id;
  std::chrono::nanoseconds ack_timeout = std::chrono::seconds(10);
  Backoff backoff;
  Json hello;  // the whole node.hello envelope, built once: every connection sends this text
  std::shared_ptr<TaskHandler> handler;
  std::shared_ptr<HeartbeatSource> heartbeat;
  // The roots a wss hub must chain to: the built-in list. Tests trust their own root here;
  // nothing at run time can change it.
  std::string trust_roots_pem = std::string(builtin_trust_roots_pem());
};

// An open hub connection: frames in both directions over ws or wss.
using HubConnection = std::shared_ptr<WsConnection>;

// Opens the WebSocket connection to url exactly as given. The node identifies itself only
// through its hello: the opening request carries no credential, cookie, query or subprotocol
// of ours. Every failure is Connect with "<url>: <description>".
asio::awaitable<std::expected<HubConnection, TransportError>> connect_hub(std::string url, std::string trust_roots_pem);

// The text of a frame: a text frame's own, a binary frame's bytes read as UTF-8 with every
// invalid sequence replaced by U+FFFD; nothing for ping, pong and close.
std::optional<std::string> message_text(const WsFrame& frame);

// Reads frames until hub.ack, within one deadline of ack_timeout from the start. Frames of
// other types are dropped; a text that is not JSON ends the wait. The connection stays open
// whatever the outcome.
asio::awaitable<std::expected<HubAck, TransportError>> wait_hub_ack(ReadHalf& frames,
                                                                    std::chrono::nanoseconds ack_timeout);

// The same on a connection that is not split (the once mode), reading through a reader of
// its own that lives as long as the connection is read.
asio::awaitable<std::expected<HubAck, TransportError>> wait_hub_ack_once(HubConnection connection,
                                                                         std::chrono::nanoseconds ack_timeout);

// The Timeout error of a missing acknowledgement: "hub.ack" and the limit in whole milliseconds.
TransportError ack_timeout_error(std::chrono::nanoseconds ack_timeout);

}  // namespace ostrel
