#pragma once
// The envelope around every hub message: {v, type, id, ts, payload}.

#include <concepts>
#include <string>
#include <utility>

#include "base/json.hpp"
#include "base/time.hpp"
#include "protocol/ids.hpp"

namespace ostrel {

inline constexpr const char* PROTOCOL_VERSION = "0.1";

struct NodeHello;

template <class T>
struct Envelope {
  std::string v;
  std::string type;
  std::string id;
  std::string ts;  // the moment of construction; a queued envelope keeps it
  T payload;

  // The hello fixes its own type.
  explicit Envelope(T record)
    requires std::same_as<T, NodeHello>
      : Envelope("node.hello", std::move(record)) {}

  // The other kinds copy the type the caller gives, unchecked.
  Envelope(std::string message_type, T record)
      : v(PROTOCOL_VERSION),
        type(std::move(message_type)),
        id(new_message_id()),
        ts(now_rfc3339()),
        payload(std::move(record)) {}

  // Turning a record into JSON cannot fail: every key is text.
  Json serialize() const {
    Json out = Json::object();
    out["id"] = id;
    out["payload"] = payload.serialize();
    out["ts"] = ts;
    out["type"] = type;
    out["v"] = v;
    return out;
  }

  bool operator==(const Envelope&) const = default;
};

}  // namespace ostrel
