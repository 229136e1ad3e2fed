/* A small VST3 module for the host's tests, built from the host's own declarations.
 * Its factory has four classes:
 *  - "Test VST3 Gain": a component (mono or stereo) with a separate controller class,
 *    joined by connection points; one parameter (the gain, twice the normalised
 *    value), its state, a latency of 64 while the gain is past 1.5 (the component's
 *    timer tells the controller by a message, the controller restarts the component),
 *    and an editor drawing an X11 child window with a timer and a pipe on the host's
 *    run loop; commands for the editor come through the file "<log>.cmd".
 *  - its controller class ("Component Controller Class", not an effect);
 *  - "Test VST3 Synth": an instrument (no audio input) that the host refuses;
 *  - "Test VST3 Odd": one object that is its own controller, refuses a mono bus,
 *    accepts only 512-frame blocks, has extra input buses (12 speakers, none), a
 *    stepped parameter without text, a read-only meter it writes back, 70 hidden
 *    parameters and a tiny view.
 * Every host call is written to the file named by BNK_TEST_VST3_LOG, with the thread. */
#define _GNU_SOURCE
#include "plugins/host/vst3_abi.h"

#include <pthread.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <xcb/xcb.h>

/* Turns the address of a vtable field back into the struct that holds it. The host is given the
   address of such a field as its interface pointer, so with 8-byte pointers a component's
   processor face lies 8 bytes into the object, and 8 is subtracted. */
#define FROM(ptr, type, member) ((type*)((char*)(ptr) - offsetof(type, member)))
#define UNUSED(x) (void)(x)

#define GAIN_ID 7u
#define STEPS_ID 3u
#define PEAK_ID 5u
/* Parameter ids are not list positions: the hidden ones have ids 100 to 169 but sit at list
   indexes 2 to 71. */
#define HIDDEN_FIRST 100u
#define HIDDEN_COUNT 70u

static const uint8_t kIidFUnknown[16] = BNK_VST3_IID_FUNKNOWN;
static const uint8_t kIidFactory[16] = BNK_VST3_IID_PLUGIN_FACTORY;
static const uint8_t kIidFactory2[16] = BNK_VST3_IID_PLUGIN_FACTORY2;
static const uint8_t kIidFactory3[16] = BNK_VST3_IID_PLUGIN_FACTORY3;
static const uint8_t kIidPluginBase[16] = BNK_VST3_IID_PLUGIN_BASE;
static const uint8_t kIidComponent[16] = BNK_VST3_IID_COMPONENT;
static const uint8_t kIidAudioProcessor[16] = BNK_VST3_IID_AUDIO_PROCESSOR;
static const uint8_t kIidEditController[16] = BNK_VST3_IID_EDIT_CONTROLLER;
static const uint8_t kIidConnectionPoint[16] = BNK_VST3_IID_CONNECTION_POINT;
static const uint8_t kIidMessage[16] = BNK_VST3_IID_MESSAGE;
static const uint8_t kIidPlugView[16] = BNK_VST3_IID_PLUG_VIEW;
static const uint8_t kIidRunLoop[16] = BNK_VST3_IID_RUN_LOOP;
static const uint8_t kIidTimerHandler[16] = BNK_VST3_IID_TIMER_HANDLER;
static const uint8_t kIidEventHandler[16] = BNK_VST3_IID_EVENT_HANDLER;
static const uint8_t kIidHostApplication[16] = BNK_VST3_IID_HOST_APPLICATION;

/* "BrannockVST3Gain", "...Ctrl", "...Synt", "...Odd!" */
static const uint8_t kGainCid[16] = BNK_VST3_UID(0x4272616E, 0x6E6F636B, 0x56535433, 0x4761696E);
static const uint8_t kControllerCid[16] = BNK_VST3_UID(0x4272616E, 0x6E6F636B, 0x56535433, 0x4374726C);
static const uint8_t kSynthCid[16] = BNK_VST3_UID(0x4272616E, 0x6E6F636B, 0x56535433, 0x53796E74);
static const uint8_t kOddCid[16] = BNK_VST3_UID(0x4272616E, 0x6E6F636B, 0x56535433, 0x4F646421);

/* Compares the 16 raw bytes, so both ids must be in the same byte order. A null first id matches
   nothing. */
static int same(const uint8_t* a, const uint8_t* b) { return a && memcmp(a, b, 16) == 0; }

static void log_call(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
/* Appends one line and closes the file again, so a line stands in the file even if the process
   dies right after the call. An unset or empty path turns logging off, and the text is cut at 255
   characters. */
static void log_call(const char* fmt, ...) {
    const char* path = getenv("BNK_TEST_VST3_LOG");
    if (!path || !*path) return;
    char name[32] = "?";
    pthread_getname_np(pthread_self(), name, sizeof name);
    char text[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    FILE* f = fopen(path, "a");
    if (!f) return;
    fprintf(f, "%s thread=%s\n", text, name);
    fclose(f);
}

/* Widens each byte to one unit, which is right for ASCII only. The size counts the terminator, so
   128 units hold 127 characters, and it must be at least 1. */
static void to_utf16(bnk_vst3_char16* out, size_t units, const char* text) {
    size_t i = 0;
    for (; text[i] && i + 1 < units; ++i) out[i] = (bnk_vst3_char16)(unsigned char)text[i];
    out[i] = 0;
}

/* Each interface struct starts with its vtable pointer, and each table starts with the same three
   functions: query, add and release. That is why these helpers can take a pointer to whichever
   interface. */
static uint32_t unknown_release(void* p) { return ((bnk_vst3_funknown*)p)->vtbl->release(p); }
static uint32_t unknown_add_ref(void* p) { return ((bnk_vst3_funknown*)p)->vtbl->add_ref(p); }
/* Returns a new counted reference that the caller must release, or NULL. A null object also gives
   NULL, so a host that passes no context needs no extra check in the callers. */
static void* unknown_query(void* p, const uint8_t* iid) {
    void* out = NULL;
    if (!p || ((bnk_vst3_funknown*)p)->vtbl->query_interface(p, iid, &out) != BNK_VST3_OK) return NULL;
    return out;
}

/* ---- the module's run loop, from IPluginFactory3::setHostContext ---- */
static bnk_vst3_funknown* g_context;
/* One loop for the whole module, held as a counted reference and replaced by factory_set_context.
   Gain components register their timer on it, and it is NULL when the host offers none. */
static bnk_vst3_run_loop* g_run_loop;

/* ---- streams ---- */
static int read_all(bnk_vst3_bstream* s, void* buf, int32_t size) {
    int32_t got = 0;
    /* Makes a single read and returns how much came, or -1 on failure. Callers pass a buffer
       larger than the state they expect, so a state that is too long shows up as a wrong count: 16
       bytes asked, 12 expected. */
    if (s->vtbl->read(s, buf, size, &got) != BNK_VST3_OK) return -1;
    return got;
}
/* Counts as success only if the stream takes the whole block in one call. The cast drops const
   because the interface declares a plain pointer. */
static int write_all(bnk_vst3_bstream* s, const void* buf, int32_t size) {
    int32_t put = 0;
    return s->vtbl->write(s, (void*)buf, size, &put) == BNK_VST3_OK && put == size;
}

/* ======================== the component (Gain, Synth, Odd) ======================== */
enum Kind { KIND_GAIN = 0, KIND_SYNTH = 2, KIND_ODD = 3 };

/* One object with five faces, each a vtable pointer whose address serves as an interface pointer.
   All faces share one reference count, and comp_query decides by kind which of them the host can
   reach. */
typedef struct Component {
    const bnk_vst3_component_vtbl* component;
    const bnk_vst3_audio_processor_vtbl* processor;
    const bnk_vst3_connection_point_vtbl* point;
    const bnk_vst3_edit_controller_vtbl* controller; /* Odd: its own controller */
    const bnk_vst3_timer_handler_vtbl* timer;
    /* Shared by all faces and atomic, so references can be taken and dropped on different threads
       without losing a count. */
    atomic_uint refs;
    int kind;
    bnk_vst3_host_application* host;
    /* Stored without taking a reference, so it may be used only between comp_connect and
       comp_disconnect. */
    bnk_vst3_connection_point* peer;
    bnk_vst3_component_handler* handler; /* Odd */
    /* Normalised from 0 to 1, and the gain is twice this value: 0.5 leaves the signal unchanged
       and 0.75 is a gain of 1.5, the latency threshold. */
    double gain_norm;
    /* Hands a threshold crossing from proc_process over to comp_on_timer, which clears it. */
    atomic_int latency_pending;
    /* What the host reads through proc_latency. Processing does not change it; the timer and a
       state load do. */
    uint32_t latency;
    int timer_registered;
    /* Cleared by proc_set_processing, so the first block after each start or stop is logged in
       full and later ones only when they carry changes. */
    int logged_process;
    /* Holds the main input and the main output at once, since proc_set_arrangements accepts only
       an equal pair. */
    bnk_vst3_speaker_arrangement arrangement;
    double steps;   /* Odd */
    /* Indexed by id minus HIDDEN_FIRST, and all zero at the start. */
    double hidden[HIDDEN_COUNT];
} Component;

/* Each of these subtracts the offset of its own field, so it must be given exactly that face. A
   processor pointer passed here would yield a wrong object address. */
static Component* comp_of_component(void* self) { return FROM(self, Component, component); }
static Component* comp_of_processor(void* self) { return FROM(self, Component, processor); }
static Component* comp_of_point(void* self) { return FROM(self, Component, point); }
static Component* comp_of_controller(void* self) { return FROM(self, Component, controller); }
static Component* comp_of_timer(void* self) { return FROM(self, Component, timer); }

/* Answers with the address of the matching vtable field. The base interfaces lead to the component
   face whichever face was asked, so comparing those pointers tells whether two interfaces belong
   to one object. Synth gets neither connection point, controller nor timer, and Odd is the only
   kind with a controller face. */
static bnk_vst3_result comp_query(Component* c, const uint8_t* iid, void** obj) {
    void* face = NULL;
    if (same(iid, kIidFUnknown) || same(iid, kIidPluginBase) || same(iid, kIidComponent)) face = &c->component;
    else if (same(iid, kIidAudioProcessor)) face = &c->processor;
    else if (same(iid, kIidConnectionPoint) && c->kind == KIND_GAIN) face = &c->point;
    else if (same(iid, kIidEditController) && c->kind == KIND_ODD) face = &c->controller;
    else if (same(iid, kIidTimerHandler) && c->kind == KIND_GAIN) face = &c->timer;
    if (!face) {
        *obj = NULL;
        return BNK_VST3_NO_INTERFACE;
    }
    /* The new reference belongs to the caller, who has to release it through whichever face it
       holds. */
    atomic_fetch_add(&c->refs, 1);
    *obj = face;
    return BNK_VST3_OK;
}
static uint32_t comp_add(Component* c) { return atomic_fetch_add(&c->refs, 1) + 1; }
static uint32_t comp_release(Component* c) {
    /* The atomic subtraction returns the count from before: with one reference left it returns 1,
       n becomes 0 and the object is freed. The log line therefore appears once per component, when
       the last reference is given back. */
    const uint32_t n = atomic_fetch_sub(&c->refs, 1) - 1;
    if (n == 0) {
        log_call("free component");
        free(c);
    }
    return n;
}

/* Builds the three base functions for one face, each with the right offset. COMP_UNKNOWN(timer)
   makes timer_query, timer_add and timer_release, which go through comp_of_timer. */
#define COMP_UNKNOWN(face)                                                                                   \
    static bnk_vst3_result face##_query(void* s, const uint8_t* iid, void** o) {                           \
        return comp_query(comp_of_##face(s), iid, o);                                                      \
    }                                                                                                      \
    static uint32_t face##_add(void* s) { return comp_add(comp_of_##face(s)); }                            \
    static uint32_t face##_release(void* s) { return comp_release(comp_of_##face(s)); }
COMP_UNKNOWN(component)
COMP_UNKNOWN(processor)
COMP_UNKNOWN(point)
COMP_UNKNOWN(controller)
COMP_UNKNOWN(timer)

/* The component's timer (main thread): a latency change found while processing is told
 * to the controller in a message. */
static void comp_on_timer(void* self) {
    Component* c = comp_of_timer(self);
    /* Testing and clearing in one atomic step keeps a crossing that arrives just afterwards: it
       sets the flag again and is handled on the next tick. */
    if (!atomic_exchange(&c->latency_pending, 0)) return;
    /* Worked out from the present gain, not from the crossing that set the flag. If the gain went
       up and back down between two ticks, the result is 0 and a message is still sent. */
    c->latency = c->gain_norm > 0.75 ? 64 : 0;
    log_call("comp_timer latency %u", c->latency);
    /* The latency is already updated here, so without a peer or host the new value can still be
       read; only the message is left out. */
    if (!c->peer || !c->host) return;
    void* obj = NULL;
    if (c->host->vtbl->create_instance(c->host, kIidMessage, kIidMessage, &obj) != BNK_VST3_OK || !obj) {
        log_call("no message");
        return;
    }
    bnk_vst3_message* m = obj;
    m->vtbl->set_message_id(m, "latency");
    bnk_vst3_attribute_list* a = m->vtbl->get_attributes(m);
    a->vtbl->set_int(a, "samples", c->latency);
    c->peer->vtbl->notify(c->peer, m);
    /* The reference from create_instance is given back only after notify, because the controller
       reads the id and the attributes during that call. The attribute list is treated as part of
       the message and gets no release of its own. */
    unknown_release(m);
}

static bnk_vst3_result comp_initialize(void* self, bnk_vst3_funknown* context) {
    Component* c = comp_of_component(self);
    /* Keeps the counted reference from the query until comp_terminate. It is NULL if the host does
       not offer the interface. */
    c->host = unknown_query(context, kIidHostApplication);
    bnk_vst3_char16 name[128] = {0};
    /* One element longer than the name, so that a host name filling all 128 units without a
       terminator still ends in a zero here. */
    char ascii[129] = {0};
    if (c->host && c->host->vtbl->get_name(c->host, name) == BNK_VST3_OK) {
        for (int i = 0; i < 128 && name[i]; ++i) ascii[i] = (char)name[i];
    }
    log_call("initialize host=%s run_loop=%d", ascii, g_run_loop != NULL);
    /* Only Gain reacts to latency changes, so only Gain asks for a timer, with 10 as its interval.
       Success is remembered so that comp_terminate undoes only a registration that took place. */
    if (c->kind == KIND_GAIN && g_run_loop &&
        g_run_loop->vtbl->register_timer(g_run_loop, (bnk_vst3_timer_handler*)&c->timer, 10) == BNK_VST3_OK)
        c->timer_registered = 1;
    return BNK_VST3_OK;
}
/* Takes the timer off the run loop, so that no tick reaches the component after this, and then
   drops the host. Both fields are cleared, so a second call only logs. */
static bnk_vst3_result comp_terminate(void* self) {
    Component* c = comp_of_component(self);
    log_call("terminate");
    if (c->timer_registered) g_run_loop->vtbl->unregister_timer(g_run_loop, (bnk_vst3_timer_handler*)&c->timer);
    c->timer_registered = 0;
    if (c->host) unknown_release(c->host);
    c->host = NULL;
    return BNK_VST3_OK;
}
/* Gain names a separate class that the host must create through the factory. Odd answers FALSE
   here, and its controller is found by asking the component itself for the edit controller
   interface. */
static bnk_vst3_result comp_controller_class(void* self, uint8_t* cid) {
    Component* c = comp_of_component(self);
    if (c->kind != KIND_GAIN) return BNK_VST3_FALSE;
    memcpy(cid, kControllerCid, 16);
    return BNK_VST3_OK;
}
static bnk_vst3_result comp_io_mode(void* self, int32_t mode) {
    UNUSED(self);
    UNUSED(mode);
    return BNK_VST3_OK;
}
/* Reports no event buses for any kind. Synth has no audio input, Odd has the main input plus two
   extra ones, and Gain has one bus each way. */
static int32_t comp_bus_count(void* self, int32_t type, int32_t dir) {
    Component* c = comp_of_component(self);
    if (type != BNK_VST3_MEDIA_AUDIO) return 0;
    if (c->kind == KIND_SYNTH) return dir == BNK_VST3_DIR_INPUT ? 0 : 1;
    if (c->kind == KIND_ODD) return dir == BNK_VST3_DIR_INPUT ? 3 : 1;
    return 1;
}
/* Gives the same two-channel answer for each bus and does not check the index; only the name
   depends on it. The arrangements come from proc_get_arrangement. */
static bnk_vst3_result comp_bus_info(void* self, int32_t type, int32_t dir, int32_t index, bnk_vst3_bus_info* bus) {
    UNUSED(self);
    memset(bus, 0, sizeof *bus);
    bus->media_type = type;
    bus->direction = dir;
    bus->channel_count = 2;
    to_utf16(bus->name, 128, index == 0 ? "Main" : "Aux");
    return BNK_VST3_OK;
}
static bnk_vst3_result comp_routing(void* self, bnk_vst3_routing_info* a, bnk_vst3_routing_info* b) {
    UNUSED(self);
    UNUSED(a);
    UNUSED(b);
    return BNK_VST3_NOT_IMPLEMENTED;
}
static bnk_vst3_result comp_activate_bus(void* self, int32_t type, int32_t dir, int32_t index, bnk_vst3_bool state) {
    UNUSED(self);
    log_call("activate_bus %d %d %d %d", type, dir, index, state);
    return BNK_VST3_OK;
}
static bnk_vst3_result comp_set_active(void* self, bnk_vst3_bool state) {
    UNUSED(self);
    log_call("set_active %d", state);
    return BNK_VST3_OK;
}
/* A state is 12 bytes: a four-character tag for the kind, then the normalised value as a double in
   the machine's own byte order. A wrong length, tag or range is refused before a field changes, so
   the old value stays. */
static bnk_vst3_result comp_set_state(void* self, bnk_vst3_bstream* s) {
    Component* c = comp_of_component(self);
    unsigned char bytes[16];
    const int got = read_all(s, bytes, sizeof bytes);
    log_call("set_state %d", got);
    double v;
    if (got != 12 || memcmp(bytes, c->kind == KIND_ODD ? "BNKO" : "BNKG", 4) != 0) return BNK_VST3_FALSE;
    /* Copied byte by byte because offset 4 is not aligned for a double. */
    memcpy(&v, bytes + 4, 8);
    /* Written as a negated range test so that NaN, which fails every comparison, is refused too. */
    if (!(v >= 0.0 && v <= 1.0)) return BNK_VST3_FALSE;
    if (c->kind == KIND_ODD) {
        c->steps = v;
    } else {
        c->gain_norm = v;
        /* Set at once, without the timer and its message, so the host finds the right latency as
           soon as the load returns. A value of 0.8 gives 64, while exactly 0.75 gives 0. */
        c->latency = v > 0.75 ? 64 : 0;
    }
    return BNK_VST3_OK;
}
static bnk_vst3_result comp_get_state(void* self, bnk_vst3_bstream* s) {
    Component* c = comp_of_component(self);
    unsigned char bytes[12];
    memcpy(bytes, c->kind == KIND_ODD ? "BNKO" : "BNKG", 4);
    /* The same 12 bytes are understood by comp_set_state and by the controllers'
       set_component_state functions, so a change of layout has to be made in all of them. */
    memcpy(bytes + 4, c->kind == KIND_ODD ? &c->steps : &c->gain_norm, 8);
    log_call("get_state");
    return write_all(s, bytes, 12) ? BNK_VST3_OK : BNK_VST3_FALSE;
}
/* The nested braces follow the interfaces from base to derived: the three base functions, then
   initialize and terminate, then the component's own. The order of entries must match the
   declaration. */
static const bnk_vst3_component_vtbl kComponentVtbl = {
    {{component_query, component_add, component_release}, comp_initialize, comp_terminate},
    comp_controller_class, comp_io_mode, comp_bus_count, comp_bus_info, comp_routing, comp_activate_bus,
    comp_set_active, comp_set_state, comp_get_state};

/* ---- the audio processor ---- */
static bnk_vst3_result proc_set_arrangements(void* self, bnk_vst3_speaker_arrangement* ins, int32_t n_in,
                                             bnk_vst3_speaker_arrangement* outs, int32_t n_out) {
    Component* c = comp_of_processor(self);
    log_call("set_bus_arrangements %d 0x%llx %d 0x%llx", n_in, n_in ? (unsigned long long)ins[0] : 0ull, n_out,
             n_out ? (unsigned long long)outs[0] : 0ull);
    /* Only the first bus on each side is looked at, and both must have the same speakers. A
       refusal leaves the arrangement in use unchanged. */
    if (n_in < 1 || n_out < 1 || ins[0] != outs[0]) return BNK_VST3_FALSE;
    if (ins[0] != BNK_VST3_SPEAKER_MONO && ins[0] != BNK_VST3_SPEAKER_STEREO) return BNK_VST3_FALSE;
    if (c->kind == KIND_ODD && ins[0] == BNK_VST3_SPEAKER_MONO) return BNK_VST3_FALSE;
    c->arrangement = ins[0];
    return BNK_VST3_OK;
}
static bnk_vst3_result proc_get_arrangement(void* self, int32_t dir, int32_t index, bnk_vst3_speaker_arrangement* arr) {
    Component* c = comp_of_processor(self);
    /* Answers for input and output alike. Odd's two extra inputs have fixed values that
       proc_set_arrangements does not touch: a mask with twelve bits set, and an empty one. */
    if (index == 0) *arr = c->arrangement;
    else if (c->kind == KIND_ODD && dir == BNK_VST3_DIR_INPUT && index == 1) *arr = 0xFFF; /* 12 speakers */
    else if (c->kind == KIND_ODD && dir == BNK_VST3_DIR_INPUT && index == 2) *arr = 0;
    else return BNK_VST3_INVALID_ARGUMENT;
    return BNK_VST3_OK;
}
/* Only 32-bit samples are offered, and proc_process relies on it: it reads the 32-bit buffer
   pointers without looking at the sample size. */
static bnk_vst3_result proc_can_size(void* self, int32_t size) {
    UNUSED(self);
    return size == BNK_VST3_SAMPLE32 ? BNK_VST3_OK : BNK_VST3_FALSE;
}
/* After a crossing in proc_process this still gives the old number until comp_on_timer has run. */
static uint32_t proc_latency(void* self) { return comp_of_processor(self)->latency; }
static bnk_vst3_result proc_setup(void* self, bnk_vst3_process_setup* s) {
    Component* c = comp_of_processor(self);
    log_call("setup_processing %d %d %d %.0f", s->process_mode, s->symbolic_sample_size, s->max_samples_per_block,
             s->sample_rate);
    /* Only 48000 Hz is accepted. Gain takes whatever block size the host proposes, while Odd
       refuses all but 512. */
    if (s->sample_rate != 48000.0) return BNK_VST3_FALSE;
    if (c->kind == KIND_ODD && s->max_samples_per_block != 512) return BNK_VST3_FALSE;
    return BNK_VST3_OK;
}
static bnk_vst3_result proc_set_processing(void* self, bnk_vst3_bool state) {
    Component* c = comp_of_processor(self);
    c->logged_process = 0;
    log_call("set_processing %d", state);
    return BNK_VST3_OK;
}

/* The last value of a queue's points. */
static int last_point(bnk_vst3_param_value_queue* q, double* value) {
    /* Only the final point counts, so a block runs at one value from its first sample: points of
       0.2 at offset 0 and 0.8 at offset 256 make the whole block use 0.8. An empty queue returns 0
       and leaves the value unset, so the caller must test the result. */
    const int32_t n = q->vtbl->get_point_count(q);
    int32_t offset = 0;
    return n > 0 && q->vtbl->get_point(q, n - 1, &offset, value) == BNK_VST3_OK;
}

/* Writes the channel count of each input as a list, such as "2,8,1" for Odd. The list stops
   growing near the end of the buffer, and a missing output is logged as -1. */
static void log_first_block(Component* c, const bnk_vst3_process_data* d, int32_t changes) {
    char buses[64] = "";
    size_t used = 0;
    for (int32_t i = 0; i < d->num_inputs && used < sizeof buses - 8; ++i)
        used += (size_t)snprintf(buses + used, sizeof buses - used, "%s%d", i ? "," : "", d->inputs[i].num_channels);
    log_call("process changes=%d frames=%d in=%s out=%d", changes, d->num_samples, buses,
             d->num_outputs ? d->outputs[0].num_channels : -1);
    c->logged_process = 1;
}

/* Takes in the parameter changes first and touches audio afterwards. A call without buses
   therefore still applies its changes and is logged, before it is answered with an invalid
   argument result. */
static bnk_vst3_result proc_process(void* self, bnk_vst3_process_data* d) {
    Component* c = comp_of_processor(self);
    bnk_vst3_parameter_changes* in = d->input_parameter_changes;
    /* A host may pass no change list at all, which counts as zero changes. */
    const int32_t changes = in ? in->vtbl->get_parameter_count(in) : 0;
    for (int32_t i = 0; i < changes; ++i) {
        bnk_vst3_param_value_queue* q = in->vtbl->get_parameter_data(in, i);
        double v;
        if (!q || !last_point(q, &v)) continue;
        const bnk_vst3_param_id id = q->vtbl->get_parameter_id(q);
        if (c->kind == KIND_GAIN && id == GAIN_ID) {
            const int was_high = c->gain_norm > 0.75;
            c->gain_norm = v;
            /* Only a crossing of 0.75 raises the flag: 0.7 to 0.8 does, 0.8 to 0.9 does not.
               Creating and sending the message is left to the timer, away from the audio call. */
            if ((v > 0.75) != was_high) atomic_store(&c->latency_pending, 1);
        } else if (c->kind == KIND_ODD && id == STEPS_ID) {
            c->steps = v;
            log_call("value %u %.3f", id, v);
        }
    }
    if (!c->logged_process) log_first_block(c, d, changes);
    else if (changes > 0) log_call("changes %d", changes);
    if (d->num_inputs < 1 || d->num_outputs < 1) return BNK_VST3_INVALID_ARGUMENT;
    const bnk_vst3_audio_bus_buffers* ib = &d->inputs[0];
    const bnk_vst3_audio_bus_buffers* ob = &d->outputs[0];
    if (c->kind == KIND_ODD) {
        /* The main input plus the extra buses' first and last channels (silent), and
         * the peak as the meter's value. */
        if (d->num_inputs != 3 || d->inputs[1].num_channels != 8 || d->inputs[2].num_channels != 1)
            return BNK_VST3_INVALID_ARGUMENT;
        /* The checks above make these indexes valid. Note the sizes: the bus announced with 12
           speakers is accepted with 8 channels, and the one announced with none must come with 1. */
        const float* aux0 = d->inputs[1].buffers.channel_buffers32[0];
        const float* aux7 = d->inputs[1].buffers.channel_buffers32[7];
        const float* none = d->inputs[2].buffers.channel_buffers32[0];
        float peak = 0.0f;
        for (int32_t ch = 0; ch < ob->num_channels; ++ch) {
            /* An output channel without an input of its own takes channel 0, so a mono input feeds
               both sides of a stereo output. */
            const float* x = ib->buffers.channel_buffers32[ch < ib->num_channels ? ch : 0];
            float* y = ob->buffers.channel_buffers32[ch];
            for (int32_t i = 0; i < d->num_samples; ++i) {
                /* Adding the extra channels makes anything but silence in them visible in the
                   output. */
                y[i] = x[i] + aux0[i] + aux7[i] + none[i];
                /* Taken over all output channels together. It starts at 0 and only larger positive
                   samples raise it. */
                if (x[i] > peak) peak = x[i];
            }
        }
        bnk_vst3_parameter_changes* out = d->output_parameter_changes;
        bnk_vst3_param_id meter = PEAK_ID;
        int32_t index = -1;
        /* The host may pass no output list or return no queue; the block then succeeds without a
           meter value. The index variable only receives positions that are not used further. */
        bnk_vst3_param_value_queue* q = out ? out->vtbl->add_parameter_data(out, &meter, &index) : NULL;
        /* Scales the peak to the normalised range: 250 becomes 0.25, and anything above 1000 is
           held at 1.0. odd_string multiplies by 1000 again for display. */
        if (q) q->vtbl->add_point(q, 0, peak > 1000.0f ? 1.0 : peak / 1000.0, &index);
        return BNK_VST3_OK;
    }
    /* Read once after the changes are applied, so all channels and samples of the block use the
       same gain. */
    const float gain = (float)(2.0 * c->gain_norm);
    for (int32_t ch = 0; ch < ob->num_channels; ++ch) {
        const float* x = ib->buffers.channel_buffers32[ch < ib->num_channels ? ch : 0];
        float* y = ob->buffers.channel_buffers32[ch];
        for (int32_t i = 0; i < d->num_samples; ++i) y[i] = x[i] * gain;
    }
    return BNK_VST3_OK;
}
static uint32_t proc_tail(void* self) {
    UNUSED(self);
    return 0;
}
static const bnk_vst3_audio_processor_vtbl kProcessorVtbl = {
    {processor_query, processor_add, processor_release}, proc_set_arrangements, proc_get_arrangement, proc_can_size,
    proc_latency, proc_setup, proc_set_processing, proc_process, proc_tail};

/* ---- the component's connection point ---- */
static bnk_vst3_result comp_connect(void* self, bnk_vst3_connection_point* other) {
    log_call("comp_connect");
    comp_of_point(self)->peer = other;
    return BNK_VST3_OK;
}
static bnk_vst3_result comp_disconnect(void* self, bnk_vst3_connection_point* other) {
    UNUSED(other);
    log_call("comp_disconnect");
    /* With the peer gone, comp_on_timer still updates the latency but sends no message. */
    comp_of_point(self)->peer = NULL;
    return BNK_VST3_OK;
}
static bnk_vst3_result comp_notify(void* self, bnk_vst3_message* m) {
    UNUSED(self);
    UNUSED(m);
    return BNK_VST3_OK;
}
static const bnk_vst3_connection_point_vtbl kCompPointVtbl = {{point_query, point_add, point_release}, comp_connect,
                                                               comp_disconnect, comp_notify};

static const bnk_vst3_timer_handler_vtbl kCompTimerVtbl = {{timer_query, timer_add, timer_release}, comp_on_timer};

/* ======================== views ======================== */
typedef struct Controller Controller;
/* The editor object, with separate faces for the view, its timer and its descriptor events, all on
   one reference count. It reads and writes fields inside its owner through pointers, which is why
   it holds a reference to that owner for its whole life. */
typedef struct View {
    const bnk_vst3_plug_view_vtbl* view;
    const bnk_vst3_timer_handler_vtbl* timer;
    const bnk_vst3_event_handler_vtbl* events;
    atomic_uint refs;
    int tiny; /* Odd's: 50 x 30, no window */
    void* owner; /* a counted reference to the controller that made it */
    /* A pointer to the owner's field and not a copy, so a handler that is set, replaced or cleared
       after the view was made is seen on the next timer tick. */
    bnk_vst3_component_handler** handler; /* where the owner keeps its handler */
    /* For Gain this points at the controller's gain; for Odd it points at the steps value. */
    double* gain_norm;
    bnk_vst3_plug_frame* frame;
    /* A counted reference obtained from the frame, so it is NULL until view_set_frame gets a frame
       that offers a run loop. */
    bnk_vst3_run_loop* loop;
    /* NULL while there is no window; view_on_size and view_detach test it before they touch X11. */
    xcb_connection_t* conn;
    xcb_window_t child;
    /* Read end first, write end second, and both -1 while no pipe is open. */
    int pipe_fds[2];
    int timer_logged;
    /* Set once both handlers are registered, and view_detach unregisters them only then. */
    int attached;
} View;

static View* view_of_view(void* s) { return FROM(s, View, view); }
static View* view_of_timer(void* s) { return FROM(s, View, timer); }
static View* view_of_events(void* s) { return FROM(s, View, events); }

static bnk_vst3_result view_query_any(View* v, const uint8_t* iid, void** obj) {
    void* face = NULL;
    if (same(iid, kIidFUnknown) || same(iid, kIidPlugView)) face = &v->view;
    else if (same(iid, kIidTimerHandler)) face = &v->timer;
    else if (same(iid, kIidEventHandler)) face = &v->events;
    if (!face) {
        *obj = NULL;
        return BNK_VST3_NO_INTERFACE;
    }
    atomic_fetch_add(&v->refs, 1);
    *obj = face;
    return BNK_VST3_OK;
}
static uint32_t view_add_any(View* v) { return atomic_fetch_add(&v->refs, 1) + 1; }
/* The last release gives back the frame, the run loop and the owner. The owner goes last, and that
   may free the controller, so the handler and gain pointers must not be used after it. */
static uint32_t view_release_any(View* v) {
    const uint32_t n = atomic_fetch_sub(&v->refs, 1) - 1;
    if (n == 0) {
        if (v->frame) unknown_release(v->frame);
        if (v->loop) unknown_release(v->loop);
        if (v->owner) unknown_release(v->owner);
        log_call("free view");
        free(v);
    }
    return n;
}
/* The extra prefix is needed because COMP_UNKNOWN(timer) has already defined timer_query and its
   companions in this unit. */
#define VIEW_UNKNOWN(face)                                                                                   \
    static bnk_vst3_result vface_##face##_query(void* s, const uint8_t* iid, void** o) {                    \
        return view_query_any(view_of_##face(s), iid, o);                                                  \
    }                                                                                                      \
    static uint32_t vface_##face##_add(void* s) { return view_add_any(view_of_##face(s)); }               \
    static uint32_t vface_##face##_release(void* s) { return view_release_any(view_of_##face(s)); }
VIEW_UNKNOWN(view)
VIEW_UNKNOWN(timer)
VIEW_UNKNOWN(events)

static bnk_vst3_result view_supported(void* self, const char* type) {
    UNUSED(self);
    return type && strcmp(type, BNK_VST3_PLATFORM_X11) == 0 ? BNK_VST3_OK : BNK_VST3_FALSE;
}

/* Needs view_set_frame first, since the run loop comes from the frame and without it the call is
   refused. The tiny view succeeds before that check and makes no window. */
static bnk_vst3_result view_attached(void* self, void* parent, const char* type) {
    View* v = view_of_view(self);
    log_call("attached %s %s", type, parent ? "window" : "none");
    if (v->tiny) return BNK_VST3_OK;
    if (!v->loop) {
        log_call("no run loop on the frame");
        return BNK_VST3_FALSE;
    }
    /* Opens a connection of its own to the default display. The parent is a window id carried in a
       pointer, not an address, and it works here because X11 ids hold across connections to one
       server. */
    v->conn = xcb_connect(NULL, NULL);
    /* xcb_connect does not return NULL on failure, so the error has to be asked for, and the
       failed connection must still be disconnected to free it. */
    if (xcb_connection_has_error(v->conn)) {
        xcb_disconnect(v->conn);
        v->conn = NULL;
        return BNK_VST3_FALSE;
    }
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(v->conn)).data;
    v->child = xcb_generate_id(v->conn);
    const uint32_t values[] = {screen->black_pixel};
    xcb_create_window(v->conn, XCB_COPY_FROM_PARENT, v->child, (xcb_window_t)(uintptr_t)parent, 0, 0, 500, 300, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL, values);
    xcb_map_window(v->conn, v->child);
    /* Requests wait in a buffer until they are flushed, so without this the window might not
       appear. */
    xcb_flush(v->conn);
    /* A descriptor the host watches (the first timer tick makes it readable) and a timer. */
    v->timer_logged = 0;
    if (pipe(v->pipe_fds) != 0) return BNK_VST3_FALSE;
    if (v->loop->vtbl->register_event_handler(v->loop, (bnk_vst3_event_handler*)&v->events, v->pipe_fds[0]) !=
            BNK_VST3_OK ||
        v->loop->vtbl->register_timer(v->loop, (bnk_vst3_timer_handler*)&v->timer, 20) != BNK_VST3_OK)
        return BNK_VST3_FALSE;
    v->attached = 1;
    return BNK_VST3_OK;
}

/* Unregisters before closing the pipe, so that the host does not go on watching a closed
   descriptor. Each part resets its own marker, so a second call finds nothing to do. */
static void view_detach(View* v) {
    if (v->attached && v->loop) {
        v->loop->vtbl->unregister_timer(v->loop, (bnk_vst3_timer_handler*)&v->timer);
        v->loop->vtbl->unregister_event_handler(v->loop, (bnk_vst3_event_handler*)&v->events);
    }
    v->attached = 0;
    if (v->pipe_fds[0] >= 0) {
        close(v->pipe_fds[0]);
        close(v->pipe_fds[1]);
        v->pipe_fds[0] = v->pipe_fds[1] = -1;
    }
    if (v->conn) {
        xcb_destroy_window(v->conn, v->child);
        xcb_disconnect(v->conn);
        v->conn = NULL;
    }
}

static bnk_vst3_result view_removed(void* self) {
    log_call("removed");
    view_detach(view_of_view(self));
    return BNK_VST3_OK;
}
static bnk_vst3_result view_wheel(void* self, float d) {
    UNUSED(self);
    UNUSED(d);
    return BNK_VST3_FALSE;
}
/* Fills two neighbouring slots of kViewVtbl and reports the key as not handled in both. */
static bnk_vst3_result view_key(void* self, bnk_vst3_char16 k, int16_t code, int16_t mods) {
    UNUSED(self);
    UNUSED(k);
    UNUSED(code);
    UNUSED(mods);
    return BNK_VST3_FALSE;
}
/* Depends on the kind alone, so a later view_on_size does not change the answer. 500 x 300 is also
   the size view_attached gives its window. */
static bnk_vst3_result view_get_size(void* self, bnk_vst3_view_rect* r) {
    View* v = view_of_view(self);
    r->left = r->top = 0;
    r->right = v->tiny ? 50 : 500;
    r->bottom = v->tiny ? 30 : 300;
    return BNK_VST3_OK;
}
/* Follows the size the host has chosen. Without a connection, as with the tiny view, the call is
   only logged. */
static bnk_vst3_result view_on_size(void* self, bnk_vst3_view_rect* r) {
    View* v = view_of_view(self);
    log_call("on_size %d %d", r->right - r->left, r->bottom - r->top);
    if (v->conn) {
        const uint32_t size[] = {(uint32_t)(r->right - r->left), (uint32_t)(r->bottom - r->top)};
        xcb_configure_window(v->conn, v->child, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, size);
        xcb_flush(v->conn);
    }
    return BNK_VST3_OK;
}
static bnk_vst3_result view_focus(void* self, bnk_vst3_bool s) {
    UNUSED(self);
    UNUSED(s);
    return BNK_VST3_OK;
}
/* A null frame clears both the frame and the run loop. A frame without a run loop is accepted
   here, and the refusal then comes from view_attached. */
static bnk_vst3_result view_set_frame(void* self, bnk_vst3_plug_frame* frame) {
    View* v = view_of_view(self);
    log_call("set_frame %s", frame ? "frame" : "null");
    if (v->loop) unknown_release(v->loop);
    if (v->frame) unknown_release(v->frame);
    v->loop = NULL;
    v->frame = frame;
    if (frame) {
        unknown_add_ref(frame);
        v->loop = unknown_query(frame, kIidRunLoop);
    }
    return BNK_VST3_OK;
}
static bnk_vst3_result view_can_resize(void* self) { return view_of_view(self)->tiny ? BNK_VST3_FALSE : BNK_VST3_OK; }
/* Raises a proposed size to at least 200 x 100 by moving the right and bottom edges. A rectangle
   from (10, 10) to (60, 300) gets a right edge of 210 and keeps its bottom. */
static bnk_vst3_result view_check_size(void* self, bnk_vst3_view_rect* r) {
    UNUSED(self);
    if (r->right - r->left < 200) r->right = r->left + 200;
    if (r->bottom - r->top < 100) r->bottom = r->top + 100;
    return BNK_VST3_OK;
}
static const bnk_vst3_plug_view_vtbl kViewVtbl = {
    {vface_view_query, vface_view_add, vface_view_release}, view_supported, view_attached, view_removed, view_wheel,
    view_key, view_key, view_get_size, view_on_size, view_focus, view_set_frame, view_can_resize, view_check_size};

/* The editor's timer reads the test's commands. */
static void view_on_timer(void* self) {
    View* v = view_of_timer(self);
    /* Only the first tick after attaching writes the byte. The host should then see the read end
       as readable and call view_on_fd, so the log shows "timer" and later "fd" if both kinds of
       handler work. */
    if (!v->timer_logged) {
        v->timer_logged = 1;
        log_call("timer");
        if (write(v->pipe_fds[1], "x", 1) != 1) log_call("pipe write failed");
    }
    const char* path = getenv("BNK_TEST_VST3_LOG");
    if (!path) return;
    char cmd_path[1024];
    snprintf(cmd_path, sizeof cmd_path, "%s.cmd", path);
    FILE* f = fopen(cmd_path, "r");
    if (!f) return;
    char line[64] = {0};
    if (!fgets(line, sizeof line, f)) line[0] = 0;
    fclose(f);
    /* Removed before the command runs, so one file is carried out once. Only its first line
       counts, up to 63 characters. */
    unlink(cmd_path);
    int w = 0, h = 0;
    double value = 0.0;
    bnk_vst3_component_handler* handler = *v->handler;
    /* The number of converted fields tells the commands apart: "resize 640 480" gives 2. A line
       that fits no pattern, or whose frame or handler is missing, is dropped. */
    if (sscanf(line, "resize %d %d", &w, &h) == 2 && v->frame) {
        bnk_vst3_view_rect r = {0, 0, w, h};
        v->frame->vtbl->resize_view(v->frame, (bnk_vst3_plug_view*)&v->view, &r);
    } else if (sscanf(line, "restart %d", &w) == 1 && handler) {
        /* The first integer variable is reused here and carries the restart flags as the test
           wrote them. */
        handler->vtbl->restart_component(handler, w);
    } else if (sscanf(line, "edit %lf", &value) == 1 && handler) {
        *v->gain_norm = value;
        /* An edit is reported as begin, perform and end, in that order. The controller's value is
           already changed by then, so a host that asks for it during these calls gets the new one.
           The value is normalised: "edit 0.25" means a gain of 0.5. */
        handler->vtbl->begin_edit(handler, GAIN_ID);
        handler->vtbl->perform_edit(handler, GAIN_ID, value);
        handler->vtbl->end_edit(handler, GAIN_ID);
    }
}
static const bnk_vst3_timer_handler_vtbl kViewTimerVtbl = {{vface_timer_query, vface_timer_add, vface_timer_release},
                                                           view_on_timer};

static void view_on_fd(void* self, int fd) {
    View* v = view_of_events(self);
    char c;
    /* The byte must be taken out, or the descriptor stays readable and the host's loop calls again
       and again. */
    if (fd == v->pipe_fds[0] && read(fd, &c, 1) == 1) log_call("fd");
}
static const bnk_vst3_event_handler_vtbl kViewEventsVtbl = {
    {vface_events_query, vface_events_add, vface_events_release}, view_on_fd};

/* Returns a view whose single reference belongs to the caller, and takes its own reference to the
   owner. The handler and gain pointers must lie inside that owner, because nothing else keeps them
   alive. */
static View* new_view(void* owner, int tiny, bnk_vst3_component_handler** handler, double* gain_norm) {
    View* v = calloc(1, sizeof *v);
    v->view = &kViewVtbl;
    v->timer = &kViewTimerVtbl;
    v->events = &kViewEventsVtbl;
    atomic_init(&v->refs, 1);
    v->tiny = tiny;
    v->owner = owner;
    unknown_add_ref(owner);
    v->handler = handler;
    v->gain_norm = gain_norm;
    /* Zero is a valid descriptor, so the zeroed memory from calloc would not mean "closed". */
    v->pipe_fds[0] = v->pipe_fds[1] = -1;
    return v;
}

/* ======================== edit controllers ======================== */
/* The parameter list of one controller: Gain's one parameter, or Odd's many. */
static int32_t params_count(int kind) { return kind == KIND_ODD ? 2 + (int32_t)HIDDEN_COUNT : 1; }

/* Maps a list index to a parameter. Gain has only index 0, id 7; Odd has index 0 for id 3, 1 for
   id 5 and 2 to 71 for ids 100 to 169, and 72 is refused. The struct is cleared first, so what is
   not set below reads as zero: no steps, no flags, no units. */
static bnk_vst3_result params_info(int kind, int32_t index, bnk_vst3_parameter_info* info) {
    memset(info, 0, sizeof *info);
    if (kind != KIND_ODD) {
        if (index != 0) return BNK_VST3_FALSE;
        info->id = GAIN_ID;
        to_utf16(info->title, 128, "Gain");
        to_utf16(info->units, 128, "x");
        info->default_normalized_value = 0.5;
        info->flags = BNK_VST3_PARAM_CAN_AUTOMATE;
        return BNK_VST3_OK;
    }
    if (index == 0) {
        info->id = STEPS_ID;
        to_utf16(info->title, 128, "Steps");
        /* Ten steps make eleven positions, so the default of 0.5 lies exactly on step 5. */
        info->step_count = 10;
        info->default_normalized_value = 0.5;
        return BNK_VST3_OK;
    }
    if (index == 1) {
        info->id = PEAK_ID;
        to_utf16(info->title, 128, "Peak");
        info->flags = BNK_VST3_PARAM_IS_READ_ONLY;
        return BNK_VST3_OK;
    }
    if (index < 2 + (int32_t)HIDDEN_COUNT) {
        info->id = HIDDEN_FIRST + (uint32_t)(index - 2);
        to_utf16(info->title, 128, "Hidden");
        info->flags = BNK_VST3_PARAM_IS_HIDDEN;
        return BNK_VST3_OK;
    }
    return BNK_VST3_FALSE;
}

/* Gain's separate controller. It keeps its own copy of the gain and shares no memory with the
   component: the copy changes through the component state, through set_param_normalized and
   through the editor. */
struct Controller {
    const bnk_vst3_edit_controller_vtbl* controller;
    const bnk_vst3_connection_point_vtbl* point;
    atomic_uint refs;
    bnk_vst3_component_handler* handler;
    bnk_vst3_connection_point* peer;
    double gain_norm;
    uint32_t loads;
};

static Controller* ctl_of_controller(void* s) { return FROM(s, Controller, controller); }
static Controller* ctl_of_point(void* s) { return FROM(s, Controller, point); }
static bnk_vst3_result ctl_query_any(Controller* c, const uint8_t* iid, void** obj) {
    void* face = NULL;
    if (same(iid, kIidFUnknown) || same(iid, kIidPluginBase) || same(iid, kIidEditController)) face = &c->controller;
    else if (same(iid, kIidConnectionPoint)) face = &c->point;
    if (!face) {
        *obj = NULL;
        return BNK_VST3_NO_INTERFACE;
    }
    atomic_fetch_add(&c->refs, 1);
    *obj = face;
    return BNK_VST3_OK;
}
static uint32_t ctl_add_any(Controller* c) { return atomic_fetch_add(&c->refs, 1) + 1; }
/* Also drops the component handler if the host has not cleared it. An open view holds a reference
   to the controller, so this point is not reached while a view is alive. */
static uint32_t ctl_release_any(Controller* c) {
    const uint32_t n = atomic_fetch_sub(&c->refs, 1) - 1;
    if (n == 0) {
        if (c->handler) unknown_release(c->handler);
        log_call("free controller");
        free(c);
    }
    return n;
}
/* The prefix keeps these names apart from the component's own controller_query and point_query. */
#define CTL_UNKNOWN(face)                                                                                    \
    static bnk_vst3_result cface_##face##_query(void* s, const uint8_t* iid, void** o) {                    \
        return ctl_query_any(ctl_of_##face(s), iid, o);                                                    \
    }                                                                                                      \
    static uint32_t cface_##face##_add(void* s) { return ctl_add_any(ctl_of_##face(s)); }                 \
    static uint32_t cface_##face##_release(void* s) { return ctl_release_any(ctl_of_##face(s)); }
CTL_UNKNOWN(controller)
CTL_UNKNOWN(point)

static bnk_vst3_result ctl_initialize(void* self, bnk_vst3_funknown* context) {
    UNUSED(self);
    void* host = unknown_query(context, kIidHostApplication);
    log_call("controller_initialize %s", host ? "host" : "none");
    /* The host is asked for only to log whether it answers, so the reference goes straight back. */
    if (host) unknown_release(host);
    return BNK_VST3_OK;
}
static bnk_vst3_result ctl_terminate(void* self) {
    UNUSED(self);
    log_call("controller_terminate");
    return BNK_VST3_OK;
}
static bnk_vst3_result ctl_set_component_state(void* self, bnk_vst3_bstream* s) {
    Controller* c = ctl_of_controller(self);
    unsigned char bytes[16];
    const int got = read_all(s, bytes, sizeof bytes);
    log_call("set_component_state %d", got);
    /* A state with another length or tag leaves the gain as it was, and the call still reports
       success. */
    if (got == 12 && memcmp(bytes, "BNKG", 4) == 0) memcpy(&c->gain_norm, bytes + 4, 8);
    return BNK_VST3_OK;
}
/* The controller's own state: "BNKC" and how often a state was loaded. */
static bnk_vst3_result ctl_set_state(void* self, bnk_vst3_bstream* s) {
    Controller* c = ctl_of_controller(self);
    unsigned char bytes[8];
    const int got = read_all(s, bytes, sizeof bytes);
    log_call("controller_set_state %d", got);
    if (got != 8 || memcmp(bytes, "BNKC", 4) != 0) return BNK_VST3_FALSE;
    memcpy(&c->loads, bytes + 4, 4);
    /* The stored count replaces the current one and is then raised: loading a state that holds 2
       leaves 3, which the next ctl_get_state writes out. */
    ++c->loads;
    return BNK_VST3_OK;
}
static bnk_vst3_result ctl_get_state(void* self, bnk_vst3_bstream* s) {
    Controller* c = ctl_of_controller(self);
    unsigned char bytes[8] = {'B', 'N', 'K', 'C'};
    memcpy(bytes + 4, &c->loads, 4);
    log_call("controller_get_state");
    return write_all(s, bytes, 8) ? BNK_VST3_OK : BNK_VST3_FALSE;
}
static int32_t ctl_param_count(void* self) {
    UNUSED(self);
    return params_count(KIND_GAIN);
}
static bnk_vst3_result ctl_param_info(void* self, int32_t index, bnk_vst3_parameter_info* info) {
    UNUSED(self);
    return params_info(KIND_GAIN, index, info);
}
/* The text is the gain, not the normalised value: 0.8 becomes "1.60 x". Other ids are refused. */
static bnk_vst3_result ctl_string(void* self, bnk_vst3_param_id id, bnk_vst3_param_value v, bnk_vst3_char16* out) {
    UNUSED(self);
    if (id != GAIN_ID) return BNK_VST3_FALSE;
    char text[32];
    snprintf(text, sizeof text, "%.2f x", 2.0 * v);
    to_utf16(out, 128, text);
    return BNK_VST3_OK;
}
static bnk_vst3_result ctl_from_string(void* self, bnk_vst3_param_id id, bnk_vst3_char16* s, bnk_vst3_param_value* v) {
    UNUSED(self);
    UNUSED(id);
    UNUSED(s);
    UNUSED(v);
    return BNK_VST3_FALSE;
}
static bnk_vst3_param_value ctl_to_plain(void* self, bnk_vst3_param_id id, bnk_vst3_param_value v) {
    UNUSED(self);
    UNUSED(id);
    /* Odd's table uses this function and its inverse below as well, so the factor of two applies
       to all of Odd's ids too. */
    return 2.0 * v;
}
static bnk_vst3_param_value ctl_to_normalized(void* self, bnk_vst3_param_id id, bnk_vst3_param_value v) {
    UNUSED(self);
    UNUSED(id);
    return v / 2.0;
}
static bnk_vst3_param_value ctl_get_normalized(void* self, bnk_vst3_param_id id) {
    return id == GAIN_ID ? ctl_of_controller(self)->gain_norm : 0.0;
}
static bnk_vst3_result ctl_set_normalized(void* self, bnk_vst3_param_id id, bnk_vst3_param_value v) {
    log_call("set_param_normalized %u %.3f", id, v);
    /* The call is logged before the id is checked, so refused ids appear in the log too. Odd
       differs: it accepts unknown ids without effect. */
    if (id != GAIN_ID) return BNK_VST3_FALSE;
    ctl_of_controller(self)->gain_norm = v;
    return BNK_VST3_OK;
}
static bnk_vst3_result ctl_set_handler(void* self, bnk_vst3_component_handler* h) {
    Controller* c = ctl_of_controller(self);
    log_call("set_component_handler %s", h ? "handler" : "null");
    /* The new reference is taken before the old one is dropped, so setting the same handler again
       cannot bring its count to zero in between. */
    if (h) unknown_add_ref(h);
    if (c->handler) unknown_release(c->handler);
    c->handler = h;
    return BNK_VST3_OK;
}
static bnk_vst3_plug_view* ctl_create_view(void* self, const char* name) {
    Controller* c = ctl_of_controller(self);
    log_call("create_view %s", name ? name : "null");
    if (!name || strcmp(name, BNK_VST3_VIEW_EDITOR) != 0) return NULL;
    /* The view gets the controller face as its owner, because new_view counts references through
       it, and the addresses of the fields that its timer reads and writes. Its first reference
       goes to the host. */
    return (bnk_vst3_plug_view*)&new_view(&c->controller, 0, &c->handler, &c->gain_norm)->view;
}
static const bnk_vst3_edit_controller_vtbl kControllerVtbl = {
    {{cface_controller_query, cface_controller_add, cface_controller_release}, ctl_initialize, ctl_terminate},
    ctl_set_component_state, ctl_set_state, ctl_get_state, ctl_param_count, ctl_param_info, ctl_string,
    ctl_from_string, ctl_to_plain, ctl_to_normalized, ctl_get_normalized, ctl_set_normalized, ctl_set_handler,
    ctl_create_view};

static bnk_vst3_result ctl_connect(void* self, bnk_vst3_connection_point* other) {
    log_call("controller_connect");
    ctl_of_point(self)->peer = other;
    return BNK_VST3_OK;
}
static bnk_vst3_result ctl_disconnect(void* self, bnk_vst3_connection_point* other) {
    UNUSED(other);
    log_call("controller_disconnect");
    ctl_of_point(self)->peer = NULL;
    return BNK_VST3_OK;
}
/* The component's latency message: the controller asks the host for a restart. */
static bnk_vst3_result ctl_notify(void* self, bnk_vst3_message* m) {
    Controller* c = ctl_of_point(self);
    const char* id = m ? m->vtbl->get_message_id(m) : NULL;
    int64_t samples = -1;
    bnk_vst3_attribute_list* a = m ? m->vtbl->get_attributes(m) : NULL;
    /* Stays at -1 when the message has no such attribute. The number is only logged. */
    if (a) a->vtbl->get_int(a, "samples", &samples);
    log_call("notify %s %lld", id ? id : "null", (long long)samples);
    /* The restart tells the host to ask for the latency again. comp_on_timer has stored the new
       value before sending the message, so a host that asks during this call already gets it. */
    if (id && strcmp(id, "latency") == 0 && c->handler)
        c->handler->vtbl->restart_component(c->handler, BNK_VST3_RESTART_LATENCY_CHANGED);
    return BNK_VST3_OK;
}
static const bnk_vst3_connection_point_vtbl kCtlPointVtbl = {
    {cface_point_query, cface_point_add, cface_point_release}, ctl_connect, ctl_disconnect, ctl_notify};

/* ---- Odd: the component is its own controller ---- */
static bnk_vst3_result odd_set_component_state(void* self, bnk_vst3_bstream* s) {
    Component* c = comp_of_controller(self);
    unsigned char bytes[16];
    const int got = read_all(s, bytes, sizeof bytes);
    log_call("set_component_state %d", got);
    /* Controller and component are one struct here, so this writes the same field that
       comp_set_state and the audio call use. */
    if (got == 12 && memcmp(bytes, "BNKO", 4) == 0) memcpy(&c->steps, bytes + 4, 8);
    return BNK_VST3_OK;
}
/* Serves as both the set and the get function of the controller state, and touches the stream in
   neither case. */
static bnk_vst3_result odd_state(void* self, bnk_vst3_bstream* s) {
    UNUSED(self);
    UNUSED(s);
    log_call("odd controller state");
    return BNK_VST3_OK;
}
static int32_t odd_param_count(void* self) {
    UNUSED(self);
    return params_count(KIND_ODD);
}
static bnk_vst3_result odd_param_info(void* self, int32_t index, bnk_vst3_parameter_info* info) {
    UNUSED(self);
    return params_info(KIND_ODD, index, info);
}
/* Only the meter has a text of its own. */
static bnk_vst3_result odd_string(void* self, bnk_vst3_param_id id, bnk_vst3_param_value v, bnk_vst3_char16* out) {
    UNUSED(self);
    if (id != PEAK_ID) return BNK_VST3_FALSE;
    char text[32];
    /* Undoes the scaling in proc_process: a meter value of 0.25 is shown as "250.0". */
    snprintf(text, sizeof text, "%.1f", 1000.0 * v);
    to_utf16(out, 128, text);
    return BNK_VST3_OK;
}
/* The meter reads as 0.0 here; its real value leaves only through the output changes of
   proc_process. */
static bnk_vst3_param_value odd_get_normalized(void* self, bnk_vst3_param_id id) {
    Component* c = comp_of_controller(self);
    if (id == STEPS_ID) return c->steps;
    /* The range test keeps the index inside the array: id 169 is the last and gives 69. */
    if (id >= HIDDEN_FIRST && id < HIDDEN_FIRST + HIDDEN_COUNT) return c->hidden[id - HIDDEN_FIRST];
    return 0.0;
}
/* Writes to the meter and to unknown ids are logged and accepted, but change nothing. */
static bnk_vst3_result odd_set_normalized(void* self, bnk_vst3_param_id id, bnk_vst3_param_value v) {
    Component* c = comp_of_controller(self);
    log_call("set_param_normalized %u %.3f", id, v);
    if (id == STEPS_ID) c->steps = v;
    else if (id >= HIDDEN_FIRST && id < HIDDEN_FIRST + HIDDEN_COUNT) c->hidden[id - HIDDEN_FIRST] = v;
    return BNK_VST3_OK;
}
static bnk_vst3_result odd_set_handler(void* self, bnk_vst3_component_handler* h) {
    Component* c = comp_of_controller(self);
    log_call("set_component_handler %s", h ? "handler" : "null");
    if (h) unknown_add_ref(h);
    if (c->handler) unknown_release(c->handler);
    c->handler = h;
    return BNK_VST3_OK;
}
static bnk_vst3_plug_view* odd_create_view(void* self, const char* name) {
    Component* c = comp_of_controller(self);
    log_call("create_view %s", name ? name : "null");
    if (!name || strcmp(name, BNK_VST3_VIEW_EDITOR) != 0) return NULL;
    /* The tiny flag gives a fixed 50 x 30 view without a window, and the value pointer aims at the
       steps. */
    return (bnk_vst3_plug_view*)&new_view(&c->controller, 1, &c->handler, &c->steps)->view;
}
static bnk_vst3_result odd_initialize(void* self, bnk_vst3_funknown* context) {
    /* comp_initialize subtracts the offset of the component face, so it must be given that face
       and not the controller pointer received here. */
    return comp_initialize(&comp_of_controller(self)->component, context);
}
static bnk_vst3_result odd_terminate(void* self) { return comp_terminate(&comp_of_controller(self)->component); }
/* The three conversion functions are borrowed from Gain's controller. They do not look at the
   object pointer, so they work for a Component as well. */
static const bnk_vst3_edit_controller_vtbl kOddControllerVtbl = {
    {{controller_query, controller_add, controller_release}, odd_initialize, odd_terminate},
    odd_set_component_state, odd_state, odd_state, odd_param_count, odd_param_info, odd_string, ctl_from_string,
    ctl_to_plain, ctl_to_normalized, odd_get_normalized, odd_set_normalized, odd_set_handler, odd_create_view};

/* ======================== the factory ======================== */
static Component* new_component(int kind) {
    /* All five tables are filled in for each kind, and comp_query keeps back those that do not
       belong to it. The single reference belongs to the creator. */
    Component* c = calloc(1, sizeof *c);
    c->component = &kComponentVtbl;
    c->processor = &kProcessorVtbl;
    c->point = &kCompPointVtbl;
    c->controller = &kOddControllerVtbl;
    c->timer = &kCompTimerVtbl;
    atomic_init(&c->refs, 1);
    atomic_init(&c->latency_pending, 0);
    c->kind = kind;
    c->gain_norm = 0.5;
    c->steps = 0.5;
    c->arrangement = BNK_VST3_SPEAKER_STEREO;
    return c;
}

static Controller* new_controller(void) {
    Controller* c = calloc(1, sizeof *c);
    c->controller = &kControllerVtbl;
    c->point = &kCtlPointVtbl;
    atomic_init(&c->refs, 1);
    /* The same start value as in new_component, so both halves agree before a state is loaded. */
    c->gain_norm = 0.5;
    return c;
}

typedef struct {
    const uint8_t* cid;
    const char* category;
    const char* name;
    const char* vendor;
    const char* version;
    const char* sub_categories;
} ClassEntry;
/* The order matters: factory_class_info relies on the controller class standing at index 1. */
static const ClassEntry kClasses[4] = {
    {kGainCid, BNK_VST3_AUDIO_EFFECT_CLASS, "Test VST3 Gain", "", "1.2.0", "Fx|Dynamics"},
    {kControllerCid, BNK_VST3_CONTROLLER_CLASS, "Test VST3 Gain Controller", "", "1.2.0", ""},
    {kSynthCid, BNK_VST3_AUDIO_EFFECT_CLASS, "Test VST3 Synth", "", "0.1", "Instrument|Synth"},
    {kOddCid, BNK_VST3_AUDIO_EFFECT_CLASS, "Test VST3 Odd", "Odd Vendor", "0.9", "Fx"},
};

static atomic_int g_factory_refs;
/* Declared ahead of its contents so that the factory object below can point to it. */
static const bnk_vst3_plugin_factory_vtbl3 kFactoryVtbl;
/* A static object that is not freed; its reference count serves only the log. */
static bnk_vst3_plugin_factory3 g_factory = {&kFactoryVtbl};

static bnk_vst3_result factory_query(void* self, const uint8_t* iid, void** obj) {
    if (same(iid, kIidFUnknown) || same(iid, kIidFactory) || same(iid, kIidFactory2) || same(iid, kIidFactory3)) {
        atomic_fetch_add(&g_factory_refs, 1);
        *obj = self;
        return BNK_VST3_OK;
    }
    *obj = NULL;
    return BNK_VST3_NO_INTERFACE;
}
static uint32_t factory_add(void* self) {
    UNUSED(self);
    return (uint32_t)atomic_fetch_add(&g_factory_refs, 1) + 1;
}
static uint32_t factory_release(void* self) {
    UNUSED(self);
    /* Reaching zero is only logged. The object stays usable, and a later GetPluginFactory call
       counts up again. */
    const int n = atomic_fetch_sub(&g_factory_refs, 1) - 1;
    if (n == 0) log_call("factory released");
    return (uint32_t)n;
}
static bnk_vst3_result factory_info(void* self, bnk_vst3_factory_info* info) {
    UNUSED(self);
    memset(info, 0, sizeof *info);
    snprintf(info->vendor, sizeof info->vendor, "Brannock Tests");
    snprintf(info->url, sizeof info->url, "https://brannock.app");
    return BNK_VST3_OK;
}
/* BNK_TEST_VST3_NO_EFFECTS=1: only the controller class, no effect. */
static int no_effects(void) {
    const char* v = getenv("BNK_TEST_VST3_NO_EFFECTS");
    return v && strcmp(v, "1") == 0;
}
static int32_t factory_count(void* self) {
    UNUSED(self);
    return no_effects() ? 1 : 4;
}
static bnk_vst3_result factory_class_info(void* self, int32_t i, bnk_vst3_class_info* info) {
    UNUSED(self);
    if (i < 0 || i >= 4) return BNK_VST3_INVALID_ARGUMENT;
    /* The index is checked against the full table first and then replaced, so in this mode each
       index from 0 to 3 describes the controller class. */
    if (no_effects()) i = 1;
    memset(info, 0, sizeof *info);
    memcpy(info->cid, kClasses[i].cid, 16);
    info->cardinality = 0x7FFFFFFF;
    snprintf(info->category, sizeof info->category, "%s", kClasses[i].category);
    snprintf(info->name, sizeof info->name, "%s", kClasses[i].name);
    return BNK_VST3_OK;
}
static bnk_vst3_result factory_class_info2(void* self, int32_t i, bnk_vst3_class_info2* info) {
    UNUSED(self);
    if (i < 0 || i >= 4) return BNK_VST3_INVALID_ARGUMENT;
    memset(info, 0, sizeof *info);
    memcpy(info->cid, kClasses[i].cid, 16);
    info->cardinality = 0x7FFFFFFF;
    snprintf(info->category, sizeof info->category, "%s", kClasses[i].category);
    snprintf(info->name, sizeof info->name, "%s", kClasses[i].name);
    snprintf(info->vendor, sizeof info->vendor, "%s", kClasses[i].vendor);
    snprintf(info->version, sizeof info->version, "%s", kClasses[i].version);
    snprintf(info->sub_categories, sizeof info->sub_categories, "%s", kClasses[i].sub_categories);
    snprintf(info->sdk_version, sizeof info->sdk_version, "VST 3.7");
    return BNK_VST3_OK;
}
static bnk_vst3_result factory_class_info_w(void* self, int32_t i, bnk_vst3_class_info_w* info) {
    UNUSED(self);
    if (i < 0 || i >= 4) return BNK_VST3_INVALID_ARGUMENT;
    memset(info, 0, sizeof *info);
    memcpy(info->cid, kClasses[i].cid, 16);
    snprintf(info->category, sizeof info->category, "%s", kClasses[i].category);
    to_utf16(info->name, 64, kClasses[i].name);
    return BNK_VST3_OK;
}
/* Must come before a Gain component is initialised, since comp_initialize looks at the run loop
   just once. A null context clears both globals, because the query on NULL gives NULL. */
static bnk_vst3_result factory_set_context(void* self, bnk_vst3_funknown* context) {
    UNUSED(self);
    if (g_run_loop) unknown_release(g_run_loop);
    if (g_context) unknown_release(g_context);
    g_context = context;
    if (context) unknown_add_ref(context);
    g_run_loop = unknown_query(context, kIidRunLoop);
    log_call("set_host_context run_loop=%d", g_run_loop != NULL);
    return BNK_VST3_OK;
}
/* Creates an object of the class with one reference, asks it for the wanted interface and then
   drops that first reference. The count goes 1, 2, 1 when the interface exists. When it does not,
   the count goes from 1 to 0, the object is freed and the caller gets NULL with the error. */
static bnk_vst3_result factory_create(void* self, const uint8_t* cid, const uint8_t* iid, void** obj) {
    UNUSED(self);
    *obj = NULL;
    if (same(cid, kControllerCid)) {
        Controller* c = new_controller();
        log_call("create controller");
        const bnk_vst3_result r = ctl_query_any(c, iid, obj);
        ctl_release_any(c);
        return r;
    }
    int kind = -1;
    if (same(cid, kGainCid)) kind = KIND_GAIN;
    else if (same(cid, kSynthCid)) kind = KIND_SYNTH;
    else if (same(cid, kOddCid)) kind = KIND_ODD;
    /* An unknown class id creates nothing, and the result pointer is already NULL. */
    if (kind < 0) return BNK_VST3_FALSE;
    Component* c = new_component(kind);
    log_call("create component %d", kind);
    const bnk_vst3_result r = comp_query(c, iid, obj);
    comp_release(c);
    return r;
}
static const bnk_vst3_plugin_factory_vtbl3 kFactoryVtbl = {
    {{{factory_query, factory_add, factory_release}, factory_info, factory_count, factory_class_info, factory_create},
     factory_class_info2},
    factory_class_info_w,
    factory_set_context};

#ifndef BNK_TEST_NO_MODULE_ENTRY
/* Exported by name so that a host can look it up in the loaded library. One build switch leaves
   out both the entry and exit functions, and another makes the entry report failure, so the host
   can be tried with such modules. */
__attribute__((visibility("default"))) bool ModuleEntry(void* handle) {
    log_call("module_entry %s", handle ? "handle" : "null");
#ifdef BNK_TEST_ENTRY_FAILS
    return false;
#else
    return true;
#endif
}
__attribute__((visibility("default"))) bool ModuleExit(void) {
    log_call("module_exit");
    return true;
}
#endif

__attribute__((visibility("default"))) bnk_vst3_plugin_factory* GetPluginFactory(void) {
    log_call("get_factory");
    /* Each call hands out one more reference, which the host must release. The cast works because
       the table of the third factory version begins with that of the first. */
    atomic_fetch_add(&g_factory_refs, 1);
    return (bnk_vst3_plugin_factory*)&g_factory;
}
