#include "audiofile/decode.hpp"

// Built twice: with FFmpeg (the tests, and the decoder module the program loads on its
// first decode), and as the program's own copy, which hands decoding to that module.
#ifndef BNK_DECODE_IN_MODULE_ONLY
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/intreadwrite.h>
#include <libavutil/avstring.h>
#include <libavutil/mem.h>
#include <libswresample/swresample.h>
}
#endif

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>

#include "audiofile/containers.hpp"
#include "audiofile/finite.hpp"
#include "audiofile/resample.hpp"
#include "audiofile/silence.hpp"
#include "json/excerpt.hpp"
#include "log/log.hpp"
#include "settings_files/files.hpp"
#include "shell/modules.hpp"

namespace bnk::audiofile {

namespace {

// The channel count that asks decode_with_probe to stop before the first packet (it
// crosses into the decoder module as any count does).
constexpr unsigned kProbeOnly = 3;

#ifndef BNK_DECODE_IN_MODULE_ONLY
constexpr std::string_view kLibraryName = "FFmpeg";
constexpr int kReadBufferBytes = 64 * 1024;
// Audio containers only: a file that probes as anything else is not audio to us.
constexpr const char* kAudioDemuxers = "mp3,aac,flac,ogg,wav,w64,mov,aiff,caf";

std::string av_error_text(int code) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {};
    if (av_strerror(code, buf, sizeof buf) < 0) return "error " + std::to_string(code);
    return buf;
}

// The last error FFmpeg reported on this thread while a decode that wants its reasons
// runs there (decoding stays on the calling thread).
thread_local std::string* t_last_error = nullptr;

// FFmpeg's own chatter goes to our log at debug level (it would write to stderr).
void ffmpeg_log(void* avcl, int level, const char* fmt, va_list vl) {
    if (level > AV_LOG_WARNING) return;
    if (t_last_error && level <= AV_LOG_ERROR) {
        // The message alone, without the "[component @ address]" prefix.
        va_list copy;
        va_copy(copy, vl);
        char bare[512];
        std::vsnprintf(bare, sizeof bare, fmt, copy);
        va_end(copy);
        std::string_view text(bare);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.' || text.back() == ' '))
            text.remove_suffix(1);
        if (!text.empty()) *t_last_error = std::string(text);
    }
    if (!log::level_passes(log::Level::Debug)) return;
    char line[1024];
    int prefix = 1;
    av_log_format_line2(avcl, level, fmt, vl, line, sizeof line, &prefix);
    std::string_view text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    if (!text.empty()) log::debug(kDecodeLog, "decode: ffmpeg: {}", text);
}

struct ErrorCapture {
    explicit ErrorCapture(bool on) : previous_(t_last_error) {
        if (on) t_last_error = &text;
    }
    ~ErrorCapture() { t_last_error = previous_; }
    ErrorCapture(const ErrorCapture&) = delete;
    ErrorCapture& operator=(const ErrorCapture&) = delete;
    std::string text;

private:
    std::string* previous_;
};

bool rate_readable(std::uint64_t rate) { return rate >= kMinSourceRate && rate <= kMaxSourceRate; }

std::string rate_refusal(std::string_view display, std::uint64_t rate) {
    return fmt::format("{} has a sample rate of {} Hz; only {} to {} Hz can be read", display, rate, kMinSourceRate,
                       kMaxSourceRate);
}

std::string too_long(std::string_view display) {
    return fmt::format("{} is longer than {} minutes", display, kMaxDecodeMinutes);
}

void init_ffmpeg_once() {
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_callback(&ffmpeg_log); });
}

// ---- the byte source behind FFmpeg's reader ----

struct IoState {
    ByteSource* source = nullptr;
    std::optional<std::string> error;  // the last read failure's text
    bool at_end = false;
};

int io_read(void* opaque, std::uint8_t* buf, int size) {
    auto* io = static_cast<IoState*>(opaque);
    auto n = io->source->read(std::span<std::byte>(reinterpret_cast<std::byte*>(buf), static_cast<std::size_t>(size)));
    if (!n) {
        io->error = n.error();
        return AVERROR(EIO);
    }
    if (*n == 0) {
        io->at_end = true;
        return AVERROR_EOF;
    }
    return static_cast<int>(*n);
}

std::int64_t io_seek(void* opaque, std::int64_t offset, int whence) {
    auto* io = static_cast<IoState*>(opaque);
    if (whence & AVSEEK_SIZE) {
        auto s = io->source->size();
        return s ? static_cast<std::int64_t>(*s) : AVERROR(ENOSYS);
    }
    auto pos = io->source->seek(offset, whence & ~AVSEEK_FORCE);
    if (!pos) return AVERROR(EIO);
    io->at_end = false;
    return static_cast<std::int64_t>(*pos);
}

// Containers never get to open further files or URLs.
int refuse_io_open(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) { return AVERROR(EPERM); }

struct AvioDeleter {
    void operator()(AVIOContext* c) const {
        if (!c) return;
        av_freep(&c->buffer);
        avio_context_free(&c);
    }
};
struct FormatDeleter {
    void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
struct CodecDeleter {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct PacketDeleter {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameDeleter {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct SwrDeleter {
    void operator()(SwrContext* s) const { swr_free(&s); }
};

#endif

// ---- a local regular file ----

class FileSource final : public ByteSource {
public:
    explicit FileSource(int fd) : fd_(fd) {}
    ~FileSource() override { ::close(fd_); }
    FileSource(const FileSource&) = delete;
    FileSource& operator=(const FileSource&) = delete;

    Result<std::size_t> read(std::span<std::byte> out) override {
        for (;;) {
            const ssize_t n = ::read(fd_, out.data(), out.size());
            if (n >= 0) return static_cast<std::size_t>(n);
            if (errno != EINTR) return fail(settings::errno_text(errno));
        }
    }
    Result<std::uint64_t> seek(std::int64_t offset, int whence) override {
        const off_t p = ::lseek(fd_, offset, whence);
        if (p < 0) return fail(settings::errno_text(errno));
        return static_cast<std::uint64_t>(p);
    }
    std::optional<std::uint64_t> size() override {
        struct stat st {};
        if (::fstat(fd_, &st) != 0) return std::nullopt;
        return static_cast<std::uint64_t>(st.st_size);
    }

private:
    int fd_;
};

// The build that hands decoding to its module never probes here itself.
[[maybe_unused]] bool hint_is_plain(std::string_view hint) {
    return !hint.empty() && hint.size() <= 16 &&
           std::all_of(hint.begin(), hint.end(), [](unsigned char c) { return std::isalnum(c) != 0; });
}

// The final path component, or nothing for a root or a trailing "..".
std::optional<std::string> final_component(const std::filesystem::path& path) {
    const auto name = path.filename();
    if (name.empty() || name == "..") return std::nullopt;
    return name.string();
}

}  // namespace

Result<int> open_regular_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return fail(settings::errno_text(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        return fail(settings::errno_text(err));
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return fail(settings::errno_text(S_ISDIR(st.st_mode) ? EISDIR : EINVAL) +
                    (S_ISDIR(st.st_mode) ? std::string() : std::string(" (not a regular file)")));
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

// ---- MemorySource ----

Result<std::size_t> MemorySource::read(std::span<std::byte> out) {
    if (pos_ >= bytes_.size()) return std::size_t{0};
    const std::size_t n = std::min<std::size_t>(out.size(), bytes_.size() - pos_);
    std::memcpy(out.data(), bytes_.data() + pos_, n);
    pos_ += n;
    return n;
}

Result<std::uint64_t> MemorySource::seek(std::int64_t offset, int whence) {
    std::int64_t base = 0;
    if (whence == SEEK_CUR) base = static_cast<std::int64_t>(pos_);
    else if (whence == SEEK_END) base = static_cast<std::int64_t>(bytes_.size());
    else if (whence != SEEK_SET) return fail("Invalid argument");
    const std::int64_t p = base + offset;
    if (p < 0) return fail("Invalid argument");
    pos_ = static_cast<std::uint64_t>(p);
    return pos_;
}

// ---- names ----

std::string clip_name_of(const std::filesystem::path& path) {
    auto name = final_component(path);
    if (!name) return "clip";
    return settings::path_text(std::filesystem::path(*name));
}

std::optional<std::string> extension_hint_of(const std::filesystem::path& path) {
    auto name = final_component(path);
    if (!name) return std::nullopt;
    const auto dot = name->rfind('.');
    if (dot == std::string::npos || dot == 0) return std::nullopt;
    std::string ext = name->substr(dot + 1);
    if (!settings::is_valid_utf8(ext)) return std::nullopt;
    return ext;
}

// ---- decoding ----

Result<DecodedClip> decode_audio_file(const std::filesystem::path& path, DecodeDamage damage) {
    DecodedClip clip;
    clip.name = clip_name_of(path);
    auto channels = decode_audio_file_channels(path, 1, damage);
    if (!channels) return fail(channels.error());
    clip.samples = std::move((*channels)[0]);
    return clip;
}

Result<std::vector<std::vector<float>>> decode_audio_file_channels(const std::filesystem::path& path, unsigned channels,
                                                                   DecodeDamage damage) {
    const std::string display = bnk::json::excerpt(settings::path_text(path), bnk::json::kExcerptPathChars);
    auto fd = open_regular_file(path);
    if (!fd) return fail(fmt::format("Could not open {}: {}", display, fd.error()));
    FileSource source(*fd);
    return decode_with_probe(source, extension_hint_of(path), display, channels, damage);
}

Result<std::vector<std::vector<float>>> decode_audible_file(const std::filesystem::path& path, unsigned channels,
                                                            DecodeDamage damage) {
    auto decoded = decode_audio_file_channels(path, channels, damage);
    if (!decoded) return decoded;
    if (std::all_of(decoded->begin(), decoded->end(), [](const auto& ch) { return is_silent(ch); }))
        return fail(fmt::format("{} is silent: nothing to play", settings::path_text(path)));
    return decoded;
}

Status probe_audio_file(const std::filesystem::path& path) {
    const std::string display = bnk::json::excerpt(settings::path_text(path), bnk::json::kExcerptPathChars);
    auto fd = open_regular_file(path);
    if (!fd) return fail(fmt::format("Could not open {}: {}", display, fd.error()));
    FileSource source(*fd);
    auto probed = decode_with_probe(source, extension_hint_of(path), display, kProbeOnly, DecodeDamage::refuse);
    if (!probed) return fail(probed.error());
    return {};
}

#ifdef BNK_DECODE_IN_MODULE_ONLY
// The decoder, FFmpeg and the hundred libraries under it load with the first file
// decoded, not with the program.
Result<std::vector<std::vector<float>>> decode_with_probe(ByteSource& source, std::optional<std::string> hint,
                                                          std::string_view display, unsigned channels,
                                                          DecodeDamage damage) {
    auto entry = shell::load_decode_module();
    if (!entry) return fail(fmt::format("Could not read {}: {}", display, entry.error()));
    return (*entry)->decode_with_probe(source, std::move(hint), display, channels, damage);
}
#else
Result<std::vector<std::vector<float>>> decode_with_probe(ByteSource& source, std::optional<std::string> hint,
                                                          std::string_view display, unsigned channels,
                                                          DecodeDamage damage) {
    init_ffmpeg_once();
    const bool probe_only = channels == kProbeOnly;
    const bool own_channels = channels == kSourceChannels;
    channels = channels == 2 ? 2 : 1;
    const bool whole = damage == DecodeDamage::refuse;
    ErrorCapture reason(whole);
    const auto damaged = [&](std::string_view fallback) {
        return fail(fmt::format("{} is damaged: {}", display, reason.text.empty() ? std::string(fallback) : reason.text));
    };

    IoState io{&source, std::nullopt, false};
    auto* buffer = static_cast<unsigned char*>(av_malloc(kReadBufferBytes));
    if (!buffer) return fail(fmt::format("Could not read {}: {}", display, av_error_text(AVERROR(ENOMEM))));
    std::unique_ptr<AVIOContext, AvioDeleter> avio(
        avio_alloc_context(buffer, kReadBufferBytes, 0, &io, &io_read, nullptr, &io_seek));
    if (!avio) {
        av_free(buffer);
        return fail(fmt::format("Could not read {}: {}", display, av_error_text(AVERROR(ENOMEM))));
    }

    // A rate no resampling here could serve is refused before anything is decoded.
    const auto wav = scan_wav(source);
    if (!source.seek(0, SEEK_SET)) return fail(fmt::format("Could not read {}: the file cannot be read again", display));
    if (wav && wav->rate && !rate_readable(*wav->rate)) return fail(rate_refusal(display, *wav->rate));
    const bool open_length = wav && wav->promised == 0;

    // 1. Probe, with the extension as a hint.
    const std::string url = hint && hint_is_plain(*hint) ? "input." + *hint : std::string("input");
    const AVInputFormat* probed = nullptr;
    int r = av_probe_input_buffer2(avio.get(), &probed, url.c_str(), nullptr, 0, 0);
    auto not_audio = [&](const std::string& why) {
        return fail(fmt::format("{} is not audio {} can read: {}", display, kLibraryName, why));
    };
    if (r < 0 || !probed) {
        if (io.error) return fail(fmt::format("Could not read {}: {}", display, *io.error));
        return not_audio(av_error_text(r < 0 ? r : AVERROR_INVALIDDATA));
    }
    if (av_match_list(probed->name, kAudioDemuxers, ',') <= 0)
        return not_audio(fmt::format("it looks like {}", probed->long_name ? probed->long_name : probed->name));

    AVFormatContext* raw = avformat_alloc_context();
    if (!raw) return fail(fmt::format("Could not read {}: {}", display, av_error_text(AVERROR(ENOMEM))));
    raw->pb = avio.get();
    raw->flags |= AVFMT_FLAG_CUSTOM_IO;
    raw->io_open = &refuse_io_open;
    raw->format_whitelist = av_strdup(kAudioDemuxers);
    raw->protocol_whitelist = av_strdup("none");
    r = avformat_open_input(&raw, url.c_str(), probed, nullptr);  // frees `raw` on failure
    if (r < 0) {
        if (io.error) return fail(fmt::format("Could not read {}: {}", display, *io.error));
        return not_audio(av_error_text(r));
    }
    std::unique_ptr<AVFormatContext, FormatDeleter> fmtctx(raw);

    // 2. The default audio track.
    // Raw streams (MP3, ADTS) learn their rate and channels from their first frames.
    (void)avformat_find_stream_info(fmtctx.get(), nullptr);
    int index = av_find_best_stream(fmtctx.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (index < 0) {
        for (unsigned i = 0; i < fmtctx->nb_streams && index < 0; ++i)
            if (fmtctx->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) index = static_cast<int>(i);
    }
    if (index < 0) return fail("The file has no audio track");
    AVStream* stream = fmtctx->streams[index];
    const AVCodecParameters* par = stream->codecpar;
    if (par->codec_type != AVMEDIA_TYPE_AUDIO || par->codec_id == AV_CODEC_ID_NONE)
        return fail("The file has no decodable audio track");
    for (unsigned i = 0; i < fmtctx->nb_streams; ++i)
        if (static_cast<int>(i) != index) fmtctx->streams[i]->discard = AVDISCARD_ALL;
    // A WAV header may declare any sample width; the decoder would round a 7-bit one up
    // and take 64-bit integers, so such a file is refused rather than read wrongly.
    if (const AVCodecDescriptor* d = avcodec_descriptor_get(par->codec_id);
        d && std::string_view(d->name).starts_with("pcm_") && std::string_view(probed->name) == "wav") {
        const bool is_float = std::string_view(d->name).starts_with("pcm_f");
        const int bits = par->bits_per_coded_sample;
        const bool ok = is_float ? (bits == 32 || bits == 64) : (bits == 8 || bits == 16 || bits == 24 || bits == 32);
        if (!ok)
            return fail(fmt::format("{} declares {}-bit {} samples; only 8, 16, 24 and 32-bit integer or 32 and "
                                    "64-bit float WAV files can be read",
                                    display, bits, is_float ? "float" : "integer"));
    }

    // 3. Its decoder.
    const AVCodec* codec = avcodec_find_decoder(par->codec_id);
    if (!codec) return fail(fmt::format("Unsupported audio codec: {}", av_error_text(AVERROR_DECODER_NOT_FOUND)));
    std::unique_ptr<AVCodecContext, CodecDeleter> dec(avcodec_alloc_context3(codec));
    if (!dec) return fail(fmt::format("Unsupported audio codec: {}", av_error_text(AVERROR(ENOMEM))));
    if ((r = avcodec_parameters_to_context(dec.get(), par)) < 0)
        return fail(fmt::format("Unsupported audio codec: {}", av_error_text(r)));
    dec->thread_count = 1;
    dec->pkt_timebase = stream->time_base;
    if ((r = avcodec_open2(dec.get(), codec, nullptr)) < 0)
        return fail(fmt::format("Unsupported audio codec: {}", av_error_text(r)));

    // A FLAC track takes its rate from its first frames, which may say otherwise than its
    // header (100 Hz over frames at 8 kHz), while its length is counted in the header's.
    const std::span<const std::uint8_t> extra(
        par->extradata, par->extradata ? static_cast<std::size_t>(std::max(par->extradata_size, 0)) : 0);
    const std::uint32_t header_rate = par->codec_id == AV_CODEC_ID_FLAC ? flac_streaminfo_rate(extra) : 0;
    for (const std::uint32_t declared : {header_rate, static_cast<std::uint32_t>(std::max(par->sample_rate, 0))})
        if (declared > 0 && !rate_readable(declared)) return fail(rate_refusal(display, declared));
    // A file that states more than 10 minutes is refused before it is decoded, so a
    // header's promise costs nothing. A PCM length is exact when stated and close when
    // reckoned from the bit rate (the header's bytes); a compressed stream's stated
    // length gets a second's grace for encoder padding, and one guessed from its bit rate
    // proves nothing.
    if (stream->duration > 0 && stream->duration != AV_NOPTS_VALUE && par->sample_rate > 0) {
        const AVCodecDescriptor* d = avcodec_descriptor_get(par->codec_id);
        const bool pcm = d && std::string_view(d->name).starts_with("pcm_");
        const bool guessed = fmtctx->duration_estimation_method == AVFMT_DURATION_FROM_BITRATE;
        if (pcm || !guessed) {
            const auto frames = av_rescale_q(stream->duration, stream->time_base, AVRational{1, par->sample_rate});
            const std::uint64_t stated = output_frames(static_cast<std::uint64_t>(std::max<std::int64_t>(frames, 0)),
                                                       static_cast<std::uint32_t>(par->sample_rate));
            const std::uint64_t grace = pcm && !guessed ? 0 : kDecodeRate;
            if (stated > kMaxDecodeFrames + grace) return fail(too_long(display));
        }
    }

    if (probe_only) return std::vector<std::vector<float>>{};

    // 4. Output channels; the declared rate until a block says otherwise.
    if (own_channels) channels = par->ch_layout.nb_channels == 1 ? 1 : 2;
    std::uint32_t rate = par->sample_rate > 0 ? static_cast<std::uint32_t>(par->sample_rate) : 0;
    ChannelSink sink(channels);
    std::uint64_t frames = 0;
    std::uint64_t largest_block = 0;  // in frames
    // What the container tells the decoder to drop (an encoder's priming and padding):
    // a stated length counts it, the decoded one does not.
    std::uint64_t discarded = 0;
    std::int64_t last_pos = -1;  // where in the file the last packet was read
    const bool raw_mp3 = par->codec_id == AV_CODEC_ID_MP3 && std::string_view(probed->name) == "mp3";
    std::vector<float> scratch;  // one block, interleaved float
    std::vector<std::vector<float>> fold(channels);  // one block per output channel
    std::unique_ptr<SwrContext, SwrDeleter> swr;
    int swr_format = -1, swr_channels = -1;

    std::unique_ptr<AVPacket, PacketDeleter> pkt(av_packet_alloc());
    std::unique_ptr<AVFrame, FrameDeleter> frame(av_frame_alloc());
    if (!pkt || !frame) return fail(fmt::format("Could not decode {}: {}", display, av_error_text(AVERROR(ENOMEM))));

    const auto skip_bad = [&](int code) -> Status {
        if (whole) return damaged(av_error_text(code));
        log::debug(kDecodeLog, "decode: skipping a bad packet in {}: {}", display, av_error_text(code));
        return {};
    };

    // One decoded block: convert, fold into the output channels, resample, cap.
    const auto take_block = [&]() -> Status {
        const int n = std::max(frame->ch_layout.nb_channels, 1);
        const int count = frame->nb_samples;
        if (frame->sample_rate > 0) rate = static_cast<std::uint32_t>(frame->sample_rate);
        if (count <= 0 || rate == 0 || frame->ch_layout.nb_channels <= 0) return {};
        if (!rate_readable(rate)) return fail(rate_refusal(display, rate));
        // The cap counts the frames the block would make, before they are made.
        sink.set_rate(rate);
        if (sink.frames_after(static_cast<std::uint64_t>(count)) > kMaxDecodeFrames) return fail(too_long(display));
        if (!swr || frame->format != swr_format || n != swr_channels) {
            AVChannelLayout layout;
            av_channel_layout_default(&layout, n);
            SwrContext* s = nullptr;
            int e = swr_alloc_set_opts2(&s, &layout, AV_SAMPLE_FMT_FLT, static_cast<int>(rate), &layout,
                                        static_cast<AVSampleFormat>(frame->format), static_cast<int>(rate), 0,
                                        nullptr);
            if (e >= 0) e = swr_init(s);
            av_channel_layout_uninit(&layout);
            if (e < 0) {
                swr_free(&s);
                return fail(fmt::format("Could not decode {}: {}", display, av_error_text(e)));
            }
            swr.reset(s);
            swr_format = frame->format;
            swr_channels = n;
        }
        scratch.resize(static_cast<std::size_t>(count) * n);
        auto* out_planes = reinterpret_cast<std::uint8_t*>(scratch.data());
        const int got = swr_convert(swr.get(), &out_planes, count, const_cast<const std::uint8_t**>(frame->extended_data),
                                    count);
        if (got < 0) return fail(fmt::format("Could not decode {}: {}", display, av_error_text(got)));
        // Before folding and resampling spread one over its neighbours.
        silence_non_finite(std::span<float>(scratch.data(), static_cast<std::size_t>(got) * static_cast<std::size_t>(n)));

        const std::size_t m = static_cast<std::size_t>(got);
        for (auto& f : fold) f.resize(m);
        if (channels == 1) {
            const float inv = 1.0f / static_cast<float>(n);
            for (std::size_t i = 0; i < m; ++i) {
                float sum = 0.0f;
                for (int c = 0; c < n; ++c) sum += scratch[i * n + c];
                fold[0][i] = sum * inv;
            }
        } else {
            for (unsigned ch = 0; ch < 2; ++ch) {
                const int from = (ch == 1 && n >= 2) ? 1 : 0;
                for (std::size_t i = 0; i < m; ++i) fold[ch][i] = scratch[i * n + from];
            }
        }
        const std::span<const float> block[] = {fold[0], fold[channels - 1]};
        sink.push(std::span(block, channels));
        frames += m;
        largest_block = std::max<std::uint64_t>(largest_block, m);
        return {};
    };

    // Pulls every block the decoder has ready.
    const auto drain = [&]() -> Status {
        for (;;) {
            const int e = avcodec_receive_frame(dec.get(), frame.get());
            if (e == AVERROR(EAGAIN) || e == AVERROR_EOF) return {};
            if (e == AVERROR_INVALIDDATA) {
                if (auto st = skip_bad(e); !st) return st;
                continue;
            }
            if (e < 0) return fail(fmt::format("Could not decode {}: {}", display, av_error_text(e)));
            auto s = take_block();
            av_frame_unref(frame.get());
            if (!s) return s;
        }
    };

    // 5. The packet loop.
    for (;;) {
        r = av_read_frame(fmtctx.get(), pkt.get());
        if (r == AVERROR_EOF) break;
        if (r < 0) {
            if (io.error) return fail(fmt::format("Could not read {}: {}", display, *io.error));
            // A container cut short ends where its data ends.
            if (io.at_end || avio_feof(avio.get())) {
                if (whole) return fail(fmt::format("{} is cut short: {}", display, av_error_text(r)));
                break;
            }
            return fail(fmt::format("Could not read {}: {}", display, av_error_text(r)));
        }
        if (pkt->stream_index != index) {
            av_packet_unref(pkt.get());
            continue;
        }
        if (pkt->pos >= 0) last_pos = pkt->pos;
        std::size_t skip_bytes = 0;
        if (const std::uint8_t* skip = av_packet_get_side_data(pkt.get(), AV_PKT_DATA_SKIP_SAMPLES, &skip_bytes);
            skip && skip_bytes >= 8)
            discarded += std::uint64_t{AV_RL32(skip)} + AV_RL32(skip + 4);
        // The reader marks a packet it could not read in full (the file ends inside it);
        // the raw MP3 reader hands such a frame on as it is. A WAV whose writer never knew
        // its length simply ends there.
        const bool incomplete =
            (pkt->flags & AV_PKT_FLAG_CORRUPT) ||
            (raw_mp3 && mp3_frame_bytes(std::span(pkt->data, static_cast<std::size_t>(pkt->size))) >
                            static_cast<std::size_t>(pkt->size));
        if (whole && incomplete && !open_length) {
            const double at = pkt->pts != AV_NOPTS_VALUE ? static_cast<double>(pkt->pts) * av_q2d(stream->time_base) : -1.0;
            av_packet_unref(pkt.get());
            if (at >= 0.0) return fail(fmt::format("{} is damaged: its data breaks off at {:.2f} s", display, at));
            return fail(fmt::format("{} is damaged: a packet of its data is incomplete", display));
        }
        const int e = avcodec_send_packet(dec.get(), pkt.get());
        av_packet_unref(pkt.get());
        if (e == AVERROR_INVALIDDATA) {
            if (auto st = skip_bad(e); !st) return fail(st.error());
        } else if (e < 0 && e != AVERROR(EAGAIN)) {
            return fail(fmt::format("Could not decode {}: {}", display, av_error_text(e)));
        }
        if (auto s = drain(); !s) return fail(s.error());
    }
    // Blocks the decoder still holds.
    if (avcodec_send_packet(dec.get(), nullptr) >= 0) {
        if (auto s = drain(); !s) return fail(s.error());
    }

    // 6. Something must have come out. A file cut at a packet's edge reads as a shorter
    // whole file (or as none); only its headers know: a WAV's data size, an Ogg page's or
    // an MP4 box's, or the length a container states (not one guessed from its bit rate).
    if (whole && wav && std::string_view(probed->name) == "wav")
        if (auto missing = wav_cut_short(*wav)) return fail(fmt::format("{} is cut short: {}", display, *missing));
    if (frames == 0 || rate == 0) return fail(fmt::format("{} decoded to no audio", display));
    if (whole) {
        std::optional<CutPart> cut;
        if (std::string_view(probed->name) == "ogg" && last_pos >= 0)
            cut = ogg_cut(source, static_cast<std::uint64_t>(last_pos));
        else if (std::string_view(probed->name).starts_with("mov,")) cut = mp4_cut(source);
        if (cut)
            return fail(fmt::format("{} is cut short: its {} breaks off after {} of its {} bytes", display, cut->part,
                                    cut->held, cut->declared));
    }
    if (whole && stream->duration > 0 && stream->duration != AV_NOPTS_VALUE &&
        fmtctx->duration_estimation_method != AVFMT_DURATION_FROM_BITRATE) {
        // The stated length holds what the container drops; a packet's worth (never more
        // than 0.1 s) is left for headers that count a frame more than they hold.
        const double stated = static_cast<double>(stream->duration) * av_q2d(stream->time_base);
        const double decoded = static_cast<double>(frames) / static_cast<double>(rate);
        const double slack = std::min(static_cast<double>(largest_block) / static_cast<double>(rate), 0.1);
        if (decoded + static_cast<double>(discarded) / static_cast<double>(rate) + slack < stated)
            return fail(fmt::format("{} is cut short: it ends after {:.2f} of the {:.2f} s its header states", display,
                                    decoded, stated));
    }

    // 7. The last stretch's resampler tail.
    return sink.finish();
}
#endif

}  // namespace bnk::audiofile

#ifndef BNK_DECODE_IN_MODULE_ONLY
// The decoder module's entry point (the program's copy of this file has none).
extern "C" __attribute__((visibility("default"))) const bnk::shell::DecodeModuleEntry* bnk_decode_module_entry() {
    static const bnk::shell::DecodeModuleEntry entry{&bnk::audiofile::decode_with_probe};
    return &entry;
}
#endif
