#pragma once
// The objects a VST3 plug-in calls back into: the host context, the component handler
// that collects editor edits and restart requests, an editor view's frame, state
// streams, messages with their attribute lists, the parameter change lists passed to
// every process call, and the run loop Linux editors need. Each is laid out as the
// interface it implements (its table of functions first) so the plug-in calls it
// directly, and is freed when its one reference count reaches zero.
#include "platform/clock.hpp"
#include "plugins/host/rack.hpp"
#include "plugins/host/vst3_abi.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace bnk::plugins::host::vst3 {

using Iid = std::array<std::uint8_t, 16>;

inline constexpr Iid kIidFUnknown = BNK_VST3_IID_FUNKNOWN;
inline constexpr Iid kIidPluginFactory2 = BNK_VST3_IID_PLUGIN_FACTORY2;
inline constexpr Iid kIidPluginFactory3 = BNK_VST3_IID_PLUGIN_FACTORY3;
inline constexpr Iid kIidComponent = BNK_VST3_IID_COMPONENT;
inline constexpr Iid kIidAudioProcessor = BNK_VST3_IID_AUDIO_PROCESSOR;
inline constexpr Iid kIidEditController = BNK_VST3_IID_EDIT_CONTROLLER;
inline constexpr Iid kIidComponentHandler = BNK_VST3_IID_COMPONENT_HANDLER;
inline constexpr Iid kIidConnectionPoint = BNK_VST3_IID_CONNECTION_POINT;
inline constexpr Iid kIidMessage = BNK_VST3_IID_MESSAGE;
inline constexpr Iid kIidAttributeList = BNK_VST3_IID_ATTRIBUTE_LIST;
inline constexpr Iid kIidHostApplication = BNK_VST3_IID_HOST_APPLICATION;
inline constexpr Iid kIidBStream = BNK_VST3_IID_BSTREAM;
inline constexpr Iid kIidParameterChanges = BNK_VST3_IID_PARAMETER_CHANGES;
inline constexpr Iid kIidParamValueQueue = BNK_VST3_IID_PARAM_VALUE_QUEUE;
inline constexpr Iid kIidPlugFrame = BNK_VST3_IID_PLUG_FRAME;
inline constexpr Iid kIidRunLoop = BNK_VST3_IID_RUN_LOOP;

// An id passed by a plug-in (may be null) against one of ours.
bool same_iid(const void* iid, const Iid& ours);

// FUnknown's three calls on any interface pointer, ours or the plug-in's.
inline bnk_vst3_funknown* unknown_of(void* p) { return static_cast<bnk_vst3_funknown*>(p); }
inline std::uint32_t add_ref(void* p) { return unknown_of(p)->vtbl->add_ref(p); }
inline std::uint32_t release(void* p) { return unknown_of(p)->vtbl->release(p); }
// Asks `p` for an interface; null when it does not answer or answers null.
template <class T>
T* query(void* p, const Iid& iid) {
    if (!p) return nullptr;
    void* out = nullptr;
    if (unknown_of(p)->vtbl->query_interface(p, iid.data(), &out) != BNK_VST3_OK) return nullptr;
    return static_cast<T*>(out);
}

// One counted reference to an interface pointer; releases it when dropped.
template <class T>
class Ref {
public:
    Ref() = default;
    // Takes over a reference the caller already holds.
    static Ref adopt(T* p) {
        Ref r;
        r.p_ = p;
        return r;
    }
    Ref(const Ref& o) : p_(o.p_) {
        if (p_) add_ref(p_);
    }
    Ref(Ref&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
    Ref& operator=(Ref o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    ~Ref() { reset(); }
    void reset() {
        if (p_) release(std::exchange(p_, nullptr));
    }
    // Hands the reference over to the caller.
    T* detach() { return std::exchange(p_, nullptr); }
    T* get() const { return p_; }
    T* operator->() const { return p_; }
    T& operator*() const { return *p_; }
    explicit operator bool() const { return p_ != nullptr; }

private:
    T* p_ = nullptr;
};

// The counted head of each of our objects: its interface table, then its count.
template <class Vtbl>
struct Counted {
    const Vtbl* vtbl;
    std::atomic<std::uint32_t> refs{1};
};

// Plug-in editors register descriptors and timers with the host's main loop; the
// event pump serves them (at least every 20 ms). One per process; registrations made
// through an editor's frame end with that frame.
class RunLoop {
public:
    static RunLoop& instance();
    bnk_vst3_result add_handler(const void* owner, bnk_vst3_event_handler* handler, int fd);
    bnk_vst3_result remove_handler(bnk_vst3_event_handler* handler);
    bnk_vst3_result add_timer(const void* owner, bnk_vst3_timer_handler* handler, std::uint64_t ms);
    bnk_vst3_result remove_timer(bnk_vst3_timer_handler* handler);
    // Releases what `owner` registered and did not unregister.
    void drop_owner(const void* owner);
    // Calls the timers that are due and the handlers whose descriptors are ready.
    void serve();
    std::size_t registrations();

private:
    struct Handler {
        const void* owner;
        bnk_vst3_event_handler* handler;
        int fd;
    };
    struct Timer {
        const void* owner;
        bnk_vst3_timer_handler* handler;
        std::uint64_t ms;
        platform::SteadyTime due;
    };
    bool live(const void* handler);
    std::mutex m_;
    std::vector<Handler> handlers_;
    std::vector<Timer> timers_;
};

// The face of IRunLoop on an object that also has another interface.
struct RunLoopFace {
    const bnk_vst3_run_loop_vtbl* vtbl;
    void* owner;  // the object's main interface pointer, which counts for both
};

// IHostApplication; the module's context (IPluginFactory3::setHostContext) also
// answers IRunLoop, as Linux plug-ins look for one there.
struct HostContext : Counted<bnk_vst3_host_application_vtbl> {
    static Ref<HostContext> create(bool with_run_loop = false);
    ~HostContext();
    bool with_run_loop = false;
    RunLoopFace run_loop;
};

struct MessageAttributes : Counted<bnk_vst3_attribute_list_vtbl> {
    static Ref<MessageAttributes> create();
    using Value = std::variant<std::int64_t, double, std::u16string, std::vector<std::uint8_t>>;
    std::map<std::string, Value> entries;
};

struct ConnectionMessage : Counted<bnk_vst3_message_vtbl> {
    static Ref<ConnectionMessage> create();
    Ref<MessageAttributes> attributes;
    std::optional<std::string> id;
};

// Collects what a plug-in's controller reports: edits (to the audio thread through the
// input ring, and to the command side), restart requests and "state changed".
struct EditHandler : Counted<bnk_vst3_component_handler_vtbl> {
    static Ref<EditHandler> create(std::shared_ptr<ParamQueue> input);
    // Pushes onto the input ring under lock B; a full ring drops the change.
    void push(std::uint32_t id, double value);
    std::vector<std::pair<std::uint32_t, double>> take_edits();
    std::uint32_t take_restart_flags() { return restart_flags.exchange(0); }
    bool take_state_changed() { return state_changed.exchange(false); }

    std::mutex lock_a;
    std::vector<std::pair<std::uint32_t, double>> edits;
    std::mutex lock_b;
    std::shared_ptr<ParamQueue> input;
    std::atomic<std::uint32_t> restart_flags{0};
    std::atomic<bool> state_changed{false};
};

// IPlugFrame of one open view, with the Linux run loop.
struct EditorFrame : Counted<bnk_vst3_plug_frame_vtbl> {
    static Ref<EditorFrame> create();
    ~EditorFrame();
    // The resize request, read and cleared: (width, height) when one was made.
    std::optional<std::pair<std::int32_t, std::int32_t>> take_resize();

    bool resize_requested = false;
    std::int32_t width = 0;
    std::int32_t height = 0;
    RunLoopFace run_loop;
};

struct StateStream : Counted<bnk_vst3_bstream_vtbl> {
    static Ref<StateStream> create(std::vector<std::uint8_t> bytes = {});
    std::vector<std::uint8_t> bytes;
    std::uint64_t position = 0;
};

struct ParamChangeList;

struct ParamPointQueue : Counted<bnk_vst3_param_value_queue_vtbl> {
    ParamChangeList* list = nullptr;  // the owner, whose count this queue shares
    std::uint32_t id = 0;
    double value = 0.0;
    std::int32_t points = 0;
};

// 64 queues made with the list; filled and read on the audio thread without allocating.
struct ParamChangeList : Counted<bnk_vst3_parameter_changes_vtbl> {
    static constexpr std::size_t kQueues = 64;
    static Ref<ParamChangeList> create();
    void clear() { used = 0; }
    // The next free queue with one point; false when all 64 are in use.
    bool add(std::uint32_t id, double value);
    ParamPointQueue* find(std::uint32_t id);

    std::array<ParamPointQueue, kQueues> queues;
    std::size_t used = 0;
};

// Texts of the plug-in's fixed fields: up to the first zero, invalid UTF-8 replaced.
std::string fixed_text(const char* field, std::size_t size);
// A String128 (or any zero-ended run of UTF-16 units within `units`).
std::string utf16_text(const bnk_vst3_char16* s, std::size_t units);

}  // namespace bnk::plugins::host::vst3
