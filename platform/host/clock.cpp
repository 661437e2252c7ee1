#include "platform/host/clock.h"

#include <time.h>

#include <algorithm>
#include <limits>

namespace vpc {

namespace {

// A safety bound only: every sleep has a deadline of its own. It is longer
// than a slow line's catch-up sleeps (over a second at 9600 bit/s), which
// it would otherwise split in two.
constexpr Nanos longest_sleep = 5 * one_second;
Nanos monotonic_now() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<Nanos>(ts.tv_sec) * one_second + ts.tv_nsec;
}

Nanos local_time_of_day_now() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm local;
    localtime_r(&ts.tv_sec, &local);
    return ((local.tm_hour * 60 + local.tm_min) * 60 + local.tm_sec) * one_second + ts.tv_nsec;
}

}  // namespace

// The product needs 128 bits: near midnight it is about 1.03e20, more than 64 bits hold. The day
// is some 2.7 ticks longer than ticks_per_day, so the cap makes all of that tail read 1573039.
uint32_t ticks_at(Nanos time_of_day) {
    const __int128 ticks = static_cast<__int128>(time_of_day) * 1193182 / (65536LL * one_second);
    return static_cast<uint32_t>(std::min<__int128>(ticks, ticks_per_day - 1));
}

// Rounds up so that ticks_at() gives the same tick back: tick 1 begins at 54925402 ns, and one
// nanosecond sooner still reads 0.
Nanos time_of_tick(uint32_t tick) {
    const __int128 scaled = static_cast<__int128>(tick) * 65536 * one_second;
    return static_cast<Nanos>((scaled + 1193182 - 1) / 1193182);
}

void TickSpan::move_to(Nanos time_of_day) {
    day = time_of_day / one_day;
    tick = ticks_at(time_of_day - day * one_day);
    from = day * one_day + time_of_tick(tick);
    // The last tick runs on to midnight, because ticks_at() caps there.
    until = day * one_day + (tick + 1 < ticks_per_day ? time_of_tick(tick + 1) : one_day);
}

VirtualClock::VirtualClock(bool simulated, Nanos start_time_of_day, int64_t calendar_start)
    : simulated_(simulated), calendar_start_(calendar_start) {
    if (simulated_) {
        time_of_day_start_ = start_time_of_day;
    } else {
        real_start_ = monotonic_now();
        time_of_day_start_ = local_time_of_day_now();
    }
}

Nanos VirtualClock::now_unheld() const {
    if (simulated_) {
        // set() keeps held_now_ equal to sim_now_, so the held answer cannot go stale.
        held_reads_ = std::numeric_limits<int>::max();
        return sim_now_;
    }
    return now_from_host();
}

Nanos VirtualClock::now_from_host() const {
    host_seen_ = host_now();
    held_reads_ = 0;
    hold_ahead();
    return std::max(host_seen_, ahead_to_);
}

void VirtualClock::hold_ahead() const {
    // Behind, the host's time as just read holds too, for a hundred or so
    // reads: it is older than the host's by the span of those few dozen
    // platform calls, a few microseconds, far inside a character time; a
    // host clock read every few calls would cost a fifteenth of a received
    // byte's CPU.
    held_now_ = std::max(host_seen_, ahead_to_);
    if (held_reads_ == 0) {
        held_reads_ = host_reread_calls - 1;
    }
}

Nanos VirtualClock::host_now() const {
    return monotonic_now() - real_start_;
}

Nanos VirtualClock::now(bool& behind) const {
    // now() must come first, since it may refresh host_seen_.
    const Nanos t = now();
    behind = t <= host_seen_;
    return t;
}

bool VirtualClock::run_ahead_to(Nanos target, Nanos lead) {
    // The host's clock as last read can only be behind: when the jump fits
    // that, it fits the host's clock of now, read or not.
    const Nanos allowed = std::max(lead, min_lead);
    if (target > host_seen_ + allowed) {
        host_seen_ = host_now();
        held_reads_ = 0;  // the count of reads starts afresh
        if (target > host_seen_ + allowed) {
            hold_ahead();
            return false;
        }
    }
    ahead_to_ = std::max(ahead_to_, target);
    hold_ahead();
    return true;
}

Nanos VirtualClock::catch_up_point(Nanos target, Nanos lead, Nanos drained_at) const {
    // The sleep leaves the far end catch_up_margin of what it holds, so the
    // line does not run dry, and the wake after it can run a lead's worth
    // ahead less that margin (the rest of a block, at any speed). What it
    // holds is counted from the host's clock: a burst may start with the
    // virtual clock already ahead (a wait's lead), and then the far end
    // holds less than the virtual clock's lead.
    const Nanos half = std::max(lead, min_lead) / 2;
    const Nanos latest = target - std::min(catch_up_margin, half);
    if (drained_at == never) {
        return latest;
    }
    return std::clamp(drained_at - catch_up_margin, target - half, latest);
}

PcDateTime VirtualClock::local_time() const {
    struct tm t;
    if (simulated_) {
        const time_t seconds = static_cast<time_t>(calendar_start_ + sim_now_ / one_second);
        gmtime_r(&seconds, &t);
    } else {
        const time_t seconds = time(nullptr);
        localtime_r(&seconds, &t);
    }
    return PcDateTime{static_cast<uint16_t>(t.tm_year + 1900), static_cast<uint8_t>(t.tm_mon + 1),
                      static_cast<uint8_t>(t.tm_mday),         static_cast<uint8_t>(t.tm_wday),
                      static_cast<uint8_t>(t.tm_hour),         static_cast<uint8_t>(t.tm_min),
                      static_cast<uint8_t>(t.tm_sec)};
}

int VirtualClock::sleep_until(Nanos deadline, Nanos recheck, std::vector<pollfd>& fds) const {
    // The deadline is on the virtual clock, which the host's catches up with.
    const Nanos start = host_now();
    deadline = std::min(deadline, start + std::min(longest_sleep, recheck));
    const Nanos wait = std::max<Nanos>(0, deadline - start);
    struct timespec timeout {
        static_cast<time_t>(wait / one_second), static_cast<long>(wait % one_second)
    };
    const int ready = ppoll(fds.data(), fds.size(), &timeout, nullptr);
    held_reads_ = 0;  // the host's clock moved on meanwhile: the next read looks
    return ready;
}

}  // namespace vpc
