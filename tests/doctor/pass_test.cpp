// The watchdog's check pass with a scripted plan and repair step: what is applied,
// journalled and listed, pass after pass; the restart back-off; the virtual-mic and
// endpoint-name checks.
#include <gtest/gtest.h>

#include <fstream>

#include "doctor/pass.hpp"
#include "doctor/temp_folder.hpp"
#include "platform/sim/sim_clock.hpp"

using namespace bnk::doctor;
using bnk::audiosetup::RepairKind;
using bnk::audiosetup::RepairStep;
using namespace std::chrono_literals;

namespace {

// The key goes into both texts, so an assertion on a journal entry or a listed issue shows which
// of the two the pass chose. Only the step's kind and role are set; its other fields keep their
// defaults.
PlannedIssue issue(RepairKind k, std::string key, std::string role = "input") {
    PlannedIssue p;
    p.step.kind = k;
    p.step.role = std::move(role);
    p.key = key;
    p.summary = "Summary of " + key + ".";
    p.message = "Message of " + key + ".";
    return p;
}

// Scripted surroundings for one CheckPass. The callbacks from make() capture this, so the Rig must
// stay at its address and outlive the pass. Changing plan, outcome, slots or the flags between two
// runs therefore affects the next run, whereas exe and own_driver are read once, inside make(),
// and have to be set before it.
struct Rig {
    bnk::platform::sim::SimClock clock;
    std::shared_ptr<Journal> journal = std::make_shared<Journal>(std::nullopt, std::vector<RepairRecord>{});
    std::vector<PlannedIssue> plan;
    std::vector<RepairKind> applied;
    // Default-constructed it means success, so repairs succeed until a test assigns
    // bnk::fail(...).
    bnk::Status outcome;
    bool auto_repair = true;
    bool scan_fails = false;
    bool mic_running = true;
    std::optional<std::vector<VmicSlot>> slots;
    std::vector<std::vector<VmicSlot>> vmic_applies;
    std::optional<std::vector<std::string>> reset;
    std::optional<std::filesystem::path> exe;
    bool own_driver = true;
    int status_emits = 0;

    std::unique_ptr<CheckPass> make() {
        PassLinks l;
        l.scan = [this]() -> bnk::Result<std::vector<ScannedEndpoint>> {
            if (scan_fails) return bnk::fail("Could not open the audio device enumerator: access denied");
            return std::vector<ScannedEndpoint>{{"e1", "Mic", "capture", "Mic", "", std::nullopt}};
        };
        l.default_mic = []() -> bnk::Result<bnk::defaultmic::DefaultMicStatus> {
            bnk::defaultmic::DefaultMicStatus s;
            // This id is what the pass hands on as the action's argument after a default-mic
            // repair; the Manual test looks for it.
            s.console = bnk::defaultmic::Endpoint{"win-default", "Headset Mic"};
            return s;
        };
        // The answer comes straight from mic_running and bypasses chain_check, so the restart
        // back-off never holds a repair back in tests that use the Rig.
        l.mic_chain = [this] { return ChainCheckResult{std::nullopt, true, mic_running, true}; };
        l.auto_repair = [this] { return auto_repair; };
        // The plan's inputs are ignored: what the scan found has no influence on which issues the
        // pass handles.
        l.plan = [this](const PlanInputs&) { return plan; };
        l.apply = [this](const RepairStep& s) {
            // Recorded before the outcome is returned, so failed attempts appear in applied too.
            applied.push_back(s.kind);
            return outcome;
        };
        l.vmic_slots = [this] { return slots; };
        l.ensure_engine_running = []() -> bnk::Status { return {}; };
        l.vmic_apply = [this](const std::vector<VmicSlot>& s) { vmic_applies.push_back(s); };
        l.reset_names = [this] { return reset; };
        l.emit_status = [this](const std::string&) { ++status_emits; };
        l.exe_path = exe;
        l.own_driver = own_driver;
        return std::make_unique<CheckPass>(journal, std::move(l), clock);
    }
};

}  // namespace

// Four issues are planned but three are journalled and listed, because Remember is carried out
// without a trace in either. With fixing off, a fixable issue shows its summary with a note added
// in the journal, while a missing device shows its message.
TEST(CheckPass, ReportedAndUnfixedProblemsAreJournalledOnceAndStayListed) {
    Rig rig;
    rig.auto_repair = false;
    rig.plan = {issue(RepairKind::Rebind, "rebind:input"), issue(RepairKind::Missing, "missing:monitor", "monitor"),
                issue(RepairKind::Missing, "missing:listen", "listen"), issue(RepairKind::Remember, "remember:input")};
    auto pass = rig.make();
    auto s = pass->run(Trigger::Periodic, false);
    auto h = rig.journal->history();
    ASSERT_EQ(h.size(), 3u);
    EXPECT_EQ(h[0].message, "Summary of rebind:input. Automatic fixing is off.");
    EXPECT_EQ(h[0].kind, "rebind");
    EXPECT_EQ(h[0].trigger, "periodic");
    EXPECT_EQ(h[1].message, "Message of missing:monitor.");
    // The role decides the offer for a missing device: none for the monitor, Audio setup for the
    // listen device.
    EXPECT_FALSE(h[1].action);
    EXPECT_EQ(h[2].action, "openAudioSetup");
    ASSERT_EQ(s.issues.size(), 3u);
    EXPECT_EQ(s.issues[0], (OpenIssue{"rebind:input", "rebind", "Summary of rebind:input.", "fixNow"}));
    EXPECT_FALSE(s.issues[1].fix);
    // Remember is applied silently, also with repairs off.
    EXPECT_EQ(rig.applied, (std::vector<RepairKind>{RepairKind::Remember}));
    EXPECT_EQ(s.lastTrigger, "periodic");
    EXPECT_FALSE(s.lastError);

    // The same problems again: nothing new in the journal, still listed.
    s = pass->run(Trigger::Periodic, false);
    EXPECT_EQ(rig.journal->history().size(), 3u);
    EXPECT_EQ(s.issues.size(), 3u);
    EXPECT_EQ(s.checks, 2u);
    // The status goes out once per run, even when the second run found nothing new.
    EXPECT_EQ(rig.status_emits, 2);
}

TEST(CheckPass, RepairsWhenAskedAndRecordsWhatHappened) {
    Rig rig;
    rig.auto_repair = false;
    rig.plan = {issue(RepairKind::DefaultMic, "defaultMic"), issue(RepairKind::Route, "route:discord.exe")};
    auto pass = rig.make();
    // The second argument asks for repairs outright, which overrides auto_repair being off. Both
    // issues are fixed and so leave the open list, though the journal keeps them.
    auto s = pass->run(Trigger::Manual, true);
    auto h = rig.journal->history();
    ASSERT_EQ(h.size(), 2u);
    EXPECT_TRUE(h[0].fixed && h[0].ok);
    EXPECT_EQ(h[0].action, "keepWindowsDefault");
    EXPECT_EQ(h[0].actionArg, "win-default");
    EXPECT_EQ(h[1].message, "Message of route:discord.exe.");
    EXPECT_TRUE(s.issues.empty());

    // An anti-cheat pass always repairs; a failing repair is recorded and listed each time.
    rig.outcome = bnk::fail("device busy");
    // The same pass carries on with a new plan and outcome. It runs with the flag false and
    // auto_repair still off, so the AntiCheat trigger alone must cause the repair.
    rig.plan = {issue(RepairKind::Rebind, "rebind:output", "output")};
    for (int i = 0; i < 2; ++i) s = pass->run(Trigger::AntiCheat, false);
    h = rig.journal->history();
    // Two entries from the manual run plus one for each failed attempt: a failed rebind is
    // journalled again every time, unlike a failed restart.
    ASSERT_EQ(h.size(), 4u);
    EXPECT_EQ(h[3].message, "Summary of rebind:output., Brannock tried to fix it but could not: device busy");
    EXPECT_TRUE(h[3].fixed);
    EXPECT_FALSE(h[3].ok);
    ASSERT_EQ(s.issues.size(), 1u);
    // The list joins the error to the summary in brackets, a shorter form than the journal's
    // sentence.
    EXPECT_EQ(s.issues[0].message, "Summary of rebind:output. (device busy)");
}

// First the back-off by itself, with a hand-filled table, then a full pass whose restarts fail.
TEST(CheckPass, RestartBackOffAndOnlyTheFirstFailedRestartIsRecorded) {
    RestartTable table;
    bnk::platform::sim::SimClock clock;
    auto check = [&] { return chain_check(table, "mic", true, false, std::nullopt, clock.steady_now()).may_restart; };
    // Seconds to wait after the first to the seventh attempt: each doubles the one before, and the
    // last is held at 300 where doubling would give 320.
    const int waits[] = {5, 10, 20, 40, 80, 160, 300};
    EXPECT_TRUE(check());
    for (int attempt = 1; attempt <= 8; ++attempt) {
        {
            // The entry is written under the table's own mutex, and the inner scope releases it
            // before check() is called.
            std::lock_guard g(table.m);
            table.entries["mic"].count = attempt;
            table.entries["mic"].last = clock.steady_now();
        }
        // After eight attempts time no longer helps: even 1000 s, over three times the longest
        // wait, does not permit another restart.
        if (attempt == 8) {
            clock.advance(1000s);
            EXPECT_FALSE(check());
            break;
        }
        // Stops one second short of the wait, then completes it. For attempt 3 that is 19 s and a
        // refusal, then 20 s and permission, so the limit itself counts as waited.
        clock.advance(std::chrono::seconds(waits[attempt - 1] - 1));
        EXPECT_FALSE(check()) << attempt;
        clock.advance(1s);
        EXPECT_TRUE(check()) << attempt;
    }
    // Seen running: the count starts again.
    EXPECT_TRUE(chain_check(table, "mic", true, true, std::nullopt, clock.steady_now()).may_restart);
    EXPECT_EQ(table.entries["mic"].count, 0u);

    Rig rig;
    rig.mic_running = false;
    rig.outcome = bnk::fail("no device");
    auto r = issue(RepairKind::Restart, "restart:mic");
    rig.plan = {r};
    auto pass = rig.make();
    pass->run(Trigger::Periodic, false);
    pass->run(Trigger::Periodic, false);
    EXPECT_EQ(rig.journal->history().size(), 1u);
    // Both runs tried the restart, so the count is 2 although only one failure reached the
    // journal.
    EXPECT_EQ(pass->restarts().entries["mic"].count, 2u);
}

TEST(CheckPass, AFailedScanLeavesTheListAndJournalsNothing) {
    Rig rig;
    rig.auto_repair = false;
    rig.plan = {issue(RepairKind::Missing, "missing:input")};
    auto pass = rig.make();
    pass->run(Trigger::Startup, false);
    rig.scan_fails = true;
    auto s = pass->run(Trigger::DeviceChange, false);
    EXPECT_EQ(s.lastError, "Could not open the audio device enumerator: access denied");
    EXPECT_EQ(s.lastTrigger, "deviceChange");
    // The issue dates from the Startup run. A failed scan says nothing about the devices, so the
    // earlier list is kept and only the error and trigger change.
    EXPECT_EQ(s.issues.size(), 1u);
    EXPECT_EQ(rig.journal->history().size(), 1u);
    rig.scan_fails = false;
    // The next scan that works clears the error.
    EXPECT_FALSE(pass->run(Trigger::Resume, false).lastError);
}

TEST(CheckPass, DriverActionsNamesResetAndVirtualMics) {
    bnk::doctor::testing::TempFolder dir;
    // The folder is there but empty, so the install action must depend on the script inside it,
    // not on the folder.
    std::filesystem::create_directories(dir.path() / "driver");
    Rig rig;
    // No file is created here; the path only tells the pass where to look for the driver folder.
    rig.exe = dir.path() / "brannock";
    rig.plan = {issue(RepairKind::VirtualMicMissing, "virtualMicMissing"), issue(RepairKind::SafeModeKept, "antiCheat")};
    rig.reset = std::vector<std::string>{"CABLE Input", "CABLE Output"};
    // The first slot had no device before and now gets one, which is news; the second is unchanged
    // and open, so it adds nothing. With two planned issues and the cable names that makes four
    // entries.
    rig.slots = std::vector<VmicSlot>{{"Stream Mic", std::nullopt, "CABLE Input", false},
                                      {"Chat Mic", "Brannock Chat Mic", "Brannock Chat Mic", true}};
    auto pass = rig.make();
    auto s = pass->run(Trigger::Periodic, false);
    auto h = rig.journal->history();
    ASSERT_EQ(h.size(), 4u);
    EXPECT_EQ(h[0].action, "openVbCable");  // no install.ps1 yet
    EXPECT_EQ(h[1].action, "openVbCable");
    EXPECT_EQ(h[2].message, "Stream Mic is back on \"CABLE Input\".");
    EXPECT_TRUE(h[2].fixed);
    EXPECT_EQ(h[3].message,
              "A VB-Audio update gave the cables back their old names (CABLE Input, CABLE Output). Open Audio setup to "
              "name them again.");
    EXPECT_EQ(rig.vmic_applies.size(), 1u);
    // The same resolved assignment again: nothing more for the virtual mics.
    pass->run(Trigger::Periodic, false);
    // The Rig still reports the first slot as newly assigned and not open, so the pass must
    // remember by itself what it applied last.
    EXPECT_EQ(rig.vmic_applies.size(), 1u);
    EXPECT_EQ(rig.journal->history().size(), 4u);

    std::ofstream(dir.path() / "driver" / "install.ps1") << "#";
    EXPECT_TRUE(driver_package_dir(dir.path() / "brannock", "install.ps1"));
    EXPECT_FALSE(driver_package_dir(dir.path() / "brannock", "other.ps1"));
    // A new Rig brings an empty journal and a new pass; the old pair has already reported this
    // issue and would not journal it again.
    Rig fresh;
    fresh.exe = rig.exe;
    fresh.plan = {issue(RepairKind::VirtualMicMissing, "virtualMicMissing")};
    // The pass is destroyed at the end of this statement, but the journal can be read afterwards
    // because the Rig shares its ownership.
    fresh.make()->run(Trigger::Periodic, false);
    EXPECT_EQ(fresh.journal->history()[0].action, "installDriver");
    // Where Brannock's devices are no driver's, VB-CABLE does not exist and no package is
    // beside the program: no action at all, for a missing mic or for safe mode.
    Rig elsewhere;
    elsewhere.own_driver = false;
    elsewhere.plan = {issue(RepairKind::VirtualMicMissing, "virtualMicMissing"),
                      issue(RepairKind::SafeModeKept, "safeModeKept:output", "output")};
    const auto listed = elsewhere.make()->run(Trigger::Periodic, false);
    ASSERT_EQ(elsewhere.journal->history().size(), 2u);
    ASSERT_EQ(listed.issues.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_FALSE(elsewhere.journal->history()[i].action) << i;
        EXPECT_FALSE(listed.issues[i].fix) << i;
    }
    // One name gives the singular wording, in contrast to the two names reset above.
    EXPECT_EQ(names_reset_message({"CABLE Input"}),
              "A VB-Audio update gave a cable back its old name (CABLE Input). Open Audio setup to name it again.");
}

TEST(CheckPass, VirtualMicTable) {
    struct Case {
        // In order: the mic's name, its device before, its device now, and whether it is open. The
        // same device before and now is reported only if it is not open.
        VmicSlot slot;
        // Safe mode alone does not pick the safe-mode wording. With a device to move to, the
        // previous one must also be Brannock's own: "A" to "B" reads as a lost device even in safe
        // mode. With no device left, safe mode is enough.
        bool safe;
        std::optional<std::string> text;
        // True when the finding leaves the mic with a device to play into, false when its mix is
        // paused.
        bool opens;
        bool own_driver = true;
    } cases[] = {
        {{"Stream Mic", std::nullopt, "A", false}, false, "Stream Mic is back on \"A\".", true},
        {{"Stream Mic", "A", "A", false}, false, "Stream Mic on \"A\" had stopped; Brannock opened it again.", true},
        {{"Stream Mic", "A", "A", true}, false, std::nullopt, false},
        {{"Chat Mic", "Brannock Chat Mic", "CABLE Input", true}, true,
         "Anti-cheat safe mode: Chat Mic plays into \"CABLE Input\" instead of the Brannock driver until safe mode ends.",
         true},
        {{"Chat Mic", "A", "B", true}, true, "Chat Mic: \"A\" is gone, so its mix now plays into \"B\".", true},
        {{"Chat Mic", "A", std::nullopt, true}, true,
         "Anti-cheat safe mode: Chat Mic is paused (no free VB-CABLE to carry it instead of the Brannock driver). It "
         "comes back when safe mode ends.",
         false},
        {{"Chat Mic", "A", std::nullopt, true}, false,
         "Chat Mic: \"A\" is gone. Brannock pauses that mix until the device (or another virtual cable) is back.", false},
        // Where Brannock's devices are the sound server's: no driver, no VB-CABLE.
        {{"Chat Mic", "Brannock Chat Mic", "Headphones (USB)", true}, true,
         "Anti-cheat safe mode: Chat Mic plays into \"Headphones (USB)\" instead of Brannock's own device until safe "
         "mode ends.",
         true, false},
        {{"Chat Mic", "A", std::nullopt, true}, true,
         "Anti-cheat safe mode: Chat Mic is paused (no free device to carry it instead of Brannock's own device). It "
         "comes back when safe mode ends.",
         false, false},
        {{"Chat Mic", std::nullopt, std::nullopt, false}, false, std::nullopt, false},
    };
    for (const auto& c : cases) {
        auto f = vmic_finding(c.slot, c.safe, c.own_driver);
        // Compared before either optional is dereferenced; rows that expect no finding then end at
        // the continue.
        ASSERT_EQ(f.has_value(), c.text.has_value()) << c.text.value_or("none");
        if (!f) continue;
        EXPECT_EQ(f->text, *c.text);
        EXPECT_EQ(f->opens_endpoint, c.opens) << f->text;
    }
}
