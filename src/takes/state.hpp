#pragma once
// The take tools' picture for the front-end and the control API: the takes on disk,
// the jobs, the mastering targets, the target curves, the speech recogniser and the
// stem model. Built anew on every call.
#include <nlohmann/json_fwd.hpp>

#include <array>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "takes/jobs.hpp"
#include "takes/recordings.hpp"
#include "takes/whisper.hpp"

namespace bnk::takes {

struct MasterTarget {
    std::string_view id;
    std::string_view label;
    float lufs;
    float ceiling;  // dBTP
    bool mono;
};

inline constexpr std::array<MasterTarget, 4> MASTER_TARGETS{{
    {"spotify", "Spotify", -14.0f, -1.0f, false},
    {"apple", "Apple Podcasts", -16.0f, -1.0f, false},
    {"youtube", "YouTube", -14.0f, -1.0f, false},
    {"podcastMono", "Podcast mono", -19.0f, -1.0f, true},
}};

struct TakesState {
    std::vector<TakeEntry> takes;
    std::vector<Job> jobs;
    std::vector<std::string> curves;
    WhisperStatus whisper;
    bool spleeter = false;

    // Compact JSON, keys in their declared order ("targets" from MASTER_TARGETS,
    // "error" always null).
    std::string write_json() const;
};

// What neighbouring modules lend the state while they run: the names of the target
// curves and whether the two-stem separation model can run (the karaoke module's files
// and ONNX Runtime). Unset: the curves of the assistant's library file (built-in first),
// and false.
void set_curve_names_source(std::function<std::vector<std::string>()> source);
void set_spleeter_ready_source(std::function<bool()> source);

TakesState takes_state_json(const JobQueue& queue);
// The speech recogniser's part of the state, as compact JSON text.
std::string whisper_state_json();

// The compact jobs object of a {"jobs": [...]} value: "running" and the eight short keys
// of each job, progress rounded to two decimals.
nlohmann::json takes_status_json(const nlohmann::json& payload);
nlohmann::json takes_jobs_json(const JobQueue& queue);

}  // namespace bnk::takes
