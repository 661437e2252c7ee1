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
    bool is_open;        // between port_open and port_close
    bool fifo_enabled;   // FCR programmed at open, switched off at close
    uint16_t open_base;
    uint8_t saved_ier;
    uint8_t saved_pic_mask;
    FarAddr saved_vector;
    uint16_t saved_bios_com3;
    uint16_t saved_bios_com4;
};

extern PortState port_state;

void port_select(uint8_t port_index);
bool carrier_present();
void port_open(uint8_t port_index, bool fifo_enabled);
// Does nothing when the port is not open, so every way out may call it.
void port_close();
void send_eoi();
