/*
 * Switches the default capture endpoint for three roles at once and keeps a small JSON record that
 * lets the earlier defaults be put back. A change resolves the target against the current capture
 * list, saves the originals if none are recorded, switches the roles, saves the choice and then
 * reads the status back from the audio system. Record writes here happen under one process-wide
 * mutex, and each reloads the file first. The commands at the end run this work as blocking tasks
 * and answer with the status as JSON text, while the control API takes the same status as a tree.
 */
#include "defaultmic/defaultmic.hpp"

#include <nlohmann/json.hpp>

#include <mutex>

#include "platform/devices.hpp"
#include "platform/device_names.hpp"
#include "log/log.hpp"
#include "engine/output/cells.hpp"
#include "json/reader_record.hpp"
#include "json/tree.hpp"
#include "json/writer.hpp"
#include "mixer/apps/apps.hpp"
#include "mixer/text.hpp"
#include "platform/audio.hpp"
#include "platform/platform.hpp"
#include "settings_files/files.hpp"
#include "settings_files/lenient.hpp"
#include "settings_files/paths.hpp"
#include "shell/app.hpp"
#include "shell/args.hpp"
#include "shell/handler.hpp"
#include "soundboard/library.hpp"

namespace bnk::defaultmic {

namespace bj = bnk::json;
using platform::Flow;
using platform::Role;

const bj::RecordDesc<Endpoint>& record_descriptor(std::type_identity<Endpoint>) {
    static const bj::FieldDesc<Endpoint> fields[] = {
        bj::field<&Endpoint::id>("id", bj::Presence::Required),
        bj::field<&Endpoint::name>("name", bj::Presence::Required),
    };
    static const bj::RecordDesc<Endpoint> desc{"struct Endpoint", "struct Endpoint with 2 elements",
                                               [] { return Endpoint{}; }, fields};
    return desc;
}

const bj::RecordDesc<ChosenMic>& record_descriptor(std::type_identity<ChosenMic>) {
    static const bj::FieldDesc<ChosenMic> fields[] = {
        bj::field<&ChosenMic::target>("target", bj::Presence::Required),
        bj::field<&ChosenMic::id>("id", bj::Presence::Required),
        bj::field<&ChosenMic::name>("name", bj::Presence::Required),
        bj::field<&ChosenMic::chosenAt>("chosenAt", bj::Presence::Required),
    };
    static const bj::RecordDesc<ChosenMic> desc{"struct ChosenMic", "struct ChosenMic with 4 elements",
                                                [] { return ChosenMic{}; }, fields};
    return desc;
}

// A role without a default device is a normal state, stored as null, so the members here are
// Defaulted where those of Endpoint are Required.
const bj::RecordDesc<Originals>& record_descriptor(std::type_identity<Originals>) {
    static const bj::FieldDesc<Originals> fields[] = {
        bj::field<&Originals::recordedAt>("recordedAt", bj::Presence::Defaulted),
        bj::field<&Originals::console>("console", bj::Presence::Defaulted),
        bj::field<&Originals::multimedia>("multimedia", bj::Presence::Defaulted),
        bj::field<&Originals::communications>("communications", bj::Presence::Defaulted),
    };
    static const bj::RecordDesc<Originals> desc{"struct Originals", "", [] { return Originals{}; }, fields};
    return desc;
}

const bj::RecordDesc<SystemDefaults>& record_descriptor(std::type_identity<SystemDefaults>) {
    static const bj::FieldDesc<SystemDefaults> fields[] = {
        bj::field<&SystemDefaults::chosen>("chosen", bj::Presence::Defaulted),
        bj::field<&SystemDefaults::originals>("originals", bj::Presence::Defaulted),
    };
    static const bj::RecordDesc<SystemDefaults> desc{"struct SystemDefaults", "", [] { return SystemDefaults{}; },
                                                     fields};
    return desc;
}

// The member names come from the descriptor, so a member added to SystemDefaults reaches the
// start-up check without a second list to update. The file name, however, is written again in
// system_defaults_path and the two must agree.
settings::RecordFile system_defaults_record_file() {
    return {"system-defaults.json", bnk::json::field_keys(record_descriptor(std::type_identity<SystemDefaults>{}))};
}

namespace {

// Looked up through find_endpoint_by_name, so a device whose name merely starts with this text, in
// any case, is also accepted when no exact match exists.
constexpr std::string_view kBeacnMic = "Microphone (BEACN Mic)";

// The mutex is not recursive: code that holds it, including a callback given to
// update_system_defaults, must not call anything that takes it again.
std::mutex& file_lock() {
    static std::mutex m;
    return m;
}

template <class W>
void write_endpoint(W& w, const std::optional<Endpoint>& e) {
    bj::Codec<std::optional<Endpoint>>::write(w, e);
}

// One template serves both the text writer and the tree writer, which keeps the two forms of the
// status identical in keys and order.
template <class W>
void write_status(W& w, const DefaultMicStatus& s) {
    w.begin_object();
    w.key("console");
    write_endpoint(w, s.console);
    w.key("multimedia");
    write_endpoint(w, s.multimedia);
    w.key("communications");
    write_endpoint(w, s.communications);
    w.key("brannock");
    write_endpoint(w, s.brannock);
    w.key("beacn");
    write_endpoint(w, s.beacn);
    w.key("isBrannock").boolean(s.isBrannock);
    w.end_object();
}

// Keeps the order of the platform's list, which matters because find_endpoint_by_name returns the
// first match.
Result<std::vector<Endpoint>> capture_list(platform::AudioSystem& audio) {
    auto list = platform::list_capture_devices(audio);
    if (!list) return fail(list.error());
    std::vector<Endpoint> out;
    out.reserve(list->size());
    for (auto& d : *list) out.push_back({std::move(d.id), std::move(d.name)});
    return out;
}

// The caller must already hold file_lock(), from before it loaded the record, or a change written
// in between would be overwritten.
Status write_locked(const std::filesystem::path& path, const SystemDefaults& d) {
    return settings::write_json_text_atomically(path, serialize_system_defaults(d));
}

std::string not_installed_text() {
    // Brannock makes its virtual microphone on the sound server itself: nothing to install.
    return "Brannock's virtual microphone is missing from the sound server. Brannock adds it when it starts: start "
           "Brannock again and try again.";
}

}  // namespace

Result<SystemDefaults> read_system_defaults(const nlohmann::json& value) {
    auto r = bj::read_record_value(value, bj::descriptor_of<SystemDefaults>());
    if (!r) return fail(r.error().text());
    return std::move(*r);
}

std::string serialize_system_defaults(const SystemDefaults& d) { return bj::record_text(d, bj::Layout::Pretty, 512); }

Result<std::filesystem::path> system_defaults_path() {
    auto dir = settings::app_data_dir();
    if (!dir) return fail("no application data folder");
    return *dir / "system-defaults.json";
}

SystemDefaults lenient_load_system_defaults(const std::filesystem::path& path) {
    // A damaged role must not cost the roles recorded beside it: the originals are what
    // lets the user's defaults be put back.
    return settings::load_lenient<SystemDefaults>(path, {}, [](SystemDefaults& d, std::string_view t) {
        // If the normal load kept the originals there is nothing to rescue. Otherwise the text is
        // parsed again and the originals are read member by member, so that one bad role becomes
        // null and the others survive.
        if (d.originals) return;
        t = settings::skip_byte_order_marks(t);
        // Only called once the loader has read this text, nesting limit included.
        const auto v = nlohmann::json::parse(t, nullptr, false);
        // With exceptions turned off, a failed parse gives a discarded value, which is not an
        // object and so ends here too.
        if (!v.is_object()) return;
        const auto it = v.find("originals");
        if (it == v.end() || !it->is_object()) return;
        auto kept = settings::read_lenient<Originals>(it->dump());
        if (!kept) return;
        const Originals& o = kept->record;
        // An originals object that yields neither a role nor a time stays null. Were it kept as an
        // empty record, set_default_mic would take the originals as already saved and never record
        // the real ones.
        if (o.console || o.multimedia || o.communications || !o.recordedAt.empty()) d.originals = o;
    });
}

SystemDefaults lenient_load_system_defaults() {
    auto path = system_defaults_path();
    if (!path) return {};
    return lenient_load_system_defaults(*path);
}

// The load happens inside the lock, so `change` sees the latest record. The record is written back
// even when `change` leaves it as it was.
Status update_system_defaults(const std::function<void(SystemDefaults&)>& change) {
    auto path = system_defaults_path();
    if (!path) return fail(path.error());
    std::lock_guard g(file_lock());
    SystemDefaults d = lenient_load_system_defaults(*path);
    change(d);
    return write_locked(*path, d);
}

Result<std::shared_ptr<platform::DeviceEnumerator>> open_device_enumerator(platform::AudioSystem& audio) {
    auto en = audio.create_enumerator();
    if (!en) return fail("Could not open the audio device enumerator: " + en.error().describe());
    // A successful result can still hold a null pointer; turning that into an error lets callers
    // dereference the enumerator without a check of their own.
    if (!*en) return fail("Could not open the audio device enumerator: no object");
    return *en;
}

// A failed query and a role with no default both give nullopt, so the status shows them alike. A
// default that is not in `captures` is still reported, with its id standing in for the name.
std::optional<Endpoint> default_capture_endpoint_id(platform::DeviceEnumerator& en, Role role,
                                                    const std::vector<Endpoint>& captures) {
    auto d = en.default_endpoint(Flow::Capture, role);
    if (!d || !*d) return std::nullopt;
    auto id = (*d)->id();
    if (!id) return std::nullopt;
    for (const auto& c : captures)
        if (c.id == *id) return Endpoint{*id, c.name};
    return Endpoint{*id, *id};
}

// The safe-mode flag is read on each call, so the same list can give a different microphone after
// the mode changes.
std::optional<Endpoint> find_capture_endpoint_by_names(const std::vector<Endpoint>& captures) {
    std::vector<platform::DeviceEntry> entries;
    entries.reserve(captures.size());
    for (const auto& c : captures) entries.push_back({c.id, c.name, "capture", false});
    auto found = platform::find_virtual_mic_endpoint(entries, engine::output::anticheat_safe_mode_active.load());
    if (!found) return std::nullopt;
    return Endpoint{found->id, found->name};
}

std::optional<Endpoint> find_endpoint_by_name(const std::vector<Endpoint>& captures, std::string_view text) {
    const std::string wanted = mixer::trim_text(text);
    // A blank text would be the start of every name.
    if (wanted.empty()) return std::nullopt;
    // The whole list is searched for an exact match before prefixes are tried. With "Mic 2" listed
    // ahead of "Mic", the text "Mic" therefore finds "Mic", whereas "mic" matches neither exactly
    // and finds "Mic 2", the first name with that start.
    for (const auto& c : captures)
        if (c.id == wanted || c.name == wanted) return c;
    const std::string lower = mixer::lower_text(wanted);
    for (const auto& c : captures)
        if (mixer::lower_text(c.name).starts_with(lower)) return c;
    return std::nullopt;
}

// Fails only when the enumerator or the capture list cannot be had; a missing device just leaves
// its member empty.
Result<DefaultMicStatus> default_mic_status(platform::AudioSystem& audio) {
    auto en = open_device_enumerator(audio);
    if (!en) return fail(en.error());
    auto captures = capture_list(audio);
    if (!captures) return fail(captures.error());
    DefaultMicStatus s;
    s.console = default_capture_endpoint_id(**en, Role::Console, *captures);
    s.multimedia = default_capture_endpoint_id(**en, Role::Multimedia, *captures);
    s.communications = default_capture_endpoint_id(**en, Role::Communications, *captures);
    s.brannock = find_capture_endpoint_by_names(*captures);
    s.beacn = find_endpoint_by_name(*captures, kBeacnMic);
    // The presence tests come first because the comparisons dereference each optional. All three
    // roles must match: with console and multimedia on the virtual microphone but communications
    // on a headset, the result is false.
    s.isBrannock = s.brannock && s.console && s.multimedia && s.communications && s.console->id == s.brannock->id &&
                   s.multimedia->id == s.brannock->id && s.communications->id == s.brannock->id;
    return s;
}

// A missing data folder is passed on as "no path" instead of failing the call, so the microphone
// can still be changed without a record.
Result<DefaultMicStatus> set_default_mic(platform::AudioSystem& audio, std::string_view target) {
    auto path = system_defaults_path();
    return set_default_mic(audio, target, path ? std::optional(*path) : std::nullopt);
}

Result<DefaultMicStatus> set_default_mic(platform::AudioSystem& audio, std::string_view target,
                                         const std::optional<std::filesystem::path>& path) {
    auto captures = capture_list(audio);
    if (!captures) return fail(captures.error());
    std::optional<Endpoint> endpoint;
    // The two keywords are compared exactly. Other text, such as "Beacn" with a capital, goes to
    // the general search by id or name.
    if (target == "beacn") {
        endpoint = find_endpoint_by_name(*captures, kBeacnMic);
        if (!endpoint) return fail("The BEACN Mic is not connected.");
    } else if (target == "brannock") {
        endpoint = find_capture_endpoint_by_names(*captures);
        if (!endpoint) return fail(not_installed_text());
    } else {
        endpoint = find_endpoint_by_name(*captures, target);
        if (!endpoint) return fail("That capture device was not found.");
    }

    // The user's defaults are on disk before anything changes, once; when they cannot be
    // written the change is not made, so they can always be put back.
    {
        std::lock_guard g(file_lock());
        // The originals are recorded only while none are stored. Going from A to B and then to C
        // keeps A as the original, because the second call finds the record and leaves it alone.
        // Reading the status under the lock cannot deadlock, since default_mic_status does not
        // take it.
        SystemDefaults d = path ? lenient_load_system_defaults(*path) : SystemDefaults{};
        if (!d.originals) {
            auto before = default_mic_status(audio);
            if (!before) {
                log::warn(kDefaultMicLog, "could not record the original default microphone: {}", before.error());
            } else if (path) {
                d.originals = Originals{soundboard::now_utc_parts(), before->console, before->multimedia,
                                        before->communications};
                if (auto w = write_locked(*path, d); !w) return fail(w.error());
            }
            // Without an application data folder there is nowhere to keep a record: the
            // change still goes ahead.
        }
    }

    // The file lock is not held during the switch. If the switch fails, the originals saved above
    // stay on disk and the chosen microphone is not updated.
    if (auto r = mixer::set_system_default_endpoint(audio, endpoint->id, endpoint->name,
                                                    {Role::Console, Role::Multimedia, Role::Communications});
        !r)
        return fail(r.error());
    log::info(kDefaultMicLog, "default microphone set to \"{}\" ({})", endpoint->name, endpoint->id);

    // The choice is a memory only: the change is made whether or not it is written.
    if (path) {
        std::lock_guard g(file_lock());
        // Loaded again because the lock was released in between: writing back the earlier copy
        // could undo another writer's change.
        SystemDefaults d = lenient_load_system_defaults(*path);
        d.chosen = ChosenMic{std::string(target), endpoint->id, endpoint->name, soundboard::now_utc_parts()};
        (void)write_locked(*path, d);
    }
    // Queried afresh, so the answer shows the defaults the system now reports and not merely the
    // ones requested.
    return default_mic_status(audio);
}

std::string default_mic_status_json(const DefaultMicStatus& s) {
    bj::Writer w;
    write_status(w, s);
    return w.take();
}

nlohmann::json serialize_default_mic_state(const DefaultMicStatus& s) {
    bj::TreeWriter w;
    write_status(w, s);
    return w.take();
}

// ---- the module ----

namespace {

using shell::App;
using shell::InvokeRequest;

// The commands return at once on null without answering, so the refusal has to be given through
// `req` here.
std::shared_ptr<DefaultMicModule> need_module(App& app, InvokeRequest& req) { return shell::state_or_refuse<DefaultMicModule>(app, req); }

void run_blocking(App& app, InvokeRequest&& req, std::function<void(InvokeRequest&)> body) {
    shell::run_blocking(app, std::move(req), "default microphone task", std::move(body));
}

void answer(InvokeRequest& r, const Result<DefaultMicStatus>& s) {
    if (s) r.reply.resolve_json(default_mic_status_json(*s));
    else r.reply.reject(s.error());
}

}  // namespace

// Must run before the commands or publish_api_parts can find the module, since they look it up in
// the app's state.
void start_module(App& app, std::shared_ptr<platform::Platform> platform) {
    app.manage(std::make_shared<DefaultMicModule>(DefaultMicModule{std::move(platform)}));
}

void defaultmic_get(App& app, InvokeRequest&& req) {
    auto m = need_module(app, req);
    if (!m) return;
    // The task captures the shared pointer, which keeps the module and its platform alive until
    // the answer has been given.
    run_blocking(app, std::move(req), [m](InvokeRequest& r) { answer(r, default_mic_status(m->platform->audio())); });
}

void defaultmic_set(App& app, InvokeRequest&& req) {
    auto m = need_module(app, req);
    if (!m) return;
    // The argument is read before `req` is moved into the task, so a missing or wrong one is
    // refused without starting any blocking work.
    auto target = shell::arg<std::string>(req, "target");
    if (!target) return (void)req.reply.reject(target.error());
    run_blocking(app, std::move(req), [m, target = std::move(*target)](InvokeRequest& r) {
        answer(r, set_default_mic(m->platform->audio(), target));
    });
}

}  // namespace bnk::defaultmic

nlohmann::json bnk::settings::JsonRecord<bnk::defaultmic::SystemDefaults>::to_value(
    const bnk::defaultmic::SystemDefaults& d) {
    return bnk::json::record_tree(d);
}

nlohmann::json bnk::settings::JsonRecord<bnk::defaultmic::Originals>::to_value(const bnk::defaultmic::Originals& o) {
    return bnk::json::record_tree(o);
}

// The strict reader for the originals alone. The rescue in lenient_load_system_defaults reads this
// type through read_lenient, apart from the record that encloses it.
bnk::Result<bnk::defaultmic::Originals> bnk::settings::JsonRecord<bnk::defaultmic::Originals>::read_value(
    const nlohmann::json& v) {
    auto r = bnk::json::read_record_value(v, bnk::json::descriptor_of<bnk::defaultmic::Originals>());
    if (!r) return bnk::fail(r.error().text());
    return std::move(*r);
}
