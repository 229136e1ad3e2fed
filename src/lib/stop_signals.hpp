#pragma once
// SIGINT and SIGTERM end the program through its shutdown steps. Their handler only
// writes the signal's number to a pipe, so it holds on whichever thread the kernel
// picks (also threads that libraries started before main, with any signal mask).
namespace bnk::lib {

// Installs the handler (once) and unblocks both signals on the calling thread.
// Async-signal-safe enough to run from a constructor before main.
void install_stop_signals() noexcept;

// Gives both signals back their default action; a signal that already came is raised
// again, so a windowless mode ends as it would have without the handler.
void restore_default_stop_signals() noexcept;

// Blocks until a stop signal came (returns its number) or wake_stop_waiter() was
// called (returns 0).
int wait_for_stop_signal() noexcept;
void wake_stop_waiter() noexcept;

}  // namespace bnk::lib
