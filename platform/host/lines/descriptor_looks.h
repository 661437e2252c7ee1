// When a device or socket line reads its descriptor: at once when the
// caller saw it readable, otherwise at most once a millisecond of the
// host's time for a change nobody waited on; and never while bytes wait in
// the inbox, where anything newly read would queue behind them and change
// nothing the UART sees yet.
#pragma once

#include <time.h>

#include "platform/host/lines/line_inbox.h"

namespace vpc {

class DescriptorLooks {
public:
    // A fresh descriptor: the first look is due.
    void reset() {
        looked_ = false;
        read_due_ = false;
    }
    // The caller saw the descriptor readable.
    void descriptor_ready() { read_due_ = true; }
    // The caller saw it not readable just now: that counts as a look.
    void descriptor_quiet() {
        read_due_ = false;
        looked_ = true;
        last_look_ = coarse_now();
    }

    bool due(const LineInbox& inbox) {
        // On the host's clock: while the virtual one runs ahead, looks cost
        // by the host's time, not by the program's.
        if (inbox.bytes_waiting() != 0) {
            return false;
        }
        const Nanos now = coarse_now();
        if (!read_due_ && looked_ && now >= last_look_ && now - last_look_ < look_interval) {
            return false;
        }
        read_due_ = false;
        looked_ = true;
        last_look_ = now;
        return true;
    }

private:
    static constexpr Nanos look_interval = one_ms;

    // Asked at every device update: the kernel's coarse clock (a timer
    // tick's resolution) costs next to nothing and is fine enough.
    static Nanos coarse_now() {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
        return static_cast<Nanos>(ts.tv_sec) * one_second + ts.tv_nsec;
    }

    bool read_due_ = false;
    bool looked_ = false;
    Nanos last_look_ = 0;
};

}  // namespace vpc
