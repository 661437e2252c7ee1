// What has come in on a line and the UART has not taken yet: data bytes and
// changes of the modem inputs, kept in the order they arrived.
//
// A change of the inputs that arrived between two bytes takes effect between
// them: it becomes visible as soon as every byte before it has been taken,
// and not before. A change with no byte ahead of it is visible at once. So a
// program that reads a byte and then looks at the modem status register sees
// the line as it was when that byte came in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>

#include "platform/host/line.h"

namespace vpc {

class LineInbox {
public:
    explicit LineInbox(ModemInputs initial = {}) { reset(initial); }

    // Forgets everything and starts over with `initial` in effect.
    void reset(ModemInputs initial);

    void push_byte(uint8_t byte);
    // A change of the inputs behind everything pushed so far; a repeat of
    // the newest state is dropped.
    void push_inputs(ModemInputs inputs);

    // Takes the oldest byte; changes that follow it up to the next byte
    // then take effect.
    bool take_byte(uint8_t& byte);
    // The inputs as of the bytes taken so far.
    ModemInputs inputs() const { return current_; }
    // The inputs as of everything pushed, taken or not.
    ModemInputs newest_inputs() const { return newest_; }

    size_t bytes_waiting() const { return bytes_waiting_; }
    size_t events_waiting() const { return events_.size(); }

private:
    struct Event {
        bool is_byte;
        uint8_t byte;
        ModemInputs inputs;
    };

    void apply_leading_changes();

    std::deque<Event> events_;
    size_t bytes_waiting_ = 0;
    ModemInputs current_;
    ModemInputs newest_;
};

}  // namespace vpc
