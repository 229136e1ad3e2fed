/*
 * Implements the MIDI host's bridge by writing down what the host asks for, so a test sends
 * messages or flushes state and then reads the public vectors in call order. The answers are set
 * beforehand: values for parameter reads, pad for notes taken by a sound, follows for the clock
 * question and fail_action for a failing action. Calls that return a Status succeed, except
 * run_action while fail_action is set. Reads and questions leave no record.
 */
#pragma once
// A bridge that records every call, for the host's message handling and pacing.
#include <nlohmann/json.hpp>

#include <map>
#include <string>
#include <vector>

#include "automation/actions.hpp"
#include "midi/mod.hpp"

namespace bnk::midi::test {

struct FakeBridge final : MidiHostBridge {
    std::map<std::string, float> values;  // what param_value answers
    std::vector<std::pair<std::string, float>> sets;
    std::vector<bool> saves;
    std::vector<std::string> actions;  // "name pressed mode"
    std::vector<std::string> commands;
    std::vector<std::pair<std::array<std::optional<std::uint8_t>, 4>, std::array<float, 4>>> harmony;
    std::vector<std::optional<std::uint8_t>> tunes;
    std::vector<float> vibrato, tempos;
    int restarts = 0;
    bool follows = false;
    std::vector<std::pair<std::string, nlohmann::json>> events;
    std::optional<std::pair<int, int>> pad;  // notes low..high a pad takes
    std::optional<std::string> fail_action;

    // A path missing from values answers nullopt, which lets a test play a parameter that cannot
    // be read.
    std::optional<float> param_value(const std::string& path) override {
        auto it = values.find(path);
        if (it == values.end()) return std::nullopt;
        return it->second;
    }
    // Also stores the value, so a later param_value returns what was last set, as after a real
    // change.
    Status set_param(const std::string& path, float value) override {
        sets.emplace_back(path, value);
        values[path] = value;
        return {};
    }
    void save_params(bool persist) override { saves.push_back(persist); }
    // Records before it fails: a refused press still adds its "down" entry, for example
    // "tuneToggle down press".
    Status run_action(const automation::Action& a, bool pressed, TriggerMode mode) override {
        actions.push_back(std::string(a.name()) + (pressed ? " down " : " up ") + std::string(hotkeys::mode_name(mode)));
        if (fail_action) return fail(*fail_action);
        return {};
    }
    Status run_command(const std::string& command, const std::string& arg) override {
        commands.push_back(command + " " + arg);
        return {};
    }
    Status set_harmony_notes(const std::array<std::optional<std::uint8_t>, 4>& n, const std::array<float, 4>& g) override {
        harmony.emplace_back(n, g);
        return {};
    }
    Status set_tune_target(std::optional<std::uint8_t> note) override {
        tunes.push_back(note);
        return {};
    }
    Status set_vibrato_cents(float c) override {
        vibrato.push_back(c);
        return {};
    }
    void follow_clock_tempo(float bpm) override { tempos.push_back(bpm); }
    void restart_beat_phase() override { ++restarts; }
    bool tempo_follows_midi_clock() override { return follows; }
    void emit(std::string_view e, nlohmann::json p) override { events.emplace_back(std::string(e), std::move(p)); }
    // Both ends count, and without a pad no note is taken.
    bool play_sound_for_note(std::uint8_t note, std::uint8_t) override {
        return pad && note >= pad->first && note <= pad->second;
    }
    std::vector<nlohmann::json> events_named(std::string_view name) const {
        std::vector<nlohmann::json> out;
        for (const auto& [n, p] : events)
            if (n == name) out.push_back(p);
        return out;
    }
};

}  // namespace bnk::midi::test
