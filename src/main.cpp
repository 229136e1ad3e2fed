#include "lib/entry.hpp"
#include "lib/stop_signals.hpp"
#include "platform/own_program.hpp"

// A stop signal in the first moments, before main, is kept for the run to handle; one
// that came while the launcher held it back is taken here. The launcher's path leaves
// the environment before any child can inherit it.
__attribute__((constructor(101))) static void catch_stop_signals_early() {
    bnk::lib::install_stop_signals();
    (void)bnk::platform::start_program();
}

int main(int argc, char** argv) { bnk::lib::run(argc, argv); }
