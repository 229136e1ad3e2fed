// Transcripts: words from the recogniser's tokens, filler words, chapter proposals, the
// topic-word count, the three files and reading them back.
#include <gmock/gmock.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <fstream>
#include <functional>

#include "harness/harness.hpp"
#include "takes/recordings.hpp"
#include "takes/transcript.hpp"

namespace bnk::takes {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// One token in the recogniser's shape. Offsets are in milliseconds: an end of 1000 becomes 1.0 s
// in the parsed word.
json token(std::string text, double from, double to, double p) {
    return {{"text", std::move(text)}, {"offsets", {{"from", from}, {"to", to}}}, {"p", p}};
}

// A leading space starts a new word and a token without one joins the word before: " wor", "ld"
// and "." give "world.", which ends where its last token ends. The "[_BEG_]" marker adds no text.
TEST(Transcript, WordsFromTokens) {
    const json out = {
        {"result", {{"language", "en"}}},
        {"transcription",
         json::array({
             {{"offsets", {{"from", 0}, {"to", 2500}}},
              {"text", "  Hello, world. "},
              {"tokens", json::array({token("[_BEG_]", 0, 0, 1), token(" Hello", 0, 400, 0.9), token(",", 400, 450, 0.8),
                                      token(" wor", 500, 700, 0.7), token("ld", 700, 900, 0.95), token(".", 900, 1000, 0.6)})}},
             // No end offset: skipped entirely.
             {{"offsets", {{"from", 3000}}}, {"text", "gone"}},
             {{"offsets", {{"from", 3000}, {"to", 4000}}},
              {"text", "- [ ok"},
              {"tokens", json::array({token("-", 3000, 3100, 0.5), token(" [", 3100, 3200, 0.5), token(" ok", 3200, 3500, 0.4)})}},
             "not an object",
         })}};
    auto r = parse_whisper_output(out);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->language, "en");
    // Four entries go in and two come out: the one without an end offset and the bare string are
    // dropped, and the parse still succeeds.
    ASSERT_EQ(r->segments.size(), 2u);
    const auto& s = r->segments[0];
    // Spaces around the segment text are trimmed; the one between the words stays.
    EXPECT_EQ(s.text, "Hello, world.");
    ASSERT_EQ(s.words.size(), 2u);
    EXPECT_EQ(s.words[0].text, "Hello,");
    EXPECT_EQ(s.words[1].text, "world.");
    EXPECT_DOUBLE_EQ(s.words[1].t1, 1.0);
    // 0.6 is the lowest of the token probabilities 0.7, 0.95 and 0.6, and also the last; their
    // mean would be 0.75.
    EXPECT_FLOAT_EQ(s.words[1].p, 0.6f);
    // A leading "-" starts a word; a later "[" (not special) joins the word before.
    ASSERT_EQ(r->segments[1].words.size(), 2u);
    EXPECT_EQ(r->segments[1].words[0].text, "-[");
    EXPECT_EQ(r->segments[1].words[1].text, "ok");
    // Without a "transcription" key the parse fails, while a value there that is not a list just
    // gives no segments.
    EXPECT_FALSE(parse_whisper_output(json{{"result", {}}}));
    EXPECT_TRUE(parse_whisper_output(json{{"transcription", 3}})->segments.empty());
}

// Segments from (start, end, text); chapters and topic words read only these.
std::vector<TranscriptSegment> segments_of(const std::vector<std::tuple<double, double, std::string>>& timed) {
    std::vector<TranscriptSegment> out;
    for (const auto& [t0, t1, text] : timed) out.push_back(TranscriptSegment{t0, t1, text, {}});
    return out;
}

// mark_fillers writes a label into the filler words of segs and returns the totals by label. Case
// and punctuation do not hinder a match: "Umm," is labelled "um".
TEST(Transcript, FillersAndTopicWords) {
    std::vector<TranscriptSegment> segs(2);
    for (const char* w : {"Umm,", "Like", "so", "you"}) segs[0].words.push_back(Word{0, 1, w, 1.0f, {}});
    for (const char* w : {"Know.", "what", "erm"}) segs[1].words.push_back(Word{1, 2, w, 1.0f, {}});
    const auto f = mark_fillers(segs);
    // "you" ends one segment and "Know." opens the next, yet they form one "you know": both words
    // carry the label and the total rises by one. The "uh" can only come from "erm".
    EXPECT_EQ(f, (Fillers{{"like", 1}, {"uh", 1}, {"um", 1}, {"you know", 1}}));
    EXPECT_EQ(segs[0].words[0].filler, "um");
    EXPECT_EQ(segs[0].words[1].filler, "like");
    EXPECT_FALSE(segs[0].words[2].filler);
    EXPECT_EQ(segs[0].words[3].filler, "you know");
    EXPECT_EQ(segs[1].words[0].filler, "you know");
    EXPECT_FALSE(segs[1].words[1].filler);

    EXPECT_EQ(normalise_word("IT'S"), "it's");
    // The straight apostrophe above is kept, the curly one is dropped. A hyphen is dropped too,
    // which joins its two halves.
    EXPECT_EQ(normalise_word("it\u2019s"), "its");
    EXPECT_EQ(normalise_word("Mic-check"), "miccheck");
    // Lower-casing reaches beyond ASCII letters.
    EXPECT_EQ(normalise_word("Ärger!"), "ärger");
    // Pins the size: a word added to the set or taken from it needs a new count here.
    EXPECT_EQ(stop_word_set().size(), 83u);
    // The window is 0 to 10. "edge" starts at its end and "before" ends at its start, so neither
    // counts. The no-break space after "tv" splits words; otherwise the second mention would be
    // part of "tvmiccheck" and the count would be 1.
    const auto segs2 = segments_of({{0, 10, "Okay, it's a Mic-check tv\u00a0mic-check"}, {10, 20, "edge"}, {-5, 0, "before"}});
    const auto counts = count_topic_words(segs2, 0.0, 10.0);
    EXPECT_EQ(counts, (std::map<std::string, double>{{"miccheck", 2.0}}));
}

TEST(Transcript, ChapterSuggestions) {
    // 0, 30 and 59 s: nothing; 61 s after a 3 s pause: a chapter; then not before 121 s.
    auto segs = segments_of({{0, 10, "a"},
                             {30, 40, "b"},
                             {59, 58, "c"},
                             {61, 70, "so this is the part where we talk about mixing"},
                             {100, 119, "d"},
                             {120, 121, "e"},
                             {124, 130, "Next part"}});
    // The third segment ends at 58, before its own start, so the pause ahead of 61 is 61 - 58 = 3
    // s. At 100 the pause is 30 s, but the last chapter is only 39 s back. At 120 it is 59 s back
    // and the pause is 1 s. At 124 both suffice: a pause of 3 s, and 63 s since the chapter at 61.
    const auto s = suggest_chapters(segs);
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0].t, 61.0);
    EXPECT_EQ(s[0].why, "pause");
    // Cut after six words and closed with an ellipsis; a text as short as "Next part" is taken
    // whole.
    EXPECT_EQ(s[0].title, "so this is the part where…");
    EXPECT_EQ(s[1].t, 124.0);
    EXPECT_EQ(s[1].title, "Next part");
}

Transcript sample() {
    Transcript t;
    t.engine = "whisper.cpp v1.9.2 base.en";
    t.language = "en";
    t.source = "stream-mix.wav";
    t.createdAt = "2026-12-18T10:00:00+00:00";
    t.durationS = 61.0;
    // The second segment starts below zero and ends past the hour, and the third has no text, to
    // show how the text files write such times and lines.
    t.segments = {{0.0, 2.5, "Hello there.", {{0.0, 1.0, "Hello", 0.5f, std::nullopt}, {1.0, 2.5, "there.", 0.25f, "um"}}},
                  {-1.0, 3725.5, "Long one", {}},
                  {30.0, 30.5, "", {}},
                  {31.0, 32.0, "After", {}}};
    // Out of time order, and "Late" lies after the start of every segment, so the text file has to
    // sort them and finds no line to put "Late" before.
    t.chapters = {{30.1, "Second", ""}, {0.0, "First", ""}, {99.0, "Late", ""}};
    t.suggestions = {{10.0, "Suggested", "pause"}};
    t.fillers = {{"like", 0}, {"uh", 0}, {"um", 1}, {"you know", 0}};
    return t;
}

TEST(Transcript, FilesAndReadingBack) {
    const Transcript t = sample();
    EXPECT_EQ(transcript_srt({t.segments[0]}), "1\r\n00:00:00,000 --> 00:00:02,500\r\nHello there.\r\n\r\n");
    // The start of -1.0 is written as zero. The end, 3725.5 s, is 3600 + 2 * 60 + 5.5, hence
    // 01:02:05,500.
    EXPECT_THAT(transcript_srt(t.segments), testing::HasSubstr("2\r\n00:00:00,000 --> 01:02:05,500\r\nLong one\r\n\r\n"));
    // A heading goes before the first segment that starts at or after its chapter. "Second" at
    // 30.1 misses the segment at 30.0 and waits for the one at 31.0, though 30.0 and 30.1 are both
    // shown as 00:00:30. "Late" has no segment to precede and is left out. An empty segment still
    // gets its line.
    EXPECT_EQ(transcript_txt(t),
              "\r\n## First [00:00:00]\r\n[00:00:00] Hello there.\r\n[00:00:00] Long one\r\n[00:00:30] \r\n"
              "\r\n## Second [00:00:30]\r\n[00:00:31] After\r\n");
    const std::string text = transcript_json_text(t);
    EXPECT_THAT(text, testing::HasSubstr("\"durationS\": 61.0,"));
    EXPECT_THAT(text, testing::HasSubstr("\"p\": 0.25,\n"));
    EXPECT_THAT(text, testing::HasSubstr("\"filler\": \"um\""));
    EXPECT_EQ(text.find("\"filler\": null"), std::string::npos);
    // The keys have a fixed order of their own, not the alphabetical one: "segments" comes before
    // "chapters".
    EXPECT_LT(text.find("\"app\""), text.find("\"version\""));
    EXPECT_LT(text.find("\"segments\""), text.find("\"chapters\""));

    bnk::test::TempDir dir;
    auto paths = write_transcript(t, dir.path(), "Take: one");
    ASSERT_TRUE(paths) << paths.error();
    ASSERT_EQ(paths->size(), 3u);
    // The colon becomes a dash in the file name. Callers pass the plain name for reading too, and
    // the same change finds the file again.
    EXPECT_EQ((*paths)[0], (dir.path() / "Take- one transcript.json").string());
    for (const auto& p : *paths) EXPECT_FALSE(fs::exists(p + ".part"));
    auto back = read_transcript(dir.path(), "Take: one");
    ASSERT_TRUE(back);
    EXPECT_EQ(transcript_json_text(*back), text);
    EXPECT_FALSE(back->segments[0].words[0].filler);

    // A file that cannot be written changes none of the three: old and new never mix.
    const fs::path blocked = dir.path() / "Take- one transcript.srt.part";
    // A directory that holds another one, at the part path of the .srt: it can neither be opened
    // as a file nor be taken away by a plain remove, so the write fails there.
    fs::create_directories(blocked / "in the way");
    Transcript changed = t;
    changed.chapters.clear();
    auto refused = write_transcript(changed, dir.path(), "Take: one");
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error(), testing::StartsWith("Could not write "));
    // The JSON file was not the blocked one, yet it keeps its old chapters, and its own part file
    // is gone as well.
    EXPECT_EQ(transcript_json_text(*read_transcript(dir.path(), "Take: one")), text);
    EXPECT_FALSE(fs::exists(dir.path() / "Take- one transcript.json.part"));
    fs::remove_all(blocked);
    // With the path free again the same call succeeds, and the next line shows that the new
    // content arrived.
    ASSERT_TRUE(write_transcript(changed, dir.path(), "Take: one"));
    EXPECT_TRUE(read_transcript(dir.path(), "Take: one")->chapters.empty());

    // Optional lists may be missing; the rest are required; counts are whole; no key twice.
    json v = json::parse(text);
    v.erase("chapters");
    v.erase("suggestions");
    v.erase("fillers");
    auto lean = parse_transcript(v.dump());
    ASSERT_TRUE(lean) << lean.error();
    EXPECT_TRUE(lean->chapters.empty());
    EXPECT_TRUE(lean->fillers.empty());
    json no_source = json::parse(text);
    no_source.erase("source");
    json half = json::parse(text);
    half["fillers"]["um"] = 1.5;
    // Four refusals: a required key gone, a count of 1.5, one key given twice, and 301 opening
    // brackets that are never closed. The last must come back as an error like the others.
    for (const std::string& bad : {no_source.dump(), half.dump(), std::string("{\"app\": \"a\", \"app\": \"b\"}"),
                                   std::string("[") + std::string(300, '[')})
        EXPECT_FALSE(parse_transcript(bad)) << bad.substr(0, 60);
    // The temporary stream closes at the end of this statement, so the whole text is in the file
    // before the reads below.
    std::ofstream(dir.path() / "x transcript.json") << half.dump();
    EXPECT_FALSE(read_transcript(dir.path(), "x"));
    EXPECT_FALSE(read_transcript_file(dir.path() / "x transcript.json"));
    // A missing file is not an error: the result succeeds and holds nothing, so the star looks at
    // the inner value. The damaged file above fails in the outer result.
    EXPECT_FALSE(*read_transcript_file(dir.path() / "none transcript.json"));
}

// The file's text, byte for byte: key order, 64-bit numbers as the value tree writes them,
// probabilities from their 32-bit text, non-finite numbers as null, a filler only where set.
Transcript pinned_transcript() {
    Transcript t;
    t.engine = "whisper";
    t.language = "en";
    t.source = "Take \"1\"\t\u00e9";
    t.createdAt = "2026-12-29T10:00:00Z";
    t.durationS = NAN;
    TranscriptSegment first{0.0, 61.25, "Um hello", {}};
    // Widened to a double, 0.9f would print as 0.8999999761581421; the file has to say 0.9.
    first.words.push_back(Word{0.0, 0.5, "Um", 0.9f, "um"});
    first.words.push_back(Word{0.5, 1e20, "hello", 0.00005f, std::nullopt});
    first.words.push_back(Word{1.0, INFINITY, "x", NAN, std::nullopt});
    t.segments = {first, TranscriptSegment{62.0, 63.0, "", {}}};
    t.chapters = {Chapter{62.0, "Next", "pause"}};
    t.fillers = {{"like", 0}, {"um", 1}};
    return t;
}

TEST(Transcript, FileTextAndReadingFaults) {
    const std::string text = transcript_json_text(pinned_transcript());
    // Quotes and the tab are escaped, while é stays as UTF-8. A segment without words writes an
    // empty list, and "fillers" holds just the two labels given. "app" and "version" come from the
    // writer, not from the transcript, so a new version changes this text.
    EXPECT_EQ(text, R"({
  "app": "Brannock",
  "version": "0.9.0",
  "engine": "whisper",
  "language": "en",
  "source": "Take \"1\"\té",
  "createdAt": "2026-12-29T10:00:00Z",
  "durationS": null,
  "segments": [
    {
      "t0": 0.0,
      "t1": 61.25,
      "text": "Um hello",
      "words": [
        {
          "t0": 0.0,
          "t1": 0.5,
          "text": "Um",
          "p": 0.9,
          "filler": "um"
        },
        {
          "t0": 0.5,
          "t1": 1e+20,
          "text": "hello",
          "p": 5e-05
        },
        {
          "t0": 1.0,
          "t1": null,
          "text": "x",
          "p": null
        }
      ]
    },
    {
      "t0": 62.0,
      "t1": 63.0,
      "text": "",
      "words": []
    }
  ],
  "chapters": [
    {
      "t": 62.0,
      "title": "Next",
      "why": "pause"
    }
  ],
  "suggestions": [],
  "fillers": {
    "like": 0,
    "um": 1
  }
})");
    // ordered_json keeps the keys as they stand in the text, so this compares their order too;
    // plain json would sort them.
    EXPECT_EQ(pinned_transcript().to_value().dump(), nlohmann::ordered_json::parse(text).dump());
    // Read back: the numbers written as null are not numbers to the reader, so they get values.
    json good = json::parse(text);
    good["durationS"] = 12.5;
    good["segments"][0]["words"][2]["t1"] = 2.0;
    good["segments"][0]["words"][2]["p"] = 0.5;
    auto back = parse_transcript(good.dump());
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->segments[0].words[0].filler, "um");
    EXPECT_FALSE(back->segments[0].words[1].filler);
    EXPECT_FLOAT_EQ(back->segments[0].words[1].p, 0.00005f);
    EXPECT_EQ(back->chapters[0].why, "pause");
    EXPECT_EQ(back->fillers, (Fillers{{"like", 0}, {"um", 1}}));
    EXPECT_FALSE(parse_transcript(text)) << "a null duration is not a number";

    // Each fault names its key; nulls of the optional members read as absent.
    struct Case {
        const char* what;
        std::function<void(json&)> change;
        std::string message;  // empty: reads
    };
    // A message names the innermost key without its path: a word lacking its end time reports just
    // `t1`.
    const Case cases[] = {
        {"no source", [](json& v) { v.erase("source"); }, "missing field `source`"},
        {"no word time", [](json& v) { v["segments"][0]["words"][1].erase("t1"); }, "missing field `t1`"},
        {"count not whole", [](json& v) { v["fillers"]["um"] = 1.5; }, "invalid value for filler `um`, expected a count"},
        {"fillers a list", [](json& v) { v["fillers"] = json::array(); }, "invalid type: sequence, expected struct fillers"},
        {"segments not a list", [](json& v) { v["segments"] = "x"; }, "invalid type for `segments`, expected a sequence"},
        {"probability as text", [](json& v) { v["segments"][0]["words"][0]["p"] = "high"; },
         "invalid type for `p`, expected a number"},
        {"title a number", [](json& v) { v["chapters"][0]["title"] = 3; }, "invalid type for `title`, expected a string"},
        {"word not an object", [](json& v) { v["segments"][0]["words"][0] = 3; },
         "invalid type: integer `3`, expected struct Word"},
        {"not an object", [](json& v) { v = json::array(); }, "invalid type: sequence, expected struct Transcript"},
        {"null lists and filler", [](json& v) {
             v["chapters"] = nullptr;
             v["fillers"] = nullptr;
             v["segments"][0]["words"][0]["filler"] = nullptr;
             v["segments"][0]["words"][0].erase("t0");
             // A whole number without a decimal point is still a time: 4 reads as 4.0.
             v["segments"][0]["words"][0]["t0"] = 4;
         }, ""},
    };
    for (const auto& c : cases) {
        // A fresh copy for each case, so that one fault does not carry over into the next.
        json v = good;
        c.change(v);
        auto r = parse_transcript(v.dump());
        // These checks fit the one case that reads, the nulls; another case with an empty message
        // would have to meet them too.
        if (c.message.empty()) {
            ASSERT_TRUE(r) << c.what << ": " << r.error();
            EXPECT_TRUE(r->chapters.empty()) << c.what;
            EXPECT_TRUE(r->fillers.empty()) << c.what;
            EXPECT_FALSE(r->segments[0].words[0].filler) << c.what;
            EXPECT_EQ(r->segments[0].words[0].t0, 4.0) << c.what;
        } else {
            ASSERT_FALSE(r) << c.what;
            EXPECT_EQ(r.error(), c.message) << c.what;
        }
    }
}

// -0.0 and 0.0 are equal under <, so a plain stable sort would leave "z" ahead of "neg"; the total
// order puts negative zero first. The two chapters at 5.0 keep their given order, "b" before "a".
TEST(Transcript, ChapterSortIsStableByTotalOrder) {
    std::vector<Chapter> c = {{5.0, "b", ""}, {0.0, "z", ""}, {5.0, "a", ""}, {-0.0, "neg", ""}};
    sort_chapters_by_time(c);
    EXPECT_EQ(c[0].title, "neg");
    EXPECT_EQ(c[1].title, "z");
    EXPECT_EQ(c[2].title, "b");
    EXPECT_EQ(c[3].title, "a");
}

}  // namespace
}  // namespace bnk::takes
