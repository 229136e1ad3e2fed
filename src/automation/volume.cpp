/*
 * Reads and moves one level at a time: the mic's gain in dB, or a mixer volume in percent. A
 * parsed target picks the path: the mic goes to the engine's parameters, while speakers and
 * applications are looked up in the mixer's published snapshot and then changed by a request
 * carrying the id or exe found there. Step and mute start from a read, and each successful change
 * ends in a new volume_get, so the caller receives a report read after the write.
 */
#include "automation/volume.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <algorithm>

#include "automation_shared/status.hpp"
#include "engine/engine.hpp"
#include "json/excerpt.hpp"
#include "mixer/mod.hpp"
#include "mixer/text.hpp"
#include "platform/app_names.hpp"
#include "remote/flips.hpp"

namespace bnk::automation {

using nlohmann::json;

namespace {

// The result is a view into the caller's text and must not outlive it. Text of nothing but
// whitespace gives an empty view.
std::string_view trim_ascii(std::string_view s) {
    const auto ws = " \t\r\n\f\v";
    const auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// Changes A to Z only, byte for byte, so the length stays the same and the bytes of UTF-8 letters
// pass through.
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The mixer holds volumes as fractions, and reports use whole percent: 0.456 becomes 46.
float percent(float volume) { return static_cast<float>(std::round(static_cast<double>(volume) * 100.0)); }

// Also serves as the null check for h.mixer: mixer_call dereferences it unchecked, so a caller
// must have passed here first.
Result<mixer::MixerSnapshot> mixer_state(const VolumeHandles& h) {
    if (!h.mixer || !h.mixer->running()) return fail(std::string(kMixerNotRunning));
    return h.mixer->published();
}

// The entry whose exe equals the name in any ASCII case, else the first of the same
// app under its other form ("app:spotify.exe" finds the Linux "spotify", and back).
const mixer::MixerApp* find_app(const mixer::MixerSnapshot& s, std::string_view name) {
    // The pointer returned points into the snapshot's own list, so the snapshot must stay alive
    // while it is used.
    const std::string wanted = ascii_lower(name);
    const mixer::MixerApp* same = nullptr;
    for (const auto& a : s.apps) {
        const std::string exe = ascii_lower(a.exe);
        if (exe == wanted) return &a;
        // Only remembered, not returned yet, because a later entry may still match exactly.
        if (!same && platform::same_app(exe, wanted)) same = &a;
    }
    return same;
}

std::string not_playing(std::string_view name) { return std::string(name) + " is not playing sound right now"; }

// Keeps only the failure text of the mixer's answer; the new level is read back separately by
// volume_get.
Status mixer_call(const VolumeHandles& h, mixer::MixerRequest r) {
    auto out = mixer::mixer_request(*h.mixer, std::move(r));
    if (!out) return fail(out.error());
    return {};
}

}  // namespace

json VolumeReport::to_value() const {
    return {{"target", target}, {"label", label}, {"value", f32_json(value)}, {"unit", unit},
            {"min", f32_json(min)}, {"max", f32_json(max)}, {"muted", muted}};
}

Result<VolumeTarget> parse_volume_target(std::string_view text) {
    const std::string_view t = trim_ascii(text);
    const std::string lower = ascii_lower(t);
    if (lower == "mic" || lower == "microphone") return VolumeTarget{VolumeTarget::Kind::Mic, {}};
    if (lower == "output" || lower == "master" || lower == "speakers") return VolumeTarget{VolumeTarget::Kind::Speakers, {}};
    if (lower.starts_with("app:")) {
        // Cuts from the trimmed original rather than the lower-case copy, so the name keeps its
        // case: " App: Spotify " gives "Spotify". A bare "app:" has no name and falls through to
        // the error.
        const std::string_view name = trim_ascii(t.substr(4));
        if (!name.empty()) return VolumeTarget{VolumeTarget::Kind::App, std::string(name)};
    }
    return fail("Unknown volume target \"" + bnk::json::excerpt(t) +
                "\" (use mic, speakers or app:<name>, e.g. app:spotify)");
}

Result<mixer::SnapshotEndpoint> pick_output_device(const mixer::MixerSnapshot& s) {
    // A chosen output wins over the default. If the wanted id is not among the endpoints, the
    // second loop takes the one flagged as default.
    const std::optional<std::string> wanted = s.output ? s.output : s.defaultRender;
    if (wanted)
        for (const auto& e : s.endpoints)
            if (e.id == *wanted) return e;
    for (const auto& e : s.endpoints)
        if (e.isDefault) return e;
    return fail("No output device found");
}

Result<VolumeReport> volume_get(const VolumeHandles& h, const VolumeTarget& t) {
    if (t.kind == VolumeTarget::Kind::Mic) {
        if (!h.engine) return fail("The mic engine is not available in this process");
        const auto p = engine::engine_params_snapshot(*h.engine);
        // These limits must agree with the range check in volume_set, since volume_step clamps to
        // them and then passes the result there.
        return VolumeReport{"mic", "Mic gain", p.gain.db, "dB", -24.0f, 24.0f, p.muted};
    }
    auto s = mixer_state(h);
    if (!s) return fail(s.error());
    if (t.kind == VolumeTarget::Kind::Speakers) {
        auto e = pick_output_device(*s);
        if (!e) return fail(e.error());
        return VolumeReport{"speakers", e->name, percent(e->volume), "%", 0.0f, 100.0f, e->mute};
    }
    const auto* a = find_app(*s, t.app);
    if (!a) return fail(not_playing(t.app));
    // The target is rebuilt from the matched exe, so it can differ from the name the caller asked
    // for.
    return VolumeReport{"app:" + a->exe, a->name, percent(a->volume), "%", 0.0f, 100.0f, a->mute};
}

Result<VolumeReport> volume_set(const VolumeHandles& h, const VolumeTarget& t, float x) {
    if (t.kind == VolumeTarget::Kind::Mic) {
        // The finite check is needed because NaN compares false with everything and would pass the
        // range test alone. Values are checked before handles, so a bad number is reported even
        // without an engine.
        if (!std::isfinite(x) || std::fabs(x) > 24.0f)
            return fail("Mic gain must be between " + mixer::num_text(-24.0f) + " and " + mixer::num_text(24.0f) + " dB");
        if (!h.engine) return fail("The mic engine is not available in this process");
        if (auto r = engine::set_engine_param(*h.engine, "gain.db", json(static_cast<double>(x)), false); !r)
            return fail(r.error());
        return volume_get(h, t);
    }
    if (!std::isfinite(x) || x < 0.0f || x > 100.0f)
        return fail("Volume must be between " + mixer::num_text(0.0f) + " and " + mixer::num_text(100.0f) + " %");
    auto s = mixer_state(h);
    if (!s) return fail(s.error());
    if (t.kind == VolumeTarget::Kind::Speakers) {
        auto e = pick_output_device(*s);
        if (!e) return fail(e.error());
        // Percent back to the mixer's fraction: 35 is sent as 0.35.
        if (auto r = mixer_call(h, mixer::req::SetEndpointVolume{e->id, x / 100.0f}); !r) return fail(r.error());
    } else {
        const auto* a = find_app(*s, t.app);
        if (!a) return fail(not_playing(t.app));
        if (auto r = mixer_call(h, mixer::req::SetAppVolume{a->exe, x / 100.0f}); !r) return fail(r.error());
    }
    return volume_get(h, t);
}

Result<VolumeReport> volume_step(const VolumeHandles& h, const VolumeTarget& t, float delta) {
    auto cur = volume_get(h, t);
    if (!cur) return cur;
    float v = cur->value + delta;
    // Stops at the limit instead of failing: 98 plus 5 gives 100. Infinity skips the clamp, which
    // would otherwise turn it into a valid limit, and is then refused by volume_set.
    if (std::isfinite(v)) v = std::clamp(v, cur->min, cur->max);
    // Rounds to one decimal so repeated steps don't gather float noise: -1.26 becomes -1.3.
    v = static_cast<float>(std::round(static_cast<double>(v) * 10.0) / 10.0);
    return volume_set(h, t, v);
}

Result<VolumeReport> volume_mute(const VolumeHandles& h, const VolumeTarget& t, std::optional<bool> mute) {
    // A flip of the mic's mute reads and writes under the mute's own lock.
    std::unique_lock<std::mutex> flip;
    // An explicit mute or unmute doesn't depend on the old value and takes no lock. Once taken,
    // the lock is held until the function returns, including the closing read.
    if (t.kind == VolumeTarget::Kind::Mic && !mute) flip = std::unique_lock(remote::mic_mute_lock());
    // Needed even when the wanted state is given: it fails for a missing engine, which the mic
    // branch below dereferences without a check.
    auto cur = volume_get(h, t);
    if (!cur) return cur;
    const bool m = mute.value_or(!cur->muted);
    if (t.kind == VolumeTarget::Kind::Mic) {
        if (auto r = engine::set_engine_param(*h.engine, "muted", json(m), false); !r) return fail(r.error());
        return volume_get(h, t);
    }
    auto s = mixer_state(h);
    if (!s) return fail(s.error());
    if (t.kind == VolumeTarget::Kind::Speakers) {
        auto e = pick_output_device(*s);
        if (!e) return fail(e.error());
        if (auto r = mixer_call(h, mixer::req::SetEndpointMute{e->id, m}); !r) return fail(r.error());
    } else {
        // The mixer keys applications by their lower-case exe: the same form get and set use.
        const auto* a = find_app(*s, t.app);
        if (!a) return fail(not_playing(t.app));
        if (auto r = mixer_call(h, mixer::req::SetAppMute{a->exe, m}); !r) return fail(r.error());
    }
    return volume_get(h, t);
}

}  // namespace bnk::automation
