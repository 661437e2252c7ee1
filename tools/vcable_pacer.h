// Clocks characters onto one direction of the line.
//
// A character takes ten bit times (start bit, eight data bits, stop bit) and
// counts as delivered when its stop bit ends. The pacer counts characters
// from the moment the line last started clocking rather than adding up
// rounded character times, so a long busy run keeps the exact nominal rate
// however late the caller wakes.
#pragma once

#include <cstdint>

#include "tools/vcable_config.h"

namespace vcable {

constexpr uint64_t bits_per_character = 10;

class Pacer {
public:
    explicit Pacer(uint32_t baud) : baud_(baud) {}

    bool paced() const { return baud_ != 0; }
    // A character is ready to go. If the line has been idle for more than a
    // character time it starts clocking at `now`; a shorter gap is taken as
    // the caller's wake-up jitter and the line carries on where it was.
    void ready(Nanos now);
    // Starts clocking afresh at `now`, giving up any lag (after a stall, or
    // while the far end could not take bytes).
    void restart(Nanos now);
    // Characters completed by `now` and not yet taken; unbounded if unpaced.
    uint64_t due(Nanos now) const;
    void take(uint64_t count);
    // When the n-th character not yet taken completes (n = 0: when the line
    // is free again). `now`-independent; meaningless if unpaced.
    Nanos completion_of(uint64_t n) const;

private:
    uint32_t baud_;
    Nanos base_ = 0;      // when the line last started clocking
    uint64_t taken_ = 0;  // characters taken since base_
};

}  // namespace vcable
