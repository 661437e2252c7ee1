#include "protocol/transfer_clock.h"

#include "frontend/run_state.h"
#include "platform/pc.h"

uint32_t read_ticks() {
    // Two word reads with the timer held off, so the count is never torn.
    pc_disable_interrupts();
    uint16_t high;
    uint16_t low;
    do {
        high = pc_peek_word(bios_data_segment, bios_tick_count + 2);
        low = pc_peek_word(bios_data_segment, bios_tick_count);
    } while (high != pc_peek_word(bios_data_segment, bios_tick_count + 2));
    pc_enable_interrupts();
    return (static_cast<uint32_t>(high) << 16) | low;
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
    TransferStats& stats = run_state.stats;
    stats.last_cps =
        static_cast<uint16_t>(round_half_up(static_cast<uint32_t>(length) * seconds_unit, seconds));
    stats.cps_sum += stats.last_cps;
    stats.bytes_total += length;
    stats.average_cps =
        static_cast<uint16_t>(stats.cps_sum / static_cast<int32_t>(stats.block_number));
}
