#pragma once
// The music bus's worker "bnk-music": chooses what to listen to (everything that plays,
// one application, or the loudest application of a mixer channel), captures it by
// loopback, feeds the analyser and the vocoder's application carrier, follows the key,
// scale and tempo into the engine when the music leads, and publishes the music state.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "musicbus/analyser.hpp"
#include "musicbus/state.hpp"
#include "platform/clock.hpp"
#include "result.hpp"

namespace bnk::mixer {
struct MixerSnapshot;
}
namespace bnk::routing {
struct AudioSession;
}
namespace bnk::replay {
class LoopbackSource;
}
namespace bnk::platform {
class AudioSystem;
}

namespace bnk::musicbus {

struct ListenCandidate {
    std::string exe;
    std::string label;
    std::vector<std::uint32_t> pids;
    std::optional<std::string> channel;
    float level = -100.0f;
    bool playing = false;
};

// Capture modes: 0 everything but this program, 1 one process tree, 2 the default output.
struct ListenTarget {
    std::string label;
    std::optional<std::string> exe;
    std::uint32_t mode = 0;
    std::uint32_t pid = 0;
};
std::string_view capture_mode_text(std::uint32_t mode);

struct MusicContextUpdate {
    std::optional<std::uint8_t> key;
    std::optional<std::string> scale;
    std::optional<float> tempo;
    bool operator==(const MusicContextUpdate&) const = default;
};

std::vector<ListenCandidate> mixer_app_candidates(const mixer::MixerSnapshot& mixer, std::uint32_t own_pid,
                                                  std::string_view own_exe);
std::vector<ListenCandidate> session_candidates(const std::vector<routing::AudioSession>& sessions,
                                                std::uint32_t own_pid);
Result<ListenTarget> target_for_app(platform::AudioSystem& audio, const ListenCandidate& candidate);
// The choices for music.analyser.listen, in display order.
std::vector<SourceOption> music_sources(const std::vector<ListenCandidate>& candidates, std::string_view listen);
// Writes the key (moved by karaoke's transpose), scale and tempo into the engine while
// the music leads; true when anything was written.
Result<bool> push_music_context(engine::EngineShared& engine, const MusicContextUpdate& update);

// What following the music would write now: the key and scale unless locked, the tempo
// (to 0.1 bpm) when it moved 0.75 bpm or more from the last one written.
MusicContextUpdate follow_request(const KeyEstimate& key, const TempoEstimate& tempo, bool lock_key,
                                  std::optional<float> written_tempo);

// A copy of the mixer's published state, none while the mixer does not run.
using MixerReader = std::function<std::optional<mixer::MixerSnapshot>()>;

class BusWorker {
public:
    // Holds the bus weakly: each pass takes it for its own length.
    BusWorker(std::weak_ptr<MusicBus> bus, MixerReader mixer);
    ~BusWorker();
    BusWorker(const BusWorker&) = delete;
    BusWorker& operator=(const BusWorker&) = delete;

    // One pass; true when the bus was active (the next pass follows in 20 ms, else 100 ms),
    // none when the bus is gone or asked to stop.
    std::optional<bool> pass();
    // Capture stopped, target and note forgotten, the analysis started afresh.
    void stop_listening();

    const MusicAnalyser& analyser() const { return analyser_; }
    const std::optional<ListenTarget>& target() const { return target_; }
    bool capturing() const;

private:
    struct Pass;
    void resolve(Pass& p);
    void resolve_channel(Pass& p, std::string_view id);
    void take_target(Pass& p, Result<ListenTarget> t);
    void start_capture(Pass& p, const ListenTarget& t);
    void drop_capture();
    void read_capture(Pass& p);
    void follow(Pass& p);
    MusicState build(Pass& p);
    void forget_written();

    bool run_pass();

    std::weak_ptr<MusicBus> weak_;
    std::shared_ptr<MusicBus> bus_;  // during a pass only
    MixerReader mixer_;
    MusicAnalyser analyser_;
    PublisherMemory memory_;
    std::string last_listen_;
    bool last_enabled_ = false;
    bool last_follow_ = false;
    std::vector<ListenCandidate> candidates_;
    std::optional<ListenTarget> target_;
    std::unique_ptr<replay::LoopbackSource> capture_;
    std::uint32_t capture_mode_ = 0;
    std::optional<std::string> note_;
    std::optional<platform::SteadyTime> resolved_at_, retry_at_, audio_at_;
    std::uint32_t switch_count_ = 0;
    double processing_s_ = 0.0, audio_s_ = 0.0;
    std::optional<MusicContextUpdate> written_;
    std::optional<float> written_tempo_;
    std::vector<float> read_buf_;
    std::vector<float> carrier_buf_;
};

// The body of "bnk-music": passes until the bus is gone or asked to stop.
void musicbus_worker(std::weak_ptr<MusicBus> bus, MixerReader mixer);

}  // namespace bnk::musicbus
