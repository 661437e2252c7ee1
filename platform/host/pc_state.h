// What a program must leave of the PC as it found it.
//
// A DOS program that hooks a serial port changes the PC under the next
// program: an interrupt vector that still points into memory DOS has taken
// back, an 8259 mask or a UART interrupt enable left on, or a BIOS COM word
// changed, crashes or silences the machine after it has gone. The strict
// virtual PC takes a PcState when the program starts and compares at its
// way out, whichever way that is; what differs is a fault of the program.
// MCR is not among them: DTR and RTS stay up after a run, as the modem
// line is left for the next program.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/pc.h"

namespace vpc {

struct UartSetup {
    uint8_t ier = 0;
    bool fifo_enabled = false;
    uint8_t lcr = 0;
    uint16_t divisor = 0;
};

struct PcState {
    static constexpr int vector_count = 256;
    static constexpr int port_count = 4;
    std::array<FarAddr, vector_count> vectors{};
    uint8_t pic_mask = 0;
    std::array<UartSetup, port_count> uarts{};
    std::array<uint16_t, port_count> bios_com_words{};
};

// What `now` has that `found` had not, one text each ("vector 0Ch", "the
// 8259 mask", "COM1's IER" ...); `entry` is the program's interrupt entry,
// which no vector may hold after the program has gone.
std::vector<std::string> changes_left(const PcState& found, const PcState& now, FarAddr entry);

}  // namespace vpc
