// DOSBox's null-modem framing, used when it runs without transparent:1.
//
// Data and line state share one TCP stream. A data byte FFh travels as the
// pair FF FF; FF followed by any other byte is a line-state message whose
// bits carry the sender's RTS, DTR and break. Each end sends its line state
// when it connects and whenever RTS, DTR or break change. The receiver wires
// the far RTS to its CTS and the far DTR to its DSR. DOSBox reads the second
// byte of a pair without waiting for it, so a pair must leave in one write.
//
// The decoder accepts any byte stream: every sequence is either data or a
// line state, and a pair may be split anywhere between reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/host/line.h"

namespace vpc {

constexpr uint8_t dosbox_escape = 0xFF;

enum DosboxStateBits : uint8_t {
    dosbox_state_rts = 0x01,
    dosbox_state_dtr = 0x02,
    dosbox_state_break = 0x04,
};

// Appends one data byte, doubled when it is the escape.
void dosbox_append_byte(std::vector<uint8_t>& out, uint8_t byte);
// Appends the line-state message for `outputs`.
void dosbox_append_state(std::vector<uint8_t>& out, ModemOutputs outputs);

struct DosboxItem {
    bool is_state;  // false: a data byte
    uint8_t value;  // the data byte, or the state bits
    bool operator==(const DosboxItem&) const = default;
};

class DosboxDecoder {
public:
    void feed(const uint8_t* data, size_t size, std::vector<DosboxItem>& out);
    // An escape arrived and its second byte has not.
    bool mid_pair() const { return escape_pending_; }
    void reset() { escape_pending_ = false; }

private:
    bool escape_pending_ = false;
};

}  // namespace vpc
