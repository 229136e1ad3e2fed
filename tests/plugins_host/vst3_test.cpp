// VST3 modules through the real host executable: the test module in vst3_gain.c is
// scanned, put into racks, processed, driven by parameters and state, and its editors
// are opened on a virtual X display. The module writes each host call it sees, with the
// thread, so the order and the threads of the calls are checked from its own record.
#include "plugins_host/plugin_test_kit.hpp"

#include <cmath>

namespace bnk::plugins::host {
namespace {

using namespace test_support;

const std::string kBundle = BNK_TEST_VST3_GAIN;
constexpr const char* kGainUid = "4272616E6E6F636B565354334761696E";
constexpr const char* kOddUid = "4272616E6E6F636B565354334F646421";
constexpr const char* kSynthUid = "4272616E6E6F636B5653543353796E74";
constexpr const char* kInstrumentText = "not an audio effect: it has no audio input (an instrument?) or no output";
#if defined(__x86_64__)
constexpr const char* kArch = "x86_64-linux";
#else
constexpr const char* kArch = "aarch64-linux";
#endif
constexpr const char* kMainThread = "thread=bnk-pluginhost";
constexpr const char* kAudioThread = "thread=bnk-plug-audio";

json vst3_slot(std::uint32_t key, const std::string& uid = kGainUid, const std::string& path = kBundle) {
    return json{{"key", key}, {"kind", "vst3"}, {"path", path}, {"uid", uid}, {"bypass", false}};
}

json scan(const std::string& path, const CallLog& log, const std::vector<std::string>& env = {}) {
    std::vector<std::string> all{log.env()};
    all.insert(all.end(), env.begin(), env.end());
    HostProcess h({"scan", path}, false, all);
    json v = h.value(10s);
    // A file that could not be examined ends the scan with 1, after the line saying why.
    EXPECT_EQ(exit_code(h.wait_exit()), v.contains("scanError") ? 1 : 0) << v.dump();
    return v;
}

// The calls that create and destroy one instance of the gain for a rack of `arr`.
std::vector<std::string> gain_instance(const std::string& arr, bool has_editor) {
    std::vector<std::string> out = {
        "create component 0", "initialize host=Brannock run_loop=1", "create controller", "controller_initialize host",
        "comp_connect", "controller_connect", "set_component_handler handler", "get_state", "set_component_state 12",
        "set_bus_arrangements 1 " + arr + " 1 " + arr, "activate_bus 0 0 0 1", "activate_bus 0 1 0 1",
        "setup_processing 0 0 480 48000", "set_active 1"};
    if (has_editor) out.insert(out.end(), {"create_view editor", "free view"});
    out.insert(out.end(), {"set_active 0", "comp_disconnect", "controller_disconnect", "set_component_handler null",
                           "controller_terminate", "free controller", "terminate", "free component"});
    return out;
}

std::vector<std::string> odd_instance(bool first, bool has_editor) {
    std::vector<std::string> out = {"create component 3", "initialize host=Brannock run_loop=1",
                                    "set_component_handler handler"};
    if (first) out.push_back("set_bus_arrangements 3 0x80000 1 0x80000");  // mono, refused
    out.insert(out.end(), {"set_bus_arrangements 3 0x3 1 0x3", "activate_bus 0 0 0 1", "activate_bus 0 0 1 0",
                           "activate_bus 0 0 2 0", "activate_bus 0 1 0 1", "setup_processing 0 0 480 48000",
                           "setup_processing 0 0 512 48000", "set_active 1"});
    if (has_editor) out.insert(out.end(), {"create_view editor", "free view"});
    out.insert(out.end(), {"set_active 0", "set_component_handler null", "terminate", "free component"});
    return out;
}

TEST(Vst3Scan, ListsTheEffectsAndSkipsTheInstrumentInTheCallOrder) {
    CallLog log("BNK_TEST_VST3_LOG");
    json v = scan(kBundle, log);
    ASSERT_TRUE(v.contains("scan")) << v.dump();
    ASSERT_EQ(v["scan"].size(), 2u) << v.dump();
    EXPECT_EQ(v["scan"][0], (json{{"category", "Fx|Dynamics"}, {"hasEditor", true}, {"inputs", 2}, {"kind", "vst3"},
                                  {"latency", 0}, {"monoOk", true}, {"name", "Test VST3 Gain"}, {"outputs", 2},
                                  {"params", 1}, {"path", kBundle}, {"stereoOk", true}, {"uid", kGainUid},
                                  {"vendor", "Brannock Tests"}, {"version", "1.2.0"}}));
    // A mono bus refused gives stereo also for the mono rack; hidden parameters are not
    // counted; the class's vendor replaces the factory's.
    EXPECT_EQ(v["scan"][1], (json{{"category", "Fx"}, {"hasEditor", true}, {"inputs", 2}, {"kind", "vst3"},
                                  {"latency", 0}, {"monoOk", false}, {"name", "Test VST3 Odd"}, {"outputs", 2},
                                  {"params", 2}, {"path", kBundle}, {"stereoOk", true}, {"uid", kOddUid},
                                  {"vendor", "Odd Vendor"}, {"version", "0.9"}}));
    EXPECT_EQ(v["skipped"], (json::array({json{{"error", kInstrumentText}, {"name", "Test VST3 Synth"}}})));

    // The module is entered once, its factory released at the end and never exited;
    // the controller class is not listed; instance A is gone before B is made.
    std::vector<std::string> want = {"module_entry handle", "get_factory", "set_host_context run_loop=1"};
    for (const auto& part : {gain_instance("0x80000", true), gain_instance("0x3", false),
                             std::vector<std::string>{"create component 2", "initialize host=Brannock run_loop=1",
                                                      "terminate", "free component"},
                             odd_instance(true, true), odd_instance(false, false)})
        want.insert(want.end(), part.begin(), part.end());
    want.push_back("factory released");
    EXPECT_EQ(log.names(), want);
    for (const auto& l : log.lines()) EXPECT_NE(l.find(kMainThread), std::string::npos) << l;
}

TEST(Vst3Scan, ModulesThatCannotBeHostedAreNamed) {
    CallLog log("BNK_TEST_VST3_LOG");
    const std::string dir = log.dir.string();
    std::ofstream(dir + "/text.vst3") << "not a library";
    fs::create_directories(dir + "/Empty.vst3/Contents");
    // A shared library without GetPluginFactory, and the plain module in a bundle of another name.
    fs::create_symlink(BNK_TEST_PLAIN_LIBRARY, dir + "/plain.vst3");
    fs::create_directories(dir + "/Echo.vst3/Contents/" + kArch);
    fs::create_symlink(BNK_TEST_VST3_PLAIN, dir + "/Echo.vst3/Contents/" + kArch + "/Echo.so");
    struct Case {
        std::string path;
        std::string error;  // a prefix when it ends in "("; empty: scanned
    };
    const Case cases[] = {
        {dir + "/missing.vst3", dir + "/missing.vst3 is not a VST3 module (no " + dir + "/missing.vst3)"},
        {dir + "/Empty.vst3", dir + "/Empty.vst3 is not a VST3 module (no " + dir + "/Empty.vst3/Contents/" + kArch +
                                  "/Empty.so)"},
        {dir + "/text.vst3", "could not load " + dir + "/text.vst3 ("},
        {dir + "/plain.vst3", "not a VST3 module (no GetPluginFactory)"},
        {BNK_TEST_VST3_REFUSE, "the plugin's ModuleEntry failed"},
        {BNK_TEST_VST3_PLAIN, ""},  // a module file named .vst3, without ModuleEntry
        {dir + "/Echo.vst3", ""},
    };
    for (const auto& c : cases) {
        json v = scan(c.path, log);
        if (c.error.empty()) {
            ASSERT_TRUE(v.contains("scan")) << c.path << " " << v.dump();
            EXPECT_EQ(v["scan"].size(), 2u) << c.path;
            continue;
        }
        ASSERT_TRUE(v.contains("scanError")) << c.path << " " << v.dump();
        const std::string got = v["scanError"].get<std::string>();
        if (c.error.back() == '(') EXPECT_EQ(got.rfind(c.error, 0), 0u) << got;
        else EXPECT_EQ(got, c.error);
    }
    // A module without an audio effect class lists nothing.
    EXPECT_EQ(scan(kBundle, log, {"BNK_TEST_VST3_NO_EFFECTS=1"}), (json{{"scan", json::array()}, {"skipped", json::array()}}));
}

std::vector<std::uint8_t> blob(std::string_view component, std::string_view controller) {
    std::vector<std::uint8_t> out{'B', 'N', 'V', '3'};
    auto put = [&](std::string_view bytes) {
        const auto n = static_cast<std::uint32_t>(bytes.size());
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
        out.insert(out.end(), bytes.begin(), bytes.end());
    };
    put(component);
    put(controller);
    return out;
}

TEST(Vst3Rack, GainRunsWithParametersStateAndALatencyRestart) {
    CallLog log("BNK_TEST_VST3_LOG");
    RackSession s(2, false, {log.env()});
    ASSERT_EQ(s.ready["event"], "ready");
    json r = s.host.request({{"cmd", "setRack"}, {"id", 1}, {"slots", {vst3_slot(5)}}});
    ASSERT_EQ(r["ok"], true) << r.dump();
    EXPECT_EQ(r["result"][0], (json{{"adapt", "direct"}, {"error", nullptr}, {"hasEditor", true}, {"inputs", 2},
                                   {"key", 5}, {"latency", 0}, {"name", "Test VST3 Gain"}, {"ok", true},
                                   {"outputs", 2}, {"params", 1}, {"vendor", "Brannock Tests"}}));
    ASSERT_TRUE(s.main.wait_active());
    const auto left = ramp(1.0f), right = ramp(-500.0f);
    EXPECT_EQ(s.main.roundtrip(left, right, 0), left);
    EXPECT_EQ(s.main.roundtrip(left, right, 1), right);

    EXPECT_EQ(s.host.request({{"cmd", "params"}, {"id", 2}, {"key", 5}})["result"],
              (json::array({json{{"automatable", true}, {"default", 0.5}, {"id", 7}, {"name", "Gain"},
                                 {"readOnly", false}, {"steps", 0}, {"text", "1.00 x"}, {"units", "x"},
                                 {"value", 0.5}}})));
    // The controller takes the value at once; the processor in its next block.
    json set = s.host.request({{"cmd", "setParam"}, {"id", 3}, {"key", 5}, {"param", 7}, {"value", 0.25}});
    EXPECT_EQ(set["result"]["value"], 0.25) << set.dump();
    EXPECT_EQ(set["result"]["text"], "0.50 x");
    EXPECT_EQ(s.main.roundtrip(left, right, 0), scaled(left, 0.5f));
    EXPECT_EQ(s.host.request({{"cmd", "setParam"}, {"id", 4}, {"key", 5}, {"param", 99}, {"value", 0.5}})["error"],
              "no parameter 99");

    // Past 1.5x the component's timer tells the controller in a message, the controller
    // restarts the component: processing stops, it is set up again, the latency summed.
    s.host.request({{"cmd", "setParam"}, {"id", 5}, {"key", 5}, {"param", 7}, {"value", 0.9}});
    s.main.roundtrip(left, right, 0);
    EXPECT_EQ(wait_event(s.host, "latency"), (json{{"event", "latency"}, {"total", 64}, {"slots", {{{"key", 5}, {"latency", 64}}}}}));
    ASSERT_TRUE(s.main.wait_active());
    const auto out = s.main.roundtrip(left, right, 1);
    ASSERT_EQ(out.size(), right.size());
    for (std::size_t i = 0; i < out.size(); ++i) ASSERT_FLOAT_EQ(out[i], right[i] * 1.8f) << i;
    const auto names = log.names();
    auto note = std::find(names.begin(), names.end(), "notify latency 64");
    ASSERT_NE(note, names.end());
    ASSERT_GE(names.end() - note, 6);
    EXPECT_EQ(std::vector<std::string>(note + 1, note + 6),
              (std::vector<std::string>{"set_processing 0", "set_active 0", "setup_processing 0 0 480 48000",
                                        "set_active 1", "set_processing 1"}));

    // The state: the component's bytes, then the controller's.
    json state = s.host.request({{"cmd", "getState"}, {"id", 6}, {"key", 5}});
    auto bytes = base64_decode(state["result"]["state"].get<std::string>());
    ASSERT_TRUE(bytes);
    double g = 0.9;
    std::string gain_bytes = "BNKG" + std::string(reinterpret_cast<const char*>(&g), 8);
    EXPECT_EQ(*bytes, blob(gain_bytes, std::string("BNKC\0\0\0\0", 8)));

    // Restored from it (the controller's own state too); damaged; refused by the plug-in;
    // a blob with more bytes at its end.
    json restored = vst3_slot(6), damaged = vst3_slot(9), refused = vst3_slot(10), longer = vst3_slot(11);
    restored["state"] = state["result"]["state"];
    damaged["state"] = "QUJD";
    refused["state"] = base64_encode(blob("abc", ""));
    auto extra = *bytes;
    extra.push_back(0x55);
    longer["state"] = base64_encode(extra);
    json r2 = s.host.request({{"cmd", "setRack"}, {"id", 7}, {"slots", {vst3_slot(5), restored, damaged, refused, longer}}});
    ASSERT_EQ(r2["ok"], true) << r2.dump();
    EXPECT_TRUE(r2["result"][1]["error"].is_null()) << r2.dump();
    EXPECT_EQ(r2["result"][1]["latency"], 64);
    EXPECT_EQ(r2["result"][2]["error"], "loaded, but its saved settings were not restored: the saved VST3 state is damaged");
    EXPECT_EQ(r2["result"][3]["error"], "loaded, but its saved settings were not restored: the plugin refused its saved state");
    EXPECT_TRUE(r2["result"][4]["error"].is_null()) << r2.dump();
    EXPECT_EQ(log.calls("controller_set_state 8").size(), 2u);
    json states = s.host.request({{"cmd", "getStates"}, {"id", 8}});
    auto restored_bytes = base64_decode(states["result"]["6"].get<std::string>());
    ASSERT_TRUE(restored_bytes);
    EXPECT_EQ(*restored_bytes, blob(gain_bytes, std::string("BNKC\1\0\0\0", 8)));

    // Every control call on the host's main thread, processing on the rack's audio thread.
    for (const char* call : {"create ", "initialize", "controller_", "set_active", "setup_processing", "get_state",
                             "set_state", "set_component_state", "set_param_normalized", "notify", "comp_timer"}) {
        for (const auto& l : log.calls(call)) EXPECT_NE(l.find(kMainThread), std::string::npos) << l;
    }
    for (const char* call : {"set_processing", "process ", "changes "}) {
        ASSERT_FALSE(log.calls(call).empty()) << call;
        for (const auto& l : log.calls(call)) EXPECT_NE(l.find(kAudioThread), std::string::npos) << l;
    }
    // An emptied rack leaves nothing of the plug-ins alive.
    ASSERT_EQ(s.host.request({{"cmd", "setRack"}, {"id", 9}, {"slots", json::array()}})["ok"], true);
    EXPECT_EQ(log.calls("free component").size(), log.calls("create component").size());
    EXPECT_EQ(log.calls("free controller").size(), log.calls("create controller").size());
}

TEST(Vst3Rack, MonoRacksOddBusesAndParametersBeyondOneBlock) {
    CallLog log("BNK_TEST_VST3_LOG");
    RackSession s(1, false, {log.env()});
    json r = s.host.request({{"cmd", "setRack"}, {"id", 1},
                             {"slots", {vst3_slot(1), vst3_slot(2, kOddUid), vst3_slot(3, kSynthUid),
                                        vst3_slot(4, std::string(32, '0')), vst3_slot(7, "xyz"),
                                        vst3_slot(8, kGainUid, log.dir.string() + "/none.vst3")}}});
    ASSERT_EQ(r["ok"], true) << r.dump();
    const json& rep = r["result"];
    EXPECT_EQ(rep[0]["inputs"], 1);  // the gain takes a mono bus
    EXPECT_EQ(rep[0]["outputs"], 1);
    EXPECT_EQ(rep[1]["inputs"], 2);  // Odd refuses it
    EXPECT_EQ(rep[1]["ok"], true);
    EXPECT_EQ(rep[2]["error"], kInstrumentText);
    EXPECT_EQ(rep[3]["error"], "the module no longer has that plugin");
    EXPECT_EQ(rep[4]["error"], "\"xyz\" is not a VST3 class id");
    EXPECT_EQ(rep[5]["error"], log.dir.string() + "/none.vst3 is not a VST3 module (no " + log.dir.string() + "/none.vst3)");
    EXPECT_EQ(log.calls("module_entry").size(), 1u);

    // Odd's extra buses are silent; it was set up for 512 frames and is given 480.
    ASSERT_TRUE(s.main.wait_active());
    EXPECT_EQ(s.main.roundtrip(ramp(2.0f)), ramp(2.0f));
    ASSERT_TRUE(log.wait_for("process changes=0 frames=480 in=2,8,1 out=2"));
    // The meter it writes back reaches the controller and the main program.
    EXPECT_EQ(wait_event(s.host, "param"), (json{{"event", "param"}, {"id", 5}, {"key", 2}, {"value", 0.481}}));
    EXPECT_FALSE(log.calls("set_param_normalized 5 0.481").empty());

    EXPECT_EQ(s.host.request({{"cmd", "params"}, {"id", 2}, {"key", 2}})["result"],
              (json::array({json{{"automatable", false}, {"default", 0.5}, {"id", 3}, {"name", "Steps"},
                                 {"readOnly", false}, {"steps", 10}, {"text", ""}, {"units", ""}, {"value", 0.5}},
                            json{{"automatable", false}, {"default", 0.0}, {"id", 5}, {"name", "Peak"},
                                 {"readOnly", true}, {"steps", 0}, {"text", "0.0"}, {"units", ""}, {"value", 0.0}}})));
    EXPECT_EQ(s.host.request({{"cmd", "setParam"}, {"id", 3}, {"key", 2}, {"param", 5}, {"value", 0.5}})["error"],
              "Peak is read-only");
    EXPECT_EQ(s.host.request({{"cmd", "setParam"}, {"id", 4}, {"key", 1}, {"param", 3}, {"value", 0.5}})["error"],
              "no parameter 3");
    // A hidden parameter is not listed, but can be set.
    json hidden = s.host.request({{"cmd", "setParam"}, {"id", 5}, {"key", 2}, {"param", 100}, {"value", 0.3}});
    EXPECT_EQ(hidden["result"]["name"], "Hidden") << hidden.dump();
    s.main.roundtrip(ramp(0.0f));
    ASSERT_TRUE(log.wait_for("changes 1"));

    // 70 parameters changed between two blocks: at most 64 go in with one call, the rest
    // with the next, none lost (a rack without blocks hands them on between blocks too,
    // whenever its audio thread's wait runs out, so where they split is not fixed).
    const auto before = log.calls("changes ").size();
    for (std::uint32_t i = 0; i < 70; ++i) {
        json set = s.host.request({{"cmd", "setParam"}, {"id", 10 + i}, {"key", 2}, {"param", 100 + i}, {"value", 0.7}});
        ASSERT_EQ(set["ok"], true) << set.dump();
    }
    s.main.roundtrip(ramp(0.0f));
    s.main.roundtrip(ramp(0.0f));
    s.main.roundtrip(ramp(0.0f));
    auto changes = log.calls("changes ");
    ASSERT_GE(changes.size(), before + 2);
    std::size_t handed = 0;
    for (std::size_t k = before; k < changes.size(); ++k) {
        const std::size_t n = std::stoul(changes[k].substr(std::string("changes ").size()));
        EXPECT_LE(n, 64u) << changes[k];
        handed += n;
    }
    EXPECT_EQ(handed, 70u);

    // One object as its own controller: no controller state, the component state given
    // to it again on load.
    json state = s.host.request({{"cmd", "getState"}, {"id", 90}, {"key", 2}});
    auto bytes = base64_decode(state["result"]["state"].get<std::string>());
    ASSERT_TRUE(bytes);
    double steps = 0.5;
    EXPECT_EQ(*bytes, blob("BNKO" + std::string(reinterpret_cast<const char*>(&steps), 8), ""));
    json copy = vst3_slot(12, kOddUid);
    copy["state"] = state["result"]["state"];
    const auto component_states = log.calls("set_component_state").size();
    json r2 = s.host.request({{"cmd", "setRack"}, {"id", 91}, {"slots", {vst3_slot(1), vst3_slot(2, kOddUid), copy}}});
    ASSERT_EQ(r2["result"][2]["ok"], true) << r2.dump();
    EXPECT_TRUE(r2["result"][2]["error"].is_null());
    EXPECT_EQ(log.calls("set_component_state").size(), component_states + 1);
    EXPECT_TRUE(log.calls("odd controller state").empty());
}

// A change is in the state read right after it also where no processed block carries it:
// a bypassed slot, and a rack that gets no blocks (out of the signal path). VST3 changes
// used to wait for the slot's next processed block, so the state read missed them, and
// nothing waited for a change on its way to the plug-in.
TEST(RackState, HoldsEveryChangeMadeBeforeItIsReadWithOrWithoutBlocks) {
    struct Case {
        const char* name;
        json slot;
        std::size_t gain_at;  // where the state holds the gain, a double
        double scale;         // the gain in the state for a normalised value of 1
    };
    json clap = {{"key", 5}, {"kind", "clap"}, {"path", BNK_TEST_CLAP_GAIN}, {"uid", "org.brannock.test.gain"}};
    const Case cases[] = {
        {"VST3", vst3_slot(5), 12, 1.0},  // BNV3, the component's length, BNKG
        {"CLAP", clap, 4, 2.0},           // BNKG
    };
    for (const auto& c : cases) {
        for (const bool bypass : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (bypass ? ", bypassed, blocks passing" : ", no blocks"));
            RackSession s(2, false);
            json slot = c.slot;
            slot["bypass"] = bypass;
            ASSERT_EQ(s.host.request({{"cmd", "setRack"}, {"id", 1}, {"slots", {slot}}})["result"][0]["ok"], true);
            ASSERT_TRUE(s.main.wait_active());
            std::uint64_t id = 2;
            for (const double value : {0.1, 0.7, 0.3, 0.6, 0.2, 0.5}) {
                json set = s.host.request({{"cmd", "setParam"}, {"id", id++}, {"key", 5}, {"param", 7}, {"value", value}});
                ASSERT_EQ(set["ok"], true) << set.dump();
                if (bypass) {
                    // The block passes the bypassed slot as it came.
                    EXPECT_EQ(s.main.roundtrip(ramp(1.0f), ramp(-1.0f), 0), ramp(1.0f));
                }
                json state = s.host.request({{"cmd", "getState"}, {"id", id++}, {"key", 5}});
                auto bytes = base64_decode(state["result"]["state"].get<std::string>());
                ASSERT_TRUE(bytes && bytes->size() >= c.gain_at + 8) << state.dump();
                double gain = 0;
                std::memcpy(&gain, bytes->data() + c.gain_at, 8);
                EXPECT_DOUBLE_EQ(gain, value * c.scale) << value;
            }
        }
    }
}

TEST(Vst3Editor, OpensClosesAndResizesOnAnXDisplay) {
    VirtualDisplay display;
    ASSERT_FALSE(display.name.empty()) << "Xvfb did not start";
    Viewer viewer(display.name);
    ASSERT_EQ(xcb_connection_has_error(viewer.conn), 0);
    CallLog log("BNK_TEST_VST3_LOG");
    RackSession s(2, false, {log.env(), "DISPLAY=" + display.name});
    ASSERT_EQ(s.host.request({{"cmd", "setRack"}, {"id", 1}, {"slots", {vst3_slot(4), vst3_slot(5, kOddUid)}}})["ok"],
              true);
    json opened = s.host.request({{"cmd", "editor"}, {"id", 2}, {"key", 4}});
    ASSERT_EQ(opened, (json{{"id", 2}, {"ok", true}, {"result", {{"height", 300}, {"open", true}, {"width", 500}}}}));
    auto editors = viewer.editors();
    ASSERT_EQ(editors.size(), 1u);
    const xcb_window_t w = editors[0];
    EXPECT_EQ(viewer.property(w, XCB_ATOM_WM_NAME), "Test VST3 Gain - Brannock");
    EXPECT_TRUE(viewer.wait_size(w, {500, 300}));
    for (const char* call : {"set_frame frame", "attached X11EmbedWindowID window"})
        EXPECT_EQ(log.calls(call).size(), 1u) << call;
    // The editor's timer and descriptor are served by the host's main loop.
    ASSERT_TRUE(log.wait_for("timer"));
    EXPECT_NE(log.calls("timer")[0].find(kMainThread), std::string::npos);
    ASSERT_TRUE(log.wait_for("fd"));
    EXPECT_NE(log.calls("fd")[0].find(kMainThread), std::string::npos);

    // The plug-in asks for a size: its view is sized by the frame, the host window
    // follows without another call.
    log.command("resize 800 600");
    EXPECT_TRUE(viewer.wait_size(w, {800, 600}));
    s.host.request({{"cmd", "ping"}, {"id", 3}});
    EXPECT_EQ(log.calls("on_size").size(), 1u);
    // The user resizes it: the view checks the size (its minimum is 200 x 100).
    viewer.resize(w, 150, 80);
    EXPECT_TRUE(log.wait_for("on_size 200 100"));

    // An edit in the editor reaches the main program and the processor, and dirties
    // the state.
    std::vector<json> events;
    log.command("edit 0.25");
    EXPECT_EQ(wait_event(s.host, "param", &events), (json{{"event", "param"}, {"id", 7}, {"key", 4}, {"value", 0.25}}));
    EXPECT_NE(std::find(events.begin(), events.end(), json{{"event", "stateDirty"}, {"key", 4}}), events.end());
    ASSERT_TRUE(s.main.wait_active());
    EXPECT_EQ(s.main.roundtrip(ramp(1.0f), ramp(3.0f), 1), scaled(ramp(3.0f), 0.5f));
    // A restart for changed parameter values alone does nothing.
    const auto activations = log.calls("set_active").size();
    log.command("restart 4");
    ASSERT_TRUE(bnk::test::eventually([&] { return !fs::exists(log.path + ".cmd"); }, 10s));
    s.host.request({{"cmd", "ping"}, {"id", 4}});
    EXPECT_EQ(log.calls("set_active").size(), activations);

    // The user's close box: the view is removed and released, "editorClosed" written.
    viewer.close_box(w);
    EXPECT_EQ(wait_event(s.host, "editorClosed"), (json{{"event", "editorClosed"}, {"key", 4}}));
    EXPECT_TRUE(viewer.editors().empty());
    for (const char* call : {"removed", "set_frame null"}) EXPECT_EQ(log.calls(call).size(), 1u) << call;
    EXPECT_TRUE(log.wait_for("free view", 3));  // two from has_editor at load, one now

    // A view smaller than 100 x 60 gets a window of that size.
    EXPECT_EQ(s.host.request({{"cmd", "editor"}, {"id", 5}, {"key", 5}})["result"],
              (json{{"height", 60}, {"open", true}, {"width", 100}}));
    // Reopened, then removed with the rack: closed without an event, nothing left alive.
    ASSERT_EQ(s.host.request({{"cmd", "editor"}, {"id", 6}, {"key", 4}})["ok"], true);
    events.clear();
    EXPECT_EQ(s.host.request({{"cmd", "setRack"}, {"id", 7}, {"slots", json::array()}}, &events)["ok"], true);
    for (const auto& e : events) EXPECT_NE(e.value("event", ""), "editorClosed") << e.dump();
    EXPECT_TRUE(viewer.editors().empty());
    EXPECT_EQ(log.calls("free view").size(), log.calls("create_view").size());
    EXPECT_EQ(log.calls("free component").size(), 2u);
    EXPECT_EQ(log.calls("free controller").size(), 1u);
    s.host.send_json({{"cmd", "quit"}});
    EXPECT_EQ(exit_code(s.host.wait_exit()), 0);
}

}  // namespace
}  // namespace bnk::plugins::host
