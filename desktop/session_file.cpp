#include "desktop/session_file.hpp"

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "desktop/folders.hpp"
#include "desktop/protect.hpp"

namespace ostrel::desktop {
namespace {

std::expected<void, std::string> write_protected(const std::filesystem::path& path, std::string_view token) {
  auto sealed = protect(token);
  if (!sealed) return std::unexpected(sealed.error());
  if (auto written = write_file_atomically(path, *sealed, kPrivateFileMode); !written) {
    return std::unexpected(written.error().message());
  }
  return {};
}

}  // namespace

std::optional<std::string> plain_session_token(std::string_view bytes) {
  auto value = parse_json(bytes);
  if (!value || !value->is_object()) return std::nullopt;
  auto token = value->find("token");
  if (token == value->end() || !token->is_string()) return std::nullopt;
  return token->get<std::string>();
}

std::expected<void, std::string> save_token(std::string_view token) {
  auto path = session_file_path();
  if (!path) return std::unexpected(path.error());
  return write_protected(*path, token);
}

std::optional<std::string> load_token() {
  auto path = session_file_path();
  if (!path) return std::nullopt;
  auto bytes = read_file_text(*path);
  if (!bytes) return std::nullopt;
  if (is_protected(*bytes)) {
    auto token = unprotect(*bytes);
    // The page gets it as a JSON string, which must be text.
    if (!token || !is_valid_utf8(*token)) return std::nullopt;
    return std::move(*token);
  }
  auto token = plain_session_token(*bytes);
  // A plain token sits readable on the disk until it is sealed; if that fails now, the plain
  // file still reads and the next load tries again.
  if (token) (void)write_protected(*path, *token);
  return token;
}

void clear_token() {
  auto path = session_file_path();
  if (!path) return;
  std::error_code ignored;
  std::filesystem::remove(*path, ignored);
}

}  // namespace ostrel::desktop
