#pragma once
// The URLs of the ComfyUI road that carry names from outside: output names from ComfyUI's
// history in the download's query, and the client id made from the hub's task id in the
// progress socket's. Every value is escaped to letters, digits and "-._~", so no name can add
// a parameter, end the query or read as another name. The base is the configured ComfyUI
// URL, taken as text: only its trailing "/" go.

#include <string>
#include <string_view>

#include "runtime/progress.hpp"
#include "runtime/shard.hpp"

namespace ostrel {

// "ostrel-<task id>-<shard index>": one road's id in the submission and the socket URL.
std::string comfy_client_id(const ShardTask& task);

// Letters, digits and "-._~" stay, a blank becomes "%20", every other byte "%XX" (upper-case
// hex); slashes are encoded too.
std::string percent_encode_query(std::string_view text);

// base (trailing "/" dropped) + "/view?filename=…&subfolder=…&type=…", each value encoded.
std::string comfy_view_url(std::string_view base_url, const ComfyOutputFile& file);

// The URL of the progress socket: the base without trailing "/", "http://" becoming "ws://"
// and "https://" "wss://" (prefixes compared exactly, letter case included; any other base is
// taken whole as the host part of a ws URL), then "/ws?clientId=" and the client id, encoded.
std::string derive_comfy_ws_url(std::string_view base_url, std::string_view client_id);

}  // namespace ostrel
