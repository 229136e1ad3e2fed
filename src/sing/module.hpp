#pragma once
// Sing mode's place in the running program: the SingSession made at start-up over the
// running modules, the "bnk-sing" thread started by the setup hook with the event sink,
// and the stop at exit.
#include <memory>

#include "sing/session.hpp"

namespace bnk::shell {
class App;
}

namespace bnk::sing {

class SingRecorder;

// The recorder thread of the process, kept with the app's states.
struct SingModule {
    std::shared_ptr<SingSession> session;
    std::shared_ptr<SingRecorder> recorder;
};

// The links over the app's modules, each looked up when used.
SingLinks app_links(shell::App& app);
// Start-up: the session registered with the app (no thread yet).
void start_module(shell::App& app);
// The setup hook: the event sink, the status mirror's summary, then "bnk-sing".
void start_thread(shell::App& app);
// The file of borrowed values kept for a start after a crash (in the data folder).
inline constexpr std::string_view kPutBackFile = "sing-putback.json";
// Exit: the player stops and every value Sing mode borrowed is put back.
void put_back_at_exit(shell::App& app);
// Exit: the thread and any finishing and playback thread joined, an open take's taps closed.
void stop_module(shell::App& app);

}  // namespace bnk::sing
