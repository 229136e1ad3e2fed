/*
 * Saves and loads engine parameters through a real file in a temporary directory and checks the
 * values that come back, the bytes on disk and the warnings logged. Most tests take the defaults
 * as a JSON document, spoil or change a few entries, write it and load it again. Damage is met at
 * three depths: an unusable file gives nothing, an unreadable entry is dropped with a warning, and
 * a readable value out of its range falls back silently. A logger installed for the whole process
 * collects the lines that the fixture hands to the tests.
 */
#include "engine/params/params_file.hpp"

#include "log/log_core.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <mutex>
#include <sstream>
#include <unistd.h>

namespace {

using namespace bnk::engine;
using nlohmann::json;

// The log lines caught so far, in the order logged. Hold m for every access, as the logger may be
// called from another thread.
struct Captured {
    std::mutex m;
    std::vector<std::pair<bnk::log::Level, std::string>> lines;
};
// A function-local static, so the installed logger and the tests share one store that is built at
// first use.
Captured& captured() {
    static Captured c;
    return c;
}

class CaptureLogger final : public bnk::log::Logger {
public:
    // Takes every level, so that a test for silence also notices debug or trace lines.
    bool enabled(bnk::log::Level, std::string_view) const override { return true; }
    void log(bnk::log::Level level, std::string_view target, std::string_view message) override {
        // Lines of other targets are left out, otherwise they would upset the exact counts the
        // tests make.
        if (target != "brannock_lib::engine") return;
        std::lock_guard lock(captured().m);
        captured().lines.emplace_back(level, std::string(message));
    }
    void flush() override {}
};

// Gives each test its own empty directory, an engine.json path within it that does not exist yet,
// and an empty log.
class EngineFile : public ::testing::Test {
protected:
    void SetUp() override {
        // SetUp runs before each test, but the static makes the install happen once for the
        // process.
        static const bool installed = bnk::log::install(std::make_unique<CaptureLogger>(), bnk::log::Level::Trace);
        (void)installed;
        // The process id and the test's name keep tests that run at the same time in separate
        // processes out of each other's directory.
        dir = std::filesystem::temp_directory_path() /
              ("bnk-engine-file-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        path = dir / "engine.json";
        // The store outlives the single test, so lines of the test before must go.
        std::lock_guard lock(captured().m);
        captured().lines.clear();
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    // The stream is a temporary and closes at the end of the statement, so the whole text is in
    // the file before a load opens it.
    void write(const std::string& text) { std::ofstream(path, std::ios::binary) << text; }
    void write(const json& doc) { write(doc.dump(2)); }
    std::string read_back() {
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Copies the warnings out under the lock, so the caller can look at them without holding it.
    std::vector<std::string> warnings() {
        std::lock_guard lock(captured().m);
        std::vector<std::string> out;
        for (auto& [level, msg] : captured().lines)
            if (level == bnk::log::Level::Warn) out.push_back(msg);
        return out;
    }
    static json defaults_doc() { return EngineParams::defaults().to_value(); }

    std::filesystem::path dir, path;
};

TEST_F(EngineFile, MissingFileGivesNothingSilently) {
    EXPECT_FALSE(load_engine_params_from(path));
    // Looks at all the lines rather than at warnings(): a first start without a file must not log
    // at any level.
    std::lock_guard lock(captured().m);
    EXPECT_TRUE(captured().lines.empty());
}

TEST_F(EngineFile, SavedDefaultsLoadBackAndLoadingNeverWrites) {
    EngineParams p = EngineParams::defaults();
    p.voice.held = true;  // live only
    // Like voice.held, this field must not reach the file, as the saved text is compared with that
    // of plain defaults.
    p.tune.hard = true;
    ASSERT_TRUE(save_engine_params_to(path, p));
    // No temporary file may be left beside the saved one.
    EXPECT_FALSE(std::filesystem::exists(dir / "engine.json.tmp"));
    const std::string saved = read_back();
    EXPECT_EQ(saved, EngineParams::defaults().to_json_pretty());
    // Taken before the load, so that a load that rewrote the file, even with the same text, would
    // show in the time.
    const auto before = std::filesystem::last_write_time(path);
    auto loaded = load_engine_params_from(path);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(*loaded, EngineParams::defaults());
    EXPECT_EQ(read_back(), saved);
    EXPECT_EQ(std::filesystem::last_write_time(path), before);
    EXPECT_TRUE(warnings().empty());
}

TEST_F(EngineFile, ByteOrderMarksAreSkipped) {
    json doc = defaults_doc();
    doc["muted"] = true;
    // Two marks of three bytes each stand before the document. A reader that skipped just one
    // would fail at the second.
    write("\xEF\xBB\xBF\xEF\xBB\xBF" + doc.dump());
    auto loaded = load_engine_params_from(path);
    ASSERT_TRUE(loaded);
    EXPECT_TRUE(loaded->muted);
}

TEST_F(EngineFile, UnusableFilesAreReportedAndIgnored) {
    for (const char* text : {"5", "\"text\"", "{not json"}) {
        SCOPED_TRACE(text);
        // The explicit std::string picks the overload. A bare const char* converts to json as
        // well, and the call would be ambiguous.
        write(std::string(text));
        { std::lock_guard lock(captured().m); captured().lines.clear(); }
        EXPECT_FALSE(load_engine_params_from(path));
        auto w = warnings();
        ASSERT_EQ(w.size(), 1u);
        EXPECT_TRUE(w[0].starts_with("engine: ignoring unreadable " + path.string() + ": ")) << w[0];
        // The first two texts are valid JSON of the wrong type and share one message. The broken
        // object fails in the parser, so only the start of its warning is checked.
        if (text[0] != '{') {
            // The file is kept beside itself before the next save writes the defaults.
            EXPECT_NE(w[0].find(": the file does not hold a JSON object (the file was kept as engine.json.corrupt-"),
                      std::string::npos)
                << w[0];
        }
    }
}

TEST_F(EngineFile, UnreadableEntryIsDroppedAndTheRestKept) {
    json doc = defaults_doc();
    // A number cannot be read as a gate section, so the whole section takes its default, while hpf
    // and limiter keep the file's values.
    doc["gate"] = 5;
    doc["hpf"]["enabled"] = false;
    doc["limiter"]["ceiling"] = -3.0;
    write(doc);
    auto loaded = load_engine_params_from(path);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->gate, Gate{});
    EXPECT_FALSE(loaded->hpf.enabled);
    EXPECT_EQ(loaded->limiter.ceiling, -3.0f);
    auto w = warnings();
    ASSERT_EQ(w.size(), 1u);
    EXPECT_TRUE(w[0].starts_with("engine: dropped unreadable entries in " + path.string() +
                                 ": gate (the file was kept as engine.json.corrupt-"))
        << w[0];
}

TEST_F(EngineFile, ValuesThePathChecksRefuseFallBackToDefaults) {
    json doc = defaults_doc();
    // The frequency is refused and returns to 80, but enabled in the same record stays false: the
    // fallback goes by field, not by section.
    doc["hpf"] = {{"enabled", false}, {"frequency", 5000}};
    // Neither switch survives a load, although true is a valid value for both.
    doc["bypass"] = true;
    doc["monitorRaw"] = true;
    doc["gain"]["db"] = 1e39;  // reads as an infinity
    doc["music"]["source"] = "followMusic";
    // With the source at "followMusic", the analyser comes back enabled whatever the file says.
    doc["music"]["analyser"]["enabled"] = false;
    write(doc);
    auto loaded = load_engine_params_from(path);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->hpf.frequency, 80.0f);
    EXPECT_FALSE(loaded->hpf.enabled);
    EXPECT_FALSE(loaded->bypass);
    EXPECT_FALSE(loaded->monitorRaw);
    EXPECT_EQ(loaded->gain.db, Gain{}.db);
    EXPECT_EQ(loaded->music.source, "followMusic");
    EXPECT_TRUE(loaded->music.analyser.enabled);
    EXPECT_TRUE(warnings().empty());
}

// Deep in the nested records and the lists: the refused field takes its default while its
// neighbour in the same record keeps the file's value, and nothing is logged.
TEST_F(EngineFile, RefusedValuesFallBackFieldByField) {
    // The two paths are JSON pointers into the document, with list places counted from 0. The
    // value at bad has a readable type but is out of range or not a known word.
    struct Case {
        const char* bad;
        json value;
        const char* neighbour;
        json kept;
    };
    const std::vector<Case> cases = {
        {"/gate/threshold", -95, "/gate/attack", 10.0},
        {"/eq/2/q", 50, "/eq/2/gain", 3.0},
        {"/buffer/safetyMs", 15, "/buffer/autoTune", false},
        {"/voice/pitch/semitones", 40, "/voice/pitch/formant", -2.0},
        {"/voice/neural/provider", "cuda", "/voice/neural/pitch", 5.0},
        {"/cohost/host/name", "", "/cohost/host/weightDb", 3.0},
        {"/cohost/mics/1/gate/threshold", -95, "/cohost/mics/1/gate/attack", 12.0},
        {"/cohost/mics/2/denoise/strength", 2, "/cohost/mics/2/denoise/enabled", false},
        {"/cohost/mics/3/eq/0/kind", "weird", "/cohost/mics/3/eq/0/frequency", 500.0},
        {"/harmony/voices/1/pan", 3, "/harmony/voices/1/levelDb", -6.0},
        {"/tone/match/gains/4", 9, "/tone/match/gains/5", 2.0},
        {"/enhance/bass/freqHz", 4000, "/enhance/exciter/freqHz", 5000.0},
        {"/modulators/slots/3/rateHz", 50, "/modulators/slots/3/depth", 0.5},
        {"/modulators/slots/6/target", "voice.pitch", "/modulators/slots/6/kind", "step"},
    };
    const json defaults = defaults_doc();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bad);
        // Each case starts from an untouched copy, so one case's bad value cannot hide or cause
        // another's result.
        json doc = defaults;
        doc[json::json_pointer(c.bad)] = c.value;
        doc[json::json_pointer(c.neighbour)] = c.kept;
        write(doc);
        { std::lock_guard lock(captured().m); captured().lines.clear(); }
        auto loaded = load_engine_params_from(path);
        ASSERT_TRUE(loaded);
        // Turning the record back into JSON lets the same pointers address input and result. The
        // kept numbers, such as 0.5 or 500, are exact in a float, so comparing with == is right.
        const json back = loaded->to_value();
        EXPECT_EQ(back.at(json::json_pointer(c.bad)), defaults.at(json::json_pointer(c.bad)));
        EXPECT_EQ(back.at(json::json_pointer(c.neighbour)), c.kept);
        EXPECT_TRUE(warnings().empty());
    }
}

TEST_F(EngineFile, ListsAreRebuiltToTheirFixedShapes) {
    json doc = defaults_doc();
    // A list that lacks a band is not patched: all bands return to the defaults.
    doc["eq"].erase(3);
    write(doc);
    EXPECT_EQ(load_engine_params_from(path)->eq, default_eq_bands());

    doc = defaults_doc();
    // With the full number of bands, each band is kept and just the unknown kind turns into
    // "bell".
    doc["eq"][1]["kind"] = "weird";
    doc["eq"][1]["gain"] = 4.5;
    doc["harmony"]["voices"][2]["interval"] = 5;
    doc["harmony"]["voices"][2]["enabled"] = true;
    // Two microphones are given and four come back. The added ones take the defaults for their
    // place, and default_cohost_mic counts from 1, so index 2 holds microphone 3.
    doc["cohost"]["mics"] = json::array({doc["cohost"]["mics"][0], doc["cohost"]["mics"][1]});
    doc["cohost"]["mics"][1]["name"] = "Ann";
    // This trim is not taken over from the file: it loads as 0.
    doc["cohost"]["mics"][0]["gain"]["trimDb"] = 6;
    // Three slots are given. The loader keeps their values and fills the list up to
    // MODULATOR_SLOTS with default slots.
    doc["modulators"]["slots"] = json::array({doc["modulators"]["slots"][0], doc["modulators"]["slots"][0],
                                              doc["modulators"]["slots"][0]});
    doc["modulators"]["slots"][2]["kind"] = "step";
    doc["modulators"]["slots"][2]["target"] = "tone.tiltDb";
    write(doc);
    auto p = load_engine_params_from(path);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->eq[1].kind, "bell");
    EXPECT_EQ(p->eq[1].gain, 4.5f);
    EXPECT_EQ(p->harmony.voices[2].interval, 5);
    EXPECT_TRUE(p->harmony.voices[2].enabled);
    // The preset name stays "third" although a voice was changed by hand, so the name does not
    // overwrite the voices.
    EXPECT_EQ(p->harmony.preset, std::optional<std::string>("third"));
    ASSERT_EQ(p->cohost.mics.size(), 4u);
    EXPECT_EQ(p->cohost.mics[1].name, "Ann");
    EXPECT_EQ(p->cohost.mics[0].gain.trimDb, 0.0f);
    EXPECT_EQ(p->cohost.mics[2], default_cohost_mic(3));
    ASSERT_EQ(p->modulators.slots.size(), MODULATOR_SLOTS);
    EXPECT_EQ(p->modulators.slots[2].kind, "step");
    EXPECT_EQ(p->modulators.slots[2].target, std::optional<std::string>("tone.tiltDb"));
    EXPECT_EQ(p->modulators.slots[5], default_modulator_slot());

    // An unknown preset name becomes no preset at all, not the default one.
    doc["harmony"]["preset"] = "nonsense";
    write(doc);
    EXPECT_EQ(load_engine_params_from(path)->harmony.preset, std::nullopt);
}

TEST_F(EngineFile, SaveReportsWhereItFailed) {
    // Makes engine.json a plain file, so that a path below it needs a directory of that name,
    // which cannot be created. The save must report this as an error.
    write(std::string("x"));
    auto r = save_engine_params_to(path / "engine.json", EngineParams::defaults());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("Could not create ")) << r.error();
}

}  // namespace
