#pragma once
// The start-up's file-system steps: the state folder, the node's identity and its file, and the
// check that the work folder can be written.

#include <filesystem>
#include <optional>
#include <string>

#include "base/failure.hpp"
#include "state/state_folder.hpp"

namespace ostrel {

struct NodeIdentity {
  std::string node_id;
  std::string fingerprint;
  std::optional<std::string> display_name;
  std::optional<std::string> account_email;
};

// A valid --node-id as given, else the trimmed node_id file of the state folder when it holds
// a valid id, else the id derived from the identity text, written to that file.
Result<NodeIdentity> load_node_identity(const StateFolder& state, const std::optional<std::string>& node_id_option,
                                        std::string fingerprint, const std::string& identity_text,
                                        std::optional<std::string> display_name,
                                        std::optional<std::string> account_email);

// Creates the folder and writes and deletes a small probe file in it.
Result<void> probe_writable(const std::filesystem::path& dir);

// The state folder, created with its missing ancestors.
Result<std::filesystem::path> ensure_state_home(const StateFolder& state);

}  // namespace ostrel
