// The settings record and its file, key validation, and the pure rules of backups,
// links, mail and versions.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "settings/backups.hpp"
#include "settings/commands.hpp"
#include "settings/mod.hpp"
#include "settings/update_client.hpp"
#include "settings/updater.hpp"
#include "support.hpp"

using nlohmann::json;
namespace fs = std::filesystem;
using namespace bnk::settings;

namespace {

// Calls the settings code directly, without a running backend: reading and saving the record,
// changing it through a SettingsState, and the rules for backups, links, mail, versions and update
// signatures. A change is checked first, then saved through a temporary file and a rename, and the
// record in memory takes it after the save has worked, so a refusal at either step leaves the old
// record. Reading a file is more lenient than setting a key: it drops a bad entry and does not
// check ranges. HW_WRITES_ALLOWED is shared by the whole process, so a test that turns it off must
// turn it on again.
TEST(SettingsRecord, ReadsFileFormsLikeTheLoader) {
    bnk::test::TempDir dir;
    const fs::path p = dir.path() / "settings.json";
    // No file: the fresh record.
    EXPECT_EQ(read_settings_file(p), Settings::defaults());
    // "{}": fresh except startPage.
    bnk::test::write_file(p, "{}");
    Settings s = read_settings_file(p);
    EXPECT_EQ(s.startPage, "mixer");
    s.startPage = "sing";
    // With startPage put back, the whole record equals the defaults, which proves that no other
    // field differs between an empty object and a missing file.
    EXPECT_EQ(s, Settings::defaults());
    // A wrong type drops only that entry; a missing startPage then comes from the defaults.
    bnk::test::write_file(p, R"({"remotePort":"x","apiPort":5000,"listenDevice":{"id":"abc"}})");
    s = read_settings_file(p);
    // The text "x" is no port, so the default 47100 stands, while the valid apiPort beside it is
    // kept. One bad entry must not cost the user the others.
    EXPECT_EQ(s.remotePort, 47100);
    EXPECT_EQ(s.apiPort, 5000);
    EXPECT_EQ(s.startPage, "sing");
    ASSERT_TRUE(s.listenDevice);
    EXPECT_EQ(s.listenDevice->id, "abc");
    EXPECT_EQ(s.listenDevice->name, "");
    // A fraction in a whole-number field is dropped; no range check on reading.
    bnk::test::write_file(p, R"({"historyRetentionDays":7.0,"remotePort":80})");
    s = read_settings_file(p);
    EXPECT_EQ(s.historyRetentionDays, 7u);
    // set_key would refuse 80, as it wants at least 1024. A port already in the file is taken as
    // it is.
    EXPECT_EQ(s.remotePort, 80);
}

// A listenDevice that names no device is never read as the headphones: "{}" and "[]" are
// dropped by name and the file as it was is kept before a save rewrites it; null is the
// record's own "none". The overrides beside it stay.
TEST(SettingsRecord, AListenDeviceNamingNoDeviceIsDroppedAndTheFileKept) {
    struct Case {
        const char* device;
        bool dropped;
    } cases[] = {{"{}", true}, {"[]", true}, {"null", false}, {R"({"name": "Desk"})", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.device);
        bnk::test::TempDir dir;
        const fs::path p = dir.path() / "settings.json";
        const std::string text = std::string(R"({"listenDevice": )") + c.device +
                                 R"(, "listenOverrides": ["monitor", "mixer"], "audioSetupVersion": 1})";
        bnk::test::write_file(p, text);
        const Settings s = read_settings_file(p);
        EXPECT_EQ(s.listenOverrides, (std::vector<std::string>{"monitor", "mixer"}));
        EXPECT_EQ(s.audioSetupVersion, 1u);
        // Reads the expectation from the first two characters: a device is present for an object
        // that is not empty, so {"name": "Desk"} gives one while {}, [] and null give none.
        EXPECT_EQ(s.listenDevice.has_value(), c.device[0] == '{' && c.device[1] != '}');
        std::vector<fs::path> kept;
        for (const auto& e : fs::directory_iterator(dir.path()))
            if (e.path().filename().string().starts_with("settings.json.corrupt-")) kept.push_back(e.path());
        ASSERT_EQ(kept.size(), c.dropped ? 1u : 0u);
        if (c.dropped) {
            // The copy must be the original text byte for byte, with the entry that was dropped
            // from the record still in it.
            EXPECT_EQ(bnk::test::read_file(kept[0]), text);
            // It holds the tokens: as private as the file itself.
            EXPECT_EQ(bnk::test::file_mode(kept[0]), bnk::test::file_mode(p));
        }
    }
}

TEST(SettingsRecord, PositionalArrayAndTooLongArray) {
    // An array fills the fields in their order in the record: false goes to hwWritesAllowed, true
    // to startWithWindows, and the rest take their fallbacks. Moving a field would change what
    // such a file means.
    auto r = Settings::read_json(json::array({false, true}));
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->hwWritesAllowed);
    EXPECT_TRUE(r->startWithWindows);
    EXPECT_EQ(r->startPage, "mixer");
    EXPECT_FALSE(Settings::read_json(json(std::vector<int>(29, 0))));
    // read_json fails as a whole where read_settings_file drops the entry. A port has to fit 16
    // unsigned bits, so 70000 (above 65535) and -1 are both errors and are not wrapped around.
    EXPECT_FALSE(Settings::read_json(json::parse(R"({"obsPort":70000})")));
    EXPECT_FALSE(Settings::read_json(json::parse(R"({"obsPort":-1})")));
}

TEST(SettingsRecord, SaveWritesPrettyOwnerOnlyFileInKeyOrder) {
    bnk::test::TempDir dir;
    // The folder "new" does not exist yet, so saving has to create the parent folder as well.
    const fs::path p = dir.path() / "new" / "settings.json";
    Settings s;
    s.apiToken = std::string(64, 'a');
    ASSERT_TRUE(save_settings(p, s));
    const std::string text = bnk::test::read_file(p);
    EXPECT_TRUE(text.starts_with("{\n  \"hwWritesAllowed\": true,\n  \"startWithWindows\": false,"));
    EXPECT_NE(text.find("\"listenDevice\": null,\n  \"listenOverrides\": [],"), std::string::npos);
    // The last field closes the file with no newline after the brace. A field added to the end of
    // the record changes this expectation.
    EXPECT_TRUE(text.ends_with("\"audioSetupVersion\": 0\n}"));
    EXPECT_EQ(bnk::test::file_mode(p), 0600u);
    EXPECT_EQ(read_settings_file(p), s);
}

struct KeyCase {
    const char* key;
    const char* value;  // JSON text
    const char* error;  // nullptr: accepted
    const char* stored = nullptr;  // JSON text of the stored field when accepted (defaults to value)
};

class SetKey : public ::testing::TestWithParam<KeyCase> {};

TEST_P(SetKey, ValidatesAsTheTableSays) {
    const KeyCase& c = GetParam();
    // No path is given here, unlike in the tests further down, so the table tests the validation
    // without a settings file.
    SettingsState state(std::nullopt, Settings::defaults());
    auto r = set_key(state, c.key, json::parse(c.value));
    if (c.error) {
        ASSERT_FALSE(r) << c.key << " " << c.value;
        EXPECT_EQ(r.error(), c.error);
        // The whole record is compared, not just the one key, so a refusal that touched another
        // field would show.
        EXPECT_EQ(state.snapshot(), Settings::defaults());
    } else {
        ASSERT_TRUE(r) << r.error();
        // The key names the field in the saved text as well, so the same string finds the stored
        // value. It is read from the record that set_key returns.
        const json stored = json::parse(settings_compact_text(*r))[c.key];
        EXPECT_EQ(stored, json::parse(c.stored ? c.stored : c.value)) << c.key << " " << c.value;
    }
}

// The table keeps the pointers from c_str() and not copies, so these strings must live as long as
// the test run. A temporary in the table would leave a dangling pointer.
const std::string kHex64(64, 'A');
const std::string kHexQuoted = "\"" + kHex64 + "\"";
const std::string kHexLower = "\"" + std::string(64, 'a') + "\"";
// The quotes belong to the JSON text and not to the host name: the value is 253 characters long,
// the longest accepted, and the next one is one too long.
const std::string k253 = "\"" + std::string(253, 'h') + "\"";
const std::string k254 = "\"" + std::string(254, 'h') + "\"";

// Keys match by exact case, so apiport is unknown. Limits are tried on both sides, such as 365 and
// 366 days. A negative port counts as no whole number, while one that is too large is out of
// range. Blanks are treated differently by field: obsHost is trimmed at both ends, sentryDsn loses
// trailing blanks but is refused with a leading one, and a sentryDsn of blanks alone is stored as
// null.
INSTANTIATE_TEST_SUITE_P(
    Table, SetKey,
    ::testing::Values(
        KeyCase{"apiport", "5000",
                "Unknown setting \"apiport\" (known: hwWritesAllowed, startWithWindows, startMinimized, "
                "checkUpdatesAutomatically, crashReports, historyRetentionDays, sentryDsn, lastCrashSeen, "
                "remoteEnabled, remotePort, remoteToken, autoRepair, updateChannel, apiEnabled, apiPort, apiToken, "
                "obsEnabled, obsHost, obsPort, startPage)"},
        KeyCase{"crashReports", "1", "crashReports must be true or false"},
        KeyCase{"crashReports", "true", nullptr},
        KeyCase{"historyRetentionDays", "0", "historyRetentionDays must be between 1 and 365"},
        KeyCase{"historyRetentionDays", "366", "historyRetentionDays must be between 1 and 365"},
        KeyCase{"historyRetentionDays", "30.0", "historyRetentionDays must be a whole number of days"},
        KeyCase{"historyRetentionDays", "365", nullptr},
        KeyCase{"remotePort", "1023", "remotePort must be between 1024 and 65535"},
        KeyCase{"remotePort", "70000", "remotePort must be between 1024 and 65535"},
        KeyCase{"remotePort", "-5", "remotePort must be a whole number"},
        KeyCase{"remotePort", "\"5000\"", "remotePort must be a whole number"},
        KeyCase{"remotePort", "65535", nullptr},
        KeyCase{"obsPort", "0", "obsPort must be between 1 and 65535"},
        KeyCase{"obsPort", "1", nullptr},
        KeyCase{"apiToken", kHexQuoted.c_str(), nullptr, kHexLower.c_str()},
        KeyCase{"apiToken", "\"\"", "apiToken must be 64 hex characters or null"},
        KeyCase{"remoteToken", "\"abc\"", "remoteToken must be 64 hex characters or null"},
        KeyCase{"apiToken", "null", nullptr},
        KeyCase{"lastCrashSeen", "\"\"", nullptr},
        KeyCase{"lastCrashSeen", "5", "lastCrashSeen must be a file name or null"},
        KeyCase{"sentryDsn", "\"   \"", nullptr, "null"},
        KeyCase{"sentryDsn", "\" https://x\"", "sentryDsn must be an https:// URL or empty"},
        KeyCase{"sentryDsn", "\"http://x\"", "sentryDsn must be an https:// URL or empty"},
        KeyCase{"sentryDsn", "\"https://x  \"", nullptr, "\"https://x\""},
        KeyCase{"sentryDsn", "5", "sentryDsn must be a string or null"},
        KeyCase{"obsHost", "\"  obs.local \"", nullptr, "\"obs.local\""},
        KeyCase{"obsHost", "\"a b\"", "obsHost must be a host name or IP address, like 127.0.0.1"},
        KeyCase{"obsHost", "\"user@host\"", "obsHost must be a host name or IP address, like 127.0.0.1"},
        KeyCase{"obsHost", k253.c_str(), nullptr},
        KeyCase{"obsHost", k254.c_str(), "obsHost must be a host name or IP address, like 127.0.0.1"},
        KeyCase{"obsHost", "7", "obsHost must be a host name or address"},
        KeyCase{"updateChannel", "\"Beta\"", "updateChannel must be \"stable\" or \"beta\""},
        KeyCase{"startPage", "\"mixer\"", nullptr}));

TEST(SetKeyState, PublishesAndSavesAndRefusalChangesNothing) {
    bnk::test::TempDir dir;
    const fs::path p = dir.path() / "settings.json";
    SettingsState state(p, Settings::defaults());
    ASSERT_TRUE(set_key(state, "hwWritesAllowed", false));
    // The flag outside the record must follow the setting at once, because code that reads the
    // flag does not look at the record.
    EXPECT_FALSE(HW_WRITES_ALLOWED.load());
    EXPECT_FALSE(read_settings_file(p).hwWritesAllowed);
    const std::string before = bnk::test::read_file(p);
    EXPECT_FALSE(set_key(state, "remotePort", 1));
    EXPECT_EQ(bnk::test::read_file(p), before);
    // This also restores the shared flag for the tests that run after this one in the same
    // process.
    ASSERT_TRUE(set_key(state, "hwWritesAllowed", true));
    EXPECT_TRUE(HW_WRITES_ALLOWED.load());
}

TEST(SetKeyState, FailedSaveKeepsRecordAndLeavesTempBeside) {
    bnk::test::TempDir dir;
    const fs::path p = dir.path() / "settings.json";
    fs::create_directories(p);  // a folder where the file should go: the rename fails
    SettingsState state(p, Settings::defaults());
    auto r = set_key(state, "startPage", "mixer");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("Could not replace ")) << r.error();
    // The record still holds the default "sing": it is replaced after the file is in place, so
    // memory never runs ahead of the disk.
    EXPECT_EQ(state.snapshot().startPage, "sing");
    // The new text is written in full beside the target before the rename, and a failed rename
    // leaves that file where it is.
    EXPECT_TRUE(fs::exists(dir.path() / "settings.json.tmp"));
}

// What runs after a change sees the record it made (a reader under the mutex sees both
// or neither); a refused save runs nothing after it.
TEST(ChangeSettings, ThenRunsWithTheRecordInPlaceAndNotAfterARefusedSave) {
    struct Case {
        const char* name;
        bool blocked;
        std::uint16_t port;
        bool ran;
        std::uint16_t kept;
    };
    const std::uint16_t initial = Settings::defaults().obsPort;
    // The middle case shows that the follow-up step runs even when the edit leaves the record as
    // it was. What stops it is a failed save, not an unchanged value.
    const Case cases[] = {
        {"changed", false, 4460, true, 4460},
        {"unchanged", false, initial, true, initial},
        {"save refused", true, 4460, false, initial},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bnk::test::TempDir dir;
        const fs::path p = dir.path() / "settings.json";
        if (c.blocked) fs::create_directories(p);
        SettingsState state(p, Settings::defaults());
        std::optional<std::uint16_t> seen;
        // The last argument runs inside change_settings and reads state.settings there, so seen
        // holds the port at that moment and not the one after the call has returned.
        auto r = change_settings(
            state, [&](Settings& s) { s.obsPort = c.port; }, true, [&] { seen = state.settings.obsPort; });
        EXPECT_EQ(r.has_value(), !c.blocked);
        EXPECT_EQ(seen.has_value(), c.ran);
        // When the step did not run, value_or makes this line pass, and the line above is the one
        // that checks that case.
        EXPECT_EQ(seen.value_or(c.kept), c.kept);
        EXPECT_EQ(state.snapshot().obsPort, c.kept);
    }
}

TEST(BackupRules, ConfigPathsJsonTextAndIds) {
    // Settings.JSON passes, but Repairs.json needs its capital, as the list below shows. A file
    // may lie directly in profiles or scenes, with either kind of slash, but not one folder
    // deeper.
    for (auto ok : {"settings.json", "Settings.JSON", "Repairs.json", "profiles/studio.json", "scenes\\a.json"})
        EXPECT_TRUE(is_config_path(ok)) << ok;
    for (auto bad : {"repairs.json", "plugin-cache.json", "session.lock", "logs/a.json", "profiles/old/a.json",
                     "../evil.json", "/abs.json", "c:x.json", "a.jso", "profiles/"})
        EXPECT_FALSE(is_config_path(bad)) << bad;
    EXPECT_TRUE(is_json_text("{}"));
    // Byte order marks at the start are skipped, even two of them, and so are blanks around the
    // value. A mark with nothing after it holds no value and is refused below, as are two values
    // in a row.
    EXPECT_TRUE(is_json_text("\xEF\xBB\xBF\xEF\xBB\xBF 5 "));
    for (auto bad : {"", "\xEF\xBB\xBF", "   \n", "{", "{} {}", "\xff"}) EXPECT_FALSE(is_json_text(bad)) << bad;
    EXPECT_TRUE(is_backup_id("20261215T150307Z"));
    // A suffix of one dash and digits is allowed after the time. An empty suffix, a second one or
    // letters are not.
    EXPECT_TRUE(is_backup_id("20261215T150307Z-12"));
    for (auto bad : {"..", "20261215T150307Z-", "20261215T150307Z-1-2", "20261215T150307Z-x", "old"})
        EXPECT_FALSE(is_backup_id(bad)) << bad;
}

std::vector<std::string> ids_for(int per_day_today, int earlier_days, int start_day = 28) {
    std::vector<std::string> ids;
    // The counter becomes the time of day, so i = 25 gives 20261231T100025Z. Counts up to 60 stay
    // within valid seconds.
    for (int i = 0; i < per_day_today; ++i) ids.push_back(fmt::format("20261231T{:06}Z", 100000 + i));
    for (int d = 0; d < earlier_days; ++d) {
        // Earlier days, spread over two months.
        const int month = d < start_day ? 12 : 11;
        // Counts back one day at a time: with start_day 28, d = 0 is December 28, d = 27 is
        // December 1, d = 28 is November 30 and d = 39 is November 19. Each id gets a day of its
        // own, and none falls on December 31.
        const int day = d < start_day ? start_day - d : 30 - (d - start_day);
        ids.push_back(fmt::format("2026{:02}{:02}T120000Z", month, day));
    }
    return ids;
}

TEST(BackupRules, PrunePlanKeepsRecentAndNewestPerDay) {
    EXPECT_EQ(prune_plan(ids_for(26, 0)).size(), 20u);
    EXPECT_EQ(prune_plan(ids_for(0, 40)).size(), 30u);
    // The plan lists the ids to keep: the 20 most recent, and the newest of each of the last 30
    // days that have a backup. Here the 20 are all from December 31, which counts as one of the 30
    // days, so 29 earlier days are added and 49 stay.
    EXPECT_EQ(prune_plan(ids_for(25, 35)).size(), 20u + 29u);
}

TEST(Links, AllowListAndSchemes) {
    EXPECT_TRUE(link_allowed("https://brannock.app/"));
    EXPECT_TRUE(link_allowed("https://brannock.app/docs/page"));
    EXPECT_TRUE(link_allowed("https://www.autoeq.app/"));
    // The address starts with an allowed host but goes on to another domain, so the match must end
    // where the host name ends.
    EXPECT_FALSE(link_allowed("https://www.autoeq.app.evil.example/"));
    EXPECT_FALSE(link_allowed("https://evil.example/"));
    EXPECT_FALSE(link_allowed("file:///etc/passwd"));
}

TEST(ProblemMail, CutsAtCharacterBoundaryAndEncodes) {
    const std::string prefix = "mailto:support@brannock.app?subject=Brannock%3A%20problem%20report&body=";
    EXPECT_EQ(build_problem_report_mail("Brannock: problem report", "a\n\xC3\xA9"), prefix + "a%0A%C3%A9");
    const std::string exact(1500, 'x');
    // 1500 bytes is the longest text that goes into the mail whole, with no note added.
    EXPECT_EQ(build_problem_report_mail("Brannock: problem report", exact), prefix + exact);
    // Byte 1500 (0-based 1499..1500) inside a two-byte character: the cut moves back.
    std::string split(1499, 'x');
    split += "\xC3\xA9";
    const std::string mail = build_problem_report_mail("Brannock: problem report", split);
    // The text has 1501 bytes, and a cut at 1500 would leave half a character. Both of its bytes
    // are dropped, 1499 x remain, and the note says where the full report is.
    EXPECT_EQ(mail, prefix + std::string(1499, 'x') +
                        "%0A%5B...%20the%20full%20report%20is%20on%20your%20clipboard%3A%20paste%20it%20here%5D%0A");
}

TEST(Versions, SemanticPrecedenceEverywhere) {
    // Numeric parts compare as numbers. As text, "10" would sort before "9" and beta.10 would look
    // older than beta.9.
    EXPECT_TRUE(version_is_older("1.4.0-beta.9", "1.4.0-beta.10"));
    EXPECT_FALSE(version_is_older("1.4.0-beta.10", "1.4.0-beta.9"));
    EXPECT_TRUE(version_is_older("1.4.0-beta.2", "1.4.0"));
    EXPECT_TRUE(version_is_older(" v1.3.2 ", "1.4.0"));
    EXPECT_FALSE(version_is_older("1.4.0", "1.4.0"));
    EXPECT_TRUE(parse_plain_version("1.3"));
    EXPECT_EQ(parse_plain_version("1.3.2.9")->patch, 2u);
    EXPECT_FALSE(parse_plain_version("1"));
    EXPECT_FALSE(parse_plain_version("1.3.x"));
    auto a = parse_semver("1.0.0-alpha.1");
    auto b = parse_semver("1.0.0-alpha.beta");
    ASSERT_TRUE(a && b);
    // Under semantic versioning a numeric identifier ranks below one with letters, so alpha.1
    // comes before alpha.beta.
    EXPECT_LT(compare_semver(*a, *b), 0);
    EXPECT_FALSE(parse_semver("1.02.0"));
}

TEST(Updater, ErrorTextsAndAddresses) {
    // The text holds both "404" and "signature", and the 404 has to win, so that test must come
    // before the one for signatures.
    EXPECT_EQ(updater_error_text("HTTP 404 signature"),
              "No release has been published yet (the update manifest returned 404).");
    EXPECT_EQ(updater_error_text("bad Signature here"),
              "The update's signature did not verify; it was not installed. (bad Signature here)");
    EXPECT_EQ(updater_error_text("timeout"), "Could not check for updates: timeout");
    EXPECT_EQ(channel_manifest_url("https://x.example/", "beta"), "https://x.example/update/beta/latest.json");
    // Any channel text other than the exact "beta" tried above would be a guess, so "Beta" gets
    // the address without a channel. The slash at the end of the base makes no difference.
    EXPECT_EQ(channel_manifest_url("https://x.example", "Beta"), "https://x.example/update/latest.json");
    // The blank after the version is trimmed, but the leading v is sent as given.
    EXPECT_EQ(rollback_manifest_url("https://x.example/", "1.4.0", std::string("v1.3.2 ")),
              "https://x.example/update/rollback.json?from=1.4.0&version=v1.3.2");
    EXPECT_EQ(release_date_text("2026-10-06T09:05:00Z"), "2026-10-06 9:05:00.0 +00:00:00");
    // The time stays in its own offset and is not converted to UTC. The fraction is kept, where
    // the line above gets ".0" for a time without one.
    EXPECT_EQ(release_date_text("2026-10-06T11:05:00.25+02:00"), "2026-10-06 11:05:00.25 +02:00:00");
}

TEST(Minisign, VerifiesBothFormsAndRefusesTampering) {
    bnk::test::TestSigner signer;
    auto key = parse_minisign_public_key(signer.public_key_b64());
    ASSERT_TRUE(key) << key.error();
    const std::string data = "package bytes";
    // The flag picks which of the signer's two signature forms is made, and the same key must
    // verify both.
    EXPECT_TRUE(minisign_verify(*key, signer.sign_b64(data, true), data));
    EXPECT_TRUE(minisign_verify(*key, signer.sign_b64(data, false), data));
    auto bad = minisign_verify(*key, signer.sign_b64(data), "package bytez");
    ASSERT_FALSE(bad);
    // updater_error_text looks for this word to tell the user that the update was not installed.
    // Without it, the failure would read as a failed check for updates.
    EXPECT_NE(bad.error().find("signature"), std::string::npos);
    bnk::test::TestSigner other;
    // The signature is valid for the same data but was made with another key, so a match of the
    // data alone is not enough.
    EXPECT_FALSE(minisign_verify(*key, other.sign_b64(data), data));
    EXPECT_FALSE(minisign_verify(*key, "garbage", data));
}

}  // namespace
