/*
 * Tests the page API without a window or web view: which addresses count as the program's own
 * pages, and how a page's message becomes an answer. Messages go through answer_page_message()
 * with a RecordingHandler in place of the real commands. Its list of calls shows whether a message
 * got as far as a command, which the answer alone would not prove.
 */
#include "desktop/shell/page_api.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace ostrel::desktop {
namespace {

TEST(PageApi, OwnPagesAreScheme_ostrel_HostAppExactly) {
  struct Case {
    std::string_view uri;
    bool own;
  };
  const Case cases[] = {
      {"ostrel://app/index.html", true},
      {"ostrel://app/setup.html?x=1#top", true},
      {"ostrel://app/", true},
      {"ostrel://app", true},
      {"ostrel://app?q", true},
      {"ostrel://app.example/index.html", false},  // a longer host
      {"ostrel://application/index.html", false},
      {"ostrel://app:8080/index.html", false},     // a port makes another origin
      {"ostrel://app@evil.example/index.html", false},  // app was the user name
      {"ostrel://evil.example/app/index.html", false},
      {"ostrel:app/index.html", false},
      {"ostrelx://app/index.html", false},
      {"http://app/index.html", false},
      {"https://127.0.0.1/ostrel://app/", false},
      {"about:blank", false},
      {"data:text/html,ostrel://app/", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_own_page(c.uri), c.own) << c.uri;
  EXPECT_EQ(page_uri("index.html"), "ostrel://app/index.html");
  // Ties the two functions together: an address that page_uri() builds must pass the check.
  EXPECT_TRUE(is_own_page(page_uri("setup.html")));
}

// A handler that records what ran and answers like the real table would.
struct RecordingHandler {
  std::vector<std::pair<std::string, Json>> calls;

  // The returned function holds a pointer to this object, so the object must outlive it.
  CommandHandler handler() {
    return [this](std::string_view name, const Json& args) -> HandlerReply {
      // Recorded before the name is looked at, so unknown and throwing commands show up in the
      // list too.
      calls.emplace_back(std::string(name), args);
      if (name == "hub_endpoint") return Json{{"base", "https://h"}, {"ws", "wss://h/ws/node"}};
      // A JSON null is a proper reply and reaches the page as "null"; nullopt below means there is
      // no such command.
      if (name == "load_token") return Json(nullptr);
      if (name == "echo") return args;
      if (name == "save_token") return std::unexpected(std::string("无法写入 /x/session.json：拒绝访问"));
      // Tests that an exception stays inside answer_page_message() and turns into an error text
      // with the command's name.
      if (name == "explode") throw std::runtime_error("boom");
      return std::nullopt;
    };
  }
};

TEST(PageApi, AnswersMessagesOfTheProgramsOwnPages) {
  struct Case {
    std::string_view name;
    std::string_view uri;
    std::string_view message;
    // Either the reply as JSON text or the error text for the page.
    std::expected<std::string, std::string> answer;
    // Empty where the message must be refused before the handler is asked. An unknown name is
    // listed, since only the handler can tell that it is unknown.
    std::vector<std::string> ran;  // the commands that ran, in order
  };
  // The cases keep views into this string, so it has to live as long as they do.
  const std::string kOwn = "ostrel://app/index.html";
  // For example {"cmd":"echo"} has no args, so the handler gets "echo" with {} and returns it, and
  // the answer is the text "{}". With "args":[1] the handler is not called and the answer is an
  // error that names the command.
  const Case cases[] = {
      {"a reply", kOwn, R"({"cmd":"hub_endpoint","args":{}})", R"({"base":"https://h","ws":"wss://h/ws/node"})",
       {"hub_endpoint"}},
      {"null reply", kOwn, R"({"cmd":"load_token","args":{}})", "null", {"load_token"}},
      {"arguments pass as given", kOwn, R"({"cmd":"echo","args":{"idleMinutes":5,"installDir":"D:\\comfy"}})",
       R"({"idleMinutes":5,"installDir":"D:\\comfy"})", {"echo"}},
      {"missing args are an empty object", kOwn, R"({"cmd":"echo"})", "{}", {"echo"}},
      {"null args are an empty object", kOwn, R"({"cmd":"echo","args":null})", "{}", {"echo"}},
      {"a command's error passes unchanged", kOwn, R"({"cmd":"save_token","args":{"token":"t"}})",
       std::unexpected(std::string("无法写入 /x/session.json：拒绝访问")), {"save_token"}},
      {"an unknown name", kOwn, R"({"cmd":"hub_endpointx","args":{}})",
       std::unexpected(std::string("没有命令 hub_endpointx")), {"hub_endpointx"}},
      {"a throwing command", kOwn, R"({"cmd":"explode","args":{}})",
       std::unexpected(std::string("命令 explode 失败：boom")), {"explode"}},
      {"args not an object", kOwn, R"({"cmd":"echo","args":[1]})",
       std::unexpected(std::string("命令 echo 的参数必须是一个对象")), {}},
      {"cmd not a text", kOwn, R"({"cmd":5,"args":{}})",
       std::unexpected(std::string("命令请求格式不对：cmd 必须是文本")), {}},
      {"no cmd", kOwn, R"({"args":{}})", std::unexpected(std::string("命令请求格式不对：cmd 必须是文本")),
       {}},
      {"not an object", kOwn, R"(["hub_endpoint"])",
       std::unexpected(std::string("命令请求格式不对：不是一个对象")), {}},
      {"another origin", "http://127.0.0.1:8000/index.html", R"({"cmd":"hub_endpoint","args":{}})",
       std::unexpected(std::string(kRefusedText)), {}},
      {"a look-alike host", "ostrel://app.evil/index.html", R"({"cmd":"load_token","args":{}})",
       std::unexpected(std::string(kRefusedText)), {}},
      {"no page at all", "", R"({"cmd":"load_token","args":{}})", std::unexpected(std::string(kRefusedText)), {}},
  };
  for (const Case& c : cases) {
    // A new recorder for each case, so calls of an earlier one cannot count.
    RecordingHandler recording;
    EXPECT_EQ(answer_page_message(recording.handler(), c.uri, c.message), c.answer) << c.name;
    std::vector<std::string> ran;
    for (const auto& call : recording.calls) ran.push_back(call.first);
    // Compares the names in order, so a command run twice would fail as well.
    EXPECT_EQ(ran, c.ran) << c.name;
  }
}

TEST(PageApi, AMessageThatIsNoJsonIsRefusedWithTheReadersReason) {
  RecordingHandler recording;
  auto answer = answer_page_message(recording.handler(), "ostrel://app/index.html", "{cmd:");
  ASSERT_FALSE(answer.has_value());
  EXPECT_TRUE(answer.error().starts_with("命令请求格式不对：")) << answer.error();
  // The reader's wording is left open; there must only be some text after the fixed start.
  EXPECT_GT(answer.error().size(), std::string_view("命令请求格式不对：").size());
  // A message that cannot be read must not run a command.
  EXPECT_TRUE(recording.calls.empty());
}

}  // namespace
}  // namespace ostrel::desktop
