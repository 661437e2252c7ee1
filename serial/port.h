// The one serial port of a run: the COM port table, UART and 8259 set-up and
// restore, and the carrier test.
//
// port_open hooks the port's interrupt vector, unmasks its request line,
// raises DTR, RTS and OUT2 and enables the receive interrupt; port_close puts
// back everything it changed except the modem control register, so DTR and
// RTS stay raised after the run. The line's speed and format are never
// touched: the port runs at whatever the BIOS or a MODE command left in it.
#pragma once

#include <stdint.h>

#include "platform/pc.h"

struct PortDescriptor {
    uint16_t base_address;
    uint16_t pic_mask;  // ANDed into the 8259 mask register (low byte)
    uint16_t vector;
};

enum : uint8_t { port_count = 4 };

extern const PortDescriptor port_table[port_count];

struct PortState {
    uint8_t port_index;
    uint16_t data_port;
    uint16_t lsr_port;
    uint16_t msr_port;
    char port_label[6];  // "COM1:" .. "COM4:"
    // What port_open has saved and may have changed, each set before the
    // change it covers and cleared only once port_close has put everything
    // back: a break at any moment finds exactly what needs restoring.
    bool bios_saved;    // saved_bios_com3/4; the BIOS words may be patched
    bool uart_saved;    // saved_ier, saved_pic_mask; FCR, IER, 8259 mask may be changed
    bool vector_saved;  // saved_vector; the vector may point at rx_isr
    bool fifo_enabled;  // FCR programmed at open, switched off at close
    uint16_t open_base;
    uint8_t saved_ier;
    uint8_t saved_pic_mask;
    FarAddr saved_vector;
    uint16_t saved_bios_com3;
    uint16_t saved_bios_com4;
};

extern PortState port_state;

void port_select(uint8_t port_index);
// False when no UART answers at the selected port: an empty ISA address
// reads FFh from every register, which no 8250/16450/16550 can show in IIR
// (bits 4 and 5 always read 0) or IER (bits 4 to 7 always read 0).
bool uart_present();
bool carrier_present();
bool port_is_open();
void port_open(uint8_t port_index, bool fifo_enabled);
// Puts back whatever port_open got to, however far that was, and does
// nothing when the port is not open: every way out may call it, and a call
// cut short by a break is completed by the break handler's own call.
void port_close();
void send_eoi();
