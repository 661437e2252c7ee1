// The 8259 and the CPU's side of interrupts: vectors, IF, masking, EOI.
#include <algorithm>
#include <vector>

#include "tests/vpc/vpc_fixture.h"

namespace vpc_test {
namespace {

// What the interrupt bodies saw; reset by each test.
struct Seen {
    int calls = 0;
    bool interrupts_on_inside = true;
    bool send_eoi = true;
    std::vector<vpc::Nanos> times;
    std::vector<uint8_t> bytes;
};
Seen seen;

// A receive handler as a driver writes it: drain while IIR says so, then EOI.
void receive_body() {
    ++seen.calls;
    seen.interrupts_on_inside = vpc::CurrentMachine::get().interrupts_enabled();
    seen.times.push_back(vpc::CurrentMachine::get().clock().now());
    for (;;) {
        const uint8_t iir = pc_inb(com1 + uart_iir);  // read once: it acknowledges THRE
        if (iir & iir_no_interrupt) {
            break;
        }
        if ((iir & iir_id_mask) == iir_received_data) {
            seen.bytes.push_back(pc_inb(com1 + uart_data));
        }
    }
    if (seen.send_eoi) {
        pc_outb(pic_command, pic_non_specific_eoi);
    }
}

class Interrupts : public SimulatedPc {
protected:
    void SetUp() override {
        seen = Seen{};
        pc_set_vector(0x0C, pc_interrupt_entry(receive_body));
        out(uart_mcr, mcr_dtr | mcr_rts | mcr_out2);
        out(uart_ier, ier_received_data);
        pc_outb(pic_mask_register, vpc::power_on_pic_mask & ~0x10);
    }
};

TEST_F(Interrupts, DeliveredAtTheByteTimeWithIfClearInside) {
    const vpc::Nanos at = machine.clock().now() + 5 * vpc::one_ms;
    line->feed(at, "ok");
    pc_wait_ms(10);
    EXPECT_EQ(seen.bytes, (std::vector<uint8_t>{'o', 'k'}));
    ASSERT_EQ(seen.times.size(), 2u);
    EXPECT_EQ(seen.times[0], at);
    EXPECT_EQ(seen.times[1], at + char_time());
    EXPECT_FALSE(seen.interrupts_on_inside);
    EXPECT_TRUE(machine.interrupts_enabled());
    EXPECT_EQ(machine.pic().in_service(), 0);
}

TEST_F(Interrupts, HeldWhileIfIsClearOrTheIrqIsMasked) {
    pc_disable_interrupts();
    line->feed(machine.clock().now() + 10 * us, "a");
    pc_wait_ms(1);
    EXPECT_EQ(seen.calls, 0);
    pc_enable_interrupts();
    EXPECT_EQ(seen.calls, 1);

    pc_outb(pic_mask_register, 0xFF);
    line->feed(machine.clock().now() + 10 * us, "b");
    pc_wait_ms(1);
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(pc_inb(pic_mask_register), 0xFF);
    pc_outb(pic_mask_register, 0xEF);
    EXPECT_EQ(seen.calls, 2);
    EXPECT_EQ(seen.bytes, (std::vector<uint8_t>{'a', 'b'}));
}

TEST_F(Interrupts, InServiceBlocksUntilEoiAndEdgesAreNotRepeated) {
    seen.send_eoi = false;
    line->feed(machine.clock().now() + 10 * us, "12");
    pc_wait_ms(1);
    EXPECT_EQ(seen.calls, 1);  // '2' raised the line again, but IRQ4 is still in service
    EXPECT_EQ(machine.pic().in_service(), 0x10);
    pc_outb(pic_command, 0x0B);  // OCW3: read ISR
    EXPECT_EQ(pc_inb(pic_command), 0x10);
    pc_outb(pic_command, 0x0A);  // OCW3: read IRR
    EXPECT_EQ(pc_inb(pic_command) & 0x10, 0x10);
    seen.send_eoi = true;
    pc_outb(pic_command, pic_non_specific_eoi);
    EXPECT_EQ(seen.calls, 2);
    EXPECT_EQ(seen.bytes, (std::vector<uint8_t>{'1', '2'}));

    // A handler that leaves data behind keeps the line high: edge-triggered,
    // the 8259 asks no more.
    machine.uart(0).write(uart_fcr, fcr_enable | fcr_trigger_1, machine.clock().now());
    pc_set_vector(0x0C, vpc::bios_irq_handler_address);
    line->feed(machine.clock().now() + 10 * us, "xyz");
    pc_wait_ms(2);
    EXPECT_EQ(machine.pic().in_service(), 0);
    EXPECT_EQ(machine.pic().requests() & 0x10, 0);
    EXPECT_EQ(machine.uart(0).receive_count(), 3u);
    EXPECT_EQ(machine.stray_interrupts(), 0);
}

TEST_F(Interrupts, VectorsStartAtTheBiosAndReadBackAsWritten) {
    vpc::Machine fresh(vpc::MachineConfig{.simulated = true});
    EXPECT_EQ(fresh.vector(0x0B), vpc::bios_irq_handler_address);
    EXPECT_EQ(fresh.vector(0x0C), vpc::bios_irq_handler_address);
    EXPECT_EQ(pc_get_vector(0x0C), vpc::interrupt_entry_address);
    pc_set_vector(0x0C, 0x1111'2222);
    EXPECT_EQ(pc_peek_word(0, 0x0C * 4), 0x2222);  // the table is memory, offset first
    EXPECT_EQ(pc_peek_word(0, 0x0C * 4 + 2), 0x1111);
    line->feed(machine.clock().now() + 10 * us, "s");
    pc_wait_ms(1);
    EXPECT_EQ(machine.stray_interrupts(), 1);  // nothing we can run there
}

int depth = 0;
int deepest = 0;

void nesting_body() {
    ++seen.calls;
    deepest = std::max(deepest, ++depth);
    pc_enable_interrupts();  // allowed; IRQ4 itself stays blocked until EOI
    (void)pc_inb(com1 + uart_data);
    pc_wait_ms(1);                               // the next byte arrives meanwhile
    pc_outb(pic_command, pic_non_specific_eoi);  // ... and is taken here, nested
    --depth;
}

TEST_F(Interrupts, BodiesNestOnlyAfterEoiAndOnlySoDeep) {
    pc_set_vector(0x0C, pc_interrupt_entry(nesting_body));
    depth = deepest = 0;
    const vpc::Nanos start = machine.clock().now() + 10 * us;
    for (int i = 0; i < 12; ++i) {
        // Each arrives while the body for the one before is still waiting.
        line->feed(start + i * vpc::one_ms, static_cast<uint8_t>('a' + i));
    }
    pc_wait_ms(20);
    EXPECT_EQ(seen.calls, 12);
    EXPECT_EQ(deepest, 8);  // the machine's guard against unbounded recursion
    EXPECT_EQ(machine.pic().in_service(), 0);
    EXPECT_EQ(in(uart_lsr)&lsr_overrun, 0);
}

}  // namespace
}  // namespace vpc_test
