#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include "base/env.hpp"
#include "base/files.hpp"
#include "state/state_folder.hpp"

namespace ostrel {

std::optional<std::filesystem::path> user_home() {
  wchar_t* folder = nullptr;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_Profile, KF_FLAG_DEFAULT, nullptr, &folder))) {
    std::filesystem::path profile(folder);
    CoTaskMemFree(folder);
    if (!profile.empty()) return profile;
  }
  CoTaskMemFree(folder);
  auto variable = env_text("USERPROFILE");
  if (!variable || variable->empty()) return std::nullopt;
  return path_from_utf8(*variable);
}

}  // namespace ostrel
