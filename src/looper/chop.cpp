/*
 * Turns a recorded phrase into a pad that plays in tune with the session's key and scale. A grab
 * cuts the last phrase from the replay buffer, estimates its pitch and stores it as a soundboard
 * sound with chop settings. Playing a scale degree works out a target note, shifts the clip by the
 * difference, and sends the result to the soundboard mixer. Rendered notes sit in a cache guarded
 * by the looper's runtime lock, which is not held while decoding or rendering. Changing a pad's
 * settings drops its cached notes before the new settings are saved.
 */
#include "looper/chop.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <time.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>

#include "log/log.hpp"
#include "engine/dsp/pitch_tracker.hpp"
#include "engine/dsp/psola.hpp"
#include "engine/engine.hpp"
#include "engine/engine_shared.hpp"
#include "looper/mod.hpp"
#include "platform/clock.hpp"
#include "replay/mod.hpp"
#include "soundboard/mod.hpp"

namespace bnk::looper {

namespace {

using nlohmann::json;
using soundboard::ChopInfo;
using soundboard::DecodedClip;
using soundboard::Sound;
using soundboard::SoundboardState;

constexpr std::string_view kNoSoundboard = "The soundboard is not available in this process";
constexpr std::string_view kNothingSung = "Nothing was sung or said in the last few seconds.";
// A block is the unit in which find_last_phrase measures loudness. Its 250 ms pause is 25 blocks,
// so a block lasts 10 ms and kMaxClip is 4 seconds.
constexpr std::size_t kBlock = 480;
constexpr std::size_t kMaxClip = 192000;
constexpr std::uint8_t kGrabLow = 60;
// 22 keys from the low note: the top of a fresh pad's range.
constexpr std::uint8_t kGrabHigh = 81;

// The classes are semitones above the key note, 0 to 11, not absolute notes; chop_target subtracts
// the key before looking one up.
struct Scale {
    std::string_view name;
    std::vector<std::uint8_t> classes;
};
// The table is built on first use and lives until the program ends, which lets chop_scale hand out
// spans into it. The first entry doubles as the fallback for unknown names, so its place matters.
const std::array<Scale, 12>& scales() {
    static const std::array<Scale, 12> t = {{
        {"major", {0, 2, 4, 5, 7, 9, 11}},
        {"minor", {0, 2, 3, 5, 7, 8, 10}},
        {"harmonicMinor", {0, 2, 3, 5, 7, 8, 11}},
        {"chromatic", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
        {"dorian", {0, 2, 3, 5, 7, 9, 10}},
        {"phrygian", {0, 1, 3, 5, 7, 8, 10}},
        {"lydian", {0, 2, 4, 6, 7, 9, 11}},
        {"mixolydian", {0, 2, 4, 5, 7, 9, 10}},
        {"locrian", {0, 1, 3, 5, 6, 8, 10}},
        {"majorPentatonic", {0, 2, 4, 7, 9}},
        {"minorPentatonic", {0, 3, 5, 7, 10}},
        {"blues", {0, 3, 5, 6, 7, 10}},
    }};
    return t;
}

// Can be null; the callers test it and turn that into an error text or a false.
std::shared_ptr<SoundboardState> need_soundboard(LooperShared& looper) { return looper.soundboard_state(); }

std::string local_time_name(platform::SystemTime t) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
    const time_t tt = static_cast<time_t>(secs);
    tm local{};
    localtime_r(&tt, &local);
    char buf[16];
    std::strftime(buf, sizeof buf, "%H-%M-%S", &local);
    return std::string("Chop ") + buf;
}

// A whole MIDI note 0..127 from a patch member, or the member's note text.
Result<std::optional<std::uint8_t>> patch_note(const json& patch, std::string_view member) {
    // There are three outcomes: an absent or null member is a success holding no note, a whole
    // number from 0 to 127 is a success holding it, and anything else, 60.0 included, is an error.
    auto it = patch.find(member);
    if (it == patch.end() || it->is_null()) return std::optional<std::uint8_t>{};
    if (it->is_number_unsigned() && it->get<std::uint64_t>() <= 127)
        return std::optional<std::uint8_t>(static_cast<std::uint8_t>(it->get<std::uint64_t>()));
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0 && it->get<std::int64_t>() <= 127)
        return std::optional<std::uint8_t>(static_cast<std::uint8_t>(it->get<std::int64_t>()));
    return fail(fmt::format("{} must be a MIDI note 0 to 127", member));
}

// Reads between samples with a cubic through four neighbours. For pos 2.25 it takes x[1] to x[4]
// with t = 0.25. At t = 0 the result is exactly x[i]. Neighbours outside the clip count as
// silence, so the first and last samples need no special case.
float catmull_rom(std::span<const float> x, double pos) {
    const auto i = static_cast<std::int64_t>(std::floor(pos));
    const double t = pos - static_cast<double>(i);
    auto at = [&](std::int64_t j) -> double {
        return j < 0 || j >= static_cast<std::int64_t>(x.size()) ? 0.0 : static_cast<double>(x[static_cast<std::size_t>(j)]);
    };
    const double xm = at(i - 1), x0 = at(i), x1 = at(i + 1), x2 = at(i + 2);
    const double c1 = 0.5 * (x1 - xm);
    const double c2 = xm - 2.5 * x0 + 2.0 * x1 - 0.5 * x2;
    const double c3 = 0.5 * (x2 - xm) + 1.5 * (x0 - x1);
    return static_cast<float>(((c3 * t + c2) * t + c1) * t + x0);
}

}  // namespace

// The pointer is copied under its lock, and the copy keeps the soundboard alive for the caller
// after the lock is released.
std::shared_ptr<SoundboardState> LooperShared::soundboard_state() {
    std::lock_guard g(soundboard_m);
    return soundboard;
}

// The cache has no lock of its own; callers hold runtime_m around find, insert and remove_sound.
std::shared_ptr<const DecodedClip> ChopRenderCache::find(const ChopRenderKey& k) const {
    auto it = map_.find(k);
    return it == map_.end() ? nullptr : it->second;
}

void ChopRenderCache::insert(const ChopRenderKey& k, std::shared_ptr<const DecodedClip> note) {
    // A full cache is emptied in one go rather than trimmed. A note already handed out survives,
    // because its holder shares ownership of it.
    if (map_.size() >= kChopCacheCap) map_.clear();
    map_[k] = std::move(note);
}

void ChopRenderCache::remove_sound(std::uint32_t id) {
    // The sound id is only one part of the key, so this drops the sound's notes for every degree,
    // key, scale and formant choice.
    std::erase_if(map_, [id](const auto& e) { return e.first.sound == id; });
}

std::span<const std::uint8_t> chop_scale(std::string_view name) {
    for (const auto& s : scales())
        if (s.name == name) return s.classes;
    return scales()[0].classes;
}

// Finds the note to play and the shift in semitones that takes the clip there. The start is the
// key note in the octave nearest the root, or 60 + key without a root. With root 61.3, key 0,
// major and degree 2, it starts at 60, steps to 62 and then 64, and the shift is 64 - 61.3 = 2.7.
// The shift includes the root's own offset, so degree 0 also tunes the clip.
ChopTarget chop_target(std::optional<float> root, std::uint8_t key, std::string_view scale, std::int32_t degree) {
    const auto classes = chop_scale(scale);
    auto in_scale = [&](std::int32_t v) {
        // The remainder of a negative number is negative in C++, so 12 is added and taken off
        // again: a note one below the key gives -1, then 11.
        const auto pc = static_cast<std::uint8_t>(((v - key) % 12 + 12) % 12);
        return std::find(classes.begin(), classes.end(), pc) != classes.end();
    };
    std::int32_t v = 60 + key;
    if (root) v = 12 * static_cast<std::int32_t>(std::round((static_cast<double>(*root) - key) / 12.0)) + key;
    const std::int32_t step = degree < 0 ? -1 : 1;
    for (std::int32_t n = 0; n < std::abs(degree); ++n) {
        // Twelve steps pass through every pitch class, so a note of the scale turns up before the
        // limit is reached.
        for (int tries = 0; tries < 13; ++tries) {
            v += step;
            if (in_scale(v)) break;
        }
    }
    const double from = root ? static_cast<double>(*root) : static_cast<double>(60 + key);
    return {v, static_cast<double>(v) - from};
}

// The ratio is a frequency ratio: 2 is an octave up. The formant path keeps the clip's length; the
// plain path resamples, so a higher note is also shorter. A ratio within 0.0001 of 1 returns the
// clip untouched.
std::vector<float> render_chop(std::span<const float> samples, double ratio, bool formant) {
    if (std::abs(ratio - 1.0) < 0.0001) return {samples.begin(), samples.end()};
    if (formant) {
        engine::dsp::PitchTracker tracker;
        engine::dsp::Psola shifter;
        std::vector<float> padded(samples.begin(), samples.end());
        // The shifter's output comes kLatency samples late. The added silence pushes the end of
        // the clip out of it, and the same delay is then cut from the front so the note starts on
        // time.
        padded.resize(samples.size() + 960, 0.0f);
        for (std::size_t at = 0; at < padded.size(); at += 240) {
            const std::size_t n = std::min<std::size_t>(240, padded.size() - at);
            // The tracker must see the block first, because the shifter overwrites it in place.
            tracker.push(std::span<const float>(padded.data() + at, n));
            const auto est = tracker.detect();
            shifter.process(padded.data() + at, n, est.voiced, est.period, static_cast<float>(ratio), 1.0f);
        }
        std::vector<float> out(padded.begin() + static_cast<std::ptrdiff_t>(engine::dsp::Psola::kLatency), padded.end());
        out.resize(samples.size());
        return out;
    }
    // The limits allow three octaves either way and keep the division below away from zero. At
    // ratio 2 a clip of 48000 samples gives 24000, with out[j] read at position 2j.
    const double M = std::clamp(ratio, 0.125, 8.0);
    const auto length = static_cast<std::size_t>(std::floor(static_cast<double>(samples.size()) / M));
    std::vector<float> out(length);
    for (std::size_t j = 0; j < length; ++j) out[j] = catmull_rom(samples, static_cast<double>(j) * M);
    return out;
}

// Answers the start and end (one past the last sample) of the last phrase, or none for empty, too
// quiet or too short input. It finds the last loud block, walks back to where the phrase began,
// then widens the cut a little on both sides.
std::optional<std::pair<std::size_t, std::size_t>> find_last_phrase(std::span<const float> x) {
    // Rounded up, so a partial block at the end counts: 1000 samples make 3 blocks, the last of 40
    // samples. Its mean is taken over those 40, not over 480.
    const std::size_t blocks = (x.size() + kBlock - 1) / kBlock;
    if (blocks == 0) return std::nullopt;
    std::vector<double> level(blocks);
    double peak = 0.0;
    std::vector<double> rms(blocks);
    for (std::size_t b = 0; b < blocks; ++b) {
        const std::size_t from = b * kBlock, to = std::min(x.size(), from + kBlock);
        double sum = 0.0;
        for (std::size_t i = from; i < to; ++i) sum += static_cast<double>(x[i]) * x[i];
        rms[b] = std::sqrt(sum / static_cast<double>(to - from));
        peak = std::max(peak, rms[b]);
    }
    // A block is loud when it lies within 30 dB of the loudest one and also above -50 dB. A peak
    // of 0.5 is about -6 dB and sets the line near -36 dB. The fixed floor stops faint noise from
    // counting as a phrase when nothing louder is there. The 1e-9 keeps log10 away from zero.
    const double threshold = 20.0 * std::log10(std::max(peak, 1e-9)) - 30.0;
    auto loud = [&](std::size_t b) {
        const double db = 20.0 * std::log10(std::max(rms[b], 1e-9));
        return db > threshold && db > -50.0;
    };
    std::optional<std::size_t> last;
    for (std::size_t b = blocks; b-- > 0;)
        if (loud(b)) {
            last = b;
            break;
        }
    if (!last) return std::nullopt;
    std::size_t first = *last;
    std::size_t quiet = 0;
    // Back from the end: more than 250 ms of quiet blocks ends the phrase.
    for (std::size_t b = *last; b-- > 0;) {
        // Only a loud block moves the start back, so a pause joins the phrase only when something
        // loud lies before it.
        if (loud(b)) {
            first = b;
            quiet = 0;
        } else if (quiet <= 24) {
            ++quiet;
        } else {
            break;
        }
    }
    // Keeps 30 ms before the first loud block, so a soft onset is not clipped. First block 10
    // starts at 4800 - 1440 = 3360; first block 2 would go below zero and starts at 0.
    std::size_t start = first * kBlock >= 1440 && *last != 0 ? first * kBlock - 1440 : 0;
    // Keeps up to 80 ms after the last loud block for the sound to die away, but not past the
    // input's end.
    std::size_t end = std::min((*last + 1) * kBlock + 3840, x.size());
    // A phrase over the limit keeps its beginning and loses its end.
    if (end - start > kMaxClip) end = start + kMaxClip;
    if (end <= start + kBlock) return std::nullopt;
    return std::make_pair(start, end);
}

// Packs a pad and a degree into one mixer key: the degree plus 64 in the low byte, the sound id
// above it, and the chop mark on top. Sound 3 at degree -2 gives 0x33E before the mark. The offset
// of 64 keeps negative degrees from wrapping into the id's bits.
std::uint32_t chop_voice_tag(std::uint32_t sound, std::int32_t degree) {
    const auto low = static_cast<std::uint32_t>(std::clamp(degree + 64, 0, 255));
    return soundboard::kChopKeyBit | ((sound << 8) & 0x7FFF'FF00u) | low;
}

// Replaces a sound's chop settings, or removes them when given none, and saves the library.
// library.m is held from the lookup through the save, so the iterator stays valid and the returned
// copy matches what was written.
Result<Sound> set_sound_chop(SoundboardState& sb, std::uint32_t id, std::optional<ChopInfo> chop) {
    std::lock_guard g(sb.library.m);
    auto& sounds = sb.library.lib.sounds;
    auto it = std::find_if(sounds.begin(), sounds.end(), [id](const Sound& s) { return s.id == id; });
    if (it == sounds.end()) return fail(fmt::format("No sound with id {}", id));
    it->chop = std::move(chop);
    // The change stays in memory even when the save fails; the error says so.
    auto folder = sb.library.need_folder();
    if (!folder) return fail(folder.error());
    if (auto s = soundboard::SoundLibrary::save(*folder, sb.library.lib); !s) return fail(s.error());
    return *it;
}

Result<Sound> chop_grab_from_replay(LooperShared& looper) {
    auto replay = replay::replay_shared();
    if (!replay) return fail("The replay buffer is not available in this process");
    auto take = replay->take_last_speech(8);
    if (!take) return fail(take.error());
    const auto phrase = find_last_phrase(*take);
    if (!phrase) return fail(std::string(kNothingSung));
    std::vector<float> clip(take->begin() + static_cast<std::ptrdiff_t>(phrase->first),
                            take->begin() + static_cast<std::ptrdiff_t>(phrase->second));
    const std::size_t n = clip.size() < 480 ? clip.size() / 2 : 240;
    // Ramps both ends up from zero, so the cut edges do not click. The first and last samples get
    // gain 0.
    for (std::size_t i = 0; i < n; ++i) {
        const float g = static_cast<float>(i) / static_cast<float>(n);
        clip[i] *= g;
        clip[clip.size() - 1 - i] *= g;
    }
    // The pitch has to be measured before the clip is moved into the library below.
    const auto root = engine::dsp::analyse_loop_pitch(clip);
    auto sb = need_soundboard(looper);
    if (!sb) return fail(std::string(kNoSoundboard));
    auto sound = soundboard::SoundLibrary::add_clip(*sb, local_time_name(platform::clock().system_now()), std::move(clip));
    if (!sound) return fail(sound.error());
    return set_sound_chop(*sb, sound->id, ChopInfo{root, false, true, kGrabLow, kGrabHigh});
}

Result<Sound> apply_chop_settings(LooperShared& looper, std::uint32_t id, const json& patch) {
    auto sb = need_soundboard(looper);
    if (!sb) return fail(std::string(kNoSoundboard));
    auto sound = soundboard::SoundLibrary::get(*sb, id);
    if (!sound) return fail(sound.error());
    if (patch.is_object()) {
        auto c = patch.find("chop");
        // Only an explicit false removes the pad. True or an absent member goes on below, where a
        // plain sound becomes a pad.
        if (c != patch.end() && c->is_boolean() && !c->get<bool>()) {
            {
                std::lock_guard g(looper.runtime_m);
                // The cache key does not contain the root. Were the old notes left in place, a
                // sound made a pad again with a newly measured root could still play them.
                looper.rt.chops.remove_sound(id);
            }
            return set_sound_chop(*sb, id, std::nullopt);
        }
    }
    ChopInfo info;
    // An existing pad keeps its stored root and settings as the base for the patch. A plain sound
    // is decoded and measured, and starts with the range 60 to 81.
    if (sound->chop) {
        info = *sound->chop;
    } else {
        auto clip = sb->cache.get_or_decode(*sb, id);
        if (!clip) return fail(clip.error());
        info = ChopInfo{engine::dsp::analyse_loop_pitch((*clip)->samples), false, true, kGrabLow, kGrabHigh};
    }
    if (patch.is_object()) {
        for (const char* flag : {"formant", "midi"})
            if (auto it = patch.find(flag); it != patch.end() && it->is_boolean())
                (std::string_view(flag) == "formant" ? info.formant : info.midi) = it->get<bool>();
        auto low = patch_note(patch, "low");
        if (!low) return fail(low.error());
        auto high = patch_note(patch, "high");
        if (!high) return fail(high.error());
        // Both notes are parsed before either is stored, and info is a local copy, so a refused
        // patch changes nothing. Moving one end can fail on its own: low 50 against high 81 spans
        // 31, while 50 with 71 spans 21 and passes.
        if (*low) info.low = **low;
        if (*high) info.high = **high;
        // A range stored earlier (up to 84 from older grabs) stays until the patch moves it.
        if ((*low || *high) && (info.high < info.low || info.high - info.low > 21))
            return fail("The keyboard range must go up from its low note, at most 22 keys");
    }
    {
        std::lock_guard g(looper.runtime_m);
        looper.rt.chops.remove_sound(id);
    }
    return set_sound_chop(*sb, id, info);
}

Status chop_play_note(LooperShared& looper, std::uint32_t id, std::int32_t degree, float gain) {
    if (degree < kChopLowestDegree || degree > kChopHighestDegree)
        return fail(fmt::format("degree must be between {} and {}", kChopLowestDegree, kChopHighestDegree));
    auto sb = need_soundboard(looper);
    if (!sb) return fail(std::string(kNoSoundboard));
    auto sound = soundboard::SoundLibrary::get(*sb, id);
    if (!sound) return fail(sound.error());
    if (!sound->chop) return fail(fmt::format("\"{}\" is not a chop pad", sound->name));
    // Without an engine the pad plays in C major, the values set here.
    std::uint8_t key = 0;
    std::string scale = "major";
    if (looper.engine) {
        const auto p = engine::engine_params_snapshot(*looper.engine);
        key = static_cast<std::uint8_t>(p.music.key % 12);
        scale = p.music.scale;
    }
    // Whatever changes the rendered sound between calls is part of the key, so a new session key,
    // scale or formant choice misses the cache and renders afresh.
    const ChopRenderKey ck{scale, id, degree, key, sound->chop->formant};
    std::shared_ptr<const DecodedClip> note;
    {
        std::lock_guard g(looper.runtime_m);
        note = looper.rt.chops.find(ck);
    }
    // Decoding and rendering run without runtime_m, so other users of the runtime state do not
    // wait for them. Two callers may therefore render the same note at once; the later insert
    // replaces an equal one.
    if (!note) {
        auto clip = sb->cache.get_or_decode(*sb, id);
        if (!clip) return fail(clip.error());
        const auto target = chop_target(sound->chop->root, key, scale, degree);
        // Turns semitones into a frequency ratio: 12 gives 2, and 2.7 gives about 1.17.
        auto samples = render_chop((*clip)->samples, std::pow(2.0, target.shift / 12.0), sound->chop->formant);
        note = std::make_shared<const DecodedClip>(
            DecodedClip{fmt::format("{} {:+}", sound->name, degree), std::move(samples)});
        std::lock_guard g(looper.runtime_m);
        looper.rt.chops.insert(ck, note);
    }
    soundboard::soundboard_start_playback_thread(*sb);
    Status sent;
    {
        std::lock_guard g(sb->control_m);
        // Buffers the mixer handed back are dropped here, never on the audio thread.
        while (sb->control.returns && sb->control.returns.try_pop()) {
        }
        soundboard::SoundboardCommand c;
        c.kind = soundboard::SoundboardCommand::Play;
        c.loop = 0;
        c.key = chop_voice_tag(id, degree);
        c.gain = gain * sound->volume;
        c.samples = note;
        sent = soundboard::send_command(sb->control, std::move(c));
    }
    if (!sent) return sent;
    soundboard::soundboard_start_emitter(*sb);
    return {};
}

bool chop_play_midi_note(LooperShared& looper, std::uint8_t note, std::uint8_t velocity) {
    auto sb = need_soundboard(looper);
    if (!sb) return false;
    std::optional<std::pair<std::uint32_t, std::int32_t>> hit;
    {
        // The lock ends with the search. Only the id and degree leave the block, so the slow
        // render does not hold up the library and no reference into it outlives the lock.
        std::lock_guard g(sb->library.m);
        for (const auto& s : sb->library.lib.sounds) {
            if (!s.chop || !s.chop->midi) continue;
            // The first matching pad in library order wins when ranges overlap. The extra limit of
            // 21 covers wider ranges stored earlier: a pad saved as 60 to 84 answers only to 60 to
            // 81. Neighbouring keys are one scale degree apart, not one semitone, and the low note
            // plays degree 0.
            if (s.chop->low <= note && note <= s.chop->high && note - s.chop->low <= 21) {
                hit = {s.id, note - s.chop->low};
                break;
            }
        }
    }
    if (!hit) return false;
    // Squaring gives soft touches more room: velocity 64 plays at about 0.25. The floor keeps very
    // light ones audible, so velocity 10, about 0.006 when squared, is raised to 0.03.
    const float v = static_cast<float>(velocity) / 127.0f;
    if (auto r = chop_play_note(looper, hit->first, hit->second, std::max(v * v, 0.03f)); !r)
        log::warn("brannock_lib::looper", "chop: {}", r.error());
    // True means a pad claimed the note, even if playing it failed; the failure is only logged.
    // The caller sees false only when there is no soundboard or no pad covers the note.
    return true;
}

}  // namespace bnk::looper
