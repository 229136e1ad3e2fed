/*
 * Puts the audio interfaces in front of the simulated machine's records. The enumerator hands out
 * endpoints, an endpoint hands out clients, its volume and its session manager, and the manager
 * hands out sessions. These wrappers hold pointers to shared records instead of copies, so two
 * wrappers of one endpoint see the same volume. The record state that changes is read and written
 * under impl_->m. The app policy edits the persisted endpoints directly, while the system policy
 * checks scripted refusals and then passes the change to the owning SimAudio.
 */
#include <fmt/format.h>

#include <map>
#include <mutex>

#include "platform/sim/sim_machine.hpp"
#include "platform/sim/sim_policy_faults.hpp"

namespace bnk::platform::sim {

// Sessions, volumes, endpoints, the enumerator and the endpoint policies.

namespace {

// Cuts at the first " (": "Speakers (USB Audio)" gives "Speakers". A name without one is returned
// whole.
std::string derive_description(const std::string& name) {
    const auto p = name.find(" (");
    return p == std::string::npos ? name : name.substr(0, p);
}
// Takes what follows the first " (" and drops one closing parenthesis: "Speakers (USB Audio)"
// gives "USB Audio", "Mic (USB (2))" gives "USB (2)". Empty means that the name holds no interface
// part.
std::string derive_interface(const std::string& name) {
    const auto p = name.find(" (");
    if (p == std::string::npos) return {};
    std::string rest = name.substr(p + 2);
    if (!rest.empty() && rest.back() == ')') rest.pop_back();
    return rest;
}

// A live view of one session record: nothing is cached, so a change made through another wrapper
// of the same record shows at the next call.
class SimSession final : public AudioSession {
public:
    SimSession(ImplPtr impl, std::shared_ptr<SessionRec> r) : impl_(std::move(impl)), r_(std::move(r)) {}
    AudioResult<std::uint32_t> process_id() override { return locked([&] { return r_->pid; }); }
    AudioResult<std::string> instance_id() override { return locked([&] { return r_->instance; }); }
    AudioResult<std::string> display_name() override { return locked([&] { return r_->display; }); }
    AudioResult<std::string> media_role() override { return locked([&] { return r_->role; }); }
    AudioResult<std::string> icon_path() override { return locked([&] { return r_->icon; }); }
    AudioResult<bool> is_system_sounds() override { return locked([&] { return r_->system_sounds; }); }
    AudioResult<SessionState> state() override { return locked([&] { return r_->state; }); }
    AudioResult<float> volume() override { return locked([&] { return r_->volume; }); }
    AudioStatus set_volume(float v) override {
        // The negated form also refuses NaN, for which both comparisons are false; testing for v <
        // 0 or v > 1 would let it through.
        if (!(v >= 0.0f && v <= 1.0f)) return audio_fail(audio_code::InvalidArg, "The volume is outside 0 to 1");
        std::lock_guard g(impl_->m);
        r_->volume = v;
        return {};
    }
    AudioResult<bool> mute() override { return locked([&] { return r_->mute; }); }
    AudioStatus set_mute(bool m) override {
        std::lock_guard g(impl_->m);
        r_->mute = m;
        return {};
    }
    AudioResult<float> peak() override {
        // An inactive session is silent, whatever peak its record still holds.
        return locked([&] { return r_->state == SessionState::Active ? r_->peak : 0.0f; });
    }

private:
    // Runs f under the machine's lock. The lambdas return by value, so the caller gets a copy and
    // no reference to the record leaves the lock.
    template <class F>
    auto locked(F f) -> AudioResult<decltype(f())> {
        std::lock_guard g(impl_->m);
        return f();
    }
    ImplPtr impl_;
    std::shared_ptr<SessionRec> r_;
};

class SimSessionManager final : public SessionManager {
public:
    SimSessionManager(ImplPtr impl, std::shared_ptr<Ep> ep) : impl_(std::move(impl)), ep_(std::move(ep)) {}
    AudioResult<std::vector<std::shared_ptr<AudioSession>>> sessions() override {
        std::lock_guard g(impl_->m);
        std::vector<std::shared_ptr<AudioSession>> out;
        // The list is a snapshot with new wrappers on each call, so compare sessions by instance
        // id and not by pointer. Sessions added later need a new call.
        for (auto& r : ep_->sessions) out.push_back(std::make_shared<SimSession>(impl_, r));
        return out;
    }

private:
    ImplPtr impl_;
    std::shared_ptr<Ep> ep_;
};

class SimEndpointVolume final : public EndpointVolume {
public:
    SimEndpointVolume(ImplPtr impl, std::shared_ptr<Ep> ep) : impl_(std::move(impl)), ep_(std::move(ep)) {}
    AudioResult<float> volume() override {
        std::lock_guard g(impl_->m);
        return ep_->volume;
    }
    AudioStatus set_volume(float v) override {
        // Refuses NaN as well, like the session volume.
        if (!(v >= 0.0f && v <= 1.0f)) return audio_fail(audio_code::InvalidArg, "The volume is outside 0 to 1");
        std::lock_guard g(impl_->m);
        ep_->volume = v;
        return {};
    }
    AudioResult<bool> mute() override {
        std::lock_guard g(impl_->m);
        return ep_->mute;
    }
    AudioStatus set_mute(bool m) override {
        std::lock_guard g(impl_->m);
        ep_->mute = m;
        return {};
    }
    AudioResult<float> peak() override {
        std::lock_guard g(impl_->m);
        // Given as stored; unlike a session's peak, it does not depend on a state.
        return ep_->peak;
    }

private:
    ImplPtr impl_;
    std::shared_ptr<Ep> ep_;
};

// A wrapper can be held after its device goes away: it then reports NotPresent and refuses new
// clients, while its id and flow still answer.
class SimEndpoint final : public AudioEndpoint {
public:
    SimEndpoint(ImplPtr impl, std::shared_ptr<Ep> ep) : impl_(std::move(impl)), ep_(std::move(ep)) {}
    AudioResult<std::string> id() const override { return ep_->setup.id; }
    Flow flow() const override { return ep_->setup.flow; }
    AudioResult<EndpointState> state() const override {
        std::lock_guard g(impl_->m);
        // Absence takes precedence over the stored state, which is left untouched.
        return ep_->present ? ep_->state : EndpointState::NotPresent;
    }
    AudioResult<EndpointProperties> properties() const override {
        std::lock_guard g(impl_->m);
        EndpointProperties p;
        const auto& s = ep_->setup;
        // An unreadable name only leaves friendly_name unfilled; the description and interface
        // below are still derived from it.
        if (s.name_readable) p.friendly_name = s.name;
        p.device_desc = s.description.empty() ? derive_description(s.name) : s.description;
        const auto iface = s.interface_name.empty() ? derive_interface(s.name) : s.interface_name;
        if (!iface.empty()) p.interface_name = iface;
        if (!s.enumerator.empty()) p.enumerator_name = s.enumerator;
        p.container_id = s.container_id;
        p.form_factor = s.form_factor;
        return p;
    }
    AudioResult<std::unique_ptr<AudioClient>> activate_client(bool low_latency) override {
        std::lock_guard g(impl_->m);
        // Checked before the interface question, so a device that is gone or not active gives
        // DeviceInvalidated even when a low-latency client was asked for.
        if (!ep_->present || ep_->state != EndpointState::Active)
            return audio_fail(audio_code::DeviceInvalidated, "The audio device has been invalidated");
        // Only the low-latency client is refused here; the same endpoint still gives an ordinary
        // one.
        if (low_latency && !ep_->setup.low_latency_client)
            return audio_fail(audio_code::NoInterface, "No such interface supported");
        // The lock is still held, so the endpoint cannot change between the checks and the making
        // of the client.
        return make_client(impl_, ep_, low_latency);
    }
    AudioResult<std::shared_ptr<EndpointVolume>> activate_endpoint_volume() override {
        return std::static_pointer_cast<EndpointVolume>(std::make_shared<SimEndpointVolume>(impl_, ep_));
    }
    AudioResult<std::shared_ptr<SessionManager>> activate_session_manager() override {
        return std::static_pointer_cast<SessionManager>(std::make_shared<SimSessionManager>(impl_, ep_));
    }

private:
    ImplPtr impl_;
    std::shared_ptr<Ep> ep_;
};

class SimEnumerator final : public DeviceEnumerator {
public:
    explicit SimEnumerator(ImplPtr impl) : impl_(std::move(impl)) {}
    AudioResult<std::vector<std::shared_ptr<AudioEndpoint>>> endpoints(Flow flow, std::uint32_t mask) override {
        std::lock_guard g(impl_->m);
        // Each flow has its own fault, so a test can break the listing of one while the other
        // still works.
        if (impl_->fault(flow == Flow::Render ? SimFault::ListRender : SimFault::ListCapture))
            return audio_fail(audio_code::Fail, "The endpoints cannot be listed");
        std::vector<std::shared_ptr<AudioEndpoint>> out;
        for (auto& e : impl_->endpoints) {
            if (e->setup.flow != flow) continue;
            // State values serve as mask bits. An absent device counts as NotPresent whatever its
            // stored state, so it is listed only if the mask has that bit.
            const auto st = e->present ? static_cast<std::uint32_t>(e->state) : static_cast<std::uint32_t>(EndpointState::NotPresent);
            if (st & mask) out.push_back(std::make_shared<SimEndpoint>(impl_, e));
        }
        return out;
    }
    AudioResult<std::shared_ptr<AudioEndpoint>> device(std::string_view id) override {
        std::lock_guard g(impl_->m);
        // Finds an endpoint in any state, even an absent one, unlike endpoints() with its mask.
        for (auto& e : impl_->endpoints)
            if (e->setup.id == id) return std::static_pointer_cast<AudioEndpoint>(std::make_shared<SimEndpoint>(impl_, e));
        return audio_fail(audio_code::NotFound, "Element not found");
    }
    AudioResult<std::shared_ptr<AudioEndpoint>> default_endpoint(Flow flow, Role role) override {
        std::lock_guard g(impl_->m);
        auto id = impl_->default_id(flow, role);
        if (!id) return audio_fail(audio_code::NotFound, "Element not found");
        auto e = impl_->find(*id);
        // A default whose id matches no endpoint gives the same error as having no default.
        if (!e) return audio_fail(audio_code::NotFound, "Element not found");
        return std::static_pointer_cast<AudioEndpoint>(std::make_shared<SimEndpoint>(impl_, e));
    }
    AudioResult<Subscription> register_listener(DeviceListener listener) override {
        return impl_->listeners->add(std::move(listener));
    }

private:
    ImplPtr impl_;
};

// Keeps an endpoint choice per process, flow and role. After a change the affected sessions are
// moved under the same lock, so no other holder of the lock sees a new choice with sessions not
// yet moved.
class SimAppPolicy final : public AppEndpointPolicy {
public:
    explicit SimAppPolicy(ImplPtr impl) : impl_(std::move(impl)) {}
    int variant() const override { return 0; }
    AudioStatus set_persisted_default_endpoint(std::uint32_t pid, Flow flow, Role role,
                                               std::optional<std::string> path) override {
        std::lock_guard g(impl_->m);
        if (pid == 0) return audio_fail(audio_code::InvalidArg, "The parameter is incorrect");
        // None erases the entry instead of storing an empty one, so a key in the map always means
        // a choice was made.
        if (path) impl_->persisted[{pid, flow, role}] = *path;
        else impl_->persisted.erase({pid, flow, role});
        // Must follow the map change, or the move would work from the old choice.
        impl_->move_following_sessions(pid, flow);
        return {};
    }
    AudioResult<std::optional<std::string>> persisted_default_endpoint(std::uint32_t pid, Flow flow, Role role) override {
        std::lock_guard g(impl_->m);
        if (pid == 0) return audio_fail(audio_code::InvalidArg, "The parameter is incorrect");
        auto it = impl_->persisted.find({pid, flow, role});
        // No choice is a success without a value, not an error.
        if (it == impl_->persisted.end()) return std::optional<std::string>{};
        return std::optional<std::string>{it->second};
    }
    AudioStatus clear_all_persisted_endpoints() override {
        std::lock_guard g(impl_->m);
        // The process ids and flows are copied out first because clear() destroys the keys, and
        // the moves must wait until the choices are gone. A process with choices for two roles of
        // one flow is listed, and moved, twice.
        std::vector<std::pair<std::uint32_t, Flow>> moved;
        for (auto& [k, v] : impl_->persisted) moved.emplace_back(std::get<0>(k), std::get<1>(k));
        impl_->persisted.clear();
        for (auto& [pid, flow] : moved) impl_->move_following_sessions(pid, flow);
        return {};
    }

private:
    ImplPtr impl_;
};

// Refusals of the system endpoint policy, per machine: bits 0..2 the default of a role,
// bit 3 endpoint names.
constexpr std::uint32_t kRefuseRenameBit = 1u << 3;
// Taken while impl_->m is held by the system policy, so code that holds this mutex must not go on
// to take impl_->m: the opposite order could deadlock.
std::mutex g_refusals_m;
// The address is only a key and is never followed. An entry left behind would pass its refusals to
// a later machine built at the same address, which is why forget_refusals() exists.
std::map<const SimAudio*, std::uint32_t> g_refusals;

// Uses find() and not the index operator, so asking adds no entry.
bool policy_refuses(const SimAudio* audio, std::uint32_t bit) {
    std::lock_guard g(g_refusals_m);
    auto it = g_refusals.find(audio);
    return it != g_refusals.end() && (it->second & bit) != 0;
}

void set_refusal(const SimAudio* audio, std::uint32_t bit, bool on) {
    std::lock_guard g(g_refusals_m);
    auto& bits = g_refusals[audio];
    // Refusing role 1 and renames gives binary 1010; allowing role 1 again leaves 1000. An entry
    // that drops to zero stays in the map and refuses nothing.
    bits = on ? (bits | bit) : (bits & ~bit);
}

// The owner is a plain pointer, used both as the key for refusals and to carry out changes, so the
// SimAudio must outlive this policy.
class SimSystemPolicy final : public SystemEndpointPolicy {
public:
    SimSystemPolicy(ImplPtr impl, SimAudio* owner) : impl_(std::move(impl)), owner_(owner) {}
    AudioStatus set_default_endpoint(std::string_view id, Role role) override {
        Flow flow;
        {
            std::lock_guard g(impl_->m);
            auto e = impl_->find(id);
            // Comes before the refusal check: an unknown or inactive endpoint gives NotFound even
            // when the role is refused.
            if (!e || e->state != EndpointState::Active) return audio_fail(audio_code::NotFound, "Element not found");
            if (policy_refuses(owner_, 1u << static_cast<unsigned>(role)))
                return audio_fail(0x80070005, "Access is denied.");
            flow = e->setup.flow;
        }
        // Runs after the block has released impl_->m, so the owner is free to take it; the flow
        // was copied out for this.
        owner_->set_default(flow, role, id);
        return {};
    }
    AudioStatus set_device_description(std::string_view id, std::string_view description) override {
        std::string name;
        {
            std::lock_guard g(impl_->m);
            auto e = impl_->find(id);
            if (!e) return audio_fail(audio_code::NotFound, "Element not found");
            if (policy_refuses(owner_, kRefuseRenameBit)) return audio_fail(0x80070005, "Access is denied.");
            const auto iface = e->setup.interface_name.empty() ? derive_interface(e->setup.name) : e->setup.interface_name;
            // Fixes the derived interface before the name changes. Renaming "Speakers (USB Audio)"
            // to "Desk (left)" gives "Desk (left) (USB Audio)", from which derive_interface()
            // would later take "left) (USB Audio".
            if (e->setup.interface_name.empty()) e->setup.interface_name = iface;
            // Without an interface the description alone becomes the name.
            name = iface.empty() ? std::string(description) : fmt::format("{} ({})", description, iface);
            e->setup.description = std::string(description);
        }
        owner_->rename(id, name);
        return {};
    }

private:
    ImplPtr impl_;
    SimAudio* owner_;
};

}  // namespace

std::shared_ptr<DeviceEnumerator> make_enumerator(ImplPtr impl) { return std::make_shared<SimEnumerator>(std::move(impl)); }

std::shared_ptr<AppEndpointPolicy> make_app_policy(ImplPtr impl) { return std::make_shared<SimAppPolicy>(std::move(impl)); }

std::shared_ptr<SystemEndpointPolicy> make_system_policy(ImplPtr impl, SimAudio* owner) {
    return std::make_shared<SimSystemPolicy>(std::move(impl), owner);
}

// Has to run when a machine ends, before its address can be used again. Without an entry it does
// nothing.
void forget_refusals(const SimAudio* audio) {
    std::lock_guard g(g_refusals_m);
    g_refusals.erase(audio);
}

// The role's number picks the bit, so it must stay below 3: a role numbered 3 would share the bit
// for renames.
void refuse_default_role(SimAudio& audio, Role role, bool on) { set_refusal(&audio, 1u << static_cast<unsigned>(role), on); }

void refuse_renames(SimAudio& audio, bool on) { set_refusal(&audio, kRefuseRenameBit, on); }

}  // namespace bnk::platform::sim
