/*
 * Turns the recogniser's JSON into timed segments and words, marks filler words, proposes
 * chapters, and stores the finished record as JSON, SRT and plain text. One descriptor per record
 * type drives both reading and writing, so the two directions stay in step. Reading goes from file
 * to text, to a JSON value with unique keys, to the record, and stops at the first fault. Writing
 * renders all three texts in memory before it touches the disk. Filler marking works on the words
 * and chapter proposals on the segments' text and times, so neither depends on the other having
 * run.
 */
#include "takes/transcript.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <compare>
#include <fstream>

#include "json/reader.hpp"
#include "json/reader_map.hpp"
#include "json/reader_record.hpp"
#include "json/tree.hpp"
#include "json/writer.hpp"
#include "settings_files/files.hpp"
#include "soundboard/library.hpp"
#include "takes/output_files.hpp"
#include "takes/recordings.hpp"

namespace bnk::takes {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;
using nlohmann::json;

namespace {

// 256 MiB. read_transcript_file compares the file's size with this before it allocates a buffer of
// that size.
constexpr std::uintmax_t kTranscriptLimit = 256u << 20;

// ---- the record's fields, read and written from one description ----
//
// The file's own reading rules: each fault names its key, a number is any JSON number,
// and null stands for an absent optional member.

namespace bj = bnk::json;
using bj::Presence;

bj::ReadError bad(std::string why) { return bj::ReadError(std::move(why)); }

// A key as a template argument, so a field's reader can name it.
template <std::size_t N>
struct Key {
    // N counts the terminating zero, so `s` is a complete C string: "t0" gives N = 3.
    char s[N]{};
    // Not explicit, so that a bare string literal can stand as a template argument in the
    // descriptors below.
    constexpr Key(const char (&k)[N]) {
        for (std::size_t i = 0; i < N; ++i) s[i] = k[i];
    }
};

// Declared without a body: a member whose type has no specialisation here fails to compile instead
// of being read by some default rule.
template <class T>
struct Read;

template <>
struct Read<double> {
    static bj::ReadResult<double> of(const json& v, const char* key) {
        if (!v.is_number()) return std::unexpected(bad(fmt::format("invalid type for `{}`, expected a number", key)));
        return v.get<double>();
    }
};

template <>
struct Read<float> {
    static bj::ReadResult<float> of(const json& v, const char* key) {
        // Goes through the double reader so that both widths accept the same values and word their
        // errors alike.
        auto d = Read<double>::of(v, key);
        if (!d) return std::unexpected(d.error());
        return static_cast<float>(*d);
    }
};

template <>
struct Read<std::string> {
    static bj::ReadResult<std::string> of(const json& v, const char* key) {
        if (!v.is_string()) return std::unexpected(bad(fmt::format("invalid type for `{}`, expected a string", key)));
        return v.get<std::string>();
    }
};

template <>
struct Read<std::optional<std::string>> {
    // Never yields an empty optional itself. Null is dealt with earlier, in read_field, so a null
    // that gets this far is a type error.
    static bj::ReadResult<std::optional<std::string>> of(const json& v, const char* key) {
        auto t = Read<std::string>::of(v, key);
        if (!t) return std::unexpected(t.error());
        return std::optional<std::string>(std::move(*t));
    }
};

template <class R>
struct Read<std::vector<R>> {
    static bj::ReadResult<std::vector<R>> of(const json& v, const char* key) {
        if (!v.is_array()) return std::unexpected(bad(fmt::format("invalid type for `{}`, expected a sequence", key)));
        std::vector<R> out;
        for (const auto& e : v) {
            // Elements go through their own type's descriptor, which is how segments reach words.
            // The first faulty element ends the read, and no partial list is returned.
            auto r = bj::read_record_value(e, bj::descriptor_of<R>());
            if (!r) return std::unexpected(r.error());
            out.push_back(std::move(*r));
        }
        return out;
    }
};

template <>
struct Read<Fillers> {
    static bj::ReadResult<Fillers> of(const json& v, const char* key) {
        if (!v.is_object())
            return std::unexpected(bad(bj::invalid_type(bj::describe_value(v), fmt::format("struct {}", key))));
        Fillers out;
        for (const auto& [name, count] : v.items()) {
            // The parser stores only non-negative whole numbers as unsigned, so 3 passes while -1,
            // 3.0 and a value past 64 bits are refused.
            if (!count.is_number_unsigned())
                return std::unexpected(bad(fmt::format("invalid value for filler `{}`, expected a count", name)));
            out[name] = count.get<std::uint64_t>();
        }
        return out;
    }
};

template <auto M>
using RecordOf = typename bj::member_traits<decltype(M)>::record;

// Null reads as absent where `null_absent` (the member keeps its default).
template <auto M, Key K, bool null_absent>
bj::ReadStatus read_field(const json& v, RecordOf<M>& rec) {
    // Has to come before the typed read, which would refuse null. The member keeps whatever the
    // freshly made record gave it.
    if (null_absent && v.is_null()) return {};
    auto r = Read<typename bj::member_traits<decltype(M)>::type>::of(v, K.s);
    if (!r) return std::unexpected(r.error());
    rec.*M = std::move(*r);
    return {};
}

// A probability as the file has always held it: the 32-bit value's shortest text taken
// as a 64-bit float (non-finite as null).
template <class T>
struct WideF32;

template <>
struct WideF32<float> : bj::Codec<float> {
    template <class W>
    static void write(W& w, float v) {
        // Widening 0.9f directly would print 0.8999999761581421. Going through its shortest text,
        // "0.9", gives the double that prints as 0.9.
        if (std::isfinite(v)) w.f64(std::strtod(bj::f32_text(v).c_str(), nullptr));
        else w.null();
    }
};

template <auto M, Key K, bool null_absent = false, template <class> class C = bj::Codec>
constexpr bj::FieldDesc<RecordOf<M>> tfield(Presence p, bj::Omit omit = bj::Omit::Never) {
    // Starts from the library's usual field and swaps in this file's rules: `value` takes the Read
    // specialisations above, while the text reader and both writers use the codec C.
    auto f = bj::field<M>(K.s, p, omit);
    f.value = &read_field<M, K, null_absent>;
    f.text = &bj::read_member_text<M, C>;
    f.write = &bj::write_member<M, bj::Writer, C>;
    f.tree = &bj::write_member<M, bj::TreeWriter, C>;
    return f;
}

}  // namespace

const bj::RecordDesc<Chapter>& record_descriptor(std::type_identity<Chapter>) {
    // The fields are static and declared before the descriptor because its initialiser refers to
    // them. Both are built once, on the first call.
    static const bj::FieldDesc<Chapter> fields[] = {
        tfield<&Chapter::t, "t">(Presence::Required),
        tfield<&Chapter::title, "title">(Presence::Required),
        tfield<&Chapter::why, "why", true>(Presence::ObjectOptional),
    };
    static const bj::RecordDesc<Chapter> desc{"struct Chapter", "", [] { return Chapter{}; }, fields,
                                              bj::Forms::ObjectOnly};
    return desc;
}

const bj::RecordDesc<Word>& record_descriptor(std::type_identity<Word>) {
    // `p` alone uses the WideF32 codec. Null is accepted for `filler` but not for the times, the
    // text or the probability.
    static const bj::FieldDesc<Word> fields[] = {
        tfield<&Word::t0, "t0">(Presence::Required),
        tfield<&Word::t1, "t1">(Presence::Required),
        tfield<&Word::text, "text">(Presence::Required),
        tfield<&Word::p, "p", false, WideF32>(Presence::Required),
        tfield<&Word::filler, "filler", true>(Presence::ObjectOptional, bj::Omit::WhenNone),
    };
    static const bj::RecordDesc<Word> desc{"struct Word", "", [] { return Word{}; }, fields, bj::Forms::ObjectOnly};
    return desc;
}

const bj::RecordDesc<TranscriptSegment>& record_descriptor(std::type_identity<TranscriptSegment>) {
    static const bj::FieldDesc<TranscriptSegment> fields[] = {
        tfield<&TranscriptSegment::t0, "t0">(Presence::Required),
        tfield<&TranscriptSegment::t1, "t1">(Presence::Required),
        tfield<&TranscriptSegment::text, "text">(Presence::Required),
        tfield<&TranscriptSegment::words, "words">(Presence::Required),
    };
    static const bj::RecordDesc<TranscriptSegment> desc{"struct TranscriptSegment", "",
                                                        [] { return TranscriptSegment{}; }, fields,
                                                        bj::Forms::ObjectOnly};
    return desc;
}

const bj::RecordDesc<Transcript>& record_descriptor(std::type_identity<Transcript>) {
    // The order here is the order of the members in the written JSON. Null for chapters,
    // suggestions or fillers reads as an empty collection.
    static const bj::FieldDesc<Transcript> fields[] = {
        tfield<&Transcript::app, "app">(Presence::Required),
        tfield<&Transcript::version, "version">(Presence::Required),
        tfield<&Transcript::engine, "engine">(Presence::Required),
        tfield<&Transcript::language, "language">(Presence::Required),
        tfield<&Transcript::source, "source">(Presence::Required),
        tfield<&Transcript::createdAt, "createdAt">(Presence::Required),
        tfield<&Transcript::durationS, "durationS">(Presence::Required),
        tfield<&Transcript::segments, "segments">(Presence::Required),
        tfield<&Transcript::chapters, "chapters", true>(Presence::ObjectOptional),
        tfield<&Transcript::suggestions, "suggestions", true>(Presence::ObjectOptional),
        tfield<&Transcript::fillers, "fillers", true>(Presence::ObjectOptional),
    };
    static const bj::RecordDesc<Transcript> desc{"struct Transcript", "", [] { return Transcript{}; }, fields,
                                                 bj::Forms::ObjectOnly};
    return desc;
}

namespace {

// A JSON value that names no key twice in one object.
Result<json> parse_unique_keys(std::string_view s) {
    // Checked on the raw text, before the parser sees it, so too deep a nesting is refused without
    // building a value.
    if (auto deep = bnk::json::nesting_fault(s)) return fail(*deep);
    // A stack with one list of seen keys per object still open. The same key in an outer and an
    // inner object is therefore no repeat: {"a":{"t":1},"t":2} passes.
    std::vector<std::vector<std::string>> open;
    std::optional<std::string> repeated;
    // The parser itself would quietly keep a single value for a repeated key, so repeats have to
    // be caught while the keys go by.
    auto cb = [&](int, json::parse_event_t ev, json& parsed) {
        if (ev == json::parse_event_t::object_start) open.emplace_back();
        else if (ev == json::parse_event_t::object_end && !open.empty()) open.pop_back();
        else if (ev == json::parse_event_t::key && !open.empty()) {
            const auto k = parsed.get<std::string>();
            auto& keys = open.back();
            // Only the first repeat is remembered, as that is the one the error names.
            if (std::find(keys.begin(), keys.end(), k) != keys.end() && !repeated) repeated = k;
            keys.push_back(k);
        }
        // True keeps every value; the callback watches and filters nothing.
        return true;
    };
    // The last argument turns exceptions off, so a syntax error comes back as a discarded value.
    // It is tested before `repeated`, so broken JSON is reported as such even if a key was also
    // repeated.
    json v = json::parse(s.begin(), s.end(), cb, false);
    if (v.is_discarded()) return fail("the transcript is not valid JSON");
    if (repeated) return fail(bnk::json::duplicate_field(*repeated));
    return v;
}

std::string srt_time(double t) {
    // Negative times, NaN and minus infinity become 0, and plus infinity becomes HUGE_VAL, which
    // the next step clamps.
    const double ms_f = std::isfinite(t) ? std::round(std::max(t, 0.0) * 1000.0) : (t > 0 ? HUGE_VAL : 0.0);
    // As a double the limit is 2^64. Converting that or more to a 64-bit integer is undefined,
    // hence the clamp first.
    const std::uint64_t ms = ms_f >= 18446744073709551615.0 ? UINT64_MAX : static_cast<std::uint64_t>(ms_f);
    // 3725.5 s is 3,725,500 ms and prints as 01:02:05,500. Hours are not wrapped, so 100 hours
    // prints three digits.
    return fmt::format("{:02}:{:02}:{:02},{:03}", ms / 3'600'000, (ms / 60'000) % 60, (ms / 1000) % 60, ms % 1000);
}

std::string txt_time(double t) {
    // Cutting the last four characters (",500") drops the milliseconds without rounding to the
    // second, though rounding to the millisecond has already happened: 59.9996 s prints as
    // 00:01:00.
    std::string s = srt_time(t);
    // HH:MM:SS (hours may run to more digits).
    s = s.substr(0, s.size() - 4);
    return s;
}

Status write_part(const fs::path& final_path, const std::string& content) {
    const fs::path part = partial_output_path(final_path);
    std::error_code ec;
    // Clears a leftover from an earlier run. Its error is ignored because opening with trunc and
    // the check after the flush decide the outcome.
    fs::remove(part, ec);
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    // Buffered bytes reach the file here, so a full disk shows in the check below and not
    // unnoticed in the destructor.
    out.flush();
    if (!out) return fail(fmt::format("Could not write {}: {}", settings::path_text(final_path), std::strerror(errno)));
    return {};
}

// Compared with the output of normalise_word, so entries must be lower-case and keep their
// apostrophes. Entries under three bytes are already dropped by length in count_topic_words.
const char* const kStopWords[] = {
    "the",   "a",      "an",    "and",  "or",    "but",  "so",     "to",   "of",    "in",   "on",    "at",   "for",
    "with",  "is",     "are",   "was",  "were",  "be",   "been",   "it",   "its",   "it's", "that",  "this", "i",
    "you",   "we",     "they",  "he",   "she",   "me",   "my",     "your", "our",   "their", "do",   "did",  "does",
    "have",  "has",    "had",   "not",  "no",    "yes",  "just",   "like", "um",    "uh",   "know",  "what", "there",
    "here",  "if",     "then",  "as",   "about", "from", "can",    "will", "would", "get",  "got",   "go",   "going",
    "all",   "one",    "out",   "up",   "really", "very", "kind", "lot",  "think", "i'm",  "don't", "that's", "right",
    "okay",  "oh",     "well",  "yeah", "gonna"};

// With NaN, std::max's result depends on the argument order. Here the other number wins, and NaN
// comes back only if both are NaN.
double max_num(double a, double b) {
    if (std::isnan(a)) return b;
    if (std::isnan(b)) return a;
    return std::max(a, b);
}

float min_num(float a, float b) {
    if (std::isnan(a)) return b;
    if (std::isnan(b)) return a;
    return std::min(a, b);
}

// Reads o[outer][inner], as in "offsets" and "from". A missing level or a wrong type gives
// nothing, which lets the caller choose its own fallback.
std::optional<double> opt_number(const json& o, const char* outer, const char* inner) {
    const auto a = o.find(outer);
    if (a == o.end() || !a->is_object()) return std::nullopt;
    const auto b = a->find(inner);
    if (b == a->end() || !b->is_number()) return std::nullopt;
    return b->get<double>();
}

}  // namespace

// ---- the record ----

ojson Transcript::to_value() const { return ojson::parse(bj::record_text(*this, bj::Layout::Compact, 4096)); }

std::string transcript_json_text(const Transcript& t) { return bj::record_text(t, bj::Layout::Pretty, 4096); }

// Repeated keys are refused on the way to a JSON value, and the descriptors then check the
// members, so each error text comes from the stage that failed.
Result<Transcript> parse_transcript(std::string_view s) {
    auto v = parse_unique_keys(s);
    if (!v) return fail(v.error());
    auto t = bj::read_record_value(*v, bj::descriptor_of<Transcript>());
    if (!t) return fail(t.error().message());
    return std::move(*t);
}

Result<std::optional<Transcript>> read_transcript_file(const fs::path& path) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return std::optional<Transcript>();
    const auto size = fs::file_size(path, ec);
    if (ec || size > kTranscriptLimit) return std::optional<Transcript>();
    std::ifstream in(path, std::ios::binary);
    std::string content(static_cast<std::size_t>(size), '\0');
    // A file that shrank since its size was taken fails this read and counts as unreadable, so a
    // half-filled buffer is never parsed.
    if (!in.read(content.data(), static_cast<std::streamsize>(size))) return std::optional<Transcript>();
    auto t = parse_transcript(content);
    if (!t) return fail(fmt::format("{}: {}", settings::path_text(path.filename()), t.error()));
    return std::optional<Transcript>(std::move(*t));
}

std::optional<Transcript> read_transcript(const fs::path& folder, std::string_view take_name) {
    // Drops the reason for a bad file. A caller that has to tell "none" from "damaged" needs
    // read_transcript_file.
    auto r = read_transcript_file(transcript_paths(folder, take_name).json);
    if (!r) return std::nullopt;
    return std::move(*r);
}

Result<std::vector<std::string>> write_transcript(const Transcript& t, const fs::path& folder, std::string_view take_name) {
    const auto paths = transcript_paths(folder, take_name);
    const std::string contents[] = {transcript_json_text(t), transcript_srt(t.segments), transcript_txt(t)};
    // The same order as `contents` and `parts`; the loops below pair the three by index.
    const fs::path* finals[] = {&paths.json, &paths.srt, &paths.txt};
    // All three are complete in their ".part" files before any is moved, so a failed
    // write leaves the previous transcript whole rather than old and new mixed.
    RemoveOnExit parts{partial_output_path(paths.json), partial_output_path(paths.srt), partial_output_path(paths.txt)};
    for (std::size_t i = 0; i < 3; ++i)
        if (auto s = write_part(*finals[i], contents[i]); !s) return fail(s.error());
    // From here a failed move leaves the new content in its ".part" file.
    parts.keep = true;
    std::vector<std::string> written;
    for (std::size_t i = 0; i < 3; ++i) {
        std::error_code ec;
        // A final file that does not exist yet is no error, so the code is ignored and the move's
        // own status decides.
        fs::remove(*finals[i], ec);
        if (auto m = move_output_into_place(parts.paths[i], *finals[i]); !m) return fail(m.error());
        written.push_back(settings::path_text(*finals[i]));
    }
    return written;
}

// Cues are numbered from 1 and each ends with a blank line, as SubRip expects. No segments give an
// empty text.
std::string transcript_srt(const std::vector<TranscriptSegment>& segments) {
    std::string out;
    std::size_t n = 0;
    for (const auto& s : segments)
        out += fmt::format("{}\r\n{} --> {}\r\n{}\r\n\r\n", ++n, srt_time(s.t0), srt_time(s.t1), s.text);
    return out;
}

std::string transcript_txt(const Transcript& t) {
    // Sorted in a copy, because the loop below walks the chapters once, in step with the segments.
    std::vector<Chapter> chapters = t.chapters;
    sort_chapters_by_time(chapters);
    std::string out;
    std::size_t next = 0;
    for (const auto& s : t.segments) {
        // The microsecond of slack lets a chapter at 12.0000005 s still head the segment starting
        // at 12 s. Several chapters can precede one segment.
        while (next < chapters.size() && chapters[next].t <= s.t0 + 0.000001) {
            out += fmt::format("\r\n## {} [{}]\r\n", chapters[next].title, txt_time(chapters[next].t));
            ++next;
        }
        out += fmt::format("[{}] {}\r\n", txt_time(s.t0), s.text);
    }
    return out;
}

void sort_chapters_by_time(std::vector<Chapter>& chapters) {
    // A plain < on doubles is no valid ordering once a NaN is present, which the sort requires;
    // strong_order places NaN too. Chapters at equal times keep their order.
    std::stable_sort(chapters.begin(), chapters.end(),
                     [](const Chapter& a, const Chapter& b) { return std::strong_order(a.t, b.t) < 0; });
}

// ---- building ----

const std::unordered_set<std::string>& stop_word_set() {
    static const std::unordered_set<std::string> set(std::begin(kStopWords), std::end(kStopWords));
    return set;
}

std::string normalise_word(std::string_view word) {
    // "Don't," becomes "don't", the form in which stop words and fillers are compared.
    return soundboard::lower_unicode(soundboard::letters_and_digits(word, "'"));
}

std::map<std::string, double> count_topic_words(const std::vector<TranscriptSegment>& segments, double from, double to) {
    const auto& stop = stop_word_set();
    std::map<std::string, double> counts;
    for (const auto& s : segments) {
        // A segment that crosses a boundary counts whole in the windows on both sides; one that
        // merely touches `from` or `to` does not count.
        if (!(s.t1 > from && s.t0 < to)) continue;
        for (const auto& piece : soundboard::split_unicode_words(s.text)) {
            std::string w = normalise_word(piece);
            // The length is in UTF-8 bytes, so a single three-byte character passes.
            if (w.size() < 3 || stop.contains(w)) continue;
            counts[std::move(w)] += 1.0;
        }
    }
    return counts;
}

Result<WhisperOutput> parse_whisper_output(const json& v) {
    WhisperOutput out;
    // The language is optional and stays empty when absent, whereas a missing "transcription" is
    // an error. One that is not an array gives no segments but still the language.
    if (v.is_object()) {
        const auto r = v.find("result");
        if (r != v.end() && r->is_object()) {
            const auto l = r->find("language");
            if (l != r->end() && l->is_string()) out.language = l->get<std::string>();
        }
    }
    if (!v.is_object() || !v.contains("transcription")) return fail("whisper's output has no transcription");
    const json& list = v["transcription"];
    if (!list.is_array()) return out;
    for (const auto& e : list) {
        if (!e.is_object()) continue;
        const auto from = opt_number(e, "offsets", "from");
        const auto to = opt_number(e, "offsets", "to");
        if (!from || !to) continue;
        TranscriptSegment seg;
        // Offsets are in milliseconds: 1500 becomes 1.5 s.
        seg.t0 = *from / 1000.0;
        const double end = *to / 1000.0;
        const auto t = e.find("text");
        seg.text = t != e.end() && t->is_string() ? soundboard::trim_unicode(t->get<std::string>()) : std::string();
        if (const auto tokens = e.find("tokens"); tokens != e.end() && tokens->is_array()) {
            for (const auto& tok : *tokens) {
                if (!tok.is_object()) continue;
                const auto tt = tok.find("text");
                if (tt == tok.end() || !tt->is_string()) continue;
                const std::string raw = tt->get<std::string>();
                // Skips the recogniser's control tokens, such as "[_BEG_]". A lone "[" is kept as
                // ordinary punctuation.
                if (raw.empty() || (raw.size() > 1 && raw.starts_with("[_"))) continue;
                // A token without offsets of its own falls back to the start of its segment, at
                // both ends.
                const double a = opt_number(tok, "offsets", "from").value_or(*from) / 1000.0;
                const double b = opt_number(tok, "offsets", "to").value_or(*from) / 1000.0;
                const auto pv = tok.find("p");
                const float p = pv != tok.end() && pv->is_number() ? static_cast<float>(pv->get<double>()) : 1.0f;
                const std::string piece = soundboard::trim_unicode(raw);
                if (piece.empty()) continue;
                const bool wordy = soundboard::has_letter_or_digit(piece);
                // A leading space in the untrimmed token marks a new word, and punctuation joins
                // the word before it. " Hel", "lo" and "," thus make the one word "Hello,".
                const bool starts = wordy ? (seg.words.empty() || raw.front() == ' ') : seg.words.empty();
                if (starts) {
                    // The end is never put before the start, even if the token's offsets are
                    // reversed.
                    seg.words.push_back(Word{a, max_num(b, a), piece, p, std::nullopt});
                } else {
                    Word& last = seg.words.back();
                    last.text += piece;
                    last.t1 = max_num(last.t1, b);
                    // A joined word is as sure as its weakest piece: 0.9 and 0.6 give 0.6. A piece
                    // without a probability counts as 1 and does not lower it.
                    last.p = min_num(last.p, p);
                }
            }
        }
        seg.t1 = max_num(end, seg.t0);
        if (!seg.text.empty() || !seg.words.empty()) out.segments.push_back(std::move(seg));
    }
    return out;
}

ojson fillers_to_value(const Fillers& fillers) {
    // The map iterates in key order and the ordered object keeps insertion order, so the names
    // come out sorted.
    ojson v = ojson::object();
    for (const auto& [name, count] : fillers) v[name] = count;
    return v;
}

Fillers mark_fillers(std::vector<TranscriptSegment>& segments) {
    // All four names are present from the start, so a filler that never occurs is reported as 0.
    Fillers f{{"like", 0}, {"uh", 0}, {"um", 0}, {"you know", 0}};
    // One flat list across segments, so "you" ending one segment and "know" opening the next still
    // match. The pointers hold because no word list is resized below.
    std::vector<Word*> words;
    for (auto& s : segments)
        for (auto& w : s.words) words.push_back(&w);
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string n = normalise_word(words[i]->text);
        if (n == "you" && i + 1 < words.size() && normalise_word(words[i + 1]->text) == "know") {
            words[i]->filler = "you know";
            words[i + 1]->filler = "you know";
            ++f["you know"];
            // Steps over "know", which has been marked with its "you". The pair counts once
            // although both words carry the label.
            ++i;
            continue;
        }
        const char* label = nullptr;
        if (n == "um" || n == "umm" || n == "ummm" || n == "hmm") label = "um";
        else if (n == "uh" || n == "uhh" || n == "uhm" || n == "er" || n == "erm") label = "uh";
        else if (n == "like") label = "like";
        if (label) {
            words[i]->filler = label;
            ++f[label];
        }
    }
    return f;
}

std::vector<Chapter> suggest_chapters(const std::vector<TranscriptSegment>& segments) {
    std::vector<Chapter> out;
    double last = 0.0;
    // Starts at the second segment, since the pause is measured from the end of the one before.
    for (std::size_t j = 1; j < segments.size(); ++j) {
        const double x = segments[j].t0;
        // At least a minute since the last proposal, or since the start of the take.
        if (!(x - last >= 60.0)) continue;
        std::string why;
        if (x - segments[j - 1].t1 >= 2.5) {
            why = "pause";
        } else {
            // Without a pause, the words of the 45 seconds on either side are compared.
            const auto a = count_topic_words(segments, x - 45.0, x);
            const auto b = count_topic_words(segments, x, x + 45.0);
            double sa = 0, sb = 0, qa = 0, qb = 0, dot = 0;
            for (const auto& [w, c] : a) {
                sa += c;
                qa += c * c;
                if (const auto it = b.find(w); it != b.end()) dot += c * it->second;
            }
            for (const auto& [w, c] : b) {
                sb += c;
                qb += c * c;
            }
            // Cosine similarity of the two word counts, with at least 20 words needed on each
            // side. {river 15, boat 5} against {budget 15, boat 5} gives 25 / 250 = 0.1, too alike
            // for a new topic; with no shared word it is 0 and a chapter is proposed.
            if (sa >= 20 && sb >= 20 && qa != 0 && qb != 0 && dot / (std::sqrt(qa) * std::sqrt(qb)) < 0.08) why = "topic";
        }
        if (why.empty()) continue;
        const auto words = soundboard::split_unicode_words(segments[j].text);
        std::string title;
        // The title is the segment's first six words, with an ellipsis only if a seventh exists.
        for (std::size_t k = 0; k < words.size() && k < 6; ++k) title += (k ? " " : "") + words[k];
        if (words.size() >= 7) title += "…";
        out.push_back(Chapter{x, std::move(title), std::move(why)});
        // Moves only when a chapter is proposed, so a rejected segment does not delay the next.
        last = x;
    }
    return out;
}

}  // namespace bnk::takes
