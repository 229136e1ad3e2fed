/*
 * Defines how the safe mode and the journal of moved apps are stored as JSON, loads and saves
 * them, and works out which apps to move and to move back. The mode's Codec and the record
 * descriptors fix the JSON shape; the strict loaders use them directly, and the JsonRecord
 * specialisation passes them on to the lenient file loader. The route functions at the end are
 * plain list work: endpoint routes are picked out, those on the driver's speakers become moves,
 * and the journal of moves is later compared with the current routes to undo them. No state is
 * kept here, so the caller holds the config and its path.
 */
#include "anticheat/config.hpp"
#include "json/excerpt.hpp"

#include <nlohmann/json.hpp>

#include "json/reader_record.hpp"
#include "json/writer.hpp"
#include "platform/audio.hpp"
#include "settings_files/files.hpp"
#include "settings_files/lenient.hpp"
#include "settings_files/paths.hpp"

namespace bnk::anticheat {

namespace bj = bnk::json;
using bj::Presence;

namespace {

constexpr std::string_view kModeExpected = "off | auto | always";

// The stored names, matched exactly. The extra words that parse_safe_mode takes, "automatic" and
// "on", are not accepted in JSON.
std::optional<AntiCheatMode> mode_of(std::string_view s) {
    if (s == "off") return AntiCheatMode::Off;
    if (s == "auto") return AntiCheatMode::Auto;
    if (s == "always") return AntiCheatMode::Always;
    return std::nullopt;
}

// Lists the modes by hand: a new mode means changing this text, kModeExpected, mode_of, mode_text
// and parse_safe_mode together.
std::string unknown_mode(std::string_view s) {
    return "unknown variant `" + bnk::json::excerpt(s) + "`, expected one of `off`, `auto`, `always`";
}

}  // namespace

std::string_view mode_text(AntiCheatMode m) {
    switch (m) {
        case AntiCheatMode::Off: return "off";
        case AntiCheatMode::Auto: return "auto";
        case AntiCheatMode::Always: return "always";
    }
    // Reached only when `m` holds a value outside the three enumerators, as a cast can produce.
    // The switch has no default, which lets a compiler warn about an unhandled mode.
    return "auto";
}

}  // namespace bnk::anticheat

// The mode: its text, or an object whose single key is the text and whose value is null.
template <>
struct bnk::json::Codec<bnk::anticheat::AntiCheatMode> {
    using M = bnk::anticheat::AntiCheatMode;
    // Peeks at the first character to choose the form. For {"auto": null} the brace is consumed,
    // the key gives Auto, colon and null are checked, and only then is `out` set.
    static ReadResult<M> text(TextReader& r) {
        const int c = r.peek_ws();
        if (c == '"') {
            auto s = r.read_string();
            if (!s) return std::unexpected(s.error());
            if (auto m = bnk::anticheat::mode_of(*s)) return *m;
            return std::unexpected(r.error(bnk::anticheat::unknown_mode(*s)));
        }
        if (c != '{') return std::unexpected(r.invalid_type_here(bnk::anticheat::kModeExpected));
        if (auto s = r.enter(); !s) return std::unexpected(s.error());
        r.eat();
        std::optional<M> out;
        auto body = [&]() -> ReadStatus {
            std::string key;
            bool first = true;
            auto more = r.next_key(first, key);
            if (!more) return std::unexpected(more.error());
            if (!*more) return std::unexpected(r.error(invalid_value("empty map", bnk::anticheat::kModeExpected)));
            auto m = bnk::anticheat::mode_of(key);
            if (!m) return std::unexpected(r.error(bnk::anticheat::unknown_mode(key)));
            if (auto s = r.expect_colon(); !s) return s;
            auto null = r.take_null();
            // Three outcomes: an error means reading failed, false means some other value stands
            // there, true means the null was taken.
            if (!null) return std::unexpected(null.error());
            if (!*null) return std::unexpected(r.invalid_type_here("unit variant"));
            out = *m;
            return {};
        };
        // `out` is set only on the body's success path, so the dereference below relies on
        // `finish` passing on a failure of the body.
        if (auto s = finish(r, body(), &end_map); !s) return std::unexpected(s.error());
        return *out;
    }
    // The same two forms, read from an already parsed tree. There is no text position here, so the
    // errors carry only a message.
    static ReadResult<M> value(const nlohmann::json& v) {
        if (v.is_string()) {
            const auto& s = v.get_ref<const std::string&>();
            if (auto m = bnk::anticheat::mode_of(s)) return *m;
            return std::unexpected(ReadError(bnk::anticheat::unknown_mode(s)));
        }
        // The size test makes begin() valid. An object with no key or with two falls through to
        // the type error at the end.
        if (v.is_object() && v.size() == 1) {
            const auto it = v.begin();
            auto m = bnk::anticheat::mode_of(it.key());
            if (!m) return std::unexpected(ReadError(bnk::anticheat::unknown_mode(it.key())));
            if (!it.value().is_null())
                return std::unexpected(ReadError(invalid_type(describe_value(it.value()), "unit variant")));
            return *m;
        }
        return std::unexpected(ReadError(invalid_type(describe_value(v), bnk::anticheat::kModeExpected)));
    }
    // Writes the plain string, so a mode that was read in its object form is saved back as text.
    template <class W>
    static void write(W& w, M m) { w.str(bnk::anticheat::mode_text(m)); }
};

namespace bnk::anticheat {

// A journal entry needs all four fields: undoing a move takes the app, where it came from and
// where it was sent.
const bj::RecordDesc<AppMove>& record_descriptor(std::type_identity<AppMove>) {
    static const bj::FieldDesc<AppMove> fields[] = {
        bj::field<&AppMove::exe>("exe", Presence::Required),
        bj::field<&AppMove::fromId>("fromId", Presence::Required),
        bj::field<&AppMove::fromName>("fromName", Presence::Required),
        bj::field<&AppMove::to>("to", Presence::Required),
    };
    static const bj::RecordDesc<AppMove> desc{"struct AppMove", "struct AppMove with 4 elements",
                                              [] { return AppMove{}; }, fields};
    return desc;
}

// Both fields may be missing, so {} reads as the default config. The mode is read through the
// Codec above, which has to be defined before its first use.
const bj::RecordDesc<AntiCheatConfig>& record_descriptor(std::type_identity<AntiCheatConfig>) {
    static const bj::FieldDesc<AntiCheatConfig> fields[] = {
        bj::field<&AntiCheatConfig::mode>("mode", Presence::Defaulted),
        bj::field<&AntiCheatConfig::journal>("journal", Presence::Defaulted),
    };
    static const bj::RecordDesc<AntiCheatConfig> desc{"struct AntiCheatConfig", "",
                                                      [] { return AntiCheatConfig{}; }, fields};
    return desc;
}

// The keys come from the descriptor, so a field added there is listed here without a second edit.
settings::RecordFile anticheat_record_file() {
    return {"anticheat.json", bnk::json::field_keys(record_descriptor(std::type_identity<AntiCheatConfig>{}))};
}

namespace {

// One wrong value fails the whole read, with the reader's message; nothing falls back to a default
// for it. Loading the file goes through load_lenient instead.
template <class T>
Result<T> strict(const nlohmann::json& v) {
    auto r = bj::Codec<T>::value(v);
    if (!r) return fail(r.error().text());
    return std::move(*r);
}

nlohmann::json config_value(const AntiCheatConfig& c) { return bj::record_tree(c); }

}  // namespace

Result<AntiCheatConfig> load_anticheat_config(const nlohmann::json& v) { return strict<AntiCheatConfig>(v); }
Result<AntiCheatMode> load_anticheat_mode(const nlohmann::json& v) { return strict<AntiCheatMode>(v); }
Result<AppMove> load_app_move(const nlohmann::json& v) { return strict<AppMove>(v); }

}  // namespace bnk::anticheat

// Has to stand before load_anticheat_file, which uses load_lenient for this type: a specialisation
// must be declared before the use that would instantiate the general template.
template <>
struct bnk::settings::JsonRecord<bnk::anticheat::AntiCheatConfig> {
    static bnk::anticheat::AntiCheatConfig defaults() { return {}; }
    static nlohmann::json to_value(const bnk::anticheat::AntiCheatConfig& c) { return bnk::anticheat::config_value(c); }
    static Result<bnk::anticheat::AntiCheatConfig> read_value(const nlohmann::json& v) {
        return bnk::anticheat::load_anticheat_config(v);
    }
};

namespace bnk::anticheat {

// Without an app data directory there is no path. Loading then gives the defaults and saving does
// nothing, so the settings last only as long as the caller holds them.
std::optional<std::filesystem::path> anticheat_config_path() {
    auto dir = settings::app_data_dir();
    if (!dir) return std::nullopt;
    return *dir / "anticheat.json";
}

AntiCheatConfig load_anticheat_file(const std::optional<std::filesystem::path>& path) {
    return path ? settings::load_lenient<AntiCheatConfig>(*path) : AntiCheatConfig{};
}

std::string anticheat_config_text(const AntiCheatConfig& c) { return bj::record_text(c, bj::Layout::Pretty); }

Status save_anticheat_config(const std::optional<std::filesystem::path>& path, const AntiCheatConfig& c) {
    // Having nowhere to save counts as success, so a caller cannot tell from the Status that
    // nothing was written.
    if (!path) return {};
    return settings::write_json_text_atomically(*path, anticheat_config_text(c));
}

// Takes the user's wording, which is wider than the stored one: "on" means Always, not Auto.
// Letter case counts, so "Auto" is refused, as is an empty text.
Result<AntiCheatMode> parse_safe_mode(std::string_view text) {
    if (text == "off") return AntiCheatMode::Off;
    if (text == "auto" || text == "automatic") return AntiCheatMode::Auto;
    if (text == "always" || text == "on") return AntiCheatMode::Always;
    return fail("Safe mode must be \"off\", \"auto\" or \"always\", not \"" + bnk::json::excerpt(text) + "\"");
}

std::vector<EndpointRoute> anticheat_endpoint_routes(const std::vector<AppRoute>& routes) {
    std::vector<EndpointRoute> out;
    // A route lacking its id or its name is skipped. That makes both dereferences valid and gives
    // later steps plain strings.
    for (const auto& r : routes)
        if (r.kind == "endpoint" && r.endpointId && r.endpointName) out.push_back({r.app, *r.endpointId, *r.endpointName});
    return out;
}

std::vector<AppMove> anticheat_own_speakers(const std::vector<EndpointRoute>& routes, const std::string& to) {
    std::vector<AppMove> out;
    // Matches by the start of the name, so "Brannock Speakers 2" is taken and "Brannock Speakers
    // (Loopback)" is not. The old endpoint's id goes into the move, since that is what the undo
    // returns to; `to` is the same for every move.
    for (const auto& r : routes)
        if (r.endpointName.starts_with("Brannock Speakers") && !r.endpointName.starts_with("Brannock Speakers (Loopback)"))
            out.push_back({r.app, r.endpointId, r.endpointName, to});
    return out;
}

std::vector<std::pair<std::string, std::string>> anticheat_moves_to_undo(const std::vector<AppMove>& journal,
                                                                         const std::vector<RouteNow>& routes) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& m : journal) {
        // Points into `routes` at the first entry for the app and stays null when it has none.
        const RouteNow* now = nullptr;
        for (const auto& r : routes)
            if (platform::same_app(r.exe, m.exe)) {
                now = &r;
                break;
            }
        // Takes back only moves that still stand. For a journalled move from S to H: now on H, the
        // app returns to S; now on X, it was routed elsewhere since and is left there; with no
        // route listed, it is also sent back to S.
        if (!now || now->endpoint == m.to) out.emplace_back(m.exe, m.fromId);
    }
    return out;
}

}  // namespace bnk::anticheat
