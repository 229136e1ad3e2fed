/*
 * Keeps a process-wide register of file names and their top-level members, and judges from it
 * whether a parsed value can belong to the file it was found in. Registration has to come before
 * the checks, since an unregistered name is never refused. The same lists later serve to collect
 * members that loaded records have but the register lacks.
 */
#include "settings_files/record_members.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <nlohmann/json.hpp>

namespace bnk::settings {

namespace {

using Members = std::vector<std::string>;

// The functions below hold m for as long as they touch the other fields, and hand out copies.
// std::less<> lets a string_view be looked up without building a string.
struct Registered {
    std::mutex m;
    std::map<std::string, Members, std::less<>> files;  // sorted by name
    std::set<std::string, std::less<>> others;          // module files that are not object records
    std::vector<std::string> unlisted;
};

// Never destroyed: modules load and save from static objects' destructors too.
Registered& registered() {
    static Registered* r = new Registered;
    return *r;
}

bool holds(const Members& members, std::string_view key) {
    return std::find(members.begin(), members.end(), key) != members.end();
}

}  // namespace

void register_record_file(RecordFile f) {
    Registered& r = registered();
    std::lock_guard g(r.m);
    // A second registration replaces the whole member list; the two are not merged.
    r.files.insert_or_assign(std::string(f.file), std::move(f.members));
}

void register_module_file(std::string_view name) {
    Registered& r = registered();
    std::lock_guard g(r.m);
    r.others.emplace(name);
}

bool is_module_file(std::string_view name) {
    Registered& r = registered();
    std::lock_guard g(r.m);
    return r.files.find(name) != r.files.end() || r.others.find(name) != r.others.end();
}

std::vector<std::string> object_record_files() {
    Registered& r = registered();
    std::lock_guard g(r.m);
    std::vector<std::string> names;
    names.reserve(r.files.size());
    for (const auto& entry : r.files) names.push_back(entry.first);
    return names;
}

bool is_object_record_file(std::string_view name) {
    Registered& r = registered();
    std::lock_guard g(r.m);
    return r.files.find(name) != r.files.end();
}

std::optional<std::string> wrong_record_reason(std::string_view name, const nlohmann::json& value) {
    Registered& r = registered();
    std::lock_guard g(r.m);
    const auto own = r.files.find(name);
    if (own == r.files.end()) return std::nullopt;
    const Members& mine_list = own->second;
    // A non-empty array may be the record in sequence form, one element per member; an
    // empty or a longer one is not the record.
    if (value.is_array() && !value.empty() && value.size() <= mine_list.size()) return std::nullopt;
    if (!value.is_object()) return "does not hold a JSON object";
    // An empty object names no members, so nothing in it points to another file.
    if (value.empty()) return std::nullopt;
    std::size_t mine = 0;
    for (auto it = value.begin(); it != value.end(); ++it)
        if (holds(mine_list, it.key())) ++mine;
    if (mine == 0) return "holds none of its own settings";
    // Members that both files have say nothing about whose content this is, so they count for this
    // file only. If this file has gain and mode, another has gain, rate and size, and the value
    // holds gain, rate and size, then mine is 1 and theirs is 2: refused. With just gain and rate
    // it is 1 to 1, and a tie is accepted. Files are tried in name order, so the first one to
    // exceed mine is the one named.
    for (auto other = r.files.begin(); other != r.files.end(); ++other) {
        if (other == own) continue;
        std::size_t theirs = 0;
        for (auto it = value.begin(); it != value.end(); ++it)
            if (holds(other->second, it.key()) && !holds(mine_list, it.key())) ++theirs;
        if (theirs > mine) return "holds the settings of " + other->first;
    }
    return std::nullopt;
}

void note_record_members(std::string_view name, const std::vector<std::string>& members) {
    Registered& r = registered();
    std::lock_guard g(r.m);
    const auto own = r.files.find(name);
    if (own == r.files.end()) return;
    for (const std::string& m : members) {
        if (holds(own->second, m)) continue;
        std::string entry = std::string(name) + ": " + m;
        // Loading the same file again adds nothing: each entry is kept once, in the order first
        // seen.
        if (std::find(r.unlisted.begin(), r.unlisted.end(), entry) == r.unlisted.end())
            r.unlisted.push_back(std::move(entry));
    }
}

std::vector<std::string> unlisted_record_members() {
    Registered& r = registered();
    std::lock_guard g(r.m);
    return r.unlisted;
}

}  // namespace bnk::settings
