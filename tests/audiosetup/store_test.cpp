// The device-name store, the naming helper's records and the speakers journal.
#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include <fstream>

#include "audiosetup/naming.hpp"
#include "audiosetup/speakers.hpp"
#include "audiosetup/store.hpp"
#include "harness.hpp"
#include "platform/sim/sim_audio.hpp"
#include "platform/sim/sim_clock.hpp"

namespace bnk::audiosetup {
namespace {

// Creates missing folders and replaces an earlier file. The stream is a temporary that closes at
// the end of its statement, so the text is written out when the function returns.
void write_file(const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << text;
}

// A file that cannot be opened reads as an empty string, so a check against real text also proves
// that the file is there.
std::string read_all(const std::filesystem::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(NameStoreFile, ReadsBothFormsKeepsWhatReadsAndWritesInOrder) {
    test::TempDir dir;
    const auto path = dir.path() / "device-names.json";
    // One entry written as a plain list in field order, one as an object with fields missing and
    // one unknown, and one whose "named" is not a boolean. The last is dropped alone; the others
    // and resetDismissed survive.
    write_file(path, R"({"originals":[
        ["id1","capture","CABLE Output","Brannock Mic",true,"2026-01-02T03:04:05Z"],
        {"id":"id2","flow":"render","original":"CABLE Input","named":true,"extra":1},
        {"id":"id4","named":"yes"}],"resetDismissed":true})");
    NameStore s = lenient_load_device_names(path);
    ASSERT_EQ(s.originals.size(), 2u);
    EXPECT_EQ(s.originals[0], (Original{"id1", "capture", "CABLE Output", "Brannock Mic", true, "2026-01-02T03:04:05Z"}));
    EXPECT_EQ(s.originals[1].original, "CABLE Input");
    EXPECT_TRUE(s.resetDismissed);

    // A duplicate of id1 makes three entries. Forgetting the id must remove both copies, which
    // leaves only id2.
    s.originals.push_back(s.originals[0]);
    s.forget("id1");
    ASSERT_EQ(s.originals.size(), 1u);
    ASSERT_TRUE(NameStore::save(path, s));
    std::ifstream in(path);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    // The whole text is compared, so the order of the keys and the indent are fixed. Fields that
    // id2 never had are written with their empty defaults, and its unknown "extra" is gone.
    EXPECT_EQ(text,
              "{\n  \"originals\": [\n    {\n      \"id\": \"id2\",\n      \"flow\": \"render\",\n      \"original\": \"CABLE "
              "Input\",\n      \"ours\": \"\",\n      \"named\": true,\n      \"at\": \"\"\n    }\n  ],\n  \"resetDismissed\": "
              "true\n}");
    write_file(path, "not json");
    // Damaged text and a missing file both give an empty store, so a caller of the lenient reader
    // cannot tell them apart.
    EXPECT_EQ(lenient_load_device_names(path), NameStore{});
    EXPECT_EQ(lenient_load_device_names(dir.path() / "missing.json"), NameStore{});
}

TEST(NameStoreFile, RestoreOrdersOnlyForProductNamesThatDiffer) {
    // Four situations: a carries our name, b was renamed by the user, c is back at its original
    // name, and "gone" is no longer among the endpoints.
    const std::vector<Original> originals = {
        {"a", "capture", "CABLE Output", "Brannock Mic", true, ""},
        {"b", "render", "CABLE Input", "Brannock Mic feed", true, ""},
        {"c", "render", "CABLE-A Input", "Brannock Speakers", true, ""},
        {"gone", "render", "CABLE In 16ch", "Brannock Mic feed 16ch", true, ""},
    };
    const std::vector<platform::EndpointName> endpoints = {
        {"a", "capture", "Brannock Mic", "VB-Audio Virtual Cable"},
        {"b", "render", "My own name", "VB-Audio Virtual Cable"},
        {"c", "render", "CABLE-A Input", "VB-Audio Cable A"},
    };
    // Only a goes back. The user's own name on b is respected, c has nothing to undo, and an
    // absent device cannot be renamed.
    EXPECT_THAT(restore_renames(originals, endpoints),
                ::testing::ElementsAre(::testing::Field(&platform::Rename::to, "CABLE Output")));
    // The opposite question: which devices lost the name we gave them. c shows its original name
    // again and counts as reset; b has a third name, which was someone's choice.
    const auto reset = list_reset_device_names(originals, endpoints);
    ASSERT_EQ(reset.size(), 1u);
    EXPECT_EQ(reset[0].id, "c");
}

TEST(NamingRecords, RequestAndResultsReadStrictly) {
    auto req = HelperRequest::to_json({{"i", "render", "CABLE Input", "Brannock Mic feed"}});
    ASSERT_TRUE(req);
    EXPECT_EQ(*req, R"({"renames":[{"id":"i","flow":"render","from":"CABLE Input","to":"Brannock Mic feed"}]})");
    EXPECT_EQ(HelperRequest::read(*req)->renames.size(), 1u);
    // A request must be complete and must be the whole text: a rename without its target is
    // refused, and so is anything after the closing brace.
    EXPECT_FALSE(HelperRequest::read(R"({"renames":[{"id":"i","flow":"render","from":"x"}]})"));
    EXPECT_FALSE(HelperRequest::read(R"({"renames":[]} x)"));

    const std::vector<RenameResult> results = {{"i", "a", "b", true, "propertyStore", std::nullopt},
                                               {"j", "c", "d", false, std::nullopt, "no"}};
    const auto text = RenameResult::list_to_json(results);
    EXPECT_EQ(RenameResult::read_list(text).value(), results);
    // A result can also be a plain list, but then all six fields must be there, with null for an
    // empty one. In the object form "how" and "error" may be left out.
    EXPECT_EQ(RenameResult::read_list(R"([["i","a","b",true,null,null]])").value().size(), 1u);
    EXPECT_EQ(RenameResult::read_list(R"([{"id":"i","from":"a","to":"b","ok":true}])").value()[0].how, std::nullopt);
    auto short_array = RenameResult::read_list(R"([["i","a","b",true]])");
    ASSERT_FALSE(short_array);
    EXPECT_THAT(short_array.error(), ::testing::HasSubstr("struct RenameResult with 6 elements"));
    // A repeated key is an error and does not let the later value win.
    EXPECT_FALSE(RenameResult::read_list(R"([{"id":"i","id":"j","from":"a","to":"b","ok":true}])"));
    EXPECT_EQ(RenameResult::list_to_json({}), "[]");
}

// The set-up's files and the helper's records are written from their records and read
// back by the shared reader, with its messages.
TEST(AudioSetupRecords, WrittenFromTheirRecordsAndRefusedWithTheReadersMessages) {
    // previousId is empty here: it is written as null and not left out, and it reads back as
    // empty.
    Journal j{true, "s", "b", "B", std::nullopt, "P", "at"};
    EXPECT_EQ(speakers_journal_text(j),
              "{\n  \"switched\": true,\n  \"speakersId\": \"s\",\n  \"backId\": \"b\",\n  \"backName\": \"B\",\n"
              "  \"previousId\": null,\n  \"previousName\": \"P\",\n  \"at\": \"at\"\n}");
    EXPECT_EQ(parse_speakers_journal(speakers_journal_text(j)), j);

    const std::vector<RenameResult> results = {{"i", "a", "b", false, std::nullopt, "no"}};
    EXPECT_EQ(RenameResult::list_to_json(results),
              "[\n  {\n    \"id\": \"i\",\n    \"from\": \"a\",\n    \"to\": \"b\",\n    \"ok\": false,\n"
              "    \"how\": null,\n    \"error\": \"no\"\n  }\n]");

    struct Case {
        const char* text;
        std::string error;
    };
    // The strict reader stops at the first bad value and names it, where the lenient one above
    // drops an entry and carries on. It gets a parsed value, not text, so its messages have no
    // position.
    const Case names[] = {
        {R"({"originals":7})", "invalid type: integer `7`, expected a sequence"},
        {R"({"originals":[{"id":"i","named":1}]})", "invalid type: integer `1`, expected a boolean"},
        {R"({"originals":[["i","capture",3]]})", "invalid type: integer `3`, expected a string"},
        {R"({"resetDismissed":null})", "invalid type: null, expected a boolean"},
        {R"([[],true,1])", "invalid length 3, expected fewer elements in array"},
        {R"("x")", "invalid type: string \"x\", expected struct NameStore"},
    };
    for (const auto& c : names) {
        auto r = NameStore::read_json(nlohmann::json::parse(c.text));
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error(), c.error) << c.text;
    }
    // These readers get the text itself and add a position. A missing field is reported at the
    // brace that closes the record, column 31 here; a wrong string at its last quote, column 41; a
    // wrong container just before it opens, hence column 0.
    const Case results_read[] = {
        {R"([{"id":"i","from":"a","to":"b"}])", "missing field `ok` at line 1 column 31"},
        {R"([{"id":"i","from":"a","to":"b","ok":"yes"}])", "invalid type: string \"yes\", expected a boolean at line 1 column 41"},
        {R"({"id":"i"})", "invalid type: map, expected a sequence at line 1 column 0"},
    };
    for (const auto& c : results_read) {
        auto r = RenameResult::read_list(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error(), c.error) << c.text;
    }
    const Case requests[] = {
        {R"({"renames":[{"id":"i","flow":"render","from":"x"}]})", "missing field `to` at line 1 column 49"},
        {R"({"renames":[{"id":"i","flow":2,"from":"x","to":"y"}]})", "invalid type: integer `2`, expected a string at line 1 column 30"},
        {R"({"renames":{}})", "invalid type: map, expected a sequence at line 1 column 11"},
    };
    for (const auto& c : requests) {
        auto r = HelperRequest::read(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error(), c.error) << c.text;
    }
}

// The step's answer goes only into a file it creates itself: a link or a file already at
// the result path is left as it was.
TEST(NamingRecords, TheHelperWritesItsAnswerOnlyToAFreshFile) {
    test::TempDir dir;
    platform::sim::SimAudio audio(std::make_shared<platform::sim::SimClock>());
    const auto victim = dir.path() / "victim.txt";
    write_file(victim, "keep me");
    const auto linked = dir.path() / "linked.json";
    std::filesystem::create_symlink(victim, linked);
    const auto existing = dir.path() / "existing.json";
    write_file(existing, "old");
    const auto fresh = dir.path() / "fresh.json";
    // The request file does not exist, so every run ends with 2, also the one that writes its
    // answer. The exit code therefore proves little; the checks on the files tell the cases apart.
    auto run = [&](const std::filesystem::path& result) {
        const std::vector<std::string> args = {"brannock", "--name-devices", (dir.path() / "none.json").string(),
                                               result.string()};
        return name_virtual_devices(args, audio, false);
    };
    EXPECT_EQ(run(linked), 2u);
    // The file behind the link is checked as well as the link itself: writing through the link
    // would change the one, replacing the link would remove the other.
    EXPECT_EQ(read_all(victim), "keep me");
    EXPECT_TRUE(std::filesystem::is_symlink(linked));
    EXPECT_EQ(run(existing), 2u);
    EXPECT_EQ(read_all(existing), "old");
    EXPECT_EQ(run(fresh), 2u);
    EXPECT_EQ(read_all(fresh), "[]");
    // The permissions must be exactly read and write for the owner, with nothing for the group or
    // others.
    EXPECT_EQ(std::filesystem::status(fresh).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST(SpeakersJournal, DamagedJournalsReadAsTheDefault) {
    struct Case {
        const char* text;
        bool switched;
    };
    // One bad field spoils the whole journal: "at":5 makes even a proper "switched":true read as
    // false. An unknown key is only ignored. A journal read as not switched makes a start leave
    // the output alone.
    const Case cases[] = {
        {R"({"switched":true,"speakersId":"s","previousId":null})", true},
        {"", false},
        {"{", false},
        {R"({"switched":true,"at":5})", false},
        {R"({"switched":true,"switched":true})", false},
        {R"({"switched":true} trailing)", false},
        {R"({"switched":true,"other":[1]})", true},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_speakers_journal(c.text).switched, c.switched) << c.text;
    Journal j;
    j.switched = true;
    j.previousId = "p";
    EXPECT_EQ(parse_speakers_journal(speakers_journal_text(j)), j);
}

// The decision table of the speakers default.
TEST(SpeakersDecision, SwitchPutBackOrNothing) {
    // Every device named here is plugged in, and the journal's way back, "old", differs from the
    // chosen and the automatic device. The id in a result thus shows which source it came from.
    SpeakersContext ctx;
    ctx.render_ids = {"phones", "spk", "bnk", "old"};
    ctx.speakers_id = "bnk";
    ctx.speakers_name = "Brannock Speakers (Brannock Virtual Audio)";
    ctx.chosen_id = "phones";
    ctx.chosen_name = "Headphones";
    ctx.automatic_id = "spk";
    ctx.automatic_name = "Speakers";
    Journal j;
    j.backId = "old";
    j.backName = "Old";
    j.previousId = "old";

    // Copies the shared context and sets only the three conditions, so no case affects another.
    auto with = [&](bool want, bool active, bool exiting) {
        SpeakersContext c = ctx;
        c.want = want;
        c.active = active;
        c.exiting = exiting;
        return c;
    };
    const std::optional<std::string> on_bnk = "bnk", on_phones = "phones";
    // The switch needs all three: wanted, chain active, not exiting. When the speakers are already
    // the default there is nothing to do.
    EXPECT_EQ(decide_speakers_default(with(true, true, false), on_phones, j), SpeakersDefaultAction{MakeSpeakersDefault{}});
    EXPECT_EQ(decide_speakers_default(with(true, true, false), on_bnk, j), SpeakersDefaultAction{SpeakersNothing{}});
    // The chosen headphones win over the journal's "old". The journal is not marked as switched,
    // yet the output is put back, because the current default is the known speakers endpoint.
    // Exiting has the same effect even while the switch is still wanted.
    EXPECT_EQ(decide_speakers_default(with(false, true, false), on_bnk, j), SpeakersDefaultAction{(PutBack{"phones", "Headphones"})});
    EXPECT_EQ(decide_speakers_default(with(true, true, true), on_bnk, j), SpeakersDefaultAction{(PutBack{"phones", "Headphones"})});
    EXPECT_EQ(decide_speakers_default(with(true, false, false), on_phones, j), SpeakersDefaultAction{SpeakersNothing{}});

    // Chosen headphones unplugged: the journal's back id, then the previous, then the automatic.
    SpeakersContext unplugged = with(true, false, false);
    unplugged.chosen_id.reset();
    EXPECT_EQ(decide_speakers_default(unplugged, on_bnk, j), SpeakersDefaultAction{(PutBack{"old", "Old"})});
    Journal no_back = j;
    // The sources are removed one at a time to show the order. The name comes from the same source
    // as the id: the journal has no previous name here, so the result has an empty one.
    no_back.backId.clear();
    EXPECT_EQ(decide_speakers_default(unplugged, on_bnk, no_back), SpeakersDefaultAction{(PutBack{"old", ""})});
    no_back.previousId.reset();
    EXPECT_EQ(decide_speakers_default(unplugged, on_bnk, no_back), SpeakersDefaultAction{(PutBack{"spk", "Speakers"})});

    // No speakers endpoint: the journal's switch to it still counts.
    SpeakersContext no_speakers = unplugged;
    // Without the endpoint the speakers can be recognised only through the journal, and only if it
    // is marked as switched. With the unmarked journal the same default output is left alone.
    no_speakers.speakers_id.reset();
    Journal switched = j;
    switched.switched = true;
    switched.speakersId = "bnk";
    EXPECT_EQ(decide_speakers_default(no_speakers, on_bnk, switched), SpeakersDefaultAction{(PutBack{"old", "Old"})});
    EXPECT_EQ(decide_speakers_default(no_speakers, on_bnk, j), SpeakersDefaultAction{SpeakersNothing{}});
}

}  // namespace
}  // namespace bnk::audiosetup
