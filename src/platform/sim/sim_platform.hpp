#pragma once
// The simulated machine.
#include <memory>

#include "platform/platform.hpp"
#include "platform/sim/sim_audio.hpp"
#include "platform/sim/sim_clock.hpp"
#include "platform/sim/sim_costs.hpp"
#include "platform/sim/sim_desktop.hpp"
#include "platform/sim/sim_midi_in.hpp"
#include "platform/sim/sim_services.hpp"

namespace bnk::platform::sim {

class SimPlatform final : public Platform {
public:
    // With `own_clock` the machine keeps its own simulated clock (tests drive it);
    // without it the machine uses the process clock (the program's embedded default).
    explicit SimPlatform(bool own_clock);
    Kind kind() const override { return Kind::Sim; }
    Clock& clock() override { return *clock_; }
    AudioSystem& audio() override { return *audio_; }
    std::shared_ptr<AudioSystem> audio_ptr() override { return audio_; }
    // The simulated machine's audio, for scripting.
    SimAudio& sim_audio() { return *audio_; }
    Desktop& desktop() override { return desktop_; }
    SimDesktop& sim_desktop() { return desktop_; }
    GlobalShortcuts& shortcuts() override { return shortcuts_; }
    SimShortcuts& sim_shortcuts() { return shortcuts_; }
    PowerEvents& power() override { return power_; }
    SimPower& sim_power() { return power_; }
    ForegroundWindow& foreground() override { return foreground_; }
    SimForeground& sim_foreground() { return foreground_; }
    // What the simulated process costs, for scripting.
    SimProcessCosts& sim_costs() { return costs_; }
    // The simulated MIDI input ports.
    std::shared_ptr<MidiInput> midi_in() { return midi_; }
    SimMidiIn& sim_midi() { return *midi_; }
    // The simulated clock, or null when the machine runs on the process clock.
    SimClock* sim_clock() { return sim_clock_.get(); }

private:
    std::shared_ptr<SimClock> sim_clock_;
    std::shared_ptr<Clock> clock_;
    std::shared_ptr<SimAudio> audio_;
    SimDesktop desktop_;
    SimShortcuts shortcuts_;
    SimPower power_;
    SimForeground foreground_;
    SimProcessCosts costs_;
    std::shared_ptr<SimMidiIn> midi_ = std::make_shared<SimMidiIn>();
};

}  // namespace bnk::platform::sim
