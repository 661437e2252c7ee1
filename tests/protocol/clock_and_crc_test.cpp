// The block check and the throughput figures: fixed values that both ends
// and the user see.
#include <gtest/gtest.h>

#include <cstring>

#include "frontend/run_state.h"
#include "protocol/front_end.h"
#include "protocol/transfer_clock.h"
#include "protocol/wire.h"

TEST(BlockCrc, CheckValuesOfCrc16Arc) {
    run_state_reset();
    std::memcpy(run_state.block_buffer, "123456789", 9);
    EXPECT_EQ(block_crc(8), 0xBB3D);

    run_state.block_buffer[0] = 0x00;
    EXPECT_EQ(block_crc(0), 0x0000);  // a lone NUL byte checks as 0

    EXPECT_EQ(crc_table.entry[0x01], 0xC0C1);
    EXPECT_EQ(crc_table.entry[0x80], 0xA001);
    EXPECT_EQ(crc_table.entry[0xFF], 0x4040);
}

TEST(TransferClock, ElapsedTicksAcrossTheWordWrapAndMidnight) {
    uint32_t later = 0x10004;  // the low word wrapped from FFFAh to 0004h
    EXPECT_EQ(elapsed_ticks(later, 0xFFFA), 10u);

    later = 5;  // just after midnight the count starts again at 0
    EXPECT_EQ(elapsed_ticks(later, ticks_per_day - 10), 15u);
    EXPECT_EQ(later, ticks_per_day + 5);  // corrected in place

    later = 1234;
    EXPECT_EQ(elapsed_ticks(later, 1234), 0u);
}

struct CpsCase {
    const char* what;
    uint16_t length;
    uint32_t ticks;
    bool sender;
    uint16_t cps;
};

TEST(TransferClock, BlockThroughput) {
    const CpsCase cases[] = {
        {"no tick, sender floor", 2048, 0, true, 2048},
        {"no tick, receiver floor", 2048, 0, false, 2048},
        {"receiver: 18 ticks is under a second", 2048, 18, false, 2048},
        {"receiver: 19 ticks", 2048, 19, false, 1962},
        {"sender: one tick is not raised", 2048, 1, true, 37274},
        {"40 ticks", 2048, 40, true, 932},
        {"40 ticks at the receiver", 2048, 40, false, 932},
        {"one byte", 1, 1, true, 18},
    };
    for (const CpsCase& c : cases) {
        run_state_reset();
        run_state.stats.block_number = 1;
        const Seconds s = ticks_to_seconds(c.ticks);
        update_throughput(c.length, c.sender ? sender_floor(s) : receiver_floor(s));
        EXPECT_EQ(run_state.stats.last_cps, c.cps) << c.what;
        EXPECT_EQ(run_state.stats.average_cps, c.cps) << c.what;  // first block: the mean is itself
        EXPECT_EQ(run_state.stats.bytes_total, c.length) << c.what;
    }
}

TEST(TransferClock, RoundHalfUp) {
    EXPECT_EQ(round_half_up(9315, 10), 932u);        // 931.5
    EXPECT_EQ(round_half_up(9314999, 10000), 931u);  // 931.4999
    EXPECT_EQ(round_half_up(4, 2), 2u);
}

TEST(TransferClock, AverageIsTheMeanOfBlockFigures) {
    run_state_reset();
    run_state.stats.block_number = 1;
    // Figures 932, 1000 and 1201: lengths chosen so one second each.
    for (uint16_t cps : {932, 1000, 1201}) {
        update_throughput(cps, seconds_unit);
        ++run_state.stats.block_number;
    }
    EXPECT_EQ(run_state.stats.average_cps, 1044);  // 3133 / 3
    EXPECT_EQ(run_state.stats.bytes_total, 3133);
}

TEST(TransferClock, AverageStaysExactPastBlock65536) {
    // A 16-bit block count wrapped to 0 at the 65,536th block and divided by
    // it; a 32-bit sum of figures overflows within a million blocks.
    run_state_reset();
    run_state.stats.block_number = 1;
    uint64_t sum = 0;
    uint32_t lcg = 12345;
    for (uint32_t block = 1; block <= 200000; ++block) {
        lcg = lcg * 1103515245u + 12345u;
        const uint16_t cps = static_cast<uint16_t>(1 + (lcg >> 16) % 2048);
        update_throughput(cps, seconds_unit);  // one second: last_cps == cps
        sum += cps;
        if (block == 65535 || block == 65536 || block == 65537 || block == 200000) {
            EXPECT_EQ(run_state.stats.average_cps, sum / block) << block;
        }
        ++run_state.stats.block_number;
    }
    EXPECT_EQ(run_state.stats.block_number, 200001u);
}

TEST(TransferState, IsTheRunRecordItself) {
    // The protocol's name and the front end's record are one object.
    EXPECT_EQ(static_cast<void*>(&transfer_state),
              static_cast<void*>(static_cast<TransferState*>(&run_state)));
}
