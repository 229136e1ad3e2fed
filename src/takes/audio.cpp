#include "takes/audio.hpp"

#include <algorithm>

#include "settings_files/files.hpp"
#include "soundboard/decode.hpp"
#include "soundboard/library.hpp"

namespace bnk::takes {

namespace fs = std::filesystem;

namespace {

bool has_wav_extension(const fs::path& p) {
    const std::string name = p.filename().string();
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return false;
    return soundboard::lower_unicode(name.substr(dot + 1)) == "wav";
}

std::optional<replay::WavInput> open_streamable(const fs::path& path) {
    auto in = replay::wav_open_reader(path);
    if (!in || in->sample_rate != 48000 || in->channels < 1 || in->channels > 2) return std::nullopt;
    return std::move(*in);
}

}  // namespace

Result<std::pair<std::vector<float>, std::vector<float>>> load_song_audio(const fs::path& path) {
    // A song is played to be heard (karaoke's backing track): silence is refused as every
    // import of a sound refuses it.
    auto decoded = audiofile::decode_audible_file(path, 2, audiofile::DecodeDamage::skip);
    if (!decoded) return fail(decoded.error());
    auto& ch = *decoded;
    if (ch.size() == 1) ch.push_back(ch[0]);
    return std::pair{std::move(ch[0]), std::move(ch[1])};
}

Result<TakeAudio> open_take_audio(const fs::path& path) {
    TakeAudio t;
    t.path = settings::path_text(path);
    t.file_ = path;
    if (has_wav_extension(path)) {
        if (auto in = open_streamable(path)) {
            // Its length is the take's: one cut short would pass for a shorter take.
            if (auto whole = in->check_whole(); !whole) return fail(whole.error());
            t.channels = in->channels;
            t.total_frames = in->total_frames();
            t.wav_ = std::move(in);
            return t;
        }
    }
    // In the channels it has: a mono take doubled would measure 3 dB louder and be
    // mastered to stereo.
    auto decoded = soundboard::decode_audio_file_channels(path, audiofile::kSourceChannels);
    if (!decoded) return fail(decoded.error());
    auto& ch = *decoded;
    if (ch.size() == 1) {
        t.decoded_ = std::move(ch[0]);
        t.channels = 1;
        t.total_frames = t.decoded_.size();
        return t;
    }
    const std::size_t frames = std::min(ch[0].size(), ch[1].size());
    t.decoded_.resize(frames * 2);
    for (std::size_t i = 0; i < frames; ++i) {
        t.decoded_[2 * i] = ch[0][i];
        t.decoded_[2 * i + 1] = ch[1][i];
    }
    t.channels = 2;
    t.total_frames = frames;
    return t;
}

Status TakeAudio::rewind() {
    if (!wav_) {
        pos_ = 0;
        return {};
    }
    auto in = replay::wav_open_reader(file_);
    if (!in) return fail(in.error());
    wav_ = std::move(*in);
    return {};
}

Status read_take_frames(TakeAudio& audio, std::size_t frames, std::vector<float>& buffer) {
    const std::size_t want = frames * audio.channels;
    if (!audio.wav_) {
        buffer.clear();
        const std::size_t n = std::min(want, audio.decoded_.size() - audio.pos_);
        buffer.insert(buffer.end(), audio.decoded_.begin() + static_cast<std::ptrdiff_t>(audio.pos_),
                      audio.decoded_.begin() + static_cast<std::ptrdiff_t>(audio.pos_ + n));
        audio.pos_ += n;
        return {};
    }
    // The reader overwrites what it fills: a buffer already this long is not cleared first.
    buffer.resize(want);
    const std::size_t got = audio.wav_->read_frames(buffer);
    buffer.resize(got * audio.channels);
    // A take that stops before its end is never passed off as a shorter take.
    return audio.wav_->read_status();
}

void append_mono(std::span<const float> interleaved, std::size_t channels, std::vector<float>& mono) {
    const std::size_t ch = std::max<std::size_t>(1, channels);
    for (std::size_t f = 0; f + ch <= interleaved.size(); f += ch) {
        float sum = 0.0f;
        for (std::size_t c = 0; c < ch; ++c) sum += interleaved[f + c];
        mono.push_back(sum / static_cast<float>(ch));
    }
}

Status seek_take_audio(TakeAudio& audio, std::uint64_t frame) {
    frame = std::min(frame, audio.total_frames);
    if (audio.wav_) return audio.wav_->seek(frame);
    audio.pos_ = std::min(static_cast<std::size_t>(frame) * audio.channels, audio.decoded_.size());
    return {};
}

Status read_wav_block(TakeAudio& audio, std::vector<float>& scratch, std::vector<float>& output) {
    if (auto r = read_take_frames(audio, kWavBlockFrames, scratch); !r) return r;
    output.clear();
    if (audio.channels == 2) {
        output.assign(scratch.begin(), scratch.end());
        return {};
    }
    output.reserve(scratch.size() * 2);
    for (float s : scratch) {
        output.push_back(s);
        output.push_back(s);
    }
    return {};
}

}  // namespace bnk::takes
