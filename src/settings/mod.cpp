/*
 * Keeps the application's settings record: reads it from settings.json, checks changes, saves them
 * and updates the process-wide copies. One table of field descriptors drives the reader, both
 * writers, the list of keys and the checks of set_key. Both ways to change the shared state hold
 * its mutex, edit a copy, save the copy and only then publish and store it, so a failed save
 * leaves memory as it was. Without a known path, changes live in memory only.
 */
#include "settings/mod.hpp"
#include "json/reader.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdlib>

#include "log/log.hpp"
#include "json/key_rules.hpp"
#include "json/reader_record.hpp"
#include "json/writer.hpp"
#include "settings_files/files.hpp"
#include "settings_files/paths.hpp"
#include "settings_files/text.hpp"

namespace bnk::settings {

using nlohmann::json;

namespace {

// The record a file without any key reads as.
Settings missing_record() {
    // Differs from Settings{} in startPage alone: a fresh record starts on "sing", while a file
    // that lacks the key reads as "mixer".
    Settings s;
    s.startPage = "mixer";
    return s;
}

namespace bj = bnk::json;

// Neither an id nor a name: no device, and not the absent one (null) either; the
// migration would take it for the headphones.
bj::ReadStatus read_listen_device(const json& v, Settings& s) {
    // The type test matters because empty() is also true for null, and null must pass as the
    // absent device.
    if (v.empty() && (v.is_object() || v.is_array()))
        return std::unexpected(bj::ReadError("invalid value: a device with neither id nor name"));
    return bj::read_member_value<&Settings::listenDevice>(v, s);
}

// The settable keys whose values need more than a range or a list of names.

Result<std::optional<std::string>> sentry_dsn_value(std::string_view, const json& v) {
    // Null and a text of nothing but white space both clear the setting.
    if (v.is_null()) return std::optional<std::string>{};
    if (!v.is_string()) return fail("sentryDsn must be a string or null");
    const std::string& t = v.get_ref<const std::string&>();
    std::string_view trimmed = trim_unicode(t);
    if (trimmed.empty()) return std::optional<std::string>{};
    if (!t.starts_with("https://")) return fail("sentryDsn must be an https:// URL or empty");
    return std::optional<std::string>(std::string(trimmed));
}

// Checks the type only and stores the string unchanged. An empty string stays a string here,
// whereas sentryDsn turns it into null.
Result<std::optional<std::string>> crash_file_value(std::string_view, const json& v) {
    if (v.is_null()) return std::optional<std::string>{};
    if (!v.is_string()) return fail("lastCrashSeen must be a file name or null");
    return std::optional<std::string>(v.get<std::string>());
}

// Serves both token keys, so the message takes its name from the key. Null removes the token.
Result<std::optional<std::string>> token_value(std::string_view key, const json& v) {
    if (v.is_null()) return std::optional<std::string>{};
    const std::string err = fmt::format("{} must be 64 hex characters or null", key);
    if (!v.is_string()) return fail(err);
    std::string t = v.get<std::string>();
    if (t.size() != 64) return fail(err);
    for (char& c : t) {
        // Capital digits are folded to lower case, so a token has one stored spelling: one that
        // begins "AB" is kept beginning "ab".
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
        else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return fail(err);
    }
    return std::optional<std::string>(std::move(t));
}

Result<std::string> obs_host_value(std::string_view, const json& v) {
    if (!v.is_string()) return fail("obsHost must be a host name or address");
    std::string_view h = trim_unicode(v.get_ref<const std::string&>());
    if (h.empty() || h.size() > 253 || contains_unicode_space(h) || h.find('/') != std::string_view::npos ||
        h.find('@') != std::string_view::npos)
        return fail("obsHost must be a host name or IP address, like 127.0.0.1");
    return std::string(h);
}

// {0} stands for the key, {1} and {2} for the bounds of the field, so the three ports share these
// texts although obsPort starts at 1 and the other two at 1024.
constexpr bj::KeyTexts kPortTexts{"{0} must be a whole number", "{0} must be between {1} and {2}"};
constexpr std::string_view kChannels[] = {"stable", "beta"};
constexpr std::string_view kStartPages[] = {"sing", "mixer"};

}  // namespace

// The tables are function-local statics, built at the first call, so a caller that runs during
// static initialization still gets a finished table and the reference stays valid.
const bj::RecordDesc<ListenDevice>& record_descriptor(std::type_identity<ListenDevice>) {
    static const bj::FieldDesc<ListenDevice> fields[] = {
        bj::field<&ListenDevice::id>("id", bj::Presence::Defaulted),
        bj::field<&ListenDevice::name>("name", bj::Presence::Defaulted),
    };
    static const bj::RecordDesc<ListenDevice> desc{"struct ListenDevice", "", [] { return ListenDevice{}; }, fields};
    return desc;
}

// Order matters: the record also reads from a positional array, so the fields must stay in the
// order of the members of Settings. The 20 fields with a third argument are the ones set_key can
// change; the other 8, such as the terms and listening fields, carry no value rule. A new field
// also changes the count in the descriptor's text below.
const bj::RecordDesc<Settings>& record_descriptor(std::type_identity<Settings>) {
    constexpr auto d = bj::Presence::Defaulted;
    static const bj::FieldDesc<Settings> fields[] = {
        bj::field<&Settings::hwWritesAllowed>("hwWritesAllowed", d, bj::flag()),
        bj::field<&Settings::startWithWindows>("startWithWindows", d, bj::flag()),
        bj::field<&Settings::startMinimized>("startMinimized", d, bj::flag()),
        bj::field<&Settings::checkUpdatesAutomatically>("checkUpdatesAutomatically", d, bj::flag()),
        bj::field<&Settings::crashReports>("crashReports", d, bj::flag()),
        bj::field<&Settings::historyRetentionDays>(
            "historyRetentionDays", d,
            bj::whole(1, 365, {"{0} must be a whole number of days", "{0} must be between {1} and {2}"})),
        bj::field<&Settings::sentryDsn>("sentryDsn", d, bj::own<&sentry_dsn_value>()),
        bj::field<&Settings::lastCrashSeen>("lastCrashSeen", d, bj::own<&crash_file_value>()),
        bj::field<&Settings::remoteEnabled>("remoteEnabled", d, bj::flag()),
        bj::field<&Settings::remotePort>("remotePort", d, bj::whole(1024, 65535, kPortTexts)),
        bj::field<&Settings::remoteToken>("remoteToken", d, bj::own<&token_value>()),
        bj::field<&Settings::autoRepair>("autoRepair", d, bj::flag()),
        bj::field<&Settings::updateChannel>("updateChannel", d,
                                             bj::one_of(kChannels, {"{0} must be \"stable\" or \"beta\""})),
        bj::field<&Settings::apiEnabled>("apiEnabled", d, bj::flag()),
        bj::field<&Settings::apiPort>("apiPort", d, bj::whole(1024, 65535, kPortTexts)),
        bj::field<&Settings::apiToken>("apiToken", d, bj::own<&token_value>()),
        bj::field<&Settings::obsEnabled>("obsEnabled", d, bj::flag()),
        bj::field<&Settings::obsHost>("obsHost", d, bj::own<&obs_host_value>()),
        bj::field<&Settings::obsPort>("obsPort", d, bj::whole(1, 65535, kPortTexts)),
        bj::field<&Settings::termsAcceptedAt>("termsAcceptedAt", d),
        bj::field<&Settings::termsVersion>("termsVersion", d),
        bj::field<&Settings::startPage>("startPage", d,
                                         bj::one_of(kStartPages, {"{0} must be \"sing\" or \"mixer\""})),
        [] {
            // The field is built as usual and then given read_listen_device as its reader, so that
            // {} and [] are refused. The lambda is there because the change has to happen inside
            // the initializer list.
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
    // missing_record supplies the values of keys the file lacks, which is why it is passed here
    // and not the plain defaults.
    static const bj::RecordDesc<Settings> desc{"struct Settings", "struct Settings with 28 elements", &missing_record,
                                               fields};
    return desc;
}

// The member names come from the descriptor, so a field added there is listed here too.
settings::RecordFile settings_record_file() {
    return {"settings.json", bnk::json::field_keys(record_descriptor(std::type_identity<Settings>{}))};
}

// Filled during static initialization, so code that runs in that phase in another source file must
// not rely on it. The views borrow the keys of the static table.
const std::vector<std::string_view> kSettingsKeys = [] {
    std::vector<std::string_view> keys;
    for (const auto& f : bj::descriptor_of<Settings>().fields) keys.push_back(f.key);
    return keys;
}();

// Turns the codec's error into this module's plain message; there is no fallback to defaults here.
Result<Settings> Settings::read_json(const json& value) {
    auto s = bj::Codec<Settings>::value(value);
    if (!s) return fail(s.error().message());
    return std::move(*s);
}

// Both overloads go through the same codec, so the text and the tree hold the same fields.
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

// The two copies are updated one after the other, so a reader without the lock can see the new
// flag beside the old device. Relaxed order suffices for the flag's own value but orders no other
// data.
void Settings::publish_globals(const Settings& s) {
    HW_WRITES_ALLOWED.store(s.hwWritesAllowed, std::memory_order_relaxed);
    publish_listen_device(s.listenDevice);
}

// An empty list that does not fit in settings.json is damage, not a list that was emptied
// (listenDevice [] is no device): it is named like any other dropped entry.
Settings read_settings_file(const std::filesystem::path& path) {
    return load_lenient<Settings>(path, LenientOptions{.name_empty_lists = true});
}

// With no application-data folder, the path stays empty and the record is Settings{}, startPage
// "sing" included. The process-wide copies are not touched here; publish_globals has to be called
// for that.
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

// The change and `then` callbacks both run with the mutex held. It is not recursive, so neither
// may call snapshot(), set_key or change_settings on the same state.
Status change_settings(SettingsState& state, const std::function<void(Settings&)>& change, bool publish,
                       const std::function<void()>& then) {
    std::lock_guard g(state.mutex);
    Settings copy = state.settings;
    change(copy);
    // An edit that leaves the record equal writes no file and publishes nothing, yet still reaches
    // `then`.
    if (copy != state.settings) {
        if (state.path)
            if (auto st = save_settings(*state.path, copy); !st) return st;
        if (publish) Settings::publish_globals(copy);
        state.settings = std::move(copy);
    }
    if (then) then();
    return {};
}

// Both fields must be set. The version is compared for equality, not order, so acceptance of any
// other version, older or newer, does not count.
bool terms_accepted(const Settings& s) {
    return s.termsAcceptedAt.has_value() && s.termsVersion.has_value() && *s.termsVersion == CURRENT_TERMS_VERSION;
}

// Checks and applies the value on a copy; an unknown key or a refused value returns before
// anything is saved. Unlike change_settings, it saves and publishes even when the value is the
// same as before.
Result<Settings> set_key(SettingsState& state, std::string_view key, const json& value) {
    std::lock_guard g(state.mutex);
    Settings copy = state.settings;
    if (auto st = bj::apply_key(bj::descriptor_of<Settings>(), copy, key, value,
                                "Unknown setting \"{0}\" (known: {1})");
        !st)
        return fail(std::move(st.error()));
    if (state.path)
        if (auto st = save_settings(*state.path, copy); !st) return fail(std::move(st.error()));
    Settings::publish_globals(copy);
    state.settings = copy;
    // The two access tokens are logged by name only, which keeps their values out of the log.
    // Other values appear as they were sent, before any trimming: an obsHost sent with spaces
    // around it is logged with them.
    if (key == "remoteToken" || key == "apiToken") log::info(kSettingsTarget, "settings: {} changed", key);
    else log::info(kSettingsTarget, "settings: {} = {}", key, bnk::json::dump(value, bnk::json::Layout::Compact));
    return copy;
}

}  // namespace bnk::settings
