/*
 * Builds the assistant's state in two stages and takes it down at exit. load_module parks the
 * state in a holder of another type, so a lookup of AssistantShared finds nothing until
 * start_module has installed the emitter and published it. Automation and the emitter hold weak
 * references, so neither keeps its target alive.
 */
#include "assistant/app.hpp"

#include <nlohmann/json.hpp>

#include "assistant/api.hpp"
#include "assistant/host.hpp"
#include "assistant/mod.hpp"
#include "automation_shared/modules.hpp"
#include "log/log.hpp"
#include "json/writer.hpp"
#include "shell/app.hpp"

namespace bnk::assistant {

namespace {

// The state object between its creation at start-up and its publication by the setup hook.
struct PendingAssistant {
    std::shared_ptr<AssistantShared> shared;
};

// The hotkey "Assistant macros back to centre".
class AutomationAssistant final : public automation::AssistantTarget {
public:
    explicit AutomationAssistant(std::weak_ptr<AssistantShared> s) : s_(std::move(s)) {}
    Status recentre() override {
        auto s = s_.lock();
        if (!s) return fail("The assistant is not available in this process");
        auto r = assistant_recentre(*s);
        if (!r) return fail(r.error());
        return {};
    }

    // Nothing means the assistant is gone; an id with no stored value reads as 0. The lock is held
    // while the map is read.
    std::optional<float> macro_value(std::string_view id) override {
        auto s = s_.lock();
        if (!s) return std::nullopt;
        std::lock_guard g(s->m);
        auto it = s->library.macros.values.find(std::string(id));
        return it == s->library.macros.values.end() ? 0.0f : it->second;
    }
    Status apply_macro(std::string_view id, float value) override {
        auto s = s_.lock();
        if (!s) return fail("The assistant is not available");
        auto r = assistant_apply_macro(*s, id, value);
        if (!r) return fail(r.error());
        return {};
    }

private:
    std::weak_ptr<AssistantShared> s_;
};

}  // namespace

void load_module(shell::App& app) {
    if (app.try_state<PendingAssistant>() || app.try_state<AssistantShared>()) return;
    auto shared = std::make_shared<AssistantShared>(make_app_assistant_host(app), load_assistant_library());
    app.manage(std::make_shared<PendingAssistant>(PendingAssistant{std::move(shared)}));
}

void start_module(shell::App& app) {
    if (app.try_state<AssistantShared>()) return;
    auto pending = app.try_state<PendingAssistant>();
    if (!pending || !pending->shared) return;
    auto s = pending->shared;
    // The app manages the state that holds this emitter, so a strong reference back to the app
    // would form a cycle.
    std::weak_ptr<shell::App> weak_app = app.shared_from_this();
    s->install_emitter([weak_app](const nlohmann::json& v) {
        if (auto a = weak_app.lock()) a->emit("assistant:state", bnk::json::dump(v, bnk::json::Layout::Compact));
    });
    // If the app does not take the state, neither the API nor automation is given it.
    if (!app.manage(s)) return;
    register_assistant_api(s);
    automation::update_automation_modules(
        [&](automation::AutomationModules& m) { m.assistant = std::make_shared<AutomationAssistant>(s); });
    log::info(kAssistantLog, "assistant: ready");
}

void stop_module(shell::App& app) {
    // Exit may come before publication, so the pending holder is tried as well.
    std::shared_ptr<AssistantShared> s = app.try_state<AssistantShared>();
    if (!s)
        if (auto p = app.try_state<PendingAssistant>()) s = p->shared;
    if (!s) return;
    // The flags go up before the join, which could otherwise wait on a job nobody told to stop.
    s->stopping.store(true);
    s->job_cancel.store(true);
    s->gaincal_cancel.store(true);
    s->join_workers();
}

}  // namespace bnk::assistant
