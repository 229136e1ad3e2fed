/*
 * Converts ducking rules to and from JSON, checks a rule before it is added, and edits the rule
 * list. One descriptor per record drives both reading and writing, and the codecs for the two
 * enums and the target list plug into it. The strict readers and put_duck_rule do not call
 * check_duck_rule, so whoever adds a rule checks it first and passes on the returned, normalised
 * copy. Loading goes through the lenient settings loader, and saving builds the whole text before
 * write_mixer_file gets it.
 */
#include "mixer/ducking/ducking.hpp"
#include "json/excerpt.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

#include "mixer/read.hpp"
#include "json/writer.hpp"
#include "mixer/apps/classify.hpp"
#include "mixer/files.hpp"
#include "mixer/text.hpp"

namespace bnk::mixer {

namespace {

using nlohmann::json;
namespace bj = bnk::json;

// Indexed by the enumerator's value in both directions, so the order must match DuckTrigger: "app"
// is 0, "soundboard" is 3.
constexpr std::string_view kTriggerNames[] = {"app", "myVoice", "incomingVoice", "soundboard"};
constexpr std::string_view kModeNames[] = {"duck", "unmask"};

std::string unknown_variant(std::string_view whole, std::span<const std::string_view> names) {
    const std::string found = bnk::json::excerpt(whole);
    // serde's wording: "expected one of `a`, `b`" (two names: "expected `a` or `b`").
    if (names.size() == 2) return fmt::format("unknown variant `{}`, expected `{}` or `{}`", found, names[0], names[1]);
    std::string one_of;
    for (std::size_t i = 0; i < names.size(); ++i) one_of += fmt::format("{}`{}`", i ? ", " : "", names[i]);
    return fmt::format("unknown variant `{}`, expected one of {}", found, one_of);
}

// The position in the table is the enum value; the match is exact, so "App" is refused.
template <class E>
bj::ReadResult<E> enum_from(std::string_view s, std::span<const std::string_view> names) {
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == s) return static_cast<E>(i);
    return std::unexpected(bj::ReadError(unknown_variant(s, names)));
}

// The one {} takes the refused string; fmt parses it only at run time because of fmt::runtime.
constexpr std::string_view kTargetsString =
    "targetExes must be \"everythingElse\" or a list of exe names (got \"{}\")";
constexpr std::string_view kTargetsType = "targetExes must be \"everythingElse\" or a list of exe names";
constexpr std::string_view kTargetEntries = "targetExes entries must be strings";

}  // namespace

}  // namespace bnk::mixer

// Codecs of the rule's own field types, in the reader's namespace. The two enums are
// written by their names.
namespace bnk::mixer {
namespace {
// Shared codec for an enum stored by name. The text and tree readers both end in from, so they
// accept the same names; N must equal the table's length or the instantiation does not compile.
template <class E, std::size_t N, const std::string_view (&Names)[N]>
struct NamedCodec {
    static bj::ReadResult<E> from(bj::ReadResult<std::string> s) {
        if (!s) return std::unexpected(s.error());
        return enum_from<E>(*s, Names);
    }
    static bj::ReadResult<E> text(bj::TextReader& r) {
        auto v = from(r.read_string());
        if (!v) return std::unexpected(r.fix(v.error()));
        return v;
    }
    static bj::ReadResult<E> value(const nlohmann::json& j) { return from(bj::value_string(j)); }
    // The value is used as an index into the table, so it must be a declared enumerator.
    template <class W>
    static void write(W& w, E v) { w.str(Names[static_cast<std::size_t>(v)]); }
};
}  // namespace
}  // namespace bnk::mixer

template <>
struct bnk::json::Codec<bnk::mixer::DuckTrigger>
    : bnk::mixer::NamedCodec<bnk::mixer::DuckTrigger, 4, bnk::mixer::kTriggerNames> {};

template <>
struct bnk::json::Codec<bnk::mixer::DuckMode> : bnk::mixer::NamedCodec<bnk::mixer::DuckMode, 2, bnk::mixer::kModeNames> {};

// One JSON member with two forms: the string "everythingElse" or an array such as ["a.exe",
// "b.exe"]. In text, the first character that is not a space picks the form.
template <>
struct bnk::json::Codec<bnk::mixer::DuckTargets> {
    using T = bnk::mixer::DuckTargets;
    static ReadResult<T> from_string(const std::string& s) {
        if (s == "everythingElse") return T::everything();
        return std::unexpected(ReadError(fmt::format(fmt::runtime(bnk::mixer::kTargetsString), s)));
    }
    static ReadResult<T> text(TextReader& r) {
        const int c = r.peek_ws();
        if (c == '"') {
            auto s = r.read_string();
            if (!s) return std::unexpected(s.error());
            auto t = from_string(*s);
            if (!t) return std::unexpected(r.fix(t.error()));
            return t;
        }
        if (c != '[') {
            // The wrong value is read to its end first, so broken JSON inside it is reported as
            // such rather than as a wrong type.
            if (auto s = r.ignore_value(); !s) return std::unexpected(s.error());
            return std::unexpected(r.error(std::string(bnk::mixer::kTargetsType)));
        }
        if (auto s = r.enter(); !s) return std::unexpected(s.error());
        r.eat();
        // A default DuckTargets means everything, so the list form has to be set explicitly; an
        // empty array then stays an empty list.
        T out = T::list({});
        // A lambda, so that each early return still passes its status through finish below.
        auto body = [&]() -> ReadStatus {
            bool first = true;
            for (;;) {
                auto more = next_element(r, first);
                if (!more) return std::unexpected(more.error());
                if (!*more) return {};
                // Peeking first gives a non-string entry its own sentence in place of an error
                // from read_string.
                if (r.peek_ws() != '"') return std::unexpected(ReadError(std::string(bnk::mixer::kTargetEntries)));
                auto e = r.read_string();
                if (!e) return std::unexpected(e.error());
                out.exes.push_back(std::move(*e));
            }
        };
        if (auto s = finish(r, body(), &end_seq); !s) return std::unexpected(s.error());
        return out;
    }
    static ReadResult<T> value(const nlohmann::json& j) {
        if (j.is_string()) return from_string(j.get<std::string>());
        if (!j.is_array()) return std::unexpected(ReadError(std::string(bnk::mixer::kTargetsType)));
        T out = T::list({});
        for (const auto& e : j) {
            if (!e.is_string()) return std::unexpected(ReadError(std::string(bnk::mixer::kTargetEntries)));
            out.exes.push_back(e.get<std::string>());
        }
        return out;
    }
    template <class W>
    static void write(W& w, const T& t) {
        // everythingElse wins: names left in exes are not written while it is set.
        if (t.everythingElse) {
            w.str("everythingElse");
            return;
        }
        w.begin_array();
        for (const auto& e : t.exes) w.str(e);
        w.end_array();
    }
};

namespace bnk::mixer {

// The type_identity argument only selects the overload, as functions cannot differ by return type
// alone. The table is built once, on the first call, and the reference stays valid after it. A new
// member needs a line here and a new count in the text below.
const bj::RecordDesc<DuckRule>& record_descriptor(std::type_identity<DuckRule>) {
    static const bj::FieldDesc<DuckRule> fields[] = {
        bj::field<&DuckRule::id>("id", bj::Presence::Defaulted),
        bj::field<&DuckRule::trigger>("trigger", bj::Presence::Defaulted),
        bj::field<&DuckRule::priorityExe>("priorityExe", bj::Presence::Defaulted),
        bj::field<&DuckRule::targetExes>("targetExes", bj::Presence::Required),
        bj::field<&DuckRule::amountDb>("amountDb", bj::Presence::Required),
        bj::field<&DuckRule::thresholdDb>("thresholdDb", bj::Presence::Required),
        bj::field<&DuckRule::attackMs>("attackMs", bj::Presence::Required),
        bj::field<&DuckRule::releaseMs>("releaseMs", bj::Presence::Required),
        bj::field<&DuckRule::holdMs>("holdMs", bj::Presence::Defaulted),
        bj::field<&DuckRule::enabled>("enabled", bj::Presence::Defaulted),
        bj::field<&DuckRule::mode>("mode", bj::Presence::Defaulted),
    };
    static const bj::RecordDesc<DuckRule> desc{"struct DuckRule", "struct DuckRule with 11 elements",
                                               [] { return DuckRule{}; }, fields};
    return desc;
}

const bj::RecordDesc<DuckingConfig>& record_descriptor(std::type_identity<DuckingConfig>) {
    static const bj::FieldDesc<DuckingConfig> fields[] = {
        bj::field<&DuckingConfig::enabled>("enabled", bj::Presence::Defaulted),
        bj::field<&DuckingConfig::rules>("rules", bj::Presence::Defaulted),
    };
    static const bj::RecordDesc<DuckingConfig> desc{"struct DuckingConfig", "struct DuckingConfig with 2 elements",
                                                    [] { return DuckingConfig{}; }, fields};
    return desc;
}

// The keys come from the descriptor, so a member added there is known to the start-up check as
// well.
settings::RecordFile ducking_record_file() {
    return {"ducking.json", bnk::json::field_keys(record_descriptor(std::type_identity<DuckingConfig>{}))};
}

namespace {

bool within(float v, float lo, float hi) { return std::isfinite(v) && v >= lo && v <= hi; }

}  // namespace

std::string_view trigger_name(DuckTrigger t) { return kTriggerNames[static_cast<std::size_t>(t)]; }
std::string_view mode_name(DuckMode m) { return kModeNames[static_cast<std::size_t>(m)]; }

// Works on its own copy and normalises before checking, because the checks compare names as
// lower-case text.
Result<DuckRule> check_duck_rule(DuckRule rule, std::uint64_t now_unix_ms) {
    rule.priorityExe = lower_text(trim_text(rule.priorityExe));
    // Only app rules use the name; once cleared, it cannot make two otherwise equal rules differ.
    if (rule.trigger != DuckTrigger::App) rule.priorityExe.clear();
    if (!rule.targetExes.everythingElse) {
        std::vector<std::string> kept;
        for (const auto& e : rule.targetExes.exes) {
            std::string n = lower_text(trim_text(e));
            // " Spotify.exe", "spotify.exe" and a blank name leave one entry; the order of first
            // appearance is kept.
            if (n.empty() || std::find(kept.begin(), kept.end(), n) != kept.end()) continue;
            kept.push_back(std::move(n));
        }
        rule.targetExes.exes = std::move(kept);
    }
    if (rule.trigger == DuckTrigger::App && rule.priorityExe.empty())
        return fail("the rule needs a priority app (the app that triggers the duck)");
    // With everythingElse these checks are not needed: rule_targets itself spares the priority app
    // and call apps.
    if (!rule.targetExes.everythingElse) {
        const auto& list = rule.targetExes.exes;
        if (list.empty()) return fail("the rule needs at least one app to turn down (or \"everythingElse\")");
        if (rule.trigger == DuckTrigger::App && std::find(list.begin(), list.end(), rule.priorityExe) != list.end())
            return fail("a rule cannot duck its own priority app");
        if (rule.trigger == DuckTrigger::IncomingVoice && std::any_of(list.begin(), list.end(), is_call_app))
            return fail("an incoming-voice rule cannot turn down a call app (it is the one you want to hear)");
    }
    if (!within(rule.amountDb, 0.0f, 60.0f)) return fail("amount must be between 0 and 60 dB");
    // The same ceiling that speakers_outputs applies to the dip.
    if (rule.mode == DuckMode::Unmask && rule.amountDb > 18.0f) return fail("an unmask rule dips at most 18 dB");
    if (!within(rule.thresholdDb, -90.0f, 0.0f)) return fail("threshold must be between -90 and 0 dBFS");
    if (!std::isfinite(rule.attackMs) || rule.attackMs < 0.0f || !within(rule.releaseMs, 0.0f, 30000.0f) ||
        !within(rule.holdMs, 0.0f, 30000.0f))
        return fail("attack, release and hold must be between 0 and 30 s");
    // Attack has its own lower ceiling, so 15000 ms passes the shared test above and gets its own
    // sentence here.
    if (rule.attackMs > kMaxAttackMs) return fail("attack must be between 0 and 10 s");
    // A blank id with now_unix_ms 5000 becomes "rule-5000"; any other id is kept as given, outer
    // spaces included.
    if (trim_text(rule.id).empty()) rule.id = fmt::format("rule-{}", now_unix_ms);
    return rule;
}

// A replaced rule keeps its place in the list, and with it the order that ducking_rules_for
// reports.
void put_duck_rule(DuckingConfig& c, DuckRule rule) {
    auto it = std::find_if(c.rules.begin(), c.rules.end(), [&](const DuckRule& r) { return r.id == rule.id; });
    if (it != c.rules.end()) *it = std::move(rule);
    else c.rules.push_back(std::move(rule));
}

Status delete_duck_rule(DuckingConfig& c, std::string_view id) {
    const auto removed = std::erase_if(c.rules, [&](const DuckRule& r) { return r.id == id; });
    if (removed == 0) return fail(fmt::format("no ducking rule with id \"{}\"", bnk::json::excerpt(id)));
    return {};
}

// Goes by the descriptor alone; the ranges belong to check_duck_rule.
Result<DuckRule> read_duck_rule(const json& v) { return read_described<DuckRule>(v); }

Result<DuckingConfig> read_ducking_config(const json& v) { return read_described<DuckingConfig>(v); }

json duck_rule_value(const DuckRule& r) { return bj::record_tree(r); }

json ducking_config_value(const DuckingConfig& c) { return bj::record_tree(c); }

// Plain overloads for the two writers, so callers need only the forward declarations in the header
// and not the codec.
void write_duck_rule(bj::Writer& w, const DuckRule& r) { bj::Codec<DuckRule>::write(w, r); }
void write_duck_rule(bj::TreeWriter& w, const DuckRule& r) { bj::Codec<DuckRule>::write(w, r); }

std::string ducking_config_text(const DuckingConfig& c) { return bj::record_text(c, bj::Layout::Pretty, 1024); }

DuckingConfig load_ducking_config(const std::filesystem::path& path) {
    return settings::load_lenient<DuckingConfig>(path);
}

Status save_ducking_config(const std::filesystem::path& path, const DuckingConfig& c) {
    return write_mixer_file(path, ducking_config_text(c));
}

}  // namespace bnk::mixer

// Defined here because the header has only the forward declaration of nlohmann::json.
nlohmann::json bnk::settings::JsonRecord<bnk::mixer::DuckingConfig>::to_value(const bnk::mixer::DuckingConfig& c) {
    return bnk::mixer::ducking_config_value(c);
}
