/*
 * Gives raw MIDI ports distinct display names and picks the input layer that suits the platform.
 */
#include "platform/midi_in.hpp"

#include <fmt/format.h>

#include <map>

#include "platform/sim/sim_platform.hpp"

namespace bnk::platform {

std::vector<std::string> name_midi_ports(const std::vector<std::string>& raw) {
    std::vector<std::string> out;
    std::map<std::string, int> seen;
    out.reserve(raw.size());
    for (const auto& r : raw) {
        std::string name = r.empty() ? std::string("MIDI input") : r;
        // Counts after the empty name is replaced: "A", "", "A" become "A", "MIDI input", "A #2".
        const int n = ++seen[name];
        out.push_back(n == 1 ? name : fmt::format("{} #{}", name, n));
    }
    return out;
}

std::shared_ptr<MidiInput> midi_input_of(Platform& platform) {
    if (auto* sim = dynamic_cast<sim::SimPlatform*>(&platform)) return sim->midi_in();
    // Built on the first call for a non-sim platform, then shared by later ones.
    static const std::shared_ptr<MidiInput> alsa = make_alsa_midi_input();
    return alsa;
}

}  // namespace bnk::platform
