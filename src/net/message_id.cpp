/*
 * Finds the raw text of an object's top-level id member with a small cursor instead of a parsed
 * document. The JSON library vouches for the whole text first, which is why the cursor can step
 * over colons and brackets without checking them again.
 */
#include "net/message_id.hpp"

#include <nlohmann/json.hpp>

#include <string>

namespace bnk::net {

namespace {

bool blank(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// Over text that is known to be valid JSON.
struct Scan {
    std::string_view t;
    std::size_t i = 0;

    void ws() {
        while (i < t.size() && blank(t[i])) ++i;
    }
    // At the opening quote; past the closing one.
    void string() {
        for (++i; i < t.size(); ++i) {
            if (t[i] == '\\') ++i;
            else if (t[i] == '"') {
                ++i;
                return;
            }
        }
    }
    // Moves past one value. Strings go through string(), so brackets inside them never touch
    // depth. A number or literal has no closing mark: it ends before the comma, blank or enclosing
    // bracket, which stays unread, so in {"id":12} the cursor stops on the brace and the value is
    // 12.
    void value() {
        std::size_t depth = 0;
        while (i < t.size()) {
            const char c = t[i];
            if (c == '"') {
                string();
                if (depth == 0) return;
                continue;
            }
            if (c == '[' || c == '{') {
                ++depth;
            } else if (c == ']' || c == '}') {
                if (depth == 0) return;
                if (--depth == 0) {
                    ++i;
                    return;
                }
            } else if (depth == 0 && (c == ',' || blank(c))) {
                return;
            }
            ++i;
        }
    }
};

bool names_id(std::string_view quoted_key) {
    if (quoted_key == "\"id\"") return true;
    // Written with escapes ("\u0069d"): read as the text it stands for.
    if (quoted_key.find('\\') == std::string_view::npos) return false;
    const auto key = nlohmann::json::parse(quoted_key, nullptr, false);
    return key.is_string() && key.get_ref<const std::string&>() == "id";
}

}  // namespace

std::optional<std::string_view> message_id_text(std::string_view text) {
    if (!nlohmann::json::accept(text)) return std::nullopt;
    Scan s{text};
    s.ws();
    if (s.i >= text.size() || text[s.i] != '{') return std::nullopt;
    ++s.i;
    for (;;) {
        s.ws();
        if (s.i >= text.size() || text[s.i] != '"') return std::nullopt;  // "}": no members left
        const std::size_t key_at = s.i;
        s.string();
        const std::string_view key = text.substr(key_at, s.i - key_at);
        s.ws();
        ++s.i;  // ':'
        s.ws();
        const std::size_t value_at = s.i;
        s.value();
        if (names_id(key)) return text.substr(value_at, s.i - value_at);
        s.ws();
        if (s.i >= text.size() || text[s.i] != ',') return std::nullopt;
        ++s.i;
    }
}

}  // namespace bnk::net
