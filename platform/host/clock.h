// The virtual PC's clock.
//
// Two kinds. The simulated clock starts at 0 and moves only when the machine
// sets it: the program's actions cost time, waits pass exactly, and a
// program with nothing to do jumps to the next event. The real clock follows
// the host's monotonic clock but may run ahead of it by a lead the machine
// sets while a UART is busy by itself or a timed wait has nothing to wait
// on, so that waits for a character to shift out cost no sleep each; once
// the lead is used up the machine sleeps until the host's clock has caught
// up half of the way. The machine sizes the lead by the data (a few hundred
// character times of the busy UART), so a slow line wakes the host no more
// often per byte than a fast one.
//
// The clock also knows the time of day and the calendar it started at (both
// from the host on the real clock, from the configuration on the simulated
// one), and it is where the machine sleeps: ppoll(2) on the descriptors it
// is handed, until a deadline on the virtual clock.
#pragma once

#include <poll.h>

#include <cstdint>
#include <vector>

#include "platform/host/line.h"
#include "platform/pc.h"

namespace vpc {

// The shortest lead the real clock is given: the cable reads a sending end
// every few milliseconds, and a lead of more than that keeps its queue from
// running dry between reads.
constexpr Nanos min_lead = 12 * one_ms;
// A sleep with the lead used up ends this much before the host's clock
// reaches the virtual one: what the far end still holds to send meanwhile,
// longer than a loaded host's late wake-up.
constexpr Nanos catch_up_margin = 25 * one_ms;

// The PC's timer: 1193182 Hz divided by 65536, 1573040 ticks in a day.
constexpr uint32_t ticks_per_day = 0x1800B0;
constexpr Nanos one_day = 86400 * one_second;
uint32_t ticks_at(Nanos time_of_day);
Nanos time_of_tick(uint32_t tick);  // when tick number `tick` begins

// The stretch of the time of day (nanoseconds since the first day's
// midnight) that one BIOS tick covers: worked out when the time leaves it,
// not at every look at the tick count.
struct TickSpan {
    int64_t day = 0;    // days since the first midnight
    uint32_t tick = 0;  // the tick count within that day
    Nanos from = 0;     // when it began
    Nanos until = 0;    // when the next begins; from == until: none held
    bool holds(Nanos time_of_day) const { return time_of_day >= from && time_of_day < until; }
    void move_to(Nanos time_of_day);
};

class VirtualClock {
public:
    // `start_time_of_day` (since local midnight) and `calendar_start` (seconds
    // since 1970, read as UTC) are used on the simulated clock only.
    VirtualClock(bool simulated, Nanos start_time_of_day, int64_t calendar_start);

    bool simulated() const { return simulated_; }
    // Asked many times in every platform call: the common answer, a value
    // that still holds, is inline. The simulated clock's always holds; the
    // real clock reads the host's only every 128 calls (a received byte's
    // platform calls ask some twenty times) and after a sleep: ahead of the
    // host's it reads the same however the host's moves, until the host
    // catches up, and behind it lags the host's by those calls' time.
    Nanos now() const {
        if (held_reads_ > 0) {
            --held_reads_;
            return held_now_;
        }
        return now_unheld();
    }
    // The time of day at time 0 and now, in nanoseconds since midnight (the
    // day count grows past one_day when a run passes midnight).
    Nanos start_time_of_day() const { return time_of_day_start_; }
    Nanos time_of_day() const { return time_of_day_start_ + now(); }
    PcDateTime local_time() const;

    // Simulated clock: moves to `t`.
    void set(Nanos t) {
        sim_now_ = t;
        held_now_ = t;
    }

    // Real clock: the host's monotonic time since start.
    Nanos host_now() const;
    // Real clock: the host's time moved on outside sleep_until (a wait in a
    // line's open): the next read looks, instead of answering the value
    // held from before the wait for the rest of its reads.
    void host_moved_on() const { held_reads_ = 0; }
    // Real clock: now(), and whether the virtual clock is not ahead of the
    // host's as last read (what was transmitted is due now).
    Nanos now(bool& behind) const;
    // Real clock: lets the virtual clock jump to `target` if that keeps it
    // within its lead of the host's (true). False: the caller should sleep
    // until catch_up_point(target) first.
    // `lead` is how far ahead the caller allows (at least min_lead).
    bool run_ahead_to(Nanos target, Nanos lead);
    // Where that sleep ends: when the far end, which has what was sent
    // until `drained_at` on the host's clock (`never`: nothing is sending),
    // still holds catch_up_margin of it; no sooner than half of the way to
    // `target`, and no later than catch_up_margin short of it.
    Nanos catch_up_point(Nanos target, Nanos lead, Nanos drained_at) const;

    // Real clock: sleeps until `deadline` on the virtual clock, or at most
    // `recheck` of host time, or until one of `fds` is ready. Returns what
    // ppoll returned.
    int sleep_until(Nanos deadline, Nanos recheck, std::vector<pollfd>& fds) const;

private:
    // How many times the clock is asked while ahead before the host's is read again.
    static constexpr int host_reread_calls = 128;
    Nanos now_unheld() const;
    Nanos now_from_host() const;
    // Real clock: holds ahead_to_, or the host's time as last read when
    // that is later, for the rest of the reads before the host's is read
    // again.
    void hold_ahead() const;

    bool simulated_;
    int64_t calendar_start_;
    Nanos time_of_day_start_ = 0;
    Nanos sim_now_ = 0;
    Nanos real_start_ = 0;
    Nanos ahead_to_ = 0;           // real clock: the virtual clock is at least this
    mutable Nanos host_seen_ = 0;  // the host's clock when last read by now()
    // What now() answers without a look, and how many more times.
    mutable Nanos held_now_ = 0;
    mutable int held_reads_ = 0;
};

}  // namespace vpc
