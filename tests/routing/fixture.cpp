/*
 * Builds a simulated machine for routing tests and puts a switchable fault between the routing
 * code and its audio. Routing calls go through TestPlatform to FaultyAudio, which hands out the
 * simulator's per-app policy as it is, or wrapped in RefusingPolicy when a flag is set. The
 * fixture's helpers skip that layer and talk to the simulator, so streams can be made and real
 * choices read back while changes are refused or ignored.
 */
#include "fixture.hpp"

#include "platform/sim/sim_audio.hpp"

namespace bnk::test {

namespace sim = platform::sim;
using platform::Flow;
using platform::Role;

namespace {

// Forwards reads; refuses every change with "access denied", or answers it as done.
class RefusingPolicy final : public platform::AppEndpointPolicy {
public:
    RefusingPolicy(std::shared_ptr<platform::AppEndpointPolicy> inner, bool answer_done)
        : inner_(std::move(inner)), answer_done_(answer_done) {}
    int variant() const override { return inner_->variant(); }
    platform::AudioStatus set_persisted_default_endpoint(std::uint32_t, Flow, Role, std::optional<std::string>) override {
        if (answer_done_) return {};
        return platform::audio_fail(0x80070005, "Access is denied");
    }
    platform::AudioResult<std::optional<std::string>> persisted_default_endpoint(std::uint32_t pid, Flow flow,
                                                                                 Role role) override {
        return inner_->persisted_default_endpoint(pid, flow, role);
    }
    platform::AudioStatus clear_all_persisted_endpoints() override {
        if (answer_done_) return {};
        return platform::audio_fail(0x80070005, "Access is denied");
    }

private:
    std::shared_ptr<platform::AppEndpointPolicy> inner_;
    bool answer_done_;
};

}  // namespace

platform::AudioResult<std::shared_ptr<platform::AppEndpointPolicy>> FaultyAudio::app_endpoint_policy() {
    auto p = inner_->app_endpoint_policy();
    // The flags are read when a policy is opened, so one already handed out keeps its behaviour
    // when a test flips them. With both set, refusing wins, since answer_done is then false.
    if (!p || !(refuse_changes || ignore_changes)) return p;
    return std::static_pointer_cast<platform::AppEndpointPolicy>(std::make_shared<RefusingPolicy>(*p, !refuse_changes));
}

TestPlatform::TestPlatform() : sim(std::make_shared<sim::SimPlatform>(true)) {
    faulty = std::make_shared<FaultyAudio>(sim->audio_ptr());
    audio_ = faulty;
}

RoutingFixture::RoutingFixture() : plat(std::make_shared<TestPlatform>()) {
    capture_logs();
    sim::add_standard_endpoints(sim());
    state = std::make_shared<routing::RoutingState>(plat, dir.path() / "routing.json", std::vector<routing::AppRule>{});
    // Both callbacks read the fixture's members at the time of the call, so a test can change
    // devices or source after the state exists.
    state->engine_devices = [this] { return devices; };
    state->speakers_source = [this] { return source; };
}

std::string RoutingFixture::record(std::uint32_t pid, const std::string& image, std::optional<std::string> endpoint,
                                   std::string name) {
    // The first image given for a pid stays; a later call for that pid adds only a stream.
    if (!sim().process_image_path(pid)) sim().add_process(pid, image);
    return sim().play(pid, sim::sine_source(440.0, 0.3), std::move(endpoint), std::move(name), Flow::Capture);
}

std::string RoutingFixture::play(std::uint32_t pid, const std::string& image, std::optional<std::string> endpoint) {
    if (!sim().process_image_path(pid)) sim().add_process(pid, image);
    return sim().play(pid, sim::sine_source(440.0, 0.3), std::move(endpoint), {}, Flow::Render);
}

std::optional<std::string> RoutingFixture::persisted(std::uint32_t pid) {
    auto policy = sim().app_endpoint_policy();
    if (!policy) return std::nullopt;
    auto r = (*policy)->persisted_default_endpoint(pid, Flow::Capture, Role::Console);
    if (!r || !*r) return std::nullopt;
    // The policy holds a decorated interface path; tests compare the bare id with constants such
    // as kOwnMic.
    return platform::endpoint_id_of_interface_path(**r, Flow::Capture);
}

std::vector<routing::AudioSession> RoutingFixture::sessions() {
    auto names = routing::map_endpoint_ids_to_names(sim());
    auto list = routing::enumerate_audio_sessions(sim(), names ? *names : routing::EndpointNames{});
    // A failed listing fails the test but still returns an empty list.
    EXPECT_TRUE(list.has_value());
    return list ? *list : std::vector<routing::AudioSession>{};
}

std::string RoutingFixture::rules_file() const { return (dir.path() / "routing.json").string(); }

}  // namespace bnk::test
