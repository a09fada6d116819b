#include "base/files.hpp"

#include <map>
#include <memory>

namespace ostrel {

std::filesystem::path path_from_utf8(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::string path_to_utf8(const std::filesystem::path& path) {
  std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

std::unique_lock<std::mutex> lock_file_updates(const std::filesystem::path& path) {
  // One mutex per file for the life of the process: a handful of files are ever updated.
  static std::mutex registry_lock;
  static std::map<std::string, std::unique_ptr<std::mutex>, std::less<>> locks;
  std::mutex* lock = nullptr;
  {
    std::scoped_lock guard(registry_lock);
    auto& slot = locks[path.lexically_normal().string()];
    if (!slot) slot = std::make_unique<std::mutex>();
    lock = slot.get();
  }
  return std::unique_lock(*lock);
}

}  // namespace ostrel
