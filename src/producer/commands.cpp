/*
 * Connects the producer to the app: request handlers in the first half, the module's start and
 * stop in the second. A handler finds the shared Producer, reads its arguments and then answers,
 * mostly from a blocking job that holds its own reference to the producer. start_module must run
 * before start_workers, which looks up the producer it registered, subscribes to engine events and
 * starts the fast and slow loops. stop_module ends both loops and waits for them.
 */
#include "producer/commands.hpp"

#include <nlohmann/json.hpp>

#include <cstdlib>

#include "log/log.hpp"
#include "log/threads.hpp"
#include "device/manager.hpp"
#include "engine/engine_shared.hpp"
#include "platform/clock.hpp"
#include "platform/credentials.hpp"
#include "platform/platform.hpp"
#include "producer/fast_loop.hpp"
#include "producer/producer.hpp"
#include "producer/slow_loop.hpp"
#include "settings/mod.hpp"
#include "shell/api_parts.hpp"
#include "shell/app.hpp"
#include "shell/args.hpp"
#include "shell/handler.hpp"
#include "shell/invoke.hpp"

namespace bnk::producer {

namespace {

using shell::App;
using shell::InvokeRequest;

constexpr std::string_view kTask = "producer task";

// Sends one reply either way: the error text as a rejection, or the action as JSON.
void reply_action(InvokeRequest& r, const Result<ProducerAction>& a) {
    if (!a) r.reply.reject(a.error());
    else r.reply.resolve_json(a->write_json());
}

}  // namespace

void producer_state(App& app, InvokeRequest&& req) {
    auto p = shell::state_or_refuse<Producer>(app, req);
    if (!p) return;
    // The job captures the shared pointer, so the producer outlives the request even if the app
    // lets go of it meanwhile.
    shell::run_blocking(app, std::move(req), kTask, [p](InvokeRequest& r) { r.reply.resolve_json(p->build_status().dump()); });
}

void producer_ask(App& app, InvokeRequest&& req) {
    auto p = shell::state_or_refuse<Producer>(app, req);
    if (!p) return;
    std::string text;
    // Arguments must be read before the request is moved into the job. The same order holds in the
    // other handlers that take arguments.
    if (!shell::take_arg(req, "text", text)) return;
    shell::run_blocking(app, std::move(req), kTask, [p, text = std::move(text)](InvokeRequest& r) {
        auto a = producer_ask_text(*p, text);
        // Invalid UTF-8 in the answer is replaced, since a strict dump would throw inside the job.
        if (!a) r.reply.reject(a.error());
        else r.reply.resolve_json(a->to_value().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    });
}

void producer_calibrate_start(App& app, InvokeRequest&& req) {
    auto p = shell::state_or_refuse<Producer>(app, req);
    if (!p) return;
    shell::run_blocking(app, std::move(req), kTask, [p](InvokeRequest& r) {
        auto s = start_calibration(*p);
        // The reply is the direct form with its fixed key order, while the event for the same
        // status carries the value form.
        if (!s) r.reply.reject(s.error());
        else r.reply.resolve_json(s->write_json());
    });
}

void producer_calibrate_cancel(App& app, InvokeRequest&& req) {
    auto p = shell::state_or_refuse<Producer>(app, req);
    if (!p) return;
    shell::run_blocking(app, std::move(req), kTask, [p](InvokeRequest& r) {
        cancel_calibration(*p);
        // Cancelling has no failure to report, so the reply is a bare JSON null.
        r.reply.resolve_json("null");
    });
}

void producer_calibrate_apply(App& app, InvokeRequest&& req) {
    auto p = shell::state_or_refuse<Producer>(app, req);
    if (!p) return;
    shell::run_blocking(app, std::move(req), kTask, [p](InvokeRequest& r) {
        auto s = apply_calibration(*p);
        if (!s) r.reply.reject(s.error());
        else r.reply.resolve_json(s->write_json());
    });
}

void producer_set(App& app, InvokeRequest&& req) {
    auto p = shell::state_or_refuse<Producer>(app, req);
    if (!p) return;
    std::string path;
    nlohmann::json value;
    // The value is taken as plain JSON of whatever type; producer_set_setting decides whether it
    // suits the path.
    if (!shell::take_arg(req, "path", path) || !shell::take_arg(req, "value", value)) return;
    shell::run_blocking(app, std::move(req), kTask, [p, path, value](InvokeRequest& r) {
        auto st = producer_set_setting(*p, path, value);
        if (!st) r.reply.reject(st.error());
        else r.reply.resolve_json(st->dump());
    });
}

void producer_log(App& app, InvokeRequest&& req) {
    auto p = shell::state_or_refuse<Producer>(app, req);
    if (!p) return;
    std::optional<std::uint64_t> limit;
    // The limit may be left out, and then 100 entries are returned.
    if (!shell::take_arg(req, "limit", limit)) return;
    // Copied under the producer lock, written after it.
    std::string out = "[";
    for (const auto& a : p->tail(limit.value_or(100))) {
        // The text starts as a single bracket, so a length above 1 means an entry is already there
        // and a comma is due. An empty log gives [].
        if (out.size() > 1) out.push_back(',');
        out += a.write_json();
    }
    out.push_back(']');
    req.reply.resolve_json(std::move(out));
}

void producer_undo(App& app, InvokeRequest&& req) {
    auto p = shell::state_or_refuse<Producer>(app, req);
    if (!p) return;
    std::uint64_t id = 0;
    if (!shell::take_arg(req, "actionId", id)) return;
    shell::run_blocking(app, std::move(req), kTask,
                        [p, id](InvokeRequest& r) { reply_action(r, producer_undo_action(*p, id)); });
}

void producer_api_key_present(App& app, InvokeRequest&& req) {
    auto p = shell::state_or_refuse<Producer>(app, req);
    if (!p) return;
    // The reply tells where a key comes from, never the key itself; a source of "none" means there
    // is none.
    const std::string source = p->api_key_source();
    req.reply.resolve_json(nlohmann::json{{"present", source != "none"}, {"source", source}}.dump());
}

void producer_set_api_key(App& app, InvokeRequest&& req) {
    auto p = shell::state_or_refuse<Producer>(app, req);
    if (!p) return;
    std::string key;
    if (!shell::take_arg(req, "key", key)) return;
    // The lambda is mutable so that the key can be wiped or moved on; a const capture would allow
    // neither.
    shell::run_blocking(app, std::move(req), kTask, [p, key = std::move(key)](InvokeRequest& r) mutable {
        if (!p->deps.credentials) {
            platform::wipe_secret(key);
            r.reply.reject("System keyring unavailable: no credential store in this process");
            return;
        }
        auto st = producer_store_api_key(*p->deps.credentials, std::move(key));
        // Even a refused write may have kept the key for this run, or removed it.
        p->forget_api_key();
        // Checked only after the remembered key is forgotten, so a failed store cannot leave an
        // outdated one in use.
        if (!st) {
            r.reply.reject(st.error());
            return;
        }
        p->emit_state();
        r.reply.resolve_json(p->build_status().dump());
    });
}

// Gathers what the producer depends on and registers the loaded store with the app. Engine and
// device are looked up once, here, so they must be registered earlier; otherwise their pointers
// stay null and the producer runs without them.
void start_module(App& app, std::shared_ptr<platform::Platform> platform) {
    ProducerDeps deps;
    deps.engine = app.try_state<engine::EngineShared>();
    deps.device = app.try_state<device::DeviceManager>();
    deps.credentials = platform ? platform->credentials_ptr() : nullptr;
    deps.clock = platform ? &platform->clock() : nullptr;
    deps.settings_path = producer_settings_path();
    deps.log_path = producer_log_path();
    // A loopback model server for tests and local runs; the client refuses any other plain-HTTP base.
    if (const char* base = std::getenv("BRANNOCK_LLM_BASE"); base && *base) deps.llm.base = base;
    auto p = load_producer_store(std::move(deps));
    // The back end keeps the platform for the app's whole life, so the clock stays valid.
    app.manage(p);
}

void start_workers(App& app) {
    auto p = app.try_state<Producer>();
    if (!p) return;
    // Set before the loops start, so their first events already have an app to go through.
    p->set_app(app.weak_from_this());
    // The receiver can be taken once. A second call therefore stops here, before it could add
    // listeners or threads a second time.
    auto rx = p->take_receiver();
    if (!rx) return;  // started already
    // The listeners hold weak references, so being subscribed does not keep the producer alive.
    // The two threads hold strong ones until they end.
    std::weak_ptr<Producer> weak = p;
    app.listen("engine:meters", [weak](std::string_view, const std::string& payload) {
        // The fast loop is signalled only for a payload that producer_on_meters_event accepts.
        if (auto q = weak.lock(); q && engine::producer_on_meters_event(q->meters, payload)) q->frame_offered();
    });
    for (const char* ev : {"engine:params", "engine:status"})
        app.listen(ev, [weak](std::string_view, const std::string&) {
            // The two events can come in quick succession, so the state goes out through the
            // coalescing call.
            if (auto q = weak.lock()) q->emit_state_coalesced();
        });
    {
        // The same lock guards the list when stop_module empties it.
        std::lock_guard g(p->threads_lock);
        p->threads.push_back(crash::start_thread("producer-fast", [p, rx = std::move(*rx)]() mutable {
            p->fast_loop(std::move(rx));
        }));
        p->threads.push_back(crash::start_thread("producer-slow", [p] { p->slow_loop(); }));
    }
    log::info(kProducerLog, "producer started (slow loop {}, API key {})", p->settings.slowEnabled ? "on" : "off",
              p->api_key_source());
}

void publish_api_parts(const std::shared_ptr<Producer>& p) {
    if (!p) return;
    // Each part is built when it is asked for and refers to the producer weakly, so publishing it
    // does not extend the producer's life.
    shell::set_state_part("producer", shell::weak_part(p, [](Producer& q) { return q.build_status(); }));
    shell::set_state_part("calibration", shell::weak_part(p, [](Producer& q) { return q.calibration_value(); }));
    shell::set_state_part("producerLog", shell::weak_part(p, [](Producer& q) {
        nlohmann::json out = nlohmann::json::array();
        // Capped at 100 entries, the same number the log command uses when no limit is given.
        for (const auto& a : q.tail(100)) out.push_back(a.to_value());
        return out;
    }));
    register_producer_api(p);
}

void stop_module(App& app) {
    auto p = app.try_state<Producer>();
    if (!p) return;
    unlink_modules(app);
    // The flag must be set before the wake-up; a loop woken first could find it unset and go back
    // to sleep, and the join below would wait on it.
    p->stop.store(true);
    p->wake();
    std::vector<std::thread> threads;
    {
        std::lock_guard g(p->threads_lock);
        // Taking the list out lets the joins run without the lock, and a second stop finds nothing
        // left to join. The calibration summary's thread is detached and not in this list, so
        // stopping does not wait for the service.
        threads.swap(p->threads);
    }
    for (auto& t : threads)
        if (t.joinable()) t.join();
}

}  // namespace bnk::producer
