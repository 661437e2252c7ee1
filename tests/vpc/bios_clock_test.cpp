// The BIOS data area and the clocks behind it.
#include "tests/vpc/vpc_fixture.h"

namespace vpc_test {
namespace {

// Checks that the tick count, midnight flag and calendar a DOS program reads agree with simulated
// time. The tests build a virtual PC and, to use the pc_ calls, make it current; they then move
// the clock by waits, port reads or memory reads and compare what is read back with the
// conversions between time and ticks. Three tests run both with and without strict mode, where the
// count may lag by the interrupt latency but must reach the same values.
constexpr vpc::Nanos hour = 3600 * vpc::one_second;

TEST(BiosDataArea, ComWordsAndVideoModeAtPowerOn) {
    for (const bool colour : {true, false}) {
        vpc::Machine machine(vpc::MachineConfig{.simulated = true, .colour = colour});
        EXPECT_EQ(machine.bios_word(0x0000), 0x03F8);
        EXPECT_EQ(machine.bios_word(0x0002), 0x02F8);
        // The words for COM3 and COM4 start at zero, unlike those for COM1 and COM2, so a program
        // that wants these ports must supply the addresses itself.
        EXPECT_EQ(machine.bios_word(bios_com3_base), 0);
        EXPECT_EQ(machine.bios_word(bios_com4_base), 0);
        EXPECT_EQ(machine.bios_byte(bios_video_mode), colour ? 3 : video_mode_monochrome);
    }
}

TEST(BiosClock, TickArithmetic) {
    struct Case {
        vpc::Nanos time_of_day;
        uint32_t ticks;
    };
    // The last case is the final nanosecond of the day: it still belongs to the last tick, so the
    // count stays below ticks_per_day.
    for (const Case c : {Case{0, 0}, Case{vpc::one_second, 18}, Case{hour, 65543},
                         Case{24 * hour - 1, vpc::ticks_per_day - 1}}) {
        EXPECT_EQ(vpc::ticks_at(c.time_of_day), c.ticks) << c.time_of_day;
    }
    for (const uint32_t tick : {1u, 18u, 65543u, 1'000'000u}) {
        const vpc::Nanos start = vpc::time_of_tick(tick);
        EXPECT_EQ(vpc::ticks_at(start), tick);
        // time_of_tick must give the first nanosecond of a tick, so one nanosecond earlier still
        // reads as the tick before. Rounding down would break one of these two checks.
        EXPECT_EQ(vpc::ticks_at(start - 1), tick - 1);
    }
}

TEST(BiosClock, TicksFollowTheSimulatedClockAcrossMidnight) {
    // Strict, the timer interrupt's handler counts them.
    for (const bool strict : {false, true}) {
        SCOPED_TRACE(strict);
        vpc::Machine machine(vpc::MachineConfig{
            .simulated = true, .start_time_of_day = 24 * hour - vpc::one_second, .strict = strict});
        vpc::CurrentMachine current(machine);
        const uint32_t before = machine.bios_dword(bios_tick_count);
        EXPECT_EQ(before, vpc::ticks_at(24 * hour - vpc::one_second));
        EXPECT_EQ(machine.bios_byte(bios_midnight_flag), 0);
        // The clock starts one second before midnight, so two seconds end one second into the new
        // day: the count restarts from zero and reads 18.
        pc_wait_ms(2000);
        EXPECT_EQ(pc_peek_word(bios_data_segment, bios_tick_count), 18);  // one second into the day
        EXPECT_EQ(pc_peek_word(bios_data_segment, bios_tick_count + 2), 0);
        EXPECT_EQ(pc_peek_byte(bios_data_segment, bios_midnight_flag), 1);
        pc_poke_byte(bios_data_segment, bios_midnight_flag, 0);  // DOS takes the flag
        // Another second without a midnight must leave the cleared flag alone; it marks the
        // crossing, not the new day.
        pc_wait_ms(1000);
        EXPECT_EQ(pc_peek_byte(bios_data_segment, bios_midnight_flag), 0);
    }
}

TEST(BiosClock, PollingTheTickCountJumpsToEachTick) {
    // An 80-minute time-out, written as DOS programs write them, and with
    // the platform's one-call read of the count.
    using Reader = uint32_t (*)();
    const Reader by_hand = [] {
        pc_disable_interrupts();  // the timer cannot tick between the two halves
        // With a tick between the reads, a count going from 0000FFFFh to 00010000h would be put
        // together as 0001FFFFh, 65536 ticks too many.
        const uint16_t low = pc_peek_word(bios_data_segment, bios_tick_count);
        const uint16_t high = pc_peek_word(bios_data_segment, bios_tick_count + 2);
        pc_enable_interrupts();
        return low | static_cast<uint32_t>(high) << 16;
    };
    for (const Reader ticks : {by_hand, &pc_read_tick_count}) {
        for (const bool strict : {false, true}) {
            SCOPED_TRACE(strict);
            vpc::Machine machine(vpc::MachineConfig{.simulated = true, .strict = strict});
            vpc::CurrentMachine current(machine);
            const uint32_t start = ticks();
            // A few dozen reads per tick, not millions: a reader that makes
            // the machine spin (or never sees the count move) stops here.
            const long most_reads = 87381L * 40;
            long reads = 0;
            // 87381 does not fit in 16 bits, so the wait ends only if the carry into the high word
            // is seen too.
            while (ticks() - start < 87381 && reads < most_reads) {
                ++reads;
            }
            EXPECT_LT(reads, most_reads);
            EXPECT_TRUE(machine.interrupts_enabled());
            // Strict, the count moves once the timer's request has been taken.
            const vpc::Nanos late = strict ? vpc::interrupt_latency : 0;
            EXPECT_GE(machine.clock().now(), vpc::time_of_tick(87381) + late);
            EXPECT_LT(machine.clock().now(), vpc::time_of_tick(87381) + late + us);
        }
    }
}

TEST(BiosClock, CountStandsStillWhileInterruptsAreOff) {
    for (const bool strict : {false, true}) {
        SCOPED_TRACE(strict);
        vpc::Machine machine(vpc::MachineConfig{.simulated = true, .strict = strict});
        vpc::CurrentMachine current(machine);
        pc_disable_interrupts();
        pc_wait_ms(1000);
        EXPECT_EQ(pc_peek_word(bios_data_segment, bios_tick_count), 0);
        pc_enable_interrupts();
        // No time is waited after interrupts come back on, yet the full second's 18 ticks must be
        // there: the hold delays the count but loses nothing.
        EXPECT_EQ(pc_peek_word(bios_data_segment, bios_tick_count), 18);
    }
}

TEST(SimulatedClock, CostsOfPortMemoryAndWait) {
    vpc::Machine machine(vpc::MachineConfig{.simulated = true});
    vpc::CurrentMachine current(machine);
    (void)pc_inb(0x3FD);
    // A port read costs 1000 ns, the memory read below 100 ns, a wait exactly its length and
    // console output nothing. Time-outs measured elsewhere in simulated time depend on such costs.
    EXPECT_EQ(machine.clock().now(), 1'000);
    (void)pc_peek_byte(0x40, 0x49);
    EXPECT_EQ(machine.clock().now(), 1'100);
    pc_wait_ms(134);
    EXPECT_EQ(machine.clock().now(), 1'100 + 134 * vpc::one_ms);
    con_printf("x");
    EXPECT_EQ(machine.clock().now(), 1'100 + 134 * vpc::one_ms);
}

TEST(SimulatedClock, CalendarStartsWhereConfigured) {
    // 1992-01-05 13:14:15 UTC, a Sunday.
    vpc::Machine machine(vpc::MachineConfig{.simulated = true, .calendar_start = 694'617'255});
    vpc::CurrentMachine current(machine);
    pc_wait_ms(2000);
    PcDateTime now;
    pc_local_time(&now);
    EXPECT_EQ(now.year, 1992);
    EXPECT_EQ(now.month, 1);
    EXPECT_EQ(now.day, 5);
    EXPECT_EQ(now.weekday, 0);
    EXPECT_EQ(now.hour, 13);
    EXPECT_EQ(now.minute, 14);
    EXPECT_EQ(now.second, 17);
}

}  // namespace
}  // namespace vpc_test
