#pragma once
// Mastering a take: the request and its named loudness targets, the job that queues it,
// and the passes that measure (EBU R128), optionally match a target curve and fold to
// mono, then gain and limit until the result sits within 0.2 LU of the target under the
// true-peak ceiling. Each pass after the first moves the gain by the loudness still
// missing over the loudness one decibel of gain bought in the passes before, so a take
// the limiter holds back still gets there; a stretch where more gain buys nothing sends
// the next pass to the +30 dB bound, and once one pass fell short and another went past,
// the gain is sought between them. A target is given up only when the bound falls short.
// The song render masters its mixes through the same functions.
#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"
#include "takes/jobs.hpp"
#include "takes/loudness.hpp"
#include "takes/resolve.hpp"
#include "takes/state.hpp"
#include "takes/true_peak.hpp"

namespace bnk::engine::dsp {
class ChainStrip;
}
namespace bnk::platform {
class Desktop;
}

namespace bnk::takes {

class TakeAudio;

inline constexpr std::size_t kMasterBlockFrames = 65'536;
inline constexpr std::size_t kMasterBands = 13;
inline constexpr int kMaxMasterPasses = 8;
inline constexpr float kMaxMasterGainDb = 30.0f;

struct MasterRequest {
    std::string target;
    std::optional<float> lufs;
    std::optional<float> ceiling;
    std::optional<bool> mono;
    std::optional<std::string> tonal;
    std::optional<float> tonalAmount;
    std::optional<std::string> source;
};

struct MasterSettings {
    std::string target;
    std::optional<std::string> tonal;
    float lufs = -14.0f;
    float ceiling = -1.0f;
    float amount = 0.5f;
    bool mono = false;
    // A loudness the request gave with a named target, which masters to the target's own.
    std::optional<float> ignored_lufs;
    // Off for a caller that reads only the finished figures (the song render): the take's
    // true peak before mastering is not measured and report.before.truePeakDb holds its
    // sample peak.
    bool input_true_peak = true;
};

struct TonalMatch {
    std::string curve;
    float amount = 0.0f;
    std::array<float, kMasterBands> gains{};
};

struct MasterReport {
    std::string target;
    float targetLufs = 0.0f;
    float ceilingDb = 0.0f;
    bool mono = false;
    LoudnessReading before;
    LoudnessReading after;
    float gainDb = 0.0f;
    float limiterDb = 0.0f;
    int passes = 0;
    bool onTarget = false;
    std::optional<TonalMatch> tonal;
    std::string output;
    std::optional<std::string> note;
};

// The request from an object or an array of up to seven values in member order; the
// reason in the JSON reader's words when it is not one.
Result<MasterRequest> read_master_request(const nlohmann::json& v);

const MasterTarget* find_master_target(std::string_view id);
// `amount` is a fraction (tonalAmount / 100).
Result<MasterSettings> check_master_request(std::string_view target, std::optional<float> lufs,
                                            std::optional<float> ceiling, std::optional<bool> mono,
                                            std::optional<std::string> tonal, std::optional<float> amount);
// "Spotify -14", "custom -18".
std::string master_target_label(const MasterSettings& s);
// The checks of a mastering request and the queued "master" job; the job's id.
// `desktop` answers the free space of the take's folder (the file system's own answer
// without one).
Result<std::uint64_t> start_master_job(const std::shared_ptr<JobQueue>& queue, std::string_view take,
                                       const MasterRequest& req, platform::Desktop* desktop);

// The audio file's name without its last extension, else the take's name.
std::string take_file_stem(const ResolvedTake& take);

// The tonal EQ of mastering: one tone strip per channel (the first two).
class MasterEq {
public:
    explicit MasterEq(std::span<const float> gains);
    ~MasterEq();
    MasterEq(MasterEq&&) noexcept;
    MasterEq& operator=(MasterEq&&) noexcept;
    void process_channel(std::size_t channel, std::span<float> samples);

    // One channel of interleaved frames through its strip, in place.
    void process_interleaved(std::size_t channel, std::size_t channels, std::span<float> frames);

private:
    std::array<std::unique_ptr<engine::dsp::ChainStrip>, 2> strips_;
    std::vector<float> lane_;
};

// The EBU R128 meter of mastering for 48 kHz: integrated loudness and loudness range (in
// histogram mode), and true peaks with the interpolation the mastering limiter uses.
inline constexpr R128Meter::Modes kMasterMeterModes{.histogram = true, .range = true};

class LoudnessMeter {
public:
    // Without `true_peak` the true peak reads 0 and only the loudness is measured.
    explicit LoudnessMeter(unsigned channels, bool true_peak = true);
    unsigned channels() const { return loudness_.channels(); }
    void add(std::span<const float> interleaved);
    const R128Meter& loudness() const { return loudness_; }
    // The largest true peak of any channel (linear), never below the largest sample.
    double true_peak() const { return peaks_.peak(); }

private:
    R128Meter loudness_;
    TruePeakMeter peaks_;
    bool true_peak_;
};

LoudnessReading read_loudness(const LoudnessMeter& meter, float sample_peak);
// The same from a loudness meter of mastering's modes and a true peak (linear; 0 when
// none was measured).
LoudnessReading read_loudness(const R128Meter& loudness, double true_peak, float sample_peak);

// Interleaved samples folded to one channel when `mono` is set (and there are more),
// then through the EQ when there is one, into `out`; `channels` is updated.
void process_master_block(std::span<const float> interleaved, std::size_t& channels, bool mono, MasterEq* eq,
                          std::vector<float>& out);

// Without `true_peak` the reading's true peak is the sample peak.
Result<LoudnessReading> measure_take(TakeAudio& audio, bool mono, const std::optional<std::array<float, kMasterBands>>& gains,
                                     const JobContext& ctx, float start, float end, std::string_view step,
                                     bool true_peak = true);

// `known_before`, when the caller has it, is the take's reading as the first measurement
// would give it (unchanged take, true peak per settings.input_true_peak); that pass is
// then not run.
Result<MasterReport> master_take(TakeAudio& audio, const std::filesystem::path& output, const MasterSettings& settings,
                                 const JobContext& ctx, const std::optional<LoudnessReading>& known_before = std::nullopt);

// One of two takes mastered together.
struct MasterTake {
    TakeAudio* audio = nullptr;
    std::filesystem::path output;
    JobContext ctx;
    std::optional<LoudnessReading> known_before;
};

// Both takes with the same settings, each as master_take would: when they are as long
// and have as many channels, their first passes run side by side, the second's progress
// shown under the first's meanwhile; otherwise one after the other.
Result<std::pair<MasterReport, MasterReport>> master_takes(const MasterTake& first, const MasterTake& second,
                                                           const MasterSettings& settings);

Result<nlohmann::json> run_master_job(const ResolvedTake& take, const MasterSettings& settings, const JobContext& ctx);

nlohmann::json master_report_value(const MasterReport& r);
nlohmann::json loudness_value(const LoudnessReading& r);

}  // namespace bnk::takes
