/*
 * Keeps the sound library: a list in library.json beside the audio files it names. Loading reads
 * the list entry by entry, leaves out what does not fit and builds the module state from the rest.
 * A new sound, recorded or imported, takes an id, gets a file named from that id and a slug of its
 * name, joins the list and is saved, and then its samples go into the cache. The library mutex is
 * held from taking the id until the save, so two additions cannot take the same id. The text
 * helpers walk UTF-8 by whole characters, so length limits never split one.
 */
#include "soundboard/library.hpp"

#include <unicode/uchar.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>

#include "json/excerpt.hpp"
#include "log/log.hpp"
#include "json/reader_record.hpp"
#include "json/writer.hpp"
#include "platform/clock.hpp"
#include "platform/free_space.hpp"
#include "platform/platform.hpp"
#include "audiofile/wav.hpp"
#include "settings_files/files.hpp"
#include "settings_files/paths.hpp"
#include "soundboard/decode.hpp"
#include "soundboard/mod.hpp"

namespace bnk::soundboard {

namespace {

constexpr std::string_view kLibraryFile = "library.json";

// ---- Unicode ----

// Calls fn(code point, byte offset, byte length) for every character; invalid bytes
// arrive as U+FFFD.
template <class F>
void each_char(std::string_view s, F&& fn) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
    // ICU's macros index with signed 32-bit integers, hence the conversion.
    const std::int32_t n = static_cast<std::int32_t>(s.size());
    std::int32_t i = 0;
    while (i < n) {
        const std::int32_t at = i;
        UChar32 c;
        // U8_NEXT moves i past at least one byte even on bad input, so the loop ends. It sets c
        // negative for an ill-formed sequence.
        U8_NEXT(p, i, n, c);
        if (c < 0) c = 0xFFFD;
        // A callback stops the walk by returning false. The length covers the source bytes, so for
        // a bad sequence it can differ from the three bytes of U+FFFD.
        if (!fn(c, static_cast<std::size_t>(at), static_cast<std::size_t>(i - at))) return;
    }
}

void append_utf8(std::string& out, UChar32 c) {
    std::uint8_t buf[4];
    std::int32_t len = 0;
    UBool err = false;
    U8_APPEND(buf, len, 4, c, err);
    // A code point that has no UTF-8 form, such as a surrogate, adds nothing.
    if (err) return;
    out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(len));
}

bool is_white(UChar32 c) { return u_hasBinaryProperty(c, UCHAR_WHITE_SPACE) != 0; }

// Wider than ASCII: accented letters, a Roman numeral sign (letter number) and a fraction sign
// such as one half (other number) all count.
bool is_letter_or_digit(UChar32 c) {
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
    const auto t = u_charType(c);
    return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

// ---- reading library.json entry by entry ----

std::string read_error_text(const json::ReadError& e) { return e.message(); }

// Reads one JSON value through the codec for T and turns its structured error into plain text,
// ready for a note.
template <class T>
Result<T> field_value(const nlohmann::json& v) {
    auto r = json::Codec<T>::value(v);
    if (!r) return fail(read_error_text(r.error()));
    return *r;
}

// ---- ids and files ----

bool id_in_library(const Library& lib, std::uint32_t id) {
    for (const auto& s : lib.sounds)
        if (s.id == id) return true;
    return false;
}

// The next id nobody uses: `nextId` (at least 1), skipping ids of existing entries.
// `nextId` moves past it; an id taken here stays used even when a later step fails.
Result<std::uint32_t> take_id(Library& lib) {
    // With nextId 4 and entries 4 and 5 in the list, this returns 6 and leaves nextId at 7. Both
    // callers hold the library mutex, which the scan and the change of nextId need.
    std::uint32_t id = std::max<std::uint32_t>(lib.nextId, 1);
    while (id_in_library(lib, id)) {
        // Checked before the increment, which would otherwise wrap round to 0, an id the reader
        // drops.
        if (id == std::numeric_limits<std::uint32_t>::max()) return fail("The sound library is full");
        ++id;
    }
    // At the largest value nextId stays put instead of wrapping; once an entry has that id, the
    // next call fails.
    lib.nextId = id == std::numeric_limits<std::uint32_t>::max() ? id : id + 1;
    return id;
}

Status create_folder(const std::filesystem::path& folder) {
    std::error_code ec;
    // An existing folder is no error here, so this can run before every save.
    std::filesystem::create_directories(folder, ec);
    if (ec) return fail(fmt::format("Could not create {}: {}", settings::path_text(folder), ec.message()));
    return {};
}

// Copies a file byte for byte into a new file that must not exist yet.
// Answers false (without an error) when the name is taken.
Result<bool> copy_exclusive(const std::filesystem::path& from, const std::filesystem::path& to) {
    // O_EXCL makes the existence test and the creation one step, so a file that another process
    // creates in between is not overwritten.
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (out < 0) {
        // Only a taken name is an ordinary "no", which tells the import to try the next id; any
        // other failure is an error and ends it.
        if (errno == EEXIST) return false;
        return fail(settings::errno_text(errno));
    }
    // O_NONBLOCK keeps the open from hanging if the path has become a pipe with no writer since
    // the caller's check; regular files read as usual.
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    std::optional<std::string> err;
    if (in < 0) {
        err = settings::errno_text(errno);
    } else {
        std::vector<char> buf(1 << 16);
        for (;;) {
            const ssize_t n = ::read(in, buf.data(), buf.size());
            if (n == 0) break;
            if (n < 0) {
                // A signal that interrupts the read before any data came is no failure; the read
                // is repeated.
                if (errno == EINTR) continue;
                err = settings::errno_text(errno);
                break;
            }
            // write may take fewer bytes than offered, so the rest of the buffer is offered again
            // from where it stopped.
            for (ssize_t done = 0; done < n;) {
                const ssize_t w = ::write(out, buf.data() + done, static_cast<std::size_t>(n - done));
                if (w < 0) {
                    if (errno == EINTR) continue;
                    err = settings::errno_text(errno);
                    break;
                }
                done += w;
            }
            // The break above leaves only the write loop; this one ends the copy.
            if (err) break;
        }
        ::close(in);
    }
    // Closing can report a write error that was held back until then, so it counts as a failure,
    // but an earlier error is kept as the first cause.
    if (::close(out) != 0 && !err) err = settings::errno_text(errno);
    if (err) {
        std::error_code ec;
        // Removes the partial copy, so a failed import leaves no file behind under that name. Its
        // own error is ignored in favour of the first one.
        std::filesystem::remove(to, ec);
        return fail(*err);
    }
    return true;
}

// The import's display name: the stem with "_" and "-" as spaces, trimmed, at most 60
// bytes of whole characters; "Sound" when nothing is left.
std::string import_display_name(const std::filesystem::path& path) {
    const auto file = path.filename();
    if (file.empty() || file == "..") return "Sound";
    std::string comp = settings::path_text(file);
    const auto dot = comp.rfind('.');
    // Only the last dot splits: "a.b.wav" gives "a.b". A leading dot does not count, so ".wav"
    // stays whole.
    std::string stem = (dot == std::string::npos || dot == 0) ? comp : comp.substr(0, dot);
    for (auto& ch : stem)
        if (ch == '_' || ch == '-') ch = ' ';
    // Trimming follows the replacement, so separators at the ends go too: "_my-take_.wav" becomes
    // "my take".
    stem = trim_unicode(stem);
    if (stem.empty()) return "Sound";
    return first_bytes(stem, 60);
}

// The copy's extension: the source's, lower-cased; "wav" without one. An extension of
// anything but letters and digits is not carried over.
std::string import_extension(const std::filesystem::path& path) {
    auto hint = extension_hint_of(path);
    if (!hint || hint->empty()) return "wav";
    bool plain = true;
    each_char(*hint, [&](UChar32 c, std::size_t, std::size_t) {
        // An undecodable byte arrives as U+FFFD and fails the test like punctuation does; the
        // first such character ends the walk.
        plain = plain && c != 0xFFFD && is_letter_or_digit(c);
        return plain;
    });
    if (!plain) return "wav";
    // "MP3" becomes "mp3". The extension only names the copy; the bytes are not converted.
    return lower_unicode(*hint);
}

}  // namespace

// ---- text helpers ----

std::string trim_unicode(std::string_view s) {
    // begin at s.size() means no visible character yet, which no real offset can equal. Text of
    // white space alone leaves begin past end and gives an empty string.
    std::size_t begin = s.size(), end = 0;
    each_char(s, [&](UChar32 c, std::size_t at, std::size_t len) {
        if (!is_white(c)) {
            if (begin == s.size()) begin = at;
            // Moves on with every visible character, so it finishes just after the last one and
            // inner spaces are kept.
            end = at + len;
        }
        return true;
    });
    if (begin >= end) return {};
    return std::string(s.substr(begin, end - begin));
}

// Counts code points, not what a reader sees as letters: an e followed by a combining accent uses
// up two of n.
std::string first_chars(std::string_view s, std::size_t n) {
    std::size_t end = 0, count = 0;
    each_char(s, [&](UChar32, std::size_t at, std::size_t len) {
        if (count == n) return false;
        ++count;
        end = at + len;
        return true;
    });
    return std::string(s.substr(0, end));
}

// Keeps the whole characters that fit in the limit: for "né", where the second letter takes two
// bytes, a limit of 2 gives "n".
std::string first_bytes(std::string_view s, std::size_t bytes) {
    std::size_t end = 0;
    each_char(s, [&](UChar32, std::size_t at, std::size_t len) {
        if (at + len > bytes) return false;
        end = at + len;
        return true;
    });
    return std::string(s.substr(0, end));
}

std::string lower_unicode(std::string_view s) {
    auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<std::int32_t>(s.size())));
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

std::vector<std::string> split_unicode_words(std::string_view s) {
    std::vector<std::string> out;
    std::string cur;
    each_char(s, [&](UChar32 c, std::size_t at, std::size_t len) {
        if (is_white(c)) {
            // Runs of white space give no empty words, because a word is pushed only when it has
            // text.
            if (!cur.empty()) out.push_back(std::move(cur));
            cur.clear();
        } else {
            cur.append(s.substr(at, len));
        }
        return true;
    });
    if (!cur.empty()) out.push_back(std::move(cur));
    return out;
}

// Drops everything but letters, digits and the characters in keep: "a-b c!" with "-" kept gives
// "a-bc". Only ASCII characters in keep have an effect.
std::string letters_and_digits(std::string_view s, std::string_view keep) {
    std::string out;
    each_char(s, [&](UChar32 c, std::size_t at, std::size_t len) {
        const bool kept = c < 0x80 ? keep.find(static_cast<char>(c)) != std::string_view::npos : false;
        if (kept || (c != 0xFFFD && is_letter_or_digit(c))) out.append(s.substr(at, len));
        return true;
    });
    return out;
}

bool has_letter_or_digit(std::string_view s) {
    bool found = false;
    each_char(s, [&](UChar32 c, std::size_t, std::size_t) {
        // The walk ends at the first hit, so found holds the verdict on the last character looked
        // at.
        found = c != 0xFFFD && is_letter_or_digit(c);
        return !found;
    });
    return found;
}

// Makes the readable part of a file name: "My Song!" becomes "My-Song_". Slashes and dots turn
// into "_" as well, so the result cannot leave the folder or add an extension.
std::string sound_file_slug(std::string_view name) {
    std::string mapped;
    each_char(name, [&](UChar32 c, std::size_t, std::size_t) {
        if (c == ' ' || c == '-' || c == '_' || (c != 0xFFFD && is_letter_or_digit(c))) append_utf8(mapped, c);
        else mapped.push_back('_');
        return true;
    });
    // Only plain spaces can be left at the ends.
    const auto b = mapped.find_first_not_of(' ');
    std::string out = b == std::string::npos ? std::string() : mapped.substr(b, mapped.find_last_not_of(' ') - b + 1);
    for (auto& ch : out)
        if (ch == ' ') ch = '-';
    // Reached by an empty name or one of plain spaces. Different names can share a slug; the id in
    // front keeps the files apart.
    if (out.empty()) return "sound";
    // A cut inside a character goes back to the character's start.
    return out.size() > 40 ? first_bytes(out, 40) : out;
}

// Entries are joined to the sounds folder by this name, so it must stay a single component. The
// backslash is refused too, although Linux allows it in names.
bool is_plain_file_name(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    return name.find('/') == std::string_view::npos && name.find('\\') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

std::string utc_text(platform::SystemTime t) {
    using namespace std::chrono;
    auto secs = duration_cast<seconds>(t.time_since_epoch()).count();
    // Times before 1970 are shown as the epoch itself, and fractions of a second are cut off.
    if (secs < 0) secs = 0;
    const sys_seconds s{seconds{secs}};
    // Splits into whole days for the date and the remainder for the time: 86399 seconds give
    // 1970-01-01T23:59:59Z, one more gives 1970-01-02T00:00:00Z.
    const auto day = floor<days>(s);
    const year_month_day ymd{day};
    const hh_mm_ss<seconds> hms{s - day};
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                       hms.minutes().count(), hms.seconds().count());
}

std::string now_utc_parts() { return utc_text(platform::clock().system_now()); }

// ---- records ----

// Members are read in the order the entry holds them, so the first fault by key is the one
// named, then a missing id, name or file.
const json::RecordDesc<ChopInfo>& record_descriptor(std::type_identity<ChopInfo>) {
    using json::field;
    using json::Presence;
    // Static like the descriptor built from it, because callers receive a reference that outlives
    // this call.
    static const json::FieldDesc<ChopInfo> fields[] = {
        field<&ChopInfo::root>("root", Presence::Defaulted),
        field<&ChopInfo::formant>("formant", Presence::Defaulted),
        field<&ChopInfo::midi>("midi", Presence::Defaulted),
        field<&ChopInfo::low>("low", Presence::Defaulted),
        field<&ChopInfo::high>("high", Presence::Defaulted),
    };
    static const json::RecordDesc<ChopInfo> desc{"struct ChopInfo", "", [] { return ChopInfo{}; }, fields,
                                                 json::Forms::ObjectAsGiven};
    return desc;
}

const json::RecordDesc<Sound>& record_descriptor(std::type_identity<Sound>) {
    using json::field;
    using json::Presence;
    // This table decides what is read and written: a new member of Sound reaches the file and the
    // replies only once it is listed here. Without id, name or file an entry does not read, while
    // the others fall back to their defaults.
    static const json::FieldDesc<Sound> fields[] = {
        field<&Sound::id>("id", Presence::Required),
        field<&Sound::name>("name", Presence::Required),
        field<&Sound::file>("file", Presence::Required),
        field<&Sound::volume>("volume", Presence::Defaulted),
        field<&Sound::hotkey>("hotkey", Presence::Defaulted),
        field<&Sound::hold>("hold", Presence::Defaulted),
        field<&Sound::loop>("loop", Presence::Defaulted),
        field<&Sound::durationSecs>("durationSecs", Presence::Defaulted),
        field<&Sound::addedAt>("addedAt", Presence::Defaulted),
        field<&Sound::chop>("chop", Presence::Defaulted, json::Omit::WhenNone),
    };
    static const json::RecordDesc<Sound> desc{"struct Sound", "", [] { return Sound{}; }, fields,
                                              json::Forms::ObjectAsGiven};
    return desc;
}

// Written whole; read_library_text reads it member by member.
const json::RecordDesc<Library>& record_descriptor(std::type_identity<Library>) {
    using json::field;
    using json::Presence;
    static const json::FieldDesc<Library> fields[] = {
        field<&Library::nextId>("nextId", Presence::Defaulted),
        field<&Library::sounds>("sounds", Presence::Defaulted),
    };
    static const json::RecordDesc<Library> desc{"struct Library", "", [] { return Library{}; }, fields,
                                                json::Forms::ObjectAsGiven};
    return desc;
}

void Sound::write(json::Writer& w) const { json::Codec<Sound>::write(w, *this); }

std::string Sound::serialize() const {
    json::Writer w(json::Layout::Compact, 256);
    write(w);
    return w.take();
}

// The file is laid out for reading by eye, unlike the compact text that serialize makes for
// replies.
std::string library_text(const Library& lib) { return json::record_text(lib, json::Layout::Pretty, 1024); }

// Fails only when the text is not JSON or its root is not an object. Lesser faults go into notes,
// and the rest of the library is still returned.
Result<Library> read_library_text(std::string_view text, settings::BadEntries& notes) {
    nlohmann::json root;
    try {
        root = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        return fail(e.what());
    }
    if (!root.is_object()) return fail(json::invalid_type(json::describe_value(root), "struct Library"));
    // Read member by member and entry by entry: what does not read is named in the notes and
    // left out, the rest kept.
    Library lib;
    // Held in 64 bits so that the arithmetic on ids further down cannot overflow; 1 also stands in
    // for a missing or unreadable nextId.
    std::uint64_t file_next = 1;
    if (auto it = root.find("nextId"); it != root.end()) {
        auto n = field_value<std::uint32_t>(*it);
        if (n) file_next = *n;
        else notes.add("nextId: " + n.error());
    }
    if (auto it = root.find("sounds"); it != root.end()) {
        if (!it->is_array()) {
            notes.add("sounds: " + json::invalid_type(json::describe_value(*it), "a sequence"));
        } else {
            std::size_t index = 0;
            for (const auto& entry : *it) {
                auto s = field_value<Sound>(entry);
                if (!s) notes.add(fmt::format("sound {}: {}", index, s.error()));
                else if (s->id != 0 && !s->file.empty()) {
                    if (!is_plain_file_name(s->file)) {
                        notes.add(fmt::format("sound {}: file \"{}\" is not a name inside the sounds folder",
                                                    index, s->file));
                    } else {
                        // Out-of-range volumes are pulled in rather than refused: 3.5 loads as 2,
                        // the limit sound_update also keeps.
                        s->volume = std::clamp(s->volume, 0.0f, 2.0f);
                        if (s->hotkey && s->hotkey->empty()) s->hotkey.reset();
                        lib.sounds.push_back(std::move(*s));
                    }
                }
                // Counts every entry, kept or not, so the number in a note is the position in the
                // file, starting from 0.
                ++index;
            }
        }
    }
    std::uint64_t next = std::max<std::uint64_t>(file_next, 1);
    // nextId ends up above every kept id: with 3 in the file and sounds 2 and 7, it becomes 8. The
    // sum is done in 64 bits and then capped at the 32-bit maximum.
    for (const auto& s : lib.sounds) next = std::max<std::uint64_t>(next, std::uint64_t{s.id} + 1);
    lib.nextId = static_cast<std::uint32_t>(std::min<std::uint64_t>(next, std::numeric_limits<std::uint32_t>::max()));
    return lib;
}

// ---- SoundLibrary ----

Result<std::filesystem::path> SoundLibrary::need_folder() const {
    // Without an application data folder the library can still be listed, but additions and
    // updates fail here with this reason.
    if (!folder) return fail(settings::kNoAppDataDir);
    return *folder;
}

std::shared_ptr<SoundboardState> SoundLibrary::load(std::shared_ptr<engine::EngineShared> engine) {
    auto dir = settings::app_data_dir();
    std::optional<std::filesystem::path> folder;
    // Left empty when there is no data folder; the state is built all the same, with an empty
    // library.
    if (dir) folder = *dir / "sounds";
    else log::warn(kLibraryLog, "soundboard: no sounds folder: {}", dir.error());
    return load_from(std::move(folder), std::move(engine));
}

std::shared_ptr<SoundboardState> SoundLibrary::load_from(std::optional<std::filesystem::path> folder,
                                                         std::shared_ptr<engine::EngineShared> engine) {
    Library lib;
    if (folder) {
        const auto path = *folder / kLibraryFile;
        // A file that cannot be read, as on a first start, leaves the library empty and is not
        // logged here.
        if (auto text = settings::read_utf8_file(path)) {
            settings::BadEntries notes;
            auto read = read_library_text(*text, notes);
            if (!read) {
                // Once: a copy stays beside it and an empty library takes its place.
                log::warn(kLibraryLog, "soundboard: ignoring unreadable {}: {}{}", settings::path_text(path), read.error(),
                          settings::detail::settle_unusable_file(path, read.error(), library_text(Library{})));
            } else {
                // Must come before the notes are handled, because the rewrite below writes lib.
                lib = std::move(*read);
                // Once: the file as it was is kept beside it and what was kept is written
                // back, so the next start does not meet the same entries again.
                if (!notes.empty())
                    log::warn(kLibraryLog, "soundboard: ignoring {} unreadable part{} of {}: {}{}", notes.count(),
                              notes.count() == 1 ? "" : "s", settings::path_text(path), notes.text(),
                              settings::set_aside_and_rewrite(path, library_text(lib)));
            }
        }
    }
    return make_soundboard_state(std::move(lib), std::move(folder), std::move(engine));
}

Status SoundLibrary::save(const std::filesystem::path& folder, const Library& lib) {
    // The folder may not exist before the first save, so it is made here.
    if (auto s = create_folder(folder); !s) return s;
    return settings::write_json_text_atomically(folder / kLibraryFile, library_text(lib));
}

Result<Sound> SoundLibrary::get(const SoundboardState& state, std::uint32_t id) {
    // The entry is returned as a copy, so the caller can use it after the lock is gone, even if
    // the sound is removed meanwhile.
    std::lock_guard g(state.library.m);
    for (const auto& s : state.library.lib.sounds)
        if (s.id == id) return s;
    return fail(fmt::format("No sound with id {}", id));
}

Result<Sound> SoundLibrary::add_clip(SoundboardState& state, std::string_view name_in, std::vector<float> samples) {
    std::string name = trim_unicode(name_in);
    // A blank name becomes "Recording"; others are cut to 60 characters.
    name = name.empty() ? std::string("Recording") : first_chars(name, 60);
    Sound sound;
    {
        auto& L = state.library;
        // Held through the file writing as well, so no other change can slip between taking the id
        // and saving the list.
        std::lock_guard g(L.m);
        auto folder = L.need_folder();
        if (!folder) return fail(folder.error());
        std::filesystem::path path;
        std::uint32_t id = 0;
        // Never over an existing file: ids whose file is there are skipped.
        for (;;) {
            // Each round takes a new id and so tries a new name: if 5-Recording.wav exists, the
            // next try is 6-Recording.wav.
            auto taken = take_id(L.lib);
            if (!taken) return fail(taken.error());
            id = *taken;
            path = *folder / fmt::format("{}-{}.wav", id, sound_file_slug(name));
            std::error_code ec;
            if (!std::filesystem::exists(path, ec)) break;
        }
        if (auto s = create_folder(*folder); !s) return fail(s.error());
        auto wav = audiofile::wav_create(path, 1);
        if (!wav) return fail(wav.error());
        if (auto s = audiofile::wav_write_samples(*wav, samples); !s) return fail(s.error());
        // The entry is made only after the file is finished, so a failed write never puts a sound
        // in the list.
        if (auto s = audiofile::wav_finish(std::move(*wav)); !s) return fail(s.error());

        sound.id = id;
        sound.name = name;
        sound.file = settings::path_text(path.filename());
        // One channel at 48000 samples a second: 96000 samples are 2 seconds. It has to be worked
        // out before the samples are moved into the clip.
        sound.durationSecs = static_cast<float>(samples.size()) / 48000.0f;
        sound.addedAt = now_utc_parts();
        L.lib.sounds.push_back(sound);
        if (auto s = save(*folder, L.lib); !s) return fail(s.error());
    }
    // The cache is filled after the library lock is released and only for a saved sound, so its
    // first play needs no decoding while the clip stays cached.
    auto clip = std::make_shared<DecodedClip>(DecodedClip{sound.file, std::move(samples)});
    state.cache.insert(sound.id, std::move(clip));
    return sound;
}

Result<Sound> import_sound_file(SoundboardState& state, const std::filesystem::path& path) {
    // A shortened form of the path, used for the message only; the file is reached through the
    // full path.
    const std::string shown = bnk::json::excerpt(settings::path_text(path), bnk::json::kExcerptPathChars);
    std::error_code ec;
    // Follows symbolic links, so a link to a regular file is accepted, while folders, pipes and
    // devices are refused before decoding starts.
    const auto st = std::filesystem::status(path, ec);
    if (ec || !std::filesystem::is_regular_file(st)) return fail(fmt::format("{} is not a file", shown));

    // The copy is kept for good: only a file that decodes whole is taken, and one that
    // plays nothing is no sound.
    auto heard = audiofile::decode_audible_file(path, 1, DecodeDamage::refuse);
    if (!heard) return fail(heard.error());
    DecodedClip decoded{clip_name_of(path), std::move((*heard)[0])};

    const std::string ext = import_extension(path);
    const std::string name = import_display_name(path);
    Sound sound;
    {
        auto& L = state.library;
        std::lock_guard g(L.m);
        auto folder = L.need_folder();
        if (!folder) return fail(folder.error());
        // Made before the space check, which is given this folder.
        if (auto s = create_folder(*folder); !s) return fail(s.error());
        // If the size cannot be read, 0 is passed to the space check and the import goes on.
        const auto size = std::filesystem::file_size(path, ec);
        if (auto room = platform::check_free_space(state.platform ? &state.platform->desktop() : nullptr, *folder,
                                                   ec ? 0 : size);
            !room)
            return fail(room.error());
        // Exclusive create: an id whose file name is taken is skipped.
        for (;;) {
            auto taken = take_id(L.lib);
            if (!taken) return fail(taken.error());
            sound.id = *taken;
            // Name and extension stay the same from round to round; only the id changes, as in
            // 3-My-Song.mp3 and then 4-My-Song.mp3.
            sound.file = fmt::format("{}-{}.{}", sound.id, sound_file_slug(name), ext);
            auto copied = copy_exclusive(path, *folder / sound.file);
            if (!copied) return fail(fmt::format("Could not copy into the sounds folder: {}", copied.error()));
            if (*copied) break;
        }
        sound.name = name;
        sound.addedAt = now_utc_parts();
        // Taken from the decoded samples rather than from what the file's header claims.
        sound.durationSecs = static_cast<float>(decoded.samples.size()) / 48000.0f;
        L.lib.sounds.push_back(sound);
        if (auto s = SoundLibrary::save(*folder, L.lib); !s) return fail(s.error());
    }
    // The samples decoded for the check are reused as the cached clip, so the file is not decoded
    // a second time here.
    state.cache.insert(sound.id, std::make_shared<DecodedClip>(std::move(decoded)));
    return sound;
}

}  // namespace bnk::soundboard
