#include "settings_files/saver.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>

#include "log/threads.hpp"
#include "json/members.hpp"
#include "settings_files/kept_entries.hpp"

namespace bnk::settings {

namespace {

// The texts not on disk yet, where a signal handler can reach them: a fixed table that
// is never freed. Each text has two buffers; the saver fills the one that is not
// published, then publishes it. Once the crash path has begun (g_frozen), savers leave
// their buffers alone, so the one it reads never changes under it.
struct Slot {
    std::atomic<bool> taken{false};
    std::filesystem::path path, tmp;  // fixed while taken
    bool owner_only = false;
    std::string text[2];
    std::atomic<int> ready{-1};  // the buffer holding the unsaved text, -1 for none
    int next = 0;                // the buffer the saver fills next (its thread only)
};

constexpr int kSlots = 64;
std::atomic<bool> g_frozen{false};

Slot* table() {
    static Slot* slots = new Slot[kSlots];
    return slots;
}

int take_slot(const std::filesystem::path& path, const AtomicOptions& options) {
    Slot* slots = table();
    for (int i = 0; i < kSlots; ++i) {
        bool expected = false;
        if (!slots[i].taken.compare_exchange_strong(expected, true)) continue;
        slots[i].path = path;
        slots[i].tmp = path;
        slots[i].tmp.replace_extension("json.crash-tmp");
        slots[i].owner_only = options.owner_only;
        return i;
    }
    return -1;  // a full table only costs the crash copy
}

void publish(int slot, std::string text) {
    if (slot < 0 || g_frozen.load()) return;
    Slot& s = table()[slot];
    const int i = s.next;
    s.text[i] = std::move(text);
    s.ready.store(i);
    s.next = 1 - i;
}

void unpublish(int slot) {
    if (slot < 0 || g_frozen.load()) return;
    table()[slot].ready.store(-1);
}

void give_back(int slot) {
    if (slot < 0 || g_frozen.load()) return;
    Slot& s = table()[slot];
    s.ready.store(-1);
    s.text[0] = std::string();
    s.text[1] = std::string();
    s.taken.store(false);
}

}  // namespace

UnsavedCopy::UnsavedCopy(const std::filesystem::path& path, AtomicOptions options)
    : slot_(take_slot(path, options)) {}

UnsavedCopy::~UnsavedCopy() { give_back(slot_); }

void UnsavedCopy::keep(std::string text) {
    if (slot_ < 0) return;
    if (const auto kept = detail::kept_entries_for(table()[slot_].path))
        text = bnk::json::add_missing_members(text, *kept, bnk::json::Layout::Pretty);
    publish(slot_, std::move(text));
}

void UnsavedCopy::written() { unpublish(slot_); }

GatheredSaver::GatheredSaver(crash::ThreadName thread_name, std::optional<std::filesystem::path> path,
                             AtomicOptions options, WriteFn write, std::shared_ptr<platform::Clock> clock,
                             platform::Nanos gather)
    : write_(std::move(write)), clock_(std::move(clock)), gather_(gather) {
    if (path) unsaved_.emplace(*path, options);
    thread_ = crash::start_thread(thread_name, [this] { run(); });
}

GatheredSaver::~GatheredSaver() { stop(); }

void GatheredSaver::request(MakeText make) {
    Result<std::string> text = fail("");
    try {
        text = make();
    } catch (const std::exception& e) {
        text = fail(e.what());
    }
    {
        std::lock_guard g(m_);
        // Kept before the caller answers: a crash from then on still writes this change,
        // whatever the saver thread is doing.
        if (text && unsaved_) unsaved_->keep(*text);
        pending_ = std::move(text);
        ++requested_;
        if (!first_at_ && clock_) first_at_ = clock_->steady_now();
    }
    cv_.notify_all();
}

void GatheredSaver::flush() {
    std::unique_lock lk(m_);
    const auto want = requested_;
    ++flushing_;
    cv_.notify_all();
    cv_.wait(lk, [&] { return done_ >= want || !thread_.joinable(); });
    --flushing_;
}

void GatheredSaver::stop() {
    {
        std::lock_guard g(m_);
        if (stopping_) return;
        stopping_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    // Anything that arrived after the thread's last look is still written.
    std::unique_lock lk(m_);
    if (pending_) take_newest(lk);
    if (made_) write_made(lk);
    cv_.notify_all();
}

void GatheredSaver::take_newest(std::unique_lock<std::mutex>&) {
    Result<std::string> text = std::move(*pending_);
    pending_.reset();
    taken_ = requested_;
    // A record that cannot be written as text goes to the writer as its error.
    made_ = text ? std::move(*text) : std::string();
    if (!text) made_error_ = std::move(text.error());
    else made_error_.reset();
}

bool GatheredSaver::write_made(std::unique_lock<std::mutex>& lk) {
    std::string text = std::move(*made_);
    made_.reset();
    std::optional<std::string> error = std::move(made_error_);
    made_error_.reset();
    first_at_.reset();
    const auto upto = taken_;
    lk.unlock();
    Status st = error ? Status(fail(std::move(*error))) : write_(text);
    writes_.fetch_add(1);
    lk.lock();
    // A change queued while this text was written keeps its crash copy.
    if (st && unsaved_ && requested_ == upto) unsaved_->written();
    done_ = std::max(done_, upto);
    cv_.notify_all();
    return st.has_value();
}

void GatheredSaver::run() {
    std::unique_lock lk(m_);
    for (;;) {
        cv_.wait(lk, [&] { return pending_.has_value() || stopping_; });
        if (!pending_) return;
        take_newest(lk);
        // The changes that follow within the moment go into the same write (each was kept
        // for the crash path as it came).
        if (clock_ && gather_.count() > 0 && first_at_) {
            const auto until = *first_at_ + gather_;
            while (clock_->wait_until(lk, cv_, until,
                                      [&] { return stopping_ || flushing_ > 0 || pending_.has_value(); })) {
                if (!pending_) break;  // a flush or the stop: write now
                take_newest(lk);
            }
        }
        if (pending_) take_newest(lk);
        write_made(lk);
        if (stopping_ && !pending_) return;
    }
}

void write_unsaved_files() noexcept {
    g_frozen.store(true);
    Slot* slots = table();
    for (int i = 0; i < kSlots; ++i) {
        Slot& s = slots[i];
        if (!s.taken.load()) continue;
        const int r = s.ready.load();
        if (r < 0) continue;
        const std::string& text = s.text[r];
        const int fd = ::open(s.tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, s.owner_only ? 0600 : 0666);
        if (fd < 0) continue;
        bool whole = !s.owner_only || ::fchmod(fd, 0600) == 0;
        std::size_t off = 0;
        while (whole && off < text.size()) {
            const ssize_t n = ::write(fd, text.data() + off, text.size() - off);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) whole = false;
            else off += static_cast<std::size_t>(n);
        }
        whole = whole && ::fsync(fd) == 0;
        ::close(fd);
        if (whole) ::rename(s.tmp.c_str(), s.path.c_str());
    }
}

}  // namespace bnk::settings
