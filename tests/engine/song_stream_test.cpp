// The song's read-ahead: what the render side plays is, to the bit, what reading the
// tracks directly gives (mono and stereo tracks of different lengths, gains, crossfades
// between the sets, blocks of odd sizes, the rings wrapping); a seek lands on the
// target's frame with nothing from before it; a read that does not return leaves the
// render side playing silence with the position held, and the song goes on from there
// in order once it returns; the reader thread ends with the player.
#include <gtest/gtest.h>

#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "audiofile/wav.hpp"
#include "engine/stream/song_stream.hpp"
#include "engine/track_player.hpp"
#include "platform_audio/sim_fixture.hpp"

namespace bnk::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kPatience = 5000ms;

struct Defer {
    std::function<void()> f;
    ~Defer() { f(); }
};

struct TempDir {
    fs::path path;
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "bnk-song-XXXXXX").string();
        path = ::mkdtemp(tmpl.data());
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

// A sample that is never zero and differs per track, frame and channel.
float sample(int track, std::uint64_t frame, std::uint32_t ch) {
    return 0.001f * static_cast<float>((frame * 7 + ch * 389 + static_cast<std::uint64_t>(track) * 131) % 977 + 1);
}

// After: a mono track and a longer stereo one; before: a stereo one between the two.
// Longer than the rings, so they wrap.
struct SongFiles {
    static constexpr std::uint64_t kTotal = 120000;
    TempDir dir;

    SongFiles() {
        write("mono.wav", 0, 1, 70000);
        write("stereo.wav", 1, 2, kTotal);
        write("before.wav", 2, 2, 100000);
    }
    void write(const char* name, int track, std::uint16_t channels, std::uint64_t frames) {
        std::vector<float> s(frames * channels);
        for (std::uint64_t f = 0; f < frames; ++f)
            for (std::uint32_t c = 0; c < channels; ++c) s[f * channels + c] = sample(track, f, c);
        auto w = audiofile::wav_create(dir.path / name, channels);
        ASSERT_TRUE(w);
        ASSERT_TRUE(audiofile::wav_write_samples(*w, s));
        ASSERT_TRUE(audiofile::wav_finish(std::move(*w)));
    }
    PlaybackTrack track(const char* name, float gain) const {
        return PlaybackTrack{std::move(*audiofile::wav_open_reader(dir.path / name)), gain};
    }
    std::shared_ptr<PlaybackTrackSet> after() const {
        std::vector<PlaybackTrack> t;
        t.push_back(track("mono.wav", 0.5f));
        t.push_back(track("stereo.wav", 0.8f));
        return std::make_shared<PlaybackTrackSet>(std::move(t));
    }
    std::shared_ptr<PlaybackTrackSet> before() const {
        std::vector<PlaybackTrack> t;
        t.push_back(track("before.wav", 1.25f));
        return std::make_shared<PlaybackTrackSet>(std::move(t));
    }
};

// The first differing sample, or -1.
std::ptrdiff_t first_difference(std::span<const float> a, std::span<const float> b) {
    if (a.size() != b.size()) return static_cast<std::ptrdiff_t>(std::min(a.size(), b.size()));
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::memcmp(&a[i], &b[i], sizeof(float)) != 0) return static_cast<std::ptrdiff_t>(i);
    return -1;
}

TEST(SongStream, PlaysWhatReadingTheTracksDirectlyGives) {
    SongFiles files;
    auto control = std::make_shared<PlaybackControl>();
    SongStream stream(SongSource{files.after(), files.before(), SongFiles::kTotal, control}, 1024);
    // The reference: the same files read and mixed on this thread, block by block,
    // with the 1440-frame crossfade's gains.
    auto ref_a = files.after();
    auto ref_b = files.before();
    float gain = 1.0f;
    std::uint64_t pos = 0;

    const std::uint32_t sizes[] = {480, 441, 1024, 97, 512, 1000, 1};
    std::vector<float> out(2 * 1024), ref(2 * 1024);
    for (std::size_t i = 0; i < 260; ++i) {
        const std::uint32_t n = sizes[i % std::size(sizes)];
        if (i == 40) control->after.store(false);
        if (i == 43) control->after.store(true);  // back before the first fade is over
        if (i == 120) control->after.store(false);
        ASSERT_TRUE(stream.wait_ready(n, kPatience)) << i;
        stream.render(out, n);

        std::fill(ref.begin(), ref.end(), 0.0f);
        if (pos < SongFiles::kTotal) {
            const float target = control->after.load() ? 1.0f : 0.0f;
            const float step = std::min(static_cast<float>(n) / 1440.0f, 1.0f);
            const float next = gain < target ? std::min(gain + step, 1.0f) : std::max(gain - step, target);
            ref_a->mix_chunk(ref, n, gain, next);
            ref_b->mix_chunk(ref, n, 1.0f - gain, 1.0f - next);
            gain = next;
            pos += n;
        }
        const std::span<const float> got(out.data(), 2 * n), want(ref.data(), 2 * n);
        ASSERT_EQ(first_difference(got, want), -1) << "block " << i << " at frame " << pos;
        ASSERT_EQ(control->position.load(), pos) << i;
    }
    // The song ran out (in the last block's frames) and its tail has begun.
    EXPECT_GE(pos, SongFiles::kTotal);
    EXPECT_GT(stream.tail(), 0u);
    EXPECT_EQ(control->starved.load(), 0u);
}

// Renders blocks of n frames until `want` frames of the song have played or the song
// stays silent; returns them. The frames of a block that are not the song's are checked
// to be silence.
// Renders blocks of n frames until `want` frames of the song have played or the song
// stays silent; returns them. The frames of a block that are not the song's are checked
// to be silence.
struct Collector {
    SongStream& stream;
    PlaybackControl& control;
    std::uint64_t total;
    std::uint32_t n = 480;
    std::vector<float> out = std::vector<float>(2 * 480);

    // One block; appends the song's frames in it to `song` and returns how many.
    std::size_t block(std::vector<float>& song, std::uint64_t& before) {
        stream.render(out, n);
        const std::uint64_t now = control.position.load();
        const auto played = static_cast<std::size_t>(std::min(now, total) - std::min(before, total));
        EXPECT_LE(played, n);
        for (std::size_t i = 2 * played; i < 2 * n; ++i) EXPECT_EQ(out[i], 0.0f) << "past the song's frames";
        song.insert(song.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(2 * played));
        before = now;
        return played;
    }
    // `from`: the position the first block starts from (a pending seek's target).
    std::vector<float> play(std::size_t want, std::uint64_t from) {
        std::vector<float> song;
        std::uint64_t before = from;
        for (int quiet = 0; song.size() < 2 * want && quiet < 50;) {
            (void)stream.wait_ready(n, kPatience);
            quiet = block(song, before) == 0 ? quiet + 1 : 0;
        }
        return song;
    }
};

// The song's own frames from `from` on, read straight from the files at the after set's
// full gain.
std::vector<float> direct(const SongFiles& files, std::uint64_t from, std::size_t frames) {
    auto a = files.after();
    auto b = files.before();
    a->seek(from);
    b->seek(from);
    std::vector<float> ref(2 * frames, 0.0f);
    a->mix_chunk(ref, static_cast<std::uint32_t>(frames), 1.0f, 1.0f);
    b->mix_chunk(ref, static_cast<std::uint32_t>(frames), 0.0f, 0.0f);
    const std::uint64_t left = from < SongFiles::kTotal ? SongFiles::kTotal - from : 0;
    ref.resize(2 * std::min<std::uint64_t>(frames, left));
    return ref;
}

TEST(SongStream, SeekLandsOnTheTargetFrameWithNothingFromBefore) {
    constexpr std::uint64_t kEnd = SongFiles::kTotal;
    struct Case {
        const char* name;
        std::uint64_t from;      // where it plays (its rings full) when the seek comes
        std::int64_t first;      // a seek just before the one that counts, -1 for none
        std::int64_t target;
        std::uint64_t lands;
    };
    const Case cases[] = {
        {"forward", 1000, -1, 50000, 50000},
        {"back to the start", 60000, -1, 0, 0},
        {"where the mono track has ended", 10000, -1, 80000, 80000},
        {"the last frame", 0, -1, static_cast<std::int64_t>(kEnd - 1), kEnd - 1},
        {"from the tail of silence back into the song", kEnd - 300, -1, 2000, 2000},
        {"the later of two seeks", 0, 90000, 30000, 30000},
        {"past the end", 5000, -1, static_cast<std::int64_t>(kEnd + 5000), kEnd},
    };
    SongFiles files;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto control = std::make_shared<PlaybackControl>();
        control->position.store(c.from);
        auto a = files.after();
        auto b = files.before();
        a->seek(c.from);
        b->seek(c.from);
        SongStream stream(SongSource{a, b, kEnd, control}, 480);
        Collector play{stream, *control, kEnd};
        // Half a second of the song, then the rings filled from there (or the tail).
        const auto head = play.play(24000, c.from);
        ASSERT_EQ(head, direct(files, c.from, 24000));
        ASSERT_TRUE(stream.wait_ready(SongStream::kAheadFrames, kPatience));

        if (c.first >= 0) {
            control->seek_request.store(c.first);
            stream.render(play.out, play.n);
        }
        control->seek_request.store(c.target);
        auto after = play.play(6000, std::min<std::uint64_t>(static_cast<std::uint64_t>(c.target), kEnd));
        EXPECT_EQ(control->seek_request.load(), -1);
        // The position counts what played since the target (a last block that crosses
        // the song's end counts whole).
        EXPECT_EQ(std::min(control->position.load(), kEnd), c.lands + after.size() / 2);
        if (c.lands == kEnd) {
            EXPECT_TRUE(after.empty());
            EXPECT_GT(stream.tail(), 0u);
            continue;
        }
        const auto want = direct(files, c.lands, 6000);
        ASSERT_GE(after.size(), want.size());
        after.resize(want.size());
        EXPECT_EQ(first_difference(after, want), -1);
    }
}

// A track of known frames whose reads wait while its gate is shut.
class GatedSet final : public TrackSet {
public:
    std::size_t tracks() const override { return 1; }
    float gain(std::size_t) const override { return 1.0f; }
    void seek(std::uint64_t frame) override { next_ = frame; }
    std::size_t read(std::size_t, std::span<float> out) override {
        std::unique_lock l(m_);
        ++waiting_;
        cv_.notify_all();
        // Never for ever: a render side that waits for this read shows as a time-out.
        if (!cv_.wait_for(l, 10s, [&] { return open_; })) timed_out = true;
        --waiting_;
        l.unlock();
        for (std::size_t i = 0; i < out.size() / 2; ++i) {
            out[2 * i] = sample(0, next_ + i, 0);
            out[2 * i + 1] = sample(0, next_ + i, 1);
        }
        next_ += out.size() / 2;
        return out.size() / 2;
    }
    void set_open(bool open) {
        std::lock_guard l(m_);
        open_ = open;
        cv_.notify_all();
    }
    bool waiting() {
        std::lock_guard l(m_);
        return waiting_ > 0;
    }
    // True once a read waits at the shut gate.
    bool wait_for_a_waiting_read() {
        std::unique_lock l(m_);
        return cv_.wait_for(l, kPatience, [&] { return waiting_ > 0; });
    }
    std::atomic<bool> timed_out{false};

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool open_ = false;
    int waiting_ = 0;
    std::uint64_t next_ = 0;  // the reader thread's
};

std::vector<float> gated_frames(std::uint64_t from, std::size_t frames) {
    std::vector<float> v;
    for (std::uint64_t f = from; f < from + frames; ++f) {
        v.push_back(sample(0, f, 0));
        v.push_back(sample(0, f, 1));
    }
    return v;
}

TEST(SongStream, AStuckReadIsSilenceWithThePositionHeldThenTheSongGoesOnInOrder) {
    auto set = std::make_shared<GatedSet>();
    auto control = std::make_shared<PlaybackControl>();
    SongStream stream(SongSource{set, nullptr, 480000, control}, 480);
    ASSERT_TRUE(set->wait_for_a_waiting_read());
    std::vector<float> out(2 * 480, 1.0f);
    for (int i = 0; i < 50; ++i) {
        stream.render(out, 480);
        ASSERT_TRUE(std::all_of(out.begin(), out.end(), [](float v) { return v == 0.0f; }));
    }
    EXPECT_EQ(control->position.load(), 0u);
    EXPECT_EQ(control->starved.load(), 50u * 480u);
    EXPECT_EQ(stream.tail(), 0u);  // a stall is no end of the song
    EXPECT_FALSE(set->timed_out.load());

    set->set_open(true);
    Collector play{stream, *control, 480000};
    auto song = play.play(60000, 0);
    ASSERT_EQ(song.size(), 2u * 60000u);
    // Shut again. Once a read waits there (the reader reads when playing makes room),
    // all it read before is in the rings: they run dry, silence plays, the position
    // holds where it stopped.
    set->set_open(false);
    std::uint64_t at = control->position.load();
    for (int i = 0; i < 100 && !set->waiting(); ++i) (void)play.block(song, at);
    ASSERT_TRUE(set->wait_for_a_waiting_read());
    const auto starved = control->starved.load();
    for (int i = 0; i < 400 && control->starved.load() == starved; ++i) (void)play.block(song, at);
    ASSERT_GT(control->starved.load(), starved);
    const std::uint64_t held = control->position.load();
    for (int i = 0; i < 20; ++i) EXPECT_EQ(play.block(song, at), 0u);
    EXPECT_EQ(control->position.load(), held);
    set->set_open(true);
    const auto rest = play.play(20000, held);
    ASSERT_GE(rest.size(), 2u * 20000u);
    song.insert(song.end(), rest.begin(), rest.end());
    // Everything played, across both stalls, is the song from its start without a gap.
    EXPECT_EQ(control->position.load(), song.size() / 2);
    EXPECT_EQ(first_difference(song, gated_frames(0, song.size() / 2)), -1);
    EXPECT_FALSE(set->timed_out.load());
}

std::size_t threads_named(std::string_view name) {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator("/proc/self/task")) {
        std::ifstream in(e.path() / "comm");
        std::string comm;
        std::getline(in, comm);
        if (comm == name) ++n;
    }
    return n;
}

class SongOnSim : public test::SimAudioTest {
protected:
    void SetUp() override {
        SimAudioTest::SetUp();
        auto phones = platform::sim::SimEndpointSetup::headphones("phones", "Phones");
        phones.shared_buffer_frames = 480;
        audio->add_endpoint(phones);
    }
    std::vector<float> left() const {
        const auto all = audio->rendered("phones");
        std::vector<float> l;
        for (std::size_t i = 0; i < all.size(); i += audio->channels("phones")) l.push_back(all[i]);
        return l;
    }
};

TEST_F(SongOnSim, TheDeviceKeepsGettingBlocksWhileAReadIsStuck) {
    auto set = std::make_shared<GatedSet>();
    auto control = std::make_shared<PlaybackControl>();
    std::atomic<bool> stop{false};
    std::optional<Status> result;
    std::thread player([&] { result = run_render_stream(*audio, "Phones", stop, SongSource{set, nullptr, 480000, control}); });
    // Whatever fails, the gate opens and the player ends before the test does.
    Defer ending{[&] {
        set->set_open(true);
        stop.store(true);
        advance_until([&] { return result.has_value(); }, 2s);
        player.join();
    }};
    ASSERT_TRUE(eventually([&] { return audio->running_streams("phones") == 1 && audio->blocked_waiters() == 1; }));
    ASSERT_TRUE(set->wait_for_a_waiting_read());
    for (int i = 0; i < 20; ++i) audio->advance(10ms);
    // 200 ms of device time went by with the read stuck: all of it played, as silence.
    EXPECT_FALSE(set->timed_out.load());
    const auto stalled = left();
    EXPECT_GE(stalled.size(), 9600u);
    EXPECT_TRUE(std::all_of(stalled.begin(), stalled.end(), [](float v) { return v == 0.0f; }));
    EXPECT_EQ(control->position.load(), 0u);
    EXPECT_GE(control->starved.load(), 9600u);

    // Open: the song from its first frame, in order (the device plays a buffer behind;
    // a busy machine may starve it again, which is more silence and no frame lost).
    set->set_open(true);
    advance_until([&] { return control->position.load() >= 9600 + 2 * 480; }, 2s);
    std::vector<float> heard;
    for (float v : left())
        if (v != 0.0f) heard.push_back(v);
    ASSERT_GE(heard.size(), 9600u);
    for (std::uint64_t f = 0; f < 9600; ++f) ASSERT_EQ(heard[f], sample(0, f, 0)) << f;
}

TEST_F(SongOnSim, ThePlayersThreadsEndWhenItIsStoppedMidSong) {
    SongFiles files;
    const std::size_t before = threads_named("bnk-song-read");
    auto control = std::make_shared<PlaybackControl>();
    std::atomic<bool> ended{false};
    std::vector<std::string> ends;
    std::vector<PlaybackTrack> after, before_set;
    after.push_back(files.track("mono.wav", 0.5f));
    after.push_back(files.track("stereo.wav", 1.0f));
    before_set.push_back(files.track("before.wav", 1.0f));
    std::thread player([&] {
        run_track_player(*audio, "Phones", std::move(after), std::move(before_set), control, [&](std::string_view e) {
            ends.emplace_back(e);
            ended = true;
        });
    });
    advance_until([&] { return control->position.load() >= 4800; }, 2s);
    ASSERT_GE(control->position.load(), 4800u);
    EXPECT_EQ(threads_named("bnk-song-read"), before + 1);
    control->stop.store(true);
    advance_until([&] { return ended.load(); }, 2s);
    player.join();
    EXPECT_EQ(ends, std::vector<std::string>{"done"});
    EXPECT_TRUE(control->ended.load());
    EXPECT_LT(control->position.load(), SongFiles::kTotal);
    EXPECT_EQ(threads_named("bnk-song-read"), before);

    // A device that is not there: the error, and no reader left behind.
    auto other = std::make_shared<PlaybackControl>();
    std::vector<PlaybackTrack> one;
    one.push_back(files.track("mono.wav", 1.0f));
    std::string error;
    run_track_player(*audio, "No Such Phones", std::move(one), {}, other, [&](std::string_view e) { error = e; });
    EXPECT_NE(error, "done");
    EXPECT_FALSE(error.empty());
    EXPECT_TRUE(other->ended.load());
    EXPECT_EQ(threads_named("bnk-song-read"), before);
}

}  // namespace
}  // namespace bnk::engine
