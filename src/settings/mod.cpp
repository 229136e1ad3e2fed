#include "settings/mod.hpp"
#include "json/reader.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdlib>
#include <shared_mutex>

#include "crash/log.hpp"
#include "json/writer.hpp"
#include "settings/files.hpp"
#include "settings/paths.hpp"
#include "settings/text.hpp"

namespace bnk::settings {

using nlohmann::json;

const std::vector<std::string_view> kSettingsKeys = {
    "hwWritesAllowed", "startWithWindows", "startMinimized", "checkUpdatesAutomatically", "crashReports",
    "historyRetentionDays", "sentryDsn", "lastCrashSeen", "remoteEnabled", "remotePort", "remoteToken",
    "autoRepair", "updateChannel", "apiEnabled", "apiPort", "apiToken", "obsEnabled", "obsHost", "obsPort",
    "termsAcceptedAt", "termsVersion", "startPage", "listenDevice", "listenOverrides", "listenAlsoDefault",
    "speakersMode", "speakersMakeDefault", "audioSetupVersion"};

const std::vector<std::string_view> kSettableKeys = {
    "hwWritesAllowed", "startWithWindows", "startMinimized", "checkUpdatesAutomatically", "crashReports",
    "historyRetentionDays", "sentryDsn", "lastCrashSeen", "remoteEnabled", "remotePort", "remoteToken",
    "autoRepair", "updateChannel", "apiEnabled", "apiPort", "apiToken", "obsEnabled", "obsHost", "obsPort",
    "startPage"};

std::atomic<bool> HW_WRITES_ALLOWED{true};

namespace {

std::shared_mutex g_listen_mutex;
std::optional<ListenDevice> g_listen_device;

// ---- strict reading ----

std::unexpected<std::string> invalid_type(const json& found, std::string_view expected) {
    return fail(fmt::format("invalid type: {}, expected {}", bnk::json::describe_value(found), expected));
}

Status read_field(const json& v, bool& out) {
    if (!v.is_boolean()) return invalid_type(v, "a boolean");
    out = v.get<bool>();
    return {};
}

template <class U>
    requires std::is_unsigned_v<U>
Status read_field(const json& v, U& out) {
    constexpr std::string_view name = sizeof(U) == 2 ? "u16" : "u32";
    if (v.is_number_unsigned()) {
        const auto n = v.get<std::uint64_t>();
        if (n > std::numeric_limits<U>::max())
            return fail(fmt::format("invalid value: {}, expected {}", bnk::json::describe_value(v), name));
        out = static_cast<U>(n);
        return {};
    }
    if (v.is_number_integer()) return fail(fmt::format("invalid value: {}, expected {}", bnk::json::describe_value(v), name));
    return invalid_type(v, name);
}

Status read_field(const json& v, std::string& out) {
    if (!v.is_string()) return invalid_type(v, "a string");
    out = v.get<std::string>();
    return {};
}

Status read_field(const json& v, std::optional<std::string>& out) {
    if (v.is_null()) {
        out.reset();
        return {};
    }
    if (!v.is_string()) return invalid_type(v, "a string or null");
    out = v.get<std::string>();
    return {};
}

Status read_field(const json& v, std::vector<std::string>& out) {
    if (!v.is_array()) return invalid_type(v, "a sequence");
    out.clear();
    for (const json& e : v) {
        std::string s;
        if (auto st = read_field(e, s); !st) return st;
        out.push_back(std::move(s));
    }
    return {};
}

Status read_field(const json& v, std::optional<ListenDevice>& out) {
    if (v.is_null()) {
        out.reset();
        return {};
    }
    // Neither an id nor a name: no device, and not the absent one (null) either; the
    // migration would take it for the headphones.
    if (v.empty() && (v.is_object() || v.is_array())) return fail("invalid value: a device with neither id nor name");
    ListenDevice d;
    if (v.is_object()) {
        if (auto it = v.find("id"); it != v.end())
            if (auto st = read_field(*it, d.id); !st) return st;
        if (auto it = v.find("name"); it != v.end())
            if (auto st = read_field(*it, d.name); !st) return st;
    } else if (v.is_array()) {
        if (v.size() > 2) return fail(fmt::format("invalid length {}, expected fewer elements in array", v.size()));
        if (v.size() > 0)
            if (auto st = read_field(v[0], d.id); !st) return st;
        if (v.size() > 1)
            if (auto st = read_field(v[1], d.name); !st) return st;
    } else {
        return invalid_type(v, "struct ListenDevice");
    }
    out = std::move(d);
    return {};
}

// Reads field number i (declaration order) from v into s.
Status read_nth(Settings& s, std::size_t i, const json& v) {
    switch (i) {
        case 0: return read_field(v, s.hwWritesAllowed);
        case 1: return read_field(v, s.startWithWindows);
        case 2: return read_field(v, s.startMinimized);
        case 3: return read_field(v, s.checkUpdatesAutomatically);
        case 4: return read_field(v, s.crashReports);
        case 5: return read_field(v, s.historyRetentionDays);
        case 6: return read_field(v, s.sentryDsn);
        case 7: return read_field(v, s.lastCrashSeen);
        case 8: return read_field(v, s.remoteEnabled);
        case 9: return read_field(v, s.remotePort);
        case 10: return read_field(v, s.remoteToken);
        case 11: return read_field(v, s.autoRepair);
        case 12: return read_field(v, s.updateChannel);
        case 13: return read_field(v, s.apiEnabled);
        case 14: return read_field(v, s.apiPort);
        case 15: return read_field(v, s.apiToken);
        case 16: return read_field(v, s.obsEnabled);
        case 17: return read_field(v, s.obsHost);
        case 18: return read_field(v, s.obsPort);
        case 19: return read_field(v, s.termsAcceptedAt);
        case 20: return read_field(v, s.termsVersion);
        case 21: return read_field(v, s.startPage);
        case 22: return read_field(v, s.listenDevice);
        case 23: return read_field(v, s.listenOverrides);
        case 24: return read_field(v, s.listenAlsoDefault);
        case 25: return read_field(v, s.speakersMode);
        case 26: return read_field(v, s.speakersMakeDefault);
        case 27: return read_field(v, s.audioSetupVersion);
        default: return {};
    }
}

// The record a file without any key reads as.
Settings missing_record() {
    Settings s;
    s.startPage = "mixer";
    return s;
}

}  // namespace

Result<Settings> Settings::read_json(const json& value) {
    Settings s = missing_record();
    if (value.is_object()) {
        for (std::size_t i = 0; i < kSettingsKeys.size(); ++i) {
            auto it = value.find(kSettingsKeys[i]);
            if (it == value.end()) continue;
            if (auto st = read_nth(s, i, *it); !st) return fail(std::move(st.error()));
        }
        return s;
    }
    if (value.is_array()) {
        if (value.size() > kSettingsKeys.size())
            return fail(fmt::format("invalid length {}, expected fewer elements in array", value.size()));
        for (std::size_t i = 0; i < value.size(); ++i)
            if (auto st = read_nth(s, i, value[i]); !st) return fail(std::move(st.error()));
        return s;
    }
    return invalid_type(value, "struct Settings");
}

json JsonRecord<Settings>::to_value(const Settings& s) {
    bnk::json::TreeWriter w;
    write_json(w, s);
    return w.take();
}

std::string settings_compact_text(const Settings& s) {
    bnk::json::Writer w(bnk::json::Layout::Compact, 1024);
    write_json(w, s);
    return w.take();
}

void Settings::publish_globals(const Settings& s) {
    HW_WRITES_ALLOWED.store(s.hwWritesAllowed, std::memory_order_relaxed);
    std::optional<ListenDevice> copy = s.listenDevice;
    std::unique_lock lk(g_listen_mutex);
    g_listen_device = std::move(copy);
}

std::optional<ListenDevice> current_listen_device() {
    std::shared_lock lk(g_listen_mutex);
    return g_listen_device;
}

std::optional<bool> hw_writes_env_override() {
    const char* v = std::getenv("BRANNOCK_ALLOW_HW_WRITES");
    if (!v) return std::nullopt;
    const std::string_view text(v);
    if (!is_valid_utf8(text)) return std::nullopt;
    return trim_unicode(text) == "1";
}

bool hw_writes_effective() {
    if (auto o = hw_writes_env_override()) return *o;
    return HW_WRITES_ALLOWED.load(std::memory_order_relaxed);
}

Settings read_settings_file(const std::filesystem::path& path) { return load_lenient<Settings>(path); }

LoadedSettings load_settings() {
    LoadedSettings out;
    if (auto dir = app_data_dir()) {
        out.path = *dir / "settings.json";
        out.settings = read_settings_file(*out.path);
    }
    const Settings& s = out.settings;
    log::info(kSettingsTarget, "settings: loaded ({}; hardware writes {}, autostart {}, updates {})",
              out.path ? path_text(*out.path) : std::string("no config dir"), s.hwWritesAllowed ? "allowed" : "off",
              s.startWithWindows ? "on" : "off", s.checkUpdatesAutomatically ? "auto" : "manual");
    return out;
}

Status save_settings(const std::filesystem::path& path, const Settings& s) {
    // settings.json holds the access tokens of the remote and the local API.
    return write_json_atomically(path, s, AtomicOptions{.owner_only = true});
}

Status change_settings(SettingsState& state, const std::function<void(Settings&)>& change, bool publish) {
    std::lock_guard g(state.mutex);
    Settings copy = state.settings;
    change(copy);
    if (copy == state.settings) return {};
    if (state.path)
        if (auto st = save_settings(*state.path, copy); !st) return st;
    if (publish) Settings::publish_globals(copy);
    state.settings = std::move(copy);
    return {};
}

bool terms_accepted(const Settings& s) {
    return s.termsAcceptedAt.has_value() && s.termsVersion.has_value() && *s.termsVersion == CURRENT_TERMS_VERSION;
}

// ---- set_key ----

namespace {

// A JSON number held as a non-negative integer.
std::optional<std::uint64_t> whole_number(const json& v) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
    return std::nullopt;
}

Result<std::uint16_t> port_value(std::string_view key, const json& v, std::uint64_t lo) {
    auto n = whole_number(v);
    if (!n) return fail(fmt::format("{} must be a whole number", key));
    if (*n < lo || *n > 65535) return fail(fmt::format("{} must be between {} and 65535", key, lo));
    return static_cast<std::uint16_t>(*n);
}

Result<std::optional<std::string>> token_value(std::string_view key, const json& v) {
    if (v.is_null()) return std::optional<std::string>{};
    const std::string err = fmt::format("{} must be 64 hex characters or null", key);
    if (!v.is_string()) return fail(err);
    std::string t = v.get<std::string>();
    if (t.size() != 64) return fail(err);
    for (char& c : t) {
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
        else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return fail(err);
    }
    return std::optional<std::string>(std::move(t));
}

Status apply_key(Settings& s, std::string_view key, const json& v) {
    auto boolean = [&](bool& field) -> Status {
        if (!v.is_boolean()) return fail(fmt::format("{} must be true or false", key));
        field = v.get<bool>();
        return {};
    };
    if (key == "hwWritesAllowed") return boolean(s.hwWritesAllowed);
    if (key == "startWithWindows") return boolean(s.startWithWindows);
    if (key == "startMinimized") return boolean(s.startMinimized);
    if (key == "checkUpdatesAutomatically") return boolean(s.checkUpdatesAutomatically);
    if (key == "crashReports") return boolean(s.crashReports);
    if (key == "remoteEnabled") return boolean(s.remoteEnabled);
    if (key == "autoRepair") return boolean(s.autoRepair);
    if (key == "apiEnabled") return boolean(s.apiEnabled);
    if (key == "obsEnabled") return boolean(s.obsEnabled);
    if (key == "historyRetentionDays") {
        auto n = whole_number(v);
        if (!n) return fail("historyRetentionDays must be a whole number of days");
        if (*n < 1 || *n > 365) return fail("historyRetentionDays must be between 1 and 365");
        s.historyRetentionDays = static_cast<std::uint32_t>(*n);
        return {};
    }
    if (key == "sentryDsn") {
        if (v.is_null()) {
            s.sentryDsn.reset();
            return {};
        }
        if (!v.is_string()) return fail("sentryDsn must be a string or null");
        const std::string& t = v.get_ref<const std::string&>();
        std::string_view trimmed = trim_unicode(t);
        if (trimmed.empty()) {
            s.sentryDsn.reset();
            return {};
        }
        if (!t.starts_with("https://")) return fail("sentryDsn must be an https:// URL or empty");
        s.sentryDsn = std::string(trimmed);
        return {};
    }
    if (key == "lastCrashSeen") {
        if (v.is_null()) s.lastCrashSeen.reset();
        else if (v.is_string()) s.lastCrashSeen = v.get<std::string>();
        else return fail("lastCrashSeen must be a file name or null");
        return {};
    }
    if (key == "remotePort" || key == "apiPort" || key == "obsPort") {
        auto p = port_value(key, v, key == "obsPort" ? 1 : 1024);
        if (!p) return fail(std::move(p.error()));
        (key == "remotePort" ? s.remotePort : key == "apiPort" ? s.apiPort : s.obsPort) = *p;
        return {};
    }
    if (key == "remoteToken" || key == "apiToken") {
        auto t = token_value(key, v);
        if (!t) return fail(std::move(t.error()));
        (key == "remoteToken" ? s.remoteToken : s.apiToken) = std::move(*t);
        return {};
    }
    if (key == "updateChannel") {
        if (!v.is_string() || (v.get<std::string>() != "stable" && v.get<std::string>() != "beta"))
            return fail("updateChannel must be \"stable\" or \"beta\"");
        s.updateChannel = v.get<std::string>();
        return {};
    }
    if (key == "obsHost") {
        if (!v.is_string()) return fail("obsHost must be a host name or address");
        std::string_view h = trim_unicode(v.get_ref<const std::string&>());
        if (h.empty() || h.size() > 253 || contains_unicode_space(h) || h.find('/') != std::string_view::npos ||
            h.find('@') != std::string_view::npos)
            return fail("obsHost must be a host name or IP address, like 127.0.0.1");
        s.obsHost = std::string(h);
        return {};
    }
    if (key == "startPage") {
        if (!v.is_string() || (v.get<std::string>() != "sing" && v.get<std::string>() != "mixer"))
            return fail("startPage must be \"sing\" or \"mixer\"");
        s.startPage = v.get<std::string>();
        return {};
    }
    std::string known;
    for (std::size_t i = 0; i < kSettableKeys.size(); ++i) {
        if (i) known += ", ";
        known += kSettableKeys[i];
    }
    return fail(fmt::format("Unknown setting \"{}\" (known: {})", key, known));
}

}  // namespace

Result<Settings> set_key(SettingsState& state, std::string_view key, const json& value) {
    std::lock_guard g(state.mutex);
    Settings copy = state.settings;
    if (auto st = apply_key(copy, key, value); !st) return fail(std::move(st.error()));
    if (state.path)
        if (auto st = save_settings(*state.path, copy); !st) return fail(std::move(st.error()));
    Settings::publish_globals(copy);
    state.settings = copy;
    if (key == "remoteToken" || key == "apiToken") log::info(kSettingsTarget, "settings: {} changed", key);
    else log::info(kSettingsTarget, "settings: {} = {}", key, bnk::json::dump(value, bnk::json::Layout::Compact));
    return copy;
}

}  // namespace bnk::settings
