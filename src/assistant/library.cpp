/*
 * Defines how the assistant's saved references, voice take, macros and calibration time are read
 * from and written to references.json. One descriptor table per record names its keys and says
 * which may be absent. Loading goes from file text through the lenient reader to a filter on the
 * profiles, and saving goes through the pretty writer to an atomic file write. The remaining
 * helpers check and compare reference names and produce the local timestamp.
 */
#include "assistant/library.hpp"

#include <chrono>

#include "log/log.hpp"
#include "json/reader_map.hpp"
#include "json/writer.hpp"
#include "platform/clock.hpp"
#include "settings_files/files.hpp"
#include "settings_files/lenient.hpp"
#include "settings_files/paths.hpp"
#include "settings_files/text.hpp"

namespace bnk::assistant {

using nlohmann::json;

namespace bj = bnk::json;

namespace {

constexpr auto kRequired = bj::Presence::Required;
constexpr auto kDefaulted = bj::Presence::Defaulted;

// Reads any type that has a descriptor and turns the reader's own error into this program's text
// error.
template <class R>
Result<R> read_described(const json& v) {
    auto r = bj::Codec<R>::value(v);
    if (!r) return fail(r.error().message());
    return std::move(*r);
}

}  // namespace

// All four parts go together, so no baseAt is left standing for a base that has been emptied.
void MacroState::clear() {
    values.clear();
    base.clear();
    written.clear();
    baseAt.reset();
}

// Every record reads from an object alone.
const bj::RecordDesc<Analysis>& record_descriptor(std::type_identity<Analysis>) {
    // The table and its descriptor are static because callers get a reference and may keep it.
    // Each is built once, on the first call.
    static const bj::FieldDesc<Analysis> fields[] = {
        bj::field<&Analysis::bandsDb>("bandsDb", kRequired),
        bj::field<&Analysis::crestDb>("crestDb", kRequired),
        bj::field<&Analysis::loudness>("loudness", kRequired),
        bj::field<&Analysis::lra>("lra", kRequired),
        bj::field<&Analysis::sibilanceDb>("sibilanceDb", kRequired),
        bj::field<&Analysis::seconds>("seconds", kRequired),
        bj::field<&Analysis::pauses>("pauses", kRequired),
        bj::field<&Analysis::bassDb>("bassDb", kRequired),
        bj::field<&Analysis::music>("music", kDefaulted),
    };
    static const bj::RecordDesc<Analysis> desc{"struct Analysis", "", [] { return Analysis{}; }, fields,
                                               bj::Forms::ObjectOnly};
    return desc;
}

// The analysis field is itself a described record, so a change to the Analysis table also changes
// what a stored profile must contain.
const bj::RecordDesc<ReferenceProfile>& record_descriptor(std::type_identity<ReferenceProfile>) {
    static const bj::FieldDesc<ReferenceProfile> fields[] = {
        bj::field<&ReferenceProfile::name>("name", kRequired),
        bj::field<&ReferenceProfile::builtin>("builtin", kRequired),
        bj::field<&ReferenceProfile::kind>("kind", kRequired),
        bj::field<&ReferenceProfile::source>("source", kRequired),
        bj::field<&ReferenceProfile::created>("created", kRequired),
        bj::field<&ReferenceProfile::analysis>("analysis", kRequired),
    };
    static const bj::RecordDesc<ReferenceProfile> desc{"struct Profile", "", [] { return ReferenceProfile{}; }, fields,
                                                       bj::Forms::ObjectOnly};
    return desc;
}

const bj::RecordDesc<VoiceTake>& record_descriptor(std::type_identity<VoiceTake>) {
    static const bj::FieldDesc<VoiceTake> fields[] = {
        bj::field<&VoiceTake::source>("source", kRequired),
        bj::field<&VoiceTake::at>("at", kRequired),
        bj::field<&VoiceTake::analysis>("analysis", kRequired),
    };
    static const bj::RecordDesc<VoiceTake> desc{"struct VoiceTake", "", [] { return VoiceTake{}; }, fields,
                                                bj::Forms::ObjectOnly};
    return desc;
}

// No key is required here, so an empty object reads as an empty macro state.
const bj::RecordDesc<MacroState>& record_descriptor(std::type_identity<MacroState>) {
    static const bj::FieldDesc<MacroState> fields[] = {
        bj::field<&MacroState::values>("values", kDefaulted),
        bj::field<&MacroState::base>("base", kDefaulted),
        bj::field<&MacroState::written>("written", kDefaulted),
        bj::field<&MacroState::baseAt>("baseAt", kDefaulted),
    };
    static const bj::RecordDesc<MacroState> desc{"struct MacroState", "", [] { return MacroState{}; }, fields,
                                                 bj::Forms::ObjectOnly};
    return desc;
}

// The quoted keys are the file format: changing one makes data saved under the old key
// unreachable. New fields should be Defaulted, as these are, so that files written without them
// still load.
const bj::RecordDesc<AssistantLibrary>& record_descriptor(std::type_identity<AssistantLibrary>) {
    static const bj::FieldDesc<AssistantLibrary> fields[] = {
        bj::field<&AssistantLibrary::profiles>("profiles", kDefaulted),
        bj::field<&AssistantLibrary::voice>("voice", kDefaulted),
        bj::field<&AssistantLibrary::selected>("selected", kDefaulted),
        bj::field<&AssistantLibrary::macros>("macros", kDefaulted),
        bj::field<&AssistantLibrary::gainCalAt>("gainCalAt", kDefaulted),
    };
    static const bj::RecordDesc<AssistantLibrary> desc{"struct AssistantLibrary", "", [] { return AssistantLibrary{}; },
                                                       fields, bj::Forms::ObjectOnly};
    return desc;
}

// The key list comes from the descriptor, so a field added to that table is included here without
// a second edit.
settings::RecordFile references_record_file() {
    return {"references.json", bnk::json::field_keys(record_descriptor(std::type_identity<AssistantLibrary>{}))};
}

Result<Analysis> read_analysis(const json& v) { return read_described<Analysis>(v); }
Result<ReferenceProfile> read_profile(const json& v) { return read_described<ReferenceProfile>(v); }
Result<VoiceTake> read_voice_take(const json& v) { return read_described<VoiceTake>(v); }
Result<AssistantLibrary> read_library(const json& v) { return read_described<AssistantLibrary>(v); }

}  // namespace bnk::assistant

// This specialisation has to come before library_from_text, which instantiates the lenient reader
// for AssistantLibrary. It cannot be declared inside bnk::assistant, which is why that namespace
// is closed above and reopened below.
template <>
struct bnk::settings::JsonRecord<bnk::assistant::AssistantLibrary> {
    static bnk::assistant::AssistantLibrary defaults() { return {}; }
    static nlohmann::json to_value(const bnk::assistant::AssistantLibrary& r) {
        // Builds a JSON tree with the same write_json that library_file_text uses for text, so the
        // two forms share one field list.
        bnk::json::TreeWriter w;
        bnk::assistant::write_json(w, r);
        return w.take();
    }
    static bnk::Result<bnk::assistant::AssistantLibrary> read_value(const nlohmann::json& v) {
        return bnk::assistant::read_library(v);
    }
};

namespace bnk::assistant {

std::string library_file_text(const AssistantLibrary& l) {
    bnk::json::Writer w(bnk::json::Layout::Pretty, 4096);
    write_json(w, l);
    return w.take();
}

AssistantLibrary library_from_text(std::string_view text, const std::filesystem::path& path) {
    // Text that the lenient reader gives up on yields an empty library, not an error.
    auto read = settings::read_lenient_file<AssistantLibrary>(path, text, {"assistant", kLibraryLog});
    if (!read) return {};
    AssistantLibrary l = std::move(read->record);
    // Drops stored profiles that claim to be built in and those without exactly 26 bands, so a
    // profile with 25 is removed while the rest of the library is kept.
    std::erase_if(l.profiles, [](const ReferenceProfile& p) { return p.builtin || p.analysis.bandsDb.size() != 26; });
    return l;
}

std::optional<std::filesystem::path> assistant_library_path() {
    auto dir = settings::app_data_dir();
    if (!dir) return std::nullopt;
    // The name must stay equal to the one in references_record_file.
    return *dir / "references.json";
}

// A missing directory, an unreadable file and unusable text all give an empty library; the caller
// is not told which it was.
AssistantLibrary load_assistant_library() {
    auto path = assistant_library_path();
    if (!path) return {};
    auto text = settings::detail::read_module_file(*path);
    if (!text) return {};
    return library_from_text(*text, *path);
}

// Unlike loading, saving reports a missing directory as an error, since the data would otherwise
// be lost without notice.
Status write_assistant_library(const AssistantLibrary& library) {
    auto path = assistant_library_path();
    if (!path) return fail("No configuration directory available");
    return settings::write_json_text_atomically(*path, library_file_text(library));
}

// Returns the trimmed name, which is what callers should store. The length is counted in code
// points and not bytes, so "é", two bytes long, counts as one.
Result<std::string> validate_reference_name(std::string_view name) {
    const std::string_view t = settings::trim_unicode(name);
    std::size_t count = 0;
    for (std::size_t i = 0; i < t.size();) {
        const auto c = static_cast<unsigned char>(t[i]);
        std::uint32_t cp = c;
        std::size_t len = 1;
        // The lead byte gives the sequence length and the top bits of the code point. For the
        // bytes C3 A9 that is length 2 and 3, and the loop below makes it 3 * 64 + 41 = 233.
        if (c >= 0xF0) len = 4, cp = c & 0x07;
        else if (c >= 0xE0) len = 3, cp = c & 0x0F;
        else if (c >= 0xC0) len = 2, cp = c & 0x1F;
        // The second condition stops a sequence cut off at the end of the text from reading past
        // it.
        for (std::size_t k = 1; k < len && i + k < t.size(); ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(t[i + k]) & 0x3F);
        // Refuses control characters, including those from 128 to 159 that take two bytes: C2 85
        // decodes to 133. Testing single bytes would not find them.
        if (cp < 32 || (cp >= 127 && cp <= 159)) return fail("A reference needs a name of 1 to 60 characters");
        ++count;
        i += len;
    }
    // Sixty characters pass and 61 do not. A name of spaces alone is empty after trimming and
    // fails here too.
    if (count == 0 || count > 60) return fail("A reference needs a name of 1 to 60 characters");
    return std::string(t);
}

// Ignores case for the letters A to Z only, so "Voice" equals "voice" but "Ä" and "ä" differ. This
// folding never changes a length, which is why unequal sizes can be refused at once.
bool names_equal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

std::string local_now_text() {
    const auto now = platform::clock().system_now();
    // Cuts off the fraction of a second, so the text has whole seconds only.
    const auto whole = std::chrono::floor<std::chrono::seconds>(now);
    std::string text = settings::local_rfc3339(platform::SystemTime(whole));
    // The offset is the last six characters; at zero offset 12:30:00+00:00 becomes 12:30:00Z.
    if (text.ends_with("+00:00")) text.replace(text.size() - 6, 6, "Z");
    return text;
}

}  // namespace bnk::assistant
