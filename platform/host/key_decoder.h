// Keys from a terminal, as the PC's keyboard would give them.
//
// A terminal sends the arrow, function and editing keys as escape sequences
// that begin with the ESC byte, which is also the program's cancel key. The
// decoder drops whole sequences (ESC [ ... final, ESC O final) and passes a
// lone ESC on once nothing has followed it for a moment, so only a real ESC
// cancels. Other bytes pass as they are.
#pragma once

#include <cstdint>
#include <string>

#include "platform/host/line.h"

namespace vpc {

class KeyDecoder {
public:
    // How long an ESC waits for the rest of a sequence.
    static constexpr Nanos sequence_gap = 50 * one_ms;

    // Takes bytes from the terminal; returns the keys they make now.
    std::string feed(const uint8_t* bytes, size_t count, Nanos now);
    // An ESC left waiting past the gap is a key of its own: returns it.
    std::string flush(Nanos now);
    // When flush() has something to give; `never` when nothing waits.
    Nanos due() const;

private:
    enum class State { plain, escape, csi, ss3 };
    State state_ = State::plain;
    Nanos escape_at_ = 0;
};

}  // namespace vpc
