// DOSBox's null-modem framing, as spoken by a dosbox end of the cable.
//
// The stream is not transparent: a data byte FFh travels as FF FF, and FF b
// (b != FF) is a line-state message saying the sender's own RTS (bit 0), DTR
// (bit 1) and break (bit 2). A reader may see a pair split across reads, so
// the decoder keeps the half-seen escape between calls. Every input decodes
// to something: unknown bits in a message are ignored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vcable {

constexpr uint8_t dosbox_escape = 0xFF;
constexpr uint8_t line_rts = 0x01;
constexpr uint8_t line_dtr = 0x02;
constexpr uint8_t line_break = 0x04;
constexpr uint8_t line_known_bits = line_rts | line_dtr | line_break;

// Appends data with every FFh doubled.
void dosbox_encode_data(const uint8_t* data, size_t size, std::vector<uint8_t>& out);
// Appends one line-state message.
void dosbox_encode_state(uint8_t state, std::vector<uint8_t>& out);

class DosboxDecoder {
public:
    // Decodes `size` received bytes: data goes to `data`, each line-state
    // message (known bits only) to `states`, both in arrival order.
    void feed(const uint8_t* in, size_t size, std::vector<uint8_t>& data,
              std::vector<uint8_t>& states);

private:
    bool escape_pending_ = false;  // the last byte seen was an unpaired FF
};

}  // namespace vcable
