#pragma once
// comfy.json: the settings of the owner's local ComfyUI, and the two page commands that keep them.
// The supervisor reads the same file, through read_comfy_cfg, to hand the port to the agent.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/codec.hpp"

namespace ostrel::desktop {

struct ComfyCfg {
  std::string url = "http://127.0.0.1:8188";  // base URL of the local ComfyUI server
  std::string install_dir;                    // the ComfyUI folder, the one that holds main.py
  std::uint16_t port = 8188;                  // the ComfyUI server's port

  // url, install_dir, port: the order both written forms keep.
  static const FieldTable<ComfyCfg>& fields();

  // The strict reader of the file's bytes: one JSON value with only space, tab, line feed or
  // carriage return around it (no byte-order mark); an object holding each of the three keys
  // exactly once, in any order, other keys skipped, or an array of exactly the three values in
  // order. url and install_dir are JSON strings, port a JSON integer from 0 to 65535. The error
  // says why, for logs; the commands fall back to the defaults.
  static std::expected<ComfyCfg, std::string> from_json(std::string_view bytes);

  // The reply form: {"url":…,"install_dir":…,"port":…} on one line.
  std::string to_json() const;

  // The written form: five lines, the three keys indented by two spaces, ": " after each key,
  // no line end after the closing brace; texts in UTF-8, only quotation marks, backslashes and
  // control characters escaped.
  std::string to_file_text() const;

  bool operator==(const ComfyCfg&) const = default;
};

// The settings in the file, or nothing when it cannot be read or is not valid.
std::optional<ComfyCfg> read_comfy_cfg(const std::filesystem::path& path);

// The stored settings, or the defaults when there are none that read; the error is only the data
// folder's.
std::expected<ComfyCfg, std::string> comfy_load();

// Replaces comfy.json with the values as given, unchecked, and answers what it wrote. The error is
// the data folder's, or "无法写入 {path}：{error}".
std::expected<ComfyCfg, std::string> comfy_save(std::string url, std::string install_dir, std::uint16_t port);

}  // namespace ostrel::desktop
