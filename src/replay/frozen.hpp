#pragma once
// The audio a replay save writes, read a piece at a time: from a snapshot in memory, or
// from the buffer's 16-bit mirrors frozen at the moment of the save (copied at once in
// their own compact form, into memory mapped for that save alone and handed back to the
// system when it ends), so a save keeps no float copy of the whole buffer and no
// memory after it.
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "result.hpp"

namespace bnk::replay {

struct ReplayBuffers;
struct ReplaySnapshot;

// The mono sources, then the desktop (interleaved stereo, applications added in).
enum class ReplayPart : std::uint8_t { Mic, MicRaw, Soundboard, Looper, Instrument, Desktop };

class ReplayAudio {
public:
    virtual ~ReplayAudio() = default;
    virtual std::uint64_t frames() const = 0;
    // Frames [from, to) of one part into `out` (one sample a frame, two for the desktop).
    virtual void read(ReplayPart part, std::uint64_t from, std::uint64_t to, std::span<float> out) const = 0;
};

// A snapshot's vectors as parts.
class SnapshotAudio final : public ReplayAudio {
public:
    explicit SnapshotAudio(const ReplaySnapshot& snap) : snap_(snap) {}
    std::uint64_t frames() const override;
    void read(ReplayPart part, std::uint64_t from, std::uint64_t to, std::span<float> out) const override;

private:
    const ReplaySnapshot& snap_;
};

class FrozenReplay final : public ReplayAudio {
public:
    ~FrozenReplay() override;
    FrozenReplay(const FrozenReplay&) = delete;
    FrozenReplay& operator=(const FrozenReplay&) = delete;

    std::uint64_t frames() const override { return frames_; }
    void read(ReplayPart part, std::uint64_t from, std::uint64_t to, std::span<float> out) const override;

    // Memory for `frames` frames of the main and desktop mirrors, mapped and touched
    // before the buffer lock is taken.
    static Result<std::unique_ptr<FrozenReplay>> prepare(std::uint64_t frames);
    // Copies frames [start, end) of the mirrors (the buffer lock is held); `end - start`
    // is at most the prepared length. The applications' mirrors are mapped here.
    Status copy_locked(const ReplayBuffers& b, std::uint64_t start, std::uint64_t end);

private:
    FrozenReplay() = default;
    struct Region {
        std::int16_t* samples = nullptr;  // frames × channels, zero where the mirror held nothing
        std::uint32_t channels = 0;
        std::size_t bytes = 0;
    };
    static Result<Region> map_region(std::uint64_t frames, std::uint32_t channels);
    static void unmap(Region& r);
    // Frames [from, from + n) of a region added onto interleaved stereo `out` (a mono
    // region to both sides).
    static void add_stereo(const Region& r, std::uint64_t from, std::uint64_t n, std::span<float> out);

    std::uint64_t frames_ = 0, capacity_ = 0;
    Region main_, desktop_;
    bool has_desktop_ = false;
    std::vector<Region> apps_;
};

}  // namespace bnk::replay
