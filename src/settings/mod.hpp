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
#include <vector>

#include "result.hpp"
#include "settings/lenient.hpp"

namespace bnk::settings {

inline constexpr std::string_view kSettingsTarget = "brannock_lib::settings";
inline constexpr std::string_view kCommandsTarget = "brannock_lib::settings::commands";

// The version of the terms this build carries; compared as exact text.
inline constexpr std::string_view CURRENT_TERMS_VERSION = "2026-10-06";

struct ListenDevice {
    std::string id;
    std::string name;
    bool operator==(const ListenDevice&) const = default;
};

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

// The 28 keys in declaration order.
extern const std::vector<std::string_view> kSettingsKeys;
// The 20 keys that can be set by name, in the order the unknown-setting text lists them.
extern const std::vector<std::string_view> kSettableKeys;

// W is bnk::json::Writer or bnk::json::TreeWriter.
template <class W>
void write_json(W& w, const ListenDevice& d) {
    w.begin_object();
    w.key("id").str(d.id);
    w.key("name").str(d.name);
    w.end_object();
}

// The listenDevice entry: null or an object of id and name.
template <class W>
void settings_listen_device_to_value(W& w, const std::optional<ListenDevice>& d) {
    if (d) write_json(w, *d);
    else w.null();
}

template <class W>
void write_json(W& w, const Settings& s) {
    w.begin_object();
    w.key("hwWritesAllowed").boolean(s.hwWritesAllowed);
    w.key("startWithWindows").boolean(s.startWithWindows);
    w.key("startMinimized").boolean(s.startMinimized);
    w.key("checkUpdatesAutomatically").boolean(s.checkUpdatesAutomatically);
    w.key("crashReports").boolean(s.crashReports);
    w.key("historyRetentionDays").u64(s.historyRetentionDays);
    w.key("sentryDsn").opt_str(s.sentryDsn);
    w.key("lastCrashSeen").opt_str(s.lastCrashSeen);
    w.key("remoteEnabled").boolean(s.remoteEnabled);
    w.key("remotePort").u64(s.remotePort);
    w.key("remoteToken").opt_str(s.remoteToken);
    w.key("autoRepair").boolean(s.autoRepair);
    w.key("updateChannel").str(s.updateChannel);
    w.key("apiEnabled").boolean(s.apiEnabled);
    w.key("apiPort").u64(s.apiPort);
    w.key("apiToken").opt_str(s.apiToken);
    w.key("obsEnabled").boolean(s.obsEnabled);
    w.key("obsHost").str(s.obsHost);
    w.key("obsPort").u64(s.obsPort);
    w.key("termsAcceptedAt").opt_str(s.termsAcceptedAt);
    w.key("termsVersion").opt_str(s.termsVersion);
    w.key("startPage").str(s.startPage);
    w.key("listenDevice");
    settings_listen_device_to_value(w, s.listenDevice);
    w.key("listenOverrides").begin_array();
    for (const auto& o : s.listenOverrides) w.str(o);
    w.end_array();
    w.key("listenAlsoDefault").boolean(s.listenAlsoDefault);
    w.key("speakersMode").boolean(s.speakersMode);
    w.key("speakersMakeDefault").boolean(s.speakersMakeDefault);
    w.key("audioSetupVersion").u64(s.audioSetupVersion);
    w.end_object();
}

// The compact reply form of the record (every JSON form of it has the same keys).
std::string settings_compact_text(const Settings& s);

template <>
struct JsonRecord<Settings> {
    static Settings defaults() { return Settings::defaults(); }
    static nlohmann::json to_value(const Settings& s);
    static Result<Settings> read_value(const nlohmann::json& v) { return Settings::read_json(v); }
};

// ---- process-wide copies ----
// True from process start until the first publication.
extern std::atomic<bool> HW_WRITES_ALLOWED;
// Empty until the first publication; readers take a copy.
std::optional<ListenDevice> current_listen_device();

// The environment's say on hardware writes: nothing when BRANNOCK_ALLOW_HW_WRITES is
// unset or not valid text, else whether it is "1" after trimming.
std::optional<bool> hw_writes_env_override();
// The override when set, else HW_WRITES_ALLOWED.
bool hw_writes_effective();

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
// save's error; the record stays as it was then.
Status change_settings(SettingsState& state, const std::function<void(Settings&)>& change, bool publish = true);

// Sets one of the 20 settable keys by name, validated; returns the new record.
Result<Settings> set_key(SettingsState& state, std::string_view key, const nlohmann::json& value);

// termsAcceptedAt is set and termsVersion equals CURRENT_TERMS_VERSION.
bool terms_accepted(const Settings& s);

}  // namespace bnk::settings
