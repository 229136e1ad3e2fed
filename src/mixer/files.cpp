/*
 * Reads, writes and repairs mixer.json and channels.json, and gives the paths of the mixer's
 * files. Descriptors drive reading and writing; both app maps use a codec of their own that
 * settles names meaning the same app. Channels loaded from disk are normalised before they are
 * returned, while the strict reader and the savers do no such repair. Saves end in
 * write_mixer_file, which the ducking config uses too.
 */
#include "mixer/files.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

#include "mixer/read.hpp"
#include "json/writer.hpp"
#include "settings_files/files.hpp"
#include "settings_files/paths.hpp"

namespace bnk::mixer {

namespace {

using nlohmann::json;
namespace bj = bnk::json;

const bj::RecordDesc<MixerConfig>& mixer_config_desc();

}  // namespace

// Only the id must be present; the other members fall back to those of a fresh Channel. The
// element count in the text has to follow the table.
const bj::RecordDesc<Channel>& record_descriptor(std::type_identity<Channel>) {
    static const bj::FieldDesc<Channel> fields[] = {
        bj::field<&Channel::id>("id", bj::Presence::Required),
        bj::field<&Channel::volume>("volume", bj::Presence::Defaulted),
        bj::field<&Channel::mute>("mute", bj::Presence::Defaulted),
        bj::field<&Channel::output>("output", bj::Presence::Defaulted),
    };
    static const bj::RecordDesc<Channel> desc{"struct Channel", "struct Channel with 4 elements",
                                              [] { return Channel{}; }, fields};
    return desc;
}

const bj::RecordDesc<AppAssign>& record_descriptor(std::type_identity<AppAssign>) {
    static const bj::FieldDesc<AppAssign> fields[] = {
        bj::field<&AppAssign::channel>("channel", bj::Presence::Defaulted),
        bj::field<&AppAssign::trim>("trim", bj::Presence::Defaulted),
        bj::field<&AppAssign::mute>("mute", bj::Presence::Defaulted),
    };
    static const bj::RecordDesc<AppAssign> desc{"struct AppAssign", "struct AppAssign with 3 elements",
                                                [] { return AppAssign{}; }, fields};
    return desc;
}

const bj::RecordDesc<AppPlayback>& record_descriptor(std::type_identity<AppPlayback>) {
    static const bj::FieldDesc<AppPlayback> fields[] = {
        bj::field<&AppPlayback::volume>("volume", bj::Presence::Defaulted),
        bj::field<&AppPlayback::output>("output", bj::Presence::Defaulted),
    };
    static const bj::RecordDesc<AppPlayback> desc{"struct AppPlayback", "struct AppPlayback with 2 elements",
                                                  [] { return AppPlayback{}; }, fields};
    return desc;
}

namespace {

// The apps map reads first-wins: "spotify" and "spotify.exe" are one app, and the first
// of them in the value's key order keeps its assignment.
template <class T>
struct FirstAppWins;

// Passed as a template to the member helpers below; with the primary template left undefined,
// using it on anything but an AppMap fails to compile.
template <class T>
struct FirstAppWins<AppMap<T>> {
    static bj::ReadResult<AppMap<T>> value(const json& v) {
        if (!v.is_object()) return std::unexpected(bj::ReadError(bj::invalid_type(bj::describe_value(v), "a map")));
        AppMap<T> out;
        // nlohmann objects iterate in sorted key order, so "spotify" comes before "spotify.exe"
        // whatever the file's order. One bad entry fails the whole map.
        for (auto e = v.begin(); e != v.end(); ++e) {
            auto a = bj::read_record_value(e.value(), bj::descriptor_of<T>());
            if (!a) return std::unexpected(std::move(a.error()));
            // emplace keeps an entry that is already there, which is what makes the first win;
            // assigning would let the last one win.
            out.emplace(e.key(), std::move(*a));
        }
        return out;
    }
    // Goes through a tree so that text follows the same sorted order as value: a file listing
    // "spotify.exe" first still keeps "spotify".
    static bj::ReadResult<AppMap<T>> text(bj::TextReader& r) {
        auto v = bj::Codec<json>::text(r);
        if (!v) return std::unexpected(std::move(v.error()));
        return value(*v);
    }
    template <class W>
    static void write(W& w, const AppMap<T>& apps) {
        w.begin_object();
        for (const auto& [exe, a] : apps) {
            w.key(exe);
            bj::Codec<T>::write(w, a);
        }
        w.end_object();
    }
};

// Not a record_descriptor overload, so each use has to pass it explicitly.
const bj::RecordDesc<MixerConfig>& mixer_config_desc() {
    constexpr auto apps = &MixerConfig::apps;
    // apps is spelled out because it needs FirstAppWins; the four pointers are the text reader,
    // the tree reader and the two writers, all going through that codec.
    static const bj::FieldDesc<MixerConfig> fields[] = {
        bj::field<&MixerConfig::output>("output", bj::Presence::Defaulted),
        bj::field<&MixerConfig::pinned>("pinned", bj::Presence::Defaulted),
        {"apps", bj::Presence::Defaulted, &bj::read_member_text<apps, FirstAppWins>,
         &bj::read_member_value<apps, FirstAppWins>, &bj::write_member<apps, bj::Writer, FirstAppWins>,
         &bj::write_member<apps, bj::TreeWriter, FirstAppWins>},
    };
    static const bj::RecordDesc<MixerConfig> desc{"struct MixerConfig", "struct MixerConfig with 3 elements",
                                                  [] { return MixerConfig{}; }, fields};
    return desc;
}

}  // namespace

// Starts from default_channels(), not an empty ChannelsConfig, so a file without "channels" gets
// the full set.
const bj::RecordDesc<ChannelsConfig>& record_descriptor(std::type_identity<ChannelsConfig>) {
    constexpr auto apps = &ChannelsConfig::apps;
    static const bj::FieldDesc<ChannelsConfig> fields[] = {
        bj::field<&ChannelsConfig::channels>("channels", bj::Presence::Defaulted),
        {"apps", bj::Presence::Defaulted, &bj::read_member_text<apps, FirstAppWins>,
         &bj::read_member_value<apps, FirstAppWins>, &bj::write_member<apps, bj::Writer, FirstAppWins>,
         &bj::write_member<apps, bj::TreeWriter, FirstAppWins>},
        bj::field<&ChannelsConfig::chatMix>("chatMix", bj::Presence::Defaulted),
    };
    static const bj::RecordDesc<ChannelsConfig> desc{"struct ChannelsConfig", "", [] { return default_channels(); },
                                                     fields, bj::Forms::ObjectOnly};
    return desc;
}

namespace {

// NaN would pass through std::clamp and infinity would become a bound; here both give the
// fallback. With bounds 0 and 1, 1.7 becomes 1.
float clamp_or(float v, float lo, float hi, float fallback) {
    if (!std::isfinite(v)) return fallback;
    return std::clamp(v, lo, hi);
}

}  // namespace

bool is_channel_id(std::string_view id) {
    return std::find(std::begin(kChannelIds), std::end(kChannelIds), id) != std::end(kChannelIds);
}

// The members are filled by position, here and in bare_mixer_paths, so both must follow the order
// of MixerPaths; two swapped paths would still compile.
Result<MixerPaths> mixer_config_paths() {
    auto dir = settings::app_data_dir();
    if (!dir) return fail(dir.error());
    return MixerPaths{*dir / "mixer.json", *dir / "ducking.json", *dir / "scenes", *dir / "ducking-restore.json",
                      *dir / "channels.json"};
}

// Relative names, resolved against the current directory when used.
MixerPaths bare_mixer_paths() {
    return MixerPaths{"mixer.json", "ducking.json", "scenes", "ducking-restore.json", "channels.json"};
}

std::vector<Channel> default_channels_config() {
    std::vector<Channel> out;
    for (std::string_view id : kChannelIds) out.push_back(Channel{std::string(id), 1.0f, false, std::nullopt});
    return out;
}

ChannelsConfig default_channels() { return ChannelsConfig{default_channels_config(), {}, 0.0f}; }

Result<MixerConfig> read_mixer_config(const json& v) { return from_read(bj::read_record_value(v, mixer_config_desc())); }

Result<ChannelsConfig> read_channels_config(const json& v) { return read_described<ChannelsConfig>(v); }

std::string mixer_config_text(const MixerConfig& c) { return bj::record_text(mixer_config_desc(), c, bj::Layout::Pretty, 256); }

std::string channels_config_text(const ChannelsConfig& c) { return bj::record_text(c, bj::Layout::Pretty, 512); }

void write_channels_config(bj::Writer& w, const ChannelsConfig& c) { bj::Codec<ChannelsConfig>::write(w, c); }
void write_channels_config(bj::TreeWriter& w, const ChannelsConfig& c) { bj::Codec<ChannelsConfig>::write(w, c); }

json channels_config_value(const ChannelsConfig& c) { return bj::record_tree(c); }

// Forgets each app's output but keeps its volume: an app with only an output is removed whole, one
// with volume 0.5 stays with just that. True means at least one output was set.
bool drop_kept_outputs(MixerConfig& c) {
    bool dropped = false;
    for (auto it = c.apps.begin(); it != c.apps.end();) {
        dropped |= it->second.output.has_value();
        it->second.output.reset();
        // erase returns the next element; stepping an erased iterator would be invalid.
        it = it->second.volume ? std::next(it) : c.apps.erase(it);
    }
    return dropped;
}

MixerConfig lenient_load_output_pins(const std::filesystem::path& path) { return settings::load_lenient<MixerConfig>(path); }

// Rebuilds the list from kChannelIds, which fixes its order: missing channels get defaults,
// unknown ids drop out, and the first of repeated ids counts.
void normalise_channels(ChannelsConfig& c) {
    std::vector<Channel> fixed;
    for (std::string_view id : kChannelIds) {
        auto it = std::find_if(c.channels.begin(), c.channels.end(), [&](const Channel& ch) { return ch.id == id; });
        Channel ch = it != c.channels.end() ? *it : Channel{std::string(id), 1.0f, false, std::nullopt};
        ch.volume = clamp_or(ch.volume, 0.0f, 1.0f, 1.0f);
        fixed.push_back(std::move(ch));
    }
    c.channels = std::move(fixed);
    // An app without a channel stays; one naming an unknown channel loses its whole entry, trim
    // and mute included.
    std::erase_if(c.apps, [](const auto& e) { return e.second.channel && !is_channel_id(*e.second.channel); });
    for (auto& [exe, a] : c.apps) a.trim = clamp_or(a.trim, 0.0f, 1.0f, 1.0f);
    c.chatMix = clamp_or(c.chatMix, -1.0f, 1.0f, 0.0f);
}

ChannelsConfig load_channels_config(const std::filesystem::path& path) {
    ChannelsConfig c = settings::load_lenient<ChannelsConfig>(path);
    normalise_channels(c);
    return c;
}

Status write_mixer_file(const std::filesystem::path& path, std::string_view text) {
    auto r = settings::write_json_text_atomically(path, text);
    if (r) return r;
    // The shared writer starts its sentences with a capital; the mixer's texts do not.
    std::string msg = std::move(r.error());
    // Only ASCII capitals change, as in "Cannot" to "cannot"; the empty test comes first because
    // msg[0] is read next.
    if (!msg.empty() && msg[0] >= 'A' && msg[0] <= 'Z') msg[0] = static_cast<char>(msg[0] - 'A' + 'a');
    return fail(std::move(msg));
}

Status save_mixer_config(const std::filesystem::path& path, const MixerConfig& c) {
    return write_mixer_file(path, mixer_config_text(c));
}

Status save_channels_file(const std::filesystem::path& path, const ChannelsConfig& c) {
    return write_mixer_file(path, channels_config_text(c));
}

// The keys are taken from the descriptor that reads the file, so the two cannot drift apart.
settings::RecordFile mixer_record_file() {
    return {"mixer.json", bj::field_keys(mixer_config_desc())};
}

settings::RecordFile channels_record_file() {
    return {"channels.json", bj::field_keys(bj::descriptor_of<ChannelsConfig>())};
}

}  // namespace bnk::mixer

// The descriptor sits in an unnamed namespace, so this has to be defined in the same source file.
nlohmann::json bnk::settings::JsonRecord<bnk::mixer::MixerConfig>::to_value(const bnk::mixer::MixerConfig& c) {
    return bnk::json::record_tree(bnk::mixer::mixer_config_desc(), c);
}

nlohmann::json bnk::settings::JsonRecord<bnk::mixer::ChannelsConfig>::to_value(const bnk::mixer::ChannelsConfig& c) {
    return bnk::mixer::channels_config_value(c);
}
