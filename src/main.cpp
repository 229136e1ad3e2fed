#include "lib/entry.hpp"
#include "lib/stop_signals.hpp"

// A stop signal in the first moments, before main, is kept for the run to handle.
__attribute__((constructor(101))) static void catch_stop_signals_early() { bnk::lib::install_stop_signals(); }

int main(int argc, char** argv) { bnk::lib::run(argc, argv); }
