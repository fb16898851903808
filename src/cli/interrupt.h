// Ctrl+C for the commands: the first one asks for a stop (the handler given runs, then the
// command winds down), a second one ends the program at once. One implementation per platform:
// a POSIX signal handler, a Windows console control handler.
#pragma once

namespace cli {

// Runs when the first Ctrl+C arrives: on POSIX inside a signal handler (async-signal-safe calls
// only), on Windows on a thread of the system's.
using InterruptHandler = void (*)() noexcept;

// Installs the handler until remove_interrupt_handler; throws nothing.
void install_interrupt_handler(InterruptHandler on_first_interrupt);
// Puts the system's default action back.
void remove_interrupt_handler();

// The exit status of a command that a Ctrl+C stopped (128 + SIGINT, as shells report it).
inline constexpr int INTERRUPTED_STATUS = 130;

}  // namespace cli
