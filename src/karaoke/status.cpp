/*
 * Builds the karaoke status and the smaller views made from it. build_status collects reports from
 * the worker link, the mixer and the other links, then fills one ordered JSON body under state_m_
 * and score_m_. From that body come the answer text, with floats written at 32-bit precision, and
 * a signature that ignores moving meters. karaoke_status_paths picks the values automation reads,
 * and status_summary feeds it a short tree without building the whole status. The small member
 * helpers are shared so that both routes give the same values.
 */
#include "karaoke/mod.hpp"

#include <algorithm>
#include <cmath>
#include <condition_variable>

#include "log/log.hpp"
#include "log/threads.hpp"
#include "platform/audio.hpp"
#include "engine/metering/analysis.hpp"
#include "engine/dsp/voice/neural/onnx.hpp"
#include "engine/output/karaoke.hpp"
#include "json/writer.hpp"
#include "mixer/text.hpp"
#include "musicbus/state.hpp"
#include "platform/clock.hpp"
#include "platform/install_layout.hpp"
#include "settings_files/files.hpp"

namespace bnk::karaoke {

using nlohmann::json;
using nlohmann::ordered_json;

// The karaoke status: the record the module publishes, its answer text, the signature
// that tells a change apart from meters moving, and the paths automation reads.

namespace {

// Rounded to one decimal as a 32-bit float, widened.
double round1(double v) { return static_cast<double>(static_cast<float>(std::round(v * 10.0) / 10.0)); }

// Floats read back from short text become the widened 32-bit values they stand for.
void widen_floats(ordered_json& v) {
    // A parsed 0.1 becomes 0.10000000149011612, the same double that f32v makes from the float
    // 0.1f. Integers and text are not touched.
    if (v.is_number_float()) v = static_cast<double>(static_cast<float>(v.get<double>()));
    else if (v.is_structured())
        for (auto& e : v) widen_floats(e);
}

// Writes the tree recursively because only floats need another form than dump() gives: a widened
// 0.1f would come out as 0.10000000149011612. Keys go through dump() as well, for their quotes and
// escapes. Members keep their insertion order.
void dump_into(std::string& out, const ordered_json& v) {
    switch (v.type()) {
        case ordered_json::value_t::object: {
            out += '{';
            bool first = true;
            for (auto it = v.begin(); it != v.end(); ++it) {
                if (!first) out += ',';
                first = false;
                out += ordered_json(it.key()).dump();
                out += ':';
                dump_into(out, it.value());
            }
            out += '}';
            break;
        }
        case ordered_json::value_t::array: {
            out += '[';
            bool first = true;
            for (const auto& e : v) {
                if (!first) out += ',';
                first = false;
                dump_into(out, e);
            }
            out += ']';
            break;
        }
        case ordered_json::value_t::number_float: bnk::json::append_f32(out, static_cast<float>(v.get<double>())); break;
        default: out += v.dump();
    }
}

// A float as the event carries it: the 32-bit value widened, non-finite as null.
ordered_json f32v(float v) { return std::isfinite(v) ? ordered_json(static_cast<double>(v)) : ordered_json(nullptr); }

ordered_json opt(const std::optional<std::string>& s) { return s ? ordered_json(*s) : ordered_json(nullptr); }

// The members the full status and its summary both carry.
ordered_json model_member(bool on, const kd::WorkerReport& report) {
    // Null while karaoke is off, even if the report still names a model, and null while the report
    // names none.
    return on && !report.model.empty() ? ordered_json(report.model) : ordered_json(nullptr);
}

ordered_json latency_member(bool on, float latency_ms) { return f32v(on ? latency_ms : 0.0f); }

int heard_tonic(const FollowedKey& key, std::int32_t transpose) {
    // C++ gives a negative remainder for a negative sum, so 12 is added and the remainder taken
    // again: tonic 2 with transpose -5 is -3, then 9. Tonic 10 with transpose 4 is 2.
    return (((static_cast<int>(key.tonic) + transpose) % 12) + 12) % 12;
}

std::string heard_key_name(const FollowedKey& key, std::int32_t transpose) {
    return std::string(KEY_NAMES[heard_tonic(key, transpose)]) + " " + key.scale;
}

ordered_json score_member(const ScoreState& score) {
    // Null until something has been scored, which also avoids dividing by zero. 7 hits of 9 give
    // 77.8.
    return score.scored ? ordered_json(round1(static_cast<double>(score.hit) * 100.0 / static_cast<double>(score.scored)))
                        : ordered_json(nullptr);
}

}  // namespace

// The same values in the value tree's own key order, without a trip through text.
json KaraokeStatus::to_value() const { return json(body); }

std::string KaraokeStatus::answer_text() const { return dump_f32(body); }

std::string dump_f32(const ordered_json& v) {
    std::string out;
    dump_into(out, v);
    return out;
}

// Two statuses with equal signatures differ at most in meters. Each member adds a line such as
// "on=true", and player is taken apart so that only its positionS is skipped. A new status member
// counts as a change unless it is added to kMeters, so a value that moves all the time belongs in
// that list.
std::string karaoke_state_signature(const KaraokeStatus& s) {
    // Written straight from the status, without its meters: the thread makes one every
    // pass while karaoke is off only to see whether anything else changed.
    static constexpr std::string_view kMeters[] = {"busyPercent", "underruns", "dropped", "wetPeakDb",
                                                   "score",       "streak",    "bestStreak", "apps"};
    const ordered_json& b = s.body;
    if (!b.is_object()) return b.dump();
    std::string out;
    for (const auto& [k, v] : b.items()) {
        if (std::find(std::begin(kMeters), std::end(kMeters), k) != std::end(kMeters)) continue;
        out.append(k).push_back('=');
        if (k == "player" && v.is_object()) {
            for (const auto& [pk, pv] : v.items())
                if (pk != "positionS") out.append(pk).append(":").append(pv.dump()).push_back(',');
        } else {
            out.append(v.dump());
        }
        out.push_back('\n');
    }
    return out;
}

// Works on the full status and on the short tree from status_summary. The same keys always come
// out, with null for whatever the input lacks.
json karaoke_status_paths(const json& state) {
    auto top = [&](const char* k) -> json {
        if (state.is_object())
            if (auto it = state.find(k); it != state.end()) return *it;
        return nullptr;
    };
    auto ptr = [&](const char* p) -> json {
        const json::json_pointer jp(p);
        // While no key is followed, "key" itself is null, so "/key/heard" is not contained and the
        // result is null. An exception from the lookup ends the same way.
        try {
            if (state.contains(jp)) return state.at(jp);
        } catch (const std::exception&) {
        }
        return nullptr;
    };
    json out = json::object();
    out["on"] = top("on");
    out["source"] = ptr("/settings/source");
    out["app"] = ptr("/settings/app");
    out["model"] = top("model");
    out["bleed"] = ptr("/settings/bleed");
    out["acapella"] = ptr("/settings/acapella");
    out["transpose"] = ptr("/settings/transpose");
    out["latencyMs"] = top("latencyMs");
    out["key"] = ptr("/key/heard");
    out["playing"] = ptr("/player/playing");
    out["score"] = top("score");
    out["streak"] = top("streak");
    out["error"] = top("error");
    return out;
}

// Asks the other parts first and takes the locks afterwards, so their callbacks do not run under
// this object's mutexes. A callback that is unset leaves its default: no speakers, no apps, no
// music, own process id 0.
KaraokeStatus Karaoke::build_status() {
    const KaraokeSettings s = settings();
    const SpeakersView sp = links_.speakers ? links_.speakers() : SpeakersView{};
    const kd::WorkerReport report = link_->report();
    std::optional<mixer::MixerSnapshot> snap;
    if (links_.mixer_running && links_.mixer_running() && links_.mixer_snapshot)
        if (auto r = links_.mixer_snapshot()) snap = std::move(*r);
    std::vector<std::string> music;
    if (links_.music_apps)
        if (auto m = links_.music_apps()) music = std::move(*m);
    const std::uint32_t own = links_.own_pid ? links_.own_pid() : 0;
    const auto track = link_->player()->track();
    const kd::Transport tr = link_->player()->transport();
    const kd::DownloadRecord dl = download_->record();
    auto bus = kd::WorkerLink::bus_shared();
    const auto key = followed_key(s.source);
    const bool follow = links_.music_source && links_.music_source() == "followMusic";
    // The neural models need the runtime; a library put in place later is found then.
    const bool runtime = engine::voice::neural::onnx_runtime_loads();

    // state_m_ comes before score_m_, as in status_summary. Taking them the other way round
    // anywhere could deadlock two threads.
    std::lock_guard g(state_m_);
    std::lock_guard g2(score_m_);
    ordered_json b;
    b["on"] = on_;
    b["settings"] = settings_tree(s);
    b["speakersRunning"] = sp.running;
    b["sourceEndpoint"] = opt(sp.source);
    b["outputDevice"] = opt(sp.output);
    struct AppRow {
        std::string exe, name;
        bool playing, music;
    };
    std::vector<AppRow> apps;
    if (snap)
        for (const auto& a : snap->apps) {
            // Leaves out system sounds, this program by name and entries known only by a process
            // id. The next two tests drop this program by its own id, if that is known, and
            // repeated executables, of which the first stays.
            if (a.systemSounds || platform::same_app(a.exe, "brannock") || a.exe.starts_with("pid ")) continue;
            if (own && std::find(a.pids.begin(), a.pids.end(), own) != a.pids.end()) continue;
            if (std::any_of(apps.begin(), apps.end(), [&](const AppRow& r) { return r.exe == a.exe; })) continue;
            // An active session counts as playing only above -60 dB, so an app that holds a silent
            // stream open does not.
            apps.push_back({a.exe, a.name, a.state == "active" && a.peakDb > -60.0f,
                            platform::lists_app(music, a.exe)});
        }
    // Music apps come first, then playing ones, then names without regard to case. Equal rows keep
    // the mixer's order.
    std::stable_sort(apps.begin(), apps.end(), [](const AppRow& x, const AppRow& y) {
        if (x.music != y.music) return x.music;
        if (x.playing != y.playing) return x.playing;
        return mixer::lower_text(x.name) < mixer::lower_text(y.name);
    });
    b["apps"] = ordered_json::array();
    for (const auto& a : apps) b["apps"].push_back({{"exe", a.exe}, {"name", a.name}, {"playing", a.playing}, {"music", a.music}});
    b["model"] = model_member(on_, report);
    b["provider"] = opt(provider_);
    // Looked up on disk for each status, so a model file that was moved or deleted shows as not
    // installed.
    const bool waveform_installed = s.waveformPath && kd::is_plain_file(*s.waveformPath);
    // The ids are the values the "model" setting accepts; keep them in step with kModels in the
    // settings. Both neural rows share one runtime flag, while the centre model needs no runtime.
    b["models"] = ordered_json::array(
        {ordered_json{{"id", "center"},
                      {"name", "Centre cancel (no model)"},
                      {"licence", "Brannock's own DSP"},
                      {"installed", true},
                      {"downloadable", false},
                      {"runtime", true},
                      {"note", "Always works, light on the CPU. Removes what is mixed dead centre in the vocal band (also a "
                               "centred snare or guitar); the bass and the cymbals stay."}},
         ordered_json{{"id", "spleeter"},
                      {"name", "Spleeter 2-stem"},
                      {"licence", "Weights MIT (Deezer). ONNX conversion by k2-fsa sherpa-onnx (Apache-2.0)."},
                      {"installed", kd::spleeter_model_files()},
                      {"downloadable", true},
                      {"runtime", runtime},
                      {"note", "A real vocal / accompaniment model (35 MB download). Best on the GPU; on a CPU it may not "
                               "keep up and Brannock falls back to the centre model."}},
         ordered_json{{"id", "waveform"},
                      {"name", "HTDemucs (your file)"},
                      {"licence", "Your file, its own licence. Meta's HTDemucs v4 weights are reported as CC BY-NC "
                                  "(non-commercial): check before you stream with it."},
                      {"installed", waveform_installed},
                      {"downloadable", false},
                      {"runtime", runtime},
                      {"note", "Load a separation model of your own: an ONNX file (an HTDemucs export, for example) that "
                               "takes stereo audio at 44.1 kHz. Heavy: every call works through several seconds of music."}}});
    // Without the runtime: where the user reads how to add it (the voice notes installed
    // with the program, staged beside the build tree's data).
    b["runtimeDoc"] = runtime ? ordered_json(nullptr)
                              : ordered_json((platform::install_layout().docs() / "VOICE.md").string());
    b["latencyMs"] = latency_member(on_, latency_ms_);
    b["minLatencyMs"] = f32v(min_latency_ms_);
    b["callMs"] = f32v(call_ms_);
    // busy is a fraction: 0.273 is published as 27.3.
    b["busyPercent"] = round1(static_cast<double>(report.busy) * 100.0);
    b["underruns"] = bus ? bus->underruns.load() : 0;
    b["dropped"] = bus ? bus->send_drops.load() + bus->overflow_drops.load() : 0;
    const float peak = bus ? bus->return_peak.load() : 0.0f;
    // 1e-6 corresponds to -120 dB, so the fallback continues the scale and log10 never sees zero.
    // A peak of 0.5 gives -6.0.
    b["wetPeakDb"] = peak > 1e-6f ? round1(20.0 * std::log10(static_cast<double>(peak))) : -120.0;
    b["moved"] = ordered_json::array();
    for (const auto& m : moved_) b["moved"].push_back({{"exe", m.exe}, {"name", m.name}, {"restore", m.restore}, {"why", m.why}});
    // Set to null first so that the member exists in each status. Filling it below keeps its place
    // in the ordered body.
    b["key"] = nullptr;
    if (key) {
        const KeyRecord orig = key_record(key->tonic, key->scale, key->from);
        // The original name stays untransposed, while heard and tonic include the transpose.
        const int heard = heard_tonic(*key, s.transpose);
        b["key"] = {{"original", orig.name},
                    {"heard", heard_key_name(*key, s.transpose)},
                    {"tonic", heard},
                    {"scale", key->scale},
                    {"from", key->from},
                    {"follow", follow}};
    }
    ordered_json pl;
    pl["loaded"] = static_cast<bool>(track);
    pl["name"] = track ? ordered_json(track->name) : ordered_json(nullptr);
    pl["path"] = track ? ordered_json(track->path) : ordered_json(nullptr);
    // Frames are counted at 48 kHz, so 8640000 frames are 180 s. Narrowing to float and back keeps
    // the value at the precision dump_into writes.
    pl["durationS"] = track ? static_cast<double>(static_cast<float>(track->frames / 48000.0)) : 0.0;
    pl["positionS"] = static_cast<double>(static_cast<float>(tr.position / 48000.0));
    pl["playing"] = tr.playing;
    // The three key members go null together, when no track is loaded or the track has no known
    // key.
    const bool has_key = track && track->tonic;
    pl["key"] = has_key ? ordered_json(key_record(*track->tonic, track->scale, "file").name) : ordered_json(nullptr);
    pl["keyTonic"] = has_key ? ordered_json(*track->tonic % 12) : ordered_json(nullptr);
    pl["keyScale"] = has_key ? ordered_json(track->scale) : ordered_json(nullptr);
    pl["bpm"] = track && track->bpm_known ? f32v(track->bpm) : ordered_json(nullptr);
    b["player"] = std::move(pl);
    b["download"] = {{"active", dl.active}, {"done", dl.done}, {"total", dl.total}, {"error", opt(dl.error)}};
    b["vmicFed"] = vmic_fed_;
    b["score"] = score_member(score_);
    b["streak"] = score_.streak;
    b["bestStreak"] = score_.best_streak;
    // The same condition as has_stem in overlay_snapshot; the page and the status would disagree
    // if only one changed.
    b["hasStem"] = on_ && (source_kind_ == 1 || s.player.removeVocals);
    b["note"] = opt(note_);
    b["error"] = opt(error_);
    return KaraokeStatus{std::move(b)};
}

// Returns a reference into a cache that a later call with other settings replaces. Both callers
// hold state_m_ during the call and while they use the result, and copy what they keep.
const ordered_json& Karaoke::settings_tree(const KaraokeSettings& s) {
    // Made again only when the settings changed.
    if (!settings_tree_ || settings_tree_->first != s) {
        // Going through the file text gives the tree the file's member order. The floats parsed
        // from it are then widened to match the rest of the body.
        ordered_json tree = ordered_json::parse(karaoke_settings_text(s));
        widen_floats(tree);
        settings_tree_.emplace(s, std::move(tree));
    }
    return settings_tree_->second;
}

// Takes the locks in build_status's order but skips the mixer, speaker and music callbacks, the
// runtime check and the model files, which makes it the cheaper call.
json Karaoke::status_summary() {
    // What karaoke_status_paths reads, gathered as the full status gathers it, without
    // the models, the apps and the rest that "status" does not show.
    const KaraokeSettings s = settings();
    const kd::WorkerReport report = link_->report();
    const kd::Transport tr = link_->player()->transport();
    const auto key = followed_key(s.source);
    std::lock_guard g(state_m_);
    std::lock_guard g2(score_m_);
    const ordered_json& set = settings_tree(s);
    json picked = json::object();
    json& settings = picked["settings"] = json::object();
    // These are the settings that karaoke_status_paths looks up. A path added there must be
    // gathered here too, or it reads as null in the summary.
    for (const char* k : {"source", "app", "bleed", "acapella", "transpose"})
        if (auto it = set.find(k); it != set.end()) settings[k] = json(*it);
    picked["on"] = on_;
    picked["model"] = json(model_member(on_, report));
    picked["latencyMs"] = json(latency_member(on_, latency_ms_));
    picked["key"] = key ? json{{"heard", heard_key_name(*key, s.transpose)}} : json(nullptr);
    picked["player"] = {{"playing", tr.playing}};
    picked["score"] = json(score_member(score_));
    picked["streak"] = score_.streak;
    picked["error"] = opt(error_);
    // Passing through the same picker gives the summary the same keys as a selection from the full
    // status.
    return karaoke_status_paths(picked);
}

}  // namespace bnk::karaoke
