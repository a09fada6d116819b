/*
 * Builds whole-file reads and writes on the piecewise FileReader and FileWriter, passing the first
 * error up. Update locks sit in a process-wide registry that the reads and writes here never
 * consult, so a caller must hold one across its whole cycle.
 */
#include "base/files.hpp"

#include <map>
#include <memory>
#include <utility>

#include "base/files_platform.hpp"

namespace ostrel {

std::filesystem::path path_from_utf8(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::string path_to_utf8(const std::filesystem::path& path) {
  std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path) {
  // Declared before the reader, so it is destroyed after it: the file is closed by the time the
  // turn ends, on every return.
  auto turn = whole_file_read_turn();
  auto file = FileReader::open(path);
  if (!file) return std::unexpected(file.error());
  std::string text;
  char buffer[1 << 16];
  while (true) {
    auto got = file->read(buffer, sizeof buffer);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return text;
    text.append(buffer, *got);
  }
}

std::optional<std::string> read_file_text(const std::filesystem::path& path) {
  auto text = read_file(path);
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::expected<void, std::error_code> write_file(const std::filesystem::path& path, std::string_view bytes) {
  auto file = FileWriter::create(path);
  if (!file) return std::unexpected(file.error());
  // On this early return the writer's destructor closes the file.
  if (auto written = file->write(bytes); !written) return written;
  return file->close();
}

std::unique_lock<std::mutex> lock_file_updates(const std::filesystem::path& path) {
  // One mutex per file for the life of the process: a handful of files are ever updated.
  static std::mutex registry_lock;
  static std::map<std::string, std::unique_ptr<std::mutex>, std::less<>> locks;
  std::mutex* lock = nullptr;
  {
    // Guards only the lookup. It is released before the wait below, so a long update of one file
    // doesn't hold up callers for others.
    std::scoped_lock guard(registry_lock);
    auto& slot = locks[path.lexically_normal().string()];
    if (!slot) slot = std::make_unique<std::mutex>();
    lock = slot.get();
  }
  // Not recursive: a thread already holding this file's lock must not ask again.
  return std::unique_lock(*lock);
}

}  // namespace ostrel
