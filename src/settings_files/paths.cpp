/*
 * Works out the data and log folders from the environment, with the account database as the last
 * source for the home folder. Nothing is cached, so each call reads the environment again.
 */
#include "settings_files/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace bnk::settings {

namespace {
std::optional<std::filesystem::path> roaming_dir() {
    // An empty or relative XDG_CONFIG_HOME is passed over, and the home folder decides.
    if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x && x[0] == '/') {
        return std::filesystem::path(x);
    }
    const char* home = std::getenv("HOME");
    if (!home || !*home) {
        if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) home = pw->pw_dir;
    }
    if (!home || !*home) return std::nullopt;
    return std::filesystem::path(home) / ".config";
}
}  // namespace

Result<std::filesystem::path> app_data_dir() {
    auto base = roaming_dir();
    if (!base) return fail(kNoAppDataDir);
    return *base / "Brannock";
}

std::optional<std::filesystem::path> logs_dir() {
    auto dir = app_data_dir();
    if (!dir) return std::nullopt;
    return *dir / "logs";
}

}  // namespace bnk::settings
