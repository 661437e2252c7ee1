// The receive ring and byte I/O.
//
// rx_isr moves each received byte from the UART into RxRing; the main line
// takes bytes out with interrupts held off around each take. Sending is
// polled under CTS flow control and gives up as soon as carrier is gone. All
// waits are 1 ms busy waits.
//
// Code that works on the ring directly keeps the same rules: reading `count`
// needs no masking; changing `tail` or `count` is done with interrupts off,
// then interrupts on, then an end-of-interrupt; `head` belongs to rx_isr and
// ring_reset.
#pragma once

#include <stdint.h>

#include "platform/pc.h"
#include "serial/port.h"

enum : uint16_t { ring_capacity = 5120 };
// The most bytes rx_isr takes in one interrupt: a 16550's receive FIFO and
// one more that arrives while it is drained.
enum : uint8_t { rx_drain_limit = 16 + 1 };

struct RxRing {
    uint8_t slots[ring_capacity + 1];  // numbered 1..5120; slot 0 unused
    volatile uint16_t head;            // where rx_isr stores the next byte
    volatile uint16_t tail;            // the next byte to take
    volatile uint16_t count;           // stored and not yet taken
};

extern RxRing rx_ring;

inline uint16_t ring_advance(uint16_t index) {
    return index >= ring_capacity ? 1 : static_cast<uint16_t>(index + 1);
}

// Takes the next byte; count must be above 0. Inline for the data loops,
// which take one byte per pass at the line's full rate.
inline uint8_t ring_take() {
    pc_disable_interrupts();
    const uint8_t byte = rx_ring.slots[rx_ring.tail];
    rx_ring.tail = ring_advance(rx_ring.tail);
    rx_ring.count = static_cast<uint16_t>(rx_ring.count - 1);
    pc_enable_interrupts();
    send_eoi();
    return byte;
}

void rx_isr();
void ring_reset();
// count must be above 0.
uint8_t ring_get();
// The next byte, left in the ring; count must be above 0.
inline uint8_t ring_peek() {
    return rx_ring.slots[rx_ring.tail];
}
// True when a byte is in the ring or arrives within `limit_ms` + 1 ms; false
// after that or on carrier loss. The byte stays in the ring.
bool byte_arrives_within(uint16_t limit_ms);
// Drops the bytes equal to `byte` at the front of the ring and keeps the
// rest, in order.
void ring_drop_leading(uint8_t byte);
// Each stores the byte, or 0 after `limit_ms` + 1 empty milliseconds or on
// carrier loss; a byte already waiting is taken at once. True when a byte
// arrived: a NUL byte from the line stores 0 too, and only the result tells
// it from a time-out.
bool recv_timed(uint8_t& destination, uint16_t limit_ms);
bool recv_timed_word(uint16_t& destination, uint16_t limit_ms);
// Returns on a byte, after `limit_ms` + 1 ms, on carrier loss or a waiting key.
void wait_for_data(uint16_t limit_ms);
bool cts_present();

enum SendReady : uint8_t {
    send_ready,       // CTS up and the transmit holding register empty
    send_no_carrier,  // carrier lost while waiting
    send_cancelled,   // the user asked to cancel while CTS was held low
};
// The one wait before a byte goes out: CTS, then an empty transmit holding
// register. While CTS is low it also reads the keyboard, so a cancel key
// ends a wait that the far end could otherwise hold for ever.
SendReady wait_send_ready();
// Each byte goes out only when wait_send_ready allows; the run is given up
// on carrier loss or a cancel.
void send_repeated(uint8_t byte, uint16_t count);
void send_one(uint8_t byte);
