// The control APIs' ten "song." actions: the same bodies as the Sing commands, with the
// API's argument rules, a 503 while Sing mode is absent and the state as a value tree.
#include "sing/api.hpp"

#include <nlohmann/json.hpp>

#include <cstdlib>

#include "json/excerpt.hpp"
#include "remote/dispatch.hpp"
#include "sing/commands.hpp"
#include "sing/records_write.hpp"
#include "sing/recorder.hpp"

namespace bnk::sing {

namespace {

using nlohmann::json;
using remote::api_fail;
using remote::ApiResult;

ApiResult unavailable() { return api_fail(std::string(remote::unavailable::kSing), 503); }

// Body errors go out through api_fail without a status of their own; only the paths that pass 403
// or 503 choose one.
ApiResult reply(const Result<SingState>& r) {
    if (!r) return api_fail(r.error());
    return r->to_value();
}

// A value of the wrong type counts as absent, not as an error: a "style" of 5 reads as no style.
std::optional<std::string> opt_text(const json& a, const char* key) {
    const auto it = a.find(key);
    if (it == a.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Whole numbers pass as well as fractions, and both are narrowed to float.
std::optional<float> opt_number(const json& a, const char* key) {
    const auto it = a.find(key);
    if (it == a.end() || !it->is_number()) return std::nullopt;
    return it->get<float>();
}

// A whole number of zero or more within 32 bits, else absent.
std::optional<std::uint32_t> opt_take(const json& a) {
    const auto it = a.find("take");
    if (it == a.end()) return std::nullopt;
    // 3 gives 3, while 4294967296, -1, 2.5 and "3" all give no take. The range is tested at 64
    // bits before narrowing, so a large number cannot wrap round to another take.
    if (it->is_number_unsigned() && it->get<std::uint64_t>() <= 0xFFFFFFFFull) return it->get<std::uint32_t>();
    // Covers whole numbers held as signed, such as those built in code from an int.
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0 && it->get<std::int64_t>() <= 0xFFFFFFFFll)
        return static_cast<std::uint32_t>(it->get<std::int64_t>());
    return std::nullopt;
}

// A music file named from outside is opened and decoded: the phone never names files on
// this machine, a local tool only existing files in the user's own folders.
std::expected<StartRequest, remote::ApiError> outside_file(StartRequest req, const remote::ApiHub* hub) {
    // The checks apply only to a "file" source that names a file; any other request passes through
    // unchanged.
    if (req.source != "file" || !req.file) return req;
    if (hub && hub->label == "remote") return api_fail("Files cannot be chosen from the phone remote", 403);
    std::vector<std::filesystem::path> folders;
    // An unset or empty HOME adds no folder, so no empty path gets into the list.
    if (const char* home = std::getenv("HOME"); home && *home) folders.emplace_back(home);
    auto file = remote::action_file_in(*req.file, folders);
    if (!file) return api_fail(file.error());
    // From here the request carries the path that the check returned, not the text the caller
    // sent.
    req.file = file->string();
    return req;
}

}  // namespace

ApiResult song_api_action(const SessionPtr& s, std::string_view action, const json& raw, const remote::ApiHub* hub) {
    // Arguments that are not an object count as none given, so the lookups below can rely on
    // having an object.
    const json args = raw.is_object() ? raw : json::object();
    if (action == "song.state") {
        if (!s) return unavailable();
        return s->build_state().to_value();
    }
    if (action == "song.list") {
        if (!s) return unavailable();
        json out = json::array();
        // With no songs_folder link, or when it yields no folder, the answer is an empty list
        // instead of an error.
        if (s->links().songs_folder)
            if (auto base = s->links().songs_folder())
                for (const auto& song : sing_list_projects(*base)) out.push_back(detail::tree_of(song));
        return out;
    }
    if (action == "song.start") {
        // A text in "open" wins over every other key and opens an existing song; an "open" of
        // another type is ignored and a new song is started.
        if (auto open = opt_text(args, "open")) {
            if (!s) return unavailable();
            return reply(sing_open_song(s, *open));
        }
        auto req = read_start_request(args);
        if (!req) return api_fail(req.error());
        // The request is read and its file checked before the session is tested, so a bad request
        // gets its own error even while Sing mode is absent.
        auto checked = outside_file(std::move(*req), hub);
        if (!checked) return std::unexpected(checked.error());
        if (!s) return unavailable();
        return reply(sing_start_song(s, *checked));
    }
    if (action == "song.record") {
        if (!s) return unavailable();
        return reply(sing_record_take(s));
    }
    if (action == "song.stop") {
        if (!s) return unavailable();
        return reply(sing_stop_recording(s));
    }
    if (action == "song.keep") {
        const auto take = opt_take(args);
        // The type is tested before get<bool>(), which would throw on anything but a boolean;
        // "again": "yes" therefore keeps the take.
        const bool again = args.contains("again") && args["again"].is_boolean() && args["again"].get<bool>();
        if (!s) return unavailable();
        return reply(again ? sing_discard_take(s, take) : sing_keep_take(s, take));
    }
    if (action == "song.makePro") {
        const auto style = opt_text(args, "style");
        const auto notes = opt_text(args, "notes");
        const auto take = opt_take(args);
        if (!s) return unavailable();
        return reply(sing_make_pro_song(s, take, style, notes));
    }
    if (action == "song.adjust") {
        if (!s) return unavailable();
        return reply(sing_adjust_song(s, opt_number(args, "voice"), opt_number(args, "echo"), opt_number(args, "tuning"),
                                      opt_number(args, "nudge")));
    }
    if (action == "song.save") {
        // A missing format, or one that is not text, becomes mp3; an unknown text is passed on for
        // sing_export_song to judge.
        const std::string format = opt_text(args, "format").value_or("mp3");
        if (!s) return unavailable();
        return reply(sing_export_song(s, format));
    }
    if (action == "song.cancel") {
        if (!s) return unavailable();
        return sing_cancel_all(s).to_value();
    }
    return api_fail("unknown action " + bnk::json::excerpt(action));
}

void register_song_api(const std::shared_ptr<SingSession>& session) {
    // A strong pointer here would let the installed handlers keep the session alive after its
    // owner dropped it.
    std::weak_ptr<SingSession> weak = session;
    for (const char* action : {"song.state", "song.list", "song.start", "song.record", "song.stop", "song.keep",
                               "song.makePro", "song.adjust", "song.save", "song.cancel"})
        remote::set_action_handler(action, [weak, name = std::string(action)](const std::shared_ptr<remote::ApiHub>& hub,
                                                                              const json& args) {
            // lock() gives null once the session is gone, which leads to the 503; otherwise the
            // temporary pointer keeps the session alive until the action returns.
            return song_api_action(weak.lock(), name, args, hub.get());
        });
}

}  // namespace bnk::sing
