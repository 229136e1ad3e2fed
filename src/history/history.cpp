/*
 * Records one averaged row of meter values per second into a JSON-lines file per local day, and
 * reads those files back for queries. on_meters feeds add, which gathers values under mutex_ until
 * the second changes; take_and_append then turns them into a row and history_append_row writes it.
 * A query checks its range, calls history_flush_pending, reads the day files that the range
 * touches, sorts the rows and averages them into buckets. Bucketing needs rows sorted by time, and
 * take_and_append needs mutex_ held by its caller.
 */
#include "history/history.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <limits>
#include <map>

#include "log/log.hpp"
#include "engine/metering/meters_reader.hpp"
#include "json/reader_record.hpp"
#include "json/writer.hpp"
#include "settings_files/files.hpp"
#include "settings_files/paths.hpp"

namespace bnk::history {

const json::RecordDesc<Row>& record_descriptor(std::type_identity<Row>);

const json::RecordDesc<Row>& record_descriptor(std::type_identity<Row>) {
    using json::field;
    constexpr auto Req = json::Presence::Required;
    static const json::FieldDesc<Row> fields[] = {
        field<&Row::t>("t", Req),
        field<&Row::lufsShort>("lufsShort", Req),
        field<&Row::lufsIntegrated>("lufsIntegrated", Req),
        field<&Row::noiseFloorDb>("noiseFloorDb", Req),
        field<&Row::gainDb>("gainDb", Req),
        field<&Row::speech>("speech", Req),
        field<&Row::spectralTilt>("spectralTilt", Req),
        field<&Row::sibilance>("sibilance", Req),
        field<&Row::peakIn>("peakIn", Req),
    };
    static const json::RecordDesc<Row> desc{"struct Row", "struct Row with 9 elements", [] { return Row{}; }, fields};
    return desc;
}

namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// NaN, infinities and values below -100 become -100, so one bad sample cannot spoil a second's
// sum: -130 gives -100, -20 stays.
float sanitize(float v) { return std::isfinite(v) && v >= -100.0f ? v : -100.0f; }
float finite_or_floor(float v) { return std::isfinite(v) ? v : -100.0f; }

// Rounds down also before 1970, where duration_cast cuts toward zero: -0.5 s is cut to 0 and the
// extra 1 makes it -1.
std::int64_t unix_seconds(platform::SystemTime t) {
    return duration_cast<seconds>(t.time_since_epoch()).count() -
           (t.time_since_epoch() < platform::Nanos::zero() && t.time_since_epoch() % seconds(1) != platform::Nanos::zero()
                ? 1
                : 0);
}

std::optional<LocalDate> parse_day_name(std::string_view name) {
    // The size is tested first, which makes name[4] and name[7] valid: 10 characters of date plus
    // 6 of ".jsonl" are 16.
    if (name.size() != 16 || !name.ends_with(".jsonl") || name[4] != '-' || name[7] != '-') return std::nullopt;
    auto digits = [&](std::size_t at, std::size_t n, unsigned& out) {
        out = 0;
        for (std::size_t i = at; i < at + n; ++i) {
            if (name[i] < '0' || name[i] > '9') return false;
            out = out * 10 + static_cast<unsigned>(name[i] - '0');
        }
        return true;
    };
    unsigned y = 0, m = 0, d = 0;
    if (!digits(0, 4, y) || !digits(5, 2, m) || !digits(8, 2, d)) return std::nullopt;
    const year_month_day ymd{year{static_cast<int>(y)}, month{m}, day{d}};
    // Refuses dates that no calendar has, such as 2023-02-29, so a file of that name is neither
    // purged nor read.
    if (!ymd.ok()) return std::nullopt;
    return LocalDate{static_cast<int>(y), m, d};
}

sys_days to_days(LocalDate d) { return sys_days{year_month_day{year{d.year}, month{d.month}, day{d.day}}}; }

LocalDate from_days(sys_days d) {
    const year_month_day ymd{d};
    return {static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day())};
}

// Writes the whole text; an interrupted write is repeated, any other error ends it.
void write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Calls `on_line` with each line of the file (without its line feed), reading it in
// chunks so that a day file is never held whole; a read error ends the file, and so
// does `on_line` returning false. False when the file cannot be opened.
template <class F>
bool for_each_line(const fs::path& path, F&& on_line) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::vector<char> buf(1 << 18);
    std::size_t have = 0;
    bool go = true;
    while (go) {
        // Without more room, read would be asked for 0 bytes and its 0 would pass for the end of
        // the file.
        if (have == buf.size()) buf.resize(buf.size() * 2);  // a line longer than the buffer
        const ssize_t n = ::read(fd, buf.data() + have, buf.size() - have);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // The last line may lack a line feed; after a read error the unfinished tail is
            // dropped.
            if (n == 0 && have > 0) on_line(std::string_view(buf.data(), have));
            break;
        }
        const std::size_t end = have + static_cast<std::size_t>(n);
        std::size_t pos = 0;
        while (go) {
            const void* nl = std::memchr(buf.data() + pos, '\n', end - pos);
            if (!nl) break;
            const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(nl) - buf.data());
            go = on_line(std::string_view(buf.data() + pos, at - pos));
            pos = at + 1;
        }
        // The bytes after the last line feed move to the front and the next read appends to them:
        // with "ab", a line feed and "cd" in the buffer, "ab" is passed on and "cd" waits for its
        // rest.
        have = end - pos;
        std::memmove(buf.data(), buf.data() + pos, have);
    }
    ::close(fd);
    return true;
}

// Tests 8 bytes at once by their top bits, then the remaining 0 to 7 singly; memcpy lets the word
// be read at any alignment.
bool ascii_only(std::string_view s) {
    std::size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
        std::uint64_t w;
        std::memcpy(&w, s.data() + i, 8);
        if (w & 0x8080808080808080ull) return false;
    }
    for (; i < s.size(); ++i)
        if (static_cast<unsigned char>(s[i]) >= 0x80) return false;
    return true;
}

// "t" of a line in the form this module writes, read without parsing the rest.
std::optional<std::int64_t> leading_t(std::string_view line) {
    constexpr std::string_view head = "{\"t\":";
    if (!line.starts_with(head)) return std::nullopt;
    std::int64_t t = 0;
    const char* b = line.data() + head.size();
    const char* e = line.data() + line.size();
    auto [p, ec] = std::from_chars(b, e, t);
    // The digits must end at a comma, so 12.5 or a lone "t" gives none; the caller then has to
    // parse the whole line. None means unknown, not out of range.
    if (ec != std::errc() || p == e || *p != ',') return std::nullopt;
    return t;
}

std::string u128_text(unsigned __int128 v) {
    if (v == 0) return "0";
    std::string s;
    while (v) {
        s.push_back(static_cast<char>('0' + static_cast<int>(v % 10)));
        v /= 10;
    }
    return {s.rbegin(), s.rend()};
}

}  // namespace

// ---- rows and dates ----

std::string row_text(const Row& r) { return json::record_text(r, json::Layout::Compact, 192); }

std::optional<Row> read_row(std::string_view line) {
    auto r = json::read_text_document<Row>(line, [](json::TextReader& t) { return json::Codec<Row>::text(t); });
    if (!r) return std::nullopt;
    return *r;
}

std::string rows_text(const std::vector<Row>& rows) {
    std::string out = "[";
    out.reserve(rows.size() * 180 + 2);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (i) out += ',';
        out += row_text(rows[i]);
    }
    out += ']';
    return out;
}

// Falls back to today when t does not fit time_t or has no local date. tm_year counts from 1900
// and tm_mon from 0, and the year check keeps the + 1900 from overflowing.
LocalDate local_date_of(std::int64_t t, LocalDate today) {
    if (t < std::numeric_limits<std::time_t>::min() || t > std::numeric_limits<std::time_t>::max()) return today;
    const std::time_t tt = static_cast<std::time_t>(t);
    std::tm tm{};
    if (!::localtime_r(&tt, &tm) || tm.tm_year > std::numeric_limits<int>::max() - 1900) return today;
    return {tm.tm_year + 1900, static_cast<unsigned>(tm.tm_mon + 1), static_cast<unsigned>(tm.tm_mday)};
}

LocalDate local_date_of(platform::SystemTime now) { return local_date_of(unix_seconds(now), LocalDate{}); }

std::string day_file_name(LocalDate d) { return fmt::format("{:04}-{:02}-{:02}.jsonl", d.year, d.month, d.day); }

std::optional<fs::path> history_dir() {
    auto d = settings::app_data_dir();
    if (!d) return std::nullopt;
    return *d / "history";
}

// ---- the store ----

HistoryStore::HistoryStore(std::optional<fs::path> folder, std::uint32_t retention_days, Now now)
    : folder_(std::move(folder)), retention_(retention_days < 1 ? 1 : retention_days), now_(std::move(now)) {
    // The lowest possible start, so the first sample sets the peak; starting from 0 would hide
    // peaks below 0.
    acc_.peak = -std::numeric_limits<float>::infinity();
}

HistoryStore::~HistoryStore() {
    if (fd_ >= 0) ::close(fd_);
}

void HistoryStore::on_meters(std::string_view payload) { on_meters(payload, unix_seconds(now_())); }

void HistoryStore::on_meters(std::string_view payload, std::int64_t t) {
    engine::Meters scratch;
    if (const engine::Meters* m = engine::meters_of_payload(payload, scratch)) add(*m, t);
}

void HistoryStore::add(const engine::Meters& meters, std::int64_t t) {
    const engine::Meters* m = &meters;
    std::lock_guard g(mutex_);
    // Any change of second closes the row, also a clock going back. At the very first call nothing
    // has been counted yet, so no row is written.
    if (t != second_) {
        take_and_append(second_);
        second_ = t;
    }
    ++acc_.count;
    const float values[7] = {m->lufsShort,           m->lufsIntegrated, m->noiseFloorDb, m->gainDb,
                             m->speechActive ? 1.0f : 0.0f, m->spectralTilt,  m->sibilance};
    // Index 4 is speech, 0 or 1, so its mean is a share of the samples: 12 of 30 with speech give
    // 0.4.
    for (int i = 0; i < 7; ++i) acc_.sums[i] += static_cast<double>(i == 4 ? values[i] : sanitize(values[i]));
    acc_.peak = std::max(acc_.peak, sanitize(m->peakIn));
}

void HistoryStore::on_status(std::string_view payload) {
    // Only "running": false matters; the rest of the record is not read.
    const auto v = nlohmann::json::parse(payload, nullptr, false);
    // Malformed text does not throw here; it parses to a discarded value, which is no object.
    if (!v.is_object()) return;
    auto it = v.find("running");
    if (it != v.end() && it->is_boolean() && !it->get<bool>()) flush_pending();
}

void HistoryStore::flush_pending() {
    std::lock_guard g(mutex_);
    // second_ stays as it is, so meters arriving later in the same second make another row with
    // the same t.
    take_and_append(second_);
}

void HistoryStore::take_and_append(std::int64_t second) {
    const Acc taken = acc_;
    acc_ = Acc{};
    acc_.peak = -std::numeric_limits<float>::infinity();
    if (taken.count == 0) return;
    const double n = taken.count;
    Row r;
    r.t = second;
    r.lufsShort = static_cast<float>(taken.sums[0] / n);
    r.lufsIntegrated = static_cast<float>(taken.sums[1] / n);
    r.noiseFloorDb = static_cast<float>(taken.sums[2] / n);
    r.gainDb = static_cast<float>(taken.sums[3] / n);
    r.speech = static_cast<float>(taken.sums[4] / n);
    r.spectralTilt = static_cast<float>(taken.sums[5] / n);
    r.sibilance = static_cast<float>(taken.sums[6] / n);
    r.peakIn = finite_or_floor(taken.peak);
    history_append_row(r);
}

void HistoryStore::history_append_row(const Row& row) {
    if (!folder_) return;
    const LocalDate today = local_date_of(now_());
    // The row's own second picks the file: a row for 23:59:59 written after midnight still goes to
    // the old day, and the next one opens the new file.
    const LocalDate date = local_date_of(row.t, today);
    if (fd_ < 0 || open_date_ != date) {
        std::error_code ec;
        fs::create_directories(*folder_, ec);
        const fs::path path = *folder_ / day_file_name(date);
        const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) {
            const int err = errno;
            log::warn(kHistoryTarget, "history: cannot open {}: {}", path.string(), std::strerror(err));
            if (fd_ >= 0) ::close(fd_);
            // With both cleared, the next row tries to open its file again; this row is lost.
            fd_ = -1;
            open_date_.reset();
            return;
        }
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
        open_date_ = date;
        // Runs at each file opening, so old days go once per date change and not with every row.
        history_purge_old_days(*folder_, retention_days(), today);
    }
    std::string line = row_text(row);
    line += '\n';
    write_all(fd_, line);
}

// ---- files ----

void history_purge_old_days(const fs::path& folder, std::uint32_t days, LocalDate today) {
    // The cutoff day itself stays: 30 days on 31 March give 1 March, and files up to the last of
    // February go. A setting of 0 counts as 1.
    const LocalDate cutoff = from_days(to_days(today) - std::chrono::days{std::max<std::uint32_t>(days, 1)});
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        auto date = parse_day_name(it->path().filename().native());
        if (!date || !(*date < cutoff)) continue;
        std::error_code rec;
        fs::remove(it->path(), rec);
    }
}

std::vector<Row> history_query_rows(const fs::path& folder, std::int64_t from, std::int64_t to) {
    std::vector<Row> rows;
    if (!history_check_range(from, to, std::numeric_limits<std::int64_t>::max())) return rows;
    // Only the files of the range's dates are opened; listing the folder keeps a
    // range of many years as cheap as one of a day.
    const LocalDate today = local_date_of(platform::clock().system_now());
    const LocalDate first = local_date_of(from, today), last = local_date_of(to, today);
    std::map<LocalDate, fs::path> files;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        auto date = parse_day_name(it->path().filename().native());
        if (date && !(*date < first) && !(last < *date)) files.emplace(*date, it->path());
    }
    for (const auto& [date, path] : files) {
        for_each_line(path, [&](std::string_view line) {
            if (line.ends_with('\r')) line.remove_suffix(1);
            // Text that is not UTF-8 ends this file only; its earlier rows stay and the next file
            // is read.
            if (!ascii_only(line) && !settings::is_valid_utf8(line)) return false;
            if (auto t = leading_t(line); t && (*t < from || *t > to)) return true;
            auto row = read_row(line);
            // Checked again because leading_t may have given none; lines that do not parse are
            // skipped.
            if (row && row->t >= from && row->t <= to) rows.push_back(*row);
            return true;
        });
    }
    // Day files come in date order, but rows within them can go back after a clock change, and
    // history_bucket_rows needs them ordered by t. The stable sort keeps rows of equal t in file
    // order.
    std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.t < b.t; });
    return rows;
}

Status history_check_range(std::int64_t from, std::int64_t to, std::int64_t step) {
    if (to < from) return fail("`to` must not be before `from`");
    const std::uint64_t s = step < 2 ? 1 : static_cast<std::uint64_t>(step);
    // Unsigned subtraction gives the true distance even where the signed one would overflow; to >=
    // from holds here.
    const std::uint64_t span = static_cast<std::uint64_t>(to) - static_cast<std::uint64_t>(from);
    // 128 bits, since a span of 2^64 - 1 with step 1 makes 2^64 buckets. From 0 to 3599 with step
    // 60 makes 3599 / 60 + 1 = 60.
    const unsigned __int128 buckets = static_cast<unsigned __int128>(span / s) + 1;
    if (buckets > static_cast<unsigned __int128>(kMaxBuckets))
        return fail("that range needs " + u128_text(buckets) + " buckets; raise stepS so it needs at most " +
                    std::to_string(kMaxBuckets));
    // A row's offset from `from` (t - from) must be a signed 64-bit number.
    if (span > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return fail("that range is too wide: `to` - `from` must be at most " +
                    std::to_string(std::numeric_limits<std::int64_t>::max()) + " seconds");
    return {};
}

Result<std::vector<Row>> history_bucket_rows(const std::vector<Row>& rows, std::int64_t from, std::int64_t to,
                                             std::int64_t step) {
    if (auto s = history_check_range(from, to, step); !s) return fail(s.error());
    const std::int64_t st = step < 2 ? 1 : step;
    std::vector<Row> out;
    std::size_t i = 0;
    while (i < rows.size()) {
        if (rows[i].t < from || rows[i].t > to) {
            ++i;
            continue;
        }
        // Buckets are counted from `from`, not from the epoch: from 100 with step 60 puts t 175 at
        // 100 + 1 * 60 = 160.
        const std::int64_t start = from + ((rows[i].t - from) / st) * st;
        double sums[7] = {};
        float peak = -std::numeric_limits<float>::infinity();
        std::size_t n = 0;
        for (; i < rows.size(); ++i) {
            const Row& r = rows[i];
            if (r.t < from || r.t > to) continue;
            // Ends at the first row of another bucket, leaving i on it; with unsorted rows a
            // bucket could come out twice.
            if (from + ((r.t - from) / st) * st != start) break;
            const float v[7] = {r.lufsShort, r.lufsIntegrated, r.noiseFloorDb, r.gainDb,
                                r.speech,    r.spectralTilt,   r.sibilance};
            for (int k = 0; k < 7; ++k) sums[k] += v[k];
            peak = std::max(peak, r.peakIn);
            ++n;
        }
        Row b;
        b.t = start;
        float* fields[7] = {&b.lufsShort, &b.lufsIntegrated, &b.noiseFloorDb, &b.gainDb,
                            &b.speech,    &b.spectralTilt,   &b.sibilance};
        // n is at least 1, as the row that set start is counted first. Buckets without rows are
        // left out.
        for (int k = 0; k < 7; ++k) *fields[k] = static_cast<float>(sums[k] / static_cast<double>(n));
        b.peakIn = sanitize(peak);
        out.push_back(b);
    }
    return out;
}

Result<std::vector<Row>> history_run_query(HistoryStore* store, std::int64_t from, std::int64_t to, std::int64_t step) {
    // Tested before the range, so without a store or folder even a reversed range gives an empty
    // list, not an error.
    if (!store || !store->folder()) return std::vector<Row>{};
    // The range is checked before any file is touched.
    if (auto s = history_check_range(from, to, step); !s) return fail(s.error());
    // Has to come before the read, or rows written by it would miss this answer.
    history_flush_pending(*store);
    return history_bucket_rows(history_query_rows(*store->folder(), from, to), from, to, step);
}

}  // namespace bnk::history
