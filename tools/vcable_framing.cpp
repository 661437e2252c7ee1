/*
 * Escapes and unescapes the stream byte by byte; escape_pending_ is all the decoder remembers
 * between calls.
 */
#include "tools/vcable_framing.h"

namespace vcable {

void dosbox_encode_data(const uint8_t* data, size_t size, std::vector<uint8_t>& out) {
    for (size_t i = 0; i < size; ++i) {
        out.push_back(data[i]);
        if (data[i] == dosbox_escape) {
            out.push_back(dosbox_escape);
        }
    }
}

void dosbox_encode_state(uint8_t state, std::vector<uint8_t>& out) {
    out.push_back(dosbox_escape);
    // The mask keeps this byte at 07h or below, so it cannot be FFh and read back as data.
    out.push_back(state & line_known_bits);
}

void DosboxDecoder::feed(const uint8_t* in, size_t size, std::vector<uint8_t>& data,
                         std::vector<uint8_t>& states) {
    for (size_t i = 0; i < size; ++i) {
        uint8_t byte = in[i];
        if (escape_pending_) {
            // Any byte ends the pair, so FF FF FF 01 gives data FF, then state 01.
            escape_pending_ = false;
            if (byte == dosbox_escape) {
                data.push_back(dosbox_escape);
            } else {
                states.push_back(byte & line_known_bits);
            }
        } else if (byte == dosbox_escape) {
            escape_pending_ = true;
        } else {
            data.push_back(byte);
        }
    }
}

}  // namespace vcable
