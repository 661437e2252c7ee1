// The strict virtual PC: a break is acted on only inside a DOS call; the
// timer and keyboard interrupts run their BIOS handlers; a request is taken
// some microseconds after it is raised; and interrupts wait while the disk
// driver of a DOS file call holds them off.
#include <gtest/gtest.h>

#include "platform/host/machine.h"
#include "platform/host/testing/harness.h"
#include "platform/pc.h"

namespace {

vpc::Nanos break_seen_at = 0;
vpc::Nanos interrupt_seen_at = 0;

void note_break() {
    break_seen_at = vpc::CurrentMachine::get().clock().now();
}

// 100 ms of busy waiting with no DOS call, then a look at the keyboard.
int busy_then_key_test(int, char**) {
    pc_on_break(note_break);
    for (int ms = 0; ms < 100; ++ms) {
        pc_wait_ms(1);
    }
    (void)con_key_waiting();
    return 0;
}

void note_interrupt() {
    interrupt_seen_at = vpc::CurrentMachine::get().clock().now();
    pc_outb(0x3F8 + uart_ier, 0);
    pc_outb(pic_command, pic_non_specific_eoi);
}

}  // namespace

TEST(StrictPc, ABreakIsActedOnOnlyInsideADosCall) {
    // DOS looks for Ctrl-C when the program calls it; a loop that makes no
    // DOS call (a busy wait, a spin on a UART register) cannot be broken.
    // The product's PC acts at once while no UART is sending.
    for (const bool strict : {false, true}) {
        SCOPED_TRACE(strict);
        vpc::Machine machine(vpc::MachineConfig{.simulated = true, .strict = strict});
        machine.send_break(10 * vpc::one_ms);
        break_seen_at = 0;
        const vpc::ProcessResult r = vpc::run_program(machine, {"t"}, busy_then_key_test);
        EXPECT_EQ(r.status, 1);
        if (strict) {
            EXPECT_GE(break_seen_at, 100 * vpc::one_ms);
        } else {
            EXPECT_LT(break_seen_at, 11 * vpc::one_ms);
        }
    }
}

// Sends on COM1 without a pause for `bytes` bytes, then looks at the
// keyboard (a DOS call); with no limit, for ever.
int sends_then_key_test(long bytes) {
    pc_on_break(note_break);
    pc_outb(0x3F8 + uart_mcr, mcr_dtr | mcr_rts);
    for (long sent = 0; bytes < 0 || sent < bytes; ++sent) {
        while (!(pc_inb(0x3F8 + uart_lsr) & lsr_thre)) {
        }
        pc_outb(0x3F8, 0x55);
    }
    (void)con_key_waiting();
    return 0;
}

TEST(ProductPc, ABreakWhileSendingWaitsForADosCallOrItsGrace) {
    // A sender's cancel run must not land in the midst of a block's data:
    // the break waits for the DOS call after the block (1,000 bytes at
    // 9600 bit/s, about 1.04 s). A loop that never makes one is still
    // ended, after the grace.
    for (const long bytes : {1000L, -1L}) {
        SCOPED_TRACE(bytes);
        vpc::Machine machine(vpc::MachineConfig{.simulated = true});
        machine.send_break(10 * vpc::one_ms);
        break_seen_at = 0;
        const vpc::ProcessResult r = vpc::run_program(
            machine, {"t"},
            bytes < 0 ? [](int, char**) { return sends_then_key_test(-1); }
                      : [](int, char**) { return sends_then_key_test(1000); });
        EXPECT_EQ(r.status, 1);
        if (bytes > 0) {
            EXPECT_GT(break_seen_at, vpc::one_second);
            EXPECT_LT(break_seen_at, 1100 * vpc::one_ms);
        } else {
            EXPECT_GE(break_seen_at, 10 * vpc::one_ms + vpc::break_grace);
            EXPECT_LT(break_seen_at, 12 * vpc::one_ms + vpc::break_grace);
        }
    }
}

// Hooks COM1's vector and asks for a THR-empty interrupt at `raise_at`;
// returns when the program's handler ran.
vpc::Nanos com1_interrupt_taken(vpc::Machine& machine, vpc::Nanos raise_at) {
    pc_set_vector(0x0C, pc_interrupt_entry(note_interrupt));
    pc_outb(pic_mask_register, pc_inb(pic_mask_register) & 0xEF);
    machine.advance(raise_at - machine.clock().now());
    interrupt_seen_at = 0;
    pc_outb(0x3F8 + uart_mcr, mcr_out2);
    pc_outb(0x3F8 + uart_ier, ier_thr_empty);  // THR empty asks at once
    pc_wait_ms(1);
    return interrupt_seen_at;
}

TEST(StrictPc, RequestsWaitForTheEntryLatencyAndTheBiosHandlers) {
    struct Case {
        const char* what;
        vpc::Nanos raise_at;
        vpc::Nanos taken_at;  // on the strict PC; at once on the kind one
    };
    const vpc::Nanos tick = vpc::time_of_tick(vpc::ticks_at(10 * 3600 * vpc::one_second) + 1) -
                            10 * 3600 * vpc::one_second;
    const vpc::Nanos key_at = 500 * vpc::one_ms;
    const vpc::Nanos disk_call_at = 700 * vpc::one_ms;
    const Case cases[] = {
        {"a quiet moment", 200 * vpc::one_ms, 200 * vpc::one_ms + 2'000 + vpc::interrupt_latency},
        {"in a disk call", disk_call_at + 100'000, disk_call_at + vpc::disk_stretch_length},
        {"in the timer's handler", tick + 10'000,
         tick + vpc::interrupt_latency + vpc::timer_handler_length},
        {"in the keyboard's handler", key_at + 10'000,
         key_at + vpc::interrupt_latency + vpc::keyboard_handler_length},
    };
    for (const Case& c : cases) {
        for (const bool strict : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (strict ? ", strict" : ""));
            vpc::Machine machine(
                vpc::MachineConfig{.simulated = true,
                                   .start_time_of_day = 10 * 3600 * vpc::one_second,
                                   .strict = strict});
            machine.keyboard().press('k', key_at);
            vpc::CurrentMachine current(machine);
            if (c.raise_at == disk_call_at + 100'000) {
                machine.advance(disk_call_at);
                (void)pc_file_open_read("NO.FIL");  // DOS goes to the disk to look
            }
            const vpc::Nanos seen = com1_interrupt_taken(machine, c.raise_at);
            const vpc::Nanos expected = strict ? c.taken_at : c.raise_at + 2'000;
            EXPECT_GE(seen, expected - 2'000);
            EXPECT_LE(seen, expected + 2'000);
        }
    }
}

TEST(StrictPc, TheTickCountIsWhatTheTimersHandlerCounts) {
    vpc::Machine machine(vpc::MachineConfig{.simulated = true, .strict = true});
    vpc::CurrentMachine current(machine);
    pc_wait_ms(1000);
    EXPECT_EQ(pc_peek_word(bios_data_segment, bios_tick_count), 18);
    // IRQ0 masked at the 8259: the handler does not run and the count stands.
    pc_outb(pic_mask_register, pc_inb(pic_mask_register) | 0x01);
    pc_wait_ms(1000);
    EXPECT_EQ(pc_peek_word(bios_data_segment, bios_tick_count), 18);
    // Unmasked, the one request the 8259 kept is taken and counts the
    // ticks that passed meanwhile.
    pc_outb(pic_mask_register, pc_inb(pic_mask_register) & 0xFE);
    pc_wait_ms(1);
    EXPECT_EQ(pc_peek_word(bios_data_segment, bios_tick_count), 36);
}
