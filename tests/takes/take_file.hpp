#pragma once
// A take written as a 48 kHz float WAV file for the mastering tests.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "replay/wav.hpp"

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

}  // namespace bnk::takes::test
