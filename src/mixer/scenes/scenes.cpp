/*
 * Keeps scenes as JSON files and carries them between disk, callers and the mixer. The record
 * descriptors drive both reading and writing, so the file, the text answer and the JSON tree share
 * one set of members. A name passes through scene_name and then path_of before a file is touched,
 * which makes load, save and delete agree on the file. Saving goes from name check to mixer
 * snapshot to capture_scene to the file; applying goes from the file to the mixer thread and then
 * to the speakers rack. Failures come back as Result or Status texts.
 */
#include "mixer/scenes/scenes.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <mutex>
#include <system_error>

#include "log/log.hpp"
#include "json/reader_map.hpp"
#include "json/reader_record.hpp"
#include "json/writer.hpp"
#include "mixer/read.hpp"
#include "mixer/state_json.hpp"
#include "mixer/text.hpp"
#include "platform/clock.hpp"
#include "settings_files/bad_entries.hpp"
#include "settings_files/files.hpp"
#include "settings_files/text.hpp"

namespace bnk::mixer {
// Defined with channels.json's reader.
const bnk::json::RecordDesc<AppAssign>& record_descriptor(std::type_identity<AppAssign>);
}  // namespace bnk::mixer

namespace bnk::mixer {

namespace bj = bnk::json;
namespace fs = std::filesystem;
using bj::Presence;
using nlohmann::json;

inline constexpr std::string_view kScenesLog = "brannock_lib::mixer::scenes";

// The table and the descriptor are local statics, built on the first call, so the returned
// reference stays valid for the rest of the program. The element count in the text is written by
// hand and has to follow the table when a field is added or removed; the same goes for the
// descriptors below.
const bj::RecordDesc<Slot>& record_descriptor(std::type_identity<Slot>) {
    static const bj::FieldDesc<Slot> fields[] = {
        bj::field<&Slot::key>("key", Presence::Required),
        bj::field<&Slot::kind>("kind", Presence::Required),
        bj::field<&Slot::path>("path", Presence::Required),
        bj::field<&Slot::uid>("uid", Presence::Required),
        bj::field<&Slot::name>("name", Presence::Defaulted),
        bj::field<&Slot::vendor>("vendor", Presence::Defaulted),
        bj::field<&Slot::bypass>("bypass", Presence::Defaulted),
        bj::field<&Slot::fold>("fold", Presence::Defaulted),
        bj::field<&Slot::state>("state", Presence::Defaulted, bj::Omit::WhenNone),
        bj::field<&Slot::disabled>("disabled", Presence::Defaulted, bj::Omit::WhenNone),
    };
    static const bj::RecordDesc<Slot> desc{"struct Slot", "struct Slot with 10 elements", [] { return Slot{}; }, fields};
    return desc;
}

const bj::RecordDesc<ScenePlugins>& record_descriptor(std::type_identity<ScenePlugins>) {
    static const bj::FieldDesc<ScenePlugins> fields[] = {
        bj::field<&ScenePlugins::bypass>("bypass", Presence::Defaulted),
        bj::field<&ScenePlugins::slots>("slots", Presence::Defaulted),
    };
    static const bj::RecordDesc<ScenePlugins> desc{"struct ScenePlugins", "struct ScenePlugins with 2 elements",
                                                   [] { return ScenePlugins{}; }, fields};
    return desc;
}

const bj::RecordDesc<SceneApp>& record_descriptor(std::type_identity<SceneApp>) {
    static const bj::FieldDesc<SceneApp> fields[] = {
        bj::field<&SceneApp::volume>("volume", Presence::Defaulted, bj::Omit::WhenNone),
        bj::field<&SceneApp::mute>("mute", Presence::Defaulted, bj::Omit::WhenNone),
        bj::field<&SceneApp::output>("output", Presence::Defaulted, bj::Omit::WhenNone),
        bj::field<&SceneApp::outputName>("outputName", Presence::Defaulted, bj::Omit::WhenNone),
    };
    static const bj::RecordDesc<SceneApp> desc{"struct SceneApp", "struct SceneApp with 4 elements",
                                               [] { return SceneApp{}; }, fields};
    return desc;
}

// A strip must state its id, volume and mute, while the two output members may be missing. Only
// outputName is marked to be omitted when it has no value; output is not.
const bj::RecordDesc<SceneChannel>& record_descriptor(std::type_identity<SceneChannel>) {
    static const bj::FieldDesc<SceneChannel> fields[] = {
        bj::field<&SceneChannel::id>("id", Presence::Required),
        bj::field<&SceneChannel::volume>("volume", Presence::Required),
        bj::field<&SceneChannel::mute>("mute", Presence::Required),
        bj::field<&SceneChannel::output>("output", Presence::Defaulted),
        bj::field<&SceneChannel::outputName>("outputName", Presence::Defaulted, bj::Omit::WhenNone),
    };
    static const bj::RecordDesc<SceneChannel> desc{"struct SceneChannel", "struct SceneChannel with 5 elements",
                                                   [] { return SceneChannel{}; }, fields};
    return desc;
}

const bj::RecordDesc<SceneChannels>& record_descriptor(std::type_identity<SceneChannels>) {
    static const bj::FieldDesc<SceneChannels> fields[] = {
        bj::field<&SceneChannels::strips>("strips", Presence::Defaulted),
        bj::field<&SceneChannels::apps>("apps", Presence::Defaulted),
        bj::field<&SceneChannels::chatMix>("chatMix", Presence::Defaulted),
    };
    static const bj::RecordDesc<SceneChannels> desc{"struct SceneChannels", "struct SceneChannels with 3 elements",
                                                    [] { return SceneChannels{}; }, fields};
    return desc;
}

// Only the name and the time are required, so a file without channels or plug-ins still reads. The
// members left empty then make the apply skip those parts.
const bj::RecordDesc<Scene>& record_descriptor(std::type_identity<Scene>) {
    static const bj::FieldDesc<Scene> fields[] = {
        bj::field<&Scene::name>("name", Presence::Required),
        bj::field<&Scene::savedAt>("savedAt", Presence::Required),
        bj::field<&Scene::output>("output", Presence::Defaulted, bj::Omit::WhenNone),
        bj::field<&Scene::outputName>("outputName", Presence::Defaulted, bj::Omit::WhenNone),
        bj::field<&Scene::apps>("apps", Presence::Defaulted),
        bj::field<&Scene::ducking>("ducking", Presence::Defaulted, bj::Omit::WhenNone),
        bj::field<&Scene::channels>("channels", Presence::Defaulted, bj::Omit::WhenNone),
        bj::field<&Scene::plugins>("plugins", Presence::Defaulted, bj::Omit::WhenNone),
    };
    static const bj::RecordDesc<Scene> desc{"struct Scene", "struct Scene with 8 elements", [] { return Scene{}; },
                                            fields};
    return desc;
}

namespace {

// Works with both the text writer and the tree writer, so the two forms of the list cannot drift
// apart. Only calls that both writers offer may be used here.
template <class W>
void write_infos(W& w, const std::vector<SceneInfo>& list) {
    w.begin_array();
    for (const auto& i : list) {
        w.begin_object();
        w.key("name").str(i.name);
        w.key("savedAt").str(i.savedAt);
        w.key("apps").u64(i.apps);
        w.key("outputName").opt_str(i.outputName);
        w.end_object();
    }
    w.end_array();
}

// scene_result_text writes the same members by hand; a member added here has to be added there
// too.
template <class W>
void write_result(W& w, const SceneApplyResult& r) {
    w.begin_object();
    w.key("state").value(serialize_mixer_status(r.state));
    w.key("applied").u64(r.applied);
    w.key("skipped").begin_array();
    for (const auto& t : r.skipped) w.str(t);
    w.end_array();
    w.key("errors").begin_array();
    for (const auto& t : r.errors) w.str(t);
    w.end_array();
    w.end_object();
}

// The name rule's sentences speak of a profile; here the thing is a scene.
std::string as_scene(std::string text) {
    // Moves on by 5, the length of "scene", so the search resumes right after the replacement.
    // "profile" is matched in lower case only.
    for (std::size_t at = 0; (at = text.find("profile", at)) != std::string::npos; at += 5) text.replace(at, 7, "scene");
    return text;
}

std::string no_scene(std::string_view name) { return fmt::format("no scene named \"{}\"", name); }

// Gives back the name as the rule returns it. path_of and the messages use that form, not the
// caller's raw text.
Result<std::string> scene_name(std::string_view name) {
    auto checked = settings::validate_profile_name(name);
    if (!checked) return fail(as_scene(checked.error()));
    return std::move(*checked);
}

// Tests the name alone, case included: "a.JSON" does not count, and a folder called "x.json"
// would.
bool is_scene_file(const fs::path& p) { return p.extension() == ".json"; }

// The folder's file of a checked name: its exact name, else one that differs only in
// letter case (names match as on a file system that ignores case).
fs::path path_of(const fs::path& folder, const std::string& checked) {
    // The ending is appended as text, so a name with a dot stays whole: "v1.2" gives "v1.2.json",
    // where replacing the extension would give "v1.json".
    const fs::path exact = folder / (checked + ".json");
    std::error_code ec;
    if (fs::exists(exact, ec)) return exact;
    const std::string wanted = lower_text(checked + ".json");
    // With "Game.json" on disk, asking for "game" finds it here. A folder that is missing or
    // cannot be read sets ec, the loop does not run or stops, and the exact path is the answer.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path p = it->path();
        if (is_scene_file(p) && lower_text(p.filename().string()) == wanted) return p;
    }
    // The file need not exist: a save uses this path to create it, and a load or delete then fails
    // on it.
    return exact;
}

// Used by the list, which only needs to know that a file did not read. load_scene does the two
// steps itself because it words the two failures differently.
Result<Scene> read_scene_file(const fs::path& path) {
    auto text = settings::read_utf8_file(path);
    if (!text) return fail(text.error());
    return read_scene_text(*text);
}

}  // namespace

Result<fs::path> scene_file_path(const fs::path& folder, std::string_view name) {
    auto checked = scene_name(name);
    if (!checked) return fail(checked.error());
    return path_of(folder, *checked);
}

Result<Scene> read_scene_text(std::string_view text) {
    auto r = bj::read_text_document<Scene>(text, [](bj::TextReader& t) { return bj::read_record_text(t, bj::descriptor_of<Scene>()); });
    if (!r) return fail(r.error().text());
    return std::move(*r);
}

std::string scene_file_text(const Scene& scene) { return bj::record_text(scene, bj::Layout::Pretty, 1024); }

std::string scene_answer_text(const Scene& scene) { return bj::record_text(scene, bj::Layout::Compact, 512); }

json scene_value(const Scene& scene) { return bj::record_tree(scene); }

std::string scene_info_text(const std::vector<SceneInfo>& list) {
    bj::Writer w(bj::Layout::Compact, 256);
    write_infos(w, list);
    return w.take();
}

json serialize_scene_info(const std::vector<SceneInfo>& list) {
    bj::TreeWriter w;
    write_infos(w, list);
    return w.take();
}

std::string scene_result_text(const SceneApplyResult& r) {
    // The state keeps its own key order: it is written by its text writer and the other
    // members follow it.
    bj::Writer rest(bj::Layout::Compact, 256);
    rest.begin_object();
    rest.key("applied").u64(r.applied);
    rest.key("skipped").begin_array();
    for (const auto& t : r.skipped) rest.str(t);
    rest.end_array();
    rest.key("errors").begin_array();
    for (const auto& t : r.errors) rest.str(t);
    rest.end_array();
    rest.end_object();
    // Joins two objects into one. The state and a comma come first, then rest without its opening
    // brace, as in {"state":...,"applied":2,"skipped":[],"errors":[]}. The closing brace of rest
    // ends the whole object, and since rest is never empty the comma always has a member after it.
    std::string out = "{\"state\":" + write_mixer_state(r.state) + ",";
    out += std::string_view(rest.text()).substr(1);
    return out;
}

json scene_result_value(const SceneApplyResult& r) {
    bj::TreeWriter w;
    write_result(w, r);
    return w.take();
}

Status write_scene_file(const fs::path& folder, const Scene& scene) {
    // Two saves of one scene share its temporary file: one at a time.
    static std::mutex writing;
    // The lock also covers the search for the path. If "Game" and "game" are saved at once for the
    // first time, the second save finds the first one's file instead of creating its own.
    std::lock_guard g(writing);
    auto path = scene_file_path(folder, scene.name);
    if (!path) return fail(path.error());
    std::error_code ec;
    // Returns false without an error when the folder is already there, so only ec tells of a
    // failure.
    fs::create_directories(folder, ec);
    if (ec) return fail(fmt::format("could not create {}: {}", settings::path_text(folder), ec.message()));
    return write_mixer_file(*path, scene_file_text(scene));
}

Result<Scene> load_scene(const fs::path& folder, std::string_view name) {
    auto checked = scene_name(name);
    if (!checked) return fail(checked.error());
    const fs::path path = path_of(folder, *checked);
    auto text = settings::read_utf8_file(path);
    // Whatever kept the file from being read, the caller gets the same no-scene text; a file that
    // reads but does not parse gets the parser's message below.
    if (!text) return fail(no_scene(*checked));
    auto scene = read_scene_text(*text);
    if (!scene) return fail(fmt::format("scene \"{}\" is not valid: {}", *checked, scene.error()));
    return scene;
}

Status delete_scene(const fs::path& folder, std::string_view name) {
    auto checked = scene_name(name);
    if (!checked) return fail(checked.error());
    std::error_code ec;
    // Removing an absent file returns false without setting ec, so the result has to be tested as
    // well as the error.
    if (!fs::remove(path_of(folder, *checked), ec) || ec) return fail(no_scene(*checked));
    return {};
}

Result<std::vector<SceneInfo>> list_scenes(const fs::path& folder) {
    std::vector<SceneInfo> out;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) {
        // A missing folder means an empty list, not a failure; write_scene_file creates the folder
        // on a save.
        if (ec == std::errc::no_such_file_or_directory) return out;
        return fail(fmt::format("could not read {}: {}", settings::path_text(folder), ec.message()));
    }
    // One line for all the files that do not read: a few named, the rest counted.
    settings::BadEntries skipped;
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        // An error in the middle of the walk ends it, and the scenes read so far are still
        // returned.
        if (ec) break;
        const fs::path p = it->path();
        if (!is_scene_file(p)) continue;
        auto scene = read_scene_file(p);
        if (!scene) {
            skipped.add(settings::path_text(p));
            continue;
        }
        // The name comes from inside the file, not from the file's own name.
        out.push_back(SceneInfo{scene->name, scene->savedAt, scene->outputName, scene->apps.size()});
    }
    if (!skipped.empty())
        log::warn(kScenesLog, "scene file{} {} {} not valid, skipped", skipped.count() == 1 ? "" : "s",
                  skipped.text(", "), skipped.count() == 1 ? "is" : "are");
    // Pairs each lower-cased name with its index, so the text is converted once per scene and not
    // in each comparison. Equal keys keep the order in which the folder gave them.
    std::vector<std::pair<std::string, std::size_t>> keys;
    for (std::size_t i = 0; i < out.size(); ++i) keys.emplace_back(lower_text(out[i].name), i);
    std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<SceneInfo> sorted;
    // Each index occurs once in keys, so no element is moved from twice.
    for (const auto& k : keys) sorted.push_back(std::move(out[k.second]));
    return sorted;
}

// Works on the snapshot alone and asks the mixer nothing. The plug-ins stay empty here; save_scene
// adds them.
Scene capture_scene(const MixerSnapshot& s, std::string name, std::string saved_at) {
    Scene scene;
    scene.name = trim_text(name);
    scene.savedAt = std::move(saved_at);
    for (const MixerApp& a : s.apps) {
        // A pinned row added by build_mixer_snapshot has only its name and key filled in, so there
        // are no levels worth saving.
        if (a.state == "pinned") continue;
        if (!a.touched && !(a.duckedDb > 0.0f)) continue;
        SceneApp app;
        // For a ducked app build_mixer_snapshot has already put the user's volume here, so the
        // scene does not store the lowered level.
        app.volume = a.volume;
        app.mute = a.mute;
        // Any other target leaves the output empty, and plan_apps then does not touch the app's
        // routing.
        if (a.output.target == "default") app.output = "default";
        else if (a.output.target == "endpoint") app.output = a.output.endpointId;
        app.outputName = a.output.endpointName;
        scene.apps[a.exe] = std::move(app);
    }
    if (s.output) {
        // An output that has vanished is saved as following the default, never as the
        // default's id of this moment.
        auto ep = std::find_if(s.endpoints.begin(), s.endpoints.end(),
                               [&](const SnapshotEndpoint& e) { return e.id == *s.output; });
        if (ep != s.endpoints.end()) {
            scene.output = ep->id;
            scene.outputName = ep->name;
        }
    }
    scene.ducking = s.duckingEnabled;
    SceneChannels ch;
    for (const Channel& c : s.channels.channels) {
        SceneChannel strip{c.id, c.volume, c.mute, c.output, std::nullopt};
        // A strip keeps the id of an output that has vanished and lacks only its name. On apply,
        // the skipped line then shows the id in place of the name.
        if (c.output) {
            auto ep = std::find_if(s.endpoints.begin(), s.endpoints.end(),
                                   [&](const SnapshotEndpoint& e) { return e.id == *c.output; });
            if (ep != s.endpoints.end()) strip.outputName = ep->name;
        }
        ch.strips.push_back(std::move(strip));
    }
    // Takes the whole assignment map, including apps that the loop above left out.
    ch.apps = s.channels.apps;
    ch.chatMix = s.channels.chatMix;
    scene.channels = std::move(ch);
    return scene;
}

Result<Scene> save_scene(MixerShared& shared, std::string_view name) {
    // A bad name ends the save before the mixer or the plug-in host is asked anything.
    auto path = scene_file_path(shared.paths().scenes, name);
    if (!path) return fail(path.error());
    auto snap = mixer_request(shared, req::Refresh{});
    if (!snap) return fail(snap.error());
    Scene scene = capture_scene(*snap, std::string(name), settings::utc_rfc3339(shared.clock().system_now()));
    // An empty rack is not stored. The scene then has no plug-ins member, and applying it leaves
    // the rack as it is.
    if (auto rack = shared.speakers_rack(); rack.available()) {
        ScenePlugins plugins = rack.read();
        if (!plugins.slots.empty()) scene.plugins = std::move(plugins);
    }
    if (auto w = write_scene_file(shared.paths().scenes, scene); !w) return fail(w.error());
    return scene;
}

// An error is returned only when the scene does not load or the mixer gives no usable answer.
// Steps that failed come back in the result's errors beside those that worked.
Result<SceneApplyResult> apply_scene(MixerShared& shared, std::string_view name) {
    auto scene = load_scene(shared.paths().scenes, name);
    if (!scene) return fail(scene.error());
    // Announced before the mixer is asked, so the selection shows even when it fails.
    shared.announce_scene(scene->name);
    // Copied before the next line moves the scene into the request; reading it from the scene
    // afterwards would find a moved-from value.
    std::optional<ScenePlugins> plugins = scene->plugins;
    auto reply = mixer_thread_call(shared, req::ApplyScene{std::make_shared<const Scene>(std::move(*scene))});
    if (!reply) return fail(reply.error());
    SceneApplyResult out;
    if (auto* a = std::get_if<reply::SceneApplied>(&*reply)) {
        out.state = std::move(a->snapshot);
        out.applied = a->applied;
        out.skipped = std::move(a->skipped);
        out.errors = std::move(a->errors);
    } else if (auto* s = std::get_if<reply::State>(&*reply)) {
        // This answer has a snapshot but no step report, so applied stays 0 and both lists stay
        // empty.
        out.state = std::move(s->snapshot);
    } else {
        // std::get throws on any other type, so a further reply type for this request needs its
        // own branch above.
        return fail(std::get<reply::Error>(*reply).text);
    }
    // Runs only after the mixer has answered without an error. The rack is replaced as a whole and
    // counts as one change, however many slots it holds; a failure joins the errors and does not
    // undo the mixer's steps.
    if (auto rack = shared.speakers_rack(); rack.available() && plugins) {
        if (auto r = rack.replace(*plugins); r) ++out.applied;
        else out.errors.push_back("Speakers plugins: " + r.error());
    }
    return out;
}

}  // namespace bnk::mixer
