#pragma once
// What the co-host capture threads, the audio thread and the measuring thread share
// without locks: the capture FIFO, the packet clock, the co-host parameter block and
// the meters record. The instrument input reuses the FIFO and the packet clock.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "engine/params/dsp_params.hpp"
#include "rt/spsc_ring.hpp"

namespace bnk::engine::cohost {

inline constexpr std::size_t kBlock = 480;
inline constexpr std::size_t kGuests = 4;
inline constexpr std::size_t kChannels = kGuests + 1;  // host, then guests 1 to 4
inline constexpr std::uint32_t kMaxAlignDelay = 1920;   // 40 ms
inline constexpr std::size_t kAlignRing = 2401;         // largest delay plus a block, plus one

// Microseconds since the process clock origin (taken on the first call) on the
// platform clock; never 0 after the origin, so 0 can mean "no packet yet".
std::uint64_t process_clock_us();

// A single-producer single-consumer ring of mono float samples between a capture
// thread and the audio thread: 24000 samples (0.5 s), positions modulo twice that.
struct CaptureFifo {
    static constexpr std::size_t kCapacity = 24000;

    // The capture side: writes a packet whole or drops it whole.
    class Producer {
    public:
        Producer() = default;
        explicit Producer(rt::SampleWriter w) : w_(std::move(w)) {}
        // True when all samples went in; a packet larger than the free room is dropped.
        bool push_whole(std::span<const float> samples) noexcept {
            if (w_.free_space() < samples.size()) return false;
            w_.push(samples);
            return true;
        }
        std::size_t free_space() const noexcept { return w_.free_space(); }
        explicit operator bool() const noexcept { return static_cast<bool>(w_); }

    private:
        rt::SampleWriter w_;
    };

    // The audio side.
    class Consumer {
    public:
        Consumer() = default;
        explicit Consumer(rt::SampleReader r) : r_(std::move(r)) {}
        std::size_t pop(std::span<float> out) noexcept { return r_.pop(out); }
        std::size_t available() const noexcept { return r_.size(); }
        // Empties the ring (repeating while the producer keeps writing).
        void drain() noexcept {
            for (int guard = 0; guard < 16 && r_.skip(kCapacity) > 0; ++guard) {
            }
        }
        explicit operator bool() const noexcept { return static_cast<bool>(r_); }

    private:
        rt::SampleReader r_;
    };

    Producer producer;
    Consumer consumer;

    static CaptureFifo make() {
        auto ends = rt::make_sample_ring(kCapacity);
        return CaptureFifo{Producer(std::move(ends.producer)), Consumer(std::move(ends.consumer))};
    }
};

// Time of a capture thread's last packet (µs on the process clock, 0 = none yet) and
// its frame count; written by the capture thread, read by the drift correction.
struct PacketClock {
    std::atomic<std::uint64_t> time_us{0};
    std::atomic<std::uint64_t> frames{0};

    void store(std::uint64_t t, std::uint64_t n) noexcept {
        frames.store(n, std::memory_order_relaxed);
        time_us.store(t, std::memory_order_release);
    }
};

// The extra fill (samples) that a packet arrival adds to the FIFO reading: with a
// packet time, min(elapsed, F) - F/2 where F is the packet's frame count.
double packet_extra_fill(const PacketClock* clock, std::uint64_t now_us) noexcept;

// One guest's entry of the co-host parameter block.
struct CohostMicBlock {
    std::uint64_t delay = 0;       // alignment delay, samples
    std::uint64_t out_latency = 0;  // C + d + L, compared for changes only
    std::uint64_t c = 0;           // C, compared for changes only
    DspParams strip{};
    float weightDb = 0.0f;
    bool muted = false;
    bool voice = false;
    bool operator==(const CohostMicBlock&) const = default;
};

// The co-host parameter block the audio thread's stage reads.
struct CohostBlock {
    std::array<CohostMicBlock, kGuests> mics{};
    std::uint64_t host_delay = 0;
    std::uint64_t c = 0;          // compared for changes only
    std::uint64_t bus_delay = 0;  // V: delay of the bus added after the chain
    float offAttenDb = 15.0f;
    float hostPriorityDb = 0.0f;
    float thresholdDb = 6.0f;
    float bleedDb = 10.0f;
    bool enabled = true;
    bool lastMicHold = true;
    bool bleedGate = true;
    bool correlate = true;
    float hostWeightDb = 0.0f;
    bool hostVoice = true;
    bool operator==(const CohostBlock&) const = default;
};

// One item of the level check's ring, sent once per block while a check wants data:
// per guest whether it is installed and delivering (its drift correction locked), the
// host's input block, each guest's corrected block and its input RMS level (dB).
struct CohostCheckItem {
    std::array<std::uint8_t, kGuests> present{};
    std::array<float, kBlock> host{};
    std::array<std::array<float, kBlock>, kGuests> mics{};
    std::array<float, kGuests> levels{};
};
inline constexpr std::size_t kCheckRingSlots = 32;
using CohostCheckReader = rt::SpscConsumer<CohostCheckItem>;

// Relaxed atomic cells: written by the audio thread, read by anyone.
template <class T>
struct Cell {
    std::atomic<T> v{};
    void set(T x) noexcept { v.store(x, std::memory_order_relaxed); }
    T get() const noexcept { return v.load(std::memory_order_relaxed); }
};

// The shared co-host meters record.
struct CohostMeters {
    struct Guest {
        Cell<std::uint64_t> underruns, overflows;
        Cell<float> drift_ppm, fill;
        Cell<std::uint32_t> target;
        Cell<bool> locked;
    };
    struct Channel {
        Cell<float> inPeak, outRms, gainDb, inRms;
        Cell<bool> active, bleed, gateOpen;
    };
    std::array<Guest, kGuests> guests;
    std::atomic<std::uint64_t> updates{0};
    std::array<Channel, kChannels> channels;
    Cell<float> costUs;

    CohostMeters() {
        for (auto& c : channels) {
            c.inPeak.set(-100.0f);
            c.outRms.set(-100.0f);
            c.gainDb.set(-100.0f);
            c.inRms.set(-100.0f);
        }
    }
};

}  // namespace bnk::engine::cohost
