#pragma once
// The owner's per-user folders of this program and the settings files in them. Every request
// creates the folder (missing parents included), so a caller never has to; a folder this program
// creates is the owner's alone, a folder that already exists keeps the mode it has.

#include <expected>
#include <filesystem>
#include <string>

namespace ostrel::desktop {

enum class UserFolder {
  data,    // the token and the ComfyUI settings
  config,  // what the data protection keeps when the system has no keyring for it
};

// The user's folder of that kind joined with the application identifier, created. Fails with a
// text for the page: why the folder could not be found, or the system's reason it could not be
// made (a parent that is a file: "Not a directory").
std::expected<std::filesystem::path, std::string> app_folder(UserFolder kind);

// Where app_folder puts that folder, without creating anything: for readers to whom a missing
// folder only means that nothing was kept there yet.
std::expected<std::filesystem::path, std::string> find_app_folder(UserFolder kind);

// The data folder joined with "session.json", the folder created.
std::expected<std::filesystem::path, std::string> session_file_path();

// The data folder joined with "comfy.json", the folder created.
std::expected<std::filesystem::path, std::string> comfy_file_path();

}  // namespace ostrel::desktop
