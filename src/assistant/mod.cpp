/*
 * Runs the assistant's shared machinery: worker threads, the single job slot, saving the library,
 * sending the state out, and matching the voice's tone to a reference. A match flows from the
 * selected curve and the stored voice take through the fit into a.tone_match, and on to the engine
 * as one batch of parameters. Data is copied out under the state lock and the fitting and writing
 * run after it is released. The mutexes are not recursive, so functions that take the state lock
 * must be called without it.
 */
#include "assistant/mod.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "assistant/analysis.hpp"
#include "assistant/curves.hpp"
#include "json/excerpt.hpp"
#include "log/log.hpp"
#include "log/threads.hpp"
#include "json/writer.hpp"

namespace bnk::assistant {

using nlohmann::json;

float round_to(float v, float scale) { return std::round(v * scale) / scale; }

AssistantShared::AssistantShared(std::shared_ptr<AssistantHost> h, AssistantLibrary lib)
    : host(std::move(h)), library(std::move(lib)) {}

// The flags go up before the join, which would otherwise wait for running jobs to reach their
// natural end.
AssistantShared::~AssistantShared() {
    stopping.store(true);
    job_cancel.store(true);
    gaincal_cancel.store(true);
    join_workers();
}

Status AssistantShared::start_worker(crash::ThreadName name, std::function<void()> body) {
    std::lock_guard g(workers_m_);
    // Threads that have ended are joined here, so the list stays short.
    std::erase_if(workers_, [](Worker& w) {
        // The flag is set after the body has returned, so this join waits only for the thread's
        // last steps.
        if (!w.done->load()) return false;
        if (w.thread.joinable()) w.thread.join();
        return true;
    });
    // The list entry and the thread share the flag, so it stays valid for whichever of them lasts
    // longer.
    auto done = std::make_shared<std::atomic<bool>>(false);
    try {
        workers_.push_back({crash::start_thread(name,
                                                [done, body = std::move(body)] {
                                                    body();
                                                    done->store(true);
                                                }),
                            done});
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    return {};
}

// Takes the list out under the lock and joins without it, so a worker that calls start_worker
// meanwhile is not blocked against this wait.
void AssistantShared::join_workers() {
    std::vector<Worker> list;
    {
        std::lock_guard g(workers_m_);
        list.swap(workers_);
    }
    for (auto& w : list) {
        if (!w.thread.joinable()) continue;
        // A job's thread holds a shared_ptr to the state, so the last reference can go on that
        // thread and the destructor then runs there. A thread cannot join itself, so it is
        // detached.
        if (w.thread.get_id() == std::this_thread::get_id()) w.thread.detach();
        else w.thread.join();
    }
}

void AssistantShared::install_emitter(std::function<void(const json&)> emitter) {
    std::lock_guard g(emitter_m_);
    emitter_ = std::move(emitter);
}

// The emitter runs with its lock held, which keeps sends from overlapping. It must not call
// send_state or install_emitter itself.
void AssistantShared::send_state(const json& value) {
    std::lock_guard g(emitter_m_);
    if (emitter_) emitter_(value);
}

// save_m is held from the copy to the end of the write, so an older copy cannot land on top of a
// newer one. A failed write is only logged, and the caller's operation goes on.
void save_assistant_library(AssistantShared& a) {
    std::lock_guard s(a.save_m);
    AssistantLibrary copy;
    {
        std::lock_guard g(a.m);
        copy = a.library;
    }
    if (auto r = write_assistant_library(copy); !r)
        log::warn(kAssistantLog, "assistant: could not save the reference library: {}", r.error());
}

void emit_assistant_state(AssistantShared& a) {
    const AssistantState s = build_assistant_state(a);
    json value;
    try {
        value = s.serialize();
    } catch (const std::exception&) {
        return;
    }
    a.send_state(value);
}

// The test and the filling share one lock, so two callers cannot both get the slot. The last job's
// error and cancel request are cleared here, or an old cancel would end the new job at its first
// check. After success the caller must start the job or empty the slot.
Status start_assistant_job(AssistantShared& a, std::string kind, std::string label) {
    std::lock_guard g(a.m);
    if (a.job) return fail("Still busy with \"" + a.job->label + "\"; wait for it or cancel it");
    a.job = AssistantJob{std::move(kind), std::move(label), "Starting…", 0.0f};
    a.job_error.reset();
    a.job_cancel.store(false);
    return {};
}

// ---- tone match ----

// The fit lets one section reach ±18 dB while only the summed response is held to 6 dB,
// but the chain's match sections take -6..6 dB each: gains past that are scaled down
// together, keeping the curve's shape, so a match never fails at the engine.
void fit_to_chain_sections(std::vector<float>& gains) {
    float peak = 0.0f;
    for (float g : gains) peak = std::max(peak, std::fabs(g));
    if (!(peak > 6.0f)) return;
    // A peak of 9 scales by 2/3, so 9 and -3 become 6 and -2. The clamp holds the limit after
    // rounding to hundredths.
    for (auto& g : gains) g = std::clamp(std::round(g * (6.0f / peak) * 100.0f) / 100.0f, -6.0f, 6.0f);
}

// Without a reference or a voice take there is nothing to fit, and that counts as success, so
// either can be stored first.
Status recompute_tone_match(AssistantShared& a) {
    std::optional<ReferenceProfile> curve;
    std::optional<VoiceTake> voice;
    {
        std::lock_guard g(a.m);
        if (a.library.selected) curve = find_target_curve(a.library.profiles, *a.library.selected);
        voice = a.library.voice;
    }
    if (!curve || !voice) return {};
    if (voice->analysis.bandsDb.empty()) return fail("A reference or voice analysis has the wrong number of bands");
    const std::vector<float> zeros(voice->analysis.bandsDb.size(), 0.0f);
    auto r = analyse_tone_match(curve->analysis.bandsDb, voice->analysis.bandsDb, zeros);
    if (!r) return fail(r.error());
    fit_to_chain_sections(r->gains);
    {
        std::lock_guard g(a.m);
        a.tone_match = *r;
    }
    // With the match switched off the result is only kept in a.tone_match;
    // assistant_set_tone_match sends it when the match is turned on.
    if (!a.host->params().tone.match.enabled) return {};
    json gains = json::array();
    for (float v : r->gains) gains.push_back(v);
    return a.host->write_params({{"tone.match.gains", gains}, {"tone.match.reference", curve->name}});
}

// Collects the changes and writes them as one batch, so the switch never comes on without its
// gains. Turning off sends only the switch.
Result<AssistantState> assistant_set_tone_match(AssistantShared& a, std::optional<bool> enabled,
                                                std::optional<float> amount) {
    ChangeList changes;
    if (amount) {
        if (!std::isfinite(*amount) || *amount < 0.0f || *amount > 1.0f)
            return fail("The match amount must be between 0 and 1 (0..100 %)");
        changes.emplace_back("tone.match.amount", round_to(*amount, 100.0f));
    }
    if (enabled && !*enabled) changes.emplace_back("tone.match.enabled", false);
    if (enabled && *enabled) {
        std::optional<ReferenceProfile> curve;
        {
            std::lock_guard g(a.m);
            if (a.library.selected) curve = find_target_curve(a.library.profiles, *a.library.selected);
            if (!curve) return fail("Pick a reference first");
            if (!a.library.voice)
                return fail("Measure your voice first (a \"read this\" take, or from the replay buffer)");
        }
        // recompute_tone_match takes the state lock itself, so it runs between the two locked
        // blocks, and its result is read back from the shared state.
        if (auto r = recompute_tone_match(a); !r) return fail(r.error());
        std::optional<ToneMatchResult> result;
        {
            std::lock_guard g(a.m);
            result = a.tone_match;
        }
        if (!result) return fail("The match could not be made");
        json gains = json::array();
        for (float v : result->gains) gains.push_back(v);
        changes.emplace_back("tone.match.gains", gains);
        changes.emplace_back("tone.match.reference", curve->name);
        changes.emplace_back("tone.match.enabled", true);
    }
    if (changes.empty()) return fail("Nothing to change: give enabled or amount");
    if (auto r = a.host->write_params(changes); !r) return fail(r.error());
    emit_assistant_state(a);
    return build_assistant_state(a);
}

Result<AssistantState> assistant_select_reference(AssistantShared& a, std::string_view name) {
    std::optional<std::string> before;
    std::string chosen;
    {
        std::lock_guard g(a.m);
        auto found = find_target_curve(a.library.profiles, name);
        if (!found) return fail("No reference called \"" + bnk::json::excerpt(name) + "\"");
        before = a.library.selected;
        // Keeps the name as the found curve spells it, not as the caller typed it.
        chosen = found->name;
        // Set before the fit because recompute_tone_match reads the selection from the library.
        a.library.selected = chosen;
    }
    if (auto r = recompute_tone_match(a); !r) {
        // A reference that cannot be matched does not replace the one that could.
        std::lock_guard g(a.m);
        // The lock was released during the fit, so a selection made by another call in that time
        // is left alone.
        if (a.library.selected == chosen) a.library.selected = before;
        return fail(r.error());
    }
    save_assistant_library(a);
    emit_assistant_state(a);
    return build_assistant_state(a);
}

}  // namespace bnk::assistant
