#pragma once
// The one error of the hub transport: connecting, the acknowledgement, decoding, the session.

#include <cstdint>
#include <string>

namespace ostrel {

struct TransportError {
  enum class Kind { Connect, Protocol, Rejected, Timeout, Runtime };

  Kind kind;
  std::string text;     // the variant's text; for Timeout, what was awaited
  std::uint64_t ms = 0; // Timeout only: the time limit in whole milliseconds

  static TransportError connect(std::string text) { return {Kind::Connect, std::move(text), 0}; }
  static TransportError protocol(std::string text) { return {Kind::Protocol, std::move(text), 0}; }
  static TransportError rejected(std::string text) { return {Kind::Rejected, std::move(text), 0}; }
  static TransportError timeout(std::string what, std::uint64_t ms) { return {Kind::Timeout, std::move(what), ms}; }
  static TransportError runtime(std::string text) { return {Kind::Runtime, std::move(text), 0}; }

  // The display text, e.g. "连接失败: ..." or "等待 hub.ack 超时（10000ms）".
  std::string message() const;

  bool operator==(const TransportError&) const = default;
};

}  // namespace ostrel
