#pragma once
// Results across module boundaries: a value or the user's sentence.
#include <expected>
#include <string>

namespace bnk {

template <class T>
using Result = std::expected<T, std::string>;

using Status = std::expected<void, std::string>;

inline std::unexpected<std::string> fail(std::string message) {
    return std::unexpected<std::string>(std::move(message));
}

}  // namespace bnk
