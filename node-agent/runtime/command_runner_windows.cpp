// Tools are found the way the command interpreter finds them: a name with a folder is taken as
// it is; a bare name is looked for in each folder of PATH (separated by ";"), with each
// extension of PATHEXT tried when the name has none of its own ("powershell" finds
// "powershell.exe").

#include <filesystem>
#include <string_view>

#include "base/env.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "runtime/hardware.hpp"

namespace ostrel {
namespace {

std::vector<std::string> split(std::string_view text, char separator) {
  std::vector<std::string> out;
  while (true) {
    auto at = text.find(separator);
    if (auto piece = trim(text.substr(0, at)); !piece.empty()) out.emplace_back(piece);
    if (at == std::string_view::npos) return out;
    text.remove_prefix(at + 1);
  }
}

std::optional<std::filesystem::path> find_on_path(const std::string& name) {
  auto utf8 = [](std::string_view text) { return std::filesystem::path(std::u8string(text.begin(), text.end())); };
  if (name.find_first_of("/\\:") != std::string::npos) return utf8(name);
  std::vector<std::string> extensions{""};
  if (!utf8(name).has_extension()) {
    for (auto& extension : split(env_text("PATHEXT").value_or(".COM;.EXE;.BAT;.CMD"), ';')) {
      extensions.push_back(std::move(extension));
    }
  }
  for (const auto& folder : split(env_text("PATH").value_or(""), ';')) {
    for (const auto& extension : extensions) {
      std::filesystem::path candidate = utf8(folder) / utf8(name + extension);
      std::error_code error;
      if (std::filesystem::is_regular_file(candidate, error)) return candidate;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> SystemCommandRunner::run(const std::string& program, const std::vector<std::string>& arguments,
                                                    std::chrono::milliseconds limit) const {
  auto found = find_on_path(program);
  if (!found) return std::nullopt;
  return run_with_timeout(*found, arguments, limit);
}

}  // namespace ostrel
