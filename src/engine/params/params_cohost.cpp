// "cohost." paths: the co-host section's own fields, and each guest's strip, whose chain
// paths borrow the main chain's rules through a scratch record.
#include "engine/params/params.hpp"
#include "engine/params/params_detail.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace bnk::engine {

using nlohmann::json;
using namespace detail;

namespace {

constexpr std::size_t MAX_MICS = 4;

Result<std::string> read_name(std::string_view path, const json& v) {
    if (!v.is_string()) return fail(fmt::format("{} needs a name", path));
    auto refuse = [&] { return fail(fmt::format("{}: a name of 1 to 40 characters", path)); };
    const auto& raw = v.get_ref<const std::string&>();
    if (!decode_utf8(raw)) return refuse();
    const std::string_view t = trim_unicode(raw);
    const auto cps = decode_utf8(t);
    if (cps->empty() || cps->size() > 40) return refuse();
    for (char32_t c : *cps)
        if (is_control(c)) return refuse();
    return std::string(t);
}

// Null, or a text that is empty or only white space, clears the device; any other text is
// kept exactly as given.
Result<std::optional<std::string>> read_cohost_device(std::string_view path, const json& v) {
    if (v.is_null()) return std::optional<std::string>{};
    if (!v.is_string()) return fail(fmt::format("{} needs a device name or null", path));
    const auto& s = v.get_ref<const std::string&>();
    if (trim_unicode(s).empty()) return std::optional<std::string>{};
    return std::optional<std::string>{s};
}

Result<float> read_number(std::string_view path, const json& v, float lo, float hi) {
    if (!v.is_number()) return fail(fmt::format("{} needs a number", path));
    // Non-finite values are refused with the range text here.
    const float f = number_as_f32(v);
    if (!(f >= lo && f <= hi))
        return fail(fmt::format("{} must be between {} and {} (got {})", path, msg_num(lo), msg_num(hi), msg_num(f)));
    return f;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    if (from.empty()) return text;
    std::string out;
    std::size_t pos = 0;
    for (;;) {
        const auto hit = text.find(from, pos);
        if (hit == std::string::npos) break;
        out.append(text, pos, hit - pos);
        out += to;
        pos = hit + from.size();
    }
    out.append(text, pos);
    return out;
}

// Applies a main-chain path to one guest's strip through a scratch record.
Status delegate_strip(CohostMic& mic, std::string_view full_path, std::span<const std::string_view> sub,
                      const json& v) {
    EngineParams scratch;
    scratch.hpf = mic.hpf;
    scratch.denoise.enabled = mic.denoise.enabled;
    scratch.denoise.strength = mic.denoise.strength;
    scratch.gate = mic.gate;
    scratch.gain = mic.gain;
    scratch.eq = mic.eq;
    scratch.compressor = mic.compressor;
    scratch.deesser = mic.deesser;
    const std::string sub_path = fmt::format("{}", fmt::join(sub, "."));
    if (auto st = scratch.set_path(sub_path, v); !st) return fail(replace_all(st.error(), sub_path, full_path));
    mic.hpf = scratch.hpf;
    mic.denoise.enabled = scratch.denoise.enabled;
    mic.denoise.strength = scratch.denoise.strength;
    mic.gate = scratch.gate;
    mic.gain = scratch.gain;
    mic.eq = std::move(scratch.eq);
    mic.compressor = scratch.compressor;
    mic.deesser = scratch.deesser;
    return {};
}

Status patch_mic(CohostMic& mic, std::string_view p, std::span<const std::string_view> s, const json& v) {
    const auto f = s[0];
    if (s.size() == 1) {
        if (f == "enabled") return assign(read_bool(p, v), mic.enabled);
        if (f == "muted") return assign(read_bool(p, v), mic.muted);
        if (f == "voice") return assign(read_bool(p, v), mic.voice);
        if (f == "name") return assign(read_name(p, v), mic.name);
        if (f == "device") return assign(read_cohost_device(p, v), mic.device);
        if (f == "weightDb") return assign(read_number(p, v, -12, 12), mic.weightDb);
        if (f == "alignMs") return assign(read_number(p, v, -20, 20), mic.alignMs);
    }
    if (f == "hpf" || f == "gate" || f == "gain" || f == "eq" || f == "compressor" || f == "deesser")
        return delegate_strip(mic, p, s, v);
    if (f == "denoise") {
        if (s.size() == 2 && (s[1] == "enabled" || s[1] == "strength")) return delegate_strip(mic, p, s, v);
        return fail(
            fmt::format("Unknown parameter {} (a co-host strip's noise suppression has enabled and strength)", p));
    }
    return unknown(p);
}

}  // namespace

Status apply_cohost_params(CohostSettings& c, std::string_view p, std::span<const std::string_view> s,
                           const json& v) {
    const std::size_t k = s.size();
    if (k == 0) return unknown(p);
    if (k == 1) {
        if (s[0] == "enabled") return assign(read_bool(p, v), c.enabled);
        if (s[0] == "align") {
            if (!v.is_string()) return fail(fmt::format("{} needs a string", p));
            const auto& t = v.get_ref<const std::string&>();
            if (t != "auto" && t != "off") return fail(fmt::format("{} must be auto or off", p));
            c.align = t;
            return {};
        }
        return unknown(p);
    }
    if (s[0] == "automix") {
        if (k != 2) return unknown(p);
        auto& a = c.automix;
        const auto f = s[1];
        if (f == "enabled") return assign(read_bool(p, v), a.enabled);
        if (f == "lastMicHold") return assign(read_bool(p, v), a.lastMicHold);
        if (f == "bleedGate") return assign(read_bool(p, v), a.bleedGate);
        if (f == "correlate") return assign(read_bool(p, v), a.correlate);
        if (f == "offAttenDb") return assign(read_number(p, v, 3, 60), a.offAttenDb);
        if (f == "thresholdDb") return assign(read_number(p, v, 2, 20), a.thresholdDb);
        if (f == "hostPriorityDb") return assign(read_number(p, v, 0, 20), a.hostPriorityDb);
        if (f == "bleedDb") return assign(read_number(p, v, 0, 30), a.bleedDb);
        return unknown(p);
    }
    if (s[0] == "host") {
        if (k != 2) return unknown(p);
        auto& h = c.host;
        const auto f = s[1];
        if (f == "name") return assign(read_name(p, v), h.name);
        if (f == "weightDb") return assign(read_number(p, v, -12, 12), h.weightDb);
        if (f == "voice") return assign(read_bool(p, v), h.voice);
        return unknown(p);
    }
    if (s[0] == "mics") {
        const auto n = parse_param_index(s[1]);
        if (!n || *n == 0 || *n > MAX_MICS || k == 2)
            return fail(fmt::format("{}: the mic number must be 1 to {}", p, MAX_MICS));
        // A list read from a file may be shorter than four.
        if (*n > c.mics.size()) return fail(fmt::format("{}: there is no co-host mic {}", p, *n));
        return patch_mic(c.mics[*n - 1], p, s.subspan(2), v);
    }
    return unknown(p);
}

}  // namespace bnk::engine
