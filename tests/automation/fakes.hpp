/*
 * Implements the automation target interfaces with objects that append a short text to a shared
 * CallLog, so a test can drive the action arms and compare the texts in the order the calls came.
 * The log is held by reference and must outlive the fakes. Some fakes also keep plain fields that
 * a test presets and the setters update, so a later query sees the new state. The lock covers the
 * log alone: a test that touches those fields while another thread calls the fake has to order the
 * two itself.
 */
#pragma once
// Stand-ins for the modules this process does not have yet, recording what the action
// arms ask of them.
#include <nlohmann/json.hpp>

#include <mutex>
#include <string>
#include <vector>

#include "automation_shared/modules.hpp"

namespace bnk::test {

struct CallLog {
    std::mutex m;
    std::vector<std::string> calls;
    void add(std::string c) {
        std::lock_guard g(m);
        calls.push_back(std::move(c));
    }
    // Empties the list and returns it in one step under the lock, so a call recorded meanwhile
    // lands in this batch or the next, not in both.
    std::vector<std::string> take() {
        std::lock_guard g(m);
        return std::exchange(calls, {});
    }
};

struct FakeGameMode : automation::GameModeTarget {
    CallLog& log;
    explicit FakeGameMode(CallLog& l) : log(l) {}
    void toggle_game_mode() override { log.add("gameMode.toggle"); }
};

struct FakeSpeak : automation::SpeakTarget {
    CallLog& log;
    explicit FakeSpeak(CallLog& l) : log(l) {}
    // The comma operator records the call first, then yields the default Status, a success.
    Status open_speak_box() override { return log.add("speak.box"), Status{}; }
    void stop_all() override { log.add("speak.stop"); }
};

struct FakeAntiCheat : automation::AntiCheatTarget {
    CallLog& log;
    bool engaged = false;
    explicit FakeAntiCheat(CallLog& l) : log(l) {}
    bool safe_mode_engaged() override { return engaged; }
    Status set_safe_mode(std::string_view mode) override {
        log.add("anticheat." + std::string(mode));
        // Exactly "always" engages it; another word, even an unknown one, releases it and still
        // succeeds.
        engaged = mode == "always";
        return {};
    }
};

struct FakeCompare : automation::CompareTarget {
    CallLog& log;
    explicit FakeCompare(CallLog& l) : log(l) {}
    Status switch_open_slot() override { return log.add("compare.other"), Status{}; }
};

struct FakeAssistant : automation::AssistantTarget {
    CallLog& log;
    explicit FakeAssistant(CallLog& l) : log(l) {}
    Status recentre() override { return log.add("assistant.recentre"), Status{}; }
    std::optional<float> macro_value(std::string_view) override { return 0.0f; }
    Status apply_macro(std::string_view id, float) override { return log.add("assistant.macro." + std::string(id)), Status{}; }
};

struct FakeKaraoke : automation::KaraokeTarget {
    CallLog& log;
    bool on = false;
    std::string refusal;  // set_on fails with it when not empty
    explicit FakeKaraoke(CallLog& l) : log(l) {}
    bool is_on() override { return on; }
    Status set_on(bool v) override {
        // Logged before the refusal is looked at, so a refused switch shows in the log while `on`
        // keeps its old value.
        log.add(v ? "karaoke.on" : "karaoke.off");
        if (!refusal.empty()) return fail(refusal);
        on = v;
        return {};
    }
};

struct FakeLooper : automation::LooperTarget {
    CallLog& log;
    std::uint8_t selected = 1;
    std::string state = "stopped";
    bool enabled = false, instrument = false;
    explicit FakeLooper(CallLog& l) : log(l) {}
    Status track_op(std::optional<std::uint8_t> track, automation::LooperOp op, bool pressed) override {
        // An absent track is logged as Selected, not resolved through `selected`. Track 2 with an
        // operation of value 0 reads "looper.track2.0" when pressed and "looper.track2.0.release"
        // when let go.
        log.add("looper.track" + (track ? std::to_string(*track) : std::string("Selected")) + "." +
                std::to_string(static_cast<int>(op)) + (pressed ? "" : ".release"));
        return {};
    }
    Status all_op(std::string_view word) override { return log.add("looper." + std::string(word)), Status{}; }
    std::pair<std::uint8_t, std::string> selected_track() override { return {selected, state}; }
    Status select_step(std::int32_t step) override {
        log.add("looper.select" + std::to_string(step));
        return {};
    }
    Status set_setting(std::string_view path, bool value) override {
        log.add("looper.set." + std::string(path) + (value ? "=true" : "=false"));
        // Paths other than "enabled" land in `instrument`, whatever they say; the log line keeps
        // the path as given.
        if (path == "enabled") enabled = value;
        else instrument = value;
        return {};
    }
    Status chop_grab() override { return log.add("looper.chop"), Status{}; }
    bool looper_enabled() override { return enabled; }
    bool instrument_enabled() override { return instrument; }
};

struct FakePlugins : automation::PluginsTarget {
    CallLog& log;
    std::array<automation::RackView, 3> rack_views{};
    explicit FakePlugins(CallLog& l) : log(l) {}
    std::array<automation::RackView, 3> racks() override { return rack_views; }
    Status set_bypass(std::uint8_t rack, std::optional<std::uint64_t> key, automation::BypassMode mode) override {
        log.add("plugins." + std::to_string(rack) + "." + (key ? std::to_string(*key) : std::string("rack")) + "." +
                std::to_string(static_cast<int>(mode)));
        // With a key the call is only logged. Without one the rack's own flag changes, which
        // racks() then reports; `rack` must be 0 to 2 here, as it indexes the array directly.
        if (!key) {
            auto& r = rack_views[rack];
            r.bypass = mode == automation::BypassMode::Toggle ? !r.bypass : mode == automation::BypassMode::On;
        }
        return {};
    }
    Result<nlohmann::json> snapshot_value() override { return nlohmann::json::object(); }
    nlohmann::json rack_timings() override { return nlohmann::json::array(); }
};

}  // namespace bnk::test
