#include "stacked/originals.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <mutex>
#include <set>

#include "log/log.hpp"
#include "json/writer.hpp"
#include "platform/clock.hpp"
#include "platform/endpoint_effects.hpp"
#include "settings_files/files.hpp"
#include "settings_files/paths.hpp"
#include "settings_files/text.hpp"
#include "stacked/leveldb.hpp"

namespace bnk::stacked {

namespace {

constexpr std::string_view kSysfxPrefix = "sysfx:";
constexpr std::uint64_t kMaxOriginalsFile = 4ull << 20;

std::mutex& file_lock() {
    static std::mutex m;
    return m;
}

std::string ducking_refused(std::uint32_t code) {
    return fmt::format("The system refused to change the communications setting (error {})", code);
}

constexpr const char* kNoDucking =
    "This system has no setting that turns other sounds down during calls, so there is nothing to change here.";
constexpr const char* kNoSysfx =
    "This system has no enhancements switch on its sound devices, so there is nothing to change here.";

std::string store_error_text(const platform::StoreError& e) {
    switch (e.kind) {
        case platform::StoreRefusal::NoEnumerator: return "Could not open the audio device enumerator: " + e.text;
        case platform::StoreRefusal::NoDevice: return "That device is not connected any more";
        case platform::StoreRefusal::AccessDenied: break;
    }
    return "Only an administrator can change this device's enhancements. Open the device's sound settings and turn "
           "its audio enhancements off.";
}

// Reading refuses repeated keys in any object.
bool has_repeated_key(std::string_view text) {
    std::vector<std::set<std::string>> open;
    bool repeated = false;
    nlohmann::json::parser_callback_t cb = [&](int, nlohmann::json::parse_event_t ev, nlohmann::json& parsed) {
        using E = nlohmann::json::parse_event_t;
        if (ev == E::object_start) open.emplace_back();
        else if (ev == E::object_end && !open.empty()) open.pop_back();
        else if (ev == E::key && !open.empty() && !open.back().insert(parsed.get<std::string>()).second) repeated = true;
        return true;
    };
    const auto v = nlohmann::json::parse(text, cb, false);
    return v.is_discarded() || repeated;
}

std::optional<Change> parse_change(const nlohmann::json& v) {
    if (!v.is_object()) return std::nullopt;
    Change c;
    auto text = [&](const char* key, std::string& out) {
        auto it = v.find(key);
        if (it == v.end() || !it->is_string()) return false;
        out = it->get<std::string>();
        return true;
    };
    if (!text("target", c.target) || !text("label", c.label) || !text("changedAt", c.changedAt)) return std::nullopt;
    if (auto it = v.find("original"); it != v.end() && !it->is_null()) {
        if (it->is_number_unsigned() && it->get<std::uint64_t>() <= UINT32_MAX)
            c.original = static_cast<std::uint32_t>(it->get<std::uint64_t>());
        else if (it->is_number_integer() && !it->is_number_unsigned() && it->get<std::int64_t>() >= 0 &&
                 it->get<std::int64_t>() <= UINT32_MAX)
            c.original = static_cast<std::uint32_t>(it->get<std::int64_t>());
        else
            return std::nullopt;
    }
    return c;
}

// Moves an unreadable file out of the way so the next save does not wipe what it held.
void move_aside(const std::filesystem::path& path) {
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) return;
    for (int i = 0; i < 100; ++i) {
        auto aside = path;
        aside += i == 0 ? ".unreadable" : fmt::format(".unreadable-{}", i);
        if (std::filesystem::exists(std::filesystem::symlink_status(aside, ec))) continue;
        std::filesystem::rename(path, aside, ec);
        if (!ec) log::warn(kStackedLog, "stacked: {} could not be read; kept it as {}", path.string(), aside.string());
        return;
    }
}

// The list for a fix: an existing file that cannot be read is moved aside first.
std::vector<Change> load_for_change() {
    auto path = stacked_originals_path();
    if (!path) return {};
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::symlink_status(*path, ec))) return {};
    auto bytes = read_regular_file(*path, kMaxOriginalsFile);
    if (bytes)
        if (auto list = parse_stacked_originals(*bytes)) return *list;
    move_aside(*path);
    return {};
}

}  // namespace

std::optional<std::filesystem::path> stacked_originals_path() {
    auto dir = settings::app_data_dir();
    if (!dir) return std::nullopt;
    return *dir / std::string(kOriginalsFile);
}

std::optional<std::vector<Change>> parse_stacked_originals(std::string_view text) {
    if (has_repeated_key(text)) return std::nullopt;
    const auto root = nlohmann::json::parse(text, nullptr, false);
    if (root.is_discarded()) return std::nullopt;
    const nlohmann::json* changes = nullptr;
    if (root.is_object()) {
        auto it = root.find("changes");
        if (it == root.end()) return std::nullopt;
        changes = &*it;
    } else if (root.is_array() && root.size() == 1) {
        changes = &root[0];
    }
    if (!changes || !changes->is_array()) return std::nullopt;
    std::vector<Change> out;
    for (const auto& v : *changes) {
        auto c = parse_change(v);
        if (!c) return std::nullopt;
        out.push_back(std::move(*c));
    }
    return out;
}

std::string stacked_originals_text(const std::vector<Change>& list) {
    json::Writer w(json::Layout::Pretty, 512);
    w.begin_object();
    w.key("changes").begin_array();
    for (const auto& c : list) write_change(w, c);
    w.end_array();
    w.end_object();
    return w.take();
}

std::vector<Change> load_stacked_originals() {
    auto path = stacked_originals_path();
    if (!path) return {};
    auto bytes = read_regular_file(*path, kMaxOriginalsFile);
    if (!bytes) return {};
    return parse_stacked_originals(*bytes).value_or(std::vector<Change>{});
}

Status save_stacked_originals(const std::vector<Change>& list) {
    auto path = stacked_originals_path();
    if (!path) return fail("No configuration directory available");
    return settings::write_json_text_atomically(*path, stacked_originals_text(list));
}

bool stacked_record_change(std::vector<Change>& list, const std::string& target, const std::string& label,
                           std::optional<std::uint32_t> original, const std::string& changed_at) {
    for (const auto& c : list)
        if (c.target == target) return false;
    list.push_back({target, label, original, changed_at});
    return true;
}

void stacked_forget_change(std::vector<Change>& list, std::string_view target) {
    std::erase_if(list, [&](const Change& c) { return c.target == target; });
}

std::string stacked_change_stamp() {
    const auto now = platform::clock().system_now();
    const auto whole = std::chrono::time_point_cast<std::chrono::seconds>(now);
    std::string s = settings::local_rfc3339(platform::SystemTime(whole));
    if (s.ends_with("+00:00")) s.replace(s.size() - 6, 6, "Z");
    return s;
}

std::optional<std::uint32_t> read_ducking_preference(platform::EndpointEffects& fx) {
    auto v = fx.read_ducking_preference();
    return v ? *v : std::nullopt;
}

Result<std::string> stacked_apply_fix(platform::EndpointEffects& fx, std::string_view target, const std::string& label) {
    const std::string t(target);
    if (t == "ducking") {
        if (!fx.has_switches()) return fail(kNoDucking);
        std::lock_guard g(file_lock());
        std::vector<Change> list = load_for_change();
        const auto original = read_ducking_preference(fx);
        const bool appended = stacked_record_change(list, t, label, original, stacked_change_stamp());
        if (auto saved = save_stacked_originals(list); !saved) return fail(saved.error());
        if (auto set = fx.set_ducking_preference(3u); !set) {
            if (appended) {
                stacked_forget_change(list, t);
                (void)save_stacked_originals(list);
            }
            return fail(ducking_refused(set.error()));
        }
        return std::string("The system will no longer turn other sounds down during calls.");
    }
    if (t.size() < kSysfxPrefix.size() || !t.starts_with(kSysfxPrefix))
        return fail(fmt::format("Brannock does not know how to change \"{}\"", t));
    if (!fx.has_switches()) return fail(kNoSysfx);
    const std::string id = t.substr(kSysfxPrefix.size());
    std::lock_guard g(file_lock());
    if (auto open = fx.open_store_writable(id); !open) return fail(store_error_text(open.error()));
    std::optional<std::uint32_t> original;
    if (auto v = fx.read_disable_sysfx(id)) original = *v;
    std::vector<Change> list = load_for_change();
    const bool appended = stacked_record_change(list, t, label, original, stacked_change_stamp());
    if (auto saved = save_stacked_originals(list); !saved) return fail(saved.error());
    if (auto set = fx.write_disable_sysfx(id, 1); !set) {
        if (appended) {
            stacked_forget_change(list, t);
            (void)save_stacked_originals(list);
        }
        return fail("The system refused the change: " + set.error());
    }
    return std::string(
        "The system's enhancements are off on the virtual mic. Apps that already record it pick this up the next time "
        "they open it.");
}

Result<std::string> stacked_undo_change(platform::EndpointEffects& fx, std::string_view target) {
    std::lock_guard g(file_lock());
    std::vector<Change> list = load_stacked_originals();
    auto it = std::find_if(list.begin(), list.end(), [&](const Change& c) { return c.target == target; });
    if (it == list.end()) return fail("Brannock did not change that setting");
    const Change change = *it;
    // A record made on another system stays until it can be put back there.
    const bool puts_back = change.target == "ducking" || change.target.starts_with(kSysfxPrefix);
    if (puts_back && !fx.has_switches()) return fail(change.target == "ducking" ? kNoDucking : kNoSysfx);
    if (change.target == "ducking") {
        if (auto set = fx.set_ducking_preference(change.original); !set) return fail(ducking_refused(set.error()));
    } else if (change.target.starts_with(kSysfxPrefix)) {
        const std::string id = change.target.substr(kSysfxPrefix.size());
        if (auto open = fx.open_store_writable(id); !open) return fail(store_error_text(open.error()));
        if (auto set = fx.write_disable_sysfx(id, change.original.value_or(0)); !set)
            return fail("The system refused the change: " + set.error());
    }
    stacked_forget_change(list, change.target);
    if (auto saved = save_stacked_originals(list); !saved) return fail(saved.error());
    return change.label + " is back the way it was.";
}

}  // namespace bnk::stacked
