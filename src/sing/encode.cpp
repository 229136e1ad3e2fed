// The song encoder: a finished 48 kHz stereo mix streamed in 100 ms blocks, turned into
// 16-bit samples with triangular dither, and encoded by FFmpeg into MP3 at 320 kbit/s or
// AAC in an MP4 (M4A) file at 192 kbit/s.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "replay/wav.hpp"
#include "sing/commands.hpp"
#include "sing/encode.hpp"

namespace bnk::sing {

namespace {

constexpr std::size_t kBlockFrames = 4800;

std::string av_text(int code) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {};
    if (av_strerror(code, buf, sizeof buf) < 0) return fmt::format("error {}", code);
    return fmt::format("{} ({})", buf, code);
}

std::string no_encoder(ExportFormat f, std::string_view why) {
    if (f == ExportFormat::M4a)
        return fmt::format(
            "This system's FFmpeg has no AAC encoder ({}; the distribution's libavcodec package brings one); save as MP3 "
            "or WAV instead",
            why);
    return fmt::format("This system's FFmpeg has no MP3 encoder ({}); save as M4A or WAV instead", why);
}

// Everything FFmpeg hands out, freed in one place whatever way the encoding ends.
struct Encoder {
    AVFormatContext* out = nullptr;
    AVCodecContext* codec = nullptr;
    AVFrame* frame = nullptr;
    AVPacket* packet = nullptr;
    bool opened_file = false;
    ~Encoder() {
        av_packet_free(&packet);
        av_frame_free(&frame);
        avcodec_free_context(&codec);
        if (out) {
            if (opened_file) avio_closep(&out->pb);
            avformat_free_context(out);
        }
    }
};

// The stored sample format: 16-bit planar where the encoder takes it (MP3), else planar
// float holding the dithered 16-bit values (AAC).
AVSampleFormat pick_format(const AVCodec* c) {
    if (!c->sample_fmts) return AV_SAMPLE_FMT_FLTP;
    for (const AVSampleFormat want : {AV_SAMPLE_FMT_S16P, AV_SAMPLE_FMT_FLTP}) {
        for (const AVSampleFormat* f = c->sample_fmts; *f != AV_SAMPLE_FMT_NONE; ++f)
            if (*f == want) return want;
    }
    return c->sample_fmts[0];
}

// Sends one frame (or the flush, with null) and writes every packet that comes back.
Status send_and_write(Encoder& e, AVStream* stream, AVFrame* frame) {
    int r = avcodec_send_frame(e.codec, frame);
    if (r < 0) return fail("Could not encode the song: " + av_text(r));
    for (;;) {
        r = avcodec_receive_packet(e.codec, e.packet);
        if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return {};
        if (r < 0) return fail("Could not encode the song: " + av_text(r));
        av_packet_rescale_ts(e.packet, e.codec->time_base, stream->time_base);
        e.packet->stream_index = stream->index;
        r = av_interleaved_write_frame(e.out, e.packet);
        if (r < 0) return fail("Could not encode the song: " + av_text(r));
    }
}

}  // namespace

std::int16_t SongDither::sample(float x) {
    const auto step = [](std::uint32_t v) {
        v ^= v << 13;
        v ^= v >> 17;
        v ^= v << 5;
        return v;
    };
    const std::uint32_t u1 = step(state);
    const std::uint32_t u2 = step(u1);
    state = u2;
    constexpr float k = 1.0f / 4294967296.0f;
    float v = std::round(static_cast<float>(u1) * k - static_cast<float>(u2) * k + x * 32767.0f);
    if (std::isnan(v)) v = 0.0f;
    return static_cast<std::int16_t>(std::clamp(v, -32768.0f, 32767.0f));
}

Status encode_song(const std::filesystem::path& source, const std::filesystem::path& destination, ExportFormat format) {
    auto reader = replay::wav_open_reader(source);
    if (!reader) return fail(reader.error());
    if (reader->sample_rate != 48000 || reader->channels != 2) return fail("Only 48 kHz stereo mixes can be encoded");

    const bool mp3 = format == ExportFormat::Mp3;
    const AVCodec* codec = avcodec_find_encoder(mp3 ? AV_CODEC_ID_MP3 : AV_CODEC_ID_AAC);
    if (!codec) return fail(no_encoder(format, "no encoder is built in"));
    Encoder e;
    const std::string path = destination.string();
    int r = avformat_alloc_output_context2(&e.out, nullptr, mp3 ? "mp3" : "ipod", path.c_str());
    if (r < 0 || !e.out) return fail("container: " + av_text(r < 0 ? r : AVERROR(ENOMEM)));
    AVStream* stream = avformat_new_stream(e.out, nullptr);
    e.codec = avcodec_alloc_context3(codec);
    if (!stream || !e.codec) return fail(no_encoder(format, av_text(AVERROR(ENOMEM))));
    e.codec->sample_rate = 48000;
    e.codec->bit_rate = mp3 ? 320000 : 192000;
    e.codec->sample_fmt = pick_format(codec);
    av_channel_layout_default(&e.codec->ch_layout, 2);
    e.codec->time_base = AVRational{1, 48000};
    if (e.out->oformat->flags & AVFMT_GLOBALHEADER) e.codec->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    // The encoders' faster searches: a song saves in seconds, at the same bit rate.
    if (mp3) e.codec->compression_level = 7;
    else (void)av_opt_set(e.codec->priv_data, "aac_coder", "fast", 0);
    if ((r = avcodec_open2(e.codec, codec, nullptr)) < 0) return fail(no_encoder(format, av_text(r)));
    if ((r = avcodec_parameters_from_context(stream->codecpar, e.codec)) < 0) return fail("media type: " + av_text(r));
    stream->time_base = e.codec->time_base;

    if ((r = avio_open(&e.out->pb, path.c_str(), AVIO_FLAG_WRITE)) < 0)
        return fail("Could not start writing the song: " + av_text(r));
    e.opened_file = true;
    if ((r = avformat_write_header(e.out, nullptr)) < 0) return fail("Could not start writing the song: " + av_text(r));

    e.frame = av_frame_alloc();
    e.packet = av_packet_alloc();
    if (!e.frame || !e.packet) return fail("buffer: " + av_text(AVERROR(ENOMEM)));
    const bool variable = (codec->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE) != 0;
    const int frame_size = e.codec->frame_size > 0 && !variable ? e.codec->frame_size : static_cast<int>(kBlockFrames);
    const bool small_last = variable || (codec->capabilities & AV_CODEC_CAP_SMALL_LAST_FRAME) != 0;
    e.frame->format = e.codec->sample_fmt;
    e.frame->sample_rate = 48000;
    if ((r = av_channel_layout_copy(&e.frame->ch_layout, &e.codec->ch_layout)) < 0) return fail("buffer: " + av_text(r));
    e.frame->nb_samples = frame_size;
    if ((r = av_frame_get_buffer(e.frame, 0)) < 0) return fail("buffer: " + av_text(r));

    // The dithered samples wait here, one row per channel, until a whole frame is ready.
    SongDither dither;
    std::vector<float> block(kBlockFrames * 2);
    std::vector<std::int16_t> left, right;
    left.reserve(kBlockFrames + static_cast<std::size_t>(frame_size));
    right.reserve(left.capacity());
    std::int64_t pts = 0;
    const auto put_frame = [&](int n) -> Status {
        if ((r = av_frame_make_writable(e.frame)) < 0) return fail("sample: " + av_text(r));
        e.frame->nb_samples = n;
        for (int c = 0; c < 2; ++c) {
            const auto& row = c == 0 ? left : right;
            if (e.codec->sample_fmt == AV_SAMPLE_FMT_S16P) {
                auto* d = reinterpret_cast<std::int16_t*>(e.frame->data[c]);
                std::copy(row.begin(), row.begin() + n, d);
                std::fill(d + n, d + frame_size, std::int16_t{0});
            } else {
                auto* d = reinterpret_cast<float*>(e.frame->data[c]);
                for (int i = 0; i < n; ++i) d[i] = static_cast<float>(row[static_cast<std::size_t>(i)]) / 32768.0f;
                std::fill(d + n, d + frame_size, 0.0f);
            }
        }
        e.frame->pts = pts;
        pts += n;
        left.erase(left.begin(), left.begin() + n);
        right.erase(right.begin(), right.begin() + n);
        return send_and_write(e, stream, e.frame);
    };
    for (;;) {
        const std::size_t frames = reader->read_frames(block);
        if (frames == 0) break;
        for (std::size_t i = 0; i < frames; ++i) {
            left.push_back(dither.sample(block[2 * i]));
            right.push_back(dither.sample(block[2 * i + 1]));
        }
        while (left.size() >= static_cast<std::size_t>(frame_size))
            if (auto st = put_frame(frame_size); !st) return st;
    }
    if (!left.empty()) {
        // A short last frame where the encoder takes one, else padded with silence.
        const int n = static_cast<int>(left.size());
        if (!small_last) {
            left.resize(static_cast<std::size_t>(frame_size), 0);
            right.resize(static_cast<std::size_t>(frame_size), 0);
        }
        if (auto st = put_frame(small_last ? n : frame_size); !st) return st;
    }
    if (auto st = send_and_write(e, stream, nullptr); !st) return st;
    if ((r = av_write_trailer(e.out)) < 0) return fail("Could not finish the song file: " + av_text(r));
    if ((r = avio_closep(&e.out->pb)) < 0) {
        e.opened_file = false;
        return fail("Could not finish the song file: " + av_text(r));
    }
    e.opened_file = false;
    return {};
}

}  // namespace bnk::sing
