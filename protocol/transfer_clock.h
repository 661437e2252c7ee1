// The transfer clock and the throughput figures.
//
// Time comes from the BIOS timer tick count (1193182/65536 Hz, about 18.2
// ticks a second). A reading is the whole count since midnight, so an interval
// that crosses midnight, where the count falls back to 0, is measured right.
// Seconds are kept as an exact fraction, in units of 1/91 s (one tick is
// 5/91 s), so the per-block figures round exactly instead of through a
// floating-point unit that an old PC may not have.
#pragma once

#include <stdint.h>

enum : uint32_t {
    ticks_per_day = 0x1800B0,  // the BIOS count wraps to 0 at midnight
    seconds_unit = 91,         // one second in the units of a Seconds value
};

// A duration in units of 1/91 s.
typedef uint32_t Seconds;

// The average is the mean of the per-block figures, truncated. It is kept
// as quotient and remainder, so it stays exact over any number of blocks
// without a sum that would outgrow 32 bits (a 2 GB file has a million
// blocks) or a 64-bit division that a 16-bit build has no routine for.
struct TransferStats {
    uint32_t block_number;   // the block in progress, from 1
    uint16_t last_cps;       // bytes per second of the last good block
    uint16_t average_cps;    // (sum of last_cps) / good blocks, truncated
    uint32_t cps_remainder;  // (sum of last_cps) % good blocks
    int32_t bytes_total;     // bytes in all good blocks
};

struct TransferClock {
    uint32_t block_start;
    uint32_t block_end;
    uint32_t wait_start;
    uint32_t wait_now;
};

uint32_t read_ticks();
// Ticks from `earlier` to `later`. A `later` below `earlier` was read after
// midnight: it is raised by a day's ticks, in place.
uint32_t elapsed_ticks(uint32_t& later, uint32_t earlier);
Seconds ticks_to_seconds(uint32_t ticks);
// The sender counts a block that took no tick as one second; the receiver
// counts anything under a second as one.
Seconds sender_floor(Seconds seconds);
Seconds receiver_floor(Seconds seconds);
// numerator / denominator rounded half up; denominator above 0.
uint32_t round_half_up(uint32_t numerator, uint32_t denominator);
// Books one good block of `length` bytes that took `seconds` (already floored).
void update_throughput(uint16_t length, Seconds seconds);
