/*
 * Keeps a scripted list of MIDI input ports in memory and hands test messages straight to the
 * sinks of the open ones. Ports are stored under raw names, but opening, sending and open errors
 * go by the listed names that name_midi_ports derives from them. An open port is an entry in open_
 * whose Link holds the sink, and destroying the connection removes that entry. One mutex guards
 * this state, and send releases it before it calls the sink.
 */
#include "platform/sim/sim_midi_in.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace bnk::platform::sim {

struct SimMidiIn::Link {
    MidiInSink sink;
    std::shared_ptr<const std::string> name;
};

class SimMidiIn::Connection final : public MidiInConnection {
public:
    // Holds a plain reference to the owner, whose close the destructor calls, so the SimMidiIn
    // must outlive its connections.
    Connection(SimMidiIn& owner, std::shared_ptr<Link> link) : owner_(owner), link_(std::move(link)) {}
    ~Connection() override { owner_.close(*link_->name, link_.get()); }

private:
    SimMidiIn& owner_;
    std::shared_ptr<Link> link_;
};

Result<std::vector<std::string>> SimMidiIn::list_input_ports() {
    std::lock_guard g(m_);
    if (listing_error_) return fail(*listing_error_);
    return name_midi_ports(raw_);
}

Result<std::unique_ptr<MidiInConnection>> SimMidiIn::open_input_port(const std::string& name, MidiInSink sink) {
    std::lock_guard g(m_);
    if (listing_error_) return fail(*listing_error_);
    const auto names = name_midi_ports(raw_);
    if (std::find(names.begin(), names.end(), name) == names.end()) return fail(fmt::format("{} is not plugged in", name));
    if (auto e = open_errors_.find(name); e != open_errors_.end()) return fail(e->second);
    auto link = std::make_shared<Link>(Link{std::move(sink), std::make_shared<const std::string>(name)});
    open_[name] = link;
    return std::unique_ptr<MidiInConnection>(new Connection(*this, link));
}

void SimMidiIn::close(const std::string& name, const Link* link) {
    std::lock_guard g(m_);
    // The link is compared as well as the name: opening a port again replaces its entry, and
    // dropping the older connection must then leave the newer one in place.
    if (auto it = open_.find(name); it != open_.end() && it->second.get() == link) open_.erase(it);
}

void SimMidiIn::add_port(std::string raw_name) {
    std::lock_guard g(m_);
    raw_.push_back(std::move(raw_name));
}

void SimMidiIn::remove_port(const std::string& raw_name) {
    std::lock_guard g(m_);
    // With repeated names only the first entry goes, so each call unplugs one port.
    if (auto it = std::find(raw_.begin(), raw_.end(), raw_name); it != raw_.end()) raw_.erase(it);
}

void SimMidiIn::fail_open(const std::string& name, std::optional<std::string> text) {
    std::lock_guard g(m_);
    if (text) open_errors_[name] = *text;
    else open_errors_.erase(name);
}

void SimMidiIn::fail_listing(std::optional<std::string> text) {
    std::lock_guard g(m_);
    listing_error_ = std::move(text);
}

bool SimMidiIn::send(const std::string& name, std::span<const std::uint8_t> bytes, std::uint64_t stamp_us) {
    // A shared copy of the link is taken under the lock and used after it. The sink can then call
    // back into this object, for instance to close its own connection, without deadlocking on m_.
    std::shared_ptr<Link> link;
    {
        std::lock_guard g(m_);
        auto it = open_.find(name);
        if (it == open_.end()) return false;
        link = it->second;
    }
    // As the real layer does: system-exclusive and active sensing never arrive.
    if (!bytes.empty() && (bytes[0] == 0xF0 || bytes[0] == 0xFE)) return true;
    RawMidiMessage msg;
    msg.device = link->name;
    msg.stamp = stamp_us;
    // Longer input is cut to three bytes; empty input still reaches the sink, with length 0.
    msg.length = static_cast<std::uint8_t>(std::min<std::size_t>(bytes.size(), 3));
    std::copy_n(bytes.begin(), msg.length, msg.data.begin());
    link->sink(std::move(msg));
    return true;
}

std::uint64_t SimMidiIn::send_clock(const std::string& name, double bpm, int ticks, std::uint64_t start_us,
                                    std::uint32_t jitter_us) {
    // Microseconds per tick at 24 ticks a beat: 120 bpm gives about 20833.3.
    const double interval = 60'000'000.0 / (bpm * 24.0);
    std::uint32_t seed = 0x2545F491u;
    const std::uint8_t tick[] = {0xF8};
    for (int i = 0; i < ticks; ++i) {
        std::int64_t offset = 0;
        if (jitter_us > 0) {
            seed ^= seed << 13;
            seed ^= seed >> 17;
            seed ^= seed << 5;
            // With a jitter of 500 the remainder is 0 to 1000, so the offset runs from -500 to
            // 500.
            offset = static_cast<std::int64_t>(seed % (2 * jitter_us + 1)) - static_cast<std::int64_t>(jitter_us);
        }
        // Each stamp is computed from the start, so rounding errors do not build up; one that
        // jitter pushes below zero becomes 0.
        const auto base = static_cast<std::int64_t>(start_us + std::llround(interval * i));
        send(name, tick, static_cast<std::uint64_t>(std::max<std::int64_t>(0, base + offset)));
    }
    return start_us + static_cast<std::uint64_t>(std::llround(interval * ticks));
}

std::size_t SimMidiIn::flood(const std::string& name, std::uint8_t cc, std::size_t count, std::uint64_t start_us,
                             std::uint64_t step_us) {
    std::size_t sent = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t msg[] = {0xB0, static_cast<std::uint8_t>(cc & 0x7F), static_cast<std::uint8_t>(i % 128)};
        if (send(name, msg, start_us + i * step_us)) ++sent;
    }
    return sent;
}

std::size_t SimMidiIn::open_count() const {
    std::lock_guard g(m_);
    return open_.size();
}

bool SimMidiIn::is_open(const std::string& name) const {
    std::lock_guard g(m_);
    return open_.contains(name);
}

}  // namespace bnk::platform::sim
