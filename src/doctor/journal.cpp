/*
 * Converts repair records and dismissed causes to and from JSON, and holds the Journal that
 * numbers, keeps, saves and announces them. The descriptors near the top drive every reading and
 * writing, so a field added there changes the file and the event text together. A change to the
 * history or the dismissed causes is made under history_m_, where the lists are copied and the
 * copy gets a rising version. write_copy then saves that copy under write_m_, after history_m_ is
 * released, so a slow disk does not hold up readers of the history. The event goes out last, with
 * no lock held.
 */
#include "doctor/journal.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>

#include "log/log.hpp"
#include "json/reader_kept.hpp"
#include "json/tree.hpp"
#include "json/writer.hpp"
#include "platform/clock.hpp"
#include "settings_files/files.hpp"
#include "settings_files/lenient.hpp"
#include "settings_files/paths.hpp"
#include "settings_files/text.hpp"
#include "shell/app.hpp"

namespace bnk::doctor {

namespace {

using Json = nlohmann::json;

namespace bj = bnk::json;
using bj::Presence;

// "dismissed" is kept where it reads as a boolean; any other value leaves the record
// undismissed rather than dropping it. It is written only when set.
bj::ReadStatus dismissed_value(const Json& v, RepairRecord& r) {
    if (v.is_boolean()) r.dismissed = v.get<bool>();
    return {};
}

// Reads a whole JSON value of whatever type first and lets dismissed_value judge it, so a wrong
// type is consumed and ignored in both reading paths. Only text that does not read as JSON is an
// error here.
bj::ReadStatus dismissed_text(bj::TextReader& t, RepairRecord& r) {
    auto v = bj::Codec<Json>::text(t);
    if (!v) return std::unexpected(v.error());
    return dismissed_value(*v, r);
}

// The record is not looked at: undismissed keeps the field out for the others, so the value can
// only be true.
template <class W>
void dismissed_write(W& w, const RepairRecord&) {
    w.boolean(true);
}

bool undismissed(const RepairRecord& r) { return !r.dismissed; }

}  // namespace

// The order of the fields is also the order of the positional form, so a new field must not go
// between the first nine. Both tables are static because the descriptor refers to the fields and
// is returned by reference.
const bj::RecordDesc<RepairRecord>& record_descriptor(std::type_identity<RepairRecord>) {
    static const bj::FieldDesc<RepairRecord> fields[] = {
        bj::field<&RepairRecord::id>("id", Presence::Required),
        bj::field<&RepairRecord::at>("at", Presence::Required),
        bj::field<&RepairRecord::kind>("kind", Presence::Required),
        bj::field<&RepairRecord::message>("message", Presence::Required),
        bj::field<&RepairRecord::fixed>("fixed", Presence::Required),
        bj::field<&RepairRecord::ok>("ok", Presence::Required),
        bj::field<&RepairRecord::trigger>("trigger", Presence::Required),
        bj::field<&RepairRecord::action>("action", Presence::ObjectOptional),
        bj::field<&RepairRecord::actionArg>("actionArg", Presence::ObjectOptional),
        {"dismissed", Presence::Defaulted, &dismissed_text, &dismissed_value, &dismissed_write<bj::Writer>,
         &dismissed_write<bj::TreeWriter>, &undismissed},
    };
    static const bj::RecordDesc<RepairRecord> desc{"struct RepairRecord", "struct RepairRecord with 9 elements",
                                                   [] { return RepairRecord{}; }, fields};
    return desc;
}

void write_json(bnk::json::Writer& w, const RepairRecord& r) { bj::Codec<RepairRecord>::write(w, r); }

namespace {

// The positional form holds the nine values before "dismissed", exactly.
constexpr std::size_t kPositionalValues = 9;

// The file's records: the record's own reading, with the positional form's exact length.
template <class>
struct FileEntry {
    // An array must have exactly nine values: one of ten is refused with "invalid length 10,
    // expected 9 values", even if the tenth could be read as "dismissed". An object skips this
    // check and goes straight to the codec.
    static bj::ReadResult<RepairRecord> value(const Json& v) {
        if (v.is_array() && v.size() != kPositionalValues)
            return std::unexpected(
                bj::ReadError(fmt::format("invalid length {}, expected {} values", v.size(), kPositionalValues)));
        return bj::Codec<RepairRecord>::value(v);
    }
    template <class W>
    static void write(W& w, const RepairRecord& r) {
        bj::Codec<RepairRecord>::write(w, r);
    }
};

// An unreadable record is named in the loader's warning; an unreadable dismissed cause
// is only left out.
void record_unread(HistoryFile& f, std::size_t i) {
    // kNotAList marks a "records" value that is no list at all, so the field is named without an
    // index.
    f.unread.add([i] { return i == bj::kNotAList ? std::string("records") : fmt::format("records[{}]", i); });
}
void cause_unread(HistoryFile&, std::size_t) {}

}  // namespace

// Unlike the records, a cause has no positional form: ["kind", "message"] is not accepted.
const bj::RecordDesc<DismissedKey>& record_descriptor(std::type_identity<DismissedKey>) {
    static const bj::FieldDesc<DismissedKey> fields[] = {
        bj::field<&DismissedKey::kind>("kind", Presence::Required),
        bj::field<&DismissedKey::message>("message", Presence::Required),
    };
    static const bj::RecordDesc<DismissedKey> desc{"struct DismissedKey", "", [] { return DismissedKey{}; }, fields,
                                                   bj::Forms::ObjectOnly};
    return desc;
}

// Both fields may be missing. The records go through FileEntry for its length rule, and
// "dismissed" is left out of the file while no cause is dismissed.
const bj::RecordDesc<HistoryFile>& record_descriptor(std::type_identity<HistoryFile>) {
    static const bj::FieldDesc<HistoryFile> fields[] = {
        bj::kept_field<&HistoryFile::records, &record_unread, FileEntry>("records", Presence::Defaulted),
        bj::kept_field<&HistoryFile::dismissed, &cause_unread>("dismissed", Presence::Defaulted, bj::Omit::WhenEmpty),
    };
    static const bj::RecordDesc<HistoryFile> desc{"struct HistoryFile", "", [] { return HistoryFile{}; }, fields};
    return desc;
}

namespace {

// The file record, also in its sequence form ([records, dismissed]); nothing when the
// value holds no such record.
std::optional<HistoryFile> read_file_record(const Json& v) {
    auto f = bj::read_record_value(v, bj::descriptor_of<HistoryFile>());
    if (!f) return std::nullopt;
    return std::move(*f);
}

}  // namespace

std::string repair_record_json(const RepairRecord& r) {
    bnk::json::Writer w(bnk::json::Layout::Compact, 256);
    write_json(w, r);
    return w.take();
}

void write_json(bnk::json::Writer& w, const HistoryFile& f) { bj::Codec<HistoryFile>::write(w, f); }

// Parsing runs with exceptions off, so bad text gives a discarded value instead of a throw, and
// the result is then an empty list.
std::vector<DismissedKey> read_dismissed_text(std::string_view text) {
    auto f = read_file_record(Json::parse(text, nullptr, false));
    std::vector<DismissedKey> out;
    if (!f) return out;
    // Repeats are dropped before the cap is applied, so they cannot push out distinct causes. The
    // first of equal keys keeps its place.
    for (auto& key : f->dismissed)
        if (std::find(out.begin(), out.end(), key) == out.end()) out.push_back(std::move(key));
    // The newest causes stand at the end, so the surplus goes from the front: of 103 keys the
    // first 3 are dropped.
    if (out.size() > kDismissedCap) out.erase(out.begin(), out.end() - static_cast<std::ptrdiff_t>(kDismissedCap));
    return out;
}

namespace {
// The file as it was understood, for the loader's reports; an empty HistoryFile gives the text of
// an empty journal.
std::string history_file_text(const HistoryFile& f) {
    bnk::json::Writer w(bnk::json::Layout::Pretty, 4096);
    write_json(w, f);
    return w.take();
}
}  // namespace

// A fault of the whole text (nesting, syntax, wrong outer shape) is reported with its reason and
// gives an empty history. A fault in single records costs only those, and the report gets the text
// of what was kept.
std::vector<RepairRecord> read_history_text(std::string_view text, const std::filesystem::path& shown_path) {
    const auto unusable = [&](std::string_view reason) {
        settings::detail::report_reason(shown_path, reason, history_file_text({}));
        return std::vector<RepairRecord>{};
    };
    // The same limit as every other module file, so that a rewrite never drops it unseen.
    if (auto deep = bnk::json::nesting_fault(text)) return unusable(*deep);
    const Json v = Json::parse(text, nullptr, false);
    if (v.is_discarded()) return unusable("not valid JSON");
    auto f = read_file_record(v);
    if (!f) return unusable("the file does not hold a JSON object");
    if (!f->unread.empty()) settings::detail::report_dropped(shown_path, f->unread, history_file_text(*f));
    return std::move(f->records);
}

// Fractions of a second are cut off, not rounded: 14:07:09.9 is stamped 14:07:09.
std::string local_stamp_now() {
    const auto now = std::chrono::time_point_cast<std::chrono::seconds>(platform::clock().system_now());
    return settings::local_rfc3339(platform::SystemTime(now));
}

Journal::Journal(std::optional<std::filesystem::path> path, std::vector<RepairRecord> loaded,
                 std::vector<DismissedKey> dismissed)
    : path_(std::move(path)),
      session_started_at_(local_stamp_now()),
      history_(std::move(loaded)),
      dismissed_(std::move(dismissed)) {
    // The highest id is searched for, as the list need not be in id order: ids 4, 9 and 7 make the
    // next one 10. An empty history starts at 1.
    std::uint64_t top = 0;
    for (const auto& r : history_) top = std::max(top, r.id);
    next_id_.store(history_.empty() ? 1 : top + 1);
    // Taken before anything can be recorded, so every record of this run has this id or a higher
    // one.
    session_first_id_ = next_id_.load();
}

std::shared_ptr<Journal> Journal::load() {
    auto dir = settings::app_data_dir();
    // With no data folder the journal still works, in memory only.
    if (!dir) return std::make_shared<Journal>(std::nullopt, std::vector<RepairRecord>{});
    const auto path = *dir / "repairs.json";
    std::vector<RepairRecord> loaded;
    std::vector<DismissedKey> dismissed;
    // Both lists come from one reading of the file, so they belong to the same state of it.
    if (auto text = settings::detail::read_module_file(path)) {
        loaded = read_history_text(*text, path);
        dismissed = read_dismissed_text(*text);
    }
    return std::make_shared<Journal>(path, std::move(loaded), std::move(dismissed));
}

void Journal::write_copy(HistoryFile f, std::uint64_t version) {
    if (!path_) return;
    std::lock_guard g(write_m_);
    // Two threads may arrive here in the wrong order: if version 6 was written first, version 5 is
    // skipped.
    if (version <= written_) return;
    // Set before the write, so a failed write is logged and not tried again; the next change saves
    // the full lists anyway.
    written_ = version;
    if (auto r = settings::write_json_atomically(*path_, f); !r)
        log::warn(kWatchdogLog, "watchdog: could not write {}: {}", settings::path_text(*path_), r.error());
}

RepairRecord Journal::record(RepairInput in) {
    RepairRecord r;
    // The id is taken outside the history lock, so threads recording at once can append in another
    // order than their ids.
    r.id = next_id_.fetch_add(1);
    r.at = local_stamp_now();
    r.kind = std::move(in.kind);
    r.message = std::move(in.message);
    r.fixed = in.fixed;
    r.ok = in.ok;
    r.trigger = std::move(in.trigger);
    r.action = std::move(in.action);
    r.actionArg = std::move(in.actionArg);
    if (r.fixed) log::info(kWatchdogLog, "watchdog repair: {}", r.message);
    else log::warn(kWatchdogLog, "watchdog: {}", r.message);
    HistoryFile copy;
    std::uint64_t version = 0;
    {
        std::lock_guard g(history_m_);
        // Marked before it is stored and sent, so the file, the event and the returned record
        // agree.
        r.dismissed = std::find(dismissed_.begin(), dismissed_.end(), DismissedKey{r.kind, r.message}) != dismissed_.end();
        history_.push_back(r);
        // Also trims a longer list loaded from the file: 230 records and a new one lose the oldest
        // 31.
        if (history_.size() > kHistoryCap)
            history_.erase(history_.begin(), history_.begin() + static_cast<std::ptrdiff_t>(history_.size() - kHistoryCap));
        if (path_) copy = {history_, dismissed_};
        version = ++version_;
    }
    // The file is written with the history lock released.
    write_copy(std::move(copy), version);
    std::shared_ptr<shell::App> app;
    {
        std::lock_guard g(app_m_);
        // Holding the shared pointer keeps the app alive through the emit below; it is null once
        // the app is gone or before set_app.
        app = app_.lock();
    }
    // Emitted with no journal lock held: listeners may record in turn.
    if (app) app->emit(kRepairEvent, repair_record_json(r));
    return r;
}

void Journal::clear() {
    std::uint64_t version = 0;
    HistoryFile copy;
    {
        std::lock_guard g(history_m_);
        history_.clear();
        // Clearing the list does not undo dismissals, so their causes stay hidden afterwards.
        copy.dismissed = dismissed_;
        version = ++version_;
    }
    write_copy(std::move(copy), version);
}

bool Journal::dismiss(std::uint64_t id) {
    HistoryFile copy;
    std::uint64_t version = 0;
    {
        std::lock_guard g(history_m_);
        auto it = std::find_if(history_.begin(), history_.end(), [id](const RepairRecord& r) { return r.id == id; });
        // An id also counts as unknown once its record was cleared or pushed out by the cap.
        if (it == history_.end()) return false;
        DismissedKey key{it->kind, it->message};
        if (std::find(dismissed_.begin(), dismissed_.end(), key) == dismissed_.end()) {
            dismissed_.push_back(key);
            // The forgotten oldest cause no longer marks new records, while those already marked
            // stay so.
            if (dismissed_.size() > kDismissedCap) dismissed_.erase(dismissed_.begin());
        }
        for (auto& r : history_)
            if (r.kind == key.kind && r.message == key.message) r.dismissed = true;
        copy = {history_, dismissed_};
        version = ++version_;
    }
    write_copy(std::move(copy), version);
    return true;
}

void Journal::resolved(const std::string& kind, const std::string& message) {
    HistoryFile copy;
    std::uint64_t version = 0;
    {
        std::lock_guard g(history_m_);
        // A cause that was not dismissed changes nothing, so no file is written. Records already
        // marked keep their mark; only later ones are shown again.
        if (std::erase(dismissed_, DismissedKey{kind, message}) == 0) return;
        copy = {history_, dismissed_};
        version = ++version_;
    }
    write_copy(std::move(copy), version);
}

std::vector<RepairRecord> Journal::history() const {
    std::lock_guard g(history_m_);
    return history_;
}

void Journal::set_app(const std::shared_ptr<shell::App>& app) {
    // The journal holds the app weakly and so does not keep it alive.
    std::lock_guard g(app_m_);
    app_ = app;
}

}  // namespace bnk::doctor
