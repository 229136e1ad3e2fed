// The song encoder: a finished 48 kHz stereo mix streamed in 100 ms blocks, turned into
// 16-bit samples with triangular dither, and encoded by FFmpeg into MP3 at 320 kbit/s or
// AAC in an MP4 (M4A) file at 192 kbit/s.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "log/threads.hpp"
#include "replay/wav.hpp"
#include "sing/commands.hpp"
#include "sing/encode.hpp"
#include "takes/loudness.hpp"
#include "takes/true_peak.hpp"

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

// The song read and dithered a few 100 ms blocks ahead of the encoder, on a thread of its
// own ("bnk-sing-enc"), so that the encoder's thread does nothing but encode. Memory stays
// at kPipeDepth blocks whatever the song's length; without a thread the caller's own
// thread reads each block when it needs it.
struct DitheredBlock {
    std::vector<std::int16_t> rows[2];
};

class BlockPipe {
public:
    BlockPipe(replay::WavInput& reader, float gain) : reader_(reader), gain_(gain) {
        for (auto& b : blocks_)
            for (auto& row : b.rows) row.reserve(kBlockFrames);
        for (auto& b : blocks_) free_.push_back(&b);
        try {
            thread_ = crash::start_thread("bnk-sing-enc", [this] { run(); });
        } catch (const std::system_error&) {
            inline_ = true;
        }
    }
    BlockPipe(const BlockPipe&) = delete;
    BlockPipe& operator=(const BlockPipe&) = delete;
    ~BlockPipe() {
        {
            std::lock_guard g(m_);
            stop_ = true;
        }
        cv_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

    // The next block in song order, or null at the end of the song.
    DitheredBlock* next() {
        if (inline_) {
            DitheredBlock* b = free_.front();
            free_.pop_front();
            if (fill(*b)) return b;
            free_.push_back(b);
            return nullptr;
        }
        std::unique_lock g(m_);
        cv_.wait(g, [&] { return !ready_.empty() || done_; });
        if (ready_.empty()) return nullptr;
        DitheredBlock* b = ready_.front();
        ready_.pop_front();
        return b;
    }
    void give_back(DitheredBlock* b) {
        {
            std::lock_guard g(m_);
            free_.push_back(b);
        }
        cv_.notify_all();
    }

private:
    // A second and a half of the song: the reader, woken once a block is free, can miss
    // its turn for a few milliseconds on a busy machine without the encoder waiting.
    static constexpr std::size_t kPipeDepth = 16;

    // Reads and dithers one block; false at the end of the song.
    bool fill(DitheredBlock& b) {
        const std::size_t frames = reader_.read_frames(scratch_);
        for (auto& row : b.rows) row.resize(frames);
        for (std::size_t i = 0; i < frames; ++i) {
            b.rows[0][i] = dither_.sample(scratch_[2 * i] * gain_);
            b.rows[1][i] = dither_.sample(scratch_[2 * i + 1] * gain_);
        }
        return frames > 0;
    }
    void run() {
        for (;;) {
            DitheredBlock* b = nullptr;
            {
                std::unique_lock g(m_);
                cv_.wait(g, [&] { return !free_.empty() || stop_; });
                if (stop_) return;
                b = free_.front();
                free_.pop_front();
            }
            const bool more = fill(*b);
            {
                std::lock_guard g(m_);
                if (more) ready_.push_back(b);
                else done_ = true;
            }
            cv_.notify_all();
            if (!more) return;
        }
    }

    replay::WavInput& reader_;
    float gain_;
    SongDither dither_;
    std::vector<float> scratch_ = std::vector<float>(kBlockFrames * 2);
    DitheredBlock blocks_[kPipeDepth];
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<DitheredBlock*> free_, ready_;
    bool done_ = false, stop_ = false, inline_ = false;
    std::thread thread_;
};

// The artist a music file's tags name (the container's, else its audio stream's).
std::string tagged_artist(const std::filesystem::path& file) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec)) return {};
    AVFormatContext* raw = avformat_alloc_context();
    if (!raw) return {};
    // Only the file itself: no other protocol, nothing but audio containers.
    raw->format_whitelist = av_strdup("mp3,aac,flac,ogg,wav,w64,mov,aiff,caf");
    raw->protocol_whitelist = av_strdup("file");
    if (avformat_open_input(&raw, file.c_str(), nullptr, nullptr) < 0) return {};  // frees `raw`
    std::string artist;
    const auto find = [&](const AVDictionary* d) {
        for (const char* key : {"artist", "album_artist"})
            if (const AVDictionaryEntry* e = av_dict_get(d, key, nullptr, 0); e && e->value && *e->value)
                return std::string(e->value);
        return std::string();
    };
    artist = find(raw->metadata);
    for (unsigned i = 0; artist.empty() && i < raw->nb_streams; ++i)
        if (raw->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) artist = find(raw->streams[i]->metadata);
    avformat_close_input(&raw);
    return artist;
}

// What a measurement of an encoded song holds, freed in one place.
struct Decoder {
    AVFormatContext* in = nullptr;
    AVCodecContext* codec = nullptr;
    SwrContext* swr = nullptr;
    AVFrame* frame = nullptr;
    AVPacket* packet = nullptr;
    ~Decoder() {
        av_packet_free(&packet);
        av_frame_free(&frame);
        swr_free(&swr);
        avcodec_free_context(&codec);
        avformat_close_input(&in);
    }
};

}  // namespace

Result<EncodedLevels> encoded_levels(const std::filesystem::path& file) {
    const auto failed = [](int code) { return fail("Could not measure the encoded song: " + av_text(code)); };
    Decoder d;
    d.in = avformat_alloc_context();
    if (!d.in) return failed(AVERROR(ENOMEM));
    // Only the file itself, and only the containers the encoder writes.
    d.in->format_whitelist = av_strdup("mp3,mov");
    d.in->protocol_whitelist = av_strdup("file");
    int r = avformat_open_input(&d.in, file.c_str(), nullptr, nullptr);  // frees the context on failure
    if (r < 0) return failed(r);
    if ((r = avformat_find_stream_info(d.in, nullptr)) < 0) return failed(r);
    const AVCodec* codec = nullptr;
    const int index = av_find_best_stream(d.in, AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
    if (index < 0) return failed(index);
    d.codec = avcodec_alloc_context3(codec);
    if (!d.codec) return failed(AVERROR(ENOMEM));
    if ((r = avcodec_parameters_to_context(d.codec, d.in->streams[index]->codecpar)) < 0) return failed(r);
    if ((r = avcodec_open2(d.codec, codec, nullptr)) < 0) return failed(r);
    AVChannelLayout stereo;
    av_channel_layout_default(&stereo, 2);
    r = swr_alloc_set_opts2(&d.swr, &stereo, AV_SAMPLE_FMT_FLT, d.codec->sample_rate, &d.codec->ch_layout,
                            d.codec->sample_fmt, d.codec->sample_rate, 0, nullptr);
    if (r < 0 || (r = swr_init(d.swr)) < 0) return failed(r);
    d.frame = av_frame_alloc();
    d.packet = av_packet_alloc();
    if (!d.frame || !d.packet) return failed(AVERROR(ENOMEM));
    takes::TruePeakMeter meter(2);
    takes::R128Meter loudness(2, {.histogram = true});
    std::vector<float> samples;
    const auto drain = [&]() -> int {
        for (;;) {
            int e = avcodec_receive_frame(d.codec, d.frame);
            if (e == AVERROR(EAGAIN) || e == AVERROR_EOF) return 0;
            if (e < 0) return e;
            samples.resize(2 * static_cast<std::size_t>(d.frame->nb_samples));
            auto* out = reinterpret_cast<std::uint8_t*>(samples.data());
            e = swr_convert(d.swr, &out, d.frame->nb_samples, const_cast<const std::uint8_t**>(d.frame->extended_data),
                            d.frame->nb_samples);
            av_frame_unref(d.frame);
            if (e < 0) return e;
            const auto decoded = std::span<const float>(samples).first(2 * static_cast<std::size_t>(e));
            meter.add(decoded);
            loudness.add(decoded);
        }
    };
    while ((r = av_read_frame(d.in, d.packet)) >= 0) {
        if (d.packet->stream_index == index) r = avcodec_send_packet(d.codec, d.packet);
        av_packet_unref(d.packet);
        if (r < 0 || (r = drain()) < 0) return failed(r);
    }
    if (r != AVERROR_EOF) return failed(r);
    if ((r = avcodec_send_packet(d.codec, nullptr)) < 0 || (r = drain()) < 0) return failed(r);
    EncodedLevels levels;
    const double peak = meter.peak();
    if (peak > 1e-10) levels.truePeakDb = static_cast<float>(20.0 * std::log10(peak));
    if (const double lufs = loudness.integrated(); std::isfinite(lufs)) levels.lufs = static_cast<float>(lufs);
    return levels;
}

SongTags song_tags(const std::filesystem::path& folder, const Project& project) {
    SongTags t;
    t.title = folder.filename().string();
    if (t.title.empty()) t.title = project.name;
    if (project.source.kind == "file" && project.source.file) t.artist = tagged_artist(*project.source.file);
    return t;
}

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

Status encode_song(const std::filesystem::path& source, const std::filesystem::path& destination, ExportFormat format,
                   const SongTags& tags, float gain) {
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
    // LAME's faster search at 320 kbit/s holds the mix's peaks as well as its slower ones;
    // the AAC encoder's fast coder lifts a bright mix's peaks by up to 2.5 dB where its
    // default two-loop coder lifts them by a few tenths, so the AAC keeps the default.
    if (mp3) e.codec->compression_level = 7;
    if ((r = avcodec_open2(e.codec, codec, nullptr)) < 0) return fail(no_encoder(format, av_text(r)));
    if ((r = avcodec_parameters_from_context(stream->codecpar, e.codec)) < 0) return fail("media type: " + av_text(r));
    stream->time_base = e.codec->time_base;

    for (const auto& [key, value] : {std::pair{"title", &tags.title}, {"artist", &tags.artist}})
        if (!value->empty() && (r = av_dict_set(&e.out->metadata, key, value->c_str(), 0)) < 0)
            return fail("media type: " + av_text(r));

    if ((r = avio_open(&e.out->pb, path.c_str(), AVIO_FLAG_WRITE)) < 0)
        return fail("Could not start writing the song: " + av_text(r));
    e.opened_file = true;
    // The edit list that hides the AAC encoder's priming and padding counts in the song's
    // own samples: at the default millisecond scale it cut up to 47 samples off the end.
    AVDictionary* muxer_options = nullptr;
    if (!mp3) (void)av_dict_set(&muxer_options, "movie_timescale", "48000", 0);
    r = avformat_write_header(e.out, &muxer_options);
    av_dict_free(&muxer_options);
    if (r < 0) return fail("Could not start writing the song: " + av_text(r));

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

    // Reading and dithering run on a thread of their own, a few blocks ahead of the
    // encoder; the dithered samples wait in `pending`, one row per channel, until a
    // whole frame is ready.
    BlockPipe pipe(*reader, gain);
    std::vector<std::int16_t> pending[2];
    for (auto& row : pending) row.reserve(kBlockFrames + static_cast<std::size_t>(frame_size));
    std::size_t head = 0;
    std::int64_t pts = 0;
    const auto put_frame = [&](int n) -> Status {
        if ((r = av_frame_make_writable(e.frame)) < 0) return fail("sample: " + av_text(r));
        e.frame->nb_samples = n;
        for (int c = 0; c < 2; ++c) {
            const std::int16_t* row = pending[c].data() + head;
            if (e.codec->sample_fmt == AV_SAMPLE_FMT_S16P) {
                auto* d = reinterpret_cast<std::int16_t*>(e.frame->data[c]);
                std::copy(row, row + n, d);
                std::fill(d + n, d + frame_size, std::int16_t{0});
            } else {
                auto* d = reinterpret_cast<float*>(e.frame->data[c]);
                for (int i = 0; i < n; ++i) d[i] = static_cast<float>(row[i]) / 32768.0f;
                std::fill(d + n, d + frame_size, 0.0f);
            }
        }
        e.frame->pts = pts;
        pts += n;
        head += static_cast<std::size_t>(n);
        return send_and_write(e, stream, e.frame);
    };
    const auto waiting = [&] { return pending[0].size() - head; };
    for (DitheredBlock* block; (block = pipe.next()) != nullptr;) {
        for (int c = 0; c < 2; ++c) {
            pending[c].erase(pending[c].begin(), pending[c].begin() + static_cast<std::ptrdiff_t>(head));
            pending[c].insert(pending[c].end(), block->rows[c].begin(), block->rows[c].end());
        }
        head = 0;
        pipe.give_back(block);
        while (waiting() >= static_cast<std::size_t>(frame_size))
            if (auto st = put_frame(frame_size); !st) return st;
    }
    // The reader stopped before the mix's end: no shorter song is passed off as whole.
    if (auto st = reader->read_status(); !st) return st;
    if (waiting() > 0) {
        // A short last frame where the encoder takes one, else padded with silence.
        const int n = static_cast<int>(waiting());
        if (!small_last)
            for (auto& row : pending) row.resize(head + static_cast<std::size_t>(frame_size), 0);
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
