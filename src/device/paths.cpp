/*
 * Turns a dotted parameter path and a JSON value into the messages that set it on the microphone,
 * or into an error text. For each call a Converter splits the path, picks a handler by the number
 * of segments, and lets ValueReader check the value's type and range before a message is built.
 * The firmware text in the given state decides which paths are open and which messages some
 * amounts and presets become. The state is read and never changed here: besides the firmware it
 * supplies the remaining components when one colour component is set.
 */
#include "device/paths.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <limits>
#include <span>

#include "beacn/audio/common.hpp"
#include "device/codes.hpp"
#include "json/excerpt.hpp"
#include "json/writer.hpp"

namespace bnk::device {

namespace {

using nlohmann::json;
using Messages = std::vector<beacn::Message>;

std::string value_text(const json& v) { return bnk::json::dump(v, bnk::json::Layout::Compact); }

std::string in_quotes(std::string_view s) { return "\"" + std::string(s) + "\""; }

// Reads one value against one path; every failure is one text beginning with the path.
class ValueReader {
public:
    // Both the path and the value are borrowed, not copied, so they must outlive the reader.
    ValueReader(std::string_view path, const json& v) : path_(path), v_(v) {}

    std::unexpected<std::string> error(std::string_view rest) const { return fail(std::string(path_) + ": " + std::string(rest)); }

    // There is no conversion from other types: 1, 0 and "true" are refused.
    Result<bool> boolean() const {
        if (v_.is_boolean()) return v_.get<bool>();
        return error("expected true or false, got " + value_text(v_));
    }

    Result<float> number(float lo, float hi) const {
        if (!v_.is_number()) return error("expected a number, got " + value_text(v_));
        const double d = v_.get<double>();
        if (!std::isfinite(d)) return error("expected a finite number");
        // The range is tested on the float that will be sent, not on the double. The limits are
        // floats too, so 0.1 passes a lower limit of 0.1f; as a double, 0.1 lies slightly below
        // the widened 0.1f and would be refused.
        const float f = to_f32(d);
        // Written as a negated conjunction, so that a NaN would fail it as well. Both limits are
        // allowed values.
        if (!(f >= lo && f <= hi))
            return error(range_float_text(f) + " is outside the allowed range " + range_float_text(lo) +
                         "..=" + range_float_text(hi));
        return f;
    }

    // A whole number, written as an integer or with a zero fraction.
    Result<std::int64_t> whole() const { return whole_of(v_, path_); }

    // Values that do not fit 32 bits are sorted out before the narrower range, and the cast at the
    // end relies on that. For micGain, -1 is reported as needing to be non-negative, while 2 is
    // reported as outside 3..=20.
    Result<std::uint32_t> u32(std::int64_t lo, std::int64_t hi) const {
        auto n = whole();
        if (!n) return std::unexpected(n.error());
        if (*n < 0 || *n > 4294967295LL) return error(std::to_string(*n) + " must be a non-negative integer");
        if (auto r = in_range(*n, lo, hi); !r) return std::unexpected(r.error());
        return static_cast<std::uint32_t>(*n);
    }

    Result<std::int32_t> i32(std::int64_t lo, std::int64_t hi) const {
        auto n = whole();
        if (!n) return std::unexpected(n.error());
        // Must precede the cast below, which would otherwise change the number silently if a
        // caller passed limits wider than 32 bits.
        if (*n < INT32_MIN || *n > INT32_MAX) return error(std::to_string(*n) + " does not fit in a 32-bit integer");
        if (auto r = in_range(*n, lo, hi); !r) return std::unexpected(r.error());
        return static_cast<std::int32_t>(*n);
    }

    // Returns the device code belonging to a name in the table. The list of permitted names is
    // built up front because both error texts quote it, for a value that is not a string and for a
    // string that is not in the table.
    Result<std::uint32_t> name(std::span<const CodeName> table) const {
        std::string names = "[";
        for (std::size_t i = 0; i < table.size(); ++i) names += (i ? ", " : "") + in_quotes(table[i].second);
        names += "]";
        if (!v_.is_string()) return error("expected one of " + names + ", got " + value_text(v_));
        const auto& text = v_.get_ref<const std::string&>();
        if (auto code = code_of(table, text)) return *code;
        return error("expected one of " + names + ", got " + in_quotes(text));
    }

    // Like name with the mode table, but with a fixed wording in its errors. The result is a code
    // that the caller casts to ProcessingMode.
    Result<std::uint32_t> mode() const {
        if (!v_.is_string()) return error("expected \"simple\" or \"advanced\"");
        const auto& text = v_.get_ref<const std::string&>();
        if (auto code = code_of(kModeNames, text)) return *code;
        return error("expected \"simple\" or \"advanced\", got " + in_quotes(text));
    }

    // Reads one colour component, so the limit is what fits a byte and the cast loses nothing.
    Result<std::uint8_t> component() const {
        auto n = whole();
        if (!n) return std::unexpected(n.error());
        if (*n < 0 || *n > 255) return error(std::to_string(*n) + " is outside 0..=255");
        return static_cast<std::uint8_t>(*n);
    }

    // Accepts two notations, an object with r, g and b or a string of six hexadecimal digits, and
    // gives the same Rgb for both. {"r":255,"g":128,"b":0} and "#ff8000" are equal.
    Result<Rgb> colour() const {
        if (v_.is_object()) {
            std::uint8_t parts[3] = {};
            const char* members[3] = {"r", "g", "b"};
            for (int i = 0; i < 3; ++i) {
                // All three members are required, and a missing one is an error instead of being
                // taken as 0. Further members are not looked at.
                auto it = v_.find(members[i]);
                if (it == v_.end()) return error("colour is missing " + in_quotes(members[i]));
                auto n = whole_of(*it, path_);
                if (!n) return std::unexpected(n.error());
                // Here the component is added to the path, so an r of 300 under lighting.colour1
                // is reported at lighting.colour1.r.
                if (*n < 0 || *n > 255)
                    return fail(std::string(path_) + "." + members[i] + ": " + std::to_string(*n) + " is outside 0..=255");
                parts[i] = static_cast<std::uint8_t>(*n);
            }
            return Rgb{parts[0], parts[1], parts[2]};
        }
        if (v_.is_string()) {
            std::string_view s = v_.get_ref<const std::string&>();
            std::string_view hex = s;
            // The leading # is optional and at most one is removed, so "##ff800" still contains a
            // # and fails the digit test.
            if (hex.starts_with('#')) hex.remove_prefix(1);
            auto digit = [](char c) -> int {
                if (c >= '0' && c <= '9') return c - '0';
                if (c >= 'a' && c <= 'f') return c - 'a' + 10;
                if (c >= 'A' && c <= 'F') return c - 'A' + 10;
                return -1;
            };
            // Length and digits are both settled before byte runs. It indexes the text without
            // checks and would otherwise compute with the -1 that digit returns for a bad
            // character.
            bool ok = hex.size() == 6;
            for (char c : hex) ok = ok && digit(c) >= 0;
            if (!ok) return error("expected \"#rrggbb\", got " + in_quotes(s));
            // Two digits make one byte: for "80" this is 8 * 16 + 0 = 128. The calls below start
            // at offsets 0, 2 and 4.
            auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(digit(hex[i]) * 16 + digit(hex[i + 1])); };
            return Rgb{byte(0), byte(2), byte(4)};
        }
        return error("expected {r,g,b} or \"#rrggbb\", got " + value_text(v_));
    }

private:
    static float to_f32(double d) {
        // Beyond the largest float plus half a step the nearest float is an infinity.
        constexpr double kLimit = 3.4028235677973366e38;
        // Something like 1e39 becomes infinity and then fails the range test in number, because
        // the limits passed there are finite.
        if (d >= kLimit) return std::numeric_limits<float>::infinity();
        if (d <= -kLimit) return -std::numeric_limits<float>::infinity();
        return static_cast<float>(d);
    }

    // Static and given the value separately, so that colour can use it for the members of an
    // object as well as for the reader's own value.
    static Result<std::int64_t> whole_of(const json& v, std::string_view path) {
        auto bad = [&] { return fail(std::string(path) + ": expected an integer, got " + value_text(v)); };
        if (v.is_number_unsigned()) {
            const auto u = v.get<std::uint64_t>();
            // Unsigned values too large for the signed type are held at its maximum. A plain cast
            // could make them negative; this way they stay large and fail the callers' upper
            // limits.
            return u > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(u);
        }
        if (v.is_number_integer()) return v.get<std::int64_t>();
        if (v.is_number_float()) {
            const double d = v.get<double>();
            // 5.0 is accepted as 5 and 5.5 is refused. The finite test is needed as well, since
            // trunc leaves an infinity unchanged and it would pass as whole.
            if (!std::isfinite(d) || std::trunc(d) != d) return bad();
            // The literal rounds to 2^63 as a double, one more than the largest int64, so equality
            // has to be caught too. These two tests keep the cast below within the range where it
            // is defined.
            if (d >= 9223372036854775807.0) return INT64_MAX;
            if (d <= -9223372036854775808.0) return INT64_MIN;
            return static_cast<std::int64_t>(d);
        }
        return bad();
    }

    // Both ends are included. An empty Status means the number may be used.
    Status in_range(std::int64_t n, std::int64_t lo, std::int64_t hi) const {
        if (n < lo || n > hi)
            return error(std::to_string(n) + " is outside the allowed range " + std::to_string(lo) + "..=" +
                         std::to_string(hi));
        return {};
    }

    std::string_view path_;
    const json& v_;
};

// Carries a checked value into a list with one message. On a failed read the error is passed on
// and make is not called, so the message constructors receive values that have passed their check.
template <class T>
Result<Messages> one(Result<T> v, auto make) {
    if (!v) return std::unexpected(v.error());
    return Messages{beacn::Message(make(*v))};
}

// Converts the messages of one group into the general message type, keeping their number and
// order.
template <class G>
Messages lift(const std::vector<G>& list) {
    return Messages(list.begin(), list.end());
}

// Empty segments are kept: "eq." gives "eq" and "", and an empty path gives one empty segment, so
// the result is never empty. A stray dot therefore changes the count or leaves a name that matches
// nothing. The pieces are views into the path, which must stay alive while they are used.
std::vector<std::string_view> split(std::string_view path) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (;;) {
        const auto dot = path.find('.', start);
        if (dot == std::string_view::npos) {
            out.push_back(path.substr(start));
            return out;
        }
        out.push_back(path.substr(start, dot - start));
        start = dot + 1;
    }
}

// Serves one conversion and holds references to the caller's state and value, so it must not be
// kept beyond the call that made it.
class Converter {
public:
    Converter(const MicState& s, std::string_view path, const json& v)
        : state_(s), path_(path), v_(v), r_(path, v) {
        fw_ = beacn::parse_firmware_version(s.firmware);
        // Decided once from the state's firmware text, so that all handlers of a conversion agree
        // on which side of the 1.3 boundary the microphone is.
        older_ = !beacn::new_numbering(fw_.major, fw_.minor);
    }

    // The segment count is settled first, so the handlers can use their pieces without checking
    // that they exist. A count or head that fits nothing falls out of the switch to unknown. For
    // example eq.simple.bands.3.gain has five segments and goes to eq_band with "simple", "3" and
    // "gain".
    Result<Messages> run() {
        const auto seg = split(path_);
        switch (seg.size()) {
            case 1:
                if (seg[0] == "micGain")
                    return one(r_.u32(3, 20), [](std::uint32_t n) { return beacn::MicSetup::MicGain(beacn::MicGain{n}); });
                break;
            case 2: return two(seg[0], seg[1]);
            case 3: return three(seg[0], seg[1], seg[2]);
            case 4:
                if (seg[0] == "headphones" && seg[1] == "eq") return headphone_eq(seg[2], seg[3]);
                break;
            case 5:
                if (seg[0] == "eq" && seg[2] == "bands") return eq_band(seg[1], seg[3], seg[4]);
                break;
            default: break;
        }
        return unknown();
    }

private:
    std::unexpected<std::string> unknown() const {
        // The path comes from the caller and may have any content, so it goes through excerpt
        // before being quoted.
        return fail("unknown parameter path " + in_quotes(bnk::json::excerpt(path_)));
    }
    std::unexpected<std::string> older_only() const {
        return r_.error("only adjustable on firmware < 1.3 (this mic is " + state_.firmware + ")");
    }

    // Handles paths of the form group.field. The numbers passed to the reader are the inclusive
    // limits of each parameter, and the constructor wraps the checked value in its own type.
    Result<Messages> two(std::string_view head, std::string_view f) {
        using namespace beacn;
        if (head == "suppressor") {
            if (f == "enabled") return one(r_.boolean(), [](bool b) { return beacn::Suppressor::Enabled(b); });
            if (f == "amount") return one(r_.number(0, 100), [](float x) { return beacn::Suppressor::Amount(Percent{x}); });
            if (f == "style")
                return one(r_.name(kStyleNames),
                           [](std::uint32_t c) { return beacn::Suppressor::Style(static_cast<SuppressorStyle>(c)); });
            if (f == "sensitivity")
                return one(r_.number(-120, -60),
                           [](float x) { return beacn::Suppressor::Sensitivity(SuppressorSensitivity{x}); });
            if (f == "adaptTime")
                return one(r_.number(100, 5000),
                           [](float x) { return beacn::Suppressor::AdaptTime(SuppressorAdaptTime{x}); });
            return unknown();
        }
        // These three groups share the mode names, so the value is read once and the head decides
        // the message. Their other parameters have longer paths, and anything else with two
        // segments under them ends as unknown.
        if (f == "mode" && (head == "expander" || head == "compressor" || head == "eq")) {
            auto m = r_.mode();
            if (!m) return std::unexpected(m.error());
            const auto pm = static_cast<ProcessingMode>(*m);
            if (head == "expander") return Messages{beacn::Expander::Mode(pm)};
            if (head == "compressor") return Messages{beacn::Compressor::Mode(pm)};
            return Messages{beacn::EQMicrophone::Mode(pm)};
        }
        if (head == "deesser") {
            if (f == "enabled") return one(r_.boolean(), [](bool b) { return beacn::DeEsser::Enabled(b); });
            if (f == "amount") return one(r_.number(0, 100), [](float x) { return beacn::DeEsser::Amount(Percent{x}); });
            return unknown();
        }
        if (head == "exciter") {
            if (f == "enabled") return one(r_.boolean(), [](bool b) { return beacn::Exciter::Enabled(b); });
            if (f == "amount") return one(r_.number(0, 100), [](float x) { return beacn::Exciter::Amount(Percent{x}); });
            if (f == "frequency")
                return one(r_.number(600, 5000), [](float x) { return beacn::Exciter::Frequency(ExciterFreq{x}); });
            return unknown();
        }
        if (head == "bass") return bass(f);
        if (head == "subwoofer") return subwoofer(f);
        if (head == "headphones") return headphones(f);
        if (head == "controls") {
            // The firmware is checked before the field name and the value, so on an older
            // microphone any path under controls gets this answer.
            if (older_) return r_.error("mono/balance need firmware >= 1.3 (this mic is " + state_.firmware + ")");
            if (f == "mono") return one(r_.boolean(), [](bool b) { return beacn::Controls::Mono(b); });
            if (f == "balance")
                return one(r_.i32(-100, 100), [](std::int32_t n) { return beacn::Controls::Balance(Balance{n}); });
            return unknown();
        }
        if (head == "lighting") return lighting(f);
        return unknown();
    }

    Result<Messages> bass(std::string_view f) {
        using namespace beacn;
        using B = beacn::BassEnhancement;
        if (f == "enabled") return one(r_.boolean(), [](bool b) { return B::Enabled(b); });
        if (f == "preset") {
            auto p = r_.name(kPresetNames);
            if (!p) return std::unexpected(p.error());
            // The preset is expanded for the microphone's firmware into a list, so callers must be
            // ready to handle several messages for one path.
            return lift(bass_preset_messages(static_cast<BassPreset>(*p), fw_.major, fw_.minor));
        }
        if (f == "amount") {
            auto x = r_.number(0, 10);
            if (!x) return std::unexpected(x.error());
            return lift(bass_amount_messages(*x, fw_.major, fw_.minor));
        }
        // The remaining parameters differ in name, limits and message constructor alone, so they
        // are rows of a table. The constructors are plain function pointers, which works because
        // the lambdas capture nothing.
        struct Row {
            std::string_view name;
            float lo, hi;
            B (*make)(float);
        };
        static const Row rows[] = {
            {"drive", 0, 32, [](float x) { return B::Drive(BassDrive{x}); }},
            {"mix", 0, 100, [](float x) { return B::Mix(Percent{x}); }},
            {"attack", 1, 2000, [](float x) { return B::Attack(TimeFrame{x}); }},
            {"release", 1, 2000, [](float x) { return B::Release(TimeFrame{x}); }},
            {"threshold", -50, 0, [](float x) { return B::Threshold(BassThreshold{x}); }},
            {"knee", 0, 5, [](float x) { return B::Knee(BassKnee{x}); }},
            {"makeupGain", 0, 12, [](float x) { return B::MakeupGain(MakeUpGain{x}); }},
            {"ratio", 0, 16, [](float x) { return B::Ratio(BassRatio{x}); }},
            {"cutoff", 0, 160, [](float x) { return B::Cutoff(BassCutoff{x}); }},
            {"q", 0, 16, [](float x) { return B::Q(BassQ{x}); }},
            {"lowerCutoff", 0, 160, [](float x) { return B::LowerCutoff(BassCutoff{x}); }},
            {"lowerQ", 0, 16, [](float x) { return B::LowerQ(BassQ{x}); }},
        };
        for (const auto& row : rows) {
            if (row.name != f) continue;
            auto x = r_.number(row.lo, row.hi);
            if (!x) return std::unexpected(x.error());
            // Checked after the value, so a drive of 40 is reported as out of range on any
            // firmware, and a drive of 20 is refused on newer firmware because of the version.
            if (!older_) return older_only();
            return Messages{row.make(*x)};
        }
        return unknown();
    }

    Result<Messages> subwoofer(std::string_view f) {
        using namespace beacn;
        using S = beacn::Subwoofer;
        if (f == "enabled") return one(r_.boolean(), [](bool b) { return S::Enabled(b); });
        if (f == "amount") {
            // This amount must be whole, unlike the bass amount, so 2.5 is refused here. The limit
            // of 10 also makes the narrowing to eight bits below lossless.
            auto d = r_.i32(0, 10);
            if (!d) return std::unexpected(d.error());
            return lift(subwoofer_amount_messages(static_cast<std::uint8_t>(*d), fw_.major, fw_.minor));
        }
        struct Row {
            std::string_view name;
            float lo, hi;
            S (*make)(float);
        };
        static const Row rows[] = {
            {"ratio", 0, 12, [](float x) { return S::Ratio(SubwooferRatio{x}); }},
            {"makeupGain", 0, 12, [](float x) { return S::MakeupGain(SubwooferMakeupGain{x}); }},
            {"mix", 0, 100, [](float x) { return S::Mix(Percent{x}); }},
        };
        for (const auto& row : rows) {
            if (row.name != f) continue;
            auto x = r_.number(row.lo, row.hi);
            if (!x) return std::unexpected(x.error());
            if (!older_) return older_only();
            return Messages{row.make(*x)};
        }
        return unknown();
    }

    Result<Messages> headphones(std::string_view f) {
        using namespace beacn;
        using H = beacn::Headphones;
        if (f == "level") return one(r_.number(-70, 0), [](float x) { return H::HeadphoneLevel(HPLevel{x}); });
        if (f == "micMonitor") return one(r_.number(-100, 6), [](float x) { return H::MicMonitor(HPMicMonitorLevel{x}); });
        if (f == "micOutputGain")
            return one(r_.number(0, 12), [](float x) { return H::MicOutputGain(HPMicOutputGain{x}); });
        if (f == "headphoneType")
            return one(r_.name(kHeadphoneTypeNames),
                       [](std::uint32_t c) { return H::HeadphoneType(static_cast<HeadphoneOutputType>(c)); });
        if (f == "fxEnabled") return one(r_.boolean(), [](bool b) { return H::FXEnabled(b); });
        if (f == "micFromLoopback") return one(r_.boolean(), [](bool b) { return H::MicFromLoopback(b); });
        if (f == "micChannelsLinked") return one(r_.boolean(), [](bool b) { return H::MicChannelsLinked(b); });
        if (f == "micClassCompliant") return one(r_.boolean(), [](bool b) { return H::MicClassCompliant(b); });
        return unknown();
    }

    Result<Messages> lighting(std::string_view f) {
        using namespace beacn;
        using L = beacn::Lighting;
        if (f == "mode")
            return one(r_.name(kLightingModeNames), [](std::uint32_t c) { return L::Mode(static_cast<LightingMode>(c)); });
        if (f == "meterSource")
            return one(r_.name(kMeterSourceNames),
                       [](std::uint32_t c) { return L::MeterSource(static_cast<LightingMeterSource>(c)); });
        if (f == "muteMode")
            return one(r_.name(kMuteModeNames), [](std::uint32_t c) { return L::MuteMode(static_cast<LightingMuteMode>(c)); });
        if (f == "suspendMode")
            return one(r_.name(kSuspendModeNames),
                       [](std::uint32_t c) { return L::SuspendMode(static_cast<LightingSuspendMode>(c)); });
        // The name test also guards colour_message, which treats any name other than the first two
        // as the mute colour.
        if (f == "colour1" || f == "colour2" || f == "muteColour") {
            auto c = r_.colour();
            if (!c) return std::unexpected(c.error());
            return Messages{colour_message(f, *c)};
        }
        if (f == "speed") return one(r_.i32(-10, 10), [](std::int32_t n) { return L::Speed(LightingSpeed{n}); });
        // Read as signed, while suspendBrightness below is read as unsigned. The limits are the
        // same but the error differs: -1 is outside 0..=100 here and must be non-negative there.
        if (f == "brightness")
            return one(r_.i32(0, 100), [](std::int32_t n) { return L::Brightness(LightingBrightness{n}); });
        if (f == "suspendBrightness")
            return one(r_.u32(0, 100),
                       [](std::uint32_t n) { return L::SuspendBrightness(LightingSuspendBrightness{n}); });
        if (f == "meterSensitivity")
            return one(r_.number(0, 10), [](float x) { return L::MeterSensitivity(LightingMeterSensitivty{x}); });
        return unknown();
    }

    static beacn::Lighting colour_message(std::string_view which, const Rgb& c) {
        // The device colour has a fourth component that Rgb does not hold; it is sent as 0.
        const beacn::RGBA rgba{c.r, c.g, c.b, 0};
        if (which == "colour1") return beacn::Lighting::Colour1(rgba);
        if (which == "colour2") return beacn::Lighting::Colour2(rgba);
        return beacn::Lighting::MuteColour(rgba);
    }

    // Handles a dynamics parameter within one set, and a single component of a lighting colour.
    // The set name is checked before the field, so a wrong set is reported even if the field is
    // unknown too.
    Result<Messages> three(std::string_view head, std::string_view set, std::string_view f) {
        using namespace beacn;
        if (head == "expander" || head == "compressor") {
            if (set != "simple" && set != "advanced")
                return r_.error("expected \"simple\" or \"advanced\", got " + in_quotes(set));
            // Safe to treat everything but "simple" as advanced, because the test above has let
            // just these two names through. The lambdas below capture the result, so the message
            // addresses the set named in the path, whatever mode is active.
            const auto pm = set == "simple" ? ProcessingMode::Simple : ProcessingMode::Advanced;
            if (head == "expander") {
                using E = beacn::Expander;
                if (f == "enabled") return one(r_.boolean(), [pm](bool b) { return E::Enabled(pm, b); });
                if (f == "threshold")
                    return one(r_.number(-90, 0), [pm](float x) { return E::Threshold(pm, ExpanderThreshold{x}); });
                if (f == "ratio") return one(r_.number(1, 10), [pm](float x) { return E::Ratio(pm, ExpanderRatio{x}); });
                if (f == "attack") return one(r_.number(1, 2000), [pm](float x) { return E::Attack(pm, TimeFrame{x}); });
                if (f == "release") return one(r_.number(1, 2000), [pm](float x) { return E::Release(pm, TimeFrame{x}); });
                return unknown();
            }
            using C = beacn::Compressor;
            if (f == "enabled") return one(r_.boolean(), [pm](bool b) { return C::Enabled(pm, b); });
            if (f == "threshold")
                return one(r_.number(-40, 0), [pm](float x) { return C::Threshold(pm, CompressorThreshold{x}); });
            if (f == "ratio") return one(r_.number(1, 16), [pm](float x) { return C::Ratio(pm, CompressorRatio{x}); });
            if (f == "attack") return one(r_.number(1, 2000), [pm](float x) { return C::Attack(pm, TimeFrame{x}); });
            if (f == "release") return one(r_.number(1, 2000), [pm](float x) { return C::Release(pm, TimeFrame{x}); });
            if (f == "makeupGain") return one(r_.number(0, 12), [pm](float x) { return C::MakeupGain(pm, MakeUpGain{x}); });
            return unknown();
        }
        if (head == "lighting" && (set == "colour1" || set == "colour2" || set == "muteColour")) {
            auto n = r_.component();
            if (!n) return std::unexpected(n.error());
            const Rgb& cached = set == "colour1" ? state_.lighting.colour1
                                : set == "colour2" ? state_.lighting.colour2
                                                   : state_.lighting.muteColour;
            // A message carries a whole colour, so the other two components come from the state.
            // With 10, 20, 30 stored, setting g to 200 sends 10, 200, 30; an outdated state would
            // therefore send outdated neighbours. The change is made on a copy, and the state
            // itself is left alone.
            Rgb c = cached;
            if (f == "r") c.r = *n;
            else if (f == "g") c.g = *n;
            else if (f == "b") c.b = *n;
            else return unknown();
            return Messages{colour_message(set, c)};
        }
        return unknown();
    }

    Result<Messages> headphone_eq(std::string_view band, std::string_view f) {
        using namespace beacn;
        // The version test comes first, so on newer firmware this answer is given whatever the
        // band, field or value.
        if (!older_)
            return r_.error("the three-band headphone EQ only exists on firmware < 1.3 (this mic is " + state_.firmware + ")");
        auto code = code_of(kHeadphoneBandNames, band);
        if (!code) return r_.error("expected bass, mids or treble");
        const auto b = static_cast<HPEQBand>(*code);
        if (f == "amount") return one(r_.number(-12, 12), [b](float x) { return EQHPLegacy::Amount(b, HPEQValue{x}); });
        if (f == "enabled") return one(r_.boolean(), [b](bool on) { return EQHPLegacy::Enabled(b, on); });
        return unknown();
    }

    // Handles one field of one equaliser band. Set, index and field are checked in that order, and
    // the value is read last.
    Result<Messages> eq_band(std::string_view set, std::string_view index, std::string_view f) {
        using namespace beacn;
        using Q = beacn::EQMicrophone;
        if (set != "simple" && set != "advanced") return r_.error("expected \"simple\" or \"advanced\", got " + in_quotes(set));
        const auto pm = set == "simple" ? ProcessingMode::Simple : ProcessingMode::Advanced;
        unsigned n = 0;
        // An empty index has no digits for the loop to refuse, so it is ruled out here; it would
        // otherwise count as band 0.
        bool ok = !index.empty();
        for (char c : index) {
            // The n > 8 test stops before a further digit is added, so a very long index cannot
            // overflow. For "999" the second 9 ends the loop. For "12" the loop finishes with 12,
            // which the test after it refuses.
            if (c < '0' || c > '9' || n > 8) {
                ok = false;
                break;
            }
            n = n * 10 + static_cast<unsigned>(c - '0');
        }
        if (!ok || n > 8) return r_.error("band index must be 0..=8");
        const auto band = static_cast<EQBand>(n);
        if (f == "kind")
            return one(r_.name(kBandKindNames),
                       [pm, band](std::uint32_t c) { return Q::Type(pm, band, static_cast<EQBandType>(c)); });
        if (f == "frequency")
            return one(r_.number(20, 20000), [pm, band](float x) { return Q::Frequency(pm, band, EQFrequency{x}); });
        if (f == "gain") return one(r_.number(-12, 12), [pm, band](float x) { return Q::Gain(pm, band, EQGain{x}); });
        if (f == "q") return one(r_.number(0.1f, 10), [pm, band](float x) { return Q::Q(pm, band, EQQ{x}); });
        if (f == "enabled") return one(r_.boolean(), [pm, band](bool b) { return Q::Enabled(pm, band, b); });
        return unknown();
    }

    // References and views into the caller's arguments, which have to outlive this object.
    const MicState& state_;
    std::string_view path_;
    const json& v_;
    ValueReader r_;
    beacn::FirmwareVersion fw_;
    bool older_ = true;
};

}  // namespace

std::string range_float_text(float v) { return beacn::float_text(v); }

// The converter lives for this one expression, so its references to the arguments stay valid
// throughout. The messages are returned and not sent, and the state does not yet reflect them.
Result<std::vector<beacn::Message>> device_messages_for_path(const MicState& state, std::string_view path,
                                                             const nlohmann::json& value) {
    return Converter(state, path, value).run();
}

}  // namespace bnk::device
