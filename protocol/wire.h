// What crosses the line between two copies of ZEMLAN: the control codes, the
// block size and the block check.
//
// A block frame is SYN SYN, the data length minus one (16 bits, low byte
// first), the CRC of the data (16 bits, low byte first), then 1 to 2048 data
// bytes. Every other signal is a run of one control code, recognised by its
// first two bytes.
#pragma once

#include <stdint.h>

enum ControlByte : uint8_t {
    NAK = 0x15,  // header rejected
    EOT = 0x04,  // end of file
    CAN = 0x18,  // cancel; also the Ctrl-X key
    SYN = 0x16,  // frame start (sender), block acknowledged (receiver)
    ENQ = 0x05,  // presence signal during synchronisation
    SUB = 0x1A,  // data rejected: CRC mismatch
    ESC = 0x1B,  // a key only, never sent
};

// The error record of every end that carrier loss brings about.
extern const char carrier_lost_text[];

enum : uint16_t {
    BLOCK_SIZE = 2048,
    max_length_field = BLOCK_SIZE - 1,
};

// CRC-16/ARC (polynomial 8005h reflected, initial value 0, no final XOR) of
// bytes 0 through `length_field` of the run's block buffer.
uint16_t block_crc(uint16_t length_field);
// The same over any buffer; block_crc uses it.
uint16_t crc16_arc(const uint8_t* data, uint16_t count);

// Entry i is the CRC of the single byte i.
struct CrcTable {
    uint16_t entry[256];
};
extern const CrcTable crc_table;
