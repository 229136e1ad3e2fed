/*
 * Reads a settings file so that an unreadable value costs as little of the rest as possible. The
 * text loses its byte order marks, is checked for depth, parsed, and then offered whole to the
 * caller's reader. If the reader refuses it, the defaults become the base tree and Overlay lays
 * the file's entries onto that tree one at a time, keeping an entry just when the whole tree still
 * reads. The key paths of the entries left out go back to the caller.
 */
#include "settings/lenient.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>

#include "crash/log.hpp"
#include "settings/files.hpp"

namespace bnk::settings {

namespace {

using nlohmann::json;

// Open objects and arrays allowed at once; deeper documents are refused before the
// tree is built (tree copies and the strict readers recurse).
constexpr int kMaxNesting = 127;

// Removes each leading UTF-8 byte order mark, so text that starts with two of them loses both.
std::string_view skip_boms(std::string_view text) {
    constexpr std::string_view bom = "\xEF\xBB\xBF";
    while (text.starts_with(bom)) text.remove_prefix(bom.size());
    return text;
}

std::string at_position(std::string_view message, std::size_t line, std::size_t column) {
    return fmt::format("{} at line {} column {}", message, line, column);
}

// The first place where more than kMaxNesting containers are open, outside strings.
std::optional<std::string> nesting_fault(std::string_view text) {
    // This runs before the parser, so the text may be malformed. Only brackets and strings are
    // tracked; whether the brackets pair up is left to the parser.
    int depth = 0;
    bool in_string = false, escaped = false;
    std::size_t line = 1, line_start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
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
                if (++depth > kMaxNesting) return at_position("recursion limit exceeded", line, i + 1 - line_start);
                break;
            case ']':
            case '}':
                // A stray closing bracket must not take the depth below zero, or later nesting
                // would be counted too low.
                if (depth > 0) --depth;
                break;
            default: break;
        }
    }
    return std::nullopt;
}

// nlohmann's parse messages read "[json.exception.parse_error.101] parse error at line
// L, column C: what". Keep "what" and give the position of the offending byte (the end
// of the text when the text ran out) as line and byte column.
std::string parse_message(std::string_view text, const json::exception& e) {
    std::string_view what = e.what();
    if (const auto close = what.find("] "); what.starts_with("[json.exception.") && close != std::string_view::npos) {
        what.remove_prefix(close + 2);
    }
    // Other exceptions, such as the one for a number out of range, carry no byte position, so
    // their text goes out without one.
    const auto* perr = dynamic_cast<const json::parse_error*>(&e);
    if (!perr) return std::string(what);
    if (const auto colon = what.find(": "); what.starts_with("parse error") && colon != std::string_view::npos) {
        what.remove_prefix(colon + 2);
    }
    const std::size_t consumed = std::min<std::size_t>(perr->byte, text.size());
    const std::string_view before = text.substr(0, consumed == 0 ? 0 : consumed - 1);
    const std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
    const std::size_t last_break = before.rfind('\n');
    const std::size_t column = last_break == std::string_view::npos ? consumed : consumed - (last_break + 1);
    return at_position(what, line, column);
}

// The depth check has to come first, because the parser sets no such limit itself. The library's
// exceptions end here and become error results.
Result<json> parse_document(std::string_view text) {
    if (auto fault = nesting_fault(text)) return fail(std::move(*fault));
    try {
        return json::parse(text.begin(), text.end());
    } catch (const json::exception& e) {
        return fail(parse_message(text, e));
    }
}

// Lays a file's entries onto a tree of defaults. Between steps the merged tree is one the reader
// accepts, since a change is made on a copy and taken over only after that copy has been read. It
// holds a reference to the caller's list of dropped names, which must outlive it.
class Overlay {
public:
    Overlay(detail::ReadFn read, std::vector<std::string>& dropped) : read_(read), dropped_(dropped) {}

    // Lays the entries of `file_object` onto `merged` under the key path `keys_`.
    void run(json& merged, const json& file_object) {
        for (auto it = file_object.begin(); it != file_object.end(); ++it) {
            keys_.push_back(it.key());
            entry(merged, it.value());
            keys_.pop_back();
        }
    }

private:
    // A null output pointer asks the reader for a check alone, with no record filled in.
    bool fits(const json& candidate) const { return read_(candidate, nullptr).has_value(); }

    // Indexing creates a key that is missing but throws on a parent that is not an object. run()
    // is entered only for a path that holds an object in the merged tree, so the parents are
    // objects here.
    json& slot(json& root) const {
        json* node = &root;
        for (const std::string& k : keys_) node = &(*node)[k];
        return *node;
    }
    // Unlike slot(), this adds nothing to the tree and returns null when the path is missing or
    // blocked by a value that is not an object.
    const json* find(const json& root) const {
        const json* node = &root;
        for (const std::string& k : keys_) {
            if (!node->is_object()) return nullptr;
            auto it = node->find(k);
            if (it == node->end()) return nullptr;
            node = &*it;
        }
        return node;
    }
    // Whether `merged` with `value` at the current path reads; if so it becomes merged.
    bool try_set(json& merged, const json& value) const {
        json candidate = merged;
        slot(candidate) = value;
        if (!fits(candidate)) return false;
        merged = std::move(candidate);
        return true;
    }
    std::string name() const {
        std::string out;
        for (const std::string& k : keys_) {
            if (!out.empty()) out += '.';
            out += k;
        }
        return out;
    }

    // Tries the value whole, then in parts: an array element by element, an object key by key when
    // the merged tree also has an object there. Whatever cannot be split is dropped under its
    // dotted path.
    void entry(json& merged, const json& value) {
        if (try_set(merged, value)) return;
        if (value.is_array()) {
            json kept = json::array();
            std::size_t index = 0;
            // Elements are judged in order, together with those kept so far. If the reader wants
            // numbers, [1,"x",3] keeps [1,3] and reports "x" as path[1]; the index counts
            // positions in the file, not in the kept list.
            for (const json& element : value) {
                json trial = kept;
                trial.push_back(element);
                json candidate = merged;
                slot(candidate) = trial;
                if (fits(candidate)) kept = std::move(trial);
                else dropped_.push_back(fmt::format("{}[{}]", name(), index));
                ++index;
            }
            // The kept list can still be refused as a whole; then the base value stays and the
            // entry itself is named as well. An array that was empty in the file is not named
            // here.
            if (!try_set(merged, kept) && !value.empty()) dropped_.push_back(name());
            return;
        }
        if (value.is_object()) {
            if (const json* current = find(merged); current && current->is_object()) {
                run(merged, value);
                return;
            }
        }
        dropped_.push_back(name());
    }

    detail::ReadFn read_;
    std::vector<std::string>& dropped_;
    std::vector<std::string> keys_;
};

}  // namespace

namespace detail {

Result<std::vector<std::string>> read_lenient_erased(std::string_view text, ReadFn read, FormFn default_form,
                                                     void* out) {
    auto parsed = parse_document(skip_boms(text));
    if (!parsed) return fail("not valid JSON: " + parsed.error());
    const json& file_value = *parsed;

    // A file that reads as it stands skips the merge and reports nothing dropped.
    if (read(file_value, out)) return std::vector<std::string>{};
    if (!file_value.is_object()) return fail("the file does not hold a JSON object");

    json merged;
    default_form(merged);
    if (!merged.is_object()) return fail("this setting type has no object form");
    // If the defaults themselves did not read, the overlay would blame the file's entries for a
    // fault that is not theirs.
    if (!read(merged, nullptr)) return fail("the defaults for this file do not load");

    std::vector<std::string> dropped;
    Overlay(read, dropped).run(merged, file_value);

    // The checks during the merge passed no output, so this last read is the one that fills the
    // caller's record.
    if (auto final_read = read(merged, out); !final_read) return fail(std::move(final_read.error()));
    return dropped;
}

// The reason for a failed read is not passed on; the caller sees only an empty optional.
std::optional<std::string> read_module_file(const std::filesystem::path& path) {
    auto text = read_utf8_file(path);
    if (!text) return std::nullopt;
    return std::move(*text);
}

void report_dropped(const std::filesystem::path& path, const std::vector<std::string>& dropped) {
    std::string names;
    for (const std::string& n : dropped) {
        if (!names.empty()) names += ", ";
        names += n;
    }
    bnk::log::warn(kLenientTarget, "{}: kept the rest of the file but dropped unreadable entries: {}", path_text(path),
                   names);
}

void report_reason(const std::filesystem::path& path, std::string_view reason) {
    bnk::log::warn(kLenientTarget, "{}: {}; using defaults", path_text(path), reason);
}

}  // namespace detail

}  // namespace bnk::settings
