/*
 * Parses pasted parametric EQ text, applies changes to the calibration settings and reports their
 * status. Text and stored values are read and checked before any setting is touched, so a failed
 * import or replacement leaves everything as it was. Import, removal, switching and replacement
 * all pass through commit, which edits, stages the save and publishes under the engine lock, then
 * writes and announces after releasing it. The status is built under the same lock, taken anew.
 */
#include "engine/output/hpcal_ops.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>

#include "engine/output/control.hpp"
#include "engine/output/mod.hpp"
#include "engine/params/params_detail.hpp"
#include "json/excerpt.hpp"
#include "json/writer.hpp"

namespace bnk::engine::output {

namespace {

bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r' || c == '\n'; }


bool istarts(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && ascii_iequal(s.substr(0, prefix.size()), prefix);
}

// The tokens are views into s, so the text behind it must outlive them.
std::vector<std::string_view> tokens(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && is_blank(s[i])) ++i;
        const std::size_t from = i;
        while (i < s.size() && !is_blank(s[i])) ++i;
        // Trailing blanks end the loop with an empty range, which is not a token.
        if (i > from) out.push_back(s.substr(from, i - from));
    }
    return out;
}

// Maps the text's type names to the three kind strings that validate_hp_filters accepts; the two
// lists must stay in step.
std::optional<std::string> filter_kind(std::string_view t) {
    for (std::string_view k : {"PK", "PEQ", "PEAK"})
        if (ascii_iequal(t, k)) return "peak";
    for (std::string_view k : {"LS", "LSC", "LSQ", "LOWSHELF"})
        if (ascii_iequal(t, k)) return "lowShelf";
    for (std::string_view k : {"HS", "HSC", "HSQ", "HIGHSHELF"})
        if (ascii_iequal(t, k)) return "highShelf";
    return std::nullopt;
}

// The value after the first token named `word` (ASCII case ignored), when readable.
std::optional<float> value_after(const std::vector<std::string_view>& t, std::string_view word) {
    for (std::size_t i = 0; i < t.size(); ++i) {
        if (!ascii_iequal(t[i], word)) continue;
        // The name as last token has no value. For "ON PK Fc 100 Hz Gain 3.0 dB", "fc" gives 100
        // and "gain" gives 3; the unit tokens are passed over.
        if (i + 1 >= t.size()) return std::nullopt;
        return parse_eq_number(t[i + 1]);
    }
    return std::nullopt;
}

// Halves round away from zero: -5.26 becomes -5.3.
float round_tenth(double v) { return static_cast<float>(std::round(v * 10.0) / 10.0); }

// Counts the bytes that are not UTF-8 continuation bytes (binary 10xxxxxx), so a two-byte "é"
// counts as one.
std::size_t code_points(std::string_view s) {
    std::size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

void write_profile(json::Writer& w, const HpProfile& p) {
    w.begin_object();
    w.key("device").str(p.device);
    w.key("name").str(p.name);
    w.key("preampDb");
    if (p.preampDb) w.f32(*p.preampDb);
    else w.null();
    w.key("filters").begin_array();
    for (const HpFilter& f : p.filters) {
        w.begin_object();
        w.key("kind").str(f.kind);
        w.key("fc").f32(f.fc);
        w.key("gain").f32(f.gain);
        w.key("q").f32(f.q);
        w.end_object();
    }
    w.end_array();
    w.end_object();
}

// The caller holds e.lock: the matched profile is a pointer into e.params and is copied into the
// status before the lock goes.
HpCalStatus state_locked(OutputEngine& e) {
    HpCalStatus s;
    const auto& hp = e.params.hpcal;
    s.enabled = hp.enabled;
    s.device = e.params.outputDevice;
    if (const HpProfile* p = match_hp_profile(hp, e.params.outputDevice)) {
        s.profile = *p;
        // A matching profile is reported with its curve even while calibration is off; only this
        // flag tells the two cases apart.
        s.active = hp.enabled;
        const float pre = effective_hp_preamp(*p);
        s.preampDb = round_tenth(pre);
        for (int k = 0; k <= 30; ++k) {
            // 31 points a third of an octave apart: k = 3 is 40 Hz. The last is written out as 20
            // times 2 to the 10th, so it is exact.
            const double f = k == 30 ? 20480.0 : 20.0 * std::pow(2.0, k / 3.0);
            // The response is taken at the exact frequency and only the label is rounded, so k = 1
            // (about 25.2 Hz) shows as 25. The unrounded preamp is added, so the sum is rounded
            // once.
            s.curve.emplace_back(static_cast<float>(std::round(f)), round_tenth(hp_response_db(p->filters, f) + pre));
        }
    }
    for (const HpProfile& p : hp.profiles)
        s.profiles.push_back({p.device, p.name, static_cast<std::uint32_t>(p.filters.size())});
    s.running = chain_live(e);
    return s;
}

// Changes the settings under the lock (`change` answers false to leave everything as it
// was), then saves, publishes to a live chain and announces; the new status, or none.
template <class F>
std::optional<HpCalStatus> commit(OutputEngine& e, F change) {
    // Declared outside the locked block, so that the staged data survives it and the write happens
    // without holding the lock.
    StagedSave save;
    {
        std::lock_guard g(e.lock);
        // A refusal returns before anything is staged, so nothing is saved, published or
        // announced.
        if (!change(e.params.hpcal)) return std::nullopt;
        save = stage_save_locked(e);
        (void)publish_locked(e);
    }
    commit_save(e, save);
    emit_output_params(e);
    // Takes e.lock itself, so it must stay outside the block above. Another thread may change the
    // settings in between, and the status then shows that later state.
    return headphone_calibration_state(e);
}

bool same_device(const HpProfile& p, const std::string& device) { return ascii_iequal(p.device, device); }

}  // namespace

// Traced for "-3,5dB": the letters go, the comma becomes a point, the sign is taken off, 3.5 is
// read and then negated. Words such as "nan" or "inf" lose all their letters and give none.
std::optional<float> parse_eq_number(std::string_view token) {
    while (!token.empty() && is_letter(token.back())) token.remove_suffix(1);
    if (token.empty()) return std::nullopt;
    std::string text(token);
    for (char& c : text)
        if (c == ',') c = '.';
    std::string_view body = text;
    bool negative = false;
    // std::from_chars does not accept a leading plus, so the sign is handled here. The check below
    // then refuses a second sign, as in "--3".
    if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
        negative = body[0] == '-';
        body.remove_prefix(1);
    }
    // Digits with an optional fraction, then an optional exponent: nothing else.
    if (body.empty() || !(std::isdigit(static_cast<unsigned char>(body[0])) || body[0] == '.')) return std::nullopt;
    float v = 0.0f;
    auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), v, std::chars_format::general);
    // The whole text must be consumed: "1.2.3" stops at the second point and gives none. Values
    // too large for a float are refused through ec.
    if (ec != std::errc() || end != body.data() + body.size() || !std::isfinite(v)) return std::nullopt;
    return negative ? -v : v;
}

// Works line by line and returns at the first line it cannot read. Blank lines, comments starting
// with # and lines of other kinds are ignored.
Result<ParsedEqProfile> parse_parametric_eq(std::string_view text) {
    if (text.size() > kMaxProfileTextBytes)
        return fail(fmt::format("The profile text is too long ({} bytes; at most {}): paste AutoEq's ParametricEQ.txt",
                                text.size(), kMaxProfileTextBytes));
    ParsedEqProfile out;
    std::size_t number = 0;
    std::size_t from = 0;
    // The bound includes text.size(), so empty text or text ending in a newline yields one last
    // empty line; the missing newline there ends the loop.
    while (from <= text.size()) {
        std::size_t nl = text.find('\n', from);
        std::string_view raw = text.substr(from, nl == std::string_view::npos ? std::string_view::npos : nl - from);
        // Ignored lines count too, so the number in a message matches the pasted text.
        ++number;
        if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
        const std::string_view line = detail::trim_unicode(raw);
        if (!line.empty() && line.front() != '#') {
            if (istarts(line, "preamp:")) {
                // 7 is the length of "preamp:". "Preamp: -6.2 dB" leaves the tokens "-6.2" and
                // "dB", and the first is read.
                const auto t = tokens(line.substr(7));
                std::optional<float> v = t.empty() ? std::nullopt : parse_eq_number(t[0]);
                if (!v)
                    return fail(
                        fmt::format("Line {}: cannot read the preamp \"{}\"", number, bnk::json::excerpt(line)));
                // A later preamp line replaces an earlier one.
                out.preampDb = *v;
            } else if (istarts(line, "filter")) {
                const std::size_t colon = line.find(':');
                if (colon != std::string_view::npos) {
                    const auto t = tokens(line.substr(colon + 1));
                    if (t.empty() || !(ascii_iequal(t[0], "ON") || ascii_iequal(t[0], "OFF")))
                        return fail(fmt::format("Line {}: expected ON or OFF after \"Filter n:\"", number));
                    // The rest of an OFF line is not read, so an unsupported type there does not
                    // stop the import.
                    if (ascii_iequal(t[0], "ON")) {
                        const std::string_view type = t.size() > 1 ? t[1] : std::string_view{};
                        auto kind = filter_kind(type);
                        if (!kind)
                            return fail(fmt::format("Line {}: unsupported filter type \"{}\" (PK, LSC and HSC are)",
                                                    number, bnk::json::excerpt(type)));
                        auto fc = value_after(t, "fc");
                        if (!fc) return fail(fmt::format("Line {}: no Fc", number));
                        auto gain = value_after(t, "gain");
                        if (!gain) return fail(fmt::format("Line {}: no Gain", number));
                        auto q = value_after(t, "q");
                        if (!q) {
                            // Only shelves have a fallback Q, about 1/√2.
                            if (*kind == "peak") return fail(fmt::format("Line {}: a peaking filter needs its Q", number));
                            q = 0.70710677f;
                        }
                        out.filters.push_back(HpFilter{std::move(*kind), *fc, *gain, *q});
                    }
                }
            }
        }
        if (nl == std::string_view::npos) break;
        from = nl + 1;
    }
    // A text whose filters are all OFF ends here as well.
    if (out.filters.empty())
        return fail("No filters found: paste AutoEq's ParametricEQ.txt (lines like \"Filter 1: ON PK Fc 100 Hz Gain 3.0 dB "
                    "Q 1.41\")");
    // Filter numbers in these messages count the kept filters from 1, without the OFF lines.
    if (auto r = validate_hp_filters(out.filters); !r) return fail(std::move(r.error()));
    // An import refuses a preamp outside the range that sanitize_hp_cal_settings clamps stored
    // ones to; change both together.
    if (out.preampDb && !(*out.preampDb >= -30.0f && *out.preampDb <= 6.0f))
        return fail(fmt::format("A preamp of {} dB is outside {}..{}", detail::msg_num(*out.preampDb), -30, 6));
    return out;
}

std::string hp_cal_status_json(const HpCalStatus& s) {
    json::Writer w(json::Layout::Compact, 1024);
    w.begin_object();
    w.key("enabled").boolean(s.enabled);
    w.key("active").boolean(s.active);
    w.key("device").opt_str(s.device);
    w.key("profile");
    if (s.profile) write_profile(w, *s.profile);
    else w.null();
    w.key("preampDb");
    if (s.preampDb) w.f32(*s.preampDb);
    else w.null();
    w.key("curve").begin_array();
    // Each point is a two-element array, frequency first.
    for (auto [hz, db] : s.curve) w.begin_array().f32(hz).f32(db).end_array();
    w.end_array();
    w.key("profiles").begin_array();
    for (const auto& p : s.profiles) {
        w.begin_object();
        w.key("device").str(p.device);
        w.key("name").str(p.name);
        w.key("filters").u64(p.filters);
        w.end_object();
    }
    w.end_array();
    w.key("running").boolean(s.running);
    w.key("autoeqUrl").str(s.autoeqUrl);
    w.end_object();
    return w.take();
}

HpCalStatus headphone_calibration_state(OutputEngine& e) {
    std::lock_guard g(e.lock);
    return state_locked(e);
}

Result<HpCalStatus> import_autoeq_profile(OutputEngine& e, std::string_view text, const std::optional<std::string>& name,
                                          const std::optional<std::string>& device_arg) {
    auto parsed = parse_parametric_eq(text);
    if (!parsed) return fail(std::move(parsed.error()));
    std::string device;
    // A device given by the caller wins, even an empty one. Otherwise the current output device is
    // read under a lock that ends before commit takes it again.
    if (device_arg) {
        device = *device_arg;
    } else {
        std::lock_guard g(e.lock);
        device = e.params.outputDevice.value_or("");
    }
    std::string shown(name ? detail::trim_unicode(*name) : std::string_view{});
    if (shown.empty()) shown = "Imported profile";
    if (code_points(shown) > 80) return fail("The profile's name is longer than 80 characters");

    // The device is copied, not moved, because the change below still compares against it.
    HpProfile profile{device, std::move(shown), parsed->preampDb, std::move(parsed->filters)};
    // This change never refuses, so commit has a status to dereference.
    return *commit(e, [&](HpCalSettings& hp) {
        // The old profile for the device must go first: matching returns the first hit, so a
        // leftover would hide the new one.
        std::erase_if(hp.profiles, [&](const HpProfile& p) { return same_device(p, device); });
        hp.profiles.push_back(std::move(profile));
        hp.enabled = true;
        return true;
    });
}

Result<HpCalStatus> remove_hp_profile(OutputEngine& e, std::string_view device) {
    const std::string wanted(device);
    auto r = commit(e, [&](HpCalSettings& hp) {
        // Erasing nothing answers false, which commit turns into an empty result and the code
        // below into an error.
        return std::erase_if(hp.profiles, [&](const HpProfile& p) { return same_device(p, wanted); }) > 0;
    });
    if (!r) return fail(fmt::format("No profile for \"{}\"", bnk::json::excerpt(device)));
    return std::move(*r);
}

HpCalStatus set_hp_cal_enabled(OutputEngine& e, std::optional<bool> on) {
    return *commit(e, [&](HpCalSettings& hp) {
        // Without a value the switch is toggled, under the lock, so two toggles at once do not
        // overwrite each other.
        hp.enabled = on ? *on : !hp.enabled;
        return true;
    });
}

Status replace_hp_cal_settings(OutputEngine& e, const nlohmann::json& value) {
    auto read = read_hp_cal_settings(value);
    if (!read) return fail("Headphone calibration: " + read.error());
    // Sanitised before commit, so that profiles with filters out of range never reach the live
    // settings.
    sanitize_hp_cal_settings(*read);
    (void)commit(e, [&](HpCalSettings& hp) {
        hp = std::move(*read);
        return true;
    });
    return {};
}

}  // namespace bnk::engine::output
