#include "runtime/free_disk_posix.hpp"

#include "base/process.hpp"
#include "runtime/work_dir.hpp"

namespace ostrel {

std::optional<double> read_free_disk_gb_by_df(const std::filesystem::path& folder,
                                              const std::filesystem::path& program) {
  auto run = run_tool(program, {"-kP", folder.string()}, DF_TIMEOUT);
  if (!run || run->exit_status != 0) return std::nullopt;
  return parse_df_available_gb(run->output);
}

std::optional<double> read_free_disk_gb(const std::filesystem::path& folder) {
  return read_free_disk_gb_by_df(folder, "/bin/df");
}

}  // namespace ostrel
