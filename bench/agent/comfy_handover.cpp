// comfy_handover: how long a ComfyUI shard that waits for the agent's one ComfyUI turn stays
// waiting once the shard before it is done with ComfyUI.
//
// Each pair is two ComfyUI shards (no inputs, one output image, no upload target) against the
// fake ComfyUI; the second is written a little after the first, so it arrives while the first
// holds the turn (the fake keeps each prompt's history empty for two polls, about a second).
// The fake stamps every request it reads. The first shard's last request (fetching its
// output) ends its turn; the second shard's first road request is its POST /interrupt. The
// gap between the two is the hand-over. The second assign goes out 0, 25, ..., 475 ms after
// the first, so the moment it starts waiting falls at every point of a half-second cycle:
// a turn handed over on a timer shows the timer's spread, one handed over directly does not.

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/agent/agent_rig.hpp"
#include "bench/agent/cases.hpp"
#include "tests/fixtures/fake_comfy.hpp"
#include "tests/fixtures/png_image.hpp"

namespace ostrel::bench {
namespace {

using namespace std::chrono_literals;

constexpr int kPairs = 20;
constexpr auto kOffsetStep = 25ms;

// An image workflow in ComfyUI's API form; the fake runs any.
std::string comfy_assign(const std::string& task_id) {
  Json workflow = {{"4", {{"class_type", "CheckpointLoaderSimple"}, {"inputs", {{"ckpt_name", "sd15.safetensors"}}}}},
                   {"3", {{"class_type", "KSampler"}, {"inputs", {{"seed", 42}, {"steps", 2}, {"model", {"4", 0}}}}}},
                   {"9", {{"class_type", "SaveImage"}, {"inputs", {{"images", {"3", 0}}}}}}};
  return shard_assign(task_id, "image.generate", "comfyui_api", std::move(workflow));
}

// The hand-over within one pair's requests, in ms, or nothing when the second shard did not
// wait (its checks ended after the first shard's turn) or a request is missing. Both shards
// first check ComfyUI with GET /system_stats, outside the turn; every other request is a road's.
std::optional<double> handover_ms(const std::vector<testing::RecordedRequest>& requests) {
  auto is = [](const testing::RecordedRequest& request, const char* method, const char* path) {
    return request.method == method && request.path() == path;
  };
  std::vector<std::size_t> status_checks;
  std::optional<std::size_t> first_turn_last;  // the last road request before the second road
  std::size_t interrupts = 0;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    if (is(requests[i], "GET", "/system_stats")) {
      status_checks.push_back(i);
    } else if (is(requests[i], "POST", "/interrupt") && ++interrupts == 2) {
      bool waited = first_turn_last && status_checks.size() == 2 && status_checks[1] < *first_turn_last;
      if (!waited) return std::nullopt;
      return ms_between(requests[*first_turn_last].received, requests[i].received);
    } else {
      first_turn_last = i;
    }
  }
  return std::nullopt;
}

}  // namespace

void bench_comfy_handover(const std::filesystem::path& agent) {
  fmt::print("== comfy_handover: {} pairs of ComfyUI shards, the second written 0 to {} ms after the first\n", kPairs,
             (kPairs - 1) * kOffsetStep.count());
  testing::FakeComfy comfy;
  comfy.set_run({.outputs = {{"9", {{.filename = "handover.png", .bytes = testing::png_image(8, 8)}}}},
                 .pending_polls = 2});
  Rig rig(agent, 1, comfy.port());
  std::vector<double> handovers;
  std::size_t succeeded = 0;
  for (int pair = 0; pair < kPairs; ++pair) {
    std::size_t from = comfy.requests().size();
    rig.hub.send(comfy_assign(fmt::format("comfy-{:02}-a", pair)));
    std::this_thread::sleep_for(pair * kOffsetStep);
    rig.hub.send(comfy_assign(fmt::format("comfy-{:02}-b", pair)));
    succeeded += collect_results(rig.hub, 2).succeeded;
    auto requests = comfy.requests();
    requests.erase(requests.begin(), requests.begin() + static_cast<std::ptrdiff_t>(from));
    auto gap = handover_ms(requests);
    if (gap) {
      handovers.push_back(*gap);
      fmt::print("  pair {:2} (second {:3} ms later): hand-over {:6.1f} ms\n", pair, pair * kOffsetStep.count(), *gap);
    } else {
      fmt::print("  pair {:2}: the second shard did not wait for the turn; not counted\n", pair);
    }
  }
  fmt::print("shards succeeded: {} of {}\n", succeeded, 2 * kPairs);
  if (!handovers.empty()) {
    auto spread = percentiles(handovers);
    fmt::print("hand-over, first shard's last ComfyUI request to the second's POST /interrupt, {} pairs: median "
               "{:.1f} ms, min {:.1f} ms, max {:.1f} ms\n",
               handovers.size(), spread.median, spread.min, spread.max);
  }
  fmt::print("load average (1 min) at the end: {:.2f}\n\n", load_average());
}

}  // namespace ostrel::bench
