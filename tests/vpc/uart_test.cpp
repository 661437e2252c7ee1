// Register sequences against the UART model, on the simulated clock.
#include "tests/vpc/vpc_fixture.h"

namespace vpc_test {
namespace {

using Uart = SimulatedPc;

constexpr uint8_t iir_fifo = iir_fifos_enabled;

TEST_F(Uart, DivisorLatchIsReachedOnlyWithDlabAndTrackedApart) {
    EXPECT_EQ(uart().divisor(), 1);  // wired at 115200, as MODE would leave it
    out(uart_lcr, lcr_dlab | 0x03);
    out(uart_data, 0x0C);
    out(uart_ier, 0x00);
    EXPECT_EQ(in(uart_data), 0x0C);
    EXPECT_EQ(in(uart_ier), 0x00);
    out(uart_lcr, 0x03);
    EXPECT_EQ(uart().divisor(), 12);
    EXPECT_EQ(in(uart_ier), 0x00);  // IER again, untouched by the latch writes
    EXPECT_TRUE(com1_writes.dll_written());
    EXPECT_TRUE(com1_writes.dlm_written());
    EXPECT_TRUE(com1_writes.register_written(uart_lcr));
    EXPECT_FALSE(com1_writes.register_written(uart_data));
    EXPECT_FALSE(com1_writes.register_written(uart_ier));
    EXPECT_TRUE(line->sent().empty());
}

TEST_F(Uart, ReadsWriteNothingAndUnwiredDivisorIsTheBiosDefault) {
    for (uint16_t reg = 0; reg < uart_register_count; ++reg) {
        (void)in(reg);
    }
    for (uint16_t reg = 0; reg < uart_register_count; ++reg) {
        EXPECT_FALSE(com1_writes.register_written(reg)) << reg;
    }
    EXPECT_FALSE(com1_writes.dll_written() || com1_writes.dlm_written());
    EXPECT_TRUE(com1_writes.writes().empty());
    EXPECT_EQ(machine.uart(1).divisor(), vpc::power_on_divisor);
    EXPECT_EQ(pc_inb(0x2A0), 0xFF);  // nobody answers there
}

TEST_F(Uart, ThreAndTemtFollowTheShiftRegisterInTime) {
    const vpc::Nanos ct = char_time();
    EXPECT_EQ(ct, 86'805);
    out(uart_data, 'A');
    const vpc::Nanos t0 = machine.clock().now();
    EXPECT_EQ(in(uart_lsr) & (lsr_thre | lsr_temt), lsr_thre);  // A moved into the shifter
    out(uart_data, 'B');
    EXPECT_EQ(in(uart_lsr) & (lsr_thre | lsr_temt), 0);
    machine.advance(2 * ct);
    EXPECT_EQ(in(uart_lsr) & (lsr_thre | lsr_temt), lsr_thre | lsr_temt);
    ASSERT_EQ(line->sent_bytes(), "AB");
    EXPECT_EQ(line->sent()[0].at, t0 + ct);
    EXPECT_EQ(line->sent()[1].at, t0 + 2 * ct);  // back to back
}

TEST_F(Uart, ByteWaitsInThrWhileTheLineRefusesIt) {
    out(uart_mcr, mcr_dtr | mcr_rts);  // opens the line
    line->set_accepting(false);
    out(uart_data, 'X');
    machine.advance(vpc::one_second);
    EXPECT_EQ(in(uart_lsr)&lsr_thre, 0);
    EXPECT_TRUE(line->sent().empty());
    line->set_accepting(true);
    machine.advance(2 * char_time());
    EXPECT_EQ(line->sent_bytes(), "X");
}

TEST_F(Uart, ReceivePacingAndOverrunWithoutFifo) {
    line->feed(10 * us, "abc");
    machine.advance(10 * us + char_time() / 2);
    EXPECT_EQ(uart().receive_count(), 1u);  // the burst is spread like a real line
    machine.advance(3 * char_time());
    const uint8_t lsr = in(uart_lsr);
    EXPECT_EQ(lsr & (lsr_data_ready | lsr_overrun), lsr_data_ready | lsr_overrun);
    EXPECT_EQ(in(uart_lsr)&lsr_overrun, 0);  // cleared by the read
    EXPECT_EQ(in(uart_data), 'c');           // each new byte overwrote RBR: 'a' and 'b' are lost
    EXPECT_EQ(in(uart_lsr)&lsr_data_ready, 0);
}

TEST_F(Uart, FifoTriggerLevels) {
    struct Case {
        uint8_t fcr;
        size_t level;
    };
    for (const Case c : {Case{fcr_trigger_1, 1}, Case{fcr_trigger_4, 4}, Case{fcr_trigger_8, 8},
                         Case{fcr_trigger_14, 14}}) {
        SCOPED_TRACE(c.level);
        out(uart_fcr, fcr_enable | fcr_clear_receive | fcr_clear_transmit | c.fcr);
        out(uart_ier, ier_received_data);
        out(uart_mcr, mcr_out2);
        // Past the pacing of the last case's final byte.
        const vpc::Nanos start = machine.clock().now() + 2 * char_time();
        line->feed(start, std::string(c.level, 'x'));
        // One character time short of the last byte: below the trigger.
        machine.advance(start - machine.clock().now() + (c.level - 1) * char_time() -
                        char_time() / 2);
        if (c.level > 1) {
            EXPECT_EQ(in(uart_iir), iir_fifo | iir_no_interrupt);
        }
        machine.advance(char_time());
        EXPECT_EQ(in(uart_iir), iir_fifo | iir_received_data);
        EXPECT_EQ(uart().receive_count(), c.level);
        out(uart_fcr, fcr_enable | fcr_clear_receive | c.fcr);
        EXPECT_EQ(in(uart_iir), iir_fifo | iir_no_interrupt);
    }
}

TEST_F(Uart, CharacterTimeoutAfterFourCharacterTimesBelowTrigger) {
    out(uart_fcr, fcr_enable | fcr_trigger_8);
    out(uart_ier, ier_received_data);
    line->feed(0, "hi");
    machine.advance(char_time() + 3 * char_time() + char_time() / 2);
    EXPECT_EQ(in(uart_iir), iir_fifo | iir_no_interrupt);
    machine.advance(char_time());
    EXPECT_EQ(in(uart_iir), iir_fifo | iir_char_timeout);
    EXPECT_EQ(in(uart_data), 'h');  // a read clears it and restarts the count
    EXPECT_EQ(in(uart_iir), iir_fifo | iir_no_interrupt);
    machine.advance(4 * char_time() + us);
    EXPECT_EQ(in(uart_iir), iir_fifo | iir_char_timeout);
    EXPECT_EQ(in(uart_data), 'i');
    machine.advance(10 * char_time());
    EXPECT_EQ(in(uart_iir), iir_fifo | iir_no_interrupt);
}

TEST_F(Uart, InterruptPrioritiesAndTheirClearing) {
    out(uart_ier, ier_received_data | ier_thr_empty | ier_line_status | ier_modem_status);
    // THR is empty as IER enables its interrupt: raised at once.
    EXPECT_EQ(in(uart_iir), iir_thr_empty);
    EXPECT_EQ(in(uart_iir), iir_no_interrupt);  // the IIR read that reported it cleared it

    line->feed(machine.clock().now(), "12");
    machine.advance(3 * char_time());  // '2' overruns the holding register
    EXPECT_EQ(in(uart_iir), iir_line_status);
    EXPECT_EQ(in(uart_iir), iir_line_status);  // IIR does not clear it; LSR does
    (void)in(uart_lsr);
    EXPECT_EQ(in(uart_iir), iir_received_data);
    out(uart_data, 'z');                         // THR empty is raised again when 'z' moves on ...
    EXPECT_EQ(in(uart_iir), iir_received_data);  // ... but data outranks it
    EXPECT_EQ(in(uart_data), '2');               // the overrunning character replaced '1' in RBR
    EXPECT_EQ(in(uart_iir), iir_thr_empty);

    line->feed_inputs(machine.clock().now() + us,
                      vpc::ModemInputs{.cts = false, .dsr = true, .dcd = true});
    machine.advance(2 * us);
    EXPECT_EQ(in(uart_iir), iir_modem_status);
    EXPECT_EQ(in(uart_msr), msr_delta_cts | msr_dsr | msr_dcd);
    EXPECT_EQ(in(uart_iir), iir_no_interrupt);
}

TEST_F(Uart, ModemStatusDeltasAndTrailingRing) {
    EXPECT_EQ(in(uart_msr), msr_cts | msr_dsr | msr_dcd);  // the cable was there all along
    const vpc::Nanos t = machine.clock().now();
    line->feed_inputs(t + 10 * us,
                      vpc::ModemInputs{.cts = true, .dsr = true, .dcd = false, .ri = true});
    line->feed_inputs(t + 20 * us, vpc::ModemInputs{.cts = true, .dsr = true, .dcd = false});
    machine.advance(15 * us);
    EXPECT_EQ(in(uart_msr), msr_delta_dcd | msr_cts | msr_dsr | msr_ri);  // RI rising: no delta
    EXPECT_EQ(in(uart_msr), msr_cts | msr_dsr | msr_ri);
    machine.advance(10 * us);
    EXPECT_EQ(in(uart_msr), msr_trailing_ri | msr_cts | msr_dsr);
}

TEST_F(Uart, Out2GatesTheInterruptOntoIrq4) {
    out(uart_ier, ier_thr_empty);
    EXPECT_TRUE(uart().irq_level());
    EXPECT_FALSE(uart().drives_irq_line());
    EXPECT_EQ(machine.pic().requests() & 0x10, 0);
    out(uart_mcr, mcr_out2);
    EXPECT_TRUE(uart().drives_irq_line());
    EXPECT_EQ(machine.pic().requests() & 0x10, 0x10);
    machine.uart(1).write(uart_ier, ier_thr_empty, machine.clock().now());
    machine.uart(1).write(uart_mcr, mcr_out2, machine.clock().now());
    EXPECT_EQ(machine.pic().requests() & 0x08, 0x08);  // COM2 is IRQ3
}

TEST_F(Uart, LoopbackWiresTransmitterAndModemLinesBack) {
    out(uart_mcr, mcr_loopback | mcr_dtr | mcr_out1);
    EXPECT_EQ(in(uart_msr)&0xF0, msr_dsr | msr_ri);
    EXPECT_EQ(line->outputs(), vpc::ModemOutputs{});  // nothing reaches the cable
    line->feed(0, "n");
    out(uart_data, 'L');
    machine.advance(2 * char_time());
    EXPECT_EQ(in(uart_lsr)&lsr_data_ready, lsr_data_ready);
    EXPECT_EQ(in(uart_data), 'L');
    EXPECT_TRUE(line->sent().empty());
    out(uart_mcr, mcr_dtr | mcr_rts);
    EXPECT_EQ(line->outputs(), (vpc::ModemOutputs{.dtr = true, .rts = true}));
    machine.advance(2 * char_time());
    EXPECT_EQ(in(uart_data), 'n');  // the line's byte waited out the loop-back
}

TEST_F(Uart, FifoHoldsSixteenAndTransmitsInOrder) {
    out(uart_fcr, fcr_enable);
    for (int i = 0; i < 18; ++i) {
        out(uart_data, static_cast<uint8_t>('a' + i));  // shifter and FIFO hold 17
    }
    machine.advance(20 * char_time());
    EXPECT_EQ(line->sent_bytes(), "abcdefghijklmnopq");
    line->feed(machine.clock().now(), std::string(17, 'r'));
    machine.advance(18 * char_time());
    EXPECT_EQ(uart().receive_count(), 16u);
    EXPECT_EQ(in(uart_lsr)&lsr_overrun, lsr_overrun);
}

// ---- What the chips do where a kinder model would hide a fault ----

TEST_F(Uart, AnEmptyAddressReadsFFhEverywhereAndNeverInterrupts) {
    // Nothing decodes the address, so the ISA data bus floats high on every
    // read, and writes go nowhere.
    machine.uart(2).set_absent(true);
    vpc::UartRecorder com3_writes(machine.uart(2));
    constexpr uint16_t com3 = 0x3E8;
    pc_outb(com3 + uart_mcr, mcr_dtr | mcr_rts | mcr_out2);
    pc_outb(com3 + uart_ier, ier_received_data | ier_thr_empty);
    for (uint16_t reg = 0; reg < uart_register_count; ++reg) {
        EXPECT_EQ(pc_inb(com3 + reg), 0xFF) << reg;
    }
    EXPECT_TRUE(com3_writes.writes().empty());
    EXPECT_FALSE(machine.uart(2).drives_irq_line());
    EXPECT_EQ(machine.pic().requests() & 0x10, 0);
}

TEST_F(Uart, CharacterTimeFollowsTheLineControlRegister) {
    // A frame is a start bit, 5-8 data bits (LCR bits 0-1), a parity bit
    // when LCR bit 3 is set, and one stop bit, or two with LCR bit 2 (one
    // and a half when the word is 5 bits long). At 115200 a bit is 8680.5 ns.
    struct Case {
        uint8_t lcr;
        double bits;
    };
    for (const Case c : {Case{0x03, 10}, Case{0x00, 7}, Case{0x02, 9}, Case{0x0B, 11},
                         Case{0x07, 11}, Case{0x0F, 12}, Case{0x04, 7.5}, Case{0x1A, 10}}) {
        SCOPED_TRACE(c.lcr);
        out(uart_lcr, c.lcr);
        EXPECT_EQ(char_time(), static_cast<vpc::Nanos>(c.bits * 1e9 / 115200));
    }
    // A 7E1 frame at 9600 paces received bytes 10 bits apart, not 11 or 8.
    out(uart_lcr, lcr_dlab | 0x1A);
    out(uart_data, 12);
    out(uart_lcr, 0x1A);
    constexpr vpc::Nanos ten_bits = 1'041'666;
    EXPECT_EQ(char_time(), ten_bits);
    const vpc::Nanos p_at = machine.clock().now() + us;
    line->feed(p_at, "pq");
    machine.advance(p_at - machine.clock().now() + ten_bits / 2);
    EXPECT_EQ(in(uart_data), 'p');
    machine.advance(p_at + ten_bits * 95 / 100 - machine.clock().now());
    EXPECT_EQ(uart().receive_count(), 0u);
    machine.advance(ten_bits / 10);
    EXPECT_EQ(uart().receive_count(), 1u);
}

TEST_F(Uart, OverrunWithoutFifoReplacesTheUnreadByte) {
    // 8250/16450: a character completed while RBR is still full is moved
    // into RBR anyway; the unread one is lost and LSR bit 1 is set.
    line->feed(us, "xy");
    machine.advance(3 * char_time());
    EXPECT_EQ(in(uart_lsr) & (lsr_data_ready | lsr_overrun), lsr_data_ready | lsr_overrun);
    EXPECT_EQ(in(uart_data), 'y');
    // 16550 with FIFOs on: a full FIFO keeps its 16 and the 17th is lost.
    out(uart_fcr, fcr_enable | fcr_clear_receive);
    line->feed(machine.clock().now(), "0123456789abcdefZ");
    machine.advance(18 * char_time());
    EXPECT_EQ(in(uart_lsr)&lsr_overrun, lsr_overrun);
    std::string fifo;
    while (in(uart_lsr)&lsr_data_ready) {
        fifo += static_cast<char>(in(uart_data));
    }
    EXPECT_EQ(fifo, "0123456789abcdef");
}

TEST(UartOnTheRealClock, AFullBufferOverrunsOnlyWhenThePcHeldInterruptsOff) {
    // The host may run the virtual CPU late: characters due meanwhile wait
    // on the line rather than overrun. Only when the strict PC itself held
    // interrupts off since the unread character came in (nobody could have
    // read it) does the next one overrun it, as on the chip.
    for (const bool held : {false, true}) {
        SCOPED_TRACE(held ? "the PC held interrupts off" : "the host lagged");
        vpc::TestLine line;
        vpc::Uart uart(0x3F8);
        uart.set_divisor(1);
        uart.set_host_may_lag(true);
        uart.set_hold_check([held](vpc::Nanos, vpc::Nanos) { return held; });
        uart.attach(&line, 0);
        line.feed(0, "xyz");
        for (vpc::Nanos t = 0; t <= vpc::one_ms; t += 10 * us) {
            uart.update(t);
        }
        EXPECT_EQ(uart.peek(uart_lsr) & lsr_overrun, held ? lsr_overrun : 0);
        if (!held) {
            // What waits on the line waits for RBR to be read, not for
            // time: a machine that asked again at the next nanosecond
            // would spin through every wait the program makes meanwhile.
            EXPECT_EQ(uart.next_event(vpc::one_ms), vpc::never);
        }
        std::string taken(1, static_cast<char>(uart.read(uart_data, vpc::one_ms)));
        for (vpc::Nanos t = vpc::one_ms; t <= 2 * vpc::one_ms; t += 10 * us) {
            uart.update(t);
            if (uart.peek(uart_lsr) & lsr_data_ready) {
                taken += static_cast<char>(uart.read(uart_data, t));
            }
        }
        EXPECT_EQ(taken, held ? "z" : "xyz");
    }
}

TEST_F(Uart, CharacterTimeoutHoldsUntilRbrIsRead) {
    // 16550: once the time-out interrupt is raised, a further character
    // restarts the timer but does not clear the interrupt; reading one
    // character from the receive FIFO does.
    out(uart_fcr, fcr_enable | fcr_trigger_8);
    out(uart_ier, ier_received_data);
    line->feed(0, "a");
    machine.advance(6 * char_time());
    EXPECT_EQ(in(uart_iir), iir_fifo | iir_char_timeout);
    line->feed(machine.clock().now(), "b");
    machine.advance(char_time() + us);
    EXPECT_EQ(uart().receive_count(), 2u);
    EXPECT_EQ(in(uart_iir), iir_fifo | iir_char_timeout);
    EXPECT_EQ(in(uart_data), 'a');
    EXPECT_EQ(in(uart_iir), iir_fifo | iir_no_interrupt);
}

TEST_F(Uart, LoopbackKeepsTheInterruptOffTheBusWhateverOut2Says) {
    // In loop-back the modem control output pins are forced inactive, the
    // OUT2 pin included, so the card's interrupt gate stays shut; MCR bit 3
    // shows up as DCD instead. The chip's own interrupts still work.
    out(uart_ier, ier_thr_empty);
    out(uart_mcr, mcr_loopback | mcr_out2);
    EXPECT_TRUE(uart().irq_level());
    EXPECT_EQ(in(uart_msr)&msr_dcd, msr_dcd);
    EXPECT_FALSE(uart().drives_irq_line());
    EXPECT_EQ(machine.pic().requests() & 0x10, 0);
    out(uart_mcr, mcr_out2);
    EXPECT_EQ(machine.pic().requests() & 0x10, 0x10);
}

TEST_F(Uart, TwoPortsWithOut2DriveTheirSharedLineAsIsaCardsDo) {
    // With OUT2 set a card's buffer drives the IRQ line high or low; two
    // driving one line fight and the low one wins. COM1 and COM3 share IRQ4.
    constexpr uint16_t com3 = 0x3E8;
    struct Case {
        uint8_t com1_mcr;
        uint8_t com3_mcr;
        bool com1_asks;
        bool com3_asks;
        bool line_high;
    };
    for (const Case c : {
             Case{mcr_out2, 0, true, false, true},          // COM3 not driving: COM1 gets through
             Case{mcr_out2, mcr_out2, true, false, false},  // quiet COM3 holds the line low
             Case{mcr_out2, mcr_out2, true, true, true},    // both asking
             Case{0, mcr_out2, true, true, true},           // COM1's request stays on its card
             Case{0, 0, true, true, false},                 // nobody drives: no request
         }) {
        SCOPED_TRACE(testing::Message() << int{c.com1_mcr} << "/" << int{c.com3_mcr} << " "
                                        << c.com1_asks << c.com3_asks);
        // Requests come from THR empty, raised by writing IER while THR is empty.
        out(uart_ier, 0);
        pc_outb(com3 + uart_ier, 0);
        out(uart_mcr, c.com1_mcr);
        pc_outb(com3 + uart_mcr, c.com3_mcr);
        out(uart_ier, c.com1_asks ? ier_thr_empty : 0);
        pc_outb(com3 + uart_ier, c.com3_asks ? ier_thr_empty : 0);
        EXPECT_EQ(vpc::shared_irq_level(machine.uart(0), machine.uart(2)), c.line_high);
        EXPECT_EQ((machine.pic().requests() & 0x10) != 0, c.line_high);
    }
}

}  // namespace
}  // namespace vpc_test
