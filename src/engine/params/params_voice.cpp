// The voice section's path list and its sanitiser, shared by engine.json loading and the
// voice presets.
#include "engine/params/params.hpp"

#include <nlohmann/json.hpp>

namespace bnk::engine {

const std::array<std::string_view, 46> VOICE_PATHS{
    "voice.enabled",          "voice.pushToVoice",     "voice.preset",          "voice.pitch.enabled",
    "voice.pitch.semitones",  "voice.pitch.formant",   "voice.robot.enabled",   "voice.robot.carrierHz",
    "voice.robot.mix",        "voice.radio.enabled",   "voice.radio.lowHz",     "voice.radio.highHz",
    "voice.radio.driveDb",    "voice.radio.mix",       "voice.reverb.enabled",  "voice.reverb.roomSize",
    "voice.reverb.decay",     "voice.reverb.damping",  "voice.reverb.wet",      "voice.ambience.enabled",
    "voice.ambience.file",    "voice.ambience.levelDb", "voice.neural.enabled", "voice.neural.model",
    "voice.neural.provider",  "voice.neural.pitch",    "voice.neural.chunkMs",  "voice.neural.extraMs",
    "voice.neural.crossfadeMs", "voice.neural.indexRate", "voice.neural.standin", "voice.megaphone.enabled",
    "voice.megaphone.driveDb", "voice.megaphone.room", "voice.megaphone.mix",   "voice.vocoder.enabled",
    "voice.vocoder.carrier",  "voice.vocoder.wave",    "voice.vocoder.octave",  "voice.vocoder.noise",
    "voice.vocoder.mix",      "voice.echo.enabled",    "voice.echo.division",   "voice.echo.feedback",
    "voice.echo.toneHz",      "voice.echo.mix",
};

void sanitize_voice(Voice& voice) {
    const nlohmann::json tree = params_voice_to_value(voice);
    EngineParams fresh;
    for (std::string_view path : VOICE_PATHS) {
        std::string pointer = "/";
        for (char c : path.substr(6)) pointer += c == '.' ? '/' : c;
        const nlohmann::json::json_pointer ptr(pointer);
        if (!tree.contains(ptr)) continue;
        // A refused value leaves the field at its default.
        (void)fresh.set_path(path, tree.at(ptr));
    }
    voice = std::move(fresh.voice);
    voice.held = false;
}

}  // namespace bnk::engine
