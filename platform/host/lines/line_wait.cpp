/*
 * Waits on descriptors in slices while a cancel check is set, so that the check is asked before
 * each one.
 */
#include "platform/host/lines/line_wait.h"

#include <cerrno>
#include <chrono>

namespace vpc {

namespace {

LineWaitCheck wait_check = nullptr;
constexpr int check_interval_ms = 100;

}  // namespace

void set_line_wait_check(LineWaitCheck check) {
    wait_check = check;
}

bool line_wait_cancelled() {
    return wait_check != nullptr && wait_check();
}

int poll_unless_cancelled(pollfd* fds, nfds_t count, int timeout_ms) {
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    for (;;) {
        if (line_wait_cancelled()) {
            return -2;
        }
        int slice = check_interval_ms;
        if (timeout_ms >= 0) {
            const auto spent =
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
            const int left = timeout_ms - static_cast<int>(spent);
            if (left <= 0) {
                return 0;
            }
            // With a check set, a timeout of 250 ms runs as slices of about 100, 100 and 50.
            slice = left < slice ? left : slice;
        }
        const int ready = poll(fds, count, wait_check != nullptr ? slice : timeout_ms);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        // With a check set, zero means only that a slice ran out, so the loop goes round; without
        // one, poll had the caller's timeout and zero is final.
        if (ready != 0 || wait_check == nullptr) {
            return ready;
        }
    }
}

}  // namespace vpc
