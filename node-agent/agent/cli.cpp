#include "agent/cli.hpp"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <iostream>
#include <system_error>

#include <CLI/CLI.hpp>

#include "base/env.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/program_lookup.hpp"
#include "base/text.hpp"
#include "protocol/outbound.hpp"

namespace ostrel {
namespace {

std::optional<std::uint64_t> parse_decimal_u64(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// CLI11 would also take hexadecimal and octal forms; the command line wants plain decimal.
CLI::Validator decimal_u64_check() {
  return CLI::Validator(
      [](std::string& value) -> std::string {
        return parse_decimal_u64(value) ? std::string() : "期望一个非负整数：" + value;
      },
      "", "u64");
}

CLI::Validator port_check() {
  return CLI::Validator(
      [](std::string& value) -> std::string {
        auto parsed = parse_decimal_u64(value);
        return parsed && *parsed <= 65535 ? std::string() : "端口必须是 0 到 65535 之间的数：" + value;
      },
      "", "port");
}

std::optional<std::string> repaired(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return repair_utf8(*text);
}

// The file system can report metadata for the path (links followed); a folder counts too.
bool path_exists(const std::filesystem::path& path) {
  std::error_code ec;
  auto status = std::filesystem::status(path, ec);
  return !ec && status.type() != std::filesystem::file_type::not_found;
}

}  // namespace

std::expected<Cli, int> parse_cli(int argc, const char* const* argv) {
  CLI::App app{"ostrel 节点客户端 CLI", "ostrel-agent"};
  app.set_version_flag("-V,--version", std::string("ostrel-agent ") + AGENT_VERSION);
  app.option_defaults()->always_capture_default(false);

  Cli cli;
  std::optional<std::string> out;
  std::optional<std::string> state_dir;
  std::optional<std::string> work_dir;
  std::string idle_minutes = "5";
  std::optional<std::string> comfy_port;
  std::optional<std::string> llm_port;

  app.add_flag("--print-hello", cli.print_hello, "打印 node.hello JSON 后退出（不联网）")
      ->disable_flag_override();
  app.add_flag("--print-heartbeat", cli.print_heartbeat, "打印一条 node.heartbeat JSON 后退出（不联网）")
      ->disable_flag_override();
  app.add_option("--out", out, "把 --print-hello / --print-heartbeat 的输出写到文件（默认写 stdout）")
      ->type_name("PATH");
  app.add_option("--hub", cli.hub, "Hub 的节点 WS 地址")->type_name("URL")->default_str(DEFAULT_HUB_URL);
  app.add_flag("--once", cli.once, "连上、发 hello、收到 hub.ack 与一次心跳后退出（e2e 用）")
      ->disable_flag_override();
  app.add_flag("--dry-run", cli.dry_run, "不联网：只跑硬件/设施探测与空闲状态机，并打印一份摘要 JSON")
      ->disable_flag_override();
  app.add_option("--node-id", cli.node_id, "指定节点 id（默认从本机指纹派生并持久化到 ~/.ostrel/node_id）")
      ->type_name("dev_xxxxxxxx");
  app.add_option("--display-name", cli.display_name, "展示名（房东后台显示的机器名）")
      ->type_name("DISPLAY_NAME");
  app.add_option("--account-email", cli.account_email, "账号邮箱（N1：首版仅邮箱验证）")
      ->type_name("ACCOUNT_EMAIL");
  app.add_option("--idle-minutes", idle_minutes, "本地策略：连续多少分钟无输入才接单")
      ->type_name("IDLE_MINUTES")
      ->default_str("5")
      ->check(decimal_u64_check());
  app.add_option("--state-dir", state_dir,
                 "节点状态目录（node_id / 幂等记录 / 基准历史 / 产物），默认 ~/.ostrel")
      ->type_name("DIR");
  app.add_option("--work-dir", work_dir, "执行产物落盘目录（默认 <state-dir>/work）")->type_name("DIR");
  app.add_option("--comfy-port", comfy_port, "本地 ComfyUI 端口（默认 8188；也可用环境变量 COMFY_PORT）")
      ->type_name("PORT")
      ->check(port_check());
  app.add_option("--llm-port", llm_port, "本地 LLM 端口（默认 11434；也可用环境变量 LLM_PORT）")
      ->type_name("PORT")
      ->check(port_check());

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return std::unexpected(app.exit(e));
  } catch (const CLI::CallForAllHelp& e) {
    return std::unexpected(app.exit(e));
  } catch (const CLI::CallForVersion& e) {
    return std::unexpected(app.exit(e));
  } catch (const CLI::ParseError& e) {
    app.exit(e, std::cout, std::cerr);
    return std::unexpected(2);
  }

  // Validated above, so these parse.
  cli.idle_minutes = *parse_decimal_u64(idle_minutes);
  if (comfy_port) cli.comfy_port = static_cast<std::uint16_t>(*parse_decimal_u64(*comfy_port));
  if (llm_port) cli.llm_port = static_cast<std::uint16_t>(*parse_decimal_u64(*llm_port));
  if (out) cli.out = path_from_utf8(*out);
  if (state_dir) cli.state_dir = path_from_utf8(*state_dir);
  if (work_dir) cli.work_dir = path_from_utf8(*work_dir);
  // These texts go to the hub; nothing invalid may reach the wire.
  cli.hub = repair_utf8(cli.hub);
  cli.node_id = repaired(cli.node_id);
  cli.display_name = repaired(cli.display_name);
  cli.account_email = repaired(cli.account_email);
  return cli;
}

Mode choose_mode(const Cli& cli) {
  if (cli.print_hello) return Mode::PrintHello;
  if (cli.print_heartbeat) return Mode::PrintHeartbeat;
  if (cli.dry_run) return Mode::DryRun;
  if (cli.once) return Mode::Once;
  return Mode::Normal;
}

Result<void> check_cli(const Cli& cli) {
  if (cli.print_hello && cli.print_heartbeat) {
    return std::unexpected(Failure("--print-hello 与 --print-heartbeat 只能选一个"));
  }
  return {};
}

Result<void> write_json_output(const std::optional<std::filesystem::path>& out, const Json& value) {
  std::string text = to_pretty(value);
  text.push_back('\n');
  if (!out) {
    errno = 0;
    std::cout << text << std::flush;
    if (!std::cout) {
      int code = errno;
      return std::unexpected(Failure(code != 0 ? std::strerror(code) : "输出流出错").context("写入标准输出"));
    }
    return {};
  }
  if (auto parent = out->parent_path(); !parent.empty()) {
    std::error_code ignored;
    std::filesystem::create_directories(parent, ignored);
  }
  if (auto written = write_file(*out, text); !written) {
    return std::unexpected(Failure(written.error().message()).context("写入 " + path_to_utf8(*out)));
  }
  log_line("已写入 " + path_to_utf8(*out));
  return {};
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
  auto value = parse_decimal_u64(trim(text));
  if (!value || *value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(*value);
}

std::optional<std::uint16_t> resolve_port(std::optional<std::uint16_t> option,
                                          std::span<const char* const> variable_names) {
  if (option) return option;
  for (const char* name : variable_names) {
    auto value = env_text(name);
    if (!value) continue;
    if (auto port = parse_port(*value)) return port;
  }
  return std::nullopt;
}

std::string detect_container_runtime_in(std::span<const std::filesystem::path> fixed_paths,
                                        const std::optional<std::string>& path_variable) {
  for (const auto& fixed : fixed_paths) {
    if (path_exists(fixed)) return fixed.filename() == "podman" ? "podman" : "docker";
  }
  if (path_variable) {
    for (const auto& piece : path_list_pieces(*path_variable)) {
      for (const char* name : {"docker", "podman"}) {
        if (path_exists(path_from_utf8(piece) / executable_file_name(name))) return name;
      }
    }
  }
  return "none";
}

std::string detect_container_runtime() {
  static const std::filesystem::path fixed[] = {"/usr/local/bin/docker", "/opt/homebrew/bin/docker",
                                                "/usr/local/bin/podman"};
  return detect_container_runtime_in(fixed, env_text("PATH"));
}

}  // namespace ostrel
