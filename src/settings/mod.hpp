#pragma once
// The application-wide settings record, settings.json, the one change rule and the
// two process-wide copies that other modules read without the settings lock.
#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "result.hpp"
#include "settings_files/lenient.hpp"
#include "settings_files/published.hpp"
#include "settings_files/record_members.hpp"

namespace bnk::json {
template <class R>
struct RecordDesc;
class Writer;
class TreeWriter;
}  // namespace bnk::json

namespace bnk::settings {

inline constexpr std::string_view kSettingsTarget = "brannock_lib::settings";
inline constexpr std::string_view kCommandsTarget = "brannock_lib::settings::commands";

// The version of the terms this build carries; compared as exact text.
inline constexpr std::string_view CURRENT_TERMS_VERSION = "2026-10-06";

// Members are named as their JSON keys and declared in the keys' order.
struct Settings {
    bool hwWritesAllowed = true;
    bool startWithWindows = false;
    bool startMinimized = false;
    bool checkUpdatesAutomatically = true;
    bool crashReports = false;
    std::uint32_t historyRetentionDays = 7;
    std::optional<std::string> sentryDsn;
    std::optional<std::string> lastCrashSeen;
    bool remoteEnabled = false;
    std::uint16_t remotePort = 47100;
    std::optional<std::string> remoteToken;
    bool autoRepair = true;
    std::string updateChannel = "stable";
    bool apiEnabled = false;
    std::uint16_t apiPort = 47101;
    std::optional<std::string> apiToken;
    bool obsEnabled = false;
    std::string obsHost = "127.0.0.1";
    std::uint16_t obsPort = 4455;
    std::optional<std::string> termsAcceptedAt;
    std::optional<std::string> termsVersion;
    std::string startPage = "sing";
    std::optional<ListenDevice> listenDevice;
    std::vector<std::string> listenOverrides;
    bool listenAlsoDefault = false;
    bool speakersMode = false;
    bool speakersMakeDefault = false;
    std::uint32_t audioSetupVersion = 0;

    bool operator==(const Settings&) const = default;

    // The fresh record.
    static Settings defaults() { return Settings{}; }
    // Strict reader of the object or positional array form; a missing key takes the
    // value a file without it reads as (startPage "mixer").
    static Result<Settings> read_json(const nlohmann::json& value);
    // Copies hwWritesAllowed and listenDevice into the process-wide copies.
    static void publish_globals(const Settings& s);
};

// settings.json's name and top-level members, for the start-up check of the files.
settings::RecordFile settings_record_file();

// The 28 keys in declaration order.
extern const std::vector<std::string_view> kSettingsKeys;

// The record's fields, listed once for its reader and writer (json/reader_record.hpp).
const bnk::json::RecordDesc<ListenDevice>& record_descriptor(std::type_identity<ListenDevice>);
const bnk::json::RecordDesc<Settings>& record_descriptor(std::type_identity<Settings>);

// settings.json's text (write_json_atomically) and value tree.
void write_json(bnk::json::Writer& w, const Settings& s);
void write_json(bnk::json::TreeWriter& w, const Settings& s);

// The compact reply form of the record (every JSON form of it has the same keys).
std::string settings_compact_text(const Settings& s);

template <>
struct JsonRecord<Settings> {
    static Settings defaults() { return Settings::defaults(); }
    static nlohmann::json to_value(const Settings& s);
    static Result<Settings> read_value(const nlohmann::json& v) { return Settings::read_json(v); }
};

// The process-wide copies (ListenDevice, HW_WRITES_ALLOWED, ...): settings_files/published.hpp.

// ---- the shared state object ----
struct SettingsState {
    SettingsState(std::optional<std::filesystem::path> p, Settings s) : path(std::move(p)), settings(std::move(s)) {}
    const std::optional<std::filesystem::path> path;
    mutable std::mutex mutex;
    Settings settings;  // guarded by mutex

    Settings snapshot() const {
        std::lock_guard g(mutex);
        return settings;
    }
};

struct LoadedSettings {
    Settings settings;
    std::optional<std::filesystem::path> path;
};

// Reads settings.json from the application-data folder (defaults when absent) and
// logs the "settings: loaded" line. Never writes.
LoadedSettings load_settings();
// The record read from a path, as load_settings reads it (defaults when missing).
Settings read_settings_file(const std::filesystem::path& path);

// Writes the record as pretty JSON through settings.json.tmp and a rename, owner-only
// (it holds access tokens). Errors: "Could not create/write/replace ...".
Status save_settings(const std::filesystem::path& path, const Settings& s);

// The change rule for writers other than set_key: under the mutex, change a copy;
// when it differs, save it (when a path is known), publish and replace. Returns the
// save's error; the record stays as it was then. `then`, when given, runs under the
// mutex after a successful call (changed or not), so a reader holding the mutex sees
// the record and what `then` did together.
Status change_settings(SettingsState& state, const std::function<void(Settings&)>& change, bool publish = true,
                       const std::function<void()>& then = {});

// Sets one of the 20 settable keys by name, validated; returns the new record.
Result<Settings> set_key(SettingsState& state, std::string_view key, const nlohmann::json& value);

// termsAcceptedAt is set and termsVersion equals CURRENT_TERMS_VERSION.
bool terms_accepted(const Settings& s);

}  // namespace bnk::settings
