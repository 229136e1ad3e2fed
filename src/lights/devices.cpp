/*
 * Talks to Hue bridges over HTTP and to Govee lamps over UDP, and runs the thread that turns
 * posted light commands into messages for both. Pairing and Govee discovery ask the network first,
 * then change the settings under save_m and end in publish_state, so the front-end sees the
 * result. The output loop takes one command at a time from the module's slot and hands it to
 * LightsOutput, which remembers what each lamp last accepted and sends only differences. Network
 * calls run with none of the module's locks held; their outcome goes into the shared state under
 * hue_m or govee_m.
 */
#include "lights/devices.hpp"

#include <algorithm>
#include <cmath>

#include <arpa/inet.h>

#include "platform/clock.hpp"

namespace bnk::lights {

using nlohmann::json;

namespace {

constexpr std::string_view kUnexpected = "The bridge answered something unexpected";

// Turns the library's exception into a failed Result, so bad JSON from the network is handled by a
// plain test at the call.
Result<json> parse(std::string_view bytes) {
    try {
        return json::parse(bytes);
    } catch (const json::exception& e) {
        return fail(e.what());
    }
}

// An id read as an unsigned 32-bit decimal number (one leading "+" allowed).
std::optional<std::uint32_t> numeric_id(std::string_view id) {
    if (!id.empty() && id.front() == '+') id.remove_prefix(1);
    // Ten digits are enough for 4294967295 and keep the 64-bit sum from overflowing; the test
    // after the loop then turns down values such as 4294967296.
    if (id.empty() || id.size() > 10) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : id) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (v > 0xffffffffull) return std::nullopt;
    return static_cast<std::uint32_t>(v);
}

}  // namespace

std::string hue_url(const LightsModule& m, const std::string& address, std::string_view path) {
    // A colon is taken as the sign of IPv6, so the address must come without a port: "host:8080"
    // would end up in brackets.
    std::string host = address.find(':') != std::string::npos ? "[" + address + "]" : address;
    if (m.endpoints.hue_port != 80) host += ":" + std::to_string(m.endpoints.hue_port);
    return "http://" + host + std::string(path);
}

// Gives the first error in the bridge's answer, or nothing. Text that is not JSON, or not an
// array, also gives nothing, so a caller that needs data must still parse the answer and check its
// shape, as hue_fetch_lights does.
std::optional<std::string> hue_answer_error(std::string_view answer) {
    auto v = parse(answer);
    if (!v || !v->is_array()) return std::nullopt;
    for (const auto& e : *v) {
        if (!e.is_object() || !e.contains("error")) continue;
        const json& err = e["error"];
        if (!err.is_object()) return "the bridge refused";
        // Type 1 is tested before the description, so the user reads what to do instead of the
        // bridge's own words.
        if (auto t = err.find("type"); t != err.end() && t->is_number_integer() && t->get<std::int64_t>() == 1)
            return "The bridge no longer knows Brannock: pair again";
        if (auto d = err.find("description"); d != err.end() && d->is_string()) return d->get<std::string>();
        return "the bridge refused";
    }
    return std::nullopt;
}

Result<std::vector<HueBridge>> hue_discover_bridges(LightsModule& m) {
    const auto service = m.settings_snapshot().lights.hue.discovery;
    if (!service)
        return fail("No bridge discovery service is set up (Bridge discovery address, under Lights); type the bridge's "
                    "IP address (the Hue app shows it under Settings › Bridges).");
    auto body = m.network->http_json("GET", *service, std::nullopt);
    if (!body) return fail(body.error());
    auto v = parse(*body);
    if (!v) return fail("The discovery service answered something unexpected: " + v.error());
    if (!v->is_array()) return fail("The discovery service answered something unexpected");
    std::vector<HueBridge> out;
    for (const auto& e : *v) {
        if (!e.is_object()) continue;
        auto ip = e.find("internalipaddress");
        // An entry without a usable LAN address is dropped and the others are kept, so one odd
        // entry does not spoil the list. A missing id just stays empty.
        if (ip == e.end() || !ip->is_string() || !parse_lan_address(ip->get<std::string>())) continue;
        HueBridge b;
        if (auto id = e.find("id"); id != e.end() && id->is_string()) b.id = id->get<std::string>();
        b.ip = ip->get<std::string>();
        out.push_back(std::move(b));
    }
    return out;
}

// The key is part of the URL path, so errors that may quote the URL or the answer go through
// mask_key before they leave. The result covers every light the bridge lists; the choice of lights
// to drive is made by the pairing action.
Result<std::vector<HueLight>> hue_fetch_lights(LightsModule& m, const std::string& address, const std::string& key) {
    auto body = m.network->http_json("GET", hue_url(m, address, "/api/" + key + "/lights"), std::nullopt);
    if (!body) return fail(mask_key(body.error(), key));
    // A refusal comes as an array, the lights as an object. Testing for the refusal first keeps
    // its text; the shape test below would turn it into the general message.
    if (auto e = hue_answer_error(*body)) return fail(mask_key(*e, key));
    auto v = parse(*body);
    if (!v) return fail(std::string(kUnexpected) + ": " + v.error());
    if (!v->is_object()) return fail(std::string(kUnexpected));
    std::vector<HueLight> out;
    for (auto it = v->begin(); it != v->end(); ++it) {
        HueLight l;
        l.id = it.key();
        const json& d = it.value();
        // A light whose entry is not an object is still listed by its id, with the other fields at
        // their defaults.
        if (d.is_object()) {
            if (auto n = d.find("name"); n != d.end() && n->is_string()) l.name = n->get<std::string>();
            if (auto st = d.find("state"); st != d.end() && st->is_object()) {
                if (auto r = st->find("reachable"); r != st->end() && r->is_boolean()) l.reachable = r->get<bool>();
                // Only the presence of "xy" counts: it marks a light that can show the colour
                // hue_state_body sends.
                l.colour = st->contains("xy");
            }
        }
        out.push_back(std::move(l));
    }
    // Ids that are numbers sort by value, so "2" comes before "10". The others follow them, and
    // the stable sort leaves those in the order they were read.
    std::stable_sort(out.begin(), out.end(), [](const HueLight& a, const HueLight& b) {
        const auto x = numeric_id(a.id), y = numeric_id(b.id);
        if (x && y) return *x < *y;
        return x.has_value() && !y.has_value();
    });
    return out;
}

// Asks the bridge for a key, reads its lights, saves both and only then updates the runtime state.
// A failure before the save leaves the earlier pairing as it was.
Result<LightsStatus> lights_hue_pair_action(LightsModule& m, const std::string& text) {
    auto addr = parse_lan_address(text);
    if (!addr) return fail(addr.error());
    const std::string address = address_text(*addr);
    auto body = m.network->http_json("POST", hue_url(m, address, "/api"), std::string(R"({"devicetype":"brannock#pc"})"));
    if (!body) return fail(body.error());
    auto v = parse(*body);
    if (!v) return fail(std::string(kUnexpected) + ": " + v.error());
    if (!v->is_array() || v->empty()) return fail(std::string(kUnexpected));
    const json& first = (*v)[0];
    std::string key;
    const json::json_pointer user("/success/username");
    if (first.is_object() && first.contains(user) && first[user].is_string()) {
        key = first[user].get<std::string>();
    } else if (first.is_object() && first.contains("error")) {
        const json& err = first["error"];
        if (err.is_object()) {
            // Type 101 is the bridge saying that its link button was not pressed, which the user
            // can cure, so it gets its own text.
            if (auto t = err.find("type"); t != err.end() && t->is_number_integer() && t->get<std::int64_t>() == 101)
                return fail("Press the round link button on the Hue bridge, then pair again within 30 seconds");
            if (auto d = err.find("description"); d != err.end() && d->is_string()) return fail(d->get<std::string>());
        }
        return fail("the bridge refused");
    } else {
        return fail(std::string(kUnexpected));
    }
    // The key is already granted here, so a failed light query does not undo the pairing: the list
    // stays empty and lights_hue_refresh_action can fill the runtime list later.
    std::vector<HueLight> lights = hue_fetch_lights(m, address, key).value_or(std::vector<HueLight>{});
    {
        // save_m spans the snapshot and the save. Without it, a change saved by another thread in
        // between would be overwritten by this older copy.
        std::lock_guard g(m.save_m);
        LightsSettings s = m.settings_snapshot();
        s.lights.hue.bridge = address;
        s.lights.hue.username = key;
        // The selection starts afresh with the colour lights of this bridge, since ids chosen for
        // another bridge mean nothing here.
        s.lights.hue.lights.clear();
        for (const auto& l : lights)
            if (l.colour) s.lights.hue.lights.push_back(l.id);
        if (auto r = m.save_and_apply(s); !r) return fail(r.error());
    }
    m.publish_state();
    {
        // This must follow save_and_apply, which clears hue.lights when the bridge address
        // changes. The block closes before publish_state, because status() locks hue_m again and
        // the mutex is not recursive.
        std::lock_guard g(m.hue_m);
        m.hue.lights = std::move(lights);
        m.hue.bridge = address;
        m.hue.error.reset();
        m.hue.paired = true;
    }
    return m.publish_state();
}

// Updates only the runtime list of lights, not the saved selection. A bridge that fails to answer
// is no failure of the action: the error is put into the returned status and the last known lights
// stay.
Result<LightsStatus> lights_hue_refresh_action(LightsModule& m) {
    const LightsSettings s = m.settings_snapshot();
    const auto& h = s.lights.hue;
    if (!h.bridge || !h.username) return fail("Pair a Hue bridge first");
    auto lights = hue_fetch_lights(m, *h.bridge, *h.username);
    {
        std::lock_guard g(m.hue_m);
        if (lights) {
            m.hue.lights = std::move(*lights);
            m.hue.error.reset();
        } else {
            m.hue.error = mask_key(lights.error(), h.username);
        }
    }
    return m.publish_state();
}

std::string hue_state_body(const LightCommand& c) {
    // Written as a negated >=, so that a NaN brightness also counts as off.
    if (c.state != 1 || !(c.brightness >= 0.01f)) return R"({"on":false,"transitiontime":1})";
    // Maps 0.01..1 to the bridge's scale: 1.0 gives 254, 0.5 gives 127.5 and rounds to 128, and
    // 0.01 gives 3.53 and rounds to 4.
    const float bri = std::clamp(std::round(std::min(c.brightness, 1.0f) * 253.0f + 1.0f), 0.0f, 255.0f);
    // Undoes the sRGB gamma, as the matrix below needs linear light.
    auto lin = [](std::uint8_t ch) {
        const float v = static_cast<float>(ch) / 255.0f;
        return v > 0.04045f ? std::pow((v + 0.055f) / 1.055f, 2.4f) : v / 12.92f;
    };
    const float R = lin(c.red), G = lin(c.green), B = lin(c.blue);
    const float X = 0.664511f * R + 0.154324f * G + 0.162028f * B;
    const float Y = 0.283881f * R + 0.668433f * G + 0.047685f * B;
    const float Z = 0.000088f * R + 0.07231f * G + 0.986039f * B;
    // These stand in for black, where the sum is zero and the division has no result. They are the
    // white point that equal red, green and blue give.
    double x = 0.3227, y = 0.329;
    const float sum = X + Y + Z;
    if (sum > 0.0f) {
        // Four decimals keep the request short: pure red gives x 0.7006 and y 0.2993.
        x = std::round(static_cast<double>(X / sum) * 10000.0) / 10000.0;
        y = std::round(static_cast<double>(Y / sum) * 10000.0) / 10000.0;
    }
    json body = {{"bri", static_cast<int>(bri)}, {"on", true}, {"transitiontime", 1}, {"xy", {x, y}}};
    return body.dump();
}

Status hue_set_light(LightsModule& m, const std::string& bridge, const std::string& key, const std::string& id,
                     const LightCommand& c) {
    auto r = m.network->http_json("PUT", hue_url(m, bridge, "/api/" + key + "/lights/" + id + "/state"), hue_state_body(c));
    if (!r) return fail(mask_key(r.error(), key));
    // The bridge can refuse inside an answer that HTTP counts as a success, so the body is checked
    // as well as the request.
    if (auto e = hue_answer_error(*r)) return fail(mask_key(*e, key));
    return {};
}

// ---- Govee ----

std::string govee_scan_message() { return R"({"msg":{"cmd":"scan","data":{"account_topic":"reserve"}}})"; }
std::string govee_turn_message(bool on) { return std::string(R"({"msg":{"cmd":"turn","data":{"value":)") + (on ? "1" : "0") + "}}}"; }
std::string govee_colour_message(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    // The values are plain numbers, so the message can be joined as text without JSON escaping.
    return R"({"msg":{"cmd":"colorwc","data":{"color":{"b":)" + std::to_string(b) + R"(,"g":)" + std::to_string(g) +
           R"(,"r":)" + std::to_string(r) + R"(},"colorTemInKelvin":0}}})";
}
std::string govee_brightness_message(int percent) {
    return R"({"msg":{"cmd":"brightness","data":{"value":)" + std::to_string(percent) + "}}}";
}

std::optional<FoundGovee> parse_govee_scan_answer(std::string_view datagram) {
    auto v = parse(datagram);
    if (!v) return std::nullopt;
    const json::json_pointer cmd("/msg/cmd"), data("/msg/data");
    // contains comes before the indexing, because a non-const json indexed by pointer may add
    // missing members or throw.
    if (!v->contains(cmd) || (*v)[cmd] != "scan") return std::nullopt;
    if (!v->contains(data) || !(*v)[data].is_object()) return std::nullopt;
    const json& d = (*v)[data];
    auto ip = d.find("ip");
    // The address is taken from the message body; an answer without a valid one is ignored.
    if (ip == d.end() || !ip->is_string() || !parse_lan_address(ip->get<std::string>())) return std::nullopt;
    FoundGovee f;
    f.ip = ip->get<std::string>();
    if (auto x = d.find("device"); x != d.end() && x->is_string()) f.device = x->get<std::string>();
    if (auto x = d.find("sku"); x != d.end() && x->is_string()) f.sku = x->get<std::string>();
    return f;
}

// Sends one multicast scan, gathers the answers and merges them into the saved devices. Saved
// devices that did not answer stay in the list, as they may just be switched off.
Result<LightsStatus> lights_govee_discover_action(LightsModule& m) {
    const auto& ep = m.endpoints;
    auto group = parse_lan_address(ep.govee_group);
    SocketAddress to;
    if (group) {
        to = {*group, ep.govee_scan_port};
    } else {
        // A group that parse_lan_address turns down is read directly as an IPv4 address.
        inet_pton(AF_INET, ep.govee_group.c_str(), &to.ip.v4);
        to.port = ep.govee_scan_port;
    }
    auto answers = m.network->multicast_query(to, ep.govee_answer_port, govee_scan_message(), ep.govee_listen);
    if (!answers) {
        std::lock_guard g(m.govee_m);
        m.govee_error = answers.error();
        return fail(answers.error());
    }
    std::vector<FoundGovee> found;
    for (const auto& [from, bytes] : *answers)
        if (auto f = parse_govee_scan_answer(bytes)) found.push_back(std::move(*f));
    {
        std::lock_guard g(m.govee_m);
        if (found.empty())
            m.govee_error = "No Govee device answered. Turn on LAN Control for it in the Govee Home app, or add its IP address by hand.";
        else
            m.govee_error.reset();
    }
    {
        std::lock_guard g(m.save_m);
        LightsSettings s = m.settings_snapshot();
        auto& list = s.lights.govee.devices;
        for (const auto& f : found) {
            // A device is known by its address or by its id, so one that got a new address keeps
            // its entry. Empty ids are not compared, or two devices without an id would be merged.
            auto it = std::find_if(list.begin(), list.end(), [&](const GoveeDevice& d) {
                return d.ip == f.ip || (!f.device.empty() && d.device == f.device);
            });
            if (it != list.end()) {
                // enabled is left alone here, so a new scan does not undo the user's choice.
                it->ip = f.ip;
                it->sku = f.sku;
                it->device = f.device;
            } else {
                // A new device starts disabled and gets no commands until it is switched on in the
                // settings.
                list.push_back({f.ip, f.sku, f.device, false});
            }
        }
        if (auto r = m.save_and_apply(s); !r) return fail(r.error());
    }
    return m.publish_state();
}

// ---- the output thread ----

void LightsOutput::send(const LightCommand& c) {
    const LightsSettings s = m_.settings_snapshot();
    // With the lights disabled nothing goes out, not even a command to switch off.
    if (!s.lights.enabled) return;
    const bool on = c.state == 1 && c.brightness >= 0.01f;
    const int percent = std::clamp(static_cast<int>(std::round(std::min(c.brightness, 1.0f) * 100.0f)), 1, 100);
    for (const auto& d : s.lights.govee.devices) {
        if (!d.enabled) continue;
        auto ip = parse_lan_address(d.ip);
        if (!ip) continue;
        const SocketAddress to{*ip, m_.endpoints.govee_control_port};
        // The memory starts with empty optionals, which differ from any value, so the first lit
        // command to a lamp sends power, colour and brightness. After that only changes go out.
        auto& mem = govee_[d.ip];
        // The memory follows only what went out, so a failed datagram is sent again.
        auto send = [&](const std::string& msg) {
            if (auto r = m_.network->send_udp(to, msg); !r) {
                std::lock_guard g(m_.govee_m);
                m_.govee_error = r.error();
                return false;
            }
            return true;
        };
        if (mem.power != on && send(govee_turn_message(on))) mem.power = on;
        // Colour and brightness are left out while off. Their memory stays, so switching on again
        // with the same colour sends just the turn message.
        if (on) {
            const std::array<std::uint8_t, 3> col{c.red, c.green, c.blue};
            if (mem.colour != col && send(govee_colour_message(c.red, c.green, c.blue))) mem.colour = col;
            if (mem.percent != percent && send(govee_brightness_message(percent))) mem.percent = percent;
        }
    }
    const auto& h = s.lights.hue;
    if (!h.bridge || !h.username || h.lights.empty()) return;
    const std::size_t n = h.lights.size();
    // True when the light last accepted this very command; brightness steps under 0.01 are ignored
    // to save requests.
    const auto same = [&](const std::string& id) {
        auto it = hue_.find(id);
        return it != hue_.end() && it->second.state == c.state && it->second.red == c.red && it->second.green == c.green &&
               it->second.blue == c.blue && std::abs(it->second.brightness - c.brightness) < 0.01f;
    };
    std::optional<std::size_t> chosen;
    std::size_t k = 0;
    // One light at most is updated per command, starting at rotation_, so that a steadily changing
    // colour cannot keep the first light busy and starve the rest. With three lights, rotation_ 1
    // and light 1 up to date, light 2 is chosen and rotation_ becomes 0.
    for (; k < n; ++k) {
        const std::size_t i = (rotation_ + k) % n;
        if (!same(h.lights[i])) {
            chosen = i;
            break;
        }
    }
    if (!chosen) return;
    // The turn moves on before the outcome is known, so a light that fails does not block the
    // others.
    rotation_ = (rotation_ + k + 1) % n;
    const std::string& id = h.lights[*chosen];
    if (auto r = hue_set_light(m_, *h.bridge, *h.username, id, c)) {
        // Remembered only on success, so a failed light still counts as different when its turn
        // comes.
        hue_[id] = c;
        if (last_hue_error_) {
            last_hue_error_.reset();
            {
                std::lock_guard g(m_.hue_m);
                m_.hue.error.reset();
            }
            m_.publish_state();
        }
    } else if (last_hue_error_ != r.error()) {
        last_hue_error_ = r.error();
        {
            std::lock_guard g(m_.hue_m);
            m_.hue.error = mask_key(r.error(), h.username);
        }
        m_.publish_state();
    }
}

// Body of the output thread; the shared_ptr keeps the module alive until it returns. State 2 marks
// an empty slot, so taking a command means copying it and setting 2.
void lights_output_loop(std::shared_ptr<LightsModule> m) {
    LightsOutput out(*m);
    auto& clock = platform::clock();
    while (!m->stopping.load()) {
        LightCommand c;
        {
            std::unique_lock lk(m->slot_m);
            // A command posted and the stop both signal the slot; the time-out only
            // bounds a missed signal.
            if (m->slot.state == 2)
                clock.wait_for(lk, m->slot_cv, std::chrono::milliseconds(kIdlePauseMs),
                               [&] { return m->slot.state != 2 || m->stopping.load(); });
            // The copy lets the sending run without slot_m, so whoever posts a command does not
            // wait for the network.
            c = m->slot;
            m->slot.state = 2;
        }
        if (m->stopping.load()) break;
        if (c.state == 2) continue;
        out.send(c);
        // The pause limits sending to about ten commands a second. Whatever stands in the slot
        // afterwards is taken next.
        if (!m->pause(100)) break;
    }
}

}  // namespace bnk::lights
