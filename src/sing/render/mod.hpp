#pragma once
// The song render ("Make it pro"): one take of a sing-along song through six steps in
// the song's ".work" folder (clean, tune, vocal, space, mix, master), each reused when
// its inputs did not change, run as the body of a "song" job on the take job queue.
//
// The clean and master steps live here. Tune, vocal shaping, space and mix are
// `RenderStages` that the rest of the render installs; until all four are there the
// render refuses before touching anything, so there is never a half render.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "result.hpp"
#include "sing/render/presets.hpp"
#include "sing/render/report.hpp"
#include "takes/jobs.hpp"
#include "takes/loudness.hpp"

namespace bnk::sing::render {

inline constexpr std::string_view kRenderJobKind = "song";
inline constexpr std::string_view kStagesMissing =
    "Make it pro is not available in this version: the tuning, shaping, space and mix steps are missing";

// The AI producer of a render, present only when the user has a language-model key.
class RenderAdvisor;

struct RenderRequest {
    std::filesystem::path folder;
    std::string vocal;
    std::optional<std::string> backing;
    std::uint32_t take = 0;
    std::string style;
    std::string note;
    float voice = 0.0f;
    float echo = 0.0f;
    float tuning = 0.0f;
    std::optional<SongKey> key;
    std::optional<float> tempo;
    std::shared_ptr<const RenderAdvisor> advisor;
    float nudge = 0.0f;
};

// What a stage hands back: the processed take (mono), its report texts and the members
// its report object adds besides "step".
struct StageOutput {
    std::vector<float> samples;
    std::vector<std::string> words;
    std::vector<std::string> details;
    nlohmann::json members;
};

struct TuneInput {
    std::span<const float> samples;                 // clean.wav
    std::optional<std::filesystem::path> backing;   // for key detection
    std::optional<SongKey> key;                     // the request's key
    TuneMode mode = TuneMode::Natural;
    float strength = 1.0f;
    const takes::JobContext* ctx = nullptr;         // the step's context
};
// members: "key" (the key used, or null).

struct VocalInput {
    std::span<const float> samples;  // tuned.wav
    const StylePreset* preset = nullptr;
    std::string note;                // as saved
    std::optional<float> tempo;
    std::shared_ptr<const RenderAdvisor> advisor;
    const takes::JobContext* ctx = nullptr;
};
// members: "engine", "explanation", "note", "space", "voice". A stage that asked the AI
// producer checks the cancel flag after its answer.

struct SpaceInput {
    std::span<const float> samples;  // vocal.wav
    SpaceSettings settings;          // already scaled by the echo amount
    std::optional<float> tempo;
    const takes::JobContext* ctx = nullptr;
};

struct MixOptions {
    float target = 0.0f;  // LU
    float carveDepth = 0.0f;
    bool doubler = false;
    std::int32_t offset = 0;  // samples
};

// The two mixes' readings as mastering's first measurement takes them (loudness, range
// and sample peak of each file as written), so that pass need not read them again.
struct MixReadings {
    takes::LoudnessReading mix;
    takes::LoudnessReading before;
};

struct MixInput {
    std::span<const float> processed;    // space.wav
    std::span<const float> unprocessed;  // the take's vocal
    std::optional<std::filesystem::path> backing;
    MixOptions options;
    float nudgeMs = 0.0f;                // as saved, for the report
    std::filesystem::path mix_partial;
    std::filesystem::path before_partial;
    const takes::JobContext* ctx = nullptr;
    std::optional<MixReadings>* readings = nullptr;  // filled by a mix that measures its files
};
// The mix writes both partial files; `samples` stays empty; members: "mix".

struct RenderStages {
    std::function<Result<StageOutput>(const TuneInput&)> tune;
    std::function<Result<StageOutput>(const VocalInput&)> vocal;
    std::function<Result<StageOutput>(const SpaceInput&)> space;
    std::function<Result<StageOutput>(const MixInput&)> mix;

    bool complete() const { return tune && vocal && space && mix; }
};

// The stages the program renders with (installed once at start-up by the module that
// builds them); empty until then.
void install_render_stages(RenderStages stages);
RenderStages installed_render_stages();

// Amounts of the render derived from the request.
TuneMode render_tune_mode(float tuning, const StylePreset& preset);
float render_tune_strength(float tuning);
SpaceSettings scaled_space(const SpaceSettings& s, float echo);
std::int32_t nudge_offset(float nudge_ms);

Result<RenderResult> render_song(const RenderRequest& req, const takes::JobContext& ctx, const RenderStages& stages);
Result<RenderResult> render_song(const RenderRequest& req, const takes::JobContext& ctx);

// The job body: the result's JSON object, or the render's error text.
Result<nlohmann::json> run_render_job(RenderRequest req, const takes::JobContext& ctx);

}  // namespace bnk::sing::render
