// The strict virtual PC: a break is acted on only inside a DOS call, and
// interrupts wait out the stretches a BIOS or a disk driver holds them off.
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

TEST(StrictPc, AnInterruptRaisedInAStretchWaitsForItsEnd) {
    for (const bool strict : {false, true}) {
        SCOPED_TRACE(strict);
        vpc::Machine machine(vpc::MachineConfig{.simulated = true, .strict = strict});
        vpc::CurrentMachine current(machine);
        pc_set_vector(0x0C, pc_interrupt_entry(note_interrupt));
        pc_outb(pic_mask_register, pc_inb(pic_mask_register) & 0xEF);
        const vpc::Nanos raise_at = vpc::stretch_offset + 100'000;
        machine.advance(raise_at - machine.clock().now());
        interrupt_seen_at = 0;
        pc_outb(0x3F8 + uart_mcr, mcr_out2);
        pc_outb(0x3F8 + uart_ier, ier_thr_empty);  // THR empty asks at once
        pc_wait_ms(1);
        const vpc::Nanos expected =
            strict ? vpc::stretch_offset + vpc::stretch_length : raise_at + 2'000;
        EXPECT_GE(interrupt_seen_at, expected - 2'000);
        EXPECT_LE(interrupt_seen_at, expected + 2'000);
    }
}
