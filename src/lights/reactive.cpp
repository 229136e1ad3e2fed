/*
 * Turns live audio values into reactive frames, OSC messages and a light command. reactive_loop
 * calls reactive_pass, which works out from the settings which outputs are wanted, fills one
 * PassValues and hands it to osc_step and light_step. The onset and beat counters in m.work are
 * the shared record of events: each consumer keeps its own earlier copy and compares, so one that
 * runs at a slower rate still learns of an event that fell between its turns. The working state is
 * used with runtime_m held, from the choice of outputs to the end of the pass.
 */
#include "lights/reactive.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "lights/osc.hpp"

namespace bnk::lights {

using nlohmann::json;

namespace {

double r1(double v) { return std::round(v * 10.0) / 10.0; }
double r3(double v) { return std::round(v * 1000.0) / 1000.0; }

// The values of one pass that every consumer reads.
struct PassValues {
    // The onset and beat flags stay false here because they depend on when a consumer last ran;
    // each consumer works them out from the counters.
    ReactiveFrame frame;  // flags false
    std::optional<double> loudness;
    bool has_tempo = false;
};

// Casting a double outside the int32 range is undefined, so NaN becomes 0 and large values stop at
// the limits. 2147483520 is the largest 32-bit float below 2^31.
std::int32_t to_osc_int(double v) {
    if (std::isnan(v)) return 0;
    if (v > 2147483520.0) return std::numeric_limits<std::int32_t>::max();
    if (v < -2147483648.0) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(v);
}

// Queues a message only when the value has moved far enough from the last one queued, not the last
// one seen, so slow drift adds up. With a level queued at 0.500, 0.503 is held back and 0.506 goes
// out.
void queue_osc_value(WorkingState& w, std::string_view address, double value, bool as_int, bool force,
                     std::vector<OscMessage>& out) {
    // dB and bpm run over tens of units and need a coarser step than values between 0 and 1.
    // Integer values differ by at least 1, so a change in one gets past either threshold.
    const bool coarse = address.ends_with("/db") || address.ends_with("/short") || address.ends_with("/bpm");
    const double threshold = coarse ? 0.25 : 0.005;
    const float v = static_cast<float>(value);
    if (auto it = w.osc_sent_values.find(address); it != w.osc_sent_values.end() && !force) {
        const double diff = std::abs(static_cast<double>(v) - static_cast<double>(it->second));
        if (std::isnan(diff) || diff < threshold) return;
    }
    // Stored before the send, so a datagram that fails is not repeated until the value moves again
    // or a forced pass comes.
    w.osc_sent_values[std::string(address)] = v;
    OscMessage m{std::string(address), {}};
    if (as_int) m.args.emplace_back(to_osc_int(value));
    else m.args.emplace_back(v);
    out.push_back(std::move(m));
}

void osc_step(LightsModule& m, const LightsSettings& s, std::uint64_t t, const PassValues& pv) {
    auto& w = m.work;
    std::vector<SocketAddress> to;
    for (const auto& tg : s.osc.targets) {
        if (!tg.enabled) continue;
        // A host that does not parse is left out and the other targets are still served.
        auto a = parse_lan_address(tg.host);
        if (!a) continue;
        to.push_back({*a, tg.port});
    }
    // UDP gives no delivery report, so every value present is sent again once 1000 ms have passed;
    // a receiver that starts late or loses a packet catches up then.
    const bool force = t >= w.osc_forced_at + 1000;
    if (force) w.osc_forced_at = t;
    const auto& f = pv.frame;
    std::vector<OscMessage> msgs;
    queue_osc_value(w, "/brannock/voice/level", f.voice.level, false, force, msgs);
    queue_osc_value(w, "/brannock/voice/db", f.voice.db, false, force, msgs);
    queue_osc_value(w, "/brannock/voice/active", f.voice.active ? 1 : 0, true, force, msgs);
    queue_osc_value(w, "/brannock/mute", f.muted ? 1 : 0, true, force, msgs);
    queue_osc_value(w, "/brannock/music/level", f.music.level, false, force, msgs);
    queue_osc_value(w, "/brannock/speakers/level", f.speakers.level, false, force, msgs);
    queue_osc_value(w, "/brannock/speakers/db", f.speakers.db, false, force, msgs);
    if (pv.loudness) queue_osc_value(w, "/brannock/loudness/short", *pv.loudness, false, force, msgs);
    if (f.music.bpm) {
        queue_osc_value(w, "/brannock/bpm", *f.music.bpm, false, force, msgs);
        queue_osc_value(w, "/brannock/beat/phase", f.music.phase, false, force, msgs);
    }
    if (f.looper) {
        queue_osc_value(w, "/brannock/looper/bar", f.looper->bar, true, force, msgs);
        queue_osc_value(w, "/brannock/looper/beat", f.looper->beat, true, force, msgs);
        queue_osc_value(w, "/brannock/looper/phase", f.looper->phase, false, force, msgs);
    }
    if (f.music.key && f.music.tonic && (force || w.osc_key != f.music.key)) {
        w.osc_key = f.music.key;
        msgs.push_back({"/brannock/key", {*f.music.key}});
        msgs.push_back({"/brannock/key/tonic", {static_cast<std::int32_t>(*f.music.tonic)}});
        msgs.push_back({"/brannock/key/minor", {static_cast<std::int32_t>(f.music.scale == "minor" ? 1 : 0)}});
    }
    const auto& prev = w.osc_prev;
    // Without an earlier step there is nothing to compare with, so onsets counted before OSC first
    // ran are not announced. Several onsets between two steps give one message.
    if (prev.present && w.voice_onsets > prev.voice) msgs.push_back({"/brannock/voice/onset", {std::int32_t{1}}});
    if (prev.present && w.music_onsets > prev.music) msgs.push_back({"/brannock/music/onset", {std::int32_t{1}}});
    if (prev.present && w.beats > prev.beats)
        msgs.push_back({"/brannock/beat", {static_cast<std::int32_t>(static_cast<std::uint32_t>(w.beats))}});
    w.osc_prev = {true, w.voice_onsets, w.music_onsets, w.beats};
    for (const auto& msg : msgs) {
        // Encoded once per message and sent unchanged to each target, one datagram per message. A
        // failed send is counted and the rest still go out.
        const std::string packet = encode_osc_message(msg);
        for (const auto& dest : to) {
            if (auto r = m.network->send_udp(dest, packet)) {
                ++m.osc_sent;
            } else {
                ++m.osc_errors;
                m.osc_error = r.error();
            }
        }
    }
}

// Runs on each pass that takes a sample, even with the lights off, so the envelopes stay current
// and the preview has a colour to show.
LightCommand light_step(LightsModule& m, const LightsSettings& s, std::uint64_t t, const PassValues& pv) {
    auto& w = m.work;
    const auto& l = s.lights;
    const auto base = parse_colour(l.colour).value_or(std::array<std::uint8_t, 3>{255, 179, 71});
    // std::clamp hands NaN back unchanged, so it is replaced first.
    const double b = std::isnan(l.brightness) ? 0.0 : std::clamp<double>(l.brightness, 0.0, 1.0);
    double dt = 0;
    if (w.prev_light && t >= *w.prev_light) dt = static_cast<double>(t - *w.prev_light);
    w.prev_light = t;
    // Moves env towards the target by a share that depends on elapsed time, so the speed does not
    // change with the pass rate. With dt 20, a rise at tau 40 covers about 39% of the gap and a
    // fall at tau 400 about 5%. On the first pass, or if time has not advanced, it jumps to the
    // target.
    const auto follow = [dt](double& env, double target, double tau_up, double tau_down) {
        if (dt <= 0) {
            env = target;
            return;
        }
        const double tau = target > env ? tau_up : tau_down;
        env += (target - env) * (1.0 - std::exp(-dt / tau));
    };
    follow(w.voice_env, pv.frame.muted ? 0.0 : pv.frame.voice.level, 40.0, 400.0);
    follow(w.music_env, pv.frame.music.level, 80.0, 600.0);
    const double hz = flash_hz(l);
    const bool new_beat = w.lights_prev_beats && w.beats > *w.lights_prev_beats;
    // Keeps flashes under the allowed rate. The half millisecond makes up for whole-millisecond
    // times: at 3 Hz the limit is 332.8, so a gap of 333 passes. A beat that comes too early is
    // dropped, not postponed, since lights_prev_beats moves on regardless.
    if (new_beat && (!w.last_flash || static_cast<double>(t - *w.last_flash) >= 1000.0 / hz - 0.5)) {
        w.flash = 1.0;
        w.last_flash = t;
    } else if (dt > 0) {
        w.flash *= std::exp(-dt / (l.safe ? 220.0 : 120.0));
    }
    w.lights_prev_beats = w.beats;
    const auto& mu = pv.frame.music;
    const std::array<std::uint8_t, 3> keyc = mu.tonic ? key_colour(*mu.tonic, mu.scale == "minor") : base;
    std::array<std::uint8_t, 3> c = base;
    double bri = 0;
    const bool muted = pv.frame.muted;
    // Tested before the presets, so with this switch on, muting overrides whichever preset is
    // chosen.
    if (l.muteRed && muted) {
        c = {255, 0, 0};
        bri = b;
    } else if (l.preset == "keyColours") {
        if (mu.tonic) {
            c = keyc;
            bri = b * (0.3 + 0.7 * w.music_env);
        } else {
            bri = b * 0.25;
        }
    } else if (l.preset == "muteRed") {
        if (muted) {
            c = {255, 0, 0};
            bri = b;
        } else {
            bri = b * 0.6;
        }
    } else if (l.preset == "beatFlash") {
        c = keyc;
        // Sets how deep the light dips between beats: at full brightness and flash 0.5 the result
        // is 0.725 with safe on and 0.525 without.
        const double floor_ = l.safe ? 0.45 : 0.05;
        bri = b * (floor_ + (1.0 - floor_) * w.flash);
    } else {
        // Any preset name not matched above ends up here, following the voice and keeping 8% of
        // the brightness in silence.
        bri = b * (0.08 + 0.92 * w.voice_env);
    }
    LightCommand cmd;
    cmd.brightness = static_cast<float>(std::clamp(bri, 0.0, 1.0));
    cmd.red = c[0];
    cmd.green = c[1];
    cmd.blue = c[2];
    cmd.state = 1;
    return cmd;
}

}  // namespace

// -30 dB gives 0.5. NaN would pass through the clamp, so callers replace it beforehand.
double level_of(double db) { return std::clamp((db + 60.0) / 60.0, 0.0, 1.0); }

// Multiplying by 7 modulo 12 puts keys a fifth apart next to each other, 30 degrees of hue per
// step: tonic 7 gives 49 % 12 = 1, beside tonic 0. Major keys are lifted by 0.2 and look paler;
// tonic 0 is 255, 51, 51 in major and 191, 0, 0 in minor.
std::array<std::uint8_t, 3> key_colour(std::uint8_t tonic, bool minor) {
    const double h = static_cast<double>((tonic * 7) % 12) * 30.0;
    const double c = minor ? 0.75 : 0.8;
    const double mo = minor ? 0.0 : 0.2;
    const double sx = h / 60.0;
    const int sector = static_cast<int>(std::floor(sx)) % 6;
    const double x = c * (1.0 - std::abs(std::fmod(sx, 2.0) - 1.0));
    double r = 0, g = 0, b = 0;
    switch (sector) {
        case 0: r = c, g = x; break;
        case 1: r = x, g = c; break;
        case 2: g = c, b = x; break;
        case 3: g = x, b = c; break;
        case 4: r = x, b = c; break;
        default: r = c, b = x; break;
    }
    auto ch = [mo](double v) { return static_cast<std::uint8_t>(std::clamp(std::round((v + mo) * 255.0), 0.0, 255.0)); };
    return {ch(r), ch(g), ch(b)};
}

std::uint64_t reactive_pass(LightsModule& m, std::uint64_t t) {
    const LightsSettings s = m.settings_snapshot();
    // subscribers is a callable that may be unset, and calling an empty one would throw.
    const bool feed_hook = static_cast<bool>(m.reactive_feed.subscribers);
    Running want;
    want.feed = feed_hook && s.reactive.enabled && m.reactive_feed.subscribers() > 0;
    want.osc = s.osc.enabled && std::any_of(s.osc.targets.begin(), s.osc.targets.end(), [](const auto& x) { return x.enabled; });
    const auto& hs = s.lights.hue;
    // Hue counts only when it has an address, a username and at least one chosen light; one
    // enabled Govee device is enough by itself.
    want.lights = s.lights.enabled && ((hs.bridge && hs.username && !hs.lights.empty()) ||
                                      std::any_of(s.lights.govee.devices.begin(), s.lights.govee.devices.end(),
                                                  [](const auto& d) { return d.enabled; }));
    want.preview = m.preview_until.load() > t;

    std::lock_guard g(m.runtime_m);
    auto& w = m.work;
    if (!(want == m.running)) {
        m.running = want;
        if (!want.osc && !want.lights) m.network->close();
    }
    // An output that is off gives up its due time, which also keeps it out of the wake-up
    // calculation at the end.
    if (!want.feed) w.feed_sched.timed = false;
    if (!want.osc) w.osc_sched.timed = false;
    if (!want.lights) w.light_sched.timed = false;
    if ((!want.feed && !want.osc && !want.lights && !want.preview) || !m.snapshot_source) return 200;

    const LightsSample sm = m.snapshot_source();
    const std::uint64_t dt = (w.prev_pass && t >= *w.prev_pass) ? t - *w.prev_pass : 0;
    w.prev_pass = t;

    PassValues pv;
    ReactiveFrame& f = pv.frame;
    f.t = t;
    f.muted = sm.muted;
    // Voice and its onset detector.
    const double db = std::max<double>(std::isnan(sm.voice_db) ? -100.0 : sm.voice_db, -100.0);
    // The floor starts at the first level heard, so speech already under way at the start is not
    // taken for an onset.
    if (!w.floor) w.floor = db;
    const double rise = db - *w.floor;
    // Two thresholds stop a wavering level from firing repeatedly: an onset needs a rise of 9 dB
    // above the floor, and the next needs the rise to drop below 4.5 first.
    if (rise < 4.5) {
        w.armed = true;
    } else if (db >= -45.0 && rise >= 9.0 && w.armed) {
        w.armed = false;
        // Onsets less than 120 ms apart are not counted, yet they still disarm the detector.
        if (!w.last_onset || t - *w.last_onset > 119) {
            ++w.voice_onsets;
            w.last_onset = t;
        }
    }
    // The floor follows the level with a 300 ms time constant, after the test above, so a jump is
    // measured against the old floor. During steady speech it climbs until the detector arms
    // again.
    const double k = dt > 0 ? 1.0 - std::exp(-static_cast<double>(dt) / 300.0) : 0.0;
    *w.floor += rise * k;
    f.voice.db = r1(db);
    f.voice.level = r3(level_of(db));
    f.voice.active = sm.voice_active;
    f.voice.onsets = w.voice_onsets;
    // Music.
    if (sm.analyser_state != LightsSample::Analyser::Off) {
        const double mdb = std::isnan(sm.music_db) ? -100.0 : sm.music_db;
        f.music.live = true;
        f.music.db = r1(mdb);
        f.music.level = r3(level_of(mdb));
        // Only the increase is added. From a baseline of 40, a sample of 42 adds 2; a sample of 3
        // means the source's count went back, so it adds nothing and becomes the new baseline.
        if (w.music_baseline && sm.music_onsets >= *w.music_baseline) w.music_onsets += sm.music_onsets - *w.music_baseline;
        w.music_baseline = sm.music_onsets;
        if (sm.tempo_known && sm.bpm > 0 && sm.beat_period_ms > 0) {
            const double p = sm.beat_period_ms;
            // Places a beat grid through the reported beat. With period 500, beat time 10000 and
            // phase 0.2 the origin is 9900; at t 11000, x is 2.2, the latest beat 10900 and the
            // phase 0.2.
            const double origin = static_cast<double>(sm.beat_time) - static_cast<double>(sm.beat_phase) * p;
            const double x = (static_cast<double>(t) - origin) / p;
            const double latest = std::floor(x) * p + origin;
            const auto whole = [](double v) { return v < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(v); };
            // The first beat after a gap is only a reference. Later ones must lie more than half a
            // period on, so a small shift of the grid does not count the same beat twice.
            if (!w.last_beat) {
                w.last_beat = whole(latest);
            } else if (latest - static_cast<double>(*w.last_beat) > p / 2) {
                ++w.beats;
                w.last_beat = whole(latest);
            }
            f.music.bpm = r1(sm.bpm);
            f.music.phase = r3(x - std::floor(x));
            pv.has_tempo = true;
        } else {
            w.last_beat.reset();
            f.music.phase = 0;
        }
        if (sm.analyser_state == LightsSample::Analyser::Key) {
            f.music.key = sm.key;
            f.music.scale = sm.minor ? "minor" : "major";
            f.music.tonic = sm.tonic;
        }
    } else {
        w.music_baseline.reset();
        w.last_beat.reset();
    }
    f.music.onsets = w.music_onsets;
    f.music.beats = w.beats;
    if (sm.loudness_valid && std::isfinite(sm.loudness) && sm.loudness > -70.0f) {
        pv.loudness = r1(sm.loudness);
        f.loudness = pv.loudness;
    }
    const double sdb = sm.speakers_valid ? std::max<double>(std::isnan(sm.speakers_db) ? -100.0 : sm.speakers_db, -100.0) : -100.0;
    f.speakers.db = r1(sdb);
    f.speakers.level = r3(level_of(sdb));
    if (sm.looper_playing) f.looper = ReactiveFrame::Looper{sm.bar, sm.bars, sm.beat, sm.loop_phase};

    double r = want.preview ? 20.0 : 1.0;
    const double td = static_cast<double>(t);
    // The reactive feed.
    if (want.feed) {
        r = std::max<double>(r, s.reactive.rateHz);
        if (w.feed_sched.due(td, s.reactive.rateHz)) {
            ReactiveFrame out = f;
            const auto& p = w.feed_prev;
            out.voice.onset = p.present && w.voice_onsets > p.voice;
            out.music.onset = p.present && w.music_onsets > p.music;
            out.music.beat = p.present && w.beats > p.beats;
            w.feed_prev = {true, w.voice_onsets, w.music_onsets, w.beats};
            try {
                m.reactive_feed.publish(serialize_reactive_frame(out));
                ++m.frames_sent;
            } catch (const std::exception&) {
            }
        }
    }
    // OSC output.
    if (want.osc) {
        r = std::max<double>(r, s.osc.rateHz);
        if (w.osc_sched.due(td, s.osc.rateHz)) osc_step(m, s, t, pv);
    }
    // The light state.
    const LightCommand cmd = light_step(m, s, t, pv);
    if (want.lights) {
        r = std::max(r, 10.0);
        if (w.light_sched.due(td, 100.0, true)) {
            {
                // Taken while runtime_m is held, so code that needs both locks must take runtime_m
                // first. The slot keeps just the newest command.
                std::lock_guard sg(m.slot_m);
                m.slot = cmd;
            }
            m.slot_cv.notify_one();
        }
    }
    m.last_frame = f;
    m.last_light = cmd;
    // The loop wakes at the earliest consumer's due time, so a consumer's passes stay on
    // its own grid instead of slipping a pass whenever the rounded sleep comes up short.
    double d = std::floor(1000.0 / std::max(want.preview ? 20.0 : 1.0, 1.0));
    for (const Schedule* sc : {&w.feed_sched, &w.osc_sched, &w.light_sched})
        if (sc->timed) d = std::min(d, std::ceil(sc->next_due - td));
    // With only the preview on, no schedule is timed, and 1000 / 20 gives a 50 ms sleep.
    if (!(want.feed || want.osc || want.lights)) d = std::floor(1000.0 / std::max(r, 1.0));
    // An overdue schedule gives zero or less; the lower bound keeps the loop from spinning.
    return static_cast<std::uint64_t>(std::clamp(d, 5.0, 200.0));
}

void reactive_loop(std::shared_ptr<LightsModule> m) {
    // Each sleep ends at the pass's own time plus d on the module clock: the pass's work
    // and a relative wait's rounding never push the next frame later, and the consumers'
    // schedules (absolute due times) keep every frame on its grid.
    while (!m->stopping.load()) {
        const std::uint64_t t = LightsModule::now_ms();
        const std::uint64_t d = reactive_pass(*m, t);
        if (!m->pause_until(t + d)) break;
    }
}

}  // namespace bnk::lights
