#include "serial/byte_io.h"

#include "platform/pc.h"
#include "serial/keys.h"
#include "serial/port.h"

RxRing rx_ring;

namespace {

// A full ring drops the new byte and stays consistent.
void ring_store(uint8_t byte) {
    if (rx_ring.count < ring_capacity) {
        rx_ring.slots[rx_ring.head] = byte;
        rx_ring.head = ring_advance(rx_ring.head);
        rx_ring.count = static_cast<uint16_t>(rx_ring.count + 1);
    }
}

}  // namespace

void rx_isr() {
    // Interrupts back on at once so the timer is not held up; the 8259 keeps
    // this request line quiet until our end-of-interrupt.
    pc_enable_interrupts();
    if (!port_state.fifo_enabled) {
        // An 8250 holds one byte: reading it drops the interrupt line, and
        // the next byte raises it again, a fresh edge for the 8259.
        ring_store(pc_inb(port_state.data_port));
        send_eoi();
        return;
    }
    // With the FIFO on every waiting byte is taken, not just one: the 8259
    // is edge-triggered, and a UART whose FIFO still holds bytes keeps its
    // interrupt line high, so a byte left behind would never interrupt
    // again. The drain stops after a full FIFO and the byte arriving
    // meanwhile: a port with no UART reads "data ready" for ever, and
    // another device's interrupt on the shared line must not hang the PC
    // here.
    uint8_t taken = 0;
    do {
        ring_store(pc_inb(port_state.data_port));
        ++taken;
    } while (taken < rx_drain_limit && (pc_inb(port_state.lsr_port) & lsr_data_ready));
    if (taken == rx_drain_limit && (pc_inb(port_state.lsr_port) & lsr_data_ready)) {
        // Bytes still wait (a burst faster than this handler, or a port that
        // is not there): the UART's interrupt output stays high and the
        // edge-triggered 8259 would not hear it again. Dropping and raising
        // the receive interrupt enable makes a fresh edge for after the
        // end-of-interrupt.
        pc_outb(port_state.data_port + uart_ier, 0);
        pc_outb(port_state.data_port + uart_ier, ier_received_data);
    }
    send_eoi();
}

void ring_reset() {
    pc_disable_interrupts();
    rx_ring.head = 1;
    rx_ring.tail = 1;
    rx_ring.count = 0;
    pc_enable_interrupts();
    send_eoi();
}

uint8_t ring_get() {
    return ring_take();
}

void ring_drop_leading(uint8_t byte) {
    while (rx_ring.count > 0 && rx_ring.slots[rx_ring.tail] == byte) {
        ring_take();
    }
}

bool byte_arrives_within(uint16_t limit_ms) {
    for (uint32_t waited = 0;;) {
        if (rx_ring.count > 0) {
            return true;
        }
        pc_wait_ms(1);
        ++waited;
        if (waited > limit_ms || !carrier_present()) {
            return false;
        }
    }
}

bool recv_timed(uint8_t& destination, uint16_t limit_ms) {
    const bool arrived = byte_arrives_within(limit_ms);
    destination = arrived ? ring_take() : 0;
    return arrived;
}

bool recv_timed_word(uint16_t& destination, uint16_t limit_ms) {
    const bool arrived = byte_arrives_within(limit_ms);
    destination = arrived ? ring_take() : 0;
    return arrived;
}

void wait_for_data(uint16_t limit_ms) {
    for (uint32_t waited = 0;; ++waited) {
        if (rx_ring.count > 0 || waited > limit_ms || !carrier_present() || con_key_waiting()) {
            return;
        }
        pc_wait_ms(1);
    }
}

bool cts_present() {
    return (pc_inb(port_state.msr_port) & msr_cts) != 0;
}

SendReady wait_send_ready() {
    for (;;) {
        const uint8_t msr = pc_inb(port_state.msr_port);  // CTS and DCD from one read
        if (!(msr & msr_dcd)) {
            return send_no_carrier;
        }
        if (msr & msr_cts) {
            break;
        }
        if (cancel_requested()) {
            return send_cancelled;
        }
    }
    while (!(pc_inb(port_state.lsr_port) & lsr_thre)) {
        if (!carrier_present()) {
            return send_no_carrier;
        }
    }
    return send_ready;
}

void send_repeated(uint8_t byte, uint16_t count) {
    for (uint16_t k = 0; k < count; ++k) {
        if (wait_send_ready() != send_ready) {
            return;
        }
        pc_outb(port_state.data_port, byte);
    }
}

void send_one(uint8_t byte) {
    send_repeated(byte, 1);
}
