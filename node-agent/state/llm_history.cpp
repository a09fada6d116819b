#include "state/llm_history.hpp"

#include <algorithm>
#include <system_error>
#include <vector>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/numeric.hpp"

namespace ostrel {
namespace {

// The history's rates, oldest first; empty for a missing, unreadable or malformed file.
std::vector<double> load_llm_history(const std::filesystem::path& file) {
  auto text = read_file_text(file);
  if (!text) return {};
  auto parsed = parse_json(*text);
  if (!parsed || !parsed->is_array()) return {};
  std::vector<double> rates;
  for (const auto& entry : *parsed) {
    if (!entry.is_number()) return {};
    rates.push_back(entry.get<double>());
  }
  return rates;
}

}  // namespace

void llm_history_record(const std::filesystem::path& file, double tokens_per_second) {
  auto turn = lock_file_updates(file);
  auto rates = load_llm_history(file);
  rates.push_back(round_to(tokens_per_second, 1));
  if (rates.size() > LLM_HISTORY_MAX_SAMPLES) {
    rates.erase(rates.begin(), rates.end() - static_cast<std::ptrdiff_t>(LLM_HISTORY_MAX_SAMPLES));
  }
  std::error_code ignored;
  std::filesystem::create_directories(file.parent_path(), ignored);
  // Whole or not at all: a shard reading the history meanwhile must never see it half written.
  (void)write_file_atomically(file, to_compact(Json(rates)));  // best effort, like every history write
}

std::optional<double> llm_history_median(const std::filesystem::path& file) {
  auto rates = load_llm_history(file);
  if (rates.empty()) return std::nullopt;
  std::ranges::sort(rates);
  std::size_t middle = rates.size() / 2;
  if (rates.size() % 2 == 1) return rates[middle];
  return (rates[middle - 1] + rates[middle]) / 2.0;
}

}  // namespace ostrel
