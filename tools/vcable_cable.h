// The cable itself: two ends, two paced directions, the null-modem wiring of
// the modem lines and the fault schedule, driven by one ppoll loop.
//
// set_up() opens both ends and prints their ready lines; run() carries until
// the ends have gone or a stop is asked for and then prints each direction's
// figures. The destructor closes every descriptor and removes pty links, so
// every way out of the program leaves no port or pty behind.
#pragma once

#include <signal.h>

#include <memory>
#include <string>

#include "tools/vcable_config.h"

namespace vcable {

// Set by signal handlers and looked at by the loop.
struct SignalFlags {
    volatile sig_atomic_t stop = 0;    // SIGINT or SIGTERM: finish now
    volatile sig_atomic_t report = 0;  // SIGUSR1: print the running figures
};

class Cable {
public:
    explicit Cable(const CableConfig& config);
    ~Cable();
    Cable(const Cable&) = delete;
    Cable& operator=(const Cable&) = delete;

    // Opens both ends; on failure returns false with a one-line reason.
    bool set_up(std::string& error);
    // Carries until done. The signals that set `flags` must be blocked
    // outside ppoll, which waits with `wait_mask` in force so that they wake it.
    void run(SignalFlags& flags, const sigset_t& wait_mask);

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace vcable
