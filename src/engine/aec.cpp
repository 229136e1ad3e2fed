/*
 * Decides whether speaker sound has to be removed from the mic and runs the two threads that do
 * it. AecState::reconcile picks a reference device, turns the mode and the kind of device into a
 * yes or no, then starts, renews or stops the pair and rebuilds the status. One thread records the
 * device's loopback into a ring; the other takes that ring and the mic's ring and fills a ring of
 * cleaned sound. The audio side's ends of those rings travel as an EchoLink through a queue that
 * reset_for_start must have made first. Thread joins happen with the state's mutex released,
 * because they can take a noticeable time.
 */
#include "engine/aec.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <chrono>
#include <cstring>
#include <system_error>
#include <vector>

#include "platform/devices.hpp"
#include "platform/device_names.hpp"
#include "log/log.hpp"
#include "log/threads.hpp"
#include "engine/status.hpp"
#include "engine/stream/stream_endpoint.hpp"
#include "json/writer.hpp"
#include "platform/audio.hpp"
#include "platform/clock.hpp"
#include "platform/oneshot.hpp"
#include "platform/realtime.hpp"

namespace bnk::engine {

namespace {

// Samples at 48 kHz turned into milliseconds: 480 samples would give 480 * 1000 / 48000 = 10 ms.
// The status reports this fixed figure while the canceller runs, not the measured delay.
constexpr float kAecLatencyMs = static_cast<float>(dsp::kAecFallbackDelay) * 1000.0f / 48000.0f;

// One field list serves both the text writer and the tree writer, so serialize and to_value cannot
// drift apart in keys or order. Optional fields without a value are written as null rather than
// left out.
template <class W>
void write_status(W& w, const AecStatus& s) {
    w.begin_object();
    w.key("mode").str(s.mode);
    w.key("active").boolean(s.active);
    w.key("wanted").boolean(s.wanted);
    w.key("reason").str(s.reason);
    w.key("device").opt_str(s.device);
    w.key("listen").str(s.listen);
    w.key("formFactor");
    if (s.formFactor) w.u64(*s.formFactor);
    else w.null();
    w.key("referenceLive").boolean(s.referenceLive);
    w.key("referenceError").opt_str(s.referenceError);
    w.key("erleDb").f32(s.erleDb);
    w.key("delayMs");
    if (s.delayMs) w.i64(*s.delayMs);
    else w.null();
    w.key("costUs").f32(s.costUs);
    w.key("latencyMs").f32(s.latencyMs);
    w.key("refDb").f32(s.refDb);
    w.key("dropped").u64(s.dropped);
    w.key("padded").u64(s.padded);
    w.end_object();
}

// A NaN on either side counts as different, so a status that holds one does not even equal its own
// copy.
bool same_float(float a, float b) { return !std::isnan(a) && !std::isnan(b) && a == b; }

// Changes just the bytes A to Z, whatever the locale, so the bytes of multi-byte UTF-8 letters in
// device names stay intact.
std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// True for an empty string as well. The cast matters because isspace is undefined for negative
// char values, which non-ASCII bytes can be.
bool blank(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; });
}

// The reference device the inputs point at, or why there is none.
struct Choice {
    // Left empty when no device can serve as reference; decide then answers "not wanted" in every
    // mode, even "on".
    std::optional<std::string> name;
    std::string detail;  // without a name
    std::optional<std::uint32_t> form_factor;
    ListenClass listen = ListenClass::Unknown;
};

// The audio set-up's listening device by its present name, while it is plugged in.
std::optional<std::string> chosen_listen_output(const AecInputs& in, platform::AudioSystem& audio) {
    // Failing to list the devices looks the same as having no choice: the caller moves on to the
    // system default.
    if (!in.listen_choice) return std::nullopt;
    auto list = platform::enumerate_audio_devices(audio);
    if (!list) return std::nullopt;
    auto found = platform::find_output_device_by_name(
        platform::RememberedDevice{in.listen_choice->id, in.listen_choice->name}, *list);
    if (!found) return std::nullopt;
    return found->name;
}

// The first source that yields a name wins: the explicit reference, the listening device, the
// remembered listening choice, then the system default. A reference of two spaces is blank, so it
// falls through to the listening device instead of being searched for as a name.
Choice choose_reference(const AecInputs& in, platform::AudioSystem& audio) {
    Choice c;
    if (in.reference && !blank(*in.reference)) c.name = *in.reference;
    else if (in.listen_device && !in.listen_device->empty()) c.name = *in.listen_device;
    else if (auto listened = chosen_listen_output(in, audio)) c.name = std::move(listened);
    else {
        // Stands as the explanation if any step below fails: no enumerator, no default endpoint or
        // no friendly name. It starts in lower case because decide puts "Off: " in front of it.
        c.detail = "no playback device is connected.";
        auto enumerator = audio.create_enumerator();
        if (enumerator) {
            auto device = (*enumerator)->default_endpoint(platform::Flow::Render, platform::Role::Console);
            if (device && *device) {
                if (auto props = (*device)->properties(); props && props->friendly_name) {
                    // The system default is accepted only if it is not one of the program's own
                    // virtual devices. When it is, the name stays empty and the detail tells the
                    // user what to do instead. Both tests work on the relabelled name, not on the
                    // raw one from the system.
                    const std::string name = stock_cable_label(*props->friendly_name);
                    const bool own_speakers =
                        name.starts_with("Brannock Speakers") && !name.starts_with("Brannock Speakers (Loopback)");
                    if (platform::is_own_virtual_device(name) || own_speakers)
                        c.detail = fmt::format(
                            "the system default playback device {}; start the speakers chain or pick the device you "
                            "listen on.",
                            platform::what_device_is(name));
                    else
                        c.name = name;
                }
            }
        }
    }
    if (!c.name) return c;
    // A device that is not found keeps its name but has no form factor and stays Unknown.
    // Automatic mode then remains off, while "on" still goes ahead and lets the start report the
    // problem.
    if (auto entry = find_render_device_by_name(audio, *c.name)) {
        c.form_factor = entry->form_factor;
        namespace ff = platform::form_factor;
        if (entry->form_factor == ff::Speakers) c.listen = ListenClass::Speakers;
        else if (entry->form_factor == ff::Headphones || entry->form_factor == ff::Headset)
            c.listen = ListenClass::Headphones;
    }
    return c;
}

struct Decision {
    bool wanted = false;
    std::string reason;
};

// The order of the tests is the rule. A missing device beats the mode, an explicit "on" or "off"
// beats what is known about the device, and any other mode text counts as automatic.
Decision decide(const std::string& mode, const Choice& c) {
    if (!c.name) {
        if (mode == "off") return {false, "Off."};
        return {false, "Off: " + c.detail};
    }
    const std::string& n = *c.name;
    if (mode == "on") return {true, fmt::format("On: removing what \"{}\" plays from your mic.", n)};
    if (mode == "off") return {false, "Off. Turn it on if people hear themselves when you use speakers."};
    // Must come before the device class: "Echo Cancelling Speakerphone" becomes "echo cancelling
    // speakerphone", contains "echo cancel" and stays off even when its form factor says speakers.
    if (lower_ascii(n).find("echo cancel") != std::string::npos)
        return {false, fmt::format("Off (automatic): \"{}\" cancels its own echo.", n)};
    switch (c.listen) {
        case ListenClass::Speakers:
            return {true, fmt::format("On (automatic): \"{}\" is a speaker, so its sound reaches your mic and is removed.", n)};
        case ListenClass::Headphones:
            return {false, fmt::format("Off (automatic): \"{}\" is headphones, so there is no echo to cancel.", n)};
        case ListenClass::Unknown:
            break;
    }
    return {false, fmt::format("Off (automatic): Brannock cannot tell whether \"{}\" is speakers or headphones. Choose "
                               "On if it is speakers.",
                               n)};
}

}  // namespace

std::string_view listen_class_text(ListenClass c) {
    switch (c) {
        case ListenClass::Speakers: return "speakers";
        case ListenClass::Headphones: return "headphones";
        case ListenClass::Unknown: break;
    }
    return "unknown";
}

std::string AecStatus::serialize() const {
    json::Writer w(json::Layout::Compact, 384);
    write_status(w, *this);
    return w.take();
}

nlohmann::json AecStatus::to_value() const {
    json::TreeWriter w;
    write_status(w, *this);
    return w.take();
}

// Covers the same fields that write_status writes. A field added to the status has to be added
// here too, or a change in it alone goes unnoticed.
bool AecStatus::same_as(const AecStatus& o) const {
    return mode == o.mode && active == o.active && wanted == o.wanted && reason == o.reason && device == o.device &&
           listen == o.listen && formFactor == o.formFactor && referenceLive == o.referenceLive &&
           referenceError == o.referenceError && same_float(erleDb, o.erleDb) && delayMs == o.delayMs &&
           same_float(costUs, o.costUs) && same_float(latencyMs, o.latencyMs) && same_float(refDb, o.refDb) &&
           dropped == o.dropped && padded == o.padded;
}

// Accepts either the friendly name or the endpoint id and returns the first render endpoint that
// matches. A failed listing gives the same empty result as an absent device.
std::optional<platform::EndpointInfo> find_render_device_by_name(platform::AudioSystem& audio, std::string_view name) {
    auto list = platform::list_render_and_capture_endpoints(audio);
    if (!list) return std::nullopt;
    for (auto& e : *list) {
        if (e.flow != "render") continue;
        if (e.name == name || e.id == name) return std::move(e);
    }
    return std::nullopt;
}

// ---- the echo threads ------------------------------------------------------------------

bool AecThreads::finished() const {
    // One missing or ended thread is enough, since neither half is of use alone; reconcile then
    // replaces the pair. The done flags are set as the last step of each thread body, so a join
    // after seeing one is short.
    return !reference.joinable() || !canceller.joinable() || (reference_done && reference_done->load()) ||
           (canceller_done && canceller_done->load());
}

// Opens two streams on the same playback device: a loopback capture and a render stream that plays
// silence. A loopback delivers nothing while no stream is playing, so the silent one keeps the
// device running and its event paces the loop. `started` is called once, with success when both
// streams run or with the error that prevented it.
void run_echo_reference(platform::AudioSystem& audio, const platform::Clock& clock, EchoReferenceArgs args,
                        std::function<void(Status)> started) {
    const std::string& dev = args.device;
    // Tells a failed start from a later breakdown. The first is answered through `started`; the
    // second can only be left in the error slot, as the starter has stopped waiting.
    bool announced = false;
    std::optional<std::string> error;
    std::optional<SharedStream> capture;
    std::optional<SharedStream> ticker;
    std::shared_ptr<platform::CaptureService> reader;
    std::shared_ptr<platform::RenderService> writer;
    bool ticker_started = false, capture_started = false;

    // Wrapped in a lambda so that the first failure can leave the set-up early and still pass
    // through the shared teardown at the end.
    [&] {
        auto ep = find_endpoint(audio, platform::Flow::Render, dev);
        if (!ep) return void(error = ep.error());
        SharedStreamOptions opts;
        opts.channels = 2;
        opts.raw_capture = false;
        opts.log_prefix = "aec";
        opts.log_target = kAecLog;
        auto cap = open_shared_stream(audio, *ep, platform::Flow::Render, true, 10, opts);
        if (!cap) return void(error = "loopback capture: " + cap.error());
        capture = std::move(*cap);
        auto cs = capture->client->capture_service();
        if (!cs) return void(error = "Could not get the loopback capture client: " + cs.error().describe());
        reader = *cs;
        auto tick = open_shared_stream(audio, *ep, platform::Flow::Render, false, 2, opts);
        if (!tick) return void(error = "clock stream: " + tick.error());
        ticker = std::move(*tick);
        auto rs = ticker->client->render_service();
        if (!rs) return void(error = "Could not get the clock render client: " + rs.error().describe());
        writer = *rs;
    }();

    // Everything the loop needs, made now.
    const std::size_t packet_frames = capture ? std::max<std::size_t>(1920, capture->buffer_frames) : 0;
    std::vector<float> left(packet_frames), right(packet_frames);
    const std::size_t silent_frames = ticker ? std::max<std::size_t>(480, ticker->buffer_frames) : 0;
    const std::size_t silent_bytes = ticker ? silent_frames * ticker->format.bytes_per_frame() : 0;

    // Silence into the clock stream's free space; false when the device refuses it.
    auto fill_silence = [&]() -> bool {
        auto padding = ticker->client->current_padding();
        if (!padding) return false;
        // Padding is what is still queued. With a buffer of 960 frames and 480 queued, 480 are
        // free and get filled; a full buffer leaves 0, which counts as success without asking for
        // a buffer.
        const std::size_t space = ticker->buffer_frames > *padding ? ticker->buffer_frames - *padding : 0;
        const auto frames = static_cast<std::uint32_t>(std::min(space, silent_frames));
        if (frames == 0) return true;
        auto buf = writer->get_buffer(frames);
        if (!buf) return false;
        std::memset(buf->data(), 0, std::min(buf->size(), silent_bytes));
        return writer->release_buffer(frames, 0).has_value();
    };

    if (!error) {
        // Silence goes in before the start so that the stream has something to play at once. The
        // two flags record how far the start got, so the teardown stops just the streams that run.
        if (!fill_silence()) error = fmt::format("Writing silence to \"{}\" failed", dev);
        else if (auto r = ticker->client->start(); !r)
            error = "Could not start the clock stream: " + r.error().describe();
        else {
            ticker_started = true;
            if (auto c = capture->client->start(); !c) error = "Could not start the loopback capture: " + c.error().describe();
            else capture_started = true;
        }
    }
    if (!error) {
        announced = true;
        if (started) started({});
        platform::join_pro_audio();
        int timeouts = 0;
        auto& stop = *args.stop;
        while (!stop.load(std::memory_order_acquire)) {
            // Setting the stop flag does not signal this event, so a stop can take up to 500 ms to
            // be seen. Six misses in a row, about 3 s, mean the device is gone; a single tick in
            // between sets the count back to 0.
            if (!ticker->event->wait(std::chrono::milliseconds(500))) {
                if (stop.load()) break;
                if (++timeouts >= 6) {
                    error = fmt::format("\"{}\" stopped ticking (unplugged?)", dev);
                    break;
                }
                continue;
            }
            timeouts = 0;
            // Stored on each tick whether or not any packet follows, so it proves that the device
            // is running, not that it plays sound. The release store pairs with the acquire load
            // in reconcile.
            args.stats->last_tick_ms.store(dsp::echo_clock_ms(clock), std::memory_order_release);
            if (!fill_silence()) {
                error = fmt::format("Writing silence to \"{}\" failed", dev);
                break;
            }
            // Empties the capture completely on each tick, as several packets may be waiting. A
            // break in here leaves just this inner loop, which is why the error is tested again
            // after it.
            for (;;) {
                auto next = reader->next_packet_size();
                if (!next) {
                    error = fmt::format("Reading the loopback of \"{}\" failed: {}", dev, next.error().describe());
                    break;
                }
                if (*next == 0) break;
                auto pk = reader->get_buffer();
                if (!pk) {
                    error = fmt::format("Reading the loopback of \"{}\" failed", dev);
                    break;
                }
                const std::size_t frames = std::min<std::size_t>(pk->frames, packet_frames);
                // A packet flagged silent may hold arbitrary data, so it is not read. The same
                // number of zeros is passed on, because skipping them would shift the reference in
                // time against the mic.
                if (pk->flags & platform::packet_flags::Silent) {
                    std::fill_n(left.begin(), frames, 0.0f);
                } else {
                    const std::size_t got = deinterleave_stereo(pk->data, capture->format, frames,
                                                                std::span<float>(left.data(), frames),
                                                                std::span<float>(right.data(), frames));
                    // Averages into `left`, which becomes the mono reference: 0.8 and 0.4 give
                    // 0.6. Frames that could not be decoded are zeroed so that the packet keeps
                    // its length.
                    for (std::size_t i = 0; i < got; ++i) left[i] = (left[i] + right[i]) * 0.5f;
                    std::fill(left.begin() + static_cast<std::ptrdiff_t>(got),
                              left.begin() + static_cast<std::ptrdiff_t>(frames), 0.0f);
                }
                // Hands back the packet's own frame count, not the one limited to the scratch
                // buffers, because the capture service expects the size it gave out.
                if (!reader->release_buffer(pk->frames)) {
                    error = fmt::format("Reading the loopback of \"{}\" failed", dev);
                    break;
                }
                // Whole pieces only: a piece that does not fit is lost.
                for (std::size_t at = 0; at < frames; at += 480) {
                    // A packet of 1056 frames goes in as 480, 480 and 96. The free space is tested
                    // first, so this thread does not wait for a slow canceller.
                    const std::size_t piece = std::min<std::size_t>(480, frames - at);
                    if (args.ring.free_space() >= piece) args.ring.push(std::span<const float>(left.data() + at, piece));
                }
            }
            if (error) break;
        }
    }

    // Each way out passes here. The services are let go before the streams they came from.
    if (capture_started) (void)capture->client->stop();
    if (ticker_started) (void)ticker->client->stop();
    reader.reset();
    writer.reset();
    capture.reset();
    ticker.reset();
    if (error) {
        log::warn(kAecLog, "aec: reference \"{}\": {}", dev, *error);
        {
            // The slot has its own mutex because the state may read it at the same moment for the
            // status. It is filled before the failure is announced, so whoever gets that answer
            // can already find the text here.
            std::lock_guard g(args.error->m);
            args.error->text = *error;
        }
        if (!announced && started) started(fail(*error));
    }
}

// On success the caller owns two running threads and the link. On failure nothing is left running
// except, when `late` is given, a reference thread that did not answer in time. Both threads hold
// `clock` by reference and the reference thread `audio` too, so these must outlive them,
// stragglers included.
Result<StartedEcho> start_echo_threads(const std::string& device, platform::AudioSystem& audio,
                                       const platform::Clock& clock, std::vector<AecThreads>* late) {
    // 1.
    auto stats = std::make_shared<dsp::EchoStats>();
    auto reference = rt::make_sample_ring(dsp::kAecReferenceSamples);
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto error = std::make_shared<ErrorSlot>();
    auto start = rt::oneshot::channel<Status>();
    auto ref_done = std::make_shared<std::atomic<bool>>(false);

    // 2.
    std::thread ref_thread;
    try {
        // Kept behind a shared_ptr because std::function requires a callable that can be copied.
        auto sender = std::make_shared<rt::oneshot::Sender<Status>>(std::move(start.sender));
        EchoReferenceArgs args{device, stats, stop, std::move(reference.producer), error};
        ref_thread = crash::start_thread(
            "bnk-aec-ref", [&audio, &clock, args = std::move(args), sender, ref_done]() mutable {
                run_echo_reference(audio, clock, std::move(args), [sender](Status s) { (void)sender->send(std::move(s)); });
                // Lets go of the thread's hold on the sender, so that a thread which ends without
                // an answer ends the wait below early instead of after the full 3 s. The done flag
                // comes last, when there is nothing more to do.
                sender.reset();
                ref_done->store(true);
            });
    } catch (const std::system_error& e) {
        return fail(fmt::format("Could not start the echo reference thread: {}", e.code().message()));
    }

    // 3. Up to 3 s for the loopback to run.
    auto answer = start.receiver.recv_for(std::chrono::seconds(3));
    if (!answer) {
        if (answer.error() == rt::oneshot::RecvError::timed_out) {
            // The thread sees the flag and ends by itself; whoever asked joins it then.
            stop->store(true);
            AecThreads straggler;
            straggler.device = device;
            straggler.stop = stop;
            straggler.reference = std::move(ref_thread);
            straggler.reference_done = ref_done;
            // Joining here would keep the caller waiting on a device that is already slow, so the
            // thread is handed over when there is somewhere to put it. It has no canceller and no
            // wake handle, which stop_echo_threads allows for.
            if (late) late->push_back(std::move(straggler));
            else stop_echo_threads(std::move(straggler));
            return fail(fmt::format("\"{}\" did not start its loopback in time", device));
        }
        // The thread ended without a word: its error slot says why.
        ref_thread.join();
        std::lock_guard g(error->m);
        return fail(error->text.value_or(fmt::format("\"{}\" did not start its loopback in time", device)));
    }
    if (!*answer) {
        // A failed start is answered after the streams are closed, so this join is short.
        ref_thread.join();
        return fail(answer->error());
    }

    // From here on `threads` owns the running reference thread. Each failure below must go through
    // stop_echo_threads, since destroying a std::thread that is still joinable ends the program.
    AecThreads threads;
    threads.device = device;
    threads.stop = stop;
    threads.stats = stats;
    threads.error = error;
    threads.reference = std::move(ref_thread);
    threads.reference_done = ref_done;

    // 4.
    auto module = dsp::make_echo_canceller();
    if (!module) {
        stop_echo_threads(std::move(threads));
        return fail("Could not start the echo canceller's thread: " + module.error());
    }
    auto input = rt::make_sample_ring(dsp::kAecRingSamples);
    auto output = rt::make_sample_ring(dsp::kAecRingSamples);
    auto wake = std::make_shared<rt::Parker>();
    auto link = std::make_unique<dsp::EchoLink>();
    // The link gets the opposite ends of the canceller's rings: it writes mic samples into `input`
    // and reads cleaned ones from `output`. Each ring has one producer and one consumer, so no end
    // may be shared.
    link->mic_out = std::move(input.producer);
    link->clean_in = std::move(output.consumer);
    link->stats = stats;
    link->wake = wake;

    // 5.
    auto done = std::make_shared<std::atomic<bool>>(false);
    try {
        dsp::AecWorker worker(std::move(*module), std::move(input.consumer), std::move(reference.consumer),
                              std::move(output.producer), stats, stop, wake, &clock);
        threads.canceller = crash::start_thread("bnk-aec-dsp", [worker = std::move(worker), done]() mutable {
            dsp::run_echo_canceller(std::move(worker));
            done->store(true);
        });
    } catch (const std::system_error& e) {
        stop_echo_threads(std::move(threads));
        return fail(fmt::format("Could not start the echo canceller's thread: {}", e.code().message()));
    }
    threads.canceller_done = done;
    threads.wake = wake;
    // 6.
    return StartedEcho{std::move(threads), std::move(link)};
}

// Takes ownership and accepts a partly filled set. The flag is set before the unpark, so a
// canceller woken by it finds the stop request. Both joins block, the first for up to a whole
// event wait of the reference loop, so call it without holding the state's mutex.
void stop_echo_threads(AecThreads threads) {
    if (threads.stop) threads.stop->store(true);
    if (threads.reference.joinable()) threads.reference.join();
    if (threads.wake) threads.wake->unpark();
    if (threads.canceller.joinable()) threads.canceller.join();
}

// ---- the state -------------------------------------------------------------------------

AecState::~AecState() {
    // Takes no lock, so nothing else may be using the state by now. The threads have to be joined
    // because a joinable std::thread must not be destroyed.
    if (threads) stop_echo_threads(std::move(*threads));
    for (auto& t : late) stop_echo_threads(std::move(t));
}

// Copies the whole status under the lock, so a reader does not get a mixture of two reconciles.
AecStatus AecState::snapshot() const {
    std::lock_guard g(m);
    return status;
}

// Gives each engine start new queues, so entries from the last run cannot reach the next one. The
// state keeps the link producer and the retired consumer; the returned ends are their
// counterparts. Until the new ends are installed `link_out` is empty, and a reconcile in that gap
// starts nothing.
EchoLinkEnds AecState::reset_for_start() {
    std::optional<AecThreads> old;
    EchoLinkEnds ends;
    {
        std::lock_guard g(m);
        link_out = {};
        retired_in = {};
        old = std::move(threads);
        // Moving from an optional leaves it engaged with an emptied value, so it needs the
        // explicit reset to read as "no threads".
        threads.reset();
        running = false;
        AEC_RUNNING.store(false, std::memory_order_release);
    }
    if (old) stop_echo_threads(std::move(*old));
    auto links = rt::make_spsc_ring<EchoLinkEntry>(kEchoLinkSlots);
    auto retired = rt::make_spsc_ring<EchoLinkEntry>(kEchoRetiredSlots);
    ends.links = std::move(links.consumer);
    ends.retired = std::move(retired.producer);
    std::lock_guard g(m);
    link_out = std::move(links.producer);
    retired_in = std::move(retired.consumer);
    return ends;
}

// Joins the current pair and the stragglers too, so no echo thread outlives the engine run. With
// `link_out` gone, reconcile cannot start again before reset_for_start. Only the active flag and
// latency are corrected in the status; the rest stays as last reported.
void AecState::stop_for_engine() {
    std::optional<AecThreads> old;
    std::vector<AecThreads> stragglers;
    {
        std::lock_guard g(m);
        stragglers = std::move(late);
        late.clear();
        link_out = {};
        retired_in = {};
        old = std::move(threads);
        threads.reset();
        if (running) log::info(kAecLog, "aec: off");
        running = false;
        AEC_RUNNING.store(false, std::memory_order_release);
        status.active = false;
        status.latencyMs = 0.0f;
    }
    if (old) stop_echo_threads(std::move(*old));
    for (auto& t : stragglers) stop_echo_threads(std::move(t));
}

// Brings the threads in line with the inputs and returns whether `running` differs from before the
// call. Switching from device A to B stops and starts within one call, so it returns false; if B
// fails to start, it returns true.
bool AecState::reconcile(const AecInputs& in, platform::AudioSystem& audio, const platform::Clock& clock) {
    // 1. Links the audio thread gave back are freed here, and reference threads whose
    // start timed out are joined once they have ended.
    {
        // Both lists are filled under the lock but emptied after it is released. The links are
        // thus destroyed on this thread, not on the audio thread, and the joins do not hold up
        // readers of the status.
        std::vector<EchoLinkEntry> back;
        std::vector<AecThreads> ended;
        {
            std::lock_guard g(m);
            if (retired_in) {
                EchoLinkEntry e;
                while (retired_in.try_pop(e)) back.push_back(std::move(e));
            }
            for (auto it = late.begin(); it != late.end();) {
                if (it->reference_done && it->reference_done->load()) {
                    ended.push_back(std::move(*it));
                    it = late.erase(it);
                } else {
                    ++it;
                }
            }
        }
        for (auto& t : ended) stop_echo_threads(std::move(t));
    }
    // 2-4. The device and the decision (device lists, no lock).
    const Choice choice = choose_reference(in, audio);
    const Decision decision = decide(in.mode, choice);
    LISTEN_CLASS.store(static_cast<std::uint8_t>(choice.name ? choice.listen : ListenClass::Unknown),
                       std::memory_order_release);

    // 5-6. Stop when the run is no longer wanted or must be renewed.
    bool was_running = false, should_run = false, start_now = false;
    std::optional<AecThreads> retire;
    {
        std::lock_guard g(m);
        was_running = running;
        // A link queue is needed as well as the wish and a running chain, because without it the
        // audio side could not receive its ends.
        should_run = decision.wanted && in.chain_running && static_cast<bool>(link_out);
        if (running) {
            // Ended threads or a new device stop the run while `should_run` stays true. `running`
            // then drops to false, so `start_now` becomes true and the replacement starts in this
            // same call.
            bool stop_now = !should_run;
            if (threads)
                stop_now = stop_now || threads->finished() || !choice.name || *choice.name != threads->device;
            if (stop_now) {
                // An empty entry uses the same queue as the links, so it is read after any link
                // sent earlier. It is queued before the threads are joined.
                if (link_out && link_out.free_space() > 0) (void)link_out.try_push(EchoLinkEntry{});
                retire = std::move(threads);
                threads.reset();
                running = false;
                log::info(kAecLog, "aec: off");
            }
        }
        start_now = should_run && !running;
    }
    if (retire) stop_echo_threads(std::move(*retire));

    // 7. Start.
    std::optional<std::string> failure;
    if (start_now && choice.name) {
        // The start can take 3 s and runs without the lock, so stragglers are collected here first
        // and added to `late` under the lock afterwards.
        std::vector<AecThreads> timed_out;
        auto started = start_echo_threads(*choice.name, audio, clock, &timed_out);
        if (!timed_out.empty()) {
            std::lock_guard g(m);
            for (auto& t : timed_out) late.push_back(std::move(t));
        }
        if (started) {
            std::optional<AecThreads> refused;
            {
                std::lock_guard g(m);
                // The queue is tested again because stop_for_engine may have removed it while the
                // threads were starting. `running` becomes true only once the link is queued;
                // otherwise the new threads are stopped again.
                if (link_out && link_out.try_push(std::move(started->link))) {
                    threads = std::move(started->threads);
                    running = true;
                    last_warning.reset();
                    log::info(kAecLog, "aec: on, reference \"{}\"", *choice.name);
                } else {
                    // No room for the link: the next reconcile tries again.
                    refused = std::move(started->threads);
                }
            }
            started->link.reset();
            if (refused) stop_echo_threads(std::move(*refused));
        } else {
            // The same device failing with the same text is logged once, however often reconcile
            // retries. The status carries the failure each time, and a successful start clears the
            // memory so that a later failure is logged again.
            const auto warning = std::make_pair(*choice.name, started.error());
            std::lock_guard g(m);
            if (last_warning != warning) {
                log::warn(kAecLog, "aec: could not use \"{}\" as the echo reference: {}", *choice.name, started.error());
                last_warning = warning;
            }
            failure = fmt::format("Could not listen to \"{}\": {}", *choice.name, started.error());
        }
    }

    // 8-9. Flags and the status.
    std::lock_guard g(m);
    AEC_RUNNING.store(running, std::memory_order_release);
    AecStatus s;
    s.mode = in.mode;
    s.active = running;
    s.wanted = decision.wanted;
    s.reason = decision.reason;
    if (decision.wanted && !in.chain_running) s.reason += " It starts with the chain.";
    s.device = choice.name;
    s.listen = std::string(listen_class_text(choice.name ? choice.listen : ListenClass::Unknown));
    s.formFactor = choice.name ? choice.form_factor : std::nullopt;
    if (failure) {
        s.referenceError = failure;
    } else if (threads && threads->error) {
        // Taken while the state's mutex is held. The order is state first, then slot; the
        // reference thread locks the slot alone, so the two cannot block each other.
        std::lock_guard e(threads->error->m);
        s.referenceError = threads->error->text;
    }
    if (threads && threads->stats) {
        const dsp::EchoStats& st = *threads->stats;
        s.erleDb = st.erle_db.load(std::memory_order_relaxed);
        const auto d = st.delay_ms.load(std::memory_order_relaxed);
        // -1 stands for no delay value, which leaves the field empty and makes it null in the
        // JSON.
        if (d != -1) s.delayMs = d;
        s.costUs = st.cost_us.load(std::memory_order_relaxed);
        s.refDb = st.ref_db.load(std::memory_order_relaxed);
        s.dropped = st.dropped.load(std::memory_order_relaxed);
        s.padded = st.padded.load(std::memory_order_relaxed);
        const std::uint64_t last = st.last_tick_ms.load(std::memory_order_acquire);
        const std::uint64_t now = dsp::echo_clock_ms(clock);
        // Zero means that no tick has come yet. The comparison guards the unsigned subtraction:
        // with `last` at 5000 and `now` at 4990 the age is 0 instead of a huge wrapped number.
        s.referenceLive = last != 0 && (now > last ? now - last : 0) < dsp::kAecReferenceLiveMs;
    }
    s.latencyMs = running ? kAecLatencyMs : 0.0f;
    status = std::move(s);
    return running != was_running;
}

}  // namespace bnk::engine
