#include "protocol/transfer_clock.h"

#include "platform/pc.h"
#include "protocol/front_end.h"

uint32_t read_ticks() {
    return pc_read_tick_count();
}

uint32_t elapsed_ticks(uint32_t& later, uint32_t earlier) {
    if (later < earlier) {
        later += ticks_per_day;
    }
    return later - earlier;
}

Seconds ticks_to_seconds(uint32_t ticks) {
    return ticks * 5;
}  // 100/1820 s a tick

Seconds sender_floor(Seconds seconds) {
    return seconds == 0 ? seconds_unit : seconds;
}

Seconds receiver_floor(Seconds seconds) {
    return seconds < seconds_unit ? static_cast<Seconds>(seconds_unit) : seconds;
}

uint32_t round_half_up(uint32_t numerator, uint32_t denominator) {
    return (2 * numerator + denominator) / (2 * denominator);
}

void update_throughput(uint16_t length, Seconds seconds) {
    TransferStats& stats = transfer_state.stats;
    stats.last_cps =
        static_cast<uint16_t>(round_half_up(static_cast<uint32_t>(length) * seconds_unit, seconds));
    stats.bytes_total += length;
    // block_number is the count of good blocks, this one included. With the
    // old mean q and remainder r over n - 1 blocks, the new sum is
    // q * n + (r + last_cps - q): only that last term is divided.
    const uint32_t good_blocks = stats.block_number;
    const uint32_t excess = stats.cps_remainder + stats.last_cps;
    uint32_t mean = stats.average_cps;
    if (excess >= mean) {
        mean += (excess - mean) / good_blocks;
        stats.cps_remainder = (excess - stats.average_cps) % good_blocks;
    } else {
        const uint32_t shortfall = mean - excess;
        const uint32_t steps = (shortfall + good_blocks - 1) / good_blocks;
        mean -= steps;
        stats.cps_remainder = steps * good_blocks - shortfall;
    }
    stats.average_cps = static_cast<uint16_t>(mean);
}
