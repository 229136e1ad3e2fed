/*
 * Creates, attaches to and waits on the shared memory and semaphore that carry audio blocks
 * between two processes. The owner calls create, which makes both objects and fills in the header;
 * the other side calls open with the same name and checks size, magic and version before use.
 * signal and wait then pass wake-ups through the semaphore. Only the owner's destructor unlinks
 * the names, and remove_dead_mappings clears those left by processes that no longer run.
 */
#include "plugins/host/mapping.hpp"

#include "platform/clock.hpp"
#include "platform/services.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace bnk::plugins::host {

std::uint64_t heartbeat_now_ms() {
    platform::SystemClock machine;
    auto ns = machine.steady_now().time_since_epoch().count();
    // A reading of zero or below gives 0, since converting a negative count to unsigned would make
    // a huge time.
    return ns <= 0 ? 0 : static_cast<std::uint64_t>(ns) / 1000000u;
}

std::string system_error_text(int err) {
    // The low 16 bits of the error number go under a fixed upper half, so error 2 gives
    // 0x80070002.
    std::uint32_t code = 0x80070000u | (static_cast<std::uint32_t>(err) & 0xFFFFu);
    char buf[256];
    // This form of strerror_r may return a text of its own and leave buf untouched, so only the
    // returned pointer is used.
    const char* text = strerror_r(err, buf, sizeof buf);
    std::string t = text ? text : "";
    while (!t.empty() && (t.back() == ' ' || t.back() == '\n' || t.back() == '\r')) t.pop_back();
    if (t.empty()) return fmt::format("0x{:08X}", code);
    return fmt::format("{} (0x{:08X})", t, code);
}

namespace {

sem_t* sem(void* p) { return static_cast<sem_t*>(p); }

// Gives two hexadecimal digits per byte, or an empty string on failure with errno still set for
// the caller's message. bytes must not exceed the 32 of the buffer.
std::string random_hex(std::size_t bytes) {
    unsigned char buf[32] = {};
    std::size_t got = 0;
    while (got < bytes) {
        // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
        // continues from what it already has.
        ssize_t n = getrandom(buf + got, bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return {};
        }
        got += static_cast<std::size_t>(n);
    }
    std::string out;
    for (std::size_t i = 0; i < bytes; ++i) out += fmt::format("{:02x}", buf[i]);
    return out;
}

// Drops characters other than ASCII letters, digits, "-" and "_", and keeps the first 32 left.
// "Lead Vox #1" becomes "LeadVox1", and a label with nothing left becomes "rack". A slash must not
// get through, because the object's name may hold only the leading one.
std::string clean_label(std::string_view label) {
    std::string out;
    for (char c : label) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (ok && out.size() < 32) out += c;
    }
    return out.empty() ? std::string("rack") : out;
}

// Numbers the mappings of this process, so two with the same label differ even before the random
// part.
std::atomic<std::uint64_t> g_counter{0};

}  // namespace

std::size_t remove_dead_mappings(const std::string& dir) {
    // "brannock-plugins-<pid>-..." for a mapping, with "sem." before it for its event.
    constexpr std::string_view kPrefix = "brannock-plugins-";
    std::size_t removed = 0;
    // With the error code passed in, a folder that cannot be opened gives an empty loop and a
    // result of 0 instead of an exception.
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        std::string name = entry.path().filename().string();
        std::string_view rest = name;
        if (rest.starts_with("sem.")) rest.remove_prefix(4);
        if (!rest.starts_with(kPrefix)) continue;
        rest.remove_prefix(kPrefix.size());
        std::uint32_t pid = 0;
        const auto [p, err] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
        // The process id must be followed by "-", so "brannock-plugins-123" is skipped. Reading *p
        // is valid even at the end of the name, where the string's terminator stands.
        if (err != std::errc() || p == rest.data() || *p != '-') continue;
        struct stat st {};
        // lstat does not follow links, so a symbolic link fails the regular-file test and stays.
        if (::lstat(entry.path().c_str(), &st) != 0 || st.st_uid != ::geteuid() || !S_ISREG(st.st_mode)) continue;
        if (pid == static_cast<std::uint32_t>(::getpid()) || platform::process_alive(pid)) continue;
        if (std::filesystem::remove(entry.path(), ec)) ++removed;
    }
    return removed;
}

// Each failure releases what was made before it, in reverse order, because no object exists yet
// whose destructor could do so.
Result<std::shared_ptr<PluginAudioMapping>> PluginAudioMapping::create(std::string_view label, std::uint32_t channels) {
    std::string hex = random_hex(16);
    if (hex.empty()) return fail("could not create the plugin audio mapping (" + system_error_text(errno) + ")");
    std::string name = fmt::format("/brannock-plugins-{}-{}-{}-{}", static_cast<long>(getpid()), clean_label(label),
                                   g_counter.fetch_add(1), hex);
    int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd < 0) return fail("could not create the plugin audio mapping (" + system_error_text(errno) + ")");
    if (ftruncate(fd, static_cast<off_t>(layout::kSize)) != 0) {
        // Saved first, since close and shm_unlink may overwrite errno before the message is built.
        int e = errno;
        close(fd);
        shm_unlink(name.c_str());
        return fail("could not create the plugin audio mapping (" + system_error_text(e) + ")");
    }
    void* view = mmap(nullptr, layout::kSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    // The mapping stays valid after its descriptor is closed, so none is kept open.
    close(fd);
    if (view == MAP_FAILED) {
        shm_unlink(name.c_str());
        return fail("could not map the plugin audio memory");
    }
    std::string event_name = name + "-req";
    // The count starts at 0, so a wait blocks until the first signal.
    sem_t* ev = sem_open(event_name.c_str(), O_CREAT | O_EXCL, S_IRUSR | S_IWUSR, 0);
    if (ev == SEM_FAILED) {
        int e = errno;
        munmap(view, layout::kSize);
        shm_unlink(name.c_str());
        return fail("could not create the plugin audio event (" + system_error_text(e) + ")");
    }
    std::shared_ptr<PluginAudioMapping> m(new PluginAudioMapping());
    m->name_ = std::move(name);
    m->data_ = static_cast<std::uint8_t*>(view);
    m->event_ = ev;
    m->owner_ = true;
    std::memset(m->data_, 0, layout::kSize);
    m->u32(layout::kMagicOff).store(layout::kMagic);
    m->u32(layout::kVersionOff).store(layout::kVersion);
    m->u32(layout::kChannelsOff).store(channels);
    // Slot positions start at 0, so the zero left by the memset would name one; -1 does not.
    m->i32(layout::kSlotProcessingOff).store(-1);
    m->i32(layout::kSlotControlOff).store(-1);
    return m;
}

Result<std::shared_ptr<PluginAudioMapping>> PluginAudioMapping::open(const std::string& name) {
    // Without O_CREAT a wrong name fails here instead of making a new, empty object.
    int fd = shm_open(name.c_str(), O_RDWR | O_CLOEXEC, 0);
    if (fd < 0) {
        return fail(fmt::format("could not open the plugin audio mapping \"{}\" ({})", name, system_error_text(errno)));
    }
    struct stat st {};
    // Mapping past the end of a smaller object would fault on first access.
    if (fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(layout::kSize)) {
        close(fd);
        return fail("could not map the plugin audio memory");
    }
    void* view = mmap(nullptr, layout::kSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (view == MAP_FAILED) return fail("could not map the plugin audio memory");
    std::string event_name = name + "-req";
    sem_t* ev = sem_open(event_name.c_str(), 0);
    if (ev == SEM_FAILED) {
        int e = errno;
        munmap(view, layout::kSize);
        return fail("could not open the plugin audio event (" + system_error_text(e) + ")");
    }
    std::shared_ptr<PluginAudioMapping> m(new PluginAudioMapping());
    m->name_ = name;
    m->data_ = static_cast<std::uint8_t*>(view);
    m->event_ = ev;
    // From here the object holds the view and the semaphore, so a mismatch releases both through
    // the destructor. owner_ is still false, so the owner's names remain.
    if (m->u32(layout::kMagicOff).load() != layout::kMagic || m->u32(layout::kVersionOff).load() != layout::kVersion) {
        return fail("the plugin audio mapping has another layout (version mismatch)");
    }
    return m;
}

PluginAudioMapping::~PluginAudioMapping() {
    if (data_) munmap(data_, layout::kSize);
    if (event_) sem_close(sem(event_));
    if (owner_) {
        // Unlinking removes only the names; a process that is still attached keeps its view and
        // semaphore until it lets go of them.
        shm_unlink(name_.c_str());
        sem_unlink((name_ + "-req").c_str());
    }
}

void PluginAudioMapping::signal() const { sem_post(sem(event_)); }

// sem_clockwait takes an absolute deadline, so the timeout is added to the present time of the
// same clock. At .900 s a wait of 200 ms sums to 1,100,000,000 ns, which is carried into one more
// second and 100,000,000 ns, because tv_nsec must stay below a full second.
bool PluginAudioMapping::wait(std::chrono::milliseconds timeout) const {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    long long ns = ts.tv_nsec + static_cast<long long>(timeout.count()) * 1000000LL;
    ts.tv_sec += static_cast<time_t>(ns / 1000000000LL);
    ts.tv_nsec = static_cast<long>(ns % 1000000000LL);
    if (sem_clockwait(sem(event_), CLOCK_MONOTONIC, &ts) != 0) return false;
    // Auto-reset: signals that piled up meanwhile collapse into this one wake.
    while (sem_trywait(sem(event_)) == 0) {
    }
    return true;
}

void PluginAudioMapping::reset_for_new_host() const {
    u32(layout::kRackActiveOff).store(0);
    u32(layout::kHostPidOff).store(0);
    u64(layout::kHeartbeatOff).store(0);
    u32(layout::kLastBlockUsOff).store(0);
    for (std::size_t i = 0; i < layout::kSlotTimes; ++i) slot_time(i).store(0);
    i32(layout::kSlotProcessingOff).store(-1);
    i32(layout::kSlotControlOff).store(-1);
    // Blocks written before the new host starts do not count as waiting: with write at 120 and
    // processed at 117, processed becomes 120.
    u64(layout::kProcessedSeqOff).store(u64(layout::kWriteSeqOff).load());
}

}  // namespace bnk::plugins::host
