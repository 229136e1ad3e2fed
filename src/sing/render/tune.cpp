/*
 * Tunes a sung take: the voice is tracked in hops of 240 samples, voiced runs are cut into notes,
 * each note gets a target in the key, and the take is resynthesised along a correction curve in
 * semitones. The pitch track is the shared currency: key detection can produce it, note finding
 * reads it, and the resynthesis takes voicing and period from it. It must therefore belong to the
 * same samples that are rendered. Note positions are half-open hop ranges, counted from the start
 * of the take once find_take_notes returns them.
 */
#include "sing/render/tune.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <numbers>

#include "engine/dsp/harmony.hpp"
#include "engine/dsp/pitch_tracker.hpp"
#include "karaoke/mod.hpp"
#include "musicbus/analyser.hpp"
#include "replay/wav.hpp"

namespace bnk::sing::render {

namespace {

constexpr std::size_t kHalf = 18;      // the 37-hop windows reach 18 hops back, 18 ahead
// Eight hops are 1920 samples, or 40 ms at 48 kHz.
constexpr std::size_t kShortest = 8;   // hops of the shortest note
constexpr std::size_t kGapEnds = 4;    // unvoiced hops in a row that end a run
constexpr std::int64_t kDelay = static_cast<std::int64_t>(engine::dsp::Psola::kLatency);

// The upper middle of v (reordered).
float upper_median(std::span<float> v) {
    // The span must not be empty, since v[mid] is read unconditionally. With four values mid is 2,
    // the third smallest.
    const std::size_t mid = v.size() / 2;
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(mid), v.end());
    return v[mid];
}

// The in-key note nearest to x among round(x) ± 3 (the lowest on a tie; round(x) when
// none is in the key).
int nearest_in_key(float x, std::uint8_t tonic, std::uint8_t scale) {
    // For x = 60.4 in C major the search covers 57..63, skips the notes outside the key and
    // returns 60. The found flag is needed because best_d starts at 0, which no candidate could
    // beat.
    const int r = static_cast<int>(std::round(x));
    int best = r;
    float best_d = 0.0f;
    bool found = false;
    for (int c = r - 3; c <= r + 3; ++c) {
        if (!engine::dsp::note_in_scale(c, tonic, scale)) continue;
        const float d = std::fabs(static_cast<float>(c) - x);
        if (!found || d < best_d) {
            best = c;
            best_d = d;
            found = true;
        }
    }
    return best;
}

// A half-open range of hops, start included and end not, sung on one note.
struct Event {
    std::size_t start, end;
    int note;
    std::size_t size() const { return end - start; }
};

// Steps 5 to 9 over one run of hops: the run's notes, in hops from its start.
void run_notes(std::span<const float> p, const TuneParams& params, std::vector<float>& scratch,
               std::vector<TunedNote>& out, std::size_t offset) {
    const std::size_t n = p.size();
    std::vector<Event> events;
    // There can be at most one event per hop, so this capacity is enough.
    events.reserve(n);  // nothing allocated inside the per-hop loop
    int prev = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t a = i >= kHalf ? i - kHalf : 0, b = std::min(n, i + kHalf + 1);
        scratch.assign(p.begin() + static_cast<std::ptrdiff_t>(a), p.begin() + static_cast<std::ptrdiff_t>(b));
        const float s = upper_median(scratch);
        // The median keeps vibrato and single stray hops from switching the note. The 0.15 margin
        // below then holds it near a border: coming from 60 in a chromatic scale, a median of
        // 60.55 stays, as 0.55 <= 0.45 + 0.15, while 60.6 moves to 61, as 0.6 > 0.4 + 0.15.
        int note = nearest_in_key(s, params.tonic, params.scale);
        // Hysteresis: stay on the previous note unless the new one is clearly closer.
        if (i > 0 && note != prev && engine::dsp::note_in_scale(prev, params.tonic, params.scale) &&
            std::fabs(static_cast<float>(prev) - s) <= std::fabs(static_cast<float>(note) - s) + 0.15f)
            note = prev;
        if (events.empty() || events.back().note != note) events.push_back({i, i + 1, note});
        else events.back().end = i + 1;
        prev = note;
    }
    std::vector<Event> merged;
    merged.reserve(events.size());
    // Events shorter than 8 hops are absorbed by the one before. Notes 60, 61, 60 lasting 20, 5
    // and 30 hops become one note: the 61 extends the first 60 to 25 hops, and the last 60 then
    // joins it as an equal neighbour, giving 55.
    for (const Event& e : events) {
        if (merged.empty()) {
            merged.push_back(e);
        } else if (e.size() < kShortest) {
            merged.back().end = e.end;
        } else if (merged.back().size() < kShortest) {
            // Only the opening event can still be too short here, having nothing before it to
            // join. It keeps its start but takes the note of the longer event that follows.
            merged.back().end = e.end;
            merged.back().note = e.note;
        } else if (merged.back().note == e.note) {
            merged.back().end = e.end;
        } else {
            merged.push_back(e);
        }
    }
    // The median blurs the moment of change, so each border moves to the first hop nearby where
    // the unsmoothed pitch crosses the midpoint of the two notes. From 60 to 62 that is the first
    // hop at 61 or above. Without a crossing the border stays.
    for (std::size_t k = 1; k < merged.size(); ++k) {
        Event& pe = merged[k - 1];
        Event& ce = merged[k];
        const float m = 0.5f * static_cast<float>(pe.note + ce.note);
        // The limits pe.start + 1 and ce.end - 1 leave at least one hop on each side of the
        // border, so neither note can become empty.
        const std::size_t lo = std::max(ce.start >= kHalf ? ce.start - kHalf : 0, pe.start + 1);
        const std::size_t hi = std::max(lo, std::min(ce.end - 1, ce.start + kHalf));
        std::size_t boundary = ce.start;
        for (std::size_t h = lo; h <= hi && h < n; ++h) {
            if (ce.note > pe.note ? p[h] >= m : p[h] <= m) {
                boundary = h;
                break;
            }
        }
        pe.end = boundary;
        ce.start = boundary;
    }
    std::vector<TunedNote> notes;
    for (const Event& e : merged) {
        // The target is chosen again from the note's centre, which can differ from the note the
        // medians settled on. Touching notes that now share a target are joined.
        const float centre = note_centre(p, e.start, e.end);
        const int target = nearest_in_key(centre, params.tonic, params.scale);
        if (!notes.empty() && notes.back().target == target && notes.back().end == e.start) {
            notes.back().end = e.end;
        } else {
            notes.push_back({e.start, e.end, centre, target});
        }
    }
    // Joined notes have grown, so the centre is measured again while the target stays. Only after
    // that are positions shifted by the offset, because p is indexed from the start of the run.
    for (TunedNote& t : notes) {
        t.centre = note_centre(p, t.start, t.end);
        t.start += offset;
        t.end += offset;
        out.push_back(t);
    }
}

}  // namespace

PitchTrack track_take_pitch(std::span<const float> samples) {
    const std::size_t n = samples.size();
    // Rounded up, so a partial last hop counts: 1000 samples give 5 hops.
    const std::size_t hops = (n + kTuneHop - 1) / kTuneHop;
    PitchTrack track(hops);
    engine::dsp::PitchTracker tracker;
    // The window of hop k is samples 240k - 648 .. 240k + 887, read in place; windows that
    // reach past either end are copied with zeros there. A batch of hops goes at once.
    using engine::dsp::PitchTracker;
    constexpr std::size_t kWindow = PitchTracker::kWindow;
    constexpr std::size_t kBatch = PitchTracker::kBatch;
    // Each window of a batch has its own slot, because the pointers to all of them must stay valid
    // until detect runs.
    std::vector<float> edge(kBatch * kWindow);
    const float* windows[kBatch];
    engine::dsp::PitchEstimate est[kBatch];
    for (std::size_t k0 = 0; k0 < hops; k0 += kBatch) {
        const std::size_t count = std::min(kBatch, hops - k0);
        for (std::size_t w = 0; w < count; ++w) {
            // Signed, because the first windows begin before the take: hop 0 starts at -648 and
            // hop 2 at -168, while hop 3 starts at 72 and can be read in place.
            const std::int64_t first = static_cast<std::int64_t>(kTuneHop * (k0 + w)) - 648;
            if (first >= 0 && static_cast<std::size_t>(first) + kWindow <= n) {
                windows[w] = samples.data() + first;
                continue;
            }
            float* e = edge.data() + w * kWindow;
            for (std::size_t i = 0; i < kWindow; ++i) {
                const std::int64_t at = first + static_cast<std::int64_t>(i);
                e[i] = at < 0 || at >= static_cast<std::int64_t>(n) ? 0.0f : samples[static_cast<std::size_t>(at)];
            }
            windows[w] = e;
        }
        tracker.detect(windows, count, est);
        for (std::size_t w = 0; w < count; ++w)
            if (est[w].voiced && est[w].hz > 0.0f)
                track[k0 + w] = {engine::dsp::midi_note(est[w].hz), est[w].period, true};
    }
    // Octave repair: a hop an octave off between two agreeing neighbours.
    for (std::size_t j = 0; j + 3 < hops; ++j) {
        const HopPitch& a = track[j];
        HopPitch& b = track[j + 1];
        const HopPitch& c = track[j + 2];
        if (!a.voiced || !b.voiced || !c.voiced || std::fabs(a.pitch - c.pitch) >= 1.0f) continue;
        // With neighbours at 60.0 and 60.4 the mean is 60.2, so a hop at 72.1 drops to 60.1. The
        // period doubles along with it to stay consistent with the pitch. The repair is made in
        // place, so the next triple already sees the corrected hop.
        const float m = 0.5f * (a.pitch + c.pitch);
        if (std::fabs(b.pitch - 12.0f - m) < 1.0f) {
            b.pitch -= 12.0f;
            b.period *= 2.0f;
        } else if (std::fabs(b.pitch + 12.0f - m) < 1.0f) {
            b.pitch += 12.0f;
            b.period *= 0.5f;
        }
    }
    return track;
}

// Returns one pitch per hop, index 0 being hop first. Gaps hold the last voiced pitch and leading
// gaps take the first one: unvoiced, 60, unvoiced, 62 becomes 60, 60, 60, 62. A range without a
// voiced hop gives zeros.
std::vector<float> fill_pitch_gaps(const PitchTrack& track, std::size_t first, std::size_t end) {
    end = std::min(end, track.size());
    std::vector<float> p;
    if (first >= end) return p;
    p.reserve(end - first);
    std::optional<float> last;
    std::size_t leading = 0;
    for (std::size_t k = first; k < end; ++k) {
        if (track[k].voiced) {
            if (!last)
                for (std::size_t i = 0; i < leading; ++i) p[i] = track[k].pitch;
            last = track[k].pitch;
            p.push_back(*last);
        } else {
            if (!last) ++leading;
            p.push_back(last.value_or(0.0f));
        }
    }
    return p;
}

float note_centre(std::span<const float> p, std::size_t first, std::size_t end) {
    // A fifth is cut from each end so that slides into and out of the note do not pull the centre:
    // 20 hops leave the middle 12. Below five hops nothing is cut. The end must not lie before
    // first, as the subtraction is unsigned.
    const std::size_t t = (end - first) / 5;
    const std::size_t a = first + t;
    const std::size_t b = std::min(std::max(end - t, a + 1), p.size());
    if (a >= b) return a < p.size() ? p[a] : 0.0f;
    std::vector<float> mid(p.begin() + static_cast<std::ptrdiff_t>(a), p.begin() + static_cast<std::ptrdiff_t>(b));
    const float m = upper_median(mid);
    double sum = 0.0;
    std::size_t count = 0;
    // Averages only pitches within a semitone of the median. For 60.0, 60.2 and 64.0 the median is
    // 60.2, the 64.0 is left out and the centre is 60.1.
    for (std::size_t i = a; i < b; ++i) {
        if (std::fabs(p[i] - m) < 1.0f) {
            sum += p[i];
            ++count;
        }
    }
    return count == 0 ? m : static_cast<float>(sum / static_cast<double>(count));
}

std::optional<SongKey> detect_song_key(std::span<const float> vocal, const std::optional<std::filesystem::path>& backing,
                                       PitchTrack* tracked) {
    const auto song_key = [](std::uint8_t tonic, musicbus::KeyMode mode, const char* from) {
        const auto r = karaoke::key_record(tonic, mode == musicbus::KeyMode::Minor ? "minor" : "major", from);
        return SongKey{r.tonic, r.scale, r.name, r.from};
    };
    // The backing is tried first, with the vocal mixed into both channels so that the key reflects
    // the whole song. A file that cannot be opened, is not stereo or yields no key falls through
    // to the voice alone.
    if (backing) {
        if (auto reader = replay::wav_open_reader(*backing); reader && reader->channels == 2) {
            auto analyser = std::make_unique<musicbus::MusicAnalyser>(musicbus::AnalyserParts::KeyOnly);
            std::vector<float> block(2 * 4800);
            std::size_t frame = 0;
            for (;;) {
                const std::size_t got = reader->read_frames(block);
                if (got == 0) break;
                // The vocal may end before the backing. From then on this is zero, and the pointer
                // below stops at the end of the vocal.
                const std::size_t with_vocal = frame < vocal.size() ? std::min(got, vocal.size() - frame) : 0;
                const float* v = vocal.data() + std::min(frame, vocal.size());
                for (std::size_t f = 0; f < with_vocal; ++f) {
                    block[2 * f] += v[f];
                    block[2 * f + 1] += v[f];
                }
                analyser->push(std::span<const float>(block.data(), 2 * got));
                frame += got;
            }
            const auto& k = analyser->key();
            if (k.mode != musicbus::KeyMode::None) return song_key(k.tonic, k.mode, "song");
        }
    }
    PitchTrack own;
    PitchTrack& track = tracked ? *tracked : own;
    // The caller's track is written only on this path, and before the checks below, so it is
    // filled even when no key is returned.
    track = track_take_pitch(vocal);
    std::array<float, 12> bins{};
    std::size_t voiced = 0;
    for (const HopPitch& h : track) {
        if (!h.voiced) continue;
        const int n = static_cast<int>(std::round(h.pitch));
        // The remainder of a negative number is negative in C++, so 12 is added before the second
        // remainder: -1 lands in bin 11.
        bins[static_cast<std::size_t>((n % 12 + 12) % 12)] += 1.0f;
        ++voiced;
    }
    // 200 voiced hops are one second at 48 kHz; with less, no key is reported.
    if (voiced < 200) return std::nullopt;
    const auto best = musicbus::MusicAnalyser::best_score(bins);
    if (best.mode == musicbus::KeyMode::None) return std::nullopt;
    return song_key(best.tonic, best.mode, "voice");
}

float RenderPsola::ratio_at(std::int64_t position) const {
    if (curve_.empty()) return 1.0f;
    // Curve value k belongs to the middle of its hop, sample 240k + 120, and values between are
    // interpolated. Position 240 gives x = 0.5, so corrections of 0 and 2 semitones there give 1,
    // a ratio of about 1.059. Before the first middle and after the last, the end values hold.
    const double x = (static_cast<double>(std::max<std::int64_t>(position, 0)) - 120.0) / 240.0;
    const double fk = std::max(0.0, std::floor(x));
    const std::size_t last = curve_.size() - 1;
    const std::size_t k = std::min(static_cast<std::size_t>(fk), last);
    const double f = std::clamp(x - fk, 0.0, 1.0);
    const double a = curve_[k], b = curve_[std::min(k + 1, last)];
    return static_cast<float>(std::exp2((a + f * (b - a)) / 12.0));
}

void RenderPsola::process_hop(float* hop, bool voiced, float period) {
    // The hop is overwritten with output. The callback has no captures, so this object is passed
    // along as its context and the ratio is looked up by position.
    psola_.process(
        hop, kTuneHop, voiced, period,
        [](const void* self, std::int64_t position) {
            return engine::dsp::GrainRatios{static_cast<const RenderPsola*>(self)->ratio_at(position), 1.0f};
        },
        this);
}

std::vector<TunedNote> find_take_notes(const PitchTrack& track, const TuneParams& params) {
    std::vector<TunedNote> notes;
    const std::size_t hops = track.size();
    // Runs of voiced hops with gaps of at most three, each of 8 hops or more cut into notes.
    std::vector<float> scratch;
    scratch.reserve(2 * kHalf + 1);
    for (std::size_t i = 0; i < hops;) {
        while (i < hops && !track[i].voiced) ++i;
        if (i >= hops) break;
        const std::size_t start = i;
        std::size_t last = i, gap = 0;
        // Looks ahead until four unvoiced hops in a row. Voiced hops 0..9 and 13..20 have a gap of
        // three and form one run, 0 to 21. Ending at last + 1 leaves trailing unvoiced hops out of
        // the run.
        for (std::size_t k = i + 1; k < hops; ++k) {
            if (track[k].voiced) {
                last = k;
                gap = 0;
            } else if (++gap >= kGapEnds) {
                break;
            }
        }
        const std::size_t end = last + 1;
        if (end - start >= kShortest) {
            const std::vector<float> p = fill_pitch_gaps(track, start, end);
            run_notes(p, params, scratch, notes, start);
        }
        i = end;
    }

    return notes;
}

TuneResult render_tune_step(std::span<const float> samples, const TuneParams& params, const PitchTrack* given) {
    TuneResult result;
    result.strength = params.strength;
    PitchTrack own;
    if (!given) own = track_take_pitch(samples);
    const PitchTrack& track = given ? *given : own;
    const std::size_t hops = track.size();
    result.notes = find_take_notes(track, params);

    // The correction curve (semitones per hop), NaN where no note sets it.
    const float q = std::clamp(params.strength, 0.0f, 1.0f);
    std::vector<float> curve(hops, std::numeric_limits<float>::quiet_NaN());
    for (const TunedNote& note : result.notes) {
        const float target = static_cast<float>(note.target);
        // Natural shifts the whole note by one amount, which keeps its vibrato and slides. A
        // target of 62 with a centre of 61.6 at strength 0.5 gives 0.2 semitones on every hop of
        // the note.
        if (params.mode == TuneMode::Natural) {
            for (std::size_t k = note.start; k < note.end; ++k) curve[k] = (target - note.centre) * q;
            continue;
        }
        const std::vector<float> p = fill_pitch_gaps(track, note.start, note.end);
        const std::size_t len = p.size();
        // Hard corrects each hop by its own distance, so at full strength the pitch lies flat on
        // the target.
        if (params.mode == TuneMode::Hard) {
            for (std::size_t i = 0; i < len; ++i) curve[note.start + i] = (target - p[i]) * q;
            continue;
        }
        // The remaining mode corrects a moving average of up to 37 hops: slow drift is removed
        // while quick movement around it remains. The window is cut at the note's ends, so
        // neighbouring notes do not leak in.
        for (std::size_t i = 0; i < len; ++i) {
            const std::size_t a = i >= kHalf ? i - kHalf : 0, b = std::min(len, i + kHalf + 1);
            double sum = 0.0;
            for (std::size_t j = a; j < b; ++j) sum += p[j];
            curve[note.start + i] = (target - static_cast<float>(sum / static_cast<double>(b - a))) * q;
        }
    }
    if (result.notes.empty()) {
        std::fill(curve.begin(), curve.end(), 0.0f);
    } else {
        // Hops between notes hold the correction of the note before. Only hops ahead of the first
        // note are still NaN after this pass, and the backward pass gives them the first note's
        // value.
        for (std::size_t k = 1; k < hops; ++k)
            if (std::isnan(curve[k])) curve[k] = curve[k - 1];
        for (std::size_t k = hops; k-- > 1;)
            if (std::isnan(curve[k - 1])) curve[k - 1] = curve[k];
    }
    // Joins of touching notes glide over a raised cosine (none in Hard).
    std::vector<float> smooth = curve;
    const std::size_t b = params.mode == TuneMode::Natural ? 6 : params.mode == TuneMode::Modern ? 2 : 0;
    for (std::size_t k = 1; b > 0 && k < result.notes.size(); ++k) {
        const std::size_t B = result.notes[k].start;
        // Notes with a gap between them get no glide. B == 0 is excluded because curve[B - 1] is
        // read next.
        if (B != result.notes[k - 1].end || B == 0) continue;
        const float before = curve[B - 1], after = curve[std::min(B, hops - 1)];
        for (std::size_t h = B >= b ? B - b : 0; h < std::min(hops, B + b); ++h) {
            // t is 0 at B - b and 0.5 at B. Going from 0.2 to -0.4 semitones, the curve passes
            // -0.1 at the join itself.
            const double t = std::clamp((static_cast<double>(h) - static_cast<double>(B) + static_cast<double>(b)) /
                                            (2.0 * static_cast<double>(b)),
                                        0.0, 1.0);
            smooth[h] = before + (after - before) * static_cast<float>(0.5 - 0.5 * std::cos(std::numbers::pi * t));
        }
    }

    double sum = 0.0;
    float largest = 0.0f;
    for (const TunedNote& note : result.notes) {
        const float cents = std::fabs(static_cast<float>(note.target) - note.centre) * 100.0f * params.strength;
        sum += cents;
        largest = std::max(largest, cents);
    }
    if (!result.notes.empty()) {
        result.averageCents = round_tenth(static_cast<float>(sum / static_cast<double>(result.notes.size())));
        result.largestCents = round_tenth(largest);
    }

    // With nothing to correct the take is returned as an exact copy, not passed through the
    // resynthesis. The notes and their figures are already filled in. The negated test also
    // catches a NaN strength.
    if (result.notes.empty() || !(params.strength > 0.0f)) {
        result.samples.assign(samples.begin(), samples.end());
        return result;
    }
    const std::size_t n = samples.size();
    result.samples.assign(n, 0.0f);
    RenderPsola psola(smooth);
    std::array<float, kTuneHop> hop{};
    // The output lags the input by 720 samples, so the loop runs that much past the end, feeding
    // zeros, to bring out the last of the take.
    const std::size_t total = n + static_cast<std::size_t>(kDelay);
    for (std::size_t k = 0, pos = 0; pos < total; ++k, pos += kTuneHop) {
        if (pos + kTuneHop <= n) {
            std::copy_n(samples.data() + pos, kTuneHop, hop.data());
        } else {
            for (std::size_t i = 0; i < kTuneHop; ++i) hop[i] = pos + i < n ? samples[pos + i] : 0.0f;
        }
        const HopPitch h = k < hops ? track[k] : HopPitch{};
        psola.process_hop(hop.data(), h.voiced, h.period);
        // Output position pos + i carries the input from pos + i - 720.
        constexpr auto kLag = static_cast<std::size_t>(kDelay);
        // Hops that fall wholly inside the result are copied at once. The first test must come
        // first, as pos - kLag would wrap around below zero. The others go sample by sample,
        // dropping what lies before the start or past the end, so the result keeps the input's
        // length and timing.
        if (pos >= kLag && pos - kLag + kTuneHop <= n) {
            std::copy_n(hop.data(), kTuneHop, result.samples.data() + (pos - kLag));
            continue;
        }
        for (std::size_t i = 0; i < kTuneHop; ++i) {
            const std::int64_t at = static_cast<std::int64_t>(pos + i) - kDelay;
            if (at >= 0 && static_cast<std::size_t>(at) < n) result.samples[static_cast<std::size_t>(at)] = hop[i];
        }
    }
    return result;
}

}  // namespace bnk::sing::render
