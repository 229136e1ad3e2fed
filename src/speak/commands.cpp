/*
 * Serves the front-end's speech commands and ties the speech host to the application's life. A
 * command reads its arguments, obtains the published host through need_host, then answers from a
 * pool body or a spawned task that holds its own reference to the host. start_module must run
 * before start_workers, which installs the listener and box controller, publishes the host and
 * starts the worker thread. stop_module undoes this by emptying the queue, joining the thread and
 * withdrawing the host.
 */
#include "speak/commands.hpp"

#include <nlohmann/json.hpp>

#include <thread>

#include "log/log.hpp"
#include "log/threads.hpp"
#include "engine/engine_shared.hpp"
#include "platform/platform.hpp"
#include "shell/app.hpp"
#include "shell/args.hpp"
#include "shell/handler.hpp"
#include "shell/invoke.hpp"
#include "speak/mod.hpp"
#include "tray/tray.hpp"

namespace bnk::speak {
namespace {

using shell::App;
using shell::InvokeRequest;

constexpr const char* kSpeakWindow = "speak";

// The worker thread, kept with the app so that it can be ended at shutdown.
struct SpeakWorker {
    std::shared_ptr<SpeakHost> host;
    // Stays empty until start_workers fills it. Destroying a std::thread that is still joinable
    // terminates the process, so stop_module has to join it first.
    std::thread thread;
};

// Rejects the request itself when no host is published, so a caller that gets null just returns.
// It must run before the request is moved into a closure, because it needs the reply.
std::shared_ptr<SpeakHost> need_host(InvokeRequest& req) {
    auto host = published_speak_host();
    if (!host) req.reply.reject(std::string(kNotReady));
    return host;
}

// A body on the pool for blocking work; an abnormal end answers
// "type to speak task failed: " and the failure.
void run_blocking(App& app, InvokeRequest&& req, std::function<void(InvokeRequest&)> body) {
    shell::run_blocking(app, std::move(req), "type to speak task", std::move(body));
}

// The speak box: shown and focused when it exists, created visible otherwise.
Status show_speak_box(std::weak_ptr<App> weak, bool show) {
    auto app = weak.lock();
    // Hiding succeeds when the application is gone, since no box is left to hide; showing cannot
    // succeed and says so.
    if (!app) return show ? fail("Could not open the speak box: the application is gone") : Status{};
    const auto w = app->window(kSpeakWindow);
    if (w && show) {
        (void)app->show_window(kSpeakWindow);
        // Only a box that already existed gets this event; a newly created one is shown without
        // it.
        app->emit_to(kSpeakWindow, "speak:focus", "null");
        return {};
    }
    if (w) {
        if (!app->hide_window(kSpeakWindow)) return fail("Could not hide the speak box: the window is gone");
        return {};
    }
    // Hiding a box that was never created counts as done and must not create one.
    if (!show) return {};
    app->add_window({.label = kSpeakWindow, .title = "Type to speak", .width = 560, .height = 236});
    if (!app->show_window(kSpeakWindow)) return fail("Could not open the speak box: the window could not be made");
    return {};
}

}  // namespace

void speak_state(App& app, InvokeRequest&& req) {
    auto host = need_host(req);
    if (!host) return;
    // The closure owns a shared_ptr to the host, so the state can still be built if the host is
    // withdrawn before the pool reaches this body.
    run_blocking(app, std::move(req),
                 [host](InvokeRequest& r) { r.reply.resolve_json(speak_state_json(speak_build_state(*host))); });
}

void speak_settings(App& app, InvokeRequest&& req) {
    auto host = need_host(req);
    if (!host) return;
    run_blocking(app, std::move(req),
                 [host](InvokeRequest& r) { r.reply.resolve_json(settings_compact(speak_settings_copy(*host))); });
}

void speak_set(App& app, InvokeRequest&& req) {
    SpeakPatch patch;
    if (!shell::take_arg(req, "patch", patch)) return;
    auto host = need_host(req);
    if (!host) return;
    // The patch is moved into the closure because this function returns before the body runs.
    // Applying it writes the settings file, which is why it belongs on the pool.
    run_blocking(app, std::move(req), [host, patch = std::move(patch)](InvokeRequest& r) {
        auto s = apply_speak_patch(*host, patch);
        if (s) r.reply.resolve_json(settings_compact(*s));
        else r.reply.reject(s.error());
    });
}

void speak_voices(App& app, InvokeRequest&& req) {
    std::optional<bool> refresh;
    if (!shell::take_arg(req, "refresh", refresh)) return;
    auto host = need_host(req);
    if (!host) return;
    run_blocking(app, std::move(req), [host, refresh](InvokeRequest& r) {
        r.reply.resolve_json(voices_reply_json(list_windows_voices(*host, refresh.value_or(false))));
    });
}

void speak_say(App& app, InvokeRequest&& req) {
    std::string text;
    std::optional<bool> raw;
    std::optional<std::string> voice;
    if (!shell::take_arg(req, "text", text) || !shell::take_arg(req, "raw", raw) || !shell::take_arg(req, "voice", voice)) return;
    auto host = need_host(req);
    if (!host) return;
    run_blocking(app, std::move(req), [host, text = std::move(text), raw, voice = std::move(voice)](InvokeRequest& r) {
        // The final false marks the text as typed in the application, so the limit per minute for
        // remote texts does not apply; the limit on waiting texts still does.
        auto s = speak_enqueue_text(*host, text, voice, raw, false);
        if (s) r.reply.resolve_json(speak_state_json(*s));
        else r.reply.reject(s.error());
    });
}

void speak_stop(App& app, InvokeRequest&& req) {
    auto host = need_host(req);
    if (!host) return;
    run_blocking(app, std::move(req),
                 [host](InvokeRequest& r) { r.reply.resolve_json(speak_state_json(speak_stop_all(*host))); });
}

void speak_box_open(App& app, InvokeRequest&& req) {
    auto host = need_host(req);
    if (!host) return;
    // The closure shares ownership of the request, so the reply is still there when the task runs
    // after this function has returned.
    auto shared = std::make_shared<InvokeRequest>(std::move(req));
    app.spawn([host, shared] {
        if (auto s = open_speak_box(*host); !s) shared->reply.reject(s.error());
        else shared->reply.resolve_json("null");
    });
}

void speak_box_hide(App& app, InvokeRequest&& req) {
    auto host = need_host(req);
    if (!host) return;
    auto shared = std::make_shared<InvokeRequest>(std::move(req));
    app.spawn([host, shared] {
        std::shared_ptr<BoxController> box;
        {
            // Only the pointer is copied under box_m. Window work then runs without the lock, so
            // it cannot hold up open_speak_box, and the copy keeps the controller alive.
            std::lock_guard g(host->box_m);
            box = host->box;
        }
        // A failure to hide is not the caller's problem.
        if (box && *box) (void)(*box)(false);
        shared->reply.resolve_json("null");
    });
}

void start_module(App& app) {
    auto engine = app.try_state<engine::EngineShared>();
    // Without an engine no SpeakWorker is registered, so start_workers and stop_module return
    // early and the commands answer kNotReady.
    if (!engine) return;
    auto host = speak_load_state(engine, engine->platform().voices());
    app.manage(std::make_shared<SpeakWorker>(SpeakWorker{host, {}}));
}

void start_workers(App& app) {
    auto worker = app.try_state<SpeakWorker>();
    if (!worker) return;
    auto host = worker->host;
    // The application holds the worker, the worker holds the host, and the host holds these
    // callbacks. A strong pointer back to the application would close that circle and keep it
    // alive.
    std::weak_ptr<App> weak = app.weak_from_this();
    {
        std::lock_guard g(host->listener_m);
        host->listener = [weak](const SpeakState& s) {
            if (auto a = weak.lock()) a->emit("speak:state", speak_state_json(s));
        };
    }
    {
        std::lock_guard g(host->box_m);
        host->box = std::make_shared<BoxController>([weak](bool show) { return show_speak_box(weak, show); });
    }
    // Published after the listener and the controller are in place, so a command that finds the
    // host also finds a usable speak box.
    publish_speak_host(host);
    // The tray's "Type to speak…" entry.
    auto access = std::make_shared<tray::SpeakAccess>();
    std::weak_ptr<SpeakHost> weak_host = host;
    access->open_speak_box = [weak_host]() -> Status {
        auto h = weak_host.lock();
        if (!h) return fail(std::string(kNoBox));
        return open_speak_box(*h);
    };
    app.manage(access);
    try {
        worker->thread = crash::start_thread("bnk-speak", [host] { speak_worker(host); });
    } catch (const std::system_error& e) {
        // If the thread cannot start, worker->thread stays empty and the joinable check in
        // stop_module skips it.
        log::warn(kSpeakLog, "speak: could not start the worker: {}", e.what());
    }
}

void stop_module(App& app) {
    auto worker = app.try_state<SpeakWorker>();
    if (!worker) return;
    auto host = worker->host;
    (void)speak_stop_all(*host);
    {
        // Set under queue_m so that a waiter checking the flag under the same lock cannot miss the
        // change between its check and its wait.
        std::lock_guard g(host->queue_m);
        host->quitting = true;
    }
    host->queue_cv.notify_all();
    if (worker->thread.joinable()) worker->thread.join();
    // The host is withdrawn only after the worker has ended; commands arriving from here on are
    // rejected by need_host.
    publish_speak_host(nullptr);
}

}  // namespace bnk::speak
