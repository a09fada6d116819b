// The URLs of the ComfyUI road that carry names: the client id, the download's query and the
// progress socket's.

#include <string>

#include <gtest/gtest.h>

#include "runtime/comfy_urls.hpp"

namespace ostrel {
namespace {

// The client id joins the task id and the shard index, here "t1" and 3. The rest pins how names
// are escaped and put into the download URL.
TEST(ComfyUrls, ClientIdViewUrlAndQueryEncoding) {
  ShardTask task;
  task.task_id = "t1";
  task.shard_index = 3;
  EXPECT_EQ(comfy_client_id(task), "ostrel-t1-3");

  struct Case {
    const char* text;
    const char* encoded;
  };
  // Letters, digits and "-._~" pass through; every other byte in the table becomes "%" and two
  // upper-case hex digits. Escaping goes by byte, not by character: 猫 is three bytes in UTF-8 and
  // gives %E7%8C%AB. A blank becomes %20, not "+".
  const Case cases[] = {
      {"AZaz09-._~", "AZaz09-._~"}, {"猫 1.png", "%E7%8C%AB%201.png"}, {"a/b.png", "a%2Fb.png"},
      {"a+b&c=d?#", "a%2Bb%26c%3Dd%3F%23"}, {"", ""}, {"100%", "100%25"}, {"\x01\x7F\xFF", "%01%7F%FF"},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_encode_query(c.text), c.encoded) << c.text;

  // Both trailing slashes of the base go before "/view" is added, and the slash inside the
  // subfolder is escaped, so it stays part of the value.
  EXPECT_EQ(comfy_view_url("http://127.0.0.1:8188//", {"猫 1.png", "sub/dir", "output"}),
            "http://127.0.0.1:8188/view?filename=%E7%8C%AB%201.png&subfolder=sub%2Fdir&type=output");
  // Empty fields keep their keys, so the query has the same three parameters.
  EXPECT_EQ(comfy_view_url("http://h", {"a.png", "", ""}), "http://h/view?filename=a.png&subfolder=&type=");
  EXPECT_EQ(comfy_view_url("http://h:1/comfy/", {"a.png", "", "output"}),
            "http://h:1/comfy/view?filename=a.png&subfolder=&type=output")
      << "the base's own path stays in front";
}

TEST(DeriveComfyWsUrl, SchemeHostAndClientId) {
  struct Case {
    const char* base;
    const char* client_id;
    const char* url;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8188/", "ostrel-t1-0", "ws://127.0.0.1:8188/ws?clientId=ostrel-t1-0"},
      {"https://comfy.local//", "ostrel-t1-0", "wss://comfy.local/ws?clientId=ostrel-t1-0"},
      {"HTTPS://comfy.local", "c", "ws://HTTPS://comfy.local/ws?clientId=c"},
      {"127.0.0.1:8188", "c", "ws://127.0.0.1:8188/ws?clientId=c"},
      {"http://h", "ostrel-a&b=c #1-0", "ws://h/ws?clientId=ostrel-a%26b%3Dc%20%231-0"},
  };
  for (const auto& c : cases) EXPECT_EQ(derive_comfy_ws_url(c.base, c.client_id), c.url) << c.base;
}

}  // namespace
}  // namespace ostrel
