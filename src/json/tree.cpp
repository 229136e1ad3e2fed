/*
 * Parses JSON text into an nlohmann value tree with a strict recursive-descent parser, and adds
 * depth checks for text and trees, bounded teardown, and UTF-8 checking and repair. parse_tree
 * runs one TreeParser over the text; its methods share the cursor p_, move it past what they
 * accept and pass a false straight up, so a failure at any level yields no tree and no reason.
 * nesting_fault counts levels the same way and words the depth error. The parser and the UTF-8
 * functions share sequence_length, so they agree on which bytes are well formed.
 */
#include "json/tree.hpp"
#include "json/utf8.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace bnk::json {

// Infinities and NaN have no JSON number text, so they become null; widening a finite float to
// double is exact and rounds nothing.
nlohmann::json f32_json(float v) { return std::isfinite(v) ? nlohmann::json(static_cast<double>(v)) : nlohmann::json(nullptr); }

namespace {

using nlohmann::json;

// Length of the well-formed sequence at s[i], or 0.
std::size_t sequence_length(const unsigned char* s, std::size_t n, std::size_t i) {
    // The caller must ensure i < n, as this byte is read unchecked.
    const unsigned char c = s[i];
    if (c < 0x80) return 1;
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;
    // C0 and C1 could only begin overlong two-byte forms, so the range starts at C2. Below, lo and
    // hi narrow the second byte alone: ED A0 80 would encode the surrogate U+D800, and A0 is above
    // the 9F allowed after ED, so it gives 0.
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        if (c == 0xE0) lo = 0xA0;  // overlong
        if (c == 0xED) hi = 0x9F;  // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        if (c == 0xF0) lo = 0x90;  // overlong
        if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
        // Continuation bytes standing alone (80 to BF), C0, C1 and F5 upwards cannot begin a
        // sequence.
        return 0;
    }
    // Must precede the reads of the following bytes; a sequence cut off by the end of the text
    // counts as ill-formed.
    if (n - i < len) return 0;
    if (s[i + 1] < lo || s[i + 1] > hi) return 0;
    for (std::size_t k = 2; k < len; ++k)
        if ((s[i + k] & 0xC0) != 0x80) return 0;
    return len;
}

// Bytes that end a run of plain ASCII string bytes: the quote, the backslash, control
// bytes and the bytes of longer UTF-8 sequences (checked where they stand).
constexpr auto kStringStop = [] {
    std::array<bool, 256> stop{};
    for (int c = 0; c < 0x20; ++c) stop[static_cast<std::size_t>(c)] = true;
    for (int c = 0x80; c < 0x100; ++c) stop[static_cast<std::size_t>(c)] = true;
    stop['"'] = stop['\\'] = true;
    return stop;
}();

// Good for one text: neither the cursor nor the depth budget is reset. After a true return p_
// stands just past what was read; after a false one p_, depth_left_ and the output may be half
// done, so the parse must be given up.
class TreeParser {
public:
    // Keeps pointers into the text, which must outlive the parser.
    TreeParser(std::string_view text, int max_depth)
        : p_(text.data()), end_(text.data() + text.size()), depth_left_(max_depth) {}

    bool document(json& out) {
        if (!value(out)) return false;
        skip_ws();
        // Only whitespace may follow the top value, so "1 2" fails here.
        return p_ == end_;
    }

private:
    void skip_ws() {
        while (p_ < end_) {
            if (end_ - p_ >= 8) {
                // A run of spaces (indentation) at once: the leading bytes equal to ' '.
                std::uint64_t word;
                std::memcpy(&word, p_, 8);
                // Bytes equal to a space become zero. For three spaces and then a quote, the
                // lowest set bit on a little-endian machine is bit 25, and 25 / 8 skips three
                // bytes.
                const std::uint64_t other = word ^ 0x2020202020202020ull;
                if (other == 0) {
                    p_ += 8;
                    continue;
                }
                if constexpr (std::endian::native == std::endian::little)
                    p_ += static_cast<unsigned>(std::countr_zero(other)) / 8;
            }
            // Still inside the text: the word held a byte other than a space, so at most seven of
            // its eight bytes were skipped. Tabs and line breaks are taken here one at a time.
            const char c = *p_;
            if (c != ' ' && c != '\n' && c != '\r' && c != '\t') return;
            ++p_;
        }
    }
    static bool digit(char c) { return c >= '0' && c <= '9'; }

    bool literal(std::string_view word) {
        // The length is compared first so that the view never reaches past the end. What follows
        // the word is left to the caller, which finds the x of "truex" to be neither separator nor
        // end.
        if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word)
            return false;
        p_ += word.size();
        return true;
    }

    bool value(json& out) {
        skip_ws();
        if (p_ == end_) return false;
        switch (*p_) {
            case '{': return object(out);
            case '[': return array(out);
            case '"': {
                // Making out an empty string first gives get_ref a string to refer to, so the text
                // is decoded straight into the tree.
                out = json::value_t::string;
                return string(out.get_ref<json::string_t&>());
            }
            case 't':
                if (!literal("true")) return false;
                out = true;
                return true;
            case 'f':
                if (!literal("false")) return false;
                out = false;
                return true;
            case 'n':
                if (!literal("null")) return false;
                out = nullptr;
                return true;
            // Any other character lands here too; number refuses whatever does not start with a
            // digit or a minus.
            default: return number(out);
        }
    }

    bool object(json& out) {
        // One level is taken on entry and given back at the closing bracket, so siblings do not
        // add up. With a limit of 1, [1] passes and [[1]] fails.
        if (--depth_left_ < 0) return false;
        ++p_;
        out = json(json::value_t::object);
        auto& members = out.get_ref<json::object_t&>();
        skip_ws();
        if (p_ < end_ && *p_ == '}') {
            ++p_;
            ++depth_left_;
            return true;
        }
        for (;;) {
            skip_ws();
            if (p_ == end_ || *p_ != '"') return false;
            // key_ is shared by all nesting levels. try_emplace copies it into the map before
            // value runs, and an inner object may then overwrite it, so it must not be relied on
            // after that call.
            if (!string(key_)) return false;
            skip_ws();
            if (p_ == end_ || *p_ != ':') return false;
            ++p_;
            // Read straight into the member; a repeated key's value is replaced.
            if (!value(members.try_emplace(key_).first->second)) return false;
            skip_ws();
            if (p_ == end_) return false;
            if (*p_ == ',') {
                // The next round insists on a quote, so a comma before the closing brace fails.
                ++p_;
                continue;
            }
            if (*p_ != '}') return false;
            ++p_;
            ++depth_left_;
            return true;
        }
    }

    bool array(json& out) {
        if (--depth_left_ < 0) return false;
        ++p_;
        out = json(json::value_t::array);
        auto& items = out.get_ref<json::array_t&>();
        skip_ws();
        if (p_ < end_ && *p_ == ']') {
            ++p_;
            ++depth_left_;
            return true;
        }
        for (;;) {
            // The element is parsed in place. The reference stays good because deeper levels
            // append only to their own arrays, never to this one. After a trailing comma, value
            // meets the closing bracket and fails.
            items.emplace_back();
            if (!value(items.back())) return false;
            skip_ws();
            if (p_ == end_) return false;
            if (*p_ == ',') {
                ++p_;
                continue;
            }
            if (*p_ != ']') return false;
            ++p_;
            ++depth_left_;
            return true;
        }
    }

    static int hex(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }
    bool hex4(std::uint32_t& out) {
        // The cursor moves only once all four digits have proved good.
        if (end_ - p_ < 4) return false;
        out = 0;
        for (int i = 0; i < 4; ++i) {
            const int h = hex(p_[i]);
            if (h < 0) return false;
            out = out << 4 | static_cast<std::uint32_t>(h);
        }
        p_ += 4;
        return true;
    }
    // At the opening quote. The text was checked for UTF-8 before parsing.
    bool string(std::string& out) {
        ++p_;
        const char* start = p_;
        // Plain ASCII eight bytes at a time: stop at a word holding '"', '\\', a control
        // byte or a non-ASCII byte.
        constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
        while (end_ - p_ >= 8) {
            std::uint64_t w;
            std::memcpy(&w, p_, 8);
            const std::uint64_t quote = w ^ (ones * '"'), slash = w ^ (ones * '\\');
            // A byte equal to the quote or backslash is zero after the xor, and subtracting 1 sets
            // its high bit; subtracting 0x20 does the same for control bytes, and w itself shows
            // non-ASCII ones. A borrow may mark a neighbouring byte as well, which costs only
            // speed, as the byte loop below looks again.
            const std::uint64_t found =
                ((quote - ones) & ~quote) | ((slash - ones) & ~slash) | ((w - ones * 0x20) & ~w) | w;
            if (found & highs) break;
            p_ += 8;
        }
        while (p_ < end_ && !kStringStop[static_cast<unsigned char>(*p_)]) ++p_;
        // Assigning drops what the buffer held before, which the reused key_ depends on. A string
        // without escapes or non-ASCII bytes is complete after this one copy.
        out.assign(start, p_);
        while (p_ < end_) {
            const auto c = static_cast<unsigned char>(*p_);
            if (!kStringStop[c]) {
                const char* run = p_;
                while (p_ < end_ && !kStringStop[static_cast<unsigned char>(*p_)]) ++p_;
                out.append(run, p_);
                continue;
            }
            if (c == '"') {
                ++p_;
                return true;
            }
            if (c < 0x20) return false;
            if (c >= 0x80) {
                // The only place non-ASCII bytes may stand: the text's UTF-8 is checked here.
                const std::size_t len =
                    sequence_length(reinterpret_cast<const unsigned char*>(p_), static_cast<std::size_t>(end_ - p_), 0);
                if (len == 0) return false;
                out.append(p_, len);
                p_ += len;
                continue;
            }
            // Only a backslash is left at this point. A byte added to kStringStop needs its own
            // branch above, or it would be taken for the start of an escape.
            if (++p_ == end_) return false;
            const char e = *p_++;
            switch (e) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': {
                    std::uint32_t cp = 0;
                    if (!hex4(cp)) return false;
                    // A low surrogate may only follow a high one, so it is refused when it comes
                    // first.
                    if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        std::uint32_t low = 0;
                        if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
                        p_ += 2;
                        if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    }
                    append_utf8(out, static_cast<char32_t>(cp));
                    break;
                }
                default: return false;
            }
        }
        // The text ended before the closing quote.
        return false;
    }

    bool number(json& out) {
        const char* start = p_;
        // value has already made sure that a character is there to read.
        const bool negative = *p_ == '-';
        if (negative) ++p_;
        if (p_ == end_ || !digit(*p_)) return false;
        // Nothing more is taken after a leading zero, so in "01" the 1 is left over and the caller
        // fails on it.
        if (*p_ == '0') {
            ++p_;
        } else {
            while (p_ < end_ && digit(*p_)) ++p_;
        }
        bool whole = true;
        if (p_ < end_ && *p_ == '.') {
            ++p_;
            if (p_ == end_ || !digit(*p_)) return false;
            while (p_ < end_ && digit(*p_)) ++p_;
            whole = false;
        }
        if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
            ++p_;
            if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
            if (p_ == end_ || !digit(*p_)) return false;
            while (p_ < end_ && digit(*p_)) ++p_;
            whole = false;
        }
        if (whole) {
            // Whole numbers outside the 64-bit ranges become floating point.
            if (negative) {
                // Negative whole numbers are stored signed and the others unsigned, which keeps
                // the full range up to 18446744073709551615. One more than that fails the
                // conversion and falls through to the double below.
                std::int64_t v = 0;
                if (auto r = std::from_chars(start, p_, v); r.ec == std::errc() && r.ptr == p_) {
                    out = v;
                    return true;
                }
            } else {
                std::uint64_t v = 0;
                if (auto r = std::from_chars(start, p_, v); r.ec == std::errc() && r.ptr == p_) {
                    out = v;
                    return true;
                }
            }
        }
        double d = 0.0;
        const auto r = std::from_chars(start, p_, d);
        if (r.ec != std::errc() || r.ptr != p_) return false;  // overflow or underflow: nlohmann decides
        out = d;
        return true;
    }

    const char* p_;
    const char* end_;
    int depth_left_;
    std::string key_;  // the member key being read, its buffer reused
};

}  // namespace

std::optional<nlohmann::json> parse_tree(std::string_view text, int max_depth) {
    // Outside strings a non-ASCII byte is no JSON at all, so checking strings' bytes
    // checks the text's UTF-8.
    json out;
    // Exceptions raised while the tree is built, such as a failed allocation, end like malformed
    // text: no tree.
    try {
        if (!TreeParser(text, max_depth).document(out)) return std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return out;
}

// Counts brackets outside strings and checks no other syntax, so an empty result says nothing
// about whether the text is valid JSON.
std::optional<std::string> nesting_fault(std::string_view text, int max_depth) {
    int depth = 0;
    bool in_string = false, escaped = false;
    std::size_t line = 1, line_start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Done before the string test, so that a raw line break inside a string also keeps the
        // position right.
        if (c == '\n') {
            ++line;
            line_start = i + 1;
        }
        if (in_string) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
            continue;
        }
        switch (c) {
            case '"': in_string = true; break;
            case '[':
            case '{':
                if (++depth > max_depth)
                    return "recursion limit exceeded at line " + std::to_string(line) + " column " +
                           std::to_string(i + 1 - line_start);
                break;
            case ']':
            case '}':
                // A stray closing bracket must not take the depth below zero, or later openings
                // would be undercounted.
                if (depth > 0) --depth;
                break;
            default: break;
        }
    }
    return std::nullopt;
}

namespace {

// Empties containers from the innermost outwards, so that each clear meets children already
// emptied, as far down as the limit. depth_left bounds the recursion and with it the stack used.
void clear_below(json& value, int depth_left) {
    if (depth_left <= 0) return;  // the destructor takes what is left
    if (value.is_object()) {
        auto& members = value.get_ref<json::object_t&>();
        for (auto& [key, member] : members)
            if (member.is_structured()) clear_below(member, depth_left - 1);
        members.clear();
    } else if (value.is_array()) {
        auto& items = value.get_ref<json::array_t&>();
        for (json& item : items)
            if (item.is_structured()) clear_below(item, depth_left - 1);
        items.clear();
    }
}

}  // namespace

void free_tree(nlohmann::json& value) noexcept {
    clear_below(value, kMaxNesting);
    // Leaves the caller a null value and releases whatever lay below the limit.
    value = nullptr;
}

bool nests_deeper(const nlohmann::json& value, int max_depth) {
    struct Level {
        const json* node;
        int depth;
    };
    // An explicit stack instead of recursion, so a very deep tree costs heap and not call stack.
    // It holds pointers into value, and each depth is the number of containers around the node.
    std::vector<Level> todo{{&value, 0}};
    while (!todo.empty()) {
        const Level at = todo.back();
        todo.pop_back();
        // Matters for the root alone, since only containers are pushed below; a scalar root has no
        // depth at all.
        if (!at.node->is_structured()) continue;
        if (at.depth + 1 > max_depth) return true;
        for (const auto& child : *at.node)
            if (child.is_structured()) todo.push_back({&child, at.depth + 1});
    }
    return false;
}

bool is_valid_utf8(std::string_view bytes) {
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        // Plain ASCII eight bytes at a time.
        while (i + 8 <= n) {
            std::uint64_t word;
            std::memcpy(&word, s + i, 8);
            // A high bit marks a non-ASCII byte. The word is then left to sequence_length, which
            // takes one character at a time until whole words can be tried again.
            if (word & 0x8080808080808080ull) break;
            i += 8;
        }
        // The word loop can end exactly at the end of the bytes, where sequence_length would read
        // past them.
        if (i >= n) break;
        const std::size_t len = sequence_length(s, n, i);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

std::string to_valid_utf8(std::string_view bytes) {
    if (is_valid_utf8(bytes)) return std::string(bytes);
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    std::string out;
    out.reserve(bytes.size() + 8);
    std::size_t i = 0;
    while (i < bytes.size()) {
        const std::size_t len = sequence_length(s, bytes.size(), i);
        if (len == 0) {
            out += "\xEF\xBF\xBD";
            // Moves on by one byte, so the replacement is per bad byte and not per broken
            // sequence: E2 82 followed by a quote gives two U+FFFD and then the quote.
            ++i;
            continue;
        }
        out.append(bytes.substr(i, len));
        i += len;
    }
    return out;
}

}  // namespace bnk::json
