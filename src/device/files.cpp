/*
 * Saves, loads and compares the microphone's settings as JSON files: the last known good state,
 * named profiles and timestamped backups. The record descriptors tie each struct to its JSON
 * fields; saving turns a record into text and passes it to the atomic writer, and loading reads
 * UTF-8 text and parses it back through the same descriptors. Backups are written as ordinary
 * profiles, then the oldest are pruned. Functions that work by profile name validate it before a
 * path is built from it. File and parse failures come back as error results, except that a bad
 * profile in a listing or a backup that cannot be pruned is only logged.
 */
#include "device/files.hpp"

#include <nlohmann/json.hpp>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cmath>

#include "log/log.hpp"
#include "json/reader_record.hpp"
#include "settings_files/lenient.hpp"
#include "settings_files/files.hpp"
#include "settings_files/text.hpp"

namespace bnk::device {

namespace fs = std::filesystem;

// The three files hold a MicState beside a serial or a name and the time of the save.
const json::RecordDesc<LastKnownGood>& record_descriptor(std::type_identity<LastKnownGood>) {
    static const json::FieldDesc<LastKnownGood> f[] = {
        json::field<&LastKnownGood::serial>("serial", json::Presence::Required),
        json::field<&LastKnownGood::savedAt>("savedAt", json::Presence::Required),
        json::field<&LastKnownGood::state>("state", json::Presence::Required),
    };
    // Static, like the field table it is built on, because callers receive a reference that must
    // outlive the call. The count in the text is written by hand, so it has to change together
    // with the table.
    static const json::RecordDesc<LastKnownGood> d{"struct LastKnownGood", "struct LastKnownGood with 3 elements",
                                                   [] { return LastKnownGood{}; }, f};
    return d;
}

const json::RecordDesc<Profile>& record_descriptor(std::type_identity<Profile>) {
    static const json::FieldDesc<Profile> f[] = {
        json::field<&Profile::name>("name", json::Presence::Required),
        json::field<&Profile::savedAt>("savedAt", json::Presence::Required),
        json::field<&Profile::state>("state", json::Presence::Required),
    };
    static const json::RecordDesc<Profile> d{"struct Profile", "struct Profile with 3 elements", [] { return Profile{}; },
                                             f};
    return d;
}

namespace {

// The atomic writer's texts begin "Could not ..."; these files' messages begin in lower case.
std::string lower_first(std::string s) {
    // Only an ASCII capital is changed, so "Could not write" becomes "could not write", while an
    // empty text or one starting with any other byte passes through untouched.
    if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
    return s;
}

// Builds the sort key for profile names. The root locale keeps the result the same whatever
// language the system uses; under Turkish rules, for instance, "I" would not become "i".
std::string lower_unicode(std::string_view s) {
    auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<std::int32_t>(s.size())));
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

// Unknown means the path could not be examined, for example because a parent folder denies access.
// Callers choose how to treat it: loading the last known good state still tries to read, while the
// profile functions go on only when the answer is There.
enum class FilePresence { Missing, There, Unknown };
FilePresence file_presence(const fs::path& p, std::string& error) {
    std::error_code ec;
    const auto st = fs::status(p, ec);
    // Tested before the error code, because a missing file may set that code as well and would
    // otherwise be reported as Unknown.
    if (st.type() == fs::file_type::not_found) return FilePresence::Missing;
    if (ec) {
        error = ec.message();
        return FilePresence::Unknown;
    }
    return FilePresence::There;
}

}  // namespace

std::string utc_now_text() { return settings::utc_rfc3339(platform::clock().system_now()); }

// Compares a saved value with a live one, recursing through objects so that the number tolerance
// also applies to nested members.
bool values_match(const nlohmann::json& a, const nlohmann::json& b) {
    if (a.is_number() && b.is_number()) {
        const double x = a.get<double>(), y = b.get<double>();
        // The tolerance is absolute up to magnitude 1 and relative above it. For 1000 and 1000.05
        // the limit is about 0.1, so they match; for 0.5 and 0.5002 it is 0.0001, so they differ.
        return std::fabs(x - y) <= 0.0001 * std::max({1.0, std::fabs(x), std::fabs(y)});
    }
    if (a.is_object() && b.is_object()) {
        // With equal sizes, finding each key of a in b proves that the key sets are the same, so b
        // needs no second pass.
        if (a.size() != b.size()) return false;
        for (auto it = a.begin(); it != a.end(); ++it) {
            auto other = b.find(it.key());
            if (other == b.end() || !values_match(it.value(), *other)) return false;
        }
        return true;
    }
    if (a.type() != b.type()) return false;
    // Arrays end up here too, so numbers inside an array are compared without the tolerance.
    return a == b;
}

// ---- last-known-good ---------------------------------------------------------------------------

std::string last_known_good_text(const LastKnownGood& r) { return json::record_text(r, json::Layout::Pretty, 8192); }

json::ReadResult<LastKnownGood> parse_last_known_good(std::string_view text) {
    return json::read_text_document<LastKnownGood>(text,
                                                   [](json::TextReader& r) { return json::Codec<LastKnownGood>::text(r); });
}

Status write_last_known_good(const fs::path& folder, const MicState& live, std::string saved_at) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fail("could not create " + settings::path_text(folder) + ": " + ec.message());
    LastKnownGood rec{live.serial, std::move(saved_at), live};
    // The copy describes settings rather than a live connection, so both flags are cleared in the
    // record and the caller's state is left alone.
    rec.state.connected = false;
    rec.state.hwWritesEnabled = false;
    std::string text;
    // Serialising can throw; catching it here keeps the promise that failures arrive as a Status.
    try {
        text = last_known_good_text(rec);
    } catch (const std::exception& e) {
        return fail(std::string("could not serialise last-known-good: ") + e.what());
    }
    auto written = settings::write_json_text_atomically(folder / "last-known-good.json", text);
    if (!written) return fail(lower_first(written.error()));
    return {};
}

Result<std::optional<LastKnownGood>> load_last_known_good(const fs::path& folder) {
    const fs::path path = folder / "last-known-good.json";
    std::string error;
    // Only a file known to be missing counts as "nothing saved yet". If its presence is Unknown
    // the read goes ahead, and a failure there is reported as an error rather than mistaken for a
    // first run.
    if (file_presence(path, error) == FilePresence::Missing) return std::optional<LastKnownGood>{};
    auto text = settings::read_utf8_file(path);
    if (!text) return fail("could not read " + settings::path_text(path) + ": " + text.error());
    auto rec = parse_last_known_good(*text);
    // Kept beside itself, so that the next save of the mic's state does not destroy it.
    if (!rec)
        return fail(settings::path_text(path) + " is not a valid last-known-good file: " + rec.error().text() +
                    settings::keep_unusable_file(path));
    return std::optional<LastKnownGood>(std::move(*rec));
}

std::vector<std::string> differing_paths(MicState saved, const MicState& live) {
    // Taken by value so that the firmware can be overwritten here: a firmware update alone then
    // doesn't show up as a difference. The walk follows the saved paths, so a path that exists
    // only in the live state is not reported.
    saved.firmware = live.firmware;
    std::vector<std::string> out;
    for (const auto& [path, value] : saved.path_values()) {
        const auto have = live.path_value(path);
        if (!have || !values_match(*have, value)) out.push_back(path);
    }
    return out;
}

// ---- profiles ----------------------------------------------------------------------------------

std::string profile_json(const Profile& p) { return json::record_text(p, json::Layout::Compact, 4096); }

// Shared by saving, renaming and backups. It creates the parent folder first, so callers need not
// prepare it.
Status write_profile_file(const fs::path& path, const Profile& p) {
    const fs::path folder = path.parent_path();
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fail("could not create " + settings::path_text(folder) + ": " + ec.message());
    std::string text;
    try {
        text = json::record_text(p, json::Layout::Pretty, 8192);
    } catch (const std::exception& e) {
        return fail(std::string("could not serialise profile: ") + e.what());
    }
    auto written = settings::write_json_text_atomically(path, text);
    if (!written) return fail(lower_first(written.error()));
    return {};
}

Result<Profile> read_profile_file(const fs::path& path) {
    auto text = settings::read_utf8_file(path);
    if (!text) return fail("could not read " + settings::path_text(path) + ": " + text.error());
    auto rec = json::read_text_document<Profile>(*text,
                                                 [](json::TextReader& r) { return json::Codec<Profile>::text(r); });
    if (!rec) return fail(settings::path_text(path) + " is not a valid profile: " + rec.error().text());
    return std::move(*rec);
}

nlohmann::json profile_summaries(const std::vector<Profile>& list) {
    // Starts as an explicit array so that an empty list gives [] and not null.
    auto out = nlohmann::json::array();
    for (const auto& p : list) out.push_back({{"name", p.name}, {"savedAt", p.savedAt}});
    return out;
}

Result<std::vector<Profile>> list_device_profiles(const fs::path& folder) {
    std::vector<Profile> out;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) {
        // A folder that doesn't exist yet simply means no profiles, not a failure.
        if (ec == std::errc::no_such_file_or_directory) return out;
        return fail("could not list " + settings::path_text(folder) + ": " + ec.message());
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return fail("could not list " + settings::path_text(folder) + ": " + ec.message());
        const fs::path& p = it->path();
        if (p.extension() != ".json") continue;
        auto prof = read_profile_file(p);
        if (!prof) {
            log::warn(kProfilesTarget, "skipping profile: {}", prof.error());
            continue;
        }
        const std::string stem = p.stem().string();
        // The file's stem overrides the name stored inside, because loading, deleting and renaming
        // find a profile by its name plus ".json". A file copied by hand to "Desk.json" is
        // therefore listed as "Desk". A stem that is not valid UTF-8 can't be used as text, so the
        // stored name stays.
        if (settings::is_valid_utf8(stem)) prof->name = stem;
        out.push_back(std::move(*prof));
    }
    std::vector<std::pair<std::string, std::size_t>> keys;
    // Each name is lower-cased once and paired with its index, which avoids repeating the
    // conversion in every comparison. The sort is stable, so "Mic" and "mic" keep the order in
    // which the folder listed them.
    for (std::size_t i = 0; i < out.size(); ++i) keys.emplace_back(lower_unicode(out[i].name), i);
    std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<Profile> sorted;
    sorted.reserve(out.size());
    // Each index occurs exactly once in keys, so no profile is moved from twice.
    for (const auto& k : keys) sorted.push_back(std::move(out[k.second]));
    return sorted;
}

namespace {
std::string no_profile(std::string_view name) { return "no profile named \"" + std::string(name) + "\""; }
}  // namespace

Result<Profile> load_device_profile(const fs::path& folder, std::string_view name) {
    // The path is built from the validator's result, not from the caller's raw text; keep that
    // order when changing this.
    auto checked = settings::validate_profile_name(name);
    if (!checked) return fail(checked.error());
    const fs::path path = folder / (*checked + ".json");
    std::string error;
    if (file_presence(path, error) != FilePresence::There) return fail(no_profile(*checked));
    return read_profile_file(path);
}

Status delete_device_profile(const fs::path& folder, std::string_view name) {
    auto checked = settings::validate_profile_name(name);
    if (!checked) return fail(checked.error());
    const fs::path path = folder / (*checked + ".json");
    std::string error;
    if (file_presence(path, error) != FilePresence::There) return fail(no_profile(*checked));
    std::error_code ec;
    // remove returns false without an error when the file vanished after the check above, hence
    // the "it is gone" text.
    if (!fs::remove(path, ec) || ec)
        return fail("could not delete " + settings::path_text(path) + ": " + (ec ? ec.message() : "it is gone"));
    return {};
}

// Writes the profile under the new name first and removes the old file last, so a failed write
// leaves the original in place. If only the removal fails, both files exist and the error says so.
// The saved time is kept.
Result<Profile> rename_device_profile(const fs::path& folder, std::string_view name, std::string_view new_name) {
    auto from = settings::validate_profile_name(name);
    if (!from) return fail(from.error());
    auto to = settings::validate_profile_name(new_name);
    if (!to) return fail(to.error());
    const fs::path source = folder / (*from + ".json");
    const fs::path target = folder / (*to + ".json");
    std::string error;
    if (file_presence(source, error) != FilePresence::There) return fail(no_profile(*from));
    // Here names that differ in case are different files: a rename never replaces
    // another profile's file, only its own (on a folder that ignores case, the same file).
    std::error_code ec;
    // On a folder that ignores case, "mic.json" and "Mic.json" are one file, which equivalent
    // detects although the paths differ. Such a rename must not be refused as a name clash.
    const bool same_file = source == target || fs::equivalent(source, target, ec);
    if (!same_file && file_presence(target, error) == FilePresence::There)
        return fail("a profile named \"" + *to + "\" already exists");
    auto prof = read_profile_file(source);
    if (!prof) return std::unexpected(prof.error());
    prof->name = *to;
    if (auto w = write_profile_file(target, *prof); !w) return std::unexpected(w.error());
    // Removing the source when both paths lead to the same file would delete the profile just
    // written.
    if (source.filename() != target.filename() && !same_file) {
        ec.clear();
        if (!fs::remove(source, ec) || ec)
            return fail("could not remove " + settings::path_text(source) + ": " + (ec ? ec.message() : "it is gone"));
    }
    return std::move(*prof);
}

// ---- automatic backups -------------------------------------------------------------------------

std::string backup_stem(std::string_view serial) {
    std::string out;
    for (char c : serial)
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) out += c;
    return out.empty() ? "unknown" : out;
}

// Decides which files pruning may delete, so the match is strict. In
// "AB1234-20240307T090501Z.json" the last 22 characters are the tail and "AB1234" is the prefix;
// "my-mic.json" is too short and is left alone.
bool is_backup_file_name(std::string_view name) {
    // {letters/digits}+ "-" 8 digits "T" 6 digits "Z" ".json"
    constexpr std::size_t kTail = 1 + 8 + 1 + 6 + 1 + 5;
    // Demands at least one prefix character and also keeps the unsigned subtraction below from
    // wrapping around.
    if (name.size() <= kTail) return false;
    const std::string_view prefix = name.substr(0, name.size() - kTail);
    const std::string_view tail = name.substr(name.size() - kTail);
    auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (!std::all_of(prefix.begin(), prefix.end(), alnum)) return false;
    if (tail[0] != '-' || tail[9] != 'T' || tail[16] != 'Z' || tail.substr(17) != ".json") return false;
    for (std::size_t i = 1; i < 9; ++i)
        if (!digit(tail[i])) return false;
    for (std::size_t i = 10; i < 16; ++i)
        if (!digit(tail[i])) return false;
    return true;
}

// Saves first and prunes second, so a failed write never costs an older backup. An error from
// listing the folder can still be returned after the new file has been written.
Result<fs::path> write_backup(const fs::path& folder, const MicState& live, platform::SystemTime now) {
    const std::string saved_at = settings::utc_rfc3339(now);
    const fs::path path = folder / (backup_stem(live.serial) + "-" + settings::utc_compact_stamp(now) + ".json");
    if (auto w = write_profile_file(path, Profile{"backup " + saved_at, saved_at, live}); !w)
        return std::unexpected(w.error());

    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) {
        if (ec == std::errc::no_such_file_or_directory) return path;
        return fail("could not list " + settings::path_text(folder) + ": " + ec.message());
    }
    std::vector<std::pair<std::string, fs::path>> backups;  // (stamp, path) in listing order
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return fail("could not list " + settings::path_text(folder) + ": " + ec.message());
        std::error_code tec;
        // symlink_status does not follow links, so a link is never counted or pruned, even if its
        // name fits.
        const auto st = it->symlink_status(tec);
        if (tec || st.type() != fs::file_type::regular) continue;
        const std::string name = it->path().filename().string();
        if (!settings::is_valid_utf8(name) || !is_backup_file_name(name)) continue;
        // The prefix cannot contain "-", so the last one stands right before the stamp. The key
        // drops the serial: backups of different microphones in this folder share one limit.
        backups.emplace_back(name.substr(name.rfind('-') + 1), it->path());
    }
    // Stamps have a fixed width and run from year to second, so descending text order is newest
    // first.
    std::stable_sort(backups.begin(), backups.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    // With 23 backups, indexes 20 to 22 are removed, the three oldest. A failed removal is only
    // logged, since the new backup is already on disk.
    for (std::size_t i = kBackupsKept; i < backups.size(); ++i) {
        std::error_code rec;
        fs::remove(backups[i].second, rec);
        if (rec) log::warn(kProfilesTarget, "could not prune backup {}: {}", settings::path_text(backups[i].second), rec.message());
    }
    return path;
}

}  // namespace bnk::device
