#include "serial/byte_io.h"

#include "platform/pc.h"
#include "serial/port.h"

RxRing rx_ring;

void rx_isr() {
    // Interrupts back on at once so the timer is not held up; the 8259 keeps
    // this request line quiet until our end-of-interrupt.
    pc_enable_interrupts();
    // Every waiting byte is taken, not just one: the 8259 is edge-triggered,
    // and a UART whose FIFO still holds bytes keeps its interrupt line high,
    // so a byte left behind would never interrupt again.
    do {
        const uint8_t byte = pc_inb(port_state.data_port);
        // A full ring drops the new byte and stays consistent.
        if (rx_ring.count < ring_capacity) {
            rx_ring.slots[rx_ring.head] = byte;
            rx_ring.head = ring_advance(rx_ring.head);
            rx_ring.count = static_cast<uint16_t>(rx_ring.count + 1);
        }
    } while (pc_inb(port_state.lsr_port) & lsr_data_ready);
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
    pc_disable_interrupts();
    const uint8_t byte = rx_ring.slots[rx_ring.tail];
    rx_ring.tail = ring_advance(rx_ring.tail);
    rx_ring.count = static_cast<uint16_t>(rx_ring.count - 1);
    pc_enable_interrupts();
    send_eoi();
    return byte;
}

namespace {

// The wait shared by the timed receives: true with a byte in the ring, false
// after limit + 1 empty milliseconds or when carrier is lost.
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

// Waits for CTS and an empty transmit holding register; false when carrier
// is lost during either wait.
bool ready_to_send() {
    while (!cts_present()) {
        if (!carrier_present()) {
            return false;
        }
    }
    while (!(pc_inb(port_state.lsr_port) & lsr_thre)) {
        if (!carrier_present()) {
            return false;
        }
    }
    return true;
}

}  // namespace

void recv_timed(uint8_t& destination, uint16_t limit_ms) {
    destination = byte_arrives_within(limit_ms) ? ring_get() : 0;
}

void recv_timed_word(uint16_t& destination, uint16_t limit_ms) {
    destination = byte_arrives_within(limit_ms) ? ring_get() : 0;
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

void send_repeated(uint8_t byte, uint16_t count) {
    if (!carrier_present()) {
        return;
    }
    for (uint16_t k = 0; k < count; ++k) {
        if (!ready_to_send()) {
            return;
        }
        pc_outb(port_state.data_port, byte);
    }
}

void send_one(uint8_t byte) {
    send_repeated(byte, 1);
}
