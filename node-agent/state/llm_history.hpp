#pragma once
// llm_history.json: the decode rates of recent LLM shards, whose median the hello's benchmark
// reports at the next start. One compact JSON array of rates in tokens per second, oldest
// first.

#include <cstddef>
#include <filesystem>
#include <optional>

namespace ostrel {

inline constexpr std::size_t LLM_HISTORY_MAX_SAMPLES = 20;

// Appends the rate rounded to 1 decimal and keeps the newest 20; a missing or bad file counts
// as empty, and a failed write is dropped. Cycles of the process take turns under
// lock_file_updates, and the file is replaced whole, so readers never see half of it.
void llm_history_record(const std::filesystem::path& file, double tokens_per_second);

// The median of the history (the mean of the middle two for an even count), unrounded;
// nothing for an empty, missing or bad file.
std::optional<double> llm_history_median(const std::filesystem::path& file);

}  // namespace ostrel
