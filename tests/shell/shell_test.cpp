/*
 * Drives the command shell from outside: requests with a captured reply, the typed argument
 * reader, and App with its states, events, tasks, exit and windows. Most request tests build an
 * InvokeRequest, act on it and then look at the Outcome its callback was handed. An Outcome holds
 * an ok flag and JSON text, so error texts are either parsed first or compared with their quotes.
 * A request that is destroyed unanswered sends a rejection of its own, so the scope in which a
 * request ends is part of what several tests check.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <map>
#include <random>
#include <thread>

#include "shell/app.hpp"
#include "shell/args.hpp"
#include "shell/handler.hpp"

using namespace bnk::shell;
using nlohmann::json;

namespace {

// Gathers the outcomes in the order they arrive. The reply callback shares ownership, so an answer
// sent while a request is being destroyed still has a place to land.
struct Captured {
    std::vector<Outcome> outcomes;
};

// Builds a request from window "main" whose reply appends to cap. The command name goes to the
// request and to its Reply alike.
InvokeRequest make(const std::string& cmd, json args, std::shared_ptr<Captured> cap) {
    return InvokeRequest(cmd, "main", std::move(args),
                         Reply(cmd, [cap](Outcome o) { cap->outcomes.push_back(std::move(o)); }));
}

}  // namespace

TEST(Reply, AnsweredExactlyOnce) {
    auto cap = std::make_shared<Captured>();
    {
        auto req = make("engine_set", json::object(), cap);
        // The first answer is accepted and returns true. The two after it return false, whichever
        // form they take, and must not reach the callback.
        EXPECT_TRUE(req.reply.resolve(json{{"a", 1}}));
        EXPECT_FALSE(req.reply.reject("second"));
        EXPECT_FALSE(req.reply.resolve_json("2"));
    }
    // Counted after the request is destroyed, so a stray answer from its destructor would show up
    // as a second outcome.
    ASSERT_EQ(cap->outcomes.size(), 1u);
    EXPECT_TRUE(cap->outcomes[0].ok);
    EXPECT_EQ(cap->outcomes[0].json, R"({"a":1})");
}

TEST(Reply, RejectSendsJsonStringAndDroppedReplyNeverHangs) {
    auto cap = std::make_shared<Captured>();
    {
        auto req = make("replay_save", json::object(), cap);
        // The quotes inside the message have to be escaped on the way out, which is why the check
        // below parses the outcome instead of comparing raw text.
        req.reply.reject("Turn the \"replay\" buffer on first");
    }
    { auto dropped = make("replay_state", json::object(), cap); }
    // One outcome comes from the explicit reject and one from the request that was created and
    // destroyed without an answer.
    ASSERT_EQ(cap->outcomes.size(), 2u);
    EXPECT_FALSE(cap->outcomes[0].ok);
    EXPECT_EQ(json::parse(cap->outcomes[0].json), "Turn the \"replay\" buffer on first");
    EXPECT_FALSE(cap->outcomes[1].ok);
    EXPECT_EQ(json::parse(cap->outcomes[1].json), "Command replay_state ended without an answer");
}

// A body that ends abnormally still answers, worded as its caller asked.
TEST(Reply, GuardedBodyThatThrowsAnswersWithItsWording) {
    // One way for a guarded body to end: the wording the caller picked, the kind of thing thrown,
    // and the full text the reply must carry.
    struct Case {
        AbortWording wording;
        bool standard;  // a std::exception, else anything else thrown
        const char* want;
    };
    const Case cases[] = {
        {AbortWording::Failed, true, "The check failed: disk full"},
        {AbortWording::Failed, false, "The check failed: unknown failure"},
        {AbortWording::DidNotFinish, true, "The check did not finish: disk full"},
        {AbortWording::DidNotFinish, false, "The check did not finish: unknown failure"},
    };
    for (const auto& c : cases) {
        auto cap = std::make_shared<Captured>();
        {
            auto req = make("watchdog_check", json::object(), cap);
            // The body never answers by itself. run_guarded has to catch the exception and build
            // the text from the label, the wording and the cause: "The check" + "failed" + "disk
            // full".
            run_guarded(req, "The check", [&](InvokeRequest&) {
                if (c.standard) throw std::runtime_error("disk full");
                // An int has no what() to quote, so the answer falls back to "unknown failure".
                throw 7;
            }, c.wording);
        }
        // The request has also been destroyed by now, so a single outcome shows that the guard's
        // rejection took the place of the dropped-reply one.
        ASSERT_EQ(cap->outcomes.size(), 1u);
        EXPECT_FALSE(cap->outcomes[0].ok);
        EXPECT_EQ(json::parse(cap->outcomes[0].json), c.want);
    }
}

TEST(Args, ReaderTexts) {
    struct Case {
        const char* what;
        json args;
        std::string expect;  // empty: reads
    };
    // A null is told apart from an absent key, and a wrong type names both what was found and what
    // was wanted. Arguments that are an array have no keys at all, so path counts as absent there,
    // not as a wrong type.
    const Case cases[] = {
        {"present", {{"path", "denoise.strength"}}, ""},
        {"missing", json::object(), "command engine_set missing required key path"},
        {"null", {{"path", nullptr}}, "command engine_set expected a value for key path, which may not be null"},
        {"number for text", {{"path", 5}},
         "invalid args `path` for command `engine_set`: invalid type: integer `5`, expected a string"},
        {"array for text", {{"path", json::array()}},
         "invalid args `path` for command `engine_set`: invalid type: sequence, expected a string"},
        {"not an object", json::array({1, 2}), "command engine_set missing required key path"},
    };
    for (const auto& c : cases) {
        auto cap = std::make_shared<Captured>();
        auto req = make("engine_set", c.args, cap);
        auto r = arg<std::string>(req, "path");
        if (c.expect.empty()) {
            ASSERT_TRUE(r.has_value()) << c.what;
            EXPECT_EQ(*r, "denoise.strength");
        } else {
            ASSERT_FALSE(r.has_value()) << c.what;
            EXPECT_EQ(r.error(), c.expect) << c.what;
        }
        // Settles the request, so its destructor does not add the rejection for an unanswered
        // command.
        req.reply.resolve_json("null");
    }
}

// Reads one request many times with different target types. Reading leaves the arguments as they
// were, so count can fail as one type and succeed as the next.
TEST(Args, TypesRangesOptionalsAndBytes) {
    auto cap = std::make_shared<Captured>();
    auto req = make("mixer_set_app_volume",
                    {{"volume", 0.5}, {"count", 300}, {"neg", -1}, {"flag", true}, {"list", {1, 2}},
                     {"opt", nullptr}, {"big", 1e40}},
                    cap);
    EXPECT_FLOAT_EQ(*arg<float>(req, "volume"), 0.5f);
    // 300 is above 255, the top of an 8-bit unsigned integer, so it is refused rather than wrapped
    // to 44. The same value fits 16 bits in the next check.
    EXPECT_EQ(arg<std::uint8_t>(req, "count").error(),
              "invalid args `count` for command `mixer_set_app_volume`: invalid value: integer `300`, expected u8");
    EXPECT_EQ(*arg<std::uint16_t>(req, "count"), 300);
    // A negative number must not wrap to 4294967295. It is an error for the unsigned type and
    // reads as -1 for the signed one.
    EXPECT_EQ(arg<std::uint32_t>(req, "neg").error(),
              "invalid args `neg` for command `mixer_set_app_volume`: invalid value: integer `-1`, expected u32");
    EXPECT_EQ(*arg<std::int32_t>(req, "neg"), -1);
    EXPECT_TRUE(*arg<bool>(req, "flag"));
    // Numbers are not turned into booleans, not even a nonzero one.
    EXPECT_EQ(arg<bool>(req, "volume").error(),
              "invalid args `volume` for command `mixer_set_app_volume`: invalid type: floating point `0.5`, expected a boolean");
    EXPECT_EQ((*arg<std::vector<int>>(req, "list")), (std::vector<int>{1, 2}));
    // For an optional target, null and an absent key are both a successful read with no value
    // inside, unlike the plain string target, where both are errors.
    EXPECT_FALSE(arg<std::optional<std::string>>(req, "opt")->has_value());
    EXPECT_FALSE(arg<std::optional<std::string>>(req, "absent")->has_value());
    // A fraction is refused for an integer target, not cut down to 0.
    EXPECT_EQ(arg<std::int32_t>(req, "volume").error(),
              "invalid args `volume` for command `mixer_set_app_volume`: invalid type: floating point `0.5`, expected i32");
    req.reply.resolve_json("null");

    // A JSON-typed argument is copied out: one deeper than files may nest is refused
    // before the copy recurses; one at the limit reads.
    for (const int depth : {127, 128, 200000}) {
        // The outermost array counts as the first level, so the loop starts at 1: a depth of 127
        // adds 126 arrays inside it. The pointer follows the innermost one, which avoids recursion
        // while building.
        json deep = json::array();
        json* at = &deep;
        for (int i = 1; i < depth; ++i) at = &at->emplace_back(json::array());
        auto deep_cap = std::make_shared<Captured>();
        // The object that holds the arguments is not counted in the depth: a value of 127 levels
        // still reads, although this object wraps it once more.
        json args = json::object();
        args["value"] = std::move(deep);  // no initializer list: that would copy
        auto deep_req = make("engine_set", std::move(args), deep_cap);
        auto v = arg<json>(deep_req, "value");
        if (depth <= 127) {
            EXPECT_TRUE(v.has_value()) << depth;
        } else {
            ASSERT_FALSE(v.has_value()) << depth;
            EXPECT_EQ(v.error(), "invalid args `value` for command `engine_set`: the value nests more than 127 "
                                 "arrays or objects inside each other");
        }
        deep_req.reply.resolve_json("null");
    }

    // The payload here is raw bytes instead of JSON, so there are no keys to look up and a read by
    // name has to report that.
    auto bytes_req = InvokeRequest("sound_import", "main", std::vector<std::uint8_t>{1, 2, 3},
                                   Reply("sound_import", [](Outcome) {}));
    EXPECT_EQ(arg<std::string>(bytes_req, "path").error(),
              "command sound_import expected a value for key path but the IPC call used a bytes payload");
    bytes_req.reply.resolve_json("null");
}

TEST(Args, RandomPayloadsNeverThrow) {
    // The fixed seed makes each run draw the same payloads, so a failure can be repeated.
    std::mt19937 rng(7);
    auto random_value = [&](auto&& self, int depth) -> json {
        // The last two cases are the containers. Below depth 2 only the five scalar kinds are
        // drawn, so the recursion ends at depth 3.
        switch (rng() % (depth > 2 ? 5 : 7)) {
            case 0: return nullptr;
            case 1: return rng() % 2 == 0;
            // Shifts the generator's 0 to 4294967295 down to -2147483648 to 2147483647, so
            // negative and oversized integers meet the 8-bit target.
            case 2: return static_cast<std::int64_t>(rng()) - (1ll << 31);
            // The exponent runs from -100 to 99, so the largest values approach 2^131, past the
            // range of a float.
            case 3: return std::ldexp(static_cast<double>(rng()), static_cast<int>(rng() % 200) - 100);
            case 4: return std::string(rng() % 4, 'x');
            case 5: {
                json a = json::array();
                // The limit is drawn anew before each round, so an array holds at most three
                // elements and short ones are more common.
                for (unsigned i = 0; i < rng() % 4; ++i) a.push_back(self(self, depth + 1));
                return a;
            }
            default: {
                json o = json::object();
                // Keys come from a, b and c, the names read below, so lookups often hit. A key
                // drawn twice overwrites its earlier value.
                for (unsigned i = 0; i < rng() % 4; ++i) o[std::string(1, static_cast<char>('a' + rng() % 3))] = self(self, depth + 1);
                return o;
            }
        }
    };
    for (int i = 0; i < 3000; ++i) {
        auto req = InvokeRequest("engine_set", "main", random_value(random_value, 0), Reply("engine_set", [](Outcome) {}));
        // Failed reads are as welcome as good ones, so the results are thrown away. Only an
        // exception counts against the reader.
        auto read_all = [&] {
            (void)arg<std::string>(req, "a");
            (void)arg<float>(req, "b");
            (void)arg<std::uint8_t>(req, "c");
            (void)arg<std::vector<std::optional<bool>>>(req, "a");
            (void)arg<std::map<std::string, std::int64_t>>(req, "b");
            (void)arg<json>(req, "c");
        };
        EXPECT_NO_THROW(read_all());
        req.reply.resolve_json("null");
    }
}

namespace {
struct EngineState {
    int value = 4;
};
// Never registered, so looking it up must give null even while another type is managed.
struct OtherState {};
}  // namespace

TEST(App, StateRegistryByType) {
    App app;
    EXPECT_EQ(app.try_state<EngineState>(), nullptr);
    EXPECT_TRUE(app.manage(std::make_shared<EngineState>()));
    // A type can be registered once. The second object is refused and the lookup below still finds
    // a state.
    EXPECT_FALSE(app.manage(std::make_shared<EngineState>()));
    ASSERT_NE(app.try_state<EngineState>(), nullptr);
    EXPECT_EQ(app.try_state<EngineState>()->value, 4);
    EXPECT_EQ(app.try_state<OtherState>(), nullptr);
}

TEST(App, EventsReachListenersAndFrontend) {
    // Joins window, event and payload with bars, so one string comparison covers all three and
    // shows an empty window label as a leading bar.
    struct Host : FrontendHost {
        std::vector<std::string> seen;
        void deliver_event(std::string_view window, std::string_view event, std::string_view payload) override {
            seen.push_back(std::string(window) + "|" + std::string(event) + "|" + std::string(payload));
        }
    };
    App app;
    auto host = std::make_shared<Host>();
    app.set_frontend(host);
    std::vector<std::string> got;
    auto id = app.listen("engine:params", [&](std::string_view e, const std::string& p) { got.push_back(std::string(e) + p); });
    // An empty name subscribes to every event, including those sent to a single window.
    app.listen("", [&](std::string_view e, const std::string&) { got.push_back("any:" + std::string(e)); });
    app.emit("engine:params", "{}");
    // The window label only matters to the frontend. Listeners in the process hear the event
    // without it.
    app.emit_to("speak", "speak:state", "1");
    app.unlisten(id);
    app.emit("engine:params", "{}");
    // The named listener is gone before the third event, so that one reaches the catch-all alone.
    // The frontend is not affected by unlisten and sees all three.
    EXPECT_EQ(got, (std::vector<std::string>{"engine:params{}", "any:engine:params", "any:speak:state", "any:engine:params"}));
    EXPECT_EQ(host->seen, (std::vector<std::string>{"|engine:params|{}", "speak|speak:state|1", "|engine:params|{}"}));
}

// A delivery goes to the listeners there were when it was sent: one removed by an
// earlier listener (or by itself) still hears it, one added hears only later events, and
// an event sent from inside a listener already goes by the changed list.
TEST(App, ListenersChangedDuringADeliveryCountFromTheNextEvent) {
    App app;
    std::vector<std::string> got;
    // Captured by reference, because the first callback needs ids that are only assigned after it
    // has been registered.
    App::ListenerId a = 0, c = 0;
    bool first = true;
    // This callback removes itself while it runs and reads tag afterwards, so the delivery has to
    // keep the closure alive until it returns.
    a = app.listen("e", [&, tag = std::string("a")](std::string_view e, const std::string&) {
        if (first) {
            first = false;
            app.unlisten(c);
            app.unlisten(a);
            app.listen("", [&](std::string_view e2, const std::string&) { got.push_back("d:" + std::string(e2)); });
            app.emit("nested", "{}");
        }
        got.push_back(tag + ":" + std::string(e));
    });
    app.listen("", [&](std::string_view e, const std::string&) { got.push_back("b:" + std::string(e)); });
    c = app.listen("e", [&](std::string_view e, const std::string&) { got.push_back("c:" + std::string(e)); });
    app.emit("e", "{}");
    app.emit("e", "{}");
    // The first event caught a, b and c. While a runs, it removes c and itself, adds d and sends
    // "nested", which b and d hear at once. Then a finishes, and b and c follow from the caught
    // list. The second event finds only b and d.
    EXPECT_EQ(got, (std::vector<std::string>{"b:nested", "d:nested", "a:e", "b:e", "c:e", "b:e", "d:e"}));
}

// Listeners come and go on one thread while another sends: the one that stays hears
// every event once, whatever list each delivery caught.
TEST(App, ListenersComeAndGoWhileEventsAreSent) {
    App app;
    std::atomic<int> heard{0}, churned{0};
    app.listen("tick", [&](std::string_view, const std::string&) { heard.fetch_add(1); });
    constexpr int kEvents = 3000;
    std::atomic<bool> done{false};
    std::thread churn([&] {
        while (!done.load()) {
            // The 40-character name is too long for the usual small-string buffer, so it lives on
            // the heap and belongs to the closure. Reading it during a delivery touches that
            // memory while the other thread is removing the listener.
            const auto id = app.listen("tick", [&churned, name = std::string(40, 'x')](std::string_view, const std::string&) {
                if (name.size() == 40) churned.fetch_add(1);
            });
            app.unlisten(id);
            app.unlisten(id);  // a second time changes nothing
        }
    });
    for (int i = 0; i < kEvents; ++i) app.emit("tick", "1");
    done.store(true);
    churn.join();
    // Read straight after the loop, so this counts on each emit having run its listeners before it
    // returns.
    EXPECT_EQ(heard.load(), kEvents);
    // The churning thread has at most one listener registered at a time, so an event reaches at
    // most one of them. Hitting none is fine, hence only an upper bound.
    EXPECT_LE(churned.load(), kEvents);
}

TEST(App, UnknownCommandAndTasks) {
    App app;
    // Returning false means the command is not handled here. The request must not have been moved
    // from by then, because App still has to answer it with "not found".
    app.set_invoke_handler([](App& a, InvokeRequest&& req) {
        if (req.command != "engine_status") return false;
        // Moves the whole request into a detached task, like a handler that runs later.
        a.spawn([r = std::make_shared<InvokeRequest>(std::move(req))] { r->reply.resolve_json("true"); });
        return true;
    });
    std::mutex m;
    std::condition_variable cv;
    std::vector<Outcome> outs;
    // Tasks may answer from other threads, so the list is changed under the mutex that the wait
    // below uses.
    auto sink = [&](Outcome o) {
        std::lock_guard g(m);
        outs.push_back(std::move(o));
        cv.notify_all();
    };
    app.invoke(InvokeRequest("engine_statu", "main", json::object(), Reply("engine_statu", sink)));
    for (int i = 0; i < 8; ++i) app.invoke(InvokeRequest("engine_status", "main", json::object(), Reply("engine_status", sink)));
    std::unique_lock lk(m);
    // One unknown command plus eight known ones make nine answers.
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(5), [&] { return outs.size() == 9; }));
    // The unknown command was invoked first and is answered within that call, so it takes the
    // first place before any task exists.
    EXPECT_FALSE(outs[0].ok);
    EXPECT_EQ(outs[0].json, "\"Command engine_statu not found\"");
    for (std::size_t i = 1; i < outs.size(); ++i) EXPECT_EQ(outs[i].json, "true");
}

TEST(App, ExitRequestWakesWaiterAndRunsExitListenersOnce) {
    App app;
    int ran = 0;
    app.on_exit([&] { ++ran; });
    // The request may land before or after the wait begins. Both orders have to give code 3.
    std::thread t([&] { app.request_exit(3); });
    EXPECT_EQ(app.wait_for_exit(), 3);
    t.join();
    app.request_exit(5);  // a later request keeps the first code
    EXPECT_EQ(app.wait_for_exit(), 3);
    app.shutdown();
    app.shutdown();
    // The second shutdown must not run the exit listener again.
    EXPECT_EQ(ran, 1);
}

TEST(App, WindowsByLabel) {
    App app;
    // Visibility is not given here, and the window starts hidden until show_window is called.
    app.add_window({.label = "main", .width = 1180, .height = 760});
    EXPECT_FALSE(app.window("main")->visible);
    EXPECT_TRUE(app.show_window("main"));
    EXPECT_TRUE(app.window("main")->visible);
    EXPECT_TRUE(app.hide_window("main"));
    EXPECT_FALSE(app.window("main")->visible);
    // An unknown label is reported as false and does not create a window, as the empty lookup
    // after it shows.
    EXPECT_FALSE(app.show_window("nope"));
    EXPECT_FALSE(app.window("nope").has_value());
}
