// The editor request and the pump's window steps on the simulated machine's windows,
// with a unit that records what the host asks of its editor.
#include "plugins/host/commands.hpp"
#include "plugins/host/editor.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace bnk::plugins::host {
namespace {

using nlohmann::json;

// Drives the host's editor command and its event pump against simulated windows, with no real
// display or plug-in. EditorUnit writes the calls it receives into a list owned by the rig and
// hands queued events to the pump. EditorRig builds a rack with two slots and keeps raw pointers
// to the objects the rack owns, so a test can steer them and then look at windows, calls and
// written lines. Requests act at once, while window actions and plug-in events take effect when
// pump_events runs, so tests queue first, pump, and then check.
struct EditorUnit final : PluginUnit {
    std::vector<std::string>* calls;
    std::pair<std::uint32_t, std::uint32_t> size{500, 300};
    std::optional<std::string> refuse;
    std::vector<UnitEvent> pending;
    explicit EditorUnit(std::vector<std::string>* c) : calls(c) {}

    std::vector<ParamInfo> params() override { return {}; }
    Result<ParamInfo> set_param(std::uint32_t, double) override { return fail("no"); }
    Result<std::vector<std::uint8_t>> save_state() override { return std::vector<std::uint8_t>{}; }
    Status load_state(std::span<const std::uint8_t>) override { return {}; }
    std::uint32_t latency() override { return 0; }
    bool has_editor() override { return true; }
    // The call is recorded before the refusal is checked, so a refused open also shows up in
    // calls. The parent pointer is logged as a number to be compared with the window's handle.
    Result<std::pair<std::uint32_t, std::uint32_t>> open_editor(void* parent) override {
        calls->push_back("open " + std::to_string(reinterpret_cast<std::uintptr_t>(parent)));
        if (refuse) return fail(*refuse);
        return size;
    }
    void close_editor() override { calls->push_back("close"); }
    void resize_editor(std::uint32_t w, std::uint32_t h) override {
        calls->push_back("resize " + std::to_string(w) + "x" + std::to_string(h));
    }
    // Appends to out rather than replacing it, and empties the queue, so a queued event is
    // delivered by one pump and not repeated by the next.
    void take_events(std::vector<UnitEvent>& out) override {
        out.insert(out.end(), pending.begin(), pending.end());
        pending.clear();
    }
    Status activate() override { return {}; }
};

struct EditorRig {
    EditorRig() {
        auto m = PluginAudioMapping::create("editor-test", 1);
        EXPECT_TRUE(m) << m.error();
        rack = std::make_unique<HostRack>(std::make_shared<AudioLink>(), *m, 1,
                                          [this](const json& line) { lines.push_back(line); });
        auto sim = std::make_unique<platform::SimEditorWindows>();
        // The raw pointer is taken before the move, because sim is null afterwards. The rack owns
        // the windows, and the pointer is valid while the rack keeps them.
        windows = sim.get();
        rack->windows = std::move(sim);
        // Slot 4 has an editor and slot 9 has none. The rig's unit pointer refers to slot 4, which
        // is where tests set refusals and queue events.
        for (std::uint32_t key : {4u, 9u}) {
            auto s = std::make_unique<HostSlot>();
            s->key = key;
            s->name = key == 4 ? "Verb" : "Plain";
            s->has_editor = key == 4;
            auto u = std::make_unique<EditorUnit>(&calls);
            if (key == 4) unit = u.get();
            s->unit = std::move(u);
            s->cells = std::make_shared<SlotCells>();
            rack->slots.push_back(std::move(s));
        }
    }
    // Flattens success and failure into one JSON value: the result itself, or the error text as a
    // string. A test can then compare either with a single EXPECT_EQ.
    json editor(json req) {
        req["cmd"] = "editor";
        auto r = handle_request(*rack, req);
        return r ? *r : json(r.error());
    }
    std::unique_ptr<HostRack> rack;
    platform::SimEditorWindows* windows = nullptr;
    EditorUnit* unit = nullptr;
    std::vector<std::string> calls;
    std::vector<json> lines;
};

TEST(EditorWindows, OpenPlacesOwnsSizesAndRaisesOnce) {
    struct Case {
        json extra;
        std::optional<std::pair<std::int32_t, std::int32_t>> at;
        std::uint64_t owner;
    };
    // A position needs both integers. In the last case 4294967396 is 2^32 + 100, so x becomes 100.
    const Case cases[] = {
        {{{"x", 100}, {"y", -20}, {"owner", 77}}, std::pair{100, -20}, 77},
        {{{"x", 100}}, std::nullopt, 0},                              // only x: default place
        {{{"x", 1.5}, {"y", 2}, {"owner", "5"}}, std::nullopt, 0},    // not integers: absent
        {{{"x", 4294967396LL}, {"y", 0}}, std::pair{100, 0}, 0},       // the low 32 bits
    };
    for (const auto& c : cases) {
        EditorRig rig;
        json req = c.extra;
        req["key"] = 4;
        EXPECT_EQ(rig.editor(req), (json{{"height", 300}, {"open", true}, {"width", 500}})) << c.extra.dump();
        ASSERT_EQ(rig.windows->windows.size(), 1u);
        const auto& [handle, w] = *rig.windows->windows.begin();
        EXPECT_EQ(w.options.title, "Verb - Brannock");
        // The window is created at 640x400 before the plug-in's size is known. After open_editor
        // returns 500x300 the window takes that size, which is checked below.
        EXPECT_EQ(w.options.width, 640u);
        EXPECT_EQ(w.options.height, 400u);
        EXPECT_EQ(w.options.at, c.at) << c.extra.dump();
        EXPECT_EQ(w.options.owner, c.owner) << c.extra.dump();
        EXPECT_EQ(std::pair(w.width, w.height), std::pair(500u, 300u));
        EXPECT_EQ(rig.calls, (std::vector<std::string>{"open " + std::to_string(handle)}));
        // Again: the stored size, the same window brought forward.
        EXPECT_EQ(rig.editor({{"key", 4}, {"x", 1}, {"y", 1}})["width"], 500);
        EXPECT_EQ(rig.windows->created, 1u);
        EXPECT_EQ(rig.windows->windows.begin()->second.raised, 2);
        // Its own size change comes back from the window and is not passed on.
        pump_events(*rig.rack);
        EXPECT_EQ(rig.calls.size(), 1u);
    }
}

TEST(EditorWindows, RefusalsLeaveNoWindow) {
    EditorRig rig;
    EXPECT_EQ(rig.editor({{"key", 9}}), "Plain has no window of its own; use the parameter list");
    EXPECT_EQ(rig.editor({{"key", 5}}), "no plugin in slot 5");
    // This refusal covers one creation. The next request therefore gets past the window and
    // reaches the unit's own refusal, which must also take the new window away again.
    rig.windows->refuse_next = "the X server refused the window (X error 11)";
    EXPECT_EQ(rig.editor({{"key", 4}}), "could not create the plugin window (the X server refused the window (X error 11))");
    rig.unit->refuse = "the plugin could not open its window";
    EXPECT_EQ(rig.editor({{"key", 4}}), "the plugin could not open its window");
    EXPECT_TRUE(rig.windows->windows.empty());
    // Closing an editor that is not open succeeds, and it writes no editorClosed event.
    EXPECT_EQ(rig.editor({{"key", 4}, {"open", false}}), (json{{"open", false}}));
    EXPECT_TRUE(rig.lines.empty());
}

TEST(EditorWindows, UserAndPluginCloseAndResize) {
    EditorRig rig;
    ASSERT_EQ(rig.editor({{"key", 4}})["open"], true);
    const std::uint64_t w = rig.windows->windows.begin()->first;
    rig.calls.clear();
    // Minimised, then restored to the same size: nothing reaches the plug-in.
    rig.windows->user_resize(w, 0, 0);
    rig.windows->user_resize(w, 500, 300);
    pump_events(*rig.rack);
    EXPECT_TRUE(rig.calls.empty());
    // The user's new size is passed on once.
    rig.windows->user_resize(w, 700, 450);
    pump_events(*rig.rack);
    // The second pump has nothing new to deliver; a repeated resize call would show up in the
    // comparison below.
    pump_events(*rig.rack);
    EXPECT_EQ(rig.calls, (std::vector<std::string>{"resize 700x450"}));
    // The plug-in's own request resizes the window without calling it back.
    UnitEvent grow;
    grow.kind = UnitEvent::Kind::EditorResize;
    grow.width = 800;
    grow.height = 600;
    rig.unit->pending.push_back(grow);
    pump_events(*rig.rack);
    pump_events(*rig.rack);
    EXPECT_EQ(std::pair(rig.windows->windows[w].width, rig.windows->windows[w].height), std::pair(800u, 600u));
    EXPECT_EQ(rig.calls.size(), 1u);
    // The reply's width follows the plug-in's own resize, so the stored size is updated and not
    // left at the one from opening.
    EXPECT_EQ(rig.editor({{"key", 4}})["width"], 800);

    // The close box: closed, destroyed, reported once.
    rig.windows->user_close(w);
    rig.windows->user_close(w);
    pump_events(*rig.rack);
    EXPECT_EQ(rig.calls.back(), "close");
    EXPECT_TRUE(rig.windows->windows.empty());
    EXPECT_EQ(rig.lines, (std::vector<json>{{{"event", "editorClosed"}, {"key", 4}}}));

    // The plug-in closed its view: the window goes without a close call, and a notice
    // for a slot without a window still writes the event.
    ASSERT_EQ(rig.editor({{"key", 4}})["open"], true);
    rig.calls.clear();
    rig.lines.clear();
    rig.unit->pending.push_back({UnitEvent::Kind::EditorClosed});
    pump_events(*rig.rack);
    // The first notice found a window and this one does not, yet both write an event, which gives
    // the two lines expected below.
    rig.unit->pending.push_back({UnitEvent::Kind::EditorClosed});
    pump_events(*rig.rack);
    EXPECT_TRUE(rig.windows->windows.empty());
    EXPECT_TRUE(rig.calls.empty());
    EXPECT_EQ(rig.lines.size(), 2u);
    // A resize request without a window does nothing.
    rig.unit->pending.push_back(grow);
    pump_events(*rig.rack);
    EXPECT_TRUE(rig.windows->windows.empty());
}

}  // namespace
}  // namespace bnk::plugins::host
