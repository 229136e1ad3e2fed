// CLAP plug-ins through the real host executable: the test file in clap_gain.c is
// scanned, put into a rack, processed, driven by parameters and state, and its editor is
// opened on a virtual X display. The plug-in writes each host call it sees, with the
// thread, so the order and the threads of the calls are checked from its own record.
#include "plugins_host/plugin_test_kit.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <xcb/xcb.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace bnk::plugins::host {
namespace {

using namespace test_support;
namespace fs = std::filesystem;

const std::string kGainFile = BNK_TEST_CLAP_GAIN;
const std::string kOldFile = BNK_TEST_CLAP_OLD;
constexpr const char* kGainId = "org.brannock.test.gain";
constexpr const char* kInstrumentText = "not an audio effect: it has no audio input (an instrument?) or no output";

constexpr const char* kMainThread = "thread=bnk-pluginhost main=1 audio=0";
constexpr const char* kAudioThread = "thread=bnk-plug-audio main=0 audio=1";

json clap_slot(std::uint32_t key, const std::string& path = kGainFile, const std::string& uid = kGainId) {
    return json{{"key", key}, {"kind", "clap"}, {"path", path}, {"uid", uid}, {"bypass", false}};
}

json scan(const std::string& path, const CallLog& log) {
    HostProcess h({"scan", path}, false, {log.env()});
    json v = h.value(10s);
    EXPECT_EQ(exit_code(h.wait_exit()), v.contains("scanError") ? 1 : 0) << v.dump();
    return v;
}

TEST(ClapScan, ListsTheEffectAndSkipsTheInstrument) {
    CallLog log;
    json v = scan(kGainFile, log);
    ASSERT_TRUE(v.contains("scan")) << v.dump();
    ASSERT_EQ(v["scan"].size(), 2u) << v.dump();
    const json& c = v["scan"][0];
    EXPECT_EQ(c, (json{{"category", "audio-effect|stereo"}, {"hasEditor", true}, {"inputs", 2}, {"kind", "clap"},
                       {"latency", 0}, {"monoOk", false}, {"name", "Test CLAP Gain"}, {"outputs", 2}, {"params", 1},
                       {"path", kGainFile}, {"stereoOk", true}, {"uid", kGainId}, {"vendor", "Brannock Tests"},
                       {"version", "1.4.0"}}));
    EXPECT_EQ(v["skipped"], (json::array({json{{"error", kInstrumentText}, {"name", "Test CLAP Synth"}}})));
    // The main input is the port flagged main, its 12 channels counted as 8; null texts are empty.
    EXPECT_EQ(v["scan"][1], (json{{"category", ""}, {"hasEditor", false}, {"inputs", 8}, {"kind", "clap"},
                                  {"latency", 0}, {"monoOk", false}, {"name", "Test CLAP Odd"}, {"outputs", 1},
                                  {"params", 1}, {"path", kGainFile}, {"stereoOk", false},
                                  {"uid", "org.brannock.test.odd"}, {"vendor", ""}, {"version", ""}}));

    // The entry is initialised once; instance A is gone before B is created; the
    // instrument is destroyed after its ports were read; never deinitialised.
    const std::vector<std::string> expected = {
        "entry_init clap_gain.clap",
        "init host=Brannock/0.6", "activate 48000 1 480", "deactivate", "destroy",
        "init host=Brannock/0.6", "activate 48000 1 480", "deactivate", "destroy",
        "init host=Brannock/0.6", "destroy",
        "init host=Brannock/0.6", "activate 48000 1 480", "deactivate", "destroy",
        "init host=Brannock/0.6", "activate 48000 1 480", "deactivate", "destroy",
    };
    EXPECT_EQ(log.names(), expected);
    for (const auto& l : log.calls("init ")) EXPECT_NE(l.find(kMainThread), std::string::npos) << l;
}

TEST(ClapScan, FilesThatAreNoUsableClapAreNamed) {
    CallLog log;
    const std::string dir = log.dir.string();
    std::ofstream(dir + "/text.clap") << "not a library";
    fs::create_directories(dir + "/folder.clap");
    // A shared library without the entry point.
    fs::create_symlink(BNK_TEST_PLAIN_LIBRARY, dir + "/plain.clap");
    struct Case {
        std::string path;
        std::string error;  // a prefix when it ends in "("
    };
    const Case cases[] = {
        {dir + "/missing.clap", dir + "/missing.clap does not exist"},
        {dir + "/folder.clap", dir + "/folder.clap is not a CLAP file"},
        {dir + "/text.clap", "could not load " + dir + "/text.clap ("},
        {dir + "/plain.clap", "not a CLAP plugin (no clap_entry)"},
        {kOldFile, "the plugin was built for a pre-1.0 CLAP"},
        {dir + "/x.vst3", dir + "/x.vst3 is not a VST3 module (no " + dir + "/x.vst3)"},
    };
    for (const auto& c : cases) {
        json v = scan(c.path, log);
        ASSERT_TRUE(v.contains("scanError")) << c.path << " " << v.dump();
        const std::string got = v["scanError"].get<std::string>();
        if (c.error.back() == '(') EXPECT_EQ(got.rfind(c.error, 0), 0u) << got;
        else EXPECT_EQ(got, c.error);
    }
    // The old file's entry was refused before its init.
    EXPECT_TRUE(log.calls("old entry_init").empty());
}


TEST(ClapRack, GainRunsWithParametersStateAndLatency) {
    CallLog log;
    RackSession s(2, false, {log.env()});
    ASSERT_EQ(s.ready["event"], "ready");
    json r = s.host.request({{"cmd", "setRack"}, {"id", 1}, {"slots", {clap_slot(5)}}});
    ASSERT_EQ(r["ok"], true) << r.dump();
    const json& rep = r["result"][0];
    EXPECT_EQ(rep["ok"], true) << rep.dump();
    EXPECT_EQ(rep["name"], "Test CLAP Gain");
    EXPECT_EQ(rep["vendor"], "Brannock Tests");
    EXPECT_EQ(rep["params"], 1);
    EXPECT_EQ(rep["hasEditor"], true);
    EXPECT_EQ(rep["inputs"], 2);
    EXPECT_EQ(rep["outputs"], 2);
    ASSERT_TRUE(s.main.wait_active());

    const auto left = ramp(1.0f), right = ramp(-500.0f);
    EXPECT_EQ(s.main.roundtrip(left, right, 0), left);
    EXPECT_EQ(s.main.roundtrip(left, right, 1), right);

    json params = s.host.request({{"cmd", "params"}, {"id", 2}, {"key", 5}});
    EXPECT_EQ(params["result"], (json::array({json{{"automatable", true}, {"default", 0.5}, {"id", 7}, {"name", "Gain"},
                                                   {"readOnly", false}, {"steps", 0}, {"text", "1.00 x"},
                                                   {"units", ""}, {"value", 0.5}}})));

    // The reply describes the parameter as set, its text written by the plug-in for the
    // new value, although the plug-in takes it only with its next block.
    json set = s.host.request({{"cmd", "setParam"}, {"id", 3}, {"key", 5}, {"param", 7}, {"value", 0.25}});
    EXPECT_EQ(set["result"]["value"], 0.25) << set.dump();
    EXPECT_EQ(set["result"]["text"], "0.50 x");
    EXPECT_EQ(s.main.roundtrip(left, right, 0), scaled(left, 0.5f));
    params = s.host.request({{"cmd", "params"}, {"id", 4}, {"key", 5}});
    EXPECT_EQ(params["result"][0]["text"], "0.50 x");
    EXPECT_EQ(s.host.request({{"cmd", "setParam"}, {"id", 5}, {"key", 5}, {"param", 99}, {"value", 0.5}})["error"],
              "no parameter 99");

    // Past 1.5x the plug-in reports a latency of 64 from its main-thread callback: the
    // host restarts it and sums the rack's latency again.
    std::vector<json> events;
    s.host.request({{"cmd", "setParam"}, {"id", 6}, {"key", 5}, {"param", 7}, {"value", 0.9}}, &events);
    s.main.roundtrip(left, right, 0);
    EXPECT_EQ(wait_event(s.host, "latency", &events), (json{{"event", "latency"}, {"total", 64}, {"slots", {{{"key", 5}, {"latency", 64}}}}}));
    EXPECT_NE(std::find(events.begin(), events.end(), json{{"event", "stateDirty"}, {"key", 5}}), events.end());
    ASSERT_TRUE(s.main.wait_active());
    const auto out = s.main.roundtrip(left, right, 1);
    ASSERT_EQ(out.size(), right.size());
    for (std::size_t i = 0; i < out.size(); ++i) ASSERT_FLOAT_EQ(out[i], right[i] * 1.8f) << i;

    json state = s.host.request({{"cmd", "getState"}, {"id", 7}, {"key", 5}});
    auto bytes = base64_decode(state["result"]["state"].get<std::string>());
    ASSERT_TRUE(bytes);
    ASSERT_EQ(bytes->size(), 12u);
    EXPECT_EQ(std::string(bytes->begin(), bytes->begin() + 4), "BNKG");
    double g = 0;
    std::memcpy(&g, bytes->data() + 4, 8);
    EXPECT_DOUBLE_EQ(g, 1.8);

    // A second slot restored from that state, and a third with a damaged state.
    json restored = clap_slot(6), damaged = clap_slot(9);
    restored["state"] = state["result"]["state"];
    damaged["state"] = "QUJD";
    json r2 = s.host.request({{"cmd", "setRack"}, {"id", 8}, {"slots", {clap_slot(5), restored, damaged}}});
    ASSERT_EQ(r2["ok"], true) << r2.dump();
    EXPECT_TRUE(r2["result"][1]["error"].is_null()) << r2.dump();
    EXPECT_EQ(r2["result"][1]["latency"], 64);
    EXPECT_EQ(r2["result"][2]["error"],
              "loaded, but its saved settings were not restored: the plugin refused its saved state");
    json states = s.host.request({{"cmd", "getStates"}, {"id", 9}});
    EXPECT_EQ(states["result"]["6"], state["result"]["state"]);

    // Threads: every control call on the host's main thread, processing on the rack's
    // audio thread, and the thread check saying so.
    for (const char* call : {"init ", "activate", "deactivate", "on_main_thread", "state_save", "state_load"}) {
        for (const auto& l : log.calls(call)) EXPECT_NE(l.find(kMainThread), std::string::npos) << l;
    }
    for (const char* call : {"start_processing", "stop_processing", "process ", "events "}) {
        ASSERT_FALSE(log.calls(call).empty()) << call;
        for (const auto& l : log.calls(call)) EXPECT_NE(l.find(kAudioThread), std::string::npos) << l;
    }
    // The restart: processing stops, the plug-in is reactivated, processing starts again.
    const auto names = log.names();
    auto cb = std::find(names.begin(), names.end(), "on_main_thread");
    ASSERT_NE(cb, names.end());
    const std::vector<std::string> restart(cb + 1, cb + 5);
    EXPECT_EQ(restart, (std::vector<std::string>{"stop_processing", "deactivate", "activate 48000 1 480",
                                                 "start_processing"}));
}

TEST(ClapRack, AnInstrumentAndAnUnknownIdAreRefusedInTheirSlot) {
    CallLog log;
    RackSession s(1, false, {log.env()});
    json r = s.host.request({{"cmd", "setRack"}, {"id", 1},
                             {"slots", {clap_slot(1, kGainFile, "org.brannock.test.synth"),
                                        clap_slot(2, kGainFile, "org.brannock.test.none"), clap_slot(3)}}});
    ASSERT_EQ(r["ok"], true) << r.dump();
    EXPECT_EQ(r["result"][0]["error"], kInstrumentText);
    EXPECT_EQ(r["result"][0]["ok"], false);
    EXPECT_EQ(r["result"][1]["ok"], false);
    EXPECT_EQ(r["result"][2]["ok"], true);
    EXPECT_EQ(log.calls("entry_init").size(), 1u);
    // A mono rack feeds the stereo plug-in's both inputs from its one channel.
    ASSERT_TRUE(s.main.wait_active());
    EXPECT_EQ(s.main.roundtrip(ramp(3.0f)), ramp(3.0f));
}

TEST(ClapRack, ABlockCarriesAtMost128ParameterEvents) {
    CallLog log;
    RackSession s(1, false, {log.env()});
    ASSERT_EQ(s.host.request({{"cmd", "setRack"}, {"id", 1}, {"slots", {clap_slot(3)}}})["ok"], true);
    ASSERT_TRUE(s.main.wait_active());
    s.main.roundtrip(ramp(0.0f));
    for (int i = 0; i < 200; ++i) {
        json r = s.host.request({{"cmd", "setParam"}, {"id", i}, {"key", 3}, {"param", 7}, {"value", i / 400.0}});
        ASSERT_EQ(r["ok"], true) << r.dump();
    }
    s.main.roundtrip(ramp(0.0f));
    s.main.roundtrip(ramp(0.0f));
    // Nothing merged, nothing lost: the last value is in force.
    EXPECT_EQ(s.main.roundtrip(ramp(4.0f)), scaled(ramp(4.0f), static_cast<float>(2 * 199 / 400.0)));
    // Between blocks the waiting changes go to the plug-in's flush; either way no batch
    // holds more than 128 and all 200 arrive.
    unsigned total = 0;
    for (const auto& n : log.names()) {
        unsigned count = 0;
        if (std::sscanf(n.c_str(), "events %u", &count) != 1 && std::sscanf(n.c_str(), "flush %u", &count) != 1)
            continue;
        EXPECT_LE(count, 128u) << n;
        total += count;
    }
    EXPECT_EQ(total, 200u);
}

TEST(ClapRack, PortsAndASteppedParameterWithoutText) {
    CallLog log;
    RackSession s(1, false, {log.env()});
    json r = s.host.request({{"cmd", "setRack"}, {"id", 1}, {"slots", {clap_slot(2, kGainFile, "org.brannock.test.odd")}}});
    ASSERT_EQ(r["result"][0]["ok"], true) << r.dump();
    ASSERT_TRUE(s.main.wait_active());
    // The main input's first channel carries the rack's; the channels past the rack's
    // and the other port are silent.
    EXPECT_EQ(s.main.roundtrip(ramp(2.0f)), ramp(2.0f));
    json p = s.host.request({{"cmd", "params"}, {"id", 2}, {"key", 2}})["result"][0];
    EXPECT_EQ(p["text"], "5.000");
    EXPECT_EQ(p["steps"], 10);
    EXPECT_EQ(p["value"], 0.5);
    json set = s.host.request({{"cmd", "setParam"}, {"id", 3}, {"key", 2}, {"param", 3}, {"value", 0.37}});
    EXPECT_DOUBLE_EQ(set["result"]["value"].get<double>(), 0.4) << set.dump();
    s.main.roundtrip(ramp(2.0f));
    ASSERT_TRUE(log.wait_for("value "));
    EXPECT_EQ(log.calls("value ")[0].substr(0, log.calls("value ")[0].find(" thread=")), "value 3 4.000");
    EXPECT_EQ(s.host.request({{"cmd", "editor"}, {"id", 4}, {"key", 2}})["error"],
              "Test CLAP Odd has no window of its own; use the parameter list");
}

TEST(ClapEditor, WithoutAnXSessionTheRequestSaysSo) {
    CallLog log;
    RackSession s(1, false, {log.env(), "DISPLAY"});
    ASSERT_EQ(s.host.request({{"cmd", "setRack"}, {"id", 1}, {"slots", {clap_slot(3)}}})["ok"], true);
    EXPECT_EQ(s.host.request({{"cmd", "editor"}, {"id", 2}, {"key", 3}})["error"],
              "could not create the plugin window (plugin windows need an X11 session)");
    EXPECT_TRUE(log.calls("gui_create").empty());
}


TEST(ClapEditor, OpensClosesAndResizesOnAnXDisplay) {
    VirtualDisplay display;
    ASSERT_FALSE(display.name.empty()) << "Xvfb did not start";
    Viewer viewer(display.name);
    ASSERT_EQ(xcb_connection_has_error(viewer.conn), 0);
    // A window of the main program's, to own the editor.
    const xcb_window_t owner = xcb_generate_id(viewer.conn);
    xcb_create_window(viewer.conn, XCB_COPY_FROM_PARENT, owner, viewer.root, 0, 0, 10, 10, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);
    xcb_flush(viewer.conn);

    CallLog log;
    RackSession s(2, false, {log.env(), "DISPLAY=" + display.name});
    ASSERT_EQ(s.host.request({{"cmd", "setRack"}, {"id", 1}, {"slots", {clap_slot(4)}}})["ok"], true);
    json opened = s.host.request({{"cmd", "editor"}, {"id", 2}, {"key", 4}, {"owner", owner}, {"x", 100}, {"y", 50}});
    ASSERT_EQ(opened, (json{{"id", 2}, {"ok", true}, {"result", {{"height", 300}, {"open", true}, {"width", 500}}}}));
    auto editors = viewer.editors();
    ASSERT_EQ(editors.size(), 1u);
    const xcb_window_t w = editors[0];
    EXPECT_EQ(viewer.property(w, XCB_ATOM_WM_NAME), "Test CLAP Gain - Brannock");
    const std::string transient = viewer.property(w, XCB_ATOM_WM_TRANSIENT_FOR);
    ASSERT_EQ(transient.size(), 4u);
    EXPECT_EQ(*reinterpret_cast<const std::uint32_t*>(transient.data()), owner);
    EXPECT_TRUE(viewer.wait_size(w, {500, 300}));
    for (const char* call : {"gui_create x11 0", "gui_set_parent x11 window", "gui_show"})
        EXPECT_EQ(log.calls(call).size(), 1u) << call;
    // The editor's timer and file descriptor are served on the main thread.
    ASSERT_TRUE(log.wait_for("timer"));
    EXPECT_NE(log.calls("timer")[0].find(kMainThread), std::string::npos);
    ASSERT_TRUE(log.wait_for("fd 1"));
    EXPECT_NE(log.calls("fd 1")[0].find(kMainThread), std::string::npos);

    // A second open only brings it forward.
    EXPECT_EQ(s.host.request({{"cmd", "editor"}, {"id", 3}, {"key", 4}})["result"]["width"], 500);
    EXPECT_EQ(viewer.editors().size(), 1u);

    // The plug-in asks for a size: the host window follows without calling it back.
    log.command("resize 800 600");
    EXPECT_TRUE(viewer.wait_size(w, {800, 600}));
    s.host.request({{"cmd", "ping"}, {"id", 4}});
    std::this_thread::sleep_for(100ms);  // a spell for a wrong call back to show
    EXPECT_EQ(log.calls("gui_set_size").size(), 1u);  // the host's own set_size of the request
    // The user resizes it: the plug-in is told, adjusted to its minimum.
    viewer.resize(w, 150, 80);
    EXPECT_TRUE(log.wait_for("gui_set_size 200 100"));

    // The user's close box: the editor closes, the window goes, "editorClosed" is written.
    viewer.close_box(w);
    EXPECT_EQ(wait_event(s.host, "editorClosed"), (json{{"event", "editorClosed"}, {"key", 4}}));
    EXPECT_TRUE(viewer.editors().empty());
    EXPECT_EQ(log.calls("gui_destroy").size(), 1u);

    // The plug-in closes its own editor: the host window goes without another hide.
    ASSERT_EQ(s.host.request({{"cmd", "editor"}, {"id", 5}, {"key", 4}})["ok"], true);
    ASSERT_EQ(viewer.editors().size(), 1u);
    const auto hides = log.calls("gui_hide").size();
    log.command("close");
    EXPECT_EQ(wait_event(s.host, "editorClosed"), (json{{"event", "editorClosed"}, {"key", 4}}));
    EXPECT_TRUE(viewer.editors().empty());
    EXPECT_EQ(log.calls("gui_hide").size(), hides);

    // Closing by request writes no event; closing a closed editor answers the same.
    ASSERT_EQ(s.host.request({{"cmd", "editor"}, {"id", 6}, {"key", 4}})["ok"], true);
    std::vector<json> events;
    EXPECT_EQ(s.host.request({{"cmd", "editor"}, {"id", 7}, {"key", 4}, {"open", false}}, &events)["result"],
              (json{{"open", false}}));
    EXPECT_EQ(s.host.request({{"cmd", "editor"}, {"id", 8}, {"key", 4}, {"open", false}}, &events)["result"],
              (json{{"open", false}}));
    EXPECT_TRUE(events.empty());
    EXPECT_TRUE(viewer.editors().empty());

    // Every editor call came on the main thread.
    for (const char* call : {"gui_", "on_main_thread"}) {
        for (const auto& l : log.calls(call)) EXPECT_NE(l.find(kMainThread), std::string::npos) << l;
    }
    // Removing the slot with its editor open closes it without an event.
    ASSERT_EQ(s.host.request({{"cmd", "editor"}, {"id", 9}, {"key", 4}})["ok"], true);
    EXPECT_EQ(s.host.request({{"cmd", "setRack"}, {"id", 10}, {"slots", json::array()}}, &events)["ok"], true);
    EXPECT_TRUE(events.empty());
    EXPECT_TRUE(viewer.editors().empty());
    s.host.send_json({{"cmd", "quit"}});
    EXPECT_EQ(exit_code(s.host.wait_exit()), 0);
}

}  // namespace
}  // namespace bnk::plugins::host
