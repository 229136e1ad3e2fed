/*
 * Reads, checks and writes the list of rules that pair a program name with a mode.
 * parse_autoswitch_rules is the strict way in: it normalises names and stops at the first bad
 * entry with an error that names the problem, so a caller gets the whole list or nothing.
 * read_auto_rules goes through the record codec alone, without the name, count and duplicate
 * checks made here. Writing uses the same codec for both kinds of writer.
 */
#include "engine/output/autoswitch.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/output/modes.hpp"
#include "engine/params/params_detail.hpp"
#include "json/reader_record.hpp"
#include "json/writer.hpp"

namespace bnk::engine::output {

using bnk::json::field;
using bnk::json::Presence;
using nlohmann::json;

const bnk::json::RecordDesc<AutoRule>& record_descriptor(std::type_identity<AutoRule>) {
    static const bnk::json::FieldDesc<AutoRule> fields[] = {
        field<&AutoRule::exe>("exe", Presence::Required),
        field<&AutoRule::mode>("mode", Presence::Required),
    };
    static const bnk::json::RecordDesc<AutoRule> d{"struct AutoRule", "struct AutoRule with 2 elements",
                                                   [] { return AutoRule{}; }, fields};
    return d;
}

Result<std::vector<AutoRule>> read_auto_rules(const json& value) {
    auto r = bnk::json::Codec<std::vector<AutoRule>>::value(value);
    if (!r) return fail(r.error().text());
    return std::move(*r);
}

void write_autoswitch_entry(bnk::json::Writer& w, const std::vector<AutoRule>& rules) {
    bnk::json::Codec<std::vector<AutoRule>>::write(w, rules);
}
void write_autoswitch_entry(bnk::json::TreeWriter& w, const std::vector<AutoRule>& rules) {
    bnk::json::Codec<std::vector<AutoRule>>::write(w, rules);
}

json serialize_auto_rule(const std::vector<AutoRule>& rules) {
    bnk::json::TreeWriter w;
    write_autoswitch_entry(w, rules);
    return w.take();
}

namespace {

// A plain file name: no folder, wildcard, quote or control character.
bool plain_exe(std::string_view exe) {
    // The limit counts UTF-8 bytes, not characters. Bytes that do not decode are refused further
    // down.
    if (exe.empty() || exe.size() > 128) return false;
    const auto cps = detail::decode_utf8(exe);
    if (!cps) return false;
    for (char32_t c : *cps) {
        if (detail::is_control(c)) return false;
        switch (c) {
            case U'/': case U'\\': case U'*': case U':': case U'?': case U'<': case U'>': case U'|': case U'"':
                return false;
            default: break;
        }
    }
    return true;
}

}  // namespace

Result<std::vector<AutoRule>> parse_autoswitch_rules(std::string_view path, const json& value) {
    if (!value.is_array()) return fail(fmt::format("{} needs an array of {{exe, mode}}", path));
    if (value.size() > kMaxAutoRules) return fail(fmt::format("{}: at most {} rules", path, kMaxAutoRules));
    std::vector<AutoRule> out;
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        const json& e = value[i];
        // find is asked only of an object; for anything else end() is a filler that the test below
        // never compares.
        const auto exe_it = e.is_object() ? e.find("exe") : e.end();
        if (!e.is_object() || exe_it == e.end() || !exe_it->is_string())
            return fail(fmt::format("{}[{}].exe needs a string", path, i));
        // Trimmed before the check, so outer spaces do not count towards the 128 bytes.
        std::string exe(detail::trim_unicode(exe_it->get_ref<const std::string&>()));
        // Only ASCII letters are lowered: CS2 and cs2 become one name, while accented capitals
        // stay as they are.
        for (char& c : exe)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (!plain_exe(exe)) return fail(fmt::format("{}[{}].exe must be a plain file name such as cs2", path, i));
        const auto mode_it = e.find("mode");
        if (mode_it == e.end() || !mode_it->is_string()) return fail(fmt::format("{}[{}].mode needs a string", path, i));
        // The stored name is the one validate_mode_name returns, not the text given.
        auto mode = validate_mode_name(mode_it->get_ref<const std::string&>());
        if (!mode) return fail(fmt::format("{}[{}].mode: {}", path, i, mode.error()));
        // Compares normalised names, so CS2 after cs2 is refused. Scanning the earlier rules for
        // each entry stays cheap, since kMaxAutoRules bounds the list.
        for (const AutoRule& r : out)
            if (r.exe == exe) return fail(fmt::format("{}: {} appears twice", path, exe));
        out.push_back(AutoRule{std::move(exe), std::move(*mode)});
    }
    return out;
}

}  // namespace bnk::engine::output
