#pragma once
// The shared audio mapping of one plug-in rack: 31232 bytes of shared memory holding a
// header and two rings of four blocks, plus the block event that wakes the host's audio
// thread. The main program creates and owns both; the host attaches to them by name.
//
// On this system the mapping is POSIX shared memory and the block event a named POSIX
// semaphore (the mapping name followed by "-req"). Both are created exclusively with
// owner-only permissions under a random name and unlinked by the owner at the end, so no
// other user can open or pre-create them.
#include "result.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace bnk::plugins::host {

namespace layout {
inline constexpr std::size_t kSize = 31232;
inline constexpr std::uint32_t kMagic = 0x424e5052;  // "BNPR"
inline constexpr std::uint32_t kVersion = 1;
inline constexpr std::uint32_t kFrames = 480;
inline constexpr std::uint32_t kSampleRate = 48000;
inline constexpr std::size_t kBlockBytes = 3840;
inline constexpr std::size_t kChannelBytes = 1920;
inline constexpr std::uint64_t kRingBlocks = 4;
inline constexpr std::size_t kSlotTimes = 8;

inline constexpr std::size_t kMagicOff = 0;
inline constexpr std::size_t kVersionOff = 4;
inline constexpr std::size_t kChannelsOff = 8;
inline constexpr std::size_t kRackInUseOff = 12;
inline constexpr std::size_t kWriteSeqOff = 16;
inline constexpr std::size_t kProcessedSeqOff = 24;
inline constexpr std::size_t kHeartbeatOff = 32;
inline constexpr std::size_t kHostPidOff = 40;
inline constexpr std::size_t kTotalLatencyOff = 44;
inline constexpr std::size_t kRackActiveOff = 48;
inline constexpr std::size_t kSlotProcessingOff = 52;
inline constexpr std::size_t kSlotControlOff = 56;
inline constexpr std::size_t kSlotTimesOff = 60;
inline constexpr std::size_t kOutputTagsOff = 96;
inline constexpr std::size_t kLastBlockUsOff = 128;
inline constexpr std::size_t kProcessedBlocksOff = 136;
inline constexpr std::size_t kDroppedBlocksOff = 144;
inline constexpr std::size_t kInputRingOff = 512;
inline constexpr std::size_t kOutputRingOff = 15872;
}  // namespace layout

// The clock of the heartbeat field, in milliseconds. Both processes must read the same
// clock, so it is the machine's monotonic clock (never a simulated one), which also
// keeps wall-clock changes from making a live host look hung.
std::uint64_t heartbeat_now_ms();

// Removes the mappings and block events in `dir` (the system's shared-memory folder)
// that a run of this user left when it ended without its clean-up (killed, crashed): the
// process id in their names no longer runs. Another user's, or a live run's, stay.
// Returns how many were removed.
std::size_t remove_dead_mappings(const std::string& dir = "/dev/shm");

class PluginAudioMapping {
public:
    // The main program's side: a new mapping and event under a fresh random name,
    // initialised for `channels` (1 or 2). `label` names the rack inside the name.
    static Result<std::shared_ptr<PluginAudioMapping>> create(std::string_view label, std::uint32_t channels);
    // The host's side: attaches to an existing mapping and event, checks size, magic
    // and version. Errors are the host's start texts.
    static Result<std::shared_ptr<PluginAudioMapping>> open(const std::string& name);

    ~PluginAudioMapping();
    PluginAudioMapping(const PluginAudioMapping&) = delete;
    PluginAudioMapping& operator=(const PluginAudioMapping&) = delete;

    const std::string& name() const { return name_; }
    std::uint8_t* data() const { return data_; }

    std::atomic_ref<std::uint32_t> u32(std::size_t off) const {
        return std::atomic_ref<std::uint32_t>(*reinterpret_cast<std::uint32_t*>(data_ + off));
    }
    std::atomic_ref<std::int32_t> i32(std::size_t off) const {
        return std::atomic_ref<std::int32_t>(*reinterpret_cast<std::int32_t*>(data_ + off));
    }
    std::atomic_ref<std::uint64_t> u64(std::size_t off) const {
        return std::atomic_ref<std::uint64_t>(*reinterpret_cast<std::uint64_t*>(data_ + off));
    }
    // Channel `ch` (0 or 1) of the ring block that holds sequence number `seq`.
    float* input_channel(std::uint64_t seq, unsigned ch) const {
        return reinterpret_cast<float*>(data_ + layout::kInputRingOff + layout::kBlockBytes * (seq % layout::kRingBlocks) +
                                        layout::kChannelBytes * ch);
    }
    float* output_channel(std::uint64_t seq, unsigned ch) const {
        return reinterpret_cast<float*>(data_ + layout::kOutputRingOff + layout::kBlockBytes * (seq % layout::kRingBlocks) +
                                        layout::kChannelBytes * ch);
    }
    std::atomic_ref<std::uint32_t> slot_time(std::size_t position) const {
        return u32(layout::kSlotTimesOff + 4 * (position < layout::kSlotTimes ? position : layout::kSlotTimes - 1));
    }
    std::atomic_ref<std::uint64_t> output_tag(std::uint64_t seq) const {
        return u64(layout::kOutputTagsOff + 8 * (seq % layout::kRingBlocks));
    }

    // Wakes the audio thread (auto-reset: several signals before a wait wake it once).
    void signal() const;
    // Waits for the event up to `timeout`; true when it was signalled. A failed wait
    // counts as a time-out.
    bool wait(std::chrono::milliseconds timeout) const;

    // Owner's duty before a (new) host starts on this mapping: clears every field the
    // host writes except the tags, the counters and the total latency, and continues
    // the processed sequence from the write sequence.
    void reset_for_new_host() const;

private:
    PluginAudioMapping() = default;

    std::string name_;
    std::uint8_t* data_ = nullptr;
    void* event_ = nullptr;  // sem_t*
    bool owner_ = false;
};

// The system error text of the host's messages: the system's text for `err`, a blank,
// and the code in parentheses as "0x" and eight upper-case hexadecimal digits.
std::string system_error_text(int err);

}  // namespace bnk::plugins::host
