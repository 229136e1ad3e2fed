// The OBS client's shared object, its status, the password, the configuration, the
// rules file and the blocking requests other threads hand to `bnk-obs`.
#include "automation/obs/mod.hpp"

#include <algorithm>

#include "json/writer.hpp"
#include "mixer/text.hpp"
#include "platform/credentials.hpp"
#include "settings_files/files.hpp"
#include "settings/mod.hpp"
#include "settings_files/text.hpp"

namespace bnk::automation::obs {

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Completes the "System keyring unavailable: " text when the state was built without a credentials
// object, so that case reads like a store that reports itself unavailable.
constexpr std::string_view kNoStore = "no credential store in this process";

}  // namespace

// ---- ObsReply ----

ObsReply& ObsReply::operator=(ObsReply&& o) noexcept {
    // Assigning an object to itself must skip the body: close() would mark the slot closed and
    // reset it, and the requester would lose its answer.
    if (this != &o) {
        // The slot held so far is closed before it is replaced, so a requester still waiting on it
        // wakes now and not at its deadline.
        close();
        slot_ = std::move(o.slot_);
    }
    return *this;
}

// A request destroyed unanswered, for instance in a discarded queue, ends its requester's wait
// here. After send() or a move the slot is null and nothing happens.
ObsReply::~ObsReply() { close(); }

void ObsReply::send(Result<json> value) {
    if (!slot_) return;
    {
        std::lock_guard g(slot_->m);
        // The first value stays, and a slot the requester closed at its deadline takes none. Both
        // sides test and set these fields under the slot's mutex, so an answer is either returned
        // or dropped whole.
        if (!slot_->value && !slot_->closed) slot_->value = std::move(value);
    }
    slot_->cv.notify_all();
    // Letting go of the slot here keeps the destructor's close() from marking an answered request
    // as closed, and makes a second send() do nothing.
    slot_.reset();
}

void ObsReply::close() {
    if (!slot_) return;
    {
        std::lock_guard g(slot_->m);
        slot_->closed = true;
    }
    slot_->cv.notify_all();
    slot_.reset();
}

// ---- ObsStatus ----

std::string ObsStatus::to_json() const {
    bnk::json::Writer w;
    w.begin_object();
    w.key("enabled").boolean(enabled);
    w.key("host").str(host);
    w.key("port").u64(port);
    w.key("connected").boolean(connected);
    w.key("error").opt_str(error);
    w.key("scene").opt_str(scene);
    w.key("recording").boolean(recording);
    w.key("streaming").boolean(streaming);
    w.key("obsVersion").opt_str(obsVersion);
    w.key("passwordSet").boolean(passwordSet);
    w.key("passwordRunOnly").opt_str(passwordRunOnly);
    w.key("retryInS");
    // The key has already been written, so a value has to follow: without a countdown it is null
    // and the key stays in the object.
    if (retryInS) w.u64(*retryInS);
    else w.null();
    w.key("looking").boolean(looking);
    w.key("lastRule").opt_str(lastRule);
    w.end_object();
    return w.take();
}

// Built from the text form so that both carry the same fields. The parsed object sorts its keys by
// name, so only to_json() keeps the record's order.
json ObsStatus::to_value() const { return json::parse(to_json()); }

// ---- the shared object ----

ObsClientState::ObsClientState(std::shared_ptr<settings::SettingsState> settings_,
                               std::optional<std::filesystem::path> path_, ObsRules rules_,
                               std::shared_ptr<platform::Credentials> credentials_,
                               std::shared_ptr<platform::Clock> clock)
    : settings(std::move(settings_)), path(std::move(path_)), credentials(std::move(credentials_)),
      rules(std::move(rules_)), clock_(clock ? std::move(clock) : platform::clock_ptr()) {}

ObsClientState::~ObsClientState() {
    // The flag is set before the wake; a thread woken first could find it still false and go back
    // to waiting.
    stop.store(true);
    wake();
    if (thread.joinable()) {
        // The client thread itself may drop the last reference. Joining itself would throw out of
        // a destructor and end the program, so it is detached in that case.
        if (thread.get_id() == std::this_thread::get_id()) thread.detach();
        else thread.join();
    }
}

void ObsClientState::install_hooks(ObsHooks h) {
    if (hooks_set_.load()) return;
    hooks_ = std::move(h);
    // Set only after the hooks are in place: a thread that sees hooks_installed() return true also
    // sees the complete callbacks. Once it is set, later installs are ignored.
    hooks_set_.store(true);
}

bool ObsClientState::push_request(ObsRequest r) {
    {
        std::lock_guard g(req_m);
        // Tested under the queue's mutex, together with the insertion. On refusal the request is
        // destroyed on return, which closes its reply slot.
        if (!receiver_alive.load()) return false;
        requests_.push_back(std::move(r));
    }
    wake();
    return true;
}

std::deque<ObsRequest> ObsClientState::take_requests() {
    std::lock_guard g(req_m);
    std::deque<ObsRequest> out;
    // The swap empties the queue in one step, in order of arrival, so the receiver can work
    // through the requests without holding up senders.
    out.swap(requests_);
    return out;
}

void ObsClientState::wait_wake(platform::SteadyTime deadline) {
    std::unique_lock lk(req_m);
    // The flag is the wait's condition, so a wake that came before the wait is not lost: the wait
    // returns at once.
    clock_->wait_until(lk, req_cv, deadline, [this] { return woken_; });
    // Several wakes before this point count as one, and the caller is not told the reason. After
    // each return it has to look at the requests, the generation and the stop flag.
    woken_ = false;
}

// ---- rules file ----

std::shared_ptr<ObsClientState> obs_load_state(std::shared_ptr<settings::SettingsState> settings,
                                               std::optional<std::filesystem::path> path,
                                               std::shared_ptr<platform::Credentials> credentials,
                                               std::shared_ptr<platform::Clock> clock) {
    // Without a path the rules start from their defaults and live in memory only. This must come
    // before the next statement, which moves the path away.
    ObsRules rules = path ? load_obs_rules_file(*path) : ObsRules{};
    auto s = std::make_shared<ObsClientState>(std::move(settings), std::move(path), std::move(rules),
                                              std::move(credentials), std::move(clock));
    // The store is asked once here; status snapshots then read the flag instead of going to the
    // credential store each time.
    s->passwordSet.store(obs_password_entry(*s).has_value());
    return s;
}

Result<ObsRules> save_obs_rules(ObsClientState& s, ObsRules rules) {
    auto normal = normalise_obs_rules(std::move(rules));
    if (!normal) return normal;
    // Held across both the write and the replacement, so two overlapping saves cannot leave the
    // file with one set of rules and memory with the other. A failed write returns before the
    // replacement and the old rules stay in force.
    std::lock_guard save(s.save_m);
    if (s.path)
        if (auto w = settings::write_json_text_atomically(*s.path, obs_rules_text(*normal, true)); !w)
            return fail(w.error());
    {
        std::lock_guard g(s.rules_m);
        s.rules = *normal;
    }
    // A new mute source is mirrored at the client's next pass, not after the next read.
    s.wake();
    return normal;
}

// ---- status ----

ObsStatus obs_status_snapshot(ObsClientState& s) {
    ObsStatus st;
    if (s.settings) {
        // Copied before status_m is taken. obs_configure takes status_m while it holds the
        // settings' mutex, so asking for the settings under status_m would reverse that order and
        // could deadlock.
        const settings::Settings copy = s.settings->snapshot();
        st.enabled = copy.obsEnabled;
        st.host = copy.obsHost;
        st.port = copy.obsPort;
    }
    st.passwordSet = s.passwordSet.load();
    const auto now = s.clock().steady_now();
    std::lock_guard g(s.status_m);
    st.connected = s.status.connected;
    st.error = st.enabled ? s.status.error : std::nullopt;
    st.scene = s.status.scene;
    st.recording = s.status.recording;
    st.streaming = s.status.streaming;
    st.obsVersion = s.status.obsVersion;
    st.lastRule = s.status.lastRule;
    st.passwordRunOnly = s.password_run_only;
    // The countdown and the looking flag are reported only while enabled, disconnected and waiting
    // for a retry; otherwise they keep their defaults, whatever the stored fields still hold.
    if (st.enabled && !st.connected && s.status.retryAt) {
        const auto left = *s.status.retryAt - now;
        // Whole seconds plus one, so the countdown never shows 0: 4.2 s left gives 4 + 1 = 5, 0.3
        // s gives 1, and an overdue retry also gives 1.
        st.retryInS = left <= platform::Nanos::zero()
                          ? 1
                          : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(left).count()) + 1;
        st.looking = s.status.looking;
    }
    return st;
}

void obs_publish_status(ObsClientState& s) {
    if (!s.hooks_installed() || !s.hooks().on_status) return;
    try {
        // The snapshot is a copy and status_m is free again by the time the hook runs, so the hook
        // may ask for the status itself.
        s.hooks().on_status(obs_status_snapshot(s));
    } catch (const std::exception&) {
        // A failed emit changes nothing for the client.
    }
}

// ---- password ----

std::optional<std::string> obs_password_entry(ObsClientState& s) {
    if (!s.credentials) return std::nullopt;
    auto r = s.credentials->read(platform::secret_name::kObs);
    // A failed read, a missing entry and an empty one all come out as no password; callers cannot
    // tell them apart.
    if (!r || !*r || (*r)->empty()) return std::nullopt;
    return std::move(**r);
}

Status store_obs_password(ObsClientState& s, const std::string& password) {
    if (!s.credentials) return fail("System keyring unavailable: " + std::string(kNoStore));
    // An empty password means removing the entry, so an empty string is never written.
    if (!password.empty()) {
        auto w = s.credentials->write(platform::secret_name::kObs, password);
        if (w) return {};
        if (w.error().unavailable) return fail("System keyring unavailable: " + w.error().message);
        return fail("Could not store the OBS password: " + w.error().message);
    }
    auto r = s.credentials->remove(platform::secret_name::kObs);
    if (r) return {};
    if (r.error().unavailable) return fail("System keyring unavailable: " + r.error().message);
    return fail("Could not remove the OBS password: " + r.error().message);
}

// ---- configuration ----

Result<ObsStatus> obs_configure(ObsClientState& s, std::optional<bool> enabled, std::optional<std::string> host,
                                std::optional<std::int64_t> port) {
    if (!s.settings) return fail("The OBS connection is not ready yet");
    // The new generation is taken under the settings' mutex with the record it belongs
    // to: `bnk-obs` reads both under it, so it never connects with the new settings
    // under the old generation (and drops that connection at once for it).
    const auto renew = [&s] {
        {
            std::lock_guard g(s.status_m);
            // The last attempt's error and retry time belong to the old settings and would
            // otherwise show in the status until the next attempt.
            s.status.error.reset();
            s.status.retryAt.reset();
        }
        s.generation.fetch_add(1);
    };
    if (host || port || enabled) {
        // Every value is checked on a copy first, so a refused one saves nothing.
        settings::SettingsState trial(std::nullopt, s.settings->snapshot());
        if (host)
            if (auto r = settings::set_key(trial, "obsHost", json(*host)); !r) return fail(r.error());
        if (port)
            if (auto r = settings::set_key(trial, "obsPort", json(*port)); !r) return fail(r.error());
        if (enabled)
            if (auto r = settings::set_key(trial, "obsEnabled", json(*enabled)); !r) return fail(r.error());
        const settings::Settings checked = trial.snapshot();
        // Only the three OBS fields are copied from the checked trial, so a change to another
        // setting made since the snapshot is not overwritten.
        auto saved = settings::change_settings(
            *s.settings,
            [&](settings::Settings& st) {
                st.obsHost = checked.obsHost;
                st.obsPort = checked.obsPort;
                st.obsEnabled = checked.obsEnabled;
            },
            true, renew);
        if (!saved) return fail(saved.error());
    } else {
        // With no value given the call is a plain reconnect: nothing is saved, but the generation
        // still moves under the settings' mutex.
        std::lock_guard g(s.settings->mutex);
        renew();
    }
    s.wake();
    obs_publish_status(s);
    return obs_status_snapshot(s);
}

Result<ObsStatus> obs_set_password(ObsClientState& s, const std::string& password) {
    auto stored = store_obs_password(s, password);
    // An unreachable store keeps the password for this run, and the next connection
    // uses it: it is set, and the status says for how long.
    const bool run_only = s.credentials && s.credentials->kept_for_run(platform::secret_name::kObs);
    // A failed store counts as success only if a non-empty password is kept for this run. A failed
    // removal is reported as an error even when a copy is still held.
    if (!stored && !(run_only && !password.empty())) {
        std::lock_guard g(s.status_m);
        // A refused removal still dropped this run's own copy.
        if (s.password_run_only && !run_only) {
            s.password_run_only.reset();
            s.passwordSet.store(false);
        }
        return fail(stored.error());
    }
    {
        std::lock_guard g(s.status_m);
        // The store's error text becomes the reason shown in the status; a later successful store
        // or removal clears it.
        if (stored) s.password_run_only.reset();
        else s.password_run_only = stored.error();
    }
    s.passwordSet.store(!password.empty());
    // No settings record changes with the password, so the settings' mutex is not needed for this
    // step.
    s.generation.fetch_add(1);
    s.wake();
    return obs_status_snapshot(s);
}

// ---- requests ----

Result<json> obs_request(ObsClientState& s, std::string requestType, std::optional<json> requestData) {
    if (!s.settings || !s.settings->snapshot().obsEnabled)
        return fail("The OBS connection is off. Turn it on in Settings \u203a OBS.");
    {
        // Released before the wait below, because the client's status changes need the same mutex
        // while this thread is blocked.
        std::lock_guard g(s.status_m);
        if (!s.status.connected) return fail("OBS is not connected right now. Is OBS running with its WebSocket server on?");
    }
    // Shared by this call and the reply, so either side may finish first and the slot lives until
    // both have let go.
    auto slot = std::make_shared<ObsReply::Slot>();
    if (!s.push_request(ObsRequest{std::move(requestType), std::move(requestData), ObsReply(slot)}))
        return fail("The OBS connection has stopped");
    // The three seconds include the time the request spends in the queue. A call made on the
    // client thread would block the very thread that has to answer.
    const auto deadline = s.clock().steady_now() + 3s;
    std::unique_lock lk(slot->m);
    // Ends on an answer, on a reply dropped unsent, or at the deadline. The last two return the
    // same error, a dropped reply just sooner.
    s.clock().wait_until(lk, slot->cv, deadline, [&] { return slot->value.has_value() || slot->closed; });
    if (slot->value) return std::move(*slot->value);
    // Given up on: a late answer is dropped by the closed slot.
    slot->closed = true;
    return fail("OBS did not answer in time");
}

Status obs_request_set_scene(ObsClientState& s, std::string_view scene) {
    const std::string_view name = settings::trim_unicode(scene);
    // Tested after trimming, so a name of blanks only is refused here and never reaches OBS.
    if (name.empty()) return fail("Name the OBS scene to switch to");
    auto r = obs_request(s, "SetCurrentProgramScene", json{{"sceneName", std::string(name)}});
    if (!r) return fail(r.error());
    return {};
}

std::vector<std::string> obs_parse_scene_list(const json& answer) {
    std::vector<std::pair<std::int64_t, std::string>> scenes;
    if (!answer.is_object()) return {};
    auto list = answer.find("scenes");
    if (list == answer.end() || !list->is_array()) return {};
    for (const json& e : *list) {
        // An entry that is not an object or has no text name is skipped alone; the remaining
        // scenes are still listed.
        if (!e.is_object()) continue;
        auto name = e.find("sceneName");
        if (name == e.end() || !name->is_string()) continue;
        std::int64_t index = 0;
        // This test also holds for unsigned numbers, which is why they are told apart inside. A
        // missing or non-integer index counts as 0.
        if (auto i = e.find("sceneIndex"); i != e.end() && i->is_number_integer()) {
            if (i->is_number_unsigned()) {
                const auto u = i->get<std::uint64_t>();
                // An unsigned value above the signed maximum would turn negative in the cast, so
                // it counts as 0 instead.
                index = u > static_cast<std::uint64_t>(INT64_MAX) ? 0 : static_cast<std::int64_t>(u);
            } else {
                index = i->get<std::int64_t>();
            }
        }
        scenes.emplace_back(index, name->get<std::string>());
    }
    // Highest index first: A with 0, B with 1 and C with 2 come out as C, B, A. Scenes with equal
    // indices keep the order of the answer.
    std::stable_sort(scenes.begin(), scenes.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<std::string> out;
    for (auto& [i, n] : scenes) out.push_back(std::move(n));
    return out;
}

std::vector<std::string> obs_parse_input_list(const json& answer) {
    std::vector<std::pair<std::string, std::string>> inputs;
    if (!answer.is_object()) return {};
    auto list = answer.find("inputs");
    if (list == answer.end() || !list->is_array()) return {};
    for (const json& e : *list) {
        if (!e.is_object()) continue;
        auto name = e.find("inputName");
        if (name == e.end() || !name->is_string()) continue;
        const std::string n = name->get<std::string>();
        // The lowered text is only the sort key and the name is returned as OBS spells it: "Mic"
        // and "desktop" come out as "desktop", "Mic", where a plain comparison would put the
        // capital first.
        inputs.emplace_back(mixer::lower_text(n), n);
    }
    std::stable_sort(inputs.begin(), inputs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> out;
    for (auto& [k, n] : inputs) out.push_back(std::move(n));
    return out;
}

// Only a failed request is an error here; an answer without a usable scene list gives an empty
// vector.
Result<std::vector<std::string>> obs_scene_names(ObsClientState& s) {
    auto r = obs_request(s, "GetSceneList", std::nullopt);
    if (!r) return fail(r.error());
    return obs_parse_scene_list(*r);
}

Result<std::vector<std::string>> obs_input_names(ObsClientState& s) {
    auto r = obs_request(s, "GetInputList", std::nullopt);
    if (!r) return fail(r.error());
    return obs_parse_input_list(*r);
}

}  // namespace bnk::automation::obs
