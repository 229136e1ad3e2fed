// The repair plan: endpoints recognised again after a rename, a re-install or a duplicate
// number; fallbacks and their way back; safe mode; the default microphone; routes and
// chain restarts; and the keys and texts each step carries.
#include <gtest/gtest.h>

#include "platform/device_names.hpp"
#include "platform/audio.hpp"
#include "watchdog/plan.hpp"

using namespace bnk::watchdog;
using bnk::audiosetup::RepairKind;
using bnk::doctor::PlanInputs;

namespace {

// Builds an endpoint from the members these tests vary; the fourth member stays empty throughout.
// The defaults describe a capture device with no adapter and no container, which matters for
// matching: without an adapter only the id or the name can identify it.
ScannedEndpoint ep(std::string id, std::string name, std::string flow = "capture", std::string adapter = "",
                   std::optional<std::string> container = std::nullopt) {
    return {std::move(id), std::move(name), std::move(flow), "", std::move(adapter), std::move(container)};
}

// The pointers refer to the elements of v, so v must outlive the result and must not grow while it
// is in use.
std::vector<const ScannedEndpoint*> refs(const std::vector<ScannedEndpoint>& v) {
    std::vector<const ScannedEndpoint*> out;
    for (const auto& e : v) out.push_back(&e);
    return out;
}

// Returns the first issue with this key, or null. The pointer leads into the given plan and dies
// when that plan is reassigned, so the tests look issues up again after each new pass.
const bnk::doctor::PlannedIssue* find(const std::vector<bnk::doctor::PlannedIssue>& p, std::string_view key) {
    for (const auto& i : p)
        if (i.key == key) return &i;
    return nullptr;
}

}  // namespace

TEST(IdentityMatch, Table) {
    struct Case {
        const char* what;
        EndpointIdentity id;
        std::vector<ScannedEndpoint> cands;
        std::optional<std::string> want;
        // Rows that name no kind expect Similar, which is every match made by something other than
        // the id.
        MatchKind kind = MatchKind::Similar;
    };
    // The rows go from the strongest evidence to the weakest. The id wins even when another
    // endpoint still has the old name. Next comes the name, ignoring case, outer spaces and a
    // number such as "2- ". After that the adapter and container decide together, and if two
    // endpoints share them, the name before the parenthesis breaks the tie: "Mic (Gone)" takes
    // "Mic (b)" over "Line (a)". If that ties too, nothing is chosen rather than guessed.
    const std::vector<Case> cases = {
        {"same id, new name", {"A", "Old", "", {}}, {ep("B", "Old"), ep("A", "New")}, "A", MatchKind::SameId},
        {"duplicate prefix", {"", "2- USB Audio Device", "", {}}, {ep("X", "USB Audio Device")}, "X"},
        {"prefix after paren", {"", "Microphone (2- USB Audio Device)", "", {}}, {ep("X", " microphone (USB Audio Device) ")}, "X"},
        {"container and adapter", {"", "Gone", "Card", "C1"}, {ep("X", "Other", "capture", "Card", "C1"), ep("Y", "Else", "capture", "Card", "C2")}, "X"},
        {"container tie falls to base name", {"", "Mic (Gone)", "Card", "C1"},
         {ep("X", "Line (a)", "capture", "Card", "C1"), ep("Y", "Mic (b)", "capture", "Card", "C1")}, "Y"},
        {"both ties", {"", "Mic (Gone)", "Card", "C1"},
         {ep("X", "Mic (a)", "capture", "Card", "C1"), ep("Y", "Mic (b)", "capture", "Card", "C1")}, std::nullopt},
        {"empty adapter: only id or name", {"", "Mic (Gone)", "", {}}, {ep("X", "Mic (a)")}, std::nullopt},
        {"container absent everywhere", {"", "Mic (Gone)", "Card", "C1"}, {ep("X", "Mic (a)", "capture", "Card")}, "X"},
    };
    for (const auto& c : cases) {
        auto m = identity_match(c.id, refs(c.cands));
        // Stopping here on a mismatch keeps the next lines from reading an expected id that the
        // row does not have.
        ASSERT_EQ(m.has_value(), c.want.has_value()) << c.what;
        if (m) {
            EXPECT_EQ(m->endpoint->id, *c.want) << c.what;
            EXPECT_EQ(m->kind, c.kind) << c.what;
        }
    }
}

TEST(IdentityMatch, NameFamilies) {
    EXPECT_TRUE(is_own_driver_endpoint_name("Brannock Speakers"));
    EXPECT_TRUE(is_own_driver_endpoint_name("Microphone (Brannock Virtual Audio)"));
    // The product's word somewhere inside a name is not enough, so a user's own device that
    // mentions it is still treated as real.
    EXPECT_FALSE(is_own_driver_endpoint_name("My Brannock mic"));
    const std::vector<std::string> names = {"Brannock Speakers", "CABLE-A Input (VB-Audio Cable A)",
                                            "Speakers (Realtek(R) Audio)"};
    // Both the Brannock device and the virtual cable are passed over, although they come earlier
    // in the list.
    EXPECT_EQ(first_real_endpoint_name(names, std::nullopt), "Speakers (Realtek(R) Audio)");
    // The second argument names an endpoint to leave out. Here it is the one real device, so
    // nothing remains and the result is empty.
    EXPECT_EQ(first_real_endpoint_name(names, std::string("Speakers (Realtek(R) Audio)")), std::nullopt);
}

TEST(Plan, RolesTable) {
    const auto mic = ep("M1", "Mic (USB)", "capture", "USB", "C1");
    // The identity that most microphone rows start from. Each such row changes one or two of its
    // parts, and the step it expects follows from which parts changed.
    const EndpointIdentity mic_id{"M1", "Mic (USB)", "USB", "C1"};
    struct Case {
        const char* what;
        std::vector<ScannedEndpoint> eps;
        std::string role, configured;
        std::optional<DeviceBinding> binding;
        bool safe = false;
        // No kind means that the row expects no step for its role.
        std::optional<RepairKind> kind;
        std::string key, message;
        bool own_driver = true;
    };
    const std::string out_c = "Brannock Microphone (Input) (Brannock Virtual Audio)";
    // With a binding for id M1, adapter USB and container C1: the same id with a new name is a
    // rename; a new id M2 with the same adapter and container is a re-created device; the same id
    // and name with container C9 only needs remembering. A missing microphone gets a notice and no
    // replacement, while a missing output moves to the cable. In safe mode a role leaves the
    // Brannock device even though it is present, and stays there with a SafeModeKept notice when
    // there is nowhere else to go.
    const std::vector<Case> cases = {
        {"present, same binding", {mic}, "input", "Mic (USB)", DeviceBinding{mic_id, {}}, false, std::nullopt, "", ""},
        {"present, no binding", {mic}, "input", "Mic (USB)", std::nullopt, false, RepairKind::Remember, "remember:input", ""},
        {"container changed", {ep("M1", "Mic (USB)", "capture", "USB", "C9")}, "input", "Mic (USB)",
         DeviceBinding{mic_id, {}}, false, RepairKind::Remember, "remember:input", ""},
        {"renamed", {ep("M1", "Mic (USB 2)", "capture", "USB", "C1")}, "input", "Mic (USB)", DeviceBinding{mic_id, {}}, false,
         RepairKind::Rebind, "rebind:input",
         "The sound system renamed your microphone from \"Mic (USB)\" to \"Mic (USB 2)\"; Brannock followed it."},
        {"reinstalled", {ep("M2", "Mic (2- USB)", "capture", "USB", "C1")}, "input", "Mic (USB)", DeviceBinding{mic_id, {}},
         false, RepairKind::Rebind, "rebind:input",
         "The sound system re-created your microphone (usually after a driver or sound server restart) as "
         "\"Mic (2- USB)\"; Brannock switched to it."},
        {"unplugged mic: no fallback", {ep("Z", "Other")}, "input", "Mic (USB)", DeviceBinding{mic_id, {}}, false,
         RepairKind::Missing, "missing:input:Mic (USB)",
         "Your microphone \"Mic (USB)\" is not connected. Brannock picks it up again as soon as it returns."},
        {"output falls back to the cable", {ep("R1", "CABLE Input (VB-Audio Virtual Cable)", "render")}, "output", out_c,
         std::nullopt, false, RepairKind::Rebind, "rebind:output",
         "\"" + out_c + "\" is gone, so your virtual mic output now uses \"CABLE Input (VB-Audio Virtual Cable)\". "
                        "Brannock switches back when it returns."},
        {"safe mode: fallback becomes safe mode",
         {ep("R0", out_c, "render"), ep("R1", "CABLE Input (VB-Audio Virtual Cable)", "render")}, "output", out_c,
         std::nullopt, true, RepairKind::Rebind, "rebind:output",
         "Anti-cheat safe mode: your virtual mic output uses \"CABLE Input (VB-Audio Virtual Cable)\" instead of the "
         "Brannock driver until safe mode ends."},
        {"safe mode without the cable", {ep("R0", out_c, "render")}, "output", out_c, std::nullopt, true,
         RepairKind::SafeModeKept, "safeModeKept:output",
         "Anti-cheat safe mode could not move your virtual mic output off \"" + out_c +
             "\" because VB-CABLE is not installed. It keeps working on the Brannock driver; install VB-CABLE (free) and "
             "safe mode switches to it."},
        {"safe mode speakers source captures a real output",
         {ep("S0", "Brannock Speakers", "render"), ep("S1", "Speakers (Realtek)", "render")}, "speakersSource",
         "Brannock Speakers", std::nullopt, true, RepairKind::Rebind, "rebind:speakersSource", ""},
        {"safe mode speakers source with nothing else", {ep("S0", "Brannock Speakers", "render")}, "speakersSource",
         "Brannock Speakers", std::nullopt, true, RepairKind::SafeModeKept, "safeModeKept:speakersSource",
         "Anti-cheat safe mode could not move your speakers chain off \"Brannock Speakers\": there is no VB-CABLE A and "
         "no other output device to capture. It keeps working on the Brannock driver."},
        // Where Brannock's devices are the sound server's: neither a driver nor VB-CABLE is named.
        {"safe mode without a kernel driver", {ep("R0", out_c, "render")}, "output", out_c, std::nullopt, true,
         RepairKind::SafeModeKept, "safeModeKept:output",
         "Anti-cheat safe mode could not move your virtual mic output off \"" + out_c +
             "\": there is no other device to take its place. It keeps working there: it is a sound-server device "
             "Brannock makes, not a driver.",
         false},
        {"safe mode without a kernel driver, speakers source", {ep("S0", "Brannock Speakers", "render")},
         "speakersSource", "Brannock Speakers", std::nullopt, true, RepairKind::SafeModeKept,
         "safeModeKept:speakersSource",
         "Anti-cheat safe mode could not move your speakers chain off \"Brannock Speakers\": there is no other device "
         "to take its place. It keeps working there: it is a sound-server device Brannock makes, not a driver.",
         false},
        {"headphones missing under the product's name", {}, "listen", "CABLE Input (VB-Audio Virtual Cable)", std::nullopt,
         false, RepairKind::Missing, "missing:listen:CABLE Input (VB-Audio Virtual Cable)",
         "Your headphones \"" + bnk::platform::virtual_device_display_name("CABLE Input (VB-Audio Virtual Cable)") +
             "\" are not plugged in. Brannock plays on another output until they are back (Audio setup)."},
    };
    for (const auto& c : cases) {
        PlanInputs in;
        in.endpoints = c.eps;
        // Gives the other roles a Brannock render device, so the headphones row is not also a test
        // of an empty list. Output rows keep exactly the endpoints they name, since an extra
        // render device could affect where the output goes. In the speakers source row with
        // nothing else, this endpoint must not be taken as the way out, because it is a Brannock
        // device too.
        if (c.eps.empty() || c.role != "output") in.endpoints.push_back(ep("V", "Brannock Microphone (Input)", "render", "other"));
        in.configured[c.role] = c.configured;
        if (c.binding) in.bindings[c.role] = *c.binding;
        in.safeMode = c.safe;
        in.ownDriver = c.own_driver;
        auto plan = plan_repairs(in);
        // The notice about a missing virtual microphone depends on the endpoint list rather than
        // on the role being tested, so it is passed over to reach the role's own step.
        const bnk::doctor::PlannedIssue* first = nullptr;
        for (const auto& p : plan)
            if (p.key != "virtualMicMissing") {
                first = &p;
                break;
            }
        // Works in both directions: a step in a row that expects none fails just as a missing step
        // does.
        ASSERT_EQ(first != nullptr, c.kind.has_value()) << c.what;
        if (!first) continue;
        EXPECT_EQ(first->step.kind, *c.kind) << c.what;
        EXPECT_EQ(first->key, c.key) << c.what;
        // An empty message in a row means that the text is not checked; the kind and key still
        // are. In the headphones row the key carries the raw endpoint name, while the message
        // shows the display name made from it.
        if (!c.message.empty()) {
            EXPECT_EQ(first->message, c.message) << c.what;
        }
    }
}

TEST(Plan, FallbackThenRestore) {
    const std::string own = "Brannock Microphone (Input) (Brannock Virtual Audio)";
    PlanInputs in;
    // Only the cable is present, so the configured Brannock device counts as lost.
    in.endpoints = {ep("R1", "CABLE Input (VB-Audio Virtual Cable)", "render")};
    in.configured["output"] = own;
    auto plan = plan_repairs(in);
    ASSERT_EQ(plan.size(), 1u);
    // The step has to carry the lost device as preferred. Once the role is set to the cable, this
    // is what still tells the plan which device to go back to.
    ASSERT_TRUE(plan[0].step.preferred);
    // The step is applied: the role now uses the cable and remembers the lost device.
    in.bindings["output"] = DeviceBinding{plan[0].step.endpoint, plan[0].step.preferred};
    // The configured name and the binding move together, as the repair would leave them; the role
    // then looks settled on the cable, and only the preferred device can cause another step.
    in.configured["output"] = "CABLE Input (VB-Audio Virtual Cable)";
    in.endpoints.push_back(ep("R0", own, "render"));
    plan = plan_repairs(in);
    // The cable is still connected, so the step back comes from the return of R0 and not from any
    // loss.
    ASSERT_EQ(plan.size(), 1u);
    EXPECT_EQ(plan[0].step.kind, RepairKind::Rebind);
    EXPECT_EQ(plan[0].step.endpoint.id, "R0");
    EXPECT_EQ(plan[0].message, "\"" + own + "\" is back, so your virtual mic output uses it again.");
}

TEST(Plan, DefaultMicRoutesRestarts) {
    const std::string cap = "Brannock Microphone (Brannock Virtual Audio)";
    PlanInputs in;
    in.endpoints = {ep("C0", cap), ep("C1", "Mic (USB)"), ep("R0", "Brannock Microphone (Input) (Brannock Virtual Audio)", "render")};
    in.configured["output"] = "Brannock Microphone (Input) (Brannock Virtual Audio)";
    // Binding the output to its present endpoint keeps that role from adding a step of its own,
    // which the exact plan size below relies on.
    in.bindings["output"] = DeviceBinding{identity_of(in.endpoints[2]), {}};
    // The remembered id "gone" matches no endpoint, yet the chosen microphone must still be found
    // as C0.
    in.systemDefaults.chosen = bnk::defaultmic::ChosenMic{"brannock", "gone", cap, ""};
    in.defaultMic = bnk::defaultmic::DefaultMicStatus{};
    // Two of the three system roles already point to C0 and multimedia is left unset, so the
    // repair must list multimedia alone.
    in.defaultMic->console = bnk::defaultmic::Endpoint{"C0", cap};
    in.defaultMic->communications = bnk::defaultmic::Endpoint{"C0", cap};
    // game.exe records from C1 and needs to go back to C0. chat.exe is already on C0, so it gets
    // no step.
    in.routes = {{"game.exe", "brannock", 7, std::string("C1")}, {"chat.exe", "brannock", 8, std::string("C0")}};
    in.mic = {std::string("device lost"), true, false, true};
    in.speakers = {std::nullopt, true, false, false};  // back-off forbids
    auto plan = plan_repairs(in);
    // The order is checked by position as well: the default microphone first, then routes, then
    // chain restarts.
    ASSERT_EQ(plan.size(), 3u);
    EXPECT_EQ(plan[0].key, "defaultMic");
    ASSERT_EQ(plan[0].step.roles.size(), 1u);
    EXPECT_EQ(plan[0].step.roles[0], bnk::platform::Role::Multimedia);
    EXPECT_EQ(plan[0].summary, "The system's default microphone is \"" + cap + "\" instead of \"" + cap + "\".");
    // The number is part of the key, so two entries for the same executable with different numbers
    // stay separate issues.
    EXPECT_EQ(plan[1].key, "route:game.exe:7");
    EXPECT_EQ(plan[1].step.endpoint_id, "C0");
    EXPECT_EQ(plan[2].key, "restart:Mic");
    // The error text of the chain goes into both the summary and the message, in parentheses.
    EXPECT_EQ(plan[2].summary, "Your mic chain has stopped (device lost).");
    EXPECT_EQ(plan[2].message, "Your mic chain stopped (device lost); Brannock restarted it.");

    // No default at all; a missing microphone holds the mic restart back.
    in.defaultMic.reset();
    // No endpoint has this name and there is no binding to recognise it by, so the microphone is
    // missing. The chain's own state still allows a restart, which shows that the missing device
    // alone holds it back.
    in.configured["input"] = "Mic (Gone)";
    plan = plan_repairs(in);
    ASSERT_NE(find(plan, "defaultMic"), nullptr);
    // With no default known, all three roles have to be set again.
    EXPECT_EQ(find(plan, "defaultMic")->step.roles.size(), 3u);
    EXPECT_EQ(find(plan, "defaultMic")->message,
              "The system lost your default microphone; Brannock set it back to \"" + cap + "\".");
    EXPECT_EQ(find(plan, "restart:Mic"), nullptr);
}

// With nothing to switch to, each configured role gets a notice and no rebind. The notices for the
// roles come first, input before listen, and the virtual microphone follows.
TEST(Plan, EmptyListGivesNoticesOnly) {
    PlanInputs in;
    in.configured["input"] = "Mic";
    in.configured["listen"] = "Phones";
    auto plan = plan_repairs(in);
    ASSERT_EQ(plan.size(), 3u);
    EXPECT_EQ(plan[0].key, "missing:input:Mic");
    EXPECT_EQ(plan[1].key, "missing:listen:Phones");
    EXPECT_EQ(plan[1].message,
              "Your headphones \"Phones\" are not plugged in. Brannock plays on another output until they are back (Audio setup).");
    EXPECT_EQ(plan[2].key, "virtualMicMissing");
}

TEST(Plan, RoutesToTheStreamAndChatMics) {
    PlanInputs in;
    // Each virtual microphone is a render and capture pair: R0 with C0, R1 with C1, R2 with C2.
    // Apps record from the capture side, so the routes below must resolve to C endpoints.
    in.endpoints = {ep("R0", "Brannock Microphone (Input) (Brannock Virtual Audio)", "render"),
                    ep("C0", "Brannock Microphone (Brannock Virtual Audio)"),
                    ep("R1", "Brannock Stream Mic (Input) (Brannock Virtual Audio)", "render"),
                    ep("C1", "Brannock Stream Mic (Brannock Virtual Audio)"),
                    ep("R2", "CABLE-B Input (VB-Audio Cable B)", "render"),
                    ep("C2", "CABLE-B Output (VB-Audio Cable B)")};
    in.configured["output"] = "Brannock Microphone (Input) (Brannock Virtual Audio)";
    in.bindings["output"] = DeviceBinding{identity_of(in.endpoints[0]), {}};
    // "vmic:stream" leads to C1 and "brannock" to C0. "vmic:chat" leads to C2, the cable, as the
    // list has no Brannock chat microphone. "vmic:other" matches nothing and gives no step, and
    // chat.exe is already on C2. An empty current endpoint still needs a route, as game.exe shows.
    // Only obs.exe comes with a label.
    in.routes = {{"obs.exe", "vmic:stream", 5, std::string("C0"), "OBS Studio"},
                 {"discord.exe", "vmic:chat", 6, std::string("Z9")},
                 {"other.exe", "vmic:other", 7, std::nullopt},
                 {"game.exe", "brannock", 8, std::nullopt},
                 {"chat.exe", "vmic:chat", 9, std::string("C2")}};
    auto plan = plan_repairs(in);
    // Other issues may be in the plan, so only route steps are collected, in plan order, and
    // compared as a whole. A route for other.exe or chat.exe would therefore fail the test.
    std::vector<std::pair<std::string, std::string>> routes;
    for (const auto& p : plan)
        if (p.step.kind == RepairKind::Route) routes.emplace_back(p.key, p.step.endpoint_id);
    const std::vector<std::pair<std::string, std::string>> want = {
        {"route:obs.exe:5", "C1"}, {"route:discord.exe:6", "C2"}, {"route:game.exe:8", "C0"}};
    EXPECT_EQ(routes, want);
    // The app as the pages name it: the label the pass read, else from its executable; a
    // repair that does not hold says where the app records from (an endpoint's name, an
    // id the pass could not name, or the system default).
    struct Text {
        const char* key;
        const char* message;
        const char* unheld;
    };
    // The three rows cover each way of naming where the app records from: C0 is in the list and
    // shows its name, Z9 is not and appears as the bare id, and no value at all becomes the system
    // default microphone. "Discord" and "Game" are made from discord.exe and game.exe.
    const std::vector<Text> texts = {
        {"route:obs.exe:5",
         "OBS Studio had lost its microphone setting; it records from \"Brannock Stream Mic (Brannock Virtual Audio)\" "
         "again.",
         "OBS Studio does not keep its microphone setting: Brannock set it to \"Brannock Stream Mic (Brannock Virtual "
         "Audio)\", and it records from \"Brannock Microphone (Brannock Virtual Audio)\" instead. Brannock leaves it "
         "there; choose its microphone again on the Routing page."},
        {"route:discord.exe:6",
         "Discord had lost its microphone setting; it records from \"CABLE-B Output (VB-Audio Cable B)\" again.",
         "Discord does not keep its microphone setting: Brannock set it to \"CABLE-B Output (VB-Audio Cable B)\", and "
         "it records from \"Z9\" instead. Brannock leaves it there; choose its microphone again on the Routing page."},
        {"route:game.exe:8",
         "Game had lost its microphone setting; it records from \"Brannock Microphone (Brannock Virtual Audio)\" again.",
         "Game does not keep its microphone setting: Brannock set it to \"Brannock Microphone (Brannock Virtual "
         "Audio)\", and it records from the system default microphone instead. Brannock leaves it there; choose its "
         "microphone again on the Routing page."},
    };
    for (const auto& t : texts) {
        const auto* p = find(plan, t.key);
        ASSERT_NE(p, nullptr) << t.key;
        EXPECT_EQ(p->message, t.message);
        EXPECT_EQ(p->unheld, t.unheld);
    }
    EXPECT_EQ(find(plan, "route:obs.exe:5")->summary,
              "OBS Studio no longer records from \"Brannock Stream Mic (Brannock Virtual Audio)\".");

    // The speakers chain captures cable B: the chat mic has no cable left, so no route to it.
    in.configured["speakersSource"] = "CABLE-B Input (VB-Audio Cable B)";
    // The binding matches the endpoint in use, so the speakers source is settled on the cable,
    // which is then taken.
    in.bindings["speakersSource"] = DeviceBinding{identity_of(in.endpoints[4]), {}};
    plan = plan_repairs(in);
    EXPECT_EQ(find(plan, "route:discord.exe:6"), nullptr);
    // The stream microphone has its own Brannock pair and does not depend on the cable, so its
    // route must stay.
    EXPECT_NE(find(plan, "route:obs.exe:5"), nullptr);
}

TEST(Plan, TheTextsNameTheSystemNotWindows) {
    PlanInputs in;
    in.endpoints = {ep("C1", "Mic (USB)", "capture", "USB Audio"), ep("C0", "Brannock Microphone (Brannock Virtual Audio)")};
    in.configured["input"] = "Old Mic";
    // The id is still C1 but the remembered name differs from the present one, which makes this a
    // rename.
    in.bindings["input"] = DeviceBinding{{"C1", "Old Mic", "USB Audio", {}}, {}};
    in.systemDefaults.chosen = bnk::defaultmic::ChosenMic{"brannock", "C0", "Brannock Microphone (Brannock Virtual Audio)", ""};
    in.defaultMic = bnk::defaultmic::DefaultMicStatus{};
    // Only the console role is filled in, and its name is the one quoted as the current default in
    // both texts.
    in.defaultMic->console = bnk::defaultmic::Endpoint{"C1", "Mic (USB)"};
    struct Case {
        std::string key;
        // True compares the short summary, false the longer message; the default microphone has a
        // row for each.
        bool summary;
        std::string text;
    };
    // The last row expects the missing notice although the capture endpoint C0 is in the list: no
    // render endpoint is there to feed it.
    const std::vector<Case> cases = {
        {"rebind:input", false, "The sound system renamed your microphone from \"Old Mic\" to \"Mic (USB)\"; Brannock followed it."},
        {"defaultMic", true,
         "The system's default microphone is \"Mic (USB)\" instead of \"Brannock Microphone (Brannock Virtual Audio)\"."},
        {"defaultMic", false,
         "The system changed your default microphone to \"Mic (USB)\"; Brannock switched it back to \"Brannock "
         "Microphone (Brannock Virtual Audio)\"."},
        {"virtualMicMissing", false,
         "Brannock's virtual microphone is missing (the sound server has no Brannock null sink; starting Brannock again "
         "creates it), so other apps cannot hear your processed mic."},
    };
    const auto plan = plan_repairs(in);
    for (const auto& c : cases) {
        auto* p = find(plan, c.key);
        // A missing key ends the test here, before the pointer is used.
        ASSERT_TRUE(p) << c.key;
        EXPECT_EQ(c.summary ? p->summary : p->message, c.text);
    }

    // A re-created device and a kept default that is gone.
    in.bindings["input"] = DeviceBinding{{"gone-id", "Mic (USB)", "USB Audio", {}}, {}};
    in.configured["input"] = "Mic (2- USB)";
    // Neither this id nor this name is in the list, so there is nothing to set the default back
    // to. The plan gives a notice with the chosen name in its key.
    in.systemDefaults.chosen = bnk::defaultmic::ChosenMic{"usb", "nowhere", "Nowhere Mic", ""};
    auto again = plan_repairs(in);
    ASSERT_NE(find(again, "rebind:input"), nullptr);
    EXPECT_EQ(find(again, "rebind:input")->message,
              "The sound system re-created your microphone (usually after a driver or sound server restart) as "
              "\"Mic (USB)\"; Brannock switched to it.");
    ASSERT_NE(find(again, "chosenMicMissing:Nowhere Mic"), nullptr);
    EXPECT_EQ(find(again, "chosenMicMissing:Nowhere Mic")->message,
              "The default microphone you chose, \"Nowhere Mic\", is not present, so the system's default was left alone.");
}

TEST(IdentityMatch, NamesFoldOverUnicode) {
    // The base name is the part before the parenthesis, trimmed and in lower case. Folding only
    // ASCII letters would leave the two umlauts as capitals, and the same device written in
    // another case would not match.
    EXPECT_EQ(base_device_name("  \u00C4UDIO Ger\u00C4t (USB)"), "\u00E4udio ger\u00E4t");
    // Normalising keeps the parenthesis and removes only the number after it, so "(2- " becomes
    // "(" while the rest is folded.
    EXPECT_EQ(normalise_endpoint_name("Mikrofon (2- \u00DCSB)"), "mikrofon (\u00FCsb)");
}
