#include "settings/mod.hpp"
#include "json/reader.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdlib>

#include "log/log.hpp"
#include "json/reader_record.hpp"
#include "json/writer.hpp"
#include "settings_files/files.hpp"
#include "settings_files/paths.hpp"
#include "settings_files/text.hpp"

namespace bnk::settings {

using nlohmann::json;

const std::vector<std::string_view> kSettableKeys = {
    "hwWritesAllowed", "startWithWindows", "startMinimized", "checkUpdatesAutomatically", "crashReports",
    "historyRetentionDays", "sentryDsn", "lastCrashSeen", "remoteEnabled", "remotePort", "remoteToken",
    "autoRepair", "updateChannel", "apiEnabled", "apiPort", "apiToken", "obsEnabled", "obsHost", "obsPort",
    "startPage"};

namespace {

// The record a file without any key reads as.
Settings missing_record() {
    Settings s;
    s.startPage = "mixer";
    return s;
}

namespace bj = bnk::json;

// Neither an id nor a name: no device, and not the absent one (null) either; the
// migration would take it for the headphones.
bj::ReadStatus read_listen_device(const json& v, Settings& s) {
    if (v.empty() && (v.is_object() || v.is_array()))
        return std::unexpected(bj::ReadError("invalid value: a device with neither id nor name"));
    return bj::read_member_value<&Settings::listenDevice>(v, s);
}

}  // namespace

const bj::RecordDesc<ListenDevice>& record_descriptor(std::type_identity<ListenDevice>) {
    static const bj::FieldDesc<ListenDevice> fields[] = {
        bj::field<&ListenDevice::id>("id", bj::Presence::Defaulted),
        bj::field<&ListenDevice::name>("name", bj::Presence::Defaulted),
    };
    static const bj::RecordDesc<ListenDevice> desc{"struct ListenDevice", "", [] { return ListenDevice{}; }, fields};
    return desc;
}

const bj::RecordDesc<Settings>& record_descriptor(std::type_identity<Settings>) {
    constexpr auto d = bj::Presence::Defaulted;
    static const bj::FieldDesc<Settings> fields[] = {
        bj::field<&Settings::hwWritesAllowed>("hwWritesAllowed", d),
        bj::field<&Settings::startWithWindows>("startWithWindows", d),
        bj::field<&Settings::startMinimized>("startMinimized", d),
        bj::field<&Settings::checkUpdatesAutomatically>("checkUpdatesAutomatically", d),
        bj::field<&Settings::crashReports>("crashReports", d),
        bj::field<&Settings::historyRetentionDays>("historyRetentionDays", d),
        bj::field<&Settings::sentryDsn>("sentryDsn", d),
        bj::field<&Settings::lastCrashSeen>("lastCrashSeen", d),
        bj::field<&Settings::remoteEnabled>("remoteEnabled", d),
        bj::field<&Settings::remotePort>("remotePort", d),
        bj::field<&Settings::remoteToken>("remoteToken", d),
        bj::field<&Settings::autoRepair>("autoRepair", d),
        bj::field<&Settings::updateChannel>("updateChannel", d),
        bj::field<&Settings::apiEnabled>("apiEnabled", d),
        bj::field<&Settings::apiPort>("apiPort", d),
        bj::field<&Settings::apiToken>("apiToken", d),
        bj::field<&Settings::obsEnabled>("obsEnabled", d),
        bj::field<&Settings::obsHost>("obsHost", d),
        bj::field<&Settings::obsPort>("obsPort", d),
        bj::field<&Settings::termsAcceptedAt>("termsAcceptedAt", d),
        bj::field<&Settings::termsVersion>("termsVersion", d),
        bj::field<&Settings::startPage>("startPage", d),
        [] {
            auto f = bj::field<&Settings::listenDevice>("listenDevice", bj::Presence::Defaulted);
            f.value = &read_listen_device;
            return f;
        }(),
        bj::field<&Settings::listenOverrides>("listenOverrides", d),
        bj::field<&Settings::listenAlsoDefault>("listenAlsoDefault", d),
        bj::field<&Settings::speakersMode>("speakersMode", d),
        bj::field<&Settings::speakersMakeDefault>("speakersMakeDefault", d),
        bj::field<&Settings::audioSetupVersion>("audioSetupVersion", d),
    };
    static const bj::RecordDesc<Settings> desc{"struct Settings", "struct Settings with 28 elements", &missing_record,
                                               fields};
    return desc;
}

settings::RecordFile settings_record_file() {
    return {"settings.json", bnk::json::field_keys(record_descriptor(std::type_identity<Settings>{}))};
}

const std::vector<std::string_view> kSettingsKeys = [] {
    std::vector<std::string_view> keys;
    for (const auto& f : bj::descriptor_of<Settings>().fields) keys.push_back(f.key);
    return keys;
}();

Result<Settings> Settings::read_json(const json& value) {
    auto s = bj::Codec<Settings>::value(value);
    if (!s) return fail(s.error().message());
    return std::move(*s);
}

void write_json(bj::Writer& w, const Settings& s) { bj::Codec<Settings>::write(w, s); }
void write_json(bj::TreeWriter& w, const Settings& s) { bj::Codec<Settings>::write(w, s); }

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
    publish_listen_device(s.listenDevice);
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
