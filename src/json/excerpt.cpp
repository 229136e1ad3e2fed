#include "json/excerpt.hpp"

namespace bnk::json {

std::string excerpt(std::string_view text, std::size_t max_chars) {
    // A byte of the form 10xxxxxx continues a character; every other byte starts one.
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        if (chars++ == max_chars) return std::string(text.substr(0, i)) + "\u2026";
    }
    return std::string(text);
}

}  // namespace bnk::json
