#pragma once
// Lenient loading of module files: keep every entry that still reads as the record,
// let the record's defaults stand for the rest, and name what was dropped.
//
// A record type takes part by specialising JsonRecord (in namespace bnk::settings):
//
//     template <> struct bnk::settings::JsonRecord<MyRecord> {
//         static MyRecord defaults();                          // the default value
//         static nlohmann::json to_value(const MyRecord& r);   // its JSON object form, as its writer writes it
//         static Result<MyRecord> read_value(const nlohmann::json& v);  // strict reader
//     };
//
// The strict reader reads the whole record from a value tree or fails with the JSON
// reader's message (value trees carry no position). Keys it does not know must be
// ignored, or unknown keys would be dropped. It is also the loader's test of whether a
// candidate object fits; an exception thrown by it counts as a failure to read.
//
// Instantiating these templates needs the full <nlohmann/json.hpp>.
#include <nlohmann/json_fwd.hpp>

#include <concepts>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"

namespace bnk::settings {

template <class T>
struct JsonRecord;  // specialised per record type

template <class T>
concept LenientRecord = requires(const T& record, const nlohmann::json& value) {
    { JsonRecord<T>::defaults() } -> std::convertible_to<T>;
    { JsonRecord<T>::to_value(record) } -> std::convertible_to<nlohmann::json>;
    { JsonRecord<T>::read_value(value) } -> std::same_as<Result<T>>;
};

// The log target of the loader's warnings.
inline constexpr std::string_view kLenientTarget = "brannock_lib::settings::lenient";

// Members of a file that its record does not know (a misspelt or newer key): object
// members at any depth outside lists, with the file's values. Kept so that the next
// save of the file writes them back (keep_unknown_entries).
struct UnknownEntries {
    std::shared_ptr<const nlohmann::json> tree;  // null when there are none
    std::vector<std::string> names;              // dotted paths, in the file's key order
    // The record's own top-level members (its object form's keys), which the start-up
    // check of configuration files must know too.
    std::vector<std::string> record_members;
    bool empty() const { return names.empty(); }
};

// How a file's loader wants what it drops named.
struct LenientOptions {
    // An empty list that does not fit where it stands is dropped either way; named too
    // when set (where an empty list can only be damage, never a list that was emptied).
    bool name_empty_lists = false;
};

template <class T>
struct Lenient {
    T record;
    // Names of dropped entries in the order they were dropped: "listenDevice",
    // "limiter.ceiling", "apps[2]".
    std::vector<std::string> dropped;
    UnknownEntries unknown;
};

// Remembers the unknown entries of the file at `path` (as read just now), so that every
// later save of that same file puts them back, and names them in the log once. Nothing
// is kept once the file is replaced by anyone else. An empty set forgets the file.
void keep_unknown_entries(const std::filesystem::path& path, const UnknownEntries& unknown);

// For modules that word their own warning about a file they cannot use, or whose
// entries they drop: keeps the file beside itself (keep_damaged_file), so that the
// module's next save does not destroy what it held, and
// gives the note for the warning, " (the file was kept as
// settings.json.corrupt-20261215T150307Z)", or nothing when it could not be kept.
std::string keep_unusable_file(const std::filesystem::path& path);

// The bad entries of one module file as its loader meets them: the first few are named,
// the rest only counted, so that a file of millions of them gives one short warning
// (and holds a few texts in memory), not millions of lines.
class BadEntries {
public:
    static constexpr std::size_t kNamed = 5;
    void add(std::string text);
    std::size_t count() const { return count_; }
    bool empty() const { return count_ == 0; }
    const std::vector<std::string>& named() const { return named_; }
    // The named entries joined by `separator`, then " and N more" for the rest.
    std::string text(std::string_view separator = "; ") const;

private:
    std::vector<std::string> named_;
    std::size_t count_ = 0;
};

// For a module file whose loader kept only part of it: keeps the file as it was beside
// itself (keep_damaged_file), then writes `kept_text`, what the loader kept in the file's
// own layout, in its place, so that the next start reads what was kept and nothing else.
// Gives the note for the warning, " (the file was kept as <name>)", with the write's
// error after it when the write failed; when the file could not be kept it is left as
// it is and the note is empty.
std::string set_aside_and_rewrite(const std::filesystem::path& path, std::string_view kept_text);

namespace detail {

// Reads `value` strictly; on success stores the record into *out (a std::optional<T>)
// when out is not null.
using ReadFn = Status (*)(const nlohmann::json& value, void* out);
using FormFn = void (*)(nlohmann::json& out);
// The object form of the record stored in *out (a std::optional<T>).
using RecordFormFn = void (*)(const void* out, nlohmann::json& form);

struct LenientParts {
    std::vector<std::string> dropped;
    UnknownEntries unknown;
};

// The loader's steps, apart from the record type. On success the record has been
// stored through `out` and the dropped names and unknown entries are returned;
// otherwise the reason.
Result<LenientParts> read_lenient_erased(std::string_view text, ReadFn read, FormFn default_form,
                                         RecordFormFn record_form, void* out, LenientOptions options = {});

// Reads a module file as UTF-8 text; nothing, and no log, when it cannot be used. A file
// that is not UTF-8 or too large to be a setting is kept beside itself first
// (keep_damaged_file).
std::optional<std::string> read_module_file(const std::filesystem::path& path);
void report_dropped(const std::filesystem::path& path, const std::vector<std::string>& dropped);
void report_reason(const std::filesystem::path& path, std::string_view reason);

template <LenientRecord T>
Status read_into(const nlohmann::json& value, void* out) {
    try {
        Result<T> r = JsonRecord<T>::read_value(value);
        if (!r) return fail(std::move(r.error()));
        if (out) *static_cast<std::optional<T>*>(out) = std::move(*r);
        return {};
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

template <LenientRecord T>
void default_form(nlohmann::json& out) {
    out = JsonRecord<T>::to_value(JsonRecord<T>::defaults());
}

template <LenientRecord T>
void record_form(const void* out, nlohmann::json& form) {
    form = JsonRecord<T>::to_value(**static_cast<const std::optional<T>*>(out));
}

}  // namespace detail

// The record read from `text`, keeping what fits, or the reason the text cannot be
// used at all ("not valid JSON: ...", "the file does not hold a JSON object",
// "this setting type has no object form", "the defaults for this file do not load",
// or the strict reader's text for the merged object).
template <LenientRecord T>
Result<Lenient<T>> read_lenient(std::string_view text, LenientOptions options = {}) {
    std::optional<T> out;
    Result<detail::LenientParts> parts;
    try {
        parts = detail::read_lenient_erased(text, &detail::read_into<T>, &detail::default_form<T>,
                                            &detail::record_form<T>, &out, options);
    } catch (const std::exception& e) {
        parts = fail(e.what());
    }
    if (!parts) return fail(std::move(parts.error()));
    return Lenient<T>{std::move(*out), std::move(parts->dropped), std::move(parts->unknown)};
}

// The record of the file at `path`; never fails. A missing or unreadable file gives the
// defaults silently; dropped entries and unusable files are reported by one warning
// each, and such a file is kept beside itself (keep_unusable_file); unknown entries are
// kept for the next saves (keep_unknown_entries). The file itself is never written.
template <LenientRecord T>
T load_lenient(const std::filesystem::path& path, LenientOptions options = {}) {
    std::optional<std::string> text = detail::read_module_file(path);
    if (!text) return JsonRecord<T>::defaults();
    Result<Lenient<T>> read = read_lenient<T>(*text, options);
    if (!read) {
        detail::report_reason(path, read.error());
        return JsonRecord<T>::defaults();
    }
    if (!read->dropped.empty()) detail::report_dropped(path, read->dropped);
    keep_unknown_entries(path, read->unknown);
    return std::move(read->record);
}

}  // namespace bnk::settings
