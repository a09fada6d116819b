// Fuzz entry for the inbound path: arbitrary bytes, as a hub frame would arrive, go through the
// JSON reader, our writer and back, and every decoder of hub frames. A crash, a sanitizer report
// or a failed check below is a finding; a refused input is not.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "base/json.hpp"
#include "base/text.hpp"
#include "protocol/inbound.hpp"
#include "protocol/task_assign.hpp"

namespace ostrel {
namespace {

// assert() is compiled out in the optimised fuzz build; these checks must stay.
void check(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "inbound_fuzz: check failed: %s\n", what);
  std::abort();
}

// UTF-8 repair makes any bytes valid and leaves valid text as it is.
void check_utf8_repair(std::string_view bytes) {
  auto repaired = repair_utf8(bytes);
  check(is_valid_utf8(repaired), "repair_utf8 gives valid UTF-8");
  if (is_valid_utf8(bytes)) check(repaired == bytes, "repair_utf8 keeps valid UTF-8 unchanged");
}

// The writer escapes and repairs any string it is given; the reader must get back the repaired
// text exactly. The reader never yields invalid UTF-8, so only a string built in code reaches
// the repair path.
void check_string_written_back(std::string_view bytes) {
  auto read = parse_json(to_compact(Json(std::string(bytes))));
  check(read.has_value(), "a written string reads back");
  check(*read == Json(repair_utf8(bytes)), "a written string reads back as its repaired text");
}

// Both writer layouts read back as the same value, and writing is stable: the compact text of
// the value read back is the compact text written.
void check_written_back(const Json& value) {
  auto compact = to_compact(value);
  auto from_compact = parse_json(compact);
  check(from_compact.has_value(), "compact text reads back");
  check(*from_compact == value, "compact text reads back equal");
  check(to_compact(*from_compact) == compact, "compact text is stable");

  auto from_pretty = parse_json(to_pretty(value));
  check(from_pretty.has_value(), "pretty text reads back");
  check(*from_pretty == value, "pretty text reads back equal");
}

// Error texts end up in log lines and in frames sent to the hub, and may quote what they read.
template <class Error>
void check_error_text(const Error& error) {
  check(is_valid_utf8(error.message()), "error text is valid UTF-8");
}

template <class Record>
void decode_as(const Json& value) {
  auto record = Record::from_json(value);
  if (!record) check_error_text(record.error());
}

// The frame decoder, and each payload decoder straight on the value so the fuzzer need not
// find a whole envelope to reach them.
void decode_frame(const Json& value) {
  auto inbound = Inbound::from_value(value);
  if (!inbound) {
    check_error_text(inbound.error());
  } else if (const auto* ack = std::get_if<HubAck>(&inbound->message)) {
    check(ack->heartbeat_interval().count() > 0, "heartbeat interval is positive");
  }
  decode_as<HubAck>(value);
  decode_as<TaskAssign>(value);
  decode_as<TaskCancel>(value);
  decode_as<Policy>(value);
}

}  // namespace
}  // namespace ostrel

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  ostrel::check_utf8_repair(bytes);
  ostrel::check_string_written_back(bytes);

  auto value = ostrel::parse_json(bytes);
  if (!value) {
    ostrel::check_error_text(value.error());
    return 0;
  }
  ostrel::check_written_back(*value);
  ostrel::decode_frame(*value);
  return 0;
}
