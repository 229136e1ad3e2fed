/*
 * Runs one JSON document through the text reader and the value-tree reader and reduces both
 * outcomes to one string that a test can compare. both calls text_read and value_read, checks that
 * they agree on success, record and message, and insists that a text error carries a position,
 * which message_of cuts off before the messages are compared.
 */
#pragma once
#include "engine/readers.hpp"
#include "json/reader.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace readers_test {

// The message of an error text without its position suffix.
inline std::string message_of(const std::string& text) {
    const auto at = text.rfind(" at line ");
    return at == std::string::npos ? text : text.substr(0, at);
}

template <class T>
bnk::json::ReadResult<T> text_read(std::string_view text) {
    bnk::json::TextReader r(text);
    auto v = bnk::engine::read_json_text<T>(r);
    if (v) {
        // Without this, text after a complete value, such as {} x, would pass as a good read.
        if (auto end = r.end_document(); !end) return std::unexpected(end.error());
    }
    return v;
}

template <class T>
bnk::json::ReadResult<T> value_read(std::string_view text) {
    // parse throws on malformed JSON, so this form, and with it both, suits only well-formed text.
    return bnk::engine::read_json_value<T>(nlohmann::json::parse(text));
}

// Reads `text` in both forms; both must agree. "" when both read, else the message.
template <class T>
std::string both(std::string_view text) {
    auto t = text_read<T>(text);
    auto v = value_read<T>(text);
    if (t.has_value() != v.has_value()) {
        return "forms disagree: text " + (t ? std::string("ok") : t.error().text()) + ", value " +
               (v ? std::string("ok") : v.error().text());
    }
    if (t) return *t == *v ? "" : "forms read different records";
    const std::string tm = message_of(t.error().text());
    if (tm != v.error().text()) return "messages differ: text " + tm + ", value " + v.error().text();
    if (!t.error().position()) return "text error without position: " + tm;
    return tm;
}

}  // namespace readers_test
