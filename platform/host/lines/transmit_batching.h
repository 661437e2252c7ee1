// When a device or socket line hands the bytes it holds to the operating
// system by itself, with batching on (see Line::set_batching): once a full
// batch is held, and once the first few bytes after a quiet spell are, so
// that a message starts on the wire while the UART is still sending its
// rest. A message shorter than that (an answer, a cancel run) goes whole
// at the virtual PC's flush, once the UART has sent its last byte.
#pragma once

#include <cstddef>

#include "platform/host/line.h"

namespace vpc {

class TransmitBatching {
public:
    // The bytes after a quiet spell that go as soon as they are held.
    static constexpr size_t message_start = 16;

    void set(bool on) { on_ = on; }
    bool on() const { return on_; }
    // One more byte, transmitted at `now`, is held, `held` in all: true when
    // everything held is to go now (a full batch is `full_batch`).
    bool byte_held(size_t held, size_t full_batch, Nanos now) {
        if (now - last_byte_at_ > quiet_gap) {
            starting_ = true;
        }
        last_byte_at_ = now;
        return !on_ || held >= full_batch || (starting_ && held >= message_start);
    }
    // Everything held was handed on.
    void flushed() { starting_ = false; }

private:
    // A byte this long after the one before starts a message.
    static constexpr Nanos quiet_gap = 2 * one_ms;
    bool on_ = false;
    bool starting_ = false;
    Nanos last_byte_at_ = -one_second;
};

}  // namespace vpc
