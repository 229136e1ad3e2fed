/*
 * Applies and undoes fixes to system sound settings, and keeps a file of what each setting held
 * before. stacked_apply_fix loads the list, records the original value, saves, and only then
 * changes the system; stacked_undo_change writes the original back first and drops the record
 * afterwards. In that order, a failure part way leaves a record on disk rather than a changed
 * setting with no way back. The two share one lock over the whole load, edit and save. Loading
 * goes through a strict parser, with a settling step for a file that it refuses.
 */
#include "stacked/originals.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <mutex>
#include <set>

#include "json/excerpt.hpp"
#include "log/log.hpp"
#include "json/reader_record.hpp"
#include "platform/clock.hpp"
#include "platform/endpoint_effects.hpp"
#include "settings_files/described_record.hpp"
#include "settings_files/files.hpp"
#include "settings_files/lenient.hpp"
#include "settings_files/paths.hpp"
#include "settings_files/text.hpp"
#include "stacked/leveldb.hpp"

namespace bnk::stacked {

// A change names its target, label and time; "original" may be absent or null (nothing was
// set before the fix).
const json::RecordDesc<Change>& record_descriptor(std::type_identity<Change>) {
    using json::field;
    using json::Presence;
    static const json::FieldDesc<Change> fields[] = {
        field<&Change::target>("target", Presence::Required),
        field<&Change::label>("label", Presence::Required),
        field<&Change::original>("original", Presence::Defaulted),
        field<&Change::changedAt>("changedAt", Presence::Required),
    };
    // A change is accepted as an object only, unlike the file's own record further down, which
    // leaves this argument out.
    static const json::RecordDesc<Change> desc{"struct Change", "", [] { return Change{}; }, fields,
                                               json::Forms::ObjectOnly};
    return desc;
}

namespace {

// A target is either "ducking" or this prefix followed by an endpoint id: "sysfx:abc" means the
// endpoint "abc".
constexpr std::string_view kSysfxPrefix = "sysfx:";
constexpr std::uint64_t kMaxOriginalsFile = 4ull << 20;

// Guards the originals file within this process. load_stacked_originals and save_stacked_originals
// do not take it themselves, so a caller that edits the list must hold it from the load to the
// save, or a change recorded in between is lost. It is not recursive: code that holds it must not
// call stacked_apply_fix or stacked_undo_change.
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

// Access denied leaves the switch for the shared return at the end, which tells the user what to
// do by hand and leaves out the store's own text.
std::string store_error_text(const platform::StoreError& e) {
    switch (e.kind) {
        case platform::StoreRefusal::NoEnumerator: return "Could not open the audio device enumerator: " + e.text;
        case platform::StoreRefusal::NoDevice: return "That device is not connected any more";
        case platform::StoreRefusal::AccessDenied: break;
    }
    return "Only an administrator can change this device's enhancements. Open the device's sound settings and turn "
           "its audio enhancements off.";
}

// The file's value tree; none when it is no JSON or repeats a key in any object.
std::optional<nlohmann::json> parse_without_repeats(std::string_view text) {
    // One set of keys for each object that is still open, innermost last.
    // {"a":{"x":1},"b":{"x":2}} passes because each "x" lands in its own set; {"a":1,"a":2} is
    // refused. The check has to run during the parse, since the finished tree holds a key once and
    // no longer shows the repeat.
    std::vector<std::set<std::string>> open;
    bool repeated = false;
    nlohmann::json::parser_callback_t cb = [&](int, nlohmann::json::parse_event_t ev, nlohmann::json& parsed) {
        using E = nlohmann::json::parse_event_t;
        if (ev == E::object_start) open.emplace_back();
        else if (ev == E::object_end && !open.empty()) open.pop_back();
        else if (ev == E::key && !open.empty() && !open.back().insert(parsed.get<std::string>()).second) repeated = true;
        // True keeps the value in the tree; the callback only watches and filters nothing.
        return true;
    };
    auto v = nlohmann::json::parse(text, cb, false);
    if (v.is_discarded() || repeated) return std::nullopt;
    return v;
}

// The whole file: {"changes": [...]}, or the array holding just that list.
struct OriginalsFileRecord {
    std::vector<Change> changes;
};

const json::RecordDesc<OriginalsFileRecord>& record_descriptor(std::type_identity<OriginalsFileRecord>) {
    static const json::FieldDesc<OriginalsFileRecord> fields[] = {
        json::field<&OriginalsFileRecord::changes>("changes", json::Presence::Required),
    };
    static const json::RecordDesc<OriginalsFileRecord> desc{"struct StackedOriginals",
                                                            "struct StackedOriginals with 1 element",
                                                            [] { return OriginalsFileRecord{}; }, fields};
    return desc;
}

}  // namespace

}  // namespace bnk::stacked

// Ties the record to the settings files' reader, which load_stacked_originals uses through
// settle_refused_file. The specialization must stand before that first use and outside
// bnk::stacked, which is why the namespace is closed and opened again around it.
template <>
struct bnk::settings::JsonRecord<bnk::stacked::OriginalsFileRecord>
    : DescribedRecord<bnk::stacked::OriginalsFileRecord> {};

namespace bnk::stacked {

// Nothing when there is no application data folder; loading then gives an empty list, while saving
// fails with a message.
std::optional<std::filesystem::path> stacked_originals_path() {
    auto dir = settings::app_data_dir();
    if (!dir) return std::nullopt;
    return *dir / std::string(kOriginalsFile);
}

// All or nothing: text that is no JSON, repeats a key or does not fit the record gives no list at
// all. Keeping the readable part is left to load_stacked_originals.
std::optional<std::vector<Change>> parse_stacked_originals(std::string_view text) {
    const auto root = parse_without_repeats(text);
    if (!root) return std::nullopt;
    auto file = json::Codec<OriginalsFileRecord>::value(*root);
    if (!file) return std::nullopt;
    return std::move(file->changes);
}

std::string stacked_originals_text(const std::vector<Change>& list) {
    return json::record_text(OriginalsFileRecord{list}, json::Layout::Pretty, 512);
}

void write_change(json::Writer& w, const Change& c) { json::Codec<Change>::write(w, c); }

// A file its strict reader refuses keeps what reads (the changes are what lets the user's
// settings be put back) and is settled once.
std::vector<Change> load_stacked_originals() {
    auto path = stacked_originals_path();
    if (!path) return {};
    std::error_code ec;
    // The link itself is examined, not its target, so a dangling link counts as present and goes
    // on to the refusal path. A path with nothing there is the normal first run and gives an empty
    // list.
    if (!std::filesystem::exists(std::filesystem::symlink_status(*path, ec))) return {};
    std::string refusal = "the file could not be read";
    // The bytes are gone before the file is settled, which reads it again.
    if (auto bytes = read_regular_file(*path, kMaxOriginalsFile)) {
        if (auto list = parse_stacked_originals(*bytes)) return std::move(*list);
        refusal = "the list of changes does not read";
    } else if (std::filesystem::file_size(*path, ec) > kMaxOriginalsFile && !ec) {
        // Shifting the byte limit back by 20 bits prints it in MiB, here 4.
        refusal = fmt::format("the file is larger than {} MiB", kMaxOriginalsFile >> 20);
    }
    return settings::settle_refused_file<OriginalsFileRecord>(*path, refusal, kMaxOriginalsFile).changes;
}

Status save_stacked_originals(const std::vector<Change>& list) {
    auto path = stacked_originals_path();
    if (!path) return fail("No configuration directory available");
    return settings::write_json_text_atomically(*path, stacked_originals_text(list));
}

// The first record for a target wins, which keeps the value from before the first fix. Say ducking
// held 1 and a fix set it to 3: a second fix reads 3, but the target is already listed, so 1 stays
// and undo can still restore it. The result tells the caller whether there is a new record to take
// back on failure.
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
    // Fractions of a second are cut off before formatting.
    const auto whole = std::chrono::time_point_cast<std::chrono::seconds>(now);
    std::string s = settings::local_rfc3339(platform::SystemTime(whole));
    // A zero offset is written in its short form: "12:30:05+00:00" becomes "12:30:05Z". Other
    // offsets stay as they are.
    if (s.ends_with("+00:00")) s.replace(s.size() - 6, 6, "Z");
    return s;
}

// Flattens two layers: a failed read and a setting that was never set both give nothing.
std::optional<std::uint32_t> read_ducking_preference(platform::EndpointEffects& fx) {
    auto v = fx.read_ducking_preference();
    return v ? *v : std::nullopt;
}

Result<std::string> stacked_apply_fix(platform::EndpointEffects& fx, std::string_view target, const std::string& label) {
    const std::string t(target);
    if (t == "ducking") {
        if (!fx.has_switches()) return fail(kNoDucking);
        std::lock_guard g(file_lock());
        std::vector<Change> list = load_stacked_originals();
        const auto original = read_ducking_preference(fx);
        const bool appended = stacked_record_change(list, t, label, original, stacked_change_stamp());
        // The record must be on disk before the setting changes. If this save fails, the system
        // has not been touched.
        if (auto saved = save_stacked_originals(list); !saved) return fail(saved.error());
        if (auto set = fx.set_ducking_preference(3u); !set) {
            // Only a record made by this call is taken back. One from an earlier fix holds the
            // true original and is still needed for undo.
            if (appended) {
                stacked_forget_change(list, t);
                (void)save_stacked_originals(list);
            }
            return fail(ducking_refused(set.error()));
        }
        return std::string("The system will no longer turn other sounds down during calls.");
    }
    if (t.size() < kSysfxPrefix.size() || !t.starts_with(kSysfxPrefix))
        return fail(fmt::format("Brannock does not know how to change \"{}\"", bnk::json::excerpt(t)));
    if (!fx.has_switches()) return fail(kNoSysfx);
    const std::string id = t.substr(kSysfxPrefix.size());
    std::lock_guard g(file_lock());
    // Write access is checked before the list is loaded, so a refusal here leaves the originals
    // file as it was.
    if (auto open = fx.open_store_writable(id); !open) return fail(store_error_text(open.error()));
    std::optional<std::uint32_t> original;
    // If the read fails, the original stays empty, and undo later writes 0 for it.
    if (auto v = fx.read_disable_sysfx(id)) original = *v;
    std::vector<Change> list = load_stacked_originals();
    const bool appended = stacked_record_change(list, t, label, original, stacked_change_stamp());
    if (auto saved = save_stacked_originals(list); !saved) return fail(saved.error());
    // Same order as for ducking: the record is saved first, and withdrawn on refusal only if this
    // call added it.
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
    // A copy, because stacked_forget_change erases the entry `it` points to, while the label is
    // still needed for the final message.
    const Change change = *it;
    // A record made on another system stays until it can be put back there.
    const bool puts_back = change.target == "ducking" || change.target.starts_with(kSysfxPrefix);
    if (puts_back && !fx.has_switches()) return fail(change.target == "ducking" ? kNoDucking : kNoSysfx);
    if (change.target == "ducking") {
        // An empty original is passed on as it is, so that a preference that was unset can be told
        // apart from one that held a number.
        if (auto set = fx.set_ducking_preference(change.original); !set) return fail(ducking_refused(set.error()));
    } else if (change.target.starts_with(kSysfxPrefix)) {
        const std::string id = change.target.substr(kSysfxPrefix.size());
        if (auto open = fx.open_store_writable(id); !open) return fail(store_error_text(open.error()));
        // This switch is written as a plain number, so an original that was absent or null goes
        // back as 0.
        if (auto set = fx.write_disable_sysfx(id, change.original.value_or(0)); !set)
            return fail("The system refused the change: " + set.error());
    }
    // The record goes only after the setting has been put back; the failures above return before
    // this and leave it for another try. If the save below fails, the record is still on disk, and
    // a repeated undo writes the same original again.
    stacked_forget_change(list, change.target);
    if (auto saved = save_stacked_originals(list); !saved) return fail(saved.error());
    return change.label + " is back the way it was.";
}

}  // namespace bnk::stacked
