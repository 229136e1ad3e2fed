// Plays the main program against the real host executable: creates the mapping, starts
// the host with pipes, talks the line protocol and exchanges blocks.
#include "plugins_host/host_process.hpp"

namespace bnk::plugins::host {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using namespace test_support;

// Runs the host executable as a child process and checks it from outside: through its pipes, its
// exit status and the shared audio mapping. HostProcess covers the command line and the line
// protocol, MainSide plays the program that owns the mapping, and RackSession joins the two with a
// host that has reported ready. Requests change the rack over the pipe, while blocks, counters,
// heartbeat and slot markers travel through the mapping. Tests wait for the audio side to be
// active before sending blocks, and read the mapping after a host has died to see what it left
// behind.
TEST(HostCommandLine, UsageAndExitCodes) {
    struct Case {
        std::vector<std::string> args;
        bool usage;
    };
    // Mode names are case-sensitive, so SCAN and Rack count as unknown and print the usage. A
    // known mode with too few arguments also ends with 2 but leaves standard error empty.
    const Case cases[] = {
        {{}, true}, {{"SCAN", "x"}, true}, {{"Rack", "m", "1"}, true}, {{"help"}, true},
        {{"scan"}, false}, {{"rack"}, false}, {{"rack", "m"}, false},
    };
    for (const auto& c : cases) {
        HostProcess h(c.args);
        EXPECT_EQ(exit_code(h.wait_exit()), 2);
        EXPECT_EQ(h.line(100ms), std::nullopt);
        EXPECT_EQ(h.stderr_text(), c.usage ? "usage: bnk-pluginhost scan <path> | rack <mapping> <channels>\n" : "");
    }
}

TEST(HostStart, FailedStartsWriteOneFatalLine) {
    static int counter = 0;
    // The process id keeps parallel test runs apart and the counter keeps names within one run
    // apart, so O_EXCL below does not meet a leftover from this run.
    auto fresh = [] { return "/bnk-host-test-" + std::to_string(getpid()) + "-" + std::to_string(counter++); };
    {
        HostProcess h({"rack", "/bnk-host-test-missing-" + std::to_string(getpid()), "1"});
        json v = h.value();
        EXPECT_EQ(v["event"], "fatal");
        // Only the start of the message is compared, since the rest depends on the process id and
        // the system's error text.
        EXPECT_EQ(v["message"].get<std::string>().rfind("could not open the plugin audio mapping \"/bnk-host-test-missing-", 0), 0u)
            << v.dump();
        EXPECT_EQ(h.line(200ms), std::nullopt);
        EXPECT_EQ(exit_code(h.wait_exit()), 3);
    }
    // Spoils one header field at a time, so both the magic and the version have to be checked by
    // the host to pass.
    for (std::size_t off : {layout::kMagicOff, layout::kVersionOff}) {
        MainSide main;
        main.m->u32(off).store(off == layout::kMagicOff ? 0x52504e42u : 2u);
        // The copy is taken after the field is spoiled and compared once the host has exited: a
        // host that does not recognise the layout must not write a byte into it.
        std::vector<std::uint8_t> before(main.m->data(), main.m->data() + layout::kSize);
        HostProcess h({"rack", main.m->name(), "1"});
        EXPECT_EQ(h.value(), (json{{"event", "fatal"}, {"message", "the plugin audio mapping has another layout (version mismatch)"}}));
        EXPECT_EQ(h.line(200ms), std::nullopt);
        EXPECT_EQ(exit_code(h.wait_exit()), 3);
        EXPECT_TRUE(std::equal(before.begin(), before.end(), main.m->data()));
    }
    {
        // Too small to hold the layout: refused before anything is read from it.
        std::string name = fresh();
        int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, 100), 0);
        // Closing the descriptor does not remove the object. It stays reachable by name until
        // shm_unlink, which must therefore come after the host has exited.
        close(fd);
        HostProcess h({"rack", name, "1"});
        EXPECT_EQ(h.value(), (json{{"event", "fatal"}, {"message", "could not map the plugin audio memory"}}));
        EXPECT_EQ(exit_code(h.wait_exit()), 3);
        shm_unlink(name.c_str());
    }
    {
        // A mapping without its event.
        std::string name = fresh();
        int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
        ASSERT_GE(fd, 0);
        // Full size this time, so mapping succeeds. The expected message names the event and not
        // the layout, although nothing has written a header here.
        ASSERT_EQ(ftruncate(fd, layout::kSize), 0);
        close(fd);
        HostProcess h({"rack", name, "1"});
        json v = h.value();
        EXPECT_EQ(v["event"], "fatal");
        EXPECT_EQ(v["message"].get<std::string>().rfind("could not open the plugin audio event (", 0), 0u) << v.dump();
        EXPECT_EQ(exit_code(h.wait_exit()), 3);
        shm_unlink(name.c_str());
    }
}

TEST(HostStart, ReadyComesFirstAfterALeftoverLatency) {
    {
        RackSession s;
        EXPECT_EQ(s.ready, (json{{"event", "ready"}, {"pid", s.host.pid}}));
        EXPECT_EQ(s.main.m->u32(layout::kHostPidOff).load(), static_cast<std::uint32_t>(s.host.pid));
        EXPECT_TRUE(s.main.wait_active());
    }
    MainSide main;
    // Leaves a latency value behind as an earlier host would. The new host has an empty rack, so
    // it resets the total to 0 and reports that before ready; a reader that expects ready as the
    // first line would stumble here.
    main.m->u32(layout::kTotalLatencyOff).store(77);
    HostProcess h({"rack", main.m->name(), "1"});
    EXPECT_EQ(h.value(), (json{{"event", "latency"}, {"total", 0}, {"slots", json::array()}}));
    EXPECT_EQ(h.value()["event"], "ready");
    EXPECT_EQ(main.m->u32(layout::kTotalLatencyOff).load(), 0u);
}

TEST(HostProtocol, FramingIdsAndKeyOrder) {
    RackSession s;
    // Raw text is compared here because parsing the reply would hide the key order. Keys come out
    // sorted, also inside an echoed id, and a line may end in CRLF.
    s.host.send("BNP {\"cmd\":\"ping\",\"id\":\"a\"}\n");
    EXPECT_EQ(s.host.line(), "BNP {\"id\":\"a\",\"ok\":true,\"result\":{\"pong\":true}}");
    s.host.send("BNP {\"cmd\":\"ping\",\"id\":{\"z\":[1,{\"b\":2,\"a\":1}]}}\r\n");
    EXPECT_EQ(s.host.line(), "BNP {\"id\":{\"z\":[1,{\"a\":1,\"b\":2}]},\"ok\":true,\"result\":{\"pong\":true}}");
    s.host.send("BNP {\"cmd\":\"nope\",\"id\":3}\n");
    EXPECT_EQ(s.host.line(), "BNP {\"error\":\"unknown command \\\"nope\\\"\",\"id\":3,\"ok\":false}");

    // Lines without the prefix are not requests and get no reply at all; the marker shows
    // nothing came before it.
    s.host.send("BNP{\"cmd\":\"ping\",\"id\":1}\nbnp {\"cmd\":\"ping\",\"id\":1}\n\n"
                "hello\nBNP {\"cmd\":\"ping\",\"id\":\"marker\"}\n");
    EXPECT_EQ(s.host.value(), (json{{"id", "marker"}, {"ok", true}, {"result", {{"pong", true}}}}));

    // Not an object, or no usable "cmd": unknown command with an empty name, id null.
    for (const char* body : {"{}", "[]", "{\"cmd\":5,\"id\":2}", "7"}) {
        s.host.send(std::string("BNP ") + body + "\n");
        json v = s.host.value();
        // The third body is the one with an id, and it gets 2 back even though its cmd is
        // unusable. The others get null.
        EXPECT_EQ(v, (json{{"error", "unknown command \"\""}, {"id", std::string(body).find("\"id\"") != std::string::npos ? json(2) : json(nullptr)}, {"ok", false}})) << body;
    }

    // Two requests in one write, answered in order; hello gives pid and version.
    s.host.send("BNP {\"cmd\":\"ping\",\"id\":1}\nBNP {\"cmd\":\"hello\",\"id\":2}\n");
    EXPECT_EQ(s.host.value()["id"], 1);
    EXPECT_EQ(s.host.value(), (json{{"id", 2}, {"ok", true}, {"result", {{"pid", s.host.pid}, {"version", 1}}}}));

    // quit answers nothing, and what is queued behind it is never read.
    s.host.send("BNP {\"cmd\":\"quit\",\"id\":9}\nBNP {\"cmd\":\"ping\",\"id\":10}\n");
    EXPECT_EQ(s.host.line(2s), std::nullopt);
    EXPECT_EQ(exit_code(s.host.wait_exit()), 0);
}

TEST(HostProtocol, EndOfInputEndsTheHostAndBadLinesAreAnswered) {
    {
        RackSession s;
        // Loads a plug-in first, so end of input is tested with a filled rack and must still give
        // a clean exit code of 0.
        ASSERT_EQ(s.host.request({{"cmd", "setRack"}, {"id", 1}, {"slots", {slot(1, "gain")}}})["ok"], true);
        s.host.close_input();
        EXPECT_EQ(exit_code(s.host.wait_exit()), 0);
    }
    RackSession s;
    // A request that is not UTF-8 is answered, and the host goes on.
    s.host.send("BNP {\"cmd\":\"ping\",\"id\":\"\xff\"}\nBNP {\"cmd\":\"ping\",\"id\":1}\n");
    EXPECT_EQ(s.host.value(), (json{{"error", "request line is not valid UTF-8"}, {"id", nullptr}, {"ok", false}}));
    EXPECT_EQ(s.host.value()["id"], 1);
    // A line past 16 MiB is answered once, read to its end without being kept, and the
    // next request is served. Sent in pieces, as a pipe delivers it.
    const std::string piece(1 << 20, ' ');
    s.host.send("BNP {\"cmd\":\"ping\",\"id\":2,\"pad\":\"");
    // 40 pieces of 1 MiB make 40 MiB, well past the limit. The host must skip the remainder up to
    // the newline, or the tail would be taken for further requests.
    for (int i = 0; i < 40; ++i) s.host.send(piece);
    s.host.send("\"}\nBNP {\"cmd\":\"ping\",\"id\":3}\n");
    EXPECT_EQ(s.host.value(), (json{{"error", "request line longer than 16 MiB"}, {"id", nullptr}, {"ok", false}}));
    EXPECT_EQ(s.host.value()["id"], 3);
    // A zero timeout only polls, and nullopt means the process is still running.
    EXPECT_EQ(s.host.wait_exit(0ms), std::nullopt);
}

// Every request line that cannot be served is answered with an error, carrying the id
// when it was read before the fault, and the next line is served.
TEST(HostProtocol, UnreadableRequestsAreAnsweredWithTheirId) {
    RackSession s;
    // 100000 levels against a limit of 128. A parser that recursed once per level would risk
    // running out of stack here, so the depth has to be limited while reading.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    // Ends before the byte position, so the cases do not depend on where exactly the parser stops.
    const std::string not_json = "request line is not one JSON value (error at byte ";
    struct Case {
        std::string line;
        json id;
        std::string error;  // a prefix of the error text
    };
    // A top-level id is echoed if it was complete before the fault, as in the case with 5, and
    // null is sent if the id itself is faulty. An id inside another object does not count, as the
    // last case shows. With excessive nesting the id is found even when it follows the deep value.
    const Case cases[] = {
        {R"(BNP {"cmd":"ping","id":5,"value":NaN})", 5, not_json},
        {R"(BNP {"cmd":"ping","id":NaN})", nullptr, not_json},
        {R"(BNP {"cmd":"setParam","id":6,"key":1,"param":0,"value":1e999})", 6,
         "request line holds a number outside the double range"},
        {R"(BNP {"cmd":"ping","id":1e999})", nullptr, "request line holds a number outside the double range"},
        {R"(BNP {"id":[1,{"a":2}],"pad":)" + deep + "}", json::array({1, {{"a", 2}}}), "request line nested deeper than 128"},
        {R"(BNP {"pad":)" + deep + R"(,"id":{"x":[]}})", {{"x", json::array()}}, "request line nested deeper than 128"},
        {"BNP " + deep, nullptr, "request line nested deeper than 128"},
        {"BNP ", nullptr, "empty request line"},
        {"BNP    \r", nullptr, "empty request line"},
        {"BNP", nullptr, "empty request line"},
        {std::string("BNP {\"cmd\":\"ping\",\"id\":7}") + '\0' + "junk", 7, "request line holds a NUL byte"},
        {std::string("BNP {\"id\":8,\"cmd\":\"pi") + '\0' + "ng\"}", 8, "request line holds a NUL byte"},
        {std::string("BNP ") + '\0', nullptr, "request line holds a NUL byte"},
        {R"(BNP {"cmd":)", nullptr, not_json},
        {R"(BNP {"cmd":"ping","id":9} x)", 9, not_json},
        {R"(BNP {"id":10,"cmd":"ping")", 10, not_json},
        {R"(BNP {"deep":{"id":11},"cmd":)", nullptr, not_json},
    };
    int marker = 1000;
    for (const auto& c : cases) {
        // The ping goes out in the same write as the bad line. Its number changes per case, so a
        // surplus or missing reply shows up in the case that caused it.
        s.host.send(c.line + "\nBNP {\"cmd\":\"ping\",\"id\":" + std::to_string(marker) + "}\n");
        json reply = s.host.value();
        const std::string shown = c.line.substr(0, 60);
        EXPECT_EQ(reply.value("ok", true), false) << shown << " -> " << reply.dump();
        // The default is a string that no case expects, which tells a reply without an id from one
        // whose id is null.
        EXPECT_EQ(reply.value("id", json("<none>")), c.id) << shown;
        EXPECT_EQ(reply.value("error", std::string()).rfind(c.error, 0), 0u) << shown << " -> " << reply.dump();
        EXPECT_EQ(s.host.value(), (json{{"id", marker}, {"ok", true}, {"result", {{"pong", true}}}})) << shown;
        ++marker;
    }
    EXPECT_EQ(s.host.wait_exit(0ms), std::nullopt);
}

TEST(HostProtocol, FieldErrors) {
    RackSession s;
    ASSERT_EQ(s.host.request({{"cmd", "setRack"}, {"id", 0}, {"slots", {slot(3, "gain")}}})["ok"], true);
    struct Case {
        json request;
        json expected;  // result, or the error text as a string
        bool ok;
    };
    // Keys must be non-negative integers in JSON's own terms: 3.0 is refused although it equals a
    // loaded slot's key. The last case sends nine slots, one above the limit.
    const Case cases[] = {
        {{{"cmd", "params"}, {"key", 3.0}}, "missing \"key\"", false},
        {{{"cmd", "params"}, {"key", -1}}, "missing \"key\"", false},
        {{{"cmd", "params"}, {"key", "3"}}, "missing \"key\"", false},
        {{{"cmd", "params"}}, "missing \"key\"", false},
        {{{"cmd", "params"}, {"key", 4}}, "no plugin in slot 4", false},
        {{{"cmd", "setParam"}, {"key", 3}, {"value", 1}}, "missing \"param\"", false},
        {{{"cmd", "setParam"}, {"key", 3}, {"param", 0}, {"value", "1"}}, "missing \"value\"", false},
        {{{"cmd", "setParam"}, {"key", 3}, {"param", 2}, {"value", 1}}, "no parameter 2", false},
        {{{"cmd", "getState"}, {"key", 9}}, "no plugin in slot 9", false},
        {{{"cmd", "editor"}, {"key", 3}}, "Test gain has no window of its own; use the parameter list", false},
        {{{"cmd", "editor"}, {"key", 3}, {"open", false}}, {{"open", false}}, true},
        {{{"cmd", "setRack"}, {"slots", {{"a", 1}}}}, "bad slots: invalid type: map, expected a sequence", false},
        {{{"cmd", "setRack"}, {"slots", json::array({slot(1, "gain"), slot(2, "gain"), slot(3, "gain"), slot(4, "gain"),
                                                      slot(5, "gain"), slot(6, "gain"), slot(7, "gain"), slot(8, "gain"),
                                                      slot(9, "gain")})}},
         "a rack holds at most 8 plugins", false},
    };
    int id = 100;
    for (const auto& c : cases) {
        json req = c.request;
        req["id"] = id;
        json reply = s.host.request(req);
        // The whole reply is compared, so an extra field fails the test as well as a wrong one.
        json expected = c.ok ? json{{"id", id}, {"ok", true}, {"result", c.expected}}
                             : json{{"error", c.expected}, {"id", id}, {"ok", false}};
        EXPECT_EQ(reply, expected) << req.dump();
        ++id;
    }
    // A key beyond 32 bits addresses its low 32 bits.
    json reply = s.host.request({{"cmd", "params"}, {"id", 1}, {"key", 4294967299ull}});
    EXPECT_EQ(reply["result"][0]["name"], "Gain");
    // A duplicated slot field is refused as a whole.
    s.host.send("BNP {\"cmd\":\"setRack\",\"id\":2,\"slots\":[{\"key\":1,\"key\":1,\"kind\":\"internal\",\"path\":\"\",\"uid\":\"gain\"}]}\n");
    EXPECT_EQ(s.host.value()["error"], "bad slots: duplicate field `key`");
}

TEST(HostRack, LoadsReportsParamsAndStates) {
    RackSession s;
    std::vector<json> events;
    // Mixes good and bad slots in one request. A slot that fails does not fail the request: it
    // gets its own entry with ok false, while a slot whose state cannot be restored stays loaded
    // and carries the error as a note. The last slot uses the positional form: key, kind, path,
    // uid.
    json reply = s.host.request(
        {{"cmd", "setRack"},
         {"id", 1},
         {"slots",
          {slot(1, "gain"), slot(2, "delay:64"),
           json{{"key", 3}, {"kind", "internal"}, {"path", ""}, {"uid", "gain"}, {"state", "AAAAAAAA8D8="}},
           json{{"key", 4}, {"kind", "internal"}, {"path", ""}, {"uid", "gain"}, {"state", "AA-A"}},
           json{{"key", 5}, {"kind", "internal"}, {"path", ""}, {"uid", "gain"}, {"state", "AAAA"}},
           slot(6, "Gain"), json{{"key", 7}, {"kind", "au"}, {"path", ""}, {"uid", "x"}},
           json::array({8, "vst3", "/x.vst3", "0123456789ABCDEF0123456789ABCDEF"})}}},
        &events);
    ASSERT_EQ(reply["ok"], true) << reply.dump();
    ASSERT_EQ(events.size(), 1u);
    // Slot 2 alone adds delay, so the total is its 64 frames.
    EXPECT_EQ(events[0]["event"], "latency");
    EXPECT_EQ(events[0]["total"], 64);
    EXPECT_EQ(events[0]["slots"][1], (json{{"key", 2}, {"latency", 64}}));
    const json& r = reply["result"];
    ASSERT_EQ(r.size(), 8u);
    EXPECT_EQ(r[0], (json{{"adapt", "direct"}, {"error", nullptr}, {"hasEditor", false}, {"inputs", 1}, {"key", 1},
                          {"latency", 0}, {"name", "Test gain"}, {"ok", true}, {"outputs", 1}, {"params", 1},
                          {"vendor", "Brannock"}}));
    EXPECT_EQ(r[1]["latency"], 64);
    EXPECT_EQ(r[2]["error"], nullptr);
    EXPECT_EQ(r[3]["error"], "loaded, but its saved settings were not restored: the plugin state is not valid base64");
    EXPECT_EQ(r[3]["ok"], true);
    // Four base64 characters carry three bytes: valid encoding, but too short for the 8 bytes this
    // plug-in stores.
    EXPECT_EQ(r[4]["error"], "loaded, but its saved settings were not restored: state is not 8 bytes");
    EXPECT_EQ(r[5], (json{{"adapt", ""}, {"error", "no internal plugin \"Gain\""}, {"hasEditor", false}, {"inputs", 0},
                          {"key", 6}, {"latency", 0}, {"name", ""}, {"ok", false}, {"outputs", 0}, {"params", 0},
                          {"vendor", ""}}));
    EXPECT_EQ(r[6]["error"], "unknown plugin format \"au\"");
    EXPECT_EQ(r[7]["ok"], false);

    // A slot that failed to load is listed in the reply but cannot be addressed afterwards.
    EXPECT_EQ(s.host.request({{"cmd", "params"}, {"id", 2}, {"key", 6}})["error"], "no plugin in slot 6");
    EXPECT_EQ(s.host.request({{"cmd", "getState"}, {"id", 3}, {"key", 3}})["result"], (json{{"state", "AAAAAAAA8D8="}}));
    // The text shows the gain factor, which is twice the value: 0.25 reads 0.50. The default of
    // 0.5 is therefore a factor of 1 and leaves audio unchanged, which the audio tests rely on.
    EXPECT_EQ(s.host.request({{"cmd", "setParam"}, {"id", 4}, {"key", 1}, {"param", 0}, {"value", 0.25}})["result"],
              (json{{"automatable", true}, {"default", 0.5}, {"id", 0}, {"name", "Gain"}, {"readOnly", false},
                    {"steps", 0}, {"text", "0.50"}, {"units", "x"}, {"value", 0.25}}));
    json states = s.host.request({{"cmd", "getStates"}, {"id", 5}})["result"];
    // Keys 1 to 5 are loaded, including 4 and 5 whose saved states were refused; 6, 7 and 8 are
    // not.
    EXPECT_EQ(states.size(), 5u);
    EXPECT_EQ(states["1"], "AAAAAAAA0D8=");  // 0.25
    EXPECT_EQ(states["2"], "AAAAAAAA4D8=");  // 0.5

    // Same keys, paths and uids: nothing reloads, states in the request are ignored.
    json again = s.host.request({{"cmd", "setRack"},
                                 {"id", 6},
                                 {"slots", {json{{"key", 1}, {"kind", "vst3"}, {"path", ""}, {"uid", "gain"}, {"state", "AAAAAAAAAAA="}}}}},
                                &events);
    EXPECT_EQ(again["result"][0]["error"], nullptr);
    EXPECT_EQ(s.host.request({{"cmd", "getState"}, {"id", 7}, {"key", 1}})["result"]["state"], "AAAAAAAA0D8=");
    // With the delay gone the total falls from 64 to 0, and that change is what triggers the new
    // event.
    EXPECT_EQ(events.back(), (json{{"event", "latency"}, {"total", 0}, {"slots", {{{"key", 1}, {"latency", 0}}}}}));
    // A setRack without slots is accepted and empties the rack.
    EXPECT_EQ(s.host.request({{"cmd", "setRack"}, {"id", 8}})["result"], json::array());
    EXPECT_EQ(s.host.request({{"cmd", "getStates"}, {"id", 9}})["result"], json::object());
}

TEST(HostAudio, BlocksRunThroughTheRack) {
    RackSession s;
    ASSERT_TRUE(s.main.wait_active());
    // The empty rack passes blocks through.
    EXPECT_EQ(s.main.roundtrip(ramp(1.0f))[10], 11.0f);

    ASSERT_EQ(s.host.request({{"cmd", "setRack"}, {"id", 1}, {"slots", {slot(1, "gain"), slot(2, "gain")}}})["ok"], true);
    // Value 1.0 is a factor of 2, and slot 1 stays at its default factor of 1, so the two slots
    // together double the input.
    ASSERT_EQ(s.host.request({{"cmd", "setParam"}, {"id", 2}, {"key", 2}, {"param", 0}, {"value", 1.0}})["ok"], true);
    ASSERT_TRUE(s.main.wait_active());
    std::uint64_t blocks_before = s.main.m->u64(layout::kProcessedBlocksOff).load();
    std::uint64_t first = 0;
    for (int b = 0; b < 20; ++b) {
        auto in = ramp(float(b));
        std::uint64_t seq = s.main.send(in);
        // Keeps the first number, so the loop's end can be checked as first + 19 after 20 blocks
        // with no gap in between.
        if (b == 0) first = seq;
        auto out = s.main.receive(seq);
        ASSERT_TRUE(out);
        for (unsigned i = 0; i < layout::kFrames; i += 97) ASSERT_FLOAT_EQ((*out)[i], 2.0f * in[i]);
        EXPECT_EQ(s.main.m->u64(layout::kProcessedSeqOff).load(), seq);
    }
    EXPECT_EQ(s.main.m->u64(layout::kProcessedBlocksOff).load() - blocks_before, 20u);
    EXPECT_EQ(s.main.m->u64(layout::kDroppedBlocksOff).load(), 0u);
    EXPECT_EQ(s.main.m->u64(layout::kProcessedSeqOff).load(), first + 19);
    std::uint64_t age = heartbeat_now_ms() - s.main.m->u64(layout::kHeartbeatOff).load();
    // 250 ms is the same limit the hanging test uses for a stale heartbeat.
    EXPECT_LT(age, 250u);
    // -1 means that no slot is inside a plug-in call, neither on the audio side nor on the control
    // side.
    EXPECT_EQ(s.main.m->i32(layout::kSlotProcessingOff).load(), -1);
    EXPECT_EQ(s.main.m->i32(layout::kSlotControlOff).load(), -1);

    // Blocks written faster than the host takes them are either processed or counted as dropped.
    std::uint64_t p0 = s.main.m->u64(layout::kProcessedBlocksOff).load();
    std::uint64_t seq = 0;
    for (int b = 0; b < 7; ++b) seq = s.main.send(ramp(0));
    ASSERT_TRUE(s.main.receive(seq));
    EXPECT_EQ(s.main.m->u64(layout::kProcessedBlocksOff).load() - p0 + s.main.m->u64(layout::kDroppedBlocksOff).load(), 7u);
}

TEST(HostAudio, DelayLatencyAndBypass) {
    RackSession s;
    std::vector<json> events;
    ASSERT_EQ(s.host.request({{"cmd", "setRack"}, {"id", 1}, {"slots", {slot(5, "delay:100")}}}, &events)["ok"], true);
    EXPECT_EQ(events, (std::vector<json>{{{"event", "latency"}, {"total", 100}, {"slots", {{{"key", 5}, {"latency", 100}}}}}}));
    EXPECT_EQ(s.main.m->u32(layout::kTotalLatencyOff).load(), 100u);
    ASSERT_TRUE(s.main.wait_active());
    auto out = s.main.roundtrip(ramp(1.0f));
    // The first 100 frames come from an empty delay line. Frame 100 is then frame 0 of the input,
    // which is 1.
    EXPECT_EQ(out[99], 0.0f);
    EXPECT_EQ(out[100], 1.0f);

    // Bypassed, the slot keeps the same delay without calling the plug-in: same timing.
    events.clear();
    json reply = s.host.request({{"cmd", "setRack"}, {"id", 2}, {"slots", {slot(5, "delay:100", true)}}}, &events);
    EXPECT_EQ(reply["result"][0]["latency"], 100);
    // The total stays at 100, so switching to bypass reports no latency event.
    EXPECT_TRUE(events.empty());
    ASSERT_TRUE(s.main.wait_active());
    out = s.main.roundtrip(ramp(1000.0f));
    // Silence here shows that the bypass delay starts empty and does not play the tail of the
    // earlier ramp.
    for (unsigned i = 0; i < 100; ++i) ASSERT_EQ(out[i], 0.0f) << i;
    EXPECT_EQ(out[100], 1000.0f);
    // Frame 479 is input frame 379, so 1000 + 379. The next ramp starts at 1480 to continue this
    // one, and its first output is 1480 - 100 = 1380, one above the last frame: nothing is lost
    // across the block border.
    EXPECT_EQ(out[479], 1379.0f);
    out = s.main.roundtrip(ramp(1480.0f));
    EXPECT_EQ(out[0], 1380.0f);
}

TEST(HostAudio, RepeatedKeysKeepEachSlotsAudio) {
    RackSession s;
    // Both slots have key 1, so audio state matched by key alone would mix them up. Gain at its
    // default leaves the ramp unchanged, and the delay moves its first sample to frame 10.
    ASSERT_EQ(s.host.request({{"cmd", "setRack"}, {"id", 1}, {"slots", {slot(1, "gain"), slot(1, "delay:10")}}})["ok"], true);
    ASSERT_TRUE(s.main.wait_active());
    EXPECT_EQ(s.main.roundtrip(ramp(1.0f))[10], 1.0f);
    // Both replaced: the first new slot (gain doubled by its state) must still process.
    json reply = s.host.request(
        {{"cmd", "setRack"},
         {"id", 2},
         {"slots", {json{{"key", 1}, {"kind", "internal"}, {"path", ""}, {"uid", "gain:x"}, {"state", "AAAAAAAA8D8="}},
                    slot(1, "delay:20")}}});
    ASSERT_EQ(reply["result"].size(), 2u);
    ASSERT_TRUE(s.main.wait_active());
    auto out = s.main.roundtrip(ramp(1.0f));
    // The delay is now 20 frames, and the first input sample 1 arrives doubled at frame 20. A
    // value of 1 there would mean the new gain slot had been skipped.
    EXPECT_EQ(out[19], 0.0f);
    EXPECT_EQ(out[20], 2.0f);
}

TEST(HostAudio, StereoRackAdaptsMonoAndStereoPlugins) {
    RackSession s(2);
    // The gain plug-in has one input and one output, so a two-channel rack must mix down before it
    // and copy its output to both sides. The stereo one fits as it is.
    json reply = s.host.request({{"cmd", "setRack"}, {"id", 1}, {"slots", {slot(1, "stereo"), slot(2, "gain")}}});
    EXPECT_EQ(reply["result"][0]["adapt"], "direct");
    EXPECT_EQ(reply["result"][1]["adapt"], "downmix in, dup out");
    ASSERT_TRUE(s.main.wait_active());
    std::vector<float> left(layout::kFrames, 0.8f), right(layout::kFrames, 0.4f);
    std::uint64_t seq = s.main.send(left, right);
    auto l = s.main.receive(seq, 0);
    auto r = s.main.receive(seq, 1);
    ASSERT_TRUE(l && r);
    // stereo halves the right (0.8, 0.2), the mono gain then takes their mean to both sides.
    EXPECT_FLOAT_EQ((*l)[0], 0.5f);
    EXPECT_FLOAT_EQ((*r)[0], 0.5f);
}

TEST(HostFaults, HangingPluginShowsInTheMapping) {
    RackSession s;
    // Long enough that a busy machine cannot see it end between the checks below.
    ASSERT_EQ(s.host.request({{"cmd", "setRack"}, {"id", 1}, {"slots", {slot(1, "gain"), slot(9, "hang:2000")}}})["ok"], true);
    ASSERT_TRUE(s.main.wait_active());
    std::uint64_t seq = s.main.send(ramp(0));
    // The marker holds the slot's key, 9, not its position in the rack. Waiting for it makes sure
    // the audio thread is inside the plug-in before the heartbeat is judged.
    EXPECT_TRUE(bnk::test::eventually([&] { return s.main.m->i32(layout::kSlotProcessingOff).load() == 9; }, 20s));
    std::this_thread::sleep_for(300ms);  // long enough for the heartbeat to go stale
    EXPECT_EQ(s.main.m->i32(layout::kSlotProcessingOff).load(), 9);
    EXPECT_GE(heartbeat_now_ms() - s.main.m->u64(layout::kHeartbeatOff).load(), 250u);
    // The command side still answers while the audio thread sleeps in the plug-in.
    EXPECT_EQ(s.host.request({{"cmd", "ping"}, {"id", 2}})["ok"], true);
    ASSERT_TRUE(s.main.receive(seq, 0, 20s));
    EXPECT_EQ(s.main.m->i32(layout::kSlotProcessingOff).load(), -1);
    // Slot times are indexed by position, so the hanging slot is 1 here. 2000 ms is 2000000
    // microseconds, and the bound leaves 10 ms for timer tolerance.
    EXPECT_GE(s.main.m->slot_time(1).load(), 1990000u);
    EXPECT_LT(s.main.m->slot_time(0).load(), 100000u);
    EXPECT_GE(s.main.m->u32(layout::kLastBlockUsOff).load(), 1990000u);
}

TEST(HostFaults, AbortingPluginEndsTheHostAndNamesItsSlot) {
    {
        RackSession s;
        ASSERT_EQ(s.host.request({{"cmd", "setRack"}, {"id", 1}, {"slots", {slot(1, "gain"), slot(4, "abort:2")}}})["ok"], true);
        ASSERT_TRUE(s.main.wait_active());
        // abort:2 lets the first block through and ends the process on the second, so this
        // exchange must still succeed.
        EXPECT_TRUE(s.main.receive(s.main.send(ramp(0))));
        std::uint64_t seq = s.main.send(ramp(0));
        auto st = s.host.wait_exit();
        ASSERT_TRUE(st);
        // The signal number is meaningful only if the process was ended by a signal, so this is
        // checked along with it.
        EXPECT_TRUE(WIFSIGNALED(*st));
        EXPECT_EQ(WTERMSIG(*st), SIGABRT);
        EXPECT_EQ(s.host.line(200ms), std::nullopt);
        EXPECT_FALSE(s.main.ready(seq));
        // The mapping outlives the host, and the marker set before the plug-in call was never
        // cleared. This is how the main program can tell which slot was running.
        EXPECT_EQ(s.main.m->i32(layout::kSlotProcessingOff).load(), 4);
    }
    {
        // Dying while loading leaves the control-call marker on the slot.
        RackSession s;
        // Sent without waiting for a reply, since the host dies while loading and none will come.
        s.host.send_json(json{{"cmd", "setRack"}, {"id", 1}, {"slots", {slot(1, "gain"), slot(6, "abortload")}}});
        auto st = s.host.wait_exit();
        ASSERT_TRUE(st);
        EXPECT_TRUE(WIFSIGNALED(*st));
        EXPECT_EQ(s.host.line(200ms), std::nullopt);
        EXPECT_EQ(s.main.m->i32(layout::kSlotControlOff).load(), 6);
    }
}

TEST(HostFaults, InternalPluginsAreOffWithoutTheVariable) {
    RackSession s(1, false);
    // The request succeeds as a whole; the refusal stands in the slot's own entry.
    json r = s.host.request({{"cmd", "setRack"}, {"id", 1}, {"slots", {slot(1, "gain")}}});
    EXPECT_EQ(r["result"][0]["error"], "internal test plugins are off in this host");
}

// Whatever arrives on standard input, the host answers or ignores it and keeps running.
TEST(HostFaults, FuzzedInputNeverEndsTheHost) {
    RackSession s(1, false);
    // A fixed seed and plain remainders give the same lines on every run, so a failure can be
    // repeated.
    std::mt19937 rng(99);
    const std::string seeds[] = {
        R"({"cmd":"setRack","id":1,"slots":[{"key":1,"kind":"internal","path":"","uid":"gain"},[2,"vst3","p","00"]]})",
        R"({"cmd":"setParam","id":2,"key":1,"param":0,"value":0.25})",
        R"({"cmd":"getStates","id":3})",
        R"({"cmd":"editor","id":4,"key":1,"open":true,"owner":5,"x":1,"y":2})",
        R"({"cmd":"params","id":[{"a":1}],"key":4294967297})",
    };
    // There is no newline in the alphabet, so an edit cannot split a line in two. It can damage
    // the BNP prefix, and such a line gets no reply.
    const std::string alphabet = "{}[]\",:\\ 0123456789.eE+-truefalsnBNP\t";
    std::string batch;
    for (int i = 0; i < 3000; ++i) {
        std::string line = "BNP " + seeds[rng() % 5];
        // Makes zero to four edits, so some lines stay valid and reach the commands while others
        // fail at different depths of parsing.
        for (int e = static_cast<int>(rng() % 5); e > 0; --e) {
            std::size_t at = rng() % line.size();
            if (rng() % 2) line[at] = alphabet[rng() % alphabet.size()];
            else line.insert(at, 1, alphabet[rng() % alphabet.size()]);
        }
        if (line.find("quit") != std::string::npos) continue;
        batch += line + (rng() % 4 == 0 ? "\r\n" : "\n");
        if (batch.size() > 16384) {
            s.host.send(batch);
            batch.clear();
        }
    }
    batch += "BNP {\"cmd\":\"ping\",\"id\":\"marker\"}\n";
    s.host.send(batch);
    bool marker = false;
    // 3000 lines give at most that many replies, plus events and the marker, so 4000 leaves room
    // and still bounds the loop if the marker never arrives.
    for (int i = 0; i < 4000 && !marker; ++i) {
        json v = s.host.value();
        if (v.is_string()) break;  // no more lines
        marker = v.is_object() && v.value("id", json()) == "marker";
    }
    EXPECT_TRUE(marker);
    EXPECT_EQ(s.host.wait_exit(0ms), std::nullopt);
    // Having survived is not enough: the host must still obey an ordinary command and end
    // normally.
    s.host.send_json(json{{"cmd", "quit"}});
    EXPECT_EQ(exit_code(s.host.wait_exit()), 0);
}

TEST(HostRestart, NewHostOnTheSameMappingContinuesTheSequence) {
    // The mapping belongs to the outer scope, so it survives the first host and carries its
    // sequence numbers on to the second.
    MainSide main;
    {
        HostProcess first({"rack", main.m->name(), "1"});
        ASSERT_EQ(first.value()["event"], "ready");
        ASSERT_TRUE(main.wait_active());
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(main.receive(main.send(ramp(0))));
        first.send_json(json{{"cmd", "quit"}});
        EXPECT_EQ(exit_code(first.wait_exit()), 0);
    }
    // Blocks written while no host runs are kept away, then the main program resets.
    for (int i = 0; i < 5; ++i) main.send(ramp(0));
    main.m->reset_for_new_host();
    // Read after the reset and before the second host starts. If that host took up the five old
    // blocks or counted them as lost, the final comparison would differ.
    std::uint64_t dropped = main.m->u64(layout::kDroppedBlocksOff).load();
    HostProcess second({"rack", main.m->name(), "1"});
    ASSERT_EQ(second.value()["event"], "ready");
    ASSERT_TRUE(main.wait_active());
    std::uint64_t seq = main.send(ramp(3));
    auto out = main.receive(seq);
    ASSERT_TRUE(out);
    EXPECT_EQ((*out)[0], 3.0f);
    EXPECT_EQ(main.m->u64(layout::kDroppedBlocksOff).load(), dropped);
}

TEST(HostScan, InternalListsAndErrors) {
    // Runs one host per path and returns its single JSON line. The second argument decides whether
    // the internal test plug-ins are switched on.
    auto scan = [](const std::string& path, bool internal = true) {
        HostProcess h({"scan", path}, internal);
        json v = h.value();
        EXPECT_EQ(h.line(100ms), std::nullopt);
        // One line either way; a scan that could not examine its file ends with 1.
        EXPECT_EQ(exit_code(h.wait_exit()), v.contains("scanError") ? 1 : 0) << path;
        return v;
    };
    json all = scan("internal:");
    ASSERT_EQ(all["scan"].size(), 5u);
    EXPECT_EQ(all["skipped"], json::array());
    std::vector<std::string> uids;
    for (const auto& c : all["scan"]) uids.push_back(c["uid"]);
    EXPECT_EQ(uids, (std::vector<std::string>{"gain", "stereo", "delay:256", "abort", "hang:50"}));
    EXPECT_EQ(all["scan"][1], (json{{"category", "Fx|Test"}, {"hasEditor", false}, {"inputs", 2}, {"kind", "internal"},
                                    {"latency", 0}, {"monoOk", false}, {"name", "Test stereo"}, {"outputs", 2},
                                    {"params", 1}, {"path", "internal:"}, {"stereoOk", true}, {"uid", "stereo"},
                                    {"vendor", "Brannock"}, {"version", "1"}}));
    EXPECT_EQ(all["scan"][2]["latency"], 256);

    // The prefix matches in any case but the uid does not, so Gain is unknown. That counts as a
    // skipped plug-in and not as a scan error, so the exit code is still 0.
    json one = scan("INTERNAL:Gain");
    EXPECT_EQ(one, (json{{"scan", json::array()}, {"skipped", {{{"error", "no internal plugin \"Gain\""}, {"name", "Gain"}}}}}));
    json off = scan("internal:", false);
    // With the test plug-ins off, all five appear as skipped with a reason rather than vanishing
    // from the result.
    EXPECT_EQ(off["skipped"].size(), 5u);
    EXPECT_EQ(off["skipped"][0]["error"], "internal test plugins are off in this host");
    EXPECT_EQ(scan("plugin.dll"), (json{{"scanError", "not a .vst3 or .clap file"}}));
    EXPECT_EQ(scan(""), (json{{"scanError", "not a .vst3 or .clap file"}}));
    // Only the presence of an error is checked, since its text depends on how opening the path
    // fails.
    EXPECT_TRUE(scan("/x/Y.VST3").contains("scanError"));
}

}  // namespace
}  // namespace bnk::plugins::host
