/*
 * Pairs the configured device roles with the active endpoints found for them, and writes such a
 * pairing as JSON. probe_devices drives the work: for_each_active_endpoint walks the capture and
 * then the render endpoints, a callback copies id, name, flow and mix format into a list, and
 * device_rows matches that list against the configuration. The matching works on plain copied data
 * and makes no audio calls. find_listening_output takes a separate path through the saved
 * listening device, and doctor_check_outputs reduces its errors to one sentence.
 */
#include "doctor/devices.hpp"

#include "platform/devices.hpp"
#include "platform/device_names.hpp"
#include "json/writer.hpp"
#include "platform/audio.hpp"
#include "settings/mod.hpp"

namespace bnk::doctor {

using platform::Flow;

// An absent endpoint or format is written as an explicit null, so a row has the same keys whether
// or not its device was found.
void write_device_row(json::Writer& w, const DeviceRow& r) {
    w.begin_object();
    w.key("role").str(r.role);
    w.key("label").str(r.label);
    w.key("name").str(r.name);
    w.key("endpoint");
    if (!r.endpoint) {
        w.null();
    } else {
        const auto& e = *r.endpoint;
        w.begin_object();
        w.key("id").str(e.id);
        w.key("name").str(e.name);
        w.key("flow").str(e.flow);
        w.key("format");
        if (!e.format) {
            w.null();
        } else {
            w.begin_object();
            w.key("sampleRate").u64(e.format->sampleRate);
            w.key("channels").u64(e.format->channels);
            w.key("bits").u64(e.format->bits);
            w.key("validBits").u64(e.format->validBits);
            w.key("float").boolean(e.format->isFloat);
            w.end_object();
        }
        w.end_object();
    }
    w.end_object();
}

void add_device_row(std::vector<DeviceRow>& rows, const std::vector<EndpointInfo>& entries, std::string role,
                    std::string label, const std::string& configured, const std::string& flow) {
    // The row starts without an endpoint and is appended even when nothing matches;
    // doctor_build_findings reports such a row as a missing device.
    DeviceRow row{std::move(role), std::move(label), configured, std::nullopt};
    for (const auto& e : entries)
        if (e.flow == flow && (e.name == configured || e.id == configured)) {
            row.endpoint = e;
            break;
        }
    rows.push_back(std::move(row));
}

std::string counterpart_output_name(const std::string& name) {
    const auto at = name.find("Input");
    if (at == std::string::npos) return name;
    std::string out = name;
    // The 5 is the length of "Input". The search is case-sensitive and changes the first hit:
    // "Line Input 2" becomes "Line Output 2".
    out.replace(at, 5, "Output");
    return out;
}

std::vector<DeviceRow> device_rows(const std::vector<EndpointInfo>& entries, const ConfiguredDevices& c,
                                   const std::optional<std::string>& default_render_id) {
    std::vector<DeviceRow> rows;
    if (c.mic) add_device_row(rows, entries, "mic", "Microphone", *c.mic, "capture");
    if (c.virtualMicIn)
        add_device_row(rows, entries, "virtualMicIn", "Virtual mic (Brannock plays into it)", *c.virtualMicIn, "render");
    if (c.monitor) add_device_row(rows, entries, "monitor", "Monitor (what you hear)", *c.monitor, "render");
    if (c.speakersSource)
        add_device_row(rows, entries, "speakersSource", "Virtual speakers (apps play into it)", *c.speakersSource,
                       "render");
    if (c.speakersOut) add_device_row(rows, entries, "speakersOut", "Speakers / headphones", *c.speakersOut, "render");
    // The recording side is derived from the configured playing side. It gets a row when found and
    // is left out otherwise, so its absence raises no missing-device finding.
    if (c.virtualMicIn) {
        const EndpointInfo* found = nullptr;
        const std::string& in = *c.virtualMicIn;
        // With this prefix the plain swap would look for a name with "(Output)" in it. Instead,
        // the first capture endpoint that shares the shorter prefix and is not itself the
        // "(Input)" side is taken.
        if (in.starts_with("Brannock Microphone (Input)")) {
            for (const auto& e : entries)
                if (e.flow == "capture" && e.name.starts_with("Brannock Microphone") &&
                    !e.name.starts_with("Brannock Microphone (Input)")) {
                    found = &e;
                    break;
                }
        } else if (const std::string other = counterpart_output_name(in); other != in) {
            // Reached when the swap changed the name; a name without "Input" is therefore not
            // taken for its own other side.
            for (const auto& e : entries)
                if (e.flow == "capture" && e.name == other) {
                    found = &e;
                    break;
                }
        }
        if (found) rows.push_back({"virtualMicOut", "Virtual mic (apps record from it)", found->name, *found});
    }
    if (default_render_id) {
        // Compares with the rows built so far, so this step has to follow them: a default output
        // that already fills a role gets no second row.
        bool listed = false;
        for (const auto& r : rows)
            if (r.endpoint && (r.endpoint->id == *default_render_id || r.endpoint->name == *default_render_id))
                listed = true;
        if (!listed)
            for (const auto& e : entries)
                if (e.flow == "render" && (e.id == *default_render_id || e.name == *default_render_id)) {
                    rows.push_back({"defaultOutput", "System default output", e.name, e});
                    break;
                }
    }
    return rows;
}

Status for_each_active_endpoint(platform::AudioSystem& audio, const std::function<void(const ActiveEndpoint&)>& each,
                                std::optional<std::string>* default_render_id) {
    auto enumerator = audio.create_enumerator();
    // Two failures are told apart here: an error result, whose text is passed on, and a successful
    // result that holds a null enumerator.
    if (!enumerator || !*enumerator)
        return fail("Could not open the audio device enumerator: " +
                    (enumerator ? std::string("no enumerator") : enumerator.error().describe()));
    for (auto flow : {Flow::Capture, Flow::Render}) {
        auto listed = platform::each_named_endpoint(
            **enumerator, flow,
            [&](const std::string& id, platform::AudioEndpoint& device, const platform::EndpointProperties& props) {
                // The entry carries bare pointers to this callback's arguments, so `each` should
                // copy what it wants to keep. The friendly name is dereferenced without a test,
                // which relies on each_named_endpoint passing endpoints that have one.
                each({id, *props.friendly_name, std::string(platform::flow_text(flow)), &device, &props});
            });
        if (!listed) return listed;
    }
    // The default output is a best-effort extra: if a step of the lookup fails, the caller's value
    // stays as it was and the call still succeeds.
    if (default_render_id)
        if (auto d = (*enumerator)->default_endpoint(Flow::Render, platform::Role::Console); d && *d)
            if (auto id = (*d)->id()) *default_render_id = *id;
    return {};
}

Result<std::vector<DeviceRow>> probe_devices(platform::AudioSystem& audio, const ConfiguredDevices& configured) {
    std::vector<EndpointInfo> entries;
    std::optional<std::string> default_render;
    auto listed = for_each_active_endpoint(
        audio,
        [&](const ActiveEndpoint& a) {
            // The name is stored in canonical form, so configured names are compared with that
            // form and not with the raw friendly name.
            EndpointInfo e{a.id, platform::canonical_endpoint_name(a.friendly_name), a.flow, std::nullopt};
            // The shared-mode mix format is the stream format the system runs the endpoint at.
            if (auto client = a.device->activate_client(); client && *client)
                if (auto mix = (*client)->mix_format(); mix && mix->channels > 0 && mix->sample_rate > 0) {
                    // A mix format with zero channels or a zero rate does not get here; the
                    // endpoint is then listed without a format, and the rate checks skip it.
                    DeviceFormat f;
                    f.sampleRate = mix->sample_rate;
                    f.channels = mix->channels;
                    f.bits = mix->bits;
                    // Valid bits count when the format is extensible and states them: 24 valid
                    // bits in a 32-bit sample give 24, while a stated 0 falls back to 32.
                    f.validBits = mix->is_extensible() && mix->valid_bits != 0 ? mix->valid_bits : mix->bits;
                    f.isFloat = mix->is_float();
                    e.format = f;
                }
            entries.push_back(std::move(e));
        },
        &default_render);
    if (!listed) return fail(listed.error());
    return device_rows(entries, configured, default_render);
}

Result<std::string> find_listening_output(platform::AudioSystem& audio) {
    auto devices = platform::enumerate_audio_devices(audio);
    if (!devices) return fail(devices.error());
    std::optional<platform::RememberedDevice> listen;
    // Without a saved device `listen` stays empty, and resolve_listen_device chooses from the list
    // alone.
    if (auto d = settings::current_listen_device()) listen = platform::RememberedDevice{d->id, d->name};
    if (auto name = platform::resolve_listen_device(listen, *devices)) return *name;
    // Reached when the listing worked but no output was resolved; a failed listing has already
    // returned its own error above.
    return fail(kNoListeningOutput);
}

Result<std::string> doctor_check_outputs(platform::AudioSystem& audio) {
    auto r = find_listening_output(audio);
    if (!r) return fail(kNoListeningOutput);
    return r;
}

}  // namespace bnk::doctor
