#pragma once
// A plain player's paths beside the program's outputs, of their shape: a null sink recorded
// at its monitor (as the monitor's sink is) and through a source remapped from it (as the
// virtual mic is). Under load a server misses now and then a cycle on such a hop, where
// nobody counts anything: on PipeWire a cycle of silence, a cycle skipped or both in the
// recording, whoever plays. What the reference shows, a test allows the program's paths
// too. On PipeWire a native client of the graph plays into it, as the program does.
#include <sys/types.h>

#include <optional>
#include <string>

#include "platform_pulse/daemon.hpp"
#include "engine_pulse/voice_signal.hpp"

namespace bnk::test {

class ReferencePaths {
public:
    // Loads the sink and the source, starts both recordings, then the player of `seconds`
    // of the signal; `failure()` says what did not.
    ReferencePaths(const Daemon& daemon, bool native, double seconds) {
        // The remapped source is not the machine's new default: a recording of the
        // microphone would follow it there.
        daemon.keep_default_source();
        for (const char* m : {"module-null-sink sink_name=bnk_test_ref format=float32le rate=48000 channels=2",
                              "module-remap-source master=bnk_test_ref.monitor source_name=bnk_test_ref_mic"})
            if (auto why = daemon.load_module(m); !why.empty()) {
                failure_ = std::string(m) + ": " + why;
                return;
            }
        // The recorders ask for the program's outputs' latency, so that their sink runs at
        // those outputs' server cycle (PipeWire: 256 frames; at a default buffer's long cycle
        // the server would miss none); the player keeps a default buffer, which does not run
        // dry under load as a 5 ms one does (its own gaps, not the path's).
        vmic_.emplace("bnk_test_ref_mic", daemon.dir + "/ref_vmic.raw", std::vector<std::string>{"--latency-msec=5"});
        monitor_.emplace("bnk_test_ref.monitor", daemon.dir + "/ref_monitor.raw",
                         std::vector<std::string>{"--latency-msec=5"});
        if (native) {
            const std::string wav = daemon.dir + "/ref_signal.wav";
            voice::write_raw_stereo(wav, seconds, true);
            player_ = daemon.native_player("bnk_test_ref", wav);
            if (player_ <= 0) failure_ = "pw-cat is not installed (Debian package pipewire-bin)";
        } else {
            const std::string raw = daemon.dir + "/ref_signal.raw";
            voice::write_raw_stereo(raw, seconds);
            player_ = spawn({find_program("pacat"), "--playback", "--raw", "--format=float32le", "--rate=48000",
                             "--channels=2", "--device=bnk_test_ref", "--client-name=Player", raw});
        }
    }
    ReferencePaths(const ReferencePaths&) = delete;
    ReferencePaths& operator=(const ReferencePaths&) = delete;
    ~ReferencePaths() { stop_player(); }

    const std::string& failure() const { return failure_; }
    // Once both recordings are on their sources (see Recording::settle): empty, else why not.
    std::string settle() {
        if (!failure_.empty()) return failure_;
        return settle_all({&*vmic_, &*monitor_});
    }
    void finish() {
        if (vmic_) vmic_->finish();
        if (monitor_) monitor_->finish();
    }
    void stop_player() {
        if (player_ > 0) stop(player_);
        player_ = -1;
    }
    // What each recording holds (after finish()).
    voice::Analysis vmic() const { return analysed(vmic_); }
    voice::Analysis monitor() const { return analysed(monitor_); }

private:
    static voice::Analysis analysed(const std::optional<Recording>& r) {
        return r ? voice::analyse(voice::read_raw_left(r->file), 1.0) : voice::Analysis{};
    }
    std::string failure_;
    std::optional<Recording> vmic_, monitor_;
    pid_t player_ = -1;
};

// The runs of silence and steps of the delay, counted together, that an output's recording
// may hold: the microphone's, the misses of the reference path of its shape (a miss of the
// server's may be either kind), and a gap (a silence, a step or both) for each of `lost`: a
// counted dropout that reaches the output, or a stall the program told (a cycle run so late
// that what comes after its nodes may miss it). A silence in the microphone's recording may
// be three gaps at an output: a cycle of silence its player or the server put in upstream
// (a silence, then the audio a cycle later: a step) and, where the server stood still
// then, the cycle the output's own way missed at that moment, as the microphone's recorder
// did (which there leaves the silence in place, no step after it). The two outputs show
// that miss at one moment, the silence each its own delay later.
inline std::size_t gaps_allowed(const voice::Analysis& mic, std::size_t reference_misses, std::uint64_t lost) {
    return mic.steps.size() + 3 * mic.silence_runs + reference_misses + 2 * static_cast<std::size_t>(lost);
}

}  // namespace bnk::test
