/*
 * Keeps named copies of the mic chain in one JSON file and serves the commands that list, save,
 * delete, apply and compare them. A command works out the path, reads the file afresh and looks
 * names up trimmed and without regard to ASCII case. Saving and deleting hold file_m across read,
 * change and write, while applying and comparing read first and take the state lock s.m only to
 * change the chain or its comparison. Commands that change something release their lock and end
 * with announce_view, whose result is the reply.
 */
#include "compare/snapshots.hpp"

#include <ctime>

#include <fmt/format.h>

#include "compare/mod.hpp"
#include "json/excerpt.hpp"
#include "json/reader_record.hpp"
#include "json/writer.hpp"
#include "settings_files/described_record.hpp"
#include "settings_files/files.hpp"
#include "settings_files/lenient.hpp"
#include "settings_files/paths.hpp"
#include "settings_files/text.hpp"

namespace bnk::compare {

namespace fs = std::filesystem;
namespace bj = bnk::json;
using nlohmann::json;

// The reference returned is to a function-local static, built on the first call and alive until
// exit. All three keys are required, so an entry without its chain does not read as a snapshot.
const bj::RecordDesc<Snapshot>& record_descriptor(std::type_identity<Snapshot>) {
    static const bj::FieldDesc<Snapshot> fields[] = {
        bj::field<&Snapshot::name>("name", bj::Presence::Required),
        bj::field<&Snapshot::savedAt>("savedAt", bj::Presence::Required),
        bj::field<&Snapshot::chain>("chain", bj::Presence::Required),
    };
    static const bj::RecordDesc<Snapshot> desc{"struct Snapshot", "struct Snapshot with 3 elements",
                                               [] { return Snapshot{}; }, fields};
    return desc;
}

// Both keys may be absent: the maker's empty SnapshotsFile supplies version 0 and no snapshots for
// them.
const bj::RecordDesc<SnapshotsFile>& record_descriptor(std::type_identity<SnapshotsFile>) {
    static const bj::FieldDesc<SnapshotsFile> fields[] = {
        bj::field<&SnapshotsFile::version>("version", bj::Presence::Defaulted),
        bj::field<&SnapshotsFile::snapshots>("snapshots", bj::Presence::Defaulted),
    };
    static const bj::RecordDesc<SnapshotsFile> desc{"struct File", "struct File with 2 elements",
                                                    [] { return SnapshotsFile{}; }, fields};
    return desc;
}

}  // namespace bnk::compare

// A specialization of a bnk::settings template cannot be written inside bnk::compare, hence the
// closed and reopened namespace. It has to stand before the first use that would instantiate it.
template <>
struct bnk::settings::JsonRecord<bnk::compare::SnapshotsFile> : DescribedRecord<bnk::compare::SnapshotsFile> {};

namespace bnk::compare {

// Takes no lock itself. Saving and deleting call it with file_m held, because they write back what
// it returns.
Result<SnapshotsFile> read_snapshots_file(const fs::path& path) {
    std::error_code ec;
    // symlink_status does not follow links, so a link to nowhere goes on to the read instead of
    // counting as a missing file. A status error other than "not found" also falls through, and
    // the read then reports it.
    if (fs::symlink_status(path, ec).type() == fs::file_type::not_found) return SnapshotsFile{};
    std::string refusal;
    // The bytes are gone before the file is settled, which reads it again.
    if (auto bytes = settings::read_file_bytes(path); !bytes) {
        // Only an oversized file is settled like a malformed one. Another read failure goes back
        // to the caller, since it says nothing about the content, and the file stays as it is.
        if (!settings::is_too_large(bytes.error())) return fail(bytes.error());
        refusal = std::move(bytes.error());
    } else if (auto r = bj::read_text_document<SnapshotsFile>(
                   *bytes, [](bj::TextReader& t) { return bj::Codec<SnapshotsFile>::text(t); })) {
        return std::move(*r);
    } else {
        refusal = std::string(kSnapshotsFile) + ": " + r.error().text();
    }
    // One bad snapshot must not stop every later save: what reads is kept, the file is kept
    // aside once and rewritten with it.
    return settings::settle_refused_file<SnapshotsFile>(path, refusal);
}

std::string snapshots_file_text(const SnapshotsFile& file) { return bj::record_text(file, bj::Layout::Pretty, 4096); }

Status write_snapshots_file(const fs::path& path, const SnapshotsFile& file) {
    return settings::write_json_text_atomically(path, snapshots_file_text(file));
}

std::string snapshot_time_text(platform::SystemTime t) {
    const auto ns_total = t.time_since_epoch().count();
    std::int64_t secs = ns_total / 1'000'000'000;
    std::int64_t ns = ns_total % 1'000'000'000;
    // Division truncates toward zero, so times before 1970 leave a negative remainder. Half a
    // second before the epoch gives secs 0 and ns -500000000, which becomes -1 and 500000000 and
    // prints as 23:59:59.500.
    if (ns < 0) {
        ns += 1'000'000'000;
        --secs;
    }
    const std::time_t tt = static_cast<std::time_t>(secs);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    // The shortest of the three widths that loses nothing: 120000000 ns gives ".120", 1500 ns
    // gives ".000001500".
    if (ns != 0) {
        if (ns % 1'000'000 == 0) out += fmt::format(".{:03}", ns / 1'000'000);
        else if (ns % 1'000 == 0) out += fmt::format(".{:06}", ns / 1'000);
        else out += fmt::format(".{:09}", ns);
    }
    return out + "+00:00";
}

bool snapshot_names_match(std::string_view stored, std::string_view wanted) {
    // Equal sizes let one index serve both views. Bytes outside A-Z are compared as they are, so
    // "É" and "é" are different names.
    if (stored.size() != wanted.size()) return false;
    for (std::size_t i = 0; i < stored.size(); ++i) {
        char a = stored[i], b = wanted[i];
        if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
        if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
        if (a != b) return false;
    }
    return true;
}

namespace {

// Counts characters; false when any is a control character (C0, DEL or C1).
bool count_plain_chars(std::string_view s, std::size_t& count) {
    count = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 || c == 0x7F) return false;
        // In UTF-8 the C1 controls U+0080 to U+009F are the byte 0xC2 followed by 0x80 to 0x9F.
        if (c == 0xC2 && i + 1 < s.size()) {
            const auto n = static_cast<unsigned char>(s[i + 1]);
            if (n >= 0x80 && n <= 0x9F) return false;
        }
        // Continuation bytes (binary 10xxxxxx) are skipped, so "é", two bytes long, counts once.
        if ((c & 0xC0) != 0x80) ++count;
    }
    return true;
}

Result<fs::path> snapshots_path() {
    auto dir = settings::app_data_dir();
    if (!dir) return fail(dir.error());
    return *dir / kSnapshotsFile;
}

std::string_view trimmed(std::string_view name) { return settings::trim_unicode(name); }

std::string not_found(std::string_view name) {
    return fmt::format("No snapshot called \"{}\"", bnk::json::excerpt(name));
}

// The lookup is dereferenced unchecked, so "chain" must remain a known block id.
const CompareBlock& chain_block() { return **lookup_compare_block("chain"); }

}  // namespace

Result<std::vector<SnapshotInfo>> load_snapshots() {
    auto path = snapshots_path();
    if (!path) return fail(path.error());
    auto file = read_snapshots_file(*path);
    if (!file) return fail(file.error());
    std::vector<SnapshotInfo> out;
    // Keeps the file's order, which saving makes newest first, and leaves the chains behind.
    for (auto& s : file->snapshots) out.push_back({std::move(s.name), std::move(s.savedAt)});
    return out;
}

Result<Snapshot> find_snapshot(std::string_view name) {
    auto path = snapshots_path();
    if (!path) return fail(path.error());
    auto file = read_snapshots_file(*path);
    if (!file) return fail(file.error());
    const std::string_view want = trimmed(name);
    for (auto& s : file->snapshots)
        if (snapshot_names_match(s.name, want)) return std::move(s);
    return fail(not_found(want));
}

// The chain is read first, so a failure there is reported before a bad name is.
Result<CompareState> save_snapshot(CompareShared& s, std::string_view name) {
    auto chain = s.host->read_block(chain_block());
    if (!chain) return fail(chain.error());
    auto path = snapshots_path();
    if (!path) return fail(path.error());
    const std::string_view want = trimmed(name);
    std::size_t chars = 0;
    // The limit is in characters, not bytes: 60 times "é" is 120 bytes and passes. chars is
    // complete only when count_plain_chars returns true, hence the order of the tests.
    if (want.empty() || !count_plain_chars(want, chars) || chars > kMaxSnapshotName)
        return fail("A snapshot name is 1 to 60 characters");
    {
        // Held from read to write, so that two saves through the same CompareShared cannot each
        // start from the old list and lose the other's entry.
        std::lock_guard g(s.file_m);
        auto file = read_snapshots_file(*path);
        if (!file) return fail(file.error());
        // Removing the old entry before the limit test lets a full list of 50 still replace one of
        // its names. A refusal below changes nothing on disk, as only the copy in memory was
        // edited.
        std::erase_if(file->snapshots, [&](const Snapshot& x) { return snapshot_names_match(x.name, want); });
        if (file->snapshots.size() >= kMaxSnapshots) return fail("50 snapshots at most: delete one first");
        file->snapshots.insert(file->snapshots.begin(),
                               Snapshot{std::string(want), snapshot_time_text(platform::clock().system_now()),
                                        std::move(*chain)});
        file->version = 1;
        if (auto w = write_snapshots_file(*path, *file); !w) return fail(w.error());
    }
    return announce_view(s);
}

Result<CompareState> delete_snapshot(CompareShared& s, std::string_view name) {
    auto path = snapshots_path();
    if (!path) return fail(path.error());
    const std::string_view want = trimmed(name);
    {
        std::lock_guard g(s.file_m);
        auto file = read_snapshots_file(*path);
        if (!file) return fail(file.error());
        const auto removed =
            std::erase_if(file->snapshots, [&](const Snapshot& x) { return snapshot_names_match(x.name, want); });
        // An unknown name returns here, before the file is rewritten.
        if (removed == 0) return fail(not_found(want));
        if (auto w = write_snapshots_file(*path, *file); !w) return fail(w.error());
    }
    return announce_view(s);
}

Result<CompareState> apply_snapshot(CompareShared& s, std::string_view name) {
    // Found before s.m is taken, so the file is not read under that lock and an unknown name
    // leaves an open comparison alone.
    auto snap = find_snapshot(name);
    if (!snap) return fail(snap.error());
    {
        std::lock_guard g(s.m);
        (void)compare_close_block(s.data, *s.host, "chain");
        s.host->stop_glide();
        if (auto w = s.host->write_block(chain_block(), snap->chain); !w) return fail(w.error());
    }
    return announce_view(s);
}

Result<CompareState> compare_snapshot(CompareShared& s, std::string_view name) {
    auto snap = find_snapshot(name);
    if (!snap) return fail(snap.error());
    {
        std::lock_guard g(s.m);
        (void)compare_close_block(s.data, *s.host, "chain");
        // Unlike applying, this hands the stored chain to a new comparison; the one open before
        // has just been closed to make room for it.
        if (auto r = compare_open_block(s.data, *s.host, "chain", std::nullopt, std::move(snap->chain), true); !r)
            return fail(r.error());
    }
    return announce_view(s);
}

}  // namespace bnk::compare
