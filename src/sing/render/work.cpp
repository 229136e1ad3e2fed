/*
 * Carries samples between disk and float vectors for the render's steps, and names each step's
 * share of the progress. The readers pull a whole recording into memory and average its channels
 * into one. The writer fills a partial file beside the target and renames it over the final name
 * only once it is complete, so taking over, writing, finishing and renaming must keep that order.
 * Nothing is remembered between calls.
 */
#include "sing/render/work.hpp"

#include <sys/mman.h>
#include <sys/stat.h>

#include <cstdint>
#include <system_error>

#include "replay/wav.hpp"
#include "settings_files/files.hpp"
#include "takes/audio.hpp"
#include "takes/output_files.hpp"

namespace fs = std::filesystem;

namespace bnk::sing::render {

std::string_view step_label(std::string_view id) {
    for (const auto& s : RENDER_STEPS)
        if (s.id == id) return s.label;
    return id;
}

// The index is checked by at(), so a step past the last one throws instead of reading beyond the
// table.
takes::JobContext step_context(const takes::JobContext& ctx, std::size_t step) {
    const RenderStep& s = RENDER_STEPS.at(step);
    return ctx.narrowed(s.start, s.end, std::string(s.label));
}

// Call this before the first write to the buffer: advice given after pages have been touched comes
// too late for their first faults.
void reserve_samples(std::vector<float>& samples, std::size_t n) {
    samples.reserve(n);
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    // Only whole huge pages inside the buffer, and only for buffers of several.
    constexpr std::uintptr_t kHuge = std::uintptr_t{1} << 21;
    // The limit is 8 MiB, or 2,097,152 floats: about 44 seconds of mono at 48 kHz.
    if (samples.capacity() * sizeof(float) < 4 * kHuge) return;
    const auto from = reinterpret_cast<std::uintptr_t>(samples.data());
    // The start rounds up and the end rounds down to 2 MiB, so memory outside the buffer is never
    // advised. A buffer at 0x2ABC10 gives a start of 0x400000.
    const std::uintptr_t start = (from + kHuge - 1) & ~(kHuge - 1);
    const std::uintptr_t end = (from + samples.capacity() * sizeof(float)) & ~(kHuge - 1);
    if (end > start) (void)::madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
#endif
}

Result<std::pair<std::vector<float>, std::uint16_t>> read_wav_samples(replay::WavInput& reader) {
    const std::uint16_t channels = reader.channels == 0 ? 1 : reader.channels;
    // Read straight into the result in large pieces (the reader stops at the data's end):
    // no block copy, and a float file's samples go from the file into place.
    constexpr std::size_t kPiece = std::size_t{1} << 20;  // frames
    const std::size_t total = static_cast<std::size_t>(reader.total_frames()) * channels;
    std::vector<float> out;
    // Reserving comes first because resize writes zeros into every page, and the advice must be in
    // place by then.
    reserve_samples(out, total);
    out.resize(total);
    std::size_t filled = 0;
    while (filled < out.size()) {
        const std::size_t frames =
            reader.read_frames(std::span<float>(out.data() + filled, std::min(out.size() - filled, kPiece * channels)));
        // Zero frames can mean the end or a failure; the reader's status below tells which.
        if (frames == 0) break;
        filled += frames * channels;
    }
    // A file that ended early is no shorter file.
    if (auto st = reader.read_status(); !st) return fail(st.error());
    // Cuts off the zeros from the resize that no read has filled.
    out.resize(filled);
    return std::pair{std::move(out), channels};
}

Result<std::vector<float>> read_take_mono(const fs::path& path) {
    auto audio = takes::open_take_audio(path);
    if (!audio) return fail(audio.error());
    std::vector<float> mono;
    // The stated frame count only sizes the reservation; the length of the result comes from the
    // blocks actually read.
    reserve_samples(mono, static_cast<std::size_t>(audio->total_frames));
    std::vector<float> block;
    for (;;) {
        if (auto r = takes::read_take_frames(*audio, std::size_t{1} << 16, block); !r) return fail(r.error());
        if (block.empty()) break;
        if (audio->channels == 1) mono.insert(mono.end(), block.begin(), block.end());
        else takes::append_mono(block, audio->channels, mono);
    }
    return mono;
}

Result<std::vector<float>> read_mono_wav(const fs::path& path) {
    auto reader = audiofile::wav_open_whole(path);
    if (!reader) return fail(reader.error());
    auto read = read_wav_samples(*reader);
    if (!read) return fail(read.error());
    auto& [samples, channels] = *read;
    if (channels <= 1) return std::move(samples);
    // Whole division drops an incomplete last frame: 7 stereo samples make 3 frames.
    const std::size_t frames = samples.size() / channels;
    std::vector<float> mono;
    reserve_samples(mono, frames);
    mono.resize(frames);
    for (std::size_t f = 0; f < frames; ++f) {
        float sum = 0.0f;
        for (std::size_t c = 0; c < channels; ++c) sum += samples[f * channels + c];
        mono[f] = sum / static_cast<float>(channels);
    }
    return mono;
}

bool is_plain_file(const fs::path& path) {
    std::error_code ec;
    // symlink_status looks at the link itself, where status would follow it and accept its target.
    const auto st = fs::symlink_status(path, ec);
    return !ec && fs::is_regular_file(st);
}

Status finish_step_file(const fs::path& partial, const fs::path& path) {
    std::error_code ec;
    fs::rename(partial, path, ec);
    if (ec) {
        fs::remove(partial, ec);
        return fail("Could not finish " + settings::path_text(path) + ": " + ec.message());
    }
    return {};
}

fs::path take_over_step_file(const fs::path& path) {
    const fs::path partial = takes::partial_output_path(path);
    std::error_code ec;
    // A partial left by an earlier run goes first, so its data is not reused when there is no
    // output to move.
    fs::remove(partial, ec);
    // Another link would see the new data; then the partial starts afresh.
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1) fs::rename(path, partial, ec);
    return partial;
}

Status write_mono_wav(const fs::path& path, std::span<const float> samples) {
    const settings::PartialFilesNote note({takes::partial_output_path(path)});
    const fs::path partial = take_over_step_file(path);
    auto file = replay::wav_create(partial, 1, replay::WavExisting::overwrite);
    if (!file) return fail(file.error());
    replay::wav_reserve(*file, samples.size());
    auto done = replay::wav_write_samples(*file, samples);
    if (done) {
        if (auto f = replay::wav_finish(std::move(*file)); !f) done = fail(f.error());
    }
    // The previous output may have become this partial, so after a failed write the step can be
    // left with no output at all.
    if (!done) {
        std::error_code ec;
        fs::remove(partial, ec);
        return done;
    }
    return finish_step_file(partial, path);
}

}  // namespace bnk::sing::render
