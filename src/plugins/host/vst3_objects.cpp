/*
 * Implements the objects the host hands to VST3 plug-ins, each a C function table plus a reference
 * count, and the run loop that calls plug-in timers and descriptor handlers. A plug-in enters
 * through a table; the static functions turn the untyped self pointer back into the object and
 * work on its fields, while the host works on the same fields through the member functions at the
 * end. Out of memory inside most table calls becomes a result code instead of an exception
 * crossing into the plug-in. Registrations made through a host context or an editor frame land in
 * one process-wide RunLoop, tagged with that object, and its destructor removes them. Handlers are
 * called from RunLoop::serve with the run loop's lock released, so they may register or unregister
 * from inside a call.
 */
#include "plugins/host/vst3_objects.hpp"

#include "json/tree.hpp"
#include "platform/endpoint_effects.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <poll.h>

namespace bnk::plugins::host::vst3 {

// A null id matches nothing, so the interface lookups below need no null check of their own.
bool same_iid(const void* iid, const Iid& ours) { return iid && std::memcmp(iid, ours.data(), ours.size()) == 0; }

// strnlen bounds the scan, as a field filled to its last byte has no terminator. Invalid UTF-8
// from the plug-in is repaired before the text goes any further.
std::string fixed_text(const char* field, std::size_t size) {
    return bnk::json::to_valid_utf8(std::string_view(field, strnlen(field, size)));
}

// Stops at the first zero unit or after `units`, whichever comes first; null gives an empty
// string. Each unit is split low byte first, whatever the machine's byte order: 0x20AC becomes AC
// 20.
std::string utf16_text(const bnk_vst3_char16* s, std::size_t units) {
    if (!s) return {};
    std::string le;
    for (std::size_t i = 0; i < units && s[i] != 0; ++i) {
        le.push_back(static_cast<char>(s[i] & 0xFF));
        le.push_back(static_cast<char>(s[i] >> 8));
    }
    return platform::utf16le_to_utf8(le);
}

namespace {

// These must be declared ahead of the templates: obj_query finds face_for by ordinary lookup where
// it is defined, and argument-dependent lookup does not see into an unnamed namespace.
void* face_for(HostContext* c, const std::uint8_t* iid);
void* face_for(MessageAttributes* a, const std::uint8_t* iid);
void* face_for(ConnectionMessage* m, const std::uint8_t* iid);
void* face_for(EditHandler* h, const std::uint8_t* iid);
void* face_for(EditorFrame* f, const std::uint8_t* iid);
void* face_for(StateStream* s, const std::uint8_t* iid);
void* face_for(ParamChangeList* l, const std::uint8_t* iid);

// FUnknown of our objects: one count, a fail-fast stop when it would overflow (or a
// release finds it at zero), freed at zero. `T::face_for` names the interfaces.
template <class T>
std::uint32_t obj_add_ref(void* self) {
    const std::uint32_t old = static_cast<T*>(self)->refs.fetch_add(1);
    if (old == std::numeric_limits<std::uint32_t>::max()) std::abort();
    return old + 1;
}

// The object must not be touched after the delete, so the last release returns a literal 0. For
// HostContext and EditorFrame the delete also runs the destructor that takes their handlers out of
// the run loop.
template <class T>
std::uint32_t obj_release(void* self) {
    auto* o = static_cast<T*>(self);
    const std::uint32_t old = o->refs.fetch_sub(1);
    if (old == 0) std::abort();
    if (old == 1) {
        delete o;
        return 0;
    }
    return old - 1;
}

// The interface is looked up before `obj` is checked, so an unsupported id answers NO_INTERFACE
// even with a null `obj`. The count goes up on the object itself even when the returned face is a
// part inside it.
template <class T>
bnk_vst3_result obj_query(void* self, const std::uint8_t* iid, void** obj) {
    void* face = face_for(static_cast<T*>(self), iid);
    if (!face) return BNK_VST3_NO_INTERFACE;
    if (!obj) return BNK_VST3_INVALID_ARGUMENT;
    obj_add_ref<T>(self);
    *obj = face;
    return BNK_VST3_OK;
}

// One table per object type, copied into the start of that type's interface table. The run loop
// face and the parameter queues have their own three functions, because they keep no count.
template <class T>
constexpr bnk_vst3_funknown_vtbl kUnknown{obj_query<T>, obj_add_ref<T>, obj_release<T>};

template <class T>
T* self_of(void* self) {
    return static_cast<T*>(self);
}

// ---- the run loop face: counts and queries go to the object that carries it ----

RunLoopFace* face_of(void* self) { return static_cast<RunLoopFace*>(self); }

// Asking the owner keeps the identity rule of COM: a query for FUnknown through the run loop face
// gives the same pointer as one through the object that carries it.
bnk_vst3_result face_query(void* self, const std::uint8_t* iid, void** obj) {
    void* owner = face_of(self)->owner;
    return unknown_of(owner)->vtbl->query_interface(owner, iid, obj);
}
std::uint32_t face_add_ref(void* self) { return add_ref(face_of(self)->owner); }
// This may destroy the owner, and the face with it, since the face is a field of the owner.
std::uint32_t face_release(void* self) { return release(face_of(self)->owner); }

// The owner is passed along so that its destructor can find the registration again; the run loop
// only compares this pointer.
bnk_vst3_result loop_register_handler(void* self, bnk_vst3_event_handler* handler, int fd) {
    return RunLoop::instance().add_handler(face_of(self)->owner, handler, fd);
}
// The face is ignored: a handler is found by its own address, so it can be removed through another
// face than the one that registered it.
bnk_vst3_result loop_unregister_handler(void*, bnk_vst3_event_handler* handler) {
    return RunLoop::instance().remove_handler(handler);
}
bnk_vst3_result loop_register_timer(void* self, bnk_vst3_timer_handler* handler, std::uint64_t ms) {
    return RunLoop::instance().add_timer(face_of(self)->owner, handler, ms);
}
bnk_vst3_result loop_unregister_timer(void*, bnk_vst3_timer_handler* handler) {
    return RunLoop::instance().remove_timer(handler);
}

constexpr bnk_vst3_run_loop_vtbl kRunLoopVtbl{{face_query, face_add_ref, face_release},
                                              loop_register_handler,
                                              loop_unregister_handler,
                                              loop_register_timer,
                                              loop_unregister_timer};

// ---- HostContext ----

void* face_for(HostContext* c, const std::uint8_t* iid) {
    if (same_iid(iid, kIidFUnknown) || same_iid(iid, kIidHostApplication)) return c;
    // A context created without the run loop answers NO_INTERFACE here, so a plug-in cannot
    // register anything through it.
    if (c->with_run_loop && same_iid(iid, kIidRunLoop)) return &c->run_loop;
    return nullptr;
}

bnk_vst3_result host_get_name(void*, bnk_vst3_char16* name) {
    if (!name) return BNK_VST3_INVALID_ARGUMENT;
    constexpr char kName[] = "Brannock";
    // sizeof counts the closing zero, so the terminator is copied too: nine units in all. The call
    // carries no buffer size, so the caller must provide room for them.
    for (std::size_t i = 0; i < sizeof kName; ++i) name[i] = static_cast<bnk_vst3_char16>(kName[i]);
    return BNK_VST3_OK;
}

// Builds the two kinds of object a plug-in may ask its host for. Either id is enough to select the
// kind, and the message is tested first, so it wins if the two ids disagree. detach passes the
// reference on to the plug-in, which has to release it.
bnk_vst3_result host_create_instance(void*, const std::uint8_t* cid, const std::uint8_t* iid, void** obj) {
    if (!obj) return BNK_VST3_INVALID_ARGUMENT;
    try {
        if (same_iid(cid, kIidMessage) || same_iid(iid, kIidMessage)) {
            *obj = ConnectionMessage::create().detach();
            return BNK_VST3_OK;
        }
        if (same_iid(cid, kIidAttributeList) || same_iid(iid, kIidAttributeList)) {
            *obj = MessageAttributes::create().detach();
            return BNK_VST3_OK;
        }
    } catch (const std::bad_alloc&) {
        *obj = nullptr;
        return BNK_VST3_OUT_OF_MEMORY;
    }
    *obj = nullptr;
    return BNK_VST3_FALSE;
}

constexpr bnk_vst3_host_application_vtbl kHostVtbl{kUnknown<HostContext>, host_get_name, host_create_instance};

// ---- MessageAttributes ----

void* face_for(MessageAttributes* a, const std::uint8_t* iid) {
    return same_iid(iid, kIidFUnknown) || same_iid(iid, kIidAttributeList) ? a : nullptr;
}

// A null id is stored and looked up under the empty key. Setting and getting both come through
// here, so a repaired key still matches itself.
std::string attr_key(const char* id) { return id ? bnk::json::to_valid_utf8(id) : std::string(); }

// Replaces an existing entry even if it held another type: after an integer and then a text under
// one id, only the text is left.
bnk_vst3_result attr_set(void* self, const char* id, MessageAttributes::Value v) {
    try {
        self_of<MessageAttributes>(self)->entries.insert_or_assign(attr_key(id), std::move(v));
    } catch (const std::bad_alloc&) {
        return BNK_VST3_OUT_OF_MEMORY;
    }
    return BNK_VST3_OK;
}

// Null means either no such key or a value of another type; an integer is not converted for a
// caller that asks for a float. The pointer leads into the stored entry and is good until that
// entry is replaced or the list goes away.
template <class V>
const V* attr_get(void* self, const char* id) {
    auto& entries = self_of<MessageAttributes>(self)->entries;
    auto it = entries.find(attr_key(id));
    return it == entries.end() ? nullptr : std::get_if<V>(&it->second);
}

bnk_vst3_result attr_set_int(void* self, const char* id, std::int64_t v) { return attr_set(self, id, v); }
bnk_vst3_result attr_set_float(void* self, const char* id, double v) { return attr_set(self, id, v); }

// Copies up to the first zero unit. A null text is stored as an empty one, so a later get finds
// the entry instead of answering FALSE.
bnk_vst3_result attr_set_string(void* self, const char* id, const bnk_vst3_char16* s) {
    std::u16string text;
    try {
        if (s) {
            for (const bnk_vst3_char16* p = s; *p; ++p) text.push_back(static_cast<char16_t>(*p));
        }
    } catch (const std::bad_alloc&) {
        return BNK_VST3_OUT_OF_MEMORY;
    }
    return attr_set(self, id, std::move(text));
}

// The bytes are copied, so the caller's buffer is free after the call. Null data stores an empty
// block, whatever `size` says.
bnk_vst3_result attr_set_binary(void* self, const char* id, const void* data, std::uint32_t size) {
    std::vector<std::uint8_t> bytes;
    try {
        if (data) bytes.assign(static_cast<const std::uint8_t*>(data), static_cast<const std::uint8_t*>(data) + size);
    } catch (const std::bad_alloc&) {
        return BNK_VST3_OUT_OF_MEMORY;
    }
    return attr_set(self, id, std::move(bytes));
}

bnk_vst3_result attr_get_int(void* self, const char* id, std::int64_t* out) {
    const auto* v = attr_get<std::int64_t>(self, id);
    if (!v) return BNK_VST3_FALSE;
    if (!out) return BNK_VST3_INVALID_ARGUMENT;
    *out = *v;
    return BNK_VST3_OK;
}

bnk_vst3_result attr_get_float(void* self, const char* id, double* out) {
    const auto* v = attr_get<double>(self, id);
    if (!v) return BNK_VST3_FALSE;
    if (!out) return BNK_VST3_INVALID_ARGUMENT;
    *out = *v;
    return BNK_VST3_OK;
}

// A buffer too small for even the terminator gets nothing written.
bnk_vst3_result attr_get_string(void* self, const char* id, bnk_vst3_char16* out, std::uint32_t size_in_bytes) {
    const auto* v = attr_get<std::u16string>(self, id);
    if (!v) return BNK_VST3_FALSE;
    if (!out || size_in_bytes < 2) return BNK_VST3_INVALID_ARGUMENT;
    // The size is in bytes and one unit is kept for the terminator: 7 bytes give 7 / 2 - 1 = 2
    // units of text plus the zero. Longer text is cut and the call still answers OK.
    const std::size_t n = std::min<std::size_t>(v->size(), size_in_bytes / 2 - 1);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<bnk_vst3_char16>((*v)[i]);
    out[n] = 0;
    return BNK_VST3_OK;
}

// Hands out a pointer into the list rather than a copy. It stays good until the same key is set
// again or the list is freed.
bnk_vst3_result attr_get_binary(void* self, const char* id, const void** data, std::uint32_t* size) {
    const auto* v = attr_get<std::vector<std::uint8_t>>(self, id);
    if (!v) return BNK_VST3_FALSE;
    if (!data || !size) return BNK_VST3_INVALID_ARGUMENT;
    *data = v->data();
    *size = static_cast<std::uint32_t>(v->size());
    return BNK_VST3_OK;
}

constexpr bnk_vst3_attribute_list_vtbl kAttributesVtbl{
    kUnknown<MessageAttributes>, attr_set_int,    attr_get_int,    attr_set_float,  attr_get_float,
    attr_set_string,             attr_get_string, attr_set_binary, attr_get_binary};

// ---- ConnectionMessage ----

void* face_for(ConnectionMessage* m, const std::uint8_t* iid) {
    return same_iid(iid, kIidFUnknown) || same_iid(iid, kIidMessage) ? m : nullptr;
}

// The pointer leads into the stored string, so the next set_id or the message's end invalidates
// it. Null means no id is set, which differs from an empty id.
const char* msg_get_id(void* self) {
    const auto& id = self_of<ConnectionMessage>(self)->id;
    return id ? id->c_str() : nullptr;
}

// There is no result to report failure with, so running out of memory leaves the message without
// an id. The temporary string is complete before the old one is replaced, so passing back the
// pointer from get_id works.
void msg_set_id(void* self, const char* id) {
    auto& stored = self_of<ConnectionMessage>(self)->id;
    try {
        if (id) stored = std::string(id);
        else stored.reset();
    } catch (const std::bad_alloc&) {
        stored.reset();
    }
}

// The list is borrowed: no reference is added, and the message holds the one that keeps it alive.
bnk_vst3_attribute_list* msg_get_attributes(void* self) {
    return reinterpret_cast<bnk_vst3_attribute_list*>(self_of<ConnectionMessage>(self)->attributes.get());
}

constexpr bnk_vst3_message_vtbl kMessageVtbl{kUnknown<ConnectionMessage>, msg_get_id, msg_set_id, msg_get_attributes};

// ---- EditHandler ----

void* face_for(EditHandler* h, const std::uint8_t* iid) {
    return same_iid(iid, kIidFUnknown) || same_iid(iid, kIidComponentHandler) ? h : nullptr;
}

bnk_vst3_result handler_begin_edit(void*, bnk_vst3_param_id) { return BNK_VST3_OK; }
bnk_vst3_result handler_end_edit(void*, bnk_vst3_param_id) { return BNK_VST3_OK; }

// An edit goes two ways: into the input queue through push, and onto `edits` for take_edits. The
// push comes first and stands even if recording the edit runs out of memory. push has let go of
// lock_b before lock_a is taken, so the two locks are never nested here.
bnk_vst3_result handler_perform_edit(void* self, bnk_vst3_param_id id, bnk_vst3_param_value value) {
    auto* h = self_of<EditHandler>(self);
    h->push(id, value);
    h->state_changed.store(true);
    try {
        std::lock_guard g(h->lock_a);
        h->edits.emplace_back(id, value);
    } catch (const std::bad_alloc&) {
        return BNK_VST3_OUT_OF_MEMORY;
    }
    return BNK_VST3_OK;
}

// Flags pile up by OR, so requests made between two reads merge instead of replacing each other: 1
// and then 4 leave 5.
bnk_vst3_result handler_restart(void* self, std::int32_t flags) {
    self_of<EditHandler>(self)->restart_flags.fetch_or(static_cast<std::uint32_t>(flags));
    return BNK_VST3_OK;
}

constexpr bnk_vst3_component_handler_vtbl kHandlerVtbl{kUnknown<EditHandler>, handler_begin_edit,
                                                       handler_perform_edit, handler_end_edit, handler_restart};

// ---- EditorFrame ----

void* face_for(EditorFrame* f, const std::uint8_t* iid) {
    if (same_iid(iid, kIidFUnknown) || same_iid(iid, kIidPlugFrame)) return f;
    if (same_iid(iid, kIidRunLoop)) return &f->run_loop;
    return nullptr;
}

// Per thread, so a resize running on one thread does not suppress the onSize call of another.
thread_local bool t_in_resize = false;

// Records the wanted size for take_resize and at once tells the view through onSize. A nested
// request skips only the onSize call; its size is still recorded and replaces the outer one.
bnk_vst3_result frame_resize_view(void* self, bnk_vst3_plug_view* view, bnk_vst3_view_rect* r) {
    if (!r) return BNK_VST3_INVALID_ARGUMENT;
    auto* f = self_of<EditorFrame>(self);
    auto side = [](std::int32_t lo, std::int32_t hi) {
        // The subtraction is done in 64 bits, as the edges may lie further apart than 32 bits can
        // hold. Edges 10 and 410 give 400; an empty or reversed rectangle gives 1, so a side is
        // never zero or negative.
        const std::int64_t d = static_cast<std::int64_t>(hi) - lo;
        return static_cast<std::int32_t>(std::clamp<std::int64_t>(d, 1, std::numeric_limits<std::int32_t>::max()));
    };
    f->resize_requested = true;
    f->width = side(r->left, r->right);
    f->height = side(r->top, r->bottom);
    // A view that asks again from inside its onSize is not called a second time.
    if (view && !t_in_resize) {
        t_in_resize = true;
        (void)view->vtbl->on_size(view, r);
        t_in_resize = false;
    }
    return BNK_VST3_OK;
}

constexpr bnk_vst3_plug_frame_vtbl kFrameVtbl{kUnknown<EditorFrame>, frame_resize_view};

// ---- StateStream ----

void* face_for(StateStream* s, const std::uint8_t* iid) {
    return same_iid(iid, kIidFUnknown) || same_iid(iid, kIidBStream) ? s : nullptr;
}

// Reads what is left, up to the request. With 10 bytes stored and the position at 8, a request for
// 5 copies 2 and moves to 10; the next one reads 0 and still answers OK, so the end shows only in
// num_read. A negative request counts as 0.
bnk_vst3_result stream_read(void* self, void* buffer, std::int32_t num_bytes, std::int32_t* num_read) {
    auto* s = self_of<StateStream>(self);
    const std::uint64_t len = s->bytes.size();
    const std::uint64_t p = std::min(s->position, len);
    const std::uint64_t n = std::min<std::uint64_t>(static_cast<std::uint64_t>(std::max(num_bytes, 0)), len - p);
    if (n > 0 && !buffer) return BNK_VST3_INVALID_ARGUMENT;
    if (n > 0) std::memcpy(buffer, s->bytes.data() + p, n);
    s->position = p + n;
    if (num_read) *num_read = static_cast<std::int32_t>(n);
    return BNK_VST3_OK;
}

// Overwrites in place and grows the stream only past its end, never shortening it: 12 bytes
// written at position 8 of a 10-byte stream make it 20 long. Neither the position nor the contents
// change when the call fails.
bnk_vst3_result stream_write(void* self, void* buffer, std::int32_t num_bytes, std::int32_t* num_written) {
    auto* s = self_of<StateStream>(self);
    const std::uint64_t n = static_cast<std::uint64_t>(std::max(num_bytes, 0));
    if (n > 0 && !buffer) return BNK_VST3_INVALID_ARGUMENT;
    if (s->position + n > s->bytes.size()) {
        try {
            // resize can throw length_error as well as bad_alloc, hence the wider catch below.
            s->bytes.resize(s->position + n, 0);
        } catch (const std::exception&) {
            return BNK_VST3_OUT_OF_MEMORY;
        }
    }
    if (n > 0) std::memcpy(s->bytes.data() + s->position, buffer, n);
    s->position += n;
    if (num_written) *num_written = static_cast<std::int32_t>(n);
    return BNK_VST3_OK;
}

// Worked out in 128 bits, so an extreme offset cannot wrap before the clamp.
bnk_vst3_result stream_seek(void* self, std::int64_t pos, std::int32_t mode, std::int64_t* result) {
    auto* s = self_of<StateStream>(self);
    const auto len = static_cast<__int128>(s->bytes.size());
    __int128 base = 0;
    switch (mode) {
        case BNK_VST3_SEEK_SET: base = 0; break;
        case BNK_VST3_SEEK_CUR: base = s->position; break;
        case BNK_VST3_SEEK_END: base = len; break;
        default: return BNK_VST3_INVALID_ARGUMENT;
    }
    // A target outside the stream is moved to its nearest end rather than refused. With 10 bytes,
    // END and -3 give 7, while SET and 50 give 10. Seeking past the end therefore leaves no gap
    // for a later write to fill.
    s->position = static_cast<std::uint64_t>(std::clamp<__int128>(base + pos, 0, len));
    if (result) *result = static_cast<std::int64_t>(s->position);
    return BNK_VST3_OK;
}

bnk_vst3_result stream_tell(void* self, std::int64_t* pos) {
    if (pos) *pos = static_cast<std::int64_t>(self_of<StateStream>(self)->position);
    return BNK_VST3_OK;
}

constexpr bnk_vst3_bstream_vtbl kStreamVtbl{kUnknown<StateStream>, stream_read, stream_write, stream_seek,
                                            stream_tell};

// ---- ParamChangeList and its queues ----

void* face_for(ParamChangeList* l, const std::uint8_t* iid) {
    return same_iid(iid, kIidFUnknown) || same_iid(iid, kIidParameterChanges) ? l : nullptr;
}

std::int32_t changes_count(void* self) { return static_cast<std::int32_t>(self_of<ParamChangeList>(self)->used); }

bnk_vst3_param_value_queue* as_queue(ParamPointQueue* q) { return reinterpret_cast<bnk_vst3_param_value_queue*>(q); }

// Slots below `used` are the valid ones; beyond them the array still has queues, but they belong
// to no parameter.
bnk_vst3_param_value_queue* changes_data(void* self, std::int32_t index) {
    auto* l = self_of<ParamChangeList>(self);
    if (index < 0 || static_cast<std::size_t>(index) >= l->used) return nullptr;
    return as_queue(&l->queues[static_cast<std::size_t>(index)]);
}

// Gives the queue already held for this id, points included, or starts a new one. Null when all
// kQueues slots are taken, so the list never allocates here.
bnk_vst3_param_value_queue* changes_add(void* self, const bnk_vst3_param_id* id, std::int32_t* index) {
    if (!id) return nullptr;
    auto* l = self_of<ParamChangeList>(self);
    ParamPointQueue* q = l->find(*id);
    if (!q) {
        if (l->used == ParamChangeList::kQueues) return nullptr;
        q = &l->queues[l->used++];
        // All fields are set anew, so nothing of the slot's earlier contents shows. The queue
        // reports zero points until add_point is called on it.
        q->id = *id;
        q->value = 0.0;
        q->points = 0;
    }
    // The distance from the first slot is the index changes_data accepts: the third queue gives 2.
    if (index) *index = static_cast<std::int32_t>(q - l->queues.data());
    return as_queue(q);
}

constexpr bnk_vst3_parameter_changes_vtbl kChangesVtbl{kUnknown<ParamChangeList>, changes_count, changes_data,
                                                       changes_add};

// A queue lives as long as its list: its count is the list's.
void* list_of(void* queue) { return self_of<ParamPointQueue>(queue)->list; }
bnk_vst3_result queue_query(void* self, const std::uint8_t* iid, void** obj) {
    if (!(same_iid(iid, kIidFUnknown) || same_iid(iid, kIidParamValueQueue))) return BNK_VST3_NO_INTERFACE;
    if (!obj) return BNK_VST3_INVALID_ARGUMENT;
    add_ref(list_of(self));
    *obj = self;
    return BNK_VST3_OK;
}
// Holding a queue thus holds the whole list, and the last release through a queue frees both.
std::uint32_t queue_add_ref(void* self) { return add_ref(list_of(self)); }
std::uint32_t queue_release(void* self) { return release(list_of(self)); }

bnk_vst3_param_id queue_id(void* self) { return self_of<ParamPointQueue>(self)->id; }
std::int32_t queue_points(void* self) { return self_of<ParamPointQueue>(self)->points; }

// Only index 0 exists, and only after a point was added. The offset is reported as 0 whatever was
// passed to add_point.
bnk_vst3_result queue_get_point(void* self, std::int32_t index, std::int32_t* offset, bnk_vst3_param_value* value) {
    auto* q = self_of<ParamPointQueue>(self);
    if (index != 0 || q->points != 1 || !offset || !value) return BNK_VST3_INVALID_ARGUMENT;
    *offset = 0;
    *value = q->value;
    return BNK_VST3_OK;
}

bnk_vst3_result queue_add_point(void* self, std::int32_t, bnk_vst3_param_value value, std::int32_t* index) {
    auto* q = self_of<ParamPointQueue>(self);
    q->value = value;
    q->points = 1;
    if (index) *index = 0;
    return BNK_VST3_OK;
}

constexpr bnk_vst3_param_value_queue_vtbl kQueueVtbl{
    {queue_query, queue_add_ref, queue_release}, queue_id, queue_points, queue_get_point, queue_add_point};

}  // namespace

// ---- creation ----

Ref<HostContext> HostContext::create(bool with_run_loop) {
    auto* c = new HostContext();
    c->vtbl = &kHostVtbl;
    c->with_run_loop = with_run_loop;
    // The face points back at its owner without counting it; a counted pointer would be a cycle
    // that keeps the object alive for good.
    c->run_loop = {&kRunLoopVtbl, c};
    return Ref<HostContext>::adopt(c);
}

// Without this the run loop would hold references to the plug-in's handlers under the address of a
// dead object, which a later object could reuse.
HostContext::~HostContext() { RunLoop::instance().drop_owner(this); }

Ref<MessageAttributes> MessageAttributes::create() {
    auto* a = new MessageAttributes();
    a->vtbl = &kAttributesVtbl;
    return Ref<MessageAttributes>::adopt(a);
}

Ref<ConnectionMessage> ConnectionMessage::create() {
    auto* m = new ConnectionMessage();
    m->vtbl = &kMessageVtbl;
    m->attributes = MessageAttributes::create();
    return Ref<ConnectionMessage>::adopt(m);
}

Ref<EditHandler> EditHandler::create(std::shared_ptr<ParamQueue> input) {
    auto* h = new EditHandler();
    h->vtbl = &kHandlerVtbl;
    h->input = std::move(input);
    return Ref<EditHandler>::adopt(h);
}

// The lock serializes callers that push into the queue. Without an input queue the value is
// dropped, and a push the queue refuses is not reported.
void EditHandler::push(std::uint32_t id, double value) {
    std::lock_guard g(lock_b);
    if (input) (void)input->push(id, value);
}

// Returns the edits in the order they were made and leaves the list empty, so each one is
// delivered once.
std::vector<std::pair<std::uint32_t, double>> EditHandler::take_edits() {
    std::lock_guard g(lock_a);
    return std::exchange(edits, {});
}

Ref<EditorFrame> EditorFrame::create() {
    auto* f = new EditorFrame();
    f->vtbl = &kFrameVtbl;
    f->run_loop = {&kRunLoopVtbl, f};
    return Ref<EditorFrame>::adopt(f);
}

EditorFrame::~EditorFrame() { RunLoop::instance().drop_owner(this); }

// Reading clears the request. Several requests between two calls collapse into one with the last
// size.
std::optional<std::pair<std::int32_t, std::int32_t>> EditorFrame::take_resize() {
    if (!std::exchange(resize_requested, false)) return std::nullopt;
    return std::pair{width, height};
}

Ref<StateStream> StateStream::create(std::vector<std::uint8_t> bytes) {
    auto* s = new StateStream();
    s->vtbl = &kStreamVtbl;
    s->bytes = std::move(bytes);
    return Ref<StateStream>::adopt(s);
}

Ref<ParamChangeList> ParamChangeList::create() {
    auto* l = new ParamChangeList();
    l->vtbl = &kChangesVtbl;
    for (auto& q : l->queues) {
        q.vtbl = &kQueueVtbl;
        // A plain pointer, as the queues are part of the list and cannot outlive it.
        q.list = l;
    }
    return Ref<ParamChangeList>::adopt(l);
}

ParamPointQueue* ParamChangeList::find(std::uint32_t id) {
    for (std::size_t i = 0; i < used; ++i) {
        if (queues[i].id == id) return &queues[i];
    }
    return nullptr;
}

// Always takes a fresh slot and does not look for the id; find returns the first match, so a
// second queue for the same id would stay hidden from it. False means the list is full and the
// value was not taken.
bool ParamChangeList::add(std::uint32_t id, double value) {
    if (used == kQueues) return false;
    ParamPointQueue& q = queues[used++];
    q.id = id;
    q.value = value;
    q.points = 1;
    return true;
}

// ---- RunLoop ----

RunLoop& RunLoop::instance() {
    static RunLoop* loop = new RunLoop();  // never destroyed: plug-ins may call it at exit
    return *loop;
}

// A handler may watch several descriptors, with one entry and one reference for each; only the
// same pair of handler and descriptor is refused.
bnk_vst3_result RunLoop::add_handler(const void* owner, bnk_vst3_event_handler* handler, int fd) {
    if (!handler || fd < 0) return BNK_VST3_INVALID_ARGUMENT;
    std::lock_guard g(m_);
    for (const auto& h : handlers_) {
        if (h.handler == handler && h.fd == fd) return BNK_VST3_FALSE;
    }
    try {
        handlers_.push_back({owner, handler, fd});
    } catch (const std::bad_alloc&) {
        return BNK_VST3_OUT_OF_MEMORY;
    }
    // Counted only once the entry is stored, so a failed registration leaves the handler's count
    // as it was.
    add_ref(handler);
    return BNK_VST3_OK;
}

// A handler has at most one timer. Registering it again changes the interval and restarts the
// wait, but keeps the first owner and adds no reference.
bnk_vst3_result RunLoop::add_timer(const void* owner, bnk_vst3_timer_handler* handler, std::uint64_t ms) {
    if (!handler) return BNK_VST3_INVALID_ARGUMENT;
    // An interval of 0 becomes 1 ms, and the upper bound is one day, 86,400,000 ms, which also
    // keeps the addition below from overflowing.
    ms = std::clamp<std::uint64_t>(ms, 1, 24ull * 3600 * 1000);
    const auto due = platform::clock().steady_now() + std::chrono::milliseconds(ms);
    std::lock_guard g(m_);
    for (auto& t : timers_) {
        if (t.handler == handler) {
            t.ms = ms;
            t.due = due;
            return BNK_VST3_OK;
        }
    }
    try {
        timers_.push_back({owner, handler, ms, due});
    } catch (const std::bad_alloc&) {
        return BNK_VST3_OUT_OF_MEMORY;
    }
    add_ref(handler);
    return BNK_VST3_OK;
}

namespace {
// Takes the entries `drop` selects out of `list`; their handlers are released after
// the lock is left, as a release may call back into the run loop.
template <class E, class F>
std::vector<void*> take_out(std::vector<E>& list, F drop) {
    // One element for each entry removed, duplicates included: a handler watching two descriptors
    // appears twice and is released twice, matching its two references.
    std::vector<void*> gone;
    std::erase_if(list, [&](const E& e) {
        if (!drop(e)) return false;
        gone.push_back(e.handler);
        return true;
    });
    return gone;
}
}  // namespace

// Removes the handler from every descriptor it watches; FALSE means it was not registered.
bnk_vst3_result RunLoop::remove_handler(bnk_vst3_event_handler* handler) {
    std::vector<void*> gone;
    {
        std::lock_guard g(m_);
        gone = take_out(handlers_, [&](const Handler& h) { return h.handler == handler; });
    }
    for (void* h : gone) release(h);
    return gone.empty() ? BNK_VST3_FALSE : BNK_VST3_OK;
}

bnk_vst3_result RunLoop::remove_timer(bnk_vst3_timer_handler* handler) {
    std::vector<void*> gone;
    {
        std::lock_guard g(m_);
        gone = take_out(timers_, [&](const Timer& t) { return t.handler == handler; });
    }
    for (void* h : gone) release(h);
    return gone.empty() ? BNK_VST3_FALSE : BNK_VST3_OK;
}

// Both lists are emptied of this owner under one lock, so no one sees its timers without its
// descriptors.
void RunLoop::drop_owner(const void* owner) {
    std::vector<void*> gone;
    {
        std::lock_guard g(m_);
        gone = take_out(handlers_, [&](const Handler& h) { return h.owner == owner; });
        auto timers = take_out(timers_, [&](const Timer& t) { return t.owner == owner; });
        gone.insert(gone.end(), timers.begin(), timers.end());
    }
    for (void* h : gone) release(h);
}

// Only compares addresses and never follows the pointer, so it may be asked about a handler that
// has already been freed.
bool RunLoop::live(const void* handler) {
    std::lock_guard g(m_);
    return std::any_of(handlers_.begin(), handlers_.end(), [&](const Handler& h) { return h.handler == handler; }) ||
           std::any_of(timers_.begin(), timers_.end(), [&](const Timer& t) { return t.handler == handler; });
}

std::size_t RunLoop::registrations() {
    std::lock_guard g(m_);
    return handlers_.size() + timers_.size();
}

// One pass: under the lock it copies what is due and what to poll, then calls timers first and
// descriptor handlers after them. A handler registered during the pass waits for the next one,
// unless it was already in the copy.
void RunLoop::serve() {
    std::vector<bnk_vst3_timer_handler*> due;
    std::vector<pollfd> polls;
    std::vector<bnk_vst3_event_handler*> pollers;
    {
        std::lock_guard g(m_);
        if (handlers_.empty() && timers_.empty()) return;
        const auto now = platform::clock().steady_now();
        for (auto& t : timers_) {
            if (now < t.due) continue;
            due.push_back(t.handler);
            // Counted from now, not from the missed time, so a late pass does not cause a burst. A
            // 100 ms timer due at 1000 and served at 1350 is called once and is next due at 1450.
            // It is set before the call, so an interval the handler sets itself is kept.
            t.due = now + std::chrono::milliseconds(t.ms);
        }
        for (const auto& h : handlers_) {
            polls.push_back({h.fd, POLLIN, 0});
            pollers.push_back(h.handler);
        }
    }
    // A call may unregister what comes after it: each handler is asked for again, and
    // kept alive through its own call.
    for (auto* t : due) {
        if (!live(t)) continue;
        add_ref(t);
        t->vtbl->on_timer(t);
        release(t);
    }
    // A timeout of 0 makes poll return at once, so the pass never waits. If poll fails, the
    // handlers are simply left for the next pass.
    if (polls.empty() || ::poll(polls.data(), polls.size(), 0) <= 0) return;
    for (std::size_t i = 0; i < polls.size(); ++i) {
        // poll reports errors and hang-ups without being asked, so those wake the handler as well
        // as readable data. polls and pollers were filled together, so one index serves both.
        if (polls[i].revents == 0 || !live(pollers[i])) continue;
        add_ref(pollers[i]);
        pollers[i]->vtbl->on_fd_is_set(pollers[i], polls[i].fd);
        release(pollers[i]);
    }
}

}  // namespace bnk::plugins::host::vst3
