// vcable: a virtual null-modem cable between two TCP ports or pseudo-terminals.
// See usage_text() for what it does; this file only reads the command line,
// arranges the stop signals and hands over to the Cable.
#include <signal.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tools/vcable_cable.h"
#include "tools/vcable_config.h"

namespace {

vcable::SignalFlags signal_flags;

void on_signal(int number) {
    if (number == SIGUSR1) {
        signal_flags.report = 1;
    } else {
        signal_flags.stop = 1;
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    vcable::ParseResult parsed = vcable::parse_command_line(args);
    if (parsed.help) {
        std::fputs(vcable::usage_text().c_str(), stdout);
        return 0;
    }
    if (!parsed.config) {
        std::fprintf(stderr, "vcable: %s\n\n%s", parsed.error.c_str(),
                     vcable::usage_text().c_str());
        return 2;
    }

    // A peer that goes away mid-write shows up as EPIPE, handled where it happens.
    signal(SIGPIPE, SIG_IGN);
    // SIGINT, SIGTERM (stop) and SIGUSR1 (print the figures) are blocked
    // except while the loop waits in ppoll, so each is seen at once and never
    // lands between a check and the wait.
    const int handled[] = {SIGINT, SIGTERM, SIGUSR1};
    struct sigaction action = {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    sigset_t blocked, wait_mask;
    sigemptyset(&blocked);
    for (int number : handled) {
        sigaction(number, &action, nullptr);
        sigaddset(&blocked, number);
    }
    sigprocmask(SIG_BLOCK, &blocked, &wait_mask);
    for (int number : handled) {
        sigdelset(&wait_mask, number);
    }

    vcable::Cable cable(*parsed.config);
    std::string error;
    if (!cable.set_up(error)) {
        std::fprintf(stderr, "vcable: %s\n", error.c_str());
        return 1;
    }
    cable.run(signal_flags, wait_mask);
    return 0;
}
