/*
 * Produces audio files on disk for tests by two routes. WAV files are put together byte by byte, a
 * header followed by the samples, while other formats go through libav: float samples are
 * converted to the encoder's sample format, encoded, then muxed into the container. The FLAC with
 * a false rate combines both, since it is encoded normally, read back, patched and rewritten. The
 * encoding route reports failure through Status, whereas the raw byte writers throw.
 */
#include "soundboard/fixtures.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <cmath>
#include <cstring>
#include <fstream>
#include <numbers>
#include <stdexcept>

namespace bnk::test {

namespace {

// Low byte first, as RIFF requires, whatever the host's byte order: 0x1234 is stored as 34 12.
void put_u16(std::vector<std::uint8_t>& b, std::uint16_t v) {
    b.push_back(v & 0xFF);
    b.push_back(v >> 8);
}
void put_u32(std::vector<std::uint8_t>& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back((v >> (8 * i)) & 0xFF);
}

// Gives the 44 bytes that precede the samples. `data_bytes` counts bytes, not frames, and the size
// fields hold 32 bits, so the payload plus 36 has to stay below 4 GiB for them to state it.
std::vector<std::uint8_t> wav_header(std::uint32_t rate, std::uint16_t channels, std::uint16_t bits,
                                     std::uint64_t data_bytes) {
    std::vector<std::uint8_t> h;
    const auto tag = [&](const char* t) {
        for (int i = 0; i < 4; ++i) h.push_back(static_cast<std::uint8_t>(t[i]));
    };
    tag("RIFF");
    // The RIFF size leaves out its own 8-byte chunk head: 4 for "WAVE", 24 for the fmt chunk and 8
    // for the data chunk head make 36.
    put_u32(h, static_cast<std::uint32_t>(36 + data_bytes));
    tag("WAVE");
    tag("fmt ");
    put_u32(h, 16);
    put_u16(h, 1);
    put_u16(h, channels);
    put_u32(h, rate);
    // Bytes per second, multiplied before dividing: 48000 Hz, mono, 16 bits gives 96000.
    put_u32(h, rate * channels * bits / 8);
    put_u16(h, static_cast<std::uint16_t>(channels * bits / 8));
    put_u16(h, bits);
    tag("data");
    put_u32(h, static_cast<std::uint32_t>(data_bytes));
    return h;
}

std::string err(int code) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, buf, sizeof buf);
    return buf;
}

}  // namespace

void write_wav_s16(const std::filesystem::path& path, std::uint32_t rate, std::uint16_t channels,
                   std::span<const std::int16_t> interleaved) {
    // The span counts samples across all channels, so two bytes each gives the payload without
    // multiplying by `channels`.
    auto bytes = wav_header(rate, channels, 16, interleaved.size() * 2);
    for (auto s : interleaved) put_u16(bytes, static_cast<std::uint16_t>(s));
    write_bytes(path, bytes);
}

// With one channel of 8 bits a frame is one byte, so `frames` doubles as the data size. Memory
// stays at one 1 MiB chunk: 2,500,000 frames go out as 1,048,576 twice, then 402,848.
void write_wav_u8_silence(const std::filesystem::path& path, std::uint32_t rate, std::uint64_t frames) {
    std::ofstream f(path, std::ios::binary);
    const auto h = wav_header(rate, 1, 8, frames);
    f.write(reinterpret_cast<const char*>(h.data()), static_cast<std::streamsize>(h.size()));
    std::vector<char> chunk(1 << 20, static_cast<char>(128));
    for (std::uint64_t left = frames; left > 0;) {
        const auto n = std::min<std::uint64_t>(left, chunk.size());
        f.write(chunk.data(), static_cast<std::streamsize>(n));
        left -= n;
    }
    // Stream errors stick, so a failed open or an earlier failed write still shows here.
    if (!f) throw std::runtime_error("could not write " + path.string());
}

std::vector<float> sine(int rate, int channels, std::size_t frames, double freq, float amp) {
    std::vector<float> out(frames * channels);
    for (std::size_t i = 0; i < frames; ++i) {
        // The product is a double before `i` and `rate` enter it, so the division keeps its
        // fraction.
        const float v = amp * static_cast<float>(std::sin(2.0 * std::numbers::pi * freq * i / rate));
        for (int c = 0; c < channels; ++c) out[i * channels + c] = v;
    }
    return out;
}

// A file that cannot be opened yields an empty vector, not an error; callers have to check the
// size.
std::vector<std::uint8_t> read_bytes(const std::filesystem::path& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

void write_bytes(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!f) throw std::runtime_error("could not write " + path.string());
}

Status encode_audio(const std::filesystem::path& path, const std::string& muxer, const std::string& codec_name,
                    int rate, int channels, std::span<const float> interleaved) {
    const AVCodec* codec = avcodec_find_encoder_by_name(codec_name.c_str());
    if (!codec) return fail("no encoder " + codec_name);
    AVFormatContext* oc = nullptr;
    int r = avformat_alloc_output_context2(&oc, nullptr, muxer.c_str(), path.c_str());
    if (r < 0 || !oc) return fail("no muxer " + muxer);
    AVStream* st = avformat_new_stream(oc, nullptr);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    ctx->sample_rate = rate;
    av_channel_layout_default(&ctx->ch_layout, channels);
    // Takes the first format the encoder lists, which may be planar or packed; the resampler below
    // adapts the float input to it.
    ctx->sample_fmt = codec->sample_fmts ? codec->sample_fmts[0] : AV_SAMPLE_FMT_S16;
    ctx->time_base = AVRational{1, rate};
    ctx->strict_std_compliance = FF_COMPLIANCE_EXPERIMENTAL;
    if (codec_name == "libmp3lame" || codec_name == "aac" || codec_name == "libvorbis") ctx->bit_rate = 128000;
    if (codec_name == "flac") ctx->frame_size = 4096;
    // Such containers keep codec setup data in the file header, so the encoder must be told before
    // it is opened.
    if (oc->oformat->flags & AVFMT_GLOBALHEADER) ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if ((r = avcodec_open2(ctx, codec, nullptr)) < 0) return fail("open encoder: " + err(r));
    avcodec_parameters_from_context(st->codecpar, ctx);
    st->time_base = ctx->time_base;
    if ((r = avio_open(&oc->pb, path.c_str(), AVIO_FLAG_WRITE)) < 0) return fail("open file: " + err(r));
    if ((r = avformat_write_header(oc, nullptr)) < 0) return fail("header: " + err(r));

    SwrContext* swr = nullptr;
    AVChannelLayout layout;
    av_channel_layout_default(&layout, channels);
    // Rate and layout match on both sides, so only the sample format changes and n frames in give
    // n frames out.
    swr_alloc_set_opts2(&swr, &layout, ctx->sample_fmt, rate, &layout, AV_SAMPLE_FMT_FLT, rate, 0, nullptr);
    swr_init(swr);

    AVPacket* pkt = av_packet_alloc();
    // Drains the packets that are ready. EAGAIN (more input needed) and EOF (flush finished) both
    // count as success.
    const auto pump = [&]() -> Status {
        for (;;) {
            int e = avcodec_receive_packet(ctx, pkt);
            if (e == AVERROR(EAGAIN) || e == AVERROR_EOF) return {};
            if (e < 0) return fail("encode: " + err(e));
            // Writing the header may have replaced the stream's time base, so timestamps are
            // converted from the encoder's.
            av_packet_rescale_ts(pkt, ctx->time_base, st->time_base);
            pkt->stream_index = st->index;
            if ((e = av_interleaved_write_frame(oc, pkt)) < 0) return fail("write: " + err(e));
        }
    };
    // Encoders that accept any frame length, such as PCM, report 0 here. With 1024, an input of
    // 2500 frames is sent as 1024, 1024 and 452.
    const int frame_size = ctx->frame_size > 0 ? ctx->frame_size : 1024;
    const std::size_t total = interleaved.size() / channels;
    std::int64_t pts = 0;
    for (std::size_t at = 0; at < total; at += frame_size) {
        const int n = static_cast<int>(std::min<std::size_t>(frame_size, total - at));
        AVFrame* frame = av_frame_alloc();
        frame->nb_samples = n;
        frame->format = ctx->sample_fmt;
        frame->sample_rate = rate;
        av_channel_layout_copy(&frame->ch_layout, &ctx->ch_layout);
        av_frame_get_buffer(frame, 0);
        const std::uint8_t* in = reinterpret_cast<const std::uint8_t*>(interleaved.data() + at * channels);
        swr_convert(swr, frame->data, n, &in, n);
        // The time base is 1/rate, so a timestamp is simply the number of frames already sent.
        frame->pts = pts;
        pts += n;
        int e = avcodec_send_frame(ctx, frame);
        av_frame_free(&frame);
        if (e < 0) return fail("send: " + err(e));
        if (auto s = pump(); !s) return s;
    }
    // A null frame starts the flush; packets the encoder still holds must be pumped out before the
    // trailer is written.
    avcodec_send_frame(ctx, nullptr);
    if (auto s = pump(); !s) return s;
    av_write_trailer(oc);
    av_packet_free(&pkt);
    swr_free(&swr);
    av_channel_layout_uninit(&layout);
    avcodec_free_context(&ctx);
    avio_closep(&oc->pb);
    avformat_free_context(oc);
    return {};
}

Status write_flac_stating_rate(const std::filesystem::path& path, int rate, std::uint32_t header_rate) {
    if (auto made = encode_audio(path, "flac", "flac", rate, 1, sine(rate, 1, static_cast<std::size_t>(rate), 440.0, 0.5f));
        !made)
        return made;
    auto bytes = read_bytes(path);
    // "fLaC", the block header, then STREAMINFO: 10 bytes of block and frame sizes, and
    // the rate in the next 20 bits.
    if (bytes.size() < 42 || std::memcmp(bytes.data(), "fLaC", 4) != 0) return fail("no STREAMINFO");
    // Offset 18 is 4 marker bytes, 4 of block header and 10 of sizes. The rate is split 8, 8 and 4
    // bits: 100 (0x00064) gives 00, 06 and a high nibble of 4. The low nibble of byte 20 belongs
    // to the next fields and is kept. Bits of `header_rate` above the twentieth are dropped.
    bytes[18] = static_cast<std::uint8_t>(header_rate >> 12);
    bytes[19] = static_cast<std::uint8_t>(header_rate >> 4);
    bytes[20] = static_cast<std::uint8_t>(((header_rate & 0xF) << 4) | (bytes[20] & 0xF));
    write_bytes(path, bytes);
    return {};
}

}  // namespace bnk::test
