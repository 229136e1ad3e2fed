// The product's virtual endpoints on the server: null sinks and the sources over their
// monitors, created at start when missing, removed at the end when this run made them,
// and marked with the process that loaded them, so that what a killed run left behind
// is recognised and removed at the next start.
#include <fmt/format.h>
#include <unistd.h>

#include <charconv>

#include "platform/linux/pulse_core.hpp"
#include "platform/services.hpp"

namespace bnk::platform::pulse {

namespace {

constexpr std::string_view kOwnerKey = "brannock.owner=";
constexpr std::string_view kUidKey = "brannock.owner.uid=";
constexpr std::string_view kStartKey = "brannock.owner.start=";

// The unsigned number after `key` in the text (the value may be quoted).
std::optional<std::uint64_t> number_after(std::string_view text, std::string_view key) {
    const auto at = text.find(key);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view rest = text.substr(at + key.size());
    if (rest.starts_with('"') || rest.starts_with('\'')) rest.remove_prefix(1);
    std::uint64_t v = 0;
    const auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), v);
    if (ec != std::errc() || p == rest.data()) return std::nullopt;
    return v;
}

}  // namespace

OwnerMark own_mark() {
    static const OwnerMark mark = [] {
        OwnerMark m;
        m.pid = static_cast<std::uint32_t>(::getpid());
        m.uid = static_cast<std::uint32_t>(::geteuid());
        m.start = process_start_ticks(m.pid).value_or(0);
        return m;
    }();
    return mark;
}

std::string mark_properties(const OwnerMark& m) {
    return fmt::format("{}{} {}{} {}{}", kOwnerKey, m.pid, kUidKey, m.uid, kStartKey, m.start);
}

std::optional<OwnerMark> mark_of_arguments(std::string_view arguments) {
    const auto pid = number_after(arguments, kOwnerKey);
    const auto uid = number_after(arguments, kUidKey);
    if (!pid || !uid || *pid == 0 || *pid > UINT32_MAX || *uid > UINT32_MAX) return std::nullopt;
    OwnerMark m;
    m.pid = static_cast<std::uint32_t>(*pid);
    m.uid = static_cast<std::uint32_t>(*uid);
    m.start = number_after(arguments, kStartKey).value_or(0);
    return m;
}

bool is_leftover(const OwnerMark& mark, const OwnerMark& self) {
    if (mark.uid != self.uid) return false;
    if (mark.pid == self.pid) return mark.start != 0 && self.start != 0 && mark.start != self.start;
    if (!process_alive(mark.pid)) return true;
    // The id was given to a process that started later: the marked one is gone.
    const auto start = process_start_ticks(mark.pid);
    return mark.start != 0 && start && *start != mark.start;
}

std::map<std::uint32_t, std::string> PulseAudioSystem::Core::module_arguments_locked() {
    struct Query {
        Core* core;
        std::map<std::uint32_t, std::string> out;
    } q{this, {}};
    auto cb = [](pa_context*, const pa_module_info* i, int eol, void* ud) {
        auto* q = static_cast<Query*>(ud);
        if (eol == 0 && i) q->out.emplace(i->index, i->argument ? i->argument : "");
        else q->core->ml->signal();
    };
    if (!wait_op(pa_context_get_module_info_list(ctx, +cb, &q))) return {};
    return std::move(q.out);
}

void PulseAudioSystem::Core::remove_leftovers_locked(std::map<std::uint32_t, std::string>& modules) {
    const OwnerMark self = own_mark();
    // Sources hang on a feed's monitor: they go first, so none is left without its sink.
    std::vector<std::pair<std::uint32_t, OwnerMark>> sources, sinks;
    for (const auto& [index, args] : modules) {
        const auto mark = mark_of_arguments(args);
        if (!mark || !is_leftover(*mark, self)) continue;
        (args.find("source_name=") != std::string::npos ? sources : sinks).emplace_back(index, *mark);
    }
    for (auto* list : {&sources, &sinks})
        for (const auto& [index, mark] : *list) {
            wait_op(pa_context_unload_module(ctx, index, &success_cb, this));
            log::info(kLog, "platform: removed a virtual endpoint left by process {} (module {})", mark.pid, index);
            modules.erase(index);
        }
}

void PulseAudioSystem::Core::ensure_one(const std::vector<DevInfo>& have, Flow flow, std::string_view name,
                                        const char* module, const std::string& args) {
    std::lock_guard g(owned_m);
    for (auto& d : have)
        if (d.name == name) {
            // Still the module this run loaded (the connection only blinked), or another's
            // (another instance's, or a program's of its own): kept as it is.
            const bool ours = std::any_of(owned.begin(), owned.end(), [&](const Owned& o) {
                return o.name == name && o.module == d.owner_module;
            });
            if (!ours) std::erase_if(owned, [&](const Owned& o) { return o.name == name; });
            return;
        }
    std::erase_if(owned, [&](const Owned& o) { return o.name == name; });
    struct LoadResult {
        Core* core;
        std::uint32_t index = PA_INVALID_INDEX;
    } r{this};
    auto cb = [](pa_context*, std::uint32_t idx, void* ud) {
        auto* res = static_cast<LoadResult*>(ud);
        res->index = idx;
        res->core->ml->signal();
    };
    wait_op(pa_context_load_module(ctx, module, args.c_str(), +cb, &r));
    if (r.index == PA_INVALID_INDEX) {
        log::warn(kLog, "platform: could not create the virtual endpoint {} ({})", name, last_error_locked());
        return;
    }
    owned.push_back({std::string(name), flow, r.index});
    log::info(kLog, "platform: created the virtual endpoint {}", name);
}

void PulseAudioSystem::Core::ensure_virtual_endpoints() {
    ensure_graph();
    if (!opts.virtual_endpoints) return;
    const auto g = live_graph();
    {
        Lock l(ml);
        if (live()) {
            auto modules = module_arguments_locked();
            remove_leftovers_locked(modules);
        } else if (!g) {
            return;
        }
    }
    // On PipeWire they are nodes of the graph this program owns: the server removes them
    // with the program, however it ends (and they are made again on a graph connected
    // again, while its PulseAudio server may still be away).
    if (g) return ensure_graph_endpoints(*g);
    Lock l(ml);
    if (!live()) return;
    bool ok = false;
    auto sinks = devices_locked(Flow::Render, ok);
    if (!ok) return;
    const std::string mark = mark_properties(own_mark());
    auto sink_args = [&](std::string_view name, std::string_view desc) {
        return fmt::format("sink_name={} sink_properties='device.description=\"{}\" {}' format=float32le rate=48000 "
                           "channels=2",
                           name, desc, mark);
    };
    for (const auto& e : kVirtualEndpoints)
        if (e.sink) ensure_one(sinks, Flow::Render, e.name, "module-null-sink", sink_args(e.name, e.description));
    auto sources = devices_locked(Flow::Capture, ok);
    if (!ok) return;
    for (const auto& e : kVirtualEndpoints)
        if (!e.sink)
            ensure_one(sources, Flow::Capture, e.name, "module-remap-source",
                       fmt::format("master={}.monitor source_name={} source_properties='device.description=\"{}\" {}'",
                                   e.feed, e.name, e.description, mark));
}

void PulseAudioSystem::Core::remove_virtual_endpoints() {
    if (const auto graph = live_graph()) pipewire::graph_remove_devices(*graph);
    std::lock_guard g(owned_m);
    Lock l(ml);
    if (!live()) return;
    // The virtual source first: it hangs on the feed's monitor.
    for (auto it = owned.rbegin(); it != owned.rend(); ++it) {
        wait_op(pa_context_unload_module(ctx, it->module, &success_cb, this));
        log::info(kLog, "platform: removed the virtual endpoint {}", it->name);
    }
    owned.clear();
}

}  // namespace bnk::platform::pulse
