/*
 * Parses the built-in compatibility list into a CompatTable, writes a table back as JSON and
 * answers lookups on it. The record descriptors tell the shared JSON reader which key fills which
 * member; `anticheat_compat_table` reads with them, and `compat_table` does so once and keeps the
 * result for the whole process. `compat_found_games` matches names found on the machine against
 * the games of one anti-cheat, and `compat_affected_games` turns such matches into a phrase. Apart
 * from that one constant table, the functions work only on what they are given.
 */
#include "anticheat/compat.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "crash/crash_report.hpp"
#include "json/reader_map.hpp"
#include "json/reader_record.hpp"
#include "json/writer.hpp"
#include "platform/audio.hpp"

namespace bnk::anticheat {

namespace bj = bnk::json;
using bj::Presence;

// The argument is an empty tag that selects the overload by type. The field array and the
// descriptor are static, so the returned reference stays valid.
const bj::RecordDesc<SourceLink>& record_descriptor(std::type_identity<SourceLink>) {
    static const bj::FieldDesc<SourceLink> fields[] = {
        bj::field<&SourceLink::title>("title", Presence::Required),
        bj::field<&SourceLink::url>("url", Presence::Required),
    };
    // The count in the second text is written by hand and has to follow the number of entries in
    // `fields`; the same holds for the descriptors below.
    static const bj::RecordDesc<SourceLink> desc{"struct SourceLink", "struct SourceLink with 2 elements",
                                                 [] { return SourceLink{}; }, fields};
    return desc;
}

const bj::RecordDesc<AntiCheatInfo>& record_descriptor(std::type_identity<AntiCheatInfo>) {
    // Only `verified` may be missing from the text. It then keeps the false of a fresh record, so
    // an entry that says nothing counts as not verified.
    static const bj::FieldDesc<AntiCheatInfo> fields[] = {
        bj::field<&AntiCheatInfo::id>("id", Presence::Required),
        bj::field<&AntiCheatInfo::name>("name", Presence::Required),
        bj::field<&AntiCheatInfo::vendor>("vendor", Presence::Required),
        bj::field<&AntiCheatInfo::services>("services", Presence::Required),
        bj::field<&AntiCheatInfo::drivers>("drivers", Presence::Required),
        bj::field<&AntiCheatInfo::processes>("processes", Presence::Required),
        bj::field<&AntiCheatInfo::testMode>("testMode", Presence::Required),
        bj::field<&AntiCheatInfo::secureBoot>("secureBoot", Presence::Required),
        bj::field<&AntiCheatInfo::status>("status", Presence::Required),
        bj::field<&AntiCheatInfo::summary>("summary", Presence::Required),
        bj::field<&AntiCheatInfo::brannock>("brannock", Presence::Required),
        bj::field<&AntiCheatInfo::verified>("verified", Presence::Defaulted),
        bj::field<&AntiCheatInfo::lastChecked>("lastChecked", Presence::Required),
        bj::field<&AntiCheatInfo::sources>("sources", Presence::Required),
    };
    static const bj::RecordDesc<AntiCheatInfo> desc{"struct AntiCheatInfo", "struct AntiCheatInfo with 14 elements",
                                                    [] { return AntiCheatInfo{}; }, fields};
    return desc;
}

// `antiCheat` holds the `id` of an AntiCheatInfo. Nothing here checks that the id exists; a game
// naming an unknown one parses, but compat_found_games does not return it for any entry of the
// table.
const bj::RecordDesc<GameInfo>& record_descriptor(std::type_identity<GameInfo>) {
    static const bj::FieldDesc<GameInfo> fields[] = {
        bj::field<&GameInfo::id>("id", Presence::Required),
        bj::field<&GameInfo::name>("name", Presence::Required),
        bj::field<&GameInfo::antiCheat>("antiCheat", Presence::Required),
        bj::field<&GameInfo::exes>("exes", Presence::Required),
        bj::field<&GameInfo::installNames>("installNames", Presence::Required),
    };
    static const bj::RecordDesc<GameInfo> desc{"struct GameInfo", "struct GameInfo with 5 elements",
                                               [] { return GameInfo{}; }, fields};
    return desc;
}

// The outermost record. Its fields are all required, so even a list without games needs the
// "games" key with an empty array.
const bj::RecordDesc<CompatTable>& record_descriptor(std::type_identity<CompatTable>) {
    static const bj::FieldDesc<CompatTable> fields[] = {
        bj::field<&CompatTable::schema>("schema", Presence::Required),
        bj::field<&CompatTable::version>("version", Presence::Required),
        bj::field<&CompatTable::updated>("updated", Presence::Required),
        bj::field<&CompatTable::brannockDriver>("brannockDriver", Presence::Required),
        bj::field<&CompatTable::note>("note", Presence::Required),
        bj::field<&CompatTable::statuses>("statuses", Presence::Required),
        bj::field<&CompatTable::antiCheats>("antiCheats", Presence::Required),
        bj::field<&CompatTable::games>("games", Presence::Required),
    };
    static const bj::RecordDesc<CompatTable> desc{"struct CompatTable", "struct CompatTable with 8 elements",
                                                  [] { return CompatTable{}; }, fields};
    return desc;
}

// Works on any text and leaves the shared table alone; a failure comes back as a Result for the
// caller to handle.
Result<CompatTable> anticheat_compat_table(std::string_view text) {
    auto r = bj::read_text_document<CompatTable>(
        text, [](bj::TextReader& t) { return bj::read_record_text(t, bj::descriptor_of<CompatTable>()); });
    if (!r) return fail("The compatibility list does not parse: " + r.error().text());
    return std::move(*r);
}

const CompatTable& compat_table() {
    // The language runs this initialiser once, even when several threads make the first call
    // together. Later calls return the same constant object, so references to its entries stay
    // valid while the process runs.
    static const CompatTable table = [] {
        auto t = anticheat_compat_table(anticheat_compat_json());
        // The next line dereferences `t`, so this relies on fatal_error not returning.
        if (!t) crash::fatal_error("resources/compat/anticheat.json: " + t.error());
        return std::move(*t);
    }();
    return table;
}

namespace {

// An empty list is written as [] and not left out, because the reader requires these keys.
void list(bj::Writer& w, std::string_view key, const std::vector<std::string>& v) {
    w.key(key).begin_array();
    for (const auto& s : v) w.str(s);
    w.end_array();
}

}  // namespace

// The keys are written out by hand, separately from the descriptors. A field added to a struct
// needs a line here as well, or it is missing from the JSON.
std::string compat_table_json(const CompatTable& t) {
    bj::Writer w;
    w.begin_object();
    w.key("schema").u64(t.schema);
    w.key("version").str(t.version);
    w.key("updated").str(t.updated);
    w.key("brannockDriver").str(t.brannockDriver);
    w.key("note").str(t.note);
    w.key("statuses").begin_object();
    // The map yields its keys sorted, so the statuses come out in key order whatever order they
    // were read in.
    for (const auto& [k, v] : t.statuses) w.key(k).str(v);
    w.end_object();
    w.key("antiCheats").begin_array();
    for (const auto& a : t.antiCheats) {
        w.begin_object();
        w.key("id").str(a.id);
        w.key("name").str(a.name);
        w.key("vendor").str(a.vendor);
        list(w, "services", a.services);
        list(w, "drivers", a.drivers);
        list(w, "processes", a.processes);
        w.key("testMode").str(a.testMode);
        w.key("secureBoot").str(a.secureBoot);
        w.key("status").str(a.status);
        w.key("summary").str(a.summary);
        w.key("brannock").str(a.brannock);
        w.key("verified").boolean(a.verified);
        w.key("lastChecked").str(a.lastChecked);
        w.key("sources").begin_array();
        for (const auto& s : a.sources) w.begin_object().key("title").str(s.title).key("url").str(s.url).end_object();
        w.end_array();
        w.end_object();
    }
    w.end_array();
    w.key("games").begin_array();
    for (const auto& g : t.games) {
        w.begin_object();
        w.key("id").str(g.id);
        w.key("name").str(g.name);
        w.key("antiCheat").str(g.antiCheat);
        list(w, "exes", g.exes);
        list(w, "installNames", g.installNames);
        w.end_object();
    }
    w.end_array();
    w.end_object();
    return w.take();
}

// Either fact is enough, since Windows does not allow test signing while Secure Boot is on.
// "unknown" with "required" gives true; "unknown" with "someGames" gives false, so a missing
// answer does not count as blocking.
bool blocks_test_mode(const AntiCheatInfo& a) { return a.testMode == "blocks" || a.secureBoot == "required"; }

std::string status_text(const CompatTable& t, const AntiCheatInfo& a) {
    auto it = t.statuses.find(a.status);
    // A status without an entry gives an empty text, not an error. A lookup with [] would not
    // compile on the constant map and would otherwise insert the key.
    return it == t.statuses.end() ? std::string() : it->second;
}

std::vector<DetectedGame> compat_found_games(const CompatTable& t, const AntiCheatInfo& a,
                                             const std::vector<std::string>& installed,
                                             const std::vector<std::string>& running) {
    // Exact comparison, including letter case; an empty list on either side gives false.
    auto any_in = [](const std::vector<std::string>& mine, const std::vector<std::string>& found) {
        return std::any_of(mine.begin(), mine.end(),
                           [&](const std::string& n) { return std::find(found.begin(), found.end(), n) != found.end(); });
    };
    // A running program under either form of its name ("game" for "game.exe").
    auto any_running = [](const std::vector<std::string>& mine, const std::vector<std::string>& found) {
        return std::any_of(mine.begin(), mine.end(), [&](const std::string& n) { return platform::lists_app(found, n); });
    };
    std::vector<DetectedGame> out;
    for (const auto& g : t.games) {
        if (g.antiCheat != a.id) continue;
        // With installNames {"Game A"}, exes {"a.exe"}, installed {"Game A"} and nothing running,
        // the flags are true and false and the game is kept. With installed {"game a"} both are
        // false and it is dropped. Results follow the table's order.
        DetectedGame d{g.id, g.name, any_in(g.installNames, installed), any_running(g.exes, running)};
        if (d.installed || d.running) out.push_back(std::move(d));
    }
    return out;
}

std::string compat_affected_games(const std::vector<AffectedAntiCheat>& detected) {
    std::vector<std::string> names;
    auto add = [&](std::string n) {
        // Looks only at the last name, so just neighbouring repeats merge: A, A, B becomes "A and
        // B", while A, B, A stays "A, B and A".
        if (names.empty() || names.back() != n) names.push_back(std::move(n));
    };
    for (const auto& a : detected) {
        // An anti-cheat found without any of its games is still named through this phrase, so it
        // does not vanish from the warning.
        if (a.games.empty()) add("games with " + a.name);
        for (const auto& g : a.games) add(g.name);
    }
    return join_with_and(names);
}

std::string join_with_and(const std::vector<std::string>& texts) {
    // Guards front(), which is undefined on an empty vector.
    if (texts.empty()) return {};
    std::string out = texts.front();
    // The last text is joined with " and ", earlier ones with a comma. For A, B, C: i = 1 gives 2
    // of 3 and adds ", B"; i = 2 gives 3 of 3 and adds " and C".
    for (std::size_t i = 1; i < texts.size(); ++i) out += (i + 1 == texts.size() ? " and " : ", ") + texts[i];
    return out;
}

}  // namespace bnk::anticheat
