/*
 * Answers the front-end's plug-in requests by turning each into one piece of work on the shared
 * plug-in manager. A command reads its arguments on the calling thread and ends there if take_arg
 * returns false; otherwise it hands the request to run, run_rack or rack_edit, where rack_edit
 * builds on run_rack and run_rack on run. The worker then resolves or rejects the reply from what
 * the manager returned. The commands keep no state of their own, and the manager's configuration
 * and scan cache are touched here only under their own locks.
 */
#include "plugins/commands.hpp"

#include "json/excerpt.hpp"
#include "json/writer.hpp"
#include "plugins/mod.hpp"
#include "plugins/scan.hpp"
#include "plugins/state.hpp"
#include "shell/app.hpp"
#include "shell/handler.hpp"

#include <nlohmann/json.hpp>

#include <functional>

namespace bnk::plugins {

using nlohmann::json;
using shell::App;
using shell::InvokeRequest;

namespace {

constexpr std::string_view kNotReady = "Plugin hosting is not ready yet";

// The three names are spelled out here and not taken from kRackNames, so a change there needs the
// same change in this message.
std::string not_a_rack(std::string_view text) {
    return "\"" + bnk::json::excerpt(text) + "\" is not a rack (micPre, micPost or speakers)";
}

// The snapshot is taken as the answer is written, so a caller has to finish its change first for
// the change to show.
void answer_state(InvokeRequest& r, PluginManager& m) {
    bnk::json::Writer w;
    write_plugins_state(w, m.snapshot());
    r.reply.resolve_json(w.take());
}

void answer(InvokeRequest& r, const Result<json>& v) {
    if (!v) r.reply.reject(v.error());
    else r.reply.resolve(*v);
}

// Steps 3 to 7 of every command: the readiness check, then `work` on a blocking worker.
void run(App& app, InvokeRequest&& req, std::function<void(InvokeRequest&, PluginManager&)> work) {
    auto m = plugin_manager();
    if (!m) {
        req.reply.reject(kNotReady);
        return;
    }
    // From here the worker has the request and req may no longer be used, which is why the
    // rejection above comes first. The lambda keeps the manager that passed the check.
    // std::function needs a copyable callable, so a lambda given to run cannot capture a move-only
    // object.
    shell::run_blocking(app, std::move(req), "plugin task",
                        [m, work = std::move(work)](InvokeRequest& r) { work(r, *m); });
}

// As run, with the rack named by `rack_id` checked first on the worker.
void run_rack(App& app, InvokeRequest&& req, std::string rack_id,
              std::function<void(InvokeRequest&, PluginManager&, std::size_t)> work) {
    run(app, std::move(req), [rack_id = std::move(rack_id), work = std::move(work)](InvokeRequest& r, PluginManager& m) {
        // Because this runs inside run's work, an unknown rack name sent before the manager exists
        // is answered with kNotReady, not with the rack message.
        auto rack = parse_rack_id(rack_id);
        if (!rack) {
            r.reply.reject(not_a_rack(rack_id));
            return;
        }
        // Only a parsed index gets this far. Racks::at relies on that: it takes every index other
        // than 0 and 1 as the speakers, so a stray 7 would edit the speakers rack without an
        // error.
        work(r, m, *rack);
    });
}

// A rack edit: the operation, then the fresh state as the answer.
template <class Op>
void rack_edit(App& app, InvokeRequest&& req, std::string rack_id, Op op) {
    run_rack(app, std::move(req), std::move(rack_id), [op](InvokeRequest& r, PluginManager& m, std::size_t rack) {
        // An error reports the step that failed, not an untouched configuration: add_slot, for
        // example, has already saved the new slot when it returns an error from starting the host.
        auto done = op(m, rack);
        if (!done) {
            r.reply.reject(done.error());
            return;
        }
        answer_state(r, m);
    });
}

// Removes the blocklist entries of `path` (exact: on this system two spellings are two files).
void unblock(PluginManager& m, const std::string& path) {
    // The guard ends with this function, so the callers save with the lock released. Every entry
    // with this path goes, and a path that is not listed is no error.
    std::lock_guard g(m.config_m);
    std::erase_if(m.config.blocklist, [&](const Blocked& b) { return b.path == path; });
}

}  // namespace

void plugins_state(App& app, InvokeRequest&& req) {
    run(app, std::move(req), [](InvokeRequest& r, PluginManager& m) { answer_state(r, m); });
}

void plugins_catalog(App& app, InvokeRequest&& req) {
    run(app, std::move(req), [](InvokeRequest& r, PluginManager& m) {
        // The guard lives to the end of the lambda, so it covers both building the catalogue and
        // answering with it.
        std::lock_guard g(m.cache_m);
        r.reply.resolve(catalog_value(build_catalog(m.cache.entries)));
    });
}

void plugins_meters(App& app, InvokeRequest&& req) {
    run(app, std::move(req),
        [](InvokeRequest& r, PluginManager& m) { r.reply.resolve(rack_timings_value(m.rack_timings())); });
}

void plugins_scan(App& app, InvokeRequest&& req) {
    std::optional<bool> full;
    if (!shell::take_arg(req, "full", full)) return;
    run(app, std::move(req), [full](InvokeRequest& r, PluginManager& m) {
        auto s = m.scan(full.value_or(false));
        if (!s) r.reply.reject(s.error());
        else r.reply.resolve(scan_status_value(*s));
    });
}

void plugins_scan_retry(App& app, InvokeRequest&& req) {
    std::string path;
    if (!shell::take_arg(req, "path", path)) return;
    run(app, std::move(req), [path](InvokeRequest& r, PluginManager& m) {
        // The entry leaves the blocklist, then the configuration is saved, and only then does the
        // scan begin. If start_scan refuses, the entry stays removed.
        unblock(m, path);
        save_plugins_config(m);
        auto s = m.start_scan({path}, true, true);
        if (!s) r.reply.reject(s.error());
        else r.reply.resolve(scan_status_value(*s));
    });
}

void plugins_blocklist_remove(App& app, InvokeRequest&& req) {
    std::string path;
    if (!shell::take_arg(req, "path", path)) return;
    run(app, std::move(req), [path](InvokeRequest& r, PluginManager& m) {
        unblock(m, path);
        save_plugins_config(m);
        emit_plugins_state(m);
        answer_state(r, m);
    });
}

void plugins_folders_set(App& app, InvokeRequest&& req) {
    std::vector<std::string> folders;
    if (!shell::take_arg(req, "folders", folders)) return;
    run(app, std::move(req), [folders](InvokeRequest& r, PluginManager& m) {
        {
            // The inner block releases config_m before the save, the emit and the snapshot below.
            std::lock_guard g(m.config_m);
            m.config.folders = folders;
            // Normalisation drops blank names and repeated neighbours, so /a, /a, blank, /b is
            // stored as /a, /b.
            normalize_plugins_config(m.config);
        }
        save_plugins_config(m);
        emit_plugins_state(m);
        answer_state(r, m);
    });
}

void plugins_add(App& app, InvokeRequest&& req) {
    std::string rack_id, uid;
    std::optional<std::string> path;
    std::optional<std::uint64_t> index;
    // The chain stops at the first argument that fails, so the order here decides which fault is
    // met first.
    if (!shell::take_arg(req, "rackId", rack_id) || !shell::take_arg(req, "uid", uid) ||
        !shell::take_arg(req, "path", path) || !shell::take_arg(req, "index", index))
        return;
    // The explicit Status is needed because return {} gives the compiler no type to deduce. The
    // new key is dropped, since rack_edit answers with the state.
    rack_edit(app, std::move(req), rack_id, [uid, path, index](PluginManager& m, std::size_t rack) -> Status {
        auto key = m.add_slot(rack, uid, path, index);
        if (!key) return fail(key.error());
        return {};
    });
}

void plugins_remove(App& app, InvokeRequest&& req) {
    std::string rack_id;
    std::uint32_t key = 0;
    if (!shell::take_arg(req, "rackId", rack_id) || !shell::take_arg(req, "key", key)) return;
    rack_edit(app, std::move(req), rack_id, [key](PluginManager& m, std::size_t rack) { return m.remove_slot(rack, key); });
}

void plugins_move(App& app, InvokeRequest&& req) {
    std::string rack_id;
    std::uint32_t key = 0;
    std::uint64_t index = 0;
    if (!shell::take_arg(req, "rackId", rack_id) || !shell::take_arg(req, "key", key) ||
        !shell::take_arg(req, "index", index))
        return;
    rack_edit(app, std::move(req), rack_id,
              [key, index](PluginManager& m, std::size_t rack) { return m.move_slot(rack, key, index); });
}

void plugins_bypass(App& app, InvokeRequest&& req) {
    std::string rack_id;
    std::optional<std::uint32_t> key;
    std::optional<bool> on;
    if (!shell::take_arg(req, "rackId", rack_id) || !shell::take_arg(req, "key", key) || !shell::take_arg(req, "on", on))
        return;
    // !on asks whether the argument was given, *on what it said: absent gives Toggle, true On,
    // false Off.
    const BypassRequest request = !on ? BypassRequest::Toggle : *on ? BypassRequest::On : BypassRequest::Off;
    rack_edit(app, std::move(req), rack_id, [key, request](PluginManager& m, std::size_t rack) -> Status {
        auto v = m.set_bypass(rack, key, request);
        if (!v) return fail(v.error());
        return {};
    });
}

void plugins_configure(App& app, InvokeRequest&& req) {
    std::string rack_id;
    std::optional<std::uint32_t> key;
    std::optional<std::string> fold, mode;
    std::optional<float> budget;
    if (!shell::take_arg(req, "rackId", rack_id) || !shell::take_arg(req, "key", key) ||
        !shell::take_arg(req, "fold", fold) || !shell::take_arg(req, "mode", mode) ||
        !shell::take_arg(req, "budgetMs", budget))
        return;
    rack_edit(app, std::move(req), rack_id, [=](PluginManager& m, std::size_t rack) {
        // Arguments that were not given arrive as empty optionals and leave their setting as it
        // is. fold belongs to the slot named by key, mode and budget to the rack.
        return m.configure_rack(rack, key, fold, mode, budget);
    });
}

void plugins_retry(App& app, InvokeRequest&& req) {
    std::string rack_id;
    std::uint32_t key = 0;
    if (!shell::take_arg(req, "rackId", rack_id) || !shell::take_arg(req, "key", key)) return;
    rack_edit(app, std::move(req), rack_id, [key](PluginManager& m, std::size_t rack) { return m.retry_slot(rack, key); });
}

void plugins_params(App& app, InvokeRequest&& req) {
    std::string rack_id;
    std::uint32_t key = 0;
    if (!shell::take_arg(req, "rackId", rack_id) || !shell::take_arg(req, "key", key)) return;
    run_rack(app, std::move(req), rack_id, [key](InvokeRequest& r, PluginManager& m, std::size_t rack) {
        auto list = m.list_rack_params(rack, key);
        if (!list) r.reply.reject(list.error());
        else r.reply.resolve(param_list_value(*list));
    });
}

void plugins_set_param(App& app, InvokeRequest&& req) {
    std::string rack_id;
    std::uint32_t key = 0, id = 0;
    double value = 0.0;
    if (!shell::take_arg(req, "rackId", rack_id) || !shell::take_arg(req, "key", key) || !shell::take_arg(req, "id", id) ||
        !shell::take_arg(req, "value", value))
        return;
    run_rack(app, std::move(req), rack_id, [=](InvokeRequest& r, PluginManager& m, std::size_t rack) {
        // The reply is built from what set_param returns, not from the value that was sent.
        auto p = m.set_param(rack, key, id, value);
        if (!p) r.reply.reject(p.error());
        else r.reply.resolve(param_info_value(*p));
    });
}

void plugins_editor(App& app, InvokeRequest&& req) {
    std::string rack_id;
    std::uint32_t key = 0;
    bool open = true;
    if (!shell::take_arg(req, "rackId", rack_id) || !shell::take_arg(req, "key", key) || !shell::take_arg(req, "open", open))
        return;
    run_rack(app, std::move(req), rack_id, [=](InvokeRequest& r, PluginManager& m, std::size_t rack) {
        answer(r, m.open_editor(rack, key, open));
    });
}

}  // namespace bnk::plugins
