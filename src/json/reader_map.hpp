/*
 * Reads and writes string-keyed maps for the record codecs; the text form takes the same enter,
 * next_key and finish path as a record, but with no descriptor no key can be unknown or missing.
 */
#pragma once
// Objects of named values read as a std::map ("a map"): any key, each value by its own
// codec; a later key replaces an earlier one. Written in the map's order. Needs the full <nlohmann/json.hpp>.
#include <map>
#include <string>

#include "json/reader_record.hpp"

template <class T, class Less>
struct bnk::json::Codec<std::map<std::string, T, Less>> {
    using M = std::map<std::string, T, Less>;
    static ReadResult<M> text(TextReader& r) {
        const int c = r.peek_ws();
        if (c < 0) return std::unexpected(r.peek_error("EOF while parsing a value"));
        if (c != '{') return std::unexpected(r.invalid_type_here("a map"));
        // Taken before the bracket is eaten, so a recursion fault points at it; from here every
        // exit must pass through finish, which gives the level back.
        if (auto s = r.enter(); !s) return std::unexpected(s.error());
        r.eat();
        M out;
        auto body = [&]() -> ReadStatus {
            std::string key;
            bool first = true;
            for (;;) {
                auto more = r.next_key(first, key);
                if (!more) return std::unexpected(more.error());
                if (!*more) return {};
                if (auto s = r.expect_colon(); !s) return s;
                auto v = Codec<T>::text(r);
                if (!v) return std::unexpected(v.error());
                // Less decides what counts as the same key: if it ignores case, "A":1 then "a":2
                // leaves one entry, spelled "A", holding 2.
                out[key] = std::move(*v);
            }
        };
        if (auto s = finish(r, body(), &end_map); !s) return std::unexpected(s.error());
        return out;
    }
    static ReadResult<M> value(const nlohmann::json& j) {
        if (!j.is_object()) return std::unexpected(ReadError(invalid_type(describe_value(j), "a map")));
        M out;
        for (auto it = j.begin(); it != j.end(); ++it) {
            auto v = Codec<T>::value(it.value());
            // One bad value fails the whole map, and the error carries no text position.
            if (!v) return std::unexpected(v.error());
            out[it.key()] = std::move(*v);
        }
        return out;
    }
    template <class W>
    static void write(W& w, const M& m) {
        w.begin_object();
        for (const auto& [k, v] : m) {
            w.key(k);
            Codec<T>::write(w, v);
        }
        w.end_object();
    }
};
