// The history's place in the running program: its start, its command and the
// retention setting's effect.
#include "log/log.hpp"
#include "history/history.hpp"
#include "shell/app.hpp"
#include "shell/args.hpp"

namespace bnk::history {

void history_start(shell::App& app, const std::shared_ptr<HistoryStore>& store) {
    store->set_retention_days(store->retention_days());
    // history_append_row purges only when it opens a day file, so without this a run that records
    // nothing would leave expired files in place.
    if (store->folder()) history_purge_old_days(*store->folder(), store->retention_days(), local_date_of(store->now()));
    // The listeners keep the store alive for the life of the process, as the command does.
    app.listen("engine:meters",
               [store](std::string_view, const std::string& payload) { history_on_meters_event(*store, payload); });
    app.listen("engine:status",
               [store](std::string_view, const std::string& payload) { history_on_status_event(*store, payload); });
    log::info(kHistoryTarget, "history: recording to {} ({} days kept)",
              store->folder() ? store->folder()->string() : std::string("nowhere (no config dir)"),
              store->retention_days());
}

// Works without a store too: clock and folder then come from the platform and history_dir. Old
// files go at once instead of at the next opening of a day file.
void history_apply_retention(shell::App& app, std::uint32_t days) {
    auto store = app.try_state<HistoryStore>();
    platform::SystemTime now = store ? store->now() : platform::clock().system_now();
    std::optional<std::filesystem::path> folder = store ? store->folder() : history_dir();
    if (store) store->set_retention_days(days);
    if (folder) history_purge_old_days(*folder, days, local_date_of(now));
}

// Each path replies once and returns, so the first bad argument, in the order from, to, stepS,
// gives the error.
void history_query(shell::App& app, shell::InvokeRequest&& req) {
    auto from = shell::arg<std::int64_t>(req, "from");
    if (!from) return req.reply.reject(from.error()), void();
    auto to = shell::arg<std::int64_t>(req, "to");
    if (!to) return req.reply.reject(to.error()), void();
    auto step = shell::arg<std::int64_t>(req, "stepS");
    if (!step) return req.reply.reject(step.error()), void();
    auto store = app.try_state<HistoryStore>();
    // Rejected here, although history_run_query would answer a null store with an empty list.
    if (!store) return req.reply.reject(shell::missing_state_text("store", req.command)), void();
    // A store without a folder gives an empty list, which resolves as [].
    auto rows = history_run_query(store.get(), *from, *to, *step);
    if (!rows) return req.reply.reject(rows.error()), void();
    req.reply.resolve_json(rows_text(*rows));
}

}  // namespace bnk::history
