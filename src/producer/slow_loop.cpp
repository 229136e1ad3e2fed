/*
 * Runs the loop that asks the language model for changes to the sound settings, and answers
 * requests the user types. Once a second slow_tick() first puts back earlier changes that made
 * things worse, then either states why no call is due or hands over to slow_call(). That builds
 * the context, sends it, filters the reply through check_proposals(), applies what is left and
 * notes it for the later check. producer_ask_text() takes the same route for a typed request and
 * draws on the same hourly count of calls. The producer's lock is held for short blocks and
 * released before the network call, before changes are applied and before state is emitted.
 */
#include "producer/slow_loop.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "compare/mod.hpp"
#include "log/log.hpp"
#include "engine/engine.hpp"
#include "engine/engine_shared.hpp"
#include "engine/status.hpp"
#include "platform/clock.hpp"
#include "producer/context.hpp"
#include "producer/fast_loop.hpp"
#include "producer/producer.hpp"
#include "producer/text.hpp"
#include "shell/app.hpp"

namespace bnk::producer {

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The replace handler matters because the value can come from the model's reply: with the default
// handler, invalid UTF-8 in a string would make dump() throw.
std::string compact(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

// Same type and same value: an integer never equals a floating-point number.
bool same_json(const json& a, const json& b) {
    // The library's own comparison converts between the two kinds, so 3 == 3.0 would be true. Here
    // that pair differs, and a proposed 3.0 over a stored 3 is not dropped as already set.
    const bool fa = a.is_number_float(), fb = b.is_number_float();
    if (a.is_number() && b.is_number() && fa != fb) return false;
    return a == b;
}

// The margin by which a watched measure may worsen before the change is put back.
std::optional<float> revert_margin(WatchKind k) {
    // For these kinds a higher measure is worse. With Noise at 10.0 before, 12.0 after is still
    // accepted and 12.1 is put back. A kind without a margin is never put back.
    switch (k) {
        case WatchKind::Level: return 1.0f;
        case WatchKind::Noise: return 2.0f;
        case WatchKind::Sibilance: return 0.03f;
        case WatchKind::Tone: return 1.0f;
        case WatchKind::Plosives: return 0.5f;
        default: return std::nullopt;
    }
}

// Call times, the next call and the last speech are all compared on this monotonic clock, so
// setting the system time does not disturb the pacing.
std::chrono::nanoseconds steady(const Producer& p) { return p.clock().steady_now().time_since_epoch(); }

bool engine_running(Producer& p) { return p.deps.engine && engine::engine_status_running(*p.deps.engine); }

GuardInputs slow_guard(Producer& p, const engine::EngineParams& params) {
    GuardInputs g;
    {
        std::lock_guard l(p.lock);
        g.stacked = p.stacked_apps;
        if (p.last_meters) g.speech_rms_db = p.last_meters->speechRmsDb;
    }
    g.ceiling = params.denoise.ceiling;
    g.lock = params.denoise.lock;
    // Makes check_proposals() also refuse parameters the user has taken back from the producer.
    g.user_asked = false;
    return g;
}

// Step 2: decide the watched changes whose 30 s have passed.
void check_reverts(Producer& p, const std::vector<TelemetrySample>& window, float target_lufs) {
    if (window.empty()) return;
    // Time here is that of the newest sample, not of the clock. If telemetry stops, the pending
    // entries simply wait.
    const std::uint64_t t_now = window.back().t;
    struct Revert {
        PendingRevert r;
        float after;
    };
    std::vector<Revert> reverts;
    {
        std::lock_guard g(p.lock);
        std::vector<PendingRevert> kept;
        for (auto& r : p.pending_reverts) {
            // For a change noted at 100 with a watch of 30, the entry is kept while the newest
            // sample is at 129 and decided at 130, from the samples after 100 up to and including
            // 130.
            if (t_now < r.t + kWatchSeconds) {
                kept.push_back(std::move(r));
                continue;
            }
            // An entry that gets this far leaves the list whatever the outcome. If the window
            // yields no measure, the change stays in place and is not looked at again.
            const auto after =
                telemetry_window_metric(r.kind, telemetry_window_between(window, r.t, r.t + kWatchSeconds), target_lufs);
            const auto margin = revert_margin(r.kind);
            if (after && margin && *after > r.before + *margin) reverts.push_back({std::move(r), *after});
        }
        p.pending_reverts = std::move(kept);
    }
    // Applied after the lock is released. The entries have already left the list, so a revert that
    // fails is logged and not tried again.
    for (auto& [r, after] : reverts) {
        const std::string reason = fmt::format("reverted #{}: {} got worse ({:.2f} \u2192 {:.2f}) in the {} s after it",
                                               r.actionId, watch_kind_name(r.kind), r.before, after, kWatchSeconds);
        auto res = apply_producer_change(p, ProducerSource::Slow, r.param, r.value, reason, r.actionId);
        if (!res) log::warn(kSlowLog, "producer slow: revert of {} failed: {}", r.param, res.error());
    }
}

// Ends an exchange, failed or not. The interval runs from the end of the exchange, so a slow reply
// pushes the next call back, and an error waits the full interval instead of being retried at the
// next tick.
void close_call(Producer& p, const ProducerSettings& s) {
    {
        std::lock_guard g(p.lock);
        p.next_call_at = steady(p) + std::chrono::seconds(s.slowIntervalS);
    }
    p.emit_state();
}

// Step 6 onwards: one exchange with the service and what follows from its reply.
void slow_call(Producer& p, const ProducerSettings& s, const std::vector<TelemetrySample>& window,
               const std::string& key) {
    ContextInputs in = producer_context_inputs(p);
    // Uses the samples and settings the tick started with, so that the context, the baseline and
    // the revert check rest on the same readings.
    in.telemetry = window;
    in.settings = s;
    const std::string context = build_slow_context(p, in);
    LlmRequest req;
    req.system = producer_system_text();
    req.user = slow_user_message(context);
    req.outputSchema = proposal_schema();
    req.model = p.deps.llm.slow_model;
    req.effort = "low";
    req.maxTokens = s.maxTokensPerCall;
    {
        // Counted before sending, so a call that fails still uses up part of the hourly cap.
        std::lock_guard g(p.lock);
        p.call_times.push_back(steady(p));
        p.last_summary = context;
    }
    // Taken before the call: last_call_at is when the request went out, not when the reply came.
    const std::string at = rfc3339_local_seconds(p);
    auto reply = call_llm_messages(key, req, p.deps.llm);
    if (!reply) {
        log::warn(kSlowLog, "producer slow: {}", reply.error());
        {
            std::lock_guard g(p.lock);
            p.last_error = reply.error();
            p.last_call_at = at;
            p.slow_state = "error";
            p.slow_detail = reply.error();
        }
        return close_call(p, s);
    }
    {
        std::lock_guard g(p.lock);
        p.tokens_in += reply->inputTokens;
        p.tokens_out += reply->outputTokens;
        p.tokens_cache_read += reply->cacheReadInputTokens;
        p.tokens_cache_write += reply->cacheCreationInputTokens;
        p.last_call_at = at;
        p.last_error.reset();
    }
    log::info(kSlowLog, "producer: slow call {} in / {} out tokens, cache read {} write {}", reply->inputTokens,
              reply->outputTokens, reply->cacheReadInputTokens, reply->cacheCreationInputTokens);
    auto props = extract_reply_json(reply->text);
    if (!props) {
        std::lock_guard g(p.lock);
        p.last_error = props.error();
        p.slow_state = "error";
        p.slow_detail = props.error();
    } else {
        auto checked = check_proposals(p, props->changes, slow_guard(p, in.params));
        for (const auto& n : checked.notes) log::info(kSlowLog, "producer slow: dropped: {}", n);
        if (!checked.notes.empty()) p.note_refused_suppression(checked.notes);
        const std::uint64_t t_last = window.empty() ? 0 : window.back().t;
        // The times are unsigned, so a start below zero would wrap to a huge number and leave the
        // window empty. With a watch of 30, a last sample at 45 gives the samples after 15, and
        // one at 12 gives those after 0.
        const auto before_window =
            telemetry_window_between(window, t_last >= kWatchSeconds ? t_last - kWatchSeconds : 0, t_last);
        for (auto& c : checked.accepted) {
            auto a = apply_producer_change(p, ProducerSource::Slow, c.param, c.to,
                                           fmt::format("{} (confidence {:.2f})", c.reason, props->confidence));
            if (!a) {
                log::warn(kSlowLog, "producer slow: {} failed: {}", c.param, a.error());
                continue;
            }
            // A watch needs a change that really took effect and a measure from before it; lacking
            // either, there is nothing to compare and no entry is made.
            if (!a->applied) continue;
            const auto before = telemetry_window_metric(c.kind, before_window, s.targetLufs);
            if (!before) continue;
            std::lock_guard g(p.lock);
            // c.current is the value to go back to, read before the change. The time stored is the
            // last sample's, because check_reverts() compares it with sample times.
            p.pending_reverts.push_back({c.param, c.current, a->id, t_last, *before, c.kind});
        }
        const bool has_summary = props->summary && !trim(*props->summary).empty();
        std::lock_guard g(p.lock);
        p.last_confidence = props->confidence;
        p.slow_state = "waiting";
        p.slow_detail = has_summary ? *props->summary : "No change needed.";
    }
    close_call(p, s);
}

}  // namespace

// Tries the whole text first, then each outermost {...} in turn, and returns the first that reads
// as proposals. In Sure {"x":{}} done the object opens at index 5, depth goes 1, 2, 1, 0, and the
// closing brace at 12 cuts out 8 characters. Errors from single attempts are dropped; if none
// succeeds, the caller gets one fixed text.
Result<Proposals> extract_reply_json(std::string_view text) {
    if (auto whole = read_proposals(trim(text))) return whole;
    bool in_string = false, escaped = false;
    long depth = 0;
    std::size_t start = std::string_view::npos;  // where the outermost open object began
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Braces inside strings must not change the depth. The character after a backslash is
        // skipped, so an escaped quote does not end the string.
        if (in_string) {
            if (escaped) escaped = false;
            else if (c == '"') in_string = false;
            else if (c == '\\') escaped = true;
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '{') {
            if (start == std::string_view::npos) start = i;
            ++depth;
        } else if (c == '}') {
            // A stray closing brace outside any object is ignored, so a later object is still found.
            if (depth == 0) continue;
            --depth;
            if (depth == 0 && start != std::string_view::npos) {
                if (auto r = read_proposals(text.substr(start, i - start + 1))) return r;
                // A balanced object that is not a usable reply is given up, and the search goes on
                // behind it.
                start = std::string_view::npos;
            }
        }
    }
    return fail(std::string(kNoUsableJson));
}

// The start is excluded and the end included, so windows that meet share no sample: the one at the
// moment of a change belongs to the time before it.
std::vector<TelemetrySample> telemetry_window_between(const std::vector<TelemetrySample>& samples, std::uint64_t from,
                                                      std::uint64_t to) {
    std::vector<TelemetrySample> out;
    for (const auto& s : samples)
        if (s.t > from && s.t <= to) out.push_back(s);
    return out;
}

// Sorts proposals into accepted ones and notes saying why the others fell out. Nothing is applied
// here, so every change is judged against the value read before any of them takes effect. The
// first test that fails decides the note.
CheckedProposals check_proposals(Producer& p, const std::vector<ProposalChange>& changes, const GuardInputs& guard) {
    CheckedProposals out;
    const auto assistant = p.assistant();
    // The limit is on what is looked at, not on what is accepted: with five changes the last two
    // are ignored even if the first three are refused.
    const std::size_t n = std::min<std::size_t>(changes.size(), 3);
    for (std::size_t i = 0; i < n; ++i) {
        const auto& c = changes[i];
        const auto current = read_producer_param(p, c.param);
        if (!current) {
            out.notes.push_back(fmt::format("{}: not a parameter the producer may change", c.param));
            continue;
        }
        // Comes before the comparison and the guard, so those only see values the catalogue
        // allows. The row it returns also supplies the kind of measure to watch.
        auto row = validate_producer_change(c.param, *current, c.to, assistant.get());
        if (!row) {
            out.notes.push_back(row.error());
            continue;
        }
        if (same_json(*current, c.to)) {
            out.notes.push_back(fmt::format("{}: already {}", c.param, compact(c.to)));
            continue;
        }
        if (auto refused = guard_producer_change(guard, c.param, *current, c.to)) {
            out.notes.push_back(*refused);
            continue;
        }
        if (!guard.user_asked && held_by_user(p, c.param)) {
            out.notes.push_back(
                fmt::format("{}: you undid the producer's change, so it stays where you put it", c.param));
            continue;
        }
        out.accepted.push_back({c.param, c.to, c.reason, *current, row->watch});
    }
    if (changes.size() > 3)
        out.notes.push_back(fmt::format("{} extra changes ignored (max 3 per reply)", changes.size() - 3));
    return out;
}

// The caller must hold p.lock. Times are appended as calls are made, so the oldest is at the front
// and the loop can stop at the first one still within the hour; a call exactly 3600 s old still
// counts.
std::size_t prune_call_times(Producer& p, std::chrono::nanoseconds now) {
    while (!p.call_times.empty() && now - p.call_times.front() > 3600s) p.call_times.pop_front();
    return p.call_times.size();
}

std::string rfc3339_local_seconds(const Producer& p) {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(p.clock().system_now().time_since_epoch()).count();
    // Date and time fill the first 19 characters, so the point is at index 19 and four characters
    // go; the zone offset behind them stays.
    std::string t = rfc3339_local(ms);
    // Drop the ".mmm" after the seconds.
    if (t.size() > 23 && t[19] == '.') t.erase(19, 4);
    return t;
}

// Returns whether either text changed, which lets slow_tick() skip emitting a state that is
// already known. Takes the lock itself, so it is called without it.
bool Producer::set_slow_state(std::string state, std::string detail) {
    std::lock_guard g(lock);
    const bool changed = state != slow_state || detail != slow_detail;
    slow_state = std::move(state);
    slow_detail = std::move(detail);
    return changed;
}

void Producer::note_refused_suppression(const std::vector<std::string>& notes) {
    // Goes backwards so that the last matching note wins. The match is on the start of the text,
    // so notes must keep the parameter path in front.
    for (auto it = notes.rbegin(); it != notes.rend(); ++it) {
        if (it->starts_with("denoise.") || it->starts_with("mic.suppressor")) {
            std::lock_guard g(lock);
            last_refused = *it;
            return;
        }
    }
}

void slow_tick(Producer& p, SlowLoopMemory& mem) {
    ProducerSettings s;
    {
        std::lock_guard g(p.lock);
        s = p.settings;
    }
    const auto window = p.telemetry_snapshot();
    // Comes before the tests below, so changes already made are still watched and put back while
    // the loop is off, capped, paused or waiting.
    check_reverts(p, window, s.targetLufs);

    const bool running = engine_running(p);
    const auto key = p.api_key();
    const auto now = steady(p);
    bool speech = false;
    std::size_t calls = 0;
    std::optional<std::chrono::nanoseconds> next;
    {
        std::lock_guard g(p.lock);
        // A stamp later than now counts as recent speech.
        speech = p.last_speech_at && (*p.last_speech_at > now || now - *p.last_speech_at < 60s);
        calls = prune_call_times(p, now);
        next = p.next_call_at;
    }
    const bool was_absent = !next;
    std::string state, detail;
    bool set_when_absent = true;
    // The first reason that applies is the one shown. An empty state after the chain means that
    // nothing stands against a call.
    if (!s.slowEnabled) {
        state = "off", detail = "Slow loop is off", set_when_absent = false;
    } else if (!key) {
        state = "no-key", detail = "disabled: no API key";
    } else if (!running) {
        state = "engine-stopped", detail = "waiting for the engine to start";
    } else if (p.game_paused.load()) {
        state = "paused", detail = "paused: game mode";
    } else if (calls >= s.callsPerHourCap) {
        state = "capped", detail = fmt::format("paused: {} calls this hour (cap {})", calls, s.callsPerHourCap);
    } else if (!speech) {
        state = "idle", detail = "idle: waiting for speech";
    } else if (next && now < *next) {
        state = "waiting", set_when_absent = false;
        // The cast cuts off fractions, so 4.9 s left reads as 4, and the last second reads as 0.
        detail = fmt::format("next call in {} s", std::chrono::duration_cast<std::chrono::seconds>(*next - now).count());
    }

    if (!state.empty()) {
        // When the very first wait is for one of these reasons, the pacing starts now. With an
        // interval of 20, blocked at 100 and free at 105, the first call comes at about 120. The
        // off state sets no time, so switching the loop on can lead to a call at the next tick.
        if (set_when_absent && was_absent) {
            {
                std::lock_guard g(p.lock);
                // Looked at again because the lock was released since the value was copied; a time
                // set meanwhile is kept.
                if (!p.next_call_at) p.next_call_at = now + std::chrono::seconds(s.slowIntervalS);
            }
            p.set_slow_state(state, detail);
            p.emit_state();
            mem.last_emit = steady(p);
            return;
        }
        // An unchanged state is still sent again once more than 5 s have passed since this loop
        // last emitted.
        if (p.set_slow_state(state, detail) || steady(p) - mem.last_emit > 5s) {
            p.emit_state();
            mem.last_emit = steady(p);
        }
        return;
    }
    // Shown before the call because slow_call() holds this thread until the reply is dealt with.
    // The key is present here, as its absence gave a state above.
    p.set_slow_state("calling", "asking Claude\u2026");
    p.emit_state();
    slow_call(p, s, window, *key);
}

void Producer::slow_loop() {
    // Keeps the producer alive for as long as the loop runs, even if its other owners let go.
    auto self = shared_from_this();
    auto& clk = clock();
    SlowLoopMemory mem{steady(*self)};
    if (stop.load()) return;
    while (true) {
        {
            // A timed wait rather than a sleep, so a stop ends the loop at once.
            std::unique_lock lk(wake_m);
            const auto until = clk.steady_now() + 1s;
            // The time is part of the condition, so an early wake-up without a stop goes back to
            // waiting.
            clk.wait_until(lk, slow_cv, until, [&] { return stop.load() || clk.steady_now() >= until; });
        }
        if (stop.load()) break;
        flush_coalesced_state();
        slow_tick(*self, mem);
        // The tick may have spent a long time in a call, so a stop that came meanwhile ends the
        // loop without another wait.
        if (stop.load()) break;
    }
}

// ---- typed requests ----

namespace {

// Relies on a block named "chain" being registered; the lookup is dereferenced directly.
const compare::CompareBlock& chain_block() { return **compare::lookup_compare_block("chain"); }

// The whole mic chain as the A/B reads it; none when it cannot be read.
std::optional<json> read_chain_block(compare::CompareShared& ab) {
    std::lock_guard g(ab.m);
    auto v = ab.host->read_block(chain_block());
    if (!v) return std::nullopt;
    return std::move(*v);
}

}  // namespace

// Reads the present chain and opens the comparison under one hold of ab.m, so no other holder of
// that mutex can come between the two. The lock is released before the view is announced.
Result<compare::CompareState> open_chain_before_after(compare::CompareShared& ab, json before) {
    {
        std::lock_guard g(ab.m);
        auto after = ab.host->read_block(chain_block());
        if (!after) return fail(after.error());
        if (auto st = compare::compare_open_block(ab.data, *ab.host, "chain", std::move(before), std::move(*after), true);
            !st)
            return fail(st.error());
    }
    return compare::announce_view(ab);
}

json AskResult::to_value() const {
    json applied_v = json::array();
    for (const auto& a : applied) applied_v.push_back(a.to_value());
    json out = json::object();
    out["reply"] = reply;
    out["applied"] = std::move(applied_v);
    out["dropped"] = dropped;
    out["requestPreview"] = requestPreview;
    return out;
}

Result<AskResult> producer_ask_text(Producer& p, std::string_view text) {
    const std::string request = trim(text);
    if (request.empty()) return fail("Type what you want changed first");
    const ContextInputs in = producer_context_inputs(p);
    const std::string context = build_slow_context(p, in);
    LlmRequest req;
    req.system = producer_system_text();
    req.user = typed_user_message(request, context);
    req.outputSchema = proposal_schema();
    req.model = p.deps.llm.typed_model;
    req.effort = "low";
    req.maxTokens = in.settings.maxTokensPerCall;

    const auto key = p.api_key();
    if (!key) {
        // Without a key this is a normal result, not a failure: it carries the request that would
        // have been sent. That is why the request is built before the key is looked at.
        AskResult r;
        r.reply = "No API key: add one on this page (or set ANTHROPIC_API_KEY) and try again.";
        r.requestPreview = build_llm_request(req, p.deps.llm);
        return r;
    }
    {
        std::lock_guard g(p.lock);
        // The cap covers typed requests and the slow loop together: with a cap of 240, the 241st
        // call within the hour is refused here. The loop's interval is neither checked nor moved,
        // so a typed request need not wait for it.
        const std::size_t calls = prune_call_times(p, steady(p));
        if (calls >= p.settings.callsPerHourCap)
            return fail(fmt::format("Call cap reached ({} this hour); raise it in the settings or wait", calls));
    }
    {
        std::lock_guard g(p.lock);
        p.call_times.push_back(steady(p));
    }
    auto reply = call_llm_messages(*key, req, p.deps.llm);
    if (!reply) return fail(reply.error());
    {
        std::lock_guard g(p.lock);
        p.tokens_in += reply->inputTokens;
        p.tokens_out += reply->outputTokens;
        p.tokens_cache_read += reply->cacheReadInputTokens;
        p.tokens_cache_write += reply->cacheCreationInputTokens;
    }
    auto props = extract_reply_json(reply->text);
    if (!props) return fail(props.error());

    // The user asked: none of the refusals that protect the user's own choices applies.
    const GuardInputs guard{{}, 1.0f, false, true};
    auto checked = check_proposals(p, props->changes, guard);
    AskResult out;
    out.dropped = std::move(checked.notes);
    // The chain before the changes, when the model asked for a before / after.
    std::shared_ptr<compare::CompareShared> ab;
    std::optional<json> before;
    if (props->compare.value_or(false)) {
        if (auto app = p.app()) ab = app->try_state<compare::CompareShared>();
        // Must be read before the loop below applies anything, or both sides of the comparison
        // would show the changed chain. If it cannot be read, the changes still go ahead without a
        // comparison.
        if (ab) before = read_chain_block(*ab);
    }
    for (auto& c : checked.accepted) {
        // The strength was checked under the proposed name, but a typed request writes it to the
        // user's own setting; the slow loop writes to the name as proposed.
        const std::string path = c.param == "denoise.strength" ? "denoise.userStrength" : c.param;
        auto a = apply_producer_change(p, ProducerSource::UserNl, path, c.to,
                                       fmt::format("\"{}\": {}", request, c.reason));
        if (!a) {
            log::warn(kSlowLog, "producer ask: {} failed: {}", c.param, a.error());
            // One failed change does not hold back the rest. It is only logged and does not appear
            // among the dropped ones.
            continue;
        }
        out.applied.push_back(std::move(*a));
    }
    if (before && !out.applied.empty()) {
        // A comparison that cannot be opened is logged only, since the changes are already in
        // force.
        if (auto v = open_chain_before_after(*ab, std::move(*before)); !v)
            log::warn(kSlowLog, "producer ask: could not open the before / after: {}", v.error());
    }
    // The model's own summary comes first; without one the reply gives the number of changes, or
    // says that there were none.
    if (props->summary && !trim(*props->summary).empty()) out.reply = *props->summary;
    else if (!out.applied.empty()) out.reply = fmt::format("Applied {} change(s).", out.applied.size());
    else out.reply = "Nothing changed.";
    return out;
}

}  // namespace bnk::producer
