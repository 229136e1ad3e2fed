#pragma once
// A client state around a settings record in memory, the sim credential store and a
// chosen clock, with hooks that record what the rules ran.
#include <algorithm>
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
    // How long each action takes after it is recorded: the account of the rules, written
    // once all their actions have run, then comes that much later still.
    std::atomic<int> command_delay_ms{0};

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
            Result<nlohmann::json> out = nlohmann::json(nullptr);
            {
                std::lock_guard g(m);
                commands.emplace_back(action, args);
                if (auto it = failures.find(action); it != failures.end()) {
                    out = fail(it->second);
                } else {
                    // The actions change what the output rules look at, as the modules would.
                    if (action == "record.start") outputs[0] = true;
                    if (action == "record.stop") outputs[0] = false;
                    if (action == "ducking.enable") outputs[1] = args.value("enabled", false);
                }
            }
            if (const int ms = command_delay_ms.load(); ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            return out;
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
    // Whether a status the client published (before or during the wait) satisfies `pred`:
    // one that lasts only until the next connection is still seen by a late look.
    bool published(const std::function<bool(const ObsStatus&)>& pred) {
        return eventually([&] {
            std::lock_guard g(recorder.m);
            return std::any_of(recorder.published.begin(), recorder.published.end(), pred);
        });
    }

    std::shared_ptr<platform::SimCredentialBackend> backend;
    std::shared_ptr<platform::Credentials> credentials;
    std::shared_ptr<settings::SettingsState> settings_state;
    std::shared_ptr<ObsClientState> state;
    Recorder recorder;
};

}  // namespace bnk::automation::obs::testing
