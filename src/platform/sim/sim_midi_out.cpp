/*
 * Records what the program sends to simulated MIDI outputs, so that a test can read it back by
 * port position. A connection shares its Port with the SimMidiOutputs that made it and appends
 * each message there with a clock reading. Connections and their owner use the owner's mutex, and
 * scripted errors are looked up at the moment of each connect or send.
 */
#include "platform/midi_out.hpp"

namespace bnk::platform {

class SimMidiConnection final : public MidiOutConnection {
public:
    SimMidiConnection(SimMidiOutputs* owner, std::shared_ptr<SimMidiOutputs::Port> port)
        : owner_(owner), port_(std::move(port)) {}
    Status send(std::span<const std::uint8_t> message) override {
        std::lock_guard g(owner_->m_);
        // Checked before anything is recorded, so a refused message leaves no trace in sent.
        if (owner_->send_error_) return fail(*owner_->send_error_);
        Clock& c = owner_->clock_ ? *owner_->clock_ : clock();
        port_->sent.push_back(SentMidi{std::vector<std::uint8_t>(message.begin(), message.end()),
                                       c.steady_now().time_since_epoch().count()});
        return {};
    }

private:
    // A plain pointer, so the owner must outlive the connection. The port is shared instead, which
    // lets a connection keep sending after clear_ports has dropped it from the list.
    SimMidiOutputs* owner_;
    std::shared_ptr<SimMidiOutputs::Port> port_;
};

std::vector<MidiOutPort> SimMidiOutputs::ports() {
    std::lock_guard g(m_);
    std::vector<MidiOutPort> out;
    for (const auto& p : ports_) out.push_back(MidiOutPort{p->name});
    return out;
}

Result<std::unique_ptr<MidiOutConnection>> SimMidiOutputs::connect(std::size_t position) {
    std::lock_guard g(m_);
    if (position >= ports_.size()) return fail("invalid port");
    if (open_error_) return fail(*open_error_);
    return std::unique_ptr<MidiOutConnection>(std::make_unique<SimMidiConnection>(this, ports_[position]));
}

void SimMidiOutputs::add_port(std::optional<std::string> name) {
    std::lock_guard g(m_);
    ports_.push_back(std::make_shared<Port>(Port{std::move(name), {}}));
}

void SimMidiOutputs::clear_ports() {
    std::lock_guard g(m_);
    ports_.clear();
    // Both scripted errors go with the ports, but a clock given by set_clock stays.
    open_error_.reset();
    send_error_.reset();
}

void SimMidiOutputs::set_open_error(std::optional<std::string> text) {
    std::lock_guard g(m_);
    open_error_ = std::move(text);
}

void SimMidiOutputs::set_send_error(std::optional<std::string> text) {
    std::lock_guard g(m_);
    send_error_ = std::move(text);
}

void SimMidiOutputs::set_clock(Clock* c) {
    std::lock_guard g(m_);
    clock_ = c;
}

std::vector<SentMidi> SimMidiOutputs::sent(std::size_t position) {
    std::lock_guard g(m_);
    if (position >= ports_.size()) return {};
    return ports_[position]->sent;
}

std::shared_ptr<SimMidiOutputs> sim_midi_outputs() {
    static const auto outputs = std::make_shared<SimMidiOutputs>();
    return outputs;
}

}  // namespace bnk::platform
