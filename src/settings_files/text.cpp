/*
 * Trims and checks UTF-8 names, converts between nanosecond instants and calendar text, and
 * computes a streaming hash. The text functions share one decoder that steps by code point and
 * takes a malformed lead byte as one character, so each loop moves forward on any input. The
 * formatters split an instant into calendar fields through civil(), the local ones after asking
 * the system for the offset at that instant; parse_rfc3339() does the reverse. The hash keeps
 * state between calls: feed it with the update methods, then call finish() once.
 */
#include "settings_files/text.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstring>
#include <ctime>

#include "json/writer.hpp"

namespace bnk::settings {

// The key serves only the error text. The trimmed view points into the JSON value, so it is copied
// into a string of its own before it is returned.
Result<std::optional<std::string>> name_or_null(std::string_view key, const nlohmann::json& v) {
    if (v.is_null()) return std::optional<std::string>{};
    if (!v.is_string()) return fail(fmt::format("{} must be a name or null", key));
    const std::string_view t = trim_unicode(v.get_ref<const std::string&>());
    if (t.empty()) return std::optional<std::string>{};
    return std::optional<std::string>(std::string(t));
}


using nlohmann::json;

namespace {

// Takes a decoded code point, not a byte: the second byte of "à" (C3 A0) would otherwise pass for
// the no-break space 0xA0.
bool is_space_cp(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes the code point at s[i]; returns its length (1 for a stray byte).
std::size_t decode_at(std::string_view s, std::size_t i, char32_t& cp) {
    const auto b = static_cast<unsigned char>(s[i]);
    // The high bits of the lead byte give the length: 110 is 2, 1110 is 3, 11110 is 4. Anything
    // else from 0x80 up, such as a continuation byte met on its own, counts as 1.
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
    // A sequence cut off by the end of the text is read as a single byte, so the loop below stays
    // inside the view.
    if (i + len > s.size()) len = 1;
    if (len == 1) {
        cp = b;
        return 1;
    }
    // The mask drops the length bits of the lead byte, then each further byte adds six. E2 80 89
    // has length 3 and mask 0x0F: 2, then 0x80, then 0x2009, a thin space.
    cp = b & (0xFF >> (len + 1));
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return len;
}

// Start of the code point that ends at s[end-1].
std::size_t start_before(std::string_view s, std::size_t end) {
    // Needs end > 0. Walks back over continuation bytes (10xxxxxx), at most three of them, since a
    // code point has no more than four bytes.
    std::size_t i = end - 1;
    while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80 && end - i < 4) --i;
    return i;
}

}  // namespace

// The result is a view into the argument and lives no longer than that text does.
std::string_view trim_unicode(std::string_view s) {
    std::size_t b = 0;
    while (b < s.size()) {
        char32_t cp;
        const std::size_t n = decode_at(s, b, cp);
        if (!is_space_cp(cp)) break;
        b += n;
    }
    // The back is trimmed only down to b, so text made of white space alone ends with e == b and
    // gives an empty view.
    std::size_t e = s.size();
    while (e > b) {
        const std::size_t st = start_before(s, e);
        char32_t cp;
        decode_at(s, st, cp);
        if (!is_space_cp(cp)) break;
        e = st;
    }
    return s.substr(b, e - b);
}

// The order of the checks decides which message a name with several faults gets: 81 characters
// with a slash among them are reported as too long, and ".." as not allowed rather than as ending
// with a dot.
Result<std::string> validate_profile_name(std::string_view name) {
    const std::string_view t = trim_unicode(name);
    if (t.empty()) return fail("profile name is empty");
    std::size_t chars = 0;
    bool bad = false;
    for (std::size_t i = 0; i < t.size();) {
        char32_t cp;
        i += decode_at(t, i, cp);
        // Counts code points, not bytes: 80 two-byte letters are 160 bytes and still pass.
        ++chars;
        if (cp == U'"' || cp == U'*' || cp == U'/' || cp == U':' || cp == U'<' || cp == U'>' || cp == U'?' ||
            cp == U'\\' || cp == U'|' || cp <= 31 || (cp >= 127 && cp <= 159))
            bad = true;
    }
    if (chars > 80) return fail("profile name is too long (80 characters max)");
    if (t == "." || t == "..") return fail("profile name is not allowed");
    if (bad) return fail("profile name contains characters that are not allowed in a file name");
    if (t.back() == '.') return fail("profile name cannot end with a dot");
    return std::string(t);
}

bool contains_unicode_space(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        char32_t cp;
        i += decode_at(s, i, cp);
        if (is_space_cp(cp)) return true;
    }
    return false;
}

namespace {

// The calendar fields of an instant as read at `offset` seconds east of UTC; the offset is kept so
// that the formatter can print it.
struct Civil {
    int year;
    unsigned month, day, hour, minute, second;
    std::uint32_t nanos;
    long offset;
};

Civil civil(std::int64_t ns, long offset) {
    using namespace std::chrono;
    // Shifting the instant first lets the plain UTC calendar below give local fields.
    ns += std::int64_t{offset} * 1'000'000'000;
    std::int64_t secs = ns / 1'000'000'000, rem = ns % 1'000'000'000;
    // Division rounds toward zero, so times before 1970 need a step down here and again for the
    // days. With ns = -1, rem becomes 999'999'999 and secs -1; then sod becomes 86399 and days -1,
    // which is 1969-12-31 23:59:59.
    if (rem < 0) rem += 1'000'000'000, --secs;
    std::int64_t days = secs / 86400, sod = secs % 86400;
    if (sod < 0) sod += 86400, --days;
    const year_month_day ymd{sys_days{std::chrono::days{days}}};
    return Civil{static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                 static_cast<unsigned>(sod / 3600), static_cast<unsigned>(sod / 60 % 60),
                 static_cast<unsigned>(sod % 60), static_cast<std::uint32_t>(rem), offset};
}

// Seconds east of UTC in force at that instant, so a summer date gets its summer offset whatever
// the season is now. Falls back to 0 when the system cannot convert the time.
long local_offset(std::int64_t ns) {
    std::int64_t secs = ns / 1'000'000'000;
    if (ns % 1'000'000'000 < 0) --secs;
    const std::time_t tt = static_cast<std::time_t>(secs);
    std::tm tm{};
    return ::localtime_r(&tt, &tm) ? tm.tm_gmtoff : 0;
}

}  // namespace

std::string utc_rfc3339(platform::SystemTime t) {
    const Civil c = civil(t.time_since_epoch().count(), 0);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", c.year, c.month, c.day, c.hour, c.minute, c.second);
}

std::string utc_compact_stamp(platform::SystemTime t) {
    const Civil c = civil(t.time_since_epoch().count(), 0);
    return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", c.year, c.month, c.day, c.hour, c.minute, c.second);
}

std::string local_rfc3339(platform::SystemTime t) {
    const std::int64_t ns = t.time_since_epoch().count();
    const Civil c = civil(ns, local_offset(ns));
    std::string out =
        fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.year, c.month, c.day, c.hour, c.minute, c.second);
    // The shortest of the three widths that loses nothing: 500'000'000 ns gives ".500", 250'000
    // gives ".000250" and 1'500 gives ".000001500".
    if (c.nanos != 0) {
        if (c.nanos % 1'000'000 == 0) out += fmt::format(".{:03}", c.nanos / 1'000'000);
        else if (c.nanos % 1'000 == 0) out += fmt::format(".{:06}", c.nanos / 1'000);
        else out += fmt::format(".{:09}", c.nanos);
    }
    // The sign is printed apart, so the division works on the magnitude: -12600 gives "-03:30".
    const long off = c.offset < 0 ? -c.offset : c.offset;
    out += fmt::format("{}{:02}:{:02}", c.offset < 0 ? '-' : '+', off / 3600, off / 60 % 60);
    return out;
}

// Seconds are cut off, not rounded: 15:03:59 reads 15:03.
std::string local_minutes(platform::SystemTime t) {
    const std::int64_t ns = t.time_since_epoch().count();
    const Civil c = civil(ns, local_offset(ns));
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", c.year, c.month, c.day, c.hour, c.minute);
}

std::optional<platform::SystemTime> parse_rfc3339(std::string_view s) {
    // Reads exactly n decimal digits at pos; signs, blanks and a text that ends too early all
    // fail.
    auto digits = [&](std::size_t pos, std::size_t n, int& out) {
        if (pos + n > s.size()) return false;
        out = 0;
        for (std::size_t i = pos; i < pos + n; ++i) {
            if (s[i] < '0' || s[i] > '9') return false;
            out = out * 10 + (s[i] - '0');
        }
        return true;
    };
    int y, mo, d, h, mi, se;
    // The length test stands before the first direct index into s. 20 is the shortest valid form:
    // 19 characters of date and time plus "Z".
    if (!digits(0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(5, 2, mo) || s[7] != '-' || !digits(8, 2, d) ||
        (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(11, 2, h) || s[13] != ':' || !digits(14, 2, mi) ||
        s[16] != ':' || !digits(17, 2, se))
        return std::nullopt;
    std::size_t i = 19;
    std::int64_t nanos = 0;
    if (i < s.size() && s[i] == '.') {
        ++i;
        std::size_t n = 0;
        std::int64_t scale = 100'000'000;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
            // The first digit is worth 100'000'000 ns, so ".5" gives 500'000'000. Digits after the
            // ninth are read but dropped.
            if (n < 9) nanos += (s[i] - '0') * scale, scale /= 10;
            ++i, ++n;
        }
        if (n == 0) return std::nullopt;
    }
    long offset = 0;
    if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
        ++i;
    } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        int oh, om;
        if (!digits(i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !digits(i + 4, 2, om)) return std::nullopt;
        offset = (oh * 3600L + om * 60L) * (s[i] == '-' ? -1 : 1);
        i += 6;
    } else {
        return std::nullopt;
    }
    // Text left over after the zone is refused. A second of 60 is let through for leap seconds and
    // lands on the first second of the next minute.
    if (i != s.size() || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) return std::nullopt;
    using namespace std::chrono;
    const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
    // Catches days that the month does not have, such as 30 February.
    if (!ymd.ok()) return std::nullopt;
    // Local time minus its offset is UTC: 16:03:07 at +01:00 becomes 15:03:07.
    const std::int64_t secs = sys_days{ymd}.time_since_epoch().count() * 86400LL + h * 3600LL + mi * 60LL + se - offset;
    return platform::SystemTime{platform::Nanos{secs * 1'000'000'000 + nanos}};
}

// ---- SipHash-1-3 ----

namespace {
inline std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }
}  // namespace

SipHash13::SipHash13()
    : v0_(0x736f6d6570736575ULL), v1_(0x646f72616e646f6dULL), v2_(0x6c7967656e657261ULL), v3_(0x7465646279746573ULL) {}

void SipHash13::round() {
    v0_ += v1_;
    v1_ = rotl(v1_, 13);
    v1_ ^= v0_;
    v0_ = rotl(v0_, 32);
    v2_ += v3_;
    v3_ = rotl(v3_, 16);
    v3_ ^= v2_;
    v0_ += v3_;
    v3_ = rotl(v3_, 21);
    v3_ ^= v0_;
    v2_ += v1_;
    v1_ = rotl(v1_, 17);
    v1_ ^= v2_;
    v2_ = rotl(v2_, 32);
}

// Mixes in one 8-byte word with a single round; the word goes into v3_ before the round and into
// v0_ after it.
void SipHash13::compress(std::uint64_t m) {
    v3_ ^= m;
    round();
    v0_ ^= m;
}

// Bytes gather in tail_ until eight make a word, so the hash depends on the bytes alone and not on
// how calls split them: "ab" then "c" equals "abc".
void SipHash13::update(const void* data, std::size_t n) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    total_ += n;
    while (n > 0) {
        tail_[tail_len_++] = *p++;
        --n;
        if (tail_len_ == 8) {
            std::uint64_t m = 0;
            // Going from the last byte to the first makes tail_[0] the lowest byte, whatever the
            // byte order of the machine.
            for (int i = 7; i >= 0; --i) m = (m << 8) | tail_[i];
            compress(m);
            tail_len_ = 0;
        }
    }
}

// Spells the number out low byte first, so that the hash is the same on every machine.
void SipHash13::update_u64_le(std::uint64_t v) {
    std::uint8_t b[8];
    for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
    update(b, 8);
}

std::uint64_t SipHash13::finish() {
    // The last word holds the byte count modulo 256 on top and the 0 to 7 leftover bytes below.
    // After "abc" alone it is 0x0300000000636261.
    std::uint64_t m = (total_ & 0xFF) << 56;
    for (std::size_t i = 0; i < tail_len_; ++i) m |= std::uint64_t{tail_[i]} << (8 * i);
    compress(m);
    // From here on the state is changed for good: a second finish() or a later update() would not
    // continue the same hash.
    v2_ ^= 0xFF;
    for (int r = 0; r < 3; ++r) round();
    return v0_ ^ v1_ ^ v2_ ^ v3_;
}

// Padded with zeros to a fixed width: 255 gives "00000000000000ff".
std::string hex16(std::uint64_t v) { return fmt::format("{:016x}", v); }

}  // namespace bnk::settings
