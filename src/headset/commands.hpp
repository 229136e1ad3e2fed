#pragma once
// The headset commands of the front-end: the last report, a check now, and the fix that
// moves the user to another microphone.
#include <string>
#include <string_view>

#include "result.hpp"
#include "shell/command_entry.hpp"

namespace bnk::shell {
class App;
class InvokeRequest;
}  // namespace bnk::shell

namespace bnk::headset {

class HeadsetShared;

// The fix "useOtherMic:" + headset key: {"message", "report"} as JSON text, or the
// sentence saying why nothing was changed.
Result<std::string> headset_fix_apply(HeadsetShared& shared, std::string_view target);
// The latest report, or a check when there is none yet (JSON text).
std::string headset_state_json(HeadsetShared& shared);

void headset_state(shell::App& app, shell::InvokeRequest&& req);
void headset_check(shell::App& app, shell::InvokeRequest&& req);
void headset_fix(shell::App& app, shell::InvokeRequest&& req);

// This module's commands, as the front-end's command table lists them.
inline constexpr shell::CommandEntry kCommands[] = {
    {"headset_state", headset_state},
    {"headset_check", headset_check},
    {"headset_fix", headset_fix},
};

}  // namespace bnk::headset
