// Whole files through the wide API, so a path with any character works (the paths are UTF-16
// already inside std::filesystem::path here). The replace of an atomic write is MoveFileExW with
// MOVEFILE_REPLACE_EXISTING, Windows' rename over an existing file.

#include "base/files.hpp"
#include "base/files_platform.hpp"

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <random>
#include <utility>

#include <fmt/format.h>

#include "base/win32.hpp"

namespace ostrel {
namespace {

HANDLE windows_handle(const FileHandle& file) { return reinterpret_cast<HANDLE>(file.native()); }
FileHandle owned(HANDLE handle) { return FileHandle(reinterpret_cast<std::intptr_t>(handle)); }

bool is_folder(const std::filesystem::path& path) {
  DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Windows names two failures less precisely than POSIX, and the texts follow POSIX: a folder
// opened as a file is "access denied" there (is a directory), and a path through a file is
// "path not found" (not a directory).
std::error_code open_error(const std::filesystem::path& path) {
  DWORD code = GetLastError();
  if (code == ERROR_ACCESS_DENIED && is_folder(path)) return std::make_error_code(std::errc::is_a_directory);
  if (code == ERROR_PATH_NOT_FOUND) {
    for (auto above = path.parent_path(); !above.empty() && above != above.parent_path(); above = above.parent_path()) {
      if (GetFileAttributesW(above.c_str()) == INVALID_FILE_ATTRIBUTES) continue;
      if (!is_folder(above)) return std::make_error_code(std::errc::not_a_directory);
      break;
    }
  }
  return win32::error_of(code);
}

// Replacing a file fails while any handle holds it open, however the handle shares it, where
// POSIX would let the rename through. Whole-file reads and replaces within this process take
// turns, so a reader of ours never makes a replace of ours fail: a thread that reads a history
// over and over would otherwise keep it open nearly all the time.
std::mutex& whole_file_turns() {
  static std::mutex turns;
  return turns;
}

// Readers in other processes (the desktop's, a virus scanner) hold the file for moments, so the
// replace is tried again for a quarter of a second before it counts as failed.
bool replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::lock_guard turn(whole_file_turns());
  auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(250);
  for (int attempt = 0;; ++attempt) {
    if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) return true;
    DWORD error = GetLastError();
    if (error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION) return false;
    if (std::chrono::steady_clock::now() >= give_up) {
      SetLastError(error);
      return false;
    }
    Sleep(attempt < 10 ? 0 : 1);  // first give the holder's thread a turn, then wait a little
  }
}

HANDLE open_for_writing(const std::filesystem::path& path, DWORD disposition) {
  return CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

std::expected<void, std::error_code> write_all(const FileHandle& file, std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    DWORD written = 0;
    if (!WriteFile(windows_handle(file), bytes.data(), chunk, &written, nullptr))
      return std::unexpected(win32::last_error());
    bytes.remove_prefix(written);
  }
  return {};
}

std::filesystem::path temporary_beside(const std::filesystem::path& path) {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  return path.parent_path() / (L"." + path.filename().wstring() + win32::widen(fmt::format(".tmp-{:016x}", random())));
}

}  // namespace

void FileHandle::drop() noexcept {
  if (is_open()) CloseHandle(windows_handle(*this));
}

std::expected<void, std::error_code> FileHandle::close() {
  if (!is_open()) return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
  if (!CloseHandle(reinterpret_cast<HANDLE>(std::exchange(native_, kNone))))
    return std::unexpected(win32::last_error());
  return {};
}

std::expected<FileReader, std::error_code> FileReader::open(const std::filesystem::path& path) {
  HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return std::unexpected(open_error(path));
  return FileReader(owned(handle));
}

std::expected<std::uint64_t, std::error_code> FileReader::size() const {
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(windows_handle(file_), &size)) return std::unexpected(win32::last_error());
  return static_cast<std::uint64_t>(size.QuadPart);
}

std::expected<std::size_t, std::error_code> FileReader::read(char* buffer, std::size_t room) {
  DWORD got = 0;
  DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(room, 1u << 30));
  if (!ReadFile(windows_handle(file_), buffer, chunk, &got, nullptr)) return std::unexpected(win32::last_error());
  return got;
}

std::expected<void, std::error_code> FileReader::rewind() {
  LARGE_INTEGER start{};
  if (!SetFilePointerEx(windows_handle(file_), start, nullptr, FILE_BEGIN)) return std::unexpected(win32::last_error());
  return {};
}

std::expected<FileWriter, std::error_code> FileWriter::create(const std::filesystem::path& path) {
  HANDLE handle = open_for_writing(path, CREATE_ALWAYS);
  if (handle == INVALID_HANDLE_VALUE) return std::unexpected(open_error(path));
  return FileWriter(owned(handle));
}

std::expected<void, std::error_code> FileWriter::write(std::string_view bytes) {
  if (!file_.is_open()) return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
  return write_all(file_, bytes);
}

std::unique_lock<std::mutex> whole_file_read_turn() { return std::unique_lock(whole_file_turns()); }

// Windows files have no mode bits: the new file takes the folder's access rules, which for the
// state folder under the user's profile already leave out other users.
std::expected<void, std::error_code> write_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                                                           std::filesystem::perms) {
  constexpr int kTries = 4;
  for (int attempt = 1;; ++attempt) {
    auto temporary = temporary_beside(path);
    FileHandle file = owned(open_for_writing(temporary, CREATE_NEW));
    if (!file.is_open() && GetLastError() == ERROR_FILE_EXISTS && attempt < kTries) continue;
    if (!file.is_open()) return std::unexpected(open_error(temporary));
    auto written = write_all(file, bytes);
    if (written) written = file.close();
    if (written && !replace_file(temporary, path)) {
      written = std::unexpected(win32::last_error());
    }
    if (!written) {
      file = FileHandle();  // Windows deletes no file that is still open
      DeleteFileW(temporary.c_str());
    }
    return written;
  }
}

std::expected<void, std::error_code> move_file_over(const std::filesystem::path& from,
                                                    const std::filesystem::path& to) {
  if (!replace_file(from, to)) return std::unexpected(win32::last_error());
  return {};
}

}  // namespace ostrel
