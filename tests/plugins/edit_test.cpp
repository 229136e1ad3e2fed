// Rack editing through the manager with the real host behind it: what each operation
// changes, what a refused one leaves alone, and how stored slot sets are held back when
// their plug-ins are not catalogued or are blocklisted.
#include "plugins/mod.hpp"
#include "plugins/session.hpp"
#include "plugins/state.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <functional>

namespace bnk::plugins {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Makes the record a scan would have left for a plug-in of kind "internal". The path is
// "internal:" plus the uid, the same string the fixture uses as the cache entry's path, so a
// class, its entry, a slot and a blocklist line all meet on it.
ScannedClass internal_class(const std::string& uid, const std::string& name, const std::string& vendor = "Brannock") {
    ScannedClass c;
    c.kind = "internal";
    c.path = "internal:" + uid;
    c.uid = uid;
    c.name = name;
    c.vendor = vendor;
    c.inputs = c.outputs = 1;
    c.mono_ok = true;
    return c;
}

// Gives each test its own data directory and a manager whose catalogue is written by hand, so no
// scan runs. Rack edits then go through a real host process at BNK_PLUGINHOST_PATH and are stored
// in plugins.json below the directory.
class Editing : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X's in place, so the template has to be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/bnk-edit-XXXXXX";
        dir = mkdtemp(tmpl);
        // Set before the manager exists, because a host process takes its environment from this
        // one when it starts.
        setenv("BNK_PLUGINHOST_INTERNAL", "1", 1);
        auto made = init_plugin_racks(dir, BNK_PLUGINHOST_PATH, {});
        // A failed ASSERT leaves SetUp at once with m still null, which is the case TearDown tests
        // for.
        ASSERT_TRUE(made) << made.error();
        m = *made;
        // Three files with one class each. The delay has its own vendor, so a test can tell that
        // the vendor in a slot came from the catalogue and not from the default argument.
        m->cache.entries = {
            CacheEntry{"internal:gain", 1, 1, {internal_class("gain", "Test gain")}, {}, std::nullopt},
            CacheEntry{"internal:delay", 1, 1, {internal_class("delay", "Test delay", "Acme")}, {}, std::nullopt},
            CacheEntry{"internal:stereo", 1, 1, {internal_class("stereo", "Stereo")}, {}, std::nullopt},
        };
    }
    void TearDown() override {
        // Hosts are ended before their data directory is deleted.
        if (m) shutdown_plugin_hosts(*m);
        fs::remove_all(dir);
    }
    // Returns a copy made under the config lock. A test can keep it across later edits and
    // compare, with no reference left pointing into the guarded config.
    Rack rack(std::size_t i) {
        std::lock_guard g(m->config_m);
        return m->config.racks.at(i);
    }
    // The keys in slot order, which makes an order check a plain vector comparison.
    std::vector<std::uint32_t> keys(std::size_t i) {
        std::vector<std::uint32_t> out;
        for (const auto& s : rack(i).slots) out.push_back(s.key);
        return out;
    }
    // Reads the file afresh on each call. The parse throws if nothing has been written yet, so
    // call it after an edit that stores.
    json stored() {
        std::ifstream f(dir / "plugins.json");
        return json::parse(f);
    }

    fs::path dir;
    std::shared_ptr<PluginManager> m;
};

TEST_F(Editing, AddFindsTheClassByUidOrNameAndPlacesItByIndex) {
    auto a = m->add_slot(0, "gain", std::nullopt, std::nullopt);
    ASSERT_TRUE(a) << a.error();
    auto b = m->add_slot(0, "TEST DELAY", std::nullopt, 0);  // by name, any ASCII case
    ASSERT_TRUE(b) << b.error();
    auto c = m->add_slot(0, "gain", std::string("internal:gain"), 99);  // beyond the end: appended
    ASSERT_TRUE(c) << c.error();
    // Traced: the first add gives [a], the second goes in at index 0 and gives [b, a], and the
    // third asks for 99 and lands at the end, [b, a, c].
    EXPECT_EQ(keys(0), (std::vector<std::uint32_t>{*b, *a, *c}));
    EXPECT_EQ(rack(0).slots[0].uid, "delay");
    EXPECT_EQ(rack(0).slots[0].vendor, "Acme");
    // The file keys racks by name, here micPre for rack 0, while the state value below lists them
    // by index.
    EXPECT_EQ(stored()["racks"]["micPre"]["slots"].size(), 3u);
    // The host runs them all.
    const auto state = plugins_state_value(m->snapshot());
    EXPECT_EQ(state["racks"][0]["status"], "running");
    for (const auto& s : state["racks"][0]["slots"]) EXPECT_EQ(s["loaded"], true) << s.dump();
}

TEST_F(Editing, RefusedEditsChangeNothing) {
    // The rack gets one plug-in first, so a refused edit has something it could damage.
    ASSERT_TRUE(m->add_slot(1, "gain", std::nullopt, std::nullopt));
    const std::uint32_t key = rack(1).slots[0].key;
    struct Case {
        const char* what;
        // Each edit is held as a callable, so it runs inside the loop below and not while the
        // table is being built.
        std::function<std::string()> run;
        std::string error;
    };
    // The cases that pair good arguments with a later bad one matter most: a valid fold with the
    // mode "Next", or a valid fold and mode with a budget of 0.49, must leave fold and mode as
    // they were. So every argument has to be checked before the first is applied. The budgets 0.49
    // and 5.01 lie just outside the accepted ends, and NaN must be refused too although it
    // compares false with both.
    const Case cases[] = {
        {"unknown plug-in", [&] { return m->add_slot(1, "nope", std::nullopt, std::nullopt).error(); },
         "No scanned plugin \"nope\"; scan for plugins first"},
        {"path of another spelling",
         [&] { return m->add_slot(1, "gain", std::string("INTERNAL:gain"), std::nullopt).error(); },
         "No scanned plugin \"gain\"; scan for plugins first"},
        {"remove unknown key", [&] { return m->remove_slot(1, key + 100).error(); },
         "No plugin in slot " + std::to_string(key + 100)},
        {"key of another rack", [&] { return m->move_slot(0, key, 0).error(); }, "No plugin in slot " + std::to_string(key)},
        {"bypass unknown key", [&] { return m->set_bypass(1, 77, BypassRequest::On).error(); }, "No plugin in slot 77"},
        {"bad fold", [&] { return m->configure_rack(1, key, std::string("Left"), std::nullopt, std::nullopt).error(); },
         "fold is sum or left, not \"Left\""},
        {"bad mode after a good fold",
         [&] { return m->configure_rack(1, key, std::string("left"), std::string("Next"), std::nullopt).error(); },
         "mode is same or next, not \"Next\""},
        {"budget too small after good fold and mode",
         [&] { return m->configure_rack(1, key, std::string("left"), std::string("next"), 0.49f).error(); },
         "the wait budget is 0.5..5 ms"},
        {"budget too large", [&] { return m->configure_rack(1, std::nullopt, std::nullopt, std::nullopt, 5.01f).error(); },
         "the wait budget is 0.5..5 ms"},
        {"budget not a number",
         [&] { return m->configure_rack(1, std::nullopt, std::nullopt, std::nullopt, std::nanf("")).error(); },
         "the wait budget is 0.5..5 ms"},
        {"retry unknown key", [&] { return m->retry_slot(1, 5000).error(); }, "No plugin in slot 5000"},
    };
    // Taken after the add, so rack and file already agree on the one slot.
    const Rack before = rack(1);
    const json file_before = stored();
    for (const auto& c : cases) {
        EXPECT_EQ(c.run(), c.error) << c.what;
        // Compared after each case, so a change is pinned to the edit that made it; the file is
        // compared once at the end.
        EXPECT_EQ(rack(1), before) << c.what;
    }
    EXPECT_EQ(stored(), file_before);
}

TEST_F(Editing, ARackHoldsEightAndABlocklistedFileIsRefused) {
    // Repeating one class is allowed, so eight adds of the same plug-in fill the rack and the
    // ninth meets the limit.
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(m->add_slot(2, "stereo", std::nullopt, std::nullopt));
    EXPECT_EQ(m->add_slot(2, "stereo", std::nullopt, std::nullopt).error(), "A rack holds at most 8 plugins");
    {
        std::lock_guard g(m->config_m);
        // The delay stays in the catalogue, so the refusal below comes from the blocklist and not
        // from a failed lookup.
        m->config.blocklist.push_back({"internal:delay", "crashed while scanning", "2026-01-01T00:00:00Z"});
    }
    EXPECT_EQ(m->add_slot(0, "delay", std::nullopt, std::nullopt).error(),
              "Test delay is on the blocklist; retry it under Plugins \u203a Blocklist first");
    EXPECT_TRUE(rack(0).slots.empty());
}

TEST_F(Editing, MoveRemoveBypassAndConfigure) {
    std::vector<std::uint32_t> k;
    for (int i = 0; i < 3; ++i) k.push_back(*m->add_slot(0, "gain", std::nullopt, std::nullopt));
    // Index 5 is past the end of three slots and means last: [k0, k1, k2] becomes [k1, k2, k0].
    ASSERT_TRUE(m->move_slot(0, k[0], 5));
    EXPECT_EQ(keys(0), (std::vector<std::uint32_t>{k[1], k[2], k[0]}));
    // The index is the position in the finished list: k0 moves from the end to place 1, giving
    // [k1, k0, k2].
    ASSERT_TRUE(m->move_slot(0, k[0], 1));
    EXPECT_EQ(keys(0), (std::vector<std::uint32_t>{k[1], k[0], k[2]}));
    ASSERT_TRUE(m->remove_slot(0, k[1]));
    EXPECT_EQ(keys(0), (std::vector<std::uint32_t>{k[0], k[2]}));

    // The result is the bypass state after the call. On gives true for a slot that is already
    // bypassed, so a repeated request does no harm.
    EXPECT_EQ(*m->set_bypass(0, k[2], BypassRequest::Toggle), true);
    EXPECT_EQ(*m->set_bypass(0, k[2], BypassRequest::On), true);
    EXPECT_EQ(*m->set_bypass(0, k[2], BypassRequest::Off), false);
    // The whole rack leaves the path and comes back without a reload.
    auto session = m->running_host(0);
    ASSERT_TRUE(session);
    // Without a key the request is for the rack itself. Its effect is read from the mapping's
    // in-use word, 0 while bypassed and 1 again after.
    EXPECT_EQ(*m->set_bypass(0, std::nullopt, BypassRequest::Toggle), true);
    EXPECT_EQ(m->rack(0).mapping->u32(host::layout::kRackInUseOff).load(), 0u);
    EXPECT_EQ(*m->set_bypass(0, std::nullopt, BypassRequest::Toggle), false);
    EXPECT_EQ(m->rack(0).mapping->u32(host::layout::kRackInUseOff).load(), 1u);
    // The same session pointer as before the two toggles shows that the host was not replaced.
    EXPECT_EQ(m->running_host(0)->get(), session->get());

    // 0.5 ms is the lowest budget accepted, and it reaches the audio side as 500 microseconds.
    ASSERT_TRUE(m->configure_rack(0, k[0], std::string("left"), std::string("next"), 0.5f));
    EXPECT_EQ(rack(0).slots[0].fold, "left");
    EXPECT_EQ(rack(0).mode, "next");
    EXPECT_EQ(m->rack(0).shared->budgetUs.load(), 500u);
    EXPECT_TRUE(m->rack(0).shared->modeNext.load());
    // The gain plug-ins add no latency, so the 10 ms are the one block that next mode runs behind:
    // 480 frames at 48 kHz.
    EXPECT_EQ(plugins_state_value(m->snapshot())["racks"][0]["latencyMs"], 10.0);
}

// The rack's latency follows its slots: with its only plug-in (a delay) removed or
// disabled, or its host gone, the rack has none, where it kept reporting the delay's.
TEST_F(Editing, ARackWithNothingRunningHasNoLatency) {
    // Yields the plug-ins' latency and the rack's total from one snapshot, so the two belong to
    // the same moment.
    const auto figures = [&] {
        const json rack = plugins_state_value(m->snapshot())["racks"][0];
        return std::pair{rack["pluginLatencyMs"].get<double>(), rack["latencyMs"].get<double>()};
    };
    for (const char* how : {"removed", "disabled", "its host ended"}) {
        SCOPED_TRACE(how);
        const std::uint32_t delay = *m->add_slot(0, "delay", std::nullopt, std::nullopt);
        EXPECT_GT(figures().first, 0.0);
        // Equal because the rack's mode adds no block here; in next mode the total would be
        // larger.
        EXPECT_EQ(figures().first, figures().second);
        // The string_view makes this compare text; two char pointers would compare addresses.
        if (how == std::string_view("removed")) {
            ASSERT_TRUE(m->remove_slot(0, delay));
        } else if (how == std::string_view("disabled")) {
            {
                // The inner scope gives the lock back before the load is started.
                std::lock_guard g(m->config_m);
                m->config.racks.micPre.slots[0].disabled = "crashed three times";
            }
            ASSERT_TRUE(PluginHostSession::start_and_load(*m, 0));
        } else {
            // The process is really ended, then the exit is reported by hand with a reason, as for
            // a crash.
            auto host = m->running_host(0);
            ASSERT_TRUE(host);
            (*host)->terminate_and_wait();
            m->on_host_exit(0, "crashed (signal 9)");
        }
        EXPECT_EQ(figures(), std::pair(0.0, 0.0));
        std::lock_guard g(m->config_m);
        // Empties the rack so that the next round's delay is again its only plug-in. The lock is
        // taken after the last call of figures() and lasts to the end of the round.
        m->config.racks.micPre.slots.clear();
    }
}

TEST_F(Editing, StoredSetsLoadOnlyCataloguedPluginsAndKeepTheRestDisabled) {
    {
        std::lock_guard g(m->config_m);
        m->config.blocklist.push_back({"internal:delay", "crashed while scanning", "x"});
    }
    // One slot that may load but carries an old reason, one that is not catalogued and one that is
    // blocklisted. They share key 9, so keys kept from the stored set would collide.
    std::vector<Slot> stored_set = {
        Slot{.key = 9, .kind = "internal", .path = "internal:gain", .uid = "gain", .name = "Test gain", .disabled = std::string("old")},
        Slot{.key = 9, .kind = "vst3", .path = "/tmp/evil.vst3", .uid = "x", .name = "Evil"},
        Slot{.key = 9, .kind = "internal", .path = "internal:delay", .uid = "delay", .name = "Test delay"},
    };
    // Brings the set to ten, two more than a rack holds; the surplus is dropped and the set is
    // still accepted.
    for (int i = 0; i < 7; ++i) stored_set.push_back(stored_set[0]);
    ASSERT_TRUE(m->replace_rack_slots(1, stored_set, true));
    const Rack r = rack(1);
    ASSERT_EQ(r.slots.size(), 8u);
    EXPECT_TRUE(r.bypass);
    // The stored reason "old" is not carried over: the check is made anew, and this plug-in is
    // catalogued and not blocked.
    EXPECT_FALSE(r.slots[0].disabled);
    EXPECT_EQ(r.slots[1].disabled, "Evil is not among the scanned plugins; scan for plugins, then retry it");
    EXPECT_EQ(r.slots[2].disabled, "Test delay is on the blocklist; retry it under Plugins \u203a Blocklist first");
    // Fresh, distinct keys.
    std::set<std::uint32_t> seen;
    // insert reports false for a key already seen.
    for (const auto& s : r.slots) EXPECT_TRUE(seen.insert(s.key).second);
    // A retry of a held-back slot says why and leaves it held back.
    EXPECT_EQ(m->retry_slot(1, r.slots[1].key).error(), *r.slots[1].disabled);
    EXPECT_TRUE(rack(1).slots[1].disabled);
}

TEST_F(Editing, StartUpHoldsBackStoredSlotsThatMayNotLoad) {
    {
        std::lock_guard g(m->config_m);
        // Written straight into the config, past the checks of add_slot, to stand for racks read
        // from disk.
        m->config.racks.micPre.slots = {
            Slot{.key = 1, .kind = "internal", .path = "internal:gain", .uid = "gain", .name = "Test gain"},
            Slot{.key = 2, .kind = "clap", .path = "/opt/x.clap", .uid = "x", .name = "X"},
        };
    }
    check_stored_racks(*m);
    EXPECT_FALSE(rack(0).slots[0].disabled);
    EXPECT_TRUE(rack(0).slots[1].disabled);
    // The check also writes its verdict to plugins.json, not just to memory.
    EXPECT_TRUE(stored()["racks"]["micPre"]["slots"][1]["disabled"].is_string());
}

TEST_F(Editing, ParametersAndEditorsGoThroughTheRunningHost) {
    // No host runs yet, and still the range error comes back, so the value is checked before the
    // host is looked up. The valid 0.5 after it gets as far as the missing host.
    EXPECT_EQ(m->set_param(0, 1, 0, 1.0000001).error(), "a parameter value is 0..1");
    EXPECT_EQ(m->set_param(0, 1, 0, std::nan("")).error(), "a parameter value is 0..1");
    EXPECT_EQ(m->set_param(0, 1, 0, 0.5).error(), "The plugin host for this rack is not running");
    EXPECT_EQ(m->list_rack_params(0, 1).error(), "The plugin host for this rack is not running");
    // The first add also starts the rack's host, so the calls that were refused above now work.
    const std::uint32_t key = *m->add_slot(0, "gain", std::nullopt, std::nullopt);
    auto list = m->list_rack_params(0, key);
    ASSERT_TRUE(list) << list.error();
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0].name, "Gain");
    ASSERT_TRUE(m->set_param(0, key, 0, 0.7777));
    const std::string mic = "plugin.mic." + std::to_string(key);
    // A value path is "plugin", the rack's name, the slot key, then a parameter index or "bypass".
    // The value comes back rounded to three places, 0.7777 as 0.778. The same key under another
    // rack's name, or an unknown parameter, gives nothing.
    EXPECT_EQ(m->path_value(mic + ".0"), json(0.778));
    EXPECT_EQ(m->path_value(mic + ".bypass"), json(false));
    EXPECT_EQ(m->path_value("plugin.speakers." + std::to_string(key) + ".bypass"), std::nullopt);
    EXPECT_EQ(m->path_value(mic + ".9"), std::nullopt);
    // The internal plug-ins have no window: the host's text, and no open editor.
    auto editor = m->open_editor(0, key, true);
    EXPECT_FALSE(editor);
    EXPECT_EQ(plugins_state_value(m->snapshot())["racks"][0]["slots"][0]["editorOpen"], false);
}

}  // namespace
}  // namespace bnk::plugins
