/*
 * Settles which id the node runs under and gets its folders ready on disk. An id given as an
 * option beats a stored one, and a stored one beats a derived one, which is then saved so that
 * later runs find it. The folder helpers create what is missing and report trouble as a Result.
 */
#include "agent/startup.hpp"

#include <system_error>

#include "base/files.hpp"
#include "base/text.hpp"
#include "protocol/ids.hpp"

namespace ostrel {
namespace {

Failure system_failure(const std::error_code& ec) { return Failure(ec.message()); }

}  // namespace

Result<NodeIdentity> load_node_identity(const StateFolder& state, const std::optional<std::string>& node_id_option,
                                        std::string fingerprint, const std::string& identity_text,
                                        std::optional<std::string> display_name,
                                        std::optional<std::string> account_email) {
  // The id stays empty until one of the three sources fills it; each successful return sets it
  // first.
  NodeIdentity identity{"", std::move(fingerprint), std::move(display_name), std::move(account_email)};
  if (node_id_option) {
    // A malformed option is an error, never a reason to fall back on the stored id. A valid one is
    // not saved, so the next run without it uses the file again.
    if (!is_valid_node_id(*node_id_option)) {
      return std::unexpected(Failure("--node-id 不合法（协议要求 ^(dev|node)_[0-9a-f]{8}$）：" + *node_id_option));
    }
    identity.node_id = *node_id_option;
    return identity;
  }

  auto file = state.node_id_file();
  // A missing, unreadable or malformed file is no failure: control falls through and the derived
  // id replaces its content.
  if (auto text = read_file_text(file); text && is_valid_utf8(*text)) {
    // Trimming drops the line feed written below, so "dev_0123abcd\n" reads back as a valid id.
    auto stored = trim(*text);
    if (is_valid_node_id(stored)) {
      identity.node_id = std::string(stored);
      return identity;
    }
  }

  identity.node_id = derive_node_id(identity_text);
  auto context = "写入 " + path_to_utf8(file) + " 失败";
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) return std::unexpected(system_failure(ec).context(context));
  // Whole or not at all: a cut-off id would give the machine another identity next time.
  if (auto written = write_file_atomically(file, identity.node_id + "\n"); !written) {
    return std::unexpected(system_failure(written.error()).context(context));
  }
  return identity;
}

// Creating the folder proves nothing when it already exists, perhaps read-only, so only the trial
// write shows that files can be made in it.
Result<void> probe_writable(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(system_failure(ec).context("创建 " + path_to_utf8(dir) + " 失败"));
  auto probe = dir / ".ostrel-write-probe";
  if (auto written = write_file(probe, "ok"); !written) {
    return std::unexpected(system_failure(written.error()).context("写入 " + path_to_utf8(dir) + " 失败"));
  }
  std::filesystem::remove(probe, ec);  // a probe file left behind harms nothing
  return {};
}

// Failures carry only the system's message, without the path; run_agent() ignores them.
Result<std::filesystem::path> ensure_state_home(const StateFolder& state) {
  const auto& home = state.folder();
  std::error_code ec;
  std::filesystem::create_directories(home, ec);
  if (ec) return std::unexpected(system_failure(ec));
  return home;
}

}  // namespace ostrel
