/*
 * Loads CLAP plug-ins from shared libraries and drives each instance through two objects that
 * share one plug-in and one pair of parameter queues. Loading goes from the library's factory
 * through create, init, port scan and activation, and ends with a ClapUnit for control work and a
 * ClapProcessor for audio. A 0..1 value set on the unit is converted to the plug-in's own range
 * and queued; the processor hands it over as an event with its next process or flush, and values
 * the plug-in reports come back through the second queue to take_events. Requests the plug-in
 * raises itself wait in the host record until take_events drains them. The unit's destructor
 * destroys the plug-in, so the processor must not be used after it.
 */
#include "plugins/host/clap_host.hpp"

#include "json/tree.hpp"
#include "platform/clock.hpp"
#include "plugins/host/clap_abi.h"
#include "plugins/host/clap_host_record.hpp"
#include "plugins/host/module_file.hpp"
#include "plugins/host/rack.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <dlfcn.h>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>

namespace bnk::plugins::host {

namespace {

// Each thread has its own copy that starts false, so only a thread that has called
// mark_rack_audio_thread itself gets true back.
thread_local bool t_rack_audio = false;

// The largest block promised to the plug-in at activation and the length of every scratch channel,
// so process must not be given more frames than this.
constexpr std::uint32_t kBlock = 480;
// Bounds the fixed event arrays of the processor, so a block needs no allocation for events.
constexpr std::size_t kEventCap = 128;
constexpr std::uint32_t kMaxPortChannels = 8;

std::string text_of(const char* s) { return s ? bnk::json::to_valid_utf8(s) : std::string(); }

// strnlen stops at the field's size, so a name that fills its array without a terminator is not
// read past the end.
std::string fixed_text(const char* field, std::size_t size) {
    return bnk::json::to_valid_utf8(std::string_view(field, strnlen(field, size)));
}

}  // namespace

void mark_rack_audio_thread() { t_rack_audio = true; }
bool on_rack_audio_thread() { return t_rack_audio; }

// entry and factory point into the loaded library. There is no destructor here, so dropping the
// last reference neither unloads it nor leaves those pointers dangling.
struct ClapModule {
    void* library = nullptr;
    const bnk_clap_plugin_entry* entry = nullptr;
    const bnk_clap_plugin_factory* factory = nullptr;
};

namespace {

// The part the unit and the processor share. It keeps the host record alive because the plug-in
// was created with a pointer into it. The plugin pointer is not released here: ClapUnit's
// destructor does that.
struct ClapInstance {
    std::unique_ptr<ClapHostRecord> record;
    std::shared_ptr<ClapModule> module;
    const bnk_clap_plugin* plugin = nullptr;
};

// Both directions carry pairs of parameter id and plain value, in the plug-in's range rather than
// 0..1. The unit fills `in` and the processor empties it; `out` runs the other way.
struct Rings {
    ParamQueue in;
    ParamRing out;
};

struct Port {
    std::uint32_t channels = 0;
};

struct Ports {
    std::vector<Port> ports;
    // An index into ports, meaningful only when the list is not empty. It stays 0 when no port is
    // flagged as main.
    std::size_t main = 0;
};

// The cast is unchecked, so T must be the struct that belongs to id. The result may be null, and
// single function pointers in the table may be null too, which is why callers test both.
template <class T>
const T* extension(const bnk_clap_plugin* p, const char* id) {
    if (!p->get_extension) return nullptr;
    return static_cast<const T*>(p->get_extension(p, id));
}

// A plug-in without the audio-ports extension is taken to have one stereo port. One that has the
// extension but reports no ports gives an empty list, which create_clap_plugin turns down.
Ports read_ports(const bnk_clap_plugin* p, bool is_input) {
    Ports out;
    const auto* ext = extension<bnk_clap_plugin_audio_ports>(p, BNK_CLAP_EXT_AUDIO_PORTS);
    if (!ext) {
        out.ports.push_back({2});
        return out;
    }
    if (!ext->count) return out;
    const std::uint32_t n = ext->count(p, is_input);
    std::optional<std::size_t> main;
    for (std::uint32_t i = 0; i < n; ++i) {
        bnk_clap_audio_port_info info{};
        if (!ext->get || !ext->get(p, i, is_input, &info)) continue;
        // Zero channels count as mono and large counts are capped: 0 gives 1, 2 stays 2, 12 gives
        // 8. The result sizes the pointer arrays and is the channel count later shown to the
        // plug-in.
        const std::uint32_t ch = info.channel_count == 0 ? 1 : std::min(info.channel_count, kMaxPortChannels);
        // The size is read before the push, so it is the index this port is about to get. Only the
        // first flagged port counts.
        if (!main && (info.flags & BNK_CLAP_AUDIO_PORT_IS_MAIN)) main = out.ports.size();
        out.ports.push_back({ch});
    }
    out.main = main.value_or(0);
    return out;
}

struct ParamDef {
    bnk_clap_param_info info;
};

class ClapUnit final : public PluginUnit {
public:
    // The extension tables are looked up once and kept. The plug-in must already have been
    // initialised, since CLAP does not let a host ask for extensions before init.
    ClapUnit(std::shared_ptr<ClapInstance> inst, std::shared_ptr<Rings> rings)
        : inst_(std::move(inst)), rings_(std::move(rings)) {
        const bnk_clap_plugin* p = inst_->plugin;
        params_ = extension<bnk_clap_plugin_params>(p, BNK_CLAP_EXT_PARAMS);
        state_ = extension<bnk_clap_plugin_state>(p, BNK_CLAP_EXT_STATE);
        latency_ = extension<bnk_clap_plugin_latency>(p, BNK_CLAP_EXT_LATENCY);
        gui_ = extension<bnk_clap_plugin_gui>(p, BNK_CLAP_EXT_GUI);
        timer_ = extension<bnk_clap_plugin_timer_support>(p, BNK_CLAP_EXT_TIMER_SUPPORT);
        fd_ = extension<bnk_clap_plugin_posix_fd_support>(p, BNK_CLAP_EXT_POSIX_FD_SUPPORT);
    }

    // Tears down in the reverse of setup: editor, activation, then the plug-in itself. It runs for
    // a failed start too, where active_ is still false and deactivate is skipped. Processing has
    // to be stopped by then.
    ~ClapUnit() override {
        const bnk_clap_plugin* p = inst_->plugin;
        if (editor_) hide_and_destroy();
        if (active_ && p->deactivate) p->deactivate(p);
        active_ = false;
        if (p->destroy) p->destroy(p);
    }

    // Fixes the rate at 48 kHz and allows blocks of 1 to kBlock frames. active_ is set only on
    // success, so that deactivate is called only to match a successful activate.
    Status start() {
        const bnk_clap_plugin* p = inst_->plugin;
        if (!p->activate || !p->activate(p, 48000.0, 1, kBlock)) return fail("the plugin would not activate at 48 kHz");
        active_ = true;
        return {};
    }

    std::vector<ParamInfo> params() override {
        std::vector<ParamInfo> out;
        for (const auto& d : all_params()) {
            // Hidden parameters are left out of this list only: set_param and take_events search
            // the full list and still accept them.
            if (d.info.flags & BNK_CLAP_PARAM_IS_HIDDEN) continue;
            out.push_back(describe(d.info));
        }
        return out;
    }

    // Takes a 0..1 value and queues the plain one. With a range of -60 to 12, 0.5 becomes -60 +
    // 0.5 * 72 = -24. For a stepped parameter from 0 to 3, 0.5 gives 1.5, which rounds to 2.
    Result<ParamInfo> set_param(std::uint32_t id, double value) override {
        auto defs = all_params();
        auto it = std::find_if(defs.begin(), defs.end(), [&](const auto& d) { return d.info.id == id; });
        if (it == defs.end()) return fail(fmt::format("no parameter {}", id));
        const bnk_clap_param_info& info = it->info;
        if (info.flags & BNK_CLAP_PARAM_IS_READONLY) return fail(fmt::format("{} is read-only", param_name(info)));
        const double span = info.max_value - info.min_value;
        // clamp would let NaN through, as every comparison with it is false, so NaN is turned into
        // the minimum first.
        const double v = std::isnan(value) ? 0.0 : std::clamp(value, 0.0, 1.0);
        double plain = info.min_value + v * span;
        if (info.flags & BNK_CLAP_PARAM_IS_STEPPED) plain = std::round(plain);
        {
            // The lock keeps two callers of set_param from pushing at once. The audio side pops
            // without taking it, so it never waits here.
            std::lock_guard g(ring_m_);
            (void)rings_->in.push(id, plain);
        }
        // The plug-in takes the value with its next block; the answer already describes
        // it as set, value and text alike.
        return describe(info, plain);
    }

    bool params_settled() const override { return rings_->in.settled(); }

    Result<std::vector<std::uint8_t>> save_state() override {
        if (!state_) return fail("this plugin saves no state");
        std::vector<std::uint8_t> bytes;
        // The captureless lambda becomes a plain C function pointer and reaches the vector through
        // ctx. The plug-in may write in as many pieces as it likes; each is appended and reported
        // as fully written.
        bnk_clap_ostream stream{&bytes, [](const bnk_clap_ostream* s, const void* buf, uint64_t size) -> int64_t {
                                    if (size > 0 && !buf) return -1;
                                    // A single write past 1 GiB is refused rather than attempted.
                                    if (size > (1ull << 30)) return -1;
                                    auto* out = static_cast<std::vector<std::uint8_t>*>(s->ctx);
                                    const auto* b = static_cast<const std::uint8_t*>(buf);
                                    out->insert(out->end(), b, b + size);
                                    return static_cast<int64_t>(size);
                                }};
        const bnk_clap_plugin* p = inst_->plugin;
        if (!state_->save || !state_->save(p, &stream)) return fail("the plugin would not save its state");
        return bytes;
    }

    Status load_state(std::span<const std::uint8_t> bytes) override {
        if (!state_) return fail("this plugin saves no state");
        // Remembers how far the plug-in has read, since the stream callback has no state of its
        // own. It lives on the stack, so the stream is valid only during the load call.
        struct Cursor {
            std::span<const std::uint8_t> bytes;
            std::size_t at = 0;
        } cursor{bytes, 0};
        bnk_clap_istream stream{&cursor, [](const bnk_clap_istream* s, void* buf, uint64_t size) -> int64_t {
                                    auto* c = static_cast<Cursor*>(s->ctx);
                                    const std::size_t left = c->bytes.size() - c->at;
                                    // Reads may come up short. With 10 bytes and requests of 4,
                                    // the plug-in gets 4, 4, 2 and then 0, which marks the end of
                                    // the data.
                                    const std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(left, size));
                                    if (n == 0) return 0;
                                    if (!buf) return -1;
                                    std::memcpy(buf, c->bytes.data() + c->at, n);
                                    c->at += n;
                                    return static_cast<int64_t>(n);
                                }};
        const bnk_clap_plugin* p = inst_->plugin;
        if (!state_->load || !state_->load(p, &stream)) return fail("the plugin refused its saved state");
        return {};
    }

    std::uint32_t latency() override {
        if (!latency_ || !latency_->get) return 0;
        return latency_->get(inst_->plugin);
    }

    bool has_editor() override {
        return gui_ && gui_->is_api_supported && gui_->is_api_supported(inst_->plugin, BNK_CLAP_WINDOW_API_X11, false);
    }

    // An editor that is already open is destroyed first, even if opening the new one then fails.
    // The order is the one CLAP sets for embedding: create, set_parent, size, show.
    Result<std::pair<std::uint32_t, std::uint32_t>> open_editor(void* parent) override {
        const bnk_clap_plugin* p = inst_->plugin;
        if (editor_) hide_and_destroy();
        if (!gui_) return fail("this plugin has no window of its own");
        if (!gui_->is_api_supported || !gui_->is_api_supported(p, BNK_CLAP_WINDOW_API_X11, false))
            return fail("the plugin's window does not support X11");
        if (!gui_->create || !gui_->create(p, BNK_CLAP_WINDOW_API_X11, false))
            return fail("the plugin could not create its window");
        // Set as soon as create succeeds, so that from here on a failure, close_editor or the
        // destructor knows there is a window to destroy.
        editor_ = true;
        bnk_clap_window window{};
        window.api = BNK_CLAP_WINDOW_API_X11;
        // The pointer's value is itself the X11 window id; it is converted, not dereferenced.
        window.handle.x11 = static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(parent));
        if (!gui_->set_parent || !gui_->set_parent(p, &window)) {
            hide_and_destroy();
            return fail("the plugin could not open its window");
        }
        // These sizes stand when the plug-in offers no get_size. The returned size has a floor of
        // 100 by 60, so a plug-in that reports 0 by 0 still gets a window that can be seen.
        std::uint32_t width = 640, height = 400;
        if (gui_->get_size) (void)gui_->get_size(p, &width, &height);
        if (gui_->show) (void)gui_->show(p);
        return std::pair{std::max<std::uint32_t>(width, 100), std::max<std::uint32_t>(height, 60)};
    }

    void close_editor() override {
        if (editor_) hide_and_destroy();
    }

    void resize_editor(std::uint32_t width, std::uint32_t height) override {
        const bnk_clap_plugin* p = inst_->plugin;
        if (!gui_ || !gui_->can_resize || !gui_->can_resize(p)) return;
        // adjust_size may change width and height in place to a size the plug-in can take, so it
        // has to run before set_size.
        if (gui_->adjust_size) (void)gui_->adjust_size(p, &width, &height);
        if (gui_->set_size) (void)gui_->set_size(p, width, height);
    }

    // Appends to `out` without clearing it. Timers, descriptors and the main-thread callback run
    // first, so whatever they raise in the record is reported by this same call.
    void take_events(std::vector<UnitEvent>& out) override {
        const bnk_clap_plugin* p = inst_->plugin;
        ClapHostRecord& r = *inst_->record;
        serve_timers_and_fds();
        // exchange reads and clears the flag in one step, before the callback runs. A request made
        // during the callback sets it again and is served on the next call instead of being lost.
        if (r.callback.exchange(false) && p->on_main_thread) p->on_main_thread(p);
        std::pair<std::uint32_t, double> e;
        std::optional<std::vector<ParamDef>> defs;
        while (rings_->out.pop(e)) {
            if (!params_) continue;
            // The definitions are fetched at most once per call, and only when a value has
            // arrived, because listing them asks the plug-in about every parameter.
            if (!defs) defs = all_params();
            auto it = std::find_if(defs->begin(), defs->end(), [&](const auto& d) { return d.info.id == e.first; });
            if (it == defs->end()) continue;
            UnitEvent ev;
            ev.kind = UnitEvent::Kind::Param;
            ev.id = e.first;
            ev.value = normalised(it->info, e.second);
            out.push_back(ev);
        }
        if (r.restart.exchange(false)) out.push_back({UnitEvent::Kind::Restart});
        if (r.latency_changed.exchange(false)) {
            // A latency change also asks for a restart, placed ahead of LatencyChanged so that a
            // reader going through the events in order meets the restart first.
            out.push_back({UnitEvent::Kind::Restart});
            out.push_back({UnitEvent::Kind::LatencyChanged});
        }
        if (r.state_dirty.exchange(false)) out.push_back({UnitEvent::Kind::StateDirty});
        if (r.editor_closed.exchange(false)) out.push_back({UnitEvent::Kind::EditorClosed});
        // Zero means no request is waiting, so taking the size also resets it. The plug-in is told
        // its new size before the event goes out for the surrounding window to follow.
        const std::uint32_t w = r.resize_width.exchange(0);
        const std::uint32_t h = r.resize_height.exchange(0);
        if (w != 0 && h != 0) {
            if (gui_ && gui_->set_size) (void)gui_->set_size(p, w, h);
            UnitEvent ev;
            ev.kind = UnitEvent::Kind::EditorResize;
            ev.width = w;
            ev.height = h;
            out.push_back(ev);
        }
    }

    // CLAP allows activate only on an inactive plug-in, so a running activation is ended first. If
    // start then fails, active_ stays false and the unit is left inactive.
    Status activate() override {
        const bnk_clap_plugin* p = inst_->plugin;
        if (active_) {
            if (p->deactivate) p->deactivate(p);
            active_ = false;
        }
        return start();
    }

private:
    // Asks the plug-in afresh on each call, so a changed parameter list shows up without any cache
    // to refresh. Entries the plug-in fails to describe are skipped, so a position here need not
    // match the plug-in's index; look parameters up by id.
    std::vector<ParamDef> all_params() {
        std::vector<ParamDef> out;
        if (!params_ || !params_->count) return out;
        const bnk_clap_plugin* p = inst_->plugin;
        const std::uint32_t n = params_->count(p);
        for (std::uint32_t i = 0; i < n; ++i) {
            ParamDef d{};
            if (!params_->get_info || !params_->get_info(p, i, &d.info)) continue;
            out.push_back(d);
        }
        return out;
    }

    static std::string param_name(const bnk_clap_param_info& info) { return fixed_text(info.name, sizeof info.name); }

    // The floor keeps normalised from dividing by zero when minimum and maximum are equal.
    static double range(const bnk_clap_param_info& info) { return std::max(info.max_value - info.min_value, 1e-12); }

    // The reverse of the conversion in set_param: in a range of -60 to 12, -24 gives 36 / 72 =
    // 0.5. Values outside the range are clamped, and NaN becomes 0 before clamp sees it.
    static double normalised(const bnk_clap_param_info& info, double plain) {
        const double v = (plain - info.min_value) / range(info);
        return std::isnan(v) ? 0.0 : std::clamp(v, 0.0, 1.0);
    }

    // set_param passes the value it has just queued, since the plug-in may still report the old
    // one. params_ is used without a test because an info can only come from all_params, which
    // returns nothing when params_ is null.
    ParamInfo describe(const bnk_clap_param_info& info, std::optional<double> value = std::nullopt) {
        const bnk_clap_plugin* p = inst_->plugin;
        ParamInfo out;
        out.id = info.id;
        out.name = param_name(info);
        // Starting from the default gives a usable value when the plug-in has no get_value or
        // leaves the variable untouched.
        double plain = info.default_value;
        if (value) plain = *value;
        else if (params_->get_value) (void)params_->get_value(p, info.id, &plain);
        out.value = normalised(info, plain);
        out.default_value = normalised(info, info.default_value);
        char buf[64] = {};
        // The text is made from the plain value, not the 0..1 one. If the plug-in cannot supply
        // it, the number is printed with three decimals, such as -24.000.
        if (params_->value_to_text && params_->value_to_text(p, info.id, plain, buf, sizeof buf)) {
            buf[sizeof buf - 1] = 0;
            out.text = fixed_text(buf, sizeof buf);
        } else {
            out.text = fmt::format("{:.3f}", plain);
        }
        if (info.flags & BNK_CLAP_PARAM_IS_STEPPED) {
            // Counts the intervals, not the positions: a range of 0 to 3 gives 3. The limits are
            // checked before the cast because converting a double that does not fit an int is
            // undefined.
            const double steps = std::round(range(info));
            out.steps = std::isnan(steps) ? 0
                        : steps >= 2147483647.0 ? 2147483647
                        : steps <= -2147483648.0 ? std::numeric_limits<std::int32_t>::min()
                                                  : static_cast<std::int32_t>(steps);
        }
        out.automatable = info.flags & BNK_CLAP_PARAM_IS_AUTOMATABLE;
        out.read_only = info.flags & BNK_CLAP_PARAM_IS_READONLY;
        return out;
    }

    // Also serves as the clean-up for an editor that was created but never shown. Clearing editor_
    // keeps destroy from being called twice for one create.
    void hide_and_destroy() {
        const bnk_clap_plugin* p = inst_->plugin;
        if (gui_) {
            if (gui_->hide) (void)gui_->hide(p);
            if (gui_->destroy) gui_->destroy(p);
        }
        editor_ = false;
    }

    // An editor's timers and descriptors, served each pump (at least every 20 ms).
    void serve_timers_and_fds() {
        ClapHostRecord& r = *inst_->record;
        std::vector<bnk_clap_id> due;
        std::vector<pollfd> polls;
        {
            // The lock is held only while the due timers and descriptors are copied. The plug-in's
            // callbacks run after it is released, because they may register or unregister
            // services, which takes the same lock.
            std::lock_guard g(r.services_m);
            if (r.timers.empty() && r.fds.empty()) return;
            const auto now = platform::clock().steady_now();
            for (auto& t : r.timers) {
                if (now < t.due) continue;
                due.push_back(t.id);
                // The next due time counts from now, not from the missed one, so late ticks do not
                // pile up. With a 10 ms period, a timer due at 100 and served at 135 fires once
                // and is next due at 145.
                t.due = now + std::chrono::milliseconds(t.period_ms);
            }
            for (const auto& [fd, flags] : r.fds) {
                short ev = 0;
                if (flags & BNK_CLAP_POSIX_FD_READ) ev |= POLLIN;
                if (flags & BNK_CLAP_POSIX_FD_WRITE) ev |= POLLOUT;
                polls.push_back({fd, ev, 0});
            }
        }
        const bnk_clap_plugin* p = inst_->plugin;
        // A callback may unregister what comes after it in this round: ask again each time.
        auto timer_live = [&](bnk_clap_id id) {
            std::lock_guard g(r.services_m);
            return std::any_of(r.timers.begin(), r.timers.end(), [&](const auto& t) { return t.id == id; });
        };
        auto fd_live = [&](int fd) {
            std::lock_guard g(r.services_m);
            return std::any_of(r.fds.begin(), r.fds.end(), [&](const auto& f) { return f.first == fd; });
        };
        if (timer_ && timer_->on_timer) {
            for (bnk_clap_id id : due) {
                if (timer_live(id)) timer_->on_timer(p, id);
            }
        }
        // The zero timeout makes poll return at once, so descriptors with nothing to report do not
        // hold up the pump.
        if (!polls.empty() && fd_ && fd_->on_fd && ::poll(polls.data(), polls.size(), 0) > 0) {
            for (const auto& pf : polls) {
                std::uint32_t flags = 0;
                if (pf.revents & POLLIN) flags |= BNK_CLAP_POSIX_FD_READ;
                if (pf.revents & POLLOUT) flags |= BNK_CLAP_POSIX_FD_WRITE;
                // poll reports these conditions whether or not they were asked for, so a
                // descriptor registered with no flags can still bring an error callback.
                if (pf.revents & (POLLERR | POLLHUP | POLLNVAL)) flags |= BNK_CLAP_POSIX_FD_ERROR;
                if (flags && fd_live(pf.fd)) fd_->on_fd(p, pf.fd, flags);
            }
        }
    }

    std::shared_ptr<ClapInstance> inst_;
    std::shared_ptr<Rings> rings_;
    std::mutex ring_m_;
    const bnk_clap_plugin_params* params_ = nullptr;
    const bnk_clap_plugin_state* state_ = nullptr;
    const bnk_clap_plugin_latency* latency_ = nullptr;
    const bnk_clap_plugin_gui* gui_ = nullptr;
    const bnk_clap_plugin_timer_support* timer_ = nullptr;
    const bnk_clap_plugin_posix_fd_support* fd_ = nullptr;
    bool editor_ = false;
    bool active_ = false;
};

// The audio side. Everything `process` touches is allocated here.
class ClapProcessor final : public PluginProcessor {
public:
    // The event lists keep `this` as their context, so the object must stay at one address for its
    // whole life; create_clap_plugin holds it by unique_ptr.
    ClapProcessor(std::shared_ptr<ClapInstance> inst, std::shared_ptr<Rings> rings, const Ports& ins,
                  const Ports& outs)
        : inst_(std::move(inst)), rings_(std::move(rings)), in_main_(ins.main), out_main_(outs.main) {
        params_ = extension<bnk_clap_plugin_params>(inst_->plugin, BNK_CLAP_EXT_PARAMS);
        prepare(ins, in_scratch_, in_ptrs_, in_bufs_);
        prepare(outs, out_scratch_, out_ptrs_, out_bufs_);
        in_events_.ctx = this;
        in_events_.size = [](const bnk_clap_input_events* l) -> uint32_t {
            return static_cast<uint32_t>(static_cast<ClapProcessor*>(l->ctx)->in_used_);
        };
        // Hands out a pointer to the header inside the full event, from which the plug-in reaches
        // the rest. It stays valid until the next take_param_events refills the list.
        in_events_.get = [](const bnk_clap_input_events* l, uint32_t i) -> const bnk_clap_event_header* {
            auto* self = static_cast<ClapProcessor*>(l->ctx);
            if (i >= self->in_used_) return nullptr;
            return &self->in_list_[i].header;
        };
        out_events_.ctx = this;
        // Keeps only core parameter values and copies id and value out, since the event belongs to
        // the plug-in and need not outlive the call. The size is checked before the cast so that a
        // shorter event is not read as a full one. Other event types are accepted and ignored.
        out_events_.try_push = [](const bnk_clap_output_events* l, const bnk_clap_event_header* e) -> bool {
            auto* self = static_cast<ClapProcessor*>(l->ctx);
            if (e && e->space_id == BNK_CLAP_CORE_EVENT_SPACE_ID && e->type == BNK_CLAP_EVENT_PARAM_VALUE &&
                e->size >= sizeof(bnk_clap_event_param_value) && self->out_used_ < kEventCap) {
                const auto* pv = reinterpret_cast<const bnk_clap_event_param_value*>(e);
                self->out_list_[self->out_used_++] = {pv->param_id, pv->value};
            }
            return true;
        };
    }

    void start_processing() override {
        const bnk_clap_plugin* p = inst_->plugin;
        if (p->start_processing) (void)p->start_processing(p);
    }
    void stop_processing() override {
        const bnk_clap_plugin* p = inst_->plugin;
        if (p->stop_processing) p->stop_processing(p);
    }

    // The waiting parameter changes as this block's input events.
    void take_param_events() noexcept {
        // Takes at most kEventCap changes and leaves the rest queued in order: with 200 waiting,
        // this call takes 128 and the next one 72.
        in_used_ = 0;
        std::pair<std::uint32_t, double> e;
        while (in_used_ < kEventCap && rings_->in.ring.pop(e)) {
            bnk_clap_event_param_value& ev = in_list_[in_used_++];
            ev = {};
            ev.header.size = sizeof(bnk_clap_event_param_value);
            // Every change applies from the first frame of the block, so several for one parameter
            // take effect in queue order and the last one stands.
            ev.header.time = 0;
            ev.header.space_id = BNK_CLAP_CORE_EVENT_SPACE_ID;
            ev.header.type = BNK_CLAP_EVENT_PARAM_VALUE;
            ev.header.flags = 0;
            ev.param_id = e.first;
            ev.cookie = nullptr;
            // In CLAP, -1 is the wildcard for these four fields, so the value addresses the whole
            // plug-in rather than one note or channel.
            ev.note_id = -1;
            ev.port_index = -1;
            ev.channel = -1;
            ev.key = -1;
            ev.value = e.second;
        }
    }

    // Delivers waiting changes without running audio, and does nothing when none are waiting. It
    // shares the event lists with process, so the two must not run at the same time.
    void flush_params() noexcept override {
        take_param_events();
        if (in_used_ == 0) return;
        const bnk_clap_plugin* p = inst_->plugin;
        if (params_ && params_->flush) {
            out_used_ = 0;
            params_->flush(p, &in_events_, &out_events_);
            for (std::size_t i = 0; i < out_used_; ++i) (void)rings_->out.push(out_list_[i]);
        }
        rings_->in.taken(in_used_);
    }

    void process(const float* const* inputs, std::size_t n_inputs, float* const* outputs, std::size_t n_outputs,
                 std::uint32_t frames) override {
        take_param_events();
        out_used_ = 0;
        // The cast lets inputs and outputs share one pointer type, as the CLAP buffer has no const
        // form for samples. The plug-in is expected only to read its inputs.
        point(in_ptrs_, in_main_, const_cast<float* const*>(inputs), n_inputs);
        point(out_ptrs_, out_main_, outputs, n_outputs);
        bnk_clap_process proc{};
        // Holds the frame count before this block: with blocks of 480 the plug-in sees 0, 480,
        // 960.
        proc.steady_time = steady_;
        proc.frames_count = frames;
        proc.transport = nullptr;
        proc.audio_inputs = in_bufs_.data();
        proc.audio_outputs = out_bufs_.data();
        proc.audio_inputs_count = static_cast<uint32_t>(in_bufs_.size());
        proc.audio_outputs_count = static_cast<uint32_t>(out_bufs_.size());
        proc.in_events = &in_events_;
        proc.out_events = &out_events_;
        steady_ += frames;
        const bnk_clap_plugin* p = inst_->plugin;
        if (p->process) (void)p->process(p, &proc);
        // Counted after the process call, not at the pop, so the queue is not told that a value
        // was taken while the plug-in is still working on it.
        rings_->in.taken(in_used_);
        for (std::size_t i = 0; i < out_used_; ++i) (void)rings_->out.push(out_list_[i]);
    }

private:
    using Scratch = std::vector<std::vector<std::vector<float>>>;  // per port, per channel
    using Pointers = std::vector<std::vector<float*>>;

    // The main port gets no scratch, because point aims its channels at the host's buffers for
    // each block. Every other port keeps its own zeroed channels, which gives the plug-in valid
    // memory for ports the rack does not connect. data32 points into ptrs, so those vectors must
    // not be resized afterwards.
    static void prepare(const Ports& ports, Scratch& scratch, Pointers& ptrs, std::vector<bnk_clap_audio_buffer>& bufs) {
        for (std::size_t i = 0; i < ports.ports.size(); ++i) {
            const std::uint32_t ch = ports.ports[i].channels;
            scratch.emplace_back(i == ports.main ? 0 : ch, std::vector<float>(kBlock, 0.0f));
            ptrs.emplace_back(ch, nullptr);
        }
        for (std::size_t i = 0; i < ports.ports.size(); ++i) {
            bnk_clap_audio_buffer b{};
            b.data32 = ptrs[i].data();
            b.data64 = nullptr;
            b.channel_count = ports.ports[i].channels;
            b.latency = 0;
            b.constant_mask = 0;
            if (i != ports.main) {
                for (std::size_t c = 0; c < ptrs[i].size(); ++c) ptrs[i][c] = scratch[i][c].data();
            }
            bufs.push_back(b);
        }
    }

    static void point(Pointers& ptrs, std::size_t main, float* const* host, std::size_t n_host) {
        if (main >= ptrs.size() || n_host == 0) return;
        auto& chans = ptrs[main];
        // When the host has fewer channels than the port, its last one is repeated: a mono host
        // buffer feeds both sides of a stereo port. Extra host channels are left unused.
        for (std::size_t k = 0; k < chans.size(); ++k) chans[k] = host[std::min(k, n_host - 1)];
    }

    std::shared_ptr<ClapInstance> inst_;
    std::shared_ptr<Rings> rings_;
    const bnk_clap_plugin_params* params_ = nullptr;
    std::size_t in_main_ = 0;
    std::size_t out_main_ = 0;
    Scratch in_scratch_, out_scratch_;
    Pointers in_ptrs_, out_ptrs_;
    std::vector<bnk_clap_audio_buffer> in_bufs_, out_bufs_;
    std::array<bnk_clap_event_param_value, kEventCap> in_list_{};
    std::size_t in_used_ = 0;
    std::array<std::pair<std::uint32_t, double>, kEventCap> out_list_{};
    std::size_t out_used_ = 0;
    bnk_clap_input_events in_events_{};
    bnk_clap_output_events out_events_{};
    std::int64_t steady_ = 0;
};

}  // namespace

Result<std::shared_ptr<ClapModule>> open_clap_module(const std::string& path) {
    struct stat st{};
    // A path that is not there is said to be missing, not to be some other kind of file.
    if (path.empty()) return fail("no CLAP file was named");
    if (::stat(path.c_str(), &st) != 0) return fail(path + " does not exist");
    if (S_ISDIR(st.st_mode)) return fail(path + " is not a CLAP file");
    if (path.find('\0') != std::string::npos) return fail("bad path");
    // Checked before dlopen because loading a library already runs its static initialisers.
    if (auto whole = check_module_file(path); !whole) return fail(whole.error());
    // RTLD_LOCAL: two plug-ins' symbols never meet.
    void* lib = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    // RTLD_NOW resolves every symbol during the load, so a missing one ends up as an error here
    // rather than when the plug-in first calls it.
    if (!lib) {
        const char* why = ::dlerror();
        return fail(fmt::format("could not load {} ({})", path, why ? bnk::json::to_valid_utf8(why) : "unknown error"));
    }
    auto module = std::make_shared<ClapModule>();
    module->library = lib;
    module->entry = static_cast<const bnk_clap_plugin_entry*>(::dlsym(lib, "clap_entry"));
    if (!module->entry) return fail("not a CLAP plugin (no clap_entry)");
    if (module->entry->clap_version.major == 0) return fail("the plugin was built for a pre-1.0 CLAP");
    const std::string utf8 = bnk::json::to_valid_utf8(path);
    // CLAP requires init to succeed before the factory is asked for, so this must stay ahead of
    // get_factory.
    if (!module->entry->init || !module->entry->init(utf8.c_str())) return fail("the plugin's clap_entry.init failed");
    const void* factory = module->entry->get_factory ? module->entry->get_factory(BNK_CLAP_PLUGIN_FACTORY_ID) : nullptr;
    if (!factory) return fail("the plugin has no plugin factory");
    module->factory = static_cast<const bnk_clap_plugin_factory*>(factory);
    return module;
}

std::vector<ClapDescriptor> list_clap_plugins(const ClapModule& module) {
    std::vector<ClapDescriptor> out;
    const auto* f = module.factory;
    const std::uint32_t n = f->get_plugin_count ? f->get_plugin_count(f) : 0;
    for (std::uint32_t i = 0; i < n; ++i) {
        const bnk_clap_plugin_descriptor* d = f->get_plugin_descriptor ? f->get_plugin_descriptor(f, i) : nullptr;
        if (!d) continue;
        ClapDescriptor c;
        c.id = text_of(d->id);
        c.name = text_of(d->name);
        c.vendor = text_of(d->vendor);
        c.version = text_of(d->version);
        if (d->features) {
            // The array ends with a null pointer, not a count. Two features such as audio-effect
            // and stereo become audio-effect|stereo.
            for (const char* const* feat = d->features; *feat; ++feat) {
                if (!c.features.empty()) c.features += '|';
                c.features += text_of(*feat);
            }
        }
        out.push_back(std::move(c));
    }
    return out;
}

// Must run on the thread that will serve as the plug-in's main thread, because make_host_record
// stores the caller as such. The record comes first since the plug-in receives a pointer to its
// host struct, and moving the unique_ptr later does not change that address.
Result<LoadedPlugin> create_clap_plugin(const std::shared_ptr<ClapModule>& module, const ClapDescriptor& descriptor) {
    auto record = make_host_record();
    // c_str would end at an embedded zero and ask the factory for a different, shorter id.
    if (descriptor.id.find('\0') != std::string::npos) return fail("bad plugin id");
    const auto* f = module->factory;
    const bnk_clap_plugin* p = f->create_plugin ? f->create_plugin(f, &record->host, descriptor.id.c_str()) : nullptr;
    if (!p) return fail("the plugin would not create an instance");
    if (!p->init || !p->init(p)) {
        // Until a ClapUnit exists nothing owns the plug-in, so the failure paths before that point
        // have to destroy it by hand.
        if (p->destroy) p->destroy(p);
        return fail("the plugin would not initialise");
    }
    const Ports ins = read_ports(p, true);
    const Ports outs = read_ports(p, false);
    if (ins.ports.empty() || outs.ports.empty()) {
        if (p->destroy) p->destroy(p);
        return fail("not an audio effect: it has no audio input (an instrument?) or no output");
    }
    auto inst = std::make_shared<ClapInstance>();
    inst->record = std::move(record);
    inst->module = module;
    inst->plugin = p;
    auto rings = std::make_shared<Rings>();
    auto unit = std::make_unique<ClapUnit>(inst, rings);
    if (auto started = unit->start(); !started) return fail(started.error());  // the unit's destructor tears down
    LoadedPlugin out;
    out.name = descriptor.name;
    out.vendor = descriptor.vendor;
    out.inputs = ins.ports[ins.main].channels;
    out.outputs = outs.ports[outs.main].channels;
    out.processor = std::make_unique<ClapProcessor>(inst, rings, ins, outs);
    out.unit = std::move(unit);
    return out;
}

// A module is remembered only once it has opened successfully, so a failed path is tried again on
// the next call. The map has no lock, so calls must not overlap.
Result<LoadedPlugin> load_clap_plugin(const std::string& path, const std::string& uid) {
    // Opened files stay for the life of the process; an entry is initialised once.
    static std::map<std::string, std::shared_ptr<ClapModule>> opened;
    std::shared_ptr<ClapModule> module;
    if (auto it = opened.find(path); it != opened.end()) {
        module = it->second;
    } else {
        auto m = open_clap_module(path);
        if (!m) return fail(m.error());
        module = *m;
        opened.emplace(path, module);
    }
    for (const auto& d : list_clap_plugins(*module)) {
        if (d.id == uid) return create_clap_plugin(module, d);
    }
    return fail(fmt::format("{} holds no CLAP plugin with the id {}", path, uid));
}

}  // namespace bnk::plugins::host
