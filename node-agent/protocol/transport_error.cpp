/*
 * Builds the text shown for a transport failure: a Chinese label by kind, then the stored text;
 * only a timeout also prints its milliseconds.
 */
#include "protocol/transport_error.hpp"

#include <fmt/format.h>

namespace ostrel {

std::string TransportError::message() const {
  switch (kind) {
    case Kind::Connect: return "连接失败: " + text;
    case Kind::Protocol: return "协议错误: " + text;
    case Kind::Rejected: return "握手被拒: " + text;
    case Kind::Timeout: return fmt::format("等待 {} 超时（{}ms）", text, ms);
    case Kind::Runtime: return "执行错误: " + text;
  }
  return text;
}

}  // namespace ostrel
