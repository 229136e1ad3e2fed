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
#include <functional>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/writer.hpp"
#include "result.hpp"
#include "settings_files/bad_entries.hpp"
#include "settings_files/files.hpp"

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

// The text after its byte-order marks (any number of them), as the loader reads it; for
// the modules that read a file's text themselves.
std::string_view skip_byte_order_marks(std::string_view text);

// How a file's loader wants what it drops named.
struct LenientOptions {
    // An empty list that does not fit where it stands is dropped either way; named too
    // when set (where an empty list can only be damage, never a list that was emptied).
    bool name_empty_lists = false;
};

template <class T>
struct Lenient {
    T record;
    // The dropped entries in the order they were dropped, the first few by name:
    // "listenDevice", "limiter.ceiling", "apps[2]".
    BadEntries dropped;
    UnknownEntries unknown;
};

// Remembers the unknown entries of the file at `path` (as read just now), so that every
// later save of that same file puts them back, and names them in the log once (once for
// good: a later start that meets the same entries says nothing). Nothing is kept once the
// file is replaced by anyone else. An empty set forgets the file.
void keep_unknown_entries(const std::filesystem::path& path, const UnknownEntries& unknown);

// For modules that word their own warning about a file they cannot use, or whose
// entries they drop: keeps the file beside itself (keep_damaged_file), so that the
// module's next save does not destroy what it held, and
// gives the note for the warning, " (the file was kept as
// settings.json.corrupt-20261215T150307Z)", or nothing when it could not be kept.
std::string keep_unusable_file(const std::filesystem::path& path);

// For a module file whose loader kept only part of it: keeps the file as it was beside
// itself (keep_damaged_file), then writes `kept_text`, what the loader kept in the file's
// own layout, in its place, so that the next start reads what was kept and nothing else
// (an empty file is simply written; an empty text writes nothing). The file keeps being
// its owner's alone when it was. Gives the note for the warning, " (the file was kept
// as <name>)", with the write's error after it when the write failed; when the file
// could not be kept it is left as it is and the note is empty.
std::string set_aside_and_rewrite(const std::filesystem::path& path, std::string_view kept_text);

namespace detail {

// Reads `value` strictly; on success stores the record into *out (a std::optional<T>)
// when out is not null.
using ReadFn = Status (*)(const nlohmann::json& value, void* out);
using FormFn = void (*)(nlohmann::json& out);
// The object form of the record stored in *out (a std::optional<T>).
using RecordFormFn = void (*)(const void* out, nlohmann::json& form);

struct LenientParts {
    BadEntries dropped;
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
// The loader's two warnings; the file is kept beside itself and, where what was read
// is known, rewritten with it (set_aside_and_rewrite).
void report_dropped(const std::filesystem::path& path, const BadEntries& dropped, std::string_view kept_text);
void report_reason(const std::filesystem::path& path, std::string_view reason, std::string_view defaults_text);
// The note for a warning about a file that cannot be used at all: the file kept beside
// itself, then the defaults written in its place when the fault is the file's (not JSON,
// not an object); a fault of the record's own defaults leaves the file as it is.
std::string settle_unusable_file(const std::filesystem::path& path, std::string_view reason,
                                 std::string_view defaults_text);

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

// The text a module's save writes for `record`: JsonRecord<T>::file_text where the record
// has its own, else its writer's pretty layout, else its object form. Empty when it cannot
// be made.
template <LenientRecord T>
std::string record_file_text(const T& record) {
    try {
        if constexpr (requires { { JsonRecord<T>::file_text(record) } -> std::convertible_to<std::string>; }) {
            return JsonRecord<T>::file_text(record);
        } else if constexpr (JsonWritable<T>) {
            bnk::json::Writer w(bnk::json::Layout::Pretty, 1024);
            write_json(w, record);
            return w.take();
        } else {
            return bnk::json::dump(JsonRecord<T>::to_value(record), bnk::json::Layout::Pretty);
        }
    } catch (const std::exception&) {
        return {};
    }
}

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
// each, the file is kept beside itself and rewritten with what was read (so the next
// start reads it whole, silently and at once); unknown entries are kept for the next
// saves, that rewrite included (keep_unknown_entries).
// `mend`, when given, may win back from the file's text what the record read dropped,
// before the file is rewritten.
template <LenientRecord T>
T load_lenient(const std::filesystem::path& path, LenientOptions options = {},
               const std::function<void(T& record, std::string_view text)>& mend = {}) {
    std::optional<std::string> text = detail::read_module_file(path);
    if (!text) return JsonRecord<T>::defaults();
    Result<Lenient<T>> read = read_lenient<T>(*text, options);
    if (read && mend && !read->dropped.empty()) mend(read->record, *text);
    text.reset();
    if (!read) {
        detail::report_reason(path, read.error(), record_file_text(JsonRecord<T>::defaults()));
        return JsonRecord<T>::defaults();
    }
    keep_unknown_entries(path, read->unknown);
    if (!read->dropped.empty()) detail::report_dropped(path, read->dropped, record_file_text(read->record));
    return std::move(read->record);
}

namespace detail {
// The warning for a file that the loader read whole although its own reader refused it
// (a repeated key, text that is not UTF-8): "<path>: <refusal>; kept what could be read".
void report_refused(const std::filesystem::path& path, std::string_view refusal, std::string_view kept_text);
// The file's bytes as text for the loader; text that is not UTF-8 has U+FFFD in place of
// each bad byte. Nothing when there is no file to read (missing, unreadable); a file
// too large to be a setting is reported and settled here.
std::optional<std::string> refused_file_text(const std::filesystem::path& path, std::string_view defaults_text);
}  // namespace detail

// For a file whose own reader takes it whole or not at all (one bad entry refuses it), once
// that reader has refused it with `refusal`: the loader takes what it can read, the file is
// kept beside itself with one warning and rewritten with it, so that its reader takes the
// file from then on and a save works again. A file larger than `cap`, the most its reader
// takes, is rewritten with its record alone: the members it does not know stay in the
// copy, or the rewrite would be refused at every start. The record read; the defaults when
// nothing could be.
template <LenientRecord T>
T settle_refused_file(const std::filesystem::path& path, std::string_view refusal, std::uint64_t cap = kDataFileCap) {
    const std::string defaults = record_file_text(JsonRecord<T>::defaults());
    std::optional<std::string> text = detail::refused_file_text(path, defaults);
    if (!text) return JsonRecord<T>::defaults();
    const bool oversized = text->size() > cap;
    Result<Lenient<T>> read = read_lenient<T>(*text);
    text.reset();
    if (!read) {
        detail::report_reason(path, read.error(), defaults);
        return JsonRecord<T>::defaults();
    }
    if (oversized) {
        read->unknown.tree.reset();
        read->unknown.names.clear();
    }
    keep_unknown_entries(path, read->unknown);
    if (!read->dropped.empty()) detail::report_dropped(path, read->dropped, record_file_text(read->record));
    else detail::report_refused(path, refusal, record_file_text(read->record));
    return std::move(read->record);
}

// For a file that holds one record or none, whose defaults are no record at all (a saved
// profile, a snapshot of a device): once its reader has refused it with `refusal`, it is
// moved aside with one warning, and the file counts as missing from then on.
void set_aside_refused_file(const std::filesystem::path& path, std::string_view refusal);

// For the modules that word the loader's two warnings themselves: "<module>: dropped
// unreadable entries in <path>: <names><note>" and "<module>: ignoring unreadable
// <path>: <reason><note>", at warn under `target`. The file is settled as load_lenient
// settles it.
struct LenientWords {
    std::string_view module;
    std::string_view target;
    // Added after each named entry (a binding's shortcut and action); may be empty.
    std::function<std::string(const std::string& name)> detail = {};
};

namespace detail {
void warn_dropped(const std::filesystem::path& path, const LenientWords& words, const BadEntries& dropped,
                  std::string_view kept_text);
void warn_unusable(const std::filesystem::path& path, const LenientWords& words, std::string_view reason,
                   std::string_view defaults_text);
}  // namespace detail

// The record read from `text`, the content of the file at `path`, or nothing when the
// file cannot be used (the module then has its own fallback).
template <LenientRecord T>
std::optional<Lenient<T>> read_lenient_file(const std::filesystem::path& path, std::string_view text,
                                            const LenientWords& words, LenientOptions options = {}) {
    Result<Lenient<T>> read = read_lenient<T>(text, options);
    if (!read) {
        detail::warn_unusable(path, words, read.error(), record_file_text(JsonRecord<T>::defaults()));
        return std::nullopt;
    }
    keep_unknown_entries(path, read->unknown);
    if (!read->dropped.empty()) detail::warn_dropped(path, words, read->dropped, record_file_text(read->record));
    return std::move(*read);
}

}  // namespace bnk::settings
