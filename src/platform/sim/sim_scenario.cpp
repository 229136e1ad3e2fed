/*
 * Turns a JSON scenario into changes on a simulated machine: sounds for microphones and processes,
 * extra devices, faults and system facts. The work runs in stages: the JSON is read into plan
 * structs, headsets are added, endpoints and sources are made ready, and only then is the rest
 * applied. An error in an earlier stage returns as text and takes the headsets away again.
 * load_scenario supplies the document from a file, and load_scenario_from_env picks that file from
 * the environment and logs the outcome.
 */
#include "platform/sim/sim_scenario.hpp"
#include "log/threads.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <functional>
#include <numbers>
#include <optional>
#include <set>
#include <vector>

#include "log/log.hpp"
#include "platform/sim/sim_audio.hpp"
#include "platform/system_facts.hpp"

namespace bnk::platform::sim {

namespace {

constexpr std::string_view kLog = "brannock_lib::platform";

// A sine that sounds for `on` seconds and rests for `off` seconds, with 5 ms edges so
// the bursts do not click.
class BurstSource final : public SignalSource {
public:
    BurstSource(double freq, float amplitude, double on, double off)
        : freq_(freq), amplitude_(amplitude), on_(on), off_(off) {}

    // Time is worked out from the absolute frame position, not from a stored phase, so consecutive
    // calls join without a jump and the source keeps no state between them.
    void fill(std::span<float> out, std::uint32_t channels, std::uint32_t rate, std::uint64_t pos) override {
        // Both values are divisors below; the buffer is left untouched when either is zero.
        if (channels == 0 || rate == 0) return;
        const std::size_t frames = out.size() / channels;
        const double period = on_ + off_;
        for (std::size_t f = 0; f < frames; ++f) {
            const double t = static_cast<double>(pos + f) / rate;
            double env = 1.0;
            // Without a rest the tone is continuous and keeps full level, and no remainder is
            // taken of a period that could be zero.
            if (off_ > 0.0) {
                const double in = std::fmod(t, period);
                constexpr double edge = 0.005;
                // With 0.1 s on, the level is 0.4 at 2 ms, 1 at 50 ms, 0.2 at 99 ms and 0 from 100
                // ms until the period ends. A burst shorter than 10 ms never reaches full level,
                // because its two edges overlap.
                if (in >= on_) env = 0.0;
                else env = std::min({1.0, in / edge, (on_ - in) / edge});
            }
            const auto v = static_cast<float>(amplitude_ * env * std::sin(2.0 * std::numbers::pi * freq_ * t));
            for (std::uint32_t c = 0; c < channels; ++c) out[f * channels + c] = v;
        }
    }

private:
    double freq_;
    float amplitude_;
    double on_, off_;
};

// A sound as the scenario describes it, checked but not yet opened. When wav is set the file is
// used and the tone fields are ignored.
struct SourcePlan {
    std::optional<std::filesystem::path> wav;
    bool loop = true;
    double frequency = 220.0;
    float amplitude = 0.25f;
    double on = 0.0, off = 0.0;
};

struct MicPlan {
    // None means the machine's default capture endpoint.
    std::optional<std::string> endpoint;
    SourcePlan source;
};

// A guest's USB microphone: a capture endpoint of its own, with its own clock.
struct GuestPlan {
    std::string name;
    double clock_ppm = 0.0;
    // None gives the guest a silent microphone.
    std::optional<SourcePlan> source;
};

struct ProcessPlan {
    std::uint32_t pid = 0;
    std::string image;
    std::string name;
    // None is kept as none and handed on to play that way; unlike a microphone, a process is not
    // resolved to the default endpoint here.
    std::optional<std::string> endpoint;
    Flow flow = Flow::Render;
    SourcePlan source;
};

// Refuses keys outside the list, so a misspelled setting is reported instead of being silently
// ignored. It also proves that the value is an object, which the lookups made after it rely on.
Status only_keys(const nlohmann::json& o, std::string_view what, std::initializer_list<std::string_view> keys) {
    if (!o.is_object()) return fail(fmt::format("{} must be an object", what));
    for (auto it = o.begin(); it != o.end(); ++it) {
        bool known = false;
        for (auto k : keys) known = known || it.key() == k;
        if (!known) return fail(fmt::format("{}: unknown key \"{}\"", what, it.key()));
    }
    return {};
}

// A missing key gives the default, which is not checked against the range. A null is not treated
// as missing: it fails as something other than a number. Both limits are allowed values.
Result<double> number(const nlohmann::json& o, std::string_view key, double def, double lo, double hi,
                      std::string_view what) {
    auto it = o.find(key);
    if (it == o.end()) return def;
    if (!it->is_number()) return fail(fmt::format("{}: \"{}\" must be a number", what, key));
    const double v = it->get<double>();
    if (!std::isfinite(v) || v < lo || v > hi)
        return fail(fmt::format("{}: \"{}\" must be between {} and {}", what, key, lo, hi));
    return v;
}

// There are two layers to test: the outer result fails when the value has the wrong type, and the
// inner optional is empty when the key is absent or null. Callers that require the text test both,
// and reject an empty string themselves.
Result<std::optional<std::string>> opt_text(const nlohmann::json& o, std::string_view key, std::string_view what) {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return std::optional<std::string>{};
    if (!it->is_string()) return fail(fmt::format("{}: \"{}\" must be text", what, key));
    return std::optional<std::string>(it->get<std::string>());
}

// Reads the sound of a microphone, guest or process from the entry's own keys. The caller has
// already checked that the entry is an object with known keys; only the nested tone object is
// checked here.
Result<SourcePlan> read_source(const nlohmann::json& o, const std::filesystem::path& base, std::string_view what) {
    SourcePlan s;
    const bool has_wav = o.contains("wav"), has_tone = o.contains("tone");
    // Equal flags mean that both or neither were given, and either case is refused. A key with a
    // null value counts as given and fails further on.
    if (has_wav == has_tone) return fail(fmt::format("{}: give either \"wav\" or \"tone\"", what));
    if (has_wav) {
        auto p = opt_text(o, "wav", what);
        if (!p) return fail(p.error());
        if (!*p || (*p)->empty()) return fail(fmt::format("{}: \"wav\" must name a file", what));
        std::filesystem::path file(**p);
        // A relative path is taken from the base folder, which for a loaded file is the folder of
        // the scenario, not the working directory.
        s.wav = file.is_absolute() ? file : base / file;
        if (auto it = o.find("loop"); it != o.end()) {
            if (!it->is_boolean()) return fail(fmt::format("{}: \"loop\" must be true or false", what));
            s.loop = it->get<bool>();
        }
        return s;
    }
    const auto& t = o["tone"];
    const std::string tw = fmt::format("{} tone", what);
    if (auto r = only_keys(t, tw, {"frequency", "amplitude", "onS", "offS"}); !r) return fail(r.error());
    auto f = number(t, "frequency", 220.0, 1.0, 23999.0, tw);
    auto a = number(t, "amplitude", 0.25, 0.0, 1.0, tw);
    auto on = number(t, "onS", 0.0, 0.0, 3600.0, tw);
    auto off = number(t, "offS", 0.0, 0.0, 3600.0, tw);
    // All four numbers are read first, then the first failure in this order is the one reported.
    // No value may be taken from a result before this check.
    for (auto* r : {&f, &a, &on, &off})
        if (!*r) return fail(r->error());
    s.frequency = *f;
    s.amplitude = static_cast<float>(*a);
    s.on = *on;
    s.off = *off;
    // With no sounding time the burst would be silent throughout, since every moment of the period
    // falls in its rest. The opposite, "onS" without "offS", is accepted and gives a continuous
    // tone.
    if (s.off > 0.0 && s.on <= 0.0) return fail(fmt::format("{}: a tone with \"offS\" needs \"onS\" above 0", tw));
    return s;
}

// The file is opened and decoded here, so a missing or unusable WAVE file fails while the scenario
// can still be refused. A tone becomes a burst only when it has a rest; otherwise it is a plain
// sine.
Result<std::shared_ptr<SignalSource>> make_source(const SourcePlan& s) {
    if (s.wav) return wav_source(s.wav->string(), s.loop);
    if (s.off > 0.0) return std::shared_ptr<SignalSource>(std::make_shared<BurstSource>(s.frequency, s.amplitude, s.on, s.off));
    return sine_source(s.frequency, s.amplitude);
}

// An endpoint of the flow by id or friendly name; the default one when none is named.
Result<std::string> resolve_endpoint(SimAudio& audio, Flow flow, const std::optional<std::string>& wanted,
                                     std::string_view what) {
    auto en = audio.create_enumerator();
    if (!en) return fail(fmt::format("{}: the endpoints cannot be listed: {}", what, en.error().describe()));
    if (!wanted) {
        auto d = (*en)->default_endpoint(flow, Role::Console);
        if (!d) return fail(fmt::format("{}: the machine has no default {} endpoint", what,
                                        flow == Flow::Capture ? "capture" : "render"));
        auto id = (*d)->id();
        if (!id) return fail(fmt::format("{}: the default endpoint has no id", what));
        return *id;
    }
    auto list = (*en)->endpoints(flow, 0xF);
    if (!list) return fail(fmt::format("{}: the endpoints cannot be listed: {}", what, list.error().describe()));
    for (const auto& ep : *list) {
        auto id = ep->id();
        // An endpoint that cannot give its id is passed over, since the id is the answer. Missing
        // properties only rule out a match by friendly name. When several endpoints share that
        // name, the first in the list wins.
        if (!id) continue;
        auto props = ep->properties();
        if (*id == *wanted || (props && props->friendly_name == *wanted)) return *id;
    }
    return fail(fmt::format("{}: no {} endpoint \"{}\"", what, flow == Flow::Capture ? "capture" : "render", *wanted));
}

}  // namespace

// Each section is optional, and an empty object is a valid scenario. Error texts count entries
// from 1, so the first microphone in the list is "microphone 1".
Status apply_scenario(SimAudio& audio, const nlohmann::json& scenario, const std::filesystem::path& base) {
    if (auto r = only_keys(scenario, "scenario", {"microphones", "guests", "processes", "faults", "unplugged", "headsets", "systemFacts"});
        !r)
        return r;
    // Faults switched on for the whole run ("appPolicy": no per-application policy).
    std::vector<SimFault> faults;
    if (auto it = scenario.find("faults"); it != scenario.end()) {
        if (!it->is_array()) return fail("scenario: \"faults\" must be a list");
        // An entry that is not text compares unequal to both names and so ends in the same error
        // as an unknown fault.
        for (const auto& f : *it) {
            if (f == "appPolicy") faults.push_back(SimFault::AppPolicy);
            else if (f == "processLoopback") faults.push_back(SimFault::ProcessLoopback);
            else return fail("scenario: the faults are \"appPolicy\" and \"processLoopback\"");
        }
    }

    // Read and check everything first, so a bad scenario changes nothing.
    // The Windows machine's boot options, driver store listing and services, for the
    // anti-cheat checks (the simulated machine has none of them otherwise).
    std::optional<SimSystemFacts::Script> facts;
    // The plan stays empty without this section, and the system facts already in place are then
    // left alone. An empty object, by contrast, replaces them with an empty script.
    if (auto it = scenario.find("systemFacts"); it != scenario.end()) {
        const std::string what = "systemFacts";
        if (auto r = only_keys(*it, what, {"startOptions", "driverStore", "services"}); !r) return r;
        SimSystemFacts::Script script;
        auto start = opt_text(*it, "startOptions", what);
        if (!start) return fail(start.error());
        script.startOptions = *start;
        auto store = opt_text(*it, "driverStore", what);
        if (!store) return fail(store.error());
        if (*store) script.pnputil["/enum-drivers /class MEDIA"] = **store;
        if (auto sv = it->find("services"); sv != it->end()) {
            if (!sv->is_object()) return fail("systemFacts: \"services\" must map names to whether they run");
            for (const auto& [name, running] : sv->items()) {
                if (!running.is_boolean()) return fail(fmt::format("systemFacts: service \"{}\" must be true or false", name));
                script.services[name] = running.get<bool>();
            }
        }
        facts = std::move(script);
    }
    // The endpoint is named by id only and goes to set_state as written; friendly names are not
    // looked up as they are for microphones.
    struct Absent {
        std::string endpoint;
        double back_s = 0.0;
    };
    std::vector<Absent> absent;
    if (auto it = scenario.find("unplugged"); it != scenario.end()) {
        if (!it->is_array()) return fail("scenario: \"unplugged\" must be a list");
        for (std::size_t i = 0; i < it->size(); ++i) {
            const auto& u = (*it)[i];
            const std::string what = fmt::format("unplugged endpoint {}", i + 1);
            if (auto r = only_keys(u, what, {"endpoint", "returnAfterS"}); !r) return r;
            auto ep = u.find("endpoint");
            auto back = u.find("returnAfterS");
            if (ep == u.end() || !ep->is_string()) return fail(what + ": \"endpoint\" must be an endpoint id");
            // The delay has no default. Zero is accepted and asks for the endpoint back without a
            // wait.
            if (back == u.end() || !back->is_number() || back->get<double>() < 0.0)
                return fail(what + ": \"returnAfterS\" must be a number of seconds");
            absent.push_back({ep->get<std::string>(), back->get<double>()});
        }
    }
    // Bluetooth headsets connected from the start: a Classic one (stereo or Hands-Free) or
    // an LE Audio one (both at once).
    struct HeadsetPlan {
        std::string model;
        bool le_audio = false;
    };
    std::vector<HeadsetPlan> headsets;
    if (auto it = scenario.find("headsets"); it != scenario.end()) {
        if (!it->is_array()) return fail("scenario: \"headsets\" must be a list");
        for (std::size_t i = 0; i < it->size(); ++i) {
            const auto& h = (*it)[i];
            const std::string what = fmt::format("headset {}", i + 1);
            if (auto r = only_keys(h, what, {"model", "kind"}); !r) return r;
            auto model = opt_text(h, "model", what);
            if (!model) return fail(model.error());
            if (!*model || (*model)->empty()) return fail(fmt::format("{}: \"model\" must name the headset", what));
            auto kind = opt_text(h, "kind", what);
            if (!kind) return fail(kind.error());
            if (*kind && **kind != "classic" && **kind != "leAudio")
                return fail(fmt::format("{}: \"kind\" is \"classic\" or \"leAudio\"", what));
            // A headset without a "kind" is a Classic one.
            headsets.push_back({**model, *kind && **kind == "leAudio"});
        }
    }
    std::vector<MicPlan> mics;
    std::vector<ProcessPlan> procs;
    std::vector<GuestPlan> guests;
    if (auto it = scenario.find("guests"); it != scenario.end()) {
        if (!it->is_array()) return fail("scenario: \"guests\" must be a list");
        for (std::size_t i = 0; i < it->size(); ++i) {
            const auto& g = (*it)[i];
            const std::string what = fmt::format("guest {}", i + 1);
            if (auto r = only_keys(g, what, {"name", "clockPpm", "wav", "loop", "tone"}); !r) return r;
            GuestPlan plan;
            auto name = opt_text(g, "name", what);
            if (!name) return fail(name.error());
            if (!*name || (*name)->empty()) return fail(fmt::format("{}: \"name\" must name the device", what));
            plan.name = **name;
            auto ppm = number(g, "clockPpm", 0.0, -5000.0, 5000.0, what);
            if (!ppm) return fail(ppm.error());
            plan.clock_ppm = *ppm;
            // A guest may leave its sound out, so read_source, which insists on one, is called
            // only when a key for it is present.
            if (g.contains("wav") || g.contains("tone")) {
                auto src = read_source(g, base, what);
                if (!src) return fail(src.error());
                plan.source = *src;
            }
            guests.push_back(std::move(plan));
        }
    }
    if (auto it = scenario.find("microphones"); it != scenario.end()) {
        if (!it->is_array()) return fail("scenario: \"microphones\" must be a list");
        for (std::size_t i = 0; i < it->size(); ++i) {
            const auto& m = (*it)[i];
            const std::string what = fmt::format("microphone {}", i + 1);
            if (auto r = only_keys(m, what, {"endpoint", "wav", "loop", "tone"}); !r) return r;
            MicPlan plan;
            auto ep = opt_text(m, "endpoint", what);
            if (!ep) return fail(ep.error());
            plan.endpoint = *ep;
            auto src = read_source(m, base, what);
            if (!src) return fail(src.error());
            plan.source = *src;
            mics.push_back(std::move(plan));
        }
    }
    if (auto it = scenario.find("processes"); it != scenario.end()) {
        if (!it->is_array()) return fail("scenario: \"processes\" must be a list");
        // Defaults count towards the uniqueness check too: if process 1 asks for pid 41001 and
        // process 2 gives none, process 2 also gets 41001 and the scenario is refused.
        std::set<std::uint32_t> pids;
        for (std::size_t i = 0; i < it->size(); ++i) {
            const auto& p = (*it)[i];
            const std::string what = fmt::format("process {}", i + 1);
            if (auto r = only_keys(p, what, {"pid", "image", "name", "endpoint", "flow", "wav", "loop", "tone"}); !r)
                return r;
            ProcessPlan plan;
            auto pid = number(p, "pid", 41000.0 + static_cast<double>(i), 1.0, 4294967295.0, what);
            if (!pid) return fail(pid.error());
            // A double holds every 32-bit integer exactly, and the range above ends at the largest
            // one, so after this check the cast changes nothing. A pid of 12.5 is refused here.
            if (*pid != std::floor(*pid)) return fail(fmt::format("{}: \"pid\" must be a whole number", what));
            plan.pid = static_cast<std::uint32_t>(*pid);
            if (!pids.insert(plan.pid).second) return fail(fmt::format("{}: pid {} is used twice", what, plan.pid));
            auto image = opt_text(p, "image", what);
            if (!image) return fail(image.error());
            if (!*image || (*image)->empty()) return fail(fmt::format("{}: \"image\" must name the executable", what));
            plan.image = **image;
            auto name = opt_text(p, "name", what);
            if (!name) return fail(name.error());
            // The name may be left out and becomes empty text, while the image is required.
            plan.name = name->value_or("");
            auto ep = opt_text(p, "endpoint", what);
            if (!ep) return fail(ep.error());
            plan.endpoint = *ep;
            auto flow = opt_text(p, "flow", what);
            if (!flow) return fail(flow.error());
            if (*flow && **flow != "render" && **flow != "capture")
                return fail(fmt::format("{}: \"flow\" is \"render\" or \"capture\"", what));
            plan.flow = (*flow && **flow == "capture") ? Flow::Capture : Flow::Render;
            auto src = read_source(p, base, what);
            if (!src) return fail(src.error());
            plan.source = *src;
            procs.push_back(std::move(plan));
        }
    }

    // Added before the endpoints are resolved (a process may record from a headset's mic),
    // and taken away again when something later is refused.
    struct AddedHeadsets {
        SimAudio& audio;
        std::vector<SimHeadset> list;
        bool keep = false;
        ~AddedHeadsets() {
            // Each early return below runs this destructor, so a failed step needs no cleanup of
            // its own. Headset ids that are empty are skipped.
            if (keep) return;
            for (const auto& h : list)
                for (const auto* id : {&h.stereo, &h.hands_free, &h.mic})
                    if (!id->empty()) audio.remove_endpoint(*id);
        }
    } added{audio, {}};
    for (std::size_t i = 0; i < headsets.size(); ++i) {
        // Numbered by position, so two headsets of the same model still get different containers.
        const std::string container = fmt::format("sim-headset-{}", i + 1);
        added.list.push_back(headsets[i].le_audio ? add_le_audio_headset(audio, headsets[i].model, container)
                                                  : add_bluetooth_headset(audio, headsets[i].model, container));
    }

    struct Ready {
        std::string endpoint;
        std::shared_ptr<SignalSource> source;
    };
    // These lists run parallel to the plans: entry i belongs to mics[i], procs[i] or guests[i].
    // The later loops index by position, so each plan must add exactly one entry.
    std::vector<Ready> mic_ready, proc_ready;
    std::vector<std::shared_ptr<SignalSource>> guest_sources;
    for (std::size_t i = 0; i < guests.size(); ++i) {
        if (!guests[i].source) {
            // A silent guest still needs its entry, or the sources of the guests after it would
            // shift by one.
            guest_sources.push_back(silence_source());
            continue;
        }
        auto src = make_source(*guests[i].source);
        if (!src) return fail(fmt::format("guest {}: {}", i + 1, src.error()));
        guest_sources.push_back(*src);
    }
    for (std::size_t i = 0; i < mics.size(); ++i) {
        const std::string what = fmt::format("microphone {}", i + 1);
        // Guest devices are added only after this step, so a microphone entry cannot name a guest
        // of the same scenario; a guest carries its sound in its own entry.
        auto id = resolve_endpoint(audio, Flow::Capture, mics[i].endpoint, what);
        if (!id) return fail(id.error());
        auto src = make_source(mics[i].source);
        if (!src) return fail(fmt::format("{}: {}", what, src.error()));
        mic_ready.push_back({*id, *src});
    }
    for (std::size_t i = 0; i < procs.size(); ++i) {
        const std::string what = fmt::format("process {}", i + 1);
        std::string id;
        // Only a named endpoint is looked up, in the list of the process's own flow. Otherwise the
        // id stays empty, which is turned back into none before play.
        if (procs[i].endpoint) {
            auto r = resolve_endpoint(audio, procs[i].flow, procs[i].endpoint, what);
            if (!r) return fail(r.error());
            id = *r;
        }
        auto src = make_source(procs[i].source);
        if (!src) return fail(fmt::format("{}: {}", what, src.error()));
        proc_ready.push_back({id, *src});
    }

    // Nothing after this point returns an error, so the headsets may stay. A new step that can
    // fail belongs above this line.
    added.keep = true;
    for (SimFault f : faults) audio.set_fault(f, true);
    for (std::size_t i = 0; i < guests.size(); ++i) {
        // Doubled braces print as single ones: the first guest becomes
        // {0.0.1.00000000}.{sim-guest-1}.
        const std::string id = fmt::format("{{0.0.1.00000000}}.{{sim-guest-{}}}", i + 1);
        auto ep = SimEndpointSetup::microphone(id, guests[i].name);
        ep.enumerator = "USB";
        ep.clock_ppm = guests[i].clock_ppm;
        audio.add_endpoint(ep);
        audio.set_source(id, guest_sources[i]);
    }
    // Devices that arrive while the program runs (a cable installed with a page open):
    // unplugged now, plugged in again after the given real time.
    for (const auto& a : absent) {
        // Endpoints were resolved before this, so a microphone entry can still refer to one that
        // starts unplugged, and the default was chosen while it was in its earlier state.
        audio.set_state(a.endpoint, EndpointState::NotPresent);
        // The waiting thread does not keep the machine alive: if the machine is gone when the
        // delay ends, nothing happens. Taking this pointer requires the SimAudio to be owned by a
        // shared_ptr.
        std::weak_ptr<SimAudio> weak = audio.shared_from_this();
        try {
            // The entry is captured by copy because the list ends with this function, while the
            // detached thread sleeps on.
            crash::start_thread("bnk-sim-plug", [weak, a] {
                std::this_thread::sleep_for(std::chrono::duration<double>(a.back_s));
                if (auto s = weak.lock()) s->set_state(a.endpoint, EndpointState::Active);
            }).detach();
        } catch (const std::system_error&) {
            // Without a thread nothing would plug the endpoint in again, so it comes back at once
            // and the scenario goes on.
            audio.set_state(a.endpoint, EndpointState::Active);
        }
    }
    if (facts) sim_system_facts()->set_script(std::move(*facts));
    for (auto& m : mic_ready) audio.set_source(m.endpoint, m.source);
    for (std::size_t i = 0; i < procs.size(); ++i) {
        // The process is registered under its pid first, because play refers to it by that pid.
        audio.add_process(procs[i].pid, procs[i].image);
        std::optional<std::string> ep;
        if (!proc_ready[i].endpoint.empty()) ep = proc_ready[i].endpoint;
        audio.play(procs[i].pid, proc_ready[i].source, ep, procs[i].name, procs[i].flow);
    }
    return {};
}

// Adds the file name to whatever error apply_scenario reports, so the message shows which scenario
// was refused.
Status load_scenario(SimAudio& audio, const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return fail(fmt::format("Could not read the scenario {}: the file cannot be opened", file.string()));
    // With exceptions switched off, bad JSON yields a discarded value instead of a throw, which
    // the next line tests.
    nlohmann::json doc = nlohmann::json::parse(in, nullptr, false);
    if (doc.is_discarded()) return fail(fmt::format("Could not read the scenario {}: not valid JSON", file.string()));
    auto r = apply_scenario(audio, doc, file.parent_path());
    if (!r) return fail(fmt::format("Could not use the scenario {}: {}", file.string(), r.error()));
    return {};
}

// A variable that is unset or empty means no scenario. A scenario that fails is only logged, and
// the caller carries on with the machine as it was.
void load_scenario_from_env(SimAudio& audio) {
    const char* path = std::getenv(std::string(kScenarioEnv).c_str());
    if (!path || !*path) return;
    if (auto r = load_scenario(audio, path); !r) log::error(kLog, "sim: {}", r.error());
    else log::info(kLog, "sim: scenario {} loaded", path);
}

}  // namespace bnk::platform::sim
