// dev-servers: the local servers a node works with, faked on 127.0.0.1 for the demo: a
// ComfyUI that turns every prompt into one PNG after a few history polls (with its progress
// socket), an Ollama-shaped LLM server with a chat answer, and a file server with one input
// image and an upload sink that prints what it receives.
//
// Once every server listens it prints one line on standard output,
//   ready <comfy port> <llm port> <input url> <input sha256> <upload url>
// and then serves until SIGINT or SIGTERM. Everything else goes to standard error.

#include <csignal>
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "base/digest.hpp"
#include "tests/fixtures/fake_comfy.hpp"
#include "tests/fixtures/fake_llm.hpp"
#include "tests/fixtures/file_server.hpp"
#include "tests/fixtures/png_image.hpp"

namespace {

using namespace ostrel::testing;

// The history stays empty for this many polls (the agent polls twice a second), so the demo
// shows the wait and the socket's sampling progress.
constexpr std::size_t kPendingPolls = 6;

void configure_comfy(FakeComfy& comfy) {
  std::vector<FakeComfyOutput> outputs = {
      {"9", {{.filename = "ostrel_demo_00001_.png", .bytes = png_image(256, 256, 3)}}}};
  // The demo submits one prompt, which the fake numbers prompt-1.
  comfy.set_run({.outputs = outputs, .pending_polls = kPendingPolls,
                 .ws_messages = comfy_run_messages("prompt-1", outputs, 4)});
}

// The demo's upload sink: prints each upload and accepts it.
ScriptedReply print_upload(const RecordedRequest& request) {
  std::string preview = request.body.starts_with("\x89PNG") ? "a PNG image" : "\"" + request.body + "\"";
  fmt::print(stderr, "[dev-servers] upload {} {}: {} bytes, {}\n", request.method, request.target,
             request.body.size(), preview);
  return ScriptedReply::text(200, "stored");
}

}  // namespace

int main() {
  // The servers' threads inherit this mask, so only sigwait() below sees the signals.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  FakeComfy comfy;
  configure_comfy(comfy);
  FakeLlm llm(LlmFlavor::Ollama);
  llm.answer_chat({.content = "你好！我是这台电脑上的本地模型，很高兴为你服务。",
                   .completion_tokens = 18,
                   .model = "llama3:8b",
                   .delay = std::chrono::milliseconds(800)});
  FileServer files;
  const std::string input = png_image(64, 64, 9);
  std::string input_url = files.add_file("sketch.png", input);
  for (const char* method : {"POST", "PUT"}) files.http().route(method, "/upload", print_upload);

  fmt::print("ready {} {} {} {} {}\n", comfy.port(), llm.port(), input_url, ostrel::sha256_hex(input),
             files.url("/upload?sha256={sha256}"));
  std::fflush(stdout);
  fmt::print(stderr, "[dev-servers] ComfyUI on {}, LLM (Ollama) on {}, files on {}\n", comfy.url(), llm.base_url(),
             files.url(""));

  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
  return 0;
}
