/*
 * Drives a mixer state by hand on a simulated machine, with no thread of its own: a test loads the
 * state, moves the clock, ticks and sends requests. load() must come before ticks, requests or
 * snapshots, because it creates the state they all use. Some helpers go through the mixer, others
 * read or change the machine's sessions directly, so a test can compare the two.
 */
#include "fixture.hpp"

#include "support/log_capture.hpp"
#include "platform/sim/sim_audio.hpp"

namespace bnk::test {

using namespace std::chrono_literals;
namespace sim = platform::sim;

// A search with logged(text) runs over these formatted lines, so it can match the level or the
// target as well as the message.
std::vector<std::string> log_lines() {
    std::vector<std::string> out;
    for (const auto& l : logged()) out.push_back(fmt::format("{} {}: {}", l.level, l.target, l.message));
    return out;
}

void clear_log() { capture_logs(); }

bool logged(const std::string& text) {
    for (const auto& l : log_lines())
        if (l.find(text) != std::string::npos) return true;
    return false;
}

// audio is a reference into the platform, so plat has to be declared before it in the class.
MixerFixture::MixerFixture()
    : plat(std::make_shared<sim::SimPlatform>(true)), audio(plat->sim_audio()) {
    clear_log();
    audio.add_endpoint(sim::SimEndpointSetup::speakers(kSpeakers, "Speakers (Realtek(R) Audio)"));
    audio.add_endpoint(sim::SimEndpointSetup::headphones(kHeadset, "Headset (USB Audio)"));
    audio.set_default(platform::Flow::Render, kSpeakers);
}

mixer::MixerPaths MixerFixture::paths() const {
    const auto d = dir.path();
    // Filled by position, so the order must follow the fields of MixerPaths.
    return {d / "mixer.json", d / "ducking.json", d / "scenes", d / "ducking-restore.json", d / "channels.json"};
}

std::shared_ptr<platform::Clock> MixerFixture::clock_ptr() {
    // Shares ownership of the whole platform while pointing at its clock, so a holder of the clock
    // keeps the platform alive.
    return std::shared_ptr<platform::Clock>(plat, &plat->clock());
}

void MixerFixture::load() {
    st = mixer::load_mixer_state(plat->audio_ptr(), clock_ptr(), paths(),
                                 [this](const mixer::MixerSnapshot& s) { published.push_back(s); });
    mixer::mixer_refresh(*st);
    mixer::mixer_tick(*st);
}

void MixerFixture::start() {
    load();
    run_ticks(std::chrono::milliseconds(1000));
}

void MixerFixture::advance(std::chrono::milliseconds d) { audio.advance(d); }

void MixerFixture::run_ticks(std::chrono::milliseconds d) {
    // Time moves before each tick. A span that is no multiple of 50 ms is rounded up: 120 ms gives
    // three ticks.
    for (auto t = 0ms; t < d; t += 50ms) {
        advance(50ms);
        mixer::mixer_tick(*st);
    }
}

std::string MixerFixture::play(std::uint32_t pid, const std::string& image_path, float amplitude,
                               std::optional<std::string> endpoint, std::string name) {
    audio.add_process(pid, image_path);
    return audio.play(pid, sim::sine_source(1000.0, amplitude), std::move(endpoint), std::move(name));
}

std::shared_ptr<platform::AudioSession> MixerFixture::session_of(std::uint32_t pid) {
    auto en = audio.create_enumerator();
    auto list = (*en)->endpoints(platform::Flow::Render, platform::kStateActive);
    for (auto& ep : *list) {
        auto mgr = ep->activate_session_manager();
        auto sessions = (*mgr)->sessions();
        for (auto& s : *sessions)
            if (*s->process_id() == pid && *s->state() != platform::SessionState::Expired) return s;
    }
    // Marks the test as failed but lets it run on, so callers must cope with null.
    ADD_FAILURE() << "no session of pid " << pid;
    return nullptr;
}

float MixerFixture::machine_volume(std::uint32_t pid) {
    auto s = session_of(pid);
    // -1 lies outside the range of volumes and cannot pass for a real one.
    return s ? *s->volume() : -1.0f;
}

bool MixerFixture::machine_mute(std::uint32_t pid) {
    auto s = session_of(pid);
    return s && *s->mute();
}

void MixerFixture::set_machine_volume(std::uint32_t pid, float v) {
    if (auto s = session_of(pid)) {
        ASSERT_TRUE(s->set_volume(v));
    }
}

mixer::MixerReply MixerFixture::request(mixer::MixerRequest r) {
    return mixer::handle_request(*st, std::move(r), {});
}

std::string MixerFixture::error_of(mixer::MixerRequest r) {
    auto reply = request(std::move(r));
    if (auto* e = std::get_if<mixer::reply::Error>(&reply)) return e->text;
    return {};
}

// The pointer leads into the given snapshot, so that must outlive its use; null when the app is
// not listed.
const mixer::MixerApp* MixerFixture::app(const mixer::MixerSnapshot& s, const std::string& exe) {
    for (const auto& a : s.apps)
        if (a.exe == exe) return &a;
    return nullptr;
}

}  // namespace bnk::test
