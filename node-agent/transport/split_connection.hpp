#pragma once
// A hub connection split into the two halves that two tasks use at once: the session reads,
// the writer writes.

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/channel.hpp"
#include "ws/connection.hpp"

namespace ostrel {

// A frame as the read half delivers it, or the read error that ended the stream.
using ReadItem = std::expected<WsFrame, WsError>;

// The read half. A reader task of its own always has a read outstanding on the connection
// (so pings are answered while the session is busy) and queues what it reads; the session
// waits on that queue, with a deadline when it likes. A read is never abandoned for a timer:
// that would tear the connection down. Dropping the read half stops the reader after its
// pending read.
class ReadHalf {
 public:
  using Next = Receiver<ReadItem>::Received;

  // Starts the reader task on executor.
  ReadHalf(std::shared_ptr<WsConnection> connection, const asio::any_io_executor& executor);

  // The next frame or read error; ChannelClosed once the stream has ended (after a read error
  // too); DeadlinePassed when nothing came in time. Frames already queued come first.
  asio::awaitable<Next> next_until(std::chrono::steady_clock::time_point deadline);

 private:
  friend struct SplitConnection split_connection(std::shared_ptr<WsConnection>, const asio::any_io_executor&);

  Receiver<ReadItem> frames_;
  std::shared_ptr<void> link_;  // see split_connection
};

// The write half: one writer at a time, beside the reader.
class WriteHalf {
 public:
  asio::awaitable<WsConnection::SendResult> write_text(std::string text) {
    return connection_->write_text(std::move(text));
  }
  asio::awaitable<WsConnection::SendResult> close() { return connection_->close(); }

 private:
  friend struct SplitConnection split_connection(std::shared_ptr<WsConnection>, const asio::any_io_executor&);

  WriteHalf(std::shared_ptr<WsConnection> connection, std::shared_ptr<void> link)
      : connection_(std::move(connection)), link_(std::move(link)) {}

  std::shared_ptr<WsConnection> connection_;
  std::shared_ptr<void> link_;
};

struct SplitConnection {
  ReadHalf read;
  WriteHalf write;
};

// Splits an open connection. When the last of the two halves is gone, the link is dropped,
// as with any connection nobody holds: the reader may still wait in a read that nobody needs.
SplitConnection split_connection(std::shared_ptr<WsConnection> connection, const asio::any_io_executor& executor);

}  // namespace ostrel
