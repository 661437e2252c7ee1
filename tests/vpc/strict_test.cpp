// The strict virtual PC: a break is acted on only inside a DOS call; the
// timer and keyboard interrupts run their BIOS handlers; a request is taken
// some microseconds after it is raised; and interrupts wait while the disk
// driver of a DOS file call holds them off.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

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

TEST(StrictPc, ADiskCallHoldsInterruptsOffAllTheWhileItTakes) {
    // The disk driver runs with interrupts off, and the program waits for
    // it: a byte that comes in meanwhile is taken when the call is over.
    vpc::Machine machine(vpc::MachineConfig{.simulated = true, .strict = true});
    auto line = std::make_shared<vpc::TestLine>();
    machine.wire(0, line, 115200);
    vpc::CurrentMachine current(machine);
    pc_set_vector(0x0C, pc_interrupt_entry(note_interrupt));
    pc_outb(pic_mask_register, pc_inb(pic_mask_register) & 0xEF);
    pc_outb(0x3F8 + uart_mcr, mcr_out2);
    pc_outb(0x3F8 + uart_ier, ier_received_data);
    const vpc::Nanos call_at = 100 * vpc::one_ms;
    machine.advance(call_at - machine.clock().now());
    line->feed(call_at + 50'000, "x");
    interrupt_seen_at = 0;
    (void)pc_file_open_read("NO.FIL");  // DOS goes to the disk to look
    const vpc::Nanos returned_at = machine.clock().now();
    EXPECT_GE(returned_at, call_at + vpc::disk_stretch_length);
    EXPECT_LT(returned_at, call_at + vpc::disk_stretch_length + 20'000);
    EXPECT_GE(interrupt_seen_at, call_at + vpc::disk_stretch_length);
    EXPECT_LE(interrupt_seen_at, returned_at);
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
    const Case cases[] = {
        {"a quiet moment", 200 * vpc::one_ms, 200 * vpc::one_ms + 2'000 + vpc::interrupt_latency},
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

namespace {

// What the program below does wrong, if anything.
enum class Fault {
    none,
    vector_kept,
    ier_kept,
    mask_kept,
    fifo_kept,
    bios_word_kept,
    interrupts_off,
    dos_call_in_handler,
    uart_after_eoi,
    line_control_write,
};
Fault fault = Fault::none;

void handler() {
    pc_enable_interrupts();
    if (fault == Fault::dos_call_in_handler) {
        (void)con_key_waiting();
    }
    if (fault == Fault::uart_after_eoi) {
        pc_outb(pic_command, pic_non_specific_eoi);
    }
    pc_outb(0x3F8 + uart_ier, 0);  // THR empty is answered
    if (fault != Fault::uart_after_eoi) {
        pc_outb(pic_command, pic_non_specific_eoi);
    }
}

// Hooks COM1's interrupt as zemlan does, takes one (THR empty asks at
// once), and puts everything back but what `fault` says.
int hooks_com1(int, char**) {
    const FarAddr vector = pc_get_vector(0x0C);
    const uint8_t mask = pc_inb(pic_mask_register);
    const uint8_t ier = pc_inb(0x3F8 + uart_ier);
    pc_set_vector(0x0C, pc_interrupt_entry(handler));
    pc_outb(pic_mask_register, static_cast<uint8_t>(mask & ~0x10));
    pc_outb(0x3F8 + uart_mcr, mcr_dtr | mcr_rts | mcr_out2);
    if (fault == Fault::line_control_write) {
        pc_outb(0x3F8 + uart_lcr, 0x03);  // the same 8N1: still not ours to touch
    }
    pc_outb(0x3F8 + uart_ier, ier_thr_empty);
    pc_wait_ms(1);
    pc_outb(0x3F8 + uart_ier, fault == Fault::ier_kept ? uint8_t{ier_received_data} : ier);
    pc_outb(pic_mask_register,
            fault == Fault::mask_kept ? static_cast<uint8_t>(mask & ~0x10) : mask);
    if (fault != Fault::vector_kept) {
        pc_set_vector(0x0C, vector);
    }
    if (fault == Fault::fifo_kept) {
        pc_outb(0x3F8 + uart_fcr, fcr_enable);
    }
    if (fault == Fault::bios_word_kept) {
        pc_poke_word(bios_data_segment, bios_com3_base, 0x3E8);
    }
    if (fault == Fault::interrupts_off) {
        pc_disable_interrupts();
    }
    return 0;
}

}  // namespace

TEST(StrictPc, WhatAProgramLeavesChangedOrDoesWrongFailsItsRun) {
    // A real PC crashes or goes deaf after a program that left its handler
    // hooked or its interrupt enabled, and a DOS call inside a handler
    // breaks DOS: the strict PC fails such a run, on every way out.
    struct Case {
        Fault fault;
        const char* found;  // empty: a clean run
    };
    const Case cases[] = {
        {Fault::none, ""},
        {Fault::vector_kept, "vector 0Ch left changed"},
        {Fault::ier_kept, "COM1's IER left changed"},
        {Fault::mask_kept, "the 8259 mask left changed"},
        {Fault::fifo_kept, "COM1's FIFO left changed"},
        {Fault::bios_word_kept, "the BIOS word of COM3 left changed"},
        {Fault::interrupts_off, "interrupts left disabled"},
        {Fault::dos_call_in_handler, "a DOS call inside the interrupt handler"},
        {Fault::uart_after_eoi,
         "a UART touched by the interrupt handler after its end-of-interrupt"},
        {Fault::line_control_write, "a write to COM1's line control or divisor"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.found);
        fault = c.fault;
        vpc::Machine machine(vpc::MachineConfig{.simulated = true, .strict = true});
        machine.wire(0, std::make_shared<vpc::TestLine>(), 115200);
        std::string found;
        try {
            (void)vpc::run_program(machine, {"t"}, hooks_com1);
        } catch (const std::logic_error& e) {
            found = e.what();
        }
        if (*c.found == '\0') {
            EXPECT_EQ(found, "");
            EXPECT_EQ(machine.interrupts_delivered(), 1);
        } else {
            EXPECT_NE(found.find(c.found), std::string::npos) << found;
        }
    }
}
