#pragma once
// The hub session loop: one connection at a time, kept alive with heartbeats while the hub's
// messages are dispatched to the agent, and a growing pause between connections.
//
// Tasks of one session: the session itself (the only reader of the connection, through the
// read half's reader), one writer (the only one writing after the hello; every outbound
// message of the session passes through its queue, in queue order), and one task per
// task.assign. The writer and the assignment tasks may outlive their session: what they send
// afterwards goes to the old connection while its writer runs, otherwise nowhere.

#include <expected>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "transport/client.hpp"

namespace ostrel {

// Sessions, one after the other, for ever. Every session ends with an error, also one that
// was accepted; each end is logged, counted (never reset) and followed by Backoff::delay of
// the count minus one.
asio::awaitable<void> session_loop(ClientConfig config);

// The once mode: connect, hello, acknowledgement, one heartbeat, a close frame. Gives the
// accepted acknowledgement; reads nothing after it and starts no writer.
asio::awaitable<std::expected<HubAck, TransportError>> run_once_session(ClientConfig config);

// One session on an open connection, from the hello to its end, which is always an error.
asio::awaitable<TransportError> run_session(const ClientConfig& config, HubConnection connection);

// A session's writer: sends every queued item as one compact text frame until every sender
// is gone or a send fails, then closes the write half. Logs nothing.
asio::awaitable<void> run_writer(OutboundReceiver outbound, WriteHalf write);

// The task of one task.assign: runs the handler's operation and logs its failure.
asio::awaitable<void> run_assignment_task(TaskAssign assign, std::shared_ptr<TaskHandler> handler,
                                          OutboundSender outbound);

}  // namespace ostrel
