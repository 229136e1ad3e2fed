#pragma once
// The built-in table of what is known about kernel anti-cheats and the games that use
// them, judged against the product's virtual audio driver; parsed strictly once, on
// first use, and shared read-only. Also the small lookups the scan and safe mode use.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"

namespace bnk::anticheat {

struct SourceLink {
    std::string title;
    std::string url;
};

struct AntiCheatInfo {
    std::string id;
    std::string name;
    std::string vendor;
    std::vector<std::string> services;
    std::vector<std::string> drivers;
    std::vector<std::string> processes;
    std::string testMode;    // "blocks", "allowed", "unknown"
    std::string secureBoot;  // "required", "someGames", "notRequired", "unknown"
    std::string status;      // a key of the statuses
    std::string summary;
    std::string brannock;
    bool verified = false;
    std::string lastChecked;
    std::vector<SourceLink> sources;
};

struct GameInfo {
    std::string id;
    std::string name;
    std::string antiCheat;
    std::vector<std::string> exes;
    std::vector<std::string> installNames;
};

struct CompatTable {
    std::uint32_t schema = 0;
    std::string version;
    std::string updated;
    std::string brannockDriver;
    std::string note;
    std::map<std::string, std::string> statuses;  // ordered by key
    std::vector<AntiCheatInfo> antiCheats;
    std::vector<GameInfo> games;
};

// "The compatibility list does not parse: " and the reader's message with its place.
Result<CompatTable> anticheat_compat_table(std::string_view text);
// The process-wide table; the first call parses the built-in text (a broken one stops
// the process, naming the file).
const CompatTable& compat_table();
// The built-in text as the program carries it.
std::string_view anticheat_compat_json();
// The table written back: the keys in the text's order, `verified` always present.
std::string compat_table_json(const CompatTable& t);

// Derived facts of an entry.
bool blocks_test_mode(const AntiCheatInfo& a);
std::string status_text(const CompatTable& t, const AntiCheatInfo& a);

struct DetectedGame {
    std::string id;
    std::string name;
    bool installed = false;
    bool running = false;
    bool operator==(const DetectedGame&) const = default;
};
// The anti-cheat's games of the table that are installed or running (exact names).
std::vector<DetectedGame> compat_found_games(const CompatTable& t, const AntiCheatInfo& a,
                                             const std::vector<std::string>& installed,
                                             const std::vector<std::string>& running);

// One detected anti-cheat as the warnings name it.
struct AffectedAntiCheat {
    std::string name;
    std::vector<DetectedGame> games;
};
// "VALORANT and League of Legends", "games with BattlEye and Fortnite".
std::string compat_affected_games(const std::vector<AffectedAntiCheat>& detected);
// "", "A", "A and B", "A, B and C".
std::string join_with_and(const std::vector<std::string>& texts);

}  // namespace bnk::anticheat
