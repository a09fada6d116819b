#include "desktop/comfy_start.hpp"

#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "base/process.hpp"
#include "base/program_lookup.hpp"
#include "base/text.hpp"
#include "desktop/own_environment.hpp"

namespace ostrel::desktop {
namespace {

// Debian and its kin ship python3 and no python, unless a package or a virtual environment adds
// one; elsewhere the installers make python.
#if defined(__linux__)
constexpr std::string_view kPythonNames[] = {"python", "python3"};
#else
constexpr std::string_view kPythonNames[] = {"python"};
#endif

struct Python {
  std::filesystem::path path;
  std::string_view name;  // the bare name it answers to
};

std::optional<Python> find_python() {
  for (std::string_view name : kPythonNames) {
    if (auto found = find_in_absolute_path_folders(name, ProgramFile::Executable)) return Python{*found, name};
  }
  return std::nullopt;
}

// Whether the entry main.py can be queried in the folder; a folder of that name will do.
bool has_main_py(std::string_view folder) {
  if (folder.find('\0') != std::string_view::npos) return false;  // no file system entry has such a name
  std::error_code error;
  auto status = std::filesystem::status(std::filesystem::path(folder) / "main.py", error);
  return !error && std::filesystem::exists(status);
}

}  // namespace

std::expected<Json, std::string> comfy_start(std::string_view install_dir, std::uint16_t port) {
  if (trim_white_space(install_dir).empty()) return std::unexpected("先填 ComfyUI 安装目录（含 main.py 的那一层）");
  if (!has_main_py(install_dir)) {
    return std::unexpected(fmt::format("{} 下没有 main.py，确认选的是 ComfyUI 根目录", install_dir));
  }
  auto python = find_python();
  if (!python) {
    return std::unexpected(fmt::format("启动 python main.py 失败：{}",
                                       std::make_error_code(std::errc::no_such_file_or_directory).message()));
  }
  SpawnOptions options;
  options.program = python->path;
  options.argv0 = std::string(python->name);
  options.arguments = {"main.py", "--listen", "127.0.0.1", "--port", std::to_string(port)};
  options.working_folder = std::filesystem::path(install_dir);
  options.pipe_output = false;
  options.removed_environment = variables_for_this_program();
  auto child = Child::spawn(options);
  if (!child) return std::unexpected(fmt::format("启动 python main.py 失败：{}", child.error().message()));
  // Letting the child go: it is reaped in the background whenever it ends.
  return Json(fmt::format("started pid={}", child->id()));
}

}  // namespace ostrel::desktop
