/*
 * Measures how loud a co-host's room and voice are, then derives that mic's strip settings from
 * the two levels and applies them. start_cohost_check validates the request and hands a
 * CheckContext to one worker thread, which records two timed phases, reduces each to a single
 * level with level_percentile, and passes both to propose_check. Progress and the final record
 * leave as "cohost:check" events through check_progress_to_value. CHECK_RUNNING admits one check
 * at a time, and check_thread_m guards the worker's handle, so a start and join_cohost_check
 * cannot touch it together.
 */
#include "engine/cohost/calibrate.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <system_error>
#include <thread>

#include "log/threads.hpp"
#include "engine/cohost/mod.hpp"
#include "engine/engine.hpp"
#include "json/writer.hpp"
#include "platform/clock.hpp"
#include "shell/app.hpp"

namespace bnk::engine::cohost {
namespace {

// Taken by start_cohost_check and cleared by the worker after its last event is out, so a new
// check cannot mix its events with the old one's.
std::atomic<bool> CHECK_RUNNING{false};
std::atomic<bool> CHECK_ABORT{false};  // shutdown: end the phases early
// Guards check_thread. The worker's own body does not take it, which is why joining while holding
// it works.
std::mutex check_thread_m;
std::thread check_thread;

long rounded(double v) { return std::lround(v); }  // halves away from zero

// Copied into the worker. The meters and the reader are shared so they survive the link closing in
// mid-check; engine and app are weak so a check does not keep them alive.
struct CheckContext {
    std::uint32_t mic = 1;
    std::string name;
    std::shared_ptr<CohostMeters> meters;
    std::shared_ptr<CohostCheckReader> check;  // the audio loop's items, when the link has the ring
    std::weak_ptr<EngineShared> engine;
    std::weak_ptr<shell::App> app;
};

// Asks the audio loop for check items while the check runs; items left from an earlier
// check are skipped first so the levels are this check's own.
class CheckFeed {
public:
    explicit CheckFeed(std::shared_ptr<CohostCheckReader> reader)
        : reader_(std::move(reader)), item_(std::make_unique<CohostCheckItem>()) {
        if (reader_) {
            while (reader_->try_pop(*item_)) {
            }
        }
        CHECK_WANTS_DATA.store(true);
    }
    // Runs on every way out of the scope, so the audio loop is not left producing items after the
    // phases end.
    ~CheckFeed() { CHECK_WANTS_DATA.store(false); }
    CheckFeed(const CheckFeed&) = delete;
    CheckFeed& operator=(const CheckFeed&) = delete;

    // Drains the ring; the newest item, or null when none came since the last call.
    const CohostCheckItem* newest() {
        // The returned pointer refers to item_, which the next call overwrites, so use it before
        // asking again.
        bool got = false;
        if (reader_)
            while (reader_->try_pop(*item_)) got = true;
        return got ? item_.get() : nullptr;
    }

private:
    std::shared_ptr<CohostCheckReader> reader_;
    std::unique_ptr<CohostCheckItem> item_;
};

// With the app already gone the event is dropped and the check carries on.
void emit_check(const CheckContext& c, const CohostCheckProgress& p) {
    if (auto app = c.app.lock()) app->emit("cohost:check", json::dump(check_progress_to_value(p), json::Layout::Compact));
}

// Polls every 50 ms until the time is up and returns the levels in dB, so 3 s give at most about
// 60 values and 8 s about 160.
std::vector<double> measure_check_phase(const CheckContext& c, CheckFeed& feed, double seconds,
                                        const std::string& step, const std::string& message) {
    auto& clock = platform::clock();
    const auto start = clock.steady_now();
    std::vector<double> levels;
    double last_report = 0.0;
    for (;;) {
        const double elapsed = std::chrono::duration<double>(clock.steady_now() - start).count();
        // Tested before the sleep, so once an abort ends the quiet phase the talk phase returns
        // without waiting at all.
        if (elapsed >= seconds || CHECK_ABORT.load()) break;
        clock.sleep_for(std::chrono::milliseconds(50));
        // The audio loop's newest item when it sent any; else the meters record.
        if (const CohostCheckItem* item = feed.newest()) {
            // Mic numbers start at 1 and these arrays at 0. An item without this mic adds no
            // level, and the meters are not asked in its place.
            if (item->present[c.mic - 1]) levels.push_back(item->levels[c.mic - 1]);
        } else if (c.meters->guests[c.mic - 1].locked.get()) {
            // channels is indexed by the mic number itself, unlike guests, which starts at 0.
            levels.push_back(c.meters->channels[c.mic].inRms.get());
        }
        const double now = std::chrono::duration<double>(clock.steady_now() - start).count();
        // The first report comes after a full second, so whoever starts a phase has to announce
        // its opening state.
        if (now - last_report >= 1.0) {
            emit_check(c, CohostCheckProgress{c.mic, step, std::max(seconds - now, 0.0), message, std::nullopt});
            last_report = now;
        }
    }
    return levels;
}

CohostCheckProgress run_level_check(const CheckContext& c) {
    std::vector<double> room, speech_levels;
    {
        // The inner scope ends the feed before the levels are evaluated and the settings applied.
        CheckFeed feed(c.check);
        const std::string quiet = fmt::format("Quiet, please: measuring the room on {}'s mic.", c.name);
        room = measure_check_phase(c, feed, 3.0, "quiet", quiet);
        const std::string talk = fmt::format("{}: talk normally until the timer ends.", c.name);
        // Announces the full 8 s, since the phase itself stays silent for its first second.
        emit_check(c, CohostCheckProgress{c.mic, "talk", 8.0, talk, std::nullopt});
        speech_levels = measure_check_phase(c, feed, 8.0, "talk", talk);
    }
    // Ten values are about half a second of polls; with fewer the percentiles would rest on next
    // to nothing.
    if (room.size() < 10 || speech_levels.size() < 10)
        return {c.mic, "error", 0.0,
                fmt::format("{}'s mic sent no audio during the check. Is it connected and running?", c.name),
                std::nullopt};
    // The 20th percentile keeps a cough or a door from raising the room level, and the 90th below
    // keeps pauses between words from lowering the speech level.
    const double floor = std::max(level_percentile(room, 0.2), -100.0);
    const double speech = level_percentile(speech_levels, 0.9);
    auto proposal = propose_check(c.name, floor, speech);
    if (!proposal) return {c.mic, "error", 0.0, proposal.error(), std::nullopt};
    auto engine = c.engine.lock();
    // The proposal still travels with the error, so the measured numbers reach the front end.
    if (!engine)
        return {c.mic, "error", 0.0, "Could not apply the result: the engine is gone", std::move(*proposal)};
    for (const auto& ch : proposal->changes) {
        // For mic 2 the gate's level becomes "cohost.mics.2.gate.threshold".
        const std::string path = fmt::format("cohost.mics.{}.{}", c.mic, ch.path);
        if (auto r = set_engine_param(*engine, path, ch.value, false); !r)
            return {c.mic, "error", 0.0, fmt::format("Could not apply the result: {}", r.error()), std::move(*proposal)};
    }
    // Copied out because the proposal itself is moved into the same record.
    std::string summary = proposal->message;
    return {c.mic, "done", 0.0, std::move(summary), std::move(*proposal)};
}

}  // namespace

nlohmann::json check_progress_to_value(const CohostCheckProgress& p) {
    using nlohmann::json;
    // Stays null in the JSON until a record carries a proposal.
    json result = nullptr;
    if (p.result) {
        json changes = json::array();
        for (const auto& c : p.result->changes) changes.push_back(json{{"path", c.path}, {"value", c.value}});
        result = json{{"floorDb", p.result->floorDb},
                      {"speechDb", p.result->speechDb},
                      {"changes", std::move(changes)},
                      {"message", p.result->message}};
    }
    return json{{"mic", p.mic}, {"step", p.step}, {"secondsLeft", p.secondsLeft}, {"message", p.message},
                {"result", std::move(result)}};
}

double level_percentile(std::vector<double> values, double p) {
    // Minus infinity from digital silence would drag the result down, and a NaN would break the
    // ordering std::sort relies on.
    std::erase_if(values, [](double v) { return !std::isfinite(v); });
    if (values.empty()) return -100.0;
    std::sort(values.begin(), values.end());
    const auto i = static_cast<std::size_t>(std::lround(p * static_cast<double>(values.size() - 1)));
    return values[std::min(i, values.size() - 1)];
}

std::expected<CohostCheckResult, std::string> propose_check(const std::string& name, double floor, double speech) {
    // Speech needs at least -65 dB and 10 dB over the room: with a room of -58, speech at -50 is
    // refused because it lies below -48.
    if (speech < -65.0 || speech < floor + 10.0)
        return std::unexpected(fmt::format(
            "Brannock could not hear {} talking (speech {} dBFS, room {} dBFS). Check that the right device is picked "
            "and talk closer to it, then try again.",
            name, rounded(speech), rounded(floor)));
    // A louder room gets stronger suppression: -45 gives 0.9, -55 gives 0.75, and exactly -60
    // gives 0.6.
    const float strength = floor > -50.0 ? 0.9f : floor > -60.0 ? 0.75f : 0.6f;
    // Aims 8 dB above the room but stays 12 dB under the speech. Room -55 and speech -25 give -47;
    // room -50 and speech -34 give -46, as the speech limit wins over -42.
    const double gate = static_cast<double>(rounded(std::max(std::min(std::max(floor + 8.0, -80.0), speech - 12.0), -90.0)));
    // The gain that lifts the speech to -12 dB, between 0 and 36: -30 gives 18, -8 gives 0, -60
    // gives 36.
    const double max_db = static_cast<double>(rounded(std::min(std::max(-12.0 - speech, 0.0), 36.0)));
    CohostCheckResult r;
    r.floorDb = floor;
    r.speechDb = speech;
    r.changes = {{"hpf.enabled", true},          {"denoise.enabled", true}, {"denoise.strength", strength},
                 {"gate.enabled", true},         {"gate.threshold", gate},  {"gain.mode", "auto"},
                 {"gain.maxDb", max_db}};
    r.message = fmt::format("{}: room {} dBFS, speech {} dBFS. Gate at {} dB, noise suppression {} %.", name,
                            rounded(floor), rounded(speech), rounded(gate), rounded(strength * 100.0));
    // Advice only: the seven changes stay the same, the message just grows by a sentence.
    if (speech > -6.0)
        r.message += " The mic is close to clipping: turn its own gain (or the system's input level) down a little.";
    else if (speech < -45.0)
        r.message += " That is quiet: turn the mic's own gain up or move it closer if you can.";
    return r;
}

Result<CohostCheckProgress> start_cohost_check(const std::shared_ptr<EngineShared>& engine,
                                               const std::shared_ptr<shell::App>& app, std::int64_t mic) {
    // The range has to hold before mic - 1 is used as an index below.
    if (mic < 1 || mic > 4) return fail(fmt::format("There is no co-host mic {} (1 to 4).", mic));
    const CohostStatus status = clone_cohost_status(*engine);
    const auto& entry = status.mics[static_cast<std::size_t>(mic - 1)];
    const std::string name = entry.name.empty() ? fmt::format("Guest {}", mic) : entry.name;
    if (entry.state != "running")
        return fail(fmt::format("{} is not running: start the chain with co-hosts on and pick its device first.", name));
    std::shared_ptr<CohostMeters> meters;
    std::shared_ptr<CohostCheckReader> check;
    {
        // Copying the shared pointers under the lock keeps both objects alive for the worker even
        // if the chain stops meanwhile.
        std::lock_guard g(engine->cohost->lock);
        if (engine->cohost->rt.link) {
            meters = engine->cohost->rt.link->meters;
            check = engine->cohost->rt.link->check;
        }
    }
    // The status copy above may be older than the link, so a mic listed as running can still have
    // no link here.
    if (!meters) return fail("Co-hosts are not running: start the chain with co-hosts on.");
    // Test and set in one step, so two commands arriving together cannot both pass. From here on,
    // a path that starts no worker has to clear the flag.
    if (CHECK_RUNNING.exchange(true)) return fail("A level check is already running.");
    CheckContext ctx{static_cast<std::uint32_t>(mic), name, meters, std::move(check), engine, app};
    {
        std::lock_guard g(check_thread_m);
        if (check_thread.joinable()) check_thread.join();  // the last one has emitted its end
        try {
            check_thread = crash::start_thread(crash::ThreadName::fit("bnk-cohost-check"), [ctx] {
                const CohostCheckProgress last = run_level_check(ctx);
                emit_check(ctx, last);
                CHECK_RUNNING.store(false);
            });
        } catch (const std::system_error& e) {
            // No worker exists to clear the flag, and leaving it set would refuse every later
            // check.
            CHECK_RUNNING.store(false);
            return fail(fmt::format("Could not start the level check: {}", e.what()));
        }
    }
    // Answers as the quiet phase's opening record, which the worker does not emit itself.
    return CohostCheckProgress{static_cast<std::uint32_t>(mic), "quiet", 3.0,
                               fmt::format("Quiet, please: measuring the room on {}'s mic.", name), std::nullopt};
}

void join_cohost_check() {
    std::lock_guard g(check_thread_m);
    // Raised and lowered under the mutex, so no new worker can be started in between and be cut
    // short, and a check after this call runs at full length.
    CHECK_ABORT.store(true);
    if (check_thread.joinable()) check_thread.join();
    CHECK_ABORT.store(false);
}

}  // namespace bnk::engine::cohost
