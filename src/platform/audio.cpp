/*
 * Fills in and describes wave formats, works out which app a stream belongs to, and holds the
 * listener and subscription handling for device changes. An app identity starts as a lower-cased
 * file name; for a shared runtime app_identity adds the name the stream gives, and app_executable
 * takes that form apart again, so the two must agree on its punctuation. DeviceListenerSet hands
 * out Subscription objects whose release function unregisters the listener. A fallback AudioSystem
 * answers its fallible calls with one stored reason.
 */
#include "platform/audio.hpp"

#include "platform/app_names.hpp"
#include "platform/change_watch.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <span>

namespace bnk::platform {

std::string_view flow_text(Flow f) { return f == Flow::Render ? "render" : "capture"; }

std::string AudioError::describe() const {
    // Code 0x88890004 with the text "gone" reads "gone (0x88890004)": eight hex digits,
    // zero-padded.
    return shown_code ? fmt::format("{} (0x{:08X})", text(), code) : std::string(text());
}

const std::array<std::uint8_t, 16> WaveFormat::kSubFloat = {0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                                            0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
const std::array<std::uint8_t, 16> WaveFormat::kSubPcm = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                                          0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

bool WaveFormat::is_float() const {
    if (tag == kTagFloat) return true;
    // The sub-format counts only when is_extensible() holds, so stale bytes in a plain header
    // cannot turn integer samples into float ones.
    return is_extensible() && sub_format == kSubFloat;
}

std::uint32_t low_channel_mask(std::uint32_t channels) {
    // Two channels give (1 << 2) - 1 = 0x3 and 18 give 0x3FFFF. The early return also keeps the
    // shift count below 64, beyond which the shift is undefined.
    if (channels >= 19) return 0;
    return channels == 0 ? 0u : static_cast<std::uint32_t>((1ull << channels) - 1);
}

WaveFormat WaveFormat::extensible(std::uint16_t channels, std::uint32_t rate, std::uint16_t container_bits,
                                  std::uint16_t valid_bits, std::uint32_t mask, bool is_float) {
    WaveFormat f;
    f.tag = kTagExtensible;
    f.channels = channels;
    f.sample_rate = rate;
    f.bits = container_bits;
    // Whole bytes per sample times channels: 2 channels in 24-bit containers give 2 * 3 = 6, and
    // 288000 bytes per second at 48000 Hz. The byte rate below reads this field, so it has to be
    // set first.
    f.block_align = static_cast<std::uint16_t>(channels * (container_bits / 8));
    f.bytes_per_second = rate * f.block_align;
    // The least size is_extensible() accepts; with less, is_float() would ignore the sub-format
    // set below.
    f.extra_size = 22;
    f.valid_bits = valid_bits;
    f.channel_mask = mask;
    f.sub_format = is_float ? kSubFloat : kSubPcm;
    return f;
}

WaveFormat WaveFormat::plain(std::uint16_t channels, std::uint32_t rate, std::uint16_t bits, bool is_float) {
    // A default WaveFormat carries extensible values (extra size 22, 32 valid bits, mask 0x3), so
    // the extensible fields are cleared explicitly further down.
    WaveFormat f;
    f.tag = is_float ? kTagFloat : kTagPcm;
    f.channels = channels;
    f.sample_rate = rate;
    f.bits = bits;
    f.block_align = static_cast<std::uint16_t>(channels * (bits / 8));
    f.bytes_per_second = rate * f.block_align;
    f.extra_size = 0;
    f.valid_bits = 0;
    f.channel_mask = 0;
    f.sub_format = {};
    return f;
}

std::string WaveFormat::describe() const {
    // A plain format from plain() has valid_bits 0, so the container bits are reported instead.
    const auto valid = is_extensible() ? valid_bits : bits;
    return fmt::format("{} Hz, {} channels, {}-bit {} ({} valid bits)", sample_rate, channels, bits,
                       is_float() ? "float" : "integer", valid);
}

Subscription& Subscription::operator=(Subscription&& o) noexcept {
    // Without this check a self-assignment would release the registration it is meant to keep.
    if (this != &o) {
        reset();
        release_ = std::move(o.release_);
        // A moved-from std::function is left in an unspecified state; clearing it keeps the other
        // object from releasing the same registration again.
        o.release_ = nullptr;
    }
    return *this;
}

void Subscription::reset() {
    if (release_) {
        // The function leaves the member before it runs, so a release that comes back into reset()
        // finds nothing and the call happens once.
        auto r = std::move(release_);
        release_ = nullptr;
        r();
    }
}

std::string exe_name_of_path(std::string_view path) {
    // "C:\Games\Foo.EXE" becomes "foo.exe"; a path that ends in a separator gives an empty name.
    const auto cut = path.find_last_of("\\/");
    std::string name(cut == std::string_view::npos ? path : path.substr(cut + 1));
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return name;
}

std::string linux_app_identity(std::string_view base_name) { return exe_name_of_path(base_name); }

namespace {

// Lower case, letters and digits only: what two spellings of one name share.
std::string letters_of(std::string_view text) {
    std::string out;
    for (unsigned char c : text)
        if (std::isalnum(c)) out += static_cast<char>(std::tolower(c));
    return out;
}

// "python3.11" -> "python", "electron25" -> "electron", "firefox-esr" -> "firefox-esr".
std::string_view runtime_base(std::string_view exe) {
    // The suffix goes first: "python3.11.exe" becomes "python3.11" and then "python", while the
    // digit loop alone would stop at the "e".
    exe = app_stem(exe);
    while (!exe.empty() && (std::isdigit(static_cast<unsigned char>(exe.back())) || exe.back() == '.'))
        exe.remove_suffix(1);
    return exe;
}

// Wine's loaders run every Windows program under their own name.
constexpr std::string_view kWineLoaders[] = {"wine", "wine-preloader", "wine64-preloader"};

bool listed(std::span<const std::string_view> names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

bool is_shared_runtime(std::string_view exe) {
    static constexpr std::string_view kRuntimes[] = {
        "python", "pypy", "java", "javaw", "electron", "node", "nodejs", "mono", "dotnet", "ruby", "perl", "gjs",
        "chrome", "chromium", "chromium-browser", "google-chrome", "firefox", "firefox-bin", "firefox-esr", "msedge",
        "brave", "opera", "vivaldi", "vivaldi-bin",
        // The sound servers' and ALSA's command-line players and recorders, which scripts
        // and other programs run to play or record for them.
        "paplay", "pacat", "parec", "parecord", "pw-play", "pw-cat", "pw-record", "aplay", "arecord", "ffplay"};
    // The trailing digits and dots are already gone here and the comparison is exact, so a list
    // entry must be lower case and must not end in a digit or dot, or it never matches.
    const std::string base = exe_name_of_path(runtime_base(exe));
    return listed(kRuntimes, base) || listed(kWineLoaders, base);
}

std::string app_identity(std::string_view exe, std::string_view app_name, std::string_view app_id) {
    if (!is_shared_runtime(exe)) return std::string(exe);
    std::string name;
    // The sandbox id wins over the application name. Parentheses are dropped because
    // app_executable() finds the executable by " (" and the closing ")".
    for (unsigned char c : app_id.empty() ? app_name : app_id)
        if (c >= 0x20 && c != 0x7f && c != '/' && c != '\\' && c != ':' && c != '(' && c != ')')
            name += static_cast<char>(std::tolower(c));
    while (!name.empty() && name.back() == ' ') name.pop_back();
    while (!name.empty() && name.front() == ' ') name.erase(name.begin());
    // Wine's loaders play for the Windows program they run, and its streams name it
    // ("Hollow.exe"): that program is the app, as the built-in tables list Windows programs.
    const std::string_view base = runtime_base(exe);
    // This comes before the comparison with the runtime's own name, so a Windows program gets its
    // plain name: "wine64-preloader" with "Hollow.exe" gives "hollow.exe".
    if (listed(kWineLoaders, exe_name_of_path(base)) && name.size() > 4 && name.ends_with(".exe")) return name;
    const std::string own = letters_of(base);
    // Containment is tested both ways: "Google Chrome" becomes "googlechrome", which contains
    // "chrome", so the executable alone is returned. "calibre" and "python" share nothing, which
    // leads to "python3 (calibre)".
    const std::string said = letters_of(name);
    // The runtime's own name ("Firefox", "python3.11", "Google Chrome") is the app itself.
    if (said.empty() || said.find(own) != std::string::npos || own.find(said) != std::string::npos)
        return std::string(exe);
    std::string out = fmt::format("{} ({})", exe, name);
    // The cut keeps 127 bytes and puts the parenthesis back, since app_executable() needs it at
    // the end.
    if (out.size() > 128) out = out.substr(0, 127) + ")";
    return out;
}

std::string_view app_executable(std::string_view identity) {
    const auto open = identity.find(" (");
    if (open == std::string_view::npos || !identity.ends_with(')')) return identity;
    const std::string_view exe = identity.substr(0, open);
    // "game (beta)" stays whole because "game" is no shared runtime. The result is a view into the
    // caller's text and must not outlive it.
    return is_shared_runtime(exe) ? exe : identity;
}

std::string endpoint_id_of_interface_path(std::string_view path, Flow flow) {
    if (path.size() > 16 && path.starts_with(kDeviceInterfacePrefix)) path.remove_prefix(kDeviceInterfacePrefix.size());
    const auto suffix = flow == Flow::Render ? kRenderInterfaceSuffix : kCaptureInterfaceSuffix;
    // Prefix and suffix are removed independently, so a bare endpoint id passes through unchanged,
    // and the other flow's suffix is left on.
    if (path.size() > 38 && path.ends_with(suffix)) path.remove_suffix(suffix.size());
    return std::string(path);
}

namespace {

// Calls that can report an error give the stored reason, without a code in its description. The
// process queries cannot, so they answer with nothing, while own_pid() still tells the real
// process id.
class UnavailableAudio final : public AudioSystem {
public:
    explicit UnavailableAudio(std::string reason) : reason_(std::move(reason)) {}
    AudioResult<std::shared_ptr<DeviceEnumerator>> create_enumerator() override { return no(); }
    AudioResult<std::shared_ptr<AudioEvent>> create_event() override { return no(); }
    AudioResult<std::shared_ptr<AppEndpointPolicy>> app_endpoint_policy() override { return no(); }
    AudioResult<std::shared_ptr<SystemEndpointPolicy>> system_endpoint_policy() override { return no(); }
    AudioResult<std::unique_ptr<AudioClient>> activate_process_loopback(std::uint32_t, bool) override {
        return no();
    }
    std::optional<std::string> process_image_path(std::uint32_t) override { return std::nullopt; }
    std::vector<ProcessEntry> process_snapshot() override { return {}; }
    std::uint32_t own_pid() override { return static_cast<std::uint32_t>(::getpid()); }

private:
    std::unexpected<AudioError> no() const { return audio_fail_in_words(audio_code::NotImplemented, reason_); }
    std::string reason_;
};

}  // namespace

std::shared_ptr<AudioSystem> make_unavailable_audio(std::string reason) {
    return std::make_shared<UnavailableAudio>(std::move(reason));
}

Subscription DeviceListenerSet::add(DeviceListener listener) {
    std::uint64_t key;
    {
        std::lock_guard g(m_);
        key = next_++;
        listeners_.emplace(key, std::move(listener));
    }
    // A weak pointer lets the subscription outlive the set without keeping it alive. The set must
    // be owned by a shared_ptr: otherwise this pointer is empty and the listener is never
    // unregistered.
    std::weak_ptr<DeviceListenerSet> weak = weak_from_this();
    return Subscription([weak, key] {
        if (auto set = weak.lock()) {
            std::lock_guard g(set->m_);
            set->listeners_.erase(key);
        }
    });
}

void DeviceListenerSet::notify(const std::vector<DeviceNotification>& notifications) {
    if (notifications.empty()) return;
    // Copies are called after the lock is released, because add() and the release function take
    // the same non-recursive mutex. A listener unregistered during this call can therefore still
    // be called from the copy, so what it captured must stand that.
    std::vector<DeviceListener> ls;
    {
        std::lock_guard g(m_);
        for (auto& [k, l] : listeners_) ls.push_back(l);
    }
    for (const auto& n : notifications)
        for (auto& l : ls) l(n);
    // The pollers look after the listeners, so they see what the listeners made of it.
    audio_changes().bump();
}

}  // namespace bnk::platform
