#pragma once
// A client state around a settings record in memory, the sim credential store and a
// chosen clock, with hooks that record what the rules ran.
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "automation/obs/mod.hpp"
#include "platform/credentials.hpp"
#include "settings/mod.hpp"
#include "support/idle_wait.hpp"

namespace bnk::automation::obs::testing {

using bnk::test::eventually;

struct Recorder {
    std::mutex m;
    std::vector<std::pair<std::string, nlohmann::json>> commands;
    std::vector<ObsStatus> published;
    std::map<std::string, std::string> failures;  // action -> error text
    std::atomic<bool> muted{false};
    std::array<bool, 3> outputs{false, false, false};
    std::vector<std::pair<nlohmann::json, std::uint32_t>> restored;

    std::vector<std::string> actions() {
        std::lock_guard g(m);
        std::vector<std::string> out;
        for (auto& c : commands) out.push_back(c.first);
        return out;
    }

    ObsHooks hooks() {
        ObsHooks h;
        h.on_status = [this](const ObsStatus& st) {
            std::lock_guard g(m);
            published.push_back(st);
        };
        h.run_command = [this](const std::string& action, const nlohmann::json& args) -> Result<nlohmann::json> {
            std::lock_guard g(m);
            commands.emplace_back(action, args);
            if (auto it = failures.find(action); it != failures.end()) return fail(it->second);
            // The actions change what the output rules look at, as the modules would.
            if (action == "record.start") outputs[0] = true;
            if (action == "record.stop") outputs[0] = false;
            if (action == "ducking.enable") outputs[1] = args.value("enabled", false);
            return nlohmann::json(nullptr);
        };
        h.mic_muted = [this] { return muted.load(); };
        h.outputs_state = [this] {
            std::lock_guard g(m);
            return outputs;
        };
        h.capture_fx = [] { return nlohmann::json{{"gain", {{"db", 1.5}}}}; };
        h.restore_fx = [this](const nlohmann::json& fx, std::uint32_t ms) {
            std::lock_guard g(m);
            restored.emplace_back(fx, ms);
        };
        return h;
    }
};

struct Client {
    explicit Client(std::uint16_t port, std::shared_ptr<platform::Clock> clock = nullptr)
        : backend(std::make_shared<platform::SimCredentialBackend>()),
          credentials(std::make_shared<platform::Credentials>(backend)) {
        settings::Settings st;
        st.obsEnabled = true;
        st.obsHost = "127.0.0.1";
        st.obsPort = port;
        settings_state = std::make_shared<settings::SettingsState>(std::nullopt, st);
        state = obs_load_state(settings_state, std::nullopt, credentials,
                               clock ? std::move(clock) : std::shared_ptr<platform::Clock>(std::make_shared<platform::SystemClock>()));
    }
    ~Client() { obs_stop(*state); }
    void start() { obs_start(state, recorder.hooks()); }
    ObsStatus status() { return obs_status_snapshot(*state); }

    std::shared_ptr<platform::SimCredentialBackend> backend;
    std::shared_ptr<platform::Credentials> credentials;
    std::shared_ptr<settings::SettingsState> settings_state;
    std::shared_ptr<ObsClientState> state;
    Recorder recorder;
};

}  // namespace bnk::automation::obs::testing
