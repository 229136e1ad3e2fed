#pragma once
// The one streaming JSON reader of the program. Records are read straight from the text
// (no tree is built first) or from an already parsed value tree, by the same rules:
//   - a record comes as an object (exact, case-sensitive keys; unknown keys skipped with
//     their values; a repeated key refused) or as an array (values in field order);
//   - absent fields are required, defaulted, or (objects only) left empty;
//   - every fault ends the read with one message from a fixed set of pieces
//     ("missing field `muted`", "invalid type: null, expected struct Voice", ...),
//     and in the text form with the position " at line L column C".
// The record machinery (field descriptors, codecs) is in json/reader_record.hpp.
#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace bnk::json {

struct TextPosition {
    std::size_t line = 1;    // from 1
    std::size_t column = 0;  // bytes read so far on that line
};

class ReadError {
public:
    ReadError() = default;
    explicit ReadError(std::string message) : message_(std::move(message)) {}
    ReadError(std::string message, TextPosition pos) : message_(std::move(message)), pos_(pos) {}

    const std::string& message() const { return message_; }
    const std::optional<TextPosition>& position() const { return pos_; }
    // The first position attached is kept.
    void attach(TextPosition pos) {
        if (!pos_) pos_ = pos;
    }
    // The message, with " at line L column C" when a position is known.
    std::string text() const;

private:
    std::string message_;
    std::optional<TextPosition> pos_;
};

template <class T>
using ReadResult = std::expected<T, ReadError>;
using ReadStatus = std::expected<void, ReadError>;

// ---- message pieces ---------------------------------------------------------------------

std::string invalid_type(std::string_view found, std::string_view expected);
std::string invalid_value(std::string_view found, std::string_view expected);
std::string invalid_length(std::size_t count, std::string_view expected);
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);

// A 64-bit float in the shortest form that reads back the same; whole numbers below the
// exponent range keep ".0" ("2.0", "1e39", "1.5e-7").
std::string f64_text(double v);

// What a parsed number was: an unsigned integer, a negative integer or anything else.
struct Number {
    enum class Kind : std::uint8_t { U64, I64, F64 };
    Kind kind = Kind::U64;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0.0;

    // "integer `3`" or "floating point `2.0`".
    std::string describe() const;
    // The nearest 32-bit float (overflow gives an infinity).
    float as_f32() const;
};

// ---- text form ---------------------------------------------------------------------------

// Holds the text, the read position and the nesting allowance (levels still permitted).
class TextReader {
public:
    static constexpr int kDefaultAllowance = 128;

    explicit TextReader(std::string_view text, int allowance = kDefaultAllowance) : text_(text), depth_(allowance) {}

    std::size_t index() const { return pos_; }
    std::string_view text() const { return text_; }
    int allowance() const { return depth_; }

    // Skips white space; the next byte (0..255) or -1 at the end. Nothing is consumed.
    int peek_ws();
    int peek() const { return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : -1; }
    void eat() { ++pos_; }

    // Positions: just after what was read, and of the next byte (for syntax faults).
    TextPosition position() const { return position_of(pos_); }
    TextPosition peek_position() const { return position_of(pos_ + 1 < text_.size() ? pos_ + 1 : text_.size()); }
    ReadError error(std::string message) const { return ReadError(std::move(message), position()); }
    ReadError peek_error(std::string message) const { return ReadError(std::move(message), peek_position()); }
    // Attaches the current position to an error that has none.
    ReadError fix(ReadError e) const {
        e.attach(position());
        return e;
    }

    // Takes one nesting level before an object or array is entered; fails with
    // "recursion limit exceeded" at the bracket when none is left.
    ReadStatus enter();
    void leave() { ++depth_; }

    // Scalars, after leading white space has been skipped by the caller or not.
    ReadStatus parse_ident(std::string_view rest);          // the bytes after the first
    ReadStatus parse_string(std::string& out);              // the opening quote eaten
    ReadResult<Number> parse_number();                      // at '-' or a digit
    // In an object whose '{' is eaten: steps over the comma before the next member and
    // reads its key; false at the closing '}' (left for the caller). `first` is the
    // caller's "no member yet" flag.
    ReadResult<bool> next_key(bool& first, std::string& key);
    // The ':' between a member's key and its value.
    ReadStatus expect_colon();
    // Reads over any well-formed value (without the nesting allowance).
    ReadStatus ignore_value();
    // Describes the value at the cursor for an invalid-type message, consuming plain
    // values (not arrays or objects), and returns the error with the current position.
    ReadError invalid_type_here(std::string_view expected);

    // Only white space may remain.
    ReadStatus end_document();

    // Plain values.
    ReadResult<bool> read_bool();
    ReadResult<Number> read_number(std::string_view expected);
    ReadResult<std::string> read_string();
    // True when the next value is null (which is then consumed).
    ReadResult<bool> take_null();

private:
    TextPosition position_of(std::size_t index) const;
    ReadStatus ignore_string();

    std::string_view text_;
    std::size_t pos_ = 0;
    int depth_;
};

// The text of each named member of the object `text` (empty where absent), so that a
// reader that follows a few members of a large record can see whether they changed
// without reading the rest. None when `text` is not one well-formed object.
std::optional<std::vector<std::string_view>> member_texts(std::string_view text, std::span<const std::string_view> keys);

// ---- value form -------------------------------------------------------------------------

// "null", "boolean `true`", "integer `3`", "floating point `2.5`", "string \"x\"",
// "sequence", "map".
std::string describe_value(const nlohmann::json& v);
ReadResult<bool> value_bool(const nlohmann::json& v);
ReadResult<Number> value_number(const nlohmann::json& v, std::string_view expected);
ReadResult<std::string> value_string(const nlohmann::json& v);
// A 32-bit float as a JSON number that writes in its shortest text (0.3f is 0.3); null
// when not finite.
nlohmann::json f32_number(float v);

}  // namespace bnk::json
