// Changing one looper setting by dotted path: checked, stored, saved, applied, pushed.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>

#include "json/writer.hpp"
#include "looper/amp.hpp"
#include "looper/mod.hpp"
#include "settings_files/text.hpp"

namespace bnk::looper {

namespace {

std::string num(double v) {
    // Limits in their shortest form: -40, 1, 0.5.
    if (std::floor(v) == v && std::fabs(v) < 1e15) return fmt::format("{}", static_cast<long long>(v));
    return json::f32_text(static_cast<float>(v));
}

Result<std::uint64_t> read_whole_in_range(std::string_view path, const nlohmann::json& v, std::uint64_t lo,
                                          std::uint64_t hi) {
    std::uint64_t n = 0;
    if (v.is_number_unsigned()) n = v.get<std::uint64_t>();
    else if (v.is_number_integer() && v.get<std::int64_t>() >= 0) n = static_cast<std::uint64_t>(v.get<std::int64_t>());
    else return fail(fmt::format("{} must be a whole number", path));
    if (n < lo || n > hi) return fail(fmt::format("{} must be between {} and {}", path, lo, hi));
    return n;
}

Result<float> read_number_in_range(std::string_view path, const nlohmann::json& v, float lo, float hi,
                                   std::string_view unit) {
    if (!v.is_number()) return fail(fmt::format("{} must be a number", path));
    const auto f = static_cast<float>(v.get<double>());
    if (!std::isfinite(f) || f < lo || f > hi)
        return fail(fmt::format("{} must be between {} and {}{}", path, num(lo), num(hi), unit));
    return f;
}

Result<std::optional<std::string>> read_name_or_null(std::string_view path, const nlohmann::json& v) {
    if (v.is_null()) return std::optional<std::string>{};
    if (!v.is_string()) return fail(fmt::format("{} must be a name or null", path));
    std::string t(settings::trim_unicode(v.get<std::string>()));
    if (t.empty()) return std::optional<std::string>{};
    return std::optional<std::string>(std::move(t));
}

Status boolean(std::string_view path, const nlohmann::json& v, bool& out) {
    if (!v.is_boolean()) return fail(fmt::format("{} must be true or false", path));
    out = v.get<bool>();
    return {};
}

template <class T>
Status store(Result<T> r, T& out) {
    if (!r) return fail(r.error());
    out = *r;
    return {};
}

Status set_track(LooperSettings& s, std::string_view path, const nlohmann::json& v) {
    const std::string_view rest = path.substr(7);  // after "tracks."
    const auto dot = rest.find('.');
    std::string_view num_text = rest.substr(0, dot);
    if (num_text.starts_with('+')) num_text.remove_prefix(1);
    unsigned n = 0;
    const auto [end, ec] = std::from_chars(num_text.data(), num_text.data() + num_text.size(), n);
    if (num_text.empty() || ec != std::errc{} || end != num_text.data() + num_text.size() || n < 1 || n > 4)
        return fail(fmt::format("{}: tracks are 1 to {}", path, 4));
    const std::string_view key = dot == std::string_view::npos ? std::string_view{} : rest.substr(dot + 1);
    auto& t = s.tracks[n - 1];
    if (dot == std::string_view::npos) return fail("Unknown track setting \"\"");
    if (key == "levelDb") return store(read_number_in_range(path, v, -40, 12, " dB"), t.levelDb);
    if (key == "muted") return boolean(path, v, t.muted);
    if (key == "reverse") return boolean(path, v, t.reverse);
    if (key == "half") return boolean(path, v, t.half);
    return fail(fmt::format("Unknown track setting \"{}\"", key));
}

Status set_path(LooperSettings& s, std::string_view path, const nlohmann::json& v) {
    if (path.starts_with("tracks.")) return set_track(s, path, v);
    if (path.starts_with("instrument.")) return engine::instrument::set_instrument_setting(s.instrument, path, v);
    if (path == "enabled") return boolean(path, v, s.enabled);
    if (path == "monitor") return boolean(path, v, s.monitor);
    if (path == "clickDb") return store(read_number_in_range(path, v, -40, 0, " dB"), s.clickDb);
    if (path == "feedback") return store(read_number_in_range(path, v, 0, 1, ""), s.feedback);
    if (path == "monitorDb") return store(read_number_in_range(path, v, -40, 12, " dB"), s.monitorDb);
    if (path == "latencyNudgeMs") return store(read_number_in_range(path, v, -50, 150, " ms"), s.latencyNudgeMs);
    if (path == "clockOut.offsetMs") return store(read_number_in_range(path, v, -100, 100, " ms"), s.clockOut.offsetMs);
    if (path == "clockOut.enabled") return boolean(path, v, s.clockOut.enabled);
    if (path == "clockOut.port") return store(read_name_or_null(path, v), s.clockOut.port);
    if (path == "quantize" || path == "input") {
        const bool q = path == "quantize";
        const std::string_view choices =
            q ? "quantize must be free or bars" : "input must be voice, voicePreFx, instrument or voiceAndInstrument";
        if (!v.is_string()) return fail(std::string(choices));
        const std::string t = v.get<std::string>();
        const bool ok = q ? (t == "free" || t == "bars")
                          : (t == "voice" || t == "voicePreFx" || t == "instrument" || t == "voiceAndInstrument");
        if (!ok) return fail(fmt::format("{} (not \"{}\")", choices, t));
        (q ? s.quantize : s.input) = t;
        return {};
    }
    if (path == "selected") {
        auto r = read_whole_in_range(path, v, 1, 4);
        if (!r) return fail(r.error());
        s.selected = static_cast<std::uint8_t>(*r - 1);
        return {};
    }
    if (path == "beatsPerBar" || path == "countInBars") {
        const bool b = path == "beatsPerBar";
        auto r = read_whole_in_range(path, v, b ? 1 : 0, b ? 12 : 2);
        if (!r) return fail(r.error());
        (b ? s.beatsPerBar : s.countInBars) = static_cast<std::uint8_t>(*r);
        return {};
    }
    if (path == "maxSeconds") {
        auto r = read_whole_in_range(path, v, 4, 120);
        if (!r) return fail(r.error());
        if (*r * (s.undoLevels + 6u) > kMemoryBudgetSeconds)
            return fail(fmt::format(
                "{} s with {} undo levels would take more than {} MB; use fewer undo levels or a shorter length", *r,
                s.undoLevels, 256));
        s.maxSeconds = static_cast<std::uint32_t>(*r);
        return {};
    }
    if (path == "undoLevels") {
        auto r = read_whole_in_range(path, v, 0, 8);
        if (!r) return fail(r.error());
        if (s.maxSeconds * (*r + 6) > kMemoryBudgetSeconds)
            return fail(fmt::format("{} undo levels at {} s would take more than {} MB", *r, s.maxSeconds, 256));
        s.undoLevels = static_cast<std::uint8_t>(*r);
        return {};
    }
    return fail(fmt::format("Unknown looper setting \"{}\"", path));
}

}  // namespace

Result<LooperState> looper_set_setting(LooperShared& looper, std::string_view path, const nlohmann::json& value,
                                       Caller caller) {
    // Changes run one at a time, so two of them never undo each other.
    static std::mutex changes;
    std::lock_guard serial(changes);
    LooperSettings changed = looper.settings_snapshot();
    if (auto st = set_path(changed, path, value); !st) return fail(st.error());
    const bool model = path == "instrument.model", cab = path == "instrument.cab";
    if (caller == Caller::Outside && (model || cab)) {
        const auto& p = model ? changed.instrument.model : changed.instrument.cab;
        if (p)
            if (auto st = check_local_file(path, *p); !st) return fail(st.error());
    }
    const LooperSettings now = looper.settings_snapshot();
    if (now.enabled && (changed.maxSeconds != now.maxSeconds || changed.undoLevels != now.undoLevels)) {
        std::lock_guard g(looper.runtime_m);
        if (const auto& node = looper.rt.node) {
            for (const auto& t : node->tracks) {
                const auto code = t.state.load();
                if ((code >= 1 && code <= 5) || t.redo.load() > 0)
                    return fail("Clear the loops first: a new length or undo depth sets the looper's memory up again.");
            }
        }
    }
    if (cab)
        if (auto st = load_cabinet(looper, changed.instrument.cab); !st) return fail(st.error());
    if (model)
        if (auto st = load_amp_model(looper, changed.instrument.model); !st) return fail(st.error());
    looper.store_settings(changed);
    save_looper_settings(looper);
    looper.apply_settings();
    emit_looper_state(looper, looper_snapshot(looper).to_value());
    return looper_snapshot(looper);
}

}  // namespace bnk::looper
