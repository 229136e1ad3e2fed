#pragma once
// Where the program keeps its files. Both functions only compute paths; they never
// create anything.
#include <filesystem>
#include <optional>

#include "result.hpp"

namespace bnk::settings {

// The platform's roaming application-data folder joined with "Brannock"
// ($XDG_CONFIG_HOME/Brannock, default ~/.config/Brannock). Fails with
// "could not locate the user's application data directory".
Result<std::filesystem::path> app_data_dir();

// app_data_dir()/"logs", or nothing when the folder cannot be located.
std::optional<std::filesystem::path> logs_dir();

inline constexpr const char* kNoAppDataDir = "could not locate the user's application data directory";

}  // namespace bnk::settings
