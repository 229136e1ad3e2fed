// A refusal names what it refuses a few dozen characters long, whatever the caller sent:
// through the page's commands and through the control APIs' actions (which the phone
// remote and OSC input reach as well).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "automation/localapi.hpp"
#include "harness.hpp"
#include "remote/dispatch.hpp"
#include "shell/app.hpp"

namespace {

using nlohmann::json;

// 5 MiB; "@" in a row's arguments stands for it.
const std::string& huge() {
    static const std::string text(5u << 20, 'x');
    return text;
}

std::string with_huge(const std::string& s) {
    std::string out;
    for (char c : s) out += c == '@' ? huge() : std::string(1, c);
    return out;
}

json with_huge(const json& v) {
    if (v.is_string()) return with_huge(v.get_ref<const std::string&>());
    json out = v;
    if (v.is_structured())
        for (auto it = out.begin(); it != out.end(); ++it) *it = with_huge(*it);
    return out;
}

struct Row {
    std::string name;
    json args;
};

// The refusal is short and still quotes the value, cut.
void expect_short_refusal(const Row& row, bool ok, const std::string& error) {
    SCOPED_TRACE(row.name + " " + row.args.dump());
    EXPECT_FALSE(ok);
    EXPECT_LT(error.size(), 1000u) << error.substr(0, 300);
    EXPECT_NE(error.find("xxxxxxxx\u2026"), std::string::npos) << error.substr(0, 300);
}

TEST(QuotedAnswers, EveryCommandQuotesAHugeValueShort) {
    const std::vector<Row> rows = {
        {"routing_get", {{"flow", "@"}, {"pid", 1}}},
        {"routing_set", {{"flow", "render"}, {"pid", 1}, {"target", "@"}}},
        {"engine_reset_stage", {{"stage", "@"}}},
        {"engine_set", {{"path", "music.analyser.listen"}, {"value", "@"}}},
        {"snapshot_load", {{"name", "@"}}},
        {"reference_delete", {{"name", "@"}}},
        {"assistant_macro", {{"id", "@"}, {"value", 0.5}}},
        {"compare_copy", {{"block", "@"}, {"from", "a"}}},
        {"looper_op", {{"op", "@"}}},
        {"looper_all", {{"what", "@"}}},
        {"karaoke_player", {{"op", "@"}}},
        {"karaoke_download", {{"model", "@"}}},
        {"karaoke_set", {{"path", "player.file"}, {"value", "/@"}}},
        {"karaoke_set", {{"path", "app"}, {"value", "@"}}},
        {"karaoke_set", {{"path", "model"}, {"value", "@"}}},
        {"takes_transcribe", {{"take", "@"}, {"model", "base"}}},
        {"takes_download", {{"model", "@"}}},
        {"takes_stems", {{"take", "file:/@"}}},
        {"audio_setup_set", {{"path", "@"}}},
        {"audio_setup_set", {{"path", "headphones"}, {"value", "@"}}},
        {"audio_setup_fix", {{"action", "@"}}},
        {"audio_setup_test", {{"step", "@"}}},
        {"sing_open", {{"name", "@"}}},
        {"sing_set", {{"path", "@"}, {"value", 1}}},
        {"sing_player", {{"op", "@"}}},
        {"lights_hue_pair", {{"ip", "@"}}},
        {"lights_set", {{"path", "osc.targets"}, {"value", {"@"}}}},
        {"lights_set", {{"path", "osc.targets"}, {"value", {"host:@"}}}},
        {"plugins_add", {{"rackId", "@"}, {"uid", "u"}}},
        {"plugins_add", {{"rackId", "micPre"}, {"uid", "@"}}},
        {"headset_fix", {{"target", "@"}}},
        {"voice_model_import", {{"path", "/@"}}},
        {"voice_ambience_import", {{"path", "/@"}}},
        {"sound_import", {{"path", "/@"}}},
        {"backups_import", {{"path", "/@"}}},
        {"hotkey_set", {{"action", {{"action", "@"}}}, {"shortcut", "Ctrl+F1"}}},
        {"anticheat_set_mode", {{"mode", "@"}}},
        {"stacked_fix", {{"target", "@"}}},
        {"stacked_open", {{"target", "@"}}},
        {"replay_play", {{"name", "@"}}},
        {"replay_open", {{"which", "@"}}},
        {"replay_set", {{"path", "trackApps"}, {"value", {"@"}}}},
        {"recording_delete", {{"name", "@"}}},
        {"vmics_set", {{"id", "@"}, {"path", "voice"}, {"value", "clean"}}},
        {"vmics_set", {{"id", "main"}, {"path", "voice"}, {"value", "@"}}},
        {"vmics_set_app", {{"id", "main"}, {"exe", "@"}, {"on", true}}},
        {"vmics_apply_preset", {{"preset", "@"}}},
        {"output_voices_route", {{"exe", "@"}}},
        {"speak_say", {{"text", "hi"}, {"voice", "@"}}},
        {"obs_rules_set", {{"rules", {{"sceneRules", {{{"obsScene", "a"}, {"harmonyPreset", "@"}}}}}}}},
        {"mixer_set_default_output", {{"id", "@"}}},
        {"ducking_delete", {{"id", "@"}}},
        {"channel_assign", {{"exe", "spotify.exe"}, {"channel", "@"}}},
        {"@", json::object()},
    };
    bnk::test::Backend be;
    for (const Row& row : rows) {
        auto r = be.call(with_huge(row.name), with_huge(row.args), std::chrono::seconds(20));
        ASSERT_TRUE(r.answered) << row.name;
        expect_short_refusal(row, r.ok, r.error());
    }
}

TEST(QuotedAnswers, EveryActionQuotesAHugeValueShort) {
    const std::vector<Row> rows = {
        {"action.run", {{"action", "@"}}},
        {"ducking.preset.apply", {{"name", "@"}}},
        {"vmics.preset.apply", {{"preset", "@"}}},
        {"volume.set", {{"target", "@"}, {"value", 50}}},
        {"mixer.channel.assign", {{"channel", "@"}, {"exe", "spotify.exe"}}},
        {"plugins.add", {{"rack", "@"}}},
        {"snapshot.load", {{"name", "@"}}},
        {"reference.select", {{"name", "@"}}},
        {"looper.action", {{"op", "@"}}},
        {"instrument.set", {{"path", "@"}, {"value", 1}}},
        {"takes.master", {{"take", "@"}}},
        {"hpcal.remove", {{"device", "@"}}},
        {"audio.setup.set", {{"path", "@"}}},
        {"mixer.endpoint.mute", {{"id", "@"}, {"mute", true}}},
        {"ducking.delete", {{"id", "@"}}},
        {"@", json::object()},
    };
    bnk::test::Backend be;
    auto hub = be.app().try_state<bnk::automation::LocalApiState>()->hub;
    for (const Row& row : rows) {
        const auto r = bnk::remote::dispatch_command(hub, with_huge(row.name), with_huge(row.args));
        expect_short_refusal(row, r.has_value(), r ? std::string() : r.error().message);
    }
}

}  // namespace
