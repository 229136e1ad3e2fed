/*
 * Runs one thread per captured device that moves packets into a CaptureFifo as mono floats.
 * spawn_cohost_thread starts run_cohost_capture and waits for its single start report; success
 * yields a CohostCapture that owns the thread, failure yields the error text. The CaptureCells are
 * shared by both sides: the owner raises stop, while the thread fills error, frames and clock and
 * raises ended last. A thread that misses the deadline is parked in a list for reap_late_captures
 * to join.
 */
#include "engine/cohost/capture.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <system_error>
#include <vector>

#include "log/threads.hpp"
#include "engine/stream/stream_endpoint.hpp"
#include "log/log.hpp"
#include "platform/audio.hpp"
#include "platform/clock.hpp"

namespace bnk::engine::cohost {
namespace {

// A starter that missed its deadline. The ended flag tells whether joining it would return at
// once.
struct LateThread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended;
};
std::mutex& late_m() {
    static std::mutex m;
    return m;
}
std::vector<LateThread>& late_threads() {
    static std::vector<LateThread> v;
    return v;
}

}  // namespace

std::optional<std::string> CohostCapture::error() const {
    std::lock_guard lk(cells_.error->m);
    return cells_.error->text;
}

void CohostCapture::stop() {
    // A moved-from handle has no cells left, hence the null test. Calling stop twice is harmless,
    // as the thread is no longer joinable.
    if (cells_.stop) cells_.stop->store(true);
    if (thread_.joinable()) thread_.join();
}

void run_cohost_capture(platform::AudioSystem& audio, CaptureCells cells, CaptureFifo::Producer fifo,
                        rt::oneshot::Sender<Result<void>> report) {
    const std::string& device = cells.device;
    // Serves failures before and after the start report; once a report has gone out, the error
    // slot and the log are what carry the text.
    auto fail_with = [&](std::string text) {
        log::warn(kCaptureLog, "cohost: \"{}\": {}", device, text);
        (void)report.send(std::unexpected(text));
        std::lock_guard lk(cells.error->m);
        cells.error->text = std::move(text);
    };
    // Comes after the error slot is filled, so an owner that sees ended can read the reason.
    auto finish = [&] { cells.ended->store(true); };
    auto ep = find_endpoint(audio, platform::Flow::Capture, device);
    if (!ep) return fail_with(ep.error()), finish();
    SharedStreamOptions opts;
    opts.log_prefix = "cohost";
    auto stream = open_shared_stream(audio, *ep, platform::Flow::Capture, true, 1, opts);
    ep = {};
    if (!stream) return fail_with(stream.error()), finish();
    auto service_r = stream->client->capture_service();
    if (!service_r) return fail_with("Could not get the capture client: " + service_r.error().describe()), finish();
    auto& service = **service_r;
    // Allocated before the stream starts, so the loop reuses one buffer for every packet.
    const std::size_t B = std::max<std::size_t>(stream->buffer_frames, 1920);
    std::vector<float> samples(B, 0.0f);
    if (auto r = stream->client->start(); !r)
        return fail_with("Could not start the capture stream: " + r.error().describe()), finish();
    (void)report.send(Result<void>{});

    std::optional<std::string> failure;
    int silent_waits = 0;
    while (!cells.stop->load(std::memory_order_relaxed)) {
        if (!stream->event->wait(std::chrono::milliseconds(500))) {
            // A stop during the wait is a quiet end and must not count as a missing device.
            if (cells.stop->load()) break;
            // Four waits of 500 ms in a row, so 2 s without an event, are taken as an unplugged
            // device.
            if (++silent_waits >= 4) {
                failure = fmt::format("\"{}\" stopped delivering audio (unplugged?)", device);
                break;
            }
            continue;
        }
        // One event may stand for several packets, so read until the next size is 0.
        for (;;) {
            auto next = service.next_packet_size();
            if (!next) {
                failure = fmt::format("Reading from \"{}\" failed: {}", device, next.error().describe());
                break;
            }
            if (*next == 0) {
                silent_waits = 0;
                break;
            }
            auto pk = service.get_buffer();
            if (!pk) {
                failure = fmt::format("Reading from \"{}\" failed: {}", device, pk.error().describe());
                break;
            }
            // Clipped to the buffer, while the release calls still return the packet's full frame
            // count.
            const std::size_t n = std::min<std::size_t>(pk->frames, B);
            if (n == 0) {
                (void)service.release_buffer(pk->frames);
                silent_waits = 0;
                break;
            }
            // A packet flagged silent becomes zeros and its data is not read.
            if (pk->flags & platform::packet_flags::Silent)
                std::fill_n(samples.begin(), n, 0.0f);
            else
                convert_capture_format(stream->format, pk->data, n, std::span<float>(samples.data(), n));
            (void)service.release_buffer(pk->frames);
            fifo.push_whole(std::span<const float>(samples.data(), n));
            cells.frames->fetch_add(n, std::memory_order_relaxed);
            // Stamps arrival time and size, from which packet_extra_fill estimates how far into
            // the packet period a block falls.
            cells.clock->store(process_clock_us(), n);
        }
        if (failure) break;
    }
    (void)stream->client->stop();
    // Let go before ended is raised, so an owner that reopens the device afterwards does not meet
    // this stream.
    stream = {};
    if (failure) fail_with(*failure);
    finish();
}

Result<std::unique_ptr<CohostCapture>> spawn_cohost_thread(platform::AudioSystem& audio, std::string_view thread_name,
                                                           const std::string& device, CaptureFifo::Producer fifo) {
    reap_late_captures(false);
    CaptureCells cells;
    cells.device = device;
    auto [sender, receiver] = rt::oneshot::channel<Result<void>>();
    std::thread th;
    try {
        // The lambda copies cells, whose shared pointers keep the thread and the handle on the
        // same flags. The audio system goes in by reference and has to outlive the thread.
        th = crash::start_thread(crash::ThreadName::fit(thread_name),
                                 [&audio, cells, fifo = std::move(fifo), sender = std::move(sender)]() mutable {
                                     run_cohost_capture(audio, std::move(cells), std::move(fifo), std::move(sender));
                                 });
    } catch (const std::system_error& e) {
        return fail(fmt::format("Could not start the co-host mic's thread: {}", e.what()));
    }
    auto got = receiver.recv_for(std::chrono::seconds(3));
    if (got && *got) return std::make_unique<CohostCapture>(std::move(cells), std::move(th));
    // A reported failure means the thread is on its way out, so this join is short.
    if (got) {
        th.join();
        return fail(got->error());
    }
    // The sender went away without a report; the error slot may still hold a reason.
    if (got.error() == rt::oneshot::RecvError::closed) {
        th.join();
        std::lock_guard lk(cells.error->m);
        return fail(cells.error->text.value_or(fmt::format("\"{}\" did not start in time", device)));
    }
    // The thread may be stuck inside a device call, so it is told to stop and parked rather than
    // joined here.
    cells.stop->store(true);
    {
        std::lock_guard lk(late_m());
        late_threads().push_back({std::move(th), cells.ended});
    }
    return fail(fmt::format("\"{}\" did not start in time", device));
}

void reap_late_captures(bool wait) {
    // Threads are moved out under the lock and joined after it, so a slow one does not hold up
    // other starters.
    std::vector<LateThread> done;
    {
        std::lock_guard lk(late_m());
        auto& v = late_threads();
        for (auto it = v.begin(); it != v.end();) {
            if (wait || it->ended->load()) {
                done.push_back(std::move(*it));
                it = v.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& t : done)
        if (t.thread.joinable()) t.thread.join();
}

}  // namespace bnk::engine::cohost
