#pragma once
// A take written as a 48 kHz float WAV file for the mastering tests.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "replay/wav.hpp"
#include "takes/jobs.hpp"
#include "support/idle_wait.hpp"

namespace bnk::takes::test {

inline std::filesystem::path write_take(const std::filesystem::path& dir, const std::string& name, std::uint16_t channels,
                                        const std::vector<float>& s) {
    const std::filesystem::path p = dir / name;
    auto w = replay::wav_create(p, channels);
    EXPECT_TRUE(w);
    EXPECT_TRUE(replay::wav_write_samples(*w, s));
    EXPECT_TRUE(replay::wav_finish(std::move(*w)));
    return p;
}

// Waits until the job limits (or has ended), cancels it and waits for it to end; the
// state it ended in.
inline JobState cancel_while_limiting(JobQueue& queue, std::uint64_t id) {
    (void)bnk::test::eventually(
        [&] {
            const auto j = queue.job(id);
            return j && (j->step == "Normalising and limiting…" || is_finished(j->state));
        },
        std::chrono::seconds(20));
    EXPECT_TRUE(queue.cancel(id));
    (void)bnk::test::eventually([&] { return is_finished(queue.job(id)->state); }, std::chrono::seconds(10));
    return queue.job(id)->state;
}

}  // namespace bnk::takes::test
