// The meter bank: one row per point, each with its own R128 meter, true peaks,
// correlation averages and spectrum history under its own lock.
#include "engine/metering/metering.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <numbers>

#include "engine/dsp/clones.hpp"
#include "engine/dsp/fft.hpp"
#include "engine/dsp/loudness.hpp"
#include "engine/metering/block_peaks.hpp"
#include "engine/metering/meter_activity.hpp"
#include "engine/metering/sample_history.hpp"
#include "platform/clock.hpp"
#include "shell/api_parts.hpp"

namespace bnk::engine {

namespace {

constexpr std::uint32_t kRate = 48000;
// Sets the FFT length and the length of the window as well as the sample history, so the 4096 and
// 4097 bin limits and the 2048 level reference further down all depend on it.
constexpr std::size_t kHistory = 8192;
constexpr double kBinHz = 48000.0 / 8192.0;  // 5.859375
constexpr std::size_t kDownmix = 1024;  // frames of a stereo point's downmix at a time
// The program's own meter (exact gated means, loudness range in 100 ms steps); the peaks
// come from the detector the limiters use.
constexpr dsp::R128Meter::Modes kR128Modes{.histogram = true, .range = true};

// Row keeps a reference to its entry, so the table must outlive the bank. correlation may only be
// set for a two-channel point, because Row::take then reads the samples in pairs.
struct PointInfo {
    std::string_view id, label;
    std::uint32_t channels;
    bool spectrum, correlation;
};
// The position of an entry is the numeric value of its MeterPoint. The id lookup, the parser and
// the bank's rows all index by it, so entries and enumerators must keep the same order.
constexpr std::array<PointInfo, kMeterPoints> kPoints{{
    {"micRaw", "Mic (raw)", 1, true, false},
    {"micOut", "Virtual mic", 1, true, false},
    {"speakers", "Speakers", 2, true, true},
    {"recorder", "Recorder", 1, true, false},
    {"speakersIn", "Speakers in", 2, false, false},
}};

std::int64_t now_ns() { return platform::clock().steady_now().time_since_epoch().count(); }

// Amplitude to dB, held at -100. The negated comparison also sends NaN to the floor. 0.5 gives
// about -6.0, while 1e-6 would be -120 and comes out as -100.
float db_floor(double linear) {
    if (!(linear > 1e-10)) return -100.0f;
    return static_cast<float>(std::max(20.0 * std::log10(linear), -100.0));
}

// A loudness value, or -100 when the energy is zero, the value not finite or at or below -100.
float lufs_or_floor(double v) {
    if (!std::isfinite(v) || !(v > -100.0)) return -100.0f;
    return static_cast<float>(v);
}

// Rounds to one decimal: -23.46 becomes -234.6, then -235, then -23.5.
float round1(double v) { return static_cast<float>(std::round(v * 10.0) / 10.0); }

BNK_CLONES float sample_peak_lanes(std::span<const float> x) {
    using v8 = float __attribute__((vector_size(32)));
    v8 most{};
    std::size_t i = 0;
    for (; i + 8 <= x.size(); i += 8) {
        v8 m;
        std::memcpy(&m, x.data() + i, sizeof m);
        // Works lane by lane. A NaN fails both comparisons, so it stays NaN in m, and the next
        // line then keeps the old maximum. Swapping the operands there would let the NaN in.
        m = m < 0.0f ? -m : m;
        most = most < m ? m : most;
    }
    float peak = 0.0f;
    for (int l = 0; l < 8; ++l) peak = std::max(peak, most[l]);
    // The up to seven samples left after the last full group of eight. std::max returns its first
    // argument when the comparison fails, so a NaN is skipped here too.
    for (; i < x.size(); ++i) peak = std::max(peak, std::fabs(x[i]));
    return peak;
}

// Ids are handed out once per process and never reused, so an entry kept under an id can only
// belong to that one reader.
std::atomic<std::uint64_t> g_next_reader{1};

}  // namespace

// A NaN is passed over, as std::max(peak, |x|) taken sample by sample passes it. Eight
// lanes at a time, where one running maximum waited on the one before at every sample.
float sample_peak(std::span<const float> x) { return sample_peak_lanes(x); }

// ---- block peaks ----

BlockPeaks::BlockPeaks(std::uint32_t channels) : channels_(std::clamp<std::uint32_t>(channels, 1, 2)) {}

// The smallest of all the maxima kept here. A block whose peak cannot exceed it changes none of
// them. With largest_ at 0.8 and readers at 0.5 and 0.3 the floor is 0.3; a reader that has just
// taken its value brings it to 0, so the next block with sound in it is measured.
float BlockPeaks::floor() const {
    float f = largest_;
    for (const auto& [id, v] : since_) f = std::min(f, v);
    return f;
}

// Runs each channel's own stream over the interleaved block, with the channel count as the stride.
// This moves the streams on, so a block may pass through here only once. The result is never below
// the sample peak.
float BlockPeaks::measure(std::span<const float> block, std::size_t frames, float sample_peak) {
    float peak = sample_peak;
    for (std::uint32_t c = 0; c < channels_; ++c) peak = std::max(peak, streams_[c].add(block.data() + c, frames, channels_));
    return peak;
}

// Keeps the newest kReach samples of each channel, oldest first. A block of 3 frames shifts the
// tail left by 3 and writes its samples at the end; a block of kReach frames or more replaces the
// whole tail.
void BlockPeaks::keep_tail(std::span<const float> block, std::size_t frames) {
    for (std::uint32_t c = 0; c < channels_; ++c) {
        auto& t = tail_[c];
        const std::size_t fresh = std::min(frames, kReach);
        std::copy(t.begin() + static_cast<std::ptrdiff_t>(fresh), t.end(), t.begin());
        for (std::size_t j = 0; j < fresh; ++j) t[kReach - fresh + j] = block[(frames - fresh + j) * channels_ + c];
    }
    // Taken afresh from the whole tail, because the sample that held the old peak may have been
    // shifted out. add() needs it to bound the next block, whose first stretches still read these
    // samples.
    tail_peak_ = 0.0f;
    for (std::uint32_t c = 0; c < channels_; ++c) tail_peak_ = std::max(tail_peak_, sample_peak(tail_[c]));
}

// Takes a block in one of two ways: measured at once, or put aside when its upper bound shows that
// it cannot raise any kept maximum. Only last() ever needs the exact peak of a block put aside.
// Samples beyond the last whole frame are ignored.
void BlockPeaks::add(std::span<const float> samples) {
    const std::size_t frames = samples.size() / channels_;
    if (frames == 0) return;
    const auto block = samples.first(frames * channels_);
    const float sp = sample_peak(block);
    // The block's stretches read the kReach samples before it and itself. One that
    // carries the stream on by itself and stays under every reading waits to be asked.
    if (frames >= kReach && kBound * std::max(sp, tail_peak_) <= floor()) {
        // The tail as it stood before this block, which last() needs to rebuild the stream. It
        // must be copied before keep_tail() below writes this block over it.
        pending_tail_ = tail_;
        pending_block_.assign(block.begin(), block.end());
        pending_sample_peak_ = sp;
        pending_ = true;
        // The streams must still move past the unmeasured block, or the next measured one would be
        // joined to the wrong samples. The block has at least kReach frames, so it can seed them
        // without anything older.
        for (std::uint32_t c = 0; c < channels_; ++c) streams_[c].seed(block.data() + c, frames, channels_);
    } else {
        // A block put aside earlier is no longer the newest, so its peak will not be asked for. It
        // was already shown to leave largest_ and the readers unchanged.
        pending_ = false;
        ++measured_;
        last_ = measure(block, frames, sp);
        largest_ = std::max(largest_, last_);
        for (auto& [id, v] : since_) v = std::max(v, last_);
    }
    keep_tail(block, frames);
}

// The true peak of the newest block. For a block put aside it is worked out now, on a temporary
// stream seeded with the saved tail, so the running streams are not disturbed. The result is kept,
// and a second call costs nothing. The maxima need no update, since the block was bounded by
// floor().
float BlockPeaks::last() {
    if (!pending_) return last_;
    pending_ = false;
    const std::size_t frames = pending_block_.size() / channels_;
    float peak = pending_sample_peak_;
    for (std::uint32_t c = 0; c < channels_; ++c) {
        dsp::TruePeakStream s;
        s.seed(pending_tail_[c].data(), kReach);
        peak = std::max(peak, s.add(pending_block_.data() + c, frames, channels_));
    }
    last_ = peak;
    return last_;
}

// Hands a reader its maximum and starts it again from 0. An unknown reader gets the last block's
// peak and is registered. If that was 0.9 and blocks of 0.4 and 0.6 follow, its next take gives
// 0.6, and one more with no block in between gives 0.
float BlockPeaks::take(std::uint64_t reader) {
    auto it = std::find_if(since_.begin(), since_.end(), [&](const auto& e) { return e.first == reader; });
    if (it != since_.end()) return std::exchange(it->second, 0.0f);
    const float v = last();
    since_.emplace_back(reader, 0.0f);
    return v;
}

// An entry left behind would go on holding floor() down, and blocks would be measured for a reader
// that no longer asks.
void BlockPeaks::drop(std::uint64_t reader) {
    std::erase_if(since_, [&](const auto& e) { return e.first == reader; });
}

// Readers stay registered at 0, so their next take covers only blocks after the reset. The streams
// and tails are left alone, and the next block still joins on to the samples before it.
void BlockPeaks::reset() {
    for (auto& [id, v] : since_) v = 0.0f;
    last_ = 0.0f;
    largest_ = 0.0f;
    pending_ = false;
}

std::string_view meter_point_id(MeterPoint p) { return kPoints[static_cast<std::size_t>(p)].id; }
std::string_view meter_point_label(MeterPoint p) { return kPoints[static_cast<std::size_t>(p)].label; }

// The match is exact, including case; any other text gives nullopt.
std::optional<MeterPoint> parse_meter_point(std::string_view text) {
    for (std::size_t i = 0; i < kPoints.size(); ++i)
        if (kPoints[i].id == text) return static_cast<MeterPoint>(i);
    return std::nullopt;
}

// The id is the reader's key in each point's peak list. The destructor removes it from all rows
// and takes their locks, so a reader must not be destroyed while a row's lock is held by the same
// thread.
PeakReader::PeakReader() : id_(g_next_reader.fetch_add(1)) {}
PeakReader::~PeakReader() { MeterBank::instance().drop_reader(id_); }

// The whole state of one point. The spectrum members are filled only where the point has a
// spectrum; elsewhere fft stays null and the buffers empty, so code must test info.spectrum before
// it uses them.
struct MeterBank::Row {
    explicit Row(const PointInfo& info) : info(info), peaks(info.channels), r128(info.channels, kR128Modes) {
        if (info.spectrum) {
            if (info.channels == 2) downmix.assign(kDownmix, 0.0f);
            history = SampleHistory(kHistory);
            window.resize(kHistory);
            // A Hann window in its periodic form, divided by the length and not by the length less
            // one. Its mean is exactly 0.5, which the level reference in report_point relies on.
            for (std::size_t n = 0; n < kHistory; ++n)
                window[n] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * n / kHistory));
            fft = std::make_unique<dsp::RealFft>(static_cast<int>(kHistory));
            smooth.fill(-120.0f);
            peak.fill(-120.0f);
            hold.fill(0.0f);
            // Band edges are spaced evenly in pitch: each is 1000^(1/64), about 1.114, times the
            // one before, starting at 20 Hz. Step 64 would reach 20 kHz.
            for (std::size_t i = 0; i < kSpectrumBands; ++i) {
                const double e0 = 20.0 * std::pow(1000.0, static_cast<double>(i) / 64.0);
                const double e1 = 20.0 * std::pow(1000.0, static_cast<double>(i + 1) / 64.0);
                auto clamp_bin = [](double v, std::size_t hi) {
                    // Negative values are raised to 0 before the cast, and the lowest bin allowed
                    // is 1, so DC never counts towards a band.
                    const auto b = static_cast<std::size_t>(std::max(v, 0.0));
                    return std::min<std::size_t>(std::max<std::size_t>(b, 1), hi);
                };
                // Both edges are rounded up and the range is half open, so a bin lying on an edge
                // belongs to the upper band alone.
                std::size_t lo = clamp_bin(std::ceil(e0 / kBinHz), 4096);
                std::size_t hi = clamp_bin(std::ceil(e1 / kBinHz), 4097);
                // Low bands can be narrower than a bin. Band 0 runs from 20 to 22.3 Hz, or bins
                // 3.41 to 3.80; both round up to 4 and the range is empty. It takes the bin
                // nearest its geometric centre instead, 3.60, hence {4, 5}. Neighbours may share a
                // bin this way: band 1 also gets {4, 5}.
                if (hi <= lo) {
                    lo = clamp_bin(std::round(std::sqrt(e0 * e1) / kBinHz), 4096);
                    hi = lo + 1;
                }
                bins[i] = {lo, hi};
            }
        }
    }
    float short_term() const { return lufs_or_floor(r128.short_term()); }
    float integrated() { return lufs_or_floor(gated_integrated()); }

    // The integrated loudness and the range each scan the meter's 10000 bins, and change
    // only when a 100 ms piece closes whose 400 ms (or 3 s) block passes the absolute
    // gate: readings in between (the analysis tick, the suite) and after pieces of
    // silence take the kept value.
    double gated_integrated() {
        if (integrated_stale) {
            integrated_kept = r128.integrated();
            integrated_stale = false;
        }
        return integrated_kept;
    }
    double gated_range() {
        if (range_stale) {
            range_kept = r128.range();
            range_stale = false;
        }
        return range_kept;
    }
    // Must follow the meter's own reset, since it reads the piece count the meter has then. With
    // an old count the next push would be compared with the wrong number.
    void forget_gated() {
        integrated_stale = range_stale = true;
        pieces_seen = r128.pieces();
    }
    // After the meter took a push. The blocks a piece closes are the meter's newest 400 ms
    // and 3 s, read back here: one well under the gate (-70 LUFS) was not counted. Where
    // more than one piece closed, only the last one's blocks are there to read.
    void note_pieces() {
        const std::size_t p = r128.pieces();
        if (p == pieces_seen) return;
        // With several pieces closed by one push, the earlier blocks can no longer be checked, so
        // both kept values are marked stale to be sure.
        const bool one = p == pieces_seen + 1;
        pieces_seen = p;
        // Half a unit below the gate, so that a block close to it is treated as counted. The cost
        // is at most a needless scan, never an outdated reading.
        constexpr double kUnderGate = -70.5;
        // Written as a negated comparison so that a NaN reading also marks the value stale. Minus
        // infinity, as from silence, is under the limit and keeps it.
        if (!one || !(r128.momentary() < kUnderGate)) integrated_stale = true;
        if (!one || !(r128.short_term() < kUnderGate)) range_stale = true;
    }

    // Everything a pushed block changes but the loudness meter, under the row's lock.
    void take(std::span<const float> samples, std::int64_t t);

    const PointInfo& info;
    BlockPeaks peaks;
    // Guards everything in the row that changes. info is constant and may be read without it.
    std::mutex m;
    dsp::R128Meter r128;
    bool integrated_stale = true, range_stale = true;
    std::size_t pieces_seen = 0;
    double integrated_kept = 0.0, range_kept = 0.0;
    // Whole frames since the last reset; report_point turns them into seconds.
    std::uint64_t frames = 0;
    // Running means of L*R, L*L and R*R, from which the correlation is formed.
    double lr = 0.0, ll = 0.0, rr = 0.0;
    std::vector<float> downmix;  // a stereo point's blocks, as the spectrum takes them
    SampleHistory history;
    std::vector<float> window;
    // Frames pushed since the last spectrum. At zero, report_point skips the transform and lets
    // the bands fall.
    std::uint64_t fresh = 0;
    std::unique_ptr<dsp::RealFft> fft;
    std::array<std::pair<std::size_t, std::size_t>, kSpectrumBands> bins{};
    std::array<float, kSpectrumBands> smooth{}, peak{}, hold{};
    // Kept per point and not per reader, as are the smoothed bands: everyone who asks for spectra
    // moves the same fall and hold along.
    std::optional<std::int64_t> last_spectrum_ns;
    std::optional<std::int64_t> last_push_ns;
};

MeterBank::MeterBank() : epoch_ns_(now_ns()) {
    for (std::size_t i = 0; i < kMeterPoints; ++i) rows_[i] = std::make_unique<Row>(kPoints[i]);
}

MeterBank::~MeterBank() = default;

MeterBank& MeterBank::instance() {
    // Never destroyed: threads of the process may push until its very end.
    static MeterBank* bank = new MeterBank();
    return *bank;
}

// Milliseconds since the bank was made; a clock reading before that moment gives 0 and not a huge
// unsigned number.
std::uint64_t MeterBank::now_ms() const {
    const std::int64_t d = now_ns() - epoch_ns_;
    return d > 0 ? static_cast<std::uint64_t>(d / 1'000'000) : 0;
}

// The loudness meter must already have taken the block, because note_pieces() looks at what that
// push closed. An empty block adds no samples but still renews last_push_ns, so the point goes on
// counting as live.
void MeterBank::Row::take(std::span<const float> samples, std::int64_t t) {
    note_pieces();
    const std::uint32_t ch = info.channels;
    const std::size_t n = samples.size() / ch;
    if (n > 0) {
        frames += n;
        peaks.add(samples);
    }
    if (info.correlation) {
        constexpr double alpha = 6.944203e-5;
        for (std::size_t f = 0; f < n; ++f) {
            const double L = samples[2 * f], R = samples[2 * f + 1];
            // Each frame moves a mean by alpha of its distance to the new product. All three use
            // the same alpha, so they cover the same stretch of sound and their ratio stays
            // meaningful.
            lr += alpha * (L * R - lr);
            ll += alpha * (L * L - ll);
            rr += alpha * (R * R - rr);
        }
    }
    if (info.spectrum) {
        if (ch == 2) {
            // The mean of left and right goes through a fixed buffer, so a block of any length
            // needs no allocation under the lock. 2500 frames pass as 1024, 1024 and 452.
            for (std::size_t f0 = 0; f0 < n; f0 += kDownmix) {
                const std::size_t run = std::min(kDownmix, n - f0);
                for (std::size_t f = 0; f < run; ++f)
                    downmix[f] = (samples[2 * (f0 + f)] + samples[2 * (f0 + f) + 1]) * 0.5f;
                history.push(std::span<const float>(downmix).first(run));
            }
        } else {
            history.push(samples.first(n));
        }
        fresh += n;
    }
    last_push_ns = t;
}

void MeterBank::push_block(MeterPoint point, std::span<const float> samples) {
    Row& r = *rows_[static_cast<std::size_t>(point)];
    const std::size_t frames = samples.size() / r.info.channels;
    std::unique_lock g(r.m);
    if (frames > 0) r.r128.add(samples.first(frames * r.info.channels));
    r.take(samples, now_ns());
    g.unlock();
    // After the row is written, so a woken suite reads this block.
    note_meter_activity();
}

void MeterBank::push_pair(MeterPoint a, std::span<const float> xa, MeterPoint b, std::span<const float> xb) {
    // The same row twice would mean locking one mutex twice from one thread. The blocks are taken
    // one after the other instead.
    if (a == b) {
        push_block(a, xa);
        push_block(b, xb);
        return;
    }
    Row& ra = *rows_[static_cast<std::size_t>(a)];
    Row& rb = *rows_[static_cast<std::size_t>(b)];
    std::unique_lock ga(ra.m, std::defer_lock), gb(rb.m, std::defer_lock);
    // Takes both locks without a fixed order and without deadlock, even if another thread pushes
    // the same two points the other way round.
    std::lock(ga, gb);
    // Both meters' filters side by side, each as it would run alone.
    dsp::R128Meter::add_pair(ra.r128, xa.first(xa.size() / ra.info.channels * ra.info.channels), rb.r128,
                             xb.first(xb.size() / rb.info.channels * rb.info.channels));
    const std::int64_t t = now_ns();
    ra.take(xa, t);
    rb.take(xb, t);
    ga.unlock();
    gb.unlock();
    note_meter_activity();
}

// All three values come from one hold of the lock, so they belong to the same block. The peak is
// the newest block's and may be worked out only here.
RowReading MeterBank::read_row(MeterPoint point) {
    Row& r = *rows_[static_cast<std::size_t>(point)];
    std::lock_guard g(r.m);
    return RowReading{r.short_term(), r.integrated(), db_floor(r.peaks.last())};
}

// A value only while the point is live, with a push less than a second ago, and above the floor.
// The comparison with -100 is exact because lufs_or_floor returns that very constant.
std::optional<float> MeterBank::short_term_live(MeterPoint point) {
    Row& r = *rows_[static_cast<std::size_t>(point)];
    std::lock_guard g(r.m);
    if (!r.last_push_ns || now_ns() - *r.last_push_ns >= 1'000'000'000) return std::nullopt;
    const float st = r.short_term();
    if (st == -100.0f) return std::nullopt;
    return st;
}

// Without a point every row is reset, one lock at a time, so another thread may see some rows
// cleared before others. The spectrum state and last push time are kept: the point stays live and
// its bands carry on.
void MeterBank::reset(std::optional<MeterPoint> point) {
    for (std::size_t i = 0; i < kMeterPoints; ++i) {
        if (point && static_cast<std::size_t>(*point) != i) continue;
        Row& r = *rows_[i];
        std::lock_guard g(r.m);
        r.r128.reset();
        r.forget_gated();
        r.frames = 0;
        r.peaks.reset();
        r.lr = r.ll = r.rr = 0.0;
    }
    note_meter_activity();
}

namespace {

// Lets a reader sleep until a meter changes. count only grows; waiters lets a push skip the mutex
// and the wake-up when nobody is asleep, which keeps the usual push cheap.
struct Activity {
    std::atomic<std::uint64_t> count{0};
    std::atomic<int> waiters{0};
    std::mutex m;
    std::condition_variable cv;
    std::atomic<std::int64_t> quiet{-1};  // the count the suite went quiet at, or -1
};

Activity& activity() {
    static Activity* a = new Activity();  // lives as long as the bank
    return *a;
}

}  // namespace

std::uint64_t meter_activity() { return activity().count.load(); }

void note_meter_activity() {
    auto& a = activity();
    // Must come before the look at waiters. In the other order a waiter could register and check
    // the old count in between, then sleep through this change.
    a.count.fetch_add(1);
    // Both sides use sequentially consistent order: a waiter that registered after this
    // load sees the new count in its condition.
    if (a.waiters.load() == 0) return;
    { std::lock_guard g(a.m); }
    // Taking and releasing the mutex first closes the gap between a waiter's check and its sleep.
    // The waiter holds the mutex through that gap, so this call cannot fall into it and be lost.
    a.cv.notify_all();
}

// Returns once the count differs from seen, at once if it already does: seen 7 with a count of 8
// does not sleep. Take seen before reading the meters, so that a push during the reading ends the
// next wait.
void wait_for_meter_activity(std::uint64_t seen) {
    auto& a = activity();
    std::unique_lock lk(a.m);
    // Registered before the condition is first checked, the counterpart of the order in
    // note_meter_activity().
    a.waiters.fetch_add(1);
    platform::clock().wait_until(lk, a.cv, platform::SteadyTime::max(), [&] { return a.count.load() != seen; });
    a.waiters.fetch_sub(1);
}

void note_suite_quiet(std::optional<std::uint64_t> seen) {
    activity().quiet.store(seen ? static_cast<std::int64_t>(*seen) : -1);
}

// Reading also clears the note, so one note is handed out at most once.
std::optional<std::uint64_t> take_suite_quiet() {
    const std::int64_t q = activity().quiet.exchange(-1);
    if (q < 0) return std::nullopt;
    return static_cast<std::uint64_t>(q);
}

// A reader may have taken peaks from several points, so every row is searched, each under its own
// lock.
void MeterBank::drop_reader(std::uint64_t id) {
    for (auto& row : rows_) {
        std::lock_guard g(row->m);
        row->peaks.drop(id);
    }
}

void reset_loudness_meters(std::optional<MeterPoint> point) { MeterBank::instance().reset(point); }

// Not a plain read: it empties the reader's peak and moves the spectrum's fall and hold on to now.
// now must come from the same clock as the push times.
SuitePoint MeterBank::report_point(MeterPoint point, bool spectra, std::int64_t now, const PeakReader* reader) {
    Row& r = *rows_[static_cast<std::size_t>(point)];
    SuitePoint s;
    s.point = std::string(r.info.id);
    s.label = std::string(r.info.label);
    s.channels = r.info.channels;
    std::lock_guard g(r.m);

    // A clock that went backwards counts as live.
    s.live = r.last_push_ns && (now < *r.last_push_ns || now - *r.last_push_ns < 1'000'000'000);
    if (s.live) {
        s.momentary = lufs_or_floor(r.r128.momentary());
        s.shortTerm = r.short_term();
    }
    // Reported even when the point is no longer live, since it describes the whole run since the
    // reset. The range is given only along with an integrated value.
    if (const double v = r.gated_integrated(); std::isfinite(v) && v > -100.0) {
        s.integrated = static_cast<float>(v);
        if (const double lra = r.gated_range(); std::isfinite(lra)) s.lra = static_cast<float>(lra);
    }
    s.truePeakMax = db_floor(r.peaks.largest());
    // This reader's largest block true peak since its previous report; a new reader
    // starts from the last block.
    if (reader) s.truePeak = db_floor(r.peaks.take(reader->id()));
    s.seconds = static_cast<float>(static_cast<double>(r.frames) / kRate);

    if (r.info.correlation && s.live) {
        // A mean square of 1e-8 is -80 dB. With both sides below it there is no correlation to
        // report; with one below, it is 0. Otherwise equal channels give 1 and inverted ones -1,
        // and the clamp takes off rounding beyond that.
        const bool l_quiet = r.ll < 1e-8, r_quiet = r.rr < 1e-8;
        if (l_quiet && r_quiet) s.correlation.reset();
        else if (l_quiet || r_quiet) s.correlation = 0.0f;
        else s.correlation = static_cast<float>(std::clamp(r.lr / std::sqrt(r.ll * r.rr), -1.0, 1.0));
    }

    if (spectra && r.info.spectrum) {
        // The first report has no earlier one to measure from and assumes 0.1 s. A clock that went
        // backwards gives 0, so nothing falls.
        double dt = 0.1;
        if (r.last_spectrum_ns) dt = now < *r.last_spectrum_ns ? 0.0 : static_cast<double>(now - *r.last_spectrum_ns) / 1e9;
        r.last_spectrum_ns = now;
        // After a long pause the bands and peaks move by one second's worth at most.
        const double dtp = std::min(dt, 1.0);
        std::array<float, kSpectrumBands> fresh_levels;
        // Without new samples the bands head for this level and fade out, where otherwise the last
        // picture would stand still.
        fresh_levels.fill(-120.0f);
        if (r.fresh > 0) {
            r.fresh = 0;
            // The newest 8192 samples, oldest first.
            r.history.windowed(r.window.data(), r.fft->time());
            r.fft->forward();
            const auto* f = r.fft->freq();
            for (std::size_t b = 0; b < kSpectrumBands; ++b) {
                double p = -1.0;
                for (std::size_t k = r.bins[b].first; k < r.bins[b].second; ++k)
                    p = std::max(p, static_cast<double>(std::norm(f[k])));
                // Each band has at least one bin, so p stays at -1 only if all its bins were NaN;
                // the band then keeps -120.
                if (p < 0.0) continue;
                // Full scale is 0 dB: a sine of amplitude 1 through the window peaks at 8192 * 0.5
                // / 2 = 2048. The lower limit 1e-12 is -120 dB and keeps the logarithm off zero.
                const double lvl = 10.0 * std::log10(std::max(p / (2048.0 * 2048.0), 1e-12));
                fresh_levels[b] = static_cast<float>(std::clamp(lvl, -120.0, 20.0));
            }
        }
        // The share of the gap closed in dtp seconds: 0.206 for 0.1 s and 0.9 for 1 s. As a power
        // of the time, it gives the same fall however often reports are made.
        const auto fall = static_cast<float>(1.0 - std::pow(0.1, dtp));
        std::vector<float> sm(kSpectrumBands), pk(kSpectrumBands);
        for (std::size_t b = 0; b < kSpectrumBands; ++b) {
            float& s_ = r.smooth[b];
            const float n = fresh_levels[b];
            // Rises at once and falls gradually: from -20 towards -120 after 0.1 s it reads about
            // -40.6.
            s_ = n > s_ ? n : s_ + (n - s_) * fall;
            if (s_ >= r.peak[b]) {
                r.peak[b] = s_;
                r.hold[b] = 0.0f;
            } else {
                r.hold[b] += static_cast<float>(dtp);
                // The peak stands for 1.5 s, then sinks at 20 dB a second, 2 dB for a report every
                // 0.1 s, but never below the band itself.
                if (r.hold[b] > 1.5f) r.peak[b] = std::max(r.peak[b] - static_cast<float>(20.0 * dtp), s_);
            }
            // Only the reported copies are rounded. Rounding the kept state would swallow small
            // steps of the fall.
            sm[b] = round1(s_);
            pk[b] = round1(r.peak[b]);
        }
        s.spectrum = std::move(sm);
        s.spectrumPeak = std::move(pk);
    }
    return s;
}

void publish_metering_parts() {
    // Gives only the point chosen as the readout, and nothing before the first readout or when
    // that point is not in its list. The function captures nothing and asks for the latest readout
    // each time it runs.
    shell::set_status_part("loudness", []() -> std::optional<nlohmann::json> {
        auto r = last_loudness_readout();
        if (!r) return std::nullopt;
        for (const auto& p : r->points)
            if (p.point == r->readout) return serialize_loudness_point(p);
        return std::nullopt;
    });
    // The state part carries the complete readout with all its points, unlike the status part
    // above.
    shell::set_state_part("loudness", []() -> std::optional<nlohmann::json> {
        auto r = last_loudness_readout();
        if (!r) return std::nullopt;
        return serialize_loudness_readout(*r);
    });
}

}  // namespace bnk::engine
