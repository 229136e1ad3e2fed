/*
 * Splices missing members into JSON text in two passes, leaving the text's own members as they are
 * written. The first pass scans bytes with a stack of open containers, pairing each object with
 * the extras object at its key path and noting, at its closing brace, which members are absent and
 * where they go. The second pass copies the text and writes those members at the noted places.
 * Closing braces are met from left to right, so the noted positions already ascend and the copy
 * never steps back.
 */
#include "json/members.hpp"

#include <nlohmann/json.hpp>

#include <vector>

#include "json/utf8.hpp"

namespace bnk::json {

namespace {

using nlohmann::json;

// Decodes the string literal starting at text[i] (the opening quote); returns the
// position after the closing quote. Only what a key comparison needs: the standard
// escapes and \u sequences (surrogate pairs joined).
std::size_t read_string(std::string_view text, std::size_t i, std::string& out) {
    out.clear();
    ++i;
    auto hex4 = [&](std::size_t at) -> std::uint32_t {
        std::uint32_t v = 0;
        for (std::size_t k = at; k < at + 4 && k < text.size(); ++k) {
            const char c = text[k];
            v <<= 4;
            if (c >= '0' && c <= '9') v |= static_cast<std::uint32_t>(c - '0');
            else if (c >= 'a' && c <= 'f') v |= static_cast<std::uint32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') v |= static_cast<std::uint32_t>(c - 'A' + 10);
        }
        return v;
    };
    while (i < text.size() && text[i] != '"') {
        if (text[i] != '\\') {
            out += text[i++];
            continue;
        }
        // A lone backslash at the very end stops the loop. The result is then the text's length,
        // which also ends the caller's scan.
        if (i + 1 >= text.size()) break;
        const char e = text[i + 1];
        i += 2;
        switch (e) {
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                std::uint32_t c = hex4(i);
                i += 4;
                // The second escape takes six bytes, at i to i + 5, so i + 5 must still be inside
                // the text.
                if (c >= 0xD800 && c < 0xDC00 && i + 5 < text.size() && text[i] == '\\' && text[i + 1] == 'u') {
                    const std::uint32_t low = hex4(i + 2);
                    if (low >= 0xDC00 && low < 0xE000) {
                        c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                        i += 6;
                    }
                }
                append_utf8(out, static_cast<char32_t>(c));
                break;
            }
            // The quote, the backslash and the slash stand for themselves.
            default: out += e;
        }
    }
    return i + 1;
}

// One open container of the scan. Its last_key names the member whose value comes next, which is
// how a nested object finds its extras; keys is filled only when there are extras to compare with.
struct Frame {
    bool object;
    const json* extras;  // the extras for this object, or null
    std::vector<std::string> keys;
    bool expect_key;
    std::string last_key;
};

struct Insertion {
    std::size_t at;      // where the members go
    std::size_t depth;   // nesting of the object (the root is 0)
    bool empty;          // the object had no members
    // These point into the caller's extras, which must stay unchanged until the second pass has
    // written them.
    std::vector<const json::object_t::value_type*> members;
};

std::string indent(std::size_t levels) { return std::string(levels * 2, ' '); }

}  // namespace

std::string add_missing_members(std::string_view text, const json& extras, Layout layout) {
    if (!extras.is_object() || extras.empty()) return std::string(text);
    std::vector<Frame> stack;
    std::vector<Insertion> inserts;
    std::string scratch;
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (c == '"') {
            const std::size_t end = read_string(text, i, scratch);
            // Strings are also values. Only the first string after an opening brace or a comma in
            // an object is a key; it clears the flag until the next comma.
            if (!stack.empty() && stack.back().object && stack.back().expect_key) {
                Frame& f = stack.back();
                f.expect_key = false;
                f.last_key = scratch;
                if (f.extras) f.keys.push_back(scratch);
            }
            i = end;
            continue;
        }
        if (c == '{') {
            const json* mine = nullptr;
            if (stack.empty()) {
                mine = &extras;
            } else if (stack.back().object && stack.back().extras) {
                const json& parent = *stack.back().extras;
                // Where the text holds an object but the extras hold another type under that key,
                // nothing is merged and the text's value stays.
                if (auto it = parent.find(stack.back().last_key); it != parent.end() && it->is_object()) mine = &*it;
            }
            stack.push_back({true, mine, {}, true, {}});
        } else if (c == '[') {
            // An array's frame has no extras, so objects inside it find none either, at any depth.
            stack.push_back({false, nullptr, {}, false, {}});
        } else if (c == ',') {
            if (!stack.empty() && stack.back().object) stack.back().expect_key = true;
        } else if (c == '}' || c == ']') {
            if (stack.empty()) return std::string(text);  // not well formed: leave it alone
            Frame f = std::move(stack.back());
            stack.pop_back();
            if (c == '}' && f.extras) {
                // The frame is already popped, so the stack size is the object's own depth: 0 for
                // the root, 1 for an object directly in it.
                Insertion ins{i, stack.size(), f.keys.empty(), {}};
                const auto& obj = f.extras->get_ref<const json::object_t&>();
                // For {"a":1} with extras {"a":9,"b":2}, only "b" is kept. Its position is 6, the
                // closing brace, and the compact result is {"a":1,"b":2}.
                for (const auto& member : obj)
                    if (std::find(f.keys.begin(), f.keys.end(), member.first) == f.keys.end())
                        ins.members.push_back(&member);
                if (!ins.members.empty()) {
                    // After the last member (or the opening brace), before the layout's
                    // line break.
                    while (ins.at > 0 && (text[ins.at - 1] == ' ' || text[ins.at - 1] == '\n' ||
                                          text[ins.at - 1] == '\r' || text[ins.at - 1] == '\t'))
                        --ins.at;
                    inserts.push_back(std::move(ins));
                }
            }
        }
        ++i;
    }
    if (inserts.empty()) return std::string(text);

    const bool pretty = layout == Layout::Pretty;
    std::string out;
    out.reserve(text.size() + 256);
    std::size_t from = 0;
    for (const Insertion& ins : inserts) {
        out.append(text, from, ins.at - from);
        // A comma goes before each new member, except the first one in an object that had none.
        bool first = ins.empty;
        for (const auto* member : ins.members) {
            if (!first) out += ',';
            first = false;
            if (pretty) out += '\n' + indent(ins.depth + 1);
            append_quoted(out, member->first);
            out += pretty ? ": " : ":";
            const std::string value = dump(member->second, layout);
            if (pretty) {
                // Each line break in the value is followed by the member's indentation, so nested
                // lines align below their key.
                for (char ch : value) {
                    out += ch;
                    if (ch == '\n') out += indent(ins.depth + 1);
                }
            } else {
                out += value;
            }
        }
        // An object that was empty gets its closing line; a filled one keeps its own.
        if (ins.empty && pretty) out += '\n' + indent(ins.depth);
        from = ins.at;
        // The empty object's own blanks before its brace are replaced.
        if (ins.empty)
            while (from < text.size() && text[from] != '}') ++from;
    }
    out.append(text, from, text.npos);
    return out;
}

}  // namespace bnk::json
