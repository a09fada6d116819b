#pragma once
// The ComfyUI progress listener. While the ComfyUI road waits for its prompt, the listener
// follows what ComfyUI pushes over its /ws socket for the road's client id, turns the
// messages it knows into stage notes and hands them to the road through a bounded channel
// (base/channel.hpp).
// It only makes progress finer: the road takes the result, the outputs and every error from
// ComfyUI's history, and finishes as well when the listener never connects or stops early.

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/channel.hpp"
#include "base/json.hpp"
#include "runtime/progress.hpp"

namespace ostrel {

inline constexpr std::size_t STAGE_NOTE_CHANNEL_CAPACITY = 64;

// The output images that a JSON object of ComfyUI output nodes names: nodes in key order
// (byte-wise, so "10" before "9"), each node's "images" elements in order. An element counts
// when its "filename" is a string; "subfolder" defaults to "", "type" to "output". Anything
// but an object gives nothing.
std::vector<ComfyOutputFile> output_images(const Json& outputs);

// The stage note of one message from the socket, or nothing for a message without a string
// "type" or of a type the listener does not follow. Which prompt a message concerns is not
// read. An "executed" message carries one node's output ({"images": [...]}); an output that
// instead maps node ids to outputs is read with output_images.
std::optional<StageNote> comfy_ws_message(const Json& message);

// Turns the road's notes into progress updates for the shard: the note's phase, its progress
// clamped to [0, 1], its message and the time since the shard began; the files are dropped.
class NoteToProgress {
 public:
  // Both are borrowed for the life of the road.
  NoteToProgress(const ProgressSink& sink, ShardClock::time_point shard_start)
      : sink_(sink), shard_start_(shard_start) {}

  void operator()(const StageNote& note) const;

 private:
  const ProgressSink& sink_;
  ShardClock::time_point shard_start_;
};

// The listener's end of the note channel, its only sending end: async_send waits while the
// channel is full and fails once the road has dropped its end. Dropping it tells the road,
// after the notes sent so far, that no more will come.
using NoteSender = Sender<StageNote>;
// The road's end. Dropping it makes every waiting and later send fail, so the listener ends at
// its next note.
using NoteReceiver = Receiver<StageNote>;

// A channel of at most STAGE_NOTE_CHANNEL_CAPACITY notes; wake-ups go through the executor.
std::pair<NoteSender, NoteReceiver> note_channel(const boost::asio::any_io_executor& executor);

// Follows the socket at url until the connection is over: each message it knows becomes one
// note, sent while the channel has room (no message is read while it is full). When the
// connection cannot be made it ends at once and sends nothing. When the connection ends, it
// sends the closing note (executing, 0, "WS 关闭") and drops its end; when the road has dropped
// its end, it stops at its next send. It sends a close message on the way out and ignores how
// that goes. No failure of the listener reaches the shard. wss is checked against the built-in
// roots.
boost::asio::awaitable<void> comfy_ws_listener(std::string url, NoteSender notes);

}  // namespace ostrel
