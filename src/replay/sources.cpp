/*
 * Captures what the computer plays, as 48 kHz stereo floats, on a thread of its own.
 * start_loopback_capture starts the thread and waits for its one-time report, then hands the
 * caller a LoopbackSource holding the ring's reading end. From then on the two sides share a
 * Control block: the stop flag and wake event go to the thread, while the drop count, the newest
 * stamp, the error and the ended flag come back. The process table helps choose what to capture by
 * finding an app's processes and their topmost parents.
 */
#include "replay/sources.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "log/threads.hpp"
#include "platform/audio.hpp"
#include "platform/clock.hpp"
#include "platform/oneshot.hpp"

namespace bnk::replay {

namespace {

using namespace std::chrono_literals;

// Independent of the locale; bytes outside A to Z, including those of UTF-8 letters, pass
// unchanged.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_ascii_nocase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

constexpr std::uint32_t kMaxPacketFrames = 48000;
// A backstop only: with nothing playing, each wake of the capture thread is its whole cost.
constexpr auto kLossWakesWait = 2s;
constexpr std::int64_t kBufferHns = 1'000'000;  // 100 ms
// A capture whose reader sleeps between passes (it has a bell): the desktop capture reads
// the server in longer rounds into a longer buffer, each round a wake of its thread and
// of this one.
constexpr std::int64_t kBellBufferHns = 2'000'000;  // 200 ms

struct Attempt {
    bool is_float;
    std::uint32_t extra_flags;
};
// Tried in order, from the format the ring wants with conversion by the system, through plain
// float, to 16-bit samples that the capture thread converts itself.
constexpr Attempt kAttempts[] = {
    {true, platform::stream_flags::AutoConvertPcm | platform::stream_flags::SrcDefaultQuality},
    {true, 0},
    {false, 0},
};

std::string with_error(std::string_view context, const platform::AudioError& e) {
    return fmt::format("{}: {}", context, e.describe());
}

// Makes a fresh client for the target; the error text carries the target's context.
Result<std::unique_ptr<platform::AudioClient>> make_client(platform::AudioSystem& audio, LoopbackTarget target,
                                                           std::uint32_t pid) {
    switch (target) {
        case LoopbackTarget::Desktop: {
            auto c = audio.activate_process_loopback(audio.own_pid(), false);
            if (!c) return fail(with_error("The sound server refused the per-app capture", c.error()));
            return std::move(*c);
        }
        case LoopbackTarget::App: {
            auto c = audio.activate_process_loopback(pid, true);
            if (!c) return fail(with_error("The sound server refused to capture that app", c.error()));
            return std::move(*c);
        }
        case LoopbackTarget::DefaultOutput: {
            auto en = audio.create_enumerator();
            if (!en) return fail(with_error("No default output device", en.error()));
            auto ep = (*en)->default_endpoint(platform::Flow::Render, platform::Role::Console);
            if (!ep) return fail(with_error("No default output device", ep.error()));
            auto c = (*ep)->activate_client();
            if (!c) return fail(with_error("Could not open the default output", c.error()));
            return std::move(*c);
        }
    }
    // Reached by a value outside the enumerators handled above; start_loopback_capture refuses
    // numbers over 2 before casting.
    return fail("Unknown loopback target");
}

struct Opened {
    std::unique_ptr<platform::AudioClient> client;
    bool is_float = true;
};

Result<Opened> open_stream(platform::AudioSystem& audio, LoopbackTarget target, std::uint32_t pid,
                           std::int64_t buffer_hns) {
    std::string last;
    for (const auto& a : kAttempts) {
        // Every attempt gets a fresh client, so a failed initialize leaves nothing behind for the
        // next format. A client that cannot be made at all ends the search, because another format
        // would not help.
        auto client = make_client(audio, target, pid);
        if (!client) return fail(client.error());
        const auto format = a.is_float ? platform::WaveFormat::extensible(2, 48000, 32, 32, 0x3, true)
                                       : platform::WaveFormat::extensible(2, 48000, 16, 16, 0x3, false);
        const std::uint32_t flags =
            platform::stream_flags::Loopback | platform::stream_flags::EventCallback | a.extra_flags;
        auto init = (*client)->initialize(platform::ShareMode::Shared, flags, buffer_hns, 0, format);
        if (init) return Opened{std::move(*client), a.is_float};
        last = init.error().describe();
    }
    // The last attempt's error is the one shown; earlier ones are overwritten.
    return fail("Could not start the loopback capture: " + last);
}

// The thread's whole life: open, report, drain packets until told to stop, clean up. An error
// before the start reaches the waiting caller through the report; a later one is found in
// ctl->error, since the report has been used by then.
void capture_thread(std::shared_ptr<platform::AudioSystem> audio, LoopbackTarget target, std::uint32_t pid,
                    rt::SampleWriter ring, std::shared_ptr<LoopbackSource::Control> ctl,
                    rt::oneshot::Sender<Status> report) {
    std::optional<std::string> error;
    std::unique_ptr<platform::AudioClient> client;
    bool started = false;
    // The work sits in a lambda so that each early return still passes through the clean-up below
    // it.
    [&] {
        auto opened = open_stream(*audio, target, pid, ctl->bell ? kBellBufferHns : kBufferHns);
        if (!opened) {
            error = opened.error();
            return;
        }
        client = std::move(opened->client);
        const bool is_float = opened->is_float;
        auto capture = client->capture_service();
        if (!capture) {
            error = with_error("Could not get the capture client", capture.error());
            return;
        }
        auto event = audio->create_event();
        if (!event) {
            error = with_error("Could not create the capture event", event.error());
            return;
        }
        // An event-driven client needs its event before start, so this order must stay.
        if (auto s = client->set_event_handle(*event); !s) {
            error = with_error("Could not create the capture event", s.error());
            return;
        }
        {
            // stop() reads wake from another thread, hence the lock. A stop that comes before this
            // point finds no event, but its flag is seen before the first wait.
            std::lock_guard g(ctl->m);
            ctl->wake = *event;
        }
        // Allocated once, before the stream runs, and large enough for the biggest packet
        // accepted: 96000 floats.
        std::vector<float> convert(2 * kMaxPacketFrames, 0.0f);
        if (auto s = client->start(); !s) {
            error = with_error("Could not start the loopback capture", s.error());
            return;
        }
        started = true;
        (void)report.send(Status{});

        auto& cap = **capture;
        // Packets, a stop and (where the platform says so) the device's loss all signal the
        // event; the time-out is only for a loss that does not.
        const platform::Nanos wait = cap.event_on_loss() ? platform::Nanos(kLossWakesWait) : platform::Nanos(100ms);
        std::uint64_t pushed = 0;
        // The flag is tested before each wait, so a thread whose caller gave up during opening
        // leaves here without capturing anything.
        while (!ctl->stop.load(std::memory_order_acquire)) {
            (void)(*event)->wait(wait);
            // Taken before the packets are drained, so the time spent copying does not shift the
            // stamp.
            const std::int64_t woke_ns = platform::clock().steady_now().time_since_epoch().count();
            const std::uint64_t before = pushed;
            // One wake can stand for several packets, so it drains until none is left. Testing the
            // stop flag here too keeps a steady stream from holding up a stop.
            while (!ctl->stop.load(std::memory_order_acquire)) {
                auto size = cap.next_packet_size();
                if (!size) {
                    error = with_error("The loopback capture stopped", size.error());
                    return;
                }
                if (*size == 0) break;
                auto packet = cap.get_buffer();
                if (!packet) {
                    error = with_error("The loopback capture stopped", packet.error());
                    return;
                }
                // The full count is kept for release_buffer, which has to be given what get_buffer
                // returned, even when fewer frames were copied.
                const std::uint32_t got = packet->frames;
                const std::uint32_t frames = std::min(got, kMaxPacketFrames);
                if (frames > 0) {
                    const std::size_t n = 2u * frames;
                    const float* samples = convert.data();
                    // With the silent flag set, the packet's bytes carry no meaning and zeros are
                    // used in their place.
                    if (packet->flags & platform::packet_flags::Silent) {
                        std::fill_n(convert.begin(), n, 0.0f);
                    } else if (is_float && packet->data.size() >= n * sizeof(float) &&
                               reinterpret_cast<std::uintptr_t>(packet->data.data()) % alignof(float) == 0) {
                        // A whole packet of floats goes into the ring as it is.
                        samples = reinterpret_cast<const float*>(packet->data.data());
                    } else if (is_float) {
                        // For packets that are short or not aligned for floats. What is there is
                        // copied and the rest becomes silence; 10 bytes keep two floats, and the
                        // half-copied third is overwritten with zero.
                        const std::size_t bytes = std::min(packet->data.size(), n * sizeof(float));
                        std::memcpy(convert.data(), packet->data.data(), bytes);
                        std::fill(convert.begin() + static_cast<std::ptrdiff_t>(bytes / sizeof(float)),
                                  convert.begin() + static_cast<std::ptrdiff_t>(n), 0.0f);
                    } else {
                        const std::size_t have = std::min(packet->data.size() / 2, n);
                        for (std::size_t i = 0; i < have; ++i) {
                            std::int16_t v;
                            std::memcpy(&v, packet->data.data() + 2 * i, 2);
                            // Scales 16-bit values into -1.0 up to just under 1.0: -32768 gives
                            // -1.0 and 16384 gives 0.5.
                            convert[i] = static_cast<float>(v) * (1.0f / 32768.0f);
                        }
                        std::fill(convert.begin() + static_cast<std::ptrdiff_t>(have),
                                  convert.begin() + static_cast<std::ptrdiff_t>(n), 0.0f);
                    }
                    // A packet goes in whole or not at all.
                    if (ring.free_space() >= n) {
                        (void)ring.push(std::span<const float>(samples, n));
                        pushed += frames;
                    } else {
                        ctl->dropped.fetch_add(frames, std::memory_order_relaxed);
                    }
                    // Rung for a dropped packet too, so a reader that has fallen behind is still
                    // woken to empty the ring.
                    if (ctl->bell) ctl->bell->packet();
                }
                // Must come after the push, because samples may point straight into the packet's
                // memory.
                if (auto s = cap.release_buffer(got); !s) {
                    error = with_error("The loopback capture stopped", s.error());
                    return;
                }
                // A packet without frames ends this round, so the thread goes back to waiting
                // instead of spinning.
                if (frames == 0) break;
            }
            // The newest frame of this wake's packets arrived by the wake.
            if (pushed != before) {
                // The count and its time must be read as a pair. seq is odd while they are being
                // changed and even again afterwards; newest() uses that to reject a half-written
                // pair. This works because the capture thread is the one writer.
                ctl->seq.fetch_add(1, std::memory_order_acq_rel);
                ctl->pushed.store(pushed, std::memory_order_relaxed);
                ctl->pushed_ns.store(woke_ns, std::memory_order_relaxed);
                ctl->seq.fetch_add(1, std::memory_order_release);
            }
        }
    }();
    if (client && started) (void)client->stop();
    // The client is gone before the error is reported, so the caller's join after a failed start
    // has little left to wait for.
    client.reset();
    if (error) {
        (void)report.send(fail(*error));
        std::lock_guard g(ctl->m);
        ctl->error = error;
    }
    // Set last, so whoever sees ended through an acquire load also finds the final error in place.
    ctl->ended.store(true, std::memory_order_release);
}

}  // namespace

std::vector<std::uint32_t> ProcessTable::pids_of_exe(std::string_view exe) const {
    std::vector<std::uint32_t> out;
    for (const auto& [pid, e] : map)
        if (same_ascii_nocase(e.exe, exe)) out.push_back(pid);
    return out;
}

// Climbs from each process to the topmost ancestor running the same executable, so an app with
// many processes is captured once. If 155 has parent 140, 140 has parent 100, and all three share
// a name, each of them yields 100; a parent with another name ends the climb.
std::vector<std::uint32_t> ProcessTable::root_pids(const std::vector<std::uint32_t>& pids) const {
    std::vector<std::uint32_t> out;
    for (std::uint32_t pid : pids) {
        // Id 0 is skipped, while an id absent from the snapshot is kept as it is.
        if (pid == 0) continue;
        std::uint32_t cur = pid;
        auto start = map.find(pid);
        if (start != map.end()) {
            const std::string& name = start->second.exe;
            // Parent ids can form a loop, as when 10 names 20 and 20 names 10, so the climb is
            // limited to 64 steps. map.at cannot throw here, because cur was found in the map
            // before each step.
            for (int step = 0; step < 64; ++step) {
                const std::uint32_t parent = map.at(cur).parent;
                if (parent == 0 || parent == cur) break;
                auto p = map.find(parent);
                if (p == map.end() || p->second.exe != name) break;
                cur = parent;
            }
        }
        out.push_back(cur);
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

ProcessTable snapshot_processes(platform::AudioSystem& audio) {
    ProcessTable t;
    for (auto& p : audio.process_snapshot()) {
        std::string exe = p.exe;
        // Stored in lower case so that root_pids can compare names directly.
        for (char& c : exe) c = ascii_lower(c);
        t.map[p.pid] = ProcessTable::Entry{p.parent_pid, std::move(exe)};
    }
    return t;
}

LoopbackSource::LoopbackSource(LoopbackTarget target, std::uint32_t pid, rt::SampleReader ring,
                               std::shared_ptr<Control> control, std::thread thread)
    : target_(target), pid_(pid), ring_(std::move(ring)), control_(std::move(control)), thread_(std::move(thread)) {}

// Destroying a std::thread that is still joinable ends the program, so the thread is joined first.
LoopbackSource::~LoopbackSource() { stop(); }

void LoopbackSource::stop() {
    // The flag goes up before the signal. The other way round, the thread could wake, find the
    // flag clear and sleep through another time-out. A second call does no harm, as the thread is
    // no longer joinable.
    control_->stop.store(true, std::memory_order_release);
    {
        std::lock_guard g(control_->m);
        if (control_->wake) control_->wake->signal();
    }
    if (thread_.joinable()) thread_.join();
}

// Reads the pair without a lock. If seq was odd or changed meanwhile, the pair may be mixed and is
// read again, up to four times. Nothing is returned when all tries fail or no packet has been
// pushed yet.
std::optional<engine::LoopbackCapture::Stamp> LoopbackSource::newest() const {
    for (int tries = 0; tries < 4; ++tries) {
        const auto before = control_->seq.load(std::memory_order_acquire);
        Stamp s{control_->pushed.load(std::memory_order_relaxed), control_->pushed_ns.load(std::memory_order_relaxed)};
        // Keeps the second look at seq from being moved ahead of the two data reads, which would
        // make the check worthless.
        std::atomic_thread_fence(std::memory_order_acquire);
        if (before % 2 == 0 && control_->seq.load(std::memory_order_relaxed) == before)
            return s.captured_ns != 0 ? std::optional<Stamp>(s) : std::nullopt;
    }
    return std::nullopt;
}

std::optional<std::string> LoopbackSource::error() const {
    std::lock_guard g(control_->m);
    return control_->error;
}

Result<std::unique_ptr<LoopbackSource>> start_loopback_capture(std::shared_ptr<platform::AudioSystem> audio,
                                                               std::uint32_t target, std::uint32_t pid,
                                                               const std::string& name, platform::Nanos open_limit,
                                                               std::shared_ptr<PacketBell> bell) {
    if (target > 2) return fail(fmt::format("Unknown loopback target {}", target));
    const auto kind = static_cast<LoopbackTarget>(target);
    auto ends = rt::make_sample_ring(kLoopbackRingSamples);
    auto ctl = std::make_shared<LoopbackSource::Control>();
    ctl->bell = std::move(bell);
    auto ch = rt::oneshot::channel<Status>();
    std::thread thread;
    try {
        // The thread holds its own shared references to the audio system and the control block, so
        // both outlive this call even if the thread is detached.
        thread = crash::start_thread(crash::ThreadName::fit("bnk-loop-" + name),
                                     [audio, kind, pid, producer = std::move(ends.producer), ctl,
                                      sender = std::move(ch.sender)]() mutable {
                                         capture_thread(audio, kind, pid, std::move(producer), ctl, std::move(sender));
                                     });
    } catch (const std::system_error& e) {
        return fail(std::string("Could not start the capture thread: ") + e.what());
    }

    // Three outcomes: a good report gives a running source, a time-out abandons the thread, and a
    // failure or a sender gone without a word joins it.
    auto got = ch.receiver.recv_for(open_limit);
    if (got && *got) {
        return std::make_unique<LoopbackSource>(kind, pid, std::move(ends.consumer), std::move(ctl), std::move(thread));
    }
    if (!got && got.error() == rt::oneshot::RecvError::timed_out) {
        // The thread may be stuck in the system's audio service: it stops on its own
        // once it gets there, and nobody waits for it.
        ctl->stop.store(true, std::memory_order_release);
        thread.detach();
        return fail(fmt::format("The loopback capture did not start within {} s",
                                std::chrono::duration_cast<std::chrono::seconds>(open_limit).count()));
    }
    thread.join();
    if (got) return fail(got->error());
    return fail("The capture thread ended while opening");
}

}  // namespace bnk::replay
