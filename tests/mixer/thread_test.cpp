// The mixer thread and its request channel: the callers' three errors, order, the
// published state, a thread that stops, and the module in the whole back end.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <stdexcept>
#include <thread>

#include "engine/engine.hpp"
#include "engine/engine_shared.hpp"
#include "fixture.hpp"
#include "mixer/mod.hpp"
#include "platform/sim/sim_platform.hpp"
#include "shell/app.hpp"
#include "support/idle_wait.hpp"

namespace bnk::test {
namespace {

using namespace std::chrono_literals;
using namespace mixer::req;

// The simulated machine with a switch that makes the next enumeration hang (until
// released) or throw.
class GatedAudio final : public platform::AudioSystem {
public:
    explicit GatedAudio(std::shared_ptr<platform::AudioSystem> inner) : inner_(std::move(inner)) {}
    // The mode stays in force until set() changes it, so Throw fails each new create_enumerator()
    // call rather than just one. The other calls of the interface go straight to the inner system
    // in all three modes.
    enum class Mode { Pass, Hang, Throw };
    void set(Mode m) {
        {
            // The inner scope drops the lock before notify_all(), so a woken waiter does not at
            // once block on a mutex that set() still holds.
            std::lock_guard g(m_);
            mode_ = m;
        }
        cv_.notify_all();
    }
    // Reads the atomic without taking m_, so a test can poll it while the mixer thread sits inside
    // create_enumerator().
    bool hanging() const { return hung_.load(); }

    platform::AudioResult<std::shared_ptr<platform::DeviceEnumerator>> create_enumerator() override {
        std::unique_lock lk(m_);
        // Throw is looked at on entry only: a call already held in Hang goes on to the inner
        // system when released, even if the new mode is Throw.
        if (mode_ == Mode::Throw) throw std::runtime_error("the machine broke");
        hung_ = mode_ == Mode::Hang;
        // The wait gives up m_ while it blocks, which is what lets set() in to change the mode. In
        // Pass the predicate already holds and the call does not block.
        cv_.wait(lk, [&] { return mode_ != Mode::Hang; });
        hung_ = false;
        // lk is still held here, so a set() from another thread waits until the inner call has
        // returned.
        return inner_->create_enumerator();
    }
    platform::AudioResult<std::shared_ptr<platform::AudioEvent>> create_event() override { return inner_->create_event(); }
    platform::AudioResult<std::shared_ptr<platform::AppEndpointPolicy>> app_endpoint_policy() override {
        return inner_->app_endpoint_policy();
    }
    platform::AudioResult<std::shared_ptr<platform::SystemEndpointPolicy>> system_endpoint_policy() override {
        return inner_->system_endpoint_policy();
    }
    platform::AudioResult<std::unique_ptr<platform::AudioClient>> activate_process_loopback(std::uint32_t pid,
                                                                                            bool tree) override {
        return inner_->activate_process_loopback(pid, tree);
    }
    std::optional<std::string> process_image_path(std::uint32_t pid) override { return inner_->process_image_path(pid); }
    std::vector<platform::ProcessEntry> process_snapshot() override { return inner_->process_snapshot(); }
    std::uint32_t own_pid() override { return inner_->own_pid(); }

private:
    std::shared_ptr<platform::AudioSystem> inner_;
    std::mutex m_;
    std::condition_variable cv_;
    Mode mode_ = Mode::Pass;
    std::atomic<bool> hung_{false};
};

class MixerThread : public MixerFixture {
protected:
    MixerThread() : gated(std::make_shared<GatedAudio>(plat->audio_ptr())) {
        shared = std::make_shared<mixer::MixerShared>(gated, clock_ptr(), paths());
    }
    ~MixerThread() override {
        // Opens the gate before stop(): a test that left early on a failed ASSERT may still have
        // the mixer thread held in Hang, and it could not leave create_enumerator() to finish.
        gated->set(GatedAudio::Mode::Pass);
        shared->stop();
    }
    // Not called by the constructor, so that a test can look at the shared state, or set up
    // sessions, before the thread exists.
    void start() { mixer::start_mixer_thread(shared, nullptr); }
    // Waits (real time) until `pred` holds.
    static bool eventually(const std::function<bool()>& pred) { return test::eventually(pred, 20s); }
    // A success gives an empty string, so comparing the result with an expected message also fails
    // when the request unexpectedly succeeds.
    std::string error(Result<mixer::MixerSnapshot> r) { return r ? std::string() : r.error(); }

    std::shared_ptr<GatedAudio> gated;
    std::shared_ptr<mixer::MixerShared> shared;
};

TEST_F(MixerThread, BeforeTheStartNothingIsQueued) {
    EXPECT_EQ(error(mixer::mixer_request(*shared, PinApp{"zoom.exe", true})), "the mixer is not running");
    mixer::restore_ducked_on_exit(*shared);  // does nothing, says nothing
    EXPECT_TRUE(log_lines().empty());
    EXPECT_EQ(shared->published().signals.voiceDb, -100.0f);
    EXPECT_EQ(shared->published().channels.channels.size(), 4u);
    start();
    auto r = mixer::mixer_request(*shared, Refresh{});
    ASSERT_TRUE(r) << r.error();
    // The pin asked for before the start was refused, not kept for later: the first snapshot does
    // not know the app.
    EXPECT_EQ(app(*r, "zoom.exe"), nullptr);
}

TEST_F(MixerThread, RequestsAreServedInOrderAndPublishedBeforeTheReply) {
    start();
    std::vector<std::future<Result<mixer::MixerSnapshot>>> calls;
    for (const char* exe : {"a.exe", "b.exe", "c.exe"})
        calls.push_back(std::async(std::launch::async, [this, exe] {
            return mixer::mixer_request(*shared, PinApp{exe, true});
        }));
    // The three callers race, so the replies may hold 1, 2 and 3 apps in any order of a, b and c.
    // Only the one served last must show all three, hence the maximum.
    std::size_t most = 0;
    for (auto& c : calls) {
        auto r = c.get();
        ASSERT_TRUE(r) << r.error();
        most = std::max<std::size_t>(most, r->apps.size());
    }
    EXPECT_EQ(most, 3u);
    // A refused request reaches its caller as an error and nothing more: the three pins stay
    // published and the thread keeps running.
    auto failed = mixer::mixer_request(*shared, PinApp{" ", true});
    EXPECT_EQ(error(failed), "no app was given");
    EXPECT_EQ(shared->published().apps.size(), 3u);
    EXPECT_TRUE(shared->running());
}

TEST_F(MixerThread, ASlowRequestTimesOutAndIsStillCarriedOut) {
    start();
    // One full round trip before the gate closes, so the hang catches the request under test and
    // not the thread's first work.
    ASSERT_TRUE(mixer::mixer_request(*shared, Refresh{}));
    gated->set(GatedAudio::Mode::Hang);
    std::thread::id caller_id;
    auto caller = std::async(std::launch::async, [&] {
        caller_id = std::this_thread::get_id();
        return mixer::mixer_thread_call(*shared, SetDefaultOutput{kHeadset});
    });
    // The clock must not move until the request is being carried out, or the timeout could strike
    // while it is still queued.
    ASSERT_TRUE(eventually([&] { return gated->hanging(); }));
    // Ten seconds pass on the simulated clock while the caller waits.
    // (The caller may start its wait late on a busy machine: time keeps moving until it answers.)
    for (int i = 0; i < 5000 && caller.wait_for(0ms) != std::future_status::ready; ++i) {
        // 91 steps of 110 ms make 10.01 simulated seconds. The cap of 5000 steps ends the loop if
        // no answer comes.
        plat->sim_clock()->advance(110ms);
        std::this_thread::sleep_for(2ms);
    }
    auto r = caller.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "the mixer did not answer in time");
    gated->set(GatedAudio::Mode::Pass);
    // Queued behind the request that timed out, so its reply shows what that one did: the default
    // output has become kHeadset although its caller was told of a failure.
    auto after = mixer::mixer_request(*shared, Refresh{});
    ASSERT_TRUE(after) << after.error();
    EXPECT_EQ(after->defaultRender, kHeadset);
}

TEST_F(MixerThread, AThreadThatFailedAnswersThatItStopped) {
    start();
    ASSERT_TRUE(mixer::mixer_request(*shared, Refresh{}));
    gated->set(GatedAudio::Mode::Throw);
    // The request in hand when the thread fails gets the timeout message. Requests made after the
    // thread has ended get "the mixer thread has stopped" instead.
    EXPECT_EQ(error(mixer::mixer_request(*shared, Refresh{})), "the mixer did not answer in time");
    ASSERT_TRUE(eventually([&] { return !shared->running(); }));
    EXPECT_TRUE(logged("mixer: the thread failed: the machine broke"));
    EXPECT_EQ(error(mixer::mixer_request(*shared, Refresh{})), "the mixer thread has stopped");
    EXPECT_FALSE(shared->running());
    // The exit step reports it as a warning.
    mixer::restore_ducked_on_exit(*shared);
    EXPECT_TRUE(logged("mixer: could not restore ducked apps on exit: the mixer thread has stopped"));
}

TEST_F(MixerThread, AnIdleMixerTicksAndPublishes) {
    play(100, "C:\\x\\spotify.exe");
    start();
    ASSERT_TRUE(mixer::mixer_request(*shared, Refresh{}));
    // 40 steps of 25 ms give one simulated second. The short real sleeps let the mixer thread run
    // between them.
    for (int i = 0; i < 40; ++i) {
        plat->sim_clock()->advance(25ms);
        std::this_thread::sleep_for(2ms);
    }
    // The tick's own publication carries the session's level.
    EXPECT_TRUE(eventually([&] {
        // One copy serves all three checks, so they judge the same publication. The empty() test
        // must come first, as it guards apps[0].
        auto s = shared->published();
        return !s.apps.empty() && s.apps[0].exe == "spotify.exe" && s.ts > 0;
    }));
}

// The mixer in the whole back end: started with it, the engine's output role filled.
TEST(MixerModule, StartsWithTheBackEndAndTakesTheMixerRole) {
    Backend b;
    auto shared = b.app().try_state<mixer::MixerShared>();
    ASSERT_NE(shared, nullptr);
    EXPECT_TRUE(shared->started());
    auto engine = b.app().try_state<engine::EngineShared>();
    ASSERT_NE(engine, nullptr);
    b.sim_audio().add_endpoint(platform::sim::SimEndpointSetup::headphones(kHeadset, "Headset (USB Audio)"));
    // The headset was added after the back end started, so a refresh goes through the mixer before
    // the role names that device.
    ASSERT_TRUE(mixer::mixer_request(*shared, Refresh{}));
    auto changed = engine::set_output_role_device(*engine, engine::OutputRole::Mixer, {kHeadset, "Headset (USB Audio)"});
    ASSERT_TRUE(changed) << changed.error();
    // The result has two layers: whether the call succeeded, and inside it whether the role
    // changed. Setting the same device again succeeds with false.
    EXPECT_TRUE(*changed);
    EXPECT_EQ(shared->published().output, kHeadset);
    changed = engine::set_output_role_device(*engine, engine::OutputRole::Mixer, {kHeadset, "Headset (USB Audio)"});
    ASSERT_TRUE(changed);
    EXPECT_FALSE(*changed);
    // "default" is no device id here: it clears the choice, so the published output becomes empty.
    changed = engine::set_output_role_device(*engine, engine::OutputRole::Mixer, {"default", ""});
    ASSERT_TRUE(changed);
    EXPECT_TRUE(*changed);
    EXPECT_EQ(shared->published().output, std::nullopt);
}

TEST(MixerModule, TheRoleIsStoredInTheFileWhileTheMixerDoesNotRun) {
    TempDir dir;
    auto plat = std::make_shared<platform::sim::SimPlatform>(true);
    mixer::MixerPaths paths{dir.path() / "mixer.json", dir.path() / "ducking.json", dir.path() / "scenes",
                            dir.path() / "ducking-restore.json", dir.path() / "channels.json"};
    // The aliasing constructor points at the clock inside plat but shares ownership of plat
    // itself, so the clock cannot outlive its platform. This MixerShared is never started.
    mixer::MixerShared shared(plat->audio_ptr(), std::shared_ptr<platform::Clock>(plat, &plat->clock()), paths);
    auto r = mixer::set_mixer_role_device(shared, kHeadset);
    ASSERT_TRUE(r && *r);
    // Read back from the file, since no thread is there to publish the new output.
    EXPECT_EQ(mixer::lenient_load_output_pins(paths.mixer_config).output, kHeadset);
    r = mixer::set_mixer_role_device(shared, kHeadset);
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
    r = mixer::set_mixer_role_device(shared, "default");
    ASSERT_TRUE(r && *r);
    EXPECT_EQ(mixer::lenient_load_output_pins(paths.mixer_config).output, std::nullopt);
}

}  // namespace
}  // namespace bnk::test
