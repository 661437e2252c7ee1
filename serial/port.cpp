#include "serial/port.h"

#include "serial/byte_io.h"

const PortDescriptor port_table[port_count] = {
    {0x03F8, 0xEF, 0x0C},  // COM1, IRQ4
    {0x02F8, 0xF7, 0x0B},  // COM2, IRQ3
    {0x03E8, 0xEF, 0x0C},  // COM3, IRQ4
    {0x02E8, 0xF7, 0x0B},  // COM4, IRQ3
};

PortState port_state;

namespace {

enum : uint16_t {
    port_settle_ms = 500,
    // Every byte waits for THRE, so at most two characters are still in the
    // transmitter at close: 500 ms covers them down to 50 bit/s.
    transmit_drain_ms = 500,
};

constexpr uint8_t fifo_on_trigger_4 =
    fcr_enable | fcr_clear_receive | fcr_clear_transmit | fcr_trigger_4;
constexpr uint8_t fifo_off = 0x00;

}  // namespace

void send_eoi() {
    pc_outb(pic_command, pic_non_specific_eoi);
}

void port_select(uint8_t port_index) {
    port_state.port_index = port_index;
    port_state.data_port = port_table[port_index].base_address;
    port_state.lsr_port = port_state.data_port + uart_lsr;
    port_state.msr_port = port_state.data_port + uart_msr;
    const char label[6] = {'C', 'O', 'M', static_cast<char>('1' + port_index), ':', '\0'};
    for (int i = 0; i < 6; ++i) {
        port_state.port_label[i] = label[i];
    }
}

bool uart_present() {
    const bool ier_floats = pc_inb(port_state.data_port + uart_ier) == 0xFF;
    const bool iir_floats = pc_inb(port_state.data_port + uart_iir) == 0xFF;
    return !(ier_floats && iir_floats);
}

bool port_is_open() {
    return port_state.bios_saved || port_state.uart_saved || port_state.vector_saved;
}

bool carrier_present() {
    return (pc_inb(port_state.msr_port) & msr_dcd) != 0;
}

void port_open(uint8_t port_index, bool fifo_enabled) {
    const PortDescriptor& row = port_table[port_index];

    // Some BIOSes leave the COM3/COM4 words empty; programs that look there
    // during the run find the standard addresses.
    port_state.saved_bios_com3 = pc_peek_word(bios_data_segment, bios_com3_base);
    port_state.saved_bios_com4 = pc_peek_word(bios_data_segment, bios_com4_base);
    port_state.bios_saved = true;
    pc_poke_word(bios_data_segment, bios_com3_base, port_table[2].base_address);
    pc_poke_word(bios_data_segment, bios_com4_base, port_table[3].base_address);

    port_state.open_base = row.base_address;
    port_state.fifo_enabled = fifo_enabled;
    port_state.saved_ier = pc_inb(port_state.open_base + uart_ier);
    port_state.saved_pic_mask = pc_inb(pic_mask_register);
    port_state.uart_saved = true;
    port_state.saved_vector = pc_get_vector(static_cast<uint8_t>(row.vector));
    port_state.vector_saved = true;
    // The handler is in place before the request line can reach it.
    pc_set_vector(static_cast<uint8_t>(row.vector), pc_interrupt_entry(rx_isr));
    pc_outb(pic_mask_register, static_cast<uint8_t>(port_state.saved_pic_mask & row.pic_mask));
    pc_outb(port_state.open_base + uart_mcr, mcr_dtr | mcr_rts | mcr_out2);
    // The FIFO goes on before the receive interrupt is enabled: some 16550s
    // (and DOSBox's) arm the character time-out interrupt only when IER is
    // written with the FIFO already on, and without it a tail of fewer than
    // four bytes would never be reported.
    if (fifo_enabled) {
        pc_outb(port_state.open_base + uart_fcr, fifo_on_trigger_4);
    }
    pc_outb(port_state.open_base + uart_ier, ier_received_data);
    // One read of every register clears a waiting byte, a pending interrupt,
    // latched line errors and the modem-status change bits.
    for (uint16_t reg = 0; reg < uart_register_count; ++reg) {
        (void)pc_inb(port_state.open_base + reg);
    }
    send_eoi();
    pc_wait_ms(port_settle_ms);
    ring_reset();
}

void port_close() {
    if (!port_is_open()) {
        return;
    }
    // Every step writes a saved value, so doing one twice is harmless; the
    // flags fall only at the end, so a break in the middle (the vector is
    // set through DOS, where a break is taken) leaves them for the break
    // handler's own call, which does the whole restore again.
    const PortDescriptor& row = port_table[port_state.port_index];
    if (port_state.bios_saved) {
        pc_poke_word(bios_data_segment, bios_com3_base, port_state.saved_bios_com3);
        pc_poke_word(bios_data_segment, bios_com4_base, port_state.saved_bios_com4);
    }
    if (port_state.uart_saved) {
        if (port_state.fifo_enabled) {
            // Switching the FIFOs off empties the transmit FIFO too: the
            // last bytes of the final answer are let out first.
            const uint16_t lsr_port = static_cast<uint16_t>(port_state.open_base + uart_lsr);
            for (uint16_t ms = 0; ms < transmit_drain_ms && !(pc_inb(lsr_port) & lsr_temt); ++ms) {
                pc_wait_ms(1);
            }
            pc_outb(port_state.open_base + uart_fcr, fifo_off);
        }
        pc_outb(port_state.open_base + uart_ier, port_state.saved_ier);
        pc_outb(pic_mask_register, port_state.saved_pic_mask);
    }
    if (port_state.vector_saved) {
        pc_set_vector(static_cast<uint8_t>(row.vector), port_state.saved_vector);
    }
    send_eoi();
    port_state.bios_saved = false;
    port_state.uart_saved = false;
    port_state.vector_saved = false;
    pc_wait_ms(port_settle_ms);
}
