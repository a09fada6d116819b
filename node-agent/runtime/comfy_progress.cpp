/*
 * Turns the frames of a ComfyUI socket into stage notes and passes them down a bounded channel.
 * comfy_ws_listener connects and hands the connection to relay_messages, which parses one frame at
 * a time, lets comfy_ws_message pick the note by the message's type, and waits for the send before
 * it reads on. Each note is worked out from its own message alone; no earlier one is remembered.
 * Frames that don't parse or aren't followed are skipped, while a failed read or send ends the
 * relay. output_images also serves the reading of history replies.
 */
#include "runtime/comfy_progress.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "base/text.hpp"
#include "base/trust_roots.hpp"
#include "ws/connection.hpp"

namespace ostrel {

namespace asio = boost::asio;

namespace {

// Null stands for both a missing member and one of another type, so callers need a single check
// before get<std::string>().
const Json* string_member(const Json& value, const char* key) {
  const Json* found = member(value, key);
  return found != nullptr && found->is_string() ? found : nullptr;
}

// Adds the files of one node's "images" array.
void append_images(const Json& images, std::vector<ComfyOutputFile>& files) {
  if (!images.is_array()) return;
  for (const auto& image : images) {
    const Json* filename = string_member(image, "filename");
    if (filename == nullptr) continue;
    const Json* subfolder = string_member(image, "subfolder");
    const Json* type = string_member(image, "type");
    files.push_back(ComfyOutputFile{filename->get<std::string>(), subfolder ? subfolder->get<std::string>() : "",
                                    type ? type->get<std::string>() : "output"});
  }
}

// An executed message names one node's output, {"images": [...]}; an output that maps node
// ids to outputs instead is read node by node.
std::vector<ComfyOutputFile> executed_files(const Json* output) {
  if (output == nullptr) return {};
  // Only an array under "images" marks a single node's output. {"9": {"images": [{"filename":
  // "a.png"}]}} has none at the top level, so it goes to output_images and still gives one file.
  if (const Json* images = member(*output, "images"); images != nullptr && images->is_array()) {
    std::vector<ComfyOutputFile> files;
    append_images(*images, files);
    return files;
  }
  return output_images(*output);
}

std::int64_t queue_remaining(const Json& data) {
  static const Json::json_pointer kPointer("/status/exec_info/queue_remaining");
  // The lookup is tested first because at() throws when the path doesn't resolve; a missing count
  // reads as 0.
  if (!data.is_object() || !data.contains(kPointer)) return 0;
  const Json& value = data.at(kPointer);
  // Unsigned comes first because is_number_integer() is true for unsigned values too. A count
  // above the int64 maximum becomes 0 instead of wrapping to a negative number.
  if (value.is_number_unsigned()) {
    auto n = value.get<std::uint64_t>();
    return n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? 0 : static_cast<std::int64_t>(n);
  }
  return value.is_number_integer() ? value.get<std::int64_t>() : 0;
}

// The 0.0 for a missing or non-numeric member also keeps sampling_note from dividing when "max" is
// absent.
double number_member(const Json& data, const char* key) {
  const Json* value = member(data, key);
  return value != nullptr && value->is_number() ? value->get<double>() : 0.0;
}

// The shortest text that reads back as the same double, never in exponent form: 5 for 5.0.
std::string plain_number(double value) {
  // Fixed notation writes out every place: the largest double takes 309 digits and the tiniest
  // ones somewhat more, so 400 characters hold any finite value.
  std::array<char, 400> buffer{};
  auto [end, error] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed);
  if (error != std::errc()) return "0";
  return std::string(buffer.data(), end);
}

StageNote sampling_note(const Json& data) {
  double value = number_member(data, "value");
  double max = number_member(data, "max");
  float progress = 0.1f;
  // Sampling fills the span from 0.1 to 0.9: value 5 of max 20 gives 0.25 * 0.8 + 0.1 = 0.3.
  // Without a positive max the note stays at 0.1, the same figure executing_note gives a starting
  // node.
  if (max > 0.0) progress = static_cast<float>(value / max) * 0.8f + 0.1f;
  return StageNote::create(ShardPhase::Executing, progress,
                           fmt::format("采样 {}/{} 步", plain_number(value), plain_number(max)));
}

StageNote executing_note(const Json& data) {
  if (const Json* node = string_member(data, "node")) {
    return StageNote::create(ShardPhase::Executing, 0.1f, fmt::format("正在执行节点 {}", node->get<std::string>()));
  }
  // An executing message whose node is null or absent means that no node is left to run, so the
  // phase moves on to Uploading.
  return StageNote::create(ShardPhase::Uploading, 0.95f, "工作流执行完成，整理产物");
}

StageNote executed_note(const Json& data) {
  std::vector<ComfyOutputFile> files = executed_files(member(data, "output"));
  // The count goes into the message before the files are moved into the note; after the move,
  // size() would no longer tell it.
  StageNote note = StageNote::create(ShardPhase::Uploading, 0.98f, fmt::format("产出 {} 个文件", files.size()));
  note.files = std::move(files);
  return note;
}

// This note only reports the text. The relay keeps reading after it, and whether the shard fails
// is decided from the history reply.
StageNote error_note(const Json& data) {
  const Json* text = string_member(data, "exception_message");
  return StageNote::create(ShardPhase::Executing, 0.0f,
                           fmt::format("执行报错：{}", text ? text->get<std::string>() : "unknown"));
}

StageNote closing_note() { return StageNote::create(ShardPhase::Executing, 0.0f, "WS 关闭"); }

// Relays the messages of one connection until it ends or the road stops taking notes.
asio::awaitable<void> relay_messages(WsConnection& connection, const NoteSender& notes) {
  while (true) {
    auto frame = co_await connection.read();
    if (!frame || !*frame) co_return;  // read error or end of stream
    const WsFrame& received = **frame;
    if (received.kind == WsFrame::Kind::Close) co_return;
    // Frames other than text and binary carry no message here, but they don't end the connection
    // either.
    if (received.kind != WsFrame::Kind::Text && received.kind != WsFrame::Kind::Binary) continue;
    // Binary data has no UTF-8 guarantee, so it is repaired before parsing; a WebSocket text frame
    // must already be UTF-8. A binary frame that isn't JSON falls out at the next check.
    auto value = parse_json(received.kind == WsFrame::Kind::Binary ? repair_utf8(received.data) : received.data);
    if (!value) continue;
    auto note = comfy_ws_message(*value);
    if (!note) continue;
    // No message is read while the channel is full.
    if (!co_await notes.async_send(std::move(*note))) co_return;
  }
}

}  // namespace

std::vector<ComfyOutputFile> output_images(const Json& outputs) {
  std::vector<ComfyOutputFile> files;
  if (!outputs.is_object()) return files;
  for (const auto& output : outputs) {  // objects iterate in key order
    // A node without "images" adds nothing, so an empty result means that no image was named, not
    // that no node ran.
    if (const Json* images = member(output, "images")) append_images(*images, files);
  }
  return files;
}

std::optional<StageNote> comfy_ws_message(const Json& message) {
  const Json* type_value = string_member(message, "type");
  if (type_value == nullptr) return std::nullopt;
  const Json* data_member = member(message, "data");
  // Absent data becomes null, so the note builders need no case of their own: {"type": "status"}
  // alone gives a note with 0 left in the queue.
  const Json data = data_member ? *data_member : Json(nullptr);
  const std::string& type = type_value->get_ref<const std::string&>();

  if (type == "status") {
    return StageNote::create(ShardPhase::Preparing, 0.0f, fmt::format("已入队（队列剩余 {}）", queue_remaining(data)));
  }
  if (type == "execution_start") return StageNote::create(ShardPhase::Preparing, 0.02f, "开始执行工作流");
  if (type == "execution_cached") return StageNote::create(ShardPhase::Preparing, 0.05f, "复用缓存节点");
  if (type == "executing") return executing_note(data);
  if (type == "progress") return sampling_note(data);
  if (type == "executed") return executed_note(data);
  if (type == "execution_error") return error_note(data);
  return std::nullopt;
}

void NoteToProgress::operator()(const StageNote& note) const {
  emit_progress(sink_, note.phase, note.progress, note.message, shard_start_);
}

std::pair<NoteSender, NoteReceiver> note_channel(const asio::any_io_executor& executor) {
  return make_channel<StageNote>(executor, STAGE_NOTE_CHANNEL_CAPACITY);
}

// url and notes are taken by value because a coroutine keeps its parameters in its own frame; the
// listener can then outlive the expression that started it.
asio::awaitable<void> comfy_ws_listener(std::string url, NoteSender notes) {
  WsConnectOptions options;
  options.trust_roots_pem = std::string(builtin_trust_roots_pem());
  auto connected = co_await ws_connect(std::move(url), std::move(options));
  if (!connected) co_return;  // the end dropped: the road goes on with its polls alone
  std::shared_ptr<WsConnection> connection = *connected;
  {
    NoteSender sending = std::move(notes);  // dropped before the close, which may take its time
    // Both arguments are borrowed by the relay, which is awaited here, so they stay alive until it
    // returns. It gives no reason for ending: the closing note is tried after a lost connection
    // and after a dropped receiver alike.
    co_await relay_messages(*connection, sending);
    StageNote closing = closing_note();
    co_await sending.async_send(std::move(closing));  // fails quietly when the road has stopped waiting
  }
  co_await connection->close();
}

}  // namespace ostrel
