#pragma once
// The assistant's host over the running program, and the two seams the AI producer and
// the vocal separator fill when they join the program: until then the assistant makes
// its own user changes (engine paths through the engine, "mic." paths through the
// hardware microphone behind the write gate) and imports music without separation.
#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "assistant/mod.hpp"

namespace bnk::shell {
class App;
}
namespace bnk::platform {
class AudioSystem;
}

namespace bnk::assistant {

// The AI producer's change path with source "user": (path, value, reason) → the logged
// action's outcome, or an error text.
using ProducerChangeFn =
    std::function<Result<ChangeOutcome>(std::string_view path, const nlohmann::json& value, std::string_view reason)>;
// The takes' stem separator with the model choice "auto": a song file in, its vocal out.
using VocalSeparatorFn = std::function<Result<SeparatedVocal>(const std::filesystem::path& path,
                                                              std::atomic<bool>& cancel)>;

void set_producer_change(ProducerChangeFn fn);
// The karaoke's stem separator over a whole song file, keeping the vocal (the default
// separator of the application's host).
Result<SeparatedVocal> separate_song_vocal(const std::filesystem::path& path, std::atomic<bool>& cancel);
// A song file decoded as two channels at 48 kHz.
Result<StereoClip> load_song_channels(const std::filesystem::path& path);
void set_vocal_separator(VocalSeparatorFn fn);

// A per-application capture of the first process tree running `app` on `audio`
// (the replay module's loopback source under the label "assistant").
Result<std::unique_ptr<engine::LoopbackCapture>> start_app_capture_on(std::shared_ptr<platform::AudioSystem> audio,
                                                                      std::string_view app);

// The host over the application's modules.
std::shared_ptr<AssistantHost> make_app_assistant_host(shell::App& app);

}  // namespace bnk::assistant
