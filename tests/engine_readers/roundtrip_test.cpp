// The writers' output, for the defaults and for randomised records, reads back equal in
// both forms (compact text, indented text and the value tree).
#include "support.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <random>

namespace {

using namespace bnk::engine;

// Fills the record types below with random values from one generator with a fixed seed, so a
// failure in a given round comes back on the next run. A record's overload hands its fields to
// all, which calls fill on each and so descends through nested records and vectors to the scalar
// overloads. A field left out of its line keeps its default and is not exercised, so a new field
// belongs here too.
struct Rng {
    std::mt19937_64 g{12345};

    // Gives 0 to n - 1; n must not be zero, as it is the divisor.
    std::size_t below(std::size_t n) { return static_cast<std::size_t>(g() % n); }
    void fill(bool& b) { b = g() & 1; }
    // Takes 32 random bits as a float, which reaches tiny, huge and negative zero values, and
    // draws again on infinity or NaN: JSON has no number for them, and a NaN would not compare
    // equal to itself.
    void fill(float& f) {
        do f = std::bit_cast<float>(static_cast<std::uint32_t>(g()));
        while (!std::isfinite(f));
        // One draw in three becomes a multiple of 1/8 instead. below gives 0 to 1999, so the value
        // runs from -1000 / 8 = -125 to 999 / 8 = 124.875.
        if (below(3) == 0) f = static_cast<float>(static_cast<int>(below(2000)) - 1000) / 8.0f;
    }
    void fill(std::uint8_t& v) { v = static_cast<std::uint8_t>(g()); }
    void fill(std::uint32_t& v) { v = static_cast<std::uint32_t>(g()); }
    void fill(std::int32_t& v) { v = static_cast<std::int32_t>(g()); }
    // Joins up to seven pieces, possibly none. They hold characters that need escaping, control
    // characters and UTF-8 sequences of two and four bytes; as a sequence is added in one piece,
    // the result is valid UTF-8.
    void fill(std::string& s) {
        static const char* pieces[] = {"a", "Z", " ", "\"", "\\", "/", "\n", "\t", "\x01", "\x1f", "\xC3\xA9", "\xF0\x9F\x8E\xA4", "1/8", "{", "]"};
        s.clear();
        const std::size_t n = below(8);
        for (std::size_t i = 0; i < n; ++i) s += pieces[below(std::size(pieces))];
    }
    // Absent one time in three. Otherwise the string may still be empty, so absent and empty both
    // occur and must stay apart after reading.
    void fill(std::optional<std::string>& s) {
        if (below(3) == 0) {
            s.reset();
            return;
        }
        s.emplace();
        fill(*s);
    }
    // Sizes run from 0 to 6, so empty lists occur. The loop binds each element by reference, which
    // rules out a vector of bool.
    template <class T>
    void fill(std::vector<T>& v) {
        v.resize(below(7));
        for (auto& e : v) fill(e);
    }
    // The comma fold calls fill from left to right, so the order of the arguments decides which
    // draws a field gets.
    template <class... F>
    void all(F&... f) {
        (fill(f), ...);
    }

    void fill(Denoise& s) { all(s.enabled, s.strength, s.model, s.voiceProtect, s.ceiling, s.lock); }
    void fill(Hpf& s) { all(s.enabled, s.frequency); }
    void fill(Gate& s) { all(s.enabled, s.threshold, s.attack, s.release, s.range); }
    void fill(Gain& s) { all(s.mode, s.db, s.targetDb, s.maxDb, s.trimDb); }
    void fill(EqBand& s) { all(s.enabled, s.kind, s.frequency, s.gain, s.q); }
    void fill(Comp& s) { all(s.enabled, s.threshold, s.ratio, s.attack, s.release, s.makeupGain, s.knee); }
    void fill(DeEss& s) { all(s.enabled, s.frequency, s.amount); }
    void fill(Limiter& s) { all(s.enabled, s.ceiling, s.release); }
    void fill(SoundboardParams& s) { all(s.micVolume, s.meVolume); }
    void fill(BufferParams& s) { all(s.safetyMs, s.autoTune); }
    void fill(Sidetone& s) { all(s.mode, s.levelDb, s.skipSlow, s.neural, s.deviceMode); }
    void fill(AecSettings& s) { all(s.mode, s.reference); }
    void fill(VoicePitch& s) { all(s.enabled, s.semitones, s.formant); }
    void fill(VoiceRobot& s) { all(s.enabled, s.carrierHz, s.mix); }
    void fill(VoiceRadio& s) { all(s.enabled, s.lowHz, s.highHz, s.driveDb, s.mix); }
    void fill(VoiceReverb& s) { all(s.enabled, s.roomSize, s.decay, s.damping, s.wet); }
    void fill(VoiceAmbience& s) { all(s.enabled, s.file, s.levelDb); }
    void fill(VoiceNeural& s) {
        all(s.enabled, s.model, s.provider, s.pitch, s.chunkMs, s.extraMs, s.crossfadeMs, s.indexRate, s.standin);
    }
    void fill(VoiceMegaphone& s) { all(s.enabled, s.driveDb, s.room, s.mix); }
    void fill(VoiceVocoder& s) { all(s.enabled, s.carrier, s.wave, s.octave, s.noise, s.mix); }
    void fill(VoiceEcho& s) { all(s.enabled, s.division, s.feedback, s.toneHz, s.mix); }
    void fill(Voice& s) {
        all(s.enabled, s.pushToVoice, s.preset, s.pitch, s.robot, s.radio, s.reverb, s.ambience, s.neural, s.megaphone,
            s.vocoder, s.echo);
    }
    void fill(AutomixSettings& s) {
        all(s.enabled, s.offAttenDb, s.hostPriorityDb, s.thresholdDb, s.lastMicHold, s.bleedGate, s.bleedDb, s.correlate);
    }
    void fill(HostSettings& s) { all(s.name, s.weightDb, s.voice); }
    void fill(StripDenoise& s) { all(s.enabled, s.strength); }
    void fill(CohostMic& s) {
        all(s.enabled, s.device, s.name, s.muted, s.weightDb, s.voice, s.alignMs, s.hpf, s.denoise, s.gate, s.gain, s.eq,
            s.compressor, s.deesser);
    }
    void fill(CohostSettings& s) { all(s.enabled, s.align, s.automix, s.host, s.mics); }
    void fill(TunePattern& s) { all(s.enabled, s.kind, s.rate); }
    void fill(Tune& s) { all(s.enabled, s.tuner, s.speedMs, s.humanize, s.formant, s.mix, s.pattern); }
    void fill(AnalyserSettings& s) { all(s.enabled, s.listen, s.lockKey); }
    void fill(MusicContext& s) { all(s.key, s.scale, s.tempo, s.source, s.analyser); }
    void fill(HarmonyVoice& s) { all(s.enabled, s.interval, s.unit, s.formant, s.pan, s.levelDb, s.humanize); }
    void fill(Harmony& s) { all(s.enabled, s.notes, s.preset, s.voices); }
    void fill(Doubler& s) { all(s.enabled, s.copies, s.delayMs, s.detuneCents, s.width, s.mix); }
    void fill(MonitorReverb& s) { all(s.enabled, s.mix, s.decay, s.preDelayMs, s.size, s.damping, s.lowCutHz); }
    void fill(MonitorDelay& s) { all(s.enabled, s.division, s.timeMs, s.feedback, s.toneHz, s.mix); }
    void fill(MonitorFx& s) { all(s.enabled, s.wetTo, s.reverb, s.delay); }
    void fill(MeterSettings& s) { all(s.target, s.customLufs, s.truePeak, s.readout); }
    void fill(ToneMatch& s) { all(s.enabled, s.amount, s.reference, s.gains); }
    void fill(Tone& s) { all(s.tiltDb, s.presenceDb, s.warmthDb, s.match); }
    void fill(EnhanceBand& s) { all(s.enabled, s.amount, s.freqHz); }
    void fill(Enhance& s) { all(s.exciter, s.bass); }
    void fill(ModSlot& s) {
        all(s.enabled, s.kind, s.shape, s.rateHz, s.sync, s.depth, s.target, s.steps, s.glide, s.attackMs, s.releaseMs);
    }
    void fill(Modulators& s) { all(s.enabled, s.slots); }
    void fill(EngineParams& s) {
        all(s.inputDevice, s.outputDevice, s.monitorDevice, s.muted, s.bypass, s.monitorRaw, s.denoise, s.hpf, s.gate,
            s.gain, s.eq, s.compressor, s.deesser, s.limiter, s.voice, s.soundboard, s.buffer, s.sidetone, s.aec, s.cohost,
            s.tune, s.music, s.harmony, s.doubler, s.monitorFx, s.meters, s.tone, s.enhance, s.modulators);
    }
};

// Compares p with what comes back from both texts, from the value tree and from the tree's own
// dump. ASSERT leaves only this function, and it guards the dereference that follows it; a caller
// that loops has to look for the fatal failure itself.
void expect_round_trip(const EngineParams& p) {
    for (const std::string& text : {p.to_json_compact(), p.to_json_pretty()}) {
        auto r = read_engine_params_text(text);
        ASSERT_TRUE(r) << r.error() << "\n" << text;
        EXPECT_TRUE(*r == p) << text;
    }
    auto v = read_engine_params_value(p.to_value());
    ASSERT_TRUE(v) << v.error();
    EXPECT_TRUE(*v == p);
    // The value tree written as text reads back too (numbers widened to 64 bits).
    auto vt = read_engine_params_text(p.to_value().dump());
    ASSERT_TRUE(vt) << vt.error();
    EXPECT_TRUE(*vt == p);
}

TEST(EngineReadersRoundTrip, DefaultsReadBackEqual) { expect_round_trip(EngineParams::defaults()); }

TEST(EngineReadersRoundTrip, RandomisedRecordsReadBackEqual) {
    Rng rng;
    for (int i = 0; i < 300; ++i) {
        EngineParams p;
        rng.fill(p);
        // Adds the round number to the failures reported inside the helper, which tells which
        // record broke.
        SCOPED_TRACE(i);
        expect_round_trip(p);
        if (HasFatalFailure()) return;
    }
}

TEST(EngineReadersRoundTrip, SectionWritersReadBackThroughTheirOwnReaders) {
    // The sections take different routes: the voice goes through indented text, the cohost
    // settings and the modulators through the value tree. This Rng starts from the same seed
    // again, so the 50 rounds do not depend on the other tests.
    Rng rng;
    for (int i = 0; i < 50; ++i) {
        Voice v;
        rng.fill(v);
        auto back = read_voice_text(params_voice_to_json_pretty(v));
        ASSERT_TRUE(back) << back.error();
        EXPECT_TRUE(*back == v);
        CohostSettings c;
        rng.fill(c);
        auto cb = deserialize_cohost_settings(params_cohost_to_value(c));
        ASSERT_TRUE(cb) << cb.error().text();
        EXPECT_TRUE(*cb == c);
        Modulators m;
        rng.fill(m);
        auto mb = read_json_value<Modulators>(params_modulators_to_value(m));
        ASSERT_TRUE(mb);
        EXPECT_TRUE(*mb == m);
    }
}

}  // namespace
