#include "platform/host/key_decoder.h"

namespace vpc {

namespace {

constexpr uint8_t esc = 0x1B;

}  // namespace

std::string KeyDecoder::feed(const uint8_t* bytes, size_t count, Nanos now) {
    std::string keys = flush(now);
    for (size_t i = 0; i < count; ++i) {
        const uint8_t byte = bytes[i];
        switch (state_) {
            case State::plain:
                if (byte == esc) {
                    state_ = State::escape;
                    escape_at_ = now;
                } else {
                    keys += static_cast<char>(byte);
                }
                break;
            case State::escape:
                if (byte == '[') {
                    state_ = State::csi;
                } else if (byte == 'O') {
                    state_ = State::ss3;
                } else {
                    // ESC then some other key: the ESC was a key of its own.
                    keys += static_cast<char>(esc);
                    state_ = State::plain;
                    --i;
                }
                break;
            case State::csi:
                // Parameters and intermediates run on until the final byte.
                if (byte >= 0x40 && byte <= 0x7E) {
                    state_ = State::plain;
                } else if (byte < 0x20 || byte > 0x3F) {
                    state_ = State::plain;  // not a sequence after all: keep the byte
                    --i;
                }
                break;
            case State::ss3:
                state_ = State::plain;
                break;
        }
    }
    return keys;
}

std::string KeyDecoder::flush(Nanos now) {
    if (state_ == State::escape && now - escape_at_ >= sequence_gap) {
        state_ = State::plain;
        return std::string(1, static_cast<char>(esc));
    }
    if (state_ != State::plain && state_ != State::escape &&
        now - escape_at_ >= 10 * sequence_gap) {
        state_ = State::plain;  // a sequence that never ended
    }
    return {};
}

Nanos KeyDecoder::due() const {
    return state_ == State::escape ? escape_at_ + sequence_gap : never;
}

}  // namespace vpc
