#include "desktop/comfy_cfg.hpp"

#include <utility>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/json.hpp"
#include "desktop/folders.hpp"

namespace ostrel::desktop {

const FieldTable<ComfyCfg>& ComfyCfg::fields() {
  static const FieldTable<ComfyCfg> table{
      "ComfyCfg",
      field<&ComfyCfg::url>("url"),
      field<&ComfyCfg::install_dir>("install_dir"),
      field<&ComfyCfg::port>("port"),
  };
  return table;
}

std::expected<ComfyCfg, std::string> ComfyCfg::from_json(std::string_view bytes) {
  // The JSON reader would skip a byte-order mark; the file allows white space only.
  if (bytes.starts_with("\xEF\xBB\xBF")) return std::unexpected("值前面有字节顺序标记（BOM）");
  // Each of the three keys must be there once: the reader alone would keep the last of two.
  static const UniqueKeys unique = UniqueKeys::top_level(fields().keys());
  auto value = parse_json(bytes, unique);
  if (!value) return std::unexpected(value.error().text);
  auto cfg = decode_record(*value, fields());
  if (!cfg) return std::unexpected(cfg.error().text);
  return std::move(*cfg);
}

std::string ComfyCfg::to_json() const { return to_compact(encode_record<OrderedJson>(*this, fields())); }

std::string ComfyCfg::to_file_text() const { return to_pretty(encode_record<OrderedJson>(*this, fields())); }

std::optional<ComfyCfg> read_comfy_cfg(const std::filesystem::path& path) {
  auto bytes = read_file_text(path);
  if (!bytes) return std::nullopt;
  auto cfg = ComfyCfg::from_json(*bytes);
  if (!cfg) return std::nullopt;
  return std::move(*cfg);
}

std::expected<ComfyCfg, std::string> comfy_load() {
  auto path = comfy_file_path();
  if (!path) return std::unexpected(path.error());
  return read_comfy_cfg(*path).value_or(ComfyCfg{});
}

std::expected<ComfyCfg, std::string> comfy_save(std::string url, std::string install_dir, std::uint16_t port) {
  auto path = comfy_file_path();
  if (!path) return std::unexpected(path.error());
  ComfyCfg cfg{.url = std::move(url), .install_dir = std::move(install_dir), .port = port};
  if (auto written = write_file_atomically(*path, cfg.to_file_text(), kPrivateFileMode); !written) {
    return std::unexpected(fmt::format("无法写入 {}：{}", path->string(), written.error().message()));
  }
  return cfg;
}

}  // namespace ostrel::desktop
