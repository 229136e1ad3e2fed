// The simulated machine's ready-made endpoints: the endpoint kinds, the standard machine
// the program and the tests start on, and the two kinds of Bluetooth headset.
#include "platform/sim/sim_audio.hpp"

namespace bnk::platform::sim {

SimEndpointSetup SimEndpointSetup::speakers(std::string id, std::string name) {
    SimEndpointSetup s;
    s.id = std::move(id);
    s.name = std::move(name);
    s.flow = Flow::Render;
    s.form_factor = form_factor::Speakers;
    return s;
}
SimEndpointSetup SimEndpointSetup::headphones(std::string id, std::string name) {
    // Starts from speakers, so only the form factor differs.
    auto s = speakers(std::move(id), std::move(name));
    s.form_factor = form_factor::Headphones;
    return s;
}
SimEndpointSetup SimEndpointSetup::microphone(std::string id, std::string name) {
    SimEndpointSetup s;
    s.id = std::move(id);
    s.name = std::move(name);
    s.flow = Flow::Capture;
    s.form_factor = form_factor::Microphone;
    // One channel at 48000 Hz. Callers that need another shape replace mix_format afterwards, as
    // the speakers' loopback and the hands-free microphone do.
    s.mix_format = WaveFormat::extensible(1, 48000, 32, 32, 0x4, true);
    return s;
}

// Ids follow the Windows pattern: the {0.0.0. prefix goes with render endpoints and {0.0.1. with
// capture ones. Each setup is finished before add_endpoint receives it, so nothing here relies on
// a later change reaching the machine.
void add_standard_endpoints(SimAudio& audio) {
    auto mic = SimEndpointSetup::microphone("{0.0.1.00000000}.{sim-usb-mic}", "Microphone (USB Audio Device)");
    mic.enumerator = "USB";
    audio.add_endpoint(mic);
    audio.add_endpoint(SimEndpointSetup::speakers("{0.0.0.00000000}.{sim-speakers}", "Speakers (Realtek(R) Audio)"));
    auto headset = SimEndpointSetup::headphones("{0.0.0.00000000}.{sim-headset}", "Headphones (Sim Headset)");
    // Replaces the Headphones form factor that headphones() has just set.
    headset.form_factor = form_factor::Headset;
    headset.enumerator = "USB";
    audio.add_endpoint(headset);
    auto own_mic = SimEndpointSetup::microphone("{0.0.1.00000000}.{sim-brannock-mic}",
                                               "Brannock Microphone (Brannock Virtual Audio)");
    // ROOT is the enumerator Windows gives software devices that sit on no physical bus, in
    // contrast to USB above.
    own_mic.enumerator = "ROOT";
    audio.add_endpoint(own_mic);
    auto own_feed = SimEndpointSetup::speakers("{0.0.0.00000000}.{sim-brannock-mic-feed}",
                                              "Brannock Microphone (Input) (Brannock Virtual Audio)");
    own_feed.enumerator = "ROOT";
    audio.add_endpoint(own_feed);
    // These three differ only in id and name. None of them is joined to a microphone by the
    // connect_cable calls below.
    for (auto [id, name] : {std::pair{"{0.0.0.00000000}.{sim-brannock-stream-feed}", "Brannock Stream Mic (Input) (Brannock Virtual Audio)"},
                            std::pair{"{0.0.0.00000000}.{sim-brannock-chat-feed}", "Brannock Chat Mic (Input) (Brannock Virtual Audio)"},
                            std::pair{"{0.0.0.00000000}.{sim-brannock-speakers}", "Brannock Speakers (Brannock Virtual Audio)"}}) {
        auto s = SimEndpointSetup::speakers(id, name);
        s.enumerator = "ROOT";
        audio.add_endpoint(s);
    }
    auto loop = SimEndpointSetup::microphone("{0.0.1.00000000}.{sim-brannock-speakers-loopback}",
                                            "Brannock Speakers (Loopback) (Brannock Virtual Audio)");
    loop.enumerator = "ROOT";
    // The loopback records two channels, so the one-channel format from microphone() has to be
    // replaced.
    loop.mix_format = WaveFormat::extensible(2, 48000, 32, 32, 0x3, true);
    audio.add_endpoint(loop);
    // VB-Audio cables, the first pair carrying the product's names.
    auto cable_out = SimEndpointSetup::microphone("{0.0.1.00000000}.{sim-cable-output}", "Brannock Mic (VB-Audio Virtual Cable)");
    cable_out.interface_name = "VB-Audio Virtual Cable";
    cable_out.enumerator = "ROOT";
    audio.add_endpoint(cable_out);
    auto cable_in = SimEndpointSetup::speakers("{0.0.0.00000000}.{sim-cable-input}", "Brannock Mic feed (VB-Audio Virtual Cable)");
    cable_in.interface_name = "VB-Audio Virtual Cable";
    cable_in.enumerator = "ROOT";
    audio.add_endpoint(cable_in);
    auto cable_a_in = SimEndpointSetup::speakers("{0.0.0.00000000}.{sim-cable-a-input}", "CABLE-A Input (VB-Audio Cable A)");
    cable_a_in.enumerator = "ROOT";
    audio.add_endpoint(cable_a_in);
    auto cable_a_out = SimEndpointSetup::microphone("{0.0.1.00000000}.{sim-cable-a-output}", "CABLE-A Output (VB-Audio Cable A)");
    cable_a_out.enumerator = "ROOT";
    audio.add_endpoint(cable_a_out);
    // What the mic chain plays into a microphone's feed, apps record from that microphone.
    audio.connect_cable("{0.0.0.00000000}.{sim-brannock-mic-feed}", "{0.0.1.00000000}.{sim-brannock-mic}");
    // The render side comes first and the capture side second. The CABLE-A pair is added but not
    // joined here.
    audio.connect_cable("{0.0.0.00000000}.{sim-cable-input}", "{0.0.1.00000000}.{sim-cable-output}");
    // Defaults are stored as ids and resolved among the endpoints present, so they are set once
    // both endpoints have been added.
    audio.set_default(Flow::Capture, "{0.0.1.00000000}.{sim-usb-mic}");
    audio.set_default(Flow::Render, "{0.0.0.00000000}.{sim-speakers}");
}

namespace {
const WaveFormat kStereoFormat = WaveFormat::extensible(2, 48000, 32, 32, 0x3, true);
// In a call the headset drops from two channels at 48000 Hz to one at 16000 Hz, a sixth of the
// samples.
const WaveFormat kPhoneFormat = WaveFormat::extensible(1, 16000, 32, 32, 0x4, true);
}  // namespace

// Adds a classic headset as three endpoints tied together by one container id: stereo playback,
// hands-free playback and the microphone. The ids are built from the container, so two headsets on
// one machine need different containers; with equal ones a lookup by id could reach only one of
// them.
SimHeadset add_bluetooth_headset(SimAudio& audio, std::string_view model, std::string container) {
    SimHeadset h;
    h.container = container;
    // Doubled braces are fmt's escape for a literal one: container "c1" gives
    // {0.0.0.00000000}.{sim-bt-c1-stereo}.
    h.stereo = fmt::format("{{0.0.0.00000000}}.{{sim-bt-{}-stereo}}", container);
    h.hands_free = fmt::format("{{0.0.0.00000000}}.{{sim-bt-{}-hf}}", container);
    h.mic = fmt::format("{{0.0.1.00000000}}.{{sim-bt-{}-mic}}", container);
    auto stereo = SimEndpointSetup::headphones(h.stereo, fmt::format("Headphones ({} Stereo)", model));
    stereo.enumerator = "BTHENUM";
    stereo.container_id = container;
    stereo.mix_format = kStereoFormat;
    audio.add_endpoint(stereo);
    const std::string hf_name = fmt::format("Headset ({} Hands-Free AG Audio)", model);
    auto hf = SimEndpointSetup::headphones(h.hands_free, hf_name);
    // The call side sits under a different enumerator from the stereo side, so the shared
    // container id is what links the two.
    hf.enumerator = "BTHHFENUM";
    hf.container_id = container;
    hf.form_factor = form_factor::Headset;
    hf.mix_format = kPhoneFormat;
    audio.add_endpoint(hf);
    // The microphone has the same friendly name as the hands-free playback endpoint; only id and
    // flow tell them apart.
    auto mic = SimEndpointSetup::microphone(h.mic, hf_name);
    mic.enumerator = "BTHHFENUM";
    mic.container_id = container;
    mic.form_factor = form_factor::Headset;
    mic.mix_format = kPhoneFormat;
    audio.add_endpoint(mic);
    return h;
}

// An LE Audio headset has one render endpoint for both music and calls, so hands_free is left as
// SimHeadset starts it. Code that takes either kind of headset must allow for that.
SimHeadset add_le_audio_headset(SimAudio& audio, std::string_view model, std::string container) {
    SimHeadset h;
    h.container = container;
    h.stereo = fmt::format("{{0.0.0.00000000}}.{{sim-le-{}-render}}", container);
    h.mic = fmt::format("{{0.0.1.00000000}}.{{sim-le-{}-mic}}", container);
    auto render = SimEndpointSetup::headphones(h.stereo, fmt::format("Headphones ({} LE Audio)", model));
    render.enumerator = "BTHLEDEVICE";
    render.container_id = container;
    render.mix_format = kStereoFormat;
    audio.add_endpoint(render);
    auto mic = SimEndpointSetup::microphone(h.mic, fmt::format("Headset ({} LE Audio)", model));
    mic.enumerator = "BTHLEDEVICE";
    mic.container_id = container;
    // No mix_format is set, so this microphone keeps the 48000 Hz of microphone() and not the
    // 16000 Hz of the hands-free one.
    mic.form_factor = form_factor::Headset;
    audio.add_endpoint(mic);
    return h;
}

void set_headset_call_format(SimAudio& audio, const SimHeadset& headset, bool call) {
    // Only the main render endpoint changes format; the microphone and the hands-free endpoint
    // keep theirs. Passing false brings the stereo format back.
    audio.set_mix_format(headset.stereo, call ? kPhoneFormat : kStereoFormat);
}

}  // namespace bnk::platform::sim
