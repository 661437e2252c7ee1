/*
 * Computes the block check by one table lookup per data byte, with the table worked out at compile
 * time by eight shift steps per index, and defines the shared carrier-loss text.
 */
#include "protocol/wire.h"

#include "protocol/front_end.h"

namespace {

constexpr CrcTable make_crc_table() {
    CrcTable table{};
    for (uint16_t i = 0; i < 256; ++i) {
        uint16_t crc = i;
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001)
                            : static_cast<uint16_t>(crc >> 1);
        }
        table.entry[i] = crc;
    }
    return table;
}

}  // namespace

// Built by the compiler and kept as constant data.
constexpr CrcTable crc_table = make_crc_table();
static_assert(crc_table.entry[1] == 0xC0C1 && crc_table.entry[255] == 0x4040);

uint16_t crc16_arc(const uint8_t* data, uint16_t count) {
    uint16_t crc = 0;
    for (uint16_t i = 0; i < count; ++i) {
        crc = static_cast<uint16_t>((crc >> 8) ^ crc_table.entry[(crc ^ data[i]) & 0xFF]);
    }
    return crc;
}

// The field is the length minus one, so 0 covers one byte; above max_length_field the read would
// leave the buffer.
uint16_t block_crc(uint16_t length_field) {
    return crc16_arc(transfer_state.block_buffer, static_cast<uint16_t>(length_field + 1));
}

const char carrier_lost_text[] = " *** Carrier lost!";
