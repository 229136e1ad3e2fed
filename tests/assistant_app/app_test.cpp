// The assistant in the running back end on the simulated machine: its commands, its
// status part and event, a gain calibration through the real chain (and with a hardware
// mic whose own gain it moves), a read-aloud take, synthetic speech measured from the
// replay buffer, and the control API's actions.
#include <gmock/gmock.h>

#include <cmath>
#include <fstream>
#include <thread>

#include "../engine_core/engine_fixture.hpp"
#include "assistant/api.hpp"
#include "assistant/mod.hpp"
#include "support/env_var.hpp"
#include "device/sim_mic.hpp"
#include "device/thread.hpp"
#include "platform/voices.hpp"
#include "shell/api_parts.hpp"
#include "soundboard/decode.hpp"
#include "platform/sim/sim_audio.hpp"
#include "remote/dispatch.hpp"
#include "replay/wav.hpp"

namespace bnk::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Drives the assistant inside the whole back end on a simulated audio machine, sending commands
// through call and the control API and reading back the state, the events and the chain's
// parameters. Jobs and calibrations finish on a worker while audio flows, so the tests push device
// time forward and poll the shared state under its mutex until the work ends. The usual order is
// to set the mic's source, flatten the chain, start the engine and then begin the measurement.
constexpr const char* kMicId = "{0.0.1.00000000}.{sim-usb-mic}";

// Adds to the simulated engine a way to wait on background work without a fixed sleep, and
// synthetic mic signals of known level. Its waits report a timeout as false, so callers have to
// assert on them.
class AssistantApp : public EngineOnSim {
protected:
    // Moves device time until `done` holds, at most `limit` of real time.
    bool run_until(std::chrono::milliseconds limit, const std::function<bool()>& done) {
        // The limit is on real time, not device time, so a slow computer gets fewer rounds before
        // the wait gives up.
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            // Each round moves 50 ms of device time and then sleeps 1 ms, which gives the worker
            // threads a chance to run. Without the sleep device time could run far ahead of them.
            for (int i = 0; i < 5; ++i) audio->advance(10ms);
            std::this_thread::sleep_for(1ms);
            if (done()) return true;
        }
        return false;
    }
    json state() { return call("assistant_state").value; }
    // A square wave at `level`; with `pauses`, sounding half of the time (0.5 s on, 0.5 s off).
    static std::shared_ptr<platform::sim::SignalSource> voice(float level, bool pauses) {
        // One second of signal, played in a loop. A period is 96 samples, 500 Hz at 48 kHz, and
        // fits 500 times into the 48000, so the loop point makes no click.
        std::vector<float> mic;
        for (std::size_t i = 0; i < 48000; ++i) {
            const float sign = (i % 96) < 48 ? 1.0f : -1.0f;
            mic.push_back(!pauses || i < 24000 ? level * sign : 0.0f);
        }
        return platform::sim::samples_source(mic, 1, true);
    }
    // The sim mic reads at -20 dBFS, speaking half of the time, on the plain chain.
    void start_reading() {
        audio->set_source(kMicId, voice(0.1f, true));
        // Processing is off before the engine starts, so the level the calibration measures is
        // close to the level the source plays.
        plain_chain();
        ASSERT_TRUE(call("engine_start").ok);
    }
    // Moves device time until the calibration ends; the mic says its loud line at -8 dBFS
    // once the status asks for it, however late the worker follows device time.
    bool calibration_ends(std::chrono::milliseconds limit) {
        auto shared = backend->app().try_state<assistant::AssistantShared>();
        // Makes sure the source is swapped once. Setting it again in each round would keep
        // replacing the signal while the loud line is being recorded.
        bool loud = false;
        return run_until(limit, [&] {
            std::optional<assistant::GainCalStep> step;
            {
                // The lock covers just the copy of the step; the source is changed after it is
                // released, so the worker is not held up.
                std::lock_guard g(shared->m);
                if (shared->gaincal) step = shared->gaincal->step;
            }
            if (!loud && step == assistant::GainCalStep::loud) {
                loud = true;
                // 0.4 is about -8 dBFS, and it has no pauses, so the peak is there whenever the
                // worker begins to listen.
                audio->set_source(kMicId, voice(0.4f, false));
            }
            // True for any ending, be it done, failed or cancelled, so the caller still has to
            // look at the step. Before a calibration exists there is no step and the wait goes on.
            return step && !assistant::gaincal_running(*step);
        });
    }
    // Waits (moving device time) for the running job to end.
    bool job_ends(std::chrono::milliseconds limit) {
        auto shared = backend->app().try_state<assistant::AssistantShared>();
        return run_until(limit, [&] {
            std::lock_guard g(shared->m);
            // A job that failed is gone too, so callers check the result or jobError afterwards.
            return !shared->job;
        });
    }
    void plain_chain() {
        // Manual gain matters most here: auto gain would move the very level that the tests
        // measure. The results are dropped, so a refused setting does not show up at this point.
        for (const auto& [path, value] : {std::pair<const char*, json>{"aec.mode", "off"}, {"denoise.enabled", false},
                                          {"gate.enabled", false}, {"compressor.enabled", false},
                                          {"limiter.enabled", false}, {"gain.mode", "manual"}})
            (void)call("engine_set", {{"path", path}, {"value", value}});
    }
};

TEST_F(AssistantApp, RunsInTheProgramWithItsCommandsStatusAndActions) {
    // An argument the command does not know is ignored and not refused.
    auto s = call("assistant_state", {{"ignored", 1}});
    ASSERT_TRUE(s.ok) << s.text;
    EXPECT_EQ(s.value["references"].size(), 3u);
    EXPECT_EQ(s.value["macros"].size(), 4u);
    // The API's status names the assistant as running.
    auto reader = shell::status_part("assistant");
    ASSERT_TRUE(reader);
    auto part = reader();
    ASSERT_TRUE(part);
    // With nothing selected the entry is there as null, and an unmoved macro reads 0.0.
    EXPECT_EQ((*part)["reference"], nullptr);
    EXPECT_EQ((*part)["shape"], 0.0);

    // All of these run on a fresh state with the chain stopped, which is why measuring and
    // calibrating are refused for that reason. An app name of blanks counts as missing, and macro
    // names are case-sensitive, unlike reference names.
    const struct {
        const char* command;
        json args;
        const char* error;
    } refused[] = {
        {"assistant_macro", json::object(), "command assistant_macro missing required key id"},
        {"assistant_macro", {{"id", "shape"}}, "give value (-1..1) or delta"},
        {"assistant_macro", {{"id", "Shape"}, {"value", 0.5}}, "No macro \"Shape\""},
        {"reference_select", {{"name", "nobody"}}, "No reference called \"nobody\""},
        {"reference_delete", {{"name", "Warm broadcast"}}, "Built-in references cannot be deleted"},
        {"reference_match", json::object(), "Nothing to change: give enabled or amount"},
        {"reference_capture", {{"app", "  "}}, "Pick the app to capture"},
        {"reference_voice", json::object(), "Start the chain (Chain page) before measuring your voice"},
        {"reference_import", {{"path", "/x.wav"}, {"name", ""}}, "A reference needs a name of 1 to 60 characters"},
        {"gaincal_start", json::object(), "Start the chain (Chain page) before calibrating the gain"},
        {"gaincal_apply", json::object(), "No gain calibration to apply"},
        {"reference_apply_suggestions", json::object(), "Nothing to suggest right now"},
    };
    for (const auto& r : refused) {
        auto c = call(r.command, r.args);
        ASSERT_FALSE(c.ok) << r.command;
        EXPECT_THAT(c.error(), ::testing::StartsWith(r.error)) << r.command;
    }

    // Older events are thrown away first, so the one awaited below comes from this macro move.
    backend->clear_events();
    auto moved = call("assistant_macro", {{"id", "warmth"}, {"delta", 0.3}});
    ASSERT_TRUE(moved.ok) << moved.text;
    // Warmth is the fourth macro, and its value equals the double 0.3, not 0.3f widened.
    EXPECT_EQ(moved.value["macros"][3]["value"], 0.3);
    EXPECT_FALSE(moved.value["centred"].get<bool>());
    auto ev = backend->wait_event("assistant:state");
    ASSERT_TRUE(ev);
    // The event carries the form with sorted keys, whereas the state's text form begins with
    // macros.
    EXPECT_EQ(ev->value().begin().key(), "baseAt");
    auto selected = call("reference_select", {{"name", "neutral podcast"}});
    ASSERT_TRUE(selected.ok) << selected.text;
    EXPECT_EQ(selected.value["selected"], "Neutral podcast");
    ASSERT_TRUE(std::filesystem::exists(backend->data_dir() / "references.json"));
    // Puts warmth back to the centre, so the step through the control API further down does not
    // start from 0.3.
    ASSERT_TRUE(call("assistant_centre").ok);

    // The control API's actions run the same operations.
    auto hub = remote::ApiHub::create(std::make_shared<remote::ApiContext>(), "t", "api");
    auto list = remote::dispatch_command(hub, "reference.list", json::object());
    ASSERT_TRUE(list);
    EXPECT_EQ(list->size(), 4u);
    auto gs = remote::dispatch_command(hub, "gaincal.state", json::object());
    ASSERT_TRUE(gs);
    EXPECT_EQ(*gs, (json{{"gainCal", nullptr}, {"gainCalAt", nullptr}}));
    auto step = remote::dispatch_command(hub, "assistant.macro", {{"macro", "warmth"}, {"delta", 0.337}});
    ASSERT_TRUE(step) << step.error().message;
    auto voice = remote::dispatch_command(hub, "reference.voice", {{"source", "Replay"}});
    ASSERT_FALSE(voice);
    // The source word is matched exactly, capital letters included, and the message quotes what
    // was given.
    EXPECT_EQ(voice.error().message, "\"source\" is capture or replay, not \"Replay\"");
    auto outside = remote::dispatch_command(hub, "reference.import", {{"path", "/etc/hostname"}});
    ASSERT_FALSE(outside);
    EXPECT_EQ(outside.error().status, 400);
    // The hub's last argument tells where a request comes from. The same action with the same path
    // gets a different refusal for the phone.
    auto phone = remote::ApiHub::create(std::make_shared<remote::ApiContext>(), "t", "remote");
    auto from_phone = remote::dispatch_command(phone, "reference.import", {{"path", "/etc/hostname"}});
    ASSERT_FALSE(from_phone);
    EXPECT_EQ(from_phone.error().message, "Files cannot be imported from the phone remote");
}

TEST_F(AssistantApp, CalibratesTheGainFromTheLiveChain) {
    // Speech at -20 dBFS half of the time for the read step, then a loud line at -8 dBFS.
    start_reading();
    auto started = call("gaincal_start");
    ASSERT_TRUE(started.ok) << started.text;
    EXPECT_EQ(started.value["gainCal"]["step"], "read");
    auto again = call("gaincal_start");
    ASSERT_FALSE(again.ok);
    // A second start neither restarts nor queues a calibration; the running one goes on
    // undisturbed.
    EXPECT_EQ(again.error(), "The gain calibration is already running");
    auto shared = backend->app().try_state<assistant::AssistantShared>();
    auto step = [&] {
        std::lock_guard g(shared->m);
        // Without a calibration this answers read, which matches neither ending awaited below, so
        // a missing one cannot pass as finished.
        return shared->gaincal ? shared->gaincal->step : assistant::GainCalStep::read;
    };
    ASSERT_TRUE(calibration_ends(20s));
    auto done = state();
    // Has to stop the test here, since the result read below belongs to a finished calibration;
    // the dump shows why it ended otherwise.
    ASSERT_EQ(done["gainCal"]["step"], "done") << done["gainCal"].dump();
    EXPECT_EQ(done["gainCal"]["message"], "Done: check the plan and apply");
    // The loud line plays at about -8 dBFS, so -6 leaves 2 dB of room for what the live chain does
    // to the signal.
    EXPECT_LT(done["gainCal"]["result"]["loudPeakDb"].get<double>(), -6.0);
    auto applied = call("gaincal_apply");
    ASSERT_TRUE(applied.ok) << applied.text;
    EXPECT_TRUE(applied.value["gainCalAt"].is_string());
    // plain_chain had set the mode to manual, so auto can come from nothing but applying the plan.
    EXPECT_EQ(engine::engine_params_snapshot(*engine).gain.mode, "auto");

    // Cancelling a running calibration ends it as cancelled.
    ASSERT_TRUE(call("gaincal_start").ok);
    ASSERT_TRUE(call("gaincal_cancel").ok);
    // Cancelling is a request that the worker notices later, so the ending is awaited and not read
    // straight after the command.
    ASSERT_TRUE(run_until(10s, [&] { return step() == assistant::GainCalStep::cancelled; }));
    // The chain stopping ends a running calibration as failed.
    ASSERT_TRUE(call("gaincal_start").ok);
    ASSERT_TRUE(call("engine_stop").ok);
    // Device time is still moved after the stop, because the worker needs its turn to find the
    // chain gone.
    ASSERT_TRUE(run_until(10s, [&] { return step() == assistant::GainCalStep::failed; }));
    EXPECT_EQ(state()["gainCal"]["error"], "The chain stopped");
}

TEST_F(AssistantApp, MeasuresTheVoiceAfterTheChainAndMatchesIt) {
    std::vector<float> mic;
    for (std::size_t i = 0; i < 48000 * 12; ++i) {
        const float t = static_cast<float>(i) / 48000.0f;
        float v = 0.0f;
        // Eight harmonics of 150 Hz, each weaker in proportion to its number, spread energy up to
        // 1200 Hz instead of leaving a single tone to compare with the reference.
        for (int h = 1; h <= 8; ++h) v += std::sin(6.2831853f * 150.0f * static_cast<float>(h) * t) / static_cast<float>(h);
        // Every third half second is silent, so the signal has pauses as speech does: one second
        // of sound, then half a second of rest.
        mic.push_back((i / 24000) % 3 == 2 ? 0.0f : 0.1f * v);
    }
    audio->set_source(kMicId, platform::sim::samples_source(mic, 1, true));
    plain_chain();
    // Selected before the take, so the state has both halves of the comparison once the voice is
    // measured and can show the 26 target values.
    ASSERT_TRUE(call("reference_select", {{"name", "Warm broadcast"}}).ok);
    ASSERT_TRUE(call("engine_start").ok);
    auto started = call("reference_voice", {{"source", "capture"}, {"seconds", 5}});
    ASSERT_TRUE(started.ok) << started.text;
    EXPECT_EQ(started.value["job"]["label"], "Read this aloud (5 s)");
    auto busy = call("reference_voice", {{"source", "capture"}});
    ASSERT_FALSE(busy.ok);
    EXPECT_EQ(busy.error(), "Still busy with \"Read this aloud (5 s)\"; wait for it or cancel it");
    auto shared = backend->app().try_state<assistant::AssistantShared>();
    ASSERT_TRUE(run_until(20s, [&] {
        std::lock_guard g(shared->m);
        return !shared->job;
    }));
    auto s = state();
    // If the take failed there is no voice object, and the job's error is printed as the reason.
    ASSERT_TRUE(s["voice"].is_object()) << s["jobError"].dump();
    EXPECT_EQ(s["voice"]["source"], "capture");
    EXPECT_EQ(s["match"]["targetDb"].size(), 26u);
    auto on = call("reference_match", {{"enabled", true}, {"amount", 0.5}});
    ASSERT_TRUE(on.ok) << on.text;
    EXPECT_TRUE(engine::engine_params_snapshot(*engine).tone.match.enabled);
    EXPECT_EQ(engine::engine_params_snapshot(*engine).tone.match.reference, "Warm broadcast");
    ASSERT_TRUE(call("engine_stop").ok);
}

// A file that is no audio or is damaged is no reference, and the library keeps what it
// had. What is not audio (random bytes, a rate nothing can resample) is refused at once
// in the decoder's words, as every import refuses it; damage found while decoding ends
// the job with the decoder's reason.
TEST_F(AssistantApp, RefusesAReferenceThatDoesNotDecodeWhole) {
    std::string noise(20'000, '\0');
    std::uint32_t x = 7;
    // The generator starts from a fixed number, so the bytes are the same in each run. Its top
    // byte is used because the low bits of such a generator repeat after short cycles.
    for (auto& c : noise) c = static_cast<char>((x = x * 1664525u + 1013904223u) >> 24);
    const auto wav_at = [&](const char* name, std::uint32_t rate) {
        const auto file = backend->home() / name;
        // EXPECT, since the lambda returns a path and ASSERT works just in functions that return
        // void.
        EXPECT_TRUE(replay::write_wav_file(file, 1, std::vector<float>(48000, 0.1f)));
        // Opened for reading and writing together, which keeps the content; opening for output
        // alone would empty the file.
        std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
        // Byte 24 is where a plain WAV header keeps its sample rate, four bytes with the lowest
        // first. The rest of the file stays valid, so the rate alone is the reason for refusal.
        f.seekp(24);
        for (int i = 0; i < 4; ++i) f.put(static_cast<char>((rate >> (8 * i)) & 0xFF));
        return file;
    };
    auto shared = backend->app().try_state<assistant::AssistantShared>();
    const auto references = state()["references"].size();
    std::vector<std::pair<std::filesystem::path, std::string>> refused;
    for (const char* name : {"random.mp3", "random.ogg"}) {
        // The stream is a temporary that closes at the end of this statement, so the bytes are on
        // disk before the import reads them.
        std::ofstream(backend->home() / name, std::ios::binary) << noise;
        refused.emplace_back(backend->home() / name, " is not audio FFmpeg can read: ");
    }
    refused.emplace_back(wav_at("slow.wav", 1), " has a sample rate of 1 Hz; only 1000 to 768000 Hz can be read");
    // This rate does not fit a signed 32-bit number; the message must show it whole and not as a
    // negative one.
    refused.emplace_back(wav_at("fast.wav", 4'000'000'000u),
                         " has a sample rate of 4000000000 Hz; only 1000 to 768000 Hz can be read");
    for (const auto& [file, says] : refused) {
        SCOPED_TRACE(file.filename().string());
        auto r = call("reference_import", {{"path", file.string()}});
        ASSERT_FALSE(r.ok);
        EXPECT_THAT(r.error(), ::testing::StartsWith(file.string() + says));
        // Refused before a job was started, unlike the cut file below.
        EXPECT_TRUE(state()["job"].is_null());
    }

    const auto cut = backend->home() / "cut.wav";
    ASSERT_TRUE(replay::write_wav_file(cut, 1, std::vector<float>(48000 * 4, 0.1f)));
    // The header still promises four seconds, so the import is accepted and a job starts; the 5001
    // missing bytes are noticed once decoding gets to the end.
    std::filesystem::resize_file(cut, std::filesystem::file_size(cut) - 5001);
    auto started = call("reference_import", {{"path", cut.string()}});
    ASSERT_TRUE(started.ok) << started.text;
    ASSERT_TRUE(run_until(60s, [&] {
        std::lock_guard g(shared->m);
        return !shared->job;
    }));
    auto s = state();
    ASSERT_TRUE(s["jobError"].is_string()) << s["jobError"];
    EXPECT_THAT(s["jobError"].get<std::string>(), ::testing::StartsWith(cut.string() + " is damaged: its data breaks off at "));
    // The count taken at the start still holds: neither the refused files nor the failed job left
    // an entry behind.
    EXPECT_EQ(s["references"].size(), references);
}

TEST_F(AssistantApp, ImportsAMusicTrackThroughTheSeparator) {
    // A song: a bass line under a centred voice-like part, never pausing.
    std::vector<float> song;
    for (std::size_t i = 0; i < 48000 * 6; ++i) {
        const float t = static_cast<float>(i) / 48000.0f;
        const float bass = 0.4f * std::sin(6.2831853f * 55.0f * t);
        float voice = 0.0f;
        for (int h = 1; h <= 10; ++h) voice += std::sin(6.2831853f * 220.0f * static_cast<float>(h) * t) / static_cast<float>(h);
        song.push_back(bass + 0.08f * voice);
        // Left and right carry the bass with opposite signs and the voice with the same one. (L +
        // R) / 2 therefore cancels the bass and leaves 0.08 of the voice.
        song.push_back(-bass + 0.08f * voice);
    }
    // The name has two dots on purpose: the job's label shows it whole, while the reference's name
    // loses just the last extension and becomes song.final.
    const auto file = backend->home() / "song.final.wav";
    ASSERT_TRUE(replay::write_wav_file(file, 2, song));
    auto started = call("reference_import", {{"path", file.string()}});
    ASSERT_TRUE(started.ok) << started.text;
    EXPECT_EQ(started.value["job"]["label"], "Analysing song.final.wav");
    auto shared = backend->app().try_state<assistant::AssistantShared>();
    ASSERT_TRUE(run_until(60s, [&] {
        std::lock_guard g(shared->m);
        return !shared->job;
    }));
    auto s = state();
    ASSERT_TRUE(s["jobError"].is_null()) << s["jobError"];
    EXPECT_EQ(s["selected"], "song.final");
    // The three built-in references come first, so the imported one is at index 3.
    const auto& ref = s["references"][3];
    EXPECT_EQ(ref["name"], "song.final");
    EXPECT_EQ(ref["kind"], "file");
    // The bass sits in opposite phase: the mono fold hides it, the channels show the
    // song, and what is kept is the centre model's vocal without the bass.
    EXPECT_EQ(ref["source"], "song.final.wav (its vocal, separated with center)");
    EXPECT_TRUE(ref["music"].is_null()) << ref["music"];
}

TEST_F(AssistantApp, MeasuresSyntheticSpeechFromTheReplayBuffer) {
    // espeak-ng reads two sentences; the sim mic plays them over and over.
    auto wav = platform::espeak_voices()->synthesize(
        "Good evening and welcome back to the show. Tonight we talk about microphones, rooms and the way a voice "
        "carries when nobody is listening.",
        {});
    ASSERT_TRUE(wav) << wav.error();
    const auto file = backend->home() / "speech.wav";
    // The temporary stream is flushed and closed at the end of the statement, before the file is
    // decoded.
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(wav->data()), static_cast<std::streamsize>(wav->size()));
    auto speech = soundboard::decode_audio_file(file);
    ASSERT_TRUE(speech) << speech.error();
    ASSERT_GT(speech->samples.size(), 48000u * 3);
    // Halving takes 6 dB off, which leaves headroom so that harmonics and chain gain do not push
    // the speech to full scale.
    for (auto& v : speech->samples) v *= 0.5f;
    audio->set_source(kMicId, platform::sim::samples_source(speech->samples, 1, true));
    plain_chain();
    ASSERT_TRUE(call("engine_start").ok);
    // Twelve seconds of device time fill the replay buffer with more than the 8 asked for below;
    // the take looks back and does not wait for new audio.
    run_for(std::chrono::seconds(12));

    auto started = call("reference_voice", {{"source", "replay"}, {"seconds", 8}});
    ASSERT_TRUE(started.ok) << started.text;
    EXPECT_EQ(started.value["job"]["label"], "Measuring your voice from the replay buffer");
    ASSERT_TRUE(job_ends(30s));
    auto s = state();
    ASSERT_TRUE(s["voice"].is_object()) << s["jobError"].dump();
    EXPECT_EQ(s["voice"]["source"], "replay");
    const auto& a = s["voice"]["analysis"];
    // Speech, not music: pauses between words and sentences, a level well below full scale.
    EXPECT_TRUE(a["music"].is_null()) << a.dump();
    EXPECT_GT(a["pauses"].get<double>(), 0.0) << a.dump();
    EXPECT_GT(a["seconds"].get<double>(), 3.0) << a.dump();
    EXPECT_LT(a["loudness"].get<double>(), -6.0) << a.dump();
    // The two bounds are wide because the synthesiser sets its own level; they catch silence and
    // overload, not small shifts.
    EXPECT_GT(a["loudness"].get<double>(), -50.0) << a.dump();
    EXPECT_EQ(a["bandsDb"].size(), 26u) << a.dump();
    ASSERT_TRUE(call("engine_stop").ok);
}

TEST_F(AssistantApp, CalibrationMovesAHardwareMicsOwnGain) {
    // Set before the calibration starts and held to the end of the test: without permission to
    // write, the plan would put the whole change on the software trim.
    EnvVar writes("BRANNOCK_ALLOW_HW_WRITES", "1");
    auto dev = backend->app().try_state<device::DeviceBackend>();
    ASSERT_TRUE(dev && dev->sim_bus);
    dev->sim_bus->attach(device::make_sim_mic(1, "SIM0001", "1.3.0.0", device::plausible_state("1.3.0.0")));
    // The device is found in the background, so its gain can be read just after it reports as
    // connected.
    ASSERT_TRUE(run_until(10s, [&] { return backend->call("device_state").value["connected"] == true; }));
    const auto before = backend->call("device_state").value["micGain"].get<std::uint32_t>();

    // The loudest line at -8 dBFS is 4 dB too hot: one step of the mic's own gain (about
    // 3 dB) down.
    start_reading();
    ASSERT_TRUE(call("gaincal_start").ok);
    ASSERT_TRUE(calibration_ends(20s));
    auto done = state()["gainCal"];
    ASSERT_EQ(done["step"], "done") << done.dump();
    const auto& hw = done["result"]["hardware"];
    ASSERT_TRUE(hw.is_object()) << done.dump();
    EXPECT_EQ(hw["current"], before);
    const auto proposed = hw["proposed"].get<std::uint32_t>();
    // The need is -12 - (-8) = -4 dB. Divided by about 3 dB a step and rounded, that is one step
    // down, and the remaining -1 dB goes on the trim.
    EXPECT_EQ(proposed, before - 1);
    EXPECT_THAT(done["result"]["notes"][0].get<std::string>(),
                ::testing::StartsWith("The mic's gain goes from " + std::to_string(before) + " to " +
                                      std::to_string(proposed)));

    auto applied = call("gaincal_apply");
    ASSERT_TRUE(applied.ok) << applied.text;
    EXPECT_EQ(applied.value["gainCal"]["message"], "Applied: auto gain takes it from here")
        << applied.value["gainCal"].dump();
    // The write reaches the mic some time after the command has answered, so the gain is polled
    // until it matches the proposal.
    EXPECT_TRUE(run_until(10s, [&] { return backend->call("device_state").value["micGain"] == proposed; }))
        << backend->call("device_state").value["micGain"];
    ASSERT_TRUE(call("engine_stop").ok);
}

}  // namespace
}  // namespace bnk::test
