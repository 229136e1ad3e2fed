/*
 * Loads VST3 modules on Linux, lists their audio effect classes and turns one class into a pair of
 * objects: a unit for parameters, state and the editor, and a processor for audio blocks. Loading
 * runs from load_vst3_plugin through the module and its factory to create_vst3_plugin, where the
 * unit's build step wires up the controller, settles the bus layout and activates the plug-in
 * before the processor is made from that layout. The two halves share the plug-in's component
 * through Core and pass parameter values through Rings, one queue in each direction. The unit's
 * destructor undoes the wiring, so it also cleans up after a build that failed half way.
 */
#include "plugins/host/vst3_host.hpp"
#include "plugins/host/bundle.hpp"

#include "json/tree.hpp"
#include "plugins/host/commands.hpp"
#include "plugins/host/module_file.hpp"
#include "plugins/host/vst3_objects.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <dlfcn.h>
#include <filesystem>
#include <limits>
#include <map>
#include <mutex>
#include <sys/stat.h>

namespace bnk::plugins::host {

using namespace vst3;

namespace {

// Null on a machine with no known architecture folder; open_vst3_module refuses to go on in that
// case, and vst3_module_file puts a placeholder name in the path instead of the null.
constexpr const char* kArchFolder = kVst3ArchFolder;

// Frames per block: 480 at 48 kHz is 10 ms. Scratch, silence and sink buffers are all allocated at
// this length.
constexpr std::uint32_t kBlock = 480;
// Upper limit for one bus in channel_counts, and so for the buffers and pointers made from those
// counts.
constexpr std::uint32_t kMaxBusChannels = 8;
// First four bytes of every blob written by save_state; load_state rejects a blob that does not
// begin with them.
constexpr char kMagic[4] = {'B', 'N', 'V', '3'};

bool is_directory(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// True for whatever exists and is not a directory. stat follows symbolic links, so a link to a
// library counts as a file.
bool is_file(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

}  // namespace

// Held by shared_ptr in each unit made from it, while load_vst3_plugin remembers it only weakly.
// Once open_vst3_module has returned one, factory is not null, which list_vst3_classes and
// create_vst3_plugin rely on.
struct Vst3Module {
    void* library = nullptr;
    Ref<bnk_vst3_plugin_factory> factory;
    // Given to IPluginFactory3::setHostContext; Linux plug-ins find the run loop there.
    Ref<HostContext> context;
};

// Builds the library path inside a bundle: "/p/Gain.vst3/" becomes "/p/Gain.vst3/Contents/<arch
// folder>/Gain.so". Trailing slashes have to go first, because the filename of a path that ends in
// a slash is empty and the stem would be lost.
std::string vst3_module_file(const std::string& path) {
    std::string dir = path;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    const std::string stem = std::filesystem::path(dir).filename().stem().string();
    return dir + "/Contents/" + (kArchFolder ? kArchFolder : "unknown-linux") + "/" + stem + ".so";
}

// Accepts either a bundle directory or the path of the library itself. The order is fixed: check
// the file, load it, run ModuleEntry, and only then ask for the factory.
Result<std::shared_ptr<Vst3Module>> open_vst3_module(const std::string& path) {
    if (!kArchFolder) return fail(kVst3Unavailable);
    const std::string file = is_directory(path) ? vst3_module_file(path) : path;
    // An embedded NUL is refused because c_str() would end the name there, so stat and dlopen
    // would see a shorter path than the one given.
    if (path.empty() || file.find('\0') != std::string::npos || !is_file(file))
        return fail(fmt::format("{} is not a VST3 module (no {})", bnk::json::to_valid_utf8(path),
                                bnk::json::to_valid_utf8(file)));
    // This has to come before dlopen, which already runs the library's static initialisers.
    if (auto whole = check_module_file(file); !whole) return fail(whole.error());
    // RTLD_LOCAL: two plug-ins' symbols never meet.
    void* lib = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    // RTLD_NOW resolves every function symbol during the load, so a missing one is reported here
    // and not at some later call into the plug-in. dlerror may return null, hence the fallback
    // text.
    if (!lib) {
        const char* why = ::dlerror();
        return fail(fmt::format("could not load {} ({})", bnk::json::to_valid_utf8(file),
                                why ? bnk::json::to_valid_utf8(why) : "unknown error"));
    }
    auto module = std::make_shared<Vst3Module>();
    module->library = lib;
    // A module without this symbol is accepted; one that has it and returns false is not.
    if (auto entry = reinterpret_cast<bnk_vst3_module_entry_fn>(::dlsym(lib, BNK_VST3_ENTRY_MODULE_ENTRY))) {
        if (!entry(lib)) return fail("the plugin's ModuleEntry failed");
    }
    auto get_factory = reinterpret_cast<bnk_vst3_get_factory_fn>(::dlsym(lib, BNK_VST3_ENTRY_GET_FACTORY));
    if (!get_factory) return fail("not a VST3 module (no GetPluginFactory)");
    // GetPluginFactory hands over a reference that is already counted, so it is adopted and not
    // counted again.
    module->factory = Ref<bnk_vst3_plugin_factory>::adopt(get_factory());
    if (!module->factory) return fail("the plugin returned no factory");
    if (auto f3 = Ref<bnk_vst3_plugin_factory3>::adopt(query<bnk_vst3_plugin_factory3>(module->factory.get(),
                                                                                       kIidPluginFactory3))) {
        module->context = HostContext::create(true);
        (void)f3->vtbl->set_host_context(f3.get(), unknown_of(module->context.get()));
    }
    return module;
}

// Returns only the classes in the audio effect category; entries the factory fails to describe are
// skipped. The index i means the same class in both info calls, which is why the richer record can
// be asked for by position.
std::vector<Vst3Class> list_vst3_classes(const Vst3Module& module) {
    std::vector<Vst3Class> out;
    bnk_vst3_plugin_factory* f = module.factory.get();
    std::string factory_vendor;
    bnk_vst3_factory_info info{};
    if (f->vtbl->get_factory_info(f, &info) == BNK_VST3_OK) factory_vendor = fixed_text(info.vendor, sizeof info.vendor);
    auto f2 = Ref<bnk_vst3_plugin_factory2>::adopt(query<bnk_vst3_plugin_factory2>(f, kIidPluginFactory2));
    const std::int32_t n = f->vtbl->count_classes(f);
    for (std::int32_t i = 0; i < n; ++i) {
        bnk_vst3_class_info ci{};
        if (f->vtbl->get_class_info(f, i, &ci) != BNK_VST3_OK) continue;
        // The category is a fixed-size array that may be filled to its end, so its length is
        // bounded by strnlen and does not depend on a terminator.
        if (std::string_view(ci.category, strnlen(ci.category, sizeof ci.category)) != BNK_VST3_AUDIO_EFFECT_CLASS)
            continue;
        Vst3Class c;
        std::memcpy(c.cid.data(), ci.cid, c.cid.size());
        c.name = fixed_text(ci.name, sizeof ci.name);
        c.vendor = factory_vendor;
        bnk_vst3_class_info2 c2{};
        if (f2 && f2->vtbl->get_class_info2(f2.get(), i, &c2) == BNK_VST3_OK) {
            // The factory's vendor is the default, and a class's own vendor replaces it only when
            // it is not empty. A shell with factory vendor "A" and a class vendor of "" therefore
            // still lists "A".
            if (std::string vendor = fixed_text(c2.vendor, sizeof c2.vendor); !vendor.empty()) c.vendor = vendor;
            c.version = fixed_text(c2.version, sizeof c2.version);
            c.sub_categories = fixed_text(c2.sub_categories, sizeof c2.sub_categories);
        }
        out.push_back(std::move(c));
    }
    return out;
}

namespace {

// The component and its audio processor, shared by the unit and the processor; both
// are released once neither needs them.
struct Core {
    Ref<bnk_vst3_component> component;
    Ref<bnk_vst3_audio_processor> processor;
    // The processor was obtained by querying the component, so it is let go first. Terminating the
    // component is not done here but in ~Vst3Unit.
    ~Core() {
        processor.reset();
        component.reset();
    }
};

// in carries values from the unit and the edit handler to the audio side; it is a shared_ptr of
// its own because the handler is given it as well. out carries values the plug-in reports while
// processing back to take_events.
struct Rings {
    std::shared_ptr<ParamQueue> in = std::make_shared<ParamQueue>();
    ParamRing out;
};

// Index 0 is the main bus, the only one that is activated and fed with the host's audio. After a
// successful build both lists have at least one entry.
struct Buses {
    std::vector<std::uint32_t> inputs;   // channel counts, in bus order
    std::vector<std::uint32_t> outputs;
};

// Passes a counted reference on: the copy's reference is detached and adopted under the interface
// type. The caller keeps s, so it can still read s->bytes after the plug-in has written to the
// stream.
Ref<bnk_vst3_bstream> as_stream(const Ref<StateStream>& s) {
    Ref<StateStream> copy = s;
    return Ref<bnk_vst3_bstream>::adopt(reinterpret_cast<bnk_vst3_bstream*>(copy.detach()));
}

// Negative values become 0 and values above 2147483647 become 2147483647, so -5 gives 0.
std::int32_t clamp_i32(std::int64_t v) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, 0, std::numeric_limits<std::int32_t>::max()));
}

// The control side of one plug-in instance. build must run before any other method, since it
// creates rings_ and handler_, which the other methods use without checking.
class Vst3Unit final : public PluginUnit {
public:
    Vst3Unit(std::shared_ptr<Vst3Module> module, Ref<HostContext> context, std::shared_ptr<Core> core)
        : module_(std::move(module)), context_(std::move(context)), core_(std::move(core)) {}

    // Undoes the creation in reverse: editor, activation, connection, handler, controller,
    // component. Each part is guarded by the state that build reached, so this also runs correctly
    // shaped after an early failure in build.
    ~Vst3Unit() override {
        close_editor();
        bnk_vst3_component* c = core_->component.get();
        if (active_) (void)c->vtbl->set_active(c, 0);
        active_ = false;
        if (component_point_ && controller_point_) {
            (void)component_point_->vtbl->disconnect(component_point_.get(), controller_point_.get());
            (void)controller_point_->vtbl->disconnect(controller_point_.get(), component_point_.get());
        }
        component_point_.reset();
        controller_point_.reset();
        if (controller_) {
            (void)controller_->vtbl->set_component_handler(controller_.get(), nullptr);
            // When the component itself is the controller, its single terminate call follows
            // below; calling it here too would terminate the same object twice.
            if (separate_) (void)controller_->vtbl->base.terminate(controller_.get());
            controller_.reset();
        }
        (void)c->vtbl->base.terminate(c);
    }

    // Creation steps 5 to 13; a failure leaves the teardown to the destructor.
    Status build(unsigned channels, Buses& buses, std::shared_ptr<Rings>& rings) {
        // Order matters: the handler is set once a controller is known, the controller is then
        // given the component's state, the buses are arranged while the component is still
        // inactive, and start activates it last.
        find_controller();
        rings_ = std::make_shared<Rings>();
        rings = rings_;
        handler_ = EditHandler::create(rings_->in);
        if (controller_) {
            (void)controller_->vtbl->set_component_handler(
                controller_.get(), reinterpret_cast<bnk_vst3_component_handler*>(handler_.get()));
            if (separate_) {
                // A separate controller starts out knowing nothing of the component's values, so
                // it is given a copy of the component's state. The stream is rewound in between,
                // because writing leaves its position at the end and the controller would read
                // nothing.
                auto stream = StateStream::create();
                bnk_vst3_component* c = core_->component.get();
                if (c->vtbl->get_state(c, as_stream(stream).get()) == BNK_VST3_OK) {
                    (void)stream->vtbl->seek(stream.get(), 0, BNK_VST3_SEEK_SET, nullptr);
                    (void)controller_->vtbl->set_component_state(controller_.get(), as_stream(stream).get());
                }
            }
        }
        bnk_vst3_component* c = core_->component.get();
        const std::int32_t n_in = c->vtbl->get_bus_count(c, BNK_VST3_MEDIA_AUDIO, BNK_VST3_DIR_INPUT);
        const std::int32_t n_out = c->vtbl->get_bus_count(c, BNK_VST3_MEDIA_AUDIO, BNK_VST3_DIR_OUTPUT);
        if (n_in < 1 || n_out < 1) return fail("not an audio effect: it has no audio input (an instrument?) or no output");
        // Mono is tried only for one channel; when it is refused, or for any other count, stereo
        // is asked for. That answer is not checked, because the layout actually in force is read
        // back just below.
        if (channels != 1 || !arrange(BNK_VST3_SPEAKER_MONO, n_in, n_out)) (void)arrange(BNK_VST3_SPEAKER_STEREO, n_in, n_out);
        buses.inputs = channel_counts(BNK_VST3_DIR_INPUT, n_in);
        buses.outputs = channel_counts(BNK_VST3_DIR_OUTPUT, n_out);
        // Only bus 0 is switched on. The other buses, such as side chains, stay inactive but still
        // get records and scratch buffers in the processor.
        for (std::int32_t i = 0; i < n_in; ++i)
            (void)c->vtbl->activate_bus(c, BNK_VST3_MEDIA_AUDIO, BNK_VST3_DIR_INPUT, i, i == 0);
        for (std::int32_t i = 0; i < n_out; ++i)
            (void)c->vtbl->activate_bus(c, BNK_VST3_MEDIA_AUDIO, BNK_VST3_DIR_OUTPUT, i, i == 0);
        bnk_vst3_audio_processor* p = core_->processor.get();
        if (p->vtbl->can_process_sample_size(p, BNK_VST3_SAMPLE32) != BNK_VST3_OK)
            return fail("the plugin cannot process 32-bit float audio");
        return start();
    }

    // Hidden parameters are left out of the list, yet set_param can still reach them by id because
    // find_param does not look at that flag.
    std::vector<ParamInfo> params() override {
        std::vector<ParamInfo> out;
        if (!controller_) return out;
        const std::int32_t n = controller_->vtbl->get_parameter_count(controller_.get());
        for (std::int32_t i = 0; i < n; ++i) {
            bnk_vst3_parameter_info info{};
            if (controller_->vtbl->get_parameter_info(controller_.get(), i, &info) != BNK_VST3_OK) continue;
            if (info.flags & BNK_VST3_PARAM_IS_HIDDEN) continue;
            out.push_back(describe(info));
        }
        return out;
    }

    // The value goes two ways: straight to the controller, and through the handler into the queue
    // that the processor drains with its next block.
    Result<ParamInfo> set_param(std::uint32_t id, double value) override {
        if (!controller_) return fail("this plugin exposes no parameters");
        auto info = find_param(id);
        if (!info) return fail(fmt::format("no parameter {}", id));
        if (info->flags & BNK_VST3_PARAM_IS_READ_ONLY)
            return fail(fmt::format("{} is read-only", utf16_text(info->title, 128)));
        // NaN has to be caught first, since clamp would pass it through. With step_count 3 there
        // are four positions: 0.4 becomes round(1.2) / 3, which is 0.333, and 0.6 becomes 2 / 3.
        double v = std::isnan(value) ? 0.0 : std::clamp(value, 0.0, 1.0);
        // A discrete parameter takes the nearest of its steps.
        if (info->step_count > 0) v = std::round(v * info->step_count) / info->step_count;
        (void)controller_->vtbl->set_param_normalized(controller_.get(), id, v);
        handler_->push(id, v);
        // Some controllers learn the value only from the processor's next block; the answer
        // describes it as set, its text written by the plug-in for that value.
        return describe(*info, v);
    }

    // Blob layout: magic, component length, component bytes, controller length, controller bytes,
    // which makes 12 bytes besides the two states. A component that fails to save is an error,
    // while a controller that fails just leaves a second part of length 0.
    Result<std::vector<std::uint8_t>> save_state() override {
        auto component_state = StateStream::create();
        bnk_vst3_component* c = core_->component.get();
        if (c->vtbl->get_state(c, as_stream(component_state).get()) != BNK_VST3_OK)
            return fail("the plugin would not save its state");
        std::vector<std::uint8_t> controller_bytes;
        // If the component is its own controller, its state is already in the first part.
        if (controller_ && separate_) {
            auto s = StateStream::create();
            if (controller_->vtbl->get_state(controller_.get(), as_stream(s).get()) == BNK_VST3_OK)
                controller_bytes = std::move(s->bytes);
        }
        const auto& component_bytes = component_state->bytes;
        // Each length is a u32 in the blob.
        if (component_bytes.size() > UINT32_MAX || controller_bytes.size() > UINT32_MAX)
            return fail("the plugin would not save its state");
        std::vector<std::uint8_t> out;
        out.reserve(12 + component_bytes.size() + controller_bytes.size());
        out.insert(out.end(), kMagic, kMagic + 4);
        append_u32(out, static_cast<std::uint32_t>(component_bytes.size()));
        out.insert(out.end(), component_bytes.begin(), component_bytes.end());
        append_u32(out, static_cast<std::uint32_t>(controller_bytes.size()));
        out.insert(out.end(), controller_bytes.begin(), controller_bytes.end());
        return out;
    }

    bool params_settled() const override { return rings_->in->settled(); }

    // Takes the layout written by save_state and checks every length before the plug-in sees a
    // byte. Bytes after the controller part are ignored.
    Status load_state(std::span<const std::uint8_t> bytes) override {
        constexpr const char* kDamaged = "the saved VST3 state is damaged";
        if (bytes.size() < 12 || std::memcmp(bytes.data(), kMagic, 4) != 0) return fail(kDamaged);
        const std::uint64_t n = read_u32(bytes.data() + 4);
        // The subtractions are ordered so that none can wrap below zero. With 20 bytes and n = 5:
        // 12 is at least 5, the remaining 7 hold the 4-byte length at offset 13, and m may then be
        // at most 20 - 12 - 5 = 3, starting at offset 17.
        if (bytes.size() - 8 < n || bytes.size() - 8 - n < 4) return fail(kDamaged);
        const std::uint64_t m = read_u32(bytes.data() + 8 + n);
        if (bytes.size() - 12 - n < m) return fail(kDamaged);
        const auto component_bytes = bytes.subspan(8, static_cast<std::size_t>(n));
        const auto controller_bytes = bytes.subspan(static_cast<std::size_t>(12 + n), static_cast<std::size_t>(m));
        bnk_vst3_component* c = core_->component.get();
        auto s = StateStream::create({component_bytes.begin(), component_bytes.end()});
        if (c->vtbl->set_state(c, as_stream(s).get()) != BNK_VST3_OK) return fail("the plugin refused its saved state");
        if (controller_) {
            // A fresh stream is needed because the component has already read the first one. The
            // component's state goes to the controller before the controller's own, the order in
            // which VST3 hosts restore a plug-in.
            auto again = StateStream::create({component_bytes.begin(), component_bytes.end()});
            (void)controller_->vtbl->set_component_state(controller_.get(), as_stream(again).get());
            if (m > 0 && separate_) {
                auto own = StateStream::create({controller_bytes.begin(), controller_bytes.end()});
                (void)controller_->vtbl->set_state(controller_.get(), as_stream(own).get());
            }
        }
        return {};
    }

    std::uint32_t latency() override {
        bnk_vst3_audio_processor* p = core_->processor.get();
        return p->vtbl->get_latency_samples(p);
    }

    // Creates a view only to ask about X11 support; it is never attached and is released on
    // return.
    bool has_editor() override {
        if (!controller_) return false;
        auto view = Ref<bnk_vst3_plug_view>::adopt(
            controller_->vtbl->create_view(controller_.get(), BNK_VST3_VIEW_EDITOR));
        return view && view->vtbl->is_platform_type_supported(view.get(), BNK_VST3_PLATFORM_X11) == BNK_VST3_OK;
    }

    // At most one editor is open at a time. view_ and frame_ are set only after the plug-in has
    // attached, so a failed attempt leaves the unit with no editor.
    Result<std::pair<std::uint32_t, std::uint32_t>> open_editor(void* parent) override {
        if (view_) close_editor();
        Ref<bnk_vst3_plug_view> view;
        if (controller_)
            view = Ref<bnk_vst3_plug_view>::adopt(
                controller_->vtbl->create_view(controller_.get(), BNK_VST3_VIEW_EDITOR));
        if (!view) return fail("this plugin has no window of its own");
        if (view->vtbl->is_platform_type_supported(view.get(), BNK_VST3_PLATFORM_X11) != BNK_VST3_OK)
            return fail("the plugin's window does not support X11");
        // The frame is set before attached is called, because a plug-in looks for the host's run
        // loop there while it builds its window.
        auto frame = EditorFrame::create();
        (void)view->vtbl->set_frame(view.get(), reinterpret_cast<bnk_vst3_plug_frame*>(frame.get()));
        if (view->vtbl->attached(view.get(), parent, BNK_VST3_PLATFORM_X11) != BNK_VST3_OK) {
            (void)view->vtbl->set_frame(view.get(), nullptr);
            // The plug-in may have registered with the run loop before it failed; those entries
            // are keyed by this frame and must go before the frame does.
            RunLoop::instance().drop_owner(frame.get());
            return fail("the plugin could not open its window");
        }
        // This size stands if the plug-in does not fill in its own. The result is never smaller
        // than 100 by 60, so an empty rectangle is reported as 100 by 60.
        bnk_vst3_view_rect r{0, 0, 640, 400};
        (void)view->vtbl->get_size(view.get(), &r);
        view_ = std::move(view);
        frame_ = std::move(frame);
        const auto w = std::max<std::int32_t>(clamp_i32(static_cast<std::int64_t>(r.right) - r.left), 100);
        const auto h = std::max<std::int32_t>(clamp_i32(static_cast<std::int64_t>(r.bottom) - r.top), 60);
        return std::pair{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
    }

    void close_editor() override {
        if (!view_) return;
        (void)view_->vtbl->removed(view_.get());
        (void)view_->vtbl->set_frame(view_.get(), nullptr);
        // What the view registered through its frame ends with it, also when the
        // plug-in keeps the frame.
        RunLoop::instance().drop_owner(frame_.get());
        // Released only now because drop_owner above needs the frame's address to find its
        // entries.
        frame_.reset();
        view_.reset();
    }

    void resize_editor(std::uint32_t width, std::uint32_t height) override {
        if (!view_ || view_->vtbl->can_resize(view_.get()) != BNK_VST3_OK) return;
        // The plug-in may change r in the constraint check, and on_size then gets the adjusted
        // rectangle, so the final size can differ from the one requested.
        bnk_vst3_view_rect r{0, 0, clamp_i32(width), clamp_i32(height)};
        (void)view_->vtbl->check_size_constraint(view_.get(), &r);
        (void)view_->vtbl->on_size(view_.get(), &r);
    }

    // Drains everything that has gathered since the last call and appends it to out, leaving
    // entries already there in place.
    void take_events(std::vector<UnitEvent>& out) override {
        for (const auto& [id, value] : handler_->take_edits()) out.push_back(param_event(id, value));
        std::pair<std::uint32_t, double> e;
        while (rings_->out.pop(e)) {
            // The controller learns values reported by the audio side here and not in process,
            // which keeps controller calls off the audio path.
            if (controller_) (void)controller_->vtbl->set_param_normalized(controller_.get(), e.first, e.second);
            out.push_back(param_event(e.first, e.second));
        }
        const std::uint32_t flags = handler_->take_restart_flags();
        // Any of these three flags asks for a restart. A latency change sets off two events,
        // Restart first and then LatencyChanged.
        constexpr std::uint32_t kRestartMask = BNK_VST3_RESTART_RELOAD_COMPONENT | BNK_VST3_RESTART_IO_CHANGED |
                                               BNK_VST3_RESTART_LATENCY_CHANGED;
        if (flags & kRestartMask) out.push_back({UnitEvent::Kind::Restart});
        if (flags & BNK_VST3_RESTART_LATENCY_CHANGED) out.push_back({UnitEvent::Kind::LatencyChanged});
        if (handler_->take_state_changed()) out.push_back({UnitEvent::Kind::StateDirty});
        if (view_ && frame_) {
            if (auto size = frame_->take_resize()) {
                UnitEvent ev;
                ev.kind = UnitEvent::Kind::EditorResize;
                ev.width = static_cast<std::uint32_t>(size->first);
                ev.height = static_cast<std::uint32_t>(size->second);
                out.push_back(ev);
            }
        }
    }

    // Reactivates the plug-in. It must be inactive while start calls setup_processing, so it is
    // switched off first; if start then fails, active_ stays false and the destructor will not
    // deactivate it again.
    Status activate() override {
        if (active_) {
            bnk_vst3_component* c = core_->component.get();
            (void)c->vtbl->set_active(c, 0);
            active_ = false;
        }
        return start();
    }

private:
    // Lowest byte first whatever the machine's byte order: 0x01020304 is written as 04 03 02 01.
    // read_u32 is the inverse.
    static void append_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
    static std::uint32_t read_u32(const std::uint8_t* p) {
        // Each byte is widened before the shift, as an int would overflow when a top byte of 128
        // or more is shifted by 24.
        return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
               (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
    }
    static UnitEvent param_event(std::uint32_t id, double value) {
        UnitEvent ev;
        ev.kind = UnitEvent::Kind::Param;
        ev.id = id;
        ev.value = value;
        return ev;
    }

    void find_controller() {
        bnk_vst3_component* c = core_->component.get();
        // Some plug-ins implement component and controller in one object. The query result is then
        // another reference to the same object, which needs no initialisation of its own.
        if (auto* self = query<bnk_vst3_edit_controller>(c, kIidEditController)) {
            controller_ = Ref<bnk_vst3_edit_controller>::adopt(self);
            separate_ = false;
            return;
        }
        std::uint8_t ccid[16] = {};
        // A plug-in may have no controller at all. controller_ then stays null, which the other
        // methods check for, and build still goes on.
        if (c->vtbl->get_controller_class_id(c, ccid) != BNK_VST3_OK) return;
        bnk_vst3_plugin_factory* f = module_->factory.get();
        void* obj = nullptr;
        if (f->vtbl->create_instance(f, ccid, kIidEditController.data(), &obj) != BNK_VST3_OK || !obj) return;
        controller_ = Ref<bnk_vst3_edit_controller>::adopt(static_cast<bnk_vst3_edit_controller*>(obj));
        separate_ = true;
        (void)controller_->vtbl->base.initialize(controller_.get(), unknown_of(context_.get()));
        auto a = Ref<bnk_vst3_connection_point>::adopt(query<bnk_vst3_connection_point>(c, kIidConnectionPoint));
        auto b = Ref<bnk_vst3_connection_point>::adopt(
            query<bnk_vst3_connection_point>(controller_.get(), kIidConnectionPoint));
        // The two halves are connected only if both offer a connection point. The members are
        // filled only then, so the destructor disconnects exactly what was connected.
        if (a && b) {
            (void)a->vtbl->connect(a.get(), b.get());
            (void)b->vtbl->connect(b.get(), a.get());
            component_point_ = std::move(a);
            controller_point_ = std::move(b);
        }
    }

    // The arrangement step: `arr` for bus 0, each other bus as it is.
    bool arrange(bnk_vst3_speaker_arrangement arr, std::int32_t n_in, std::int32_t n_out) {
        bnk_vst3_audio_processor* p = core_->processor.get();
        auto list = [&](std::int32_t dir, std::int32_t n) {
            std::vector<bnk_vst3_speaker_arrangement> out(static_cast<std::size_t>(n), arr);
            // VST3 sets all buses in one call, so the others are passed with their present
            // arrangement; one that cannot be read is passed as stereo.
            for (std::int32_t i = 1; i < n; ++i) {
                if (p->vtbl->get_bus_arrangement(p, dir, i, &out[static_cast<std::size_t>(i)]) != BNK_VST3_OK)
                    out[static_cast<std::size_t>(i)] = BNK_VST3_SPEAKER_STEREO;
            }
            return out;
        };
        auto ins = list(BNK_VST3_DIR_INPUT, n_in);
        auto outs = list(BNK_VST3_DIR_OUTPUT, n_out);
        return p->vtbl->set_bus_arrangements(p, ins.data(), n_in, outs.data(), n_out) == BNK_VST3_OK;
    }

    // Reads back what the plug-in really uses, which may differ from what arrange asked for.
    std::vector<std::uint32_t> channel_counts(std::int32_t dir, std::int32_t n) {
        bnk_vst3_audio_processor* p = core_->processor.get();
        std::vector<std::uint32_t> out;
        for (std::int32_t i = 0; i < n; ++i) {
            bnk_vst3_speaker_arrangement arr = 0;
            if (p->vtbl->get_bus_arrangement(p, dir, i, &arr) != BNK_VST3_OK) arr = BNK_VST3_SPEAKER_STEREO;
            // A speaker arrangement has one bit for each speaker, so the number of set bits is the
            // channel count: stereo, 0b11, gives 2. An arrangement of 0 counts as one channel.
            const auto bits = static_cast<std::uint32_t>(std::popcount(arr));
            out.push_back(arr == 0 ? 1 : std::min(bits, kMaxBusChannels));
        }
        return out;
    }

    // The activation procedure.
    Status start() {
        bnk_vst3_audio_processor* p = core_->processor.get();
        bnk_vst3_process_setup setup{BNK_VST3_REALTIME, BNK_VST3_SAMPLE32, static_cast<std::int32_t>(kBlock), 48000.0};
        if (p->vtbl->setup_processing(p, &setup) == BNK_VST3_OK) {
            max_block_ = kBlock;
        } else {
            // Second try for a plug-in that refuses 480. The figure is a maximum, so blocks of 480
            // frames still fit under it.
            setup = {BNK_VST3_REALTIME, BNK_VST3_SAMPLE32, 512, 48000.0};
            if (p->vtbl->setup_processing(p, &setup) != BNK_VST3_OK)
                return fail("the plugin refused 48 kHz with 480-frame blocks");
            max_block_ = 512;
        }
        bnk_vst3_component* c = core_->component.get();
        if (c->vtbl->set_active(c, 1) != BNK_VST3_OK) return fail("the plugin would not activate");
        // Set only after the plug-in has accepted, so that deactivation is always paired with a
        // successful activation.
        active_ = true;
        return {};
    }

    // Parameter ids need not match their positions, so the list is searched one by one. The caller
    // has to make sure controller_ is not null.
    std::optional<bnk_vst3_parameter_info> find_param(std::uint32_t id) {
        const std::int32_t n = controller_->vtbl->get_parameter_count(controller_.get());
        for (std::int32_t i = 0; i < n; ++i) {
            bnk_vst3_parameter_info info{};
            if (controller_->vtbl->get_parameter_info(controller_.get(), i, &info) == BNK_VST3_OK && info.id == id)
                return info;
        }
        return std::nullopt;
    }

    // With a value given, the text is produced for that value and the controller's current one is
    // not read; without it the controller is asked.
    ParamInfo describe(const bnk_vst3_parameter_info& info, std::optional<double> value = std::nullopt) {
        ParamInfo out;
        out.id = info.id;
        out.name = utf16_text(info.title, 128);
        out.units = utf16_text(info.units, 128);
        out.value = value ? *value : controller_->vtbl->get_param_normalized(controller_.get(), info.id);
        // One element longer than the 128 that VST3 uses for strings, and zeroed, so the text
        // stays terminated even if the plug-in fills all 128.
        bnk_vst3_char16 text[129] = {};
        if (controller_->vtbl->get_param_string_by_value(controller_.get(), info.id, out.value, text) == BNK_VST3_OK)
            out.text = utf16_text(text, 128);
        out.steps = info.step_count;
        out.default_value = info.default_normalized_value;
        out.automatable = info.flags & BNK_VST3_PARAM_CAN_AUTOMATE;
        out.read_only = info.flags & BNK_VST3_PARAM_IS_READ_ONLY;
        return out;
    }

    // Declared first and therefore released last among the members, as the plug-in objects held
    // below come from its factory.
    std::shared_ptr<Vst3Module> module_;
    Ref<HostContext> context_;
    std::shared_ptr<Core> core_;
    std::shared_ptr<Rings> rings_;
    Ref<EditHandler> handler_;
    Ref<bnk_vst3_edit_controller> controller_;
    Ref<bnk_vst3_connection_point> component_point_;
    Ref<bnk_vst3_connection_point> controller_point_;
    Ref<bnk_vst3_plug_view> view_;
    Ref<EditorFrame> frame_;
    std::uint32_t max_block_ = kBlock;
    // True when the controller is an object of its own, which then needs its own initialise,
    // terminate and state.
    bool separate_ = false;
    bool active_ = false;
};

// The audio side. Everything `process` touches is made here.
class Vst3Processor final : public PluginProcessor {
public:
    Vst3Processor(std::shared_ptr<Core> core, std::shared_ptr<Rings> rings, const Buses& buses)
        : core_(std::move(core)), rings_(std::move(rings)), silence_(kBlock, 0.0f), sink_(kBlock, 0.0f) {
        // Channel counts are read once here, after build has settled the layout; a later change of
        // arrangement is not picked up by this object.
        prepare(buses.inputs, in_);
        prepare(buses.outputs, out_);
        in_changes_ = ParamChangeList::create();
        out_changes_ = ParamChangeList::create();
    }

    // Called on an active plug-in, before the first block; stop_processing is its counterpart and
    // leaves the plug-in active.
    void start_processing() override {
        bnk_vst3_audio_processor* p = core_->processor.get();
        (void)p->vtbl->set_processing(p, 1);
    }
    void stop_processing() override {
        bnk_vst3_audio_processor* p = core_->processor.get();
        (void)p->vtbl->set_processing(p, 0);
    }

    // Waiting changes go in with a block of silence whose output is dropped. A block of no
    // samples, VST3's own way to carry only changes, is ignored by some plug-ins, which
    // would lose them, and left in the ring they would miss a state saved meanwhile.
    void flush_params() noexcept override {
        std::pair<std::uint32_t, double> e;
        // With nothing waiting no block is run, so the plug-in's own time does not advance without
        // need.
        if (!rings_->in->ring.peek(e)) return;
        // Refilled each time because process hands the plug-in writable pointers to its inputs,
        // and an earlier call may have written there.
        std::fill(silence_.begin(), silence_.end(), 0.0f);
        const float* in[1] = {silence_.data()};
        float* out[1] = {sink_.data()};
        // One call places no more than one block's worth of ids; the rest stays in the ring for
        // the next block or flush.
        process(in, 1, out, 1, kBlock);
    }

    // Runs one block: queued parameter changes in, audio through the plug-in, reported changes
    // out. frames must not exceed kBlock, the length of the scratch buffers behind every bus but
    // the first.
    void process(const float* const* inputs, std::size_t n_inputs, float* const* outputs, std::size_t n_outputs,
                 std::uint32_t frames) override {
        // An entry leaves the ring only once placed; past 64 ids the rest waits a block.
        ParamChangeList& in = *in_changes_;
        in.clear();
        std::pair<std::uint32_t, double> e;
        std::uint64_t taken = 0;
        while (rings_->in->ring.peek(e)) {
            // Several entries for one id collapse into the latest: (7, 0.2), (3, 0.5), (7, 0.9)
            // reach the plug-in as 7 = 0.9 and 3 = 0.5, with taken at 3.
            if (ParamPointQueue* q = in.find(e.first)) q->value = e.second;
            else if (!in.add(e.first, e.second)) break;
            rings_->in->ring.drop_front();
            ++taken;
        }
        // Otherwise the values the plug-in reported for the last block would be sent to the unit
        // again.
        out_changes_->clear();
        point(in_, const_cast<float* const*>(inputs), n_inputs);
        point(out_, outputs, n_outputs);
        bnk_vst3_process_data data{};
        data.process_mode = BNK_VST3_REALTIME;
        data.symbolic_sample_size = BNK_VST3_SAMPLE32;
        data.num_samples = static_cast<std::int32_t>(frames);
        data.num_inputs = static_cast<std::int32_t>(in_.records.size());
        data.num_outputs = static_cast<std::int32_t>(out_.records.size());
        data.inputs = in_.records.data();
        data.outputs = out_.records.data();
        data.input_parameter_changes = reinterpret_cast<bnk_vst3_parameter_changes*>(in_changes_.get());
        data.output_parameter_changes = reinterpret_cast<bnk_vst3_parameter_changes*>(out_changes_.get());
        bnk_vst3_audio_processor* p = core_->processor.get();
        (void)p->vtbl->process(p, &data);
        // Reported after the plug-in's process call and not when the entries leave the ring, so
        // the count never runs ahead of what the plug-in has been given.
        rings_->in->taken(taken);
        const ParamChangeList& out = *out_changes_;
        for (std::size_t i = 0; i < out.used; ++i) {
            // A queue the plug-in opened without adding a point holds no value to pass on.
            if (out.queues[i].points != 0) (void)rings_->out.push({out.queues[i].id, out.queues[i].value});
        }
    }

private:
    // Buffers and records for one direction. The records point into pointers, and those point into
    // scratch, so neither may be resized once prepare has run.
    struct Side {
        std::vector<std::vector<std::vector<float>>> scratch;  // per bus, per channel; none for bus 0
        std::vector<std::vector<float*>> pointers;              // per bus
        std::vector<bnk_vst3_audio_bus_buffers> records;
    };

    static void prepare(const std::vector<std::uint32_t>& counts, Side& side) {
        for (std::size_t b = 0; b < counts.size(); ++b) {
            // Bus 0 gets no scratch; its pointers start as null and are filled by point before
            // each block.
            side.scratch.emplace_back(b == 0 ? 0 : counts[b], std::vector<float>(kBlock, 0.0f));
            side.pointers.emplace_back(counts[b], nullptr);
            for (std::size_t k = 0; b != 0 && k < counts[b]; ++k) side.pointers[b][k] = side.scratch[b][k].data();
        }
        for (std::size_t b = 0; b < counts.size(); ++b) {
            bnk_vst3_audio_bus_buffers r{};
            r.num_channels = static_cast<std::int32_t>(counts[b]);
            r.silence_flags = 0;
            r.buffers.channel_buffers32 = side.pointers[b].data();
            side.records.push_back(r);
        }
    }

    // Bus 0's channels are the host's vectors; a plug-in may leave silence flags set.
    static void point(Side& side, float* const* host, std::size_t n_host) {
        for (auto& r : side.records) r.silence_flags = 0;
        if (side.pointers.empty() || n_host == 0) return;
        auto& chans = side.pointers[0];
        // If the plug-in has more channels than the host, the last host channel is repeated: a
        // mono input feeding a two-channel bus gives host[0] to both.
        for (std::size_t k = 0; k < chans.size(); ++k) chans[k] = host[std::min(k, n_host - 1)];
    }

    std::shared_ptr<Core> core_;
    std::shared_ptr<Rings> rings_;
    std::vector<float> silence_;  // a flush's input
    std::vector<float> sink_;     // a flush's output, dropped
    Side in_, out_;
    Ref<ParamChangeList> in_changes_;
    Ref<ParamChangeList> out_changes_;
};

}  // namespace

// Until the unit exists, each failure has to clean up by hand; from then on the unit's destructor
// does it. A component is terminated only if its initialize succeeded.
Result<LoadedPlugin> create_vst3_plugin(const std::shared_ptr<Vst3Module>& module, const Vst3Class& cls,
                                        unsigned channels) {
    auto context = HostContext::create();
    bnk_vst3_plugin_factory* f = module->factory.get();
    void* obj = nullptr;
    if (f->vtbl->create_instance(f, cls.cid.data(), kIidComponent.data(), &obj) != BNK_VST3_OK || !obj)
        return fail("the plugin would not create its component");
    auto component = Ref<bnk_vst3_component>::adopt(static_cast<bnk_vst3_component*>(obj));
    if (component->vtbl->base.initialize(component.get(), unknown_of(context.get())) != BNK_VST3_OK)
        return fail("the plugin's component would not initialise");
    auto processor =
        Ref<bnk_vst3_audio_processor>::adopt(query<bnk_vst3_audio_processor>(component.get(), kIidAudioProcessor));
    if (!processor) {
        (void)component->vtbl->base.terminate(component.get());
        return fail("not an audio effect (no IAudioProcessor)");
    }
    auto core = std::make_shared<Core>();
    core->component = std::move(component);
    core->processor = std::move(processor);
    // The context moves into the unit and so stays alive as long as the plug-in objects that were
    // initialised with it.
    auto unit = std::make_unique<Vst3Unit>(module, std::move(context), core);
    Buses buses;
    std::shared_ptr<Rings> rings;
    if (auto built = unit->build(channels, buses, rings); !built) return fail(built.error());  // torn down
    LoadedPlugin out;
    out.name = cls.name;
    out.vendor = cls.vendor;
    // Index 0 exists because build fails for a plug-in without an input or an output bus.
    out.inputs = buses.inputs[0];
    out.outputs = buses.outputs[0];
    out.processor = std::make_unique<Vst3Processor>(std::move(core), std::move(rings), buses);
    out.unit = std::move(unit);
    return out;
}

// Writes the 16 bytes in memory order as 32 uppercase hex digits; bytes AB 01 begin the text with
// "AB01". parse_uid reads it back.
std::string vst3_uid_text(const std::array<std::uint8_t, 16>& cid) {
    std::string out;
    for (std::uint8_t b : cid) out += fmt::format("{:02X}", b);
    return out;
}

namespace {

// Needs exactly 32 hex digits of either case and no braces or dashes. "AB" gives 10 * 16 + 11 =
// 171.
std::optional<std::array<std::uint8_t, 16>> parse_uid(const std::string& uid) {
    if (uid.size() != 32) return std::nullopt;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::array<std::uint8_t, 16> out{};
    for (std::size_t i = 0; i < 16; ++i) {
        const int hi = nibble(uid[2 * i]), lo = nibble(uid[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
    return out;
}

}  // namespace

// Entry point for loading by path and class id. The map is keyed by the path as written, so two
// spellings of one path count as two modules.
Result<LoadedPlugin> load_vst3_plugin(const std::string& path, const std::string& uid, unsigned channels) {
    // A module is opened once while instances of it live (its ModuleEntry runs once).
    static std::map<std::string, std::weak_ptr<Vst3Module>> opened;
    std::shared_ptr<Vst3Module> module;
    // The map keeps weak references, so it does not hold a module open; lock gives null once the
    // last user has gone, and the module is then opened afresh.
    if (auto it = opened.find(path); it != opened.end()) module = it->second.lock();
    if (!module) {
        auto m = open_vst3_module(path);
        if (!m) return fail(m.error());
        module = *m;
        opened[path] = module;
    }
    auto cid = parse_uid(uid);
    if (!cid) return fail("\"" + bnk::json::to_valid_utf8(uid) + "\" is not a VST3 class id");
    // The classes are listed again on each load, which confirms that the id still exists and
    // supplies the name and vendor for the result.
    for (const auto& c : list_vst3_classes(*module)) {
        if (c.cid == *cid) return create_vst3_plugin(module, c, channels);
    }
    return fail("the module no longer has that plugin");
}

// Serves the same RunLoop instance from which close_editor removes a closed editor's entries.
void serve_vst3_run_loop() { RunLoop::instance().serve(); }

}  // namespace bnk::plugins::host
