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
#include <vector>

#include "platform/host/line.h"

namespace vpc {

class LineInbox {
public:
    explicit LineInbox(ModemInputs initial = {}) { reset(initial); }

    // Forgets everything and starts over with `initial` in effect.
    void reset(ModemInputs initial);

    // Called for every byte from the line: the bytes sit in a ring of their
    // own, apart from the rare changes of the inputs.
    void push_byte(uint8_t byte) {
        if (count_ == bytes_.size()) {
            grow();
        }
        bytes_[(head_ + count_) & (bytes_.size() - 1)] = byte;
        ++count_;
    }
    // A change of the inputs behind everything pushed so far; a repeat of
    // the newest state is dropped.
    void push_inputs(ModemInputs inputs);

    // Takes the oldest byte; changes that follow it up to the next byte
    // then take effect.
    bool take_byte(uint8_t& byte) {
        if (count_ == 0) {
            return false;
        }
        byte = bytes_[head_];
        head_ = (head_ + 1) & (bytes_.size() - 1);
        --count_;
        ++taken_;
        if (!changes_.empty()) {
            apply_due_changes();
        }
        return true;
    }
    // The inputs as of the bytes taken so far.
    ModemInputs inputs() const { return current_; }
    // The inputs as of everything pushed, taken or not.
    ModemInputs newest_inputs() const { return newest_; }

    size_t bytes_waiting() const { return count_; }
    size_t events_waiting() const { return count_ + changes_.size(); }

private:
    struct Change {
        uint64_t after;  // in effect once this many bytes have been taken
        ModemInputs inputs;
    };

    void grow();
    void apply_due_changes();

    std::vector<uint8_t> bytes_;  // a ring, its size a power of two
    size_t head_ = 0;
    size_t count_ = 0;
    uint64_t taken_ = 0;  // bytes ever taken; taken_ + count_ were ever pushed
    std::deque<Change> changes_;
    ModemInputs current_;
    ModemInputs newest_;
};

}  // namespace vpc
