#include "runtime/comfy_urls.hpp"

#include <initializer_list>
#include <utility>

#include <boost/url/encode.hpp>
#include <boost/url/pct_string_view.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

namespace ostrel {
namespace {

std::string_view without_trailing_slashes(std::string_view base_url) {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  return base_url;
}

// "<path>?<name>=<value>&…" with every value encoded by percent_encode_query. Boost.URL's own
// query encoding leaves "/" and "?" as they are and may write a blank as "+", so the values go
// in already encoded; they hold nothing but unreserved characters and escapes, which it keeps.
std::string path_and_query(std::string_view path,
                           std::initializer_list<std::pair<std::string_view, std::string_view>> parameters) {
  boost::urls::url target;
  target.set_path(path);
  auto query = target.encoded_params();
  for (const auto& [name, value] : parameters) {
    std::string encoded = percent_encode_query(value);
    query.append({boost::urls::pct_string_view(name), boost::urls::pct_string_view(encoded)});
  }
  return std::string(target.buffer());
}

}  // namespace

std::string comfy_client_id(const ShardTask& task) {
  return fmt::format("ostrel-{}-{}", task.task_id, task.shard_index);
}

std::string percent_encode_query(std::string_view text) {
  return boost::urls::encode(text, boost::urls::unreserved_chars);
}

std::string comfy_view_url(std::string_view base_url, const ComfyOutputFile& file) {
  auto target =
      path_and_query("/view", {{"filename", file.filename}, {"subfolder", file.subfolder}, {"type", file.type}});
  return std::string(without_trailing_slashes(base_url)) + target;
}

std::string derive_comfy_ws_url(std::string_view base_url, std::string_view client_id) {
  base_url = without_trailing_slashes(base_url);
  std::string_view scheme = "ws";
  if (base_url.starts_with("http://")) {
    base_url.remove_prefix(7);
  } else if (base_url.starts_with("https://")) {
    scheme = "wss";
    base_url.remove_prefix(8);
  }
  // The task id comes from the hub: encoded, it cannot add a parameter or end the query.
  return fmt::format("{}://{}{}", scheme, base_url, path_and_query("/ws", {{"clientId", client_id}}));
}

}  // namespace ostrel
