// The device list on the simulated machine and the virtual-endpoint name rules.
#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include "platform/devices.hpp"
#include "platform/device_names.hpp"
#include "platform/sim/sim_audio.hpp"
#include "platform/sim/sim_clock.hpp"

namespace bnk::audiosetup {
namespace {

using platform::Flow;
using platform::sim::SimAudio;
using platform::sim::SimEndpointSetup;

// Simulated endpoints go into a SimAudio and are read back through the platform listing functions,
// while the name rules are also tried on hand-written entries. Each fixture test starts with its
// own empty machine, then adds endpoints, clears a default or sets a fault before listing. In the
// first test a single listing feeds the checks on order, defaults, virtual endpoints and the mic
// and output choices. The last test renames an endpoint and compares its raw name with the listed
// one.
class DeviceList : public ::testing::Test {
protected:
    std::shared_ptr<SimAudio> audio =
        std::make_shared<SimAudio>(std::make_shared<platform::sim::SimClock>());
};

TEST_F(DeviceList, CaptureFirstCanonicalNamesDefaultsAndOwnDevices) {
    platform::sim::add_standard_endpoints(*audio);
    auto unplugged = SimEndpointSetup::speakers("gone", "Old Speakers");
    // The state is set before the endpoint is added; the list must then leave this device out, as
    // the check for its id below shows.
    unplugged.state = platform::EndpointState::Unplugged;
    audio->add_endpoint(unplugged);

    auto list = platform::enumerate_audio_devices(*audio);
    ASSERT_TRUE(list) << list.error();
    // The first render entry splits the list: the part before it must be all capture and the rest
    // all render, so any interleaving fails one of the two checks.
    auto first_render = std::find_if(list->begin(), list->end(), [](auto& d) { return d.direction == "render"; });
    EXPECT_TRUE(std::all_of(list->begin(), first_render, [](auto& d) { return d.direction == "capture"; }));
    EXPECT_TRUE(std::all_of(first_render, list->end(), [](auto& d) { return d.direction == "render"; }));
    EXPECT_TRUE(std::none_of(list->begin(), list->end(), [](auto& d) { return d.id == "gone"; }));

    auto named = [&](std::string_view name) {
        return std::find_if(list->begin(), list->end(), [&](auto& d) { return d.name == name; });
    };
    ASSERT_NE(named("CABLE Output (VB-Audio Virtual Cable)"), list->end());
    ASSERT_NE(named("CABLE Input (VB-Audio Virtual Cable)"), list->end());
    EXPECT_TRUE(named("Microphone (USB Audio Device)")->is_default);
    EXPECT_TRUE(named("Speakers (Realtek(R) Audio)")->is_default);
    // Together with the two checks above, this proves one default per direction and no other entry
    // marked.
    EXPECT_EQ(std::count_if(list->begin(), list->end(), [](auto& d) { return d.is_default; }), 2);

    // Own and cable flags by the name rules.
    std::vector<std::string> own;
    for (auto& d : *list)
        if (platform::is_own_virtual_device(d.name)) own.push_back(d.name);
    // The match is exact, so it also shows what is not counted: the Brannock Microphone and
    // Brannock Speakers endpoints found just below are in the list but not in this set. A false
    // result here therefore does not mean a device is real hardware.
    EXPECT_THAT(own, testing::UnorderedElementsAre(
                         "CABLE Output (VB-Audio Virtual Cable)", "CABLE-A Output (VB-Audio Cable A)",
                         "Brannock Microphone (Input) (Brannock Virtual Audio)",
                         "Brannock Stream Mic (Input) (Brannock Virtual Audio)",
                         "Brannock Chat Mic (Input) (Brannock Virtual Audio)", "CABLE Input (VB-Audio Virtual Cable)",
                         "CABLE-A Input (VB-Audio Cable A)"));
    // The flag picks the family when both are present: false gives Brannock's own endpoint, true
    // the cable one.
    EXPECT_EQ(platform::find_virtual_mic_endpoint(*list, false)->name, "Brannock Microphone (Brannock Virtual Audio)");
    EXPECT_EQ(platform::find_virtual_mic_endpoint(*list, true)->name, "CABLE Output (VB-Audio Virtual Cable)");
    EXPECT_EQ(platform::find_virtual_speakers_endpoint(*list, false)->name, "Brannock Speakers (Brannock Virtual Audio)");
    EXPECT_EQ(platform::find_virtual_speakers_endpoint(*list, true)->name, "CABLE-A Input (VB-Audio Cable A)");

    const auto mics = platform::list_mic_choices(*list);
    ASSERT_EQ(mics.size(), 1u);
    EXPECT_EQ(mics[0].name, "Microphone (USB Audio Device)");
    // The kinds map is keyed by endpoint id. The headset must come first even though the Realtek
    // speakers are the default output.
    const auto outs = platform::list_output_choices(*list, {{"{0.0.0.00000000}.{sim-headset}", "headphones"}});
    ASSERT_EQ(outs.size(), 2u);
    EXPECT_EQ(outs[0].name, "Headphones (Sim Headset)");
    EXPECT_EQ(outs[1].name, "Speakers (Realtek(R) Audio)");

    const auto v = platform::device_entry_to_value(list->front());
    EXPECT_TRUE(v.contains("isDefault"));
    EXPECT_EQ(v["direction"], "capture");
}

TEST_F(DeviceList, EmptyMachineNoCaptureDefaultAndFailures) {
    // A machine without devices is a success with an empty list, not an error.
    auto empty = platform::enumerate_audio_devices(*audio);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());

    // The speakers are added before the mic, so finding the mic at index 0 shows that the order
    // comes from the direction and not from insertion.
    audio->add_endpoint(SimEndpointSetup::speakers("spk", "Speakers"));
    audio->add_endpoint(SimEndpointSetup::microphone("mic", "Mic"));
    // A direction without a default is no failure either: the mic is still listed, just unmarked,
    // and the speakers keep their own mark.
    audio->clear_default(Flow::Capture);
    auto list = platform::enumerate_audio_devices(*audio);
    ASSERT_EQ(list->size(), 2u);
    EXPECT_FALSE((*list)[0].is_default);
    EXPECT_TRUE((*list)[1].is_default);

    // When render listing fails the whole call returns an error, not a partial list with only the
    // mic.
    audio->set_fault(platform::sim::SimFault::ListRender, true);
    EXPECT_THAT(platform::enumerate_audio_devices(*audio).error(), testing::StartsWith("Could not list audio devices: "));
    // The earlier fault is still set, so this message also shows that failing to open the
    // enumerator is reported first.
    audio->set_fault(platform::sim::SimFault::EnumeratorCreate, true);
    EXPECT_THAT(platform::list_render_and_capture_endpoints(*audio).error(),
                testing::StartsWith("Could not open the audio device enumerator: "));
}

TEST_F(DeviceList, DetailedListRenderFirstWithBluetoothMixFormat) {
    // The mic goes in first, yet the detailed list must put render first, the reverse of
    // enumerate_audio_devices.
    audio->add_endpoint(SimEndpointSetup::microphone("mic", "Mic"));
    auto bt = SimEndpointSetup::headphones("bt", "Headset (WH-1000 Hands-Free AG Audio)");
    bt.enumerator = "BTHHFENUM";
    // The first two arguments come back below as 1 channel and a mix rate of 16000.
    bt.mix_format = platform::WaveFormat::extensible(1, 16000, 16, 16, 4, false);
    audio->add_endpoint(bt);
    auto list = platform::list_render_and_capture_endpoints(*audio);
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[0].flow, "render");
    EXPECT_EQ((*list)[0].mix_rate, 16000u);
    EXPECT_EQ((*list)[0].mix_channels, 1u);
    EXPECT_EQ((*list)[0].form_factor, platform::form_factor::Headphones);
    EXPECT_FALSE((*list)[1].mix_rate);
}

TEST(OutputLookup, ByIdNameAndNormalisedNameRenderOnly) {
    // The capture entry bears the very name one lookup asks for, so a search that ignored
    // direction would return it.
    const std::vector<platform::DeviceEntry> devices = {
        {"cap", "Headphones (USB)", "capture", false},
        {"r1", "2- Headphones (USB)", "render", false},
        {"r2", "Speakers", "render", true},
    };
    // A matching id wins even though the remembered name matches nothing.
    EXPECT_EQ(platform::find_output_device_by_name(platform::RememberedDevice{"r2", "x"}, devices)->id, "r2");
    // The id is unknown here, so the lookup falls back to the name.
    EXPECT_EQ(platform::find_output_device_by_name(platform::RememberedDevice{"old", "Speakers"}, devices)->id, "r2");
    // The exact name belongs only to the capture entry, which is skipped; r1 matches once its
    // leading "2- " is ignored.
    EXPECT_EQ(platform::find_output_device_by_name(platform::RememberedDevice{"", "Headphones (USB)"}, devices)->id, "r1");
    // An id that belongs to a capture device does not count, and no output is called Mic.
    EXPECT_FALSE(platform::find_output_device_by_name(platform::RememberedDevice{"cap", "Mic"}, devices));
    EXPECT_FALSE(platform::find_output_device_by_name(std::nullopt, devices));
    // Both indexes go, the one in front and the one inside the brackets; the outer spaces are
    // trimmed and the letters lowered.
    EXPECT_EQ(platform::strip_duplicate_index("  3- Speakers (2- USB Audio) "), "speakers (usb audio)");
}

TEST(NameRules, RolesLabelsAndTests) {
    struct Case {
        const char* name;
        std::optional<platform::VirtualEndpointRole> role;
        const char* label;
    };
    // Names without a role keep their full text as label. Near misses matter: "CABLE Output"
    // without its bracketed part has no role, and "Brannock Mic" on the cable has one while
    // "Brannock Microphone" on the cable has none.
    const Case cases[] = {
        {"CABLE Output (VB-Audio Virtual Cable)", platform::VirtualEndpointRole::VirtualMic, "Brannock Mic"},
        {"Brannock Mic (VB-Audio Virtual Cable)", platform::VirtualEndpointRole::VirtualMic, "Brannock Mic"},
        {"CABLE Output", std::nullopt, "CABLE Output"},
        {"Brannock Microphone (VB-Audio Virtual Cable)", std::nullopt, "Brannock Microphone (VB-Audio Virtual Cable)"},
        {"Brannock Speakers", std::nullopt, "Brannock Speakers"},
        {"Brannock Speakers (Loopback)", platform::VirtualEndpointRole::VirtualSpeakersReturn, "Brannock Speakers return"},
        {"Brannock Stream Mic (Input) (Brannock Virtual Audio)", std::nullopt,
         "Brannock Stream Mic (Input) (Brannock Virtual Audio)"},
        {"CABLE In 16ch (VB-Audio Virtual Cable)", platform::VirtualEndpointRole::VirtualMicFeed16, "Brannock Mic feed 16ch"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::virtual_endpoint_role(c.name), c.role) << c.name;
        EXPECT_EQ(platform::virtual_device_display_name(c.name), c.label) << c.name;
    }
    // This name has no role in the table above but still counts as an own device: the two rules
    // are separate.
    EXPECT_TRUE(platform::is_own_virtual_device("Brannock Stream Mic (Input) (Brannock Virtual Audio)"));
    EXPECT_FALSE(platform::is_real_output("Brannock Speakers (Brannock Virtual Audio)"));
    EXPECT_TRUE(platform::is_real_output("Speakers (Realtek(R) Audio)"));
    EXPECT_FALSE(platform::is_real_microphone("Brannock Microphone (Brannock Virtual Audio)"));

    const std::vector<platform::DeviceEntry> only_own = {{"m", "Brannock Microphone (Input)", "capture", false}};
    EXPECT_FALSE(platform::find_virtual_mic_endpoint(only_own, false));
    // The only output is virtual, so with nothing remembered the result is empty, although that
    // output is the system default.
    const std::vector<platform::DeviceEntry> virt = {{"v", "CABLE Input (VB-Audio Virtual Cable)", "render", true}};
    EXPECT_FALSE(platform::resolve_listen_device(std::nullopt, virt));

    // Direction, endpoint name and driver name must all fit: "a" is a render device with a capture
    // name and "c" belongs to another driver, so only "b" and "d" are planned, in input order.
    const auto plan = platform::plan_cable_renames({{"a", "render", "CABLE Output", "VB-Audio Virtual Cable"},
                                          {"b", "capture", "CABLE Output", "VB-Audio Virtual Cable"},
                                          {"c", "render", "CABLE Input", "Other Cable"},
                                          {"d", "render", "CABLE-A Input", "VB-Audio Cable A"}});
    ASSERT_EQ(plan.size(), 2u);
    EXPECT_EQ(plan[0].id, "b");
    EXPECT_EQ(plan[0].to, "Brannock Mic");
    EXPECT_EQ(plan[1].to, "Brannock Speakers");
    // The split falls at the first bracket, not the last, and the second part keeps its leading
    // space.
    EXPECT_EQ(platform::split_endpoint_label("A (B) (C)").second, " (B) (C)");
}

TEST(NameRules, RenamedCableShowsUnderItsStockName) {
    auto audio = std::make_shared<SimAudio>(std::make_shared<platform::sim::SimClock>());
    auto cable = SimEndpointSetup::microphone("cable", "CABLE Output (VB-Audio Virtual Cable)");
    audio->add_endpoint(cable);
    auto policy = audio->system_endpoint_policy();
    // Only the description is replaced; the bracketed driver part stays, which gives the friendly
    // name checked below.
    ASSERT_TRUE((*policy)->set_device_description("cable", "Brannock Mic"));
    auto e = audio->create_enumerator();
    EXPECT_EQ(*(*(*e)->device("cable"))->properties()->friendly_name, "Brannock Mic (VB-Audio Virtual Cable)");
    // The device list turns the renamed endpoint back into its stock name, so code that looks for
    // that name in the list still finds it after a rename.
    EXPECT_EQ(platform::enumerate_audio_devices(*audio)->at(0).name, "CABLE Output (VB-Audio Virtual Cable)");
}

}  // namespace
}  // namespace bnk::audiosetup
