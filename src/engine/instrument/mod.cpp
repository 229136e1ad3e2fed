/*
 * Instrument settings, status and file loading meet here, on the control side of the audio chain.
 * A field table drives how settings are read and changed; the settings are then condensed into the
 * parameter block the chain applies. Model and cabinet files are loaded and built completely,
 * handed over through a sender callback, and recorded in the state only once the sender accepts
 * them. Status combines the settings, that state and the atomic figures published during audio
 * processing.
 */
#include "engine/instrument/mod.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cmath>

#include "audiofile/decode.hpp"
#include "engine/instrument/conv.hpp"
#include "engine/instrument/nam.hpp"
#include "json/excerpt.hpp"
#include "json/key_rules.hpp"
#include "json/reader_record.hpp"
#include "json/writer.hpp"
#include "settings_files/files.hpp"
#include "settings_files/text.hpp"

#include <unistd.h>

namespace bnk::engine::instrument {

namespace {

using S = InstrumentSettings;

constexpr auto Def = json::Presence::Defaulted;
// {0} takes the setting's name, {1} and {2} the limits given in its row below.
constexpr json::KeyTexts kDb{"{0} must be a number", "{0} must be between {1} and {2} dB"};
constexpr auto name = json::own<&settings::name_or_null>();

// One row per setting: the member, its JSON key, and the check its value must pass. A new setting
// needs a row here to be readable from JSON or changeable by path.
const json::FieldDesc<S> kFields[] = {
    json::field<&S::enabled>("enabled", Def, json::flag()),
    json::field<&S::device>("device", Def, name),
    json::field<&S::model>("model", Def, name),
    json::field<&S::cab>("cab", Def, name),
    json::field<&S::inputDb>("inputDb", Def, json::number(-40, 12, kDb)),
    json::field<&S::gate>("gate", Def, json::flag()),
    json::field<&S::gateDb>("gateDb", Def, json::number(-90, -20, kDb)),
    json::field<&S::amp>("amp", Def, json::flag()),
    json::field<&S::cabOn>("cabOn", Def, json::flag()),
    json::field<&S::normalise>("normalise", Def, json::flag()),
    json::field<&S::bassDb>("bassDb", Def, json::number(-12, 12, kDb)),
    json::field<&S::midDb>("midDb", Def, json::number(-12, 12, kDb)),
    json::field<&S::trebleDb>("trebleDb", Def, json::number(-12, 12, kDb)),
    json::field<&S::levelDb>("levelDb", Def, json::number(-40, 12, kDb)),
    json::field<&S::monitor>("monitor", Def, json::flag()),
    json::field<&S::monitorDb>("monitorDb", Def, json::number(-40, 12, kDb)),
};

}  // namespace

const json::RecordDesc<InstrumentSettings>& record_descriptor(std::type_identity<InstrumentSettings>) {
    // Built on the first call and shared afterwards; it refers to kFields rather than to any one
    // settings object.
    static const json::RecordDesc<S> d{"struct InstrumentSettings", "", [] { return S{}; }, kFields};
    return d;
}

namespace {

// An absent number is written as null, so the key still appears in the output.
template <class W>
void write_opt_f32(W& w, const std::optional<float>& v) {
    if (v) w.f32(*v);
    else w.null();
}

// Writes members without the surrounding braces, so that write_status_members can add them to an
// object the caller has already opened. Being a template, it gives both writer types the same keys
// in the same order.
template <class W>
void write_status(W& w, const InstrumentStatus& s) {
    w.key("enabled").boolean(s.enabled);
    w.key("device").opt_str(s.device);
    w.key("running").boolean(s.running);
    w.key("live").boolean(s.live);
    w.key("error").opt_str(s.error);
    w.key("model");
    if (s.model) {
        const ModelInfo& m = *s.model;
        w.begin_object();
        w.key("name").str(m.name);
        w.key("architecture").str(m.architecture);
        w.key("sampleRate");
        write_opt_f32(w, m.sampleRate);
        w.key("loudnessDb");
        write_opt_f32(w, m.loudnessDb);
        w.key("macsPerSample").u64(m.macsPerSample);
        w.key("note").opt_str(m.note);
        w.end_object();
    } else {
        w.null();
    }
    w.key("modelError").opt_str(s.modelError);
    w.key("cab");
    if (s.cab) {
        w.begin_object();
        w.key("name").str(s.cab->name);
        w.key("lengthMs").f32(s.cab->lengthMs);
        w.key("partitions").u64(s.cab->partitions);
        w.end_object();
    } else {
        w.null();
    }
    w.key("cabError").opt_str(s.cabError);
    w.key("inPeakDb").f32(s.inPeakDb);
    w.key("outPeakDb").f32(s.outPeakDb);
    w.key("latencyMs").f32(s.latencyMs);
    w.key("costUs").u64(s.costUs);
    w.key("underruns").u64(s.underruns);
}

std::string path_shown(const std::filesystem::path& p) { return settings::path_text(p); }

std::string stem_of(const std::filesystem::path& p) {
    // A path ending in a slash has no file name and gives an empty name; "/x/lead.nam" gives
    // "lead".
    if (p.filename().empty()) return {};
    return settings::path_text(p.stem());
}

}  // namespace

void write_json(json::Writer& w, const InstrumentSettings& s) { json::Codec<InstrumentSettings>::write(w, s); }
void write_json(json::TreeWriter& w, const InstrumentSettings& s) { json::Codec<InstrumentSettings>::write(w, s); }

InstrumentSettings read_instrument_settings(const nlohmann::json& value) {
    InstrumentSettings s;
    // Anything but a JSON object yields plain defaults rather than an error.
    if (!value.is_object()) return s;
    // Each member on its own: one that does not read keeps its default.
    for (const auto& f : json::descriptor_of<InstrumentSettings>().fields) {
        const auto it = value.find(f.key);
        if (it != value.end()) (void)f.value(*it, s);
    }
    return s;
}

Status set_instrument_setting(InstrumentSettings& s, std::string_view path, const nlohmann::json& value) {
    constexpr std::string_view prefix = "instrument.";
    // The prefix is optional: "instrument.gateDb" and "gateDb" reach the same setting.
    const std::string_view key = path.starts_with(prefix) ? path.substr(prefix.size()) : path;
    // The texts name the path as given, the unknown key without its prefix.
    if (auto st = json::apply_key_below(json::descriptor_of<S>(), s, path, key, value)) return std::move(*st);
    return fail(fmt::format("Unknown instrument setting \"{}\"", bnk::json::excerpt(key)));
}

// The gate's floorDb, attackMs and releaseMs are not set here and keep the block's defaults. The
// norm gain counts only while normalise is on; otherwise the amp output is scaled by 1.
InstrumentParamBlock instrument_param_block(const InstrumentSettings& s, float norm_gain) {
    InstrumentParamBlock p;
    p.gateDb = s.gateDb;
    p.inputDb = s.inputDb;
    p.ampGain = s.normalise ? norm_gain : 1.0f;
    p.bassDb = s.bassDb;
    p.midDb = s.midDb;
    p.trebleDb = s.trebleDb;
    p.levelDb = s.levelDb;
    p.gate = s.gate;
    p.amp = s.amp;
    p.cabOn = s.cabOn;
    return p;
}

float instrument_monitor_gain(const InstrumentSettings& s) {
    // With monitoring off the gain is 0, which is silence; at -6 dB it is about 0.501.
    return s.monitor ? static_cast<float>(std::pow(10.0, static_cast<double>(s.monitorDb) / 20.0)) : 0.0f;
}

void write_status_members(json::Writer& w, const InstrumentStatus& s) { write_status(w, s); }

void write_json(json::Writer& w, const InstrumentStatus& s) {
    w.begin_object();
    write_status(w, s);
    w.end_object();
}

void write_json(json::TreeWriter& w, const InstrumentStatus& s) {
    w.begin_object();
    write_status(w, s);
    w.end_object();
}

float peak_db(float peak) {
    // Written as a negated comparison so that a NaN peak is caught along with zero before the
    // logarithm. A peak of 0.5 gives about -6.02 dB, and results below -100 dB are raised to -100.
    if (!(peak > 1e-10f)) return -100.0f;
    return std::max(-100.0f, 20.0f * std::log10(peak));
}

// Each figure is loaded on its own with relaxed order, so a status may mix values from
// neighbouring blocks; it is for display, not for exact accounting.
InstrumentStatus make_instrument_status(const InstrumentSettings& s, const InstrumentCapture& capture,
                                        const InstrumentState& state, const InstrumentFigures& figures,
                                        float monitor_latency_ms) {
    InstrumentStatus st;
    st.enabled = s.enabled;
    st.device = s.device;
    st.running = capture.running;
    st.live = figures.live.load(std::memory_order_relaxed);
    st.error = capture.error;
    st.model = state.model;
    st.modelError = state.modelError;
    st.cab = state.cab;
    st.cabError = state.cabError;
    st.inPeakDb = peak_db(figures.inPeak.load(std::memory_order_relaxed));
    st.outPeakDb = peak_db(figures.outPeak.load(std::memory_order_relaxed));
    // The fill is divided by 48 samples per millisecond: a fill of 960 with 5 ms of monitor
    // latency gives 20 + 10 + 5 = 35 ms. While capture is stopped the field keeps its default.
    if (capture.running)
        st.latencyMs = static_cast<float>(figures.targetFill.load(std::memory_order_relaxed)) / 48.0f + 10.0f +
                       monitor_latency_ms;
    st.costUs = figures.costUs.load(std::memory_order_relaxed);
    st.underruns = figures.underruns.load(std::memory_order_relaxed);
    return st;
}

// ---- loading ----

namespace {

// A local regular file's text, with a size cap: a .nam file is a few megabytes.
constexpr std::size_t kMaxModelFileBytes = std::size_t{64} << 20;

// Reads in 64 KB pieces until end of file. The descriptor belongs to this function once opened, so
// each way out after that must close it.
Result<std::string> read_regular_file(const std::filesystem::path& path, std::size_t cap) {
    auto fd = audiofile::open_regular_file(path);
    if (!fd) return fail(fd.error());
    std::string text;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(*fd, buf, sizeof buf);
        if (n < 0) {
            // A signal interrupted the read before any data arrived, so it is simply tried again.
            if (errno == EINTR) continue;
            // Saved before close, which may overwrite errno.
            const int err = errno;
            ::close(*fd);
            return fail(settings::errno_text(err));
        }
        if (n == 0) break;
        // Checked before appending, so the text never grows past the cap: a file of exactly 64 MB
        // passes, one byte more fails. Counting the bytes read also covers a file that grows
        // meanwhile.
        if (text.size() + static_cast<std::size_t>(n) > cap) {
            ::close(*fd);
            return fail(fmt::format("the file is larger than {} MB", cap >> 20));
        }
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(*fd);
    return text;
}

std::optional<std::string> rate_note(const std::optional<float>& rate) {
    // Differences up to 1 Hz count as 48 kHz, and a file that states no rate gets no note. A rate
    // of 44100 is shown as 44.1 kHz.
    if (!rate || std::fabs(static_cast<double>(*rate) - 48000.0) <= 1.0) return std::nullopt;
    return fmt::format("This capture was trained at {:.1f} kHz; it runs at 48 kHz here, so its tone shifts a little.",
                       static_cast<double>(*rate) / 1000.0);
}

}  // namespace

// Works only on local objects, so a failed load leaves the running model and its state alone.
// Errors carry the path so they can be shown as they are.
Result<LoadedModel> load_model_file(const std::filesystem::path& path) {
    const std::string shown = path_shown(path);
    auto text = read_regular_file(path, kMaxModelFileBytes);
    if (!text) return fail(fmt::format("Could not read {}: {}", shown, text.error()));
    auto nam = load_nam(*text);
    if (!nam) return fail(fmt::format("{}: {}", shown, nam.error()));
    LoadedModel out;
    out.info.name = stem_of(path);
    out.info.architecture = nam->architecture;
    out.info.sampleRate = nam->sampleRate;
    out.info.loudnessDb = nam->loudness;
    // Must be read before the network is moved out of nam further down.
    out.info.macsPerSample = nam->net->macs_per_sample();
    out.info.note = rate_note(nam->sampleRate);
    // The gain brings the stated loudness to -18 dB: a model at -24 needs +6 dB, a factor of about
    // 1.995. Without a stated loudness, normGain keeps its default.
    if (nam->loudness)
        out.normGain = static_cast<float>(std::pow(10.0, (-18.0 - static_cast<double>(*nam->loudness)) / 20.0));
    out.model = std::move(nam->net);
    return out;
}

Result<LoadedCab> load_cab_file(const std::filesystem::path& path) {
    const std::string shown = path_shown(path);
    // The whole file or nothing: a response cut short is no cabinet.
    auto clip = audiofile::decode_audio_file(path, audiofile::DecodeDamage::refuse);
    if (!clip) {
        // Most of the decoder's texts already name the file.
        if (clip.error().find(shown) != std::string::npos) return fail(clip.error());
        return fail(fmt::format("{}: {}", shown, clip.error()));
    }
    auto conv = build_convolver(std::move(clip->samples));
    if (!conv) return fail(conv.error());
    LoadedCab out;
    out.info.name = stem_of(path);
    // This is the prepared length, after leading near-silence is trimmed and long responses are
    // cut: 24000 samples show as 500 ms. Like the partition count, it is read before the convolver
    // is moved away.
    out.info.lengthMs = static_cast<float>(static_cast<double>((*conv)->length()) * 1000.0 / 48000.0);
    out.info.partitions = (*conv)->partitions();
    out.convolver = std::move(*conv);
    return out;
}

// No path means unload: a null model is sent and the state is cleared. In both cases the send
// comes before the state changes, so if it fails the state still describes the previous model.
// Errors are returned to the caller and not stored in modelError here.
Status load_model_into(InstrumentState& state, const std::optional<std::string>& path, ModelSender send, void* ctx) {
    if (!path) {
        if (auto r = send(ctx, nullptr); !r) return r;
        state.model.reset();
        state.modelPath.reset();
        state.modelError.reset();
        state.normGain = 1.0f;
        return {};
    }
    auto loaded = load_model_file(*path);
    if (!loaded) return fail(loaded.error());
    if (auto r = send(ctx, std::move(loaded->model)); !r) return r;
    state.model = std::move(loaded->info);
    state.modelPath = *path;
    state.modelError.reset();
    // Reaches the sound only through a new parameter block, since the model itself is not scaled.
    state.normGain = loaded->normGain;
    return {};
}

// Follows the same order as load_model_into, send first and state second, but has no gain to keep:
// the response was already normalised when the convolver was built.
Status load_cab_into(InstrumentState& state, const std::optional<std::string>& path, CabSender send, void* ctx) {
    if (!path) {
        if (auto r = send(ctx, nullptr); !r) return r;
        state.cab.reset();
        state.cabPath.reset();
        state.cabError.reset();
        return {};
    }
    auto loaded = load_cab_file(*path);
    if (!loaded) return fail(loaded.error());
    if (auto r = send(ctx, std::move(loaded->convolver)); !r) return r;
    state.cab = std::move(loaded->info);
    state.cabPath = *path;
    state.cabError.reset();
    return {};
}

void apply_instrument_loads(InstrumentState& state, const InstrumentSettings& s, ModelSender send_model,
                            CabSender send_cab, void* ctx) {
    // Loads only when the setting names a file other than the one in use; an unset name does not
    // unload anything here. After a failure modelPath is unchanged, so the next call tries again
    // while the earlier model stays in place.
    if (s.model && s.model != state.modelPath) {
        if (auto r = load_model_into(state, s.model, send_model, ctx); !r) state.modelError = r.error();
    }
    // Runs whether or not the model loaded, so one bad file does not hold back the other.
    if (s.cab && s.cab != state.cabPath) {
        if (auto r = load_cab_into(state, s.cab, send_cab, ctx); !r) state.cabError = r.error();
    }
}

}  // namespace bnk::engine::instrument
