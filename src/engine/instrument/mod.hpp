#pragma once
// The instrument input's settings, status and loaded-object state. The looper owns the
// settings (the "instrument" member of its own), hands "instrument." paths here, runs the
// loaders on a control thread and carries the status in its state event. The objects the
// audio thread runs (amp model, convolver, chain) are in nam.hpp and conv.hpp.
#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "result.hpp"

namespace bnk::json {
class Writer;
class TreeWriter;
template <class R>
struct RecordDesc;
}  // namespace bnk::json

namespace bnk::engine::instrument {

class AmpModel;
class Convolver;

inline constexpr std::size_t kBlock = 480;
inline constexpr std::string_view kLooperBusy = "The looper is busy; try again.";

// "looper.json"'s "instrument" member. Every key is always written, in this order.
struct InstrumentSettings {
    bool enabled = false;
    std::optional<std::string> device;
    std::optional<std::string> model;
    std::optional<std::string> cab;
    float inputDb = 0.0f;
    bool gate = true;
    float gateDb = -60.0f;
    bool amp = true;
    bool cabOn = true;
    bool normalise = true;
    float bassDb = 0.0f;
    float midDb = 0.0f;
    float trebleDb = 0.0f;
    float levelDb = 0.0f;
    bool monitor = true;
    float monitorDb = 0.0f;

    bool operator==(const InstrumentSettings&) const = default;
};

// For a record that holds the settings as a member (missing keys take the defaults,
// numbers are not clamped; a wrong type fails the strict read).
const json::RecordDesc<InstrumentSettings>& record_descriptor(std::type_identity<InstrumentSettings>);

void write_json(json::Writer& w, const InstrumentSettings& s);
void write_json(json::TreeWriter& w, const InstrumentSettings& s);
// Lenient: a missing key or one of the wrong type takes its default; numbers are not
// clamped; anything but an object gives all defaults.
InstrumentSettings read_instrument_settings(const nlohmann::json& value);

// Changes one setting by its full dotted path ("instrument.gateDb"); on a failed check
// the settings stay as they were and the answer is the user's text.
Status set_instrument_setting(InstrumentSettings& s, std::string_view path, const nlohmann::json& value);

// What the audio thread needs of the settings, fields in this order.
struct InstrumentParamBlock {
    float gateDb = -60.0f;
    float attackMs = 1.0f;
    float releaseMs = 80.0f;
    float floorDb = -60.0f;
    float inputDb = 0.0f;
    float ampGain = 1.0f;  // linear
    float bassDb = 0.0f;
    float midDb = 0.0f;
    float trebleDb = 0.0f;
    float levelDb = 0.0f;
    bool gate = true;
    bool amp = true;
    bool cabOn = true;

    bool operator==(const InstrumentParamBlock&) const = default;
};

// The block for the settings and the loaded model's normalisation gain.
InstrumentParamBlock instrument_param_block(const InstrumentSettings& s, float norm_gain);
// 10^(monitorDb/20) when "monitor" is on, else 0.
float instrument_monitor_gain(const InstrumentSettings& s);

struct ModelInfo {
    std::string name;
    std::string architecture;
    std::optional<float> sampleRate;
    std::optional<float> loudnessDb;
    std::uint64_t macsPerSample = 0;
    std::optional<std::string> note;
    bool operator==(const ModelInfo&) const = default;
};

struct CabInfo {
    std::string name;
    float lengthMs = 0.0f;
    std::uint64_t partitions = 0;
    bool operator==(const CabInfo&) const = default;
};

struct InstrumentStatus {
    bool enabled = false;
    std::optional<std::string> device;
    bool running = false;
    bool live = false;
    std::optional<std::string> error;
    std::optional<ModelInfo> model;
    std::optional<std::string> modelError;
    std::optional<CabInfo> cab;
    std::optional<std::string> cabError;
    float inPeakDb = -100.0f;
    float outPeakDb = -100.0f;
    float latencyMs = 0.0f;
    std::uint32_t costUs = 0;
    std::uint64_t underruns = 0;
};

// The status's keys in order, as the member "instrument" of the looper state (and the
// first keys of the control API's instrument answer).
void write_status_members(json::Writer& w, const InstrumentStatus& s);
void write_json(json::Writer& w, const InstrumentStatus& s);
void write_json(json::TreeWriter& w, const InstrumentStatus& s);

// 20·log10 of a linear peak; -100 at or below 1e-10 and never below -100.
float peak_db(float peak);

// The audio thread's per-block figures, written there and read by the snapshot.
struct InstrumentFigures {
    std::atomic<float> inPeak{0.0f};
    std::atomic<float> outPeak{0.0f};
    std::atomic<std::uint32_t> costUs{0};
    std::atomic<std::uint64_t> underruns{0};
    std::atomic<std::uint32_t> targetFill{0};
    std::atomic<bool> live{false};
};

// What the looper keeps beside the settings, under its state lock.
struct InstrumentState {
    std::optional<ModelInfo> model;
    std::optional<std::string> modelPath;
    std::optional<std::string> modelError;
    std::optional<CabInfo> cab;
    std::optional<std::string> cabPath;
    std::optional<std::string> cabError;
    float normGain = 1.0f;
};

// The capture's side of the status, filled by the looper.
struct InstrumentCapture {
    bool running = false;
    std::optional<std::string> error;  // the thread's own error, else the last failed start's
};

// Fills the status from the settings, the capture, the stored state and the figures;
// "latencyMs" = target fill / 48 + 10 + monitor latency while the capture runs, else 0.
InstrumentStatus make_instrument_status(const InstrumentSettings& s, const InstrumentCapture& capture,
                                        const InstrumentState& state, const InstrumentFigures& figures,
                                        float monitor_latency_ms);

// ---- loading, on a control thread ----

// A model ready for the audio thread, and what the status shows of it.
struct LoadedModel {
    std::unique_ptr<AmpModel> model;
    ModelInfo info;
    float normGain = 1.0f;  // 10^((-18 - loudness)/20), 1 without a declared loudness
};

struct LoadedCab {
    std::unique_ptr<Convolver> convolver;
    CabInfo info;
};

// Reads, parses, builds, prewarms and measures a model file. Errors: "Could not read
// {path}: {reason}" or "{path}: {loader's text}".
Result<LoadedModel> load_model_file(const std::filesystem::path& path);
// Decodes, trims, cuts, normalises and partitions an impulse response file.
Result<LoadedCab> load_cab_file(const std::filesystem::path& path);

// Hands an object (or none, to drop the audio thread's) to the audio thread; an error
// (the looper's busy text) means it did not go.
using ModelSender = Status (*)(void* ctx, std::unique_ptr<AmpModel> model);
using CabSender = Status (*)(void* ctx, std::unique_ptr<Convolver> cab);

// Loads the model named by `path` (none: drop the playing one) and hands it over; on
// success the state holds its info, path and gain and no error. On failure the state is
// unchanged and the error is returned. Loading takes a while: run these on a copy of the
// state taken under the looper's state lock and store the copy back.
Status load_model_into(InstrumentState& state, const std::optional<std::string>& path, ModelSender send, void* ctx);
Status load_cab_into(InstrumentState& state, const std::optional<std::string>& path, CabSender send, void* ctx);

// The apply step's loads: a model or impulse response named in the settings whose path
// differs from the loaded one is loaded; a failure becomes the state's error and what
// was playing stays. A null setting leaves the loaded object in place.
void apply_instrument_loads(InstrumentState& state, const InstrumentSettings& s, ModelSender send_model,
                            CabSender send_cab, void* ctx);

}  // namespace bnk::engine::instrument
