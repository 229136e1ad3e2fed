// The ducking engine on its own: envelopes over the engine clock, targeting, the user's
// volume, and what goes to the speakers chain.
#include <gtest/gtest.h>

#include <cmath>

#include "mixer/ducking/duck_engine.hpp"

namespace bnk::mixer {
namespace {

DuckRule app_rule(std::string id, std::string priority, float amount, float attack = 200, float hold = 300,
                  float release = 1000) {
    DuckRule r;
    r.id = std::move(id);
    r.trigger = DuckTrigger::App;
    r.priorityExe = std::move(priority);
    r.amountDb = amount;
    r.thresholdDb = -40.0f;
    r.attackMs = attack;
    r.holdMs = hold;
    r.releaseMs = release;
    return r;
}

DuckEngine engine_with(std::vector<DuckRule> rules) {
    DuckEngine e;
    set_engine_rules(e, DuckingConfig{true, std::move(rules)});
    return e;
}

float gain(float db) { return std::pow(10.0f, -db / 20.0f); }

struct Playing {
    std::vector<DuckInput> inputs;
    void set(const std::string& exe, float level, float volume = 1.0f) {
        for (auto& d : inputs)
            if (d.exe == exe) {
                d.levelDb = level;
                d.volume = volume;
                return;
            }
        inputs.push_back(DuckInput{exe, level, volume, true, false});
    }
    // Applies written volumes as the sessions would hold them.
    void take(const VolumeWrites& w) {
        for (const auto& [exe, v] : w)
            for (auto& d : inputs)
                if (d.exe == exe) d.volume = v;
    }
    float volume(const std::string& exe) const {
        for (const auto& d : inputs)
            if (d.exe == exe) return d.volume;
        return -1;
    }
};

TEST(DuckEngine, AttackHoldReleaseOnTheEngineClock) {
    DuckEngine e = engine_with({app_rule("r", "discord.exe", 12)});
    Playing p;
    p.set("discord.exe", -20);
    p.set("spotify.exe", -30, 0.8f);
    DuckSignals s;
    std::vector<std::pair<double, float>> trace;  // clock, attenuation
    for (int i = 0; i < 80; ++i) {
        if (i == 40) p.set("discord.exe", -60);  // quiet after 2 s
        p.take(duck_step(e, 50, p.inputs, s, true));
        trace.emplace_back(e.clock, e.envelopes[0].currentDb);
    }
    auto at = [&](double clock) {
        for (auto [c, db] : trace)
            if (std::fabs(c - clock) < 1e-6) return db;
        return -1.0f;
    };
    EXPECT_FLOAT_EQ(at(150), 9.0f);
    EXPECT_FLOAT_EQ(at(200), 12.0f);
    EXPECT_FLOAT_EQ(at(2300), 12.0f);  // held 300 ms after the last active step (2000)
    EXPECT_NEAR(at(2350), 11.4f, 1e-4);
    EXPECT_NEAR(at(3250), 0.6f, 1e-3);
    EXPECT_FLOAT_EQ(at(3300), 0.0f);
    // Spotify went down to 0.8 at -12 dB and came back to its own volume.
    EXPECT_EQ(p.volume("discord.exe"), 1.0f);
    EXPECT_FLOAT_EQ(p.volume("spotify.exe"), 0.8f);
    EXPECT_TRUE(e.duckedApps.empty());
}

TEST(DuckEngine, TargetsAndTriggers) {
    DuckSignals quiet;
    // Several rules do not add up: the largest applies.
    {
        DuckEngine e = engine_with({app_rule("a", "x.exe", 6, 0), app_rule("b", "x.exe", 10, 0)});
        Playing p;
        p.set("x.exe", -10);
        p.set("y.exe", -10, 1.0f);
        p.take(duck_step(e, 50, p.inputs, quiet, true));
        EXPECT_FLOAT_EQ(rule_attenuation(e, "y.exe"), 10.0f);
        EXPECT_NEAR(p.volume("y.exe"), gain(10), 1e-5);
        EXPECT_EQ(p.volume("x.exe"), 1.0f);  // never its own priority app
    }
    // Stored names cover an app under either form of its name, and a shared runtime's
    // executable covers the apps that run under it with rows of their own.
    {
        DuckRule listed = app_rule("l", "discord.exe", 6, 0);
        listed.targetExes = DuckTargets::list({"spotify.exe", "python3"});
        DuckRule runtime = app_rule("r", "python3", 10, 0);
        runtime.targetExes = DuckTargets::list({"vlc"});
        DuckEngine e = engine_with({listed, runtime});
        Playing p;
        p.set("discord", -10);
        p.set("spotify", -10);
        p.set("python3 (calibre)", -10);
        p.set("vlc", -10);
        p.set("mpv", -10);
        p.take(duck_step(e, 50, p.inputs, quiet, true));
        EXPECT_NEAR(p.volume("spotify"), gain(6), 1e-5);
        EXPECT_NEAR(p.volume("python3 (calibre)"), gain(6), 1e-5);
        EXPECT_NEAR(p.volume("vlc"), gain(10), 1e-5);
        EXPECT_EQ(p.volume("mpv"), 1.0f);
        EXPECT_EQ(p.volume("discord"), 1.0f);
    }
    // Application levels never read below -60: a lower threshold is always met.
    {
        DuckRule r = app_rule("a", "x.exe", 6, 0);
        r.thresholdDb = -70;
        DuckEngine e = engine_with({r});
        Playing p;
        p.set("x.exe", -60);
        EXPECT_TRUE(trigger_active(e.rules[0], p.inputs, quiet));
    }
    // An incoming-voice rule on everything else spares every call app.
    {
        DuckRule r = app_rule("c", "", 8, 0);
        r.trigger = DuckTrigger::IncomingVoice;
        DuckEngine e = engine_with({r});
        Playing p;
        p.set("zoom.exe", -10);
        p.set("discord.exe", -50);
        p.set("game.exe", -20);
        p.take(duck_step(e, 50, p.inputs, quiet, true));
        EXPECT_EQ(p.volume("discord.exe"), 1.0f);
        EXPECT_NEAR(p.volume("game.exe"), gain(8), 1e-5);
    }
    // My voice: only while speaking above the threshold, and not while the speakers
    // chain handles the voice (its unmask rules still dip).
    {
        DuckRule duck = app_rule("v", "", 6, 0, 0, 0);
        duck.trigger = DuckTrigger::MyVoice;
        DuckRule unmask = duck;
        unmask.id = "u";
        unmask.mode = DuckMode::Unmask;
        unmask.amountDb = 24;  // from a hand-edited file
        DuckEngine e = engine_with({duck, unmask});
        Playing p;
        p.set("game.exe", -20);
        DuckSignals talking;
        talking.voiceLive = talking.voiceSpeaking = true;
        talking.voiceDb = -20;
        DuckSignals stale;  // an engine that stopped publishing
        stale.voiceDb = -20;
        duck_step(e, 50, p.inputs, stale, true);
        EXPECT_EQ(e.envelopes[0].currentDb, 0.0f);
        e.voiceDucksStoodDown = true;
        p.take(duck_step(e, 50, p.inputs, talking, true));
        EXPECT_EQ(e.envelopes[0].currentDb, 0.0f);
        EXPECT_EQ(p.volume("game.exe"), 1.0f);
        EXPECT_EQ(speakers_outputs(e).unmaskDipDb, 18.0f);
        e.voiceDucksStoodDown = false;
        p.take(duck_step(e, 50, p.inputs, talking, true));
        EXPECT_NEAR(p.volume("game.exe"), gain(6), 1e-5);
    }
}

TEST(DuckEngine, TheUsersVolumeWins) {
    DuckEngine e = engine_with({app_rule("r", "discord.exe", 12, 0, 0, 0)});
    Playing p;
    p.set("discord.exe", -20);
    p.set("spotify.exe", -30, 0.3f);
    DuckSignals s;
    p.take(duck_step(e, 50, p.inputs, s, true));
    EXPECT_NEAR(p.volume("spotify.exe"), 0.3f * gain(12), 1e-5);
    // Moved to 0.5 in the system's own mixer during the duck: it stays there.
    p.set("spotify.exe", -30, 0.5f);
    p.take(duck_step(e, 50, p.inputs, s, true));
    EXPECT_FLOAT_EQ(p.volume("spotify.exe"), 0.5f);
    p.set("discord.exe", -60, 1.0f);
    for (int i = 0; i < 3; ++i) p.take(duck_step(e, 50, p.inputs, s, true));
    EXPECT_FLOAT_EQ(p.volume("spotify.exe"), 0.5f);
    EXPECT_TRUE(e.duckedApps.empty());
}

// On a sound server's percentage scale (gain = volume cubed) a 12 dB duck is still 12 dB:
// the volume goes down by a third of the decibels.
TEST(DuckEngine, ADuckIsAsDeepOnEveryVolumeScale) {
    for (float power : {1.0f, 3.0f}) {
        SCOPED_TRACE(power);
        DuckEngine e = engine_with({app_rule("r", "discord.exe", 12, 0, 0, 0)});
        e.volumePower = power;
        Playing p;
        p.set("discord.exe", -20);
        p.set("spotify.exe", -30, 0.5f);
        DuckSignals s;
        p.take(duck_step(e, 50, p.inputs, s, true));
        const float heard = std::pow(p.volume("spotify.exe"), power) / std::pow(0.5f, power);
        EXPECT_NEAR(20.0f * std::log10(heard), -12.0f, 1e-3);
    }
}

TEST(DuckEngine, AnAppThatQuitsIsForgottenWithoutAWrite) {
    DuckEngine e = engine_with({app_rule("r", "discord.exe", 12, 0)});
    Playing p;
    p.set("discord.exe", -20);
    p.set("spotify.exe", -30, 0.8f);
    DuckSignals s;
    p.take(duck_step(e, 50, p.inputs, s, true));
    ASSERT_TRUE(e.duckedApps.contains("spotify.exe"));
    p.inputs.pop_back();
    std::vector<GoneDuck> gone;
    const auto w = duck_step(e, 50, p.inputs, s, true, &gone);
    EXPECT_TRUE(w.empty());
    EXPECT_FALSE(e.duckedApps.contains("spotify.exe"));
    ASSERT_EQ(gone.size(), 1u);
    EXPECT_EQ(gone[0].exe, "spotify.exe");
    EXPECT_FLOAT_EQ(gone[0].app.userVolume, 0.8f);
}

TEST(DuckEngine, NewRulesKeepTheirEnvelopesAndTheSpeakersShareIsCapped) {
    DuckEngine e = engine_with({app_rule("keep", "x.exe", 12, 0), app_rule("drop", "x.exe", 6, 0)});
    Playing p;
    p.set("x.exe", -10);
    p.set("y.exe", -10);
    p.inputs[1].viaSpeakers = true;
    DuckSignals s;
    p.take(duck_step(e, 50, p.inputs, s, true));
    // Through the speakers chain the session keeps its volume; the chain gets the duck.
    EXPECT_EQ(p.volume("y.exe"), 1.0f);
    EXPECT_EQ(speakers_outputs(e).duckRequestDb, 12.0f);
    e.duckedApps["y.exe"].speakersDb = 70.0f;
    EXPECT_EQ(speakers_outputs(e).duckRequestDb, 60.0f);

    DuckRule replaced = app_rule("keep", "x.exe", 20, 0);
    set_engine_rules(e, DuckingConfig{true, {replaced}});
    ASSERT_EQ(e.envelopes.size(), 1u);
    EXPECT_EQ(e.envelopes[0].currentDb, 12.0f);
    set_engine_rules(e, DuckingConfig{false, {replaced}});
    EXPECT_TRUE(ducking_rules_for(e, "y.exe").empty());
    // Switched off, the duck releases at its rule's rate instead of vanishing.
    duck_step(e, 50, p.inputs, s, true);
    EXPECT_FLOAT_EQ(e.envelopes[0].currentDb, 11.0f);
    EXPECT_TRUE(envelopes_moving(e));
}

}  // namespace
}  // namespace bnk::mixer
