#include "cli/interrupt.h"

#include <csignal>

namespace cli {

namespace {

// Static storage: the signal handler reads it and touches nothing that a return could destroy.
InterruptHandler installed_handler = nullptr;

extern "C" void on_signal(int) {
    if (installed_handler != nullptr)
        installed_handler();
}

}  // namespace

void install_interrupt_handler(InterruptHandler on_first_interrupt) {
    installed_handler = on_first_interrupt;
    // SA_RESETHAND puts the default action back after the first one: a second Ctrl+C ends the
    // program at once.
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND;
    sigaction(SIGINT, &action, nullptr);
}

void remove_interrupt_handler() {
    std::signal(SIGINT, SIG_DFL);
}

}  // namespace cli
