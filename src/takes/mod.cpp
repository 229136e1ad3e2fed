/*
 * Owns the take tools of the process from start-up to exit. start_module builds a TakeTools around
 * a new job queue and publishes it both as app state and in the global slot; start_workers later
 * gives it a sink that emits through the app. Queue changes then run the notifier, which calls
 * emit_state, and that writes the job list as JSON into the sink. sink_m_ guards the sink, the
 * stem source and the download table, while g_slot_m guards the slot alone. stop_module undoes
 * this, stopping the queue before it clears the sink.
 */
#include "takes/mod.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "automation/events.hpp"
#include "engine/engine.hpp"
#include "json/writer.hpp"
#include "log/log.hpp"
#include "platform/platform.hpp"
#include "shell/api_parts.hpp"
#include "shell/app.hpp"
#include "settings_files/files.hpp"
#include "settings_files/partial_files.hpp"
#include "takes/api.hpp"
#include "takes/state.hpp"
#include "takes/stems.hpp"

namespace bnk::takes {

namespace {

std::mutex g_slot_m;
std::shared_ptr<TakeTools> g_slot;

}  // namespace

void TakeTools::set_event_sink(EventSink sink) {
    std::lock_guard g(sink_m_);
    sink_ = std::move(sink);
}

// The sink is called with sink_m_ still held, so a sink that calls back into set_event_sink or
// stem_choice would deadlock.
void TakeTools::emit_state() {
    // Lock order: the queue's callback lock (held by the caller), this sink, the queue.
    std::lock_guard g(sink_m_);
    if (!sink_) return;
    json::Writer w(json::Layout::Compact, 512);
    w.begin_object().key("jobs");
    write_jobs(w, queue->list());
    w.end_object();
    sink_("takes:state", w.take());
}

std::function<void()> emit_takes_state(std::weak_ptr<TakeTools> tools) {
    return [tools = std::move(tools)] {
        if (auto t = tools.lock()) t->emit_state();
    };
}

engine::dsp::karaoke::StemModelChoice TakeTools::stem_choice() const {
    std::function<engine::dsp::karaoke::StemModelChoice()> source;
    {
        std::lock_guard g(sink_m_);
        source = stem_source_;
    }
    // The copied source runs after sink_m_ is released, so it may take its own locks or call this
    // object again.
    return source ? source() : engine::dsp::karaoke::StemModelChoice{};
}

void TakeTools::set_stem_choice_source(std::function<engine::dsp::karaoke::StemModelChoice()> source) {
    std::lock_guard g(sink_m_);
    stem_source_ = std::move(source);
}

platform::Desktop* TakeTools::desktop() const { return engine ? &engine->platform().desktop() : nullptr; }

WhisperDownloadTable TakeTools::download_table() const {
    std::lock_guard g(sink_m_);
    return download_table_ ? *download_table_ : whisper_download_table();
}

void TakeTools::set_download_table_for_tests(const WhisperDownloadTable& table) {
    std::lock_guard g(sink_m_);
    download_table_ = std::make_shared<const WhisperDownloadTable>(table);
}

std::shared_ptr<TakeTools> take_tools() {
    std::lock_guard g(g_slot_m);
    return g_slot;
}

void publish_take_tools(std::shared_ptr<TakeTools> tools) {
    std::lock_guard g(g_slot_m);
    g_slot = std::move(tools);
}

void start_module(shell::App& app, const std::shared_ptr<platform::Platform>& platform) {
    // Before any job runs: what the jobs of a run that was killed left half written.
    const auto removed = settings::remove_unfinished_partial_files();
    if (!removed.empty()) {
        std::string names;
        // At most three names are listed: five removed files give "a, b, c and 2 more".
        for (std::size_t i = 0; i < removed.size() && i < 3; ++i) names += (i ? ", " : "") + settings::path_text(removed[i]);
        if (removed.size() > 3) names += fmt::format(" and {} more", removed.size() - 3);
        log::info(kTakesLog, "takes: removed the unfinished files of jobs the last run did not finish: {}", names);
    }
    // The aliasing pointer points at the clock but shares ownership of the platform, so the
    // platform lives as long as the queue holds its clock.
    std::shared_ptr<platform::Clock> clock =
        platform ? std::shared_ptr<platform::Clock>(platform, &platform->clock()) : platform::clock_ptr();
    auto tools = std::make_shared<TakeTools>(JobQueue::create(std::move(clock)), app.try_state<engine::EngineShared>());
    // The queue stores this callback and the tools own the queue, so a strong pointer here would
    // form a cycle that is never freed. Until start_workers sets the sink, emit_state returns
    // early.
    tools->queue->set_notifier(emit_takes_state(tools));
    app.manage(tools);
    publish_take_tools(tools);
    set_spleeter_ready_source(&spleeter_ready);
    automation::set_payload_summary("takes:state", &takes_status_json);
}

void start_workers(shell::App& app) {
    auto tools = app.try_state<TakeTools>();
    if (!tools) return;
    std::weak_ptr<shell::App> weak = app.weak_from_this();
    tools->set_event_sink([weak](std::string_view event, std::string payload) {
        if (auto a = weak.lock()) a->emit(event, std::move(payload));
    });

}

void publish_api_parts(const std::shared_ptr<TakeTools>& tools) {
    if (!tools) return;
    shell::set_status_part("takes", shell::weak_part(tools, [](TakeTools& t) { return takes_jobs_json(*t.queue); }));
    register_takes_api(tools);
}

void stop_module(shell::App& app) {
    auto tools = app.try_state<TakeTools>();
    if (!tools) return;
    tools->queue->stop();
    tools->set_event_sink(nullptr);
    tools->set_stem_choice_source(nullptr);
    std::lock_guard g(g_slot_m);
    // The slot is cleared only if it still holds these tools; others published since stay. The
    // local pointer outlives the lock, so the tools are not destroyed under it.
    if (g_slot == tools) g_slot.reset();
}

}  // namespace bnk::takes
