/*
 * Turns the platform's audio sessions and devices into plain records, and detects when those
 * records change. enumerate_audio_sessions gathers and sorts the sessions, and the JSON functions
 * write such a list and read it back. capture_session_trigger takes that JSON, reduces it to a
 * fingerprint and wakes its listener when the fingerprint differs from the last one. The two
 * microphone searches work on lists already fetched and make no device calls. The shared state is
 * the CaptureSessionSlot, which is read and written under its own mutex.
 */
#include "routing/sessions.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <unordered_map>

#include "platform/devices.hpp"
#include "log/log.hpp"
#include "json/reader_record.hpp"
#include "json/writer.hpp"
#include "mixer/audio.hpp"
#include "mixer/text.hpp"
#include "platform/audio.hpp"

namespace bnk::routing {

namespace {

namespace bj = bnk::json;
using platform::Flow;
using platform::Role;

constexpr std::string_view kLog = "brannock_lib::routing";

// A state that cannot be read counts as inactive, so the session stays in the list.
std::string_view state_text(const platform::AudioResult<platform::SessionState>& s) {
    if (!s) return "inactive";
    switch (*s) {
        case platform::SessionState::Active: return "active";
        case platform::SessionState::Expired: return "expired";
        default: return "inactive";
    }
}

// Writes the lowest byte first whatever the machine's byte order, so 258 becomes 02 01 and six
// zero bytes. The fixed width keeps a number from running into the text after it.
void put_u64(std::string& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

}  // namespace

// The table that the JSON codec uses for both writing and reading a session, so a field missing
// here is lost in both directions. The two paths may be absent; the other fields are required. The
// tables are static because the returned reference must stay valid after the call.
const bj::RecordDesc<AudioSession>& record_descriptor(std::type_identity<AudioSession>) {
    static const bj::FieldDesc<AudioSession> fields[] = {
        bj::field<&AudioSession::pid>("pid", bj::Presence::Required),
        bj::field<&AudioSession::exe>("exe", bj::Presence::Required),
        bj::field<&AudioSession::exePath>("exePath", bj::Presence::ObjectOptional),
        bj::field<&AudioSession::displayName>("displayName", bj::Presence::Required),
        bj::field<&AudioSession::iconPath>("iconPath", bj::Presence::ObjectOptional),
        bj::field<&AudioSession::state>("state", bj::Presence::Required),
        bj::field<&AudioSession::flow>("flow", bj::Presence::Required),
        bj::field<&AudioSession::endpointId>("endpointId", bj::Presence::Required),
        bj::field<&AudioSession::endpointName>("endpointName", bj::Presence::Required),
        bj::field<&AudioSession::systemSounds>("systemSounds", bj::Presence::Required),
    };
    // The text names the number of fields, so it has to change together with the table above.
    static const bj::RecordDesc<AudioSession> desc{"struct AudioSession", "struct AudioSession with 10 elements",
                                                   [] { return AudioSession{}; }, fields};
    return desc;
}

Result<EndpointNames> map_endpoint_ids_to_names(platform::AudioSystem& audio) {
    return mixer::map_endpoint_ids_to_names(audio);
}

// Cuts at the last slash of either kind, so "C:\Apps\Game.exe" gives "game.exe". A path without a
// slash is used whole, and one that ends in a slash gives an empty name.
std::string exe_of_path(std::string_view path) {
    const auto cut = path.find_last_of("\\/");
    return mixer::lower_text(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

// Pid 0 stands for "no known process" in this code, so it is not looked up.
std::optional<std::string> process_exe_path(platform::AudioSystem& audio, std::uint32_t pid) {
    if (pid == 0) return std::nullopt;
    return audio.process_image_path(pid);
}

// Lists the sessions on active devices in both directions. Failing to open the enumerator or to
// list a direction fails the whole call, while a device or session that cannot be read is skipped,
// so one bad device does not hide the rest.
Result<std::vector<AudioSession>> enumerate_audio_sessions(platform::AudioSystem& audio, const EndpointNames& names) {
    auto en = audio.create_enumerator();
    if (!en) return fail("could not open the audio device enumerator: " + en.error().describe());
    // Remembers the image path for each pid during this call, failed lookups included, because one
    // process often has sessions on several devices.
    std::unordered_map<std::uint32_t, std::optional<std::string>> paths;
    std::vector<AudioSession> out;
    for (Flow flow : {Flow::Capture, Flow::Render}) {
        auto list = (*en)->endpoints(flow, platform::kStateActive);
        if (!list) return fail("could not list endpoints: " + list.error().describe());
        const std::string flow_name(platform::flow_text(flow));
        for (const auto& dev : *list) {
            auto id = dev->id();
            if (!id) continue;
            const std::string endpoint_name = platform::endpoint_name_or_word(audio, names, *id);
            auto mgr = dev->activate_session_manager();
            if (!mgr) {
                log::debug(kLog, "session manager unavailable on {}: {}", endpoint_name, mgr.error().describe());
                continue;
            }
            auto sessions = (*mgr)->sessions();
            if (!sessions) continue;
            for (const auto& ctl : *sessions) {
                if (!ctl) continue;
                AudioSession s;
                auto pid = ctl->process_id();
                // An unreadable pid becomes 0. Such a session has no path and an empty exe, which
                // is why set_app_default_endpoint refuses empty names and skips pid 0.
                s.pid = pid ? *pid : 0;
                auto sys = ctl->is_system_sounds();
                s.systemSounds = sys && *sys;
                if (auto d = ctl->display_name()) s.displayName = *d;
                if (auto i = ctl->icon_path(); i && !i->empty()) s.iconPath = *i;
                s.state = std::string(state_text(ctl->state()));
                auto cached = paths.find(s.pid);
                if (cached == paths.end()) cached = paths.emplace(s.pid, process_exe_path(audio, s.pid)).first;
                s.exePath = cached->second;
                // As the mixer names its rows: apps of a shared runtime by what their
                // streams call them, every other app by its executable.
                if (s.exePath) {
                    auto app_id = ctl->app_id();
                    s.exe = platform::app_identity(exe_of_path(*s.exePath), s.displayName, app_id ? *app_id : "");
                }
                s.flow = flow_name;
                s.endpointId = *id;
                s.endpointName = endpoint_name;
                out.push_back(std::move(s));
            }
        }
    }
    // Gives a list that does not depend on the order in which the platform reports sessions;
    // sessions_digest relies on this, as it hashes them in list order. Capture comes before render
    // because the flow texts are compared as strings.
    std::stable_sort(out.begin(), out.end(), [](const AudioSession& a, const AudioSession& b) {
        if (a.flow != b.flow) return a.flow < b.flow;
        if (a.exe != b.exe) return a.exe < b.exe;
        if (a.pid != b.pid) return a.pid < b.pid;
        return a.endpointName < b.endpointName;
    });
    return out;
}

// A process matches if its name contains a wanted name or counts as the same app, so "chat" also
// finds "mychat.exe". Callers that need an exact match must filter the result. This process itself
// is left out.
std::vector<std::pair<std::string, std::uint32_t>> find_pids_by_exe_names(platform::AudioSystem& audio,
                                                                          const std::vector<std::string>& names) {
    std::vector<std::string> wanted;
    for (const auto& n : names) {
        std::string key = mixer::lower_text(mixer::trim_text(n));
        // An empty name is dropped because each string contains the empty string, so it would
        // match every process.
        if (!key.empty()) wanted.push_back(std::move(key));
    }
    std::vector<std::pair<std::string, std::uint32_t>> out;
    if (wanted.empty()) return out;
    const std::uint32_t self = audio.own_pid();
    for (const auto& p : audio.process_snapshot()) {
        if (p.pid == self) continue;
        const std::string exe = mixer::lower_text(p.exe);
        for (const auto& w : wanted) {
            if (exe.find(w) == std::string::npos && !platform::same_app(exe, w)) continue;
            out.emplace_back(exe, p.pid);
            // Stops at the first match, so a process that fits two wanted names is listed once.
            break;
        }
    }
    return out;
}

// Finds the microphone that carries the engine's voice output. The partner of the configured
// output device comes first, then the app's own microphone, then a known virtual cable. An empty
// result means that none is present.
std::optional<Endpoint> find_voice_capture_endpoint(const std::vector<Endpoint>& captures,
                                                    const std::optional<std::string>& output_device) {
    constexpr std::string_view kOwnFeed = "Brannock Microphone (Input)";
    constexpr std::string_view kOwnMic = "Brannock Microphone";
    auto own_mic = [&]() -> std::optional<Endpoint> {
        for (const auto& c : captures)
            if (c.name.starts_with(kOwnMic) && !c.name.starts_with(kOwnFeed)) return c;
        return std::nullopt;
    };
    if (output_device) {
        const std::string& out = *output_device;
        // Handled apart because the feed's name contains "Input" too, and swapping that word would
        // look for a device name that the own microphone does not have.
        if (out.starts_with(kOwnFeed)) {
            if (auto e = own_mic()) return e;
        } else if (auto at = out.find("Input"); at != std::string::npos) {
            // Swaps the first "Input", five characters long, for "Output": "Line Input 3" pairs
            // with "Line Output 3". If no such device exists, the search goes on below.
            const std::string paired = out.substr(0, at) + "Output" + out.substr(at + 5);
            for (const auto& c : captures)
                if (c.name == paired) return c;
        }
    }
    if (auto e = own_mic()) return e;
    // The full name is tried on the whole list before the prefix, so a similarly named cable
    // earlier in the list cannot win over the exact one.
    for (const auto& c : captures)
        if (c.name == "CABLE Output (VB-Audio Virtual Cable)") return c;
    for (const auto& c : captures)
        if (c.name.starts_with("CABLE Output")) return c;
    return std::nullopt;
}

// The configured device may be given by name or by id. If it is unset or not connected, the first
// device whose name contains the fixed word is taken, whatever its case. There is no fallback to
// the system default, so the result can be empty.
std::optional<Endpoint> find_raw_mic_endpoint(const std::vector<Endpoint>& captures,
                                              const std::optional<std::string>& input_device) {
    if (input_device)
        for (const auto& c : captures)
            if (c.name == *input_device || c.id == *input_device) return c;
    for (const auto& c : captures)
        if (mixer::lower_text(c.name).find("beacn") != std::string::npos) return c;
    return std::nullopt;
}

Result<std::vector<Endpoint>> capture_endpoints(platform::AudioSystem& audio) {
    auto list = platform::list_capture_devices(audio);
    if (!list) return fail(list.error());
    std::vector<Endpoint> out;
    out.reserve(list->size());
    for (auto& d : *list) out.push_back({std::move(d.id), std::move(d.name)});
    return out;
}

// A role without a usable default device gives an empty entry; only a failure to open the
// enumerator fails the call.
Result<DefaultEndpoints> windows_default_endpoints(platform::AudioSystem& audio, const EndpointNames& names) {
    auto en = audio.create_enumerator();
    if (!en) return fail("could not open the audio device enumerator: " + en.error().describe());
    auto one = [&](Flow flow, Role role) -> std::optional<Endpoint> {
        auto d = (*en)->default_endpoint(flow, role);
        if (!d || !*d) return std::nullopt;
        auto id = (*d)->id();
        if (!id || id->empty()) return std::nullopt;
        return Endpoint{*id, platform::endpoint_name_or_word(audio, names, *id)};
    };
    // The entries are filled by position, so their order has to match the fields of
    // DefaultEndpoints.
    return DefaultEndpoints{one(Flow::Capture, Role::Console), one(Flow::Capture, Role::Communications),
                            one(Flow::Render, Role::Console), one(Flow::Render, Role::Communications)};
}

// A missing endpoint is written as an explicit null, so the value after the caller's key is there
// in both cases.
void serialize_endpoint_ref(json::Writer& w, const std::optional<Endpoint>& e) {
    if (!e) {
        w.null();
        return;
    }
    w.begin_object();
    w.key("id").str(e->id);
    w.key("name").str(e->name);
    w.end_object();
}

void write_audio_session(json::Writer& w, const AudioSession& s) { bj::Codec<AudioSession>::write(w, s); }

void write_audio_sessions(json::Writer& w, const std::vector<AudioSession>& list) {
    bj::Codec<std::vector<AudioSession>>::write(w, list);
}

std::string write_audio_sessions_json(const std::vector<AudioSession>& list) {
    json::Writer w(json::Layout::Compact, 256 * (list.size() + 1));
    write_audio_sessions(w, list);
    return w.take();
}

Result<std::vector<AudioSession>> read_audio_sessions(std::string_view text) {
    auto r = bj::read_text_document<std::vector<AudioSession>>(
        text, [](bj::TextReader& reader) { return bj::Codec<std::vector<AudioSession>>::text(reader); });
    if (!r) return fail(r.error().text());
    return std::move(*r);
}

// Covers the pid, exe, flow, endpoint id and state. A change in a display name, an icon or an
// endpoint name alone leaves the digest as it was. The same sessions in another order give another
// digest, so compare lists that were sorted the same way.
std::uint64_t sessions_digest(const std::vector<AudioSession>& list) {
    std::string bytes;
    bytes.reserve(list.size() * 96);
    put_u64(bytes, list.size());
    for (const auto& s : list) {
        put_u64(bytes, s.pid);
        for (const std::string* t : {&s.exe, &s.flow, &s.endpointId, &s.state}) {
            bytes.append(*t);
            // The byte FF cannot occur in UTF-8 text, so it marks where a field ends. Without it
            // "ab" followed by "c" would hash like "a" followed by "bc".
            bytes.push_back('\xFF');
        }
    }
    return siphash13(bytes);
}

// SipHash with one round for each eight-byte block and three at the end. The start values are
// fixed, so equal bytes give equal results in every run, and two fingerprints can be compared
// without keeping the lists.
std::uint64_t siphash13(std::string_view bytes) {
    std::uint64_t v0 = 0x736f6d6570736575ULL, v1 = 0x646f72616e646f6dULL, v2 = 0x6c7967656e657261ULL,
                  v3 = 0x7465646279746573ULL;
    auto round = [&] {
        v0 += v1;
        v1 = std::rotl(v1, 13);
        v1 ^= v0;
        v0 = std::rotl(v0, 32);
        v2 += v3;
        v3 = std::rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = std::rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = std::rotl(v1, 17);
        v1 ^= v2;
        v2 = std::rotl(v2, 32);
    };
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t m = 0;
        // The cast to unsigned char matters: where char is signed, a byte of 80 or above (hex)
        // would be sign-extended and overwrite the higher bytes of the block.
        for (int k = 0; k < 8; ++k) m |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[i + k])) << (8 * k);
        v3 ^= m;
        round();
        v0 ^= m;
    }
    // The last block holds the leftover bytes at the bottom and the length modulo 256 in the top
    // byte. For ten input bytes, bytes 8 and 9 fill the low 16 bits and the top byte is 10. It is
    // mixed in even when no bytes are left over.
    std::uint64_t b = static_cast<std::uint64_t>(n & 0xFF) << 56;
    for (std::size_t k = 0; i + k < n; ++k) b |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[i + k])) << (8 * k);
    v3 ^= b;
    round();
    v0 ^= b;
    v2 ^= 0xFF;
    round();
    round();
    round();
    return v0 ^ v1 ^ v2 ^ v3;
}

// Calls the slot's wake function when the set of apps that record, the devices they use or their
// states have changed. A payload that cannot be read is ignored and leaves the stored fingerprint
// alone.
void capture_session_trigger(CaptureSessionSlot& slot, std::string_view payload) {
    auto list = read_audio_sessions(payload);
    if (!list) return;
    std::uint32_t self = 0;
    {
        std::lock_guard g(slot.m);
        self = slot.own_pid;
    }
    // The views point into the parsed list, which therefore has to stay alive and unchanged until
    // the bytes are hashed.
    struct Triple {
        std::string_view exe, endpoint, state;
    };
    std::vector<Triple> kept;
    // This process and expired sessions are left out, so neither can cause a wake. The pid is not
    // part of the fingerprint: an app that restarts with the same name, device and state looks
    // unchanged.
    for (const auto& s : *list)
        if (s.flow == "capture" && s.pid != self && s.state != "expired") kept.push_back({s.exe, s.endpointId, s.state});
    // Sorted so that a payload listing the same sessions in another order gives the same
    // fingerprint.
    std::sort(kept.begin(), kept.end(), [](const Triple& a, const Triple& b) {
        if (a.exe != b.exe) return a.exe < b.exe;
        if (a.endpoint != b.endpoint) return a.endpoint < b.endpoint;
        return a.state < b.state;
    });
    std::string bytes;
    put_u64(bytes, kept.size());
    for (const auto& t : kept) {
        for (std::string_view part : {t.exe, t.endpoint, t.state}) {
            bytes.append(part);
            bytes.push_back('\xFF');
        }
    }
    const std::uint64_t fp = siphash13(bytes);
    std::function<void()> wake;
    {
        std::lock_guard g(slot.m);
        // Compared and replaced under one lock, so two calls that bring the same new fingerprint
        // wake the listener once.
        if (slot.fingerprint == fp) return;
        slot.fingerprint = fp;
        wake = slot.wake;
    }
    // Called from a copy after the lock is released, so the function may take longer or use the
    // slot itself without a deadlock.
    if (wake) wake();
}

}  // namespace bnk::routing
