/*
 * Turns meter JSON into Meters records and carries such records to a consumer without blocking.
 * Field tables tie JSON names to struct members, and read_meters_json parses through them. A
 * thread-local pair, set and restored by MetersDelivery, lets meters_of_payload skip parsing
 * inside a delivery. producer_on_meters_event joins the two halves: it gets a record either way,
 * then pushes a copy into a lock-free ring. Sender and receiver share that ring through a
 * shared_ptr, so it outlives whichever end goes first.
 */
#include "engine/metering/meters_reader.hpp"

#include "json/reader_record.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <iterator>

namespace bnk::engine {

namespace {
using json::field;
constexpr auto Req = json::Presence::Required;
constexpr auto Def = json::Presence::Defaulted;
constexpr auto Opt = json::Presence::ObjectOptional;
}  // namespace

const json::RecordDesc<TunerMeter>& record_descriptor(std::type_identity<TunerMeter>) {
    static const json::FieldDesc<TunerMeter> fields[] = {
        field<&TunerMeter::voiced>("voiced", Req),
        field<&TunerMeter::hz>("hz", Req),
        field<&TunerMeter::note>("note", Opt),
        field<&TunerMeter::midi>("midi", Req),
        field<&TunerMeter::cents>("cents", Req),
        field<&TunerMeter::clarity>("clarity", Req),
        field<&TunerMeter::target>("target", Opt),
        field<&TunerMeter::targetMidi>("targetMidi", Opt),
        field<&TunerMeter::correctionCents>("correctionCents", Req),
        field<&TunerMeter::harmony>("harmony", Def),
    };
    // The count in this text is written by hand, so it has to change together with the table
    // above.
    static const json::RecordDesc<TunerMeter> desc{"struct TunerMeter", "struct TunerMeter with 10 elements",
                                                   [] { return TunerMeter{}; }, fields};
    return desc;
}

const json::RecordDesc<GainReduction>& record_descriptor(std::type_identity<GainReduction>) {
    static const json::FieldDesc<GainReduction> fields[] = {
        field<&GainReduction::gate>("gate", Req),
        field<&GainReduction::compressor>("compressor", Req),
        field<&GainReduction::deesser>("deesser", Req),
        field<&GainReduction::limiter>("limiter", Req),
    };
    static const json::RecordDesc<GainReduction> desc{"struct GainReduction", "struct GainReduction with 4 elements",
                                                      [] { return GainReduction{}; }, fields};
    return desc;
}

const json::RecordDesc<Meters>& record_descriptor(std::type_identity<Meters>) {
    // A float field added to this table also needs a place in meters_read_back, or a NaN in it
    // would pass there.
    static const json::FieldDesc<Meters> fields[] = {
        field<&Meters::peakIn>("peakIn", Req),
        field<&Meters::rmsIn>("rmsIn", Req),
        field<&Meters::peakOut>("peakOut", Req),
        field<&Meters::rmsOut>("rmsOut", Req),
        field<&Meters::lufsShort>("lufsShort", Req),
        field<&Meters::lufsIntegrated>("lufsIntegrated", Req),
        field<&Meters::truePeakOut>("truePeakOut", Req),
        field<&Meters::gateOpen>("gateOpen", Req),
        field<&Meters::gainDb>("gainDb", Req),
        field<&Meters::gainReductionDb>("gainReductionDb", Req),
        field<&Meters::noiseFloorDb>("noiseFloorDb", Req),
        field<&Meters::cpuPercent>("cpuPercent", Req),
        field<&Meters::xruns>("xruns", Req),
        field<&Meters::spectrum>("spectrum", Req),
        field<&Meters::spectralTilt>("spectralTilt", Def),
        field<&Meters::sibilance>("sibilance", Def),
        field<&Meters::plosivesPerS>("plosivesPerS", Def),
        field<&Meters::proximityDb>("proximityDb", Def),
        field<&Meters::clipCount>("clipCount", Def),
        field<&Meters::speechActive>("speechActive", Def),
        field<&Meters::speechRmsDb>("speechRmsDb", Def),
        field<&Meters::stageUs>("stageUs", Def),
        field<&Meters::totalUs>("totalUs", Def),
        field<&Meters::abMatchDb>("abMatchDb", Def),
        field<&Meters::monitorRaw>("monitorRaw", Def),
        field<&Meters::aecOn>("aecOn", Def),
        field<&Meters::aecRef>("aecRef", Def),
        field<&Meters::tuner>("tuner", Def),
        field<&Meters::gr>("gr", Def),
        field<&Meters::compareTrimDb>("compareTrimDb", Def),
    };
    static const json::RecordDesc<Meters> desc{"struct Meters", "struct Meters with 30 elements",
                                               [] { return Meters{}; }, fields};
    return desc;
}

Result<Meters> read_meters_json(std::string_view payload) {
    auto r = json::read_text_document<Meters>(payload, [](json::TextReader& t) { return json::Codec<Meters>::text(t); });
    if (!r) return fail(r.error().text());
    return std::move(*r);
}

bool meters_read_back(const Meters& m) {
    const auto fin = [](float v) { return std::isfinite(v); };
    const auto all = [&](const std::vector<float>& v) { return std::all_of(v.begin(), v.end(), fin); };
    // Named one by one, since nothing ties this list to the field table. The two after-chain
    // values are left out because the text does not carry them, so a NaN there does not refuse the
    // record.
    const float top[] = {m.peakIn,        m.rmsIn,      m.peakOut,      m.rmsOut,      m.lufsShort,   m.lufsIntegrated,
                         m.truePeakOut,   m.gainDb,     m.gainReductionDb, m.noiseFloorDb, m.cpuPercent, m.spectralTilt,
                         m.sibilance,     m.plosivesPerS, m.proximityDb, m.speechRmsDb, m.totalUs,     m.abMatchDb,
                         m.compareTrimDb, m.gr.gate,    m.gr.compressor, m.gr.deesser, m.gr.limiter};
    // An empty vector passes, as all_of over nothing is true.
    if (!std::all_of(std::begin(top), std::end(top), fin) || !all(m.spectrum) || !all(m.stageUs)) return false;
    if (!m.tuner) return true;
    const TunerMeter& t = *m.tuner;
    return fin(t.hz) && fin(t.midi) && fin(t.cents) && fin(t.clarity) && fin(t.correctionCents);
}

namespace {
// The delivery in progress on this thread.
thread_local const Meters* t_record = nullptr;
thread_local std::string_view t_payload;
}  // namespace

// Saves the outer delivery, so one started inside a listener hides it and then brings it back.
// Nested deliveries must end in reverse order on the thread that began them, as scoped objects do.
MetersDelivery::MetersDelivery(const Meters& record, std::string_view payload)
    : prev_record_(t_record), prev_payload_(t_payload) {
    t_record = &record;
    t_payload = payload;
}

MetersDelivery::~MetersDelivery() {
    t_record = prev_record_;
    t_payload = prev_payload_;
}

const Meters* delivered_meters(std::string_view payload) {
    // Compares address and length, not characters: an equal text copied elsewhere misses and gets
    // parsed.
    if (!t_record || payload.data() != t_payload.data() || payload.size() != t_payload.size()) return nullptr;
    return t_record;
}

const Meters* meters_of_payload(std::string_view payload, Meters& scratch) {
    // A delivered record that fails the check gives null at once, with no try at the text.
    if (const Meters* m = delivered_meters(payload)) return meters_read_back(*m) ? m : nullptr;
    Result<Meters> read = read_meters_json(payload);
    if (!read) return nullptr;
    // Written only after a good read; the returned pointer is valid as long as the caller's
    // scratch.
    scratch = std::move(*read);
    return &scratch;
}

// ---- channel ------------------------------------------------------------------------------
// A bounded multi-producer multi-consumer queue (one sequence number per cell), so that
// an offer is a few atomic steps and never waits for a lock held elsewhere.

namespace detail {

class MetersQueue {
public:
    // Rounds up to a power of two so that pos & mask_ can stand for a remainder: 5 gives 8 cells
    // and mask 7, while 0 or 1 gives 2 cells.
    explicit MetersQueue(std::size_t capacity)
        : mask_(std::bit_ceil(capacity < 2 ? std::size_t{2} : capacity) - 1), cells_(mask_ + 1) {
        // Cell i starts out ready for push number i. Relaxed stores are enough, as no other thread
        // has the queue yet.
        for (std::size_t i = 0; i <= mask_; ++i) cells_[i].seq.store(i, std::memory_order_relaxed);
    }

    // Moves from the reference only once a cell is claimed, so after false the caller still holds
    // the whole record.
    bool try_push(Meters& record) {
        std::size_t pos = tail_.load(std::memory_order_relaxed);
        for (;;) {
            Cell& c = cells_[pos & mask_];
            const std::size_t seq = c.seq.load(std::memory_order_acquire);
            // Zero means the cell is free for this position, negative that it has not been freed
            // since the last lap, positive that another producer was faster. With 4 cells, cell 1
            // reads 2 after push 1; push 5 then finds 2 - 5 = -3 and reports full.
            const auto dif = static_cast<std::ptrdiff_t>(seq) - static_cast<std::ptrdiff_t>(pos);
            if (dif == 0) {
                if (tail_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
                    c.value.emplace(std::move(record));
                    // Must come after the value is in place: the release pairs with the acquire in
                    // try_pop, which takes the cell only at pos + 1.
                    c.seq.store(pos + 1, std::memory_order_release);
                    return true;
                }
            } else if (dif < 0) {
                return false;
            } else {
                pos = tail_.load(std::memory_order_relaxed);
            }
        }
    }

    std::optional<Meters> try_pop() {
        std::size_t pos = head_.load(std::memory_order_relaxed);
        for (;;) {
            Cell& c = cells_[pos & mask_];
            const std::size_t seq = c.seq.load(std::memory_order_acquire);
            const auto dif = static_cast<std::ptrdiff_t>(seq) - static_cast<std::ptrdiff_t>(pos + 1);
            if (dif == 0) {
                if (head_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
                    std::optional<Meters> out = std::move(c.value);
                    // A moved-from optional still holds a value, so it is emptied before the cell
                    // is offered again.
                    c.value.reset();
                    // Frees the cell for the next lap: with 4 cells, pop 1 leaves 5, the number
                    // push 5 looks for.
                    c.seq.store(pos + mask_ + 1, std::memory_order_release);
                    return out;
                }
            } else if (dif < 0) {
                // A push that has claimed its cell but not yet published it looks the same as
                // empty.
                return std::nullopt;
            } else {
                pos = head_.load(std::memory_order_relaxed);
            }
        }
    }

    std::atomic<bool> receiver_alive{true};

private:
    struct Cell {
        std::atomic<std::size_t> seq{0};
        std::optional<Meters> value;
    };
    // Declared before cells_, whose size the constructor computes from it.
    const std::size_t mask_;
    std::vector<Cell> cells_;
    alignas(64) std::atomic<std::size_t> tail_{0};
    alignas(64) std::atomic<std::size_t> head_{0};
};

}  // namespace detail

std::optional<Meters> MetersSender::offer(Meters record) const {
    if (!queue_ || !queue_->receiver_alive.load(std::memory_order_acquire)) return record;
    if (!queue_->try_push(record)) return record;
    return std::nullopt;
}

MetersReceiver::~MetersReceiver() {
    // A moved-from receiver has no queue, so its end leaves the channel open for the one that took
    // over.
    if (queue_) queue_->receiver_alive.store(false, std::memory_order_release);
}

std::optional<Meters> MetersReceiver::try_receive() { return queue_ ? queue_->try_pop() : std::nullopt; }

MetersChannel make_meters_channel(std::size_t capacity) {
    auto q = std::make_shared<detail::MetersQueue>(capacity);
    return MetersChannel{MetersSender(q), MetersReceiver(q)};
}

bool producer_on_meters_event(const MetersSender& sender, std::string_view payload) {
    Meters scratch;
    const Meters* m = meters_of_payload(payload, scratch);
    // Offers a copy, as m may point at the delivered record, which is const and belongs to the
    // delivering side.
    return m && !sender.offer(*m).has_value();
}

}  // namespace bnk::engine
