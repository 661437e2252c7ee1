/*
 * Encodes data bytes and line states into one byte stream, and splits such a stream back into
 * items, carrying a pending escape from one feed() to the next.
 */
#include "platform/host/lines/dosbox_framing.h"

namespace vpc {

void dosbox_append_byte(std::vector<uint8_t>& out, uint8_t byte) {
    if (byte == dosbox_escape) {
        out.push_back(dosbox_escape);
    }
    out.push_back(byte);
}

void dosbox_append_state(std::vector<uint8_t>& out, ModemOutputs outputs) {
    uint8_t bits = 0;
    if (outputs.rts) {
        bits |= dosbox_state_rts;
    }
    if (outputs.dtr) {
        bits |= dosbox_state_dtr;
    }
    if (outputs.brk) {
        bits |= dosbox_state_break;
    }
    out.push_back(dosbox_escape);
    out.push_back(bits);
}

void DosboxDecoder::feed(const uint8_t* data, size_t size, std::vector<DosboxItem>& out) {
    for (size_t i = 0; i < size; ++i) {
        const uint8_t byte = data[i];
        if (escape_pending_) {
            escape_pending_ = false;
            // FF FF gives the data byte FF, while FF 03 gives a state with RTS and DTR raised; no
            // second byte is refused.
            out.push_back(DosboxItem{byte != dosbox_escape, byte});
        } else if (byte == dosbox_escape) {
            escape_pending_ = true;
        } else {
            out.push_back(DosboxItem{false, byte});
        }
    }
}

}  // namespace vpc
