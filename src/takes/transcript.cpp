#include "takes/transcript.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <compare>
#include <fstream>

#include "json/reader.hpp"
#include "json/tree.hpp"
#include "json/writer.hpp"
#include "settings/files.hpp"
#include "soundboard/library.hpp"
#include "takes/output_files.hpp"
#include "takes/recordings.hpp"

namespace bnk::takes {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;
using nlohmann::json;

namespace {

constexpr std::uintmax_t kTranscriptLimit = 256u << 20;

ojson num(double v) { return std::isfinite(v) ? ojson(v) : ojson(nullptr); }

ojson f32(float v) {
    if (!std::isfinite(v)) return nullptr;
    std::string text;
    bnk::json::append_f32(text, v);
    return ojson(std::strtod(text.c_str(), nullptr));
}

ojson chapter_value(const Chapter& c) {
    ojson v = ojson::object();
    v["t"] = num(c.t);
    v["title"] = c.title;
    v["why"] = c.why;
    return v;
}

// ---- reading ----

struct Bad {
    std::string why;
};

const json& member(const json& o, const char* key) {
    const auto it = o.find(key);
    if (it == o.end()) throw Bad{fmt::format("missing field `{}`", key)};
    return *it;
}

double number(const json& v, const char* key) {
    if (!v.is_number()) throw Bad{fmt::format("invalid type for `{}`, expected a number", key)};
    return v.get<double>();
}

std::string text(const json& v, const char* key) {
    if (!v.is_string()) throw Bad{fmt::format("invalid type for `{}`, expected a string", key)};
    return v.get<std::string>();
}

const json& array(const json& v, const char* key) {
    if (!v.is_array()) throw Bad{fmt::format("invalid type for `{}`, expected a sequence", key)};
    return v;
}

void object(const json& v, const char* what) {
    if (!v.is_object()) throw Bad{fmt::format("invalid type: {}, expected struct {}", bnk::json::describe_value(v), what)};
}

std::vector<Chapter> read_chapters(const json& o, const char* key) {
    std::vector<Chapter> out;
    const auto it = o.find(key);
    if (it == o.end() || it->is_null()) return out;
    for (const auto& e : array(*it, key)) {
        object(e, "Chapter");
        Chapter c;
        c.t = number(member(e, "t"), "t");
        c.title = text(member(e, "title"), "title");
        if (const auto w = e.find("why"); w != e.end() && !w->is_null()) c.why = text(*w, "why");
        out.push_back(std::move(c));
    }
    return out;
}

Transcript from_value(const json& v) {
    object(v, "Transcript");
    Transcript t;
    t.app = text(member(v, "app"), "app");
    t.version = text(member(v, "version"), "version");
    t.engine = text(member(v, "engine"), "engine");
    t.language = text(member(v, "language"), "language");
    t.source = text(member(v, "source"), "source");
    t.createdAt = text(member(v, "createdAt"), "createdAt");
    t.durationS = number(member(v, "durationS"), "durationS");
    for (const auto& s : array(member(v, "segments"), "segments")) {
        object(s, "TranscriptSegment");
        TranscriptSegment seg;
        seg.t0 = number(member(s, "t0"), "t0");
        seg.t1 = number(member(s, "t1"), "t1");
        seg.text = text(member(s, "text"), "text");
        for (const auto& w : array(member(s, "words"), "words")) {
            object(w, "Word");
            Word word;
            word.t0 = number(member(w, "t0"), "t0");
            word.t1 = number(member(w, "t1"), "t1");
            word.text = text(member(w, "text"), "text");
            word.p = static_cast<float>(number(member(w, "p"), "p"));
            if (const auto f = w.find("filler"); f != w.end() && !f->is_null()) word.filler = text(*f, "filler");
            seg.words.push_back(std::move(word));
        }
        t.segments.push_back(std::move(seg));
    }
    t.chapters = read_chapters(v, "chapters");
    t.suggestions = read_chapters(v, "suggestions");
    if (const auto f = v.find("fillers"); f != v.end() && !f->is_null()) {
        object(*f, "fillers");
        for (const auto& [name, count] : f->items()) {
            if (!count.is_number_unsigned()) throw Bad{fmt::format("invalid value for filler `{}`, expected a count", name)};
            t.fillers[name] = count.get<std::uint64_t>();
        }
    }
    return t;
}

// A JSON value that names no key twice in one object.
Result<json> parse_unique_keys(std::string_view s) {
    if (auto deep = bnk::json::nesting_fault(s)) return fail(*deep);
    std::vector<std::vector<std::string>> open;
    std::optional<std::string> repeated;
    auto cb = [&](int, json::parse_event_t ev, json& parsed) {
        if (ev == json::parse_event_t::object_start) open.emplace_back();
        else if (ev == json::parse_event_t::object_end && !open.empty()) open.pop_back();
        else if (ev == json::parse_event_t::key && !open.empty()) {
            const auto k = parsed.get<std::string>();
            auto& keys = open.back();
            if (std::find(keys.begin(), keys.end(), k) != keys.end() && !repeated) repeated = k;
            keys.push_back(k);
        }
        return true;
    };
    json v = json::parse(s.begin(), s.end(), cb, false);
    if (v.is_discarded()) return fail("the transcript is not valid JSON");
    if (repeated) return fail(bnk::json::duplicate_field(*repeated));
    return v;
}

std::string srt_time(double t) {
    const double ms_f = std::isfinite(t) ? std::round(std::max(t, 0.0) * 1000.0) : (t > 0 ? HUGE_VAL : 0.0);
    const std::uint64_t ms = ms_f >= 18446744073709551615.0 ? UINT64_MAX : static_cast<std::uint64_t>(ms_f);
    return fmt::format("{:02}:{:02}:{:02},{:03}", ms / 3'600'000, (ms / 60'000) % 60, (ms / 1000) % 60, ms % 1000);
}

std::string txt_time(double t) {
    std::string s = srt_time(t);
    // HH:MM:SS (hours may run to more digits).
    s = s.substr(0, s.size() - 4);
    return s;
}

Status write_part(const fs::path& final_path, const std::string& content) {
    const fs::path part = partial_output_path(final_path);
    std::error_code ec;
    fs::remove(part, ec);
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    out.flush();
    if (!out) return fail(fmt::format("Could not write {}: {}", settings::path_text(final_path), std::strerror(errno)));
    return {};
}

const char* const kStopWords[] = {
    "the",   "a",      "an",    "and",  "or",    "but",  "so",     "to",   "of",    "in",   "on",    "at",   "for",
    "with",  "is",     "are",   "was",  "were",  "be",   "been",   "it",   "its",   "it's", "that",  "this", "i",
    "you",   "we",     "they",  "he",   "she",   "me",   "my",     "your", "our",   "their", "do",   "did",  "does",
    "have",  "has",    "had",   "not",  "no",    "yes",  "just",   "like", "um",    "uh",   "know",  "what", "there",
    "here",  "if",     "then",  "as",   "about", "from", "can",    "will", "would", "get",  "got",   "go",   "going",
    "all",   "one",    "out",   "up",   "really", "very", "kind", "lot",  "think", "i'm",  "don't", "that's", "right",
    "okay",  "oh",     "well",  "yeah", "gonna"};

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

std::optional<double> opt_number(const json& o, const char* outer, const char* inner) {
    const auto a = o.find(outer);
    if (a == o.end() || !a->is_object()) return std::nullopt;
    const auto b = a->find(inner);
    if (b == a->end() || !b->is_number()) return std::nullopt;
    return b->get<double>();
}

}  // namespace

// ---- the record ----

ojson Transcript::to_value() const {
    ojson v = ojson::object();
    v["app"] = app;
    v["version"] = version;
    v["engine"] = engine;
    v["language"] = language;
    v["source"] = source;
    v["createdAt"] = createdAt;
    v["durationS"] = num(durationS);
    ojson segs = ojson::array();
    for (const auto& s : segments) {
        ojson sv = ojson::object();
        sv["t0"] = num(s.t0);
        sv["t1"] = num(s.t1);
        sv["text"] = s.text;
        ojson words = ojson::array();
        for (const auto& w : s.words) {
            ojson wv = ojson::object();
            wv["t0"] = num(w.t0);
            wv["t1"] = num(w.t1);
            wv["text"] = w.text;
            wv["p"] = f32(w.p);
            if (w.filler) wv["filler"] = *w.filler;
            words.push_back(std::move(wv));
        }
        sv["words"] = std::move(words);
        segs.push_back(std::move(sv));
    }
    v["segments"] = std::move(segs);
    ojson ch = ojson::array(), sug = ojson::array();
    for (const auto& c : chapters) ch.push_back(chapter_value(c));
    for (const auto& c : suggestions) sug.push_back(chapter_value(c));
    v["chapters"] = std::move(ch);
    v["suggestions"] = std::move(sug);
    v["fillers"] = fillers_to_value(fillers);
    return v;
}

std::string transcript_json_text(const Transcript& t) {
    return t.to_value().dump(2, ' ', false, ojson::error_handler_t::replace);
}

Result<Transcript> parse_transcript(std::string_view s) {
    auto v = parse_unique_keys(s);
    if (!v) return fail(v.error());
    try {
        return from_value(*v);
    } catch (const Bad& b) {
        return fail(b.why);
    }
}

Result<std::optional<Transcript>> read_transcript_file(const fs::path& path) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return std::optional<Transcript>();
    const auto size = fs::file_size(path, ec);
    if (ec || size > kTranscriptLimit) return std::optional<Transcript>();
    std::ifstream in(path, std::ios::binary);
    std::string content(static_cast<std::size_t>(size), '\0');
    if (!in.read(content.data(), static_cast<std::streamsize>(size))) return std::optional<Transcript>();
    auto t = parse_transcript(content);
    if (!t) return fail(fmt::format("{}: {}", settings::path_text(path.filename()), t.error()));
    return std::optional<Transcript>(std::move(*t));
}

std::optional<Transcript> read_transcript(const fs::path& folder, std::string_view take_name) {
    auto r = read_transcript_file(transcript_paths(folder, take_name).json);
    if (!r) return std::nullopt;
    return std::move(*r);
}

Result<std::vector<std::string>> write_transcript(const Transcript& t, const fs::path& folder, std::string_view take_name) {
    const auto paths = transcript_paths(folder, take_name);
    const std::string contents[] = {transcript_json_text(t), transcript_srt(t.segments), transcript_txt(t)};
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
        fs::remove(*finals[i], ec);
        if (auto m = move_output_into_place(parts.paths[i], *finals[i]); !m) return fail(m.error());
        written.push_back(settings::path_text(*finals[i]));
    }
    return written;
}

std::string transcript_srt(const std::vector<TranscriptSegment>& segments) {
    std::string out;
    std::size_t n = 0;
    for (const auto& s : segments)
        out += fmt::format("{}\r\n{} --> {}\r\n{}\r\n\r\n", ++n, srt_time(s.t0), srt_time(s.t1), s.text);
    return out;
}

std::string transcript_txt(const Transcript& t) {
    std::vector<Chapter> chapters = t.chapters;
    sort_chapters_by_time(chapters);
    std::string out;
    std::size_t next = 0;
    for (const auto& s : t.segments) {
        while (next < chapters.size() && chapters[next].t <= s.t0 + 0.000001) {
            out += fmt::format("\r\n## {} [{}]\r\n", chapters[next].title, txt_time(chapters[next].t));
            ++next;
        }
        out += fmt::format("[{}] {}\r\n", txt_time(s.t0), s.text);
    }
    return out;
}

void sort_chapters_by_time(std::vector<Chapter>& chapters) {
    std::stable_sort(chapters.begin(), chapters.end(),
                     [](const Chapter& a, const Chapter& b) { return std::strong_order(a.t, b.t) < 0; });
}

// ---- building ----

const std::unordered_set<std::string>& stop_word_set() {
    static const std::unordered_set<std::string> set(std::begin(kStopWords), std::end(kStopWords));
    return set;
}

std::string normalise_word(std::string_view word) {
    return soundboard::lower_unicode(soundboard::letters_and_digits(word, "'"));
}

std::map<std::string, double> count_topic_words(const std::vector<TranscriptSegment>& segments, double from, double to) {
    const auto& stop = stop_word_set();
    std::map<std::string, double> counts;
    for (const auto& s : segments) {
        if (!(s.t1 > from && s.t0 < to)) continue;
        for (const auto& piece : soundboard::split_unicode_words(s.text)) {
            std::string w = normalise_word(piece);
            if (w.size() < 3 || stop.contains(w)) continue;
            counts[std::move(w)] += 1.0;
        }
    }
    return counts;
}

Result<WhisperOutput> parse_whisper_output(const json& v) {
    WhisperOutput out;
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
                if (raw.empty() || (raw.size() > 1 && raw.starts_with("[_"))) continue;
                const double a = opt_number(tok, "offsets", "from").value_or(*from) / 1000.0;
                const double b = opt_number(tok, "offsets", "to").value_or(*from) / 1000.0;
                const auto pv = tok.find("p");
                const float p = pv != tok.end() && pv->is_number() ? static_cast<float>(pv->get<double>()) : 1.0f;
                const std::string piece = soundboard::trim_unicode(raw);
                if (piece.empty()) continue;
                const bool wordy = soundboard::has_letter_or_digit(piece);
                const bool starts = wordy ? (seg.words.empty() || raw.front() == ' ') : seg.words.empty();
                if (starts) {
                    seg.words.push_back(Word{a, max_num(b, a), piece, p, std::nullopt});
                } else {
                    Word& last = seg.words.back();
                    last.text += piece;
                    last.t1 = max_num(last.t1, b);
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
    ojson v = ojson::object();
    for (const auto& [name, count] : fillers) v[name] = count;
    return v;
}

Fillers mark_fillers(std::vector<TranscriptSegment>& segments) {
    Fillers f{{"like", 0}, {"uh", 0}, {"um", 0}, {"you know", 0}};
    std::vector<Word*> words;
    for (auto& s : segments)
        for (auto& w : s.words) words.push_back(&w);
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string n = normalise_word(words[i]->text);
        if (n == "you" && i + 1 < words.size() && normalise_word(words[i + 1]->text) == "know") {
            words[i]->filler = "you know";
            words[i + 1]->filler = "you know";
            ++f["you know"];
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
    for (std::size_t j = 1; j < segments.size(); ++j) {
        const double x = segments[j].t0;
        if (!(x - last >= 60.0)) continue;
        std::string why;
        if (x - segments[j - 1].t1 >= 2.5) {
            why = "pause";
        } else {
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
            if (sa >= 20 && sb >= 20 && qa != 0 && qb != 0 && dot / (std::sqrt(qa) * std::sqrt(qb)) < 0.08) why = "topic";
        }
        if (why.empty()) continue;
        const auto words = soundboard::split_unicode_words(segments[j].text);
        std::string title;
        for (std::size_t k = 0; k < words.size() && k < 6; ++k) title += (k ? " " : "") + words[k];
        if (words.size() >= 7) title += "…";
        out.push_back(Chapter{x, std::move(title), std::move(why)});
        last = x;
    }
    return out;
}

}  // namespace bnk::takes
