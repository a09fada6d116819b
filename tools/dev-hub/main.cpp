// dev-hub: a hub for trying the agent on one machine. It listens on 127.0.0.1, accepts the
// first node that says hello, assigns it one LLM shard and, once that has its result, one
// ComfyUI shard, and prints everything the node sends in a readable form as it arrives. It
// exits 0 after both results and one more heartbeat, 1 when they have not come within the
// time limit.
//
// With --desktop it serves the desktop program instead: it runs until it is interrupted,
// acknowledges every node (assigning the two shards to the first one only when their inputs
// are given), and prints what each node sends. The same port answers, in both modes, the HTTP
// API that the desktop's main page calls (hub_api.hpp): for the desktop's built-in hub,
//   dev-hub --desktop --port 4000
// A program that starts with a stored login needs the hub to know its token: --token gives it.
//
// Its first line on standard output is
//   ready <hub url>
// for the script that starts the agent; what follows is the readable log.

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <exception>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/json.hpp"
#include "tests/fixtures/fake_hub.hpp"
#include "tools/dev-hub/hub_api.hpp"

namespace {

using namespace ostrel;
using namespace ostrel::testing;

constexpr const char* kLlmTask = "t-demo-llm";
constexpr const char* kComfyTask = "t-demo-comfy";
// The account of the tokens given with --token.
constexpr const char* kTokenAccount = "owner@dev-hub.local";

struct Settings {
  std::string input_url;
  std::string input_sha256;
  std::string upload_url;
  unsigned timeout_s = 120;
  unsigned heartbeat_s = 2;
  bool desktop = false;
  std::uint16_t port = 0;
  std::vector<std::string> origins;  // besides the desktop program's own
  std::vector<std::string> tokens;   // accepted from the start, as the account kTokenAccount's

  bool has_shards() const { return !input_url.empty() && !input_sha256.empty() && !upload_url.empty(); }
};

Json budget() {
  return {
      {"reliability", "standard"}, {"price_usd_per_gpu_hour", devhub::kPriceUsdPerGpuHour}, {"max_gpu_seconds", 600}};
}

Json upload_target(const Settings& settings) {
  return {{"artifact_upload", {{"method", "POST"}, {"url", settings.upload_url}}}};
}

Json llm_assignment(const Settings& settings) {
  Json chat = {{"model", "llama3:8b"},
               {"messages", Json::array({{{"role", "user"}, {"content", "用一句话介绍你自己。"}}})}};
  return {{"task_id", kLlmTask},
          {"attempt", 1},
          {"shard", {{"index", 0}, {"count", 1}}},
          {"task_kind", "llm.infer"},
          {"workflow", {{"format", "openai_chat"}, {"body", std::move(chat)}}},
          {"budget", budget()},
          {"idempotency_key", "demo-llm-1"},
          {"hub", upload_target(settings)}};
}

// A small text-to-image workflow in ComfyUI's API form, with the input image as a reference.
Json comfy_workflow() {
  return {{"4", {{"class_type", "CheckpointLoaderSimple"}, {"inputs", {{"ckpt_name", "sd15.safetensors"}}}}},
          {"5", {{"class_type", "EmptyLatentImage"}, {"inputs", {{"width", 512}, {"height", 512}, {"batch_size", 1}}}}},
          {"6", {{"class_type", "CLIPTextEncode"}, {"inputs", {{"text", "a lighthouse at dusk"}, {"clip", {"4", 1}}}}}},
          {"3", {{"class_type", "KSampler"},
                 {"inputs", {{"seed", 20260101}, {"steps", 4}, {"model", {"4", 0}}, {"positive", {"6", 0}},
                             {"latent_image", {"5", 0}}}}}},
          {"8", {{"class_type", "VAEDecode"}, {"inputs", {{"samples", {"3", 0}}, {"vae", {"4", 2}}}}}},
          {"10", {{"class_type", "LoadImage"}, {"inputs", {{"image", "sketch.png"}}}}},
          {"9", {{"class_type", "SaveImage"}, {"inputs", {{"images", {"8", 0}}, {"filename_prefix", "ostrel_demo"}}}}}};
}

Json comfy_assignment(const Settings& settings) {
  return {{"task_id", kComfyTask},
          {"attempt", 1},
          {"shard", {{"index", 0}, {"count", 1}}},
          {"task_kind", "image.generate"},
          {"workflow", {{"format", "comfyui_api"}, {"body", comfy_workflow()}}},
          {"inputs", Json::array({{{"name", "sketch.png"}, {"url", settings.input_url},
                                   {"sha256", settings.input_sha256}}})},
          {"budget", budget()},
          {"idempotency_key", "demo-comfy-1"},
          {"hub", upload_target(settings)}};
}

// Readers that never throw: the node's frames are shown as they are, whatever they hold.
const Json& field(const Json& object, const char* key) {
  static const Json absent;
  if (!object.is_object()) return absent;
  auto found = object.find(key);
  return found == object.end() ? absent : *found;
}

std::string text(const Json& object, const char* key, std::string fallback = "?") {
  const Json& value = field(object, key);
  return value.is_string() ? value.get<std::string>() : fallback;
}

std::string number(const Json& object, const char* key) {
  const Json& value = field(object, key);
  if (value.is_number_integer()) return to_compact(value);
  return value.is_number() ? format_f64(value.get<double>()) : "?";
}

std::string seconds(const Json& object, const char* key) {
  const Json& value = field(object, key);
  return value.is_number() ? fmt::format("{:.2f}", value.get<double>()) : "?";
}

std::optional<Json> message_of(const HubFrame& frame) {
  if (frame.kind != HubFrame::Kind::Text) return std::nullopt;
  auto value = parse_json(frame.data);
  if (!value || !value->is_object()) return std::nullopt;
  return *value;
}

// Until the node has sent the result of this task.
HubStep until_result(std::string task_id) {
  return HubStep::receive_until([task_id = std::move(task_id)](const HubFrame& frame) {
    auto message = message_of(frame);
    return message && text(*message, "type", "") == "task.result" &&
           text(field(*message, "payload"), "task_id", "") == task_id;
  });
}

// The log has two writers: the frames printed by the main thread, the logins by the hub's.
std::mutex print_mutex;

void line(const std::string& text) {
  std::lock_guard lock(print_mutex);
  fmt::print("[dev-hub] {}\n", text);
  std::fflush(stdout);
}

void print_hello(const Json& payload) {
  line(fmt::format("← node.hello from {} (agent {}, fingerprint {})", text(payload, "node_id"),
                   text(payload, "agent_version"), text(payload, "device_fingerprint")));
  const Json& hardware = field(payload, "hardware");
  const Json& gpus = field(hardware, "gpus");
  std::string gpu = gpus.is_array() && !gpus.empty() ? text(gpus[0], "model", "a GPU") : "no GPU";
  line(fmt::format("    machine: {}, {} cores, {} MB memory, {}, {}", text(field(hardware, "cpu"), "model"),
                   number(field(hardware, "cpu"), "logical_cores"), number(field(hardware, "memory"), "total_mb"), gpu,
                   text(field(payload, "host"), "os_version")));
  const Json& bench = field(payload, "benchmark");
  line(fmt::format("    benchmark: {} fp16 TFLOPS, {} GB/s memory", number(bench, "fp16_tflops"),
                   number(bench, "vram_bandwidth_gbps")));
  std::string facilities;
  const Json& list = field(field(payload, "runtimes"), "facilities");
  for (const auto& facility : list.is_array() ? list : Json::array()) {
    bool up = field(facility, "reachable") == true;
    facilities += fmt::format("{}{} {}", facilities.empty() ? "" : ", ", text(facility, "kind"),
                              up ? "up at " + text(facility, "endpoint") : "down");
  }
  line("    facilities: " + facilities);
  const Json& policy = field(payload, "policy");
  line(fmt::format("    policy: idle {} min, task kinds {}", number(policy, "idle_minutes"),
                   to_compact(field(policy, "allowed_task_kinds"))));
}

void print_heartbeat(const Json& payload) {
  std::string events;
  const Json& list = field(payload, "events");
  for (const auto& event : list.is_array() ? list : Json::array()) events += " " + text(event, "kind");
  line(fmt::format("← node.heartbeat seq={} state={} cpu={}% owner away {} s, task {}{}", number(payload, "seq"),
                   text(payload, "state"), number(field(payload, "metrics"), "cpu_pct"),
                   number(payload, "seconds_since_user_input"), text(payload, "current_task_id", "none"),
                   events.empty() ? "" : ", events:" + events));
}

void print_progress(const Json& payload) {
  const Json& fraction = field(payload, "progress");
  std::string percent = fraction.is_number() ? fmt::format("{:3.0f}%", fraction.get<double>() * 100) : "  ?%";
  line(fmt::format("← task.progress {} [{:<11} {}] {} ({} s)", text(payload, "task_id"), text(payload, "phase"),
                   percent, text(payload, "message", ""), seconds(payload, "gpu_seconds_elapsed")));
}

void print_result(const Json& payload) {
  line(fmt::format("← task.result {} {} after {} GPU seconds", text(payload, "task_id"), text(payload, "status"),
                   seconds(payload, "gpu_seconds")));
  const Json& artifacts = field(payload, "artifacts");
  for (const auto& artifact : artifacts.is_array() ? artifacts : Json::array()) {
    const Json& url = field(artifact, "url");
    line(fmt::format("    artifact {} ({} bytes, sha256 {}…), {}", text(artifact, "name"), number(artifact, "bytes"),
                     text(artifact, "sha256").substr(0, 12),
                     url.is_string() ? "uploaded to " + url.get<std::string>() : "not uploaded"));
  }
  if (!field(payload, "error").is_null()) line("    error: " + to_compact(field(payload, "error")));
}

// Prints one frame of the node; says which task's result it was, if any.
std::optional<std::string> print_frame(const HubFrame& frame) {
  auto message = message_of(frame);
  if (!message) {
    line(frame.kind == HubFrame::Kind::Close ? "← close" : "← a frame that is not a JSON message");
    return std::nullopt;
  }
  std::string type = text(*message, "type", "");
  const Json& payload = field(*message, "payload");
  if (type == "node.hello") {
    print_hello(payload);
  } else if (type == "node.heartbeat") {
    print_heartbeat(payload);
  } else if (type == "task.progress") {
    print_progress(payload);
  } else if (type == "task.result") {
    print_result(payload);
    return text(payload, "task_id", "");
  } else {
    line("← " + to_compact(*message));
  }
  return std::nullopt;
}

// What the hub's script sends after the frame it waited for, printed at that point.
void print_sent_after(const std::optional<std::string>& result_of, bool was_hello, const Settings& settings) {
  if (was_hello) {
    line(fmt::format("→ hub.ack accepted, heartbeat every {} s", settings.heartbeat_s));
    line(fmt::format("→ task.assign {} (openai_chat on the local LLM)", kLlmTask));
  } else if (result_of == kLlmTask) {
    line(fmt::format("→ task.assign {} (comfyui_api on the local ComfyUI, one input image)", kComfyTask));
  }
}

// What makes a heartbeat worth a line when the last one was printed: its state, task and events.
std::optional<std::string> beat_summary(const HubFrame& frame) {
  auto message = message_of(frame);
  if (!message || text(*message, "type", "") != "node.heartbeat") return std::nullopt;
  const Json& payload = field(*message, "payload");
  return text(payload, "state") + " " + text(payload, "current_task_id", "none") + " " +
         to_compact(field(payload, "events"));
}

volatile std::sig_atomic_t interrupted = 0;

void on_interrupt(int) { interrupted = 1; }

// The demo: connection 0 is the agent; the hub ends after both results and one more heartbeat.
int run_demo(const FakeHub& hub, const Settings& settings) {
  // The predicate runs each time the record changes, so it prints frames as they arrive. The
  // hub stays until the heartbeat after the last result, which shows the node free again.
  std::size_t printed = 0;
  std::vector<std::string> results;
  bool beat_after_results = false;
  bool done = hub.wait_until(
      [&](const std::vector<HubConnection>& seen) {
        if (seen.empty()) return false;
        const auto& frames = seen[0].frames;
        for (; printed < frames.size(); ++printed) {
          auto result_of = print_frame(frames[printed]);
          if (result_of) results.push_back(*result_of);
          print_sent_after(result_of, printed == 0, settings);
          auto message = message_of(frames[printed]);
          if (results.size() >= 2 && !result_of && message && text(*message, "type", "") == "node.heartbeat") {
            beat_after_results = true;
          }
        }
        return beat_after_results;
      },
      std::chrono::seconds(settings.timeout_s));
  if (!done) {
    line(fmt::format("no results from both shards within {} s", settings.timeout_s));
    return 1;
  }
  line("both shards are done; the hub closes");
  return 0;
}

// For the desktop program: every connection's frames as they arrive, until interrupted. The
// desktop starts and stops its agent at the owner's word, so nodes come and go.
int run_for_desktop(const FakeHub& hub, const Settings& settings) {
  std::signal(SIGINT, on_interrupt);
  std::signal(SIGTERM, on_interrupt);
  struct Printed {
    std::size_t frames = 0;
    bool ended = false;
    std::string last_beat;  // a node beats every few seconds: only a change is printed
  };
  std::vector<Printed> printed;
  while (!interrupted) {
    // The limit only lets the loop see the interruption; frames are printed as they come.
    hub.wait_until(
        [&](const std::vector<HubConnection>& seen) {
          for (std::size_t i = 0; i < seen.size(); ++i) {
            if (i == printed.size()) {
              printed.emplace_back();
              line(fmt::format("node connection {} opened", i + 1));
            }
            for (; printed[i].frames < seen[i].frames.size(); ++printed[i].frames) {
              const HubFrame& frame = seen[i].frames[printed[i].frames];
              if (auto beat = beat_summary(frame)) {
                if (*beat == printed[i].last_beat) continue;
                printed[i].last_beat = *beat;
              }
              auto result_of = print_frame(frame);
              if (i == 0 && settings.has_shards()) {
                print_sent_after(result_of, printed[i].frames == 0, settings);
              } else if (printed[i].frames == 0) {
                line(fmt::format("→ hub.ack accepted, heartbeat every {} s", settings.heartbeat_s));
              }
            }
            if (seen[i].ended && !printed[i].ended) {
              printed[i].ended = true;
              line(fmt::format("node connection {} closed", i + 1));
            }
          }
          return interrupted != 0;
        },
        std::chrono::milliseconds(250));
  }
  line("interrupted; the hub closes");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  CLI::App app{"Ostrel development hub: assigns one LLM and one ComfyUI shard to the first node"};
  app.add_option("--input-url", settings.input_url, "URL of the ComfyUI shard's input image");
  app.add_option("--input-sha256", settings.input_sha256, "SHA-256 of that image, lower-case hex");
  app.add_option("--upload-url", settings.upload_url, "artifact upload URL; {sha256} is replaced");
  app.add_option("--timeout", settings.timeout_s, "seconds to wait for both results")->capture_default_str();
  app.add_flag("--desktop", settings.desktop,
               "serve the desktop program until interrupted; the shards only when their inputs are given");
  app.add_option("--port", settings.port, "port on 127.0.0.1; 0 lets the system choose")->capture_default_str();
  app.add_option("--allow-origin", settings.origins,
                 "another page origin the HTTP API answers, besides ostrel://app (repeatable)");
  app.add_option("--token", settings.tokens,
                 fmt::format("a login token the HTTP API accepts from the start, as {}'s (repeatable)", kTokenAccount));
  CLI11_PARSE(app, argc, argv);
  settings.origins.insert(settings.origins.begin(), "ostrel://app");
  if (!settings.desktop && !settings.has_shards()) {
    fmt::print(stderr, "dev-hub: --input-url, --input-sha256 and --upload-url are needed without --desktop\n");
    return 2;
  }

  Json ack = hub_ack_payload(true, {{"heartbeat_interval_s", settings.heartbeat_s}, {"credibility", 0.92}});
  HubScript later = {HubStep::receive(), HubStep::send_text(hub_envelope("hub.ack", ack))};
  std::vector<HubScript> scripts = {later};
  if (settings.has_shards()) {
    // Later connections (after a reconnect) are only acknowledged: each shard is assigned once.
    HubScript first = {HubStep::receive(),
                       HubStep::send_text(hub_envelope("hub.ack", ack)),
                       HubStep::send_text(hub_envelope("task.assign", llm_assignment(settings))),
                       until_result(kLlmTask),
                       HubStep::send_text(hub_envelope("task.assign", comfy_assignment(settings))),
                       until_result(kComfyTask)};
    scripts = {first, later};
  }

  // The API reads the hub's record, and the hub is built with the API: the pointer is set
  // before the first line tells anybody where the hub is.
  std::atomic<const FakeHub*> hub_for_api{nullptr};
  devhub::HubApi api(
      settings.origins,
      [&] {
        const FakeHub* hub = hub_for_api.load();
        return hub ? hub->connections() : std::vector<HubConnection>{};
      },
      [](const std::string& text) { line(text); });
  for (const auto& token : settings.tokens) api.accept_token(token, kTokenAccount);
  FakeHubOptions options{settings.port, [&](const RecordedRequest& request) { return api.answer(request); }};
  std::optional<FakeHub> hub;
  try {
    hub.emplace(std::move(scripts), std::nullopt, std::move(options));
  } catch (const std::exception& e) {
    fmt::print(stderr, "dev-hub: cannot listen on 127.0.0.1:{}: {}\n", settings.port, e.what());
    return 1;
  }
  hub_for_api = &*hub;
  fmt::print("ready {}\n", hub->url());
  std::fflush(stdout);
  if (settings.desktop) {
    line(fmt::format("HTTP API at http://127.0.0.1:{}/api/v1/ for pages from {}", hub->port(),
                     fmt::join(settings.origins, ", ")));
  }
  return settings.desktop ? run_for_desktop(*hub, settings) : run_demo(*hub, settings);
}
