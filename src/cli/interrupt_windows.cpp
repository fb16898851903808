#include "cli/interrupt.h"

#include <windows.h>

#include <atomic>

namespace cli {

namespace {

std::atomic<InterruptHandler> installed_handler{nullptr};
std::atomic<bool> first_seen{false};

// Runs on a thread the system starts for the event. TRUE: handled, the program goes on; FALSE:
// the next handler, finally the default one, which ends the program.
BOOL WINAPI on_console_event(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT)
        return FALSE;
    if (first_seen.exchange(true))
        return FALSE;
    if (const InterruptHandler handler = installed_handler.load())
        handler();
    return TRUE;
}

}  // namespace

void install_interrupt_handler(InterruptHandler on_first_interrupt) {
    installed_handler.store(on_first_interrupt);
    first_seen.store(false);
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

void remove_interrupt_handler() {
    SetConsoleCtrlHandler(on_console_event, FALSE);
    installed_handler.store(nullptr);
}

}  // namespace cli
