// The producer's links to the assistant and the plug-in racks in the running program:
// the targets of the change path and of the context, and the assistant's way back into
// the change path for the user's own changes.
#include <nlohmann/json.hpp>

#include "assistant/curves.hpp"
#include "assistant/host.hpp"
#include "assistant/mod.hpp"
#include "log/log.hpp"
#include "plugins/mod.hpp"
#include "plugins/state.hpp"
#include "producer/commands.hpp"
#include "producer/producer.hpp"
#include "shell/app.hpp"

namespace bnk::producer {

namespace {

// Works on any result type with a bool test and an error(), dropping the value on success, since
// the change path only needs to know whether the call went through.
Status status_of(const auto& r) {
    if (!r) return fail(r.error());
    return {};
}

// The lambdas hold the assistant weakly, so a target kept by the producer never prolongs the
// assistant's life. Calls that change something fail with kAssistantNotRunning once it is gone,
// while the reads give nullopt, except curve_names, which falls back to the built-in curves.
std::shared_ptr<AssistantTarget> assistant_target(std::weak_ptr<assistant::AssistantShared> weak) {
    auto t = std::make_shared<AssistantTarget>();
    // Each call finds the assistant again: after its end the producer reads it as not running.
    auto with = [weak](auto&& body) -> Status {
        auto a = weak.lock();
        if (!a) return fail(std::string(kAssistantNotRunning));
        return body(*a);
    };
    t->apply_macro = [with](std::string_view id, float v) {
        return with([&](assistant::AssistantShared& a) { return status_of(assistant::assistant_apply_macro(a, id, v)); });
    };
    t->set_tone_match_amount = [with](float v) {
        return with([&](assistant::AssistantShared& a) {
            // The two tone match setters share one assistant call and fill one argument each; the
            // empty optional marks the one not given.
            return status_of(assistant::assistant_set_tone_match(a, std::nullopt, v));
        });
    };
    t->set_tone_match_enabled = [with](bool on) {
        return with([&](assistant::AssistantShared& a) {
            return status_of(assistant::assistant_set_tone_match(a, on, std::nullopt));
        });
    };
    t->select_reference = [with](std::string_view name) {
        return with([&](assistant::AssistantShared& a) { return status_of(assistant::assistant_select_reference(a, name)); });
    };
    // Nullopt means the assistant is gone, whereas 0.0 means it runs but holds no value for this
    // id. An unknown id therefore also reads as 0.0.
    t->macro_position = [weak](std::string_view id) -> std::optional<float> {
        auto a = weak.lock();
        if (!a) return std::nullopt;
        // Declared after the locked pointer, so the mutex is released before the assistant can be
        // let go. Swapping the two could unlock a mutex that no longer exists.
        std::lock_guard g(a->m);
        const auto& values = a->library.macros.values;
        auto it = values.find(std::string(id));
        return it == values.end() ? 0.0f : it->second;
    };
    t->selected_reference = [weak]() -> std::optional<std::string> {
        auto a = weak.lock();
        if (!a) return std::nullopt;
        std::lock_guard g(a->m);
        return a->library.selected;
    };
    t->curve_names = [weak]() {
        std::vector<std::string> out;
        // Filled inside the locked scope but read after it, so the mutex is not held while the
        // names are copied.
        std::vector<assistant::ReferenceProfile> curves;
        if (auto a = weak.lock()) {
            std::lock_guard g(a->m);
            curves = assistant::list_target_curves(a->library.profiles);
        } else {
            curves = assistant::builtin_target_curves();
        }
        for (const auto& c : curves) out.push_back(c.name);
        return out;
    };
    t->facts = [weak]() -> std::optional<AssistantFacts> {
        auto a = weak.lock();
        if (!a) return std::nullopt;
        // Called without holding the assistant's mutex. The facts are then copied out of this
        // snapshot, so they own their data and stay valid after the assistant ends.
        const assistant::AssistantState s = assistant::build_assistant_state(*a);
        AssistantFacts f;
        for (const auto& m : s.macros) f.macros.emplace_back(m.id, m.value);
        if (s.voice) f.voice_take = std::pair{s.voice->source, s.voice->at};
        for (const auto& r : s.references) f.references.push_back(r.name);
        return f;
    };
    return t;
}

// Same weak holding as for the assistant: setters and params report kPluginsNotRunning once the
// manager is gone, read gives nullopt and slots an empty list.
std::shared_ptr<PluginTarget> plugin_target(std::weak_ptr<plugins::PluginManager> weak) {
    auto t = std::make_shared<PluginTarget>();
    t->set_param = [weak](std::size_t rack, std::uint32_t key, std::uint32_t param, double value) -> Status {
        auto m = weak.lock();
        if (!m) return fail(std::string(kPluginsNotRunning));
        return status_of(m->set_param(rack, key, param, value));
    };
    t->set_bypass = [weak](std::size_t rack, std::uint32_t key, bool on) -> Status {
        auto m = weak.lock();
        if (!m) return fail(std::string(kPluginsNotRunning));
        // The bool becomes an explicit On or Off request, so repeating a call asks for the same
        // state again.
        return status_of(m->set_bypass(rack, key, on ? plugins::BypassRequest::On : plugins::BypassRequest::Off));
    };
    t->read = [weak](std::string_view path) -> std::optional<nlohmann::json> {
        auto m = weak.lock();
        if (!m) return std::nullopt;
        return m->path_value(path);
    };
    t->slots = [weak]() {
        std::vector<PluginSlotFacts> out;
        auto m = weak.lock();
        if (!m) return out;
        // Held over the whole walk, so the slots of all racks come from one state of the
        // configuration.
        std::lock_guard g(m->config_m);
        // The index r goes into each fact and is the rack number listed beside the slot's key.
        // at() throws if the configuration has fewer than three racks.
        for (std::size_t r = 0; r < 3; ++r)
            for (const auto& s : m->config.racks.at(r).slots)
                out.push_back(PluginSlotFacts{r, s.key, s.name, s.vendor, s.bypass, s.disabled.has_value()});
        return out;
    };
    t->params = [weak](std::size_t rack, std::uint32_t key) -> Result<std::vector<PluginParamFacts>> {
        auto m = weak.lock();
        if (!m) return fail(std::string(kPluginsNotRunning));
        auto list = m->list_rack_params(rack, key);
        // A failed listing is passed on as an error, so an empty list means that the plug-in
        // reported no parameters.
        if (!list) return fail(list.error());
        std::vector<PluginParamFacts> out;
        for (const auto& p : *list) out.push_back({p.id, p.name, p.value, p.text, p.automatable, p.readOnly});
        return out;
    };
    return t;
}

}  // namespace

// Without a producer nothing is linked, not even the assistant's callback. An assistant or plug-in
// manager that is absent now gets no target from this call, so one that starts later needs another
// call.
void link_modules(shell::App& app) {
    auto p = app.try_state<Producer>();
    if (!p) return;
    if (auto a = app.try_state<assistant::AssistantShared>()) p->set_assistant(assistant_target(a));
    if (auto m = plugins::plugin_manager()) p->set_plugins(plugin_target(m));
    // The callback is handed to the assistant side and may outlast the producer; a strong pointer
    // in it would keep the producer alive.
    std::weak_ptr<Producer> weak = p;
    assistant::set_producer_change(
        [weak](std::string_view path, const nlohmann::json& value, std::string_view reason)
            -> Result<assistant::ChangeOutcome> {
            auto q = weak.lock();
            if (!q) return fail("The AI producer is not running");
            // Marked as a User change, which sets it apart from those the producer makes by
            // itself.
            auto r = apply_producer_change(*q, ProducerSource::User, path, value, std::string(reason));
            if (!r) return fail(r.error());
            // A change that was turned down is not an error: it comes back as applied = false with
            // the reason, and the reason stays empty when applied. Only a failure of the change
            // path itself becomes an error.
            return assistant::ChangeOutcome{r->applied, r->applied ? std::string() : r->reason};
        });
    log::info(kProducerLog, "producer: linked to the assistant ({}) and the plug-in racks ({})",
              p->assistant() ? "running" : "not running", p->plugins() ? "running" : "not running");
}

// The callback is cleared first, and even when there is no producer, so that new user changes stop
// coming in before the targets they might need are removed.
void unlink_modules(shell::App& app) {
    assistant::set_producer_change({});
    if (auto p = app.try_state<Producer>()) {
        p->set_assistant(nullptr);
        p->set_plugins(nullptr);
    }
}

}  // namespace bnk::producer
