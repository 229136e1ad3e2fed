// MIDI output through RtMidi's ALSA sequencer client. Without a sequencer (no
// /dev/snd/seq) RtMidi cannot be created: the list is then empty.
#include <rtmidi/RtMidi.h>

#include <exception>

#include "platform/midi_out.hpp"

namespace bnk::platform {

namespace {

// Turns a failed construction into null, so both callers test a pointer instead of catching.
std::unique_ptr<RtMidiOut> make_client() {
    try {
        auto out = std::make_unique<RtMidiOut>(RtMidi::LINUX_ALSA, "Brannock");
        // Once a callback is installed, RtMidi hands later errors to it instead of throwing or
        // printing them.
        out->setErrorCallback([](RtMidiError::Type, const std::string&, void*) {}, nullptr);
        return out;
    } catch (const std::exception&) {
        return nullptr;
    }
}

class AlsaMidiConnection final : public MidiOutConnection {
public:
    explicit AlsaMidiConnection(std::unique_ptr<RtMidiOut> out) : out_(std::move(out)) {}
    ~AlsaMidiConnection() override {
        // An exception leaving a destructor would end the program.
        try {
            out_->closePort();
        } catch (const std::exception&) {
        }
    }
    Status send(std::span<const std::uint8_t> message) override {
        try {
            out_->sendMessage(message.data(), message.size());
        } catch (const std::exception& e) {
            return fail(e.what());
        }
        return {};
    }

private:
    std::unique_ptr<RtMidiOut> out_;
};

class AlsaMidiOutputs final : public MidiOutputs {
public:
    std::vector<MidiOutPort> ports() override {
        std::vector<MidiOutPort> out;
        auto client = make_client();
        if (!client) return out;
        unsigned n = 0;
        try {
            n = client->getPortCount();
        } catch (const std::exception&) {
            return out;
        }
        for (unsigned i = 0; i < n; ++i) {
            try {
                std::string name = client->getPortName(i);
                out.push_back(MidiOutPort{name.empty() ? std::nullopt : std::optional<std::string>(name)});
            } catch (const std::exception&) {
                // An unreadable port still takes its place, because connect() uses the list
                // position as RtMidi's port number: if port 1 of 0 to 2 fails here, port 2 must
                // stay at position 2.
                out.push_back(MidiOutPort{});
            }
        }
        return out;
    }

    Result<std::unique_ptr<MidiOutConnection>> connect(std::size_t position) override {
        auto client = make_client();
        if (!client) return fail("could not create ALSA MIDI output client");
        try {
            // Compared at full width before the cast below narrows it. The count comes from a new
            // client, so the position is judged against the ports present now, not those listed
            // earlier.
            if (position >= client->getPortCount()) return fail("invalid port");
            client->openPort(static_cast<unsigned>(position), "Brannock clock");
            // A failed open goes to the error callback rather than the catch, so the port's state
            // has to be asked.
            if (!client->isPortOpen()) return fail("could not open ALSA MIDI output port");
        } catch (const std::exception& e) {
            return fail(e.what());
        }
        // The connection takes over the client, and the port stays open for as long as that object
        // lives.
        return std::unique_ptr<MidiOutConnection>(std::make_unique<AlsaMidiConnection>(std::move(client)));
    }
};

}  // namespace

std::shared_ptr<MidiOutputs> alsa_midi_outputs() {
    static const auto outputs = std::make_shared<AlsaMidiOutputs>();
    return outputs;
}

}  // namespace bnk::platform
