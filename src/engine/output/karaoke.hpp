#pragma once
// The karaoke bus: the speakers side of the exchange with the karaoke worker. Each
// block of the source thread is sent to the worker; what the worker returns replaces
// the block (crossfaded) or is added to it. The places where the worker finds its ends
// of the queues, and the sing recorder's music tap, are process-wide.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>

#include "engine/output/source.hpp"
#include "result.hpp"
#include "rt/spsc_ring.hpp"

namespace bnk::engine::output {

inline constexpr std::size_t kKaraokeBlockSamples = 960;  // 480 stereo frames
inline constexpr std::size_t kKaraokeQueueBlocks = 96;
inline constexpr std::size_t kKaraokeTapInEntries = 4;
inline constexpr std::size_t kKaraokeTapBackEntries = 5;

struct KaraokeBlock {
    std::array<float, kKaraokeBlockSamples> samples{};
    std::uint32_t run_id = 0;
};

// Shared with the karaoke worker; every field atomic.
struct KaraokeBusShared {
    std::atomic<std::uint8_t> mode{0};  // 0 off, 2 add, anything else replace
    std::atomic<std::uint32_t> run_id{0};
    std::atomic<std::uint32_t> target_depth{2};
    std::atomic<std::uint32_t> ack_run_id{0};
    std::atomic<float> return_peak{0.0f};
    std::atomic<std::uint64_t> blocks{0};
    std::atomic<std::uint64_t> underruns{0};
    std::atomic<std::uint64_t> overflow_drops{0};
    std::atomic<std::uint64_t> send_drops{0};
    // Set while a speakers chain runs with a bus.
    std::atomic<bool> speakers_present{false};
};

// The worker's ends of one bus.
struct KaraokeWorkerEnds {
    rt::SpscConsumer<KaraokeBlock> sent;        // blocks the chain sends
    rt::SpscProducer<KaraokeBlock> returned;    // blocks the worker gives back
    rt::SpscProducer<rt::SampleWriter> tap_in;  // new subscriber tap rings
    rt::SpscConsumer<rt::SampleWriter> tap_back;  // replaced tap rings come back here
};

// The karaoke module's places, behind two locks.
struct KaraokeBusSlots {
    std::mutex ends_m;
    std::optional<KaraokeWorkerEnds> ends;
    // Counts the chain starts (ends lock): a feed handed to an earlier chain is gone.
    std::uint64_t epoch = 0;
    std::mutex shared_m;
    std::shared_ptr<KaraokeBusShared> shared;
};
KaraokeBusSlots& karaoke_bus_slots();

// The sing recorder's music tap: while `on`, each returned karaoke block is appended to
// `ring` as one record; a taken try-lock or a full ring drops it and counts the drop.
struct SingMusicRecord {
    float samples[kKaraokeBlockSamples];
    std::uint64_t seq;
    std::uint64_t time_ns;
};
static_assert(sizeof(SingMusicRecord) == 3856);
struct SingMusicTap {
    std::atomic<bool> on{false};
    std::atomic<bool> busy{false};  // the producer's try-lock
    std::atomic<rt::SpscRing<SingMusicRecord>*> ring{nullptr};
    std::atomic<std::uint64_t> seq{0};
    std::atomic<std::uint64_t> drops{0};
    // The recorder's reference instant in steady nanoseconds; 0 while unset.
    std::atomic<std::int64_t> reference_ns{0};
};
SingMusicTap& sing_music_tap();

// The source thread's end.
class KaraokeBus final : public SpeakersKaraokeBus {
public:
    KaraokeBus(std::shared_ptr<KaraokeBusShared> shared, rt::SpscProducer<KaraokeBlock> send,
               rt::SpscConsumer<KaraokeBlock> ret, rt::SpscConsumer<rt::SampleWriter> tap_in,
               rt::SpscProducer<rt::SampleWriter> tap_back);
    void process(std::span<float> left, std::span<float> right) noexcept override;

private:
    bool next_current(KaraokeBlock& out) noexcept;

    std::shared_ptr<KaraokeBusShared> shared_;
    rt::SpscProducer<KaraokeBlock> send_;
    rt::SpscConsumer<KaraokeBlock> ret_;
    rt::SpscConsumer<rt::SampleWriter> tap_in_;
    rt::SpscProducer<rt::SampleWriter> tap_back_;
    rt::SampleWriter tap_;
    std::uint32_t run_ = 0;
    std::uint32_t stamp_ = 0;
    std::uint32_t misses_ = 0;
    std::uint64_t count_ = 0;
    float fade_ = 0.0f;
    std::uint8_t run_mode_ = 0;
    KaraokeBlock out_{};
    KaraokeBlock scratch_{};
    KaraokeBlock returned_{};
};

// The chain start's step: makes the queues, hands the worker its ends, advances the run
// and marks the chain present. The bus goes to the source thread.
std::unique_ptr<KaraokeBus> create_karaoke_bus();
// The chain stop's step: the worker's ends are emptied and the chain is no longer present.
void withdraw_karaoke_bus();

// Hands the chain a ring that receives what its karaoke bus plays (an empty writer
// detaches the current one). Rings the chain handed back are released here, never on
// the audio thread.
inline constexpr std::string_view kSpeakersNotRunning = "The speakers chain is not running";
inline constexpr std::string_view kSpeakersFeedsBusy = "the speakers chain is not taking feeds right now";
Status speakers_push_feed(rt::SampleWriter feed);
// Which chain start the feeds now go to.
std::uint64_t speakers_feed_epoch();

}  // namespace bnk::engine::output
