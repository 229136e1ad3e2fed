// The vocal of a song file for an imported reference: the karaoke's stem separator run
// over the whole file, keeping the stem. The downloaded two-stem model when it is there
// and opens, else the built-in centre cancel (logged).
#include <nlohmann/json.hpp>

#include <filesystem>

#include "assistant/host.hpp"
#include "log/log.hpp"
#include "engine/dsp/karaoke/center.hpp"
#include "engine/dsp/karaoke/models.hpp"
#include "engine/dsp/karaoke/separator.hpp"
#include "settings_files/files.hpp"
#include "soundboard/decode.hpp"

namespace bnk::assistant {

namespace karaoke = engine::dsp::karaoke;

// Reads the whole file into memory, decodes it and keeps at most two channels, so the result has a
// left and a right side whatever the source held. The separator needs a stereo pair. A missing
// file, a failed read, a failed decode and a file without channels each come back as an error.
Result<StereoClip> load_song_channels(const std::filesystem::path& path) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return fail("The file is not there any more");
    // A song, not a data file: allow long uncompressed ones.
    auto bytes = settings::read_file_bytes(path, std::uint64_t{1} << 30);
    if (!bytes) return fail(bytes.error());
    // The span does not own the bytes, so `bytes` has to outlive the decode below.
    soundboard::MemorySource source(std::as_bytes(std::span<const char>(bytes->data(), bytes->size())));
    auto channels = soundboard::decode_with_probe(source, soundboard::extension_hint_of(path), path.filename().string(), 2);
    if (!channels) return fail(channels.error());
    if (channels->empty()) return fail("The file holds no audio");
    StereoClip out;
    out.left = std::move((*channels)[0]);
    // Mono is doubled from `out.left`, not from the decoded channel, because that one has just
    // been moved from.
    out.right = channels->size() > 1 ? std::move((*channels)[1]) : out.left;
    return out;
}

// Runs to the end on the calling thread and returns a stem with as many frames as the song, lined
// up with it. `cancel` is polled once per chunk, and a cancelled run returns an error rather than
// a partial stem.
Result<SeparatedVocal> separate_song_vocal(const std::filesystem::path& path, std::atomic<bool>& cancel) {
    auto song = load_song_channels(path);
    if (!song) return fail(song.error());

    std::unique_ptr<karaoke::StemModel> model;
    if (karaoke::spleeter_model_files()) {
        karaoke::StemModelChoice choice;
        choice.model = "spleeter";
        choice.provider = "cpu";
        if (auto opened = karaoke::open_stem_model(choice)) model = std::move(opened->model);
        else log::info(kAssistantLog, "assistant: separation falls back to the centre model: {}", opened.error());
    } else {
        log::info(kAssistantLog, "assistant: separation uses the centre model (the two-stem model is not downloaded)");
    }
    if (!model) model = std::make_unique<karaoke::CentreModel>();
    // Name and geometry are read first because the model is moved into the separator two lines
    // down, which leaves `model` null.
    const std::string name = model->name();
    const auto geo = model->geometry();
    karaoke::StftSeparator separator(geo.n, geo.hop, std::move(model));
    separator.set_keep_stem(true);

    const auto& l = song->left;
    const auto& r = song->right;
    const std::size_t frames = std::min(l.size(), r.size());
    const std::size_t delay = separator.delay();
    SeparatedVocal out;
    out.model = name;
    out.left.reserve(frames + delay);
    out.right.reserve(frames + delay);
    std::vector<float> chunk;
    // Output arrives as interleaved left/right pairs. They are copied out before `consume`
    // releases the frames, and draining after each push keeps the separator's backlog small.
    auto drain = [&] {
        const auto st = separator.stereo_out();
        for (std::size_t i = 0; i + 1 < st.size(); i += 2) {
            out.left.push_back(st[i]);
            out.right.push_back(st[i + 1]);
        }
        separator.consume(separator.frames_ready());
    };
    // With 10000 frames, a delay of 4096 and geo.n of 4096, the loop bound is 18192, so five
    // chunks (20480 frames) go in. Zeros stand in from frame 10000 on.
    constexpr std::size_t kChunk = 4096;
    // The song, then silence to push its last frames through the separator's delay.
    for (std::size_t at = 0; at < frames + delay + geo.n; at += kChunk) {
        if (cancel.load()) return fail("Cancelled");
        chunk.clear();
        for (std::size_t i = at; i < at + kChunk; ++i) {
            chunk.push_back(i < frames ? l[i] : 0.0f);
            chunk.push_back(i < frames ? r[i] : 0.0f);
        }
        separator.push_samples(chunk);
        if (auto e = separator.take_last_error()) return fail("The model failed while splitting: " + *e);
        drain();
    }
    // Must come before the erase: with fewer than `delay` frames, `begin() + delay` would point
    // past the end.
    if (out.left.size() < frames + delay) return fail("The separator did not give its last frames back (a bug)");
    // The first `delay` output frames precede the song's first frame. Dropping them realigns the
    // stem, and the resize then cuts the surplus that the padding produced.
    out.left.erase(out.left.begin(), out.left.begin() + static_cast<std::ptrdiff_t>(delay));
    out.right.erase(out.right.begin(), out.right.begin() + static_cast<std::ptrdiff_t>(delay));
    out.left.resize(frames);
    out.right.resize(frames);
    return out;
}

}  // namespace bnk::assistant
