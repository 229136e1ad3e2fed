// The policy interface wrappers, route targets, remembered rules and routing an app.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <thread>

#include "fixture.hpp"
#include "platform/change_watch.hpp"
#include "platform/sim/sim_audio.hpp"
#include "platform/sim/sim_clock.hpp"
#include "settings_files/routing_rules.hpp"

namespace bnk::test {
namespace {

using platform::Flow;
using routing::AppRule;
namespace sim = platform::sim;

// A file that cannot be opened reads as an empty string, so comparing with the exact expected text
// also fails when nothing was written.
std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class Routing : public RoutingFixture {};

// Follows one id through the wrappers: it is decorated into the path the policy takes, written for
// pid 5, and read back bare. With "X" the prefix and the capture interface suffix go around it,
// and reading strips both again.
TEST_F(Routing, PolicyPathsDecorateAndReadBack) {
    auto route = routing::policy_endpoint_path(5, Flow::Capture, std::string("X"));
    ASSERT_TRUE(route.has_value());
    EXPECT_EQ(route->path, "\\\\?\\SWD#MMDEVAPI#X#{2eef81be-33fa-4800-9670-1cd474972c3f}");
    EXPECT_EQ(route->roles.size(), 3u);
    // The path carries the capture suffix while the flow asked for is render: a decorated path is
    // passed through whole, and its suffix is not rewritten to match the flow.
    auto full = routing::policy_endpoint_path(5, Flow::Render, route->path);
    EXPECT_EQ(full->path, route->path);  // already decorated: unchanged
    // A blank id counts as no id and gives the empty path, while pid 0 on the next line is an
    // error before any policy is involved.
    EXPECT_EQ(routing::policy_endpoint_path(5, Flow::Capture, std::string("   "))->path, "");
    EXPECT_EQ(routing::policy_endpoint_path(0, Flow::Capture, std::nullopt).error(),
              "process id 0 is the system sounds session; it cannot be routed");

    auto policy = routing::open_audio_policy_config(sim());
    ASSERT_TRUE(policy.has_value());
    // Nothing has been written for pid 5 yet, so this read succeeds with no value; the same read
    // after the write gives the id.
    EXPECT_EQ(routing::get_app_default_endpoint(*policy->iface, 5, Flow::Capture).value(), std::nullopt);
    ASSERT_TRUE(routing::apply_policy_route(*policy->iface, *route));
    EXPECT_EQ(routing::get_app_default_endpoint(*policy->iface, 5, Flow::Capture).value(), std::optional<std::string>("X"));
    // Pid 0 reads back as none (the policy answers "invalid argument").
    EXPECT_EQ(routing::get_app_default_endpoint(*policy->iface, 0, Flow::Capture).value(), std::nullopt);

    // With this fault the simulator offers no policy, so opening it fails with a readable sentence
    // instead of a code.
    sim().set_fault(sim::SimFault::AppPolicy, true);
    auto gone = routing::open_audio_policy_config(sim());
    ASSERT_FALSE(gone.has_value());
    EXPECT_EQ(gone.error(),
              "Per-app devices are not available on this system: the sound server offers no per-app choice");
}

// One table covers the target words, endpoint ids and device names. A word such as "raw" or
// "brannock" is matched exactly as written; what matches no word is looked up as an id or a name
// among the devices of the given flow.
TEST_F(Routing, ResolvesTargets) {
    devices.inputDevice = "Microphone (USB Audio Device)";
    struct Case {
        Flow flow;
        std::string target;
        std::optional<std::string> id;  // none: the system default
        std::string error;              // empty: success
    };
    // Some rows differ in one detail only. An empty target means the default, but two spaces are
    // looked up as a name and fail. "Raw" is not the word "raw". The speakers' name is found for
    // render and not for capture, while "brannock" gives the microphone even for render.
    // "vmic:chat" is known but has no device, so its error differs from that of the unknown
    // "vmic:main".
    const std::vector<Case> cases{
        {Flow::Capture, "", std::nullopt, ""},
        {Flow::Render, "default", std::nullopt, ""},
        {Flow::Capture, "raw", std::string(kUsbMic), ""},
        {Flow::Render, "brannock", std::string(kOwnMic), ""},
        {Flow::Capture, "vmic:stream", std::string(kCableAOut), ""},
        {Flow::Capture, "vmic:main", std::nullopt, "There is no virtual mic \"vmic:main\""},
        {Flow::Capture, "vmic:chat", std::nullopt,
         "The Chat Mic has no device: this system has no device to carry it, so no app can record it"},
        {Flow::Render, kSimHeadset, std::string(kSimHeadset), ""},
        {Flow::Render, "Speakers (Realtek(R) Audio)", std::string(kSimSpeakers), ""},
        {Flow::Capture, "Speakers (Realtek(R) Audio)", std::nullopt,
         "no capture device with id or name \"Speakers (Realtek(R) Audio)\""},
        {Flow::Capture, "Raw", std::nullopt, "no capture device with id or name \"Raw\""},
        {Flow::Capture, "  ", std::nullopt, "no capture device with id or name \"  \""},
    };
    for (const auto& c : cases) {
        auto r = routing::resolve_route_target(*state, c.flow, c.target);
        // Success has two shapes: an endpoint, or an empty optional that stands for the system
        // default. The second is compared as nullopt, so a default never passes for a device.
        if (c.error.empty()) {
            ASSERT_TRUE(r.has_value()) << c.target << ": " << r.error();
            EXPECT_EQ(*r ? std::optional<std::string>((*r)->id) : std::nullopt, c.id) << c.target;
        } else {
            ASSERT_FALSE(r.has_value()) << c.target;
            EXPECT_EQ(r.error(), c.error);
        }
    }
    // The state asks for the engine's devices at each resolve, so clearing the member is enough to
    // make "raw" fail; the state need not be rebuilt.
    devices.inputDevice.reset();
    EXPECT_EQ(routing::resolve_route_target(*state, Flow::Capture, "raw").error(),
              "No raw microphone found (set the engine's input device on the Chain page)");
    // With the speakers chain on cable A, the stream mic has no free cable.
    source = "CABLE-A Input (VB-Audio Cable A)";
    EXPECT_FALSE(routing::resolve_route_target(*state, Flow::Capture, "vmic:stream").has_value());
}

// Rules are kept sorted by lower-cased program name, and a rule's time changes only when its
// target does. The time comes from the clock installed with set_clock, which is a separate object
// from the simulated platform's own clock.
TEST_F(Routing, RememberedRulesKeepTheirTimeAndOrder) {
    auto clock = std::make_shared<sim::SimClock>();
    platform::set_clock(clock);
    routing::remember_routing_rule(*state, "Discord.exe", "brannock");
    routing::remember_routing_rule(*state, "aaa.exe", "vmic:stream");
    const auto first = routing::routing_rules_copy(*state);
    ASSERT_EQ(first.size(), 2u);
    // Discord.exe was remembered first but comes second, because the list is ordered by name and
    // not by time.
    EXPECT_EQ(first[0].exe, "aaa.exe");
    EXPECT_EQ(first[1].exe, "discord.exe");
    EXPECT_EQ(first[1].added_at, "2026-01-01T00:00:00Z");

    clock->advance(std::chrono::seconds(90));
    // Same program and same target 90 seconds later: the old time stays. The next call changes the
    // target, so its time becomes 00:01:30.
    routing::remember_routing_rule(*state, "discord.exe", "brannock");
    EXPECT_EQ(routing::routing_rules_copy(*state)[1].added_at, "2026-01-01T00:00:00Z");
    routing::remember_routing_rule(*state, "discord.exe", "vmic:chat");
    EXPECT_EQ(routing::routing_rules_copy(*state)[1], (AppRule{"discord.exe", "vmic:chat", "2026-01-01T00:01:30Z"}));
    // The clock was installed outside the fixture, so it outlives this test unless it is replaced;
    // later tests then get a running clock.
    platform::set_clock(std::make_shared<platform::SystemClock>());

    // The whole text is compared, which pins the key order exe, target, addedAt, the two-space
    // indent and the absence of a final newline.
    EXPECT_EQ(read_file(rules_file()),
              "{\n  \"apps\": [\n    {\n      \"exe\": \"aaa.exe\",\n      \"target\": \"vmic:stream\",\n"
              "      \"addedAt\": \"2026-01-01T00:00:00Z\"\n    },\n    {\n      \"exe\": \"discord.exe\",\n"
              "      \"target\": \"vmic:chat\",\n      \"addedAt\": \"2026-01-01T00:01:30Z\"\n    }\n  ]\n}");

    // Forgetting ignores case as remembering does. Once the last rule goes, the file stays with an
    // empty list rather than being deleted.
    routing::forget_routing_rule(*state, "AAA.exe");
    routing::forget_routing_rule(*state, "DISCORD.EXE");
    EXPECT_TRUE(routing::routing_rules_copy(*state).empty());
    EXPECT_EQ(read_file(rules_file()), "{\n  \"apps\": []\n}");

    // Nothing to forget: no write.
    std::filesystem::remove(rules_file());
    routing::forget_routing_rule(*state, "nothing.exe");
    EXPECT_FALSE(std::filesystem::exists(rules_file()));
    // A blank program name is ignored, so no rule with an empty key can appear.
    routing::remember_routing_rule(*state, "   ", "brannock");
    EXPECT_TRUE(routing::routing_rules_copy(*state).empty());
}

TEST_F(Routing, AFailedSaveKeepsTheListAndIsLogged) {
    // A directory at the target path makes replacing the file fail without needing special
    // permissions. The rule must still be in memory afterwards, and the failure is reported by
    // exactly one log line.
    std::filesystem::create_directories(dir.path() / "routing.json");  // a folder where the file belongs
    routing::remember_routing_rule(*state, "discord.exe", "brannock");
    EXPECT_EQ(routing::routing_rules_copy(*state).size(), 1u);
    auto lines = logged_starting("could not save ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("could not replace "), std::string::npos) << lines[0];
}

TEST(RoutingFile, LoadsLenientlyDroppingBadEntries) {
    TempDir dir;
    const auto path = dir.path() / "routing.json";
    // The middle entry has no addedAt and is dropped alone, while the unknown key "more" does no
    // harm to the third, so two of three remain. The temporary stream closes at the end of the
    // statement, so the text is on disk before it is loaded.
    std::ofstream(path) << R"({"apps":[{"exe":"a.exe","target":"brannock","addedAt":"t"},)"
                           R"({"exe":"b.exe","target":"brannock"},{"exe":"C.exe","target":"x","addedAt":"u","more":1}]})";
    auto rules = settings::lenient_load_routing(path).apps;
    ASSERT_EQ(rules.size(), 2u);
    EXPECT_EQ(rules[0].exe, "a.exe");
    EXPECT_EQ(rules[1].exe, "C.exe");  // not lower-cased on loading
    // Opening the stream again truncates the file. Text that is not JSON loads as no rules instead
    // of raising an error.
    std::ofstream(path) << "not json";
    EXPECT_TRUE(settings::lenient_load_routing(path).apps.empty());
}

// Pid 21 both records and plays, so the app has three streams in two processes, and the answer is
// 2. The name is given with spaces and capitals to show that it is trimmed and matched without
// regard to case.
TEST_F(Routing, RoutesEveryProcessOfAnApp) {
    record(20, "C:\\Discord\\Discord.exe", kUsbMic);
    record(21, "C:\\Discord\\Discord.exe", kUsbMic);
    play(21, "C:\\Discord\\Discord.exe", kSimSpeakers);
    auto n = routing::set_app_default_endpoint(*state, "  Discord.exe ", "brannock");
    ASSERT_TRUE(n.has_value()) << n.error();
    EXPECT_EQ(*n, 2u);
    EXPECT_EQ(persisted(20), std::optional<std::string>(kOwnMic));
    EXPECT_EQ(persisted(21), std::optional<std::string>(kOwnMic));
    EXPECT_EQ(state->routed_pids, (std::set<std::uint32_t>{20, 21}));
    ASSERT_EQ(routing::routing_rules_copy(*state).size(), 1u);
    EXPECT_EQ(routing::routing_rules_copy(*state)[0].target, "brannock");
    // One line is logged for the whole app, with the process count, not one line per process.
    EXPECT_EQ(logged_starting("routing: discord.exe"),
              std::vector<std::string>{"routing: discord.exe (2 process(es)) -> Brannock Microphone (Brannock Virtual Audio)"});

    // Back to the default: the per-process choice goes and the rule is forgotten.
    ASSERT_TRUE(routing::set_app_default_endpoint(*state, "discord.exe", "default"));
    EXPECT_EQ(persisted(20), std::nullopt);
    EXPECT_TRUE(routing::routing_rules_copy(*state).empty());
}

TEST_F(Routing, FindsAppsWithoutSessionsAndRefusesWhatItCannotDo) {
    // This process has no stream at all, so it can only be found through the list of running
    // processes.
    sim().add_process(30, "C:\\Tools\\Recorder.exe");
    EXPECT_EQ(routing::set_app_default_endpoint(*state, "recorder.exe", "brannock").value(), 1u);
    EXPECT_EQ(persisted(30), std::optional<std::string>(kOwnMic));

    EXPECT_EQ(routing::set_app_default_endpoint(*state, "zoom.exe", "brannock").error(),
              "zoom.exe is not running; start it and try again (Brannock remembers the choice once it has been set).");
    EXPECT_EQ(routing::set_app_default_endpoint(*state, "  ", "brannock").error(), "no app was given");
    EXPECT_EQ(routing::set_app_default_endpoint(*state, "recorder.exe", "vmic:main").error(),
              "There is no virtual mic \"vmic:main\"");

    // From here each policy the routing code opens answers "access denied". Both processes of
    // other.exe are refused, yet the error names one of them, pid 32.
    plat->faulty->refuse_changes = true;
    record(31, "C:\\Tools\\Other.exe");
    record(32, "C:\\Tools\\Other.exe");
    EXPECT_EQ(routing::set_app_default_endpoint(*state, "other.exe", "brannock").error(),
              "The sound system would not move process 32 to that device (0x80070005)");
    EXPECT_EQ(routing::routing_rules_copy(*state).size(), 1u);  // only recorder.exe

    plat->faulty->refuse_changes = false;
    // The simulator now fails to open the policy, and FaultyAudio passes that failure on
    // unchanged. The message therefore differs from a refused move.
    sim().set_fault(sim::SimFault::AppPolicy, true);
    auto unavailable = routing::set_app_default_endpoint(*state, "other.exe", "brannock");
    ASSERT_FALSE(unavailable.has_value());
    EXPECT_TRUE(unavailable.error().starts_with("Per-app devices are not available on this system")) << unavailable.error();
}

}  // namespace
}  // namespace bnk::test

namespace bnk::test {
namespace {

class RouteOne : public RoutingFixture {};

// Which targets a process's capture route remembers for its program, and which forget it.
TEST_F(RouteOne, CaptureRoutesRememberOrForgetTheProgramsRule) {
    // The engine's input is the USB microphone, so the target "raw" and the id kUsbMic lead to the
    // same endpoint, and both are answered with the label "raw".
    devices.inputDevice = "Microphone (USB Audio Device)";
    record(40, "C:\\Discord\\Discord.exe", kUsbMic);
    struct Case {
        Flow flow;
        std::string target;
        std::optional<std::string> rule;  // the program's rule afterwards
        std::string label;
    };
    // The rows run in order on one process, and each starts from the rule the row before left.
    // "vmic:stream" appears twice so that a rule exists again before the kUsbMic row has to remove
    // it. The virtual microphones are remembered; the raw microphone and the default are
    // forgotten.
    const std::vector<Case> cases{
        {Flow::Capture, "brannock", "brannock", "brannock"},
        {Flow::Render, "default", "brannock", "default"},  // a render route never touches the rules
        {Flow::Capture, "vmic:stream", "vmic:stream", "vmic:stream"},
        {Flow::Capture, "raw", std::nullopt, "raw"},
        {Flow::Capture, "vmic:stream", "vmic:stream", "vmic:stream"},
        {Flow::Capture, kUsbMic, std::nullopt, "raw"},
        {Flow::Capture, "brannock", "brannock", "brannock"},
        {Flow::Capture, "", std::nullopt, "default"},
    };
    for (const auto& c : cases) {
        auto r = routing::set_app_route(*state, 40, c.flow, c.target);
        ASSERT_TRUE(r.has_value()) << c.target << ": " << r.error();
        // The answer is a normalised label and not the text sent: an empty target comes back as
        // "default".
        EXPECT_EQ(r->target, c.label) << c.target;
        const auto rules = routing::routing_rules_copy(*state);
        std::optional<std::string> rule;
        for (const auto& x : rules)
            if (x.exe == "discord.exe") rule = x.target;
        EXPECT_EQ(rule, c.rule) << c.target;
    }
    // routed_pids is shared with the watcher and is read under pids_m.
    std::lock_guard g(state->pids_m);
    EXPECT_TRUE(state->routed_pids.contains(40));  // the watcher leaves it alone
}

// A server may answer a move before it makes it, or instead of making it: a route is
// answered once the server reports the process's stream where it was sent, and one that
// never shows within the bound is refused with where the stream stayed, and not kept.
TEST_F(RouteOne, ARouteIsDoneOnlyOnceTheServerShowsIt) {
    record(43, "C:\\Discord\\Discord.exe", kUsbMic);
    plat->faulty->ignore_changes = true;
    // This is the clock the routing call waits on. Until auto-advance is switched on its time
    // stands still, so the first call cannot run into its bound while the server thread is
    // working.
    auto& clock = *plat->sim->sim_clock();
    // The server makes the move after its answer, once the call waits for its report.
    const auto caller = std::this_thread::get_id();
    std::thread server([&] {
        while (!clock.is_sleeping(caller)) std::this_thread::yield();
        // The policy is opened on the simulator itself, past FaultyAudio, so this change is really
        // made while those of the routing code are only answered as done.
        auto policy = sim().app_endpoint_policy();
        auto route = routing::policy_endpoint_path(43, Flow::Capture, std::string(kOwnMic));
        const bool moved = policy && route && routing::apply_policy_route(**policy, *route);
        // This must not be an ASSERT: that would return from the lambda and skip the lines below,
        // leaving the caller asleep on a clock that nobody moves.
        EXPECT_TRUE(moved);
        if (!moved) clock.set_auto_advance(true);  // the call ends at its bound instead
        // Announces a change, so that the waiting call looks at the streams again although no time
        // has passed.
        platform::audio_changes().bump();
    });
    auto late = routing::set_app_route(*state, 43, Flow::Capture, "brannock");
    // The join comes before the first ASSERT because a failed ASSERT returns from the test, and
    // destroying a thread that is still joinable ends the whole program.
    server.join();
    ASSERT_TRUE(late.has_value()) << late.error();
    EXPECT_EQ(late->target, "brannock");
    ASSERT_EQ(routing::routing_rules_copy(*state).size(), 1u);

    // Never made: nobody moves the time on, so the wait runs to its bound at once.
    clock.set_auto_advance(true);
    const auto before = clock.steady_now();
    auto never = routing::set_app_route(*state, 43, Flow::Capture, "vmic:stream");
    ASSERT_FALSE(never.has_value());
    EXPECT_EQ(never.error(),
              "The sound server kept Discord on Brannock Microphone (Brannock Virtual Audio) instead of moving it to "
              "CABLE-A Output (VB-Audio Cable A); try again.");
    // The simulated time spent equals kRouteSettle exactly: the call gives up at the bound,
    // neither earlier nor later.
    EXPECT_EQ(clock.steady_now() - before, routing::kRouteSettle);
    EXPECT_EQ(persisted(43), std::optional<std::string>(kOwnMic));
    // The failed move leaves the earlier rule in place, so "vmic:stream" is not remembered for a
    // stream that never went there.
    const auto rules = routing::routing_rules_copy(*state);
    ASSERT_EQ(rules.size(), 1u);
    EXPECT_EQ(rules[0].target, "brannock");
    // By name, the same.
    EXPECT_EQ(routing::set_app_default_endpoint(*state, "discord.exe", "default").error(),
              "The sound server kept Discord on Brannock Microphone (Brannock Virtual Audio) instead of moving it to "
              "the system default; try again.");
}

TEST_F(RouteOne, AnUnreadableImageRoutesButLeavesTheRules) {
    routing::remember_routing_rule(*state, "ghost.exe", "brannock");
    // Plays through the simulator directly, because record() would register an image path for the
    // pid. Without a path there is no program name to key a rule on, so the route is made, the
    // rule of ghost.exe stays alone, and the log names the pid instead.
    sim().play(41, sim::sine_source(440.0, 0.3), std::string(kUsbMic), {}, Flow::Capture);  // no image path
    auto r = routing::set_app_route(*state, 41, Flow::Capture, "vmic:stream");
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(persisted(41), std::optional<std::string>(kCableAOut));
    const auto rules = routing::routing_rules_copy(*state);
    ASSERT_EQ(rules.size(), 1u);
    EXPECT_EQ(rules[0].exe, "ghost.exe");
    EXPECT_EQ(logged_starting("routing: pid 41"),
              std::vector<std::string>{"routing: pid 41 capture -> CABLE-A Output (VB-Audio Cable A)"});
}

// Clearing asks the policy first and drops the rules and routed pids only if that succeeds. In the
// other order a refusal would leave processes routed with no rule left to show for it.
TEST_F(RouteOne, ClearAllKeepsEverythingWhenRefusedAndWritesOnlyWhatChanged) {
    record(42, "C:\\Discord\\Discord.exe", kUsbMic);
    ASSERT_TRUE(routing::set_app_route(*state, 42, Flow::Capture, "brannock").has_value());
    plat->faulty->refuse_changes = true;
    auto refused = routing::routing_clear_all(*state);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "ClearAllPersistedApplicationDefaultEndpoints failed: 0x80070005");
    EXPECT_EQ(routing::routing_rules_copy(*state).size(), 1u);
    EXPECT_EQ(persisted(42), std::optional<std::string>(kOwnMic));
    {
        // The inner scope releases the lock before the next routing_clear_all, which empties this
        // same set.
        std::lock_guard g(state->pids_m);
        EXPECT_TRUE(state->routed_pids.contains(42));
    }

    plat->faulty->refuse_changes = false;
    ASSERT_TRUE(routing::routing_clear_all(*state).has_value());
    EXPECT_EQ(persisted(42), std::nullopt);
    EXPECT_TRUE(routing::routing_rules_copy(*state).empty());
    EXPECT_EQ(read_file(rules_file()), "{\n  \"apps\": []\n}");
    {
        std::lock_guard g(state->pids_m);
        EXPECT_TRUE(state->routed_pids.empty());
    }

    // No rules: the policy is cleared and routing.json is left alone.
    std::filesystem::remove(rules_file());
    // The file was removed beforehand, so its absence afterwards shows that nothing was written; a
    // rewrite with an empty list would have brought it back.
    ASSERT_TRUE(routing::routing_clear_all(*state).has_value());
    EXPECT_FALSE(std::filesystem::exists(rules_file()));
}

// A refusal is named by its words where the platform shows no codes, whichever way the
// words were made (a literal made in advance or a text of the moment).
TEST(RoutingCodeText, NamesAFailureByItsWordsWhereNoCodeIsShown) {
    namespace pf = platform;
    // All three failures carry the same code, so only the helper that made them decides whether
    // words or the code are shown. The second passes a std::string, whose text must survive in the
    // error after the temporary is gone.
    EXPECT_EQ(routing::code_text(pf::in_words::audio_fail(0x80004002u, "No per-app choice").error()), "No per-app choice");
    EXPECT_EQ(routing::code_text(pf::in_words::audio_fail(0x80004002u, std::string("made now")).error()), "made now");
    EXPECT_EQ(routing::code_text(pf::audio_fail(0x80004002u, "shown").error()), "0x80004002");
}

}  // namespace
}  // namespace bnk::test
