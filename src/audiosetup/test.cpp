/*
 * Runs the sound checks of the set-up: a generated chime on an output, a three-second recording
 * from the virtual microphone played back to the listener, and a live level meter for the chosen
 * and the virtual microphone. The two tests block their caller and share one flag that lets a
 * single test run at a time. The meter works on a thread of its own, which refers to the shared
 * state weakly and reports about every 100 ms. It ends once its deadline passes or is cleared, so
 * whoever shows the meter must keep renewing it.
 */
#include <fmt/format.h>

#include <cmath>
#include <numbers>

#include "json/excerpt.hpp"
#include "platform/devices.hpp"
#include "audiosetup/mod.hpp"
#include "log/threads.hpp"
#include "engine/engine.hpp"
#include "engine/output/cells.hpp"
#include "engine/status.hpp"
#include "engine/stream/stream_capture_runner.hpp"
#include "engine/stream/stream_render_runner.hpp"
#include "json/writer.hpp"
#include "platform/platform.hpp"
#include "settings/mod.hpp"
#include "shell/app.hpp"

namespace bnk::audiosetup {

namespace {

// Samples per second of the chime; the sample counts below are worked out for this rate.
constexpr float kRate = 48000.0f;

// Appends n samples of a sine with its octave mixed in. The weights 0.85 and 0.15 add up to 1, so
// the sum can't exceed level.
void tone_note(std::vector<float>& out, std::size_t n, float f) {
    constexpr float level = 0.1f;
    // The rise lasts 1440 samples (30 ms) and the fall four times that (120 ms). For n = 16800 the
    // fall begins just after sample 11040. Keep n at 7200 or more, or the ramps overlap and the
    // loudness jumps where one hands over to the other.
    constexpr std::size_t a = 1440;
    for (std::size_t i = 0; i < n; ++i) {
        float env = 1.0f;
        if (i < a) env = static_cast<float>(i) / static_cast<float>(a);
        else if (i + 4 * a > n) env = std::max(static_cast<float>(n - i) / static_cast<float>(4 * a), 0.0f);
        const float t = static_cast<float>(i) / kRate;
        const float two_pi = 2.0f * std::numbers::pi_v<float>;
        out.push_back(level * env * (0.85f * std::sin(two_pi * f * t) + 0.15f * std::sin(2.0f * two_pi * f * t)));
    }
}

// Clears the test flag on every way out.
struct TestFlag {
    std::atomic<bool>& flag;
    ~TestFlag() { flag.store(false); }
};

}  // namespace

std::vector<float> make_test_chime() {
    std::vector<float> out;
    // 16800 + 2400 + 21600 samples: 350 ms of the first note, 50 ms of silence and 450 ms of the
    // second, 850 ms in all.
    out.reserve(40800);
    tone_note(out, 16800, 880.0f);
    out.insert(out.end(), 2400, 0.0f);
    tone_note(out, 21600, 1318.5f);
    return out;
}

std::string AudioTestResult::to_json() const {
    json::Writer w;
    w.begin_object();
    w.key("step").str(step);
    w.key("device").str(device);
    w.key("deviceLabel").str(deviceLabel);
    w.key("ok").boolean(ok);
    w.key("peakDb");
    // JSON has no number for infinity or NaN, so such a peak is written as null, just like one
    // that was not measured.
    if (peakDb && std::isfinite(*peakDb)) w.f32(*peakDb);
    else w.null();
    w.key("heard");
    if (heard) w.boolean(*heard);
    else w.null();
    w.key("message").str(message);
    w.end_object();
    return w.take();
}

// Blocks until the sound has been played or the test has failed. Trouble with devices or streams
// comes back as a failure, while a silent microphone or one not yet picked is a normal result with
// ok set to false.
Result<AudioTestResult> run_audio_setup_test(AudioSetupShared& s, const std::string& step,
                                             const std::optional<std::string>& device) {
    // The exchange sets the flag and reads its old value in one step, so two simultaneous calls
    // can't both get through.
    if (s.test_running.exchange(true)) return fail("A test is already playing; wait a moment.");
    // Must come after the check above: created earlier, it would clear the flag of the test
    // already running when this call is refused.
    TestFlag clear{s.test_running};
    auto& audio = s.platform->audio();
    auto listen_target = [&](const std::vector<platform::DeviceEntry>& devices) {
        std::optional<platform::RememberedDevice> remembered;
        if (auto l = settings::current_listen_device()) remembered = platform::RememberedDevice{l->id, l->name};
        return platform::resolve_listen_device(remembered, devices, platform::list_output_kinds(audio));
    };
    // Nothing sets stop here, so the call lasts until the render stream returns by itself.
    auto play = [&](const std::string& target, std::vector<float> samples) -> Status {
        std::atomic<bool> stop{false};
        return engine::run_render_stream(
            audio, target, stop, engine::BufferSource{std::make_shared<const std::vector<float>>(std::move(samples))});
    };
    if (step == "tone") {
        auto list = platform::enumerate_audio_devices(audio);
        if (!list) return fail(list.error());
        std::optional<std::string> target;
        // An empty device text counts as no choice and falls back to the listening device. A given
        // device may be an id or a name, but the stream is opened by name.
        if (device && !device->empty()) {
            for (const auto& d : *list)
                if (d.direction == "render" && (d.id == *device || d.name == *device)) {
                    target = d.name;
                    break;
                }
            if (!target)
                return fail(fmt::format("No output called \"{}\" is plugged in.", bnk::json::excerpt(*device)));
        } else {
            target = listen_target(*list);
            if (!target) return fail("No headphones or speakers found.");
        }
        if (auto r = play(*target, make_test_chime()); !r) return fail(r.error());
        return AudioTestResult{"tone", *target, platform::virtual_device_display_name(*target), true, std::nullopt, std::nullopt,
                               "Played a short chime."};
    }
    if (step == "voice") {
        auto list = platform::enumerate_audio_devices(audio);
        if (!list) return fail(list.error());
        auto vmic = platform::find_virtual_mic_endpoint(*list, engine::output::anticheat_safe_mode_active.load());
        if (!vmic) return fail("Brannock Mic is missing from the sound server, so there is nothing to test yet.");
        const std::string vmic_name = vmic->name;
        auto target = listen_target(*list);
        if (!target) return fail("No headphones or speakers found.");
        const std::string label = platform::virtual_device_display_name(*target);
        // Checked in this step only, as the chime plays without the engine.
        if (!s.engine) return fail(std::string(kNotRunning));
        bool started = false;
        if (!engine::engine_status_running(*s.engine)) {
            if (!engine::engine_params_snapshot(*s.engine).inputDevice)
                return AudioTestResult{"voice", *target, label, false, std::nullopt, false,
                                       "Pick your microphone first (Your microphone)."};
            if (auto r = engine::start_engine(*s.engine); !r) return fail(r.error());
            // The engine is left running after the test; this flag only adds a sentence about it
            // to the message.
            started = true;
            s.platform->clock().sleep_for(std::chrono::milliseconds(400));
        }
        // The thread shares ownership of the buffer, the stop flag and the outcome. The reserve of
        // 148800 samples is 3.1 s at 48000 a second, a little over the recording time, which
        // spares the buffer from growing while it is filled.
        auto buffer = std::make_shared<engine::SharedSamples>();
        buffer->samples.reserve(148800);
        auto stop = std::make_shared<std::atomic<bool>>(false);
        // The outer optional stays empty if the recorder threw; otherwise it holds the status of
        // the capture stream.
        auto outcome = std::make_shared<std::optional<Status>>();
        std::thread recorder;
        try {
            recorder = crash::start_thread("bnk-chain-rec", [&audio, vmic_name, buffer, stop, outcome] {
                // An exception that leaves a thread's function ends the whole program, so it is
                // turned into an empty outcome.
                try {
                    engine::AppendSink sink(buffer);
                    *outcome = engine::run_capture_stream(audio, vmic_name, *stop, sink);
                } catch (...) {
                    outcome->reset();
                }
            });
        } catch (const std::system_error&) {
            return fail("The recording stopped unexpectedly");
        }
        s.platform->clock().sleep_for(std::chrono::seconds(3));
        // The flag has to be set before the join, which otherwise waits for a capture nobody told
        // to end. Once joined, the outcome can be read without a lock.
        stop->store(true);
        recorder.join();
        if (!*outcome) return fail("The recording stopped unexpectedly");
        if (!**outcome) return fail((*outcome)->error());
        std::vector<float> samples;
        {
            std::lock_guard g(buffer->m);
            samples = std::move(buffer->samples);
        }
        float peak = 0.0f;
        for (float v : samples)
            if (!std::isnan(v)) peak = std::max(peak, std::fabs(v));
        // Converts the peak to decibels relative to full scale: 0.1 gives -20, while 0.001 gives
        // -60 and counts as silent. Zero has no logarithm and is set to -120.
        const float level = peak > 0.0f ? 20.0f * std::log10(peak) : -120.0f;
        const bool heard = level > -50.0f;
        std::string message;
        if (heard) {
            if (auto r = play(*target, std::move(samples)); !r) return fail(r.error());
            message = fmt::format("Recorded 3 seconds from Brannock Mic and played it on {}.", label);
        } else {
            message = "Brannock Mic stayed silent. Check that the right microphone is picked and not muted, and that "
                      "the mic chain is on, then try again.";
        }
        if (started) message += " Brannock started the mic chain for the test.";
        return AudioTestResult{"voice", *target, label, heard, level, heard, message};
    }
    return fail(fmt::format("Unknown test \"{}\" (tone, voice)", bnk::json::excerpt(step)));
}

// ---- the set-up meter ----

namespace {

// Slot 0 is the chosen microphone, slot 1 the virtual one; a slot without a name gets no capture
// and its level stays empty. The shared audio pointer keeps the audio system alive for the capture
// threads, but clock is a plain pointer and must outlive this thread.
void meter_thread(std::optional<std::string> mic, std::optional<std::string> bnk, std::weak_ptr<AudioSetupShared> weak,
                  std::shared_ptr<platform::AudioSystem> audio, platform::Clock* clock) {
    auto record = std::make_shared<engine::LevelRecord>();
    auto stop = std::make_shared<std::atomic<bool>>(false);
    std::vector<std::thread> captures;
    const std::optional<std::string>* names[2] = {&mic, &bnk};
    for (std::size_t slot = 0; slot < 2; ++slot) {
        if (!*names[slot]) continue;
        // A capture thread that can't be started is skipped, and the meter goes on with the other
        // slot.
        try {
            captures.push_back(crash::start_thread("bnk-meter-cap", [audio, name = **names[slot], record, stop, slot] {
                engine::LevelSink sink(record, slot);
                (void)engine::run_capture_stream(*audio, name, *stop, sink);
            }));
        } catch (const std::system_error&) {
        }
    }
    for (;;) {
        {
            auto s = weak.lock();
            if (!s || !audiosetup_sleep(*s, std::chrono::milliseconds(100))) break;
        }
        std::array<std::optional<float>, 2> peaks;
        {
            // Reading and clearing under one lock makes each report the peak since the previous
            // one, with no sample counted twice.
            std::lock_guard g(record->m);
            peaks = record->peaks;
            record->peaks = {};
        }
        std::array<std::optional<float>, 2> levels;
        // A peak of 0.5 becomes about -6 dB, and silence is held at -100. A slot that delivered
        // nothing stays empty, which keeps it distinct from silence.
        for (std::size_t i = 0; i < 2; ++i)
            if (peaks[i]) levels[i] = *peaks[i] > 0.0f ? std::max(20.0f * std::log10(*peaks[i]), -100.0f) : -100.0f;
        auto s = weak.lock();
        if (!s) break;
        const auto now = clock->steady_now();
        {
            std::lock_guard g(s->meter_m);
            auto& m = s->meter;
            // Switching the meter off clears the deadline, so this test covers both that and a
            // caller who stopped renewing.
            if (!m.deadline || now >= *m.deadline) {
                m.running = false;
                break;
            }
        }
        // The levels sent are those that audiosetup_note_levels returns, not the raw ones measured
        // above.
        const SetupLevels send = audiosetup_note_levels(*s, levels[0], levels[1]);
        if (s->app()) s->emit("audiosetup:level", setup_levels_json(send));
    }
    if (auto s = weak.lock()) {
        std::lock_guard g(s->meter_m);
        s->meter.running = false;
    }
    // Captures run until told to stop, so the flag comes before the joins. Each thread must be
    // joined, as destroying a joinable std::thread ends the program.
    stop->store(true);
    for (auto& t : captures) t.join();
}

}  // namespace

// Switching on starts the meter or, if it is running, just extends it to 30 seconds from now.
// Switching off returns at once, and the thread notices at its next pass.
void audiosetup_meter(AudioSetupShared& s, bool on) {
    auto& clock = s.platform->clock();
    if (!on) {
        std::lock_guard g(s.meter_m);
        s.meter.deadline.reset();
        return;
    }
    {
        std::lock_guard g(s.meter_m);
        s.meter.deadline = clock.steady_now() + std::chrono::seconds(30);
        const bool was = s.meter.running;
        // Set before the slow device listing, so a second call in the meantime only renews the
        // deadline and doesn't start another thread.
        s.meter.running = true;
        if (was) return;
    }
    auto list = platform::enumerate_audio_devices(s.platform->audio());
    // A failed listing counts as no devices: the meter still starts, but without any capture.
    const std::vector<platform::DeviceEntry> devices = list ? std::move(*list) : std::vector<platform::DeviceEntry>{};
    std::optional<std::string> mic;
    if (s.engine)
        if (auto input = engine::engine_params_snapshot(*s.engine).inputDevice)
            for (const auto& d : devices)
                if (d.direction == "capture" && d.name == *input) {
                    mic = *input;
                    break;
                }
    std::optional<std::string> bnk;
    if (auto v = platform::find_virtual_mic_endpoint(devices, engine::output::anticheat_safe_mode_active.load())) bnk = v->name;
    std::lock_guard t(s.meter_thread_m);
    // The previous thread may still be winding down, and assigning over a joinable std::thread
    // ends the program. That thread takes meter_m on its way out, so meter_m must not be held here
    // or the join would never return.
    if (s.meter_thread.joinable()) s.meter_thread.join();
    try {
        // A strong pointer would let the thread keep alive the very state that owns it.
        // shared_from_this needs s to be held by a shared_ptr already.
        std::weak_ptr<AudioSetupShared> weak = s.shared_from_this();
        s.meter_thread = crash::start_thread("bnk-setup-meter", [mic, bnk, weak, audio = s.platform->audio_ptr(), &clock] {
            meter_thread(mic, bnk, weak, audio, &clock);
        });
    } catch (const std::system_error&) {
        std::lock_guard g(s.meter_m);
        // Without this, later calls would take the meter for running and only renew its deadline.
        s.meter.running = false;
    }
}

}  // namespace bnk::audiosetup
