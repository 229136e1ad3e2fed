// The chat apps' voice settings out of their Local Storage, and OBS's noise filters out
// of its scene collections, both from fixture folders under a temporary home.
#include <gtest/gtest.h>

#include <grp.h>
#include <nlohmann/json.hpp>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>

#include "harness.hpp"
#include "platform_pulse/processes.hpp"
#include "platform/endpoint_effects.hpp"
#include "stacked/leveldb_fixture.hpp"
#include "stacked/sources.hpp"

namespace fs = std::filesystem;
namespace ldb = bnk::test::leveldb;
using namespace bnk::stacked;

namespace {

// Writes a log with one record: a put, or a deletion when the value is empty. The value is stored
// as given, so the caller supplies its leading form byte. A second call for the same folder
// replaces the file, so the new value counts even though the sequence number is the same.
void install(const fs::path& roaming, const std::string& folder, const std::optional<std::string>& value,
             std::uint64_t sequence = 5) {
    const fs::path dir = roaming / folder / "Local Storage" / "leveldb";
    fs::create_directories(dir);
    ldb::write_file(dir / "000003.log", ldb::log_file({ldb::batch(sequence, {{std::string(ldb::kVoiceKey), value}})}));
}

// What stacked_chat_apps gives an ordinary user: this process's own answer, or as root
// the answer of a child that became "nobody"; `skip` says why there is none.
struct ReadOutcome {
    std::vector<std::string> errors;
    // Only the number of apps is kept, since that is all the child sends back besides its errors.
    std::size_t apps = 0;
    std::string skip;
};

// Permission bits do not stop root, so as root the read has to happen under another user. Giving
// up all three user ids cannot be undone, hence the child: the parent stays root and can still
// restore the folder's permissions afterwards.
ReadOutcome read_as_ordinary_user(const fs::path& home) {
    if (::geteuid() != 0) {
        const auto r = stacked_chat_apps(home);
        return {r.errors, r.apps.size(), {}};
    }
    const passwd* pw = ::getpwnam("nobody");
    if (!pw) return {{}, 0, "running as root and there is no user \"nobody\" to read as"};
    // The record from getpwnam belongs to the C library and a later lookup may overwrite it, so
    // the ids are copied out first.
    const uid_t uid = pw->pw_uid;
    const gid_t gid = pw->pw_gid;
    // One line each: "S:" why there is no answer, "A:" the apps read, "E:" an error.
    const std::string text = bnk::test::run_child([&](int fd) {
        std::string out;
        // The order matters: once the user id is no longer root, the process may not change its
        // groups any more. Clearing the extra groups keeps root's memberships from still granting
        // access. The access check comes after the switch and uses the real user id, so it answers
        // for nobody; an unreachable home would otherwise look like the failure under test.
        if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0)
            out = "S:could not become the user nobody";
        else if (::access(home.c_str(), X_OK) != 0)
            out = "S:" + home.string() + " is out of the user nobody's reach (a folder above it is private)";
        else {
            const auto r = stacked_chat_apps(home);
            out = "A:" + std::to_string(r.apps.size());
            // Each error must fit on one line, because the parser below recognises a line by its
            // prefix and ignores any other.
            for (const auto& e : r.errors) out += "\nE:" + e;
        }
        (void)!::write(fd, out.data(), out.size());
    });
    ReadOutcome out;
    // No text means the child ended or failed to write before giving an answer. That becomes a
    // skip reason, so it is not mistaken for a read without errors.
    if (text.empty()) out.skip = "the child read nothing back";
    for (std::size_t at = 0; at < text.size();) {
        // The last line has no newline, so find returns npos and min turns it into the text's end.
        // For "A:0\nE:x", 7 characters long, the lines end at 3 and 7, and the next start, 8, ends
        // the loop.
        const std::size_t nl = std::min(text.find('\n', at), text.size());
        const std::string line = text.substr(at, nl - at);
        if (line.starts_with("S:")) out.skip = line.substr(2);
        else if (line.starts_with("A:")) out.apps = std::stoul(line.substr(2));
        else if (line.starts_with("E:")) out.errors.push_back(line.substr(2));
        at = nl + 1;
    }
    return out;
}

}  // namespace

TEST(ChatApps, ReadsEachInstalledEdition) {
    bnk::test::TempDir home;
    bnk::test::HomeGuard guard(home.path());
    const fs::path roaming = home.path();
    EXPECT_TRUE(stacked_chat_apps(roaming).apps.empty());

    // Only PTB installed: one entry, no error; a key deleted after it was written reads as
    // all unknown.
    fs::create_directories(roaming / "discordptb" / "Local Storage" / "leveldb");
    {
        const fs::path dir = roaming / "discordptb" / "Local Storage" / "leveldb";
        const std::string key(ldb::kVoiceKey);
        // The deletion has the higher sequence number, 2 against 1, so it hides the put. The
        // folder alone still makes the edition count as installed.
        ldb::write_file(dir / "000003.log", ldb::log_file({ldb::batch(1, {{key, ldb::latin1_value("{}")}}),
                                                           ldb::batch(2, {{key, std::nullopt}})}));
    }
    auto ptb = stacked_chat_apps(roaming);
    ASSERT_EQ(ptb.apps.size(), 1u);
    EXPECT_TRUE(ptb.errors.empty());
    // Only the name is given, so every other field keeps its default and the comparison demands
    // that all of them are unknown.
    EXPECT_EQ(ptb.apps[0], ChatAppVoiceSettings{.name = "Discord PTB"});

    // The wrapped form (first byte 1), the same object unwrapped in UTF-16 (first byte 0),
    // and forms Brannock does not know.
    const std::string wrapped =
        R"({"_state":{"default":{"noiseSuppression":true,"noiseCancellation":false,"echoCancellation":true,)"
        R"("automaticGainControl":true,"inputDeviceId":"default"}}})";
    install(roaming, "discord", ldb::latin1_value(wrapped));
    const std::string flat = R"({"noiseSuppression":true,"noiseCancellation":false,"echoCancellation":true,)"
                             R"("automaticGainControl":true,"inputDeviceId":"default"})";
    // The explicit length 1 is needed: built from a plain C string, the text would end at the zero
    // byte and the form byte would be lost. This also overwrites the log with the deletion from
    // above.
    install(roaming, "discordptb", std::string("\0", 1) + bnk::platform::utf8_to_utf16le(flat));
    // A first byte of 2 is neither known form, so this edition yields an error instead of an
    // entry: three folders, two apps, one error.
    install(roaming, "discordcanary", std::string("\2") + flat);
    auto all = stacked_chat_apps(roaming);
    ASSERT_EQ(all.apps.size(), 2u);
    // The third field is noiseCancellation, false, and the fourth noiseSuppression, true. The JSON
    // lists these two the other way round, so they are easily swapped.
    const ChatAppVoiceSettings want{"Discord", "default", false, true, true, true};
    EXPECT_EQ(all.apps[0], want);
    ChatAppVoiceSettings want_ptb = want;
    want_ptb.name = "Discord PTB";
    EXPECT_EQ(all.apps[1], want_ptb);
    ASSERT_EQ(all.errors.size(), 1u);
    EXPECT_EQ(all.errors[0], "Discord Canary's voice settings are in a format Brannock does not know");
}

TEST(ChatApps, SandboxedInstallsCount) {
    bnk::test::TempDir home;
    bnk::test::HomeGuard guard(home.path());
    // This folder does not exist yet, and the sandboxed installs lie beside it under the home
    // folder, so the reader has to look beyond the path it is given.
    const fs::path roaming = home.path() / ".config";
    install(home.path() / ".var" / "app" / "com.discordapp.Discord" / "config", "discord",
            ldb::latin1_value(R"({"noiseCancellation":false})"));
    // The snap holds the opposite value, so the false expected below shows that the Flatpak is
    // preferred and that one edition found twice still gives one entry.
    install(home.path() / "snap" / "discord" / "current" / ".config", "discord",
            ldb::latin1_value(R"({"noiseCancellation":true})"));
    auto flatpak = stacked_chat_apps(roaming);
    ASSERT_EQ(flatpak.apps.size(), 1u);
    EXPECT_EQ(flatpak.apps[0].noiseCancellation, false);
    // The roaming folder's own install comes first.
    install(roaming, "discord", ldb::latin1_value(R"({"noiseCancellation":null})"));
    auto own = stacked_chat_apps(roaming);
    ASSERT_EQ(own.apps.size(), 1u);
    // An explicit null reads as unknown. It also must not be filled in from the Flatpak's false,
    // which shows that installs are not merged.
    EXPECT_EQ(own.apps[0].noiseCancellation, std::nullopt);

    // OBS as a Flatpak.
    const fs::path scenes = home.path() / ".var" / "app" / "com.obsproject.Studio" / "config" / "obs-studio" / "basic" /
                            "scenes";
    ldb::write_file(scenes / "Main.json",
                    nlohmann::json{{"sources", {{{"id", "pulse_input_capture"},
                                                 {"filters", {{{"id", "noise_gate_filter"}}}}}}}}
                        .dump());
    std::vector<std::string> errors;
    EXPECT_EQ(read_obs_filters(roaming, errors).size(), 1u);
}

TEST(ChatApps, ValueShapes) {
    struct Case {
        std::string json;
        std::optional<ChatAppVoiceSettings> want;
    };
    // A field of the wrong type, such as a number for the device or "yes" for a switch, is only
    // unknown and the rest still counts. A text that is no object, or whose "_state" is not one,
    // is rejected as a whole.
    const std::vector<Case> cases = {
        {R"({"noiseSuppression":false,"inputDeviceId":5})", ChatAppVoiceSettings{"D", {}, {}, false, {}, {}}},
        {R"({"default":{"echoCancellation":"yes"}})", ChatAppVoiceSettings{"D", {}, {}, {}, {}, {}}},
        {R"([1,2])", std::nullopt},
        {R"({"_state":7})", std::nullopt},
        {"not json", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_voice_settings("D", c.json), c.want) << c.json;
    EXPECT_EQ(decode_storage_value(""), std::nullopt);
    // Latin-1 byte E9 is code point U+00E9, which takes the two bytes C3 A9 in UTF-8, so decoded
    // text can be longer than what was stored.
    EXPECT_EQ(decode_storage_value(std::string("\1\xe9", 2)), "\xc3\xa9");
}

TEST(ChatApps, UnlistableFolderIsAnError) {
    bnk::test::TempDir home;
    const fs::path dir = home.path() / "discord" / "Local Storage" / "leveldb";
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms::none);
    // Root lists every folder: as root the reading runs as "nobody", who can reach the
    // folder but not list it.
    fs::permissions(home.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    const ReadOutcome r = read_as_ordinary_user(home.path());
    // Both the skip and a failed assertion leave the function at once, so the permissions go back
    // before either; otherwise an ordinary user's cleanup could not list the folder.
    fs::permissions(dir, fs::perms::owner_all);
    if (!r.skip.empty()) GTEST_SKIP() << r.skip;
    ASSERT_EQ(r.errors.size(), 1u);
    EXPECT_TRUE(r.errors[0].starts_with("Could not read " + dir.string() + ": Permission denied")) << r.errors[0];
    // A folder that cannot be read is reported as an error only, not also as an app with unknown
    // settings.
    EXPECT_EQ(r.apps, 0u);
}

TEST(Obs, CollectionsAndFilters) {
    bnk::test::TempDir home;
    bnk::test::HomeGuard guard(home.path());
    const fs::path obs = home.path() / "obs-studio";
    std::vector<std::string> errors;
    // A missing OBS folder is a normal state: no findings and no error.
    EXPECT_TRUE(read_obs_filters(home.path(), errors).empty());
    EXPECT_TRUE(errors.empty());

    // In these brace lists, a list whose items are all pairs starting with a string becomes a JSON
    // object, and anything else an array. One brace level too many or too few still compiles but
    // changes the shape.
    const nlohmann::json untitled = {
        {"name", "Streaming"},
        {"sources",
         {{{"id", "wasapi_input_capture"},
           {"name", "Mic"},
           {"settings", {{"device_id", "{0.0.1.00000000}.{mic}"}}},
           {"filters",
            {{{"id", "noise_gate_filter"}, {"name", "Gate off"}, {"enabled", false}},
             {{"id", "noise_gate_filter"}, {"name", "Gate"}},
             {{"id", "noise_suppress_filter"}, {"name", "NS"}, {"settings", {{"use_rnnoise", true}}}},
             {{"id", "noise_suppress_filter_v2"}, {"name", "NV"}, {"settings", {{"method", "denoiser"}}}},
             {{"id", "expander_filter"}, {"name", "Exp"}, {"settings", {{"presets", "expander"}}}},
             {{"id", "expander_filter"}, {"name", "ExpGate"}, {"settings", {{"presets", "gate"}}}},
             {{"id", "vst_filter"}, {"name", "Reverb"}, {"settings", {{"plugin_path", "C:/vst/reverb.dll"}}}},
             {{"id", "vst_filter"}, {"name", "RN"}, {"settings", {{"plugin_path", "/usr/lib/RNNoise_ladspa.so"}}}},
             {{"id", 5}, {"name", "NoId"}}}}},
          {{"id", "wasapi_output_capture"}, {"name", "Desktop"},
           {"filters", {{{"id", "noise_gate_filter"}, {"name", "G"}}}}},
          {{"id", "pulse_input_capture"},
           {"settings", {{"device_id", "alsa_input.usb-mic"}}},
           {"filters", {{{"id", "noise_suppress_filter"}}}}}}},
        {"AuxAudioDevice1",
         {{"id", "wasapi_input_capture"},
          {"name", "Mic/Aux"},
          {"filters", {{{"id", "noise_suppress_filter_v2"}, {"name", "Aux NS"}}}}}},
    };
    // Five of the first mic's nine filters remain: the disabled gate, the plain expander, the
    // reverb plugin and the filter with a numeric id drop out, as does the desktop capture.
    // Missing parts get defaults: source "Mic", filter "filter", device "default". Without
    // settings the first suppression filter means speex and its v2 rnnoise. The auxiliary device
    // sits outside "sources" and comes last.
    const std::vector<ObsFilterFinding> want = {
        {"Streaming", "Mic", "{0.0.1.00000000}.{mic}", "Gate", "gate", std::nullopt},
        {"Streaming", "Mic", "{0.0.1.00000000}.{mic}", "NS", "suppression", "rnnoise"},
        {"Streaming", "Mic", "{0.0.1.00000000}.{mic}", "NV", "suppression", "denoiser"},
        {"Streaming", "Mic", "{0.0.1.00000000}.{mic}", "ExpGate", "gate", std::nullopt},
        {"Streaming", "Mic", "{0.0.1.00000000}.{mic}", "RN", "suppression", std::nullopt},
        {"Streaming", "Mic", "alsa_input.usb-mic", "filter", "suppression", "speex"},
        {"Streaming", "Mic/Aux", "default", "Aux NS", "suppression", "rnnoise"},
    };
    EXPECT_EQ(stacked_read_obs("Streaming", untitled), want);

    // The file is called Untitled while the collection inside is called Streaming. The ini files
    // below choose by file name, but findings carry the inner name.
    ldb::write_file(obs / "basic" / "scenes" / "Untitled.json", untitled.dump());
    ldb::write_file(obs / "basic" / "scenes" / "Other.json",
                    nlohmann::json{{"sources", {{{"id", "wasapi_input_capture"},
                                                 {"filters", {{{"id", "noise_gate_filter"}}}}}}}}
                        .dump());
    ldb::write_file(obs / "basic" / "scenes" / "Broken.json", "{not json");
    // Hostile files: deep nesting, a link to a device, a folder with the extension.
    ldb::write_file(obs / "basic" / "scenes" / "Deep.json", std::string(200000, '[') + std::string(200000, ']'));
    fs::create_symlink("/dev/zero", obs / "basic" / "scenes" / "Zero.json");
    fs::create_directories(obs / "basic" / "scenes" / "Folder.json");
    ldb::write_file(obs / "basic" / "scenes" / "Untitled.JSON", untitled.dump());

    // No global.ini: every collection (the broken one silently skipped, the name from
    // the stem when the file has none).
    auto all = read_obs_filters(home.path(), errors);
    // Seven findings from Untitled.json and one from Other.json make 8. The copy in Untitled.JSON
    // adds nothing; counting it would give 15.
    EXPECT_EQ(all.size(), want.size() + 1);
    EXPECT_EQ(std::count_if(all.begin(), all.end(), [](auto& f) { return f.collection == "Other"; }), 1);
    // [basic] in any case names the current collection: only that file.
    ldb::write_file(obs / "global.ini", "\xEF\xBB\xBF[General]\r\nSceneCollectionFile=Other\r\n[basic]\r\n"
                                        "SceneCollectionFile=Untitled\r\n");
    // The ini starts with a byte order mark, uses CRLF line ends and has a decoy choice under
    // [General]. A carriage return left on the value would match no file.
    EXPECT_EQ(read_obs_filters(home.path(), errors), want);
    // A line outside [Basic] is ignored: all are read again.
    ldb::write_file(obs / "global.ini", "[General]\nSceneCollectionFile=Untitled\n");
    EXPECT_EQ(read_obs_filters(home.path(), errors).size(), want.size() + 1);
    // Both files (an OBS 31 upgrade): user.ini names the current collection, the older
    // global.ini's choice is stale; without the key in user.ini global.ini still counts.
    ldb::write_file(obs / "global.ini", "[Basic]\nSceneCollectionFile=Other\n");
    ldb::write_file(obs / "user.ini", "[Basic]\nSceneCollectionFile=Untitled\n");
    EXPECT_EQ(read_obs_filters(home.path(), errors), want);
    ldb::write_file(obs / "user.ini", "[General]\nFirstRun=false\n");
    auto other = read_obs_filters(home.path(), errors);
    ASSERT_EQ(other.size(), 1u);
    EXPECT_EQ(other[0].collection, "Other");
    fs::remove(obs / "user.ini");
    fs::remove(obs / "global.ini");
    // The same vector went through every call above, so this covers them all: the broken, deeply
    // nested, linked and folder entries are passed over without an error.
    EXPECT_TRUE(errors.empty());
    // A key with nothing after the equals sign counts as present, while a line without the sign is
    // no setting at all.
    EXPECT_EQ(obs_current_collection("[Basic]\nSceneCollectionFile=\n"), "");
    EXPECT_EQ(obs_current_collection("[Basic]\nSceneCollectionFile\n"), std::nullopt);
}
