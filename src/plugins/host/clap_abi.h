/* The part of the CLAP 1.x C interface this host speaks, declared from the published
 * ABI's facts (field order, sizes, identifiers). Plain C so that the test plug-ins in
 * tests/ build against the same declarations. The asserts hold the x86-64 / AArch64
 * LP64 layout the plug-in files are compiled for. */
#ifndef BNK_PLUGINS_HOST_CLAP_ABI_H
#define BNK_PLUGINS_HOST_CLAP_ABI_H

#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t bnk_clap_id;
/* Marks "no id", for instance in in_place_pair, so it must not be used to look anything up. */
#define BNK_CLAP_INVALID_ID UINT32_MAX
/* Both sizes are part of the binary layout: the arrays sit inside the info structs, and another
   length would move every field after them. */
#define BNK_CLAP_NAME_SIZE 256
#define BNK_CLAP_PATH_SIZE 1024

/* Leads the entry, host and descriptor structs, so either side can check compatibility before it
   relies on the fields that follow. */
typedef struct bnk_clap_version {
    uint32_t major;
    uint32_t minor;
    uint32_t revision;
} bnk_clap_version;

struct bnk_clap_host;
struct bnk_clap_plugin;

/* The strings belong to the plug-in file and are valid only while it stays loaded. features is an
   array of strings ended by a null pointer. */
typedef struct bnk_clap_plugin_descriptor {
    bnk_clap_version clap_version;
    const char* id;
    const char* name;
    const char* vendor;
    const char* url;
    const char* manual_url;
    const char* support_url;
    const char* version;
    const char* description;
    const char* const* features;
} bnk_clap_plugin_descriptor;

/* First contact with a loaded plug-in file. init must succeed before get_factory is used, and
   deinit comes last, after the plug-ins made from it are destroyed. get_factory returns an untyped
   pointer whose real type follows from the id asked for. */
typedef struct bnk_clap_plugin_entry {
    bnk_clap_version clap_version;
    bool (*init)(const char* plugin_path);
    void (*deinit)(void);
    const void* (*get_factory)(const char* factory_id);
} bnk_clap_plugin_entry;

/* The host's side of the connection, handed to create_plugin. The plug-in keeps the pointer, so
   the struct must outlive the instance. Callbacks receive just this pointer; host_data leads from
   it back to the host's own object. */
typedef struct bnk_clap_host {
    bnk_clap_version clap_version;
    void* host_data;
    const char* name;
    const char* vendor;
    const char* url;
    const char* version;
    const void* (*get_extension)(const struct bnk_clap_host* host, const char* extension_id);
    /* The three requests only ask: the host does the work later, not inside the call. */
    void (*request_restart)(const struct bnk_clap_host* host);
    void (*request_process)(const struct bnk_clap_host* host);
    void (*request_callback)(const struct bnk_clap_host* host);
} bnk_clap_host;

/* Comes first in every event, so a header pointer can be cast to the full event once space_id and
   type have been checked. size covers the whole event, not just the header; time is a frame offset
   within the block. */
typedef struct bnk_clap_event_header {
    uint32_t size;
    uint32_t time;
    uint16_t space_id;
    uint16_t type;
    uint32_t flags;
} bnk_clap_event_header;

#define BNK_CLAP_CORE_EVENT_SPACE_ID 0
/* Has this meaning only together with the core space id; the same number in another space is a
   different event. */
#define BNK_CLAP_EVENT_PARAM_VALUE 5

typedef struct bnk_clap_event_param_value {
    bnk_clap_event_header header;
    bnk_clap_id param_id;
    /* Hands back the cookie from the parameter's info, sparing the plug-in a lookup by id. It may
       be null, and param_id still decides. */
    void* cookie;
    int32_t note_id;
    /* -1 in the note, port, channel or key field matches any, so a change to the whole parameter
       sets all four to -1. */
    int16_t port_index;
    int16_t channel;
    int16_t key;
    double value;
} bnk_clap_event_param_value;

/* A list the plug-in pulls from: it asks for size, then gets each index below it. The events stay
   the list's property and must remain valid during the call they are passed to. They are ordered
   by time. */
typedef struct bnk_clap_input_events {
    void* ctx;
    uint32_t (*size)(const struct bnk_clap_input_events* list);
    const bnk_clap_event_header* (*get)(const struct bnk_clap_input_events* list, uint32_t index);
} bnk_clap_input_events;

/* The opposite direction: the plug-in pushes events to the host. The host has to copy what it
   keeps, as the event may live on the plug-in's stack; false tells that it was not taken. */
typedef struct bnk_clap_output_events {
    void* ctx;
    bool (*try_push)(const struct bnk_clap_output_events* list, const bnk_clap_event_header* event);
} bnk_clap_output_events;

/* Planar audio, data32[channel][frame]. A 32-bit host fills data32 and leaves data64 null. Bit n
   of constant_mask hints that channel n holds one value throughout, so 0 claims nothing. */
typedef struct bnk_clap_audio_buffer {
    float** data32;
    double** data64;
    uint32_t channel_count;
    uint32_t latency;
    uint64_t constant_mask;
} bnk_clap_audio_buffer;

/* Everything for one block, valid during the process call. The counts give the number of ports,
   not channels; those are counted in each buffer. */
typedef struct bnk_clap_process {
    int64_t steady_time;
    uint32_t frames_count;
    /* Kept untyped, since this header declares no transport event. Null means that the host offers
       no transport. */
    const void* transport;
    const bnk_clap_audio_buffer* audio_inputs;
    bnk_clap_audio_buffer* audio_outputs;
    uint32_t audio_inputs_count;
    uint32_t audio_outputs_count;
    const bnk_clap_input_events* in_events;
    const bnk_clap_output_events* out_events;
} bnk_clap_process;

typedef int32_t bnk_clap_process_status;
/* CLAP defines further positive results, so test for ERROR rather than for anything other than
   CONTINUE. */
#define BNK_CLAP_PROCESS_ERROR 0
#define BNK_CLAP_PROCESS_CONTINUE 1

/* One plug-in instance. The calls nest: init, activate, start_processing, process, then
   stop_processing, deactivate and destroy. Starting, stopping and processing belong to the audio
   thread, activation to the main thread. Each call passes the struct itself, from which
   plugin_data leads to the plug-in's own state. */
typedef struct bnk_clap_plugin {
    const bnk_clap_plugin_descriptor* desc;
    void* plugin_data;
    bool (*init)(const struct bnk_clap_plugin* plugin);
    void (*destroy)(const struct bnk_clap_plugin* plugin);
    /* max_frames is a promise: process must not be given a larger frames_count, as the plug-in
       sizes its buffers here. */
    bool (*activate)(const struct bnk_clap_plugin* plugin, double sample_rate, uint32_t min_frames, uint32_t max_frames);
    void (*deactivate)(const struct bnk_clap_plugin* plugin);
    bool (*start_processing)(const struct bnk_clap_plugin* plugin);
    void (*stop_processing)(const struct bnk_clap_plugin* plugin);
    void (*reset)(const struct bnk_clap_plugin* plugin);
    bnk_clap_process_status (*process)(const struct bnk_clap_plugin* plugin, const bnk_clap_process* process);
    /* Ask only after init has succeeded. The result is null for an unsupported extension, else a
       table to cast by id. */
    const void* (*get_extension)(const struct bnk_clap_plugin* plugin, const char* id);
    void (*on_main_thread)(const struct bnk_clap_plugin* plugin);
} bnk_clap_plugin;

typedef struct bnk_clap_plugin_factory {
    uint32_t (*get_plugin_count)(const struct bnk_clap_plugin_factory* factory);
    const bnk_clap_plugin_descriptor* (*get_plugin_descriptor)(const struct bnk_clap_plugin_factory* factory,
                                                               uint32_t index);
    /* Returns null on failure. A new instance is not ready yet: the caller still has to run its
       init and, in the end, destroy. */
    const bnk_clap_plugin* (*create_plugin)(const struct bnk_clap_plugin_factory* factory, const bnk_clap_host* host,
                                            const char* plugin_id);
} bnk_clap_plugin_factory;

/* Audio ports. */
#define BNK_CLAP_AUDIO_PORT_IS_MAIN (1u << 0)
typedef struct bnk_clap_audio_port_info {
    bnk_clap_id id;
    char name[BNK_CLAP_NAME_SIZE];
    uint32_t flags;
    uint32_t channel_count;
    const char* port_type;
    /* Id of the port on the other side that may share buffers with this one, or
       BNK_CLAP_INVALID_ID for none. */
    bnk_clap_id in_place_pair;
} bnk_clap_audio_port_info;

/* Inputs and outputs are numbered separately, so the same index with another is_input is another
   port. */
typedef struct bnk_clap_plugin_audio_ports {
    uint32_t (*count)(const bnk_clap_plugin* plugin, bool is_input);
    bool (*get)(const bnk_clap_plugin* plugin, uint32_t index, bool is_input, bnk_clap_audio_port_info* info);
} bnk_clap_plugin_audio_ports;

/* Parameters. */
#define BNK_CLAP_PARAM_IS_STEPPED (1u << 0)
/* Bits 1 and 4 are left out here but a plug-in may still set them, so test with a mask, not for
   equality. Stepped and automatable together give 1 + 32 = 33. */
#define BNK_CLAP_PARAM_IS_HIDDEN (1u << 2)
#define BNK_CLAP_PARAM_IS_READONLY (1u << 3)
#define BNK_CLAP_PARAM_IS_AUTOMATABLE (1u << 5)
/* Filled by get_info. Store id, not the index it was found at: the index is just a position in the
   current list. Values are in the parameter's own range from min_value to max_value, not scaled to
   0..1. */
typedef struct bnk_clap_param_info {
    bnk_clap_id id;
    uint32_t flags;
    void* cookie;
    char name[BNK_CLAP_NAME_SIZE];
    char module[BNK_CLAP_PATH_SIZE];
    double min_value;
    double max_value;
    double default_value;
} bnk_clap_param_info;

typedef struct bnk_clap_plugin_params {
    uint32_t (*count)(const bnk_clap_plugin* plugin);
    bool (*get_info)(const bnk_clap_plugin* plugin, uint32_t index, bnk_clap_param_info* info);
    bool (*get_value)(const bnk_clap_plugin* plugin, bnk_clap_id id, double* value);
    /* The caller owns buffer and passes its full size as capacity; on false the text must not be
       used. */
    bool (*value_to_text)(const bnk_clap_plugin* plugin, bnk_clap_id id, double value, char* buffer, uint32_t capacity);
    bool (*text_to_value)(const bnk_clap_plugin* plugin, bnk_clap_id id, const char* text, double* value);
    /* Carries parameter events both ways when no process call does. It must not run at the same
       time as process. */
    void (*flush)(const bnk_clap_plugin* plugin, const bnk_clap_input_events* in, const bnk_clap_output_events* out);
} bnk_clap_plugin_params;

typedef struct bnk_clap_host_params {
    void (*rescan)(const bnk_clap_host* host, uint32_t flags);
    /* Asks the host to drop its references to one parameter, such as automation, while rescan has
       it read the parameter list or values again. */
    void (*clear)(const bnk_clap_host* host, bnk_clap_id id, uint32_t flags);
    void (*request_flush)(const bnk_clap_host* host);
} bnk_clap_host_params;

/* State. */
typedef struct bnk_clap_istream {
    void* ctx;
    /* May deliver less than asked, with 0 at the end and -1 on error. A reader wanting 1000 bytes
       that gets 400 must call again for the other 600. */
    int64_t (*read)(const struct bnk_clap_istream* stream, void* buffer, uint64_t size);
} bnk_clap_istream;

typedef struct bnk_clap_ostream {
    void* ctx;
    /* May likewise take only part, so the writer repeats with the rest until all is written or an
       error is returned. */
    int64_t (*write)(const struct bnk_clap_ostream* stream, const void* buffer, uint64_t size);
} bnk_clap_ostream;

/* The bytes are the plug-in's own format: the host stores them unchanged and hands them back to
   load. */
typedef struct bnk_clap_plugin_state {
    bool (*save)(const bnk_clap_plugin* plugin, const bnk_clap_ostream* stream);
    bool (*load)(const bnk_clap_plugin* plugin, const bnk_clap_istream* stream);
} bnk_clap_plugin_state;

typedef struct bnk_clap_host_state {
    void (*mark_dirty)(const bnk_clap_host* host);
} bnk_clap_host_state;

/* Latency. */
typedef struct bnk_clap_plugin_latency {
    /* Counted in frames at the active sample rate. */
    uint32_t (*get)(const bnk_clap_plugin* plugin);
} bnk_clap_plugin_latency;

typedef struct bnk_clap_host_latency {
    void (*changed)(const bnk_clap_host* host);
} bnk_clap_host_latency;

/* Log and thread check. */
typedef struct bnk_clap_host_log {
    void (*log)(const bnk_clap_host* host, int32_t severity, const char* message);
} bnk_clap_host_log;

/* Both answer for the calling thread, so they take no thread argument. */
typedef struct bnk_clap_host_thread_check {
    bool (*is_main_thread)(const bnk_clap_host* host);
    bool (*is_audio_thread)(const bnk_clap_host* host);
} bnk_clap_host_thread_check;

/* Editor. */
typedef struct bnk_clap_window {
    const char* api;
    /* api decides which member is valid. With "x11" it is the window number in x11, not a pointer. */
    union {
        void* cocoa;
        unsigned long x11;
        void* win32;
        void* ptr;
    } handle;
} bnk_clap_window;

/* The two ratio numbers matter only when preserve_aspect_ratio is set: 16 and 9 keep a 16:9 shape. */
typedef struct bnk_clap_gui_resize_hints {
    bool can_resize_horizontally;
    bool can_resize_vertically;
    bool preserve_aspect_ratio;
    uint32_t aspect_ratio_width;
    uint32_t aspect_ratio_height;
} bnk_clap_gui_resize_hints;

/* The order of the pointers is the interface: one inserted or swapped would make the host call the
   wrong function. create comes before sizing, parenting and show, and destroy ends the editor
   without ending the plug-in. */
typedef struct bnk_clap_plugin_gui {
    bool (*is_api_supported)(const bnk_clap_plugin* plugin, const char* api, bool is_floating);
    bool (*get_preferred_api)(const bnk_clap_plugin* plugin, const char** api, bool* is_floating);
    bool (*create)(const bnk_clap_plugin* plugin, const char* api, bool is_floating);
    void (*destroy)(const bnk_clap_plugin* plugin);
    bool (*set_scale)(const bnk_clap_plugin* plugin, double scale);
    bool (*get_size)(const bnk_clap_plugin* plugin, uint32_t* width, uint32_t* height);
    bool (*can_resize)(const bnk_clap_plugin* plugin);
    bool (*get_resize_hints)(const bnk_clap_plugin* plugin, bnk_clap_gui_resize_hints* hints);
    /* width and height go in as the wish and come out as the nearest size the editor accepts,
       ready for set_size. */
    bool (*adjust_size)(const bnk_clap_plugin* plugin, uint32_t* width, uint32_t* height);
    bool (*set_size)(const bnk_clap_plugin* plugin, uint32_t width, uint32_t height);
    /* For embedded editors; a floating one uses set_transient to stay above the given window
       instead. */
    bool (*set_parent)(const bnk_clap_plugin* plugin, const bnk_clap_window* window);
    bool (*set_transient)(const bnk_clap_plugin* plugin, const bnk_clap_window* window);
    void (*suggest_title)(const bnk_clap_plugin* plugin, const char* title);
    bool (*show)(const bnk_clap_plugin* plugin);
    bool (*hide)(const bnk_clap_plugin* plugin);
} bnk_clap_plugin_gui;

typedef struct bnk_clap_host_gui {
    void (*resize_hints_changed)(const bnk_clap_host* host);
    bool (*request_resize)(const bnk_clap_host* host, uint32_t width, uint32_t height);
    bool (*request_show)(const bnk_clap_host* host);
    bool (*request_hide)(const bnk_clap_host* host);
    /* With was_destroyed true the host still calls the editor's destroy, to acknowledge the loss. */
    void (*closed)(const bnk_clap_host* host, bool was_destroyed);
} bnk_clap_host_gui;

/* File descriptors and timers a Linux editor needs from the host's main loop. */
#define BNK_CLAP_POSIX_FD_READ (1u << 0)
#define BNK_CLAP_POSIX_FD_WRITE (1u << 1)
#define BNK_CLAP_POSIX_FD_ERROR (1u << 2)
typedef struct bnk_clap_plugin_posix_fd_support {
    void (*on_fd)(const bnk_clap_plugin* plugin, int fd, uint32_t flags);
} bnk_clap_plugin_posix_fd_support;

/* The plug-in must unregister a descriptor before closing it, or the host's loop would keep
   polling a number that may be reused. */
typedef struct bnk_clap_host_posix_fd_support {
    bool (*register_fd)(const bnk_clap_host* host, int fd, uint32_t flags);
    bool (*modify_fd)(const bnk_clap_host* host, int fd, uint32_t flags);
    bool (*unregister_fd)(const bnk_clap_host* host, int fd);
} bnk_clap_host_posix_fd_support;

typedef struct bnk_clap_plugin_timer_support {
    void (*on_timer)(const bnk_clap_plugin* plugin, bnk_clap_id timer_id);
} bnk_clap_plugin_timer_support;

/* The host picks the id and writes it to timer_id; on_timer brings it back, so one plug-in can
   tell several timers apart. */
typedef struct bnk_clap_host_timer_support {
    bool (*register_timer)(const bnk_clap_host* host, uint32_t period_ms, bnk_clap_id* timer_id);
    bool (*unregister_timer)(const bnk_clap_host* host, bnk_clap_id timer_id);
} bnk_clap_host_timer_support;

/* Compare these by content, not by address, as each binary has its own copy. Host and plug-in
   tables share one id: "clap.params" gives bnk_clap_plugin_params from a plug-in and
   bnk_clap_host_params from a host. */
#define BNK_CLAP_PLUGIN_FACTORY_ID "clap.plugin-factory"
#define BNK_CLAP_EXT_AUDIO_PORTS "clap.audio-ports"
#define BNK_CLAP_EXT_PARAMS "clap.params"
#define BNK_CLAP_EXT_STATE "clap.state"
#define BNK_CLAP_EXT_LATENCY "clap.latency"
#define BNK_CLAP_EXT_GUI "clap.gui"
#define BNK_CLAP_EXT_LOG "clap.log"
#define BNK_CLAP_EXT_THREAD_CHECK "clap.thread-check"
#define BNK_CLAP_EXT_POSIX_FD_SUPPORT "clap.posix-fd-support"
#define BNK_CLAP_EXT_TIMER_SUPPORT "clap.timer-support"
#define BNK_CLAP_WINDOW_API_X11 "x11"

#ifdef __cplusplus
}
/* C++ and C11 spell the check differently; #cond makes the failed condition its own message. */
#define BNK_CLAP_ASSERT(cond) static_assert(cond, #cond)
#else
#define BNK_CLAP_ASSERT(cond) _Static_assert(cond, #cond)
#endif

#if UINTPTR_MAX == UINT64_MAX
BNK_CLAP_ASSERT(sizeof(bnk_clap_version) == 12);
/* Three 4-byte numbers end at 12, and the pointer after them is aligned to 8, hence 16. */
BNK_CLAP_ASSERT(offsetof(bnk_clap_plugin_entry, init) == 16);
BNK_CLAP_ASSERT(sizeof(bnk_clap_plugin_entry) == 40);
BNK_CLAP_ASSERT(offsetof(bnk_clap_plugin_descriptor, id) == 16);
BNK_CLAP_ASSERT(offsetof(bnk_clap_plugin_descriptor, features) == 80);
BNK_CLAP_ASSERT(sizeof(bnk_clap_plugin_descriptor) == 88);
BNK_CLAP_ASSERT(offsetof(bnk_clap_host, host_data) == 16);
BNK_CLAP_ASSERT(offsetof(bnk_clap_host, get_extension) == 56);
BNK_CLAP_ASSERT(sizeof(bnk_clap_host) == 88);
BNK_CLAP_ASSERT(offsetof(bnk_clap_plugin, process) == 72);
BNK_CLAP_ASSERT(sizeof(bnk_clap_plugin) == 96);
BNK_CLAP_ASSERT(sizeof(bnk_clap_plugin_factory) == 24);
BNK_CLAP_ASSERT(sizeof(bnk_clap_event_header) == 16);
BNK_CLAP_ASSERT(offsetof(bnk_clap_event_param_value, cookie) == 24);
/* note_id takes bytes 32 to 35, port_index and channel two each, so key lands on 40; value then
   aligns to 48. */
BNK_CLAP_ASSERT(offsetof(bnk_clap_event_param_value, key) == 40);
BNK_CLAP_ASSERT(offsetof(bnk_clap_event_param_value, value) == 48);
BNK_CLAP_ASSERT(sizeof(bnk_clap_event_param_value) == 56);
BNK_CLAP_ASSERT(sizeof(bnk_clap_input_events) == 24);
BNK_CLAP_ASSERT(sizeof(bnk_clap_output_events) == 16);
BNK_CLAP_ASSERT(offsetof(bnk_clap_audio_buffer, channel_count) == 16);
BNK_CLAP_ASSERT(sizeof(bnk_clap_audio_buffer) == 32);
BNK_CLAP_ASSERT(offsetof(bnk_clap_process, transport) == 16);
BNK_CLAP_ASSERT(offsetof(bnk_clap_process, audio_inputs_count) == 40);
BNK_CLAP_ASSERT(offsetof(bnk_clap_process, in_events) == 48);
BNK_CLAP_ASSERT(sizeof(bnk_clap_process) == 64);
/* 4 bytes of id plus 256 of name. Changing BNK_CLAP_NAME_SIZE fails here. */
BNK_CLAP_ASSERT(offsetof(bnk_clap_audio_port_info, flags) == 260);
BNK_CLAP_ASSERT(offsetof(bnk_clap_audio_port_info, port_type) == 272);
BNK_CLAP_ASSERT(sizeof(bnk_clap_audio_port_info) == 288);
BNK_CLAP_ASSERT(offsetof(bnk_clap_param_info, name) == 16);
BNK_CLAP_ASSERT(offsetof(bnk_clap_param_info, module) == 272);
/* 272 + 1024 for module, already a multiple of 8, so no padding precedes the doubles. */
BNK_CLAP_ASSERT(offsetof(bnk_clap_param_info, min_value) == 1296);
BNK_CLAP_ASSERT(sizeof(bnk_clap_param_info) == 1320);
BNK_CLAP_ASSERT(sizeof(bnk_clap_plugin_params) == 48);
BNK_CLAP_ASSERT(sizeof(bnk_clap_window) == 16);
BNK_CLAP_ASSERT(sizeof(bnk_clap_gui_resize_hints) == 12);
/* Ten 8-byte pointers come before set_parent, which catches one added or lost among them. */
BNK_CLAP_ASSERT(offsetof(bnk_clap_plugin_gui, set_parent) == 80);
BNK_CLAP_ASSERT(sizeof(bnk_clap_plugin_gui) == 120);
BNK_CLAP_ASSERT(sizeof(bnk_clap_host_gui) == 40);
#endif

#endif
