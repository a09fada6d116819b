#pragma once
// How a program is found before it is started. Two rules are in use:
// - find_tool, for host tools (nvidia-smi, powershell): the command interpreter's rule. A name
//   with a folder in it is taken as it is; a bare name is looked for in each folder of PATH in
//   order, relative ones included, and on Windows with each extension of PATHEXT tried when the
//   name has none of its own ("powershell" finds "powershell.exe").
// - find_in_absolute_path_folders, for the programs the desktop starts (the agent, python):
//   only the absolute folders of PATH. A relative entry (an empty one means the current folder)
//   names a folder under whatever working folder a process has, and those children work in
//   folders that someone else may fill (ComfyUI's install folder), so a program planted there
//   must never be the one we run.
// The container runtime's detection walks the pieces of PATH by a rule of its own (every piece,
// empty ones too, tested for existence only) and takes them from path_list_pieces.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel {

// The pieces of a PATH value in order, empty ones included. POSIX splits at ":". Windows splits
// at ";" and trims each piece; a piece may be quoted ("C:\Program Files\x"), which the command
// interpreter allows because such folders hold blanks and, rarely, a ";".
std::vector<std::string> path_list_pieces(std::string_view value);

// The absolute folders of PATH, in its order; none when it is unset. On Windows a
// drive-relative entry ("C:tools") depends on the drive's current folder: not absolute.
std::vector<std::filesystem::path> absolute_path_folders();

// The file name of the program called name on this system ("ostrel-agent" here, with ".exe"
// where programs carry it).
std::filesystem::path executable_file_name(std::string_view name);

// What a file found along PATH must be to be taken.
enum class ProgramFile {
  Regular,     // any regular file
  Executable,  // a regular file that may be run (on POSIX: with an execute bit)
};

// The first file executable_file_name(name) in an absolute folder of PATH that is what is wanted.
std::optional<std::filesystem::path> find_in_absolute_path_folders(std::string_view name, ProgramFile wanted);

// The program a command interpreter would run for the name (the rule above); nothing when PATH
// has none.
std::optional<std::filesystem::path> find_tool(std::string_view name);

}  // namespace ostrel
