#include "desktop/open_url.hpp"

#include <algorithm>

#include "base/text.hpp"

namespace ostrel::desktop {

// Checked as loosely as a browser's address bar takes it ("|" or a backtick in a query is
// fine), but always a scheme, "//" and a host: nothing else decides which program runs.
std::optional<std::string> refusal_of_url(std::string_view url) {
  bool has_control =
      std::ranges::any_of(url, [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; });
  if (has_control) return "网址里有空白或控制字符";
  auto colon = url.find(':');
  if (colon == std::string_view::npos) return "不是完整的网址";
  std::string_view scheme = url.substr(0, colon);
  if (!equals_ignoring_ascii_case(scheme, "http") && !equals_ignoring_ascii_case(scheme, "https")) {
    return "只能打开 http 或 https 网址";
  }
  std::string_view rest = url.substr(colon + 1);
  if (!rest.starts_with("//")) return "不是完整的网址";
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  std::string_view host = authority.substr(authority.find('@') == std::string_view::npos ? 0 : authority.find('@') + 1);
  if (host.empty() || host.starts_with(':')) return "网址里没有主机";
  return std::nullopt;
}

std::expected<void, std::string> open_url(std::string_view url, const UrlOpener& opener) {
  if (auto refusal = refusal_of_url(url)) return std::unexpected("无法打开浏览器：" + *refusal);
  if (auto opened = opener(std::string(url)); !opened) return std::unexpected("无法打开浏览器：" + opened.error());
  return {};
}

}  // namespace ostrel::desktop
