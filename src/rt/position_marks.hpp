#pragma once
// Where the frames going through an SPSC ring sit on a clock. The writer tells the
// position of each run of frames it writes; only a run that does not follow on from the
// one before (a gap, a new clock) is kept, as a mark at the frame it starts at. The reader
// asks the position of the frame it has come to, and where the next jump is. Wait-free on
// both ends and nothing allocates after construction, like the ring beside it.
#include <cstddef>
#include <cstdint>
#include <optional>

#include "rt/spsc_ring.hpp"

namespace bnk::rt {

class PositionMarks {
public:
    // `capacity`: jumps that may wait for the reader at once. A jump that finds them all
    // taken waits with the writer and goes in at its next run; meanwhile the reader counts
    // on from the mark before.
    explicit PositionMarks(std::size_t capacity = 64) : marks_(capacity) {}

    // ---- writer (one thread) ----

    // Frames from `index` on (counted from the ring's first frame) sit at `position` onward.
    void place(std::uint64_t index, std::int64_t position) noexcept {
        if (pending_ && marks_.try_push(*pending_)) pending_.reset();
        if (placed_ && position == last_position_ + static_cast<std::int64_t>(index - last_index_)) return;
        placed_ = true;
        last_index_ = index;
        last_position_ = position;
        const Mark m{index, position};
        if (pending_)
            pending_ = m;  // the waiting one is already behind this
        else if (!marks_.try_push(m))
            pending_ = m;
    }

    // ---- reader (one thread) ----

    // The position of frame `index`; none before the first mark. `index` never goes back.
    std::optional<std::int64_t> position_of(std::uint64_t index) noexcept {
        advance(index);
        if (!current_) return std::nullopt;
        return current_->position + static_cast<std::int64_t>(index - current_->index);
    }

    // The index of the next jump after `index`, if one is waiting.
    std::optional<std::uint64_t> next_jump(std::uint64_t index) noexcept {
        advance(index);
        if (!next_) return std::nullopt;
        return next_->index;
    }

private:
    struct Mark {
        std::uint64_t index = 0;
        std::int64_t position = 0;
    };

    void advance(std::uint64_t index) noexcept {
        for (;;) {
            if (!next_) next_ = marks_.try_pop();
            if (!next_ || next_->index > index) return;
            current_ = next_;
            next_.reset();
        }
    }

    SpscRing<Mark> marks_;
    // Writer's.
    bool placed_ = false;
    std::uint64_t last_index_ = 0;
    std::int64_t last_position_ = 0;
    std::optional<Mark> pending_;
    // Reader's.
    std::optional<Mark> current_;
    std::optional<Mark> next_;
};

// A writer's side of a ring with marks (none: the ring is not placed): the frames it wrote
// so far, so that each run it writes is placed where it starts.
struct PlacedWrites {
    PositionMarks* marks = nullptr;
    std::uint64_t written = 0;
    // `frames` about to be written sit from `position` on. Called before they go in: the
    // reader may take them at once.
    void next(std::int64_t position, std::uint64_t frames) noexcept {
        if (marks) marks->place(written, position);
        written += frames;
    }
};

}  // namespace bnk::rt
