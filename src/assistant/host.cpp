/*
 * Connects the assistant to the running program's engine, hardware microphone, replay buffer and
 * audio decoding. Most calls pass straight to one of these modules, and a module that is absent
 * gives an error, an empty value or defaults. Parameter changes and vocal separation first look
 * for a function installed through the setters at the end, and fall back to own_change or
 * separate_song_vocal. Those functions sit in one mutex-guarded object shared by the whole
 * process.
 */
#include "assistant/host.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <mutex>

#include "json/excerpt.hpp"
#include "log/log.hpp"
#include "device/manager.hpp"
#include "engine/engine.hpp"
#include "engine/status.hpp"
#include "platform/platform.hpp"
#include "replay/mod.hpp"
#include "replay/sources.hpp"
#include "settings/mod.hpp"
#include "shell/app.hpp"
#include "soundboard/decode.hpp"

namespace bnk::assistant {

using nlohmann::json;

namespace {

// An empty function means nothing has been installed, and the host then uses its own fallback.
struct Seams {
    std::mutex m;
    ProducerChangeFn producer;
    VocalSeparatorFn separator;
};
Seams& seams() {
    // Created on first use, which C++ makes thread-safe, so a setter may run before any host
    // exists.
    static Seams s;
    return s;
}

std::string value_text(const json& v) { return v.dump(); }

class AppAssistantHost final : public AssistantHost {
public:
    // The app must already be owned by a shared pointer, because shared_from_this throws
    // otherwise. The engine and the device manager are looked up only once, so either one
    // registered later stays unseen by this host.
    explicit AppAssistantHost(shell::App& app)
        : app_(app.shared_from_this()),
          engine_(app.try_state<engine::EngineShared>()),
          device_(app.try_state<device::DeviceManager>()) {}

    std::optional<json> read_param(std::string_view path) override {
        if (!engine_) return std::nullopt;
        return engine::engine_read_param_path(*engine_, path);
    }
    Status write_params(const ChangeList& changes) override {
        if (!engine_) return fail("The mic engine is not running");
        auto r = engine::engine_set_path(*engine_, changes);
        if (!r) return fail(r.error());
        return {};
    }
    engine::EngineParams params() override {
        // Without an engine the caller gets default parameters and no sign that they are not live
        // values.
        return engine_ ? engine::engine_params_snapshot(*engine_) : engine::EngineParams::defaults();
    }
    Status set_param(std::string_view path, const json& value) override {
        if (!engine_) return fail("The mic engine is not running");
        return engine::set_engine_param(*engine_, path, value, false);
    }
    bool chain_running() override { return engine_ && engine::engine_status_running(*engine_); }
    MicGainInfo mic_gain_info() override {
        // With no device manager, micGain and connected keep the defaults of MicGainInfo; the
        // write permission is filled in either way.
        MicGainInfo info;
        info.writesAllowed = settings::hw_writes_effective();
        if (device_) {
            const auto st = device::device_state_snapshot(*device_);
            info.micGain = st.micGain;
            info.connected = st.connected;
        }
        return info;
    }
    Result<ChangeOutcome> producer_change(std::string_view path, const json& value, std::string_view reason) override {
        ProducerChangeFn producer;
        {
            // The function is copied under the lock and called after it is released, so a slow
            // change does not block the setters, and a replacement cannot destroy the function
            // during the call.
            std::lock_guard g(seams().m);
            producer = seams().producer;
        }
        if (producer) return producer(path, value, reason);
        return own_change(path, value, reason);
    }
    bool replay_available() override { return replay() != nullptr; }
    Result<std::vector<float>> take_last_speech(std::uint32_t seconds) override {
        auto r = replay();
        if (!r) return fail("The replay buffer is not available");
        return r->take_last_speech(seconds);
    }
    Result<std::vector<float>> decode_file(const std::filesystem::path& path) override {
        // A reference is measured once and kept: the file must decode whole, and be heard.
        auto clip = audiofile::decode_audible_file(path, 1, audiofile::DecodeDamage::refuse);
        if (!clip) return fail(clip.error());
        return std::move((*clip)[0]);
    }
    Status probe_file(const std::filesystem::path& path) override { return audiofile::probe_audio_file(path); }
    Result<StereoClip> decode_stereo(const std::filesystem::path& path) override { return load_song_channels(path); }
    Result<SeparatedVocal> separate_vocal(const std::filesystem::path& path) override {
        VocalSeparatorFn separator;
        {
            std::lock_guard g(seams().m);
            separator = seams().separator;
        }
        // Both separators take a cancel flag by reference, but nothing in this method sets it.
        std::atomic<bool> cancel{false};
        if (!separator) return separate_song_vocal(path, cancel);
        return separator(path, cancel);
    }
    Result<std::unique_ptr<engine::LoopbackCapture>> start_app_capture(std::string_view app) override {
        if (!engine_) return fail(bnk::json::excerpt(app) + " is not running");
        return start_app_capture_on(engine_->platform_ptr()->audio_ptr(), app);
    }

private:
    std::shared_ptr<replay::ReplayShared> replay() {
        // Looked up on each call, unlike the engine, so a replay module registered later is found.
        // The result is null once the app is gone.
        auto a = app_.lock();
        return a ? a->try_state<replay::ReplayShared>() : nullptr;
    }

    // A user change made here while no AI producer is part of the program: numbers
    // rounded to 4 decimals, engine paths through the engine's setter, "mic." paths to
    // the hardware microphone only while writes are allowed and it is connected.
    Result<ChangeOutcome> own_change(std::string_view path, json value, std::string_view reason) {
        // Hides the noise of float values widened to double: 0.1f arrives as 0.10000000149 and
        // becomes 0.1. Integers, such as a mic gain step, and values that are not finite pass
        // unchanged.
        if (value.is_number_float()) {
            const double v = value.get<double>();
            if (std::isfinite(v)) value = std::round(v * 10000.0) / 10000.0;
        }
        const std::string wanted = "wanted " + std::string(path) + " = " + value_text(value) + " (" +
                                   std::string(reason) + ")";
        // Refusals and send failures on this branch come back as an outcome with applied false and
        // a reason, while a failed engine write below is an error. Callers have to check both, as
        // gaincal_apply_action does.
        if (path.starts_with("mic.")) {
            if (!settings::hw_writes_effective())
                return ChangeOutcome{false, "skipped: hardware writes disabled (BRANNOCK_ALLOW_HW_WRITES or the "
                                            "hwWritesAllowed setting); " + wanted};
            if (!device_) return ChangeOutcome{false, "skipped: mic not connected; " + wanted};
            if (!device::device_state_snapshot(*device_).connected)
                return ChangeOutcome{false, "skipped: mic not connected; " + wanted};
            // Drops the four characters of "mic.", so "mic.micGain" reaches the device as
            // "micGain".
            auto r = device::device_send_set(*device_, std::string(path.substr(4)), value);
            if (!r) return ChangeOutcome{false, "failed: " + r.error() + "; " + wanted};
            return ChangeOutcome{};
        }
        if (auto r = write_params({{std::string(path), value}}); !r) return fail(r.error());
        log::info(kAssistantLog, "assistant: {} set to {} ({})", path, value_text(value), reason);
        return ChangeOutcome{};
    }

    // Weak, so the host does not keep the app alive; the engine and device pointers below do keep
    // their objects alive.
    std::weak_ptr<shell::App> app_;
    std::shared_ptr<engine::EngineShared> engine_;
    std::shared_ptr<device::DeviceManager> device_;
};

}  // namespace

Result<std::unique_ptr<engine::LoopbackCapture>> start_app_capture_on(std::shared_ptr<platform::AudioSystem> audio,
                                                                      std::string_view app) {
    const replay::ProcessTable table = replay::snapshot_processes(*audio);
    // Reduces the matching processes to the roots of their trees. With several separate trees
    // running the same program, only the first is captured.
    const auto roots = table.root_pids(table.pids_of_exe(app));
    if (roots.empty()) return fail(bnk::json::excerpt(app) + " is not running");
    auto c = replay::start_loopback_capture(audio, static_cast<std::uint32_t>(replay::LoopbackTarget::App), roots.front(),
                                            "assistant");
    if (!c) return fail(c.error());
    return std::unique_ptr<engine::LoopbackCapture>(std::move(*c));
}

// Takes effect from the next change; a call already under way finishes with its own copy. An empty
// function brings back own_change.
void set_producer_change(ProducerChangeFn fn) {
    std::lock_guard g(seams().m);
    seams().producer = std::move(fn);
}

void set_vocal_separator(VocalSeparatorFn fn) {
    std::lock_guard g(seams().m);
    seams().separator = std::move(fn);
}

std::shared_ptr<AssistantHost> make_app_assistant_host(shell::App& app) {
    return std::make_shared<AppAssistantHost>(app);
}

}  // namespace bnk::assistant
