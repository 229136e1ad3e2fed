#pragma once
// Module files: replacing a JSON file so that a reader never sees half of it, and
// reading a file back as UTF-8 text.
//
// A save writes the whole new text to a temporary sibling and renames it over the
// destination in one step. The sibling's name is fixed per file ("settings.json" is
// written through "settings.json.tmp"), so two saves of the same file must not run
// at once: the owning module serialises its saves. The sibling is flushed to the disk
// before the rename and the folder after it, so the file survives a power cut. Nothing
// is removed after a failure: a left-over sibling is simply overwritten by the next
// save, and the destination stays whole.
//
// Records take part through one customisation point, found by argument-dependent
// lookup in the record's namespace:
//
//     void write_json(bnk::json::Writer& w, const MyRecord& r);
//
// It writes the record as one JSON value, members in the record's own order. Writing
// it as a template over the writer type lets the same function build the record's
// value tree with bnk::json::TreeWriter too (the object form the lenient loader needs).
#include <nlohmann/json_fwd.hpp>

#include <concepts>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "json/writer.hpp"
#include "platform/clock.hpp"
#include "result.hpp"

namespace bnk::settings {

struct AtomicOptions {
    // Create the file readable and writable by its owner only (files holding tokens).
    bool owner_only = false;
};

// The sibling a save goes through: the extension replaced by "json.tmp"
// ("engine.json" -> "engine.json.tmp"; no extension: ".json.tmp" appended).
std::filesystem::path temp_sibling(const std::filesystem::path& path);
// The sibling a restore goes through ("mixer.json" -> "mixer.json.restore-tmp").
std::filesystem::path restore_sibling(const std::filesystem::path& path);
// Removes the siblings that saves and restores cut off by a kill left behind, in `folder`
// and the folders below it (symbolic links are not followed): regular files whose names
// end in ".json.tmp" or ".json.restore-tmp". Only for a start, before any module saves.
// Gives how many were removed.
std::size_t remove_cut_off_saves(const std::filesystem::path& folder);

// A path as text for messages; bytes that are not valid UTF-8 become U+FFFD.
std::string path_text(const std::filesystem::path& path);

// Saves already serialised text (the pretty layout) to `path`. Errors:
// "Could not create <parent>: <reason>", "Could not write <tmp>: <reason>",
// "Could not replace <path>: <reason>".
Status write_json_text_atomically(const std::filesystem::path& path, std::string_view pretty_text,
                                  const AtomicOptions& options = {});

// Saves a value tree in the pretty layout.
Status write_json_atomically(const std::filesystem::path& path, const nlohmann::json& tree,
                             const AtomicOptions& options = {});

// Puts back the exact bytes of a backed-up file, through the restore sibling.
Status restore_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                               const AtomicOptions& options = {});

// The most a data file may hold; far above any real one, so that a link to a device
// or a runaway file cannot exhaust memory at start-up.
inline constexpr std::uint64_t kDataFileCap = 64ull << 20;

// Reads a whole file as UTF-8 text. Errors: the system's reason, or
// "stream did not contain valid UTF-8".
Result<std::string> read_utf8_file(const std::filesystem::path& path);

// Reads a whole file as bytes; the system's message on failure. The file is opened
// without blocking and must be a regular file (a FIFO, device or socket in its place
// is refused with "not a regular file"); more than `cap` bytes are refused with
// "the file is larger than N MiB".
Result<std::string> read_file_bytes(const std::filesystem::path& path, std::uint64_t cap = kDataFileCap);
// Whether a read_file_bytes error is that refusal of a file over the cap (a file to set
// aside, not one that could not be read).
bool is_too_large(const std::string& error);
// The same for `rel` under the open folder `dir` (a descriptor, or AT_FDCWD).
Result<std::string> read_file_bytes_at(int dir, const char* rel, std::uint64_t cap = kDataFileCap);

// Keeps a copy of a module file that cannot be used, "<name>.corrupt-<UTC time
// %Y%m%dT%H%M%SZ>" in its folder, so that no later save replaces its bytes; "-1", "-2"...
// follow a name that is taken. A file too large to read whole gets a second name (a
// link) instead. An empty file, or one already kept under such a name, is not kept
// again. The kept name (no folder), or nothing when the file was not kept.
std::optional<std::string> keep_damaged_file(const std::filesystem::path& path, platform::SystemTime now);
// Moves a damaged file aside under the same kind of name; nothing when the move failed.
std::optional<std::string> move_damaged_file(const std::filesystem::path& path, platform::SystemTime now);

// Whether `path` names a regular file, following links (no error when it is missing).
bool is_regular_data_file(const std::filesystem::path& path);

// The system's text for an errno value.
std::string errno_text(int err);

// Whether `bytes` are well-formed UTF-8 (no overlong forms, surrogates or values
// above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

template <class T>
concept JsonWritable = requires(bnk::json::Writer& w, const T& record) { write_json(w, record); };

namespace detail {
// Creates the parent chain, then serialises through `serialise` (which may fail with
// its own text), then writes and renames.
Status write_atomically_with(const std::filesystem::path& path, Result<std::string> (*serialise)(const void*),
                             const void* record, const AtomicOptions& options);

template <JsonWritable T>
Result<std::string> serialise_pretty(const void* record) {
    try {
        bnk::json::Writer w(bnk::json::Layout::Pretty, 1024);
        write_json(w, *static_cast<const T*>(record));
        return w.take();
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}
}  // namespace detail

// Saves a record through its write_json in the pretty layout.
template <JsonWritable T>
    requires(!std::same_as<T, nlohmann::json>)
Status write_json_atomically(const std::filesystem::path& path, const T& record, const AtomicOptions& options = {}) {
    return detail::write_atomically_with(path, &detail::serialise_pretty<T>, &record, options);
}

}  // namespace bnk::settings
