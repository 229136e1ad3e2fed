/*
 * Checks how meter readings become a history on disk and come back out of it. Readings of one
 * second are gathered in the store as a pending row, which goes to a JSON-lines file named after
 * its local date. A later second, an explicit flush, a stopped engine or an accepted query writes
 * that row out, so a test that reads files directly must cause one of these first. Reading then
 * picks rows by time range and merges them into buckets, and a purge deletes day files by age. The
 * last tests take the same path through the back end's events and commands.
 */
#include "history/history.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>

#include "engine/metering/meters_reader.hpp"
#include "harness.hpp"
#include "platform/sim/sim_clock.hpp"
#include "shell/app.hpp"

namespace {

using namespace bnk::history;
namespace fs = std::filesystem;
using bnk::engine::Meters;

// Local time: a fixed zone one hour ahead of UTC, so dates and seconds are predictable.
class ZoneGuard {
public:
    // The old value is copied before setenv, which may invalidate the pointer from getenv. tzset
    // makes the C library take up the new zone.
    explicit ZoneGuard(const char* tz) {
        if (const char* old = std::getenv("TZ")) old_ = old;
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    // A variable that was not set before is removed again and not left empty, as the two can mean
    // different zones.
    ~ZoneGuard() {
        if (old_) ::setenv("TZ", old_->c_str(), 1);
        else ::unsetenv("TZ");
        ::tzset();
    }

private:
    std::optional<std::string> old_;
};

// 2025-01-31 12:00:00 UTC
constexpr std::int64_t kNoon = 1738324800;

bnk::platform::SystemTime at(std::int64_t t) {
    return bnk::platform::SystemTime(std::chrono::seconds(t));
}

// Sets the integrated loudness one below the short-term value, so a test can tell the two apart
// after averaging.
Meters meters(float lufs, float peak, bool speech = false) {
    Meters m;
    m.lufsShort = lufs;
    m.lufsIntegrated = lufs - 1;
    m.noiseFloorDb = -70;
    m.gainDb = 3;
    m.speechActive = speech;
    m.spectralTilt = -6;
    m.sibilance = 0.25f;
    m.peakIn = peak;
    return m;
}

// A missing file gives an empty list, the same as an empty file.
std::vector<std::string> lines_of(const fs::path& p) {
    std::ifstream f(p);
    std::vector<std::string> out;
    for (std::string l; std::getline(f, l);) out.push_back(l);
    return out;
}

// Members are built in the order they are declared, and store_ depends on the ones above it:
// folder() reads dir_, and the clock lambda reads now_. Moving store_ up would have it use members
// that are not built yet.
class HistoryTest : public ::testing::Test {
protected:
    // POSIX zone strings count westwards, so "UTC-1" is one hour ahead of UTC, not behind.
    HistoryTest() : zone_("UTC-1") {}
    bnk::test::TempDir dir_;
    ZoneGuard zone_;
    fs::path folder() const { return dir_.path() / "history"; }
    std::int64_t now_ = kNoon;
    HistoryStore store_{folder(), 7, [this] { return at(now_); }};
};

TEST_F(HistoryTest, OneRowPerSecondWrittenWhenTheNextSecondBegins) {
    store_.add(meters(-20, -10, true), kNoon);
    store_.add(meters(-10, -3, false), kNoon);
    const fs::path file = folder() / "2025-01-31.jsonl";
    EXPECT_FALSE(fs::exists(file));
    // A reading from a later second is what closes the pending one. This new reading stays
    // pending, so the file has one line.
    store_.add(meters(-30, -40), kNoon + 1);
    auto lines = lines_of(file);
    ASSERT_EQ(lines.size(), 1u);
    auto row = read_row(lines[0]);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->t, kNoon);
    // Levels are plain means: (-20 + -10) / 2 = -15, and the integrated values -21 and -11 give
    // -16. Speech is the share of readings with speech, here 1 of 2. The peak is the maximum, so
    // -3 wins over -10.
    EXPECT_FLOAT_EQ(row->lufsShort, -15.0f);
    EXPECT_FLOAT_EQ(row->lufsIntegrated, -16.0f);
    EXPECT_FLOAT_EQ(row->speech, 0.5f);
    EXPECT_FLOAT_EQ(row->peakIn, -3.0f);
    // Keys in their fixed order, compact.
    EXPECT_TRUE(lines[0].starts_with(R"({"t":1738324800,"lufsShort":-15.0,"lufsIntegrated":-16.0,"noiseFloorDb")"))
        << lines[0];
}

TEST_F(HistoryTest, StoppedEngineFlushesThePartialSecondAndTheSecondRepeats) {
    store_.add(meters(-20, -10), kNoon);
    // A running engine or a text that is not JSON leaves the pending second alone; it is
    // running:false that writes it out.
    store_.on_status(R"({"running":true})");
    store_.on_status(R"(not json)");
    EXPECT_FALSE(fs::exists(folder() / "2025-01-31.jsonl"));
    store_.on_status(R"({"running":false,"error":null})");
    store_.add(meters(-10, -5), kNoon);
    store_.add(meters(-12, -5), kNoon);
    // Closes the second kNoon row, the mean of -10 and -12. Its own reading remains pending, so
    // the query below, which looks at files alone, finds two rows although its range reaches
    // further.
    store_.add(meters(-12, -5), kNoon + 1);
    auto rows = history_query_rows(folder(), kNoon, kNoon + 5);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].t, kNoon);
    EXPECT_EQ(rows[1].t, kNoon);
    EXPECT_FLOAT_EQ(rows[1].lufsShort, -11.0f);
    // A query merges the split second back into one.
    auto merged = history_bucket_rows(rows, kNoon, kNoon + 5, 1);
    ASSERT_TRUE(merged);
    ASSERT_EQ(merged->size(), 1u);
    // The two rows weigh the same however many readings made them: -20 and -11 give -15.5, while
    // the three single readings would give -14.
    EXPECT_FLOAT_EQ((*merged)[0].lufsShort, (-20.0f - 11.0f) / 2);
}

TEST_F(HistoryTest, NonFiniteAndVeryLowValuesCountAsFloor) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    store_.add(meters(nan, inf), kNoon);
    store_.add(meters(-120, -120), kNoon);
    store_.flush_pending();
    // Both ends of the range are included, so equal ends select one second.
    auto rows = history_query_rows(folder(), kNoon, kNoon);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_FLOAT_EQ(rows[0].lufsShort, -100.0f);
    // The infinite peak is sanitised to the floor before the maximum is taken.
    EXPECT_FLOAT_EQ(rows[0].peakIn, -100.0f);
    // A payload that does not read is ignored; an overflowing number reads as infinity.
    store_.on_meters("{", kNoon + 10);
    // The unreadable payload started no pending second, so this flush has nothing to write.
    store_.flush_pending();
    EXPECT_EQ(history_query_rows(folder(), kNoon + 10, kNoon + 10).size(), 0u);
}

TEST_F(HistoryTest, RowsGoToTheFileOfTheirLocalDate) {
    // 23:30 local on the 31st is 22:30 UTC; 00:30 local on 1 Feb is still the 31st in UTC.
    const std::int64_t late = kNoon + 10 * 3600 + 1800;
    const std::int64_t after_midnight = late + 3600;
    // The day file is chosen from the time of the row, not from the store's clock, which stays at
    // noon during this test.
    store_.add(meters(-20, -10), late);
    store_.add(meters(-21, -10), after_midnight);
    store_.flush_pending();
    EXPECT_EQ(lines_of(folder() / "2025-01-31.jsonl").size(), 1u);
    EXPECT_EQ(lines_of(folder() / "2025-02-01.jsonl").size(), 1u);
    // The range covers two day files, and the rows come back in time order across them.
    auto rows = history_query_rows(folder(), late - 10, after_midnight + 10);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].t, late);
    EXPECT_EQ(rows[1].t, after_midnight);
}

TEST(HistoryBuckets, RangeLimitsAndMerging) {
    std::vector<Row> rows;
    // Ten rows, t = 100 to 109, with loudness falling from -20 to -29, speech 1 at odd offsets and
    // peaks falling from -10. The merged values further down are worked out from these.
    for (int i = 0; i < 10; ++i) rows.push_back(Row{100 + i, -20.0f - i, -20, -70, 0, i % 2 ? 1.0f : 0.0f, 0, 0, -10.0f - i});
    struct Case {
        std::int64_t from, to, step;
        std::string error;  // empty: merges
        // Counts returned buckets, and a bucket without rows is not returned: the range 0..3999
        // has 4000 buckets but gives 10.
        std::size_t count;
    };
    // A range needs (to - from) / step + 1 buckets, so 0..3999 just fits the limit of 4000. A step
    // of zero or less acts as 1. The full 64-bit range needs 2^64 buckets, one more than an
    // unsigned 64-bit number holds, so the count needs a wider type. The width has a limit of its
    // own: -1 to the maximum is 2^63 seconds, one too many, however large the step.
    const Case cases[] = {
        {0, 3999, 1, "", 10},
        {0, 4000, 1, "that range needs 4001 buckets; raise stepS so it needs at most 4000", 0},
        {0, 4000, 0, "that range needs 4001 buckets; raise stepS so it needs at most 4000", 0},
        {10, 9, 1, "`to` must not be before `from`", 0},
        {100, 109, 0, "", 10},
        {100, 109, -5, "", 10},
        {100, 109, 5, "", 2},
        {103, 103, 1, "", 1},
        {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(), 1,
         "that range needs 18446744073709551616 buckets; raise stepS so it needs at most 4000", 0},
        // Few buckets, but t - from would overflow.
        {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(),
         std::numeric_limits<std::int64_t>::max(),
         "that range is too wide: `to` - `from` must be at most 9223372036854775807 seconds", 0},
        {std::numeric_limits<std::int64_t>::min(), 109, std::numeric_limits<std::int64_t>::max(),
         "that range is too wide: `to` - `from` must be at most 9223372036854775807 seconds", 0},
        {-1, std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::max(),
         "that range is too wide: `to` - `from` must be at most 9223372036854775807 seconds", 0},
        // The widest range that fits, at either end of the scale.
        {0, std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::max(), "", 1},
        {std::numeric_limits<std::int64_t>::min(), -1, std::numeric_limits<std::int64_t>::max(), "", 0},
        {std::numeric_limits<std::int64_t>::max() - 5, std::numeric_limits<std::int64_t>::max(),
         std::numeric_limits<std::int64_t>::max(), "", 0},
    };
    for (const auto& c : cases) {
        auto r = history_bucket_rows(rows, c.from, c.to, c.step);
        if (!c.error.empty()) {
            ASSERT_FALSE(r) << c.from << ".." << c.to;
            EXPECT_EQ(r.error(), c.error);
            continue;
        }
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->size(), c.count) << c.from << ".." << c.to << " step " << c.step;
    }
    auto five = history_bucket_rows(rows, 100, 109, 5);
    ASSERT_TRUE(five);
    EXPECT_EQ((*five)[0].t, 100);
    EXPECT_EQ((*five)[1].t, 105);
    // The first bucket holds t = 100 to 104: loudness -20 to -24 averages -22, speech is 1 in two
    // of five rows, and the highest peak is -10.
    EXPECT_FLOAT_EQ((*five)[0].lufsShort, -22.0f);
    EXPECT_FLOAT_EQ((*five)[0].speech, 0.4f);
    EXPECT_FLOAT_EQ((*five)[0].peakIn, -10.0f);
    // A bucket start off the rows' grid: from + k*step.
    auto shifted = history_bucket_rows(rows, 98, 109, 4);
    ASSERT_TRUE(shifted);
    // The first bucket covers 98 to 101 and is stamped 98 although its earliest row is at 100.
    // Times come from the grid, not from the rows.
    EXPECT_EQ((*shifted)[0].t, 98);
    EXPECT_EQ((*shifted)[1].t, 102);
}

TEST(HistoryFiles, PurgeKeepsTheRetentionWindow) {
    bnk::test::TempDir dir;
    const LocalDate today{2025, 1, 31};
    // The last three names are not valid day files: a foreign name, a month 13 and a wrong
    // extension. A purge must leave them alone, however old they look.
    const char* names[] = {"2025-01-23.jsonl", "2025-01-24.jsonl", "2025-01-29.jsonl", "2025-01-30.jsonl",
                           "2025-01-31.jsonl", "notes.txt", "2025-13-01.jsonl", "1999-01-01.json"};
    // Called before both purges, so the second starts from the full set and not from what the
    // first left.
    auto lay = [&] {
        for (const char* n : names) std::ofstream(dir.path() / n) << "x\n";
    };
    // Walks the names in their listed order, so the comparison does not depend on how the file
    // system orders a folder.
    auto kept = [&] {
        std::vector<std::string> out;
        for (const char* n : names)
            if (fs::exists(dir.path() / n)) out.push_back(n);
        return out;
    };
    lay();
    // Zero days acts like one: today and yesterday stay, and the 29th goes.
    history_purge_old_days(dir.path(), 0, today);
    EXPECT_EQ(kept(), (std::vector<std::string>{"2025-01-30.jsonl", "2025-01-31.jsonl", "notes.txt",
                                                "2025-13-01.jsonl", "1999-01-01.json"}));
    lay();
    // The cutoff is today minus the retention and is itself kept: 31 - 7 = 24, so the 24th stays
    // and the 23rd goes.
    history_purge_old_days(dir.path(), 7, today);
    EXPECT_EQ(kept(), (std::vector<std::string>{"2025-01-24.jsonl", "2025-01-29.jsonl", "2025-01-30.jsonl",
                                                "2025-01-31.jsonl", "notes.txt", "2025-13-01.jsonl",
                                                "1999-01-01.json"}));
    // A folder that cannot be listed is no error.
    history_purge_old_days(dir.path() / "missing", 7, today);
}

TEST_F(HistoryTest, DamagedLinesCostOnlyThemselves) {
    fs::create_directories(folder());
    // The rows are later compared for exact equality, so writing and reading back must return the
    // same floats.
    const Row a{kNoon, -20, -21, -70, 3, 1, -6, 0.25f, -3};
    const Row b{kNoon + 1, -19, -21, -70, 3, 0, -6, 0.25f, -4};
    const Row c{kNoon + 2, -18, -21, -70, 3, 0, -6, 0.25f, -5};
    std::ofstream f(folder() / "2025-01-31.jsonl", std::ios::binary);
    // A line ending in CR LF must read like any other.
    f << row_text(a) << "\r\n";
    f << R"({"t":1738324801,"lufsShort":-19})" << "\n";                    // missing keys
    f << R"([1738324801,-19,-21,-70,3,0,-6,0.25,-4,"more"])" << "\n";     // too long
    f << "[1738324801,-19,-21,-70,3,0,-6,0.25,-4]\n";                     // array form
    // Reads as row c: an unknown key, keys out of order and whole numbers in place of decimals are
    // all accepted.
    f << R"({"x":1,"t":1738324802,"lufsShort":-18,"lufsIntegrated":-21,"noiseFloorDb":-70,"gainDb":3,"speech":0,"spectralTilt":-6,"sibilance":0.25,"peakIn":-5})"
      << "\n";
    f << "{\"t\":17383248\xff\n";                                           // not UTF-8: ends the file
    f << row_text(c) << "\n";
    // Closing puts the buffered text in the file before the query opens it.
    f.close();
    auto rows = history_query_rows(folder(), kNoon, kNoon + 10);
    // The three are a, b from the array form and c from the reordered object. The line with
    // missing keys and the overlong array are skipped one by one, while the bytes that are not
    // UTF-8 stop the reading, so the last copy of c is not reached.
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0], a);
    EXPECT_EQ(rows[1], b);
    EXPECT_EQ(rows[2], c);

    // A torn last line loses only itself.
    std::ofstream g(folder() / "2025-01-31.jsonl", std::ios::binary | std::ios::trunc);
    // Thirty characters end inside the loudness value, at "-1" of -19, so the object is never
    // closed and the line cannot be read.
    g << row_text(a) << "\n" << row_text(b).substr(0, 30);
    g.close();
    EXPECT_EQ(history_query_rows(folder(), kNoon, kNoon + 10).size(), 1u);
}

TEST_F(HistoryTest, AFolderThatCannotBeOpenedLosesTheRowAndTriesAgain) {
    std::ofstream(dir_.path() / "history") << "a file where the folder should be";
    store_.add(meters(-20, -10), kNoon);
    // The write fails here and the row is dropped, not kept for later. The failure is not
    // remembered either: once the plain file is gone, the next flush creates the folder and
    // writes, so one row is found.
    store_.flush_pending();
    fs::remove(dir_.path() / "history");
    store_.add(meters(-20, -10), kNoon + 1);
    store_.flush_pending();
    auto rows = history_query_rows(folder(), kNoon, kNoon + 1);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].t, kNoon + 1);
}

TEST_F(HistoryTest, QueryChecksTheRangeBeforeTouchingFiles) {
    store_.add(meters(-20, -10), kNoon);
    // One bucket over the limit, 4001 at a step of 1. The range check comes before the flush, so a
    // refused query has no effect on disk.
    auto bad = history_run_query(&store_, kNoon, kNoon + 4000, 1);
    ASSERT_FALSE(bad);
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min(), kMax = std::numeric_limits<std::int64_t>::max();
    EXPECT_FALSE(history_run_query(&store_, kMin, kMax, kMax));
    EXPECT_TRUE(history_query_rows(folder(), kMin, kMax).empty());
    // The pending second was not flushed for a refused range.
    EXPECT_FALSE(fs::exists(folder()));
    // The accepted query writes the pending second first and therefore finds it. kNoon is 240
    // steps of 15 s after the start, so it is itself a bucket start and the row keeps its time.
    auto ok = history_run_query(&store_, kNoon - 3600, kNoon, 15);
    ASSERT_TRUE(ok) << ok.error();
    ASSERT_EQ(ok->size(), 1u);
    EXPECT_EQ((*ok)[0].t, kNoon);

    HistoryStore none(std::nullopt, 7, [] { return at(kNoon); });
    none.add(meters(-20, -10), kNoon);
    // A store without a folder answers with no rows before the range is checked: this range runs
    // backwards and still gives no error.
    auto empty = history_run_query(&none, kNoon, kNoon - 10, 1);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
}

// ---- through the running back end ----

TEST(HistoryCommand, AnswersRowsAndTheShellsArgumentErrors) {
    bnk::test::Backend be;
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(be.clock().system_now().time_since_epoch()).count();
    // The text leaves out spectralTilt and sibilance, and the reading still counts.
    auto meters_text = [](float lufs) {
        return "{\"peakIn\":-3,\"rmsIn\":-20,\"peakOut\":-2,\"rmsOut\":-18,\"lufsShort\":" + std::to_string(lufs) +
               ",\"lufsIntegrated\":-17,\"truePeakOut\":-1.5,\"gateOpen\":true,\"gainDb\":3,\"gainReductionDb\":2,"
               "\"noiseFloorDb\":-70,\"cpuPercent\":4.5,\"xruns\":0,\"spectrum\":[],\"speechActive\":true}";
    };
    // The simulated clock is not advanced between the two readings, so they share one second and
    // average to -17. That second is still pending, and the query itself brings it to disk.
    be.app().emit("engine:meters", meters_text(-16));
    be.app().emit("engine:meters", meters_text(-18));
    auto r = be.call("history_query", {{"from", now - 3600}, {"to", now}, {"stepS", 15}});
    ASSERT_TRUE(r.ok) << r.text;
    ASSERT_TRUE(r.value.is_array());
    ASSERT_EQ(r.value.size(), 1u);
    EXPECT_FLOAT_EQ(r.value[0]["lufsShort"].get<float>(), -17.0f);
    EXPECT_FLOAT_EQ(r.value[0]["speech"].get<float>(), 1.0f);
    EXPECT_TRUE(fs::exists(be.data_dir() / "history"));

    struct Case {
        nlohmann::json args;
        std::string error;
    };
    // The first two cases fail on the arguments: a key that is absent, and a fraction where a
    // whole number is needed. The other two pass that step and fail on the range.
    const Case cases[] = {
        {{{"to", now}, {"stepS", 1}}, "command history_query missing required key from"},
        {{{"from", 1.5}, {"to", now}, {"stepS", 1}}, "invalid args `from` for command `history_query`"},
        {{{"from", now}, {"to", now - 1}, {"stepS", 1}}, "`to` must not be before `from`"},
        {{{"from", 0}, {"to", 4000}, {"stepS", 1}}, "that range needs 4001 buckets"},
    };
    for (const auto& c : cases) {
        auto e = be.call("history_query", c.args);
        ASSERT_TRUE(e.answered);
        EXPECT_FALSE(e.ok);
        EXPECT_TRUE(e.error().starts_with(c.error)) << e.error();
    }
}

TEST(HistoryCommand, RetentionSettingPurgesAtOnce) {
    bnk::test::Backend be;
    const fs::path h = be.data_dir() / "history";
    fs::create_directories(h);
    // The zone is not pinned here. The file names are built from the local date of the back end's
    // own clock, so the test does not depend on the zone it runs in.
    const auto today = local_date_of(be.clock().system_now());
    auto name_days_ago = [&](int n) {
        using namespace std::chrono;
        // Goes through sys_days so that subtracting days carries over month and year ends, which
        // subtracting from the day number would not.
        const year_month_day d{sys_days{year_month_day{year{today.year}, month{today.month}, day{today.day}}} - days{n}};
        return day_file_name({static_cast<int>(d.year()), static_cast<unsigned>(d.month()), static_cast<unsigned>(d.day())});
    };
    std::ofstream(h / name_days_ago(1)) << "";
    std::ofstream(h / name_days_ago(3)) << "";
    // Changing the setting is enough to purge; no reading or restart is needed. With 2 days kept,
    // the file from yesterday stays and the one from three days ago goes.
    auto r = be.call("settings_set", {{"path", "historyRetentionDays"}, {"value", 2}});
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_TRUE(fs::exists(h / name_days_ago(1)));
    EXPECT_FALSE(fs::exists(h / name_days_ago(3)));
    EXPECT_EQ(be.app().try_state<HistoryStore>()->retention_days(), 2u);
}

}  // namespace
