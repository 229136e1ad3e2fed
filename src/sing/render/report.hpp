#pragma once
// What a song render tells the singer: one StepReport per step (title, plain words,
// technical details) and the RenderResult that becomes the job's result and the
// project's "lastRender"; plus the texts of the steps that part of the render builds.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bnk::takes {
struct MasterReport;
}

namespace bnk::sing::render {

// The song's key as the project stores it.
struct SongKey {
    std::uint8_t tonic = 0;  // pitch class, 0 = C
    std::string scale;
    std::string name;
    std::string from;

    nlohmann::json to_value() const;
    // Nothing when the value is not a readable key object.
    static std::optional<SongKey> read(const nlohmann::json& v);
    bool operator==(const SongKey&) const = default;
};

struct StepReport {
    std::string id;
    std::string title;
    std::vector<std::string> words;
    std::vector<std::string> details;
    bool ran = false;

    // The title is the step's label (or the id when it is not a step).
    static StepReport make(std::string_view id, std::vector<std::string> words, std::vector<std::string> details,
                           bool ran);
    // The member "step" of a cached report object, else an empty report of the step.
    static StepReport from_cached(const nlohmann::json& report, std::string_view id);
    nlohmann::json to_value() const;
};

struct RenderResult {
    std::uint32_t take = 0;
    std::string mix;
    std::string before;
    float seconds = 0.0f;
    std::vector<StepReport> steps;
    std::string engine = "automatic";
    std::optional<std::string> explanation;
    std::optional<std::string> note;
    std::optional<SongKey> key;
    std::string style;
    std::vector<std::string> ran;
    std::optional<float> lufs;
    std::optional<float> truePeakDb;

    nlohmann::json to_value() const;
};

// v rounded to `decimals` places, halves away from zero (never -0).
double round_away(double v, int decimals);
inline float round_tenth(float v) { return static_cast<float>(round_away(v, 1)); }
// The text without white space at either end.
std::string trimmed(std::string_view s);

// {:.0}-style numbers: halves away from zero, a missing or non-finite number as "NaN".
std::string fixed(std::optional<float> v, int decimals);
std::string signed_fixed(std::optional<float> v, int decimals);

// Tune step texts: no key (chromatic) or a key with its mode.
struct TuneFigures {
    std::uint32_t notes = 0;
    float averageCents = 0.0f;
    float largestCents = 0.0f;
};
void tune_texts(const std::optional<SongKey>& key, std::string_view mode, float strength, const TuneFigures& f,
                std::vector<std::string>& words, std::vector<std::string>& details);

// Space step texts from the levels the space step used.
void space_texts(float reverbMix, float reverbDecayS, float echoMix, std::string_view division, bool tempo,
                 std::vector<std::string>& words, std::vector<std::string>& details);

// Mix step texts.
struct MixFigures {
    bool backing = false;
    bool doubler = false;
    std::optional<float> achievedLu;
    float targetLu = 0.0f;
    float vocalGainDb = 0.0f;
    float carveDb = 0.0f;
    float nudgeMs = 0.0f;
    float seconds = 0.0f;
};
void mix_texts(const MixFigures& f, std::vector<std::string>& words, std::vector<std::string>& details);

// The last vocal sentence: the preset's label, "clean, balanced" for auto.
std::string vocal_style_sentence(std::string_view preset_id, std::string_view label);

// Master step texts from the finished mix's mastering.
void master_texts(const takes::MasterReport& r, std::vector<std::string>& words, std::vector<std::string>& details);

}  // namespace bnk::sing::render
