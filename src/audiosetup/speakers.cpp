/*
 * Moves the system default output to a virtual speakers endpoint and back again, working from a
 * snapshot of the devices, the current default and a journal on disk. build_speakers_context
 * gathers the snapshot, decide_speakers_default turns it into an action without changing anything,
 * and execute_speakers_default carries that action out. Switching writes the journal first and the
 * roles second; putting back does it the other way round, so a process that dies between the two
 * steps leaves `switched` true. An atomic flag copies `switched` for callers that do not read the
 * file, and a mutex guards a weak pointer to the audio system.
 */
#include "audiosetup/speakers.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <mutex>

#include "platform/devices.hpp"
#include "platform/device_names.hpp"
#include "log/log.hpp"
#include "engine/output/cells.hpp"
#include "json/reader_record.hpp"
#include "platform/audio.hpp"
#include "settings_files/lenient.hpp"
#include "settings_files/files.hpp"
#include "settings/mod.hpp"
#include "settings_files/paths.hpp"
#include "soundboard/library.hpp"

namespace bnk::audiosetup {

namespace bj = bnk::json;

namespace {

// False until a journal is loaded or written in this process, even if the file on disk says true.
std::atomic<bool> g_switched{false};
std::mutex g_audio_m;
// Weak, so this global does not keep the audio system alive. Assigning and locking the same
// weak_ptr from two threads is a data race, hence the mutex around both.
std::weak_ptr<platform::AudioSystem> g_audio;

}  // namespace

const bj::RecordDesc<Journal>& record_descriptor(std::type_identity<Journal>) {
    static const bj::FieldDesc<Journal> fields[] = {
        bj::field<&Journal::switched>("switched", bj::Presence::Defaulted),
        bj::field<&Journal::speakersId>("speakersId", bj::Presence::Defaulted),
        bj::field<&Journal::backId>("backId", bj::Presence::Defaulted),
        bj::field<&Journal::backName>("backName", bj::Presence::Defaulted),
        bj::field<&Journal::previousId>("previousId", bj::Presence::Defaulted),
        bj::field<&Journal::previousName>("previousName", bj::Presence::Defaulted),
        bj::field<&Journal::at>("at", bj::Presence::Defaulted),
    };
    // The text states 7 elements, matching the seven fields above; a new journal field has to be
    // added to the list and counted here.
    static const bj::RecordDesc<Journal> desc{"struct Journal", "struct Journal with 7 elements",
                                              [] { return Journal{}; }, fields};
    return desc;
}

bool speakers_switched() { return g_switched.load(); }

void set_speakers_audio(std::shared_ptr<platform::AudioSystem> audio) {
    std::lock_guard g(g_audio_m);
    g_audio = audio;
}

std::shared_ptr<platform::AudioSystem> speakers_audio() {
    std::lock_guard g(g_audio_m);
    // Gives null once the last owner has let the audio system go, so callers must test the result.
    return g_audio.lock();
}

std::optional<std::filesystem::path> speakers_journal_path() {
    auto dir = settings::app_data_dir();
    if (!dir) return std::nullopt;
    return *dir / kSpeakersJournalFile;
}

// A reader error and a thrown exception both end in the default journal. Unlike
// read_speakers_journal this works on text alone and sets no file aside.
Journal parse_speakers_journal(std::string_view text) {
    try {
        auto r = bj::read_text_document<Journal>(
            text, [](bj::TextReader& rd) { return bj::read_record_text(rd, bj::descriptor_of<Journal>()); });
        if (r) return *r;
    } catch (const std::exception&) {
    }
    return Journal{};
}

Journal read_speakers_journal(const std::filesystem::path& path) {
    auto bytes = settings::read_file_bytes(path);
    // A file that cannot be read gives the default journal and stays where it is. One refused for
    // its size goes on, with the error text as the refusal, and is set aside below.
    if (!bytes && !settings::is_too_large(bytes.error())) return Journal{};
    std::string refusal = bytes ? std::string() : bytes.error();
    if (bytes) {
        try {
            auto r = bj::read_text_document<Journal>(
                *bytes, [](bj::TextReader& rd) { return bj::read_record_text(rd, bj::descriptor_of<Journal>()); });
            // A good record leaves here, so whatever gets past this block has been refused and
            // carries its reason in `refusal`.
            if (r) return *r;
            refusal = r.error().text();
        } catch (const std::exception& e) {
            refusal = e.what();
        }
    }
    // A damaged journal switches nothing back: it is set aside once, with a word.
    settings::set_aside_refused_file(path, refusal);
    return Journal{};
}

std::string speakers_journal_text(const Journal& j) { return bj::record_text(j, bj::Layout::Pretty, 256); }

Journal load_speakers_journal() {
    auto path = speakers_journal_path();
    if (!path) {
        // Without a data folder there is no journal, so the flag is cleared to agree with the
        // default journal returned.
        g_switched.store(false);
        return Journal{};
    }
    Journal j = read_speakers_journal(*path);
    g_switched.store(j.switched);
    return j;
}

Status write_speakers_journal(const std::filesystem::path& path, const Journal& journal) {
    auto s = settings::write_json_text_atomically(path, speakers_journal_text(journal));
    if (!s) return s;
    g_switched.store(journal.switched);
    return {};
}

std::optional<std::string> current_default_output(platform::AudioSystem& audio) {
    auto en = audio.create_enumerator();
    // No enumerator gives the same empty answer as no known default; decide_speakers_default then
    // takes the speakers not to be the default.
    if (!en) return std::nullopt;
    return platform::default_endpoint_id(**en, platform::Role::Console);
}

SpeakersContext build_speakers_context(platform::AudioSystem& audio, bool want, bool active, bool exiting) {
    SpeakersContext c;
    c.want = want;
    c.active = active;
    c.exiting = exiting;
    auto list = platform::enumerate_audio_devices(audio);
    // A failed enumeration counts as an empty list: render_ids stays empty and there is no
    // automatic fallback, but the context is still returned.
    const std::vector<platform::DeviceEntry> devices = list ? std::move(*list) : std::vector<platform::DeviceEntry>{};
    for (const auto& d : devices)
        if (d.direction == "render") c.render_ids.push_back(d.id);
    if (auto sp = platform::find_virtual_speakers_endpoint(devices, engine::output::anticheat_safe_mode_active.load())) {
        c.speakers_id = sp->id;
        c.speakers_name = sp->name;
    }
    std::optional<platform::RememberedDevice> listen;
    if (auto l = settings::current_listen_device()) listen = platform::RememberedDevice{l->id, l->name};
    if (auto chosen = platform::find_output_device_by_name(listen, devices)) {
        c.chosen_id = chosen->id;
        c.chosen_name = chosen->name;
    }
    // Finds the first real render device, optionally just among those marked default. The pointer
    // refers into `devices`, so the id and name are copied into the context before that list goes
    // away.
    auto pick = [&](bool need_default) -> const platform::DeviceEntry* {
        for (const auto& d : devices)
            if (d.direction == "render" && (!need_default || d.is_default) && platform::is_real_output(d.name)) return &d;
        return nullptr;
    };
    // The current default is preferred, then the first real output. With real outputs A and B, B
    // being the default, this gives B; if neither is the default, it gives A.
    const platform::DeviceEntry* automatic = pick(true);
    if (!automatic) automatic = pick(false);
    if (automatic) {
        c.automatic_id = automatic->id;
        c.automatic_name = automatic->name;
    }
    return c;
}

SpeakersDefaultAction decide_speakers_default(const SpeakersContext& ctx, const std::optional<std::string>& current,
                                              const Journal& journal) {
    // When the speakers endpoint is gone from the device list, the id in the journal stands in for
    // it, provided the journal says switched. With no speakers_id, a switched journal holding "S"
    // and a current default of "S", this is true. An unknown current default makes it false.
    const bool speakers_default = ctx.speakers_id ? (current && *current == *ctx.speakers_id)
                                                  : (journal.switched && current && *current == journal.speakersId);
    auto is_render = [&](const std::string& id) {
        return std::find(ctx.render_ids.begin(), ctx.render_ids.end(), id) != ctx.render_ids.end();
    };
    // Tries the saved headphones, the journal's back device, the earlier default and the automatic
    // output, in that order. Journal ids count while they are still among the render ids: if
    // backId "A" is unplugged and previousId "B" is present, the answer is B. With no candidate
    // left, nothing is done.
    auto put_back = [&]() -> SpeakersDefaultAction {
        if (ctx.chosen_id) return PutBack{*ctx.chosen_id, ctx.chosen_name};
        if (!journal.backId.empty() && is_render(journal.backId)) return PutBack{journal.backId, journal.backName};
        // put_back runs when the speakers are the default, so an earlier id equal to the current
        // one would put the speakers back onto themselves.
        if (journal.previousId && is_render(*journal.previousId) && !(current && *current == *journal.previousId))
            return PutBack{*journal.previousId, journal.previousName.value_or("")};
        if (ctx.automatic_id) return PutBack{*ctx.automatic_id, ctx.automatic_name};
        return SpeakersNothing{};
    };
    if (ctx.active) {
        // Already the default and still wanted means nothing to do; not wanted or exiting means
        // put back. The explicit variant type gives both branches of the conditional the same
        // type.
        if (speakers_default) return (!ctx.want || ctx.exiting) ? put_back() : SpeakersDefaultAction{SpeakersNothing{}};
        if (ctx.want && !ctx.exiting && ctx.speakers_id) return MakeSpeakersDefault{};
        return SpeakersNothing{};
    }
    // An inactive chain can lead to a put-back but not to a switch.
    return speakers_default ? put_back() : SpeakersDefaultAction{SpeakersNothing{}};
}

Status set_default_output(platform::AudioSystem& audio, std::string_view id, std::string_view name) {
    auto policy = audio.system_endpoint_policy();
    // Two failures meet here: an error result, which is described, and a successful result holding
    // a null interface, which has no error to describe.
    if (!policy || !*policy)
        return fail(fmt::format("The sound system refused the default-device change: {}",
                                policy ? std::string("no interface") : policy.error().describe()));
    static constexpr std::pair<platform::Role, std::string_view> kRoles[] = {
        {platform::Role::Console, "default"},
        {platform::Role::Multimedia, "multimedia"},
        {platform::Role::Communications, "communications"},
    };
    // The roles change in turn and the first refusal ends the loop, with the roles before it
    // already moved. A refusal at "multimedia" leaves the console role on the new endpoint.
    for (const auto& [role, word] : kRoles) {
        if (auto s = (*policy)->set_default_endpoint(id, role); !s)
            return fail(fmt::format("Could not make \"{}\" the {} output: {}", name, word, s.error().describe()));
    }
    return {};
}

Result<std::optional<std::string>> execute_speakers_default(platform::AudioSystem& audio, const SpeakersContext& ctx,
                                                            const SpeakersDefaultAction& action,
                                                            const std::optional<std::filesystem::path>& journal_path,
                                                            const std::string& at) {
    if (std::holds_alternative<SpeakersNothing>(action)) return std::optional<std::string>{};
    if (std::holds_alternative<MakeSpeakersDefault>(action)) {
        if (!ctx.speakers_id) return std::optional<std::string>{};
        Journal j = journal_path ? read_speakers_journal(*journal_path) : Journal{};
        // An earlier default already in the journal is kept, so switching again does not replace
        // it.
        if (!j.previousId) {
            auto current = current_default_output(audio);
            // Skipped when the speakers are the default already, so that their own id is not
            // recorded as the device to go back to.
            if (current && *current != *ctx.speakers_id) {
                j.previousId = *current;
                if (auto list = platform::enumerate_audio_devices(audio)) {
                    auto it = std::find_if(list->begin(), list->end(), [&](const platform::DeviceEntry& d) { return d.id == *current; });
                    // The name is a best effort: an id missing from the list is stored without
                    // one, and put_back then uses an empty name.
                    if (it != list->end()) j.previousName = it->name;
                }
            }
        }
        // With no headphones found, the back device from the existing journal stays as it was.
        if (ctx.chosen_id) {
            j.backId = *ctx.chosen_id;
            j.backName = ctx.chosen_name;
        }
        j.switched = true;
        j.speakersId = *ctx.speakers_id;
        j.at = at;
        // The journal goes first: if it cannot be written the default output is left alone, so
        // there is no switch without a record of how to undo it.
        if (journal_path)
            if (auto s = write_speakers_journal(*journal_path, j); !s) return fail(s.error());
        if (auto s = set_default_output(audio, *ctx.speakers_id, ctx.speakers_name); !s) return fail(s.error());
        return std::optional<std::string>(
            "Brannock Speakers is the system default output: apps play through Brannock into your headphones.");
    }
    // The other two alternatives have returned above, so std::get cannot throw here.
    const auto& back = std::get<PutBack>(action);
    // The output moves before the journal changes. If the move fails, the journal still says
    // switched and a later restore can use its ids.
    if (auto s = set_default_output(audio, back.id, back.name); !s) return fail(s.error());
    if (journal_path) {
        // Read again so that the back and previous devices survive; `switched` and `at` are the
        // fields that change.
        Journal j = read_speakers_journal(*journal_path);
        j.switched = false;
        j.at = at;
        if (auto s = write_speakers_journal(*journal_path, j); !s) return fail(s.error());
    }
    return std::optional<std::string>(fmt::format("The system default output is \"{}\" again, so you keep hearing your apps.",
                                                  platform::virtual_device_display_name(back.name)));
}

std::optional<std::string> restore_speakers_default(platform::AudioSystem& audio) {
    const Journal journal = load_speakers_journal();
    // With want, active and exiting all false, the decision can only be a put-back or nothing, so
    // this function cannot make the speakers the default.
    const SpeakersContext ctx = build_speakers_context(audio, false, false, false);
    const auto current = current_default_output(audio);
    const auto action = decide_speakers_default(ctx, current, journal);
    auto r = execute_speakers_default(audio, ctx, action, speakers_journal_path(), soundboard::now_utc_parts());
    if (!r) {
        log::warn(kSpeakersLog, "audio setup: could not put the default output back: {}", r.error());
        return std::nullopt;
    }
    return *r;
}

std::optional<std::string> restore_speakers_default() {
    auto audio = speakers_audio();
    if (!audio) return std::nullopt;
    return restore_speakers_default(*audio);
}

}  // namespace bnk::audiosetup
