/*
 * Gathers takes, jobs, curve names, recogniser status and stem model readiness into one TakesState
 * and writes it as JSON. takes_state_json fills the struct and write_json turns it into text, with
 * helpers for the nested objects. Two replaceable source functions sit behind a mutex in one
 * shared object: the setters store them, and takes_state_json copies them out before calling them.
 * Separately, takes_status_json cuts a jobs value down to a short form, and takes_jobs_json feeds
 * it the live queue.
 */
#include "takes/state.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <mutex>

#include "assistant/curves.hpp"
#include "assistant/library.hpp"
#include "json/writer.hpp"

namespace bnk::takes {

namespace {

struct Sources {
    std::mutex m;
    std::function<std::vector<std::string>()> curves;
    std::function<bool()> spleeter;
};

// Built on first use, so a setter called during another module's static initialisation finds it
// ready.
Sources& sources() {
    static Sources s;
    return s;
}

void write_take(json::Writer& w, const TakeEntry& t) {
    w.begin_object();
    w.key("id").str(t.id);
    w.key("kind").str(t.kind);
    w.key("name").str(t.name);
    w.key("main").str(t.main);
    w.key("folder").str(t.folder);
    w.key("durationS").f64(t.durationS);
    w.key("tracks").u64(t.tracks);
    w.key("multitrack").boolean(t.multitrack);
    w.key("hasVod").boolean(t.hasVod);
    w.key("busy").boolean(t.busy);
    w.key("transcript").boolean(t.transcript);
    w.key("outputs").begin_array();
    for (const auto& o : t.outputs) w.begin_object().key("kind").str(o.kind).key("name").str(o.name).key("path").str(o.path).end_object();
    w.end_array();
    w.key("modifiedMs").u64(t.modifiedMs);
    w.end_object();
}

void write_whisper(json::Writer& w, const WhisperStatus& s) {
    w.begin_object();
    w.key("runtimeInstalled").boolean(s.runtimeInstalled);
    w.key("runtimePath");
    // An empty path or origin becomes null, so a reader can tell "none" from a text; the version
    // below is written as it is, even when empty.
    if (s.runtimePath.empty()) w.null();
    else w.str(s.runtimePath);
    w.key("runtimeOrigin");
    if (s.runtimeOrigin.empty()) w.null();
    else w.str(s.runtimeOrigin);
    w.key("runtimeVersion").str(s.runtimeVersion);
    w.key("runtimeBytes").u64(s.runtimeBytes);
    w.key("models").begin_array();
    for (const auto& m : s.models) {
        w.begin_object();
        w.key("id").str(m.id);
        w.key("bytes").u64(m.bytes);
        w.key("multilingual").boolean(m.multilingual);
        w.key("installed").boolean(m.installed);
        w.key("note").str(m.note);
        w.end_object();
    }
    w.end_array();
    w.key("licence").str(s.licence);
    w.end_object();
}

// A missing key and a job that is not an object both give null, so the caller can set its keys
// without testing for them.
nlohmann::json copy_key(const nlohmann::json& job, const char* key) {
    if (!job.is_object()) return nullptr;
    auto it = job.find(key);
    return it == job.end() ? nlohmann::json(nullptr) : *it;
}

}  // namespace

// Takes effect at the next takes_state_json call. One already under way has its own copy and may
// still call the old source after this returns, so what that source uses must live on until then.
// An empty function brings back the library's names.
void set_curve_names_source(std::function<std::vector<std::string>()> source) {
    std::lock_guard g(sources().m);
    sources().curves = std::move(source);
}

void set_spleeter_ready_source(std::function<bool()> source) {
    std::lock_guard g(sources().m);
    sources().spleeter = std::move(source);
}

std::string TakesState::write_json() const {
    json::Writer w(json::Layout::Compact, 1024 + takes.size() * 400);
    w.begin_object();
    w.key("takes").begin_array();
    for (const auto& t : takes) write_take(w, t);
    w.end_array();
    w.key("jobs");
    write_jobs(w, jobs);
    w.key("targets").begin_array();
    for (const auto& t : MASTER_TARGETS) {
        w.begin_object();
        w.key("id").str(t.id);
        w.key("label").str(t.label);
        w.key("lufs").f32(t.lufs);
        w.key("ceilingDb").f32(t.ceiling);
        w.key("mono").boolean(t.mono);
        w.end_object();
    }
    w.end_array();
    w.key("curves").begin_array();
    for (const auto& c : curves) w.str(c);
    w.end_array();
    w.key("whisper");
    write_whisper(w, whisper);
    w.key("spleeter").boolean(spleeter);
    w.key("error").null();
    w.end_object();
    return w.take();
}

std::string whisper_state_json() {
    json::Writer w;
    write_whisper(w, whisper_status());
    return w.take();
}

TakesState takes_state_json(const JobQueue& queue) {
    std::function<std::vector<std::string>()> curves;
    std::function<bool()> spleeter;
    {
        // Only the copying happens under the lock. The sources run after its release, so a slow
        // one holds up no setter, and one that calls a setter does not deadlock.
        std::lock_guard g(sources().m);
        curves = sources().curves;
        spleeter = sources().spleeter;
    }
    TakesState s;
    s.takes = recordings_list();
    s.jobs = queue.list();
    if (curves) {
        s.curves = curves();
    } else {
        // The library is read from its file, as mastering reads it: the names are the
        // curves a master job can be asked for.
        const auto library = assistant::load_assistant_library();
        for (const auto& c : assistant::list_target_curves(library.profiles)) s.curves.push_back(c.name);
    }
    s.whisper = whisper_status();
    // The first test keeps an unset source from being called, which would throw
    // std::bad_function_call.
    s.spleeter = spleeter && spleeter();
    return s;
}

nlohmann::json takes_status_json(const nlohmann::json& payload) {
    nlohmann::json out = {{"running", false}, {"jobs", nlohmann::json::array()}};
    if (!payload.is_object()) return out;
    auto list = payload.find("jobs");
    if (list == payload.end() || !list->is_array()) return out;
    bool running = false;
    for (const auto& job : *list) {
        nlohmann::json j = nlohmann::json::object();
        for (const char* key : {"id", "kind", "take", "label", "state", "step", "error"}) j[key] = copy_key(job, key);
        const auto p = copy_key(job, "progress");
        j["progress"] = nullptr;
        if (p.is_number()) {
            // 0.4567 becomes 46 and then 0.46. JSON has no infinity or NaN, so progress stays null
            // for them, as it does for a value that is not a number.
            const double v = std::round(p.get<double>() * 100.0) / 100.0;
            if (std::isfinite(v)) j["progress"] = v;
        }
        if (j["state"] == "running") running = true;
        out["jobs"].push_back(std::move(j));
    }
    out["running"] = running;
    return out;
}

nlohmann::json takes_jobs_json(const JobQueue& queue) {
    return takes_status_json(nlohmann::json{{"jobs", jobs_to_value(queue.list())}});
}

}  // namespace bnk::takes
