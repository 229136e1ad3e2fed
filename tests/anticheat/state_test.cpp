// What safe mode changes, row by row, from the endpoint names and the chains' devices;
// and the record's links in the running program.
#include <gtest/gtest.h>

#include "anticheat/module.hpp"
#include "harness.hpp"

namespace {

using bnk::anticheat::RoutingInputs;
using bnk::anticheat::RoutingRow;

// Builds routing rows from made-up device lists, flattens each table to text and compares it
// whole, then checks the rows again through the running program. A row gives an item, where it
// runs normally and where it goes in safe mode. The virtual mic and the speakers chain come first,
// then the stream and chat mics if they are switched on, and a closing row for what never uses the
// driver. Cables A and B are shared between rows, so what the speakers chain takes is no longer
// free for the stream mic, and chat gets what is left.
const std::string kMic = "Brannock Microphone (Input)";
const std::string kCable = "CABLE Input (VB-Audio Virtual Cable)";
const std::string kStream = "Brannock Stream Mic (Input)";
const std::string kChat = "Brannock Chat Mic (Input)";
const std::string kCableA = "CABLE-A Input (VB-Audio Cable A)";
const std::string kCableB = "CABLE-B Input (VB-Audio Cable B)";
// The capture sides, given separately from the playback names above. A cable can be used only if
// both its sides are listed, so a name in this list does not make a cable available by itself.
const std::vector<std::string> kPairs = {"Brannock Stream Mic", "Brannock Chat Mic", "CABLE-A Output (VB-Audio Cable A)",
                                         "CABLE-B Output (VB-Audio Cable B)", "CABLE Output (VB-Audio Virtual Cable)"};

// One line per row, with " | driver" added only when onDriver is set. Comparing the whole text
// therefore checks the number of rows, their order and the flag as well, and a line without the
// ending asserts that the flag is false.
std::string rows_text(const std::vector<RoutingRow>& rows) {
    std::string out;
    for (const auto& r : rows) out += r.item + " | " + r.normal + " | " + r.safe + (r.onDriver ? " | driver" : "") + "\n";
    return out;
}

}  // namespace

TEST(AntiCheatRouting, RowsFollowTheDevicesAndTheVirtualMicsBackendChoice) {
    // The closing row is the same in every table here, because it doesn't depend on the devices.
    const std::string last = "Mic chain, voices, soundboard, ducking, recording | Brannock (user mode) | Keep working: "
                             "they never use the driver\n";
    struct Case {
        const char* what;
        RoutingInputs in;
        std::string rows;
    };
    // The inputs go by position: playback names, capture names, the virtual mic's device, the
    // speakers chain's source, its output, then the stream and chat switches. In the second case
    // the chain plays to the headphones, so they are passed over as a source, as is the driver's
    // own endpoint, which leaves the Realtek speakers. In the fourth, kPairs names VB-CABLE's
    // capture side but its playback side is missing, so the virtual mic stays where it is.
    const std::vector<Case> cases = {
        {"mic on the driver, VB-CABLE present",
         {{kMic, kCable, "Speakers (Realtek)"}, kPairs, kMic, std::nullopt, std::nullopt},
         "Virtual mic | " + kMic + " | " + kCable + " | driver\nSpeakers chain source | not set | not set\n" + last},
        {"mic on the driver, no VB-CABLE; speakers source on the driver with a real output besides the chain's",
         {{kMic, "Brannock Speakers", "Headphones (USB)", "Speakers (Realtek)"}, {}, kMic, "Brannock Speakers",
          "Headphones (USB)"},
         "Virtual mic | " + kMic + " | Stays on the Brannock driver: install VB-CABLE so safe mode can move it | driver\n"
         "Speakers chain source | Brannock Speakers | Speakers (Realtek) (its loopback) | driver\n" + last},
        {"mic already on VB-CABLE; speakers source with nothing to capture",
         {{kCable, "Brannock Speakers"}, {}, kCable, "Brannock Speakers", std::nullopt},
         "Virtual mic | " + kCable + " | " + kCable + " (unchanged)\nSpeakers chain source | Brannock Speakers | Stays "
         "on the Brannock driver: there is no VB-CABLE A or other output device to capture | driver\n" + last},
        {"stream mic on the driver with no free cable pair; chat off",
         {{kMic, kStream, kChat}, kPairs, kMic, std::nullopt, std::nullopt, true, false},
         "Virtual mic | " + kMic + " | Stays on the Brannock driver: install VB-CABLE so safe mode can move it | driver\n"
         "Speakers chain source | not set | not set\nStream Mic | " + kStream + " | Paused (no free VB-CABLE A/B) | "
         "driver\n" + last},
        {"both on: the speakers chain takes CABLE-A in safe mode, so the stream mic moves to CABLE-B and chat pauses",
         {{kMic, kStream, kChat, kCableA, kCableB, "Brannock Speakers"}, kPairs, std::nullopt, "Brannock Speakers",
          std::nullopt, true, true},
         "Virtual mic | not set | not set\nSpeakers chain source | Brannock Speakers | " + kCableA + " | driver\n"
         "Stream Mic | " + kStream + " | " + kCableB + " | driver\nChat Mic | " + kChat +
             " | Paused (no free VB-CABLE A/B) | driver\n" + last},
        {"chat on cables only: it prefers CABLE-B, normally and in safe mode",
         {{kCableA, kCableB}, kPairs, std::nullopt, std::nullopt, std::nullopt, false, true},
         "Virtual mic | not set | not set\nSpeakers chain source | not set | not set\nChat Mic | " + kCableB + " | " +
             kCableB + "\n" + last},
        {"a cable whose capture side is missing is not taken",
         {{kCableA}, {}, std::nullopt, std::nullopt, std::nullopt, true, false},
         "Virtual mic | not set | not set\nSpeakers chain source | not set | not set\nStream Mic | no device | Paused "
         "(no free VB-CABLE A/B)\n" + last},
        {"nothing readable", {}, "Virtual mic | not set | not set\nSpeakers chain source | not set | not set\n" + last},
    };
    // The whole table is compared at once, and the case's description is printed on a mismatch to
    // tell which row of cases failed.
    for (const auto& c : cases) EXPECT_EQ(rows_text(bnk::anticheat::routing_rows(c.in)), c.rows) << c.what;
}

// Where Brannock's devices are sound-server sinks nothing is a driver, and nothing asks
// for VB-CABLE.
TEST(AntiCheatRouting, WithoutAKernelDriverNothingIsOnADriver) {
    // The same Brannock names that were marked as driver devices above, so the flag set next is
    // what makes the difference.
    RoutingInputs in{{kMic, "Brannock Speakers", kStream}, {"Brannock Stream Mic"}, kMic, "Brannock Speakers",
                     std::nullopt, true, false};
    // The flag has to be cleared by hand: the tables above leave it alone and still get driver
    // rows, so it starts out true.
    in.kernel_driver = false;
    // No line ends in " | driver". The stream mic still pauses, as there is no other device for
    // it, but its text names no cable, and the closing row drops its mention of the driver.
    EXPECT_EQ(rows_text(bnk::anticheat::routing_rows(in)),
              "Virtual mic | " + kMic + " | Stays: it is a sound-server device, no driver\n"
              "Speakers chain source | Brannock Speakers | Stays: it is a sound-server device, no driver\n"
              "Stream Mic | " + kStream + " | Paused (no other device to carry it)\n"
              "Mic chain, voices, soundboard, ducking, recording | Brannock (user mode) | Keep working\n");
}

// Goes through the backend's commands instead of calling routing_rows directly, so it also covers
// how the program gathers the inputs and writes the rows as JSON.
TEST(AntiCheatRouting, TheRunningProgramShowsTheStreamMicAndTheListLink) {
    bnk::test::Backend b;
    auto before = b.call("anticheat_state");
    ASSERT_TRUE(before.ok) << before.error();
    // The stream mic has no row while it is off. Without this check, the row found later could
    // have been there all along.
    for (const auto& r : before.value["routing"]) EXPECT_NE(r["item"], "Stream Mic");

    // Switching the mic on is the only change made between the two readings, so the new row must
    // come from it.
    auto on = b.call("vmics_set", {{"id", "stream"}, {"path", "enabled"}, {"value", true}});
    ASSERT_TRUE(on.ok) << on.error();
    auto after = b.call("anticheat_state");
    ASSERT_TRUE(after.ok) << after.error();
    const auto& rows = after.value["routing"];
    // Two rows for the virtual mic and the speakers chain, one for the stream mic and the closing
    // one make four; chat is off and has none. The test stops here on another count, because
    // rows[2] and rows[3] must exist.
    ASSERT_EQ(rows.size(), 4u) << rows.dump();
    EXPECT_EQ(rows[2]["item"], "Stream Mic");
    EXPECT_EQ(rows[3]["item"], "Mic chain, voices, soundboard, ducking, recording");
    // This machine reports no driver facts, as the page says ("no kernel driver"): no row
    // speaks of a driver or of VB-CABLE.
    for (const auto& r : rows) {
        // Copied into a string because find on a JSON value looks up keys, not text.
        const std::string safe = r["safe"];
        EXPECT_EQ(safe.find("VB-CABLE"), std::string::npos) << safe;
        EXPECT_EQ(safe.find("driver"), std::string::npos) << safe;
        EXPECT_FALSE(r["onDriver"].get<bool>()) << r.dump();
    }

    // The page's "Full compatibility list" opens the address the record gives.
    const std::string url = after.value["compatUrl"];
    // Only the scheme and the end of the address are fixed, so the host can change without
    // breaking this test.
    EXPECT_TRUE(url.starts_with("https://") && url.ends_with("/compatibility")) << url;
    // The link command accepts only exact matches, so success here shows that the address in the
    // state is one the command knows, character for character.
    auto opened = b.call("anticheat_open_link", {{"url", url}});
    EXPECT_TRUE(opened.ok) << opened.error();
}
