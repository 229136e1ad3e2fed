// The system default microphone: lookups, status, the change and the memory of the
// user's original defaults in system-defaults.json.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <thread>

#include "defaultmic/defaultmic.hpp"
#include "engine/output/cells.hpp"
#include "harness.hpp"
#include "platform/sim/sim_platform.hpp"
#include "support/log_capture.hpp"

namespace bnk::test {
namespace {

using namespace defaultmic;
using platform::Flow;
using platform::Role;
namespace sim = platform::sim;

// Three kinds of check build on one another here: endpoint lookups on plain lists, the JSON file
// on a temporary folder, and the whole change on a simulated sound system. A change looks up its
// target, records the defaults found before it, sets the roles one after another and stores the
// choice last, and the tests stop it at different points to see what remains. The fixture tests
// share one simulated machine and a temporary home per test, so what is read back from
// system-defaults.json comes from that test alone. The last test goes the same way through the
// back end's commands.
constexpr const char* kUsb = "{0.0.1.00000000}.{usb}";
constexpr const char* kBeacn = "{0.0.1.00000000}.{beacn}";
constexpr const char* kOwn = "{0.0.1.00000000}.{own}";
constexpr const char* kCable = "{0.0.1.00000000}.{cable}";

// The text is trimmed, then compared with every id, and only then taken as a prefix of a name,
// ignoring case. So "Beacn" finds "beacn studio" and not "Microphone (BEACN Mic)", which merely
// contains the word.
TEST(Lookups, FindsEndpointsByNameAndPrefix) {
    const std::vector<Endpoint> list{{"a", "Microphone (BEACN Mic)"},
                                     {"b", "Microphone (USB)"},
                                     {"c", "beacn studio"},
                                     {"Microphone", "x"}};
    struct Case {
        std::string text;
        std::optional<std::string> id;
    };
    // The blank cases matter because an empty prefix would fit every name: without a check after
    // trimming, "   " would pick the first endpoint.
    const std::vector<Case> cases{
        {"  Microphone (USB) ", "b"},
        {"microphone (be", "a"},
        {"Microphone", "Microphone"},  // an exact id anywhere wins over an earlier prefix
        {"Beacn", "c"},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"Line", std::nullopt},
    };
    for (const auto& c : cases) {
        auto e = find_endpoint_by_name(list, c.text);
        // Comparing optional ids lets one line cover both found and not found. The quotes in the
        // message make leading and trailing blanks visible.
        EXPECT_EQ(e ? std::optional<std::string>(e->id) : std::nullopt, c.id) << '"' << c.text << '"';
    }
}

TEST(Lookups, VirtualMicPrefersTheOwnDriverOutsideSafeMode) {
    // "feed" comes first and its name also starts with "Brannock Microphone", so a lookup by that
    // prefix alone would return the wrong end of the driver.
    const std::vector<Endpoint> both{{"feed", "Brannock Microphone (Input) (Brannock Virtual Audio)"},
                                     {"cable", "CABLE Output (VB-Audio Virtual Cable)"},
                                     {"own", "Brannock Microphone (Brannock Virtual Audio)"}};
    EXPECT_EQ(find_capture_endpoint_by_names(both)->id, "own");
    // This flag is shared by the whole process, so it is reset below before the test ends. The
    // checks in between are EXPECT and not ASSERT, since a failed ASSERT would leave the test with
    // the flag still on and change later lookups.
    engine::output::anticheat_safe_mode_active.store(true);
    EXPECT_EQ(find_capture_endpoint_by_names(both)->id, "cable");
    // In safe mode the own driver is no fallback either: without the cable the result is empty.
    EXPECT_FALSE(find_capture_endpoint_by_names({both[0], both[2]}));
    engine::output::anticheat_safe_mode_active.store(false);
    // The feed endpoint is not accepted even when it is the only candidate left.
    EXPECT_FALSE(find_capture_endpoint_by_names({both[0]}));
}

TEST(SystemDefaultsFile, WritesInOrderAndReadsLeniently) {
    TempDir dir;
    const auto path = dir.path() / "system-defaults.json";
    // The multimedia role is left empty to show that an absent role is written as null and not
    // dropped, and the blanks in " x " show that the target is stored untrimmed.
    SystemDefaults d{ChosenMic{" x ", "i", "n", "2026-01-01T00:00:00Z"},
                     Originals{"2025-12-31T23:59:59Z", Endpoint{"c", "C"}, std::nullopt, Endpoint{"k", "K"}}};
    EXPECT_EQ(serialize_system_defaults(d),
              "{\n  \"chosen\": {\n    \"target\": \" x \",\n    \"id\": \"i\",\n    \"name\": \"n\",\n"
              "    \"chosenAt\": \"2026-01-01T00:00:00Z\"\n  },\n  \"originals\": {\n"
              "    \"recordedAt\": \"2025-12-31T23:59:59Z\",\n    \"console\": {\n      \"id\": \"c\",\n"
              "      \"name\": \"C\"\n    },\n    \"multimedia\": null,\n    \"communications\": {\n      \"id\": \"k\",\n"
              "      \"name\": \"K\"\n    }\n  }\n}");
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the next line reads the file. The later writes rely on the same thing and replace the whole
    // content.
    std::ofstream(path) << serialize_system_defaults(d);
    EXPECT_EQ(lenient_load_system_defaults(path), d);

    // A damaged choice does not cost the originals.
    std::ofstream(path) << R"({"chosen":{"target":"t","id":"i","name":"n"},"originals":{"console":{"id":"c","name":"C"}}})";
    auto loaded = lenient_load_system_defaults(path);
    // The choice lacks chosenAt and is dropped whole, while the originals beside it lack
    // recordedAt and stay, with an empty time. Losing them would lose the only note of the user's
    // own defaults.
    EXPECT_EQ(loaded.chosen, std::nullopt);
    ASSERT_TRUE(loaded.originals);
    EXPECT_EQ(loaded.originals->console, (Endpoint{"c", "C"}));
    EXPECT_EQ(loaded.originals->recordedAt, "");
    std::ofstream(path) << R"({"originals":{"console":{"id":"c"},"multimedia":{"id":"m","name":"M"}}})";
    loaded = lenient_load_system_defaults(path);
    ASSERT_TRUE(loaded.originals);
    // Damage is contained per role: the console entry has no name and reads as absent, and the
    // multimedia entry next to it survives.
    EXPECT_EQ(loaded.originals->console, std::nullopt);
    EXPECT_EQ(loaded.originals->multimedia, (Endpoint{"m", "M"}));
    std::ofstream(path) << R"({"originals":{"console":7}})";
    EXPECT_FALSE(lenient_load_system_defaults(path).originals);  // nothing left that was recorded
    // A missing file equals an empty record, so a first run needs no case of its own.
    EXPECT_EQ(lenient_load_system_defaults(dir.path() / "missing.json"), SystemDefaults{});
}

class DefaultMic : public ::testing::Test {
protected:
    // Log capture starts before anything else in the body, as one test compares the exact lines
    // that a change logs.
    DefaultMic() : guard(home.path()), plat(true), audio(plat.sim_audio()) {
        capture_logs();
        audio.add_endpoint(sim::SimEndpointSetup::microphone(kUsb, "Microphone (USB Audio Device)"));
        audio.add_endpoint(sim::SimEndpointSetup::microphone(kBeacn, "Microphone (BEACN Mic)"));
        audio.add_endpoint(sim::SimEndpointSetup::microphone(kOwn, "Brannock Microphone (Brannock Virtual Audio)"));
        audio.add_endpoint(sim::SimEndpointSetup::microphone(kCable, "CABLE Output (VB-Audio Virtual Cable)"));
        // Each test starts with the USB microphone as the default, which is why kUsb is the
        // expected original further down. Tests that need roles to differ override one of them
        // afterwards.
        audio.set_default(Flow::Capture, kUsb);
    }
    // This is where a change writes when it is given no folder, so the tests use the path both to
    // read the record and to prove that none was made.
    std::filesystem::path file() const { return home.path() / ".config" / "Brannock" / "system-defaults.json"; }

    // The order of these members matters. They are built from top to bottom: the guard needs the
    // folder's path, and the audio reference needs the platform. They go in reverse, so the guard
    // ends while the folder still exists.
    TempDir home;
    HomeGuard guard;
    sim::SimPlatform plat;
    sim::SimAudio& audio;
};

TEST_F(DefaultMic, StatusShowsEveryRole) {
    // Only one role moves to the own driver, so a status that read a single default for all roles
    // would fail here.
    audio.set_default(Flow::Capture, Role::Communications, kOwn);
    auto s = default_mic_status(audio);
    ASSERT_TRUE(s.has_value()) << s.error();
    EXPECT_EQ(s->console, (Endpoint{kUsb, "Microphone (USB Audio Device)"}));
    EXPECT_EQ(s->communications->id, kOwn);
    EXPECT_EQ(s->brannock->id, kOwn);
    EXPECT_EQ(s->beacn->id, kBeacn);
    // One role on the virtual microphone is not enough for isBrannock.
    EXPECT_FALSE(s->isBrannock);
    // The prefix {"console": is eleven characters long, so this checks that the console role is
    // written first.
    EXPECT_EQ(default_mic_status_json(*s).substr(0, 11), R"({"console":)");

    audio.set_default(Flow::Capture, kOwn);
    EXPECT_TRUE(default_mic_status(audio)->isBrannock);
    // An unplugged endpoint is passed over by the lookup, so the virtual microphone becomes the
    // cable.
    audio.set_state(kOwn, platform::EndpointState::Unplugged);
    s = default_mic_status(audio);
    EXPECT_FALSE(s->isBrannock);
    EXPECT_EQ(s->brannock->id, kCable);

    audio.set_fault(sim::SimFault::EnumeratorCreate, true);
    s = default_mic_status(audio);
    ASSERT_FALSE(s.has_value());
    // A failing enumerator has to come out as an error and not as a status with empty roles, which
    // would read as a machine without microphones.
    EXPECT_TRUE(s.error().starts_with("Could not open the audio device enumerator: ")) << s.error();
}

TEST_F(DefaultMic, RecordsTheOriginalsOnceAndTheChoiceEachTime) {
    // Console and communications start out different, so the record must hold each role separately
    // and not one id copied to all.
    audio.set_default(Flow::Capture, Role::Communications, kBeacn);
    auto s = set_default_mic(audio, "brannock");
    ASSERT_TRUE(s.has_value()) << s.error();
    EXPECT_TRUE(s->isBrannock);
    auto d = lenient_load_system_defaults(file());
    ASSERT_TRUE(d.originals);
    EXPECT_EQ(d.originals->console->id, kUsb);
    EXPECT_EQ(d.originals->communications->id, kBeacn);
    EXPECT_EQ(d.chosen->target, "brannock");
    EXPECT_EQ(d.chosen->id, kOwn);
    // The whole vector is compared, so the change must log exactly one such line, with both name
    // and id.
    EXPECT_EQ(logged_starting("default microphone set to "),
              std::vector<std::string>{"default microphone set to \"Brannock Microphone (Brannock Virtual Audio)\" "
                                       "({0.0.1.00000000}.{own})"});

    // The lookup trims this target, yet the record below keeps it with its blanks, exactly as it
    // was given.
    ASSERT_TRUE(set_default_mic(audio, "  Microphone (USB Audio Device) ").has_value());
    d = lenient_load_system_defaults(file());
    EXPECT_EQ(d.originals->console->id, kUsb);
    EXPECT_EQ(d.originals->communications->id, kBeacn);  // still the first defaults
    EXPECT_EQ(d.chosen->target, "  Microphone (USB Audio Device) ");
    EXPECT_EQ(d.chosen->id, kUsb);

    ASSERT_TRUE(set_default_mic(audio, "beacn").has_value());
    EXPECT_EQ(default_mic_status(audio)->multimedia->id, kBeacn);
}

TEST_F(DefaultMic, RefusalsChangeNothing) {
    struct Case {
        std::string target;
        std::string error;
    };
    audio.remove_endpoint(kBeacn);
    audio.remove_endpoint(kOwn);
    // The cable has to go as well, because "brannock" would otherwise fall back to it and succeed.
    audio.remove_endpoint(kCable);
    const std::vector<Case> cases{
        {"beacn", "The BEACN Mic is not connected."},
        {"nothing", "That capture device was not found."},
        {"", "That capture device was not found."},
        {"  ", "That capture device was not found."},
        {"brannock",
         "Brannock's virtual microphone is missing from the sound server. Brannock adds it when it starts: start "
         "Brannock again and try again."},
    };
    for (const auto& c : cases) {
        auto r = set_default_mic(audio, c.target);
        ASSERT_FALSE(r.has_value()) << c.target;
        EXPECT_EQ(r.error(), c.error);
    }
    // The target is resolved before anything is recorded, so a refused change does not even write
    // the originals.
    EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(DefaultMic, OriginalsThatCannotBeWrittenStopTheChange) {
    // A file where the folder belongs: nothing can be written there.
    std::filesystem::create_directories(home.path() / ".config");
    std::ofstream(home.path() / ".config" / "Brannock") << "x";
    auto r = set_default_mic(audio, "brannock");
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().starts_with("Could not ")) << r.error();
    // The record comes before the first role is set. Changing the default without it would leave
    // nothing to tell what the user had before.
    EXPECT_EQ(default_mic_status(audio)->console->id, kUsb);
}

TEST_F(DefaultMic, WithoutADataFolderTheChangeStillGoesAhead) {
    // An empty folder argument means that there is nowhere to record, which is not the same as a
    // write that fails: the former lets the change go on, the latter stops it.
    auto s = set_default_mic(audio, "brannock", std::nullopt);
    ASSERT_TRUE(s.has_value()) << s.error();
    EXPECT_TRUE(s->isBrannock);
    EXPECT_EQ(default_mic_status(audio)->communications->id, kOwn);
    EXPECT_FALSE(std::filesystem::exists(file()));
    EXPECT_FALSE(std::filesystem::exists(home.path() / ".config" / "Brannock"));
}

TEST_F(DefaultMic, ADamagedFileKeepsTheRecordedOriginalsThroughAChange) {
    std::filesystem::create_directories(file().parent_path());
    // The user's defaults were recorded long ago; the choice beside them is damaged.
    std::ofstream(file()) << R"({"chosen":{"target":7},"originals":{"recordedAt":"2025-01-01T00:00:00Z",)"
                             R"("console":{"id":"old","name":"Old Mic"},"multimedia":{"id":"old"},"communications":null}})";
    // The default at this moment is the USB microphone. If the damaged choice made the whole file
    // count as unreadable, this change would record that one in place of "old".
    ASSERT_TRUE(set_default_mic(audio, "beacn").has_value());
    auto d = lenient_load_system_defaults(file());
    ASSERT_TRUE(d.originals);
    EXPECT_EQ(d.originals->recordedAt, "2025-01-01T00:00:00Z");
    EXPECT_EQ(d.originals->console, (Endpoint{"old", "Old Mic"}));
    // The entry without a name is lost, but it is not filled in from the current default:
    // originals count as recorded once they exist at all.
    EXPECT_EQ(d.originals->multimedia, std::nullopt);
    ASSERT_TRUE(d.chosen);
    EXPECT_EQ(d.chosen->id, kBeacn);

    // A role whose default is not among the capture devices shows its id as its name.
    audio.set_state(kBeacn, platform::EndpointState::Unplugged);
    audio.set_default(Flow::Capture, Role::Console, kBeacn);
    auto s = default_mic_status(audio);
    ASSERT_TRUE(s.has_value()) << s.error();
    EXPECT_EQ(s->console, (Endpoint{kBeacn, kBeacn}));
    // The status lists the BEACN endpoint only while it is active, even though a role still points
    // at its id.
    EXPECT_EQ(s->beacn, std::nullopt);
}

// Each change reads the file, alters it and writes it back, so these steps must not interleave. If
// they did, a thread could find no originals after another had already moved the default, and
// record kOwn or kBeacn as the user's.
TEST_F(DefaultMic, ConcurrentChangesRecordTheUsersOriginalsOnce) {
    std::vector<std::thread> threads;
    for (int i = 0; i < 6; ++i)
        threads.emplace_back([&, i] {
            // Threads 2 and 5 only rewrite the choice, 0 and 4 choose "brannock", 1 and 3 choose
            // "beacn". The index is captured by value because the loop goes on changing it.
            if (i % 3 == 2)
                (void)update_system_defaults([](SystemDefaults& x) { x.chosen = ChosenMic{"other", "o", "O", "t"}; });
            else
                EXPECT_TRUE(set_default_mic(audio, i % 2 ? "beacn" : "brannock").has_value());
        });
    for (auto& t : threads) t.join();
    auto d = lenient_load_system_defaults(file());
    ASSERT_TRUE(d.originals);
    // Whatever order the changes took, the originals are the defaults from before all of them.
    EXPECT_EQ(d.originals->console->id, kUsb);
    EXPECT_EQ(d.originals->multimedia->id, kUsb);
    // Which choice was written last depends on timing, so only its presence can be checked.
    ASSERT_TRUE(d.chosen);
}

// Forwards to the simulated machine; its system policy refuses the multimedia role.
class RefusingAudio final : public platform::AudioSystem {
public:
    // Only a reference is kept, so the wrapped system has to outlive this object.
    explicit RefusingAudio(platform::AudioSystem& inner) : inner_(inner) {}
    platform::AudioResult<std::shared_ptr<platform::DeviceEnumerator>> create_enumerator() override {
        return inner_.create_enumerator();
    }
    platform::AudioResult<std::shared_ptr<platform::AudioEvent>> create_event() override { return inner_.create_event(); }
    platform::AudioResult<std::shared_ptr<platform::AppEndpointPolicy>> app_endpoint_policy() override {
        return inner_.app_endpoint_policy();
    }
    // Each call wraps a fresh policy around the inner one, and only the multimedia role is
    // answered here. Console and communications reach the simulated machine, which lets a change
    // fail halfway.
    platform::AudioResult<std::shared_ptr<platform::SystemEndpointPolicy>> system_endpoint_policy() override {
        struct Policy final : platform::SystemEndpointPolicy {
            std::shared_ptr<platform::SystemEndpointPolicy> inner;
            platform::AudioStatus set_default_endpoint(std::string_view id, Role role) override {
                if (role == Role::Multimedia) return platform::audio_fail(0x80070005, "Access is denied");
                return inner->set_default_endpoint(id, role);
            }
            platform::AudioStatus set_device_description(std::string_view id, std::string_view d) override {
                return inner->set_device_description(id, d);
            }
        };
        auto p = std::make_shared<Policy>();
        // The result is dereferenced without a check, so the inner system must be able to supply
        // its policy.
        p->inner = *inner_.system_endpoint_policy();
        return std::static_pointer_cast<platform::SystemEndpointPolicy>(p);
    }
    platform::AudioResult<std::unique_ptr<platform::AudioClient>> activate_process_loopback(std::uint32_t pid,
                                                                                            bool tree) override {
        return inner_.activate_process_loopback(pid, tree);
    }
    std::optional<std::string> process_image_path(std::uint32_t pid) override { return inner_.process_image_path(pid); }
    std::vector<platform::ProcessEntry> process_snapshot() override { return inner_.process_snapshot(); }
    std::uint32_t own_pid() override { return inner_.own_pid(); }

private:
    platform::AudioSystem& inner_;
};

TEST_F(DefaultMic, ARefusedRoleKeepsTheOriginalsAndTheOldChoice) {
    // A choice is planted first, so the test can tell an untouched one from one that was never
    // written.
    ASSERT_TRUE(update_system_defaults([](SystemDefaults& x) { x.chosen = ChosenMic{"old", "o", "O", "t"}; }));
    RefusingAudio refusing(audio);
    auto r = set_default_mic(refusing, "brannock");
    ASSERT_FALSE(r.has_value());
    // The message joins the endpoint's name, the refused role, the platform's text and its code in
    // hexadecimal.
    EXPECT_EQ(r.error(),
              "Could not make \"Brannock Microphone (Brannock Virtual Audio)\" the multimedia microphone: Access is denied "
              "(0x80070005)");
    auto d = lenient_load_system_defaults(file());
    // The choice is stored only after all roles were accepted, so a half-done change does not
    // claim the new target.
    EXPECT_EQ(d.chosen->target, "old");
    ASSERT_TRUE(d.originals);  // written before the change was tried
    EXPECT_EQ(d.originals->console->id, kUsb);
    EXPECT_EQ(default_mic_status(audio)->console->id, kOwn);  // the role set before the refusal stays
}

TEST(DefaultMicCommands, AnswerThroughTheBackEnd) {
    Backend be;
    be.sim_audio().add_endpoint(sim::SimEndpointSetup::microphone(kOwn, "Brannock Microphone (Brannock Virtual Audio)"));
    be.sim_audio().add_endpoint(sim::SimEndpointSetup::microphone(kUsb, "Microphone (USB Audio Device)"));
    be.sim_audio().set_default(Flow::Capture, kUsb);
    // The commands answer with the status as JSON, so the same fields are checked here by key.
    auto got = be.call("defaultmic_get");
    ASSERT_TRUE(got.ok) << got.text;
    EXPECT_EQ(got.value["isBrannock"], false);
    auto set = be.call("defaultmic_set", {{"target", "brannock"}});
    ASSERT_TRUE(set.ok) << set.text;
    EXPECT_EQ(set.value["isBrannock"], true);
    EXPECT_EQ(set.value["console"]["id"], kOwn);
    EXPECT_TRUE(std::filesystem::exists(be.data_dir() / "system-defaults.json"));
    // With no arguments the call fails on the missing key, before any device is looked up.
    EXPECT_EQ(be.call("defaultmic_set").error(), "command defaultmic_set missing required key target");
}

}  // namespace
}  // namespace bnk::test
