// The anti-cheat state record: built afresh on each call from the module's state and
// the live audio setup, emitted as "anticheat:state" when what the page shows changed,
// and written as the problem report.
#include <nlohmann/json.hpp>

#include "anticheat/commands.hpp"
#include "anticheat/module.hpp"
#include "platform/devices.hpp"
#include "engine/output/cells.hpp"
#include "routing/vmic_endpoints.hpp"
#include "platform/platform.hpp"
#include "settings/build_config.hpp"
#include "shell/app.hpp"
#include "watchdog/plan.hpp"

namespace bnk::anticheat {

namespace {

using oj = nlohmann::ordered_json;
constexpr std::string_view kCable = "CABLE Input (VB-Audio Virtual Cable)";

oj opt(const std::optional<std::string>& s) { return s ? oj(*s) : oj(nullptr); }
oj opt(const std::optional<bool>& b) { return b ? oj(*b) : oj(nullptr); }
oj opt(const std::optional<std::uint64_t>& v) { return v ? oj(*v) : oj(nullptr); }

oj boot_value(const BootOptions& b) {
    return oj{{"testSigning", b.testSigning}, {"noIntegrityChecks", b.noIntegrityChecks},
              {"kernelDebug", b.kernelDebug}, {"secureBoot", opt(b.secureBoot)}, {"hvci", opt(b.hvci)}};
}

oj driver_value(const std::optional<DriverInfo>& d) {
    if (!d) return nullptr;
    return oj{{"state", d->state}, {"signer", opt(d->signer)}, {"version", opt(d->version)},
              {"published", opt(d->published)}, {"loaded", d->loaded}};
}

oj detected_value(const std::vector<DetectedAntiCheat>& list) {
    oj out = oj::array();
    for (const auto& d : list) {
        oj games = oj::array();
        for (const auto& g : d.games)
            games.push_back(oj{{"id", g.id}, {"name", g.name}, {"installed", g.installed}, {"running", g.running}});
        oj sources = oj::array();
        for (const auto& s : d.sources) sources.push_back(oj{{"title", s.title}, {"url", s.url}});
        out.push_back(oj{{"id", d.id}, {"name", d.name}, {"status", d.status}, {"statusText", d.statusText},
                         {"installed", d.installed}, {"running", d.running}, {"seen", d.seen}, {"games", games},
                         {"blocksTestMode", d.blocksTestMode}, {"summary", d.summary}, {"brannock", d.brannock},
                         {"verified", d.verified}, {"lastChecked", d.lastChecked}, {"sources", sources}});
    }
    return out;
}

oj warnings_value(const std::vector<AntiCheatWarning>& list) {
    oj out = oj::array();
    for (const auto& w : list)
        out.push_back(oj{{"id", w.id}, {"severity", w.severity}, {"title", w.title}, {"detail", w.detail},
                         {"commands", w.commands}});
    return out;
}

oj moves_value(const std::vector<AppMove>& list) {
    oj out = oj::array();
    for (const auto& mv : list)
        out.push_back(oj{{"exe", mv.exe}, {"fromId", mv.fromId}, {"fromName", mv.fromName}, {"to", mv.to}});
    return out;
}

oj state_value(const AntiCheatState& s) {
    oj rows = oj::array();
    for (const auto& r : s.routing)
        rows.push_back(oj{{"item", r.item}, {"normal", r.normal}, {"safe", r.safe}, {"onDriver", r.onDriver}});
    return oj{{"mode", s.mode},
              {"active", s.active},
              {"reason", opt(s.reason)},
              {"sinceMs", opt(s.sinceMs)},
              {"detected", detected_value(s.detected)},
              {"warnings", warnings_value(s.warnings)},
              {"boot", boot_value(s.boot)},
              {"driver", driver_value(s.driver)},
              {"driverScript", s.driverScript},
              {"vbCable", s.vbCable},
              {"routing", rows},
              {"movedApps", moves_value(s.movedApps)},
              {"checkedAtMs", opt(s.checkedAtMs)},
              {"compatVersion", s.compatVersion},
              {"compatUpdated", s.compatUpdated},
              {"supportEmail", s.supportEmail},
              {"vbCableUrl", s.vbCableUrl},
              {"compatUrl", s.compatUrl},
              {"error", opt(s.error)}};
}

// The endpoint a role uses normally: the user's choice kept by the watchdog while safe
// mode moved the role, else the configured device.
std::optional<std::string> effective_device(AntiCheatModule& m, const std::string& role,
                                            std::optional<std::string> configured) {
    if (engine::output::anticheat_safe_mode_active.load() && m.links.preferred)
        if (auto p = m.links.preferred(role)) return p;
    return configured;
}

struct RowTexts {
    std::string normal;
    std::string safe;
    bool onDriver = false;
};

RowTexts row(const std::optional<std::string>& normal, const std::optional<std::string>& target,
             std::string_view stays, bool kernel_driver) {
    RowTexts r;
    r.normal = normal.value_or("not set");
    if (target) r.safe = normal && *normal == *target ? *target + " (unchanged)" : *target;
    else if (!normal) r.safe = "not set";
    else r.safe = kernel_driver ? std::string(stays) : "Stays: it is a sound-server device, no driver";
    r.onDriver = kernel_driver && normal && watchdog::is_own_driver_endpoint_name(*normal);
    return r;
}

}  // namespace

std::vector<RoutingRow> routing_rows(const RoutingInputs& in) {
    auto free_of = [](const std::vector<std::string>& names) {
        std::vector<std::string> out;
        for (const auto& n : names)
            if (!watchdog::is_own_driver_endpoint_name(n)) out.push_back(n);
        return out;
    };
    const std::vector<std::string> free = free_of(in.render);
    auto has = [&](std::string_view n) { return std::find(free.begin(), free.end(), n) != free.end(); };

    const auto& mic_out = in.mic_out;
    std::optional<std::string> t;
    if (mic_out) {
        if (!watchdog::is_own_driver_endpoint_name(*mic_out)) t = mic_out;
        else if (has(kCable)) t = std::string(kCable);
    }
    const auto& speakers_source = in.speakers_source;
    constexpr std::string_view kLoopback = " (its loopback)";
    std::optional<std::string> u;
    std::optional<std::string> u_device;  // U without its loopback ending
    if (speakers_source) {
        if (!watchdog::is_own_driver_endpoint_name(*speakers_source)) {
            u = speakers_source;
        } else {
            for (const auto& n : free)
                if (n.starts_with("CABLE-A Input")) {
                    u = n;
                    break;
                }
            if (!u)
                if (auto real = watchdog::first_real_endpoint_name(free, in.speakers_output))
                    u = *real + std::string(kLoopback);
        }
        if (u) u_device = u->ends_with(kLoopback) ? u->substr(0, u->size() - kLoopback.size()) : *u;
    }
    std::vector<RoutingRow> rows;
    auto a = row(mic_out, t, "Stays on the Brannock driver: install VB-CABLE so safe mode can move it", in.kernel_driver);
    rows.push_back({"Virtual mic", a.normal, a.safe, a.onDriver});
    auto b = row(speakers_source, u,
                 "Stays on the Brannock driver: there is no VB-CABLE A or other output device to capture", in.kernel_driver);
    rows.push_back({"Speakers chain source", b.normal, b.safe, b.onDriver});

    if (in.stream_on || in.chat_on) {
        // The virtual mics' own backend choice, once as things are and once as safe mode
        // would leave them (no endpoint of the driver).
        std::vector<std::string> normal_out;
        if (speakers_source) normal_out.push_back(*speakers_source);
        const auto normal = routing::match_vmic_endpoints(in.render, in.capture, mic_out, normal_out);
        std::vector<std::string> safe_out;
        if (u_device) safe_out.push_back(*u_device);
        const auto safe = routing::match_vmic_endpoints(free, free_of(in.capture), t, safe_out);
        const std::array<bool, 2> on{in.stream_on, in.chat_on};
        for (std::size_t i = 1; i < normal.size() && i < safe.size(); ++i) {
            if (!on[i - 1]) continue;
            const auto& n = normal[i].render;
            rows.push_back({normal[i].label, n.value_or("no device"),
                            safe[i].render.value_or(in.kernel_driver ? "Paused (no free VB-CABLE A/B)"
                                                                     : "Paused (no other device to carry it)"),
                            in.kernel_driver && n && watchdog::is_own_driver_endpoint_name(*n)});
        }
    }
    rows.push_back({"Mic chain, voices, soundboard, ducking, recording", "Brannock (user mode)",
                    in.kernel_driver ? "Keep working: they never use the driver" : "Keep working", false});
    return rows;
}

std::optional<std::string> anticheat_mode_status(AntiCheatModule& m) {
    AntiCheatMode mode;
    {
        std::lock_guard g(m.config_m);
        mode = m.config.mode;
    }
    {
        std::lock_guard g(m.safe_m);
        if (!m.safe.active) return std::nullopt;
    }
    if (mode == AntiCheatMode::Always) return "Always on";
    std::lock_guard g(m.detections_m);
    return m.reason ? *m.reason : "a protected game ran recently";
}

AntiCheatState anticheat_evaluate(AntiCheatModule& m) {
    AntiCheatState s;
    {
        std::lock_guard g(m.detections_m);
        s.detected = m.detected;
        s.warnings = m.warnings;
    }
    const SystemProbe p = probe_copy(m);
    s.checkedAtMs = p.checkedAtMs;
    s.driver = p.driver;
    s.boot = p.boot;
    RoutingInputs in;
    if (auto list = platform::enumerate_audio_devices(m.platform->audio()))
        for (const auto& d : *list) {
            if (d.direction == "render") in.render.push_back(d.name);
            else if (d.direction == "capture") in.capture.push_back(d.name);
        }
    s.vbCable = std::find(in.render.begin(), in.render.end(), kCable) != in.render.end();
    std::optional<std::string> source, mic_out;
    if (m.links.speakers) std::tie(source, in.speakers_output) = m.links.speakers();
    if (m.links.mic_output) mic_out = m.links.mic_output();
    in.mic_out = effective_device(m, "output", mic_out);
    in.speakers_source = effective_device(m, "speakersSource", source);
    if (m.links.vmics_on) std::tie(in.stream_on, in.chat_on) = m.links.vmics_on();
    in.kernel_driver = own_devices_are_a_driver(m);
    s.routing = routing_rows(in);
    {
        std::lock_guard g(m.config_m);
        s.mode = std::string(mode_text(m.config.mode));
        s.movedApps = m.config.journal;
    }
    {
        std::lock_guard g(m.safe_m);
        s.active = m.safe.active;
    }
    s.reason = anticheat_mode_status(m);
    {
        std::lock_guard g(m.since_m);
        s.sinceMs = m.sinceMs;
    }
    {
        std::lock_guard g(m.error_m);
        s.error = m.error;
    }
    if (m.links.driver_script) {
        std::error_code ec;
        auto dir = m.links.driver_script();
        s.driverScript = dir && std::filesystem::is_regular_file(*dir, ec);
    }
    const auto& t = compat_table();
    s.compatVersion = t.version;
    s.compatUpdated = t.updated;
    s.supportEmail = std::string(settings::kSupportEmail);
    s.vbCableUrl = vb_cable_download_url();
    s.compatUrl = compatibility_page_url();
    return s;
}

std::string anticheat_state_json(const AntiCheatState& s) { return state_value(s).dump(); }

nlohmann::json serialize_anticheat_status(const AntiCheatState& s) {
    return nlohmann::json::parse(anticheat_state_json(s));
}

void emit_anticheat_state(AntiCheatModule& m) {
    const AntiCheatState s = anticheat_evaluate(m);
    const std::string sig = oj::array({s.mode, s.active, opt(s.reason), detected_value(s.detected),
                                       warnings_value(s.warnings), driver_value(s.driver), boot_value(s.boot),
                                       moves_value(s.movedApps), s.vbCable})
                                .dump();
    {
        std::lock_guard g(m.event_m);
        if (sig == m.last_signature) return;
        m.last_signature = sig;
    }
    std::shared_ptr<shell::App> app;
    {
        std::lock_guard g(m.handle_m);
        app = m.app.lock();
    }
    if (app) app->emit("anticheat:state", anticheat_state_json(s));
}

std::string anticheat_report_text(const AntiCheatState& s, std::string_view version, std::string_view os) {
    auto onoff = [](bool b) { return b ? "on" : "off"; };
    auto tri = [&](const std::optional<bool>& b) { return b ? std::string(onoff(*b)) : std::string("unknown"); };
    std::string t;
    t += "Brannock game / anti-cheat report\n";
    t += "Brannock " + std::string(version) + " on " + std::string(os) + "\n";
    t += "Compatibility list " + s.compatVersion + " (" + s.compatUpdated + ")\n\n";
    t += "Safe mode: " + std::string(s.active ? "on" : "off") + " (" + s.mode + ")";
    if (s.reason) t += ", " + *s.reason;
    t += "\n";
    // Without a kernel driver or boot facts (devices of our own in a sound server) there is
    // nothing of Windows' boot options to report.
    if ((!s.driver || s.driver->state == "unknown") && s.boot == BootOptions{}) {
        t += "Brannock driver: none on this system; its virtual devices are its own devices in the sound server\n";
    } else {
        t += "Windows test mode: " + std::string(onoff(s.boot.testSigning)) + "; integrity checks: " +
             (s.boot.noIntegrityChecks ? "off" : "on") + "; kernel debugging: " + onoff(s.boot.kernelDebug) +
             "; Secure Boot: " + tri(s.boot.secureBoot) + "; Memory integrity: " + tri(s.boot.hvci) + "\n";
        if (!s.driver) {
            t += "Brannock driver: not checked\n";
        } else {
            t += "Brannock driver: " + s.driver->state;
            if (s.driver->version) t += ", version " + *s.driver->version;
            if (s.driver->signer) t += ", signed by " + *s.driver->signer;
            t += s.driver->loaded ? ", loaded\n" : ", not loaded\n";
        }
    }
    t += std::string("VB-CABLE: ") + (s.vbCable ? "installed" : "not installed") + "\n\n";
    if (s.detected.empty()) {
        t += "Anti-cheats detected: none\n";
    } else {
        t += "Anti-cheats detected:\n";
        for (const auto& d : s.detected) {
            t += "- " + d.name + " [" + d.status + "]";
            if (d.running) t += ", running";
            t += ": ";
            if (d.seen.empty()) t += "no service seen";
            for (std::size_t i = 0; i < d.seen.size(); ++i) t += (i ? ", " : "") + d.seen[i];
            if (!d.games.empty()) {
                t += "; games: ";
                for (std::size_t i = 0; i < d.games.size(); ++i)
                    t += (i ? ", " : "") + d.games[i].name + (d.games[i].running ? " (running)" : "");
            }
            t += "\n";
        }
    }
    if (!s.warnings.empty()) {
        t += "\nWarnings:\n";
        for (const auto& w : s.warnings) t += "- " + w.title + "\n";
    }
    t += "\nRouting in safe mode:\n";
    for (const auto& r : s.routing) t += "- " + r.item + ": " + r.normal + " -> " + r.safe + "\n";
    t += "\nWhat happened (game, error message, when):\n\n";
    return t;
}

}  // namespace bnk::anticheat
