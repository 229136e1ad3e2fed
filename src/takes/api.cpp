// The control API's take actions: the same operations as the front-end's commands, with
// the API's argument rules and replies. A "file:" take from outside must lie in the
// Music folder, since results are written beside it.
#include "takes/api.hpp"

#include <nlohmann/json.hpp>

#include "json/excerpt.hpp"
#include "remote/dispatch.hpp"
#include "soundboard/library.hpp"
#include "takes/commands.hpp"
#include "takes/master.hpp"
#include "takes/mod.hpp"
#include "takes/recordings.hpp"
#include "takes/state.hpp"

namespace bnk::takes {

using nlohmann::json;
using remote::api_fail;
using remote::ApiResult;

namespace {

// Each name needs its own branch in takes_api_action: register_takes_api installs a handler for
// every entry, and one without a branch would answer "unknown action".
constexpr const char* kActions[] = {"takes.list",     "takes.jobs",     "takes.job",         "takes.cancel",   "takes.master",
                                    "takes.masterLast", "takes.transcribe", "takes.download", "takes.transcript",
                                    "takes.chapters", "takes.playAt",   "takes.stems",       "takes.dawproject"};

// A value of another type counts as absent, so a caller's default is used for {"model": 3} just as
// for no "model" at all. Arguments that are not an object hold nothing.
std::optional<std::string> opt_text(const json& args, const char* key) {
    if (!args.is_object()) return std::nullopt;
    const auto it = args.find(key);
    if (it == args.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::expected<std::string, remote::ApiError> take_arg(const json& args) {
    auto t = opt_text(args, "take");
    if (!t) return api_fail("missing \"take\" (recording:<name>, replay:<name> or file:<path>; takes.list has them)");
    // Checked as an outside caller's take; the operation goes on with the checked file's
    // own path, never with the caller's text again.
    auto r = resolve_take_from_outside(*t);
    if (!r) return api_fail(r.error());
    return r->reference;
}

std::expected<std::uint64_t, remote::ApiError> id_arg(const json& args) {
    auto id = remote::arg_opt_u64(args, "id");
    if (!id) return api_fail("missing \"id\" (a job number)");
    return *id;
}

// A job number only says that the work was queued; the caller follows it with takes.job or stops
// it with takes.cancel. A refused start becomes an API error with the same text.
ApiResult job_reply(const Result<std::uint64_t>& id) {
    if (!id) return api_fail(id.error());
    return json{{"job", *id}};
}

// The pointer returned holds the tools for the length of one call; it is null once their last
// owner has let go.
std::shared_ptr<TakeTools> tools_or_null(const std::weak_ptr<TakeTools>& weak) { return weak.lock(); }

ApiResult unavailable() { return std::unexpected(remote::module_unavailable(remote::unavailable::kTakes)); }

}  // namespace

// The name picks one branch and every branch returns, so what reaches the end is an unknown
// action. Errors from take_arg and id_arg are passed on whole, while the operations' plain-text
// errors are wrapped by api_fail.
ApiResult takes_api_action(const std::shared_ptr<TakeTools>& tools, std::string_view action, const json& args) {
    if (action == "takes.list") {
        if (!tools) return unavailable();
        // The state is written by its own serializer, so it passes through text to become the
        // reply's JSON type.
        return json::parse(takes_state_json(*tools->queue).write_json());
    }
    if (action == "takes.jobs") {
        if (!tools) return unavailable();
        return takes_jobs_json(*tools->queue);
    }
    if (action == "takes.job" || action == "takes.cancel") {
        auto id = id_arg(args);
        if (!id) return std::unexpected(id.error());
        if (!tools) return unavailable();
        if (action == "takes.job") {
            auto job = tools->queue->job(*id);
            if (!job) return api_fail("There is no job " + std::to_string(*id), 404);
            return job->to_value();
        }
        if (auto c = tools->queue->cancel(*id); !c) return api_fail(c.error());
        return takes_jobs_json(*tools->queue);
    }
    if (action == "takes.master") {
        auto take = take_arg(args);
        if (!take) return std::unexpected(take.error());
        auto req = read_master_request(args);
        if (!req) return api_fail(req.error());
        if (!tools) return unavailable();
        return job_reply(start_master_job(tools->queue, *take, *req, tools->desktop()));
    }
    if (action == "takes.masterLast") {
        MasterRequest req;
        req.target = opt_text(args, "target").value_or("spotify");
        if (!tools) return unavailable();
        // Only the first entry that is not busy is tried, in the order recordings_list gives. If
        // its job is refused, that error is the answer and no later entry is tried.
        for (const auto& t : recordings_list())
            if (!t.busy) return job_reply(start_master_job(tools->queue, t.id, req, tools->desktop()));
        return api_fail("There is no recording or replay yet");
    }
    if (action == "takes.transcribe") {
        auto take = take_arg(args);
        if (!take) return std::unexpected(take.error());
        const std::string model = opt_text(args, "model").value_or("base.en");
        const std::string language = opt_text(args, "language").value_or("auto");
        if (!tools) return unavailable();
        return job_reply(takes_queue_transcribe(*tools, *take, model, language));
    }
    if (action == "takes.download") {
        auto model = opt_text(args, "model");
        if (!model) return api_fail("missing \"model\" (tiny.en, tiny, base.en, base, small.en, small)");
        if (!tools) return unavailable();
        return job_reply(takes_queue_download(*tools, *model));
    }
    if (action == "takes.transcript") {
        auto take = take_arg(args);
        if (!take) return std::unexpected(take.error());
        if (!tools) return unavailable();
        auto t = takes_read_transcript(*take);
        if (!t) return api_fail(t.error());
        // The ordered JSON becomes the reply's type by way of text. By default dump throws on
        // bytes that are not valid UTF-8; with replace, U+FFFD takes their place.
        json v = json::parse(t->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
        const std::string needle = soundboard::lower_unicode(soundboard::trim_unicode(opt_text(args, "q").value_or("")));
        // A take without a transcript gives null, which is answered as it is: is_object is tested
        // first because v["segments"] would turn null into an object. With a "q" of " Hello ", a
        // segment "say hello there" is kept.
        if (!needle.empty() && v.is_object() && v["segments"].is_array()) {
            json kept = json::array();
            for (const auto& s : v["segments"])
                if (soundboard::lower_unicode(s.value("text", "")).find(needle) != std::string::npos) kept.push_back(s);
            v["segments"] = std::move(kept);
        }
        return v;
    }
    if (action == "takes.chapters") {
        auto take = take_arg(args);
        if (!take) return std::unexpected(take.error());
        // Without "chapters" the list is empty, and takes_set_chapters saves that as no chapters.
        // The contains test is needed because operator[] on a const object must not be given a
        // missing key.
        const json raw = args.is_object() && args.contains("chapters") ? args["chapters"] : json::array();
        std::vector<Chapter> chapters;
        if (auto err = read_chapter_list(raw, chapters)) return api_fail("chapters: " + *err);
        if (!tools) return unavailable();
        auto t = takes_set_chapters(*take, chapters);
        if (!t) return api_fail(t.error());
        return json::parse(t->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
    }
    if (action == "takes.playAt") {
        auto take = take_arg(args);
        if (!take) return std::unexpected(take.error());
        const auto at = args.is_object() ? args.find("at") : json::const_iterator();
        // The is_object test has to come first: for any other value `at` is a default-made
        // iterator, which must be neither compared with end() nor read.
        if (!args.is_object() || at == args.end() || !at->is_number()) return api_fail("missing \"at\" (seconds)");
        if (!tools) return unavailable();
        if (auto s = takes_play_at_time(*take, at->get<double>()); !s) return api_fail(s.error());
        return json{{"playing", true}};
    }
    if (action == "takes.stems") {
        auto take = take_arg(args);
        if (!take) return std::unexpected(take.error());
        const std::string model = opt_text(args, "model").value_or("auto");
        if (!tools) return unavailable();
        return job_reply(takes_queue_stems(*tools, *take, model, tools->stem_choice()));
    }
    if (action == "takes.dawproject") {
        auto take = take_arg(args);
        if (!take) return std::unexpected(take.error());
        const std::string markers = opt_text(args, "markers").value_or("chapters");
        if (!tools) return unavailable();
        return job_reply(takes_export_dawproject(*tools, *take, markers));
    }
    return api_fail("unknown action " + bnk::json::excerpt(action));
}

void register_takes_api(const std::shared_ptr<TakeTools>& tools) {
    // The dispatcher keeps these handlers, and a strong pointer in them would keep the tools alive
    // just as long. Each call locks the weak one anew, so the actions answer as unavailable once
    // the tools are gone.
    std::weak_ptr<TakeTools> weak = tools;
    for (const char* action : kActions)
        remote::set_action_handler(action, [weak, name = std::string(action)](const std::shared_ptr<remote::ApiHub>&,
                                                                              const json& args) {
            return takes_api_action(tools_or_null(weak), name, args);
        });
}

}  // namespace bnk::takes
