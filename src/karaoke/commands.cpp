/*
 * Answers the shell's karaoke commands by turning request arguments into calls on the shared
 * Karaoke object and replying with the status it gives back. Handlers read and check their
 * arguments first, then pass the request to run, which does the work on the blocking pool. The
 * overlay command skips that path and replies directly from the local API's status. A model
 * download also picks its source, from the user's file or the published values, and checks disk
 * space before it starts.
 */
#include "karaoke/commands.hpp"

#include <nlohmann/json.hpp>
#include <sodium.h>

#include "automation/localapi.hpp"
#include "engine/dsp/karaoke/download.hpp"
#include "engine/dsp/karaoke/models.hpp"
#include "engine/engine_shared.hpp"
#include "json/record_forms.hpp"
#include "karaoke/mod.hpp"
#include "platform/free_space.hpp"
#include "platform/platform.hpp"
#include "settings_files/files.hpp"
#include "settings_files/lenient.hpp"
#include "settings_files/paths.hpp"
#include "shell/app.hpp"
#include "shell/handler.hpp"

namespace bnk::engine::dsp::karaoke {

// karaoke-download.json, which the user writes to fetch the model from elsewhere: each
// member a string, any left out (or of another kind) the published archive's.
const json::RecordDesc<DownloadSource>& record_descriptor(std::type_identity<DownloadSource>) {
    using json::passing_field;
    // origin is not among the fields, so the file cannot set it; download_source fills it in after
    // reading.
    static const json::FieldDesc<DownloadSource> fields[] = {
        passing_field<&DownloadSource::url>("url"),
        passing_field<&DownloadSource::archive_sha256>("archiveSha256"),
        passing_field<&DownloadSource::vocals_sha256>("vocalsSha256"),
        passing_field<&DownloadSource::accompaniment_sha256>("accompanimentSha256"),
    };
    // The lambda supplies the starting record, which is why a member left out keeps its published
    // value.
    static const json::RecordDesc<DownloadSource> desc{"struct DownloadSource", "", [] { return published_spleeter_source(); },
                                                       fields, json::Forms::ObjectOnly};
    return desc;
}

}  // namespace bnk::engine::dsp::karaoke

namespace bnk::karaoke {

namespace bj = bnk::json;

namespace {

using shell::App;
using shell::InvokeRequest;
using nlohmann::json;

// The common frame: the module object or "Karaoke is not running", the body on the
// blocking pool, a failed task answered "karaoke task failed: ...".
void run(App& app, InvokeRequest&& req, std::function<Result<KaraokeStatus>(Karaoke&, InvokeRequest&)> body) {
    auto k = app.try_state<Karaoke>();
    if (!k) {
        req.reply.reject("Karaoke is not running");
        return;
    }
    // The request moves into the task, so handlers must take what they need from it before calling
    // run. Their lambdas capture by value because the handler may have returned before the body
    // runs.
    shell::run_blocking(app, std::move(req), "karaoke task", [k, body = std::move(body)](InvokeRequest& r) {
        auto st = body(*k, r);
        if (!st) {
            r.reply.reject(st.error());
            return;
        }
        r.reply.resolve_json(st->answer_text());
    });
}

}  // namespace

kd::DownloadSource download_source() {
    kd::DownloadSource s = kd::published_spleeter_source();
    auto dir = settings::app_data_dir();
    if (!dir) return s;
    const std::filesystem::path path = *dir / "karaoke-download.json";
    s.origin = settings::path_text(path);
    auto bytes = settings::read_file_bytes(path);
    // A missing or unreadable file ends here quietly and stays where it is. One that is too large
    // goes on to be set aside, like one that does not parse.
    if (!bytes && !settings::is_too_large(bytes.error())) return s;
    if (bytes) {
        auto chosen = bj::read_text_document<kd::DownloadSource>(
            *bytes, [](bj::TextReader& r) { return bj::Codec<kd::DownloadSource>::text(r); });
        if (chosen) {
            // Moved only on success, so the fallback return below still carries the path.
            chosen->origin = std::move(s.origin);
            return *chosen;
        }
    }
    // A source that does not read whole is no source: the file is set aside once, with a
    // word, and the published source serves.
    settings::set_aside_refused_file(path, bytes ? "it holds no whole download source" : bytes.error());
    return s;
}

// When no model folder can be named the space check is skipped and start_download gives the
// answer. The source file is read again on each call, so an edit counts from the next download.
Result<KaraokeStatus> start_model_download(Karaoke& k, std::string_view model, platform::Desktop* desktop) {
    // Other ids get the download's own refusal first.
    if (auto folder = kd::karaoke_model_folder(); folder && model == "spleeter")
        if (auto room = platform::check_free_space(desktop, *folder, 2 * kd::kSpleeterArchiveBytes); !room)
            return fail(room.error());
    return k.start_download(model, download_source());
}

// HMAC-SHA256 of a fixed label, keyed with the API token: the same token gives the same result,
// with nothing to store, and a new token changes it.
std::string overlay_token(std::string_view api_token) {
    static constexpr std::string_view kLabel = "brannock singing overlay";
    unsigned char mac[crypto_auth_hmacsha256_BYTES];
    crypto_auth_hmacsha256_state st;
    crypto_auth_hmacsha256_init(&st, reinterpret_cast<const unsigned char*>(api_token.data()), api_token.size());
    crypto_auth_hmacsha256_update(&st, reinterpret_cast<const unsigned char*>(kLabel.data()), kLabel.size());
    crypto_auth_hmacsha256_final(&st, mac);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    // Half of the 32 MAC bytes, high nibble first, make 32 lowercase digits: a byte 0x3A becomes
    // "3a".
    for (std::size_t i = 0; i < 16; ++i) {
        out += kHex[mac[i] >> 4];
        out += kHex[mac[i] & 15];
    }
    return out;
}

void karaoke_state(App& app, InvokeRequest&& req) {
    run(app, std::move(req), [](Karaoke& k, InvokeRequest&) -> Result<KaraokeStatus> { return k.build_status(); });
}

void karaoke_set(App& app, InvokeRequest&& req) {
    std::string path;
    if (!shell::take_arg(req, "path", path)) return;
    // Any value, null included (it clears app, waveformPath and player.file), but one
    // must be given.
    auto v = shell::arg<std::optional<json>>(req, "value");
    if (!v) {
        req.reply.reject(v.error());
        return;
    }
    // An absent key and an explicit null both leave the optional empty, so only this lookup tells
    // them apart.
    if (!req.args().contains("value")) {
        req.reply.reject(shell::missing_key_text(req.command, "value"));
        return;
    }
    json value = v->value_or(json(nullptr));
    run(app, std::move(req), [path, value](Karaoke& k, InvokeRequest&) { return k.apply_setting(path, value); });
}

void karaoke_toggle(App& app, InvokeRequest&& req) {
    std::optional<bool> on;
    if (!shell::take_arg(req, "on", on)) return;
    // true becomes 1, false 0, and an argument left out 2.
    run(app, std::move(req), [on](Karaoke& k, InvokeRequest&) { return k.set_on(on ? (*on ? 1 : 0) : 2); });
}

void karaoke_player(App& app, InvokeRequest&& req) {
    std::string op;
    std::optional<double> at;
    // The short circuit leaves "at" unread once "op" has failed.
    if (!shell::take_arg(req, "op", op) || !shell::take_arg(req, "at", at)) return;
    run(app, std::move(req), [op, at](Karaoke& k, InvokeRequest&) { return k.player_op(op, at); });
}

void karaoke_download(App& app, InvokeRequest&& req) {
    std::string model;
    if (!shell::take_arg(req, "model", model)) return;
    auto engine = app.try_state<engine::EngineShared>();
    run(app, std::move(req), [model, engine](Karaoke& k, InvokeRequest&) -> Result<KaraokeStatus> {
        // Without a running engine the space check gets a null desktop.
        return start_model_download(k, model, engine ? &engine->platform().desktop() : nullptr);
    });
}

void karaoke_score_reset(App& app, InvokeRequest&& req) {
    run(app, std::move(req), [](Karaoke& k, InvokeRequest&) -> Result<KaraokeStatus> { return k.reset_score(); });
}

// Works without the karaoke module; if the local API state is absent, the reply is built from a
// default status.
void karaoke_overlay(App& app, InvokeRequest&& req) {
    automation::LocalApiStatus st;
    if (auto l = app.try_state<automation::LocalApiState>()) st = automation::local_api_status(*l);
    json out = json::object();
    out["apiEnabled"] = st.enabled;
    out["apiRunning"] = st.running;
    // The link carries the derived token, not the API token itself, and is built even when the API
    // is off.
    out["url"] = st.baseUrl + "/overlay/singing?t=" + overlay_token(st.token);
    req.reply.resolve(out);
}

}  // namespace bnk::karaoke
