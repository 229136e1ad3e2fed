/*
 * Implements the host side of CLAP: the function tables a plug-in calls, and the record that ties
 * those calls to one instance. Each callback that needs the instance finds its record through
 * host_data. Notifications only set a flag or a size there, and timers and descriptors are kept in
 * locked lists; ClapUnit::take_events picks all of this up later and does the work.
 * make_host_record wires the record together and must be called before the plug-in is created.
 */
#include "plugins/host/clap_host_record.hpp"

#include <chrono>
#include <string_view>

#include "plugins/host/clap_host.hpp"

namespace bnk::plugins::host {

namespace {

// Gives null for a null host, so callers test the result before using it.
ClapHostRecord* record_of(const bnk_clap_host* h) {
    return h ? static_cast<ClapHostRecord*>(h->host_data) : nullptr;
}

const void* host_get_extension(const bnk_clap_host* host, const char* id);
void host_request_restart(const bnk_clap_host* h) {
    if (auto* r = record_of(h)) r->restart.store(true);
}
void host_request_process(const bnk_clap_host*) {}
void host_request_callback(const bnk_clap_host* h) {
    if (auto* r = record_of(h)) r->callback.store(true);
}

void host_log(const bnk_clap_host*, int32_t, const char*) {}
const bnk_clap_host_log kHostLog{host_log};

// Nothing to do on a rescan: the unit keeps no parameter list and asks the plug-in again whenever
// it needs one.
void params_rescan(const bnk_clap_host*, uint32_t) {}
void params_clear(const bnk_clap_host*, bnk_clap_id, uint32_t) {}
void params_request_flush(const bnk_clap_host*) {}
const bnk_clap_host_params kHostParams{params_rescan, params_clear, params_request_flush};

void state_mark_dirty(const bnk_clap_host* h) {
    if (auto* r = record_of(h)) r->state_dirty.store(true);
}
const bnk_clap_host_state kHostState{state_mark_dirty};

void latency_changed(const bnk_clap_host* h) {
    if (auto* r = record_of(h)) r->latency_changed.store(true);
}
const bnk_clap_host_latency kHostLatency{latency_changed};

void gui_resize_hints_changed(const bnk_clap_host*) {}
// Only notes the wish; the size is applied when take_events next runs. A second request before
// then replaces the first, so only the latest size is used.
bool gui_request_resize(const bnk_clap_host* h, uint32_t width, uint32_t height) {
    if (auto* r = record_of(h)) {
        r->resize_width.store(width);
        r->resize_height.store(height);
    }
    return true;
}
bool gui_request_show(const bnk_clap_host*) { return true; }
bool gui_request_hide(const bnk_clap_host*) { return true; }
void gui_closed(const bnk_clap_host* h, bool) {
    if (auto* r = record_of(h)) r->editor_closed.store(true);
}
const bnk_clap_host_gui kHostGui{gui_resize_hints_changed, gui_request_resize, gui_request_show, gui_request_hide,
                                 gui_closed};

// The main thread is the one that created the instance; the audio thread is the rack's
// own, so a plug-in's worker threads are neither.
bool thread_is_main(const bnk_clap_host* h) {
    // pthread_t is an opaque type, so the ids are compared with pthread_equal rather than ==.
    auto* r = record_of(h);
    return r && pthread_equal(pthread_self(), r->main_thread);
}
bool thread_is_audio(const bnk_clap_host*) { return on_rack_audio_thread(); }
const bnk_clap_host_thread_check kHostThreadCheck{thread_is_main, thread_is_audio};

bool timer_register(const bnk_clap_host* h, uint32_t period_ms, bnk_clap_id* id) {
    auto* r = record_of(h);
    if (!r || !id) return false;
    std::lock_guard g(r->services_m);
    // Checked before an id is handed out, so a refused registration leaves *id untouched.
    if (r->timers.size() >= 64) return false;
    // A period of 0 becomes 1 ms, so a timer always moves forward after it fires. The first tick
    // comes one full period after registration.
    const std::uint32_t period = std::max<std::uint32_t>(period_ms, 1);
    *id = r->next_timer++;
    r->timers.push_back({*id, period, platform::clock().steady_now() + std::chrono::milliseconds(period)});
    return true;
}
bool timer_unregister(const bnk_clap_host* h, bnk_clap_id id) {
    auto* r = record_of(h);
    if (!r) return false;
    std::lock_guard g(r->services_m);
    // erase_if returns how many entries went, so an unknown id or one already removed gives false.
    return std::erase_if(r->timers, [&](const auto& t) { return t.id == id; }) > 0;
}
const bnk_clap_host_timer_support kHostTimers{timer_register, timer_unregister};

bool fd_register(const bnk_clap_host* h, int fd, uint32_t flags) {
    auto* r = record_of(h);
    if (!r || fd < 0) return false;
    std::lock_guard g(r->services_m);
    if (r->fds.size() >= 64) return false;
    // Each descriptor may appear once, because fd_modify and fd_unregister find entries by
    // descriptor alone. To change the flags of a registered one, the plug-in has to use fd_modify.
    if (std::any_of(r->fds.begin(), r->fds.end(), [&](const auto& f) { return f.first == fd; })) return false;
    r->fds.emplace_back(fd, flags);
    return true;
}
bool fd_modify(const bnk_clap_host* h, int fd, uint32_t flags) {
    auto* r = record_of(h);
    if (!r) return false;
    std::lock_guard g(r->services_m);
    for (auto& f : r->fds) {
        if (f.first == fd) {
            f.second = flags;
            return true;
        }
    }
    return false;
}
bool fd_unregister(const bnk_clap_host* h, int fd) {
    auto* r = record_of(h);
    if (!r) return false;
    std::lock_guard g(r->services_m);
    return std::erase_if(r->fds, [&](const auto& f) { return f.first == fd; }) > 0;
}
const bnk_clap_host_posix_fd_support kHostFds{fd_register, fd_modify, fd_unregister};

// The view compares the characters, not the pointers, so the plug-in may pass its own copy of an
// id. The tables are constants that last as long as the process, and null tells the plug-in that
// an extension is not offered.
const void* host_get_extension(const bnk_clap_host*, const char* id) {
    if (!id) return nullptr;
    const std::string_view name(id);
    if (name == BNK_CLAP_EXT_GUI) return &kHostGui;
    if (name == BNK_CLAP_EXT_LOG) return &kHostLog;
    if (name == BNK_CLAP_EXT_PARAMS) return &kHostParams;
    if (name == BNK_CLAP_EXT_STATE) return &kHostState;
    if (name == BNK_CLAP_EXT_LATENCY) return &kHostLatency;
    if (name == BNK_CLAP_EXT_THREAD_CHECK) return &kHostThreadCheck;
    if (name == BNK_CLAP_EXT_TIMER_SUPPORT) return &kHostTimers;
    if (name == BNK_CLAP_EXT_POSIX_FD_SUPPORT) return &kHostFds;
    return nullptr;
}

}  // namespace

std::unique_ptr<ClapHostRecord> make_host_record() {
    auto r = std::make_unique<ClapHostRecord>();
    r->host.clap_version = {1, 2, 2};
    // The record points to itself, so it must be neither copied nor moved; passing the unique_ptr
    // on keeps its address the same.
    r->host.host_data = r.get();
    r->host.name = "Brannock";
    r->host.vendor = "Moravel";
    r->host.url = "https://brannock.app";
    r->host.version = "0.6";
    r->host.get_extension = host_get_extension;
    r->host.request_restart = host_request_restart;
    r->host.request_process = host_request_process;
    r->host.request_callback = host_request_callback;
    // Whichever thread makes the record is the one thread_is_main accepts from then on.
    r->main_thread = pthread_self();
    return r;
}

}  // namespace bnk::plugins::host
