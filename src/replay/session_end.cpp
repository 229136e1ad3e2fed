// The end of a recording session: the stream and VOD mixes, the manifest
// "session.json" (its exact text form and its strict reader) and the local time stamps.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>
#include <fstream>

#include "json/reader_record.hpp"
#include "json/excerpt.hpp"
#include "json/writer.hpp"
#include "replay/audio.hpp"
#include "replay/session.hpp"
#include "replay/wav.hpp"
#include "settings_files/files.hpp"

namespace bnk::json {

// Track kinds travel in JSON as their names. Text input and an already parsed tree both look the
// name up with track_kind_from and share one refusal message, so a bad kind is reported alike on
// either path.
template <>
struct Codec<replay::TrackKind> {
    static std::string unknown(std::string_view s) {
        // The list is built by counting from 0 to kTrackKinds - 1, so the enumerators must stay
        // numbered without gaps for the message to name real kinds.
        std::string names;
        for (std::size_t i = 0; i < replay::kTrackKinds; ++i)
            names += fmt::format("{}`{}`", i ? ", " : "", replay::track_kind_name(static_cast<replay::TrackKind>(i)));
        return fmt::format("unknown variant `{}`, expected one of {}", bnk::json::excerpt(s), names);
    }
    static ReadResult<replay::TrackKind> text(TextReader& r) {
        auto s = r.read_string();
        if (!s) return std::unexpected(s.error());
        if (auto k = replay::track_kind_from(*s)) return *k;
        return std::unexpected(r.error(unknown(*s)));
    }
    static ReadResult<replay::TrackKind> value(const nlohmann::json& v) {
        auto s = value_string(v);
        if (!s) return std::unexpected(s.error());
        if (auto k = replay::track_kind_from(*s)) return *k;
        return std::unexpected(ReadError(unknown(*s)));
    }
    template <class W>
    static void write(W& w, replay::TrackKind k) { w.str(replay::track_kind_name(k)); }
};

}  // namespace bnk::json

namespace bnk::replay {

// Declared before file_desc because the manifest's tracks and mixes members are records
// themselves, and the JSON templates pick a record's descriptor by overload on its type.
const json::RecordDesc<SessionTrack>& record_descriptor(std::type_identity<SessionTrack>);
const json::RecordDesc<SessionMixes>& record_descriptor(std::type_identity<SessionMixes>);

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFormat = "WAV, 32-bit float, 48 kHz; every track starts at the same moment";
// Counted in frames, so a stereo chunk holds 96000 floats.
constexpr std::uint64_t kMixChunk = 48000;
constexpr int kManifestDepth = 16;  // the writer nests three levels

// The two mixes differ in one kind: this one takes the full desktop, the VOD mix takes the desktop
// without music. Kinds named in neither list stay separate tracks and reach no mix.
bool in_stream_mix(TrackKind k) {
    return k == TrackKind::Mic || k == TrackKind::Soundboard || k == TrackKind::Looper || k == TrackKind::Instrument ||
           k == TrackKind::Desktop;
}
bool in_vod_mix(TrackKind k) {
    return k == TrackKind::Mic || k == TrackKind::Soundboard || k == TrackKind::Looper || k == TrackKind::Instrument ||
           k == TrackKind::DesktopNoMusic;
}

// One pass over every file in chunks of a second: mixes each chunk and hands it on.
template <class F>
Status mix_pass(const fs::path& folder, const std::vector<std::string>& files, std::uint64_t total, F&& chunk_done) {
    // Each pass opens its own readers, so a second pass over the same files starts again at their
    // first frame.
    auto readers = wav_open_track_readers(folder, files);
    if (!readers) return fail(readers.error());
    std::vector<std::vector<float>> bufs(readers->size());
    for (std::size_t i = 0; i < readers->size(); ++i)
        bufs[i].resize(kMixChunk * std::max<std::size_t>((*readers)[i].channels, 1));
    std::vector<float> out(2 * kMixChunk);
    std::vector<MixSource> sources(readers->size());
    // The last chunk may be short: a total of 100000 frames gives chunks of 48000, 48000 and 4000.
    // A total of 0 calls chunk_done not at all and succeeds.
    for (std::uint64_t h = 0; h < total; h += kMixChunk) {
        const std::uint64_t c = std::min(kMixChunk, total - h);
        for (std::size_t i = 0; i < readers->size(); ++i) {
            auto& r = (*readers)[i];
            const std::size_t ch = std::max<std::size_t>(r.channels, 1);
            const std::span<float> part(bufs[i].data(), static_cast<std::size_t>(c * ch));
            const std::size_t got = r.read_frames(part);
            // A track shorter than the longest one runs out early. The rest of its part must be
            // zeroed, because the buffer still holds the previous chunk and would be heard again
            // in the mix.
            std::fill(part.begin() + static_cast<std::ptrdiff_t>(got * ch), part.end(), 0.0f);
            sources[i] = MixSource{part, static_cast<std::uint32_t>(ch)};
        }
        const std::span<float> mixed(out.data(), static_cast<std::size_t>(2 * c));
        const float peak = replay_mix_sources(sources, mixed);
        // The span handed on points into a buffer that the next round overwrites, so the callback
        // must use it before returning. Its first failure ends the pass.
        if (auto st = chunk_done(mixed, peak); !st) return st;
    }
    return {};
}

// ---- manifest reading ----

const json::RecordDesc<SessionTrack>& track_desc() {
    using json::Presence;
    static const json::FieldDesc<SessionTrack> fields[] = {
        json::field<&SessionTrack::file>("file", Presence::Required),
        json::field<&SessionTrack::name>("name", Presence::Required),
        json::field<&SessionTrack::kind>("kind", Presence::Required),
        json::field<&SessionTrack::channels>("channels", Presence::Required),
        json::field<&SessionTrack::exe>("exe", Presence::ObjectOptional),
        json::field<&SessionTrack::offsetSamples>("offsetSamples", Presence::Required),
        json::field<&SessionTrack::firstAudioS>("firstAudioS", Presence::ObjectOptional),
        json::field<&SessionTrack::droppedSamples>("droppedSamples", Presence::Required),
        json::field<&SessionTrack::insertedSamples>("insertedSamples", Presence::Defaulted),
    };
    // The element count in this text is written by hand: a field added to or removed from the
    // table above needs the number changed too. The same holds for the other two descriptors.
    // Table and descriptor are static because callers keep getting references to them.
    static const json::RecordDesc<SessionTrack> desc{"struct SessionTrack", "struct SessionTrack with 9 elements",
                                                     [] { return SessionTrack{}; }, fields};
    return desc;
}

const json::RecordDesc<SessionMixes>& mixes_desc() {
    using json::Presence;
    static const json::FieldDesc<SessionMixes> fields[] = {
        json::field<&SessionMixes::stream>("stream", Presence::ObjectOptional),
        json::field<&SessionMixes::vod>("vod", Presence::ObjectOptional),
        json::field<&SessionMixes::streamGainDb>("streamGainDb", Presence::Required),
        json::field<&SessionMixes::vodGainDb>("vodGainDb", Presence::Required),
    };
    static const json::RecordDesc<SessionMixes> desc{"struct SessionMixes", "struct SessionMixes with 4 elements",
                                                     [] { return SessionMixes{}; }, fields};
    return desc;
}

const json::RecordDesc<SessionFile>& file_desc() {
    using json::Presence;
    static const json::FieldDesc<SessionFile> fields[] = {
        json::field<&SessionFile::app>("app", Presence::Required),
        json::field<&SessionFile::version>("version", Presence::Required),
        json::field<&SessionFile::startedAt>("startedAt", Presence::Required),
        json::field<&SessionFile::endedAt>("endedAt", Presence::Required),
        json::field<&SessionFile::sampleRate>("sampleRate", Presence::Required),
        json::field<&SessionFile::format>("format", Presence::Required),
        json::field<&SessionFile::durationS>("durationS", Presence::Required),
        json::field<&SessionFile::frames>("frames", Presence::Required),
        json::field<&SessionFile::tracks>("tracks", Presence::Required),
        json::field<&SessionFile::mixes>("mixes", Presence::Required),
        json::field<&SessionFile::musicApps>("musicApps", Presence::Required),
        json::field<&SessionFile::stoppedBecause>("stoppedBecause", Presence::Required),
        json::field<&SessionFile::notes>("notes", Presence::Required),
    };
    static const json::RecordDesc<SessionFile> desc{"struct SessionFile", "struct SessionFile with 13 elements",
                                                    [] { return SessionFile{}; }, fields};
    return desc;
}

}  // namespace

const json::RecordDesc<SessionTrack>& record_descriptor(std::type_identity<SessionTrack>) { return track_desc(); }
const json::RecordDesc<SessionMixes>& record_descriptor(std::type_identity<SessionMixes>) { return mixes_desc(); }


Result<SessionFile> SessionFile::read(std::string_view text) {
    auto r = json::TextReader(text, kManifestDepth);
    auto v = json::read_record_text(r, file_desc());
    if (!v) return fail(v.error().text());
    // A complete record is not enough: whatever the reader refuses after it, at the end of the
    // document, fails the whole manifest.
    if (auto s = r.end_document(); !s) return fail(s.error().text());
    return std::move(*v);
}

// ---- manifest writing ----

Result<std::string> write_session_manifest(const SessionFile& f) {
    return json::record_text(file_desc(), f, json::Layout::Pretty, 2048);
}

std::string rfc3339_local(platform::SystemTime t) {
    const auto ns_total = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    std::int64_t secs = ns_total / 1'000'000'000;
    std::int64_t ns = ns_total % 1'000'000'000;
    // Division truncates toward zero, so a time before 1970 leaves a negative remainder. Borrowing
    // one second mends it: -1.5 s splits into -1 s and -500000000 ns, and becomes -2 s and
    // 500000000 ns.
    if (ns < 0) {
        ns += 1'000'000'000;
        --secs;
    }
    const std::time_t tt = static_cast<std::time_t>(secs);
    std::tm tm{};
    // The process's local time zone decides both the clock fields and the offset appended below.
    localtime_r(&tt, &tm);
    char buf[32];
    const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    std::string out(buf, n);
    if (ns != 0) {
        // The fraction takes the shortest of three widths that loses nothing: 250000000 ns gives
        // ".250", 1500000 ns gives ".001500", and a value with odd nanoseconds gets nine digits. A
        // whole second gets no fraction at all.
        if (ns % 1'000'000 == 0) out += fmt::format(".{:03}", ns / 1'000'000);
        else if (ns % 1000 == 0) out += fmt::format(".{:06}", ns / 1000);
        else out += fmt::format(".{:09}", ns);
    }
    const long off = tm.tm_gmtoff;
    // The sign is split off first, since dividing a negative offset would put a minus on the hours
    // and the minutes alike. For -12600 s, a is 12600 and the text ends in "-03:30".
    const long a = off < 0 ? -off : off;
    out += fmt::format("{}{:02}:{:02}", off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
    return out;
}

// ---- mixes ----

Result<float> write_session_mix(const fs::path& folder, const std::vector<std::string>& files, std::string_view output) {
    std::uint64_t total = 0;
    {
        auto readers = wav_open_track_readers(folder, files);
        if (!readers) return fail(readers.error());
        // The longest track sets the length of the mix; shorter ones are padded with silence.
        for (const auto& r : *readers) total = std::max(total, r.total_frames());
    }
    float peak = 0.0f;
    if (auto st = mix_pass(folder, files, total, [&](std::span<float>, float p) -> Status {
            peak = std::max(peak, p);
            return {};
        });
        !st)
        return fail(st.error());
    // Gain is lowered when needed but not raised. A peak of 1.25 gives g = 0.7992, about -1.95 dB;
    // a peak of 0.5 gives exactly 1.0, which the comparisons below rely on to skip scaling and
    // report 0 dB.
    const float g = peak > 0.999f ? 0.999f / peak : 1.0f;
    // Created after the first pass, so a track that cannot be opened is reported before any output
    // file exists.
    auto out = wav_create(folder / std::string(output), 2);
    if (!out) return fail(out.error());
    if (auto st = mix_pass(folder, files, total, [&](std::span<float> mixed, float) -> Status {
            if (g < 1.0f)
                for (float& v : mixed) v *= g;
            return wav_write_samples(*out, mixed);
        });
        !st)
        return fail(st.error());
    // The file counts as made once wav_finish succeeds, so its failure fails the mix even though
    // every sample was written.
    if (auto r = wav_finish(std::move(*out)); !r) return fail(r.error());
    return g == 1.0f ? 0.0f : static_cast<float>(20.0 * std::log10(static_cast<double>(g)));
}

namespace {

// Fills what both endings of a session share. The mixes, the stop reason and the notes are left to
// the caller. Duration follows from the frame count, not from the two time stamps: 144000 frames
// are 3.0 s.
SessionFile manifest_base(const FinishedSession& s, std::string_view version) {
    SessionFile f;
    f.app = "Brannock";
    f.version = std::string(version);
    f.startedAt = s.startedAt;
    f.endedAt = s.endedAt;
    f.sampleRate = 48000;
    f.format = std::string(kFormat);
    f.durationS = static_cast<double>(s.frames) / 48000.0;
    f.frames = s.frames;
    f.tracks = s.tracks;
    f.musicApps = s.musicApps;
    return f;
}

}  // namespace

// Makes the mixes and returns the manifest; writing session.json is a separate call. A mix that
// fails becomes a note instead of an error, so the caller still gets a manifest listing the
// tracks.
SessionEnd finish_session_files(const FinishedSession& s, std::uint64_t dropped_frames, std::string_view reason,
                                std::string_view version) {
    SessionEnd end;
    SessionFile f = manifest_base(s, version);
    // Refers into f, so every note has to be added before f is moved into the result at the end.
    auto& notes = f.notes;
    if (dropped_frames > 0)
        notes.push_back(fmt::format(
            "{:.2f} s of audio could not be written in time and was replaced with silence (tracks stay aligned).",
            static_cast<double>(dropped_frames) / 48000.0));
    notes.push_back(
        "Tracks are aligned on Brannock's clock to within about 30 ms; sources on other devices are kept in step by "
        "repeating or dropping single samples.");
    std::vector<std::string> stream, vod;
    // A VOD mix is worth making when a desktop track without music exists. Without one, the note
    // explains why it is missing, and the wording depends on whether music apps are configured.
    bool has_no_music = false;
    for (const auto& t : s.tracks) {
        end.trackFiles.push_back(t.file);
        if (in_stream_mix(t.kind)) stream.push_back(t.file);
        if (in_vod_mix(t.kind)) vod.push_back(t.file);
        if (t.kind == TrackKind::DesktopNoMusic) has_no_music = true;
    }
    if (auto g = write_session_mix(s.folder, stream, "stream-mix.wav")) {
        f.mixes.stream = "stream-mix.wav";
        // The gain is stored beside the file name, so a reader can tell how far the mix lies below
        // the plain sum of its tracks.
        f.mixes.streamGainDb = *g;
    } else {
        notes.push_back(fmt::format("The stream mix could not be made: {}", g.error()));
    }
    if (has_no_music) {
        if (auto g = write_session_mix(s.folder, vod, "vod-mix.wav")) {
            f.mixes.vod = "vod-mix.wav";
            f.mixes.vodGainDb = *g;
        } else {
            notes.push_back(fmt::format("The VOD mix could not be made: {}", g.error()));
        }
    } else if (!s.musicApps.empty()) {
        notes.push_back("No VOD mix: the desktop was not recorded.");
    } else {
        notes.push_back(
            "No app is tagged as music, so there is no separate VOD mix: the stream mix is VOD-safe as it is.");
    }
    if (s.writerError) notes.push_back(fmt::format("The disk writer reported: {}", *s.writerError));
    f.stoppedBecause = std::string(reason);
    end.file = std::move(f);
    return end;
}

// The quick ending: it reads no audio and makes no mixes, so f.mixes keeps its default values and
// the one note says why.
SessionFile quit_manifest(const FinishedSession& s, std::string_view version) {
    SessionFile f = manifest_base(s, version);
    f.stoppedBecause = "quit";
    f.notes = {"Brannock was closed while recording: the tracks are complete, the mixes were not made."};
    return f;
}

Status write_session_json(const fs::path& folder, const SessionFile& f) {
    // The text is complete before the file is touched, so a manifest that cannot be serialised
    // leaves the existing session.json as it was.
    auto text = write_session_manifest(f);
    if (!text) return fail(text.error());
    // Through a synced sibling: a crash leaves the old manifest or the new one, never half.
    return settings::write_json_text_atomically(folder / "session.json", *text);
}

}  // namespace bnk::replay
