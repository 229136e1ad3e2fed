/*
 * Holds the looper's shared state and carries settings and operations to the engine. Callers
 * change the settings under settings_m; apply_settings and apply_routing translate them into
 * commands sent through the engine port, and rt remembers what was sent successfully so that later
 * calls can tell what differs. Track operations and selections end in push_and_answer, which wakes
 * the looper thread, emits the new state and returns it. Locks are held for short scopes and
 * released before calling anything that takes them again.
 */
#include "looper/mod.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

#include "json/excerpt.hpp"
#include "platform/devices.hpp"
#include "log/log.hpp"
#include "engine/engine_shared.hpp"
#include "engine/looper/link.hpp"
#include "engine/looper/node.hpp"
#include "looper/amp.hpp"
#include "platform/midi_out.hpp"
#include "platform/platform.hpp"
#include "settings_files/files.hpp"

namespace bnk::looper {

namespace el = engine::looper;
using Cmd = el::LooperCommand;

namespace {

// Guards g_handle, the process-wide strong reference to the looper.
std::mutex g_handle_m;
std::shared_ptr<LooperShared> g_handle;

// Decibels to linear amplitude: 0 gives 1, 20 gives 10, and -6 gives about 0.5.
float db(float v) { return std::pow(10.0f, v / 20.0f); }

Status send(LooperShared& l, Cmd cmd) {
    // The port is used only under its own lock, as several threads may send.
    std::lock_guard g(l.port->lock());
    return l.port->send(std::move(cmd));
}

bool engine_running(engine::EngineShared& e) {
    std::lock_guard g(e.lock);
    return e.core.running;
}

Result<LooperState> push_and_answer(LooperShared& l) {
    l.wake();
    emit_looper_state(l, looper_snapshot(l));
    // A second snapshot, taken after the event went out, so the answer can be slightly newer than
    // the event.
    return looper_snapshot(l);
}

}  // namespace

float output_latency_ms(engine::EngineShared& e) {
    std::lock_guard g(e.lock);
    // A stopped engine counts as no latency, and a negative sum is raised to 0.
    if (!e.core.running) return 0.0f;
    return std::max(e.core.base_latency_ms + e.core.safety_ms, 0.0f);
}

namespace {

std::string no_track(std::uint64_t n) { return fmt::format("There is no track {} (1 to {})", n, 4); }

}  // namespace

// ---- shared state ----------------------------------------------------------------------

LooperShared::LooperShared(std::optional<std::filesystem::path> p, std::shared_ptr<engine::EngineShared> e,
                           LooperSettings s)
    : path(std::move(p)), engine(std::move(e)), port(::bnk::engine::looper::looper_port(*this->engine)), settings(std::move(s)) {}

platform::Clock& LooperShared::clock() const { return engine->platform().clock(); }

LooperShared::~LooperShared() {
    // Set before the wake, so the thread sees the request when it looks. Destroying a std::thread
    // that is still joinable would end the program, so it is joined or detached below.
    stopping.store(true);
    wake();
    if (!thread.joinable()) return;
    // The looper thread may hold the last reference itself.
    if (thread.get_id() == std::this_thread::get_id()) thread.detach();
    else thread.join();
}

LooperSettings LooperShared::settings_snapshot() {
    std::lock_guard g(settings_m);
    return settings;
}

void LooperShared::store_settings(LooperSettings s) {
    {
        std::lock_guard g(settings_m);
        // Replaces the whole set, so changes made since the caller took its snapshot are
        // overwritten.
        settings = std::move(s);
    }
    wake();
}

void LooperShared::wake() {
    {
        // Setting the flag under the lock keeps a waiter from missing the wake between testing the
        // flag and going to sleep.
        std::lock_guard g(wake_m);
        woken = true;
    }
    wake_cv.notify_all();
}

void LooperShared::set_event_sender(EventSender s) {
    std::lock_guard g(sender_m);
    // The first sender stays; later ones are ignored.
    if (!sender) sender = std::move(s);
}

void set_looper_handle(std::shared_ptr<LooperShared> looper) {
    std::lock_guard g(g_handle_m);
    g_handle = std::move(looper);
}

void retire_looper_handle(const LooperShared& looper) {
    // Declared before the guard and so destroyed after it. Dropping the last reference runs
    // ~LooperShared, which may join a thread, and that should not happen with the lock held.
    std::shared_ptr<LooperShared> gone;  // let go outside the lock
    std::lock_guard g(g_handle_m);
    // A handle that already points to another looper is left alone.
    if (g_handle.get() == &looper) gone = std::move(g_handle);
}

std::shared_ptr<LooperShared> looper_handle() {
    std::lock_guard g(g_handle_m);
    return g_handle;
}

std::shared_ptr<LooperShared> looper_load_state(std::shared_ptr<engine::EngineShared> engine,
                                                std::optional<std::filesystem::path> path) {
    // Must come before the return line, which moves the path away.
    auto s = load_looper_settings(path);
    return std::make_shared<LooperShared>(std::move(path), std::move(engine), std::move(s));
}

void save_looper_settings(LooperShared& looper) {
    const LooperSettings s = looper.settings_snapshot();
    if (!looper.path) return;
    // Keeps two saves from writing the file at the same time. A failed write is only logged; the
    // settings in memory stay as they are.
    std::lock_guard g(looper.save_m);
    if (auto st = settings::write_json_text_atomically(*looper.path, looper_settings_text(s)); !st)
        log::warn(kLooperLog, "looper: {}", st.error());
}

// ---- engine side -----------------------------------------------------------------------

void LooperShared::apply_settings() {
    // Works from one copy of the settings throughout, so a change made meanwhile cannot mix old
    // and new values.
    const LooperSettings s = settings_snapshot();
    bool has_node = false;
    std::uint32_t seconds = 0;
    std::uint8_t undo = 0;
    {
        std::lock_guard g(runtime_m);
        has_node = rt.node != nullptr;
        seconds = rt.node_seconds;
        undo = rt.node_undo;
    }
    // 2. The node.
    if (s.enabled && (!has_node || seconds != s.maxSeconds || undo != s.undoLevels)) {
        auto player = std::make_unique<el::LoopPlayer>(s.maxSeconds, s.undoLevels);
        // Taken before the player is moved into the command; afterwards this status is the link
        // left to it.
        auto status = player->status();
        Cmd c;
        c.kind = Cmd::Kind::InstallLooper;
        c.player = std::move(player);
        // rt is updated only after a successful send, so a failed install still looks outstanding
        // and is tried again on the next call.
        if (send(*this, std::move(c))) {
            std::lock_guard g(runtime_m);
            rt.node = std::move(status);
            rt.node_seconds = s.maxSeconds;
            rt.node_undo = s.undoLevels;
        }
    } else if (!s.enabled && has_node) {
        // An InstallLooper command without a player takes the place of the node, and the zeros
        // below make the stored sizes match "none".
        Cmd c;
        c.kind = Cmd::Kind::InstallLooper;
        if (send(*this, std::move(c))) {
            std::lock_guard g(runtime_m);
            rt.node.reset();
            rt.node_seconds = 0;
            rt.node_undo = 0;
        }
    }
    // 3. Config.
    {
        Cmd c;
        c.kind = Cmd::Kind::Config;
        // The command has four fixed slots. A slot with no track in the settings gets level 1 and
        // keeps its defaults otherwise.
        for (std::size_t i = 0; i < 4; ++i) {
            if (i < s.tracks.size()) {
                c.config.levels[i] = db(s.tracks[i].levelDb);
                c.config.muted[i] = s.tracks[i].muted;
                c.config.reverse[i] = s.tracks[i].reverse;
                c.config.half[i] = s.tracks[i].half;
            } else {
                c.config.levels[i] = 1.0f;
            }
        }
        // The computed compensation goes out with the routing, in apply_routing.
        c.config.compensation = 0;
        c.config.feedback = s.feedback;
        c.config.click_gain = db(s.clickDb);
        c.config.beats_per_bar = s.beatsPerBar;
        c.config.count_in_bars = s.countInBars;
        c.config.bars = s.quantize == "bars";
        (void)send(*this, std::move(c));
    }
    // 4. Instrument parameters; 5-6. the amp model and the cabinet named by the settings.
    // A newly loaded model brings its own normalisation gain: the parameters follow it.
    const auto send_params = [&](float norm) {
        Cmd c;
        c.kind = Cmd::Kind::InstrumentParams;
        c.instrument = engine::instrument::instrument_param_block(s.instrument, norm);
        (void)send(*this, std::move(c));
    };
    float norm = 1.0f;
    {
        std::lock_guard g(runtime_m);
        norm = rt.inst.normGain;
    }
    // Sent first with the gain of the model already loaded, so parameter changes do not wait for
    // loading. They go out a second time only if loading returned a different gain.
    send_params(norm);
    if (const float loaded = load_named_objects(*this, s.instrument); loaded != norm) send_params(loaded);
    // 7. Routing, sent in any case.
    {
        std::lock_guard g(runtime_m);
        // An empty instrument_on makes the comparison in apply_routing fail, which forces the
        // send.
        rt.routing.instrument_on.reset();
    }
    apply_routing();
    wake();
}

void LooperShared::apply_routing() {
    const LooperSettings s = settings_snapshot();
    bool capture_open = false;
    SentRouting last;
    {
        std::lock_guard g(runtime_m);
        capture_open = rt.instrument != nullptr;
        last = rt.routing;
    }
    const float out_ms = output_latency_ms(*engine);
    // Engine latency plus the user's nudge, not below 0: 20 ms with a nudge of -5 gives 15 ms,
    // which is 720 frames at 48 per ms.
    const double comp_ms = std::max<double>(static_cast<double>(out_ms) + s.latencyNudgeMs, 0.0);
    SentRouting now;
    // The cap lies just under 2^64, because converting a larger double to uint64 is undefined.
    now.compensation = static_cast<std::uint64_t>(std::min(comp_ms * 48.0, 1.8e19));
    now.looper_gain = s.monitor ? db(s.monitorDb) : 0.0f;
    now.instrument_gain = engine::instrument::instrument_monitor_gain(s.instrument);
    now.input = input_code(s.input);
    now.looper_enabled = s.enabled;
    // Needs an open capture as well as the setting, so the routing has to be applied again when
    // the capture comes or goes.
    now.instrument_on = s.instrument.enabled && capture_open;
    // Nothing is sent when all six values equal the last ones sent, so repeated calls cost little.
    // instrument_on is empty before the first send and then never counts as equal.
    if (last.instrument_on && last.compensation == now.compensation && last.looper_gain == now.looper_gain &&
        last.instrument_gain == now.instrument_gain && last.input == now.input &&
        last.looper_enabled == now.looper_enabled && *last.instrument_on == *now.instrument_on)
        return;
    Cmd c;
    c.kind = Cmd::Kind::Routing;
    c.routing = el::Routing{now.compensation, now.looper_gain, now.instrument_gain, now.input, now.looper_enabled,
                            *now.instrument_on};
    // Stored only on success, so after a failure the next call still sees a difference and sends
    // again.
    if (send(*this, std::move(c))) {
        std::lock_guard g(runtime_m);
        rt.routing = now;
    }
}

// ---- operations ------------------------------------------------------------------------

std::optional<LooperOp> parse_looper_op(std::string_view name) {
    // The position in this list becomes the LooperOp value, so the order must match the enum:
    // "record" is 2 and "overdub" is 3.
    static constexpr std::array<std::string_view, 9> names = {"cycle", "release", "record", "overdub", "play",
                                                              "stop",  "undo",    "redo",   "clear"};
    for (std::size_t i = 0; i < names.size(); ++i)
        if (name == names[i]) return static_cast<LooperOp>(i);
    return std::nullopt;
}

Result<LooperState> looper_track_op(LooperShared& looper, std::optional<std::uint64_t> track, LooperOp op) {
    const LooperSettings s = looper.settings_snapshot();
    // Release passes with the looper off or the engine stopped, and further down it leaves the
    // selection as it is.
    if (op != LooperOp::Release) {
        if (!s.enabled) return fail("Switch the looper on first (Looper page).");
        if (!engine_running(*looper.engine)) return fail("Start the mic chain first: the looper records from it.");
    }
    std::size_t index = s.selected;
    if (track) {
        if (*track < 1 || *track > 4) return fail(no_track(*track));
        // Callers count tracks from 1, the settings and the engine command from 0: track 4 becomes
        // index 3.
        index = static_cast<std::size_t>(*track - 1);
    }
    // Matters for a selection taken from the settings, which is not range-checked here.
    index = std::min<std::size_t>(index, 3);
    const auto& ts = s.tracks[index];
    if (ts.reverse || ts.half) {
        bool refuse = op == LooperOp::Record || op == LooperOp::Overdub;
        if (op == LooperOp::Cycle) {
            // Cycle depends on the track's state: it is refused on an empty or playing track and
            // let through in the other states.
            const auto state = looper_snapshot(looper).tracks[index].state;
            refuse = state == "empty" || state == "playing";
        }
        if (refuse)
            return fail(fmt::format("Track {} plays reversed or at half speed; switch that off to record on it.",
                                    index + 1));
    }
    // An operation on a named track also selects it. Unlike select_tracks, this does not save the
    // settings.
    if (track && op != LooperOp::Release) {
        std::lock_guard g(looper.settings_m);
        looper.settings.selected = static_cast<std::uint8_t>(index);
    }
    Cmd c;
    c.kind = Cmd::Kind::TrackOp;
    c.op = op;
    c.track = static_cast<std::uint8_t>(index);
    if (auto st = send(looper, std::move(c)); !st) return fail(st.error());
    // Gives the engine a moment to take up the command; a snapshot taken at once could still show
    // the old state.
    looper.clock().sleep_for(std::chrono::milliseconds(15));
    return push_and_answer(looper);
}

Result<LooperState> looper_all_op(LooperShared& looper, std::string_view what) {
    Cmd c;
    if (what == "stopAll") c.kind = Cmd::Kind::StopAll;
    else if (what == "playAll") c.kind = Cmd::Kind::PlayAll;
    else if (what == "undoAll") c.kind = Cmd::Kind::UndoAll;
    else if (what == "redoAll") c.kind = Cmd::Kind::RedoAll;
    else if (what == "clearAll") c.kind = Cmd::Kind::ClearAll;
    else
        return fail(fmt::format("Unknown looper command \"{}\" (stopAll, playAll, undoAll, redoAll, clearAll)",
                                bnk::json::excerpt(what)));
    // Checked after the word, so an unknown command is reported even with the looper off. A
    // running engine is not required, unlike for track operations.
    if (!looper.settings_snapshot().enabled) return fail("Switch the looper on first (Looper page).");
    if (auto st = send(looper, std::move(c)); !st) return fail(st.error());
    looper.clock().sleep_for(std::chrono::milliseconds(15));
    return push_and_answer(looper);
}

Result<LooperState> LooperShared::select_tracks(std::optional<std::uint64_t> track, std::int32_t step) {
    {
        std::lock_guard g(settings_m);
        if (track) {
            if (*track < 1 || *track > 4) return fail(no_track(*track));
            settings.selected = static_cast<std::uint8_t>(*track - 1);
        } else {
            // The mask wraps in both directions, since 2^32 is a multiple of 4: 3 + 1 gives 0, and
            // 0 - 1 gives 0xFFFFFFFF, whose low two bits are 3.
            const auto sum = static_cast<std::uint32_t>(static_cast<std::int64_t>(settings.selected) + step);
            settings.selected = static_cast<std::uint8_t>(sum & 3u);
        }
    }
    // Called after the scope above has released settings_m, which saving and the snapshot lock
    // again.
    save_looper_settings(*this);
    return push_and_answer(*this);
}

// ---- devices ---------------------------------------------------------------------------

nlohmann::json looper_list_devices(LooperShared& looper) {
    nlohmann::json inputs = nlohmann::json::array();
    // If the devices cannot be listed, "inputs" is simply empty and no error is returned.
    if (auto list = platform::enumerate_audio_devices(looper.engine->platform().audio()))
        for (const auto& d : *list)
            if (d.direction == "capture") inputs.push_back(d.name);
    nlohmann::json midi = nlohmann::json::array();
    for (auto& n : list_midi_output_names(*platform::midi_outputs(looper.engine->platform()))) midi.push_back(std::move(n));
    nlohmann::json out = nlohmann::json::object();
    out["inputs"] = std::move(inputs);
    out["midiOutputs"] = std::move(midi);
    return out;
}

std::vector<std::string> list_midi_output_names(platform::MidiOutputs& outputs) {
    std::vector<std::string> out;
    for (const auto& port : outputs.ports()) {
        const std::string base = port.name.value_or("MIDI output");
        std::string name = base;
        // Makes repeated names distinct: three ports called "A" become "A", "A #2" and "A #3". The
        // numbers follow the port order, and a name already in the list is passed over.
        for (int k = 2; std::find(out.begin(), out.end(), name) != out.end(); ++k) name = fmt::format("{} #{}", base, k);
        out.push_back(std::move(name));
    }
    return out;
}

}  // namespace bnk::looper
