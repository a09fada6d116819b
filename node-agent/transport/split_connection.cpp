#include "transport/split_connection.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace ostrel {
namespace {

// Reads until the stream ends, a read fails or nobody listens any more. Ending drops the
// sender, which closes the channel after the last frame.
asio::awaitable<void> read_frames(std::shared_ptr<WsConnection> connection, Sender<ReadItem> frames) {
  for (;;) {
    auto frame = co_await connection->read();
    if (!frame) {
      frames.send(std::unexpected(frame.error()));
      co_return;
    }
    if (!*frame) co_return;
    if (!frames.send(std::move(**frame))) co_return;
  }
}

}  // namespace

ReadHalf::ReadHalf(std::shared_ptr<WsConnection> connection, const asio::any_io_executor& executor)
    : frames_([&] {
        auto [sender, receiver] = make_channel<ReadItem>(executor);
        asio::co_spawn(executor, read_frames(std::move(connection), std::move(sender)), asio::detached);
        return std::move(receiver);
      }()) {}

asio::awaitable<ReadHalf::Next> ReadHalf::next_until(std::chrono::steady_clock::time_point deadline) {
  co_return co_await frames_.receive_until(deadline);
}

SplitConnection split_connection(std::shared_ptr<WsConnection> connection, const asio::any_io_executor& executor) {
  struct Link {
    explicit Link(std::shared_ptr<WsConnection> c) : connection(std::move(c)) {}
    ~Link() { connection->abort(); }
    std::shared_ptr<WsConnection> connection;
  };
  auto link = std::make_shared<Link>(connection);
  ReadHalf read(connection, executor);
  read.link_ = link;
  return SplitConnection{std::move(read), WriteHalf(std::move(connection), std::move(link))};
}

}  // namespace ostrel
