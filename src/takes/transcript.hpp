#pragma once
// A take's transcript: the record and its JSON file beside the take (with SubRip and
// plain-text renderings), reading it back, and building it from the recogniser's output:
// words from tokens, filler words, chapter proposals at pauses and topic changes.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "result.hpp"
#include "takes/chapter.hpp"

namespace bnk::takes {

struct Word {
    double t0 = 0.0;
    double t1 = 0.0;
    std::string text;
    float p = 1.0f;
    std::optional<std::string> filler;
};

struct TranscriptSegment {
    double t0 = 0.0;
    double t1 = 0.0;
    std::string text;
    std::vector<Word> words;
};

using Fillers = std::map<std::string, std::uint64_t>;

struct Transcript {
    std::string app = "Brannock";
    std::string version = "0.9.0";
    std::string engine;
    std::string language;
    std::string source;
    std::string createdAt;
    double durationS = 0.0;
    std::vector<TranscriptSegment> segments;
    std::vector<Chapter> chapters;
    std::vector<Chapter> suggestions;
    Fillers fillers;

    // The JSON form, members in field order.
    nlohmann::ordered_json to_value() const;
};

// The transcript's JSON text (pretty, two spaces).
std::string transcript_json_text(const Transcript& t);
// From a JSON text; the reason when it is not a transcript.
Result<Transcript> parse_transcript(std::string_view text);
// The transcript file at `path`: nothing when it is missing or unreadable, the reason
// when its content is not a transcript.
Result<std::optional<Transcript>> read_transcript_file(const std::filesystem::path& path);
// The take's transcript, or nothing when there is none or it does not read.
std::optional<Transcript> read_transcript(const std::filesystem::path& folder, std::string_view take_name);
// The three files (JSON, SRT, TXT), each replaced through its ".part" file; their paths.
Result<std::vector<std::string>> write_transcript(const Transcript& t, const std::filesystem::path& folder,
                                                  std::string_view take_name);
std::string transcript_srt(const std::vector<TranscriptSegment>& segments);
std::string transcript_txt(const Transcript& t);

// Stable, by the total order of the times.
void sort_chapters_by_time(std::vector<Chapter>& chapters);

const std::unordered_set<std::string>& stop_word_set();
// Letters, digits and "'" kept, lower-cased.
std::string normalise_word(std::string_view word);
// The topic words spoken in segments overlapping [from, to).
std::map<std::string, double> count_topic_words(const std::vector<TranscriptSegment>& segments, double from, double to);

struct WhisperOutput {
    std::string language;
    std::vector<TranscriptSegment> segments;
};
Result<WhisperOutput> parse_whisper_output(const nlohmann::json& v);
nlohmann::ordered_json fillers_to_value(const Fillers& fillers);
Fillers mark_fillers(std::vector<TranscriptSegment>& segments);
std::vector<Chapter> suggest_chapters(const std::vector<TranscriptSegment>& segments);

}  // namespace bnk::takes
