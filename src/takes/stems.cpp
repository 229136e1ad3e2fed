/*
 * Splits a take into an accompaniment file and a vocals file with a karaoke model. separate_stems
 * lets choose_stem_model pick the model and streams the audio through an StftSeparator, whose
 * output is the accompaniment; the vocals are the input minus that output. The separator answers
 * late, so the input waits in a queue for the matching output, and silence is fed after the end to
 * push the last frames out. Both files grow under partial names and are renamed at the end.
 */
#include "takes/stems.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <deque>

#include "engine/dsp/karaoke/center.hpp"
#include "engine/dsp/karaoke/separator.hpp"
#include "engine/dsp/voice/neural/onnx.hpp"
#include "replay/wav.hpp"
#include "settings_files/files.hpp"
#include "takes/audio.hpp"
#include "takes/master.hpp"
#include "takes/output_files.hpp"

namespace bnk::takes {

namespace karaoke = engine::dsp::karaoke;

std::array<float, kCentreBins> centre_weights() {
    // Ties the header's own constant to the engine's, so a changed bin count there stops the build
    // here.
    static_assert(kCentreBins == karaoke::kCentreBins);
    std::array<float, kCentreBins> w{};
    for (std::size_t i = 0; i < kCentreBins; ++i) w[i] = karaoke::centre_weight(i);
    return w;
}

// The files are tested first, so ONNX Runtime is not loaded for a model that is not installed.
bool spleeter_ready() {
    return karaoke::spleeter_model_files() && engine::voice::neural::ensure_onnx_runtime().has_value();
}

// A model asked for by name must open or the call fails; the automatic choice falls back to the
// centre model and says why in the note. settings is a copy, which open() changes to hold the
// model's name.
Result<StemModelPick> choose_stem_model(std::string_view name, karaoke::StemModelChoice settings) {
    if (settings.provider.empty()) settings.provider = karaoke::StemModelChoice{}.provider;
    auto open = [&](std::string_view model) -> Result<StemModelPick> {
        settings.model = std::string(model);
        auto opened = karaoke::open_stem_model(settings);
        if (!opened) return std::unexpected(opened.error());
        return StemModelPick{std::move(opened->model), std::move(opened->note)};
    };
    auto centre = [](std::optional<std::string> note) -> Result<StemModelPick> {
        return StemModelPick{std::make_unique<karaoke::CentreModel>(), std::move(note)};
    };
    if (name == "spleeter" || name == "waveform") return open(name);
    if (name == "center") return centre(std::nullopt);
    if (spleeter_ready()) {
        auto picked = open("spleeter");
        if (picked) return picked;
        return centre(fmt::format("Spleeter could not load ({}); the centre model split it", picked.error()));
    }
    return centre(
        "Split with the centre model (Spleeter 2-stem is better: Karaoke › Model › Download). It takes out "
        "what is mixed dead centre in the vocal band; a mono file has no sides to tell apart.");
}

namespace {

constexpr std::size_t kStemsPiece = 32'768;


}  // namespace

Result<nlohmann::json> separate_stems(const ResolvedTake& take, std::string_view model, const JobContext& ctx,
                                      karaoke::StemModelChoice settings) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::create_directories(take.output_folder, ec);
    if (ec) return fail(fmt::format("Could not create {}: {}", settings::path_text(take.output_folder), ec.message()));
    auto audio = open_take_audio(take.audio_file);
    if (!audio) return fail(audio.error());
    const std::uint64_t total = audio->total_frames;

    ctx.report(0.0f, "Loading the model…");
    auto pick = choose_stem_model(model, std::move(settings));
    if (!pick) return fail(pick.error());
    // Name, geometry and delay are read now because the model moves into the separator below;
    // pick->note stays usable for the result.
    const std::string model_name = pick->model->name();
    const auto geometry = pick->model->geometry();
    const std::uint64_t block_delay = pick->model->frames_per_call() + pick->model->lookahead();

    const std::string base = take_file_stem(take);
    auto vocals_path = job_output_path(take.output_folder, base, "vocals", "wav", take.audio_file);
    if (!vocals_path) return fail(vocals_path.error());
    auto acc_path = job_output_path(take.output_folder, base, "accompaniment", "wav", take.audio_file);
    if (!acc_path) return fail(acc_path.error());
    // Both ".part" files go when the job ends without finishing them.
    RemoveOnExit parts{partial_output_path(*vocals_path), partial_output_path(*acc_path)};
    auto vocals = replay::wav_create(parts.paths[0], 2);
    if (!vocals) return fail(vocals.error());
    auto acc = replay::wav_create(parts.paths[1], 2);
    if (!acc) return fail(acc.error());

    karaoke::StftSeparator sep(geometry.n, geometry.hop, std::move(pick->model));
    const std::uint64_t latency = geometry.n - geometry.hop;
    // The most frames that may be fed, silence included: the take, the separator's latency, the
    // model's own delay in hops, and 8192 spare. Past it the job fails, so output that never
    // catches up cannot keep the loop running.
    const std::uint64_t limit = latency + total + geometry.hop * block_delay + 8192;
    std::deque<float> delayed;  // the input, waiting for the separator's output
    std::vector<float> scratch, block, v_out, a_out;
    const std::vector<float> silence(2 * kWavBlockFrames, 0.0f);
    std::uint64_t fed = 0, dropped = 0, written = 0;
    bool input_left = true;
    while (written < total) {
        if (auto c = ctx.check_cancelled(); !c) return fail(c.error());
        // An empty block marks the end of the input. The same pass then goes on with silence, so
        // the separator is not handed the empty block.
        if (input_left) {
            if (auto r = read_wav_block(*audio, scratch, block); !r) return fail(r.error());
            input_left = !block.empty();
        }
        if (!input_left) {
            block = silence;
            if (fed + kWavBlockFrames > limit) return fail("The separator did not give its last frames back (a bug)");
        }
        delayed.insert(delayed.end(), block.begin(), block.end());
        sep.push_samples(block);
        fed += block.size() / 2;
        while (sep.frames_ready() > 0 && written < total) {
            const std::size_t n = std::min(sep.frames_ready(), kStemsPiece);
            const auto out = sep.stereo_out().first(2 * n);
            std::size_t from = 0;
            // The first n - hop output frames come before the take's first frame. They are dropped
            // without taking from the queue, which lines the two up. With n 4096 and hop 1024,
            // 3072 frames go: a first piece of 2000 is dropped whole, and the next one starts at
            // frame 1072.
            if (dropped < latency) {
                from = static_cast<std::size_t>(std::min<std::uint64_t>(latency - dropped, n));
                dropped += from;
            }
            v_out.clear();
            a_out.clear();
            // Stops at the take's own length, so the silence fed at the end does not lengthen the
            // files.
            for (std::size_t f = from; f < n && written < total; ++f, ++written) {
                for (std::size_t c = 0; c < 2; ++c) {
                    float in = 0.0f;
                    if (!delayed.empty()) {
                        in = delayed.front();
                        delayed.pop_front();
                    }
                    a_out.push_back(out[2 * f + c]);
                    // By subtraction the two stems add up to the input again, apart from float
                    // rounding.
                    v_out.push_back(in - out[2 * f + c]);
                }
            }
            // The whole piece is released, dropped frames included, and only after out has been
            // read for the last time.
            sep.consume(n);
            if (auto w = replay::wav_write_samples(*vocals, v_out); !w) return fail(w.error());
            if (auto w = replay::wav_write_samples(*acc, a_out); !w) return fail(w.error());
        }
        const float done = total == 0 ? 1.0f : static_cast<float>(written) / static_cast<float>(total);
        ctx.report(0.05f + 0.9f * done, "Separating…");
    }
    // A model failure does not stop the loop above, so it is asked for here, before the files get
    // their final names.
    if (auto err = sep.take_last_error()) return fail(fmt::format("The model failed while splitting: {}", *err));
    if (auto f = replay::wav_finish(std::move(*vocals)); !f) return fail(f.error());
    if (auto f = replay::wav_finish(std::move(*acc)); !f) return fail(f.error());
    // Both files are finished before either is renamed, so a failed write renames neither.
    if (auto m = move_output_into_place(parts.paths[0], *vocals_path); !m) return fail(m.error());
    if (auto m = move_output_into_place(parts.paths[1], *acc_path); !m) return fail(m.error());
    parts.keep = true;
    nlohmann::json result;
    result["model"] = model_name;
    result["vocals"] = settings::path_text(*vocals_path);
    result["accompaniment"] = settings::path_text(*acc_path);
    result["seconds"] = static_cast<double>(total) / 48000.0;
    result["note"] = pick->note ? nlohmann::json(*pick->note) : nlohmann::json(nullptr);
    return result;
}

}  // namespace bnk::takes
