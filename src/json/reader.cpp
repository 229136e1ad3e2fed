/*
 * Reads JSON from text, or from an already built tree, into basic values and words its errors the
 * same way for both. The text side moves one position forward through the bytes: callers look at
 * the next byte after blanks, then a matching routine consumes the value. Errors are returned, not
 * thrown, and the position stays where reading stopped. Objects are walked by next_key,
 * expect_colon and a value read in turn, as member_texts does. The tree side maps each JSON type
 * to the same Number kinds and type descriptions.
 */
#include "json/reader.hpp"
#include "json/excerpt.hpp"
#include "json/utf8.hpp"

#include "json/writer.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <vector>

namespace bnk::json {

// Without a position, the message stands alone.
std::string ReadError::text() const {
    if (!pos_) return message_;
    return fmt::format("{} at line {} column {}", message_, pos_->line, pos_->column);
}

// For a null where a boolean is wanted, this gives "invalid type: null, expected a boolean".
std::string invalid_type(std::string_view found, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", found, expected);
}
std::string invalid_value(std::string_view found, std::string_view expected) {
    return fmt::format("invalid value: {}, expected {}", found, expected);
}
std::string invalid_length(std::size_t count, std::string_view expected) {
    return fmt::format("invalid length {}, expected {}", count, expected);
}
std::string missing_field(std::string_view key) { return fmt::format("missing field `{}`", excerpt(key)); }
std::string duplicate_field(std::string_view key) { return fmt::format("duplicate field `{}`", excerpt(key)); }

// Writes the shortest digits that read back as the same double, then places the point by
// magnitude. A whole number in plain form keeps ".0", so it can't be mistaken for an integer.
std::string f64_text(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    std::string out;
    // The sign bit is tested rather than v < 0 so that negative zero comes out as "-0.0".
    if (std::signbit(v)) {
        out += '-';
        v = -v;
    }
    if (v == 0.0) return out + "0.0";
    // Shortest round-trip digits and their decimal exponent.
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    const auto e_at = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e_at))
        if (c != '.') digits += c;
    int exp10 = 0;
    // std::from_chars accepts a leading minus but no plus, so a plus sign is stepped over first.
    std::from_chars(sci.data() + e_at + 1 + (sci[e_at + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp10);
    const int length = static_cast<int>(digits.size());
    // For 12.5 the digits are 125 and the exponent is 1, so k = 1 - 2 = -1 and kk = 3 - 1 = 2: the
    // point goes after two digits.
    const int k = exp10 - (length - 1);  // value = digits x 10^k
    const int kk = length + k;           // position of the decimal point
    // Whole numbers of up to 16 digits are written out. 1e15 has kk = 16 and gives
    // "1000000000000000.0"; 1e16 has kk = 17 and falls through to "1e16".
    if (k >= 0 && kk <= 16) {
        out += digits;
        out.append(static_cast<std::size_t>(k), '0');
        out += ".0";
    } else if (kk > 0 && kk <= 16) {
        out += digits.substr(0, static_cast<std::size_t>(kk));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(kk));
    } else if (kk > -5 && kk <= 0) {
        // 0.00001 has kk = -4 and gets four zeros after the point. 0.000001 has kk = -5 and is
        // written as "1e-6".
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += digits;
    } else {
        out += digits[0];
        if (length > 1) {
            out += '.';
            out += digits.substr(1);
        }
        out += 'e';
        out += std::to_string(kk - 1);
    }
    return out;
}

std::string Number::describe() const {
    switch (kind) {
        case Kind::U64: return fmt::format("integer `{}`", u);
        case Kind::I64: return fmt::format("integer `{}`", i);
        case Kind::F64: break;
    }
    return fmt::format("floating point `{}`", f64_text(f));
}

// Integers are converted straight to float and so are rounded once; going through double first
// could round them twice.
float Number::as_f32() const {
    switch (kind) {
        case Kind::U64: return static_cast<float>(u);
        case Kind::I64: return static_cast<float>(i);
        case Kind::F64: break;
    }
    return static_cast<float>(f);
}

namespace {

std::string describe_string(std::string_view s) {
    std::string out = "string ";
    append_quoted(out, excerpt(s));
    return out;
}

bool is_ws(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Gives -1 for anything else, including a negative end-of-text value, so the caller can test the
// sign alone.
int hex_digit(int c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}


// Length of the well-formed UTF-8 sequence starting with lead byte `c` at text[i], or 0.
std::size_t utf8_sequence(std::string_view text, std::size_t i) {
    // The lead byte fixes the length. 0x80 to 0xBF are continuation bytes, 0xC0 and 0xC1 could
    // only start overlong forms, and 0xF5 and above would exceed U+10FFFF, so none of them may
    // lead.
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char c = b(i);
    std::size_t n;
    char32_t cp;
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    // Checked before any continuation byte is read, since a sequence may be cut off by the end of
    // the text.
    if (i + n > text.size()) return 0;
    for (std::size_t k = 1; k < n; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    // Refuses what the lead byte alone can't rule out: E0 80 80 decodes to 0, an overlong form; ED
    // A0 80 to the surrogate 0xD800; F4 90 80 80 to 0x110000. Two-byte forms need no check, as
    // their smallest lead, 0xC2, already gives 0x80.
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return n;
}

}  // namespace

// ---- text reader ------------------------------------------------------------------------

TextPosition TextReader::position_of(std::size_t index) const {
    // Columns count bytes, not characters, and an index just after a line break has column 0.
    TextPosition p;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < index && i < text_.size(); ++i) {
        if (text_[i] == '\n') {
            ++p.line;
            line_start = i + 1;
        }
    }
    p.column = index - line_start;
    return p;
}

// Consumes the blanks but not the byte it returns. A negative result means the end of the text.
int TextReader::peek_ws() {
    while (pos_ < text_.size() && is_ws(static_cast<unsigned char>(text_[pos_]))) ++pos_;
    return peek();
}

// depth_ counts down the levels still allowed. The level is given back on refusal, so the count
// keeps matching the containers really entered: from 2, one call passes and leaves 1, and the next
// fails and leaves 1 again.
ReadStatus TextReader::enter() {
    if (--depth_ <= 0) {
        ++depth_;
        return std::unexpected(peek_error("recursion limit exceeded"));
    }
    return {};
}

// The caller has already consumed the first letter, so "null" is checked as "ull". What follows
// the word isn't looked at here: in "nullx" the x is left for the next read to refuse.
ReadStatus TextReader::parse_ident(std::string_view rest) {
    for (char expected : rest) {
        if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a value"));
        // The byte is consumed before it is compared, so a mismatch is reported with the position
        // past the wrong byte.
        const char c = text_[pos_++];
        if (c != expected) return std::unexpected(error("expected ident"));
    }
    return {};
}

// Starts after the opening quote and consumes the closing one. On an error, out holds the part
// decoded so far and must not be used as the value.
ReadStatus TextReader::parse_string(std::string& out) {
    out.clear();
    for (;;) {
        // Copy the run of plain bytes at once.
        std::size_t start = pos_;
        // Stops at bytes that need a decision: the closing quote, an escape, a control character
        // or the start of a multi-byte sequence.
        while (pos_ < text_.size()) {
            const unsigned char c = static_cast<unsigned char>(text_[pos_]);
            if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
            ++pos_;
        }
        out.append(text_.substr(start, pos_ - start));
        if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a string"));
        const unsigned char c = static_cast<unsigned char>(text_[pos_]);
        if (c == '"') {
            ++pos_;
            return {};
        }
        if (c < 0x20) {
            ++pos_;
            return std::unexpected(error("control character (\\u0000-\\u001F) found while parsing a string"));
        }
        if (c >= 0x80) {
            // A multi-byte character is copied only after the whole sequence is found well formed;
            // a stray or truncated one ends the read.
            const std::size_t n = utf8_sequence(text_, pos_);
            if (n == 0) {
                ++pos_;
                return std::unexpected(error("invalid unicode code point"));
            }
            out.append(text_.substr(pos_, n));
            pos_ += n;
            continue;
        }
        // An escape.
        ++pos_;
        if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a string"));
        const char e = text_[pos_++];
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
                // Takes exactly four digits and consumes each before checking it. It is used for
                // both halves of a surrogate pair.
                const auto hex4 = [&]() -> ReadResult<char32_t> {
                    char32_t v = 0;
                    for (int k = 0; k < 4; ++k) {
                        if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a string"));
                        const int d = hex_digit(static_cast<unsigned char>(text_[pos_++]));
                        if (d < 0) return std::unexpected(error("invalid escape"));
                        v = (v << 4) | static_cast<char32_t>(d);
                    }
                    return v;
                };
                auto first = hex4();
                if (!first) return std::unexpected(first.error());
                char32_t cp = *first;
                if (cp >= 0xDC00 && cp <= 0xDFFF) return std::unexpected(error("lone trailing surrogate in hex escape"));
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    if (pos_ + 1 >= text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
                        return std::unexpected(error("unexpected end of hex escape"));
                    }
                    pos_ += 2;
                    auto second = hex4();
                    if (!second) return std::unexpected(second.error());
                    if (*second < 0xDC00 || *second > 0xDFFF)
                        return std::unexpected(error("lone leading surrogate in hex escape"));
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (*second - 0xDC00);
                }
                append_utf8(out, cp);
                break;
            }
            default: return std::unexpected(error("invalid escape"));
        }
    }
}

ReadStatus TextReader::ignore_string() {
    // Validates like parse_string without keeping the text.
    std::string scratch;
    return parse_string(scratch);
}

// Checks the JSON grammar by hand while gathering the integer digits, then picks the kind:
// non-negative integers that fit are U64, negative ones that fit are I64, and the rest are F64. It
// starts on the minus or first digit and stops at the first byte that can't belong to the number.
ReadResult<Number> TextReader::parse_number() {
    const std::size_t start = pos_;
    bool negative = false;
    if (peek() == '-') {
        negative = true;
        ++pos_;
    }
    const int first = peek();
    if (first < 0) return std::unexpected(error("EOF while parsing a value"));
    if (first < '0' || first > '9') return std::unexpected(peek_error("invalid number"));
    bool overflow = false;
    std::uint64_t sig = 0;
    if (first == '0') {
        ++pos_;
        // A leading zero must stand alone: "0" and "0.5" pass, "01" is refused.
        const int c = peek();
        if (c >= '0' && c <= '9') return std::unexpected(peek_error("invalid number"));
    } else {
        while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
            const std::uint64_t d = static_cast<std::uint64_t>(text_[pos_] - '0');
            // Tested before multiplying, so sig never wraps. With sig at 1844674407370955161, a
            // next digit of 5 still fits and gives UINT64_MAX, while 6 sets overflow. Later digits
            // are still consumed, as the text is converted again below.
            if (sig > (UINT64_MAX - d) / 10) overflow = true;
            else sig = sig * 10 + d;
            ++pos_;
        }
    }
    bool is_float = false;
    if (peek() == '.') {
        ++pos_;
        const int c = peek();
        if (c < '0' || c > '9') return std::unexpected(peek_error("invalid number"));
        while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
        is_float = true;
    }
    if (peek() == 'e' || peek() == 'E') {
        ++pos_;
        if (peek() == '+' || peek() == '-') ++pos_;
        const int c = peek();
        if (c < '0' || c > '9') return std::unexpected(peek_error("invalid number"));
        while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
        is_float = true;
    }
    Number n;
    if (!is_float && !overflow) {
        if (!negative) {
            n.kind = Number::Kind::U64;
            n.u = sig;
            return n;
        }
        // Zero is left out so that "-0" keeps its sign as floating point.
        if (sig != 0 && sig <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
            n.kind = Number::Kind::I64;
            // The magnitude of INT64_MIN is one more than INT64_MAX, so it can't be cast and
            // negated like the others and is given directly.
            n.i = sig == static_cast<std::uint64_t>(INT64_MAX) + 1 ? INT64_MIN : -static_cast<std::int64_t>(sig);
            return n;
        }
        // "-0" and integers below the 64-bit range are floating point.
    }
    n.kind = Number::Kind::F64;
    // Converts the whole literal from its first byte, sign included, rather than building on sig,
    // which lacks the fraction and the exponent.
    const char* b = text_.data() + start;
    const char* e = text_.data() + pos_;
    auto res = std::from_chars(b, e, n.f);
    // std::from_chars reports both cases with this one code and leaves the value unset, so the
    // exponent's sign decides: 1e-400 becomes 0.0, -1e-400 becomes -0.0 and 1e400 is an error.
    if (res.ec == std::errc::result_out_of_range) {
        // Underflow reads as zero; overflow is refused.
        const std::string_view s(b, static_cast<std::size_t>(e - b));
        const auto epos = s.find_first_of("eE");
        if (epos != std::string_view::npos && s.substr(epos + 1).starts_with('-')) {
            n.f = negative ? -0.0 : 0.0;
        } else {
            return std::unexpected(error("number out of range"));
        }
    } else if (res.ec != std::errc{} || std::isinf(n.f)) {
        return std::unexpected(error("number out of range"));
    }
    return n;
}

// Steps to the next member of an object whose opening brace is already consumed. The caller sets
// first to true before the loop and passes the same variable each time. True leaves the position
// after the key, ready for expect_colon; false leaves the closing brace for the caller to consume.
ReadResult<bool> TextReader::next_key(bool& first, std::string& key) {
    int k = peek_ws();
    if (k == '}') return false;
    if (k == ',' && !first) {
        eat();
        k = peek_ws();
    } else if (!first) {
        if (k < 0) return std::unexpected(peek_error("EOF while parsing an object"));
        return std::unexpected(peek_error("expected `,` or `}`"));
    }
    if (k < 0) return std::unexpected(peek_error("EOF while parsing an object"));
    first = false;
    // A brace in first place has returned already, so one found here must follow a comma. A comma
    // before any member, as in {,"a":1}, fails on the next check instead.
    if (k == '}') return std::unexpected(peek_error("trailing comma"));
    if (k != '"') return std::unexpected(peek_error("key must be a string"));
    eat();
    if (auto s = parse_string(key); !s) return std::unexpected(s.error());
    return true;
}

ReadStatus TextReader::expect_colon() {
    const int colon = peek_ws();
    if (colon < 0) return std::unexpected(peek_error("EOF while parsing an object"));
    if (colon != ':') return std::unexpected(peek_error("expected `:`"));
    eat();
    return {};
}

// Checks the syntax of one value of any type and stops right after it, without the trailing
// blanks. Nesting is held in a vector rather than in recursive calls and isn't counted by enter().
ReadStatus TextReader::ignore_value() {
    // Iterative, so that skipped values may nest arbitrarily deep.
    std::vector<char> stack;  // '[' or '{'
    // In [1,{"a":[]}] the bracket is pushed and 1 read, the comma asks for a value, the brace is
    // pushed and "a" read as a key, [] is consumed whole, then } and ] each pop one level and the
    // empty stack ends the call.
    bool need_value = true;
    for (;;) {
        if (need_value) {
            const int c = peek_ws();
            switch (c) {
                case -1: return std::unexpected(peek_error("EOF while parsing a value"));
                case 'n':
                    ++pos_;
                    if (auto s = parse_ident("ull"); !s) return s;
                    break;
                case 't':
                    ++pos_;
                    if (auto s = parse_ident("rue"); !s) return s;
                    break;
                case 'f':
                    ++pos_;
                    if (auto s = parse_ident("alse"); !s) return s;
                    break;
                case '"':
                    ++pos_;
                    if (auto s = ignore_string(); !s) return s;
                    break;
                case '[': {
                    ++pos_;
                    const int d = peek_ws();
                    // An empty array is complete at once and is never pushed. Otherwise the loop
                    // would demand a value where the bracket closes.
                    if (d == ']') {
                        ++pos_;
                        break;
                    }
                    stack.push_back('[');
                    continue;  // a value follows
                }
                case '{': {
                    ++pos_;
                    const int d = peek_ws();
                    if (d == '}') {
                        ++pos_;
                        break;
                    }
                    stack.push_back('{');
                    need_value = false;
                    // Skips the closing step below, since a new object needs a key before anything
                    // can be complete.
                    goto object_key;
                }
                default:
                    if (c == '-' || (c >= '0' && c <= '9')) {
                        if (auto num = parse_number(); !num) return std::unexpected(num.error());
                        break;
                    }
                    return std::unexpected(peek_error("expected value"));
            }
        }
        // After a complete value: close containers or move to the next member.
        for (;;) {
            // The value just finished was the outermost one.
            if (stack.empty()) return {};
            const int c = peek_ws();
            if (stack.back() == '[') {
                if (c == ']') {
                    ++pos_;
                    stack.pop_back();
                    continue;
                }
                if (c == ',') {
                    ++pos_;
                    // A closing bracket is accepted only after a value, so one right after a comma
                    // is refused here.
                    if (peek_ws() == ']') return std::unexpected(peek_error("trailing comma"));
                    need_value = true;
                    break;
                }
                if (c < 0) return std::unexpected(peek_error("EOF while parsing a list"));
                return std::unexpected(peek_error("expected `,` or `]`"));
            }
            if (c == '}') {
                ++pos_;
                stack.pop_back();
                continue;
            }
            if (c == ',') {
                ++pos_;
                if (peek_ws() == '}') return std::unexpected(peek_error("trailing comma"));
                need_value = false;
                goto object_key;
            }
            if (c < 0) return std::unexpected(peek_error("EOF while parsing an object"));
            return std::unexpected(peek_error("expected `,` or `}`"));
        }
        // Goes back for the next array element. Without this, control would run on into the key
        // step.
        continue;
    object_key: {
        const int c = peek_ws();
        if (c < 0) return std::unexpected(peek_error("EOF while parsing an object"));
        if (c != '"') return std::unexpected(peek_error("key must be a string"));
        ++pos_;
        // Keys are validated like other strings but not kept, so repeated keys pass unnoticed.
        if (auto s = ignore_string(); !s) return s;
        const int colon = peek_ws();
        if (colon < 0) return std::unexpected(peek_error("EOF while parsing an object"));
        if (colon != ':') return std::unexpected(peek_error("expected `:`"));
        ++pos_;
        need_value = true;
    }
    }
}

// Builds the error for a value of the wrong type. Scalars are consumed so that the message can
// name what was found; a malformed one gives its own syntax error instead. For arrays and objects
// the opening byte is enough, and their contents are left unread.
ReadError TextReader::invalid_type_here(std::string_view expected) {
    const int c = peek_ws();
    std::string found;
    switch (c) {
        case -1: return peek_error("EOF while parsing a value");
        case 'n':
            ++pos_;
            if (auto s = parse_ident("ull"); !s) return s.error();
            found = "null";
            break;
        case 't':
            ++pos_;
            if (auto s = parse_ident("rue"); !s) return s.error();
            found = "boolean `true`";
            break;
        case 'f':
            ++pos_;
            if (auto s = parse_ident("alse"); !s) return s.error();
            found = "boolean `false`";
            break;
        case '"': {
            ++pos_;
            std::string s;
            if (auto st = parse_string(s); !st) return st.error();
            found = describe_string(s);
            break;
        }
        case '[': found = "sequence"; break;
        case '{': found = "map"; break;
        default:
            if (c == '-' || (c >= '0' && c <= '9')) {
                auto n = parse_number();
                if (!n) return n.error();
                found = n->describe();
                break;
            }
            return peek_error("expected value");
    }
    return error(invalid_type(found, expected));
}

// Only blanks may follow the value. To be called after the outermost value is complete.
ReadStatus TextReader::end_document() {
    if (peek_ws() >= 0) return std::unexpected(peek_error("trailing characters"));
    return {};
}

ReadResult<bool> TextReader::read_bool() {
    const int c = peek_ws();
    if (c < 0) return std::unexpected(peek_error("EOF while parsing a value"));
    if (c == 't') {
        ++pos_;
        if (auto s = parse_ident("rue"); !s) return std::unexpected(s.error());
        return true;
    }
    if (c == 'f') {
        ++pos_;
        if (auto s = parse_ident("alse"); !s) return std::unexpected(s.error());
        return false;
    }
    // Neither t nor f begins here, so the value is described and refused, or reported as a syntax
    // error.
    return std::unexpected(invalid_type_here("a boolean"));
}

// The expected text serves only the type error; the caller checks the range and the kind of the
// number.
ReadResult<Number> TextReader::read_number(std::string_view expected) {
    const int c = peek_ws();
    if (c < 0) return std::unexpected(peek_error("EOF while parsing a value"));
    if (c == '-' || (c >= '0' && c <= '9')) return parse_number();
    return std::unexpected(invalid_type_here(expected));
}

ReadResult<std::string> TextReader::read_string() {
    const int c = peek_ws();
    if (c < 0) return std::unexpected(peek_error("EOF while parsing a value"));
    if (c == '"') {
        ++pos_;
        std::string s;
        if (auto st = parse_string(s); !st) return std::unexpected(st.error());
        return s;
    }
    return std::unexpected(invalid_type_here("a string"));
}

// Lets a caller try for null before reading another type: false has consumed nothing but blanks,
// so the value can still be read. An n that doesn't go on as null is an error, not false.
ReadResult<bool> TextReader::take_null() {
    const int c = peek_ws();
    if (c < 0) return std::unexpected(peek_error("EOF while parsing a value"));
    if (c != 'n') return false;
    ++pos_;
    if (auto s = parse_ident("ull"); !s) return std::unexpected(s.error());
    return true;
}

// ---- value form -------------------------------------------------------------------------

std::string describe_value(const nlohmann::json& v) {
    // Uses the same words as the text side, "sequence" for an array and "map" for an object, so
    // both forms give alike messages.
    switch (v.type()) {
        case nlohmann::json::value_t::null: return "null";
        case nlohmann::json::value_t::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
        case nlohmann::json::value_t::number_unsigned:
        case nlohmann::json::value_t::number_integer:
        case nlohmann::json::value_t::number_float: {
            // value_number comes back here only for types that aren't numbers, so the two can't
            // call each other without end, and the empty expected text is never shown.
            auto n = value_number(v, "");
            return n ? n->describe() : "number";
        }
        case nlohmann::json::value_t::string: return describe_string(v.get_ref<const std::string&>());
        case nlohmann::json::value_t::array: return "sequence";
        case nlohmann::json::value_t::object: return "map";
        default: return "value";
    }
}

ReadResult<bool> value_bool(const nlohmann::json& v) {
    if (v.is_boolean()) return v.get<bool>();
    return std::unexpected(ReadError(invalid_type(describe_value(v), "a boolean")));
}

// Keeps the rule parse_number follows: I64 holds negative values only.
ReadResult<Number> value_number(const nlohmann::json& v, std::string_view expected) {
    Number n;
    switch (v.type()) {
        case nlohmann::json::value_t::number_unsigned:
            n.kind = Number::Kind::U64;
            n.u = v.get<std::uint64_t>();
            return n;
        case nlohmann::json::value_t::number_integer: {
            const std::int64_t i = v.get<std::int64_t>();
            // A tree can hold a non-negative number as a signed integer, as one built from the int
            // 5 does. It becomes U64, so the same number has one kind whichever way it arrives.
            if (i >= 0) {
                n.kind = Number::Kind::U64;
                n.u = static_cast<std::uint64_t>(i);
            } else {
                n.kind = Number::Kind::I64;
                n.i = i;
            }
            return n;
        }
        case nlohmann::json::value_t::number_float:
            n.kind = Number::Kind::F64;
            n.f = v.get<double>();
            return n;
        default: return std::unexpected(ReadError(invalid_type(describe_value(v), expected)));
    }
}

ReadResult<std::string> value_string(const nlohmann::json& v) {
    if (v.is_string()) return v.get<std::string>();
    return std::unexpected(ReadError(invalid_type(describe_value(v), "a string")));
}

// Goes through the float's text and parses it as a double. A plain cast would widen 0.1f to
// 0.10000000149011612. NaN and infinities have no JSON number form and become null.
nlohmann::json f32_number(float v) {
    if (!std::isfinite(v)) return nullptr;
    std::string text;
    append_f32(text, v);
    return nlohmann::json(std::strtod(text.c_str(), nullptr));
}

// Finds members of a top-level object and returns their raw value texts, in the order of keys. The
// views point into text, so they last only as long as it does. A key that isn't found has an empty
// view; text that isn't one complete, well-formed object gives nothing at all.
std::optional<std::vector<std::string_view>> member_texts(std::string_view text, std::span<const std::string_view> keys) {
    std::vector<std::string_view> out(keys.size());
    TextReader r(text);
    if (r.peek_ws() != '{') return std::nullopt;
    r.eat();
    bool first = true;
    std::string key;
    for (;;) {
        auto more = r.next_key(first, key);
        if (!more) return std::nullopt;
        if (!*more) break;
        if (!r.expect_colon()) return std::nullopt;
        (void)r.peek_ws();
        // Taken after the blanks are skipped, and ignore_value stops at the value's last byte, so
        // the slice has no blanks around it. {"a": 1, "b": [2]} with the keys b and c gives "[2]"
        // and an empty view.
        const std::size_t start = r.index();
        if (!r.ignore_value()) return std::nullopt;
        // All keys are compared without stopping at a match, so a key asked for twice fills both
        // places. A member repeated in the text overwrites the earlier one, so the last value
        // counts.
        for (std::size_t i = 0; i < keys.size(); ++i)
            if (keys[i] == key) out[i] = text.substr(start, r.index() - start);
    }
    // next_key left the closing brace unread; it must be consumed before the end of the text is
    // checked.
    r.eat();
    if (!r.end_document()) return std::nullopt;
    return out;
}

}  // namespace bnk::json
