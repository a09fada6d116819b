/*
 * Describes what a shard made and what it ran: artifacts with their digest and image size, the
 * JSON forms of artifacts and of outcome records, and facts read from a workflow body. The
 * workflow functions treat the body as an object of nodes and reach their values through
 * node_input, so nodes of another shape are passed over instead of failing.
 */
#include "runtime/shard.hpp"

#include <array>
#include <cstddef>
#include <limits>
#include <utility>

#include "base/digest.hpp"

namespace ostrel {
namespace {

constexpr std::string_view kPngSignature{"\x89PNG\r\n\x1a\n", 8};

// Bytes 00 00 02 00 give 512. The cast stops bytes from 0x80 up being sign-extended where char is
// signed. The caller must make sure that four bytes exist from the given position.
std::uint32_t big_endian_u32(std::string_view bytes, std::size_t at) {
  std::uint32_t n = 0;
  for (std::size_t i = 0; i < 4; ++i) n = (n << 8) | static_cast<unsigned char>(bytes[at + i]);
  return n;
}

// A node's input, when the node has an inputs object holding it.
const Json* node_input(const Json& node, const char* key) {
  const Json* inputs = member(node, "inputs");
  return inputs ? member(*inputs, key) : nullptr;
}

std::optional<std::int64_t> as_i64(const Json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_number_unsigned()) {
    // Unsigned values are checked against the int64 maximum first, because a larger one would turn
    // negative in the cast.
    auto n = value->get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(n);
  }
  if (value->is_number_integer()) return value->get<std::int64_t>();
  return std::nullopt;  // floats and everything else are passed over
}

bool is_integer_512(const Json* value) {
  return value != nullptr && value->is_number_integer() && value->get<std::int64_t>() == 512;
}

}  // namespace

std::string_view shard_status_text(ShardStatus status) {
  static constexpr std::array<std::string_view, 4> kTexts{"succeeded", "failed", "preempted", "cancelled"};
  // The status value is the index, so the texts must stay in the order of the enum.
  return kTexts[static_cast<std::size_t>(status)];
}

// The digest and size come from the content alone; the name loses its folders, so "out/a.png"
// becomes "a.png".
Artifact Artifact::from_bytes(std::string_view name, std::string_view content, std::string mime) {
  // Only "/" separates folders here; a backslash is part of the name.
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  Artifact artifact;
  artifact.name = std::string(name);
  artifact.sha256 = sha256_hex(content);
  artifact.bytes = content.size();
  artifact.mime = std::move(mime);
  // A PNG opens with an 8-byte signature, a 4-byte chunk length and the type "IHDR" at 12, then
  // the width at 16 and the height at 20. Those end at byte 24, hence the size test before the
  // reads. Other content leaves both fields empty.
  if (content.size() >= 24 && content.starts_with(kPngSignature) && content.substr(12, 4) == "IHDR") {
    artifact.width = big_endian_u32(content, 16);
    artifact.height = big_endian_u32(content, 20);
  }
  return artifact;
}

Json Artifact::to_json() const {
  Json out = Json::object();
  out["name"] = name;
  out["sha256"] = sha256;
  out["bytes"] = bytes;
  // Optional members are left out when unset, not written as null.
  if (url) out["url"] = *url;
  if (width) out["width"] = *width;
  if (height) out["height"] = *height;
  if (mime) out["mime"] = *mime;
  return out;
}

Json outcome_metrics_json(const ShardOutcome& outcome) {
  const auto& metrics = outcome.metrics;
  Json out = Json::object();
  if (metrics.started_at) out["started_at"] = *metrics.started_at;
  if (metrics.finished_at) out["finished_at"] = *metrics.finished_at;
  if (metrics.peak_vram_mb) out["peak_vram_mb"] = *metrics.peak_vram_mb;
  if (metrics.cold_start_s) out["cold_start_s"] = *metrics.cold_start_s;
  return out;
}

Json reproducibility_json(const Reproducibility& record) {
  Json out = Json::object();
  // The seed is the exception among the optional members: it is present even when unknown, as
  // null.
  out["seed"] = record.seed ? Json(*record.seed) : Json(nullptr);
  if (record.workflow_sha256) out["workflow_sha256"] = *record.workflow_sha256;
  if (!record.model_hashes.empty()) out["model_hashes"] = record.model_hashes;
  return out;
}

// Hashes the compact text and not the bytes received, so whitespace in the source makes no
// difference. A change in how to_compact writes values would change the hashes.
std::string workflow_sha256(const Json& body) { return sha256_hex(to_compact(body)); }

std::optional<std::int64_t> workflow_seed(const Json& body) {
  if (!body.is_object()) return std::nullopt;
  for (const auto& [id, node] : body.items()) {
    // The first usable seed in iteration order wins, and within a node "seed" goes before
    // "noise_seed". A seed that is a link to another node is an array and is passed over, so a
    // linked "seed" beside a "noise_seed" of 7 gives 7.
    if (auto seed = as_i64(node_input(node, "seed"))) return seed;
    if (auto seed = as_i64(node_input(node, "noise_seed"))) return seed;
  }
  return std::nullopt;
}

bool is_sd15_512_workflow(const Json& body) {
  if (!body.is_object()) return false;
  for (const auto& [id, node] : body.items()) {
    // Both sizes must be in the same node and be integers: 512 by 768 does not match, nor does
    // 512.0. Only the size is tested, not the model.
    if (is_integer_512(node_input(node, "width")) && is_integer_512(node_input(node, "height"))) return true;
  }
  return false;
}

}  // namespace ostrel
