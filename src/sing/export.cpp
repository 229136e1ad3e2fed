// Saving the finished song beside it: a WAV copy of the last render's mix (one per render
// beside its MP3s and M4As), then an MP3 or M4A made from it under the mix's true-peak
// ceiling and as loud as the mix, each under a fresh name and never over an existing file.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "audiofile/wav.hpp"
#include "json/excerpt.hpp"
#include "sing/commands.hpp"
#include "takes/loudness.hpp"
#include "takes/master.hpp"
#include "takes/output_files.hpp"

namespace bnk::sing {

namespace fs = std::filesystem;

std::optional<ExportFormat> parse_export_format(std::string_view name) {
    const std::string n = takes::ascii_lower(name);
    if (n == "mp3") return ExportFormat::Mp3;
    if (n == "m4a" || n == "aac") return ExportFormat::M4a;
    return std::nullopt;
}

Status record_saved_files(SingSession& s, const std::vector<std::string>& names) {
    std::lock_guard g(s.m);
    if (!s.song || !s.song_folder) return fail("Pick your song first");
    for (const auto& n : names) s.song->saved.push_back(n);
    return save_project(*s.song_folder, *s.song);
}

namespace {

// The mix with the song's title and artist in its INFO list, to "<path>.part", then moved
// into place. A mix that does not hold all its header promises is no finished song.
Status save_wav_copy(const fs::path& mix, const fs::path& path, const SongTags& tags) {
    if (auto whole = audiofile::wav_open_whole(mix); !whole)
        return fail(fmt::format("Could not save {}: {}", path.string(), whole.error()));
    const fs::path part = takes::partial_output_path(path);
    const settings::PartialFilesNote note({part});
    const std::pair<std::string_view, std::string_view> info[] = {{"INAM", tags.title}, {"IART", tags.artist}};
    if (auto st = audiofile::wav_copy_with_info(mix, part, info); !st) {
        std::error_code ignored;
        fs::remove(part, ignored);
        return fail(fmt::format("Could not save {}: {}", path.string(), st.error()));
    }
    return takes::move_output_into_place(part, path);
}

// Whether two WAV files hold the same samples in the same format (their tags aside).
bool same_samples(const fs::path& a, const fs::path& b) {
    auto ra = audiofile::wav_open_reader(a), rb = audiofile::wav_open_reader(b);
    if (!ra || !rb || ra->channels != rb->channels || ra->sample_rate != rb->sample_rate || ra->bits != rb->bits ||
        ra->is_float != rb->is_float || ra->data_bytes != rb->data_bytes)
        return false;
    std::vector<float> ba(static_cast<std::size_t>(4800) * ra->channels), bb(ba.size());
    while (true) {
        const std::size_t na = ra->read_frames(ba), nb = rb->read_frames(bb);
        if (na != nb) return false;
        if (na == 0) return ra->read_status() && rb->read_status();
        const std::size_t n = na * ra->channels;
        // Bit for bit, as a byte copy would be.
        if (std::memcmp(ba.data(), bb.data(), n * sizeof(float)) != 0) return false;
    }
}

// The WAV an earlier save of this render left beside the song: the newest WAV the project
// lists as saved that is still in the folder and holds the mix's samples.
std::optional<std::string> saved_wav_of(const fs::path& folder, const std::vector<std::string>& saved, const fs::path& mix) {
    for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
        if (!takes::ascii_lower(*it).ends_with(".wav") || !plain_file_name(*it)) continue;
        if (auto file = song_file_at(folder, folder / *it); file && same_samples(*file, mix)) return *it;
    }
    return std::nullopt;
}

// The finished mix's own loudness, the level its encodings keep; none for silence.
Result<std::optional<float>> mix_loudness(const fs::path& mix) {
    auto reader = audiofile::wav_open_reader(mix);
    if (!reader) return fail(reader.error());
    takes::R128Meter meter(reader->channels, {.histogram = true});
    std::vector<float> block(static_cast<std::size_t>(4800) * reader->channels);
    while (const std::size_t frames = reader->read_frames(block))
        meter.add(std::span<const float>(block).first(frames * reader->channels));
    if (auto st = reader->read_status(); !st) return fail(st.error());
    const double lufs = meter.integrated();
    return std::isfinite(lufs) ? std::optional<float>(static_cast<float>(lufs)) : std::nullopt;
}

// Encodings of one song at most: the song as it is, then gains searched between the
// largest one found under the ceiling and the nearest one over it.
constexpr int kMostEncodings = 6;
// The search ends once these two lie this close together.
constexpr float kGainStepDb = 0.1f;
// Below the ceiling by this much: meters that interpolate between samples a little
// differently read a few thousandths of a decibel apart.
constexpr float kMeterMarginDb = 0.05f;
// An encoding this much quieter than its mix is made up for, as far as the ceiling lets.
constexpr float kLoudnessToleranceLu = 0.2f;

// What a saved encoding holds: the gain it was made with and its own levels.
struct Encoded {
    float gain_db = 0.0f;
    EncodedLevels levels;
};

// Codecs lift a mix's peaks by amounts that do not follow the gain (a trim of a tenth of
// a decibel can lift them, the next one drop them by half a decibel), and a bright mix
// loses loudness with the top octave they leave out. The song is encoded as it is; when
// its peaks lie over the ceiling the render masters to, the least trim that brings them
// under it is searched for; when it lies under the ceiling but quieter than the mix, the
// gain that makes up the loss is, as far as the ceiling lets it. Each encoding is
// measured as a player decodes it, and the one kept was measured under the ceiling.
Result<Encoded> encode_under_ceiling(const fs::path& mix, const fs::path& scratch, ExportFormat format,
                                     const SongTags& tags, std::optional<float> mix_lufs) {
    const float ceiling = takes::find_master_target("spotify")->ceiling;
    const float aim = ceiling - kMeterMarginDb;
    fs::path attempt = scratch;
    attempt += ".try";
    std::optional<Encoded> kept;      // the largest gain found under the ceiling
    std::optional<float> over_gain;   // the smallest gain above it found over the ceiling
    float over_peak = 0.0f;
    float gain_db = 0.0f;
    for (int n = 1; n <= kMostEncodings; ++n) {
        std::error_code ec;
        fs::remove(attempt, ec);
        if (auto st = encode_song(mix, attempt, format, tags, std::pow(10.0f, gain_db / 20.0f)); !st) {
            fs::remove(attempt, ec);
            return fail(st.error());
        }
        auto levels = encoded_levels(attempt);
        if (!levels) {
            fs::remove(attempt, ec);
            return fail(levels.error());
        }
        if (levels->truePeakDb <= aim) {
            fs::rename(attempt, scratch, ec);
            if (ec) return fail(fmt::format("Could not keep the encoded song: {}", ec.message()));
            kept = Encoded{gain_db, *levels};
        } else {
            over_gain = gain_db;
            over_peak = levels->truePeakDb;
        }
        if (n == 1 && kept) {
            // Under the ceiling as it is: only a loss of loudness is made up.
            const float short_lu = mix_lufs && levels->lufs ? *mix_lufs - *levels->lufs : 0.0f;
            if (!(short_lu > kLoudnessToleranceLu)) break;
            gain_db = short_lu;
            continue;
        }
        if (kept && over_gain) {
            // Halfway between the two, until they lie close together.
            if (*over_gain - kept->gain_db <= kGainStepDb) break;
            gain_db = (*over_gain + kept->gain_db) / 2.0f;
        } else if (kept) {
            break;  // the whole loss made up
        } else {
            gain_db = *over_gain - std::max(over_peak - aim, kGainStepDb);  // down by what lay over
        }
    }
    std::error_code ec;
    fs::remove(attempt, ec);
    if (!kept)
        return fail(fmt::format("after encoding its true peak stays at {:.2f} dBTP, over the {:.1f} dBTP ceiling",
                                over_peak, ceiling));
    return *kept;
}

// What the saved file holds, for the song's notes.
std::string encoded_note(const std::string& file, const Encoded& e) {
    const std::string loudness = e.levels.lufs ? fmt::format("{:.1f} LUFS", *e.levels.lufs) : "silence";
    std::string note = fmt::format("Saved {}: {}, true peak {:.1f} dBTP", file, loudness, e.levels.truePeakDb);
    const float ceiling = takes::find_master_target("spotify")->ceiling;
    if (e.gain_db < 0.0f)
        note += fmt::format(" (turned down {:.1f} dB so the encoder's peaks stay under the {:.1f} dBTP ceiling)",
                            -e.gain_db, ceiling);
    else if (e.gain_db > 0.0f)
        note += fmt::format(" (turned up {:.1f} dB for the loudness the encoder took with the highest sounds)", e.gain_db);
    return note + ".";
}

}  // namespace

Result<SingState> sing_export_song(const SessionPtr& s, std::string_view format) {
    auto open = s->current_song();
    if (!open) return fail(open.error());
    const Project& p = open->project;
    if (p.lastRender.is_null()) return fail("Make it pro first");
    std::optional<fs::path> mix;
    if (p.lastRender.is_object()) {
        const auto it = p.lastRender.find("mix");
        // Only the render's own file in the song's folder: project.json is only text.
        if (it != p.lastRender.end() && it->is_string()) mix = song_file_at(open->folder, it->get<std::string>());
    }
    if (!mix) return fail("The finished song is missing: press Make it pro again");
    std::optional<ExportFormat> encoded;
    if (takes::ascii_lower(format) != "wav") {
        encoded = parse_export_format(format);
        if (!encoded) return fail(fmt::format("Save as mp3, m4a or wav (not \"{}\")", bnk::json::excerpt(format)));
    }

    // An MP3 or M4A keeps the WAV of its render beside it: the one an earlier save of the
    // same render made, else a new one. A WAV asked for is always a new copy, and the notes
    // say when it is the same song as one saved before.
    std::vector<std::string> made;
    const SongTags tags = song_tags(open->folder, p);
    const std::optional<std::string> earlier_wav = saved_wav_of(open->folder, p.saved, *mix);
    std::optional<std::string> message, note;
    if (!encoded || !earlier_wav) {
        auto wav = takes::job_output_path(open->folder, p.name, "", "wav");
        if (!wav) return fail(wav.error());
        if (auto st = save_wav_copy(*mix, *wav, tags); !st) return fail(st.error());
        made.push_back(wav->filename().string());
        if (!encoded && earlier_wav)
            note = fmt::format("Saved {}: the same song as {}, which is still there (nothing changed since that save).",
                               made.back(), *earlier_wav);
    }
    if (encoded) {
        const bool mp3 = *encoded == ExportFormat::Mp3;
        const std::string ext = mp3 ? "mp3" : "m4a";
        auto out = takes::job_output_path(open->folder, p.name, "", ext);
        if (!out) return fail(out.error());
        const fs::path scratch = open->folder / ".work" / ("save." + ext);
        std::error_code ec;
        fs::create_directories(scratch.parent_path(), ec);
        auto loudness = mix_loudness(*mix);
        auto result = loudness ? encode_under_ceiling(*mix, scratch, *encoded, tags, *loudness)
                               : Result<Encoded>(fail(loudness.error()));
        Status st = result ? takes::move_output_into_place(scratch, *out) : Status(fail(result.error()));
        if (st) {
            made.push_back(out->filename().string());
            note = encoded_note(made.back(), *result);
        } else {
            fs::remove(scratch, ec);
            message = fmt::format("The WAV was saved; the {} was not: {}", mp3 ? "MP3" : "M4A (AAC)", st.error());
        }
    }
    if (auto st = record_saved_files(*s, made); !st) return fail(st.error());
    {
        std::lock_guard g(s->m);
        s->message = message;
    }
    if (note) s->add_note(std::move(*note));
    s->emit_state(true);
    return s->build_state();
}

}  // namespace bnk::sing
