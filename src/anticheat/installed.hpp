#pragma once
// The names of installed software that tell which protected games are on the machine:
// the system's list of programs, Steam's libraries and the Epic launcher's manifests,
// normalised into one sorted list. On Linux only Steam's libraries exist (Proton games
// keep their Windows names there); the other two sources are not on this system.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace bnk::anticheat {

// "©", "®" and "™" removed, white space runs made one blank, lower-cased.
std::string normalize_software_name(std::string_view name);
// The "path" values of a libraryfolders.vdf text, doubled backslashes made single.
std::vector<std::string> vdf_library_paths(std::string_view text);
// The game names of the appmanifest_*.acf files in each library's "steamapps" folder.
std::vector<std::string> steam_manifest_names(const std::vector<std::filesystem::path>& libraries);
// The DisplayName of each *.item manifest in the folder.
std::vector<std::string> epic_manifest_names(const std::filesystem::path& folder);
// Steam's libraries from its installation folder: itself, then those its
// libraryfolders.vdf names, each once.
std::vector<std::filesystem::path> steam_libraries(const std::filesystem::path& steam_root);
// Where Steam lives for this user on Linux (native or Flatpak), if anywhere.
std::vector<std::filesystem::path> linux_steam_roots(const std::filesystem::path& home);

// All names normalised, sorted in byte order, each once.
std::vector<std::string> installed_software_names(const std::vector<std::vector<std::string>>& sources);
// This machine's list on Linux: Steam's games.
std::vector<std::string> linux_installed_software(const std::filesystem::path& home);

}  // namespace bnk::anticheat
