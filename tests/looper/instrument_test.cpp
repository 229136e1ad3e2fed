// The instrument chain in the looper's node: the amp model and the cabinet the looper
// module loads reach the audio thread and shape the instrument block; a replaced model
// is freed off the audio thread, survives a restart parked, and a failed load keeps the
// playing one.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <unistd.h>

#include "engine/engine_shared.hpp"
#include "engine/instrument/conv.hpp"
#include "engine/instrument/nam.hpp"
#include "engine/looper/node.hpp"
#include "fixtures/damaged_audio.hpp"
#include "instrument/models.hpp"
#include "looper/amp.hpp"
#include "looper/mod.hpp"
#include "platform/sim/sim_platform.hpp"
#include "soundboard/fixtures.hpp"

namespace bnk::engine::looper {
namespace {

namespace fs = std::filesystem;
namespace ins = engine::instrument;

// A gain as the amp model; its destructor notes the thread it ran on.
struct GainModel final : ins::AmpModel {
    GainModel(float g, std::atomic<std::thread::id>* freed) : gain(g), freed_on(freed) {}
    ~GainModel() override { freed_on->store(std::this_thread::get_id()); }
    void process(const float* in, float* out, std::size_t n) noexcept override {
        for (std::size_t i = 0; i < n; ++i) out[i] = in[i] * gain;
    }
    std::uint64_t macs_per_sample() const noexcept override { return 1; }
    std::size_t settle_samples() const noexcept override { return 0; }
    std::size_t memory_bytes() const noexcept override { return 0; }
    float gain;
    std::atomic<std::thread::id>* freed_on;
};

struct ConstantInput final : InstrumentInputNode {
    bool pull(std::span<float> block) noexcept override {
        std::fill(block.begin(), block.end(), 0.25f);
        return true;
    }
    std::uint32_t latency() const noexcept override { return 480; }
};

// The instrument switched on, its input, and no gate (it would open over a few samples).
void route_instrument(LooperPort& port) {
    std::lock_guard g(port.lock());
    LooperCommand in;
    in.kind = LooperCommand::Kind::InstallInstrument;
    in.object = std::make_unique<ConstantInput>();
    ASSERT_TRUE(port.send(std::move(in)));
    LooperCommand p;
    p.kind = LooperCommand::Kind::InstrumentParams;
    p.instrument.gate = false;
    ASSERT_TRUE(port.send(std::move(p)));
    LooperCommand r;
    r.kind = LooperCommand::Kind::Routing;
    r.routing.instrument_on = true;
    r.routing.instrument_gain = 1.0f;
    ASSERT_TRUE(port.send(std::move(r)));
}

Status send_model(LooperPort& port, std::unique_ptr<ins::AmpModel> m) {
    auto holder = std::make_unique<AmpModelObject>();
    holder->model = std::move(m);
    LooperCommand c;
    c.kind = LooperCommand::Kind::SetAmpModel;
    c.object = std::move(holder);
    std::lock_guard g(port.lock());
    return port.send(std::move(c));
}

// One block on a thread of its own (the audio thread); the instrument block's first sample.
float run_block(EngineLooper& node) {
    std::thread audio([&] {
        node.poll_commands();
        const std::array<float, kBlock> voice{};
        node.process_block(voice, {}, 0, 0, 120.0f, 1);
    });
    audio.join();
    EXPECT_TRUE(node.instrument_produced());
    for (std::size_t i = 1; i < kBlock; ++i) EXPECT_NEAR(node.instrument()[i], node.instrument()[0], 1e-5f) << i;
    return node.instrument()[0];
}

TEST(LooperInstrument, ModelsSwapOnTheAudioThreadAndAreFreedOffIt) {
    LooperPort port;
    std::unique_ptr<EngineLooper> node;
    {
        std::lock_guard g(port.lock());
        node = port.attach();
    }
    route_instrument(port);
    std::atomic<std::thread::id> first_freed{}, second_freed{};
    ASSERT_TRUE(send_model(port, std::make_unique<GainModel>(0.5f, &first_freed)));
    EXPECT_FLOAT_EQ(run_block(*node), 0.125f);
    EXPECT_GT(port.meters()->instrument.outPeak.load(), 0.12f);

    ASSERT_TRUE(send_model(port, std::make_unique<GainModel>(2.0f, &second_freed)));
    EXPECT_FLOAT_EQ(run_block(*node), 0.5f);
    EXPECT_EQ(first_freed.load(), std::thread::id{});  // the audio thread handed it back
    {
        std::lock_guard g(port.lock());
        port.drain_looper_returns();
    }
    EXPECT_EQ(first_freed.load(), std::this_thread::get_id());

    // A stop parks the playing model; the next run plays it again.
    node.reset();
    {
        std::lock_guard g(port.lock());
        port.detach();
        node = port.attach();
    }
    EXPECT_EQ(second_freed.load(), std::thread::id{});
    EXPECT_FLOAT_EQ(run_block(*node), 0.5f);

    // None takes the model out: the input passes.
    ASSERT_TRUE(send_model(port, nullptr));
    EXPECT_FLOAT_EQ(run_block(*node), 0.25f);
    std::lock_guard g(port.lock());
    port.drain_looper_returns();
    EXPECT_EQ(second_freed.load(), std::this_thread::get_id());
}

TEST(LooperInstrument, LoadedModelAndResponsePlayAndAFailedLoadKeepsThem) {
    const fs::path dir = fs::temp_directory_path() / ("bnk-looper-inst-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const auto model = dir / "Half.nam";
    std::ofstream(model) << test::nam::linear({0.5f}, 1, false);
    const auto cab = dir / "Dirac.wav";
    test::write_wav_s16(cab, 48000, 1, std::vector<std::int16_t>{9000});  // one sample: passes unchanged

    auto platform = std::make_shared<platform::sim::SimPlatform>(false);
    auto engine = engine::EngineShared::create(platform, engine::EngineParams{});
    auto looper = bnk::looper::looper_load_state(engine, dir / "looper.json");
    auto& port = *looper->port;
    std::unique_ptr<EngineLooper> node;
    {
        std::lock_guard g(port.lock());
        node = port.attach();
    }
    route_instrument(port);
    ASSERT_TRUE(bnk::looper::load_amp_model(*looper, model.string()));
    ASSERT_TRUE(bnk::looper::load_cabinet(*looper, cab.string()));
    EXPECT_NEAR(run_block(*node), 0.125f, 1e-5f);

    auto status = bnk::looper::looper_snapshot(*looper).instrument;
    ASSERT_TRUE(status.model);
    EXPECT_EQ(status.model->name, "Half");
    EXPECT_EQ(status.model->architecture, "Linear");
    ASSERT_TRUE(status.cab);
    EXPECT_EQ(status.cab->name, "Dirac");

    // A file that is not there, and one that is no model: refused, the model plays on.
    auto missing = bnk::looper::looper_set_setting(*looper, "instrument.model", (dir / "none.nam").string());
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("Could not read " + (dir / "none.nam").string())) << missing.error();
    auto wrong = bnk::looper::load_amp_model(*looper, cab.string());
    ASSERT_FALSE(wrong);
    EXPECT_TRUE(wrong.error().starts_with(cab.string() + ": ")) << wrong.error();
    EXPECT_NEAR(run_block(*node), 0.125f, 1e-5f);
    status = bnk::looper::looper_snapshot(*looper).instrument;
    ASSERT_TRUE(status.model);
    EXPECT_EQ(status.model->name, "Half");
    EXPECT_EQ(looper->settings_snapshot().instrument.model, std::nullopt);
    // Damaged responses are refused with the decoder's reason; the cabinet plays on.
    for (const auto& f : test::write_damaged_wavs(dir, "cab")) {
        SCOPED_TRACE(f.what);
        auto damaged = bnk::looper::looper_set_setting(*looper, "instrument.cab", f.path.string());
        ASSERT_FALSE(damaged);
        EXPECT_TRUE(damaged.error().starts_with(test::decoder_refusal_start(f))) << damaged.error();
        EXPECT_NEAR(run_block(*node), 0.125f, 1e-5f);
        EXPECT_EQ(bnk::looper::looper_snapshot(*looper).instrument.cab->name, "Dirac");
        EXPECT_EQ(looper->settings_snapshot().instrument.cab, std::nullopt);
    }

    node.reset();
    {
        std::lock_guard g(port.lock());
        port.detach();
    }
    fs::remove_all(dir);
}

}  // namespace
}  // namespace bnk::engine::looper
