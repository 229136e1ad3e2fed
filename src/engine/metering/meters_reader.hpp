#pragma once
// The engine's meter reading as the payload of "engine:meters" carries it, its reader,
// and the AI producer's meter feed: a bounded channel whose sender never waits.
#include "result.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace bnk::json {
template <class R>
struct RecordDesc;
}  // namespace bnk::json

namespace bnk::engine {

struct TunerMeter {
    bool voiced = false;
    float hz = 0.0f;
    std::optional<std::string> note;
    float midi = 0.0f;
    float cents = 0.0f;
    float clarity = 0.0f;
    std::optional<std::string> target;
    std::optional<std::int32_t> targetMidi;
    float correctionCents = 0.0f;
    std::vector<std::optional<std::string>> harmony;
    bool operator==(const TunerMeter&) const = default;
};

struct GainReduction {
    float gate = 0.0f;
    float compressor = 0.0f;
    float deesser = 0.0f;
    float limiter = 0.0f;
    bool operator==(const GainReduction&) const = default;
};

// A level the meters have not measured (the noise floor, the speech level, a loudness)
// reads -100 in the record; a reader takes anything at or below -99 as none.
inline constexpr float kUnmeasuredDb = -100.0f;
constexpr bool measured_db(float db) { return db > -99.0f; }

struct Meters {
    float peakIn = 0.0f;
    float rmsIn = 0.0f;
    float peakOut = 0.0f;
    float rmsOut = 0.0f;
    float lufsShort = 0.0f;
    float lufsIntegrated = 0.0f;
    float truePeakOut = 0.0f;
    bool gateOpen = false;
    float gainDb = 0.0f;
    float gainReductionDb = 0.0f;
    float noiseFloorDb = 0.0f;
    float cpuPercent = 0.0f;
    std::uint64_t xruns = 0;
    std::vector<float> spectrum;
    float spectralTilt = 0.0f;
    float sibilance = 0.0f;
    float plosivesPerS = 0.0f;
    float proximityDb = 0.0f;
    std::uint64_t clipCount = 0;
    bool speechActive = false;
    float speechRmsDb = -100.0f;
    std::vector<float> stageUs;
    float totalUs = 0.0f;
    float abMatchDb = 0.0f;
    bool monitorRaw = false;
    bool aecOn = false;
    bool aecRef = false;
    std::optional<TunerMeter> tuner;
    GainReduction gr;
    float compareTrimDb = 0.0f;
    // Sibilance and plosives measured after the chain, where the de-esser and the
    // high-pass act (the two above are the voice as captured). The in-process listeners
    // get them with the record (delivered_meters); the event's text leaves them out, so
    // a record read from text has them at 0.
    float sibilanceOut = 0.0f;
    float plosivesOutPerS = 0.0f;
    bool operator==(const Meters&) const = default;
};

// Reads a whole payload: one record (object or array form), then only white space.
Result<Meters> read_meters_json(std::string_view payload);

// Whether read_meters_json takes the record back from its own text: every float in it is
// finite (the writer puts null for the others, which no float field reads).
bool meters_read_back(const Meters& m);

// The meter emitter hands each listener of "engine:meters" the record its payload was
// written from, so none of them parses that text again. While a delivery is in scope,
// delivered_meters answers the record for that very payload (the same characters at the
// same address, on the delivering thread); any other payload, such as one a test or
// another sender emits, gets null and is read from its text.
class MetersDelivery {
public:
    MetersDelivery(const Meters& record, std::string_view payload);
    ~MetersDelivery();
    MetersDelivery(const MetersDelivery&) = delete;
    MetersDelivery& operator=(const MetersDelivery&) = delete;

private:
    const Meters* prev_record_;
    std::string_view prev_payload_;
};
const Meters* delivered_meters(std::string_view payload);
// The whole record of a payload: the delivered one, else the payload read into `scratch`;
// null where the text (or the delivered record's own text) would not read back.
const Meters* meters_of_payload(std::string_view payload, Meters& scratch);

// The records' descriptors, for the reader above and the event's writer.
const json::RecordDesc<TunerMeter>& record_descriptor(std::type_identity<TunerMeter>);
const json::RecordDesc<GainReduction>& record_descriptor(std::type_identity<GainReduction>);
const json::RecordDesc<Meters>& record_descriptor(std::type_identity<Meters>);

namespace detail {
class MetersQueue;
}

// The sending side of a bounded channel of meter records. Offering never waits: when
// the channel is full or the receiver is gone the record is handed back.
class MetersSender {
public:
    MetersSender() = default;
    explicit MetersSender(std::shared_ptr<detail::MetersQueue> queue) : queue_(std::move(queue)) {}
    std::optional<Meters> offer(Meters record) const;

private:
    std::shared_ptr<detail::MetersQueue> queue_;
};

class MetersReceiver {
public:
    explicit MetersReceiver(std::shared_ptr<detail::MetersQueue> queue) : queue_(std::move(queue)) {}
    ~MetersReceiver();
    MetersReceiver(MetersReceiver&&) = default;
    MetersReceiver& operator=(MetersReceiver&&) = default;

    std::optional<Meters> try_receive();

private:
    std::shared_ptr<detail::MetersQueue> queue_;
};

struct MetersChannel {
    MetersSender sender;
    MetersReceiver receiver;
};
MetersChannel make_meters_channel(std::size_t capacity);

// The producer's listener on "engine:meters": reads the payload and offers the record;
// a payload that does not read, a full channel or a gone receiver drop it silently.
// Answers whether the record was taken.
bool producer_on_meters_event(const MetersSender& sender, std::string_view payload);

}  // namespace bnk::engine
