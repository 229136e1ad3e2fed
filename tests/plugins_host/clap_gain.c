/* A small CLAP file for the host's tests: a stereo gain with one parameter, its state,
 * a latency that follows the gain, and an editor that draws an X11 child window. It
 * writes every host call it receives to the file named by BNK_TEST_CLAP_LOG, with the
 * calling thread's name and what the host's thread check says of it. A second plug-in
 * in the file is an instrument (no audio input), which the host refuses. Commands for
 * the editor come through the file "<log>.cmd", read on the editor's timer. A third
 * plug-in has an awkward port layout and a stepped parameter. */
#define _GNU_SOURCE
#include "plugins/host/clap_abi.h"

#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <xcb/xcb.h>

/* The host addresses the parameter by this id, while params_info is asked by index. The two differ
   on purpose of lookup: index 0 has id 7, so an index passed where an id belongs is refused. */
#define GAIN_ID 7u

/* One instance of any of the three plug-ins, allocated by factory_create and freed by
   gain_destroy. The host holds only a pointer to the plugin member, and self() finds the way back
   through plugin_data. */
typedef struct {
    bnk_clap_plugin plugin;
    const bnk_clap_host* host;
    const bnk_clap_host_thread_check* thread_check;
    const bnk_clap_host_latency* host_latency;
    const bnk_clap_host_state* host_state;
    const bnk_clap_host_gui* host_gui;
    const bnk_clap_host_timer_support* host_timers;
    const bnk_clap_host_posix_fd_support* host_fds;
    /* Read end, then write end. From gain_init on, both are -1 while no editor is open, which is
       how gui_destroy knows whether there is anything to close. */
    int pipe_fds[2];
    double gain;
    /* What latency_get reports, in frames. It changes in gain_on_main_thread and state_load, not
       in the block that changed the gain, so it can trail the gain until the callback has run. */
    uint32_t latency;
    /* Set by apply_events when the gain crosses 1.5 and cleared by gain_on_main_thread. It carries
       the news from the processing side to the main thread. */
    int latency_pending;
    int logged_process;
    /* NULL whenever there is no child window, so it also tells whether the child member may be
       used. */
    xcb_connection_t* conn;
    xcb_window_t child;
    bnk_clap_id timer;
    int timer_logged;
} Gain;

/* The attribute lets the compiler check the arguments against the format string; it sits on a
   separate declaration because GCC does not take it on a definition in this place. */
static void log_call(const Gain* g, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
/* Appends one line per call. An unset or empty BNK_TEST_CLAP_LOG turns logging off, and g may be
   NULL for calls made before any instance exists. */
static void log_call(const Gain* g, const char* fmt, ...) {
    const char* path = getenv("BNK_TEST_CLAP_LOG");
    if (!path || !*path) return;
    char name[32] = "?";
    pthread_getname_np(pthread_self(), name, sizeof name);
    /* -1 stays in the record when the host could not be asked, which keeps "unknown" apart from
       the answers 0 and 1. */
    int is_main = -1, is_audio = -1;
    if (g && g->thread_check) {
        is_main = g->thread_check->is_main_thread(g->host);
        is_audio = g->thread_check->is_audio_thread(g->host);
    }
    char text[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    /* Opening for append and closing on each call puts the line in the file before the call
       returns, so the test process can read it while the host is still running. */
    FILE* f = fopen(path, "a");
    if (!f) return;
    fprintf(f, "%s thread=%s main=%d audio=%d\n", text, name, is_main, is_audio);
    fclose(f);
}

static Gain* self(const bnk_clap_plugin* p) { return (Gain*)p->plugin_data; }

static bool gain_init(const bnk_clap_plugin* p) {
    Gain* g = self(p);
    /* The thread check is fetched first, so the init line logged below already carries real main
       and audio answers. */
    g->thread_check = g->host->get_extension(g->host, BNK_CLAP_EXT_THREAD_CHECK);
    g->host_latency = g->host->get_extension(g->host, BNK_CLAP_EXT_LATENCY);
    g->host_state = g->host->get_extension(g->host, BNK_CLAP_EXT_STATE);
    g->host_gui = g->host->get_extension(g->host, BNK_CLAP_EXT_GUI);
    g->host_timers = g->host->get_extension(g->host, BNK_CLAP_EXT_TIMER_SUPPORT);
    g->host_fds = g->host->get_extension(g->host, BNK_CLAP_EXT_POSIX_FD_SUPPORT);
    /* calloc left these at 0, which is a valid descriptor. Without -1 here, a gui_destroy before
       any gui_create would close descriptor 0. */
    g->pipe_fds[0] = g->pipe_fds[1] = -1;
    log_call(g, "init host=%s/%s", g->host->name, g->host->version);
    return true;
}

static void gain_destroy(const bnk_clap_plugin* p) {
    /* Logged before the free, since log_call reads the host and thread check from the instance. */
    log_call(self(p), "destroy");
    free(self(p));
}

static bool gain_activate(const bnk_clap_plugin* p, double rate, uint32_t min_frames, uint32_t max_frames) {
    log_call(self(p), "activate %.0f %u %u", rate, min_frames, max_frames);
    /* Any rate but 48000 makes activation fail. */
    return rate == 48000.0;
}
static void gain_deactivate(const bnk_clap_plugin* p) { log_call(self(p), "deactivate"); }
static bool gain_start(const bnk_clap_plugin* p) {
    /* Makes the first block after every start log as "process" again, so a restart by the host
       shows in the record. */
    self(p)->logged_process = 0;
    log_call(self(p), "start_processing");
    return true;
}
static void gain_stop(const bnk_clap_plugin* p) { log_call(self(p), "stop_processing"); }
static void gain_reset(const bnk_clap_plugin* p) { (void)p; }

/* Takes gain changes from a block or a flush. It returns the size of the whole list, ignored
   events included, so the log shows how many events the host put in one batch. */
static uint32_t apply_events(Gain* g, const bnk_clap_input_events* in) {
    const uint32_t n = in->size(in);
    for (uint32_t i = 0; i < n; ++i) {
        const bnk_clap_event_header* h = in->get(in, i);
        /* The header must be checked before the cast below, because only a parameter value event
           of the core space has that layout. */
        if (h->space_id != BNK_CLAP_CORE_EVENT_SPACE_ID || h->type != BNK_CLAP_EVENT_PARAM_VALUE) continue;
        const bnk_clap_event_param_value* ev = (const bnk_clap_event_param_value*)h;
        if (ev->param_id != GAIN_ID) continue;
        /* Only a crossing of 1.5 matters: from 1.0 to 1.8 asks for the callback, from 1.6 to 1.8
           does not. */
        const int was_high = g->gain > 1.5;
        g->gain = ev->value;
        if ((g->gain > 1.5) != was_high) {
            g->latency_pending = 1;
            /* Latency is announced on the main thread, so this only asks the host to call
               gain_on_main_thread later. */
            g->host->request_callback(g->host);
        }
    }
    return n;
}

static bnk_clap_process_status gain_process(const bnk_clap_plugin* p, const bnk_clap_process* proc) {
    Gain* g = self(p);
    /* All events are applied before any sample is written. Their times within the block are not
       used, and the last gain value holds for the whole block. */
    const uint32_t n = apply_events(g, proc->in_events);
    /* The first block after a start is logged with or without events, later ones only when they
       carry events, so silent running does not fill the log. */
    if (!g->logged_process) {
        g->logged_process = 1;
        log_call(g, "process events=%u frames=%u", n, proc->frames_count);
    } else if (n > 0) {
        log_call(g, "events %u", n);
    }
    for (uint32_t c = 0; c < proc->audio_outputs[0].channel_count; ++c) {
        /* An output channel with no matching input takes input channel 0. With one input and two
           outputs, c = 1 fails the test and both outputs get the same signal. */
        const float* in = proc->audio_inputs[0].data32[c < proc->audio_inputs[0].channel_count ? c : 0];
        float* out = proc->audio_outputs[0].data32[c];
        for (uint32_t i = 0; i < proc->frames_count; ++i) out[i] = in[i] * (float)g->gain;
    }
    return BNK_CLAP_PROCESS_CONTINUE;
}

static void gain_on_main_thread(const bnk_clap_plugin* p) {
    Gain* g = self(p);
    log_call(g, "on_main_thread");
    if (g->latency_pending) {
        g->latency_pending = 0;
        /* Worked out from the gain as it is now, not as it was at the crossing: if it rose to 1.8
           and fell back to 1.0 before this callback, the result is 0. */
        g->latency = g->gain > 1.5 ? 64 : 0;
        /* Called after the new latency is stored, so a host that asks latency_get from within this
           call gets the new value. */
        g->host_latency->changed(g->host);
        g->host_state->mark_dirty(g->host);
    }
}

/* Ports: one stereo input and one stereo output, both main. */
static uint32_t ports_count(const bnk_clap_plugin* p, bool is_input) {
    (void)p;
    (void)is_input;
    return 1;
}
static bool ports_get(const bnk_clap_plugin* p, uint32_t index, bool is_input, bnk_clap_audio_port_info* info) {
    (void)p;
    if (index != 0) return false;
    memset(info, 0, sizeof *info);
    info->id = is_input ? 1 : 2;
    snprintf(info->name, sizeof info->name, "%s", is_input ? "In" : "Out");
    info->flags = BNK_CLAP_AUDIO_PORT_IS_MAIN;
    info->channel_count = 2;
    /* No port pair is offered for in-place processing. */
    info->in_place_pair = BNK_CLAP_INVALID_ID;
    return true;
}
static const bnk_clap_plugin_audio_ports kPorts = {ports_count, ports_get};

static uint32_t params_count(const bnk_clap_plugin* p) {
    (void)p;
    return 1;
}
static bool params_info(const bnk_clap_plugin* p, uint32_t index, bnk_clap_param_info* info) {
    (void)p;
    if (index != 0) return false;
    memset(info, 0, sizeof *info);
    info->id = GAIN_ID;
    info->flags = BNK_CLAP_PARAM_IS_AUTOMATABLE;
    snprintf(info->name, sizeof info->name, "Gain");
    /* The host's protocol uses 0..1 over this range, so a request of 0.25 arrives here as 0.5 and
       the default of 1.0 reads as 0.5 there. */
    info->min_value = 0.0;
    info->max_value = 2.0;
    info->default_value = 1.0;
    return true;
}
static bool params_value(const bnk_clap_plugin* p, bnk_clap_id id, double* value) {
    if (id != GAIN_ID) return false;
    *value = self(p)->gain;
    return true;
}
static bool params_text(const bnk_clap_plugin* p, bnk_clap_id id, double value, char* buf, uint32_t cap) {
    (void)p;
    if (id != GAIN_ID) return false;
    /* Formats the value passed in, not the current gain. That lets the host show "0.50 x" for a
       change the plug-in has not yet received. */
    snprintf(buf, cap, "%.2f x", value);
    return true;
}
static bool params_from_text(const bnk_clap_plugin* p, bnk_clap_id id, const char* text, double* value) {
    (void)p;
    (void)id;
    (void)text;
    (void)value;
    return false;
}
static void params_flush(const bnk_clap_plugin* p, const bnk_clap_input_events* in, const bnk_clap_output_events* out) {
    (void)out;
    Gain* g = self(p);
    /* Same path as in processing, so a flush that crosses 1.5 also asks for the main-thread
       callback. */
    const uint32_t n = apply_events(g, in);
    if (n > 0) log_call(g, "flush %u", n);
}
static const bnk_clap_plugin_params kParams = {params_count, params_info, params_value, params_text, params_from_text,
                                              params_flush};

/* State: "BNKG" and the gain as a double; anything else is refused. */
static bool state_save(const bnk_clap_plugin* p, const bnk_clap_ostream* s) {
    unsigned char bytes[12] = {'B', 'N', 'K', 'G'};
    /* Four bytes of tag and eight of the double in the machine's own byte order make 12, the
       length state_load insists on. */
    memcpy(bytes + 4, &self(p)->gain, 8);
    log_call(self(p), "state_save");
    /* A short write counts as failure, just like an error. */
    return s->write(s, bytes, sizeof bytes) == (int64_t)sizeof bytes;
}
static bool state_load(const bnk_clap_plugin* p, const bnk_clap_istream* s) {
    /* Larger than the 12 bytes expected, so a state with trailing data is read past 12 and refused
       instead of being cut to fit. */
    unsigned char bytes[16];
    /* The stream may hand out its data in pieces, so reading goes on until the buffer is full or a
       read returns 0 or an error. */
    int64_t got = 0, n;
    while (got < (int64_t)sizeof bytes && (n = s->read(s, bytes + got, sizeof bytes - (uint64_t)got)) > 0) got += n;
    log_call(self(p), "state_load %lld", (long long)got);
    if (got != 12 || memcmp(bytes, "BNKG", 4) != 0) return false;
    double gain;
    memcpy(&gain, bytes + 4, 8);
    /* Written as a negated range so that NaN, which fails every comparison, is refused too. The
       instance is untouched until all checks have passed. */
    if (!(gain >= 0.0 && gain <= 2.0)) return false;
    self(p)->gain = gain;
    /* Set directly, with no callback: a restored gain of 1.8 gives 64 the next time the host asks
       latency_get. */
    self(p)->latency = gain > 1.5 ? 64 : 0;
    return true;
}
static const bnk_clap_plugin_state kState = {state_save, state_load};

static uint32_t latency_get(const bnk_clap_plugin* p) { return self(p)->latency; }
static const bnk_clap_plugin_latency kLatency = {latency_get};

/* Editor: a child window of the host's, 500 x 300, resizable down to 200 x 100. */
static bool gui_supported(const bnk_clap_plugin* p, const char* api, bool floating) {
    (void)p;
    /* Only embedded X11 is accepted; a null name or a floating window is refused. */
    return api && strcmp(api, BNK_CLAP_WINDOW_API_X11) == 0 && !floating;
}
static bool gui_preferred(const bnk_clap_plugin* p, const char** api, bool* floating) {
    (void)p;
    *api = BNK_CLAP_WINDOW_API_X11;
    *floating = false;
    return true;
}
/* Sets up the descriptor and the timer only. The window itself waits for gui_set_parent, which
   knows the parent. */
static bool gui_create(const bnk_clap_plugin* p, const char* api, bool floating) {
    Gain* g = self(p);
    log_call(g, "gui_create %s %d", api, floating);
    /* Each opening of the editor logs its first tick and writes to its new pipe again. */
    g->timer_logged = 0;
    /* A descriptor the host watches: the first timer tick makes it readable. */
    if (pipe(g->pipe_fds) != 0 || !g->host_fds->register_fd(g->host, g->pipe_fds[0], BNK_CLAP_POSIX_FD_READ)) return false;
    /* A 20 ms period. The host stores the id in g->timer, and gui_destroy needs it to unregister. */
    return g->host_timers->register_timer(g->host, 20, &g->timer);
}
static void gui_destroy(const bnk_clap_plugin* p) {
    Gain* g = self(p);
    log_call(g, "gui_destroy");
    g->host_timers->unregister_timer(g->host, g->timer);
    if (g->pipe_fds[0] >= 0) {
        /* Unregistered before closing, so the host does not go on watching a descriptor number
           that is closed or reused. */
        g->host_fds->unregister_fd(g->host, g->pipe_fds[0]);
        close(g->pipe_fds[0]);
        close(g->pipe_fds[1]);
        g->pipe_fds[0] = g->pipe_fds[1] = -1;
    }
    /* Still NULL if gui_set_parent was never called or could not connect. */
    if (g->conn) {
        xcb_destroy_window(g->conn, g->child);
        xcb_disconnect(g->conn);
        g->conn = NULL;
    }
}
static bool gui_scale(const bnk_clap_plugin* p, double scale) {
    (void)p;
    (void)scale;
    return false;
}
/* The starting size, the same as gui_set_parent gives the child window; change both together. */
static bool gui_get_size(const bnk_clap_plugin* p, uint32_t* w, uint32_t* h) {
    (void)p;
    *w = 500;
    *h = 300;
    return true;
}
static bool gui_can_resize(const bnk_clap_plugin* p) {
    (void)p;
    return true;
}
static bool gui_hints(const bnk_clap_plugin* p, bnk_clap_gui_resize_hints* hints) {
    (void)p;
    (void)hints;
    return false;
}
/* Raises each side to its minimum on its own: 150 x 80 becomes 200 x 100, and 800 x 600 stays as
   it is. */
static bool gui_adjust(const bnk_clap_plugin* p, uint32_t* w, uint32_t* h) {
    (void)p;
    if (*w < 200) *w = 200;
    if (*h < 100) *h = 100;
    return true;
}
static bool gui_set_size(const bnk_clap_plugin* p, uint32_t w, uint32_t h) {
    Gain* g = self(p);
    log_call(g, "gui_set_size %u %u", w, h);
    /* Before gui_set_parent there is no child to resize, and the call is only logged. */
    if (g->conn) {
        const uint32_t size[] = {w, h};
        xcb_configure_window(g->conn, g->child, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, size);
        /* xcb buffers requests, so without the flush the resize could sit unsent. */
        xcb_flush(g->conn);
    }
    return true;
}
static bool gui_set_parent(const bnk_clap_plugin* p, const bnk_clap_window* window) {
    Gain* g = self(p);
    /* Logs whether a window was given instead of its id, which differs from run to run. */
    log_call(g, "gui_set_parent %s %s", window->api, window->handle.x11 ? "window" : "none");
    /* The plug-in has a connection of its own, to the display named by DISPLAY. */
    g->conn = xcb_connect(NULL, NULL);
    /* xcb_connect returns an object even on failure, so the error must be asked for and the object
       still released with xcb_disconnect. */
    if (xcb_connection_has_error(g->conn)) {
        xcb_disconnect(g->conn);
        g->conn = NULL;
        return false;
    }
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(g->conn)).data;
    g->child = xcb_generate_id(g->conn);
    const uint32_t values[] = {screen->black_pixel};
    xcb_create_window(g->conn, XCB_COPY_FROM_PARENT, g->child, (xcb_window_t)window->handle.x11, 0, 0, 500, 300, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL, values);
    /* Mapped here already, which leaves gui_show nothing to do but log. */
    xcb_map_window(g->conn, g->child);
    xcb_flush(g->conn);
    return true;
}
static bool gui_set_transient(const bnk_clap_plugin* p, const bnk_clap_window* w) {
    (void)p;
    (void)w;
    return false;
}
static void gui_title(const bnk_clap_plugin* p, const char* t) {
    (void)p;
    (void)t;
}
static bool gui_show(const bnk_clap_plugin* p) {
    log_call(self(p), "gui_show");
    return true;
}
static bool gui_hide(const bnk_clap_plugin* p) {
    log_call(self(p), "gui_hide");
    return true;
}
static const bnk_clap_plugin_gui kGui = {gui_supported, gui_preferred, gui_create,     gui_destroy, gui_scale,
                                         gui_get_size,  gui_can_resize, gui_hints,     gui_adjust,  gui_set_size,
                                         gui_set_parent, gui_set_transient, gui_title, gui_show,    gui_hide};

/* The editor's timer reads the test's commands: "resize W H" or "close". */
static void on_timer(const bnk_clap_plugin* p, bnk_clap_id id) {
    Gain* g = self(p);
    if (!g->timer_logged) {
        g->timer_logged = 1;
        log_call(g, "timer %u", id);
        /* The byte makes the read end readable, which should bring the host to call on_fd. */
        if (write(g->pipe_fds[1], "x", 1) != 1) log_call(g, "pipe write failed");
    }
    const char* path = getenv("BNK_TEST_CLAP_LOG");
    if (!path) return;
    char cmd_path[1024];
    snprintf(cmd_path, sizeof cmd_path, "%s.cmd", path);
    FILE* f = fopen(cmd_path, "r");
    if (!f) return;
    char line[64] = {0};
    if (!fgets(line, sizeof line, f)) line[0] = 0;
    fclose(f);
    /* Removed once read, so a command runs on one tick and not on every one after it. */
    unlink(cmd_path);
    unsigned w = 0, h = 0;
    /* Both numbers must parse: "resize 800 600" gives 2 and asks the host for that size. */
    if (sscanf(line, "resize %u %u", &w, &h) == 2) {
        g->host_gui->request_resize(g->host, w, h);
    } else if (strncmp(line, "close", 5) == 0) {
        /* This unregisters the timer from inside its own callback, and the host has to cope with
           that. The true below tells it the editor is already destroyed. */
        gui_destroy(p);
        g->host_gui->closed(g->host, true);
    }
}
static const bnk_clap_plugin_timer_support kTimer = {on_timer};

static void on_fd(const bnk_clap_plugin* p, int fd, uint32_t flags) {
    Gain* g = self(p);
    char c;
    /* Reading the byte empties the pipe; left there, it would keep the descriptor readable and the
       host would call again and again. */
    if (fd == g->pipe_fds[0] && read(fd, &c, 1) == 1) log_call(g, "fd %u", flags);
}
static const bnk_clap_plugin_posix_fd_support kFd = {on_fd};

static const void* gain_extension(const bnk_clap_plugin* p, const char* id) {
    (void)p;
    if (!strcmp(id, BNK_CLAP_EXT_AUDIO_PORTS)) return &kPorts;
    if (!strcmp(id, BNK_CLAP_EXT_PARAMS)) return &kParams;
    if (!strcmp(id, BNK_CLAP_EXT_STATE)) return &kState;
    if (!strcmp(id, BNK_CLAP_EXT_LATENCY)) return &kLatency;
    if (!strcmp(id, BNK_CLAP_EXT_GUI)) return &kGui;
    if (!strcmp(id, BNK_CLAP_EXT_TIMER_SUPPORT)) return &kTimer;
    if (!strcmp(id, BNK_CLAP_EXT_POSIX_FD_SUPPORT)) return &kFd;
    return NULL;
}

/* The instrument: only an output port. */
static uint32_t synth_ports_count(const bnk_clap_plugin* p, bool is_input) {
    (void)p;
    return is_input ? 0 : 1;
}
/* Shares ports_get, so its single output is described as the gain's stereo output is. */
static const bnk_clap_plugin_audio_ports kSynthPorts = {synth_ports_count, ports_get};
static const void* synth_extension(const bnk_clap_plugin* p, const char* id) {
    (void)p;
    return strcmp(id, BNK_CLAP_EXT_AUDIO_PORTS) == 0 ? &kSynthPorts : NULL;
}

/* An effect with an awkward layout: its main input is the second port, of 12 channels
 * (counted as 8) after an empty one; its one output has 1 channel and no main flag; one
 * stepped parameter 0..10 without a text of its own; no editor. */
static uint32_t odd_ports_count(const bnk_clap_plugin* p, bool is_input) {
    (void)p;
    return is_input ? 2 : 1;
}
static bool odd_ports_get(const bnk_clap_plugin* p, uint32_t index, bool is_input, bnk_clap_audio_port_info* info) {
    (void)p;
    memset(info, 0, sizeof *info);
    info->id = index;
    info->in_place_pair = BNK_CLAP_INVALID_ID;
    if (!is_input) {
        if (index != 0) return false;
        info->channel_count = 1;
        return true;
    }
    if (index > 1) return false;
    /* Index 0 is the port without channels, index 1 the main one with 12. */
    info->channel_count = index == 0 ? 0 : 12;
    info->flags = index == 1 ? BNK_CLAP_AUDIO_PORT_IS_MAIN : 0;
    return true;
}
static const bnk_clap_plugin_audio_ports kOddPorts = {odd_ports_count, odd_ports_get};
static bool odd_param_info(const bnk_clap_plugin* p, uint32_t index, bnk_clap_param_info* info) {
    (void)p;
    if (index != 0) return false;
    memset(info, 0, sizeof *info);
    info->id = 3;
    /* Values are whole steps: 0.37 of the range is 3.7, which the test expects to arrive as 4. */
    info->flags = BNK_CLAP_PARAM_IS_STEPPED;
    snprintf(info->name, sizeof info->name, "Steps");
    info->max_value = 10.0;
    info->default_value = 5.0;
    return true;
}
/* The NULL members are value, text, text parsing and flush. The host must check each before
   calling, and makes up the text "5.000" itself. */
static const bnk_clap_plugin_params kOddParams = {params_count, odd_param_info, NULL, NULL, NULL, NULL};
static const void* odd_extension(const bnk_clap_plugin* p, const char* id) {
    (void)p;
    if (!strcmp(id, BNK_CLAP_EXT_AUDIO_PORTS)) return &kOddPorts;
    if (!strcmp(id, BNK_CLAP_EXT_PARAMS)) return &kOddParams;
    return NULL;
}
static bnk_clap_process_status odd_process(const bnk_clap_plugin* p, const bnk_clap_process* proc) {
    const uint32_t n = proc->in_events->size(proc->in_events);
    for (uint32_t i = 0; i < n; ++i) {
        const bnk_clap_event_param_value* ev = (const bnk_clap_event_param_value*)proc->in_events->get(proc->in_events, i);
        log_call(self(p), "value %u %.3f", ev->param_id, ev->value);
    }
    /* The layout the host promised: both input ports present, the 12 channels cut to 8, one
       output. The fixed indices below rely on it. */
    if (proc->audio_inputs_count != 2 || proc->audio_inputs[1].channel_count != 8 || proc->audio_outputs_count != 1)
        return BNK_CLAP_PROCESS_ERROR;
    /* The main input's first and last channels and the empty port's channel, summed. */
    const float* first = proc->audio_inputs[1].data32[0];
    const float* last = proc->audio_inputs[1].data32[7];
    const float* empty = proc->audio_inputs[0].data32[0];
    float* out = proc->audio_outputs[0].data32[0];
    /* With only the first channel fed, the output equals the input; any signal strayed into the
       other two would show as a difference. */
    for (uint32_t i = 0; i < proc->frames_count; ++i) out[i] = first[i] + last[i] + empty[i];
    return BNK_CLAP_PROCESS_CONTINUE;
}

static const char* const kGainFeatures[] = {"audio-effect", "stereo", NULL};
static const char* const kSynthFeatures[] = {"instrument", NULL};
/* The order matters: factory_create picks the callbacks by index into this table. The NULL texts
   and features of the last entry exercise the host's handling of absent ones. */
static const bnk_clap_plugin_descriptor kDescriptors[3] = {
    {{1, 2, 2}, "org.brannock.test.gain", "Test CLAP Gain", "Brannock Tests", "", "", "", "1.4.0", "", kGainFeatures},
    {{1, 2, 2}, "org.brannock.test.synth", "Test CLAP Synth", "Brannock Tests", "", "", "", "0.1", "", kSynthFeatures},
    {{1, 2, 2}, "org.brannock.test.odd", "Test CLAP Odd", NULL, "", "", "", NULL, "", NULL},
};

static uint32_t factory_count(const bnk_clap_plugin_factory* f) {
    (void)f;
    return 3;
}
static const bnk_clap_plugin_descriptor* factory_descriptor(const bnk_clap_plugin_factory* f, uint32_t i) {
    (void)f;
    return i < 3 ? &kDescriptors[i] : NULL;
}
static const bnk_clap_plugin* factory_create(const bnk_clap_plugin_factory* f, const bnk_clap_host* host,
                                             const char* id) {
    (void)f;
    int which = -1;
    for (int i = 0; i < 3; ++i) {
        if (strcmp(id, kDescriptors[i].id) == 0) which = i;
    }
    if (which < 0) return NULL;
    /* Zeroed memory gives a latency of 0, no pending change and no X connection. */
    Gain* g = calloc(1, sizeof *g);
    /* Only stored here; the host's extensions are fetched in gain_init. */
    g->host = host;
    g->gain = 1.0;
    g->plugin.desc = &kDescriptors[which];
    g->plugin.plugin_data = g;
    g->plugin.init = gain_init;
    g->plugin.destroy = gain_destroy;
    g->plugin.activate = gain_activate;
    g->plugin.deactivate = gain_deactivate;
    g->plugin.start_processing = gain_start;
    g->plugin.stop_processing = gain_stop;
    g->plugin.reset = gain_reset;
    g->plugin.process = which == 2 ? odd_process : gain_process;
    g->plugin.get_extension = which == 0 ? gain_extension : which == 1 ? synth_extension : odd_extension;
    g->plugin.on_main_thread = gain_on_main_thread;
    return &g->plugin;
}
static const bnk_clap_plugin_factory kFactory = {factory_count, factory_descriptor, factory_create};

static bool entry_init(const char* path) {
    /* Logs the file name without its directory, so the record does not depend on where the test
       was built. No instance exists yet, hence the NULL. */
    log_call(NULL, "entry_init %s", strrchr(path, '/') ? strrchr(path, '/') + 1 : path);
    return true;
}
static void entry_deinit(void) { log_call(NULL, "entry_deinit"); }
static const void* entry_factory(const char* id) {
    return strcmp(id, BNK_CLAP_PLUGIN_FACTORY_ID) == 0 ? &kFactory : NULL;
}

/* The host finds the file's entry by this symbol name, so it must stay exported even when the
   library is built with hidden visibility. */
__attribute__((visibility("default"))) const bnk_clap_plugin_entry clap_entry = {
    {1, 2, 2}, entry_init, entry_deinit, entry_factory};
