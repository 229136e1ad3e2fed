#pragma once
// One command of the front-end: its name and the handler of the module that owns it.
// Each module lists its own commands beside their handlers (`kCommands`); the program
// joins the lists when it is built. Light on purpose: every module's commands header
// includes it.
#include <string_view>

namespace bnk::shell {

class App;
class InvokeRequest;

using CommandHandler = void (*)(App&, InvokeRequest&&);

struct CommandEntry {
    std::string_view name;
    CommandHandler handler;
};

// The handler a module's list names for a command this build leaves out: it answers
// like a command whose state object was never registered, so the front-end sees a clear
// error, never a hang.
void not_built(App& app, InvokeRequest&& req);

}  // namespace bnk::shell
