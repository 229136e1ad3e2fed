// MIDI input through RtMidi on the ALSA sequencer. Without a sequencer (no
// /dev/snd/seq) listing fails with RtMidi's text, and nothing is invented.
#include <rtmidi/RtMidi.h>

#include <fmt/format.h>

#include <atomic>
#include <filesystem>
#include <optional>

#include "platform/midi_in.hpp"

namespace bnk::platform {

namespace {

constexpr const char* kClient = "Brannock";
constexpr const char* kSequencer = "/dev/snd/seq";

// Without the sequencer device RtMidi can only fail (and says so on stderr every time).
std::optional<std::string> no_sequencer() {
    // A check that fails with an error counts as missing too, since exists then returns false.
    std::error_code ec;
    if (std::filesystem::exists(kSequencer, ec)) return std::nullopt;
    return fmt::format("the ALSA sequencer is not available ({} is missing)", kSequencer);
}

// Listing and opening each make their own client: RtMidi objects are not shared
// between threads.
Result<std::vector<std::string>> raw_names(RtMidiIn& in) {
    // The place in this list is the port number, which opening relies on. A port whose name cannot
    // be read therefore keeps its place as an empty string.
    std::vector<std::string> raw;
    const unsigned n = in.getPortCount();
    for (unsigned i = 0; i < n; ++i) {
        try {
            raw.push_back(in.getPortName(i));
        } catch (const RtMidiError&) {
            raw.emplace_back();
        }
    }
    return raw;
}

class AlsaConnection final : public MidiInConnection {
public:
    // What the callback needs, kept on the heap so that its address holds while ownership passes
    // to the connection.
    struct Feed {
        MidiInSink sink;
        std::shared_ptr<const std::string> name;
        std::uint64_t stamp_us = 0;
    };
    AlsaConnection(std::unique_ptr<RtMidiIn> in, std::unique_ptr<Feed> feed) : in_(std::move(in)), feed_(std::move(feed)) {}
    ~AlsaConnection() override {
        try {
            // The callback must be gone before the members are destroyed: feed_ is declared last,
            // so it is freed before in_, and a late message would otherwise write to freed memory.
            in_->cancelCallback();
            in_->closePort();
        } catch (const RtMidiError&) {
        }
    }

private:
    std::unique_ptr<RtMidiIn> in_;
    std::unique_ptr<Feed> feed_;
};

void on_message(double delta, std::vector<unsigned char>* msg, void* user) {
    auto* feed = static_cast<AlsaConnection::Feed*>(user);
    // RtMidi gives seconds since the previous message; the sum is a running time in microseconds,
    // so 0.0105 adds 10500. It is added before the empty check so that a skipped message's time is
    // not lost.
    if (delta > 0.0) feed->stamp_us += static_cast<std::uint64_t>(delta * 1e6 + 0.5);
    if (!msg || msg->empty()) return;
    RawMidiMessage m;
    m.device = feed->name;
    m.stamp = feed->stamp_us;
    // Three bytes hold the longest channel message; whatever lies beyond them is cut off.
    m.length = static_cast<std::uint8_t>(std::min<std::size_t>(msg->size(), 3));
    for (std::size_t i = 0; i < m.length; ++i) m.data[i] = (*msg)[i];
    feed->sink(std::move(m));
}

// With a callback set, RtMidi hands its errors here and neither prints nor throws them, so a
// failed open has to be noticed by asking the port.
void quiet_errors(RtMidiError::Type, const std::string&, void*) {}

class AlsaMidiInput final : public MidiInput {
public:
    Result<std::vector<std::string>> list_input_ports() override {
        if (auto why = no_sequencer()) return fail(*why);
        try {
            RtMidiIn in(RtMidi::LINUX_ALSA, kClient);
            auto raw = raw_names(in);
            if (!raw) return fail(raw.error());
            return name_midi_ports(*raw);
        } catch (const RtMidiError& e) {
            return fail(e.getMessage());
        }
    }

    Result<std::unique_ptr<MidiInConnection>> open_input_port(const std::string& name, MidiInSink sink) override {
        if (auto why = no_sequencer()) return fail(*why);
        try {
            auto in = std::make_unique<RtMidiIn>(RtMidi::LINUX_ALSA, kClient);
            auto raw = raw_names(*in);
            if (!raw) return fail(raw.error());
            // The same naming as in the listing, over the same kind of raw list, lets a name shown
            // there be found again here.
            const auto names = name_midi_ports(*raw);
            std::size_t index = names.size();
            for (std::size_t i = 0; i < names.size(); ++i)
                if (names[i] == name) index = i;
            if (index == names.size()) return fail(fmt::format("{} is not plugged in", name));
            in->setErrorCallback(&quiet_errors, nullptr);
            in->openPort(static_cast<unsigned>(index), kClient);
            // Port numbers shift when a device leaves: with ports A, B and C, losing A makes
            // number 1 mean C. The count and the raw name are compared again after opening, so
            // that a different device is not taken for the wanted one.
            if (!in->isPortOpen() || in->getPortCount() != raw->size() ||
                in->getPortName(static_cast<unsigned>(index)) != (*raw)[index])
                return fail(fmt::format("{} went away", name));
            // System-exclusive and active sensing are dropped; timing messages pass.
            in->ignoreTypes(true, false, true);
            auto feed = std::make_unique<AlsaConnection::Feed>();
            feed->sink = std::move(sink);
            feed->name = std::make_shared<const std::string>(name);
            // Set once the feed is filled, because messages can arrive on RtMidi's own thread from
            // here on.
            in->setCallback(&on_message, feed.get());
            return std::unique_ptr<MidiInConnection>(new AlsaConnection(std::move(in), std::move(feed)));
        } catch (const RtMidiError& e) {
            return fail(e.getMessage());
        }
    }
};

}  // namespace

// The object holds no state of its own; each call to it builds a fresh client.
std::shared_ptr<MidiInput> make_alsa_midi_input() { return std::make_shared<AlsaMidiInput>(); }

}  // namespace bnk::platform
