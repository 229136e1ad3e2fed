// Damaged files must never crash the loader or make it throw: random mutations of
// valid files (flipped bytes, cuts, splices, inserted brackets) through both records.
#include <nlohmann/json.hpp>

#include <random>

#include "sample_record.hpp"
#include "settings_files/routing_rules.hpp"
#include "support.hpp"

namespace bnk::settings::test {
namespace {

const std::string kSeeds[] = {
    R"({"apps": [{"exe": "discord.exe", "target": "Chat", "addedAt": "2025-01-01"},)"
    R"( ["spotify.exe", "Music", "2025-01-02"], {"exe": "obs64.exe", "target": "Stream", "addedAt": "x"}]})",
    R"({"listenDevice": "Desk \u00e9", "volume": 0.5, "limiter": {"enabled": false, "ceiling": -3.0},)"
    R"( "presets": [7, 8, 9], "extra": {"deep": [[1], {"a": null}]}})",
    "\xEF\xBB\xBF[[[\"a.exe\", \"b\", \"c\"]]]",
};

std::string mutate(std::string s, std::mt19937& rng) {
    static const char kBytes[] = "{}[],:\"\\0-.eE \n\xEF\xBB\xBF\xFFtnf";
    auto pick = [&](std::size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
    const int steps = 1 + static_cast<int>(pick(4));
    for (int i = 0; i < steps; ++i) {
        switch (pick(5)) {
            case 0:  // flip a byte
                if (!s.empty()) s[pick(s.size())] = static_cast<char>(rng());
                break;
            case 1:  // cut
                s.resize(pick(s.size() + 1));
                break;
            case 2: {  // splice in a piece of another seed
                const std::string& other = kSeeds[pick(std::size(kSeeds))];
                const std::size_t from = pick(other.size());
                s.insert(pick(s.size() + 1), other.substr(from, pick(other.size() - from + 1)));
                break;
            }
            case 3:  // insert a structural byte
                s.insert(pick(s.size() + 1), 1, kBytes[pick(sizeof kBytes - 1)]);
                break;
            default:  // drop a range
                if (!s.empty()) {
                    const std::size_t at = pick(s.size());
                    s.erase(at, pick(s.size() - at + 1));
                }
        }
    }
    return s;
}

template <class T>
void check_never_fails(const std::string& text) {
    Result<Lenient<T>> read = fail("not run");
    ASSERT_NO_THROW(read = read_lenient<T>(text)) << testing::PrintToString(text);
    if (read) {
        // Whatever was kept is a record that reads back strictly.
        EXPECT_TRUE(JsonRecord<T>::read_value(JsonRecord<T>::to_value(read->record))) << testing::PrintToString(text);
    } else {
        EXPECT_FALSE(read.error().empty());
    }
}

TEST(LenientFuzz, MutatedFilesNeverBreakTheLoader) {
    std::mt19937 rng(20250101);
    for (int round = 0; round < 4000; ++round) {
        const std::string text = mutate(kSeeds[static_cast<std::size_t>(round) % std::size(kSeeds)], rng);
        check_never_fails<Rules>(text);
        check_never_fails<Sample>(text);
        if (HasFatalFailure()) return;
    }
}

TEST(LenientFuzz, DeepNestingIsRefusedNotRecursed) {
    for (const std::string& text : {std::string(100000, '['), std::string(50000, '[') + std::string(50000, ']'),
                                    [] {
                                        std::string s;
                                        for (int i = 0; i < 30000; ++i) s += "{\"apps\":";
                                        return s;
                                    }()}) {
        auto read = read_lenient<Rules>(text);
        ASSERT_FALSE(read);
        EXPECT_TRUE(read.error().starts_with("not valid JSON: recursion limit exceeded")) << read.error();
    }
    // Brackets inside strings do not count.
    EXPECT_TRUE(read_lenient<Rules>("{\"note\": \"" + std::string(500, '[') + "\"}"));
}

using LenientFuzzFiles = ScratchDir;

// One load settles a damaged file: at most one warning, and the next load of what is on
// disk gives the same record without a word.
TEST_F(LenientFuzzFiles, MutatedFilesAreSettledByOneLoad) {
    std::mt19937 rng(7);
    const auto path = dir / "routing.json";
    for (int round = 0; round < 200; ++round) {
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        const std::string text = mutate(kSeeds[0], rng);
        write_bytes(path, text);
        clear_log();
        Rules first;
        ASSERT_NO_THROW(first = lenient_load_routing(path));
        ASSERT_LE(logged().size(), 1u) << "more than one warning per load";
        const bool warned = !logged().empty();
        clear_log();
        EXPECT_EQ(lenient_load_routing(path), first) << testing::PrintToString(text);
        // Text that is not UTF-8 is left as it is, silently.
        if (warned) {
            EXPECT_TRUE(logged().empty()) << testing::PrintToString(text);
        }
        if (HasFailure()) return;
    }
}

}  // namespace
}  // namespace bnk::settings::test
