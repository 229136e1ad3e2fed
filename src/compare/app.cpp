// The A/B compare in the application's life: created by the setup hook with its state
// sender, registered once, measured by `bnk-compare`, and offered to automation.
#include <nlohmann/json.hpp>

#include "automation_shared/modules.hpp"
#include "compare/api.hpp"
#include "compare/mod.hpp"
#include "compare/snapshots.hpp"
#include "log/log.hpp"
#include "log/threads.hpp"
#include "shell/app.hpp"

namespace bnk::compare {

namespace {

constexpr std::string_view kLog = "brannock_lib::compare";

// The hotkey "A/B switch": the focused block flips to its other slot.
class AutomationCompare final : public automation::CompareTarget {
public:
    explicit AutomationCompare(std::weak_ptr<CompareShared> s) : s_(std::move(s)) {}
    Status switch_open_slot() override {
        auto s = s_.lock();
        if (!s) return fail("A/B is not running");
        auto r = compare_set_slot(*s, std::nullopt, SlotRequest::Toggle);
        if (!r) {
            log::warn(kLog, "compare: {}", r.error());
            return fail(r.error());
        }
        return {};
    }

private:
    std::weak_ptr<CompareShared> s_;
};

}  // namespace

void start_module(shell::App& app) {
    if (app.try_state<CompareShared>()) return;
    auto s = std::make_shared<CompareShared>(make_app_compare_host(app));
    std::weak_ptr<shell::App> weak_app = app.shared_from_this();
    {
        std::lock_guard g(s->event_m);
        s->on_state = [weak_app](const CompareState& v) {
            if (auto a = weak_app.lock()) a->emit("compare:state", v.write_json());
        };
    }
    if (!app.manage(s)) {
        // Without the module its actions still answer: the list of snapshots and a timed
        // load work, the others say A/B is not here.
        register_compare_api(nullptr);
        return;
    }
    // A chain starting or stopping, or a setting changing, is news for a sleeping thread.
    for (const char* event : {"engine:status", "engine:params", "output:status", "output:params"})
        app.listen(event, [weak = std::weak_ptr<CompareShared>(s)](std::string_view, const std::string&) {
            if (auto c = weak.lock()) c->wake();
        });
    try {
        s->thread = crash::start_thread("bnk-compare", [weak = std::weak_ptr<CompareShared>(s)] {
            run_compare_thread(weak);
        });
    } catch (const std::exception& e) {
        log::warn(kLog, "compare: could not start its thread: {}", e.what());
    }
    register_compare_api(s);
    // A damaged snapshots.json is told of (and settled) at start, not at the first save.
    (void)load_snapshots();
    automation::update_automation_modules(
        [&](automation::AutomationModules& m) { m.compare = std::make_shared<AutomationCompare>(s); });
}

void stop_module(shell::App& app) {
    if (auto s = app.try_state<CompareShared>()) stop_compare_thread(*s);
}

}  // namespace bnk::compare
