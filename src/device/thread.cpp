/*
 * Serves microphone requests on one thread: run() takes them one at a time, and hot-plug news and
 * reconnect timers come in through the same channel. The working members such as state_ and
 * current_ therefore need no lock, while published_ and status_ are shared and used under their
 * own mutexes. A connection goes through open, full read, publication, first backup and then a
 * comparison with the saved last-known-good state. A transfer failure closes the handle and starts
 * timed reconnect attempts, which return as requests. Set and Apply both write through
 * write_path(), which updates state_ from the microphone's answers.
 */
#include "device/thread.hpp"

#include <chrono>
#include <map>
#include <set>
#include <system_error>

#include "beacn/audio/device_kind.hpp"
#include "beacn/common.hpp"
#include "log/log.hpp"
#include "log/threads.hpp"
#include "device/events.hpp"
#include "device/files.hpp"
#include "device/gate.hpp"
#include "device/paths.hpp"
#include "settings_files/files.hpp"
#include "settings_files/paths.hpp"

namespace bnk::device {

namespace {

using namespace std::chrono_literals;
// For this long after a path was written, further values for it are gathered, so that only the
// last of them reaches the microphone.
constexpr auto kCoalesceWindow = 50ms;
constexpr auto kOpenRetryDelay = 400ms;
// Attempts 1 to 5 wait 1 + 2 + 4 + 8 + 16 = 31 s together, not counting the time the opens take.
constexpr std::uint32_t kLastReconnectAttempt = 5;

class PlatformBeacnClock final : public beacn::Clock {
public:
    explicit PlatformBeacnClock(std::shared_ptr<platform::Clock> c) : c_(std::move(c)) {}
    beacn::TimePoint now() const override { return c_->steady_now(); }
    void sleep_for(beacn::Duration d) override { c_->sleep_for(d); }
    bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, beacn::TimePoint deadline,
                    const std::function<bool()>& pred) override {
        return c_->wait_until(lock, cv, deadline, pred);
    }

private:
    std::shared_ptr<platform::Clock> c_;
};

// A transport failure reads "USB error: ..."; a refusal is the library's own text.
std::string error_text(const beacn::Error& e) { return e.is_transfer() ? "USB error: " + e.text : e.text; }

// Wakes the reconnect timers when the thread stops, so none outlives its purpose.
struct TimerStop {
    std::mutex m;
    std::condition_variable cv;
    bool stopped = false;
};

// Exists only while a handle is held, so an empty current_ is how the handlers know that there is
// no microphone.
struct Current {
    beacn::DeviceLocation location;
    std::unique_ptr<beacn::BeacnAudioDevice> handle;
    beacn::DeviceType kind;
};

class DeviceThread {
public:
    DeviceThread(DeviceThreadArgs args, std::shared_ptr<DeviceBackend> backend)
        : receiver_(std::move(args.receiver)),
          sender_(std::move(args.sender)),
          published_(std::move(args.published)),
          status_(std::move(args.restore)),
          release_lock_(std::move(args.release_lock)),
          backend_(std::move(backend)),
          events_(make_app_event_sink(std::move(args.events))),
          clock_(platform::clock_ptr()),
          timers_(std::make_shared<TimerStop>()) {
        // state_ is this thread's working copy. It starts from what is already published, and
        // publish() later copies it back whole.
        std::lock_guard g(published_->mutex);
        state_ = published_->state;
    }

    // Stop is caught here, so nothing queued behind it is served. Requests in pending_ come out
    // first: a Stop that arrived during a coalescing wait ends the loop only after those set aside
    // before it.
    void run() {
        start_hotplug();
        for (;;) {
            DeviceRequest r = take();
            if (std::holds_alternative<req::Stop>(r)) break;
            serve(std::move(r));
        }
        stop();
    }

private:
    // ---- start and stop ----

    void start_hotplug() {
        // The watcher reports into its own queue. The forwarder turns its messages into HotPlug
        // requests, so arrivals and removals take their turn with reads and writes instead of
        // touching the handle from a second thread.
        watcher_ = beacn::spawn_hotplug_watcher(backend_->bus, backend_->clock);
        try {
            forwarder_ = crash::start_thread("beacn-hp-fwd", [this] {
                for (;;) {
                    auto m = watcher_.messages.recv();
                    if (!m) break;
                    if (!sender_->send(req::HotPlug{std::move(*m)})) break;
                }
            });
        } catch (const std::system_error& e) {
            // Without the forwarder the run goes on without hot-plug news.
            log::error(kDeviceTarget, "spawn hotplug forwarder: {}", e.what());
        }
    }

    void stop() {
        // Saving has to come before close(), which clears state_.connected; save_last_known_good()
        // writes nothing once that is false.
        if (current_) save_last_known_good();
        close();
        {
            std::optional<std::filesystem::path> folder;
            {
                // The folder is copied out so that release_lock_ runs without the status mutex
                // held.
                std::lock_guard g(status_->mutex);
                folder = status_->folder;
            }
            if (folder && release_lock_) release_lock_();
        }
        {
            // Raised under the mutex the timers wait with, then notified, so a timer still waiting
            // out its delay ends at once and sends no attempt.
            std::lock_guard g(timers_->m);
            timers_->stopped = true;
        }
        timers_->cv.notify_all();
        watcher_.stop.try_send(beacn::StopMessage{});
        // The watcher is joined first, since the forwarder reads its queue and leaves when that
        // yields nothing more. joinable() covers a forwarder that could not be started.
        if (watcher_.thread.joinable()) watcher_.thread.join();
        if (forwarder_.joinable()) forwarder_.join();
        log::info(kDeviceTarget, "device thread stopped");
        pending_.clear();
    }

    // Requests set aside while a Set waited for newer values are older than those still in the
    // channel, so they go first, in order of arrival.
    DeviceRequest take() {
        if (!pending_.empty()) {
            DeviceRequest r = std::move(pending_.front());
            pending_.pop_front();
            return r;
        }
        return receiver_.channel().receive();
    }

    // ---- serving ----

    void serve(DeviceRequest r) {
        // The handler is chosen by the request's type at compile time, so a new kind of request
        // needs its own handle() overload.
        std::visit([this](auto& q) { handle(q); }, r);
    }

    // One microphone is held at a time: an arrival connects only when there is none, and one at
    // another location is just logged. A message that is neither arrival nor removal is taken as
    // the end of the watcher.
    void handle(req::HotPlug& h) {
        if (auto* a = std::get_if<beacn::Arrived>(&h.message)) {
            if (!beacn::is_audio_device(a->device_type)) {
                log::info(kDeviceTarget, "ignoring {} at {} (not an audio device)", beacn::to_string(a->device_type),
                          a->location.to_string());
                return;
            }
            if (!current_) {
                (void)connect(a->location, a->device_type, 3);
            } else if (!(current_->location == a->location)) {
                log::info(kDeviceTarget, "second BEACN device at {} ignored; already holding {}", a->location.to_string(),
                          current_->location.to_string());
            } else {
                log::debug(kDeviceTarget, "attach for the device we already hold, ignoring");
            }
        } else if (auto* rm = std::get_if<beacn::Removed>(&h.message)) {
            // A removal at another location changes nothing, nor does one that comes after a
            // failed transfer has already closed the handle.
            if (!current_ || !(current_->location == rm->location)) return;
            log::info(kDeviceTarget, "BEACN Mic {} removed", rm->location.to_string());
            close();
            events_->emit_presence({false, state_.serial});
            publish();
            // last_device_ survives close(), so the attempts aim at the location just left. If an
            // arrival fills current_ before then, the attempt returns without opening.
            reconnect(1);
        } else {
            log::error(kDeviceTarget, "beacn-lib hotplug watcher stopped; replug detection is off until restart");
        }
    }

    // state_ is replaced only by a complete read. If the read lost the device, mark_lost() has
    // already closed it and begun reconnecting when the error is sent.
    void handle(req::Refresh& r) {
        if (!current_) return r.reply.send(fail(std::string(kNoMic)));
        auto read = read_mic();
        if (!read) return r.reply.send(fail(read.error()));
        state_ = std::move(*read);
        publish();
        r.reply.send(state_);
    }

    // Path, value and write permission are checked before any waiting, so a bad request is
    // answered at once. Writes close to the path's last one are merged: after a write at 0 ms,
    // values at 10 and 30 ms wait until 50 ms, the later one is written, and both callers get the
    // resulting state.
    void handle(req::Set& s) {
        if (!current_) return s.reply.send(fail(std::string(kNoMic)));
        if (auto m = device_messages_for_path(state_, s.path, s.value); !m) return s.reply.send(fail(m.error()));
        if (!hw_writes_allowed()) return s.reply.send(fail(std::string(kWritesRefused)));

        std::vector<ReplyTx<MicState>> waiting;
        waiting.push_back(std::move(s.reply));
        nlohmann::json value = std::move(s.value);
        if (auto it = recent_writes_.find(s.path); it != recent_writes_.end()) {
            const auto deadline = it->second + kCoalesceWindow;
            while (clock_->steady_now() < deadline) {
                auto next = receiver_.channel().receive_until(deadline);
                if (!next) break;
                if (auto* again = std::get_if<req::Set>(&*next); again && again->path == s.path) {
                    value = std::move(again->value);
                    waiting.push_back(std::move(again->reply));
                } else {
                    // Other requests, Stop included, are kept for take() and wait until this write
                    // is done.
                    pending_.push_back(std::move(*next));
                }
            }
        }
        // A merged value has not been through the check above, so write_path() checks again. Its
        // error goes to everyone whose request was merged.
        auto written = write_path(s.path, value);
        if (!written) {
            for (auto& w : waiting) w.send(fail(written.error()));
            return;
        }
        publish();
        save_last_known_good();
        for (auto& w : waiting) w.send(state_);
    }

    // Writes only the paths that differ. A refused parameter does not stop the rest, but a lost
    // microphone does. The reply is the new state only when nothing failed, otherwise the counts
    // with the first three errors.
    void handle(req::Apply& a) {
        if (!current_) return a.reply.send(fail(std::string(kNoMic)));
        if (!hw_writes_allowed()) return a.reply.send(fail(std::string(kWritesRefused)));
        MicState wanted = std::move(a.state);
        // Firmware describes the connected microphone and not the profile, so the profile's value
        // is replaced before its paths are listed.
        wanted.firmware = state_.firmware;
        std::size_t written = 0;
        std::vector<std::string> failures;
        for (const auto& [path, value] : wanted.path_values()) {
            // state_ follows the answers during the loop, so the comparison is with what the
            // microphone last reported, not with the state before the first write.
            if (const auto have = state_.path_value(path); have && values_match(*have, value)) continue;
            auto w = write_path(path, value);
            if (w) {
                ++written;
                continue;
            }
            failures.push_back(w.error());
            // mark_lost() inside write_path() has emptied current_, and the remaining writes would
            // fail too.
            if (!current_) break;
        }
        log::info(kDeviceTarget, "profile applied: {} parameters written, {} failed", written, failures.size());
        publish();
        if (written > 0) save_last_known_good();
        if (failures.empty()) return a.reply.send(state_);
        std::string text = std::to_string(written) + " parameters written, " + std::to_string(failures.size()) + " failed: ";
        for (std::size_t i = 0; i < failures.size() && i < 3; ++i) text += (i ? "; " : "") + failures[i];
        a.reply.send(fail(std::move(text)));
    }

    void handle(req::List& l) {
        std::vector<DeviceListEntry> out;
        if (current_) {
            const auto v = current_->handle->version();
            out.push_back({std::string(beacn::to_string(current_->kind)), current_->handle->serial(),
                           std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch) +
                               "." + std::to_string(v.build)});
        }
        l.reply.send(std::move(out));
    }

    // The microphone is read anew and compared with the saved state as after a reconnect. With
    // none held, the attempts start again from the first, provided a location is known.
    void handle(req::Resume&) {
        if (!current_) {
            if (last_device_) reconnect(1);
            return;
        }
        auto read = read_mic();
        if (!read) {
            log::warn(kDeviceTarget, "mic did not answer after resume: {}", read.error());
            return;
        }
        state_ = std::move(*read);
        publish();
        check_restore(false);
    }

    // An attempt comes from a timer and may be late; a microphone connected in the meantime makes
    // it void.
    void handle(req::ReconnectAttempt& r) {
        if (current_ || !last_device_) return;
        log::info(kDeviceTarget, "reconnect attempt {} at {}", r.attempt, last_device_->first.to_string());
        // A copy, because connect() takes the location by reference and assigns last_device_
        // itself.
        const auto [location, kind] = *last_device_;
        if (!connect(location, kind, 1)) reconnect(r.attempt + 1);
    }

    // run() leaves its loop before Stop is served; the overload is here because the visit needs
    // one for each request type.
    void handle(req::Stop&) {}

    // ---- the microphone ----

    bool connect(const beacn::DeviceLocation& location, beacn::DeviceType kind, int attempts) {
        // Noted before the open, so a location that could not be opened is still the one later
        // attempts use.
        last_device_ = std::pair{location, kind};
        std::unique_ptr<beacn::BeacnAudioDevice> handle;
        std::string last_error;
        int n = 1;
        for (; n <= attempts; ++n) {
            auto opened = beacn::open_audio_device(*backend_->bus, location);
            if (opened) {
                handle = std::move(*opened);
                break;
            }
            last_error = error_text(opened.error());
            log::warn(kDeviceTarget, "open attempt {} failed: {}", n, last_error);
            // Sleeps only between attempts: three tries wait twice, 800 ms in all, and a single
            // try not at all. Other requests wait meanwhile.
            if (n < attempts) clock_->sleep_for(kOpenRetryDelay);
        }
        if (!handle) {
            log::error(kDeviceTarget, "could not open BEACN device at {}: {}", location.to_string(), last_error);
            set_open_result(last_error);
            return false;
        }
        log::info(kDeviceTarget, "opened {} serial {} firmware {} at {} (attempt {})", beacn::to_string(kind),
                  handle->serial(), handle->version().to_string(), location.to_string(), n);
        set_open_result("ok");
        current_.reset();
        // read_mic() works through current_, so the handle must be in place before the first read.
        // Presence is announced as true only once that read has succeeded.
        current_ = Current{location, std::move(handle), kind};

        auto read = read_mic();
        if (!read) {
            log::error(kDeviceTarget, "initial read failed: {}", read.error());
            set_open_result("opened, but the first read failed: " + read.error());
            close();
            events_->emit_presence({false, state_.serial});
            return false;
        }
        state_ = std::move(*read);
        events_->emit_presence({true, state_.serial});
        publish();
        // A serial is entered only after its backup was written, so after a failed backup the next
        // connection counts as the first again and retries it.
        const bool first = !backed_up_.contains(state_.serial);
        if (first) backup();
        check_restore(first);
        return true;
    }

    // Fills a fresh MicState, so a read cut short never puts half its values into state_. A
    // parameter the microphone refuses is logged and stays at its default; a transfer failure ends
    // the read through mark_lost().
    Result<MicState> read_mic() {
        if (!current_) return fail(std::string(kNoMic));
        auto& dev = *current_->handle;
        MicState s;
        s.firmware = dev.version().to_string();
        s.serial = dev.serial();
        s.connected = true;
        s.hwWritesEnabled = hw_writes_allowed();
        const auto started = clock_->steady_now();
        auto list = beacn::whole_device_getters(current_->kind, dev.version());
        if (!list) return fail(error_text(list.error()));
        std::size_t stored = 0;
        for (const auto& m : *list) {
            auto answer = dev.handle_message(m);
            if (answer) {
                if (s.apply_message(*answer)) ++stored;
                else log::debug(kDeviceTarget, "unmodelled parameter {}", beacn::to_string(*answer));
                continue;
            }
            if (answer.error().is_transfer()) {
                const std::string e = error_text(answer.error());
                mark_lost("reading the mic", e);
                return fail("lost the mic while reading: " + e);
            }
            log::warn(kDeviceTarget, "read {} failed: {}", beacn::to_string(m), answer.error().text);
        }
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock_->steady_now() - started).count();
        log::info(kDeviceTarget, "read {} parameters in {} ms", stored, ms);
        return s;
    }

    // Drops the handle and the write times, which belong to this connection, but keeps the other
    // values and last_device_. It emits no event; callers that want one call publish() afterwards.
    void close() {
        current_.reset();
        state_.connected = false;
        recent_writes_.clear();
        std::lock_guard g(published_->mutex);
        published_->state.connected = false;
    }

    // Leaves current_ empty, so a caller must return or test current_ before it uses the handle
    // again.
    void mark_lost(std::string_view context, const std::string& error) {
        log::error(kDeviceTarget, "{}: {}; treating the mic as disconnected", context, error);
        close();
        events_->emit_presence({false, state_.serial});
        publish();
        reconnect(1);
    }

    // Schedules attempt n and returns at once. The delay is 1 << (n - 1) seconds: n = 1 waits 1 s,
    // n = 3 waits 4 s, n = 5 waits 16 s. Zero is turned away because n - 1 would wrap round.
    void reconnect(std::uint32_t n) {
        if (n == 0 || n > kLastReconnectAttempt) {
            log::info(kDeviceTarget, "reconnect attempts exhausted; waiting for hotplug");
            return;
        }
        if (!last_device_) return;
        const auto delay = std::chrono::seconds(1u << (n - 1));
        try {
            // The timer is detached and may outlive the DeviceThread, so it captures shared
            // pointers and not this.
            crash::start_thread("beacn-reconnect", [sender = sender_, clock = clock_, timers = timers_, n, delay] {
                {
                    std::unique_lock lk(timers->m);
                    clock->wait_until(lk, timers->cv, clock->steady_now() + delay, [&] { return timers->stopped; });
                    if (timers->stopped) return;
                }
                (void)sender->send(req::ReconnectAttempt{n});
            }).detach();
        } catch (const std::system_error& e) {
            log::error(kDeviceTarget, "spawn reconnect timer: {}", e.what());
        }
    }

    // ---- writing ----

    Status write_path(const std::string& path, const nlohmann::json& value) {
        // A path can need several messages. They go out in order, and the first refusal ends the
        // path with the earlier ones already applied.
        auto messages = device_messages_for_path(state_, path, value);
        if (!messages) return fail(messages.error());
        if (!hw_writes_allowed()) return fail(std::string(kWritesRefused));
        for (const auto& m : *messages) {
            // Asked again before each message, so switching writes off takes effect even in the
            // middle of a path.
            if (!hw_writes_allowed()) return fail(std::string(kWritesRefused));
            if (!current_) return fail(std::string(kNoMic));
            const std::string text = beacn::to_string(m);
            log::info(kDeviceTarget, "hw write {}", text);
            auto answer = current_->handle->handle_message(m);
            // state_ takes the value the microphone answered with, which need not be the one sent.
            if (answer) {
                (void)state_.apply_message(*answer);
                continue;
            }
            if (answer.error().is_transfer()) {
                const std::string e = error_text(answer.error());
                mark_lost("writing " + text, e);
                return fail("lost the mic while writing: " + e);
            }
            return fail("the mic rejected " + text + ": " + answer.error().text);
        }
        // Reached only when the whole path went through, so a failed write opens no new coalescing
        // window.
        recent_writes_[path] = clock_->steady_now();
        return {};
    }

    // ---- publication and persistence ----

    void publish() {
        state_.hwWritesEnabled = hw_writes_allowed();
        {
            std::lock_guard g(published_->mutex);
            published_->state = state_;
        }
        // The mutex is released by now, so a listener can read the published state while the event
        // is delivered.
        events_->emit_state(state_);
    }

    void set_open_result(std::string text) {
        std::lock_guard g(status_->mutex);
        status_->open_result = std::move(text);
    }

    std::optional<std::filesystem::path> folder() {
        std::lock_guard g(status_->mutex);
        return status_->folder;
    }

    // Does nothing without a connected microphone or a folder. A successful write also withdraws a
    // standing restore offer, since the saved state now matches state_; a failed one leaves the
    // offer up.
    void save_last_known_good() {
        if (!state_.connected) return;
        auto dir = folder();
        if (!dir) return;
        if (auto w = write_last_known_good(*dir, state_, utc_now_text()); !w) {
            log::warn(kDeviceTarget, "last-known-good not written: {}", w.error());
            return;
        }
        std::lock_guard g(status_->mutex);
        status_->offer.reset();
    }

    // Chooses between saving and offering a restore. A first connection after a clean shutdown
    // accepts the microphone as it is; otherwise the saved state is compared. A save that is
    // missing, unreadable, for another serial or without differences gives way to the current
    // state.
    void check_restore(bool first_connection) {
        auto dir = folder();
        if (!dir) return;
        bool unclean = false;
        {
            std::lock_guard g(status_->mutex);
            unclean = status_->unclean_shutdown;
        }
        if (first_connection && !unclean) return save_last_known_good();
        const std::string reason = first_connection ? "unclean-shutdown" : "reconnect";
        auto saved = load_last_known_good(*dir);
        if (!saved) {
            log::warn(kDeviceTarget, "last-known-good check skipped: {}", saved.error());
            return save_last_known_good();
        }
        if (!*saved) return save_last_known_good();
        const LastKnownGood& lkg = **saved;
        if (lkg.serial != state_.serial) {
            log::info(kRestoreTarget, "last-known-good is for serial {}, this mic is {}; not comparing", lkg.serial,
                      state_.serial);
            return save_last_known_good();
        }
        auto diff = differing_paths(lkg.state, state_);
        if (diff.empty()) return save_last_known_good();
        log::warn(kDeviceTarget, "mic differs from last-known-good in {} parameter(s) after {}", diff.size(), reason);
        // Nothing is saved on this branch, so the file still holds the values that the offer is
        // about.
        RestoreOffer offer{lkg.serial, lkg.savedAt, std::move(diff), reason};
        // Emitted before the offer is moved into the status, which would leave it emptied.
        events_->emit_restore_available(offer);
        std::lock_guard g(status_->mutex);
        status_->offer = std::move(offer);
    }

    void backup() {
        auto dir = settings::app_data_dir();
        if (!dir) {
            log::error(kDeviceTarget, "backup failed: {}", dir.error());
            return;
        }
        auto path = write_backup(*dir / "backups", state_, clock_->system_now());
        if (!path) {
            log::error(kDeviceTarget, "backup failed: {}", path.error());
            return;
        }
        log::info(kDeviceTarget, "backup written to {}", settings::path_text(*path));
        backed_up_.insert(state_.serial);
    }

    DeviceReceiver receiver_;
    std::shared_ptr<DeviceChannel> sender_;
    std::shared_ptr<PublishedState> published_;
    std::shared_ptr<DeviceStatus> status_;
    std::function<void()> release_lock_;
    std::shared_ptr<DeviceBackend> backend_;
    std::unique_ptr<DeviceEventSink> events_;
    std::shared_ptr<platform::Clock> clock_;
    std::shared_ptr<TimerStop> timers_;

    MicState state_;
    std::deque<DeviceRequest> pending_;
    std::optional<Current> current_;
    std::optional<std::pair<beacn::DeviceLocation, beacn::DeviceType>> last_device_;
    std::map<std::string, platform::SteadyTime> recent_writes_;
    std::set<std::string> backed_up_;
    beacn::HotplugWatcher watcher_;
    std::thread forwarder_;
};

}  // namespace

std::shared_ptr<beacn::Clock> platform_beacn_clock() {
    return std::make_shared<PlatformBeacnClock>(platform::clock_ptr());
}

void run_device_thread(DeviceThreadArgs args, std::shared_ptr<DeviceBackend> backend) {
    DeviceThread t(std::move(args), std::move(backend));
    t.run();
}

std::function<void(DeviceThreadArgs)> device_thread_body(std::shared_ptr<DeviceBackend> backend) {
    // The body shares ownership of the backend, so bus and clock live at least as long as it does,
    // and it can be called more than once.
    return [backend](DeviceThreadArgs args) { run_device_thread(std::move(args), backend); };
}

}  // namespace bnk::device
