/*
 * Serves the assistant's reads and writes from one in-memory parameter record, so tests can run
 * without an engine. Writes from set_param and from producer_change end in write_params, which
 * works on a copy and swaps it in once every change is accepted; producer changes under "mic."
 * alter the microphone record instead. The mutex covers the parameters and the batch list only, so
 * a test sets up the other public fields before sharing the host between threads. Replay, vocal
 * separation and app capture answer with an error.
 */
#pragma once
// An assistant host over a plain parameter record: reads and batch writes by path (all
// or nothing, as the engine does), a switchable chain, a scripted microphone, and a log
// of the changes made through the producer's path.
#include <nlohmann/json.hpp>

#include <mutex>
#include <string>
#include <vector>

#include "assistant/mod.hpp"
#include "engine/params/params.hpp"

namespace bnk::test {

class FakeAssistantHost : public assistant::AssistantHost {
public:
    engine::EngineParams p = engine::EngineParams::defaults();
    std::vector<assistant::ChangeList> batches;
    std::vector<std::string> producer_log;
    std::string refuse_path;  // a batch naming it fails
    bool running = true;
    assistant::MicGainInfo mic;
    std::vector<float> decoded;
    // Not recursive: set_param and producer_change must not hold it when they call write_params,
    // which locks it itself.
    std::mutex m;

    std::optional<nlohmann::json> read_param(std::string_view path) override {
        std::lock_guard g(m);
        // The dotted path becomes a JSON pointer: gate.threshold turns into /gate/threshold.
        std::string pointer = "/" + std::string(path);
        for (auto& c : pointer)
            if (c == '.') c = '/';
        const auto v = p.to_value();
        const nlohmann::json::json_pointer ptr(pointer);
        // Looked up first because at() throws for a pointer that leads nowhere.
        if (!v.contains(ptr)) return std::nullopt;
        return v.at(ptr);
    }
    Status write_params(const assistant::ChangeList& changes) override {
        std::lock_guard g(m);
        auto copy = p;
        for (const auto& [path, value] : changes) {
            // Returning here drops the copy, so changes accepted earlier in the same batch are
            // lost with it and the batch is not recorded.
            if (path == refuse_path) return fail("refused " + path);
            if (auto r = copy.set_path(path, value); !r) return r;
        }
        p = copy;
        batches.push_back(changes);
        return {};
    }
    engine::EngineParams params() override {
        std::lock_guard g(m);
        return p;
    }
    Status set_param(std::string_view path, const nlohmann::json& value) override {
        return write_params({{std::string(path), value}});
    }
    bool chain_running() override { return running; }
    assistant::MicGainInfo mic_gain_info() override { return mic; }
    Result<assistant::ChangeOutcome> producer_change(std::string_view path, const nlohmann::json& value,
                                                     std::string_view reason) override {
        // Logged before the outcome is known, so skipped and refused changes appear here too,
        // while batches holds only those that were applied.
        producer_log.push_back(std::string(path) + "=" + value.dump() + " (" + std::string(reason) + ")");
        if (path.starts_with("mic.")) {
            // A skipped change is a successful result whose outcome says it was not applied; a
            // refused parameter write below is an error.
            if (!mic.writesAllowed) return assistant::ChangeOutcome{false, "skipped: hardware writes disabled (x)"};
            mic.micGain = value.get<std::uint32_t>();
            return assistant::ChangeOutcome{};
        }
        if (auto r = write_params({{std::string(path), value}}); !r) return fail(r.error());
        return assistant::ChangeOutcome{};
    }
    bool replay_available() override { return false; }
    Result<std::vector<float>> take_last_speech(std::uint32_t) override { return fail("no replay"); }
    Result<std::vector<float>> decode_file(const std::filesystem::path&) override { return decoded; }
    Result<assistant::SeparatedVocal> separate_vocal(const std::filesystem::path&) override {
        return fail("no separator");
    }
    Result<std::unique_ptr<engine::LoopbackCapture>> start_app_capture(std::string_view app) override {
        return fail(std::string(app) + " is not running");
    }
};

}  // namespace bnk::test
