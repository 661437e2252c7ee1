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

volatile sig_atomic_t stop_requested = 0;

void on_stop_signal(int) {
    stop_requested = 1;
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
    // SIGINT and SIGTERM are blocked except while the loop waits in ppoll, so
    // a stop is seen at once and never lands between a check and the wait.
    struct sigaction action = {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    sigset_t stop_signals, wait_mask;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    sigprocmask(SIG_BLOCK, &stop_signals, &wait_mask);
    sigdelset(&wait_mask, SIGINT);
    sigdelset(&wait_mask, SIGTERM);

    vcable::Cable cable(*parsed.config);
    std::string error;
    if (!cable.set_up(error)) {
        std::fprintf(stderr, "vcable: %s\n", error.c_str());
        return 1;
    }
    cable.run(stop_requested, wait_mask);
    return 0;
}
