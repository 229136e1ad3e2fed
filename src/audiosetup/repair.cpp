#include "audiosetup/repair.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "audiosetup/mod.hpp"
#include "defaultmic/defaultmic.hpp"
#include "engine/engine.hpp"
#include "engine/output/control.hpp"
#include "engine/output/set_path.hpp"
#include "mixer/apps/apps.hpp"
#include "platform/audio.hpp"
#include "platform/platform.hpp"
#include "routing/mod.hpp"
#include "settings_files/files.hpp"

namespace bnk::audiosetup {

namespace {

void remember(WatchdogRepairState& st, const std::string& role, const DeviceBinding& b) {
    if (st.save_device_bindings) st.save_device_bindings(role, b);
}

// The chosen microphone of system-defaults.json follows the new default; a file that
// does not read is left alone rather than replaced by defaults.
void update_chosen_mic(const EndpointIdentity& e) {
    auto path = defaultmic::system_defaults_path();
    if (!path) return;
    auto text = settings::read_utf8_file(*path);
    if (!text) return;
    try {
        if (!defaultmic::read_system_defaults(nlohmann::json::parse(*text))) return;
    } catch (const std::exception&) {
        return;
    }
    (void)defaultmic::update_system_defaults([&](defaultmic::SystemDefaults& d) {
        if (d.chosen && d.chosen->id != e.id) {
            d.chosen->id = e.id;
            d.chosen->name = e.name;
        }
    });
}

}  // namespace

Status apply_repair_step(WatchdogRepairState& st, const RepairStep& step) {
    switch (step.kind) {
        case RepairKind::Rebind: {
            const std::string& name = step.endpoint.name;
            Status done;
            if (step.role == "input" || step.role == "output" || step.role == "monitor") {
                if (!st.engine) return fail(std::string(kNotRunning));
                const std::string path = step.role + "Device";
                done = engine::set_engine_param(*st.engine, path, name, false);
            } else if (step.role == "speakersSource" || step.role == "speakersOutput") {
                if (!st.speakers) return fail(std::string(kNotRunning));
                auto r = engine::output::set_output_setting(
                    st.speakers, step.role == "speakersSource" ? "sourceDevice" : "outputDevice", name);
                if (!r) done = fail(r.error());
            } else if (step.role == "listen") {
                auto s = audiosetup_shared();
                if (!s) return fail(std::string(kNotRunning));
                done = audiosetup_set_listen_device(*s, step.endpoint.id, name);
            } else {
                return fail("unknown device role " + step.role);
            }
            if (!done) return done;
            remember(st, step.role, DeviceBinding{step.endpoint, step.preferred});
            return {};
        }
        case RepairKind::Remember:
            remember(st, step.role, step.binding);
            return {};
        case RepairKind::DefaultMic: {
            if (auto r = mixer::set_system_default_endpoint(st.platform->audio(), step.endpoint.id, step.endpoint.name,
                                                            step.roles);
                !r)
                return r;
            update_chosen_mic(step.endpoint);
            return {};
        }
        case RepairKind::Route: {
            if (step.pid == 0) return fail("process id 0 is the system sounds session; it cannot be routed");
            auto route = routing::policy_endpoint_path(step.pid, platform::Flow::Capture, step.endpoint_id);
            if (!route) return fail(route.error());
            auto policy = routing::open_audio_policy_config(st.platform->audio());
            if (!policy) return fail(policy.error());
            for (auto role : {platform::Role::Console, platform::Role::Multimedia, platform::Role::Communications}) {
                auto r = policy->iface->set_persisted_default_endpoint(step.pid, platform::Flow::Capture, role, route->path);
                if (!r)
                    return fail(fmt::format("The sound system would not move process {} to that microphone: {}",
                                            step.pid, r.error().describe()));
            }
            if (st.routing) {
                std::lock_guard g(st.routing->pids_m);
                st.routing->routed_pids.insert(step.pid);
            }
            return {};
        }
        case RepairKind::Restart: {
            // The pass keeps the restart count and back-off; this only restarts.
            if (step.chain == RepairChain::Speakers) {
                if (!st.speakers) return fail(std::string(kNotRunning));
                if (auto r = engine::output::start_output_engine(st.speakers); !r) return fail(r.error());
                return {};
            }
            if (!st.engine) return fail(std::string(kNotRunning));
            if (auto r = engine::ensure_engine_running(*st.engine); !r) return fail(r.error());
            return {};
        }
        case RepairKind::Missing:
        case RepairKind::ChosenMicMissing:
        case RepairKind::VirtualMicMissing:
        case RepairKind::SafeModeKept:
            return {};
    }
    return {};
}

}  // namespace bnk::audiosetup
