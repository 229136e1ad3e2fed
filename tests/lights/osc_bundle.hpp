#pragma once
// An OSC bundle (time tag "immediately") of the given elements, for the reader's tests.
#include <cstdint>
#include <string>
#include <vector>

namespace bnk::test {

inline std::string osc_bundle(const std::vector<std::string>& elements) {
    std::string out("#bundle\0\0\0\0\0\0\0\0\1", 16);
    for (const auto& e : elements) {
        const auto n = static_cast<std::uint32_t>(e.size());
        out += {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
        out += e;
    }
    return out;
}

}  // namespace bnk::test
