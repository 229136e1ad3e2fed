// Plug-in hosting in the running program on the simulated machine: the manager and its
// supervision thread are up, the sixteen commands and the control API's actions work
// against the real host with its internal test plug-ins, and a crashing plug-in in the
// running mic chain is restarted and reported while the voice goes on, and mixer scenes
// save and put back the speakers rack, never loading what may not run.
#include <gmock/gmock.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "../engine_core/engine_fixture.hpp"
#include "automation/actions.hpp"
#include "automation/localapi.hpp"
#include "midi/bridge.hpp"
#include "plugins/app.hpp"
#include "plugins/mod.hpp"
#include "remote/dispatch.hpp"
#include "support/idle_wait.hpp"

namespace bnk::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Linux keeps each thread's name in /proc/self/task/<tid>/comm, cut to 15 characters, so a longer
// name passed here could never match; bnk-plugins has 11. The kernel ends the name with a newline,
// which getline drops, so an exact comparison works.
bool thread_named(const std::string& name) {
    namespace fs = std::filesystem;
    for (const auto& t : fs::directory_iterator("/proc/self/task")) {
        // A thread may end between the listing and this open. The stream then fails, comm stays
        // empty and the loop goes on to the next thread.
        std::ifstream f(t.path() / "comm");
        std::string comm;
        std::getline(f, comm);
        if (comm == name) return true;
    }
    return false;
}

// Fixture for the tests that go through the program's own commands. It adds two things to the
// simulated engine: the environment switch for the internal plug-ins, and a scan helper that
// returns only once the new catalogue can be used.
class PluginsApp : public EngineOnSim {
protected:
    void SetUp() override {
        // Set before the base SetUp, so that whatever it starts already finds the variable in its
        // environment. Nothing here unsets it, so it holds for the later tests of the same process
        // too.
        setenv("BNK_PLUGINHOST_INTERNAL", "1", 1);
        EngineOnSim::SetUp();
    }
    // Scans one internal plug-in into the catalogue (the retry of one file).
    void scan_in(const std::string& path) {
        // Cleared before the call and not after it: the scan may be over by the time the call
        // returns, and the events of an earlier scan would otherwise end the wait at once.
        backend->clear_events();
        auto s = call("plugins_scan_retry", {{"path", path}});
        ASSERT_TRUE(s.ok) << s.text;
        // The final progress goes out before the cache is replaced; the state follows it.
        const bool done = bnk::test::eventually(
            [&] {
                // Starts at false on each poll because each poll walks the whole event list again.
                // Only a state that follows the scan's end counts: with state, scan running, scan
                // ended, state, the first is passed over and the fourth gives true.
                bool ended = false;
                for (const auto& e : backend->events()) {
                    if (e.name == "plugins:scan" && e.value()["running"] == false) ended = true;
                    else if (ended && e.name == "plugins:state") return true;
                }
                return false;
            },
            60s);  // past the scan's own 30 s limit for a file
        // FAIL leaves this helper only, not the test that called it. The test is marked as failed
        // but runs on, so its own checks on the catalogue follow.
        if (!done) FAIL() << "the scan of " << path << " did not end";
    }
    // Racks go by position: 0 is micPre, 1 micPost, 2 speakers. The index must be in range, since
    // operator[] on a const json array does not check it.
    json rack(const json& state, std::size_t i) { return state["racks"][i]; }
};

TEST_F(PluginsApp, HostingRunsWithItsSupervisionAndAnswersItsCommands) {
    auto s = call("plugins_state");
    ASSERT_TRUE(s.ok) << s.text;
    EXPECT_EQ(s.value["hostAvailable"], true);
    ASSERT_EQ(s.value["racks"].size(), 3u);
    EXPECT_EQ(rack(s.value, 2)["label"], "Speakers");
    // Checked on the raw text because a parsed nlohmann json object sorts its keys. Only the text
    // shows that racks comes first and that id stands before label.
    EXPECT_THAT(s.text, ::testing::StartsWith(R"({"racks":[{"id":"micPre","label":"Mic: before the voice")"));
    // Supervision's thread names itself once it runs, which the start does not wait for.
    EXPECT_TRUE(bnk::test::eventually([] { return thread_named("bnk-plugins"); }));
    EXPECT_TRUE(backend->wait_event("plugins:state"));
    // The meters have three entries even though this test has put no plug-in in any rack.
    auto meters = call("plugins_meters");
    ASSERT_TRUE(meters.ok);
    EXPECT_EQ(meters.value.size(), 3u);
}

TEST_F(PluginsApp, ScanAddEditParametersAndRemoveThroughTheCommands) {
    scan_in("internal:gain");
    scan_in("internal:abortload");  // crashes its scan child: blocklisted
    auto cat = call("plugins_catalog");
    ASSERT_TRUE(cat.ok);
    // One entry after two scans: the file that crashed its scan adds nothing, and scanning a
    // single file leaves the entries of the earlier scan in place.
    ASSERT_EQ(cat.value.size(), 1u);
    EXPECT_EQ(cat.value[0]["name"], "Test gain");
    auto st = call("plugins_state");
    ASSERT_EQ(st.value["blocklist"].size(), 1u);
    EXPECT_EQ(st.value["blocklist"][0]["path"], "internal:abortload");
    EXPECT_THAT(st.value["blocklist"][0]["reason"].get<std::string>(), ::testing::StartsWith("crashed while scanning"));

    // Here mic is accepted for micPre, and a null path or index counts as not given: the uid alone
    // finds the plug-in. The reply arrives with the slot already loaded and the rack running.
    auto add = call("plugins_add", {{"rackId", "mic"}, {"uid", "gain"}, {"path", nullptr}, {"index", nullptr}});
    ASSERT_TRUE(add.ok) << add.text;
    const json slot = rack(add.value, 0)["slots"][0];
    EXPECT_EQ(slot["loaded"], true);
    EXPECT_EQ(rack(add.value, 0)["status"], "running");
    // The key names the slot in all the calls below. Its position would not do, as the next add
    // and the move both change it.
    const std::uint64_t key = slot["key"];
    // Inserting at 0 pushes the first slot to position 1. The uid given is really the catalogue
    // name in another case (Test Gain for Test gain), so the lookup takes names too and ignores
    // their case.
    ASSERT_TRUE(call("plugins_add", {{"rackId", "micPre"}, {"uid", "Test Gain"}, {"index", 0}}).ok);

    auto params = call("plugins_params", {{"rackId", "micPre"}, {"key", key}});
    ASSERT_TRUE(params.ok) << params.text;
    ASSERT_EQ(params.value.size(), 1u);
    // 0.25 has an exact binary form, so it comes back equal even if it passes through a float on
    // its way to the host.
    auto set = call("plugins_set_param", {{"rackId", "micPre"}, {"key", key}, {"id", 0}, {"value", 0.25}});
    ASSERT_TRUE(set.ok) << set.text;
    EXPECT_EQ(set.value["value"], 0.25);

    // The slot went from position 0 to 1 with the second add; this brings it back to 0, and the
    // check shows that its key stayed the same.
    auto moved = call("plugins_move", {{"rackId", "micPre"}, {"key", key}, {"index", 0}});
    ASSERT_TRUE(moved.ok) << moved.text;
    EXPECT_EQ(rack(moved.value, 0)["slots"][0]["key"], key);
    auto bypassed = call("plugins_bypass", {{"rackId", "micPre"}, {"key", key}, {"on", true}});
    EXPECT_EQ(rack(bypassed.value, 0)["slots"][0]["bypass"], true);
    // Without a key the request is for the whole rack, and without a value for on it flips the
    // present state, here from off to on. A bypassed rack also reports that it is not engaged.
    auto whole = call("plugins_bypass", {{"rackId", "micPre"}});
    EXPECT_EQ(rack(whole.value, 0)["bypass"], true);
    EXPECT_EQ(rack(whole.value, 0)["engaged"], false);
    auto conf = call("plugins_configure", {{"rackId", "micPre"}, {"mode", "next"}, {"budgetMs", 1.5}});
    ASSERT_TRUE(conf.ok) << conf.text;
    EXPECT_EQ(rack(conf.value, 0)["mode"], "next");
    EXPECT_EQ(rack(conf.value, 0)["budgetMs"], 1.5);

    // A command with bad arguments and the start of the error it must give; what follows that
    // start in the message is left open.
    struct Refused {
        const char* command;
        json args;
        std::string error;
    };
    // Rack names are matched with their case, unlike plug-in names. A key of 3.0 or -1 fails as an
    // argument before any slot is looked up, while a proper key in the wrong rack gets as far as
    // the missing slot. The name post is accepted, so that row fails on the host, which never
    // started because the rack is empty.
    const Refused refused[] = {
        {"plugins_add", {{"rackId", "MicPre"}, {"uid", "gain"}}, "\"MicPre\" is not a rack (micPre, micPost or speakers)"},
        {"plugins_add", {{"rackId", ""}, {"uid", "gain"}}, "\"\" is not a rack (micPre, micPost or speakers)"},
        {"plugins_remove", {{"rackId", "mic"}, {"key", 3.0}}, "invalid args `key` for command `plugins_remove`"},
        {"plugins_remove", {{"rackId", "mic"}, {"key", -1}}, "invalid args `key` for command `plugins_remove`"},
        {"plugins_remove", {{"rackId", "speakers"}, {"key", key}}, "No plugin in slot " + std::to_string(key)},
        {"plugins_set_param", {{"rackId", "mic"}, {"key", key}, {"id", 0}, {"value", 2}}, "a parameter value is 0..1"},
        {"plugins_set_param", {{"rackId", "post"}, {"key", key}, {"id", 0}, {"value", 0.5}},
         "The plugin host for this rack is not running"},
        {"plugins_configure", {{"rackId", "mic"}, {"budgetMs", 9}}, "the wait budget is 0.5..5 ms"},
        {"plugins_move", {{"rackId", "mic"}, {"key", key}}, "command plugins_move missing required key index"},
        {"plugins_folders_set", {{"folders", "/opt"}}, "invalid args `folders` for command `plugins_folders_set`"},
    };
    // Taken before the refusals and compared whole after them, so that a command which changes
    // part of a rack and then refuses would show up.
    const json before = call("plugins_state").value;
    for (const auto& r : refused) {
        auto c = call(r.command, r.args);
        ASSERT_FALSE(c.ok) << r.command << " " << r.args.dump();
        EXPECT_THAT(c.error(), ::testing::StartsWith(r.error)) << r.command << " " << r.args.dump();
    }
    EXPECT_EQ(call("plugins_state").value["racks"], before["racks"]);

    // Blank entries go, and a repeat goes only when it directly follows its twin. Six entries
    // become three: the two blanks and the second /opt/vst drop out, while the last /opt/vst stays
    // because /srv/vst stands between.
    auto folders = call("plugins_folders_set", {{"folders", json::array({"", "  ", "/opt/vst", "/opt/vst", "/srv/vst", "/opt/vst"})}});
    ASSERT_TRUE(folders.ok) << folders.text;
    EXPECT_EQ(folders.value["folders"], json::array({"/opt/vst", "/srv/vst", "/opt/vst"}));
    auto unblocked = call("plugins_blocklist_remove", {{"path", "internal:abortload"}});
    EXPECT_TRUE(unblocked.value["blocklist"].empty());

    // Two slots are left at this point; removing the first by its key leaves the copy that was
    // added by name.
    ASSERT_TRUE(call("plugins_remove", {{"rackId", "mic"}, {"key", key}}).ok);
    auto last = call("plugins_state").value;
    ASSERT_EQ(rack(last, 0)["slots"].size(), 1u);
    // The edits are kept for the next start.
    std::ifstream f(backend->data_dir() / "plugins.json");
    // The file is read straight after the commands return, so an edit has to be on disk before its
    // reply; a half-written file would make the parse throw.
    EXPECT_EQ(json::parse(f)["racks"]["micPre"]["slots"].size(), 1u);
}

TEST_F(PluginsApp, AClapEffectIsScannedAddedAndDriven) {
    scan_in(BNK_TEST_CLAP_GAIN);
    auto cat = call("plugins_catalog");
    ASSERT_TRUE(cat.ok);
    // One scanned file gives two entries, since a single CLAP file can hold several plug-ins.
    ASSERT_EQ(cat.value.size(), 2u) << cat.text;
    EXPECT_EQ(cat.value[1]["name"], "Test CLAP Gain");
    EXPECT_EQ(cat.value[1]["kind"], "clap");
    EXPECT_EQ(cat.value[1]["uid"], "org.brannock.test.gain");

    auto add = call("plugins_add", {{"rackId", "mic"}, {"uid", "org.brannock.test.gain"}, {"path", BNK_TEST_CLAP_GAIN}});
    ASSERT_TRUE(add.ok) << add.text;
    const json slot = rack(add.value, 0)["slots"][0];
    EXPECT_EQ(slot["loaded"], true) << add.text;
    EXPECT_EQ(rack(add.value, 0)["status"], "running");
    const std::uint64_t key = slot["key"];
    auto params = call("plugins_params", {{"rackId", "micPre"}, {"key", key}});
    ASSERT_TRUE(params.ok) << params.text;
    ASSERT_EQ(params.value.size(), 1u);
    EXPECT_EQ(params.value[0]["name"], "Gain");
    // The 7 is the parameter's id and not its position: the list has only one entry. A caller has
    // to take ids from the parameter list and not count them.
    auto set = call("plugins_set_param", {{"rackId", "micPre"}, {"key", key}, {"id", 7}, {"value", 0.25}});
    ASSERT_TRUE(set.ok) << set.text;
    EXPECT_EQ(set.value["value"], 0.25);
}

TEST_F(PluginsApp, AVst3EffectIsScannedAddedAndDriven) {
    scan_in(BNK_TEST_VST3_GAIN);
    auto cat = call("plugins_catalog");
    ASSERT_TRUE(cat.ok);
    ASSERT_EQ(cat.value.size(), 2u) << cat.text;  // the gain and Odd; the instrument is skipped
    // A VST3 class id is 16 bytes, written here as 32 hex digits. The json comparison below goes
    // by the string's content, not by its pointer.
    constexpr const char* kUid = "4272616E6E6F636B565354334761696E";
    // Looked up by uid, so that the order of the two entries does not matter. The check on the
    // next line must come before gain is dereferenced.
    auto gain = std::find_if(cat.value.begin(), cat.value.end(), [&](const json& c) { return c["uid"] == kUid; });
    ASSERT_NE(gain, cat.value.end()) << cat.text;
    EXPECT_EQ((*gain)["name"], "Test VST3 Gain");
    EXPECT_EQ((*gain)["kind"], "vst3");

    auto add = call("plugins_add", {{"rackId", "mic"}, {"uid", kUid}, {"path", BNK_TEST_VST3_GAIN}});
    ASSERT_TRUE(add.ok) << add.text;
    const json slot = rack(add.value, 0)["slots"][0];
    EXPECT_EQ(slot["loaded"], true) << add.text;
    EXPECT_EQ(rack(add.value, 0)["status"], "running");
    const std::uint64_t key = slot["key"];
    auto params = call("plugins_params", {{"rackId", "micPre"}, {"key", key}});
    ASSERT_TRUE(params.ok) << params.text;
    ASSERT_EQ(params.value.size(), 1u);
    EXPECT_EQ(params.value[0]["name"], "Gain");
    auto set = call("plugins_set_param", {{"rackId", "micPre"}, {"key", key}, {"id", 7}, {"value", 0.25}});
    ASSERT_TRUE(set.ok) << set.text;
    EXPECT_EQ(set.value["value"], 0.25);
    // The text is in the plug-in's own unit, not the 0..1 value that was set: 0.25 reads as 0.50
    // x.
    EXPECT_EQ(set.value["text"], "0.50 x");
}

TEST_F(PluginsApp, TheControlApiServesEveryPluginAction) {
    scan_in("internal:gain");
    auto hub = backend->app().try_state<automation::LocalApiState>()->hub;
    // Sends one action to the control API's dispatcher. A refusal comes back in the result as a
    // message and a status and is not thrown, so the table below can check both.
    auto run = [&](std::string_view name, const json& args) {
        return while_time_moves(*audio, [&] { return remote::dispatch_command(hub, name, args); });
    };
    auto added = run("plugins.add", {{"rack", "speakers"}, {"uid", "gain"}});
    ASSERT_TRUE(added) << added.error().message;
    const std::uint64_t key = (*added)["state"]["racks"][2]["slots"][0]["key"];
    // One action and its outcome. Without an error the action must succeed; otherwise the message
    // must start with the error and the status must match, which is 400 for each row here.
    struct Case {
        const char* action;
        json args;
        std::optional<std::string> error;  // none: success
        unsigned status = 400;
    };
    // The rows run in order on the same rack, so their order counts: the slot added above must
    // last through the move, parameter and editor rows, and its removal comes at the end. The scan
    // accepts "yes" for full, whereas bypass insists on a real true or false.
    const Case cases[] = {
        {"plugins.state", json::object(), std::nullopt},
        {"plugins.catalog", json::object(), std::nullopt},
        {"plugins.scan", {{"full", "yes"}}, std::nullopt},
        {"plugins.add", {{"rack", "MicPre"}, {"uid", "x"}}, "\"rack\" is micPre, micPost or speakers, not \"MicPre\""},
        {"plugins.add", {{"rack", "micPre"}, {"uid", "x"}}, "No scanned plugin \"x\"; scan for plugins first"},
        {"plugins.move", {{"rack", "speakers"}, {"key", key}}, "missing \"index\""},
        {"plugins.move", {{"rack", "speakers"}, {"key", key}, {"index", 0}}, std::nullopt},
        {"plugins.bypass", {{"rack", "speakers"}, {"on", "yes"}}, "\"on\" must be true or false"},
        {"plugins.bypass", {{"rack", "speakers"}}, std::nullopt},
        {"plugins.configure", {{"rack", "micPost"}}, "nothing to change: give fold, mode or budgetMs"},
        {"plugins.configure", {{"rack", "micPost"}, {"budgetMs", 9}}, "the wait budget is 0.5..5 ms"},
        {"plugins.configure", {{"rack", "micPost"}, {"fold", 3}, {"mode", "next"}}, std::nullopt},
        {"plugins.retry", {{"rack", "speakers"}, {"key", 999}}, "No plugin in slot 999"},
        {"plugins.params", {{"rack", "speakers"}, {"key", key}}, std::nullopt},
        {"plugins.setParam", {{"rack", "speakers"}, {"key", key}, {"param", 0}}, "missing \"value\""},
        {"plugins.setParam", {{"rack", "speakers"}, {"key", key}, {"param", 0}, {"value", 0.5}}, std::nullopt},
        {"plugins.setParam", {{"rack", "speakers"}, {"key", key}, {"param", 0}, {"value", 1.5}}, "a parameter value is 0..1"},
        {"plugins.editor", {{"rack", "speakers"}, {"key", key}}, "Test gain has no window of its own; use the parameter list"},
        {"plugins.remove", {{"rack", "speakers"}, {"key", key}}, std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = run(c.action, c.args);
        if (!c.error) {
            EXPECT_TRUE(r) << c.action << " " << c.args.dump() << ": " << (r ? "" : r.error().message);
            continue;
        }
        // Has to stop the test on an unexpected success, because the two lines after it read an
        // error that would not exist.
        ASSERT_FALSE(r) << c.action << " " << c.args.dump();
        EXPECT_THAT(r.error().message, ::testing::StartsWith(*c.error)) << c.action;
        EXPECT_EQ(r.error().status, c.status) << c.action;
    }
}

TEST_F(PluginsApp, HotkeyActionsAndMidiPathsReachTheRunningRacks) {
    scan_in("internal:gain");
    auto hub = backend->app().try_state<automation::LocalApiState>()->hub;
    auto api = [&](std::string_view name, const json& args) {
        return while_time_moves(*audio, [&] { return remote::dispatch_command(hub, name, args); });
    };
    auto added = api("plugins.add", {{"rack", "micPre"}, {"uid", "gain"}});
    ASSERT_TRUE(added) << added.error().message;
    const std::uint64_t key = (*added)["state"]["racks"][0]["slots"][0]["key"];
    // Reads the flag from a fresh state on each call: the slot's own when a slot is given,
    // otherwise the rack's. EXPECT is used because a fatal assertion cannot stand in a lambda that
    // returns a value.
    auto bypass = [&](std::size_t r, std::optional<std::size_t> slot) {
        auto s = api("plugins.state", json::object());
        EXPECT_TRUE(s) << s.error().message;
        const json rk = (*s)["state"]["racks"][r];
        return slot ? rk["slots"][*slot]["bypass"] : rk["bypass"];
    };
    // Only the engine is set; the plug-in actions reach the racks with that alone.
    automation::ActionContext ctx;
    ctx.engine = engine;
    auto act = [&](automation::ActionId id) {
        return while_time_moves(*audio, [&] { return automation::run_action(ctx, automation::Action{id}, true); });
    };
    using automation::ActionId;
    // Each action with the rack and slot whose flag it must flip. The action's number counts from
    // 1 and the slot from 0, so PluginMic1Bypass belongs to slot 0.
    const struct {
        ActionId id;
        std::size_t rack;
        std::optional<std::size_t> slot;
    } toggles[] = {{ActionId::PluginMic1Bypass, 0, 0}, {ActionId::PluginsBypassMic, 0, std::nullopt},
                   {ActionId::PluginsBypassSpeakers, 2, std::nullopt}};
    // Each action runs twice. The first run must change the flag and the second must put it back,
    // so no row depends on the starting value or disturbs the next.
    for (const auto& t : toggles) {
        const json before = bypass(t.rack, t.slot);
        auto r = act(t.id);
        ASSERT_TRUE(r) << automation::Action{t.id}.name() << ": " << r.error();
        EXPECT_NE(bypass(t.rack, t.slot), before) << automation::Action{t.id}.name();
        ASSERT_TRUE(act(t.id));
        EXPECT_EQ(bypass(t.rack, t.slot), before) << automation::Action{t.id}.name();
    }
    // A slot number past the rack's plug-ins is refused, never a silent success.
    EXPECT_FALSE(act(ActionId::PluginMic2Bypass));

    // MIDI: the same slot's parameter by its path, clamped to 0..1.
    auto bridge = midi::make_app_bridge(engine, nullptr, nullptr, nullptr, {});
    // The path is made of the rack id, the slot's key and the parameter's id, joined by dots. With
    // key 5 it reads plugin.micPre.5.0. Going by key, it still points at the same plug-in after a
    // move.
    const std::string path = "plugin.micPre." + std::to_string(key) + ".0";
    // The bridge pulls 1.5 down to 1.0 and succeeds, whereas the control API refuses the same
    // value as outside 0..1.
    auto set = while_time_moves(*audio, [&] { return bridge->set_param(path, 1.5f); });
    ASSERT_TRUE(set) << set.error();
    auto value = while_time_moves(*audio, [&] { return bridge->param_value(path); });
    ASSERT_TRUE(value);
    EXPECT_FLOAT_EQ(*value, 1.0f);
    ASSERT_TRUE(while_time_moves(*audio, [&] { return bridge->set_param(path, 0.25f); }));
    // The fallback of -1 lies outside the parameter's range, so a missing value fails the
    // comparison and does not throw.
    EXPECT_FLOAT_EQ(while_time_moves(*audio, [&] { return bridge->param_value(path); }).value_or(-1.0f), 0.25f);
    // The same path with bypass at its end is a switch. It refuses a float, even 1.0, and does not
    // round it to true.
    EXPECT_EQ(bridge->set_param("plugin.micPre." + std::to_string(key) + ".bypass", 1.0f).error(),
              "bypass needs true or false");
    // A key that no slot has gives no value to read and an error on writing, so a mapping left
    // over from a removed plug-in does not pass unnoticed.
    EXPECT_FALSE(bridge->param_value("plugin.micPre.999.0"));
    EXPECT_FALSE(bridge->set_param("plugin.micPre.999.0", 0.5f));
}

TEST_F(PluginsApp, ScenesKeepTheSpeakersPluginsAndNeverLoadWhatMayNotRun) {
    scan_in("internal:gain");
    auto add = call("plugins_add", {{"rackId", "speakers"}, {"uid", "gain"}});
    ASSERT_TRUE(add.ok) << add.text;
    // The reply is the stored scene itself; it is kept because the unscanned case further down is
    // built from it.
    auto saved = call("scene_save", {{"name", "Live"}});
    ASSERT_TRUE(saved.ok) << saved.text;
    ASSERT_EQ(saved.value["plugins"]["slots"].size(), 1u) << saved.text;
    EXPECT_EQ(saved.value["plugins"]["slots"][0]["path"], "internal:gain");
    EXPECT_EQ(saved.value["plugins"]["bypass"], false);

    auto speakers = [&] { return rack(call("plugins_state").value, 2); };
    // Read again at each use, so the test does not rely on a slot keeping its key when a scene is
    // applied.
    auto slot_key = [&] { return speakers()["slots"][0]["key"].get<std::uint64_t>(); };
    ASSERT_TRUE(call("plugins_remove", {{"rackId", "speakers"}, {"key", slot_key()}}).ok);
    ASSERT_TRUE(speakers()["slots"].empty());
    // The rack is empty now, so the slot that appears below can only come from the scene.
    auto applied = call("scene_apply", {{"name", "Live"}});
    ASSERT_TRUE(applied.ok) << applied.text;
    EXPECT_TRUE(applied.value["errors"].empty()) << applied.text;
    EXPECT_GE(applied.value["applied"].get<int>(), 1);
    ASSERT_EQ(speakers()["slots"].size(), 1u);
    EXPECT_EQ(speakers()["slots"][0]["loaded"], true) << speakers().dump();

    // Quarantined after crashing (what supervision does): a scene naming it keeps it held.
    {
        // Only the configuration is marked, under the mutex that guards it. The block ends before
        // the next command, which needs that same configuration and could otherwise wait for a
        // lock this thread still holds.
        auto m = plugins::plugin_manager();
        std::lock_guard g(m->config_m);
        m->config.racks.speakers.slots[0].disabled = plugins::quarantine_text();
    }
    ASSERT_TRUE(call("scene_save", {{"name", "Held"}}).ok);
    // Live was saved while the slot was healthy and carries no mark. Applying it must still not
    // lift the quarantine, or changing scenes would bring a crashing plug-in back.
    ASSERT_TRUE(call("scene_apply", {{"name", "Live"}}).ok);
    EXPECT_EQ(speakers()["slots"][0]["disabled"], plugins::quarantine_text()) << speakers().dump();
    EXPECT_EQ(speakers()["slots"][0]["loaded"], false);
    // Retried, it loads again; the scene saved while it was held keeps it held.
    ASSERT_TRUE(call("plugins_retry", {{"rackId", "speakers"}, {"key", slot_key()}}).ok);
    ASSERT_EQ(speakers()["slots"][0]["loaded"], true) << speakers().dump();
    // The reverse case: the slot is healthy and the scene holds the mark. The mark wins again, so
    // a slot is held when either side says so.
    ASSERT_TRUE(call("scene_apply", {{"name", "Held"}}).ok);
    EXPECT_EQ(speakers()["slots"][0]["disabled"], plugins::quarantine_text()) << speakers().dump();

    // A scene file naming a plug-in that was never scanned: the slot is kept, not loaded.
    json odd = saved.value;
    // Only the path and kind are changed besides the scene's name. The plug-in's own name stays,
    // which is why the message below speaks of Test gain and not of the odd file.
    odd["name"] = "Odd";
    odd["plugins"]["slots"][0]["path"] = (backend->home() / "odd.clap").string();
    odd["plugins"]["slots"][0]["kind"] = "clap";
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // scene is applied. An ofstream creates no directories; the scenes folder is there from the
    // earlier saves.
    std::ofstream(backend->data_dir() / "scenes" / "Odd.json") << odd.dump();
    auto odd_applied = call("scene_apply", {{"name", "Odd"}});
    // The scene as a whole applies without an error; the slot that may not run says why in its own
    // disabled text.
    ASSERT_TRUE(odd_applied.ok) << odd_applied.text;
    const json held = speakers();
    ASSERT_EQ(held["slots"].size(), 1u);
    EXPECT_EQ(held["slots"][0]["loaded"], false);
    EXPECT_EQ(held["slots"][0]["disabled"], "Test gain is not among the scanned plugins; scan for plugins, then retry it");
    // No slot in the rack can be loaded, so its host is not reported as running.
    EXPECT_NE(held["status"], "running") << held.dump();
}

TEST_F(PluginsApp, ACrashingPluginInTheRunningChainRestartsAndTheVoiceGoesOn) {
    scan_in("internal:abort:20");
    // Started before the plug-in is added, so that the crash happens in a chain that is already
    // running.
    ASSERT_TRUE(call("engine_start").ok);
    backend->clear_events();
    auto add = call("plugins_add", {{"rackId", "micPre"}, {"uid", "abort:20"}});
    ASSERT_TRUE(add.ok) << add.text;
    // Device time at its own pace, so that blocks reach the host and it dies on one.
    std::optional<Event> crash;
    (void)bnk::test::eventually(
        [&] {
            audio->advance(10ms);
            std::this_thread::sleep_for(5ms);  // with the poll's own 5 ms, about the device's pace
            // The wait ends at the first poll that sees a crash. With polls some 10 ms apart and
            // at least 500 ms before a restart, a second crash cannot slip in and replace the
            // first.
            for (const auto& e : backend->events())
                if (e.name == "plugins:crash") crash = e;
            return crash.has_value();
        },
        60s);
    ASSERT_TRUE(crash) << "no crash reported";
    const json c = crash->value();
    EXPECT_EQ(c["rack"], "micPre");
    EXPECT_EQ(c["reason"], "crashed (signal 6)");
    EXPECT_EQ(c["name"], "Test abort");
    // The first step of the back-off, which goes on with 1000 and 2000 ms. Signal 6 above is
    // SIGABRT on Linux.
    EXPECT_EQ(c["retryInMs"], 500);
    EXPECT_EQ(plugins::crash_notice_text(c),
              "The plugin \"Test abort\" crashed (signal 6). Its rack plays without plugins for a moment and restarts "
              "with your settings.");
    // The end after which no restart comes says so instead.
    json last = c;
    // A null retry time is how the event says that no restart follows. Changing this one field is
    // enough to switch the notice to its other wording.
    last["retryInMs"] = nullptr;
    EXPECT_EQ(plugins::crash_notice_text(last),
              "The plug-in host crashed 5 times in a row, so Brannock stopped restarting it. Retry it from the Plugins "
              "card.");
    // The crash is in the repair history, in the same words.
    auto w = call("watchdog_status");
    ASSERT_TRUE(w.ok) << w.text;
    bool journalled = false;
    // The history may hold other entries as well, so one that matches in all five fields is
    // searched for and no position is assumed.
    for (const auto& h : w.value["history"])
        if (h["kind"] == "plugins" && h["trigger"] == "plugins" && h["message"] == plugins::crash_notice_text(c) &&
            h["fixed"] == false && h["ok"] == true)
            journalled = true;
    EXPECT_TRUE(journalled) << w.value["history"].dump();
    // The chain kept running through it.
    EXPECT_EQ(status()["running"], true);
}

}  // namespace
}  // namespace bnk::test
