#pragma once
// Brannock Speakers as the system default output: the journal speakers-default.json
// written before every switch (the switch outlives the process), the process-wide
// switched flag the crash path reads, the decision to switch, put back or leave alone,
// the switch itself for the three roles, and the put-back that needs no module state
// (start-up, clean-up, crash).
#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "result.hpp"

namespace bnk::platform {
class AudioSystem;
}

namespace bnk::audiosetup {

inline constexpr std::string_view kSpeakersLog = "brannock_lib::audiosetup::speakers";
inline constexpr std::string_view kSpeakersJournalFile = "speakers-default.json";

struct Journal {
    bool switched = false;
    std::string speakersId;
    std::string backId;
    std::string backName;
    std::optional<std::string> previousId;
    std::optional<std::string> previousName;
    std::string at;
    bool operator==(const Journal&) const = default;
};

// Mirrors the journal's `switched`: set by every load and every successful write.
bool speakers_switched();

// The machine whose default output the no-context operations change (set at start-up).
void set_speakers_audio(std::shared_ptr<platform::AudioSystem> audio);
std::shared_ptr<platform::AudioSystem> speakers_audio();

std::optional<std::filesystem::path> speakers_journal_path();
// Never fails: anything that does not read as the record gives the default journal.
Journal read_speakers_journal(const std::filesystem::path& path);
Journal parse_speakers_journal(std::string_view text);
std::string speakers_journal_text(const Journal& j);
// Loads the journal of the application-data folder and refreshes the switched flag.
Journal load_speakers_journal();
// The system's error text on failure; the switched flag follows only a written journal.
Status write_speakers_journal(const std::filesystem::path& path, const Journal& journal);

struct SpeakersContext {
    std::string speakers_name;
    std::vector<std::string> render_ids;
    std::optional<std::string> speakers_id;
    std::optional<std::string> chosen_id;
    std::string chosen_name;
    std::optional<std::string> automatic_id;
    std::string automatic_name;
    bool want = false;
    bool active = false;
    bool exiting = false;
};

struct SpeakersNothing {
    bool operator==(const SpeakersNothing&) const = default;
};
struct MakeSpeakersDefault {
    bool operator==(const MakeSpeakersDefault&) const = default;
};
struct PutBack {
    std::string id;
    std::string name;
    bool operator==(const PutBack&) const = default;
};
using SpeakersDefaultAction = std::variant<SpeakersNothing, MakeSpeakersDefault, PutBack>;

SpeakersContext build_speakers_context(platform::AudioSystem& audio, bool want, bool active, bool exiting);
std::optional<std::string> current_default_output(platform::AudioSystem& audio);
SpeakersDefaultAction decide_speakers_default(const SpeakersContext& ctx, const std::optional<std::string>& current,
                                              const Journal& journal);
// The message of what was done (none for Nothing) or the error text.
Result<std::optional<std::string>> execute_speakers_default(platform::AudioSystem& audio, const SpeakersContext& ctx,
                                                            const SpeakersDefaultAction& action,
                                                            const std::optional<std::filesystem::path>& journal_path,
                                                            const std::string& at);
// The endpoint becomes the default output of the console, multimedia and communications roles.
Status set_default_output(platform::AudioSystem& audio, std::string_view id, std::string_view name);

// Puts the default output back when Brannock Speakers is the default; failures are
// logged and give no message.
std::optional<std::string> restore_speakers_default(platform::AudioSystem& audio);
// The same on the machine of set_speakers_audio (no message without one).
std::optional<std::string> restore_speakers_default();

}  // namespace bnk::audiosetup
