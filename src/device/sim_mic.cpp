/*
 * Builds simulated microphones and driver answers from a JSON scenario. Each entry of "mics"
 * starts from plausible defaults, takes its "values" as overrides, and the resulting state is
 * encoded into the registers of a simulated device. Overrides and seeding translate paths with the
 * same device_messages_for_path, so a path means the same in both. Finished devices wait in a
 * local list and join the bus after the whole scenario was accepted, so a returned error leaves
 * the bus as it was.
 */
#include "device/sim_mic.hpp"

#include <nlohmann/json.hpp>

#include "beacn/audio/common.hpp"
#include "device/paths.hpp"
#include "device/repair.hpp"
#include "settings_files/files.hpp"

namespace bnk::device {

std::uint32_t version_word(std::string_view firmware) {
    const auto v = beacn::parse_firmware_version(firmware);
    return (v.major & 0xF) << 28 | (v.minor & 0xF) << 24 | (v.patch & 0xFF) << 16 | (v.build & 0xFFFF);
}

MicState plausible_state(std::string_view firmware) {
    MicState s;
    s.firmware = beacn::parse_firmware_version(firmware).to_string();
    s.micGain = 12;
    s.suppressor = {true, 50, "adaptive", -90, 1000};
    s.expander.simple = {true, -60, 2, 10, 200};
    s.expander.advanced = {false, -50, 3, 5, 150};
    s.compressor.simple = {true, -20, 3, 10, 200, 3};
    s.compressor.advanced = {false, -18, 4, 5, 120, 4};
    const float freqs[kEqBands] = {80, 160, 320, 640, 1250, 2500, 5000, 10000, 16000};
    for (auto* set : {&s.eq.simple, &s.eq.advanced}) {
        for (std::size_t i = 0; i < kEqBands; ++i) set->bands[i] = EqBand{true, "bellBand", freqs[i], 0.0f, 0.7f};
        set->bands[0].kind = "highPassFilter";
    }
    s.eq.simple.bands[4].gain = 2.0f;
    s.deesser = {true, 30};
    s.exciter = {false, 20, 2000};
    s.bass = {false, "preset1", 3, 9.6f, 30, 10, 250, -27, 2, 6, 8, 102, 0.7f, 10, 0.2f};
    s.subwoofer = {false, 3, 9, 2, 30};
    s.headphones = {-20, 0, "normalPower", true, false, -40, true, true, {}};
    if (!firmware_older_than_1_3(s.firmware)) {
        // Newer firmware keeps the preset's internals to itself and has the controls group.
        s.bass = {false, "preset1", 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
        s.subwoofer = {false, 3, 0, 0, 0};
        s.controls = Controls{false, 0};
    }
    s.lighting = {"solid", {255, 128, 0}, {0, 64, 255}, 0, 80, "microphone", 5, "solid", {255, 0, 0}, "brightness", 20};
    return s;
}

Status seed_registers(beacn::sim::SimDevice& dev, const MicState& state) {
    const auto fw = beacn::FirmwareVersion::from_word(dev.version_word);
    MicState cached = state;
    // The device's version word decides here, not the version inside `state`: the same `fw`
    // selects the messages for a path and then their keys and encodings, so the two steps agree.
    cached.firmware = fw.to_string();
    std::vector<PathValue> values = cached.path_values();
    // The class-compliant switch is not in the apply list but the mic still holds it.
    values.emplace_back("headphones.micClassCompliant", cached.headphones.micClassCompliant);
    for (const auto& [path, value] : values) {
        auto messages = device_messages_for_path(cached, path, value);
        if (!messages) continue;  // a path this firmware does not have
        for (const auto& m : *messages) {
            auto key = beacn::parameter_key(m, fw);
            auto raw = beacn::parameter_value(m, fw.major, fw.minor);
            if (!key || !raw) return fail(path + ": " + (key ? raw.error().text : key.error().text));
            std::uint32_t v = *raw;
            // The mic keeps the balance as an integer, whatever the write carried.
            if (const auto* c = std::get_if<beacn::Controls>(&m); c && c->kind == beacn::Controls::Kind::Balance)
                v = static_cast<std::uint32_t>(c->i32());
            dev.set_register(*key, v);
        }
    }
    return {};
}

std::shared_ptr<beacn::sim::SimDevice> make_sim_mic(std::uint32_t device_id, std::string_view serial,
                                                    std::string_view firmware, const MicState& state) {
    auto dev = beacn::sim::SimDevice::mic(device_id, "001", static_cast<std::uint8_t>(4 + device_id));
    // Must be set before seeding, because seed_registers reads it to choose paths and encodings.
    // The seeding result is dropped, so a state that cannot be fully encoded still yields a
    // device, holding the registers written before the error.
    dev->version_word = version_word(firmware);
    dev->serial_bytes.assign(serial.begin(), serial.end());
    (void)seed_registers(*dev, state);
    return dev;
}

Status apply_sim_beacn_scenario(beacn::sim::SimBus& bus, SimDriverFacility& driver, const nlohmann::json& scenario) {
    if (!scenario.is_object()) return fail("the scenario is not a JSON object");
    std::vector<std::pair<std::shared_ptr<beacn::sim::SimDevice>, bool>> mics;
    if (auto it = scenario.find("mics"); it != scenario.end()) {
        if (!it->is_array()) return fail("\"mics\" is not a list");
        std::uint32_t id = 1;
        for (const auto& m : *it) {
            if (!m.is_object()) return fail("a mic is not an object");
            // `id` still has this mic's own number here, so mics without a serial become SIM1001,
            // SIM1002 and so on by position; a mic kept off the bus uses up a number too.
            const std::string serial = m.value("serial", std::string("SIM") + std::to_string(1000 + id));
            const std::string firmware = m.value("firmware", std::string("1.3.0.0"));
            MicState state = plausible_state(firmware);
            if (auto v = m.find("values"); v != m.end()) {
                if (!v->is_object()) return fail("\"values\" of mic " + serial + " is not an object");
                // Each override enters the state before the next one is translated, so later paths
                // see earlier ones. The default nlohmann object is sorted by key, which makes the
                // order alphabetical rather than that of the file. A path without messages ends
                // the load here, whereas seeding skips it.
                for (auto pv = v->begin(); pv != v->end(); ++pv) {
                    auto msgs = device_messages_for_path(state, pv.key(), pv.value());
                    if (!msgs) return fail("mic " + serial + ": " + msgs.error());
                    for (const auto& msg : *msgs) (void)state.apply_message(msg);
                }
            }
            mics.emplace_back(make_sim_mic(id++, serial, firmware, state), m.value("present", true));
        }
    }
    if (auto d = scenario.find("driver"); d != scenario.end()) {
        if (!d->is_object()) return fail("\"driver\" is not an object");
        std::lock_guard g(driver.mutex);
        if (auto list = d->find("instances"); list != d->end() && list->is_array()) {
            for (const auto& i : *list) {
                SimDriverFacility::Instance inst;
                inst.id = i.value("id", std::string());
                inst.present = i.value("present", true);
                inst.started = i.value("started", true);
                inst.has_key = i.value("hasKey", true);
                if (auto g2 = i.find("guids"); g2 != i.end() && g2->is_array())
                    for (const auto& s : *g2)
                        if (s.is_string()) inst.guids.push_back(s.get<std::string>());
                driver.instances.push_back(std::move(inst));
            }
        }
        // The flags are overwritten, with defaults for missing keys, while the instances above are
        // appended to those the facility already holds.
        driver.main_elevated = d->value("elevated", false);
        driver.helper_elevated = d->value("helperElevated", true);
        driver.prompt_declined = d->value("promptDeclined", false);
    }
    for (auto& [dev, present] : mics)
        if (present) bus.add(dev);
    return {};
}

Status load_sim_beacn_scenario(beacn::sim::SimBus& bus, SimDriverFacility& driver, const std::filesystem::path& file) {
    auto text = settings::read_utf8_file(file);
    if (!text) return fail("could not read " + settings::path_text(file) + ": " + text.error());
    // With exceptions off the parser returns a discarded value for bad text, an empty file
    // included, and the check below turns that into an error.
    nlohmann::json j = nlohmann::json::parse(*text, nullptr, false);
    if (j.is_discarded()) return fail(settings::path_text(file) + " is not valid JSON");
    return apply_sim_beacn_scenario(bus, driver, j);
}

}  // namespace bnk::device
