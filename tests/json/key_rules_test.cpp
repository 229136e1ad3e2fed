// Key setters derived from a descriptor: each kind of rule with its texts, dotted keys
// into a sub-record or an entry's own function, set-only keys (one sharing a field's key
// for its dotted form), the unknown-key text with the settable keys in descriptor order,
// and the JSON forms left as they were.
#include "json/key_rules.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>

namespace keyfix {

namespace bj = bnk::json;
using bnk::Result;
using bnk::Status;
using nlohmann::json;

struct Level {
    float db = 0;
    bool muted = false;
    bool operator==(const Level&) const = default;
};

// The default comparison covers every member, so a key that also changed some other field would be
// caught. The value of low matters as well: it is the lower bound that set_high checks against.
struct Rec {
    bool on = false;
    std::uint16_t port = 4000;
    float gain = 1.0f;
    std::string mode = "free";
    std::optional<std::string> label;
    std::uint32_t low = 2;  // in the file, set by no key
    std::uint32_t high = 8;
    Level level;
    std::vector<int> slots = {0, 0, 0};
    bool operator==(const Rec&) const = default;
};

// The tag argument carries no data and only selects the overload for the type. The descriptor is
// static because it is returned by reference.
const bj::RecordDesc<Level>& record_descriptor(std::type_identity<Level>) {
    constexpr auto d = bj::Presence::Defaulted;
    // In the texts {0} stands for the key, {1} and {2} for the two bounds.
    static const bj::FieldDesc<Level> fields[] = {
        bj::field<&Level::db>("db", d,
                              bj::number_f32(-40, 12, {"{0} must be a number of dB", "{0} must be between {1} and {2} dB"})),
        bj::field<&Level::muted>("muted", d, bj::flag()),
    };
    static const bj::RecordDesc<Level> desc{"struct Level", "", [] { return Level{}; }, fields};
    return desc;
}

// Null clears the label. A text loses the spaces at its ends, "  hi  " becoming "hi", but one made
// only of spaces ends up as an empty text, not as no label.
Result<std::optional<std::string>> label_value(std::string_view key, const json& v) {
    if (v.is_null()) return std::optional<std::string>{};
    if (!v.is_string()) return bnk::fail(std::string(key) + " must be text or null");
    std::string t = v.get<std::string>();
    t.erase(0, t.find_first_not_of(' '));
    // When nothing is left, find_last_not_of returns npos, and adding 1 wraps it to 0, so the
    // erase starts at the front and stays valid.
    t.erase(t.find_last_not_of(' ') + 1);
    return std::optional<std::string>(t);
}

// Its range from the rule, and a bound from another member.
Status set_high(Rec& r, const bj::KeyRule& rule, const bj::KeyCall& c) {
    // The rule's own check of 1 to 16 comes first, so 17 gets the range text. With low at 2, a 1
    // passes the range and is then refused by the bound.
    auto n = bj::whole_value(rule, c.path, c.value);
    if (!n) return bnk::fail(n.error());
    if (*n < r.low) return bnk::fail(fmt::format("{} must not be below low ({})", c.path, r.low));
    // Written only after both checks, so a refused value leaves the record as it was. The cast
    // cannot lose anything, since the range ends at 16.
    r.high = static_cast<std::uint32_t>(*n);
    return {};
}

// Serves the key without a dot, which replaces the list as a whole; single entries go through
// set_slot.
Result<std::vector<int>> slots_value(std::string_view key, const json& v) {
    if (!v.is_array() || v.size() != 3) return bnk::fail(std::string(key) + " must be a list of three numbers");
    return v.get<std::vector<int>>();
}

Status set_slot(Rec& r, const bj::KeyRule& rule, const bj::KeyCall& c) {
    // The rest is what follows the dot, and slots are numbered from 1 in keys: "slots.2" gives n =
    // 2 and writes slots[1].
    unsigned n = 0;
    const auto [end, ec] = std::from_chars(c.rest.data(), c.rest.data() + c.rest.size(), n);
    // The number must use up the whole rest, so "2x" is refused along with an empty rest. Refusing
    // 0 is needed as well, because n - 1 would wrap around.
    if (c.rest.empty() || ec != std::errc{} || end != c.rest.data() + c.rest.size() || n < 1 || n > r.slots.size())
        return bnk::fail(fmt::format("{}: slots are 1 to {}", c.path, r.slots.size()));
    // The slot is checked before the value, so a key naming a slot that does not exist gets the
    // slot text whatever value comes with it.
    auto v = bj::whole_value(rule, c.path, c.value);
    if (!v) return bnk::fail(v.error());
    r.slots[n - 1] = static_cast<int>(*v);
    return {};
}

// The key has no field of its own: the flag rule lends it the check and the text, and the result
// goes into the sub-record.
Status set_mute_all(Rec& r, const bj::KeyRule& rule, const bj::KeyCall& c) {
    auto v = bj::flag_value(rule, c.path, c.value);
    if (!v) return bnk::fail(v.error());
    r.level.muted = *v;
    return {};
}

// The refusal text lists the modes in this order.
constexpr std::string_view kModes[] = {"free", "bars"};

const bj::RecordDesc<Rec>& record_descriptor(std::type_identity<Rec>) {
    constexpr auto d = bj::Presence::Defaulted;
    // The order here is both the order in the JSON text and the order of the settable keys in the
    // unknown-key text. The entry for low has no rule, so it is read and written but no key sets
    // it. For high the rule is wrapped in a function, which receives it and decides when to apply
    // it. The sub-record's keys are checked by the Level descriptor, with texts that still name
    // the full key, as in level.db.
    static const bj::FieldDesc<Rec> fields[] = {
        bj::field<&Rec::on>("on", d, bj::flag()),
        bj::field<&Rec::port>("port", d,
                              bj::whole(1024, 65535, {"{0} must be a whole number", "{0} must be between {1} and {2}"})),
        bj::field<&Rec::gain>("gain", d, bj::number(0, 1.5, {"{0} must be a number", "{0} must be between {1} and {2} times"})),
        bj::field<&Rec::mode>("mode", d,
                              bj::one_of(kModes, {"{0} must be one of {1}", "{0} must be one of {1} (not \"{2}\")"})),
        bj::field<&Rec::label>("label", d, bj::own<&label_value>()),
        bj::field<&Rec::low>("low", d),
        bj::field<&Rec::high>("high", d, bj::own<&set_high>(bj::whole(1, 16, {"{0} must be a whole number", "{0} must be 1 to {2}"}))),
        bj::field<&Rec::level>("level", d, bj::sub()),
        bj::field<&Rec::slots>("slots", d, bj::own<&slots_value>()),
    };
    // These keys exist for setting only. The slots entry handles the dotted form while the field
    // of the same name handles the list, and the two together are listed once among the known
    // keys.
    static const bj::FieldDesc<Rec> extra[] = {
        bj::set_only<Rec>("slots", bj::below<&set_slot>(bj::whole(0, 9, {"{0} must be a digit"}))),
        bj::set_only<Rec>("muteAll", bj::own<&set_mute_all>(bj::flag())),
    };
    static const bj::RecordDesc<Rec> desc{"struct Rec", "", [] { return Rec{}; }, fields, bj::Forms::ObjectOrArray,
                                          extra};
    return desc;
}

namespace {

// The key list is spelled out by hand, so a change in the order, a missing key or a repeated slots
// would show up.
std::string unknown(std::string_view key) {
    return fmt::format("Unknown fixture setting \"{}\" (known: on, port, gain, mode, label, high, level, slots, muteAll)",
                       key);
}

TEST(KeyRules, EachRuleChecksAndSetsItsField) {
    struct Case {
        std::string key;
        json value;
        std::string error;           // empty: accepted
        // A refused case leaves this null, so the expected record stays at its defaults and the
        // final comparison proves that nothing was written.
        void (*change)(Rec&) = nullptr;  // the accepted change
    };
    // Ranges are checked before narrowing: 5000000000 cut to 16 bits would be 61952, a valid port.
    // A whole rule wants an integer as sent, so 2000.0 is refused, and -1 gets the whole-number
    // text, not the range one. For level.db the value is rounded to float first: floats near 12
    // are about 0.000001 apart, so 12.0000001 becomes 12 and passes, while 12.001 does not.
    const Case cases[] = {
        {"on", true, "", [](Rec& r) { r.on = true; }},
        {"on", 1, "on must be true or false"},
        {"port", 1024, "", [](Rec& r) { r.port = 1024; }},
        {"port", 80, "port must be between 1024 and 65535"},
        {"port", 5000000000ull, "port must be between 1024 and 65535"},
        {"port", 2000.0, "port must be a whole number"},
        {"port", -1, "port must be a whole number"},
        {"gain", 0.25, "", [](Rec& r) { r.gain = 0.25f; }},
        {"gain", 1.5000001, "gain must be between 0 and 1.5 times"},
        {"gain", "1", "gain must be a number"},
        {"mode", "bars", "", [](Rec& r) { r.mode = "bars"; }},
        {"mode", "Bars", "mode must be one of free, bars (not \"Bars\")"},
        {"mode", 3, "mode must be one of free, bars"},
        {"label", "  hi  ", "", [](Rec& r) { r.label = "hi"; }},
        {"label", 5, "label must be text or null"},
        {"high", 5, "", [](Rec& r) { r.high = 5; }},
        {"high", 1, "high must not be below low (2)"},
        {"high", 17, "high must be 1 to 16"},
        {"level.db", -6, "", [](Rec& r) { r.level.db = -6; }},
        {"level.db", 20, "level.db must be between -40 and 12 dB"},
        // Compared as the float it is stored as (where gain, as sent, refuses it).
        {"level.db", 12.0000001, "", [](Rec& r) { r.level.db = 12; }},
        {"level.db", 12.001, "level.db must be between -40 and 12 dB"},
        {"level.db", 1e300, "level.db must be between -40 and 12 dB"},
        {"level.muted", "no", "level.muted must be true or false"},
        {"slots", json::array({1, 2, 3}), "", [](Rec& r) { r.slots = {1, 2, 3}; }},
        {"slots", 1, "slots must be a list of three numbers"},
        {"slots.2", 7, "", [](Rec& r) { r.slots[1] = 7; }},
        {"slots.4", 7, "slots.4: slots are 1 to 3"},
        {"slots.", 7, "slots.: slots are 1 to 3"},
        {"slots.1", 10, "slots.1 must be a digit"},
        {"muteAll", true, "", [](Rec& r) { r.level.muted = true; }},
        {"muteAll", "yes", "muteAll must be true or false"},
        // Keys no rule sets: wrong case, a JSON field without a rule, a dot where the
        // entry has nothing below it, a sub-record or list by itself, an unknown key below.
        {"On", true, unknown("On")},
        {"low", 1, unknown("low")},
        {"on.x", true, unknown("on.x")},
        {"port.", 1024, unknown("port.")},
        {"level", json::object(), unknown("level")},
        {"level.gain", 1, unknown("level.gain")},
        {"level.", 1, unknown("level.")},
        {"", 1, unknown("")},
    };
    for (const auto& c : cases) {
        Rec r;
        Rec want;
        if (c.change) c.change(want);
        // In this text {0} is the key as given and {1} the list of settable keys.
        const Status st = bj::apply_key(bj::descriptor_of<Rec>(), r, c.key, c.value, "Unknown fixture setting \"{0}\" (known: {1})");
        if (c.error.empty()) EXPECT_TRUE(st) << c.key << ": " << st.error();
        else EXPECT_EQ(st ? std::string("accepted") : st.error(), c.error) << c.key << " " << c.value.dump();
        EXPECT_EQ(r, want) << c.key << " " << c.value.dump();
    }
}

// Rules leave the record's JSON forms alone: a field without a rule is read and written,
// a set-only key is neither.
TEST(KeyRules, JsonFormsKeepTheirFields) {
    Rec r;
    // With a label set, the round trip covers a filled optional; the defaults would only write
    // null.
    r.label = "x";
    const std::string text = bj::record_text(r, bj::Layout::Compact);
    EXPECT_EQ(text,
              R"({"on":false,"port":4000,"gain":1.0,"mode":"free","label":"x","low":2,"high":8,)"
              R"("level":{"db":0.0,"muted":false},"slots":[0,0,0]})");
    auto back = bj::Codec<Rec>::value(json::parse(text));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, r);
    // The set-only key is passed over without failing the read, and low takes its value here
    // although no key can set it.
    auto skipped = bj::Codec<Rec>::value(json{{"muteAll", true}, {"low", 5}});
    ASSERT_TRUE(skipped);
    EXPECT_FALSE(skipped->level.muted);
    EXPECT_EQ(skipped->low, 5u);
}

}  // namespace
}  // namespace keyfix
